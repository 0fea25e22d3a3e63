// Two real windows negotiating through the test Prosody, at the server's stanza limit: a revision or
// a chat line too large for the server is refused where it is made, with the limit in a dialog, and
// neither stored nor queued; what follows still arrives, clauses at the positions their initiator
// gave, and the store reloads them there.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sqlite3.h>

#include <string>

#include "app/pending_writes.h"
#include "base/tessel.h"
#include "gui_harness.h"
#include "ui/procedure_creation_page.h"

static std::string str(String s)
{
    return std::string(s.data, s.size);
}

static s64 turn_taking_clock()
{
    static s64 time = 1750000000;
    return time += 5;
}

static void type_into(GtkTextView* view, const std::string& text)
{
    gtk_widget_grab_focus(GTK_WIDGET(view));
    send_focus_change(GTK_WIDGET(view), true);
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(view), "", 0);
    insert_text_view_text(GTK_WIDGET(view), text.c_str());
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

// "Too large to send: N bytes, the server's limit is 262144 bytes." for some N over the limit.
static bool names_the_limit(const std::string& dialog, const char* what)
{
    std::string start = std::string(what) + " / Too large to send: ";
    const char* end = " bytes, the server's limit is 262144 bytes.";
    if (dialog.compare(0, start.size(), start) != 0 || dialog.size() < start.size() + strlen(end)) return false;
    if (dialog.compare(dialog.size() - strlen(end), strlen(end), end) != 0) return false;
    std::string number = dialog.substr(start.size(), dialog.size() - start.size() - strlen(end));
    return !number.empty() && std::stoull(number) > 262144;
}

