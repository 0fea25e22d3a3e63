// Who may change what, in real windows through the real server: the roster, strangers' procedures as
// invitations through Accept, Decline and a restart, directed presence, approval, and forged or
// repeated steps from hostile peers.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sqlite3.h>

#include <string>

#include "base/tessel.h"
#include "gui_harness.h"
#include "model/contacts.h"
#include "store/db.h"
#include "ui/app_window.h"

namespace {

// Times of the peers' elements, fixed so that the ids are known; far from the windows' own clocks.
const s64 T = 1800000000;

// Copies by size, so the text needs no terminating zero, and gives the tests a value that they can
// compare and print.
std::string str(String s)
{
    return std::string(s.data, s.size);
}

// Writes an id as it stands in the elements: the author's bare JID, a colon and the time in
// decimal, so mallory's clause at T + 1 is "mallory@localhost:1800000001".
std::string id(const std::string& jid, s64 time)
{
    return jid + ":" + std::to_string(time);
}

// A negotiation element as a peer puts it in a message.
std::string envelope(const std::string& to, const std::string& element)
{
    // The count runs on through all tests of the process, so an element sent twice still travels
    // in messages with different ids. What the repeat tests check is therefore the id inside the
    // element, not that of the message.
    static int count = 0;
    return "<message type='chat' id='raw" + std::to_string(++count) + "' to='" + to + "'><body>" + element +
           "</body></message>";
}

// The title goes in as raw markup, so a caller has to escape it: "Offer &amp; more" is sent where
// "Offer & more" is meant.
std::string procedure_element(const std::string& procedure, const std::string& title)
{
    return "<x-procedure procedure='" + procedure + "'>" + title + "</x-procedure>";
}

std::string clause_element(const std::string& procedure, const std::string& clause)
{
    return "<x-clause procedure='" + procedure + "' clause='" + clause + "'></x-clause>";
}

// The text is put in unchanged, leading spaces included, which the restart test relies on.
std::string revision_element(const std::string& procedure, const std::string& clause, const std::string& revision,
                             const std::string& text)
{
    return "<x-revision procedure='" + procedure + "' clause='" + clause + "' revision='" + revision + "'>" +
           text + "</x-revision>";
}

// Takes the message id ready made, which lets a test send the older form with only the local part
// as well as the full one.
std::string message_element(const std::string& procedure, const std::string& clause, const std::string& message,
                            const std::string& text)
{
    return "<x-clause-message procedure='" + procedure + "' clause='" + clause + "' message='" + message + "'>" +
           text + "</x-clause-message>";
}

// The decision has an id of its own besides that of the revision it judges, and the word is sent
// as given.
std::string decision_element(const std::string& procedure, const std::string& clause, const std::string& revision,
                             const std::string& decision, const char* word)
{
    return "<x-clause-decision procedure='" + procedure + "' clause='" + clause + "' revision='" + revision +
           "' decision='" + decision + "'>" + word + "</x-clause-decision>";
}

// Looks the row up anew at each call, so it can be used inside a pump_until condition. The result
// is null when there is no row, which the stranger test expects for carol.
Contact* contact_of(AppWindow* window, const char* jid)
{
    return contact_stack_get_by_bare_jid(window->contacts, to_string(jid));
}

// Without a server these tests fail instead of being skipped, and the failed assertion in SetUp
// keeps the test body from running.
class TrustWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(have_test_server()) << "run through tests/with_prosody.sh";
        harness_init();
    }
};

