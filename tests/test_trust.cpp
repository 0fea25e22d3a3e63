// Who may change what: roster trust and approval, the verdicts on resent ids, and invitation steps
// kept and rebuilt.
#include <gtest/gtest.h>

#include <string>

#include "app/trust.h"
#include "base/tessel.h"
#include "test_support.h"

namespace {

// Lets plain literals stand for the String arguments that the calls below take, both when records
// are built and when they are looked up.
String S(const char* text)
{
    return to_string(text);
}

// Each test gets its own contact stack and a console collected from empty, so a line found in the
// console was printed by that test.
class Trust : public ::testing::Test {
protected:
    // The first test pushes five contacts, one more than the 4 given here, and add checks that
    // each push succeeds.
    ContactStack contacts = alloc_contact_stack(4);

    void SetUp() override
    {
        // Installing comes before clearing, so text left in the collector by an earlier test can't
        // satisfy a search in this one.
        install_console_collector();
        clear_console();
    }

    void TearDown() override
    {
        dealloc_contact_stack(&contacts);
        console_set_sink(nullptr);
    }

    // The pushed contact belongs to the stack from here on: nothing else in the fixture frees it,
    // and TearDown releases the stack as a whole. A failed assertion leaves only this helper, not
    // the test that called it.
    void add(const char* jid, const char* subscription, bool is_in_roster)
    {
        Contact* contact = alloc_contact(0, 1, S(jid), S("unavailable"), S(subscription), String{}, is_in_roster);
        ASSERT_TRUE(contact_stack_push(&contacts, contact));
    }
};

// Runs two rules over the same table. Being mutual takes both a roster entry and the subscription
// "both"; approval takes a roster entry of whatever subscription, or an earlier request by the
// user. So left@localhost, stored as "both" but out of the roster, fails the two of them.
TEST_F(Trust, OnlyARosterEntryBothWaysMakesProceduresAppearAndOnlyTheRosterIsApprovedUnasked)
{
    add("both@localhost", "both", true);
    add("to@localhost", "to", true);
    add("from@localhost", "from", true);
    add("none@localhost", "none", true);
    // A contact row the roster no longer holds (an old file's, or one the user removed).
    add("left@localhost", "both", false);
    // One row holds the input and the answers expected from both functions. The two stranger rows
    // differ only in was_requested, which turns approval from false to true and leaves is_mutual
    // false.
    struct Case {
        const char* jid;
        bool was_requested;
        bool is_mutual;
        bool is_approved;
    } cases[] = {
        {"both@localhost", false, true, true},
        {"to@localhost", false, false, true},
        {"from@localhost", false, false, true},
        {"none@localhost", false, false, true},
        {"left@localhost", false, false, false},
        {"stranger@localhost", false, false, false},
        {"stranger@localhost", true, false, true},
        // A bare JID is compared whole: same local part, other domain.
        {"both@evil.localhost", false, false, false},
    };
    for (const Case& c : cases) {
        // The suffix tells the two stranger rows apart when an expectation fails, since their JIDs
        // are equal.
        SCOPED_TRACE(std::string(c.jid) + (c.was_requested ? " requested" : ""));
        EXPECT_EQ(is_mutual_contact(&contacts, S(c.jid)), c.is_mutual);
        EXPECT_EQ(is_subscription_auto_approved(&contacts, S(c.jid), c.was_requested), c.is_approved);
    }
}

// Builds one procedure with a clause, a revision, a message and a decision, then asks for verdicts
// without adding anything more. An author and time already present give a duplicate or, with other
// content, a conflict; a new author or time gives STEP_APPLY. Decisions are judged without a time.
TEST_F(Trust, AResentIdIsIgnoredWithTheSameContentAndRefusedWithOther)
{
    ProceduresStack procedures = alloc_procedure_stack();
    Procedure* procedure = alloc_procedure(1, 1, 100, S("Lease"), S("alice@localhost"), S("bob@localhost"));
    ASSERT_TRUE(procedures_stack_add_procedure(&procedures, procedure));
    // The leading numbers link the records: clause 2 lies under procedure 1, revision 3 and
    // message 4 under clause 2, and decision 5 under revision 3. The times run from 100 to 104, so
    // no two records share one.
    Clause* clause = alloc_clause(2, 1, 101, S("bob@localhost"), 1);
    ASSERT_TRUE(procedure_add_clause(procedure, clause));
    ClauseRevision* revision = alloc_clause_revision(3, 2, 102, S("bob@localhost"), REVISION_COMMITTED, S("Rent"));
    ASSERT_TRUE(clause_add_revision(clause, revision));
    ASSERT_TRUE(clause_add_message(clause, alloc_clause_message(4, 2, 103, S("bob@localhost"), S("Hi"))));
    ClauseRevisionDecision* decision =
        alloc_clause_revision_decision(5, 3, 104, S("alice@localhost"), DECISION_AGREE);
    ASSERT_TRUE(clause_revision_add_decision(revision, decision));

    // Initiator and time identify a procedure and the title is its content. That is why "Other" at
    // time 100 conflicts, while time 99 or the same local part at another domain counts as a new
    // procedure.
    EXPECT_EQ(check_received_procedure(&procedures, S("alice@localhost"), 100, S("Lease")), STEP_DUPLICATE);
    EXPECT_EQ(check_received_procedure(&procedures, S("alice@localhost"), 100, S("Other")), STEP_CONFLICT);
    EXPECT_EQ(check_received_procedure(&procedures, S("alice@localhost"), 99, S("Lease")), STEP_APPLY);
    EXPECT_EQ(check_received_procedure(&procedures, S("alice@evil.localhost"), 100, S("Lease")), STEP_APPLY);

    // No content is passed for a clause, so a known initiator and time is simply a duplicate. Time
    // 102 is taken by bob's revision, yet it is still free for a clause: each kind of element is
    // looked up among its own.
    EXPECT_EQ(check_received_clause(procedure, S("bob@localhost"), 101), STEP_DUPLICATE);
    EXPECT_EQ(check_received_clause(procedure, S("bob@localhost"), 102), STEP_APPLY);

    EXPECT_EQ(check_received_revision(clause, S("bob@localhost"), 102, S("Rent")), STEP_DUPLICATE);
    // One trailing space is enough for a conflict, so text has to be compared exactly, without
    // trimming.
    EXPECT_EQ(check_received_revision(clause, S("bob@localhost"), 102, S("Rent ")), STEP_CONFLICT);
    // Equal text alone doesn't make a duplicate: at time 105 "Rent" is a new revision.
    EXPECT_EQ(check_received_revision(clause, S("bob@localhost"), 105, S("Rent")), STEP_APPLY);

    EXPECT_EQ(check_received_message(clause, S("bob@localhost"), 103, S("Hi")), STEP_DUPLICATE);
    EXPECT_EQ(check_received_message(clause, S("bob@localhost"), 103, S("Bye")), STEP_CONFLICT);
    EXPECT_EQ(check_received_message(clause, S("alice@localhost"), 103, S("Hi")), STEP_APPLY);

    // A party decides only on the other party's revisions; a changed decision is new.
    EXPECT_EQ(check_received_decision(revision, S("bob@localhost"), DECISION_AGREE), STEP_REFUSED);
    // The stored decision is alice's AGREE on a revision by bob. The same word from her is a
    // repeat, and DISAGREE is a change to apply.
    EXPECT_EQ(check_received_decision(revision, S("alice@localhost"), DECISION_AGREE), STEP_DUPLICATE);
    EXPECT_EQ(check_received_decision(revision, S("alice@localhost"), DECISION_DISAGREE), STEP_APPLY);
    // Releases the whole tree. The records added above are not freed one by one.
    dealloc_procedure_stack(&procedures);
}

// Follows two events through make_invitation_step, invitation_add_step and
// alloc_event_from_invitation_step, and compares what comes out with what went in.
TEST_F(Trust, InvitationStepsAreRebuiltAsTheEventsTheyCameAs)
{
    Invitation* invitation =
        alloc_invitation(0, 1, S("mallory@localhost"), 100, S("Offer"), 100);
    XMPPClauseRevisionDecisionSignal decision = {};
    decision.status = DECISION_DISAGREE;
    decision.procedure_initiator = S("mallory@localhost");
    decision.procedure_time = 100;
    decision.clause_initiator = S("mallory@localhost");
    // The times 100 to 103 all differ, as do the revision's author and the decision's, so a
    // rebuild that swapped two of the compared fields would fail.
    decision.clause_time = 101;
    decision.revision_author = S("alice@localhost");
    decision.revision_time = 102;
    decision.decision_author = S("mallory@localhost");
    decision.decision_time = 103;
    XMPPClauseMessage message = {};
    message.procedure_initiator = S("mallory@localhost");
    message.procedure_time = 100;
    message.clause_initiator = S("mallory@localhost");
    message.clause_time = 101;
    message.message_author = S("mallory@localhost");
    message.message_time = 104;
    message.text = S("  leading spaces kept");

    InvitationStep step = {};
    ASSERT_TRUE(make_invitation_step(XMPP_EVENT_CLAUSE_DECISION, &decision, &step));
    ASSERT_TRUE(invitation_add_step(invitation, step));
    ASSERT_TRUE(make_invitation_step(XMPP_EVENT_CLAUSE_MESSAGE, &message, &step));
    ASSERT_TRUE(invitation_add_step(invitation, step));
    XMPPProcedure procedure = {};
    // A procedure gives no step, because the invitation itself already holds its initiator, time
    // and title.
    EXPECT_FALSE(make_invitation_step(XMPP_EVENT_PROCEDURE, &procedure, &step));

    // Starts as a kind that neither step has, so the checks below show that the call set it.
    XMPPEventKind kind = XMPP_EVENT_MESSAGE;
    void* record = alloc_event_from_invitation_step(invitation, invitation->steps[0], &kind);
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(kind, XMPP_EVENT_CLAUSE_DECISION);
    XMPPClauseRevisionDecisionSignal* rebuilt = (XMPPClauseRevisionDecisionSignal*)record;
    EXPECT_EQ(rebuilt->status, DECISION_DISAGREE);
    EXPECT_TRUE(rebuilt->procedure_initiator == "mallory@localhost");
    EXPECT_EQ(rebuilt->procedure_time, 100);
    EXPECT_TRUE(rebuilt->revision_author == "alice@localhost");
    EXPECT_EQ(rebuilt->revision_time, 102);
    EXPECT_TRUE(rebuilt->decision_author == "mallory@localhost");
    EXPECT_EQ(rebuilt->decision_time, 103);
    // The record is an untyped pointer, so it must be freed with the kind that the same call
    // returned, before both variables are used for the next step.
    dealloc_xmpp_event(kind, record);

    record = alloc_event_from_invitation_step(invitation, invitation->steps[1], &kind);
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(kind, XMPP_EVENT_CLAUSE_MESSAGE);
    EXPECT_TRUE(((XMPPClauseMessage*)record)->text == "  leading spaces kept");
    EXPECT_EQ(((XMPPClauseMessage*)record)->message_time, 104);
    dealloc_xmpp_event(kind, record);

    // A kept decision whose word the store no longer knows is dropped with a line.
    InvitationStep broken = invitation->steps[0];
    // Only the status of this copy changes, so the null result can only come from the status; the
    // same step was rebuilt without trouble above.
    broken.status = DECISION_INVALID;
    EXPECT_EQ(alloc_event_from_invitation_step(invitation, broken, &kind), nullptr);
    EXPECT_NE(get_console_text().find("malformed"), std::string::npos);
    dealloc_invitation(invitation);
}

// A clause kept with an invitation keeps its position through the step (and the store's row); a
// step kept before clauses had positions comes back at 1.
TEST(InvitationSteps, AClauseKeepsItsPosition)
{
    Invitation* invitation = alloc_invitation(0, 1, S("mallory@localhost"), 100, S("Offer"), 0);
    XMPPClause clause = {};
    clause.procedure_initiator = S("mallory@localhost");
    clause.procedure_time = 100;
    clause.clause_initiator = S("mallory@localhost");
    clause.clause_time = 101;
    // Not 1, because 1 is also what a step without a position gives, and a lost position would
    // then go unnoticed.
    clause.position = 3;
    InvitationStep step = {};
    ASSERT_TRUE(make_invitation_step(XMPP_EVENT_CLAUSE, &clause, &step));
    ASSERT_TRUE(invitation_add_step(invitation, step));
    XMPPEventKind kind = XMPP_EVENT_MESSAGE;
    void* record = alloc_event_from_invitation_step(invitation, invitation->steps[0], &kind);
    ASSERT_EQ(kind, XMPP_EVENT_CLAUSE);
    EXPECT_EQ(((XMPPClause*)record)->position, 3u);
    EXPECT_EQ(((XMPPClause*)record)->clause_time, 101);
    dealloc_xmpp_event(kind, record);

    InvitationStep old = invitation->steps[0];
    // A clause step holds its position in revision_time. Zero there means that none was kept, so
    // the same clause comes back at 1 instead of 3.
    old.revision_time = 0;
    record = alloc_event_from_invitation_step(invitation, old, &kind);
    EXPECT_EQ(((XMPPClause*)record)->position, 1u);
    dealloc_xmpp_event(kind, record);
    dealloc_invitation(invitation);
}

}  // namespace
