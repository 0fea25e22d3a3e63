// The offline queue in real windows against a real server stopped and started: actions taken while
// it is down show as pending and arrive once, in order, after the reconnection or a restart.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <string>

#include "app/outbox.h"
#include "gui_harness.h"
#include "ui/app_window.h"
#include "ui/procedure_creation_page.h"

// Drives real GTK windows through their own widgets while the test server is stopped and started,
// and checks that actions taken offline are queued, marked and delivered once. An action goes from
// a click into the sender's outbox and its SQLite table, then over the server into the peer's
// objects and database, and the tests look at both ends. The windows run in one process and write
// to one console, which serves as a common timeline. The peer must be back online before the
// sender, since the server keeps nothing for an absent account.
static std::string str(String s)
{
    return std::string(s.data, s.size);
}

// Runs the control script named by the environment and succeeds only when it exits with 0. The
// path is in single quotes so that spaces survive the shell; the action is passed bare, so it
// should be a plain word.
static bool prosody_ctl(const char* action)
{
    const char* ctl = getenv("TESSEL_PROSODY_CTL");
    if (!ctl) return false;
    return system((std::string("'") + ctl + "' " + action).c_str()) == 0;
}

// Returns the first procedure with this exact title, or null, which lets the waits below use it to
// ask whether one has arrived yet.
static Procedure* find_procedure(AppWindow* window, const char* title)
{
    for (u32 i = 0; i < window->procedures.count; i++)
        if (str(window->procedures.procedures[i]->title) == title) return window->procedures.procedures[i];
    return nullptr;
}

// Null when there is no such contact. The pointer belongs to this window's list, so look it up
// again after the window has been closed and reopened.
static Contact* find_contact(AppWindow* window, const char* bare_jid)
{
    for (u32 i = 0; i < window->contacts.count; i++)
        if (str(window->contacts.contacts[i]->bare_jid) == bare_jid) return window->contacts.contacts[i];
    return nullptr;
}

// Fills in the form and looks for the result straight after the click, without waiting for the
// server, so it works offline too. Returns null when no procedure with the title came of it.
static Procedure* begin_procedure(AppWindow* window, const char* title, const char* contractor)
{
    ProcedureCreationPage* creation = window->procedure_creation_page;
    set_entry_text(GTK_WIDGET(creation->title_entry), title);
    set_entry_text(GTK_WIDGET(creation->contractor_entry), contractor);
    EXPECT_TRUE(click_button(GTK_WIDGET(creation->begin_button)));
    return find_procedure(window, title);
}

// The view may still hold the text of the revision on show, so it is emptied first; otherwise the
// new text would be added to the old. Focus is given explicitly, as it would be when a user types.
static void commit_text(ClauseView* view, const char* text)
{
    gtk_widget_grab_focus(GTK_WIDGET(view->text_view));
    send_focus_change(GTK_WIDGET(view->text_view), true);
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(view->text_view), "", 0);
    insert_text_view_text(GTK_WIDGET(view->text_view), text);
    EXPECT_TRUE(click_button(GTK_WIDGET(view->commit_button)));
}

// Takes the entry and the button rather than a page, so that it serves contact chats and clause
// chats alike.
static void send_chat(GtkTextView* entry, GtkButton* send, const char* text)
{
    set_entry_text(GTK_WIDGET(entry), text);
    EXPECT_TRUE(click_button(GTK_WIDGET(send)));
}

static bool has_mark(const std::string& text)
{
    return text.find("(not sent)") != std::string::npos;
}

// The windows' own reconnection is slowed down far past the test (the order of the two reconnections
// matters: the test server keeps no messages for an offline account), so the user's button does it.
static void hold_reconnection(AppWindow* window)
{
    window->reconnect_scale = 1000;
}

// Returns once the window is online, or after 30 seconds with a failure. A failed ASSERT leaves
// just this helper, so the calling test goes on with the failure recorded.
static void reconnect(AppWindow* window)
{
    ASSERT_TRUE(click_button(find_button(GTK_WIDGET(window->disconnect_bar), "Reconnect now")));
    ASSERT_TRUE(pump_until([&] { return is_window_online(window); }, 30));
}

// Where the text occurs last in the console text (npos when not at all).
static size_t last_at(const std::string& console, const std::string& text)
{
    // The last occurrence matters because sender and receiver share the console: the same text may
    // be logged first when alice sends it and again when bob stores it.
    return console.rfind(text);
}

