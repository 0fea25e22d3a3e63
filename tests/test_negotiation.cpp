// Two real windows, alice and bob, negotiating through a real server as users would, then rebuilt.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <string>

#include "app/pending_writes.h"
#include "base/tessel.h"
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
// The newline in the middle makes the text span two lines in the editor. The quotes, `&`, `<b>`
// and SQL fragment would come back altered if a step on the way pasted them unescaped into a
// statement, a stanza or a label's markup.
static const char* FIRST_TEXT =
    "Rent <b>1000</b> & \"deposit\" 'two'); DROP TABLE procedures; --\nSecond line \xe2\x9c\x93 \xc3\xbc";
// The chat lines carry their own tags, quotes and `&`, because messages take another path than
// revisions: the chat entry, their own table and the chat text view.
static const char* ALICE_CHAT = "Why <i>1000</i> & not \"900\"?";
static const char* BOB_CHAT = "Because 'market' < reason & more";

// Copies by size, not up to a terminator, so a String needs no trailing zero and the comparisons
// below cover its whole length.
static std::string str(String s)
{
    return std::string(s.data, s.size);
}

// Clicking into the text, typing, as a user would (the window has no X focus under Xvfb, so the
// focus change a click brings is delivered here).
static void type_into(GtkTextView* view, const std::string& text)
{
    // The focus comes before the text, as with a real click. With an empty text the call does
    // nothing but bring the focus in, which the tests use before they clear a buffer.
    gtk_widget_grab_focus(GTK_WIDGET(view));
    send_focus_change(GTK_WIDGET(view), true);
    insert_text_view_text(GTK_WIDGET(view), text.c_str());
}

// Delivers the focus-out event, the moment at which an editor's typing is stored as the clause's
// draft. The tests that look at `draft` right after typing depend on this call.
static void leave_text(GtkTextView* view)
{
    send_focus_change(GTK_WIDGET(view), false);
}

// The item is the child of the list box row, not the row itself. The result is null for an empty
// list, and callers dereference it directly, so the window must hold at least one procedure.
static ProcedureListItem* top_procedure_item(AppWindow* window)
{
    GtkListBoxRow* row = gtk_list_box_get_row_at_index(window->procedures_list_box, 0);
    return row ? TESSEL_PROCEDURE_LIST_ITEM(gtk_bin_get_child(GTK_BIN(row))) : nullptr;
}

static void open_procedure(AppWindow* window, Procedure* procedure)
{
    // Emits the signal GTK gives when a row is clicked or activated from the keyboard. For a
    // procedure loaded from the store this is what makes its page, so `procedure_view_of` and
    // `clause_view_of` can be used on it only after this step.
    g_signal_emit_by_name(window->procedures_list_box, "row-activated", app_window_get_procedure_row(window, procedure));
    pump_pending();
    ASSERT_EQ(gtk_stack_get_visible_child(window->main_page_stack), GTK_WIDGET(procedure_view_of(window, procedure)));
}

// Returns the first procedure with exactly this title, so each test gives its procedures different
// titles. A null result means "not there (yet)", which lets the waits poll with it. The record
// belongs to the window, so it must be looked up again after a restart.
static Procedure* find_procedure(AppWindow* window, const char* title)
{
    for (u32 i = 0; i < window->procedures.count; i++)
        if (str(window->procedures.procedures[i]->title) == title) return window->procedures.procedures[i];
    return nullptr;
}

// Each step a few seconds after the one before, as when people take turns: the order of the
// revisions after a reload (by time) is the order in which they were made. (Steps of one party
// within a second take the following seconds, so that a party quicker than that can see a reply
// made within those seconds sorted before its own after a reload.)
static s64 turn_taking_clock()
{
    // The value lives across calls and is raised before it is returned: the first call gives
    // 1700000005, the second 1700000010. Both windows run in this process and draw on the same
    // clock, so alice's and bob's steps also have one common order.
    static s64 time = 1700000000;
    return time += 5;
}

