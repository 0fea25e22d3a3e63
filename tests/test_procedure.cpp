// Procedures and their parts: order across growth, refused growth, removal, lookups and status words.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/array.h"
#include "base/tessel.h"
#include "model/procedure.h"
#include "test_support.h"

namespace {

// Checks the procedure model from the stack down through procedures and clauses to messages,
// revisions and decisions. The Arrays fixture swaps the array_realloc hook for one that can
// refuse, and its table of ArrayCase entries lets one test body run over five different arrays.
// The later tests build their records by hand to check lookups, removal, preconditions and the
// parsing of status words. Ownership follows one rule: a record that was added belongs to its
// holder, while one that was refused or removed is the caller's to free.
String S(const char* text)
{
    return to_string(text);
}

// The allocator behind every array growth, refusing while a test says so.
bool refusing = false;
// Keeps the hook's earlier value, so that the wrapper can forward to it and TearDown can put it
// back. Calling array_realloc from the wrapper instead would call the wrapper again, without end.
ArrayRealloc system_realloc = array_realloc;

// A null return stands for out of memory. The old block isn't touched, as with a failed realloc,
// so the entries already in the array must stay readable.
void* realloc_unless_refusing(void* items, u64 size)
{
    return refusing ? nullptr : system_realloc(items, size);
}

// Adds the record, freeing it again when the add refuses it, as callers must.
template <typename Owner, typename Record>
bool add_or_free(bool (*add)(Owner*, Record*), void (*dealloc)(Record*), Owner* owner, Record* record)
{
    bool added = add(owner, record);
    if (!added) dealloc(record);
    return added;
}

// One growable array of the model: how to add an entry marked with i (its db_id and time), its
// capacity and count, and the mark of the entry at an index.
struct ArrayCase {
    const char* name;
    const char* record;  // as the out-of-memory error names it
    std::function<bool(u32 i)> add;
    // Pointers into the holder rather than copies, so a test reads the values as they are after
    // each add.
    u32* max;
    u32* count;
    std::function<s64(u32 index)> mark;
};

// A procedure stack, and one procedure, clause and revision to hold the other arrays.
class Arrays : public ::testing::Test {
protected:
    // The procedure, clause and revision are never added to one another. Each array therefore
    // starts empty, and TearDown has to free each holder separately.
    ProceduresStack stack = alloc_procedure_stack();
    Procedure* procedure = alloc_procedure(0, 1, 0, S("t"), S("a@x"), S("b@x"));
    Clause* clause = alloc_clause(0, 0, 0, S("a@x"), 1);
    ClauseRevision* revision = alloc_clause_revision(0, 0, 0, S("a@x"), REVISION_COMMITTED, S("text"));
    std::vector<ArrayCase> cases;

    void SetUp() override
    {
        install_console_collector();
        clear_console();
        // The flag is global and outlives the fixture, so each test sets it back before the
        // wrapper goes in.
        refusing = false;
        array_realloc = realloc_unless_refusing;
        // The lambdas reach the arrays through the fixture at the time of the call. A stored
        // pointer to the first entry would dangle once growth moves the block.
        cases = {
            {"procedures", "procedure",
             [&](u32 i) {
                 // The mark i goes in twice: as db_id, which the error message prints, and as
                 // time, which the mark lambda reads back.
                 return add_or_free(procedures_stack_add_procedure, dealloc_procedure, &stack,
                                    alloc_procedure(i, 1, i, S("t"), S("a"), S("b")));
             },
             &stack.max, &stack.count, [&](u32 k) { return stack.procedures[k]->time; }},
            {"clauses", "clause",
             [&](u32 i) {
                 return add_or_free(procedure_add_clause, dealloc_clause, procedure, alloc_clause(i, 0, i, S("a"), 1));
             },
             &procedure->clauses_max, &procedure->clauses_count, [&](u32 k) { return procedure->clauses[k]->time; }},
            {"messages", "clause message",
             [&](u32 i) {
                 return add_or_free(clause_add_message, dealloc_clause_message, clause,
                                    alloc_clause_message(i, 0, i, S("a"), S("m")));
             },
             &clause->messages_max, &clause->messages_count, [&](u32 k) { return clause->messages[k]->time; }},
            {"revisions", "clause revision",
             [&](u32 i) {
                 return add_or_free(clause_add_revision, dealloc_clause_revision, clause,
                                    alloc_clause_revision(i, 0, i, S("a"), REVISION_COMMITTED, S("r")));
             },
             &clause->revisions_max, &clause->revisions_count, [&](u32 k) { return clause->revisions[k]->time; }},
            {"decisions", "clause revision decision",
             [&](u32 i) {
                 return add_or_free(clause_revision_add_decision, dealloc_clause_revision_decision, revision,
                                    alloc_clause_revision_decision(i, 0, i, S("a"), DECISION_AGREE));
             },
             &revision->decisions_max, &revision->decisions_count,
             [&](u32 k) { return revision->decisions[k]->time; }},
        };
    }