TEST(OutboxWindow, ActionsTakenWhileTheServerIsDownArriveOnceInOrderAfterReconnecting)
{
    ASSERT_TRUE(have_test_server()) << "run through tests/with_prosody.sh";
    harness_init();
    // The test owns both databases and queries them beside the windows, so they are closed after
    // the windows have quit.
    sqlite3* alice_db = open_user_db("alice-outbox");
    sqlite3* bob_db = open_user_db("bob-outbox");
    AppWindow* alice = open_user_window("alice", alice_db);
    AppWindow* bob = open_user_window("bob", bob_db);
    // Done while the server is still up, so that the slower pace already holds when the connection
    // is lost.
    hold_reconnection(alice);
    hold_reconnection(bob);
    ASSERT_TRUE(make_mutual_contacts(alice, bob));

    // A procedure with one clause: alice's first revision, then bob's, on which alice will decide.
    Procedure* alice_procedure = begin_procedure(alice, "Queued", "bob@localhost");
    ASSERT_NE(alice_procedure, nullptr);
    ASSERT_TRUE(pump_until([&] { return find_procedure(bob, "Queued") != nullptr; }, 20));
    Procedure* bob_procedure = find_procedure(bob, "Queued");
    ASSERT_TRUE(click_button(GTK_WIDGET(procedure_view_of(alice, alice_procedure)->add_clause_button)));
    Clause* alice_clause = alice_procedure->clauses[0];
    ClauseView* alice_view = clause_view_of(alice, alice_procedure, alice_clause);
    commit_text(alice_view, "alice first");
    // The count is tested first because clauses[0] can't be read until the clause has arrived.
    ASSERT_TRUE(pump_until([&] { return bob_procedure->clauses_count == 1 && bob_procedure->clauses[0]->revisions_count == 1; }, 20));
    Clause* bob_clause = bob_procedure->clauses[0];
    commit_text(clause_view_of(bob, bob_procedure, bob_clause), "bob counter");
    ASSERT_TRUE(pump_until([&] { return alice_clause->revisions_count == 2; }, 20));
    ASSERT_EQ(str(alice_clause->revisions[1]->author), "bob@localhost");
    // The Agree button acts on the revision on show, so the view must have moved on to bob's
    // before the test goes offline.
    ASSERT_EQ(alice_view->revision, alice_clause->revisions[1]);
    Contact* alice_bob = find_contact(alice, "bob@localhost");
    Contact* bob_alice = find_contact(bob, "alice@localhost");
    ASSERT_TRUE(alice_bob && bob_alice);
    // Kept as a base, because the later checks count what is added to this chat and don't assume
    // that it starts empty.
    u32 bob_chat_before = bob_alice->messages_count;

    ASSERT_TRUE(prosody_ctl("stop"));
    // Both windows must have noticed the loss; an action taken before that could go to the dead
    // connection instead of the queue.
    ASSERT_TRUE(pump_until([&] { return !is_window_online(alice) && !is_window_online(bob); }, 30));

    // Offline: a chat message, a decision on bob's revision, a revision, a clause message and a
    // contact request; each is kept and shown as not sent.
    ContactChatPage* chat = contact_chat_of(alice, alice_bob);
    send_chat(chat->chat_view->chat_entry, chat->chat_view->send_button, "offline chat");
    EXPECT_TRUE(has_mark(get_text_view_text(GTK_WIDGET(chat->chat_view->chat_text_view))));
    ASSERT_TRUE(click_button(GTK_WIDGET(alice_view->agree_button)));
    EXPECT_TRUE(has_mark(get_label_text(GTK_WIDGET(alice_view->revision_status_label))));
    commit_text(alice_view, "offline revision");
    // The new revision joins alice's own list at once, offline or not: index 0 is her first, 1 is
    // bob's and 2 is this one.
    ASSERT_EQ(alice_clause->revisions_count, 3u);
    EXPECT_TRUE(has_mark(get_label_text(GTK_WIDGET(alice_view->revision_status_label))));
    // The state shows in two places, the status label and the entry in the revision list, and each
    // must carry the mark.
    EXPECT_TRUE(has_mark(selected_revision_label(alice_view))) << selected_revision_label(alice_view);
    ASSERT_TRUE(click_button(GTK_WIDGET(alice_view->chat_button)));
    ClauseChatPage* clause_chat = clause_chat_of(alice, alice_procedure, alice_clause);
    send_chat(clause_chat->chat_view->chat_entry, clause_chat->chat_view->send_button, "offline note");
    EXPECT_TRUE(has_mark(get_text_view_text(GTK_WIDGET(clause_chat->chat_view->chat_text_view))));
    app_window_request_subscription(alice, STRING_LITERAL("carol@localhost"));
    // Chat, decision, revision, clause message and contact request make five, and the queue in
    // memory must agree with its table.
    EXPECT_EQ(get_outbox_count(alice->outbox), 5u);
    EXPECT_EQ(query_count(alice_db, "SELECT COUNT(*) FROM outbox"), 5);
    EXPECT_TRUE(find_notice_bar(alice, "5 actions wait to be sent; they go once you are back online."));

    ASSERT_TRUE(prosody_ctl("start"));
    // bob goes first, so that he is there to receive when alice's queue is sent on her return.
    reconnect(bob);
    // Taken between the two reconnections, so that the text after it covers the sending of alice's
    // queue but none of the lines from before.
    size_t mark = console_text().size();
    reconnect(alice);
    // Waits for the four actions meant for bob; the fifth goes to carol and is looked for in the
    // console below.
    ASSERT_TRUE(pump_until([&] {
        return bob_alice->messages_count == bob_chat_before + 1 && bob_clause->revisions_count == 3 &&
               bob_clause->messages_count == 1 && bob_clause->revisions[1]->decisions_count == 1;
    }, 20));
    // Nothing doubled, a while later.
    pump_until([] { return false; }, 2);
    // The wait above can't succeed and simply runs the windows for 2 seconds, time enough for a
    // duplicate to show up. That is why these counts are exact, although the first wait has
    // already seen them reached.
    EXPECT_EQ(bob_alice->messages_count, bob_chat_before + 1);
    EXPECT_EQ(str(bob_alice->messages[bob_alice->messages_count - 1]->body), "offline chat");
    EXPECT_EQ(bob_clause->revisions_count, 3u);
    EXPECT_EQ(str(bob_clause->revisions[2]->text), "offline revision");
    EXPECT_EQ(bob_clause->revisions[1]->decisions_count, 1u);
    // Revision 1 is bob's own, so the decision on it can only be the one alice took offline.
    EXPECT_EQ(bob_clause->revisions[1]->decisions[0]->status, DECISION_AGREE);
    ASSERT_EQ(bob_clause->messages_count, 1u);
    EXPECT_EQ(str(bob_clause->messages[0]->text), "offline note");
    EXPECT_EQ(query_count(bob_db, "SELECT COUNT(*) FROM clause_messages WHERE text = 'offline note'"), 1);

    // In the order taken: bob stores each as it arrives.
    std::string after = console_text().substr(mark);
    // The single quotes match the text as it stands in an SQL statement. The decision has no text
    // of its own, so its INSERT is searched for instead.
    size_t at_chat = last_at(after, "'offline chat'");
    size_t at_decision = last_at(after, "INSERT INTO clause_revision_decisions");
    size_t at_revision = last_at(after, "'offline revision'");
    size_t at_note = last_at(after, "'offline note'");
    ASSERT_NE(at_chat, std::string::npos);
    ASSERT_NE(at_decision, std::string::npos);
    ASSERT_NE(at_revision, std::string::npos);
    ASSERT_NE(at_note, std::string::npos);
    // The same order as alice's actions: chat, decision, revision, note. Sending the revision
    // ahead of the decision, for example, would break the first or second comparison.
    EXPECT_LT(at_chat, at_decision);
    EXPECT_LT(at_decision, at_revision);
    EXPECT_LT(at_revision, at_note);
    // The contact request went once.
    std::string request = "from='alice@localhost' to='carol@localhost'/>";
    size_t at_request = after.find(request);
    ASSERT_NE(at_request, std::string::npos);
    // A second match further on would mean that the request was sent twice.
    EXPECT_EQ(after.find(request, at_request + 1), std::string::npos);
    // Searches backwards from the addresses for the opening of a subscription request, which ties
    // them to the right kind of stanza.
    EXPECT_NE(after.rfind("<presence type='subscribe'", at_request), std::string::npos);

    // The marks and the bar are gone, and so is the queue's every row.
    EXPECT_EQ(get_outbox_count(alice->outbox), 0u);
    // A row left behind here would be sent again after the next start, even with the queue in
    // memory empty.
    EXPECT_EQ(query_count(alice_db, "SELECT COUNT(*) FROM outbox"), 0);
    EXPECT_FALSE(find_notice_bar(alice, "wait to be sent"));
    // These views were filled while offline, so the marks must go from what is already on show,
    // without reopening a page.
    EXPECT_FALSE(has_mark(get_text_view_text(GTK_WIDGET(chat->chat_view->chat_text_view))));
    EXPECT_FALSE(has_mark(get_label_text(GTK_WIDGET(alice_view->revision_status_label))));
    EXPECT_FALSE(has_mark(selected_revision_label(alice_view)));
    EXPECT_FALSE(has_mark(get_text_view_text(GTK_WIDGET(clause_chat->chat_view->chat_text_view))));

    quit_user_window(alice);
    quit_user_window(bob);
    sqlite3_close(alice_db);
    sqlite3_close(bob_db);
}

