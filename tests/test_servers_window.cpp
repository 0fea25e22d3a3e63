// Two real windows negotiating end to end through servers other than the default test Prosody: run
// under tests/with_ejabberd.sh (alice@localhost and bob@localhost on ejabberd) or tests/with_federation.sh
// (alice@a.test and bob@b.test on two Prosody servers joined by server-to-server streams). The script
// names the two accounts in TESSEL_TEST_ALICE and TESSEL_TEST_BOB (whole JIDs); without them they are
// alice and bob @localhost.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/tessel.h"
#include "gui_harness.h"
#include "store/db.h"
#include "ui/app_window.h"
#include "ui/clause_chat_page.h"
#include "ui/clause_view.h"
#include "ui/procedure_creation_page.h"
#include "ui/procedure_view.h"

// Texts that must cross the servers and come back from the store byte for byte.
static const char* TITLE = "Lease <&> \"quoted\" 'x' \xc3\xbcn\xc3\xaf \xe2\x9c\x93";
static const char* FIRST_TEXT = "Rent <b>1000</b> & \"deposit\"\nSecond line \xe2\x9c\x93";
static const char* COUNTER_TEXT = "Rent 900 & 'no' deposit <terms>";
static const char* ALICE_CHAT = "Why <i>900</i> & not \"1000\"?";
static const char* BOB_CHAT = "Because 'market' < reason";

static std::string str(String s)
{
    return std::string(s.data, s.size);
}

static std::string account(const char* variable, const char* user)
{
    const char* jid = getenv(variable);
    return test_jid(jid && *jid ? jid : user);
}

static Procedure* find_procedure(AppWindow* window, const char* title)
{
    for (u32 i = 0; i < window->procedures.count; i++)
        if (str(window->procedures.procedures[i]->title) == title) return window->procedures.procedures[i];
    return nullptr;
}

static void open_procedure(AppWindow* window, Procedure* procedure)
{
    g_signal_emit_by_name(window->procedures_list_box, "row-activated", app_window_get_procedure_row(window, procedure));
    pump_pending();
}

// Replaces the clause's text as a user would (the focus change a click brings is delivered here: the
// window has no X focus under Xvfb) and commits it.
static bool commit_text(ClauseView* view, const char* text)
{
    gtk_widget_grab_focus(GTK_WIDGET(view->text_view));
    send_focus_change(GTK_WIDGET(view->text_view), true);
    set_text_view_text(GTK_WIDGET(view->text_view), text);
    return click_button(GTK_WIDGET(view->commit_button));
}

static bool send_clause_message(ClauseChatPage* page, const char* text)
{
    set_entry_text(GTK_WIDGET(page->chat_entry), text);
    return click_button(GTK_WIDGET(page->send_button));
}

// Why a step did not arrive, when the console tells: a server that cannot carry elements inside a
// body delivers it emptied.
static std::string why_missing()
{
    if (console_contains("<body/>"))
        return "the server delivered a negotiation step as an empty <body/> (see the console copy)";
    return "";
}

// Each step a few seconds after the one before, as when people take turns: the order after a reload
// (by time) is the order in which they were made.
static s64 turn_taking_clock()
{
    static s64 time = 1700000000;
    return time += 5;
}