    void TearDown() override
    {
        // The hook and the sink are process-wide, so they are put back here, or they would stay in
        // effect for tests outside this fixture.
        array_realloc = system_realloc;
        console_set_sink(nullptr);
        dealloc_clause_revision(revision);
        dealloc_clause(clause);
        dealloc_procedure(procedure);
        dealloc_procedure_stack(&stack);
    }
};

// Entry k carries mark k, so an entry lost, doubled or swapped while the array moves shows up as a
// wrong mark at some index. The empty console proves that no add reported an error on the way.
TEST_F(Arrays, EveryArrayKeepsItsOrderAcrossGrowth)
{
    for (ArrayCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(*c.count, 0u);
        const u32 total = 1000;
        for (u32 i = 0; i < total; i++) ASSERT_TRUE(c.add(i));
        EXPECT_EQ(*c.count, total);
        for (u32 k = 0; k < total; k++) ASSERT_EQ(c.mark(k), (s64)k);
    }
    EXPECT_EQ(get_console_text(), "");
}

// Out of memory on a full array: the add refuses, says so, and the array is as it was.
TEST_F(Arrays, RefusedAddLeavesTheArrayAndSaysWhy)
{
    for (ArrayCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The console is compared as a whole below, so the previous case's error must go first.
        // The loop then fills the array up to its capacity; its count == 0 test forces a first
        // add, because an array without storage, with count and max both 0, would otherwise pass
        // for full.
        clear_console();
        while (*c.count == 0 || *c.count < *c.max) ASSERT_TRUE(c.add(*c.count));
        u32 full = *c.count;

        // Refusal covers this one add, which needs growth because count equals max. The add after
        // the checks needs a working allocator again.
        refusing = true;
        EXPECT_FALSE(c.add(77));
        refusing = false;
        // For the messages case the whole text is "Error: Out of memory: couldn't add the clause
        // message with db_id = 77." and a newline.
        EXPECT_EQ(get_console_text(),
                  std::string("Error: Out of memory: couldn't add the ") + c.record + " with db_id = 77.\n");
        EXPECT_EQ(*c.count, full);
        // A capacity raised without the storage behind it would let the next add write past the
        // end of the block.
        EXPECT_EQ(*c.max, full);
        for (u32 k = 0; k < full; k++) ASSERT_EQ(c.mark(k), (s64)k);

        // The refusal must not be lasting: with 8 entries in a full array, the entry marked 8 now
        // lands at index 8.
        ASSERT_TRUE(c.add(full));
        EXPECT_EQ(c.mark(full), (s64)full);
    }
}

// The title buffer is overwritten after the allocation. A procedure that kept the pointer instead
// of a copy would read "Xitle" here.
TEST(Procedure, AllocCopiesTexts)
{
    char title[] = "title";
    Procedure* procedure = alloc_procedure(3, 4, 5, S(title), S("a@x"), S("b@x"));
    title[0] = 'X';
    EXPECT_EQ(std::string(procedure->title.data, procedure->title.size), "title");
    EXPECT_EQ(procedure->db_id, 3u);
    EXPECT_EQ(procedure->account_db_id, 4u);
    EXPECT_EQ(procedure->time, 5);
    EXPECT_EQ(procedure->clauses_count, 0u);
    dealloc_procedure(procedure);
}

// Each lookup gets an exact match and then keys that are off in one respect. Comparing only the
// shorter length would take "alice@x" for the stored "alice@xy", and comparing only the stored
// length would accept "alice@xyz".
TEST(Procedure, LookupsCompareTimeAndWholeText)
{
    ProceduresStack stack = alloc_procedure_stack();
    Procedure* first = alloc_procedure(0, 1, 100, S("one"), S("alice@x"), S("bob@x"));
    Procedure* second = alloc_procedure(0, 1, 100, S("two"), S("alice@x"), S("bob@x"));
    Procedure* prefix = alloc_procedure(0, 1, 200, S("three"), S("alice@xy"), S("bob@x"));
    procedures_stack_add_procedure(&stack, first);
    procedures_stack_add_procedure(&stack, second);
    procedures_stack_add_procedure(&stack, prefix);

    // Equal identities: the one added first wins.
    EXPECT_EQ(get_procedure_by_initiator_and_time(&stack, S("alice@x"), 100), first);
    // Equal time, the text a prefix or an extension of the stored one: no match.
    EXPECT_EQ(get_procedure_by_initiator_and_time(&stack, S("alice@x"), 200), nullptr);
    EXPECT_EQ(get_procedure_by_initiator_and_time(&stack, S("alice@xyz"), 200), nullptr);
    EXPECT_EQ(get_procedure_by_initiator_and_time(&stack, S("alice@xy"), 200), prefix);
    EXPECT_EQ(get_procedure_by_initiator_and_time(&stack, S("alice@x"), 101), nullptr);

    Clause* clause_a = alloc_clause(0, 0, 7, S("alice@x"), 1);
    // Same author and time as clause_a, so only the order of adding decides between them. It also
    // serves below as a clause without messages.
    Clause* clause_b = alloc_clause(0, 0, 7, S("alice@x"), 2);
    procedure_add_clause(first, clause_a);
    procedure_add_clause(first, clause_b);
    EXPECT_EQ(get_clause_by_initiator_and_time(first, S("alice@x"), 7), clause_a);
    EXPECT_EQ(get_clause_by_initiator_and_time(first, S("alice"), 7), nullptr);

    ClauseRevision* committed = alloc_clause_revision(0, 0, 50, S("bob@x"), REVISION_COMMITTED, S("v1"));
    clause_add_revision(clause_a, committed);
    // The draft sits in a field of its own and doesn't pass through clause_add_revision, so even
    // its exact author and time give null.
    clause_a->draft = alloc_clause_revision(0, 0, 60, S("alice@x"), REVISION_DRAFT, S("v2"));
    EXPECT_EQ(get_clause_revision_by_author_and_time(clause_a, S("bob@x"), 50), committed);
    // The draft is never found by the lookup.
    EXPECT_EQ(get_clause_revision_by_author_and_time(clause_a, S("alice@x"), 60), nullptr);

    // Decisions are looked up by author alone; no time takes part.
    ClauseRevisionDecision* agree = alloc_clause_revision_decision(0, 0, 1, S("alice@x"), DECISION_AGREE);
    clause_revision_add_decision(committed, agree);
    EXPECT_EQ(get_revision_decision_by_author(committed, S("alice@x")), agree);
    EXPECT_EQ(get_revision_decision_by_author(committed, S("alice@")), nullptr);
    EXPECT_EQ(get_revision_decision_by_author(committed, S("bob@x")), nullptr);

    ClauseMessage* hello = alloc_clause_message(0, 0, 70, S("bob@x"), S("hello"));
    // Two messages may share a second; the author tells them apart, so both must be found.
    ClauseMessage* same_second = alloc_clause_message(0, 0, 70, S("alice@x"), S("hi"));
    clause_add_message(clause_a, hello);
    clause_add_message(clause_a, same_second);
    EXPECT_EQ(get_clause_message_by_author_and_time(clause_a, S("bob@x"), 70), hello);
    EXPECT_EQ(get_clause_message_by_author_and_time(clause_a, S("alice@x"), 70), same_second);
    EXPECT_EQ(get_clause_message_by_author_and_time(clause_a, S("bob"), 70), nullptr);
    EXPECT_EQ(get_clause_message_by_author_and_time(clause_a, S("bob@x"), 71), nullptr);
    EXPECT_EQ(get_clause_message_by_author_and_time(clause_b, S("bob@x"), 70), nullptr);

    dealloc_procedure_stack(&stack);
}

TEST(Procedure, RemoveByIndexKeepsOrderAndFreesNothing)
{
    ProceduresStack stack = alloc_procedure_stack();
    Procedure* p[3];
    for (int i = 0; i < 3; i++) {
        p[i] = alloc_procedure(0, 1, i, S("t"), S("a@x"), S("b@x"));
        procedures_stack_add_procedure(&stack, p[i]);
    }
    // The search gives the position from the front, or -1 for a record that isn't in the stack, as
    // for p[0] after its removal.
    EXPECT_EQ(procedures_stack_get_index(&stack, p[2]), 2);

    procedures_stack_remove_procedure(&stack, 0);
    ASSERT_EQ(stack.count, 2u);
    EXPECT_EQ(stack.procedures[0], p[1]);
    EXPECT_EQ(stack.procedures[1], p[2]);
    EXPECT_EQ(procedures_stack_get_index(&stack, p[0]), -1);
    EXPECT_EQ(p[0]->time, 0);  // still valid until the caller frees it
    dealloc_procedure(p[0]);

    Procedure* procedure = p[1];
    Clause* c[4];
    for (int i = 0; i < 4; i++) {
        c[i] = alloc_clause(0, 0, i, S("a@x"), i + 1);
        procedure_add_clause(procedure, c[i]);
    }
    // Despite the name, the result counts from the front: the last of four clauses gives 3 and the
    // first gives 0.
    EXPECT_EQ(procedure_get_clause_index_reversed(procedure, c[3]), 3);
    EXPECT_EQ(procedure_get_clause_index_reversed(procedure, c[0]), 0);
    // Later entries move down by one: c0, c1, c2, c3 becomes c0, c2, c3. Index 2 in the next
    // removal therefore means c[3], not c[2].
    procedure_remove_clause(procedure, 1);
    ASSERT_EQ(procedure->clauses_count, 3u);
    EXPECT_EQ(procedure->clauses[0], c[0]);
    EXPECT_EQ(procedure->clauses[1], c[2]);
    EXPECT_EQ(procedure->clauses[2], c[3]);
    EXPECT_EQ(procedure_get_clause_index_reversed(procedure, c[1]), -1);
    procedure_remove_clause(procedure, 2);  // the last entry
    EXPECT_EQ(procedure->clauses_count, 2u);
    // Just the two removed clauses are freed by hand; c[0] and c[2] still belong to the procedure.
    dealloc_clause(c[1]);
    dealloc_clause(c[3]);

    dealloc_procedure_stack(&stack);
}

TEST(ProcedureDeathTest, BrokenPreconditionsStopTheProcess)
{
    // In this style the child process runs the test binary anew instead of continuing from a bare
    // fork, which is the sturdier way when threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ProceduresStack stack = alloc_procedure_stack();
    // Index 0 with a count of 0 is the smallest index out of range. The process that dies is the
    // child, so the parent goes on to the next check and the cleanup.
    EXPECT_DEATH(procedures_stack_remove_procedure(&stack, 0), "index beyond the count");
    Procedure* procedure = alloc_procedure(0, 1, 0, S("t"), S("a@x"), S("b@x"));
    EXPECT_DEATH(procedure_remove_clause(procedure, 0), "index beyond the count");
    dealloc_procedure(procedure);
    dealloc_procedure_stack(&stack);
}

// Every word goes through both parsers, so a revision word must be invalid as a decision and the
// other way round. Matching is exact: a change of case, a trailing space, or a letter more or less
// gives INVALID.
TEST(Procedure, StatusWords)
{
    struct {
        const char* word;
        RevisionStatus revision;
        DecisionStatus decision;
    } cases[] = {
        {"COMMITTED", REVISION_COMMITTED, DECISION_INVALID},
        {"DRAFT", REVISION_DRAFT, DECISION_INVALID},
        {"DRAFT ", REVISION_INVALID, DECISION_INVALID},
        {"draft", REVISION_INVALID, DECISION_INVALID},
        {"AGREE", REVISION_INVALID, DECISION_AGREE},
        {"DISAGREE", REVISION_INVALID, DECISION_DISAGREE},
        {"agree", REVISION_INVALID, DECISION_INVALID},
        {"Agree", REVISION_INVALID, DECISION_INVALID},
        {"AGREE ", REVISION_INVALID, DECISION_INVALID},
        {"AGREED", REVISION_INVALID, DECISION_INVALID},
        {"AGRE", REVISION_INVALID, DECISION_INVALID},
        {"INVALID", REVISION_INVALID, DECISION_INVALID},
        {"", REVISION_INVALID, DECISION_INVALID},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(cstr_to_revision_status(c.word), c.revision);
        EXPECT_EQ(cstr_to_decision_status(c.word), c.decision);
        EXPECT_EQ(string_to_decision_status(S(c.word)), c.decision);
    }
    // A String view stops where its size says, not at a NUL.
    EXPECT_EQ(string_to_decision_status(String{(char*)"AGREEMENT", 5}), DECISION_AGREE);
    // The seven bytes hold a NUL after "AGREE". A C string comparison would stop there and wrongly
    // report a match.
    EXPECT_EQ(string_to_decision_status(String{(char*)"AGREE\0X", 7}), DECISION_INVALID);
    EXPECT_EQ(cstr_to_revision_status(nullptr), REVISION_INVALID);

    // The tables are indexed by the enum values, so reordering either one alone would pair a
    // status with the wrong word.
    EXPECT_STREQ(REVISION_STATUS_STRINGS[REVISION_COMMITTED], "COMMITTED");
    EXPECT_STREQ(REVISION_STATUS_STRINGS[REVISION_DRAFT], "DRAFT");
    EXPECT_STREQ(DECISION_STATUS_STRINGS[DECISION_AGREE], "AGREE");
    EXPECT_STREQ(DECISION_STATUS_STRINGS[DECISION_DISAGREE], "DISAGREE");
}

}  // namespace