// One long story in which each part builds on the records the one before left. Both windows share
// this process and its main loop, so whatever has to cross the server is awaited with
// `pump_until`, which lets both sides run, while a user's own step is checked right after the
// click.
TEST(Negotiation, AliceAndBobNegotiateThroughTheServerAndTheStoreKeepsIt)
{
    ASSERT_TRUE(have_test_server()) << "run through tests/with_prosody.sh";
    harness_init();
    // The clock is a global function pointer. The old one is kept for the last line to put back,
    // and the replacement is in place before the windows open, so that what they stamp comes from
    // it.
    PosixClock system_clock = posix_clock;
    posix_clock = turn_taking_clock;
    // The test opens the databases, not the windows, so they outlive `quit_user_window`. Handing
    // the same handle to a new window of the same user is what plays the restart further down.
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
    // Alice's own record exists as soon as the click returns. Bob's copy has to travel through the
    // server, hence the wait for his count below.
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
    // The draft record shows that losing the focus was enough to keep the text; no button was
    // pressed.
    ASSERT_NE(alice_procedure->clauses[0]->draft, nullptr);
    EXPECT_EQ(bob_procedure->clauses_count, 0u) << "a draft is not sent";

    // Restart: the draft is shown again, in the menu and in the text.
    quit_user_window(alice);
    // The old window took its records and views with it. The procedure, clause and view are all
    // fetched anew here, and the procedure is opened before its clause view is asked for.
    alice = open_user_window("alice", alice_db);
    alice_procedure = find_procedure(alice, TITLE);
    ASSERT_NE(alice_procedure, nullptr);
    open_procedure(alice, alice_procedure);
    ASSERT_EQ(alice_procedure->clauses_count, 1u);
    Clause* alice_clause = alice_procedure->clauses[0];
    ClauseView* alice_view = clause_view_of(alice, alice_procedure, alice_clause);
    EXPECT_EQ(get_text_view_text(GTK_WIDGET(alice_view->text_view)), FIRST_TEXT);
    EXPECT_EQ(selected_revision_label(alice_view), "Draft (not committed)");

    // Commit: bob gets the clause and its revision, ready for a decision.
    ASSERT_TRUE(click_button(GTK_WIDGET(alice_view->commit_button)));
    // Committing turns the draft into a revision instead of adding one beside it:
    // `revisions_count` goes from 0 to 1, `draft` becomes null, and the menu has one row, not two.
    ASSERT_EQ(alice_clause->revisions_count, 1u);
    EXPECT_EQ(alice_clause->draft, nullptr);
    EXPECT_EQ(list_rows(alice_view->revision_select_list_box), 1);
    EXPECT_TRUE(is_sensitive(alice_view->chat_button));
    // The clause count is tested first, so `clauses[0]` is read only once it exists. The clause
    // can be there before its revision, which is why both are awaited.
    ASSERT_TRUE(pump_until([&] {
        return bob_procedure->clauses_count == 1 && bob_procedure->clauses[0]->revisions_count == 1;
    }, 20));
    Clause* bob_clause = bob_procedure->clauses[0];
    // Bob hasn't opened this procedure, yet its view exists: a procedure that arrives while the
    // window runs gets its page at once, unlike one loaded from the store.
    ClauseView* bob_view = clause_view_of(bob, bob_procedure, bob_clause);
    EXPECT_EQ(get_text_view_text(GTK_WIDGET(bob_view->text_view)), FIRST_TEXT);
    // The revision is alice's, so bob may decide on it. He has typed nothing, so there is nothing
    // for him to commit.
    EXPECT_TRUE(is_sensitive(bob_view->agree_button));
    EXPECT_TRUE(is_sensitive(bob_view->disagree_button));
    EXPECT_FALSE(is_sensitive(bob_view->commit_button));
    EXPECT_TRUE(is_sensitive(bob_view->chat_button));

    // Bob agrees; alice sees it on the revision she shows.
    open_procedure(bob, bob_procedure);
    ASSERT_TRUE(click_button(GTK_WIDGET(bob_view->agree_button)));
    // Bob's own button goes off without waiting for alice; her label changes only after the
    // decision has crossed the server.
    EXPECT_FALSE(is_sensitive(bob_view->agree_button));
    ASSERT_TRUE(pump_until([&] { return get_label_text(GTK_WIDGET(alice_view->decision_status_label)) == "bob@localhost agrees"; }, 20));

    // Alice types a new draft; before she leaves the text, bob's counter-revision arrives.
    type_into(alice_view->text_view, " (edited)");
    // The draft's row appears with the typing, before the focus leaves: one committed revision
    // plus the draft make two rows, and the draft is the one selected.
    EXPECT_EQ(list_rows(alice_view->revision_select_list_box), 2);
    EXPECT_EQ(selected_revision_label(alice_view), "Draft (not committed)");
    const std::string counter =
        long_text("Counter: ", " of the counter-proposal, \xc3\xbcn\xc3\xaf & <terms>\n");
    // Brings the focus in without typing. The buffer is then emptied, so that the next call enters
    // the counter-proposal alone and not mixed with alice's text.
    type_into(bob_view->text_view, "");
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(bob_view->text_view), "", 0);
    type_into(bob_view->text_view, counter);
    ASSERT_TRUE(click_button(GTK_WIDGET(bob_view->commit_button)));
    // A draft has its own field and isn't counted among the revisions, so the count of 2 is
    // alice's committed text and bob's counter at index 1, whatever she is typing.
    ASSERT_TRUE(pump_until([&] { return alice_clause->revisions_count == 2; }, 30));
    EXPECT_EQ(str(alice_clause->revisions[1]->text), counter);
    // Her typing stays in the editor, stored as the draft; she chooses to see bob's revision.
    EXPECT_EQ(get_text_view_text(GTK_WIDGET(alice_view->text_view)), std::string(FIRST_TEXT) + " (edited)");
    ASSERT_TRUE(click_button(GTK_WIDGET(alice_view->show_theirs_button)));
    EXPECT_EQ(get_text_view_text(GTK_WIDGET(alice_view->text_view)), counter);
    // Showing bob's revision replaces the text in the editor, so the typing must have been moved
    // into the draft by then or it would be lost.
    ASSERT_NE(alice_clause->draft, nullptr) << "the typing is kept as the draft";
    EXPECT_EQ(str(alice_clause->draft->text), std::string(FIRST_TEXT) + " (edited)");
    // The draft keeps its row in the menu, so alice can get back to it from bob's revision.
    EXPECT_NE(clause_revision_list_item_draft_find_row(alice_view->revision_select_list_box), nullptr);

    // Both chat on the clause.
    open_procedure(alice, alice_procedure);
    ASSERT_TRUE(click_button(GTK_WIDGET(alice_view->chat_button)));
    ClauseChatPage* alice_chat = clause_chat_of(alice, alice_procedure, alice_clause);
    set_entry_text(GTK_WIDGET(alice_chat->chat_entry), ALICE_CHAT);
    ASSERT_TRUE(click_button(GTK_WIDGET(alice_chat->send_button)));
    // Bob answers only after alice's line has arrived. If both wrote at once, each side could list
    // the two lines in a different order and the shared `conversation` below would not fit both.
    ASSERT_TRUE(pump_until([&] { return bob_clause->messages_count == 1; }, 20));
    set_entry_text(GTK_WIDGET(clause_chat_of(bob, bob_procedure, bob_clause)->chat_entry), BOB_CHAT);
    ASSERT_TRUE(click_button(GTK_WIDGET(clause_chat_of(bob, bob_procedure, bob_clause)->send_button)));
    ASSERT_TRUE(pump_until([&] { return alice_clause->messages_count == 2; }, 20));
    // Each line is the author, a colon and the text, with a newline between lines and none at the
    // end. The tags stay visible as typed, since the chat shows plain text.
    const std::string conversation = std::string("alice@localhost: ") + ALICE_CHAT + "\nbob@localhost: " + BOB_CHAT;
    EXPECT_EQ(get_chat_text(alice_chat->chat_text_view), conversation);
    EXPECT_EQ(get_chat_text(clause_chat_of(bob, bob_procedure, bob_clause)->chat_text_view), conversation);
    ASSERT_TRUE(click_button(GTK_WIDGET(alice_chat->close_button)));

    // Alice cancels a new clause she never committed: its view and records go.
    ASSERT_TRUE(click_button(GTK_WIDGET(procedure_view_of(alice, alice_procedure)->add_clause_button)));
    ASSERT_EQ(alice_procedure->clauses_count, 2u);
    type_into(clause_view_of(alice, alice_procedure, alice_procedure->clauses[1])->text_view, "abandoned");
    leave_text(clause_view_of(alice, alice_procedure, alice_procedure->clauses[1])->text_view);
    ASSERT_TRUE(click_button(GTK_WIDGET(clause_view_of(alice, alice_procedure, alice_procedure->clauses[1])->cancel_button)));
    EXPECT_EQ(alice_procedure->clauses_count, 1u);
    // Counts the widgets in the box, because the record count alone would not show a view left
    // behind. The list is a fresh one that the caller frees; the widgets in it still belong to the
    // box.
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
    // Bob must have his copy before alice deletes hers, since he goes on to work in it afterwards.
    ASSERT_TRUE(pump_until([&] { return find_procedure(bob, "To delete") != nullptr; }, 20));
    ProcedureView* doomed_view = procedure_view_of(alice, doomed);
    ASSERT_TRUE(click_button(GTK_WIDGET(doomed_view->delete_button)));
    ASSERT_NE(doomed_view->delete_dialog, nullptr);
    // The click returns with the dialog still open, so the test answers it by emitting the
    // response itself. Cancel comes first, to show that the delete button alone removes nothing.
    gtk_dialog_response(GTK_DIALOG(doomed_view->delete_dialog), GTK_RESPONSE_CANCEL);
    pump_pending();
    EXPECT_EQ(alice->procedures.count, 2u) << "cancelling keeps everything";
    ASSERT_TRUE(click_button(GTK_WIDGET(doomed_view->delete_button)));
    // From here on `doomed` and `doomed_view` belong to a deleted procedure and aren't touched
    // again; the checks go by title and count.
    gtk_dialog_response(GTK_DIALOG(doomed_view->delete_dialog), GTK_RESPONSE_ACCEPT);
    pump_pending();
    EXPECT_EQ(alice->procedures.count, 1u);
    EXPECT_EQ(find_procedure(alice, "To delete"), nullptr);
    EXPECT_EQ(list_rows(alice->procedures_list_box), 1);

    // Alice's deletion is hers alone: bob keeps the procedure, and still has two of them after the
    // restart below.
    Procedure* bob_doomed = find_procedure(bob, "To delete");
    open_procedure(bob, bob_doomed);
    ASSERT_TRUE(click_button(GTK_WIDGET(procedure_view_of(bob, bob_doomed)->add_clause_button)));
    type_into(clause_view_of(bob, bob_doomed, bob_doomed->clauses[0])->text_view, "for a procedure alice no longer has");
    ASSERT_TRUE(click_button(GTK_WIDGET(clause_view_of(bob, bob_doomed, bob_doomed->clauses[0])->commit_button)));
    // Both windows write to the same console, so the warning from alice's side is found here. The
    // count after it shows that the unknown clause didn't bring a procedure back.
    EXPECT_TRUE(wait_console_contains("Warning: A clause came, but we don't have the procedure to attach it to.\n", 20));
    EXPECT_EQ(alice->procedures.count, 1u);

    // Both rebuilt from their databases show the same state.
    quit_user_window(alice);
    quit_user_window(bob);
    alice = open_user_window("alice", alice_db);
    bob = open_user_window("bob", bob_db);
    ASSERT_EQ(alice->procedures.count, 1u);
    ASSERT_EQ(bob->procedures.count, 2u);
    // Both stores must give the same negotiation, so one set of checks serves for both windows,
    // and the trace names the one that failed. Only the editor's text may differ, because a draft
    // exists in its author's store alone.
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
        // The decision must come back on the first revision, the one bob agreed to, and not on his
        // own later one.
        ClauseRevisionDecision* agreed = get_revision_decision_by_author(clause->revisions[0], to_string("bob@localhost"));
        ASSERT_NE(agreed, nullptr);
        EXPECT_EQ(agreed->status, DECISION_AGREE);
        // This has to be checked before `open_procedure`, which makes the page.
        EXPECT_EQ(procedure_view_of(window, procedure), nullptr) << "a loaded procedure's page is made when it is opened";
        open_procedure(window, procedure);
        // Alice's typing, kept as her draft, is what her reopened clause shows.
        const std::string shown = window == alice ? std::string(FIRST_TEXT) + " (edited)" : counter;
        EXPECT_EQ(whole_editor_text(clause_view_of(window, procedure, clause)), shown);
        // The chat page is filled from the store without the chat button being pressed.
        EXPECT_EQ(get_chat_text(clause_chat_of(window, procedure, clause)->chat_text_view), conversation);
    }
    Procedure* reloaded_procedure = find_procedure(alice, TITLE);
    Clause* reloaded = reloaded_procedure->clauses[0];
    ASSERT_NE(reloaded->draft, nullptr);
    EXPECT_EQ(str(reloaded->draft->text), std::string(FIRST_TEXT) + " (edited)");
    // Two committed revisions and the draft make three rows.
    EXPECT_EQ(list_rows(clause_view_of(alice, reloaded_procedure, reloaded)->revision_select_list_box), 3);
    EXPECT_EQ(str(top_procedure_item(bob)->procedure->title), "To delete") << "the newest on top";
    take_screenshot((harness_workdir() + "/negotiation.png").c_str());
    quit_user_window(alice);
    quit_user_window(bob);
    posix_clock = system_clock;
}