// Here the window itself is closed while offline, so the new one has nothing but the database to
// take the queue from. The database handle stays open in the test and is passed to both windows.
TEST(OutboxWindow, TheQueueOutlivesARestartWhileOfflineAndIsSentOnce)
{
    ASSERT_TRUE(have_test_server()) << "run through tests/with_prosody.sh";
    harness_init();
    sqlite3* mallory_db = open_user_db("mallory-outbox");
    sqlite3* carol_db = open_user_db("carol-outbox");
    AppWindow* mallory = open_user_window("mallory", mallory_db);
    AppWindow* carol = open_user_window("carol", carol_db);
    hold_reconnection(mallory);
    hold_reconnection(carol);
    ASSERT_TRUE(make_mutual_contacts(mallory, carol));
    Contact* mallory_carol = find_contact(mallory, "carol@localhost");
    Contact* carol_mallory = find_contact(carol, "mallory@localhost");
    ASSERT_TRUE(mallory_carol && carol_mallory);

    ASSERT_TRUE(prosody_ctl("stop"));
    ASSERT_TRUE(pump_until([&] { return !is_window_online(mallory) && !is_window_online(carol); }, 30));
    ContactChatPage* chat = contact_chat_of(mallory, mallory_carol);
    send_chat(chat->chat_view->chat_entry, chat->chat_view->send_button, "kept across a restart");
    // The procedure exists for mallory at once; carol learns of it when the queue is sent.
    ASSERT_NE(begin_procedure(mallory, "Begun offline", "carol@localhost"), nullptr);
    EXPECT_EQ(get_outbox_count(mallory->outbox), 2u);
    // Quitting offline must leave the two rows in the table, as the rest of the test depends on
    // them.
    quit_user_window(mallory);

    ASSERT_TRUE(prosody_ctl("start"));
    // carol must be online before the window below opens, because opening it logs in and sends the
    // queue without any further click.
    reconnect(carol);
    mallory = open_user_window("mallory", mallory_db);
    ASSERT_TRUE(pump_until([&] {
        return carol_mallory->messages_count == 1 && find_procedure(carol, "Begun offline") != nullptr;
    }, 20));
    pump_until([] { return false; }, 2);
    // Exact counts after two more seconds: sending from the reloaded queue must not deliver
    // anything twice.
    EXPECT_EQ(carol_mallory->messages_count, 1u);
    EXPECT_EQ(str(carol_mallory->messages[0]->body), "kept across a restart");
    EXPECT_EQ(query_count(carol_db, "SELECT COUNT(*) FROM procedures WHERE title = 'Begun offline'"), 1);
    EXPECT_EQ(get_outbox_count(mallory->outbox), 0u);
    EXPECT_EQ(query_count(mallory_db, "SELECT COUNT(*) FROM outbox"), 0);

    quit_user_window(mallory);
    quit_user_window(carol);
    sqlite3_close(mallory_db);
    sqlite3_close(carol_db);
}