TEST(NegotiationWire, StepsOverTheServersLimitAreRefusedWithTheLimitAndNothingIsStoredOrQueued)
{
    ASSERT_TRUE(have_test_server()) << "run through tests/with_prosody.sh";
    harness_init();
    PosixClock system_clock = posix_clock;
    posix_clock = turn_taking_clock;
    sqlite3* alice_db = open_user_db("alice-wire");
    sqlite3* bob_db = open_user_db("bob-wire");
    AppWindow* alice = open_user_window("alice", alice_db);
    AppWindow* bob = open_user_window("bob", bob_db);
    ASSERT_TRUE(is_window_online(alice) && is_window_online(bob));
    ASSERT_TRUE(make_mutual_contacts(alice, bob));

    // A title whose escaped text is over the limit begins nothing.
    const std::string ampersands(60000, '&');  // 300,000 bytes once escaped
    ProcedureCreationPage* creation = alice->procedure_creation_page;
    set_entry_text(GTK_WIDGET(creation->title_entry), ampersands.c_str());
    set_entry_text(GTK_WIDGET(creation->contractor_entry), "bob@localhost");
    ASSERT_TRUE(click_button(GTK_WIDGET(creation->begin_button)));
    std::vector<std::string> dialogs = shown_dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_TRUE(names_the_limit(dialogs[0], "The procedure was not begun.")) << dialogs[0];
    EXPECT_EQ(alice->procedures.count, 0u);
    EXPECT_EQ(get_pending_writes_count(alice->pending), 0u);
    EXPECT_EQ(query_count(alice_db, "SELECT COUNT(*) FROM procedures"), 0);
    close_dialogs();

    set_entry_text(GTK_WIDGET(creation->title_entry), "Wire lease");
    set_entry_text(GTK_WIDGET(creation->contractor_entry), "bob@localhost");
    ASSERT_TRUE(click_button(GTK_WIDGET(creation->begin_button)));
    Procedure* procedure = find_procedure(alice, "Wire lease");
    ASSERT_NE(procedure, nullptr);
    ASSERT_TRUE(pump_until([&] { return find_procedure(bob, "Wire lease") != nullptr; }, 20));
    Procedure* bobs = find_procedure(bob, "Wire lease");

    // The first clause goes as ever.
    ProcedureView* view = procedure_view_of(alice, procedure);
    ASSERT_TRUE(click_button(GTK_WIDGET(view->add_clause_button)));
    Clause* first = procedure->clauses[0];
    type_into(clause_view_of(alice, procedure, first)->text_view, "First clause.");
    ASSERT_TRUE(click_button(GTK_WIDGET(clause_view_of(alice, procedure, first)->commit_button)));
    ASSERT_TRUE(pump_until([&] { return bobs->clauses_count == 1 && bobs->clauses[0]->revisions_count == 1; }, 20));

    // The second clause's text is over the server's limit: the commit is refused and says so, the
    // draft stays, nothing is sent, stored or queued, and the session stays up.
    ASSERT_TRUE(click_button(GTK_WIDGET(view->add_clause_button)));
    ASSERT_EQ(procedure->clauses_count, 2u);
    Clause* second = procedure->clauses[1];
    EXPECT_EQ(second->position, 2u);
    ClauseView* second_view = clause_view_of(alice, procedure, second);
    const std::string huge = long_text("Huge: ", " of a clause no server takes & <more>\n") + long_text("", " again\n");
    type_into(second_view->text_view, huge);
    ASSERT_TRUE(click_button(GTK_WIDGET(second_view->commit_button)));
    dialogs = shown_dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_TRUE(names_the_limit(dialogs[0], "The revision was not sent.")) << dialogs[0];
    EXPECT_EQ(second->revisions_count, 0u);
    EXPECT_EQ(get_text_view_text(GTK_WIDGET(second_view->text_view)), huge) << "the text is kept";
    EXPECT_EQ(get_pending_writes_count(alice->pending), 0u);
    EXPECT_TRUE(is_window_online(alice));
    close_dialogs();
    EXPECT_TRUE(shown_dialogs().empty());

    // Shortened, it goes: bob has the clause at its position.
    type_into(second_view->text_view, "Second clause, short.");
    ASSERT_TRUE(click_button(GTK_WIDGET(second_view->commit_button)));
    EXPECT_TRUE(shown_dialogs().empty());
    ASSERT_TRUE(pump_until([&] { return bobs->clauses_count == 2 && bobs->clauses[1]->revisions_count == 1; }, 20));
    EXPECT_EQ(bobs->clauses[0]->position, 1u);
    EXPECT_EQ(bobs->clauses[1]->position, 2u);
    EXPECT_EQ(str(bobs->clauses[1]->revisions[0]->text), "Second clause, short.");

    // A clause chat line whose escaped text is over the limit: the entry says so before sending,
    // Send is off, the entry keeps it.
    open_procedure(alice, procedure);
    ASSERT_TRUE(click_button(GTK_WIDGET(clause_view_of(alice, procedure, first)->chat_button)));
    ClauseChatPage* chat = clause_chat_of(alice, procedure, first);
    set_entry_text(GTK_WIDGET(chat->chat_entry), ampersands.c_str());
    EXPECT_FALSE(is_sensitive(chat->send_button));
    EXPECT_EQ(std::string(gtk_label_get_text(chat->chat_view->limit_label)).rfind("Too long to send: ", 0), 0u);
    EXPECT_TRUE(shown_dialogs().empty());
    EXPECT_EQ(first->messages_count, 0u);
    EXPECT_EQ(get_entry_text(GTK_WIDGET(chat->chat_entry)), ampersands);
    EXPECT_EQ(get_chat_text(chat->chat_text_view), "");
    set_entry_text(GTK_WIDGET(chat->chat_entry), "Fine & short");
    ASSERT_TRUE(click_button(GTK_WIDGET(chat->send_button)));
    ASSERT_TRUE(pump_until([&] { return bobs->clauses[0]->messages_count == 1; }, 20));

    // The same in the contact chat.
    Contact* contact = alice->contacts.contacts[0];
    ASSERT_EQ(str(contact->bare_jid), "bob@localhost");
    ContactChatPage* contact_chat = contact_chat_of(alice, contact);
    ASSERT_NE(contact_chat, nullptr);
    u32 contact_messages = contact->messages_count;
    set_entry_text(GTK_WIDGET(contact_chat->chat_entry), ampersands.c_str());
    EXPECT_FALSE(is_sensitive(contact_chat->send_button));
    EXPECT_EQ(std::string(gtk_label_get_text(contact_chat->chat_view->limit_label)).rfind("Too long to send: ", 0), 0u);
    EXPECT_EQ(contact->messages_count, contact_messages);
    EXPECT_EQ(get_entry_text(GTK_WIDGET(contact_chat->chat_entry)), ampersands);

    EXPECT_TRUE(is_window_online(alice));
    EXPECT_EQ(get_pending_writes_count(alice->pending), 0u);
    EXPECT_EQ(query_count(alice_db, "SELECT COUNT(*) FROM clause_revisions WHERE text LIKE 'Huge: %'"), 0);
    EXPECT_EQ(query_count(alice_db, "SELECT COUNT(*) FROM clause_messages WHERE text LIKE '&&&%'"), 0);
    EXPECT_EQ(query_count(alice_db, "SELECT COUNT(*) FROM contact_messages WHERE body LIKE '&&&%'"), 0);

    // bob restarted: the store gives the clauses back at their positions.
    quit_user_window(bob);
    bob = open_user_window("bob", bob_db);
    bobs = find_procedure(bob, "Wire lease");
    ASSERT_NE(bobs, nullptr);
    ASSERT_EQ(bobs->clauses_count, 2u);
    EXPECT_EQ(bobs->clauses[0]->position, 1u);
    EXPECT_EQ(bobs->clauses[1]->position, 2u);
    EXPECT_EQ(query_count(bob_db, "SELECT COUNT(*) FROM clauses WHERE position = 2"), 1);
    quit_user_window(alice);
    quit_user_window(bob);
    posix_clock = system_clock;
}