// ---- Ids, saved state and decisions --------------------------------------------------------------

// Every element stamped in these tests is made within one second.
static s64 frozen_clock()
{
    // The clock never moves, so any difference between two stamped times in the test must come
    // from the program, which gives a party's next step a following second.
    return 1800000000;
}

// Goes through the creation page as a user would and returns the new record, or null if none was
// added. It uses EXPECT because GoogleTest's ASSERT macros return without a value and so can't
// stand in a function that returns one.
static Procedure* begin_procedure(AppWindow* window, const char* title, const char* contractor)
{
    ProcedureCreationPage* creation = window->procedure_creation_page;
    set_entry_text(GTK_WIDGET(creation->title_entry), title);
    set_entry_text(GTK_WIDGET(creation->contractor_entry), contractor);
    EXPECT_TRUE(click_button(GTK_WIDGET(creation->begin_button)));
    return find_procedure(window, title);
}

// Replaces the clause's text as a user would and commits it.
static void commit_text(ClauseView* view, const char* text)
{
    // Focus, empty the buffer, then type: without the clearing, the new text would be mixed with
    // the revision being shown.
    type_into(view->text_view, "");
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(view->text_view), "", 0);
    type_into(view->text_view, text);
    EXPECT_TRUE(click_button(GTK_WIDGET(view->commit_button)));
}

