// Two real windows, alice and bob, negotiating through a real server as users would, then rebuilt.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <string>

#include "ui/app_window.h"
#include "ui/clause_chat_page.h"
#include "ui/clause_revision_list_item.h"
#include "ui/clause_view.h"
#include "store/db.h"
#include "gui_harness.h"
#include "ui/procedure_creation_page.h"
#include "ui/procedure_list_item.h"
#include "ui/procedure_view.h"
#include "xmpp/xmpp.h"

// Texts that must arrive and come back from the store byte for byte.
static const char* TITLE = "Lease <&> \"quoted\" 'x'); DROP TABLE procedures; -- \xc3\xbcn\xc3\xaf \xe2\x9c\x93";
static const char* FIRST_TEXT =
    "Rent <b>1000</b> & \"deposit\" 'two'); DROP TABLE procedures; --\nSecond line \xe2\x9c\x93 \xc3\xbc";
static const char* ALICE_CHAT = "Why <i>1000</i> & not \"900\"?";
static const char* BOB_CHAT = "Because 'market' < reason & more";

static std::string str(String s)
{
    return std::string(s.data, s.size);
}

// Clicking into the text, typing, as a user would (the window has no X focus under Xvfb, so the
// focus change a click brings is delivered here).
static void type_into(GtkTextView* view, const std::string& text)
{
    gtk_widget_grab_focus(GTK_WIDGET(view));
    send_focus_change(GTK_WIDGET(view), true);
    insert_text_view_text(GTK_WIDGET(view), text.c_str());
}

static void leave_text(GtkTextView* view)
{
    send_focus_change(GTK_WIDGET(view), false);
}

static ProcedureListItem* top_procedure_item(AppWindow* window)
{
    GtkListBoxRow* row = gtk_list_box_get_row_at_index(window->procedures_list_box, 0);
    return row ? TESSEL_PROCEDURE_LIST_ITEM(gtk_bin_get_child(GTK_BIN(row))) : nullptr;
}

static void open_procedure(AppWindow* window, Procedure* procedure)
{
    g_signal_emit_by_name(window->procedures_list_box, "row-activated", app_window_get_procedure_row(window, procedure));
    pump_pending();
    ASSERT_EQ(gtk_stack_get_visible_child(window->main_page_stack), GTK_WIDGET(procedure_view_of(window, procedure)));
}

static Procedure* find_procedure(AppWindow* window, const char* title)
{
    for (u32 i = 0; i < window->procedures.count; i++)
        if (str(window->procedures.procedures[i]->title) == title) return window->procedures.procedures[i];
    return nullptr;
}