TEST(ServersNegotiation, TwoWindowsNegotiateEndToEndAndTheStoresKeepIt)
{
    ASSERT_TRUE(have_test_server()) << "run through tests/with_ejabberd.sh or tests/with_federation.sh";
    harness_init();
    PosixClock system_clock = posix_clock;
    posix_clock = turn_taking_clock;
    const std::string alice_jid = account("TESSEL_TEST_ALICE", "alice");
    const std::string bob_jid = account("TESSEL_TEST_BOB", "bob");
    sqlite3* alice_db = open_user_db("alice");
    sqlite3* bob_db = open_user_db("bob");
    AppWindow* alice = open_user_window(alice_jid.c_str(), alice_db);
    AppWindow* bob = open_user_window(bob_jid.c_str(), bob_db);
    ASSERT_TRUE(is_window_online(alice) && is_window_online(bob));
    ASSERT_EQ(window_jid(alice), alice_jid);
    ASSERT_EQ(window_jid(bob), bob_jid);
    ASSERT_TRUE(make_mutual_contacts(alice, bob, 30)) << "the subscription exchange did not complete";

    // The procedure: alice begins it, bob has it with its title byte for byte.
    ProcedureCreationPage* creation = alice->procedure_creation_page;
    set_entry_text(GTK_WIDGET(creation->title_entry), TITLE);
    set_entry_text(GTK_WIDGET(creation->contractor_entry), bob_jid.c_str());
    ASSERT_TRUE(click_button(GTK_WIDGET(creation->begin_button)));
    Procedure* alice_procedure = find_procedure(alice, TITLE);
    ASSERT_NE(alice_procedure, nullptr);
    ASSERT_TRUE(pump_until([&] { return find_procedure(bob, TITLE) != nullptr; }, 30))
        << "bob never got the procedure; " << why_missing();
    Procedure* bob_procedure = find_procedure(bob, TITLE);
    EXPECT_EQ(str(bob_procedure->initiator), alice_jid);

    // A clause and its first revision, by alice.
    ASSERT_TRUE(click_button(GTK_WIDGET(procedure_view_of(alice, alice_procedure)->add_clause_button)));
    ASSERT_EQ(alice_procedure->clauses_count, 1u);
    Clause* alice_clause = alice_procedure->clauses[0];
    ClauseView* alice_view = clause_view_of(alice, alice_procedure, alice_clause);
    ASSERT_TRUE(commit_text(alice_view, FIRST_TEXT));
    ASSERT_TRUE(pump_until([&] {
        return bob_procedure->clauses_count == 1 && bob_procedure->clauses[0]->revisions_count == 1;
    }, 30)) << "bob never got the clause; " << why_missing();
    Clause* bob_clause = bob_procedure->clauses[0];
    open_procedure(bob, bob_procedure);
    ClauseView* bob_view = clause_view_of(bob, bob_procedure, bob_clause);
    ASSERT_NE(bob_view, nullptr);
    EXPECT_EQ(get_text_view_text(GTK_WIDGET(bob_view->text_view)), FIRST_TEXT);

    // Bob agrees to it, then commits a counter-revision; alice disagrees with that one.
    ASSERT_TRUE(click_button(GTK_WIDGET(bob_view->agree_button)));
    const std::string bob_agrees = bob_jid + " agrees";
    ASSERT_TRUE(pump_until([&] { return get_label_text(GTK_WIDGET(alice_view->decision_status_label)) == bob_agrees; }, 30))
        << "alice never saw bob's decision; " << why_missing();
    ASSERT_TRUE(commit_text(bob_view, COUNTER_TEXT));
    ASSERT_TRUE(pump_until([&] { return alice_clause->revisions_count == 2; }, 30))
        << "alice never got bob's revision; " << why_missing();
    EXPECT_EQ(str(alice_clause->revisions[1]->text), COUNTER_TEXT);
    EXPECT_EQ(get_text_view_text(GTK_WIDGET(alice_view->text_view)), COUNTER_TEXT);
    ASSERT_TRUE(click_button(GTK_WIDGET(alice_view->disagree_button)));
    const std::string alice_disagrees = alice_jid + " disagrees";
    ASSERT_TRUE(pump_until([&] { return get_label_text(GTK_WIDGET(bob_view->decision_status_label)) == alice_disagrees; }, 30))
        << "bob never saw alice's decision; " << why_missing();

    // The clause's chat, both ways.
    ASSERT_TRUE(click_button(GTK_WIDGET(alice_view->chat_button)));
    ASSERT_TRUE(send_clause_message(clause_chat_of(alice, alice_procedure, alice_clause), ALICE_CHAT));
    ASSERT_TRUE(pump_until([&] { return bob_clause->messages_count == 1; }, 30))
        << "bob never got alice's clause message; " << why_missing();
    ASSERT_TRUE(send_clause_message(clause_chat_of(bob, bob_procedure, bob_clause), BOB_CHAT));
    ASSERT_TRUE(pump_until([&] { return alice_clause->messages_count == 2; }, 30))
        << "alice never got bob's clause message; " << why_missing();
    const std::string conversation = alice_jid + ": " + ALICE_CHAT + "\n" + bob_jid + ": " + BOB_CHAT;
    EXPECT_EQ(get_chat_text(clause_chat_of(alice, alice_procedure, alice_clause)->chat_text_view),
              conversation);
    EXPECT_EQ(get_chat_text(clause_chat_of(bob, bob_procedure, bob_clause)->chat_text_view),
              conversation);

    // Restarted, each window shows what its store reloads: the same negotiation on both sides.
    quit_user_window(alice);
    quit_user_window(bob);
    alice = open_user_window(alice_jid.c_str(), alice_db);
    bob = open_user_window(bob_jid.c_str(), bob_db);
    for (AppWindow* window : {alice, bob}) {
        SCOPED_TRACE(window_jid(window));
        Procedure* procedure = find_procedure(window, TITLE);
        ASSERT_NE(procedure, nullptr);
        EXPECT_EQ(str(procedure->initiator), alice_jid);
        EXPECT_EQ(str(procedure->contractor), bob_jid);
        ASSERT_EQ(procedure->clauses_count, 1u);
        Clause* clause = procedure->clauses[0];
        ASSERT_EQ(clause->revisions_count, 2u);
        EXPECT_EQ(str(clause->revisions[0]->text), FIRST_TEXT);
        EXPECT_EQ(str(clause->revisions[0]->author), alice_jid);
        EXPECT_EQ(str(clause->revisions[1]->text), COUNTER_TEXT);
        EXPECT_EQ(str(clause->revisions[1]->author), bob_jid);
        ClauseRevisionDecision* agreed = get_revision_decision_by_author(clause->revisions[0], to_string(bob_jid.c_str()));
        ASSERT_NE(agreed, nullptr);
        EXPECT_EQ(agreed->status, DECISION_AGREE);
        ClauseRevisionDecision* disagreed =
            get_revision_decision_by_author(clause->revisions[1], to_string(alice_jid.c_str()));
        ASSERT_NE(disagreed, nullptr);
        EXPECT_EQ(disagreed->status, DECISION_DISAGREE);
        ASSERT_EQ(clause->messages_count, 2u);
        open_procedure(window, procedure);
        EXPECT_EQ(get_text_view_text(GTK_WIDGET(clause_view_of(window, procedure, clause)->text_view)), COUNTER_TEXT);
        EXPECT_EQ(get_chat_text(clause_chat_of(window, procedure, clause)->chat_text_view),
                  conversation);
    }
    // Each store holds every step once, under the JIDs the servers carried.
    for (sqlite3* db : {alice_db, bob_db}) {
        EXPECT_EQ(query_count(db, "SELECT COUNT(*) FROM procedures"), 1);
        EXPECT_EQ(query_count(db, "SELECT COUNT(*) FROM clause_revisions WHERE status = 'COMMITTED'"), 2);
        EXPECT_EQ(query_count(db, "SELECT COUNT(*) FROM clause_revision_decisions"), 2);
        EXPECT_EQ(query_count(db, "SELECT COUNT(*) FROM clause_messages"), 2);
        std::string by_both = "SELECT COUNT(DISTINCT author) FROM clause_revisions WHERE author IN ('" + alice_jid +
                              "', '" + bob_jid + "')";
        EXPECT_EQ(query_count(db, by_both.c_str()), 2);
    }
    take_screenshot((harness_workdir() + "/servers-negotiation.png").c_str());
    quit_user_window(alice);
    quit_user_window(bob);
    posix_clock = system_clock;
}

