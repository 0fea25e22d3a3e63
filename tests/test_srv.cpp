// The order in which SRV targets are tried (RFC 2782), with a scripted random source.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xmpp/srv.h"

// Hands out the scripted numbers in turn and notes each bound asked for.
struct ScriptedRandom {
    std::vector<u32> numbers;
    std::vector<u32> bounds;
    size_t next = 0;
};

static u32 take_scripted(void* context, u32 bound)
{
    ScriptedRandom* random = (ScriptedRandom*)context;
    random->bounds.push_back(bound);
    return random->next < random->numbers.size() ? random->numbers[random->next++] : 0;
}

struct Row {
    u16 priority;
    u16 weight;
    const char* target;
};

TEST(SRVOrder, PriorityThenWeightedChoice)
{
    struct Case {
        const char* name;
        std::vector<Row> answer;   // in the DNS answer's order
        std::vector<u32> numbers;  // what the random source gives, in turn
        std::string order;         // the targets tried, in order
        std::vector<u32> bounds;   // the sums of weight the random source was asked for
    };
    const Case cases[] = {
        {"lowest priority first, one per priority: no random number",
         {{10, 5, "c"}, {0, 5, "a"}, {5, 5, "b"}}, {}, "a b c", {}},
        {"a priority's records stay together",
         {{1, 0, "b1"}, {0, 0, "a"}, {1, 0, "b2"}, {2, 0, "c"}}, {0}, "a b1 b2 c", {0}},
        {"weights 0 only: the answer's order", {{0, 0, "x"}, {0, 0, "y"}, {0, 0, "z"}}, {0, 0}, "x y z", {0, 0}},
        // z, p, q have the running sums 0, 10, 40: a number picks the first whose sum reaches it.
        {"the largest weight picked first", {{0, 10, "p"}, {0, 0, "z"}, {0, 30, "q"}}, {25, 0}, "q z p", {40, 10}},
        {"weight 0 first only by a random 0", {{0, 10, "p"}, {0, 0, "z"}, {0, 30, "q"}}, {0, 5}, "z p q", {40, 40}},
        {"a number equal to a running sum picks that record", {{0, 10, "p"}, {0, 0, "z"}, {0, 30, "q"}}, {10, 11},
         "p q z", {40, 30}},
        {"one past a running sum picks the next", {{0, 10, "p"}, {0, 0, "z"}, {0, 30, "q"}}, {11, 1},
         "q p z", {40, 10}},
        {"a number past the sum picks the last left", {{0, 1, "a"}, {0, 1, "b"}}, {99}, "b a", {2}},
        {"each priority draws on its own", {{1, 1, "b1"}, {0, 3, "a1"}, {1, 1, "b2"}, {0, 1, "a2"}}, {4, 2},
         "a2 a1 b2 b1", {4, 2}},
        {"a '.' beside other records is dropped", {{0, 0, "."}, {1, 0, "b"}}, {}, "b", {}},
        {"the one record '.': no service", {{0, 0, "."}}, {}, "", {}},
        {"the one record with the root as an empty name: no service", {{0, 0, ""}}, {}, "", {}},
        {"no record", {}, {}, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SRVRecord> records;
        for (const Row& row : c.answer)
            records.push_back(SRVRecord{row.priority, row.weight, 5222, to_string(row.target)});
        ScriptedRandom random;
        random.numbers = c.numbers;
        u32 count = order_srv_records(records.data(), (u32)records.size(), take_scripted, &random);
        std::string order;
        for (u32 i = 0; i < count; i++) {
            if (i) order += " ";
            order += std::string(records[i].target.data, records[i].target.size);
        }
        EXPECT_EQ(order, c.order);
        EXPECT_EQ(random.bounds, c.bounds);
    }
}

// GLib's source stays within the bound, both ends included, so that every record can be chosen.
TEST(SRVOrder, GlibRandomCoversTheWholeRange)
{
    bool seen[4] = {};
    for (u32 i = 0; i < 2000; i++) {
        u32 number = get_glib_random(nullptr, 3);
        ASSERT_LE(number, 3u);
        seen[number] = true;
    }
    for (bool s : seen) EXPECT_TRUE(s);
    EXPECT_EQ(get_glib_random(nullptr, 0), 0u);
}