TEST(Negotiation, AliceAndBobNegotiateThroughTheServerAndTheStoreKeepsIt)
{
    ASSERT_TRUE(have_test_server()) << "run through tests/with_prosody.sh";
    harness_init();
    sqlite3* alice_db = open_user_db("alice");
    sqlite3* bob_db = open_user_db("bob");
    AppWindow* alice = open_user_window("alice", alice_db);
    AppWindow* bob = open_user_window("bob", bob_db);
    ASSERT_TRUE(is_window_online(alice) && is_window_online(bob));
    // Contacts both ways: their procedures appear at once, with no invitation to accept.
    ASSERT_TRUE(make_mutual_contacts(alice, bob));

    // Alice begins a procedure with bob; it is at the top of both lists, each naming the other.
    ProcedureCreationPage* creation = alice->procedure_creation_page;
    set_entry_text(GTK_WIDGET(creation->title_entry), TITLE);
    set_entry_text(GTK_WIDGET(creation->contractor_entry), "bob@localhost");
    ASSERT_TRUE(click_button(GTK_WIDGET(creation->begin_button)));
    ASSERT_EQ(alice->procedures.count, 1u);
    Procedure* alice_procedure = alice->procedures.procedures[0];
    EXPECT_EQ(gtk_stack_get_visible_child(alice->main_page_stack), GTK_WIDGET(procedure_view_of(alice, alice_procedure)));
    EXPECT_STREQ(gtk_label_get_text(top_procedure_item(alice)->contact_label), "bob@localhost");
    ASSERT_TRUE(pump_until([&] { return bob->procedures.count == 1; }, 20));
    Procedure* bob_procedure = bob->procedures.procedures[0];
    EXPECT_EQ(str(bob_procedure->title), TITLE);
    EXPECT_STREQ(gtk_label_get_text(top_procedure_item(bob)->title_label), TITLE);
    EXPECT_STREQ(gtk_label_get_text(top_procedure_item(bob)->contact_label), "alice@localhost");

    // Alice adds a clause and types; leaving the text stores the draft.
    ASSERT_TRUE(click_button(GTK_WIDGET(procedure_view_of(alice, alice_procedure)->add_clause_button)));
    ASSERT_EQ(alice_procedure->clauses_count, 1u);
    type_into(clause_view_of(alice, alice_procedure, alice_procedure->clauses[0])->text_view, FIRST_TEXT);
    leave_text(clause_view_of(alice, alice_procedure, alice_procedure->clauses[0])->text_view);
    ASSERT_NE(alice_procedure->clauses[0]->draft, nullptr);
    EXPECT_EQ(bob_procedure->clauses_count, 0u) << "a draft is not sent";

    // Restart: the draft is shown again, in the menu and in the text.
    quit_user_window(alice);
    alice = open_user_window("alice", alice_db);
    alice_procedure = find_procedure(alice, TITLE);
    ASSERT_NE(alice_procedure, nullptr);
    open_procedure(alice, alice_procedure);
    ASSERT_EQ(alice_procedure->clauses_count, 1u);
    Clause* alice_clause = alice_procedure->clauses[0];
    ClauseView* alice_view = clause_view_of(alice, alice_procedure, alice_clause);
    EXPECT_EQ(get_text_view_text(GTK_WIDGET(alice_view->text_view)), FIRST_TEXT);
    EXPECT_EQ(selected_revision_label(alice_view), "draft");

    // Commit: bob gets the clause and its revision, ready for a decision.
    ASSERT_TRUE(click_button(GTK_WIDGET(alice_view->commit_button)));
    ASSERT_EQ(alice_clause->revisions_count, 1u);
    EXPECT_EQ(alice_clause->draft, nullptr);
    EXPECT_EQ(list_rows(alice_view->revision_select_list_box), 1);
    EXPECT_TRUE(is_sensitive(alice_view->chat_button));
    ASSERT_TRUE(pump_until([&] {
        return bob_procedure->clauses_count == 1 && bob_procedure->clauses[0]->revisions_count == 1;
    }, 20));
    Clause* bob_clause = bob_procedure->clauses[0];
    ClauseView* bob_view = clause_view_of(bob, bob_procedure, bob_clause);
    EXPECT_EQ(get_text_view_text(GTK_WIDGET(bob_view->text_view)), FIRST_TEXT);
    EXPECT_TRUE(is_sensitive(bob_view->agree_button));
    EXPECT_TRUE(is_sensitive(bob_view->disagree_button));
    EXPECT_FALSE(is_sensitive(bob_view->commit_button));
    EXPECT_TRUE(is_sensitive(bob_view->chat_button));

    // Bob agrees; alice sees it on the revision she shows.
    open_procedure(bob, bob_procedure);
    ASSERT_TRUE(click_button(GTK_WIDGET(bob_view->agree_button)));
    EXPECT_FALSE(is_sensitive(bob_view->agree_button));
    ASSERT_TRUE(pump_until([&] { return get_label_text(GTK_WIDGET(alice_view->decision_status_label)) == "bob@localhost agrees"; }, 20));

    // Alice types a new draft; before she leaves the text, bob's counter-revision arrives.
    type_into(alice_view->text_view, " (edited)");
    EXPECT_EQ(list_rows(alice_view->revision_select_list_box), 2);
    EXPECT_EQ(selected_revision_label(alice_view), "draft");
    const std::string counter =
        long_text("Counter: ", " of the counter-proposal, \xc3\xbcn\xc3\xaf & <terms>\n");
    type_into(bob_view->text_view, "");
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(bob_view->text_view), "", 0);
    type_into(bob_view->text_view, counter);
    ASSERT_TRUE(click_button(GTK_WIDGET(bob_view->commit_button)));
    ASSERT_TRUE(pump_until([&] { return alice_clause->revisions_count == 2; }, 30));
    EXPECT_EQ(str(alice_clause->revisions[1]->text), counter);
    EXPECT_EQ(get_text_view_text(GTK_WIDGET(alice_view->text_view)), counter) << "shown at once";
    ASSERT_NE(alice_clause->draft, nullptr) << "the typing is kept as the draft";
    EXPECT_EQ(str(alice_clause->draft->text), std::string(FIRST_TEXT) + " (edited)");
    EXPECT_NE(clause_revision_list_item_draft_find_row(alice_view->revision_select_list_box), nullptr);

    // Both chat on the clause.
    open_procedure(alice, alice_procedure);
    ASSERT_TRUE(click_button(GTK_WIDGET(alice_view->chat_button)));
    ClauseChatPage* alice_chat = clause_chat_of(alice, alice_procedure, alice_clause);
    set_entry_text(GTK_WIDGET(alice_chat->chat_entry), ALICE_CHAT);
    ASSERT_TRUE(click_button(GTK_WIDGET(alice_chat->send_button)));
    ASSERT_TRUE(pump_until([&] { return bob_clause->messages_count == 1; }, 20));
    set_entry_text(GTK_WIDGET(clause_chat_of(bob, bob_procedure, bob_clause)->chat_entry), BOB_CHAT);
    ASSERT_TRUE(click_button(GTK_WIDGET(clause_chat_of(bob, bob_procedure, bob_clause)->send_button)));
    ASSERT_TRUE(pump_until([&] { return alice_clause->messages_count == 2; }, 20));
    const std::string conversation = std::string("alice@localhost: ") + ALICE_CHAT + "\nbob@localhost: " + BOB_CHAT;
    EXPECT_EQ(get_text_view_text(GTK_WIDGET(alice_chat->chat_text_view)), conversation);
    EXPECT_EQ(get_text_view_text(GTK_WIDGET(clause_chat_of(bob, bob_procedure, bob_clause)->chat_text_view)), conversation);
    ASSERT_TRUE(click_button(GTK_WIDGET(alice_chat->close_button)));

    // Alice cancels a new clause she never committed: its view and records go.
    ASSERT_TRUE(click_button(GTK_WIDGET(procedure_view_of(alice, alice_procedure)->add_clause_button)));
    ASSERT_EQ(alice_procedure->clauses_count, 2u);
    type_into(clause_view_of(alice, alice_procedure, alice_procedure->clauses[1])->text_view, "abandoned");
    leave_text(clause_view_of(alice, alice_procedure, alice_procedure->clauses[1])->text_view);
    ASSERT_TRUE(click_button(GTK_WIDGET(clause_view_of(alice, alice_procedure, alice_procedure->clauses[1])->cancel_button)));
    EXPECT_EQ(alice_procedure->clauses_count, 1u);
    GList* views = gtk_container_get_children(GTK_CONTAINER(procedure_view_of(alice, alice_procedure)->clauses_box));
    EXPECT_EQ(g_list_length(views), 1u);
    g_list_free(views);

    // A second procedure, begun by alice and deleted after she confirms; bob's later clause for it is dropped.
    creation = alice->procedure_creation_page;
    set_entry_text(GTK_WIDGET(creation->title_entry), "To delete");
    set_entry_text(GTK_WIDGET(creation->contractor_entry), "bob@localhost");
    ASSERT_TRUE(click_button(GTK_WIDGET(creation->begin_button)));
    Procedure* doomed = find_procedure(alice, "To delete");
    ASSERT_NE(doomed, nullptr);
    ASSERT_TRUE(pump_until([&] { return find_procedure(bob, "To delete") != nullptr; }, 20));
    ProcedureView* doomed_view = procedure_view_of(alice, doomed);
    ASSERT_TRUE(click_button(GTK_WIDGET(doomed_view->delete_button)));
    ASSERT_NE(doomed_view->delete_dialog, nullptr);
    gtk_dialog_response(GTK_DIALOG(doomed_view->delete_dialog), GTK_RESPONSE_CANCEL);
    pump_pending();
    EXPECT_EQ(alice->procedures.count, 2u) << "cancelling keeps everything";
    ASSERT_TRUE(click_button(GTK_WIDGET(doomed_view->delete_button)));
    gtk_dialog_response(GTK_DIALOG(doomed_view->delete_dialog), GTK_RESPONSE_ACCEPT);
    pump_pending();
    EXPECT_EQ(alice->procedures.count, 1u);
    EXPECT_EQ(find_procedure(alice, "To delete"), nullptr);
    EXPECT_EQ(list_rows(alice->procedures_list_box), 1);

    Procedure* bob_doomed = find_procedure(bob, "To delete");
    open_procedure(bob, bob_doomed);
    ASSERT_TRUE(click_button(GTK_WIDGET(procedure_view_of(bob, bob_doomed)->add_clause_button)));
    type_into(clause_view_of(bob, bob_doomed, bob_doomed->clauses[0])->text_view, "for a procedure alice no longer has");
    ASSERT_TRUE(click_button(GTK_WIDGET(clause_view_of(bob, bob_doomed, bob_doomed->clauses[0])->commit_button)));
    EXPECT_TRUE(wait_console_contains("Warning: A clause came, but we don't have the procedure to attach it to.\n", 20));
    EXPECT_EQ(alice->procedures.count, 1u);

    // Both rebuilt from their databases show the same state.
    quit_user_window(alice);
    quit_user_window(bob);
    alice = open_user_window("alice", alice_db);
    bob = open_user_window("bob", bob_db);
    ASSERT_EQ(alice->procedures.count, 1u);
    ASSERT_EQ(bob->procedures.count, 2u);
    for (AppWindow* window : {alice, bob}) {
        SCOPED_TRACE(window_jid(window));
        Procedure* procedure = find_procedure(window, TITLE);
        ASSERT_NE(procedure, nullptr);
        ASSERT_EQ(procedure->clauses_count, 1u);
        Clause* clause = procedure->clauses[0];
        ASSERT_EQ(clause->revisions_count, 2u);
        EXPECT_EQ(str(clause->revisions[0]->text), FIRST_TEXT);
        EXPECT_EQ(str(clause->revisions[0]->author), "alice@localhost");
        EXPECT_EQ(str(clause->revisions[1]->text), counter);
        EXPECT_EQ(str(clause->revisions[1]->author), "bob@localhost");
        ClauseRevisionDecision* agreed = get_revision_decision_by_author(clause->revisions[0], to_string("bob@localhost"));
        ASSERT_NE(agreed, nullptr);
        EXPECT_EQ(agreed->status, DECISION_AGREE);
        EXPECT_EQ(procedure_view_of(window, procedure), nullptr) << "a loaded procedure's page is made when it is opened";
        open_procedure(window, procedure);
        EXPECT_EQ(get_text_view_text(GTK_WIDGET(clause_view_of(window, procedure, clause)->text_view)), counter);
        EXPECT_EQ(get_text_view_text(GTK_WIDGET(clause_chat_of(window, procedure, clause)->chat_text_view)), conversation);
    }
    Procedure* reloaded_procedure = find_procedure(alice, TITLE);
    Clause* reloaded = reloaded_procedure->clauses[0];
    ASSERT_NE(reloaded->draft, nullptr);
    EXPECT_EQ(str(reloaded->draft->text), std::string(FIRST_TEXT) + " (edited)");
    EXPECT_EQ(list_rows(clause_view_of(alice, reloaded_procedure, reloaded)->revision_select_list_box), 3);
    EXPECT_EQ(str(top_procedure_item(bob)->procedure->title), "To delete") << "the newest on top";
    take_screenshot((harness_workdir() + "/negotiation.png").c_str());
}