// Under tests/with_federation.sh with TESSEL_FEDERATION_UNTRUSTED=1: b.test's certificate is from a
// CA that a.test does not trust, so a.test must not deliver to it (s2s_secure_auth) and says so.
TEST(ServersFederation, AChatToAServerWhoseCertificateIsNotTrustedDoesNotArrive)
{
    const char* untrusted = getenv("TESSEL_FEDERATION_UNTRUSTED");
    if (!untrusted || strcmp(untrusted, "1") != 0) GTEST_SKIP() << "for tests/with_federation.sh with TESSEL_FEDERATION_UNTRUSTED=1";
    ASSERT_TRUE(have_test_server());
    harness_init();
    const std::string alice_jid = account("TESSEL_TEST_ALICE", "alice");
    const std::string bob_jid = account("TESSEL_TEST_BOB", "bob");
    AppWindow* alice = open_user_window(alice_jid.c_str(), open_user_db("alice-untrusted"));
    AppWindow* bob = open_user_window(bob_jid.c_str(), open_user_db("bob-untrusted"));
    ASSERT_TRUE(is_window_online(alice) && is_window_online(bob)) << "each logs in to its own server";

    const char* text = "across an untrusted link";
    ASSERT_NE(send_from_window(alice, STANZA_CHAT, to_string(bob_jid.c_str()), to_string(text)), 0u);
    // a.test bounces the message once the stream to b.test fails its certificate check.
    EXPECT_TRUE(wait_console_contains("certificate is not trusted", 30)) << "no error came back to alice";
    Contact* from_alice = contact_stack_get_by_bare_jid(bob->contacts, to_string(alice_jid.c_str()));
    EXPECT_TRUE(!from_alice || from_alice->messages_count == 0) << "the message reached bob";
    quit_user_window(alice);
    quit_user_window(bob);
}