// Sends a procedure, clause, revision and message from someone outside alice's roster, and follows
// them from the stored invitation through a restart and Accept into the ordinary tables.
TEST_F(TrustWindow, AStrangersProcedureIsAnInvitationUntilAcceptedAndSurvivesARestart)
{
    // Alice's handle is kept in a variable because the test queries it and opens a second window
    // on it; mallory's database is never queried.
    sqlite3* alice_db = open_user_db("alice-invited");
    AppWindow* alice = open_user_window("alice", alice_db);
    AppWindow* mallory = open_user_window("mallory", open_user_db("mallory-inviting"));
    const std::string to = "alice@localhost";
    const std::string procedure = id("mallory@localhost", T);
    const std::string clause = id("mallory@localhost", T + 1);
    ASSERT_TRUE(send_raw_from_window(mallory, envelope(to, procedure_element(procedure, "Offer &amp; more"))));
    ASSERT_TRUE(send_raw_from_window(mallory, envelope(to, clause_element(procedure, clause))));
    ASSERT_TRUE(send_raw_from_window(
        mallory, envelope(to, revision_element(procedure, clause, id("mallory@localhost", T + 2), "  Terms"))));
    ASSERT_TRUE(send_raw_from_window(
        mallory, envelope(to, message_element(procedure, clause, id("mallory@localhost", T + 3), "Hello"))));

    const char* invites = "mallory@localhost invites you to negotiate \"Offer & more\"";
    ASSERT_TRUE(pump_until([&] { return find_notice_bar(alice, invites) != nullptr; }, 20));
    // Four elements were sent but three steps are expected: the procedure becomes the invitation,
    // and the clause, revision and message are its steps. Waiting for all three also makes sure
    // that they are stored before the window is closed.
    ASSERT_TRUE(pump_until([&] { return query_count(alice_db, "SELECT COUNT(*) FROM invitation_steps") == 3; }, 20));
    EXPECT_EQ(alice->procedures.count, 0u);
    EXPECT_EQ(query_count(alice_db, "SELECT COUNT(*) FROM procedures"), 0);
    EXPECT_EQ(query_count(alice_db, "SELECT COUNT(*) FROM clause_revisions"), 0);

    // A restart keeps the invitation and what came with it.
    quit_user_window(alice);
    // The same handle serves the new window, so closing the first one must leave the database
    // open.
    alice = open_user_window("alice", alice_db);
    GtkInfoBar* bar = nullptr;
    // The condition also stores the bar it finds, so the click below goes to the new window's bar.
    ASSERT_TRUE(pump_until([&] { return (bar = find_notice_bar(alice, invites)) != nullptr; }, 10));
    ASSERT_EQ(alice->invitations.count, 1u);
    EXPECT_EQ(alice->invitations.invitations[0]->steps_count, 3u);

    // Accept applies them all in order and asks mallory for a subscription.
    ASSERT_TRUE(click_button(find_button(GTK_WIDGET(bar), "Accept")));
    // Checked straight after the click, with no pumping: Accept has to apply the kept steps before
    // its handler returns.
    ASSERT_EQ(alice->procedures.count, 1u);
    Procedure* accepted = alice->procedures.procedures[0];
    EXPECT_EQ(str(accepted->title), "Offer & more");
    ASSERT_EQ(accepted->clauses_count, 1u);
    ASSERT_EQ(accepted->clauses[0]->revisions_count, 1u);
    // The two leading spaces have come through the message, the stored step, the restart and the
    // rebuilt event.
    EXPECT_EQ(str(accepted->clauses[0]->revisions[0]->text), "  Terms");
    ASSERT_EQ(accepted->clauses[0]->messages_count, 1u);
    EXPECT_EQ(str(accepted->clauses[0]->messages[0]->author), "mallory@localhost");
    EXPECT_EQ(find_notice_bar(alice, invites), nullptr);
    for (const char* table : {"procedures", "clauses", "clause_revisions", "clause_messages"})
        EXPECT_EQ(query_count(alice_db, (std::string("SELECT COUNT(*) FROM ") + table).c_str()), 1) << table;
    // The rows have moved, not been copied: once the procedure is stored, the invitation and its
    // steps must be gone, or the next start would offer it again.
    EXPECT_EQ(query_count(alice_db, "SELECT COUNT(*) FROM invitations"), 0);
    EXPECT_EQ(query_count(alice_db, "SELECT COUNT(*) FROM invitation_steps"), 0);
    // The request is looked for in mallory's window, which shows that it really went through the
    // server.
    EXPECT_TRUE(pump_until([&] { return find_notice_bar(mallory, "alice@localhost asks to see your presence"); }, 20));

    // Once accepted, the other party's steps are taken whatever the subscription state.
    ASSERT_TRUE(send_raw_from_window(
        mallory, envelope(to, revision_element(procedure, clause, id("mallory@localhost", T + 4), "Better terms"))));
    // Mallory's window has not answered alice's request, so this revision is accepted on the
    // strength of the accepted procedure alone. The pointer taken after Accept is still used here,
    // so a new revision must not move the procedure.
    ASSERT_TRUE(pump_until([&] { return accepted->clauses[0]->revisions_count == 2; }, 20));
    quit_user_window(alice);
    quit_user_window(mallory);
}

