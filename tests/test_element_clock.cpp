// The element clock: times that only grow, and the account's own loaded elements raising it.
#include <gtest/gtest.h>

#include <functional>

#include "model/element_clock.h"

namespace {

String S(const char* text)
{
    return to_string(text);
}

TEST(ElementClock, TakenTimesOnlyGrow)
{
    // One clock through the rows in turn: the wall clock as it is read, and the time handed out.
    struct {
        s64 now;
        s64 taken;
    } rows[] = {
        {100, 100},  // first element: the wall clock
        {100, 101},  // a second within the same second: the next one
        {100, 102},  // and a third
        {101, 103},  // the wall clock has not caught up yet
        {200, 200},  // later: the wall clock again
        {150, 201},  // the wall clock stepped back: still after the last
        {0, 202},
        {-5, 203},
    };
    ElementClock clock = {};
    for (auto& row : rows) {
        SCOPED_TRACE(row.now);
        EXPECT_EQ(take_element_time(&clock, row.now), row.taken);
        EXPECT_EQ(clock.last_time, row.taken);
    }
}

TEST(ElementClock, ObservesOnlyTheAccountsOwnElements)
{
    const char* own = "alice@x";
    ProceduresStack stack = alloc_procedure_stack();
    // Bob's procedure, in which alice has her own clause, revision, draft, message and decision.
    Procedure* procedure = alloc_procedure(1, 1, 10, S("t"), S("bob@x"), S(own));
    procedures_stack_add_procedure(&stack, procedure);
    Clause* clause = alloc_clause(1, 1, 20, S("bob@x"), 1);
    procedure_add_clause(procedure, clause);
    ClauseRevision* bobs = alloc_clause_revision(1, 1, 9000, S("bob@x"), REVISION_COMMITTED, S("b"));
    clause_add_revision(clause, bobs);

    struct {
        const char* name;
        std::function<void()> add;  // adds one more of alice's elements (or another's)
        s64 expected;               // last_time observed afterwards
    } rows[] = {
        {"only bob's elements", [] {}, 0},
        {"bob's message at 9500",
         [&] { clause_add_message(clause, alloc_clause_message(1, 1, 9500, S("bob@x"), S("m"))); }, 0},
        {"alice's clause at 30", [&] { procedure_add_clause(procedure, alloc_clause(2, 1, 30, S(own), 2)); }, 30},
        {"alice's revision at 40",
         [&] { clause_add_revision(clause, alloc_clause_revision(2, 1, 40, S(own), REVISION_COMMITTED, S("a"))); },
         40},
        {"alice's decision at 50 on bob's revision",
         [&] { clause_revision_add_decision(bobs, alloc_clause_revision_decision(1, 1, 50, S(own), DECISION_AGREE)); },
         50},
        {"bob's decision at 9600",
         [&] {
             clause_revision_add_decision(clause->revisions[1],
                                          alloc_clause_revision_decision(2, 2, 9600, S("bob@x"), DECISION_AGREE));
         },
         50},
        {"alice's draft at 60",
         [&] { clause->draft = alloc_clause_revision(3, 1, 60, S(own), REVISION_DRAFT, S("d")); }, 60},
        {"alice's message at 70", [&] { clause_add_message(clause, alloc_clause_message(2, 1, 70, S(own), S("m"))); },
         70},
        {"alice's older message at 80, by user name",
         [&] { clause_add_message(clause, alloc_clause_message(3, 1, 80, S("alice"), S("m"))); }, 80},
        {"a message by another alice, at 85",
         [&] { clause_add_message(clause, alloc_clause_message(4, 1, 85, S("alice@y"), S("m"))); }, 80},
        {"alice's own procedure at 90",
         [&] { procedures_stack_add_procedure(&stack, alloc_procedure(2, 1, 90, S("u"), S(own), S("bob@x"))); }, 90},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        row.add();
        ElementClock clock = {};
        observe_element_times(&clock, &stack, S(own));
        EXPECT_EQ(clock.last_time, row.expected);
    }

    // Observing never lowers the clock, and the next element comes after everything observed.
    ElementClock clock = {500};
    observe_element_times(&clock, &stack, S(own));
    EXPECT_EQ(clock.last_time, 500);
    clock = {};
    observe_element_times(&clock, &stack, S(own));
    EXPECT_EQ(take_element_time(&clock, 90), 91);
    dealloc_procedure_stack(&stack);
}

}  // namespace