// A message to an account the server doesn't have comes back as an error, with our content in it
// (ejabberd returns the whole stanza). It is never read as theirs: it is said to have come back,
// tried once more, then kept in the queue and marked "(not sent)" where it was shown as sent, and
// tried again at the next log-in.
// Others' messages don't wait behind it.
TEST(OutboxWindow, AMessageTheServerReturnsIsNeverTheirsAndWaitsWithoutHoldingUpOthers)
{
    ASSERT_TRUE(have_test_server()) << "run through tests/with_ejabberd.sh";
    // Skips before any window or database is opened, so there is nothing to clean up.
    if (!getenv("TESSEL_EJABBERD_DIR")) GTEST_SKIP() << "the test Prosody drops a message for a missing account";
    harness_init();
    sqlite3* alice_db = open_user_db("alice-returned");
    AppWindow* alice = open_user_window("alice", alice_db);
    AppWindow* carol = open_user_window("carol", open_user_db("carol-returned"));
    ASSERT_TRUE(make_mutual_contacts(alice, carol));
    // Asking for a subscription puts ghost in alice's contact list, which is needed to open a
    // chat, although no such account will ever answer.
    app_window_request_subscription(alice, STRING_LITERAL("ghost@localhost"));
    ASSERT_TRUE(pump_until([&] { return find_contact(alice, "ghost@localhost") != nullptr; }, 20));
    Contact* ghost = find_contact(alice, "ghost@localhost");

    size_t mark = console_text().size();
    ContactChatPage* chat = contact_chat_of(alice, ghost);
    send_chat(chat->chat_view->chat_entry, chat->chat_view->send_button, "are you there?");
    // This wording belongs to the second return. The first one says just "it is sent again", so
    // waiting for the longer line means that the retry has been made and has failed as well.
    ASSERT_TRUE(wait_console_contains("came back undelivered (service-unavailable); it is sent again once they are online.\n", 20));
    std::string said = console_text().substr(mark);
    EXPECT_NE(said.find("Warning: A message to 'ghost@localhost' came back undelivered (service-unavailable); it is "
                        "sent again.\n"),
              std::string::npos);
    // Two sends and two returns must still leave a single item, in memory and in the file.
    EXPECT_EQ(get_outbox_count(alice->outbox), 1u);
    EXPECT_EQ(query_count(alice_db, "SELECT COUNT(*) FROM outbox"), 1);
    // Stored once, as alice's; nothing is ghost's.
    EXPECT_EQ(query_count(alice_db, "SELECT COUNT(*) FROM contact_messages WHERE body = 'are you there?'"), 1);
    // The returned stanza carries ghost's address as its sender along with alice's text, so taking
    // it for an ordinary message would add a row here.
    EXPECT_EQ(query_count(alice_db, "SELECT COUNT(*) FROM contact_messages WHERE author = 'ghost@localhost'"), 0);
    EXPECT_EQ(ghost->messages_count, 1u);
    // The message had already been shown as sent, so the mark has to be put back on an existing
    // line.
    EXPECT_TRUE(has_mark(get_text_view_text(GTK_WIDGET(chat->chat_view->chat_text_view))));
    EXPECT_TRUE(find_notice_bar(alice, "1 action waits to be sent: ghost@localhost's server could not deliver it. It "
                                       "goes when ghost@localhost comes online, or at the next log-in."));

    // carol's chat goes at once.
    Contact* carol_alice = find_contact(carol, "alice@localhost");
    ASSERT_NE(carol_alice, nullptr);
    u32 carol_before = carol_alice->messages_count;
    ContactChatPage* carol_chat = contact_chat_of(alice, find_contact(alice, "carol@localhost"));
    send_chat(carol_chat->chat_view->chat_entry, carol_chat->chat_view->send_button, "hello carol");
    // carol's message arrives while ghost's is still waiting. The queue then holds 1, not 2, so
    // hers went out and his stayed.
    ASSERT_TRUE(pump_until([&] { return carol_alice->messages_count == carol_before + 1; }, 20));
    EXPECT_EQ(get_outbox_count(alice->outbox), 1u);

    // The next log-in tries it again, and keeps it again.
    quit_user_window(alice);
    // The first session printed the same line, so the search has to start from here to find the
    // one of the new log-in.
    mark = console_text().size();
    alice = open_user_window("alice", alice_db);
    ASSERT_TRUE(pump_until([&] {
        return console_text().find("it is sent again once they are online.\n", mark) != std::string::npos;
    }, 20));
    EXPECT_EQ(get_outbox_count(alice->outbox), 1u);
    // Sending again from the queue must not store the message again; it is still the one row from
    // the first session.
    EXPECT_EQ(query_count(alice_db, "SELECT COUNT(*) FROM contact_messages WHERE body = 'are you there?'"), 1);
    EXPECT_EQ(query_count(alice_db, "SELECT COUNT(*) FROM contact_messages WHERE author = 'ghost@localhost'"), 0);
    // The old contact and chat page went with the closed window, so both are looked up in the new
    // one. The mark must show there too, which means that it follows from what was stored.
    ghost = find_contact(alice, "ghost@localhost");
    ASSERT_NE(ghost, nullptr);
    chat = contact_chat_of(alice, ghost);
    EXPECT_TRUE(has_mark(get_text_view_text(GTK_WIDGET(chat->chat_view->chat_text_view))));

    quit_user_window(carol);
    quit_user_window(alice);
    sqlite3_close(alice_db);
}