static void send_clause_message(ClauseChatPage* page, const char* text)
{
    set_entry_text(GTK_WIDGET(page->chat_entry), text);
    EXPECT_TRUE(click_button(GTK_WIDGET(page->send_button)));
}

static bool has_not_saved(GtkWidget* label)
{
    return get_label_text(label).find("(not saved)") != std::string::npos;
}

// The time tells one party's revisions and messages apart, so two steps with the same time would
// be confused by a decision or a reload. The frozen clock provokes this on each step, first while
// the window lives and then across a restart, where the times already used are known only from the
// store.
TEST(Negotiation, StepsMadeWithinOneSecondGetIdsOfTheirOwnOnBothSidesAndAfterARestart)
{
    ASSERT_TRUE(have_test_server()) << "run through tests/with_prosody.sh";
    harness_init();
    PosixClock system_clock = posix_clock;
    posix_clock = frozen_clock;
    sqlite3* alice_db = open_user_db("alice-ids");
    sqlite3* bob_db = open_user_db("bob-ids");
    AppWindow* alice = open_user_window("alice", alice_db);
    AppWindow* bob = open_user_window("bob", bob_db);

    Procedure* alice_procedure = begin_procedure(alice, "One second", "bob@localhost");
    ASSERT_NE(alice_procedure, nullptr);
    ASSERT_TRUE(pump_until([&] { return find_procedure(bob, "One second") != nullptr; }, 20));
    Procedure* bob_procedure = find_procedure(bob, "One second");
    ASSERT_TRUE(click_button(GTK_WIDGET(procedure_view_of(alice, alice_procedure)->add_clause_button)));
    Clause* alice_clause = alice_procedure->clauses[0];
    ClauseView* alice_view = clause_view_of(alice, alice_procedure, alice_clause);
    // Both commits read 1800000000 from the clock, so the second has to be moved on to a time of
    // its own.
    commit_text(alice_view, "first");
    commit_text(alice_view, "second");
    ASSERT_EQ(alice_clause->revisions_count, 2u);
    EXPECT_NE(alice_clause->revisions[0]->time, alice_clause->revisions[1]->time);
    ClauseChatPage* alice_chat = clause_chat_of(alice, alice_procedure, alice_clause);
    send_clause_message(alice_chat, "one");
    send_clause_message(alice_chat, "two");
    EXPECT_NE(alice_clause->messages[0]->time, alice_clause->messages[1]->time);

    // Bob has both revisions apart, and decides on the second alone.
    ASSERT_TRUE(pump_until([&] {
        // Short-circuiting keeps `clauses[0]` from being read before the clause has arrived. The
        // three counts are awaited together, as the revisions and the messages come one by one.
        return bob_procedure->clauses_count == 1 && bob_procedure->clauses[0]->revisions_count == 2 &&
               bob_procedure->clauses[0]->messages_count == 2;
    }, 20));
    Clause* bob_clause = bob_procedure->clauses[0];
    EXPECT_EQ(str(bob_clause->revisions[0]->text), "first");
    EXPECT_EQ(str(bob_clause->revisions[1]->text), "second");
    ClauseView* bob_view = clause_view_of(bob, bob_procedure, bob_clause);
    EXPECT_EQ(get_text_view_text(GTK_WIDGET(bob_view->text_view)), "second");
    ASSERT_TRUE(click_button(GTK_WIDGET(bob_view->disagree_button)));
    // Bob's window shows "second", so his decision must land at index 1. Had both revisions the
    // same time, alice's side couldn't tell which one he meant.
    ASSERT_TRUE(pump_until([&] { return alice_clause->revisions[1]->decisions_count == 1; }, 20));
    EXPECT_EQ(alice_clause->revisions[0]->decisions_count, 0u) << "the decision is on the revision bob saw";
    EXPECT_EQ(get_label_text(GTK_WIDGET(alice_view->decision_status_label)), "bob@localhost disagrees");

    // A restart within the same second: the next revision still gets a time of its own.
    quit_user_window(alice);
    // The new window starts with the same frozen second and none of the old one's memory, so
    // "third" can avoid the earlier times only by way of what was stored.
    alice = open_user_window("alice", alice_db);
    alice_procedure = find_procedure(alice, "One second");
    open_procedure(alice, alice_procedure);
    alice_clause = alice_procedure->clauses[0];
    commit_text(clause_view_of(alice, alice_procedure, alice_clause), "third");
    // Bob's window wasn't restarted, so `bob_clause` is still good, while alice's records had to
    // be fetched again.
    ASSERT_TRUE(pump_until([&] { return bob_clause->revisions_count == 3; }, 20));
    EXPECT_EQ(str(bob_clause->revisions[2]->text), "third");

    // Both stores hold every step once, each under a time of its own.
    for (sqlite3* db : {alice_db, bob_db}) {
        // This count and the next work as a pair. Three distinct times alone would also hold if
        // "second" were stored twice (4 rows, 3 times), and three rows alone would allow a shared
        // time. Drafts lie in the same table, hence the condition on the status.
        EXPECT_EQ(query_count(db, "SELECT COUNT(DISTINCT time) FROM clause_revisions WHERE author = 'alice@localhost' "
                                  "AND status = 'COMMITTED'"),
                  3);
        EXPECT_EQ(query_count(db, "SELECT COUNT(*) FROM clause_revisions WHERE status = 'COMMITTED'"), 3);
        EXPECT_EQ(query_count(db, "SELECT COUNT(DISTINCT time) FROM clause_messages WHERE author = 'alice@localhost'"), 2);
        // The join goes by the revision's text, to show that the decision's row hangs on "second"
        // in both stores.
        EXPECT_EQ(query_count(db, "SELECT COUNT(*) FROM clause_revision_decisions d JOIN clause_revisions r ON "
                                  "d.clause_revision_db_id = r.db_id WHERE r.text = 'second' AND d.author = 'bob@localhost'"),
                  1);
    }
    quit_user_window(alice);
    quit_user_window(bob);
    posix_clock = system_clock;
}