// Declining has to empty both the memory and the store, and a later clause for the same procedure
// must not bring anything back.
TEST_F(TrustWindow, DeclineDropsTheInvitationAndWhatCameWithIt)
{
    sqlite3* alice_db = open_user_db("alice-declining");
    AppWindow* alice = open_user_window("alice", alice_db);
    AppWindow* mallory = open_user_window("mallory", open_user_db("mallory-declined"));
    const std::string to = "alice@localhost";
    // Each stranger's procedure in these tests has its own offset from T, which keeps their ids
    // apart.
    const std::string procedure = id("mallory@localhost", T + 100);
    ASSERT_TRUE(send_raw_from_window(mallory, envelope(to, procedure_element(procedure, "Unwanted"))));
    ASSERT_TRUE(send_raw_from_window(mallory, envelope(to, clause_element(procedure, id("mallory@localhost", T + 101)))));
    GtkInfoBar* bar = nullptr;
    ASSERT_TRUE(pump_until([&] { return (bar = find_notice_bar(alice, "negotiate \"Unwanted\"")) != nullptr; }, 20));
    // Waits for the clause to be stored before declining; otherwise the zero counts below could
    // pass merely because it had not arrived yet.
    ASSERT_TRUE(pump_until([&] { return query_count(alice_db, "SELECT COUNT(*) FROM invitation_steps") == 1; }, 20));
    ASSERT_TRUE(click_button(find_button(GTK_WIDGET(bar), "Decline")));
    EXPECT_EQ(alice->invitations.count, 0u);
    EXPECT_EQ(alice->procedures.count, 0u);
    EXPECT_EQ(query_count(alice_db, "SELECT COUNT(*) FROM invitations"), 0);
    EXPECT_EQ(query_count(alice_db, "SELECT COUNT(*) FROM invitation_steps"), 0);
    // What follows has nothing to attach to.
    ASSERT_TRUE(send_raw_from_window(mallory, envelope(to, clause_element(procedure, id("mallory@localhost", T + 102)))));
    // With neither a procedure nor an invitation left, the clause is reported and dropped. The
    // line also marks the moment when it has been handled, so the empty table checked next means
    // something.
    EXPECT_TRUE(wait_console_contains("A clause came, but we don't have the procedure"));
    EXPECT_EQ(query_count(alice_db, "SELECT COUNT(*) FROM clauses"), 0);
    quit_user_window(alice);
    quit_user_window(mallory);
}

