// Clause and revision states on a table of histories seen from both parties, the summary, the next
// clause needing you, the canonical form against a fixture and the fingerprint's independence of
// everything local.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "model/agreement.h"

namespace {

const char* ALICE = "alice@localhost";
const char* BOB = "bob@localhost";

String S(const char* text)
{
    return to_string(text);
}

// One step of a clause's history: a committed revision ('R'), or a decision on the revision `on`
// (an index into the revisions) agreeing ('A') or disagreeing ('D').
struct Step {
    char kind;
    const char* author;
    s64 time;
    u32 on;
};

Clause* make_clause(Procedure* procedure, u64 db_id, s64 time, u64 position, const std::vector<Step>& steps)
{
    Clause* clause = alloc_clause(db_id, procedure->db_id, time, S(ALICE), position);
    EXPECT_TRUE(procedure_add_clause(procedure, clause));
    u64 next_id = db_id * 100;
    for (const Step& step : steps) {
        if (step.kind == 'R') {
            std::string text = "text by " + std::string(step.author) + " at " + std::to_string(step.time);
            clause_add_revision(clause, alloc_clause_revision(++next_id, db_id, step.time, S(step.author),
                                                              REVISION_COMMITTED, S(text.c_str())));
        } else {
            clause_revision_add_decision(
                clause->revisions[step.on],
                alloc_clause_revision_decision(++next_id, 0, step.time, S(step.author),
                                               step.kind == 'A' ? DECISION_AGREE : DECISION_DISAGREE));
        }
    }
    return clause;
}

void add_draft(Clause* clause, const char* author, const char* text)
{
    clause->draft = alloc_clause_revision(0, clause->db_id, 999, S(author), REVISION_DRAFT, S(text));
}

const char* name(ClauseState state)
{
    static const char* names[] = {"EMPTY", "DRAFT", "WAITING", "TO_DECIDE", "DISAGREED", "AGREED"};
    return names[state];
}

// A revision's state as "STATE" or "STATE superseded".
std::string describe(RevisionState state)
{
    return std::string(name(state.reached)) + (state.superseded ? " superseded" : "");
}

struct History {
    const char* name;
    std::vector<Step> steps;
    ClauseState alice;  // the clause's state in alice's window
    ClauseState bob;    // and in bob's
    std::vector<std::string> revisions_for_alice;
    bool alice_needed, bob_needed;
};

// Agreed, disagreed and superseded are the same in both windows; waiting and to decide mirrored.
TEST(Agreement, StatesFromBothSides)
{
    const ClauseState E = CLAUSE_STATE_EMPTY, W = CLAUSE_STATE_WAITING, T = CLAUSE_STATE_TO_DECIDE,
                      A = CLAUSE_STATE_AGREED, D = CLAUSE_STATE_DISAGREED;
    const History histories[] = {
        {"no revision", {}, E, E, {}, false, false},
        {"alice proposes", {{'R', ALICE, 10, 0}}, W, T, {"WAITING"}, false, true},
        {"bob agrees", {{'R', ALICE, 10, 0}, {'A', BOB, 11, 0}}, A, A, {"AGREED"}, false, false},
        {"bob disagrees", {{'R', ALICE, 10, 0}, {'D', BOB, 11, 0}}, D, D, {"DISAGREED"}, true, false},
        {"the author agreeing with herself settles nothing",
         {{'R', ALICE, 10, 0}, {'A', ALICE, 11, 0}}, W, T, {"WAITING"}, false, true},
        {"the author disagreeing with herself neither",
         {{'R', BOB, 10, 0}, {'D', BOB, 11, 0}}, T, W, {"TO_DECIDE"}, true, false},
        {"a later decision overrides an earlier one",
         {{'R', ALICE, 10, 0}, {'D', BOB, 11, 0}, {'A', BOB, 12, 0}}, A, A, {"AGREED"}, false, false},
        {"by time, not by the order stored",
         {{'R', ALICE, 10, 0}, {'A', BOB, 12, 0}, {'D', BOB, 11, 0}}, A, A, {"AGREED"}, false, false},
        {"a counter-proposal after agreement",
         {{'R', ALICE, 10, 0}, {'A', BOB, 11, 0}, {'R', BOB, 12, 0}},
         T, W, {"AGREED superseded", "TO_DECIDE"}, true, false},
        {"the counter-proposal agreed",
         {{'R', ALICE, 10, 0}, {'D', BOB, 11, 0}, {'R', BOB, 12, 0}, {'A', ALICE, 13, 1}},
         A, A, {"DISAGREED superseded", "AGREED"}, false, false},
        {"an early decision on a superseded revision does not reach the latest",
         {{'R', ALICE, 10, 0}, {'R', ALICE, 12, 0}, {'A', BOB, 13, 0}},
         W, T, {"AGREED superseded", "WAITING"}, false, true},
        {"the latest by time, though stored first",
         {{'R', BOB, 20, 0}, {'R', ALICE, 10, 0}, {'A', BOB, 11, 1}},
         T, W, {"TO_DECIDE", "AGREED superseded"}, true, false},
        {"bob's own disagreed revision needs bob",
         {{'R', BOB, 10, 0}, {'D', ALICE, 11, 0}}, D, D, {"DISAGREED"}, false, true},
    };
    for (const History& h : histories) {
        SCOPED_TRACE(h.name);
        Procedure* procedure = alloc_procedure(1, 1, 1, S("Lease"), S(ALICE), S(BOB));
        Clause* clause = make_clause(procedure, 1, 5, 1, h.steps);
        EXPECT_STREQ(name(get_clause_state(clause, S(ALICE))), name(h.alice));
        EXPECT_STREQ(name(get_clause_state(clause, S(BOB))), name(h.bob));
        EXPECT_STREQ(name(get_committed_clause_state(clause, S(ALICE))), name(h.alice));
        std::vector<std::string> alice_revisions, bob_revisions;
        for (u32 i = 0; i < clause->revisions_count; i++) {
            alice_revisions.push_back(describe(get_revision_state(clause, i, S(ALICE))));
            bob_revisions.push_back(describe(get_revision_state(clause, i, S(BOB))));
        }
        EXPECT_EQ(alice_revisions, h.revisions_for_alice);
        // bob sees the same revision states with waiting and to decide swapped.
        for (std::string& state : bob_revisions) {
            if (state.rfind("WAITING", 0) == 0) state.replace(0, 7, "TO_DECIDE");
            else if (state.rfind("TO_DECIDE", 0) == 0) state.replace(0, 9, "WAITING");
        }
        EXPECT_EQ(bob_revisions, h.revisions_for_alice);
        EXPECT_EQ(clause_needs_you(clause, S(ALICE)), h.alice_needed);
        EXPECT_EQ(clause_needs_you(clause, S(BOB)), h.bob_needed);
        dealloc_procedure(procedure);
    }
}

// A draft is the user's own: it makes the clause DRAFT and needing its writer, whatever was
// committed; get_committed_clause_state, the peer's view and the summary's counts ignore it.
TEST(Agreement, DraftIsLocal)
{
    Procedure* procedure = alloc_procedure(1, 1, 1, S("Lease"), S(ALICE), S(BOB));
    Clause* empty = make_clause(procedure, 1, 5, 1, {});
    add_draft(empty, ALICE, "first words");
    Clause* agreed = make_clause(procedure, 2, 6, 2, {{'R', ALICE, 10, 0}, {'A', BOB, 11, 0}});
    add_draft(agreed, ALICE, "second thoughts");
    for (Clause* clause : {empty, agreed}) {
        EXPECT_EQ(get_clause_state(clause, S(ALICE)), CLAUSE_STATE_DRAFT);
        EXPECT_TRUE(clause_needs_you(clause, S(ALICE)));
    }
    EXPECT_EQ(get_committed_clause_state(empty, S(ALICE)), CLAUSE_STATE_EMPTY);
    EXPECT_EQ(get_committed_clause_state(agreed, S(ALICE)), CLAUSE_STATE_AGREED);
    // The draft is no revision: asking for one past the committed ones is not a state.
    EXPECT_EQ(describe(get_revision_state(agreed, 1, S(ALICE))), "EMPTY");
    AgreementSummary summary = summarize_agreement(procedure, S(ALICE));
    EXPECT_EQ(summary.clauses, 2u);
    EXPECT_EQ(summary.drafts, 2u);
    EXPECT_EQ(summary.empty, 1u);
    EXPECT_EQ(summary.agreed, 1u);
    EXPECT_FALSE(summary.agreed_by_both);
    dealloc_procedure(procedure);
}

TEST(Agreement, Summary)
{
    Procedure* procedure = alloc_procedure(1, 1, 1, S("Lease"), S(ALICE), S(BOB));
    EXPECT_FALSE(summarize_agreement(procedure, S(ALICE)).agreed_by_both) << "no clause is no agreement";
    make_clause(procedure, 1, 5, 1, {{'R', ALICE, 10, 0}, {'A', BOB, 11, 0}});
    make_clause(procedure, 2, 6, 2, {{'R', BOB, 10, 0}, {'A', ALICE, 11, 0}});
    make_clause(procedure, 3, 7, 3, {{'R', ALICE, 10, 0}});
    make_clause(procedure, 4, 8, 4, {{'R', BOB, 10, 0}});
    make_clause(procedure, 5, 9, 5, {{'R', BOB, 10, 0}, {'D', ALICE, 11, 0}});
    struct Expected {
        const char* own;
        u32 agreed, to_decide, waiting, disagreed;
    } sides[] = {{ALICE, 2, 1, 1, 1}, {BOB, 2, 1, 1, 1}};
    for (const Expected& side : sides) {
        SCOPED_TRACE(side.own);
        AgreementSummary summary = summarize_agreement(procedure, S(side.own));
        EXPECT_EQ(summary.clauses, 5u);
        EXPECT_EQ(summary.agreed, side.agreed);
        EXPECT_EQ(summary.to_decide, side.to_decide);
        EXPECT_EQ(summary.waiting, side.waiting);
        EXPECT_EQ(summary.disagreed, side.disagreed);
        EXPECT_EQ(summary.drafts + summary.empty, 0u);
        EXPECT_FALSE(summary.agreed_by_both);
    }
    // Settle the open ones: agreed by both.
    clause_revision_add_decision(procedure->clauses[2]->revisions[0],
                                 alloc_clause_revision_decision(90, 0, 20, S(BOB), DECISION_AGREE));
    clause_revision_add_decision(procedure->clauses[3]->revisions[0],
                                 alloc_clause_revision_decision(91, 0, 20, S(ALICE), DECISION_AGREE));
    clause_revision_add_decision(procedure->clauses[4]->revisions[0],
                                 alloc_clause_revision_decision(92, 0, 21, S(ALICE), DECISION_AGREE));
    AgreementSummary summary = summarize_agreement(procedure, S(BOB));
    EXPECT_EQ(summary.agreed, 5u);
    EXPECT_TRUE(summary.agreed_by_both);
    dealloc_procedure(procedure);
}

// Clauses stored out of shown order: the order is by position, then time, then initiator, then
// db_id; the next clause needing you walks it from after the given one, wrapping, the given one last.
TEST(Agreement, ShownOrderAndNextClause)
{
    Procedure* procedure = alloc_procedure(1, 1, 1, S("Lease"), S(ALICE), S(BOB));
    make_clause(procedure, 10, 50, 3, {{'R', BOB, 10, 0}});                       // 0: needs alice
    make_clause(procedure, 11, 40, 1, {{'R', ALICE, 10, 0}, {'A', BOB, 11, 0}});  // 1
    make_clause(procedure, 12, 60, 2, {{'R', BOB, 10, 0}});                       // 2: needs alice
    make_clause(procedure, 13, 30, 2, {{'R', ALICE, 10, 0}});                     // 3: needs bob
    make_clause(procedure, 9, 60, 2, {});                                         // 4: empty
    std::vector<u32> order(procedure->clauses_count);
    sort_clauses_for_showing(procedure, order.data());
    // Clauses 2 and 4 share position and time, and initiator: db_id decides.
    EXPECT_EQ(order, (std::vector<u32>{1, 3, 4, 2, 0}));

    struct Jump {
        const char* own;
        s32 after;
        s32 next;
    } jumps[] = {
        {ALICE, -1, 2}, {ALICE, 2, 0}, {ALICE, 0, 2},  // wraps to the start
        {ALICE, 1, 2},  {ALICE, 4, 2}, {BOB, -1, 3},   {BOB, 3, 3},  // the only one: found again
        {ALICE, 99, 2},  // an index past the end: from the start
    };
    for (const Jump& jump : jumps) {
        SCOPED_TRACE(std::string(jump.own) + " after " + std::to_string(jump.after));
        EXPECT_EQ(find_next_clause_needing_you(procedure, S(jump.own), jump.after), jump.next);
    }
    Procedure* settled = alloc_procedure(2, 1, 1, S("Done"), S(ALICE), S(BOB));
    EXPECT_EQ(find_next_clause_needing_you(settled, S(ALICE), -1), -1);
    make_clause(settled, 1, 5, 1, {{'R', ALICE, 10, 0}, {'A', BOB, 11, 0}});
    EXPECT_EQ(find_next_clause_needing_you(settled, S(ALICE), -1), -1);
    EXPECT_EQ(find_next_clause_needing_you(settled, S(ALICE), 0), -1);
    dealloc_procedure(settled);

    // Equal position and time, different initiators: by initiator, whatever the db ids.
    Procedure* tie = alloc_procedure(3, 1, 1, S("Tie"), S(ALICE), S(BOB));
    Clause* by_bob = alloc_clause(1, 3, 70, S(BOB), 1);
    Clause* by_alice = alloc_clause(2, 3, 70, S(ALICE), 1);
    procedure_add_clause(tie, by_bob);
    procedure_add_clause(tie, by_alice);
    u32 tie_order[2];
    sort_clauses_for_showing(tie, tie_order);
    EXPECT_EQ(tie_order[0], 1u);
    EXPECT_EQ(tie_order[1], 0u);
    dealloc_procedure(tie);
    dealloc_procedure(procedure);
}

// ---- The canonical form --------------------------------------------------------------------------

// The lease of the fixture, its clauses stored out of order and carrying what the form leaves out:
// db ids, times, drafts, superseded revisions, a JID typed with capitals. `variant` changes the local
// parts: the fingerprint must not change with them.
Procedure* make_lease(u32 variant)
{
    s64 t = variant * 1000;  // times: local to each store's rows in this test
    u64 id = variant * 10000;
    Procedure* procedure = alloc_procedure(id + 1, id + 2, t + 1, S("Lease of\r\nflat 3"), S("Alice@Localhost"),
                                           S(BOB));
    Clause* rent = alloc_clause(id + 3, id + 1, t + 20, S(ALICE), 2);
    Clause* term = alloc_clause(id + 4, id + 1, t + 10, S(BOB), 1);
    Clause* pets = alloc_clause(id + 5, id + 1, t + 30, S(ALICE), 3);
    procedure_add_clause(procedure, rent);
    procedure_add_clause(procedure, term);
    procedure_add_clause(procedure, pets);
    clause_add_revision(rent, alloc_clause_revision(id + 6, id + 3, t + 21, S(ALICE), REVISION_COMMITTED,
                                                    S("Rent: 900 EUR.")));
    ClauseRevision* rent_2 = alloc_clause_revision(id + 7, id + 3, t + 22, S(BOB), REVISION_COMMITTED,
                                                   S("Rent: 850 EUR,\r\ndue on the 5th.\rPaid by transfer."));
    clause_add_revision(rent, rent_2);
    clause_revision_add_decision(rent_2, alloc_clause_revision_decision(id + 8, id + 7, t + 23, S(ALICE), DECISION_AGREE));
    ClauseRevision* term_1 = alloc_clause_revision(id + 9, id + 4, t + 11, S(BOB), REVISION_COMMITTED,
                                                   S("Two years from 1 March."));
    clause_add_revision(term, term_1);
    clause_revision_add_decision(term_1, alloc_clause_revision_decision(id + 10, id + 9, t + 12, S(ALICE), DECISION_DISAGREE));
    if (variant % 2) {
        add_draft(rent, ALICE, "a draft never counts");
        add_draft(pets, BOB, "nor here");
    }
    return procedure;
}

std::string read_fixture(const char* file)
{
    std::ifstream in(std::string(getenv("TESSEL_TEST_DATA")) + "/" + file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string all = text.str();
    // The first line says where the fixture came from.
    return all.substr(all.find('\n') + 1);
}

std::string canonical_form(const Procedure* procedure)
{
    u64 size = 0;
    Buffer none = {nullptr, 0};
    EXPECT_FALSE(write_agreement_canonical_form(procedure, &none, &size));
    std::string form(size, '\0');
    Buffer out = {form.data(), form.size()};
    u64 written = 0;
    EXPECT_TRUE(write_agreement_canonical_form(procedure, &out, &written));
    EXPECT_EQ(written, size);
    return form;
}

std::string fingerprint(const Procedure* procedure)
{
    char hex[65];
    EXPECT_TRUE(compute_agreement_fingerprint(procedure, hex));
    return hex;
}

TEST(AgreementForm, MatchesTheFixture)
{
    Procedure* lease = make_lease(0);
    std::string form = canonical_form(lease);
    EXPECT_EQ(form, read_fixture("agreement_canonical_draft.txt"));
    // Its SHA-256, as sha256sum computes it over the fixture's form.
    EXPECT_EQ(fingerprint(lease), read_fixture("agreement_canonical_draft.sha256").substr(0, 64));

    // A buffer one byte short: false, and nothing written past it.
    std::string short_buffer(form.size() + 8, '#');
    Buffer out = {short_buffer.data(), form.size() - 1};
    u64 written = 0;
    EXPECT_FALSE(write_agreement_canonical_form(lease, &out, &written));
    EXPECT_EQ(written, form.size());
    EXPECT_EQ(short_buffer.substr(form.size() - 1), std::string(9, '#'));
    dealloc_procedure(lease);
}

TEST(AgreementForm, AgreedLine)
{
    Procedure* lease = make_lease(0);
    // Agree with the term clause after bob proposes it again, and add the pets clause agreed.
    Clause* term = lease->clauses[1];
    ClauseRevision* term_2 = alloc_clause_revision(50, 4, 13, S(BOB), REVISION_COMMITTED, S("One year."));
    clause_add_revision(term, term_2);
    clause_revision_add_decision(term_2, alloc_clause_revision_decision(51, 50, 14, S(ALICE), DECISION_AGREE));
    Clause* pets = lease->clauses[2];
    ClauseRevision* pets_1 = alloc_clause_revision(52, 5, 31, S(ALICE), REVISION_COMMITTED, S("No pets."));
    clause_add_revision(pets, pets_1);
    clause_revision_add_decision(pets_1, alloc_clause_revision_decision(53, 52, 32, S(BOB), DECISION_AGREE));
    ASSERT_TRUE(summarize_agreement(lease, S(ALICE)).agreed_by_both);
    std::string form = canonical_form(lease);
    EXPECT_EQ(form.substr(0, 26), "tessel-agreement 1\nagreed\n");
    EXPECT_NE(form.find("clause 1 agreed\ntext 9\nOne year.\n"), std::string::npos);
    EXPECT_NE(form.find("clause 3 agreed\ntext 8\nNo pets.\nend\n"), std::string::npos);
    dealloc_procedure(lease);
}

// The same agreement in two stores (other times, db ids, drafts; the own JID is no input) has one
// fingerprint; one byte more or less in a text, the title or a party gives another.
TEST(AgreementForm, FingerprintSameAndDifferent)
{
    Procedure* reference = make_lease(0);
    std::string expected = fingerprint(reference);
    for (u32 variant = 1; variant <= 3; variant++) {
        Procedure* other = make_lease(variant);
        EXPECT_EQ(fingerprint(other), expected) << "variant " << variant;
        dealloc_procedure(other);
    }
    // The text as LF only is the same text.
    Procedure* lf = make_lease(0);
    ClauseRevision* rent_2 = lf->clauses[0]->revisions[1];
    dealloc_string(rent_2->text);
    rent_2->text = alloc_string("Rent: 850 EUR,\ndue on the 5th.\nPaid by transfer.");
    EXPECT_EQ(fingerprint(lf), expected);
    dealloc_procedure(lf);

    struct Change {
        const char* name;
        void (*apply)(Procedure*);
    } changes[] = {
        {"a text", [](Procedure* p) {
             ClauseRevision* r = p->clauses[0]->revisions[1];
             dealloc_string(r->text);
             r->text = alloc_string("Rent: 860 EUR,\r\ndue on the 5th.\rPaid by transfer.");
         }},
        {"a text one byte shorter", [](Procedure* p) { p->clauses[0]->revisions[1]->text.size--; }},
        {"the title", [](Procedure* p) { p->title.data[0] = 'l'; }},
        {"the initiator", [](Procedure* p) { p->initiator.size--; }},
        {"the contractor", [](Procedure* p) { p->contractor.data[0] = 'c'; }},
        {"a decision", [](Procedure* p) { p->clauses[1]->revisions[0]->decisions[0]->status = DECISION_AGREE; }},
        {"the order", [](Procedure* p) { p->clauses[2]->position = 0; }},
        {"a text moved between clauses", [](Procedure* p) {
             // "Rent: 900 EUR." superseded, now the latest: the same bytes elsewhere are another form.
             p->clauses[0]->revisions[0]->time = 99;
         }},
    };
    for (const Change& change : changes) {
        Procedure* changed = make_lease(0);
        u64 title_size = changed->title.size, initiator_size = changed->initiator.size;
        u64 text_size = changed->clauses[0]->revisions[1]->text.size;
        change.apply(changed);
        EXPECT_NE(fingerprint(changed), expected) << change.name;
        // Give the sizes back so that the records free what they hold.
        changed->title.size = title_size;
        changed->initiator.size = initiator_size;
        changed->clauses[0]->revisions[1]->text.size = text_size;
        dealloc_procedure(changed);
    }
    dealloc_procedure(reference);
}

TEST(AgreementForm, FingerprintForReading)
{
    char hex[65] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    char out[80];
    format_fingerprint_for_reading(hex, out);
    EXPECT_STREQ(out, "0123 4567 89AB CDEF 0123 4567 89AB CDEF 0123 4567 89AB CDEF 0123 4567 89AB CDEF");
    EXPECT_EQ(strlen(out), 79u);
}

}  // namespace