// A step that can't be stored is still made and shown, marked "(not saved)", but it isn't sent
// until a retry has stored it. The test makes one step of each kind under a lock, shows that bob
// got none of them, releases the lock, and then follows them to the labels, to bob and through a
// restart.
TEST(Negotiation, StepsMadeWhileTheStoreIsLockedShowNotSavedUntilARetryStoresThem)
{
    ASSERT_TRUE(have_test_server()) << "run through tests/with_prosody.sh";
    harness_init();
    sqlite3* alice_db = open_user_db("alice-locked");
    sqlite3* bob_db = open_user_db("bob-locked");
    // With no timeout SQLite reports a locked database at once instead of waiting for the lock, so
    // alice's writes below fail without holding up the main loop that both windows share.
    sqlite3_busy_timeout(alice_db, 0);
    AppWindow* alice = open_user_window("alice", alice_db);
    AppWindow* bob = open_user_window("bob", bob_db);

    // Before the lock: alice's clause and bob's counter-revision, stored on both sides.
    Procedure* alice_procedure = begin_procedure(alice, "Locked", "bob@localhost");
    ASSERT_NE(alice_procedure, nullptr);
    ASSERT_TRUE(pump_until([&] { return find_procedure(bob, "Locked") != nullptr; }, 20));
    Procedure* bob_procedure = find_procedure(bob, "Locked");
    ProcedureView* alice_page = procedure_view_of(alice, alice_procedure);
    ASSERT_TRUE(click_button(GTK_WIDGET(alice_page->add_clause_button)));
    Clause* clause = alice_procedure->clauses[0];
    ClauseView* view = clause_view_of(alice, alice_procedure, clause);
    commit_text(view, "stored");
    EXPECT_FALSE(is_sensitive(view->agree_button)) << "no decision on one's own revision";
    ASSERT_TRUE(pump_until([&] { return bob_procedure->clauses_count == 1; }, 20));
    ClauseView* bob_view = clause_view_of(bob, bob_procedure, bob_procedure->clauses[0]);
    commit_text(bob_view, "bob's counter");
    EXPECT_FALSE(is_sensitive(bob_view->agree_button));
    EXPECT_FALSE(is_sensitive(bob_view->disagree_button));
    ASSERT_TRUE(pump_until([&] { return clause->revisions_count == 2; }, 20));
    EXPECT_FALSE(has_not_saved(GTK_WIDGET(view->revision_status_label)));

    // Another connection holds a write transaction: alice's writes fail at once.
    sqlite3* locker = nullptr;
    // This must be the very file behind `alice_db`; a lock on any other would leave alice's writes
    // untouched.
    std::string path = harness_workdir() + "/alice-locked/.tessel.db";
    ASSERT_EQ(sqlite3_open(path.c_str(), &locker), SQLITE_OK);
    // IMMEDIATE takes the write lock right here. A plain BEGIN would wait for the first statement,
    // and alice's writes would go through. Reading stays possible, which the row count further
    // down uses.
    ASSERT_EQ(sqlite3_exec(locker, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);

    // The view shows bob's counter-revision, so alice can decide on it. This is the first of the
    // five writes that will be left waiting.
    ASSERT_TRUE(is_sensitive(view->agree_button));
    ASSERT_TRUE(click_button(GTK_WIDGET(view->agree_button)));
    EXPECT_TRUE(has_not_saved(GTK_WIDGET(view->revision_status_label))) << "the decision";
    commit_text(view, "while locked");
    // The revision joins the clause in memory although its row couldn't be written.
    ASSERT_EQ(clause->revisions_count, 3u);
    EXPECT_TRUE(has_not_saved(GTK_WIDGET(view->revision_status_label)));
    EXPECT_EQ(selected_revision_label(view).find("(not saved)") != std::string::npos, true);
    ASSERT_TRUE(click_button(GTK_WIDGET(view->chat_button)));
    ClauseChatPage* chat = clause_chat_of(alice, alice_procedure, clause);
    send_clause_message(chat, "said while locked");
    EXPECT_EQ(get_chat_text(chat->chat_text_view), "alice@localhost: said while locked (not saved)");
    ASSERT_TRUE(click_button(GTK_WIDGET(chat->close_button)));
    ASSERT_TRUE(click_button(GTK_WIDGET(alice_page->add_clause_button)));
    Clause* second = alice_procedure->clauses[1];
    ClauseView* second_view = clause_view_of(alice, alice_procedure, second);
    type_into(second_view->text_view, "a draft while locked");
    leave_text(second_view->text_view);
    // The two marks are independent: the first says that the text is a draft, the second that even
    // the draft isn't in the store yet.
    EXPECT_EQ(get_label_text(GTK_WIDGET(second_view->revision_status_label)), "Draft (not committed) (not saved)");
    EXPECT_TRUE(wait_console_contains("Warning: Couldn't write to the local database (database is locked); the "
                                      "record is kept for a retry.\n"));
    // Not sent while not stored: bob would hold steps alice's store lacks. A chat line sent after
    // them (not stored, straight through the session) reaches bob after anything sent before it.
    EXPECT_EQ(console_text().find("Info: The step is sent once it is stored.\n") != std::string::npos, true);
    Contact* alice_at_bob = contact_stack_get_by_bare_jid(bob->contacts, to_string("alice@localhost"));
    ASSERT_NE(alice_at_bob, nullptr);
    u32 lines_before = alice_at_bob->messages_count;
    ASSERT_NE(send_from_window(alice, STANZA_CHAT, to_string("bob@localhost"), to_string("marker")), 0u);
    ASSERT_TRUE(pump_until([&] { return alice_at_bob->messages_count == lines_before + 1; }, 20));
    // These zeros and the unchanged 2 mean something only now that the marker has arrived; checked
    // earlier, they would also hold for steps still on their way.
    EXPECT_EQ(bob_procedure->clauses[0]->revisions_count, 2u);
    EXPECT_EQ(bob_procedure->clauses[0]->messages_count, 0u);
    EXPECT_EQ(bob_procedure->clauses[0]->revisions[1]->decisions_count, 0u);
    // The five are the decision, the revision "while locked", the chat message, the second clause
    // and that clause's draft.
    EXPECT_EQ(get_pending_writes_count(alice->pending), 5u);
    EXPECT_STREQ(get_pending_writes_reason(alice->pending), "database is locked");
    // The two rows are "stored" and bob's counter, both from before the lock.
    EXPECT_EQ(query_count(alice_db, "SELECT COUNT(*) FROM clause_revisions"), 2) << "nothing was written";

    // Released and retried (the window's retry): everything is stored under its parent and shown saved.
    ASSERT_EQ(sqlite3_exec(locker, "ROLLBACK;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(locker);
    // The result is the number of records still waiting. The order matters inside the retry: the
    // draft's row needs the id of its clause, and that clause gets one only when its own row is
    // written.
    EXPECT_EQ(retry_pending_writes(alice->pending, alice_db), 0u);
    // Stored now, and so sent: bob has them.
    ASSERT_TRUE(pump_until([&] {
        // Index 1 is bob's own counter-revision, the one alice agreed to while the store was
        // locked.
        Clause* bobs = bob_procedure->clauses[0];
        return bobs->revisions_count == 3 && bobs->messages_count == 1 && bobs->revisions[1]->decisions_count == 1;
    }, 20));
    // The labels were drawn while the records were waiting. The retry was called directly here, so
    // the test also asks for the redraw.
    procedure_view_refresh_saved_state(alice_page);
    EXPECT_FALSE(has_not_saved(GTK_WIDGET(view->revision_status_label)));
    EXPECT_EQ(selected_revision_label(view).find("(not saved)"), std::string::npos);
    EXPECT_EQ(get_label_text(GTK_WIDGET(second_view->revision_status_label)), "Draft (not committed)");
    EXPECT_EQ(get_chat_text(chat->chat_text_view), "alice@localhost: said while locked");
    // The first clause has the lowest id and the second has position 2, so these two queries show
    // that each late row went under the right parent, not merely that it exists.
    EXPECT_EQ(query_count(alice_db, "SELECT COUNT(*) FROM clause_revisions r JOIN clauses c ON r.clause_db_id = c.db_id "
                                    "WHERE r.text = 'while locked' AND c.db_id = (SELECT MIN(db_id) FROM clauses)"),
              1);
    EXPECT_EQ(query_count(alice_db, "SELECT COUNT(*) FROM clause_revisions r JOIN clauses c ON r.clause_db_id = c.db_id "
                                    "WHERE r.status = 'DRAFT' AND r.text = 'a draft while locked' AND c.position = 2"),
              1);

    // What the store reloads is what was shown.
    quit_user_window(alice);
    alice = open_user_window("alice", alice_db);
    alice_procedure = find_procedure(alice, "Locked");
    ASSERT_EQ(alice_procedure->clauses_count, 2u);
    clause = alice_procedure->clauses[0];
    ASSERT_EQ(clause->revisions_count, 3u);
    EXPECT_EQ(str(clause->revisions[2]->text), "while locked") << "made last, at the latest time";
    // Found by its text, not its index: this test runs on the real clock, and a reply made within
    // the same seconds as alice's first revision may sort before it after a reload.
    ClauseRevision* counter = nullptr;
    for (u32 i = 0; i < clause->revisions_count; i++)
        if (str(clause->revisions[i]->text) == "bob's counter") counter = clause->revisions[i];
    ASSERT_NE(counter, nullptr);
    ClauseRevisionDecision* agreed = get_revision_decision_by_author(counter, to_string("alice@localhost"));
    ASSERT_NE(agreed, nullptr);
    EXPECT_EQ(agreed->status, DECISION_AGREE);
    ASSERT_EQ(clause->messages_count, 1u);
    ASSERT_NE(alice_procedure->clauses[1]->draft, nullptr);
    EXPECT_EQ(str(alice_procedure->clauses[1]->draft->text), "a draft while locked");
    quit_user_window(alice);
    quit_user_window(bob);
}

// A window acting as alice without a server, on a store of its own: the account loaded, offline.
static AppWindow* open_offline_window(sqlite3* db)
{
    // Does by hand what a log-in would: the window and its view context must both point at the
    // test's store, and the account must be set, before `app_window_load_account` runs. The tests
    // can then use `account_db_id`, with no server involved.
    AppWindow* window = harness_new_window();
    window->db = db;
    window->view_context.db = db;
    window->session->account = alloc_xmpp_account(to_string("alice@localhost"), to_string("x"), to_string("tessel"));
    app_window_load_account(window);
    return window;
}

// The menu of revisions is meant to have a row for each revision of the clause. The test breaks
// that rule in two ways, with a revision missing from the menu and with one that isn't the
// clause's at all, and expects a console warning each time while the view goes on working.
TEST(Negotiation, ARevisionWithoutItsRowIsShownWithAWarningInsteadOfEndingTheProgram)
{
    harness_init();
    sqlite3* db = open_user_db("alice-rows");
    AppWindow* window = open_offline_window(db);
    Procedure* procedure = alloc_procedure(0, window->account_db_id, 1, to_string("Rows"), to_string("alice@localhost"),
                                           to_string("bob@localhost"));
    // Records and widgets are added separately: first the procedure to the window's stack, then
    // its row and page, and the same again for the clause and its view.
    procedures_stack_add_procedure(&window->procedures, procedure);
    app_window_add_procedure(window, procedure);
    Clause* clause = alloc_clause(0, 0, 2, to_string("bob@localhost"), 1);
    procedure_add_clause(procedure, clause);
    procedure_view_add_clause(procedure_view_of(window, procedure), clause);
    ClauseView* view = clause_view_of(window, procedure, clause);

    // The clause holds a revision the view never got a row for: shown, with its row added.
    ClauseRevision* rowless =
        alloc_clause_revision(0, 0, 3, to_string("bob@localhost"), REVISION_COMMITTED, to_string("no row yet"));
    // Added to the clause but not to the view, which is how the missing row comes about.
    clause_add_revision(clause, rowless);
    clause_view_show_revision(view, rowless, to_string("alice@localhost"));
    EXPECT_TRUE(console_contains("Warning: The revision to show had no row in the clause's revision menu; it was added.\n"));
    EXPECT_EQ(get_text_view_text(GTK_WIDGET(view->text_view)), "no row yet");
    EXPECT_EQ(list_rows(view->revision_select_list_box), 1);
    // `rfind` with position 0 looks at the start alone, so a result of 0 means that the label
    // begins with the author.
    EXPECT_EQ(selected_revision_label(view).rfind("bob@localhost, ", 0), 0u) << selected_revision_label(view);
    // " (not saved)" is 12 characters long with its leading space, so this compares exactly the
    // end of the label.
    EXPECT_EQ(selected_revision_label(view).substr(selected_revision_label(view).size() - 12), " (not saved)")
        << "never stored";
    EXPECT_TRUE(is_sensitive(view->agree_button)) << "bob's revision";
    // Bob deciding on his own revision (no client of ours sends that) decides nothing.
    ClauseRevisionDecision* own_say = alloc_clause_revision_decision(0, 0, 5, to_string("bob@localhost"), DECISION_AGREE);
    clause_revision_add_decision(rowless, own_say);
    // The decision goes to both the record and the view, as one arriving from bob would. The label
    // must still ask alice, since an author's word on his own revision doesn't count.
    clause_view_set_others_revision_decision(view, rowless, own_say);
    clause_view_show_revision(view, rowless, to_string("alice@localhost"));
    EXPECT_EQ(get_label_text(GTK_WIDGET(view->decision_status_label)), "Waiting for you");

    // A revision of no clause of the view is not shown at all.
    ClauseRevision* stranger =
        alloc_clause_revision(0, 0, 4, to_string("bob@localhost"), REVISION_COMMITTED, to_string("elsewhere"));
    clause_view_show_revision(view, stranger, to_string("alice@localhost"));
    EXPECT_TRUE(console_contains("Warning: The revision to show isn't one of the clause's; it was not shown.\n"));
    // The text and the row count are the same as before the call, so the refusal left the view as
    // it was.
    EXPECT_EQ(get_text_view_text(GTK_WIDGET(view->text_view)), "no row yet");
    EXPECT_EQ(list_rows(view->revision_select_list_box), 1);
    // No clause took this revision, so the test frees it itself.
    dealloc_clause_revision(stranger);
    gtk_widget_destroy(GTK_WIDGET(window));
    pump_pending();
}

// The same rule for a message to a contact, here without a server. The mark passes through two
// stages: "(not saved)" while the row can't be written, then "(not sent)" once it is stored but no
// connection takes it.
TEST(Negotiation, AContactMessageWrittenWhileTheStoreIsLockedShowsNotSavedUntilARetry)
{
    harness_init();
    sqlite3* db = open_user_db("alice-contact");
    sqlite3_busy_timeout(db, 0);
    AppWindow* window = open_offline_window(db);
    // Made before the lock, so the contact already has its row and only the message is left to
    // store.
    app_window_create_new_contact(window, to_string("bob@localhost"), to_string("available"));
    ASSERT_EQ(window->contacts.count, 1u);
    Contact* contact = window->contacts.contacts[0];
    ContactChatPage* page = contact_chat_of(window, contact);
    // Online without a connection: the send only warns, the step is made and stored.
    window->session->is_online = true;
    window->session->connection.tls_session = nullptr;

    sqlite3* locker = nullptr;
    ASSERT_EQ(sqlite3_open((harness_workdir() + "/alice-contact/.tessel.db").c_str(), &locker), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(locker, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
    set_entry_text(GTK_WIDGET(page->chat_entry), "hello");
    ASSERT_TRUE(click_button(GTK_WIDGET(page->send_button)));
    EXPECT_EQ(get_chat_text(page->chat_text_view), "alice@localhost: hello (not saved)");
    // The waiting list knows the record itself, and the mark in the chat text agrees with it.
    EXPECT_TRUE(is_record_pending(window->pending, contact->messages[0]));

    // A retry while still locked changes nothing; once released, the message is stored and, as it
    // was never sent (nothing goes before it is stored), queued: no connection takes it now.
    EXPECT_EQ(retry_pending_writes(window->pending, db), 1u);
    contact_chat_page_refresh_saved_state(page);
    EXPECT_EQ(get_chat_text(page->chat_text_view), "alice@localhost: hello (not saved)");
    // The queue holds stored messages that are waiting to go out, so an unsaved one must not be in
    // it yet.
    EXPECT_EQ(get_outbox_count(window->outbox), 0u);
    ASSERT_EQ(sqlite3_exec(locker, "ROLLBACK;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(locker);
    // Storing the message also triggers the first attempt to send it. With no TLS session that
    // attempt fails, and the message moves from the waiting writes to the queue: 0 there, 1 here.
    EXPECT_EQ(retry_pending_writes(window->pending, db), 0u);
    contact_chat_page_refresh_saved_state(page);
    EXPECT_EQ(get_chat_text(page->chat_text_view), "alice@localhost: hello (not sent)");
    EXPECT_EQ(get_outbox_count(window->outbox), 1u);
    // The contact's id is part of the condition, so the row must hang on the right contact as well
    // as exist.
    std::string stored = "SELECT COUNT(*) FROM contact_messages WHERE body = 'hello' AND contact_db_id = " +
                         std::to_string(contact->db_id);
    EXPECT_EQ(query_count(db, stored.c_str()), 1);
    // Takes back the pretended connection before the window is destroyed.
    window->session->is_online = false;
    gtk_widget_destroy(GTK_WIDGET(window));
    pump_pending();
}