// Tries a directed presence, then an invitation followed by a subscription request. None of them
// may create a contact row, and the request has to wait for the user's answer.
TEST_F(TrustWindow, AStrangerGetsNoContactRowAndNoApprovalUnasked)
{
    // Carol, whom alice never dealt with (mallory is in alice's roster once she accepted him).
    sqlite3* alice_db = open_user_db("alice-watched");
    AppWindow* alice = open_user_window("alice", alice_db);
    AppWindow* carol = open_user_window("carol", open_user_db("carol-watching"));
    ASSERT_TRUE(send_raw_from_window(carol, "<presence to='alice@localhost'/>"));
    // Waiting for this line first makes the null lookup below meaningful: the presence has arrived
    // and been handled by then.
    EXPECT_TRUE(wait_console_contains("A presence from 'carol@localhost', who isn't in the roster, was ignored"));
    EXPECT_EQ(contact_of(alice, "carol@localhost"), nullptr);

    // Sending a procedure first makes carol no one the user deals with.
    ASSERT_TRUE(send_raw_from_window(
        carol, envelope("alice@localhost", procedure_element(id("carol@localhost", T + 200), "Bait"))));
    // The invitation must be there before the subscription request is sent, since the point is
    // that a pending invitation doesn't count as dealing with carol.
    ASSERT_TRUE(pump_until([&] { return alice->invitations.count == 1; }, 20));
    ASSERT_TRUE(send_raw_from_window(carol, "<presence type='subscribe' to='alice@localhost'/>"));
    EXPECT_TRUE(pump_until([&] { return find_notice_bar(alice, "carol@localhost asks to see your presence"); }, 20));
    // Checked only after the notice has appeared, when the request is known to have been handled,
    // so the missing line isn't just a late one.
    EXPECT_FALSE(console_contains("Allowed the subscription request from 'carol@localhost'"));
    EXPECT_EQ(contact_of(alice, "carol@localhost"), nullptr);
    EXPECT_EQ(query_count(alice_db, "SELECT COUNT(*) FROM contacts WHERE bare_jid = 'carol@localhost'"), 0);
    quit_user_window(alice);
    quit_user_window(carol);
}

