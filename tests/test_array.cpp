// Growable arrays: order across growth, failed growth, the size limits and removal.
#include <gtest/gtest.h>

#include <vector>

#include "base/array.h"

namespace {

// An array of pointers as a record holds one.
struct Pointers {
    u32 max;
    u32 count;
    void** items;
};

void* mark(u64 i)
{
    return (void*)(i * 16 + 8);
}

// The allocator a test installs: refuses every request and remembers the sizes asked for.
std::vector<u64> requested_sizes;

void* refuse(void* items, u64 size)
{
    requested_sizes.push_back(size);
    return nullptr;
}

class Array : public ::testing::Test {
protected:
    Pointers array = {};
    ArrayRealloc system_realloc = array_realloc;

    void SetUp() override
    {
        requested_sizes.clear();
    }

    void TearDown() override
    {
        array_realloc = system_realloc;
        free(array.items);
    }
};

TEST_F(Array, ManyPushesKeepEveryItemInOrder)
{
    const u32 total = 5000;
    for (u32 i = 0; i < total; i++) {
        ASSERT_TRUE(array_push_pointer(&array.items, &array.max, &array.count, mark(i)));
        ASSERT_LE(array.count, array.max);
    }
    ASSERT_EQ(array.count, total);
    for (u32 i = 0; i < total; i++) ASSERT_EQ(array.items[i], mark(i)) << i;
}

TEST_F(Array, FailedGrowthLeavesTheArrayAsItWas)
{
    // Refused from the start: no memory, nothing counted.
    array_realloc = refuse;
    EXPECT_FALSE(array_push_pointer(&array.items, &array.max, &array.count, mark(0)));
    EXPECT_EQ(array.items, nullptr);
    EXPECT_EQ(array.max, 0u);
    EXPECT_EQ(array.count, 0u);

    // Refused when full: the same block, capacity and entries.
    array_realloc = system_realloc;
    while (array.count == 0 || array.count < array.max) {
        ASSERT_TRUE(array_push_pointer(&array.items, &array.max, &array.count, mark(array.count)));
    }
    void** items = array.items;
    u32 max = array.max;
    array_realloc = refuse;
    EXPECT_FALSE(array_push_pointer(&array.items, &array.max, &array.count, mark(max)));
    EXPECT_FALSE(array_reserve(&array.items, &array.max, max + 1, sizeof(void*)));
    EXPECT_EQ(requested_sizes.size(), 3u);
    EXPECT_EQ(array.items, items);
    EXPECT_EQ(array.max, max);
    EXPECT_EQ(array.count, max);
    for (u32 i = 0; i < max; i++) ASSERT_EQ(array.items[i], mark(i));

    // Once memory comes back the array grows on from where it stood.
    array_realloc = system_realloc;
    EXPECT_TRUE(array_push_pointer(&array.items, &array.max, &array.count, mark(max)));
    EXPECT_EQ(array.count, max + 1);
    for (u32 i = 0; i <= max; i++) ASSERT_EQ(array.items[i], mark(i));
}

// What a growth asks the allocator for, up to the limits of a u32 count and a u64 size. The array
// pointer is never followed: the allocator refuses or is not asked.
TEST_F(Array, GrowthAsksForDoubleAndNeverForAWrappedSize)
{
    struct {
        const char* name;
        u32 max;
        u32 needed;
        u64 item_size;
        bool asks;
        u64 size;
    } cases[] = {
        {"first growth", 0, 1, 8, true, 8 * 8},
        {"first growth, more needed", 0, 100, 4, true, 100 * 4},
        {"doubles", 8, 9, 8, true, 16 * 8},
        {"more than double needed", 8, 100, 8, true, 100 * 8},
        {"enough already", 100, 100, 8, false, 0},
        {"doubling would pass the u32 limit", 0x80000001u, 0x80000002u, 8, true, 0xFFFFFFFFull * 8},
        {"size past the u64 limit", 0, 1u << 30, 1ull << 40, false, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        requested_sizes.clear();
        array_realloc = refuse;
        void* items = c.max ? mark(1) : nullptr;
        u32 max = c.max;
        bool reserved = array_reserve(&items, &max, c.needed, c.item_size);
        EXPECT_EQ(reserved, c.needed <= c.max);
        EXPECT_EQ(max, c.max);
        EXPECT_EQ(items, c.max ? mark(1) : nullptr);
        if (c.asks) {
            EXPECT_EQ(requested_sizes, std::vector<u64>{c.size});
        } else {
            EXPECT_TRUE(requested_sizes.empty());
        }
    }

    // A full array at the largest count refuses the push without asking for memory.
    Pointers full = {0xFFFFFFFFu, 0xFFFFFFFFu, (void**)mark(1)};
    requested_sizes.clear();
    EXPECT_FALSE(array_push_pointer(&full.items, &full.max, &full.count, mark(2)));
    EXPECT_EQ(full.count, 0xFFFFFFFFu);
    EXPECT_TRUE(requested_sizes.empty());
}

TEST_F(Array, RemoveMovesTheLaterItemsDown)
{
    for (u32 i = 0; i < 5; i++) ASSERT_TRUE(array_push_pointer(&array.items, &array.max, &array.count, mark(i)));
    EXPECT_FALSE(array_remove_pointer(&array.items, &array.count, 5));
    EXPECT_EQ(array.count, 5u);
    struct {
        u32 index;
        std::vector<u64> left;
    } steps[] = {{0, {1, 2, 3, 4}}, {1, {1, 3, 4}}, {2, {1, 3}}, {1, {1}}, {0, {}}};
    for (auto& step : steps) {
        SCOPED_TRACE(step.index);
        ASSERT_TRUE(array_remove_pointer(&array.items, &array.count, step.index));
        ASSERT_EQ(array.count, step.left.size());
        for (u32 i = 0; i < array.count; i++) EXPECT_EQ(array.items[i], mark(step.left[i]));
    }
    EXPECT_FALSE(array_remove_pointer(&array.items, &array.count, 0));
}

TEST(ArrayDeathTest, CountBeyondTheCapacityStopsThePush)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    void* slot = nullptr;
    Pointers broken = {1, 2, &slot};
    EXPECT_DEATH(array_push_pointer(&broken.items, &broken.max, &broken.count, mark(0)), "beyond the capacity");
}

}  // namespace