// Starts from a roster entry both ways, so that bob's steps reach alice's procedure directly, and
// then sends steps that must leave it unchanged: a forged author, a decision on one's own
// revision, repeats and a time out of range.
TEST_F(TrustWindow, ContactsBothWaysNegotiateDirectlyAndForgedOrRepeatedStepsAreRefused)
{
    sqlite3* alice_db = open_user_db("alice-trusting");
    sqlite3* bob_db = open_user_db("bob-trusted");
    AppWindow* alice = open_user_window("alice", alice_db);
    AppWindow* bob = open_user_window("bob", bob_db);
    // The same local part as bob's on another domain, so that only a comparison of whole bare JIDs
    // can tell the two apart.
    AppWindow* evil = open_user_window("bob@evil.localhost", open_user_db("bob-evil"));

    // The roster: both ways after the exchange, stored; the name the user gives is the one shown.
    ASSERT_TRUE(make_mutual_contacts(alice, bob));
    EXPECT_EQ(query_count(alice_db, "SELECT COUNT(*) FROM contacts WHERE bare_jid = 'bob@localhost' AND "
                                    "subscription = 'both' AND is_in_roster = 1"),
              1);
    send_from_window(alice, STANZA_ROSTER_SET, to_string("bob@localhost"), to_string("Bobby"));
    // The name is set through the server, so the test waits until it shows up in the contact row
    // instead of reading it at once.
    ASSERT_TRUE(pump_until([&] { return contact_of(alice, "bob@localhost")->name == "Bobby"; }, 20));
    EXPECT_EQ(str(get_contact_display_name(&alice->contacts, to_string("bob@localhost"))), "Bobby");
    // Bob gave alice no name, so her bare JID is displayed.
    EXPECT_EQ(str(get_contact_display_name(&bob->contacts, to_string("alice@localhost"))), "alice@localhost");

    // A procedure between contacts both ways appears at once.
    app_window_create_new_procedure(alice, to_string("Lease"), to_string("bob@localhost"));
    ASSERT_EQ(alice->procedures.count, 1u);
    ASSERT_TRUE(pump_until([&] { return bob->procedures.count == 1; }, 20));
    EXPECT_EQ(bob->invitations.count, 0u);
    Procedure* lease = alice->procedures.procedures[0];
    const std::string to = "alice@localhost";
    // Alice's window took this time from its own clock, so the id is built from the stored
    // procedure and not from T.
    const std::string procedure = id("alice@localhost", lease->time);
    const std::string clause = id("bob@localhost", T + 1);
    const std::string revision = id("bob@localhost", T + 2);
    ASSERT_TRUE(send_raw_from_window(bob, envelope(to, clause_element(procedure, clause))));
    ASSERT_TRUE(send_raw_from_window(bob, envelope(to, revision_element(procedure, clause, revision, "Rent 900"))));
    // The clause count is tested first, so clauses[0] is read only once it exists.
    ASSERT_TRUE(pump_until([&] { return lease->clauses_count == 1 && lease->clauses[0]->revisions_count == 1; }, 20));
    Clause* received = lease->clauses[0];

    // bob@evil.localhost shares bob's local part: the older id form names it only, and is refused.
    ASSERT_TRUE(send_raw_from_window(evil, envelope(to, message_element(procedure, clause, "bob:" + std::to_string(T + 3), "I am bob"))));
    EXPECT_TRUE(wait_console_contains("from 'bob@evil.localhost', who isn't a party of the procedure"));
    // bob's own older form stands for his whole bare JID.
    ASSERT_TRUE(send_raw_from_window(bob, envelope(to, message_element(procedure, clause, "bob:" + std::to_string(T + 4), "Old form"))));
    // A count of 1 alone doesn't say whose message was taken. The author and text checked next
    // show that it is bob's, and so that the one from the other domain was not stored before it.
    ASSERT_TRUE(pump_until([&] { return received->messages_count == 1; }, 20));
    EXPECT_EQ(str(received->messages[0]->author), "bob@localhost");
    EXPECT_EQ(str(received->messages[0]->text), "Old form");

    // A party decides only on the other party's revisions.
    ASSERT_TRUE(send_raw_from_window(bob, envelope(to, decision_element(procedure, clause, revision, id("bob@localhost", T + 5), "AGREE"))));
    EXPECT_TRUE(wait_console_contains("is not allowed; it was refused"));
    // Read after the refusal has been printed, so zero means refused and not still on its way.
    EXPECT_EQ(received->revisions[0]->decisions_count, 0u);

    // A resent revision: the same content is ignored, other content refused; the stored text stays.
    ASSERT_TRUE(send_raw_from_window(bob, envelope(to, revision_element(procedure, clause, revision, "Rent 900"))));
    EXPECT_TRUE(wait_console_contains("came again with the same content; it was ignored"));
    // Reuses the id of the revision "Rent 900" with another text. If it were applied, a peer could
    // change terms that the other side has already seen.
    ASSERT_TRUE(send_raw_from_window(bob, envelope(to, revision_element(procedure, clause, revision, "Rent 1"))));
    EXPECT_TRUE(wait_console_contains("came again with other content; it was refused"));
    EXPECT_EQ(received->revisions_count, 1u);
    EXPECT_EQ(str(received->revisions[0]->text), "Rent 900");
    // The two queries belong together: the first finds the original text still stored, and the
    // second shows that no other revision row stands beside it.
    EXPECT_EQ(query_count(alice_db, "SELECT COUNT(*) FROM clause_revisions WHERE text = 'Rent 900'"), 1);
    EXPECT_EQ(query_count(alice_db, "SELECT COUNT(*) FROM clause_revisions"), 1);

    // A time past the signed 64-bit range is refused, not wrapped onto another id.
    ASSERT_TRUE(send_raw_from_window(bob, envelope(to, clause_element(procedure, "bob@localhost:18446744073709552616"))));
    // The number sent just before is 2^64 + 1000, which would become time 1000 if it wrapped at 64
    // bits. This valid clause follows from the same sender, and XMPP keeps their order, so its
    // arrival shows that the earlier one has been dealt with.
    ASSERT_TRUE(send_raw_from_window(bob, envelope(to, clause_element(procedure, id("bob@localhost", T + 6)))));
    ASSERT_TRUE(pump_until([&] { return lease->clauses_count == 2; }, 20));
    // Had the out-of-range clause been accepted, it would stand at index 1 and the count would
    // still have reached 2; the time tells the two cases apart.
    EXPECT_EQ(lease->clauses[1]->time, T + 6);
    EXPECT_EQ(query_count(alice_db, "SELECT COUNT(*) FROM clauses"), 2);

    quit_user_window(evil);
    quit_user_window(bob);
    quit_user_window(alice);
}

}  // namespace
