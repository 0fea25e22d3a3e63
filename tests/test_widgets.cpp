// The negotiation and contact widgets in-process under Xvfb: templates, the clause view, chat pages, rows.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "ui/app_window.h"
#include "ui/app_window_parts.h"
#include "ui/clause_chat_page.h"
#include "ui/clause_revision_list_item.h"
#include "ui/clause_view.h"
#include "ui/contact_chat_page.h"
#include "ui/contact_list_item.h"
#include "store/db.h"
#include "gui_harness.h"
#include "ui/login_page.h"
#include "ui/procedure_creation_page.h"
#include "ui/procedure_list_item.h"
#include "ui/procedure_view.h"
#include "ui/registration_page.h"
#include "ui/vcard_page.h"

// ---- Driving widgets as a user would -----------------------------------------------------------

static void send_key(GtkWidget* widget, guint keyval, guint state = 0)
{
    // An entry selects all its text when it takes the focus: take it once, as a user clicking in would.
    // With no window manager the window has no X focus, so the focus-in a user's click brings is sent here.
    if (!gtk_widget_is_focus(widget)) {
        gtk_widget_grab_focus(widget);
        send_focus_change(widget, true);
    }
    // The key goes out only once the widget has the focus, so a run of keys is typed at one cursor
    // instead of replacing a fresh selection each time.
    press_key(widget, keyval, (GdkModifierType)state);
}

// Types UTF-8 text key by key into the widget; a line feed is the Return key. Tab moves the focus,
// so a tab reaches an entry only pasted.
static void type_text(GtkWidget* widget, const char* text)
{
    // Steps by whole characters, not bytes: "é" is two bytes and one key. The text must be valid
    // UTF-8.
    for (const char* p = text; *p; p = g_utf8_next_char(p)) {
        gunichar c = g_utf8_get_char(p);
        if (c == '\t' && GTK_IS_EDITABLE(widget)) {
            gint position = gtk_editable_get_position(GTK_EDITABLE(widget));
            // The position counts characters and is moved past the inserted tab by the call. The
            // cursor itself stays where it was, so it is set afterwards; otherwise the next key
            // would land before the tab.
            gtk_editable_insert_text(GTK_EDITABLE(widget), "\t", 1, &position);
            gtk_editable_set_position(GTK_EDITABLE(widget), position);
            continue;
        }
        if (c == '\t' && GTK_IS_TEXT_VIEW(widget)) {
            // A text buffer moves its own cursor along, so nothing has to be set here.
            gtk_text_buffer_insert_at_cursor(gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget)), "\t", 1);
            continue;
        }
        // The line feed is sent as Return because that is the key which activates an entry's
        // default button; in a text view the same key breaks the line.
        send_key(widget, c == '\n' ? GDK_KEY_Return : gdk_unicode_to_keyval(c));
    }
}

// Sends the focus-out alone and gives the focus to no other widget. This is the moment at which a
// clause view stores its draft, and it can be repeated to test that.
static void leave(GtkWidget* widget)
{
    send_focus_change(widget, false);
}

// gtk_button_clicked would run the handlers of an insensitive button too, so the sensitivity is
// checked first. ASSERT leaves only this helper: the calling test goes on with the button not
// pressed. The pumping afterwards lets work queued by the handlers finish before the test looks at
// the result.
static void click(GtkButton* button)
{
    ASSERT_TRUE(gtk_widget_is_sensitive(GTK_WIDGET(button))) << "a user can't click an insensitive button";
    gtk_button_clicked(button);
    pump_pending();
}

static std::string text_of(GtkTextView* view)
{
    return get_text_view_text(GTK_WIDGET(view));
}

// Pumps first, so that messages still on their way arrive before the clearing and don't turn up in
// the next count. harness_init also hands back the application when it is already set up.
static void clear_console()
{
    pump_pending();
    gtk_text_buffer_set_text(harness_init()->console_buffer, "", 0);
}

// Counts occurrences that don't overlap: "aa" is found twice in "aaaa". The part must not be
// empty, as the search would then never move on.
static size_t count_of(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) count++;
    return count;
}

// ---- One application, and a fresh window with its own database per test -------------------------

// Referring to the bundle links its object, whose constructor registers it.
extern "C" GResource* tessel_get_resource(void);

// Shared by all tests of the program, as GTK is set up once per process; windows and databases are
// made anew for each test.
static App* app;
static std::string work_dir;

class Widgets : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        // The suite's set-up can run again in one process, for example when tests are repeated;
        // the application is then kept.
        if (app) return;
        ASSERT_NE(tessel_get_resource(), nullptr);
        // GTK on the display (a private Xvfb when none is set), in a fresh working directory.
        app = harness_init();
        work_dir = harness_workdir();
    }

    void SetUp() override
    {
        // Named after the test, so that tests don't share data. A file left by an earlier run is
        // removed before connecting; when there is none, unlink fails and that doesn't matter.
        std::string db_path = work_dir + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".db";
        unlink(db_path.c_str());
        db = db_connect(db_path.c_str());
        ASSERT_NE(db, nullptr);
        // Needs the open database, which the window is given and loads the account from.
        open_window();
    }

    void TearDown() override
    {
        // The window goes before the database it works on, since destroying it can still run
        // handlers that use the store.
        close_window();
        db_close(db);
    }

    // A window logged in as alice without a server: the account loaded from the store, offline.
    void open_window()
    {
        window = TESSEL_APP_WINDOW(build_app_window(app, nullptr, db, app->console_buffer, ".tesselrc"));
        // As after a log-in: the session holds the account the window acts as.
        window->session->account =
            alloc_xmpp_account(to_string("alice@localhost"), to_string("secret"), to_string("tessel"));
        // Comes after the session has its account, because the loading acts for that account.
        app_window_load_account(window);
        gtk_widget_show(GTK_WIDGET(window));
        pump_pending();
    }

    void close_window()
    {
        gtk_widget_destroy(GTK_WIDGET(window));
        // Lets the work left over from the destruction run while the database is still open. The
        // pointer is cleared so that no test goes on using the old window by mistake.
        pump_pending();
        window = nullptr;
    }

    // Restarts: a new window reloads everything from the same database.
    void restart()
    {
        // Procedures, clauses and views fetched before belong to the old window, so a test must
        // fetch them again from the new one. The database stays open throughout.
        close_window();
        open_window();
    }

    // Clears the offline queue as a flush that sent everything would: the "(not sent)" marks go.
    u32 send_queue()
    {
        // Says "sent" for each item it is handed, so the queue empties without a network. The
        // tests compare the returned number with the items that waited: a clause and its first
        // revision give 2. The lambda captures nothing, which lets it serve as a plain function
        // pointer.
        return flush_outbox(window->outbox, [](void*, const OutboxItem*) { return OUTBOX_SENT; }, nullptr);
    }

    std::string status_of(ClauseView* view)
    {
        return gtk_label_get_text(view->revision_status_label);
    }

    // Goes online without a connection: what is sent then waits in the offline queue.
    void set_online_without_connection()
    {
        // The two fields disagree on purpose: the session counts as online, yet there is no TLS
        // session to write to. This reaches the path where sending is tried and can't be done,
        // unlike the plain offline one.
        window->session->is_online = true;
        window->session->connection.tls_session = nullptr;
    }

    // Does by hand what the creation page does: the record is stored, put on the window's list,
    // and then given its page. The initiator is the logged-in account, and the id 0 stands for a
    // record not stored yet.
    Procedure* add_procedure(const char* title, const char* contractor)
    {
        Procedure* procedure = alloc_procedure(0, window->account_db_id, 1700000000, to_string(title),
                                               session_get_account(window->session).bare_jid, to_string(contractor));
        db_insert_procedure(db, procedure);
        procedures_stack_add_procedure(&window->procedures, procedure);
        app_window_add_procedure(window, procedure);
        // The page is brought to the front, because the keys and focus changes sent later are
        // meant for a page on view.
        gtk_stack_set_visible_child(window->main_page_stack, GTK_WIDGET(procedure_view_of(window, procedure)));
        pump_pending();
        return procedure;
    }

    // A clause with one committed revision by `author`, as if loaded or received.
    Clause* add_committed_clause(Procedure* procedure, const char* author, const char* text, s64 time)
    {
        // Positions count from 1 and the number is taken before the clause is added: the first
        // clause gets 0 + 1, the second 1 + 1.
        Clause* clause = alloc_clause(0, procedure->db_id, time, to_string(author), procedure->clauses_count + 1);
        // Must come before the revision is made, as that takes the clause's database id.
        db_insert_clause(db, clause);
        procedure_add_clause(procedure, clause);
        // The view has to exist before clause_view_of can find it in the lines below.
        procedure_view_add_clause(procedure_view_of(window, procedure), clause);
        // The chat of a new clause is off until something is committed; this one counts as
        // committed, so it is turned on here.
        clause_view_enable_chat(clause_view_of(window, procedure, clause));
        ClauseRevision* revision =
            alloc_clause_revision(0, clause->db_id, time, to_string(author), REVISION_COMMITTED, to_string(text));
        db_insert_clause_revision(db, revision);
        // First the data, then the row in the list, then the text on view. The account's address
        // goes along with the revision so that the view can tell an own revision from one the user
        // may decide on.
        clause_add_revision(clause, revision);
        clause_view_add_revision(clause_view_of(window, procedure, clause), revision);
        clause_view_show_revision(clause_view_of(window, procedure, clause), revision, session_get_account(window->session).bare_jid);
        pump_pending();
        return clause;
    }

    sqlite3* db = nullptr;
    AppWindow* window = nullptr;
};

// ---- Templates -----------------------------------------------------------------------------------

// Counts GTK's warnings and criticals, so that a template drifted from its struct fails the test.
static int gtk_complaints;
static void count_complaints(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data)
{
    // The level is a set of bits that can carry more flags, such as the fatal one, so it is tested
    // with a mask and not compared. The message still goes to the default handler and appears in
    // the test's output.
    if (level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL)) gtk_complaints++;
    g_log_default_handler(domain, level, message, data);
}

TEST_F(Widgets, EveryWidgetTypeIsBuiltFromItsTemplateAndDestroyed)
{
    // The old handler is kept and put back at the end, so that later tests don't count into this
    // one.
    GLogFunc previous = g_log_set_default_handler(count_complaints, nullptr);
    gtk_complaints = 0;
    struct Case {
        const char* name;
        GType type;
    } cases[] = {
        {"ProcedureCreationPage", procedure_creation_page_get_type()},
        {"ProcedureView", procedure_view_get_type()},
        {"ProcedureListItem", procedure_list_item_get_type()},
        {"ClauseView", clause_view_get_type()},
        {"ClauseRevisionListItem", clause_revision_list_item_get_type()},
        {"ChatView", chat_view_get_type()},
        {"ClauseChatPage", clause_chat_page_get_type()},
        {"ContactChatPage", contact_chat_page_get_type()},
        {"ContactListItem", contact_list_item_get_type()},
        {"LoginPage", login_page_get_type()},
        {"RegistrationPage", registration_page_get_type()},
        {"VCardPage", vcard_page_get_type()},
        {"AppWindow", app_window_get_type()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(g_type_name(c.type), c.name);
        // Only the window takes a property. For the other types the first name is null, which ends
        // the argument list at once, and the app and null behind it are never read.
        GtkWidget* widget = GTK_WIDGET(g_object_new(c.type, c.type == app_window_get_type() ? "application" : nullptr,
                                                    app, nullptr));
        // A plain widget starts with a floating reference, which is taken over here; a window is
        // already held by GTK and gets one more. Either way the test owns one reference, so the
        // object outlives gtk_widget_destroy and is released by the unref.
        g_object_ref_sink(widget);
        gtk_widget_destroy(widget);
        g_object_unref(widget);
        // Checked inside the loop, so that the trace names the type whose template complained.
        EXPECT_EQ(gtk_complaints, 0);
    }

    // Every template child of the negotiation widgets is bound.
    auto* creation = TESSEL_PROCEDURE_CREATION_PAGE(g_object_ref_sink(g_object_new(procedure_creation_page_get_type(), nullptr)));
    // The casts bring children of different widget types into one list. A child whose name is not
    // bound in the template would be left null.
    for (void* child : {(void*)creation->title_entry, (void*)creation->status_label, (void*)creation->contractor_entry,
                        (void*)creation->contractor_add_button, (void*)creation->contractor_vcard_button,
                        (void*)creation->begin_button})
        EXPECT_NE(child, nullptr);
    // With both fields still empty there is nothing to begin.
    EXPECT_FALSE(is_sensitive(creation->begin_button));
    gtk_widget_destroy(GTK_WIDGET(creation));
    g_object_unref(creation);

    Procedure* procedure = add_procedure("Templates", "bob@localhost");
    ProcedureView* view = procedure_view_of(window, procedure);
    for (void* child : {(void*)view->stack, (void*)view->main_box, (void*)view->delete_button, (void*)view->title_label,
                        (void*)view->clauses_box, (void*)view->add_clause_button})
        EXPECT_NE(child, nullptr);
    // A clause view needs a clause, so one is added as a user would do it.
    click(view->add_clause_button);
    Clause* clause = procedure->clauses[0];
    ClauseView* clause_view = clause_view_of(window, procedure, clause);
    for (void* child : {(void*)clause_view->chat_button, (void*)clause_view->revision_select_popover,
                        (void*)clause_view->revision_select_list_box, (void*)clause_view->text_view,
                        (void*)clause_view->revision_select_menu_button, (void*)clause_view->revision_status_label,
                        (void*)clause_view->decision_status_label, (void*)clause_view->agree_button,
                        (void*)clause_view->disagree_button, (void*)clause_view->commit_button,
                        (void*)clause_view->cancel_button})
        EXPECT_NE(child, nullptr);
    // The chat page has a chat view of its own inside, whose children are checked through it.
    ClauseChatPage* chat = clause_chat_of(window, procedure, clause);
    for (void* child : {(void*)chat->send_button, (void*)chat->close_button, (void*)chat->chat_entry,
                        (void*)chat->chat_text_view, (void*)chat->chat_view->chat_scrolled_window})
        EXPECT_NE(child, nullptr);
    EXPECT_EQ(gtk_complaints, 0);
    g_log_set_default_handler(previous, nullptr);
}

// ---- Procedure creation page ---------------------------------------------------------------------

TEST_F(Widgets, CreationPageAcceptsOnlyATitleAndAnotherBareJid)
{
    ProcedureCreationPage* page = window->procedure_creation_page;
    struct Case {
        const char* title;
        const char* contractor;
        bool contractor_valid;
        bool begin;
    } cases[] = {
        {"Lease", "bob@localhost", true, true},
        {" \t ", "bob@localhost", true, false},
        {"", "bob@localhost", true, false},
        {"Lease", "alice@localhost", false, false},  // the own account
        {"Lease", "bob@localhost/tessel", false, false},
        {"Lease", "bob", false, false},
        {"Lease", "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.title) + " / " + c.contractor);
        // The page is the same for all cases, so what the previous one typed has to go first.
        gtk_entry_set_text(page->title_entry, "");
        gtk_entry_set_text(page->contractor_entry, "");
        type_text(GTK_WIDGET(page->title_entry), c.title);
        type_text(GTK_WIDGET(page->contractor_entry), c.contractor);
        // Makes sure the typing itself arrived in full, since the checks below would mean little
        // for a text cut short.
        EXPECT_STREQ(gtk_entry_get_text(page->contractor_entry), c.contractor);
        // These two buttons look at the address alone, while Begin needs a title as well: " \t "
        // with bob@localhost leaves them on and Begin off.
        EXPECT_EQ(is_sensitive(page->contractor_add_button), c.contractor_valid);
        EXPECT_EQ(is_sensitive(page->contractor_vcard_button), c.contractor_valid);
        EXPECT_EQ(is_sensitive(page->begin_button), c.begin);
    }
}

// ---- Clause view ---------------------------------------------------------------------------------

TEST_F(Widgets, NewClauseIsADraftWithoutRowsAndIsQueuedOffline)
{
    Procedure* procedure = add_procedure("New clause", "bob@localhost");
    click(procedure_view_of(window, procedure)->add_clause_button);
    ASSERT_EQ(procedure->clauses_count, 1u);
    Clause* clause = procedure->clauses[0];
    ClauseView* view = clause_view_of(window, procedure, clause);
    EXPECT_EQ(clause->position, 1u);
    // The clause has its row in the store from the click on, before anything is typed.
    EXPECT_NE(clause->db_id, 0u);
    EXPECT_FALSE(is_sensitive(view->chat_button));
    EXPECT_STREQ(gtk_label_get_text(view->revision_status_label), "Draft (not committed)");
    // No revision and no draft row yet: the list offers choices between texts, and here there is
    // only the one being written.
    EXPECT_EQ(list_rows(view->revision_select_list_box), 0);

    type_text(GTK_WIDGET(view->text_view), "Rent is due monthly.");
    EXPECT_EQ(list_rows(view->revision_select_list_box), 0) << "a clause never committed gets no draft row";
    EXPECT_TRUE(is_sensitive(view->commit_button));

    click(view->commit_button);
    // Offline the revision is committed and stored, and waits in the queue behind its clause.
    ASSERT_EQ(clause->revisions_count, 1u);
    EXPECT_EQ(text_of(view->text_view), "Rent is due monthly.");
    // Two items from one commit. The clause must go first, as the revision would otherwise name a
    // clause the other party doesn't have.
    ASSERT_EQ(get_outbox_count(window->outbox), 2u);
    EXPECT_EQ(window->outbox->items[0]->kind, (u32)OUTBOX_CLAUSE);
    EXPECT_EQ(window->outbox->items[0]->record_db_id, clause->db_id);
    EXPECT_EQ(window->outbox->items[1]->kind, (u32)OUTBOX_CLAUSE_REVISION);
    EXPECT_EQ(window->outbox->items[1]->record_db_id, clause->revisions[0]->db_id);
    // The queue is in the database as well as in memory, so it isn't lost when the window closes.
    EXPECT_EQ(query_count(db, "SELECT COUNT(*) FROM outbox"), 2);
    EXPECT_NE(status_of(view).find(" (not sent)"), std::string::npos) << status_of(view);
    ASSERT_TRUE(find_notice_bar(window, "2 actions wait to be sent; they go once you are back online."));
    // Emptying the queue has to reach the views too: the mark on the clause and the notice about
    // waiting actions both go.
    EXPECT_EQ(send_queue(), 2u);
    EXPECT_EQ(status_of(view).find("(not sent)"), std::string::npos) << status_of(view);
    EXPECT_FALSE(find_notice_bar(window, "wait to be sent"));

    // The second clause is numbered after the first.
    click(procedure_view_of(window, procedure)->add_clause_button);
    EXPECT_EQ(procedure->clauses[1]->position, 2u);
}

TEST_F(Widgets, TypingOnARevisionBeginsOneDraftAndEmptyTextCannotBeCommitted)
{
    Procedure* procedure = add_procedure("Typing", "bob@localhost");
    Clause* clause = add_committed_clause(procedure, "bob@localhost", "Bob's text", 1700000100);
    ClauseView* view = clause_view_of(window, procedure, clause);
    EXPECT_EQ(text_of(view->text_view), "Bob's text");
    // The tooltip joins the revision's author and its time with a colon; both are the values given
    // to add_committed_clause above.
    EXPECT_STREQ(gtk_widget_get_tooltip_text(GTK_WIDGET(view->revision_status_label)), "bob@localhost:1700000100");
    // Another party's revision can be decided on. Commit and Cancel stay off, as nothing has been
    // changed yet.
    EXPECT_TRUE(is_sensitive(view->agree_button));
    EXPECT_TRUE(is_sensitive(view->disagree_button));
    EXPECT_FALSE(is_sensitive(view->commit_button));
    EXPECT_FALSE(is_sensitive(view->cancel_button));
    EXPECT_TRUE(is_sensitive(view->chat_button));
    // Gives the decision label a text, so that the check after the typing can show it being
    // cleared.
    clause_view_set_others_decision_to_agree(view);

    type_text(GTK_WIDGET(view->text_view), " and more");
    // One row for Bob's revision and one for the draft that the first key began.
    EXPECT_EQ(list_rows(view->revision_select_list_box), 2);
    EXPECT_EQ(selected_revision_label(view), "Draft (not committed)");
    EXPECT_STREQ(gtk_label_get_text(view->revision_status_label), "Draft (not committed)");
    // A draft has no decisions, so the label goes back to a single space.
    EXPECT_STREQ(gtk_label_get_text(view->decision_status_label), " ");
    EXPECT_FALSE(is_sensitive(view->agree_button));
    EXPECT_FALSE(is_sensitive(view->disagree_button));
    // While a draft is on view, no revision is current. Agreeing is off for the same reason: a
    // decision needs a committed text to refer to.
    EXPECT_EQ(view->revision, nullptr);
    type_text(GTK_WIDGET(view->text_view), "!");
    EXPECT_EQ(list_rows(view->revision_select_list_box), 2) << "typing more adds no second draft row";

    // Empties the text through the keyboard, so that the view's own handlers see each change as
    // they would with a user.
    send_key(GTK_WIDGET(view->text_view), GDK_KEY_a, GDK_CONTROL_MASK);
    send_key(GTK_WIDGET(view->text_view), GDK_KEY_BackSpace);
    EXPECT_EQ(text_of(view->text_view), "");
    EXPECT_FALSE(is_sensitive(view->commit_button));
    // One character is enough to allow the commit again.
    type_text(GTK_WIDGET(view->text_view), "x");
    EXPECT_TRUE(is_sensitive(view->commit_button));
}

TEST_F(Widgets, LeavingTheTextTwiceStoresTheDraftOnce)
{
    Procedure* procedure = add_procedure("Focus", "bob@localhost");
    Clause* clause = add_committed_clause(procedure, "bob@localhost", "Bob's text", 1700000100);
    ClauseView* view = clause_view_of(window, procedure, clause);
    type_text(GTK_WIDGET(view->text_view), " with 'quotes'");
    // Storing Bob's revision has logged an INSERT into the same table, which must not be counted
    // below.
    clear_console();
    leave(GTK_WIDGET(view->text_view));
    ASSERT_NE(clause->draft, nullptr);
    EXPECT_EQ(std::string(clause->draft->text.data, clause->draft->text.size), "Bob's text with 'quotes'");
    // Nothing was typed since the first focus-out, so this one has nothing to store: neither a
    // second INSERT nor an UPDATE.
    leave(GTK_WIDGET(view->text_view));
    std::string console = console_text();
    EXPECT_EQ(count_of(console, "INSERT INTO clause_revisions"), 1u);
    EXPECT_EQ(count_of(console, "UPDATE clause_revisions"), 0u);
    EXPECT_EQ(query_count(db, "SELECT COUNT(*) FROM clause_revisions WHERE status = 'DRAFT'"), 1);

    // Typing again and leaving updates the same stored draft.
    type_text(GTK_WIDGET(view->text_view), ".");
    leave(GTK_WIDGET(view->text_view));
    // The console wasn't cleared in between, so this is the number of updates since the first
    // draft was stored. The doubled quotes in the query below are SQL's way to write one quote
    // within a text.
    EXPECT_EQ(count_of(console_text(), "UPDATE clause_revisions"), 1u);
    EXPECT_EQ(query_count(db, "SELECT COUNT(*) FROM clause_revisions WHERE status = 'DRAFT' AND "
                              "text = 'Bob''s text with ''quotes''.'"),
              1);
}

TEST_F(Widgets, CancelReturnsToTheRevisionOrRemovesANeverCommittedClause)
{
    Procedure* procedure = add_procedure("Cancel", "bob@localhost");
    Clause* committed = add_committed_clause(procedure, "bob@localhost", "Kept", 1700000100);
    ClauseView* view = clause_view_of(window, procedure, committed);
    type_text(GTK_WIDGET(view->text_view), " changed");
    leave(GTK_WIDGET(view->text_view));
    ASSERT_NE(committed->draft, nullptr);
    // With a committed revision behind it, Cancel drops the draft from the view, the list, the
    // clause and the store, and goes back to that revision. The clause itself stays.
    click(view->cancel_button);
    EXPECT_EQ(text_of(view->text_view), "Kept");
    EXPECT_STREQ(gtk_widget_get_tooltip_text(GTK_WIDGET(view->revision_status_label)), "bob@localhost:1700000100");
    EXPECT_EQ(list_rows(view->revision_select_list_box), 1);
    EXPECT_EQ(committed->draft, nullptr);
    EXPECT_EQ(query_count(db, "SELECT COUNT(*) FROM clause_revisions WHERE status = 'DRAFT'"), 0);

    click(procedure_view_of(window, procedure)->add_clause_button);
    ASSERT_EQ(procedure->clauses_count, 2u);
    Clause* abandoned = procedure->clauses[1];
    type_text(GTK_WIDGET(clause_view_of(window, procedure, abandoned)->text_view), "Never sent");
    // Stores the text, so that the cancelling below has a draft row to remove from the database as
    // well.
    leave(GTK_WIDGET(clause_view_of(window, procedure, abandoned)->text_view));
    GtkWidget* abandoned_chat = GTK_WIDGET(clause_chat_of(window, procedure, abandoned));
    // GLib sets the variable to null when the object goes. This tells a page really destroyed from
    // one only taken out of its container and still held somewhere.
    g_object_add_weak_pointer(G_OBJECT(abandoned_chat), (gpointer*)&abandoned_chat);
    GtkWidget* abandoned_view = GTK_WIDGET(clause_view_of(window, procedure, abandoned));
    g_object_add_weak_pointer(G_OBJECT(abandoned_view), (gpointer*)&abandoned_view);
    // Nothing was ever committed here, so there is no revision to return to and the whole clause
    // goes. The pointer to it must not be used after this line.
    click(clause_view_of(window, procedure, abandoned)->cancel_button);
    EXPECT_EQ(procedure->clauses_count, 1u);
    EXPECT_EQ(abandoned_view, nullptr);
    EXPECT_EQ(abandoned_chat, nullptr);
    // The container hands out a new list, which is freed below; the widgets in it are not the
    // caller's.
    GList* views = gtk_container_get_children(GTK_CONTAINER(procedure_view_of(window, procedure)->clauses_box));
    EXPECT_EQ(g_list_length(views), 1u);
    g_list_free(views);
    EXPECT_EQ(query_count(db, "SELECT COUNT(*) FROM clauses"), 1);
    // The one row left is "Kept": the abandoned clause took its stored draft with it.
    EXPECT_EQ(query_count(db, "SELECT COUNT(*) FROM clause_revisions"), 1);
}

TEST_F(Widgets, AgreeThenDisagreeChangesOneStoredDecisionAndOfflineChangesNothing)
{
    Procedure* procedure = add_procedure("Decide", "bob@localhost");
    Clause* clause = add_committed_clause(procedure, "bob@localhost", "Decide on me", 1700000100);
    ClauseView* view = clause_view_of(window, procedure, clause);
    ClauseRevision* revision = clause->revisions[0];

    click(view->agree_button);
    // Offline the decision is made and stored, and waits in the queue; a change of mind meanwhile
    // goes with the same one item, as the decision is then.
    ASSERT_EQ(revision->decisions_count, 1u);
    // The queue names the decision and doesn't copy its value, so Disagree finds the item already
    // waiting and adds none.
    EXPECT_EQ(get_outbox_count(window->outbox), 1u);
    EXPECT_NE(status_of(view).find(" (not sent)"), std::string::npos) << status_of(view);
    click(view->disagree_button);
    EXPECT_EQ(revision->decisions_count, 1u);
    EXPECT_EQ(get_outbox_count(window->outbox), 1u);
    EXPECT_EQ(send_queue(), 1u);
    EXPECT_EQ(status_of(view).find("(not sent)"), std::string::npos) << status_of(view);

    // From here the same clicks are made in the online state, to show that the decision is changed
    // in place there too.
    set_online_without_connection();
    click(view->agree_button);
    ASSERT_EQ(revision->decisions_count, 1u);
    EXPECT_EQ(revision->decisions[0]->status, DECISION_AGREE);
    // The button of the decision in force goes off and the opposite one stays on, so a repeated
    // click can't store the same decision twice.
    EXPECT_FALSE(is_sensitive(view->agree_button));
    EXPECT_TRUE(is_sensitive(view->disagree_button));
    click(view->disagree_button);
    EXPECT_EQ(revision->decisions_count, 1u);
    EXPECT_EQ(revision->decisions[0]->status, DECISION_DISAGREE);
    EXPECT_TRUE(is_sensitive(view->agree_button));
    EXPECT_FALSE(is_sensitive(view->disagree_button));
    // One row after four clicks: each change of mind updates the decision, never adds another.
    EXPECT_EQ(query_count(db, "SELECT COUNT(*) FROM clause_revision_decisions"), 1);
    EXPECT_EQ(query_count(db, "SELECT COUNT(*) FROM clause_revision_decisions WHERE status = 'DISAGREE' AND "
                              "author = 'alice@localhost'"),
              1);
    // Without a connection the commit waits in the queue too.
    type_text(GTK_WIDGET(view->text_view), " counter");
    click(view->commit_button);
    ASSERT_EQ(clause->revisions_count, 2u);
    // Asked by kind and id together, since ids are counted per table and a decision could have the
    // same number as a revision.
    EXPECT_TRUE(is_record_queued(&window->view_context, OUTBOX_CLAUSE_REVISION, clause->revisions[1]->db_id));
}

TEST_F(Widgets, TheOtherPartysDecisionShowsOnlyOnTheRevisionShown)
{
    // Alice's revisions, on which bob decides.
    Procedure* procedure = add_procedure("Others", "bob@localhost");
    // The revisions are Alice's own, so the decisions that matter here are those of Bob.
    Clause* clause = add_committed_clause(procedure, "alice@localhost", "First", 1700000100);
    ClauseView* view = clause_view_of(window, procedure, clause);
    ClauseRevision* first = clause->revisions[0];
    ClauseRevision* second =
        alloc_clause_revision(0, clause->db_id, 1700000200, to_string("alice@localhost"), REVISION_COMMITTED,
                              to_string("Second"));
    clause_add_revision(clause, second);
    clause_view_add_revision(view, second);
    // The second revision is now the one on view, and the decisions below are given to the view
    // with that in mind.
    clause_view_show_revision(view, second, session_get_account(window->session).bare_jid);

    ClauseRevisionDecision* on_first = alloc_clause_revision_decision(0, 0, 1, to_string("bob@localhost"), DECISION_AGREE);
    clause_revision_add_decision(first, on_first);
    // Kept with the first revision, but the label speaks for the second, on which Bob has said
    // nothing yet. Without comparing the two, the view would show an agreement to the wrong text.
    clause_view_set_others_revision_decision(view, first, on_first);
    EXPECT_STREQ(gtk_label_get_text(view->decision_status_label), "Waiting for bob@localhost");

    ClauseRevisionDecision* on_second =
        alloc_clause_revision_decision(0, 0, 1, to_string("bob@localhost"), DECISION_DISAGREE);
    clause_revision_add_decision(second, on_second);
    // This time the revision is the one shown, so the label changes at once.
    clause_view_set_others_revision_decision(view, second, on_second);
    EXPECT_STREQ(gtk_label_get_text(view->decision_status_label), "bob@localhost disagrees");

    // Choosing the first revision in the menu brings its decision up.
    GtkListBoxRow* row = clause_revision_list_item_find_row(view->revision_select_list_box, first);
    ASSERT_NE(row, nullptr);
    // The signal a click on the row would cause. The decision then comes from the revision itself,
    // where clause_revision_add_decision has put it.
    g_signal_emit_by_name(view->revision_select_list_box, "row-activated", row);
    pump_pending();
    EXPECT_EQ(text_of(view->text_view), "First");
    EXPECT_STREQ(gtk_label_get_text(view->decision_status_label), "bob@localhost agrees");
}

TEST_F(Widgets, AStoredDraftIsShownAgainAfterARestart)
{
    Procedure* procedure = add_procedure("Restart", "bob@localhost");
    Clause* committed = add_committed_clause(procedure, "bob@localhost", "Committed", 1700000100);
    type_text(GTK_WIDGET(clause_view_of(window, procedure, committed)->text_view), " + my edit");
    // The focus-out is what stores the draft, so without it the restart would find only the
    // committed text.
    leave(GTK_WIDGET(clause_view_of(window, procedure, committed)->text_view));
    click(procedure_view_of(window, procedure)->add_clause_button);
    Clause* uncommitted = procedure->clauses[1];
    type_text(GTK_WIDGET(clause_view_of(window, procedure, uncommitted)->text_view), "Only a draft");
    leave(GTK_WIDGET(clause_view_of(window, procedure, uncommitted)->text_view));

    restart();
    ASSERT_EQ(window->procedures.count, 1u);
    // The old pointer is of the window just closed, and the procedure is fetched again from the
    // reloaded list.
    procedure = window->procedures.procedures[0];
    // A loaded procedure has no page until it is opened, so clause_view_of is of use only after
    // this.
    g_signal_emit_by_name(window->procedures_list_box, "row-activated", app_window_get_procedure_row(window, procedure));
    pump_pending();
    ASSERT_EQ(gtk_stack_get_visible_child(window->main_page_stack), GTK_WIDGET(procedure_view_of(window, procedure)));
    ASSERT_EQ(procedure->clauses_count, 2u);
    ClauseView* first = clause_view_of(window, procedure, procedure->clauses[0]);
    // The stored draft is what the reopened clause shows, the revision a row of the list.
    EXPECT_EQ(text_of(first->text_view), "Committed + my edit");
    EXPECT_EQ(list_rows(first->revision_select_list_box), 2);
    ASSERT_NE(clause_revision_list_item_draft_find_row(first->revision_select_list_box), nullptr);
    // Choosing the draft that is already on view must leave its text alone.
    g_signal_emit_by_name(first->revision_select_list_box, "row-activated",
                          clause_revision_list_item_draft_find_row(first->revision_select_list_box));
    pump_pending();
    EXPECT_EQ(text_of(first->text_view), "Committed + my edit");
    EXPECT_STREQ(gtk_label_get_text(first->revision_status_label), "Draft (not committed)");

    ClauseView* second = clause_view_of(window, procedure, procedure->clauses[1]);
    EXPECT_EQ(text_of(second->text_view), "Only a draft");
    EXPECT_STREQ(gtk_label_get_text(second->revision_status_label), "Draft (not committed)");
    // This clause was never committed, yet after a reload its stored draft has a row and is the
    // selected one.
    EXPECT_EQ(selected_revision_label(second), "Draft (not committed)");

    // Typing on after the restart changes the same stored draft, not a second one.
    type_text(GTK_WIDGET(second->text_view), "!");
    leave(GTK_WIDGET(second->text_view));
    // One draft for each of the two clauses. A third would mean that the view had lost track of
    // the stored record over the restart.
    EXPECT_EQ(query_count(db, "SELECT COUNT(*) FROM clause_revisions WHERE status = 'DRAFT'"), 2);
    EXPECT_EQ(query_count(db, "SELECT COUNT(*) FROM clause_revisions WHERE text = 'Only a draft!'"), 1);
}

TEST_F(Widgets, StoringTheDraftBeforeARevisionArrivesKeepsTheTyping)
{
    Procedure* procedure = add_procedure("Arrival", "bob@localhost");
    Clause* clause = add_committed_clause(procedure, "bob@localhost", "One", 1700000100);
    ClauseView* view = clause_view_of(window, procedure, clause);
    type_text(GTK_WIDGET(view->text_view), " typed");
    // What the window does with a received revision: store the typing, then show the revision.
    ClauseRevision* received =
        alloc_clause_revision(0, clause->db_id, 1700000300, to_string("bob@localhost"), REVISION_COMMITTED,
                              to_string("Two"));
    clause_add_revision(clause, received);
    clause_view_add_revision(view, received);
    // Has to come before the showing, which replaces the text in the view: the typing would be
    // gone by then.
    clause_view_store_draft(view);
    clause_view_show_revision(view, received, session_get_account(window->session).bare_jid);
    pump_pending();
    EXPECT_EQ(text_of(view->text_view), "Two");
    ASSERT_NE(clause->draft, nullptr);
    // The draft keeps the text it grew from, "One" with " typed" behind it, and takes nothing from
    // the revision that arrived.
    EXPECT_EQ(std::string(clause->draft->text.data, clause->draft->text.size), "One typed");
    GtkListBoxRow* draft_row = clause_revision_list_item_draft_find_row(view->revision_select_list_box);
    ASSERT_NE(draft_row, nullptr);
    // The way back to the typing is the draft's row in the list.
    g_signal_emit_by_name(view->revision_select_list_box, "row-activated", draft_row);
    pump_pending();
    EXPECT_EQ(text_of(view->text_view), "One typed");
}

// ---- Chat pages ----------------------------------------------------------------------------------

TEST_F(Widgets, ClauseChatShowsMessagesAsPlainTextUnderTheAuthorsName)
{
    Procedure* procedure = add_procedure("Chat", "bob@localhost");
    Clause* clause = add_committed_clause(procedure, "bob@localhost", "Talk about me", 1700000100);
    // Works only because add_committed_clause has enabled the chat.
    click(clause_view_of(window, procedure, clause)->chat_button);
    ClauseChatPage* page = clause_chat_of(window, procedure, clause);
    EXPECT_EQ(gtk_stack_get_visible_child(procedure_view_of(window, procedure)->stack), GTK_WIDGET(page));

    type_text(GTK_WIDGET(page->chat_entry), "  \t ");
    // Blanks alone can't be sent, though they are kept when something follows: the message below
    // still begins with them.
    EXPECT_FALSE(is_sensitive(page->send_button));
    type_text(GTK_WIDGET(page->chat_entry), "hi");
    EXPECT_TRUE(is_sensitive(page->send_button));

    click(page->send_button);
    // Offline the message is stored and waits in the queue, marked until it goes.
    EXPECT_EQ(clause->messages_count, 1u);
    EXPECT_EQ(get_entry_text(GTK_WIDGET(page->chat_entry)), "");
    // The author, a colon and a space, then the message untrimmed. The mark at the end belongs to
    // the display and goes with the queue, while the stored message is left alone.
    EXPECT_EQ(get_chat_text(page->chat_text_view), "alice@localhost:   \t hi (not sent)");
    EXPECT_EQ(send_queue(), 1u);
    EXPECT_EQ(get_chat_text(page->chat_text_view), "alice@localhost:   \t hi");

    set_online_without_connection();
    // Off because sending has emptied the entry; being online doesn't change that.
    EXPECT_FALSE(is_sensitive(page->send_button));
    // Characters that mean something in Pango markup must appear as typed, neither read as tags
    // nor escaped.
    type_text(GTK_WIDGET(page->chat_entry), "<b>not bold</b> & more");
    type_text(GTK_WIDGET(page->chat_entry), "\n");  // Enter sends through the default button
    // The activation may come a little after the key, so the test waits for the message and
    // doesn't expect it at once.
    EXPECT_TRUE(pump_until([&] { return clause->messages_count == 2; }));  // Enter sends through the default
    EXPECT_EQ(clause->messages_count, 2u);
    // Online without a connection, the message still went to the queue.
    EXPECT_EQ(send_queue(), 1u);
    EXPECT_EQ(get_chat_text(page->chat_text_view), "alice@localhost:   \t hi\nalice@localhost: <b>not bold</b> & more");
    EXPECT_EQ(query_count(db, "SELECT COUNT(*) FROM clause_messages WHERE author = 'alice@localhost'"), 2);

    // The author is in bold, the text is not.
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(page->chat_text_view);
    auto weight_at = [&](int offset) {
        GtkTextIter iter;
        gtk_text_buffer_get_iter_at_offset(buffer, &iter, offset);
        int weight = PANGO_WEIGHT_NORMAL;
        // The tags come in ascending priority, so the last one that sets a weight is the one in
        // effect.
        GSList* tags = gtk_text_iter_get_tags(&iter);
        for (GSList* tag = tags; tag; tag = tag->next) {
            gboolean set = FALSE;
            int tag_weight = 0;
            // Each tag has a weight to read, even one that leaves it alone; "weight-set" tells
            // whether it counts.
            g_object_get(tag->data, "weight-set", &set, "weight", &tag_weight, nullptr);
            if (set) weight = tag_weight;
        }
        // Frees the list only; the tags belong to the buffer.
        g_slist_free(tags);
        return weight;
    };
    std::string shown = text_of(page->chat_text_view);
    // find gives a position in bytes and the buffer counts characters, so the bytes before the
    // line are converted.
    int second_line = (int)g_utf8_strlen(shown.c_str(), (gssize)shown.find("alice@localhost: <b>"));
    EXPECT_EQ(weight_at(second_line), PANGO_WEIGHT_BOLD);
    // "alice@localhost: " takes 17 characters, so 20 further on is the "n" of "not", inside the
    // message. The typed <b> before it must not have made it bold.
    EXPECT_EQ(weight_at(second_line + 20), PANGO_WEIGHT_NORMAL);

    click(page->close_button);
    EXPECT_EQ(gtk_stack_get_visible_child(procedure_view_of(window, procedure)->stack), GTK_WIDGET(procedure_view_of(window, procedure)->main_box));

    // A restart shows the same conversation.
    restart();
    // Opens the procedure, as its chat page isn't made on loading.
    app_window_show_procedure(window, window->procedures.procedures[0]);
    Clause* reloaded = window->procedures.procedures[0]->clauses[0];
    EXPECT_EQ(get_chat_text(clause_chat_of(window, window->procedures.procedures[0], reloaded)->chat_text_view), "alice@localhost:   \t hi\nalice@localhost: <b>not bold</b> & more");
}

TEST_F(Widgets, ContactChatAndRowsShowTheBareJidAndPresence)
{
    app_window_create_new_contact(window, to_string("bob@localhost"), to_string("unavailable"));
    ASSERT_EQ(window->contacts.count, 1u);
    Contact* contact = window->contacts.contacts[0];
    ContactListItem* item = contact_item_of(window, contact);
    EXPECT_STREQ(gtk_label_get_text(item->name_label), "bob@localhost");
    struct Case {
        const char* status;
        const char* icon;
        bool warns;
    } cases[] = {
        {"unavailable", "user-offline-symbolic", false},
        {"available", "user-available-symbolic", false},
        {"away", "user-available-symbolic", true},
        {"unavailable", "user-offline-symbolic", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // The warning of an earlier case would otherwise be found again in a case that should give
        // none.
        clear_console();
        contact_list_item_set_status(item, to_string(c.status));
        EXPECT_STREQ(gtk_label_get_text(item->status_label), c.status);
        const gchar* icon = nullptr;
        // The name belongs to the image and isn't freed here.
        gtk_image_get_icon_name(item->icon_image, &icon, nullptr);
        EXPECT_STREQ(icon, c.icon);
        std::string warning = std::string("Warning: Unsupported contact list item status '") + c.status + "' was set given.\n";
        // Compares both ways: the warning must appear for "away" and must be absent for the known
        // statuses. "away" is still shown as text, with the icon of an available contact.
        EXPECT_EQ(console_text().find(warning) != std::string::npos, c.warns);
    }

    ContactChatPage* page = contact_chat_of(window, contact);
    // The list box signals rows, and the item is the content of its row, hence the parent.
    g_signal_emit_by_name(window->contacts_list_box, "row-activated",
                          gtk_widget_get_parent(GTK_WIDGET(contact_item_of(window, contact))));
    pump_pending();
    ASSERT_EQ(gtk_stack_get_visible_child(window->main_page_stack), GTK_WIDGET(page));
    set_online_without_connection();
    type_text(GTK_WIDGET(page->chat_entry), "hello \"bob\"");
    click(page->send_button);
    // Without a connection a contact's message is kept and marked just as in a clause's chat.
    EXPECT_EQ(get_chat_text(page->chat_text_view), "alice@localhost: hello \"bob\" (not sent)");
    EXPECT_EQ(contact->messages_count, 1u);
    click(page->close_button);
    // Closing the chat returns to the page for a new procedure, the window's page when nothing is
    // open.
    EXPECT_EQ(gtk_stack_get_visible_child(window->main_page_stack), GTK_WIDGET(window->procedure_creation_page));

    // A list without rows must give null and not fail on its missing first row.
    EXPECT_EQ(clause_revision_list_item_find_row(GTK_LIST_BOX(gtk_list_box_new()), nullptr), nullptr);
}

// ---- Deleting a procedure ------------------------------------------------------------------------

TEST_F(Widgets, DeletingAProcedureAsksFirst)
{
    // The title has characters special to markup and to SQL, so the question below shows whether
    // it is passed on as plain text.
    Procedure* procedure = add_procedure("Lease <'&'>", "bob@localhost");
    add_committed_clause(procedure, "bob@localhost", "Term", 1700000100);
    ProcedureView* view = procedure_view_of(window, procedure);
    click(view->delete_button);
    ASSERT_NE(view->delete_dialog, nullptr);
    char* text = nullptr;
    // Hands out a copy of the text, which the test frees below.
    g_object_get(view->delete_dialog, "text", &text, nullptr);
    EXPECT_STREQ(text, "Delete the procedure \u201cLease <'&'>\u201d with bob@localhost? Its clauses, revisions and "
                       "chats are deleted from this computer.");
    g_free(text);
    // Tied to the window, so the dialog stays above the one it asks about.
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(view->delete_dialog)), GTK_WINDOW(window));

    // Refusing closes the dialog and clears the view's pointer to it, so a second click can open a
    // new one. Neither the list nor the store changes.
    gtk_dialog_response(GTK_DIALOG(view->delete_dialog), GTK_RESPONSE_CANCEL);
    pump_pending();
    EXPECT_EQ(view->delete_dialog, nullptr);
    EXPECT_EQ(window->procedures.count, 1u);
    EXPECT_EQ(query_count(db, "SELECT COUNT(*) FROM procedures"), 1);

    click(view->delete_button);
    // After this the procedure and its view are gone, so the checks below go through the window
    // and the database only.
    gtk_dialog_response(GTK_DIALOG(view->delete_dialog), GTK_RESPONSE_ACCEPT);
    pump_pending();
    EXPECT_EQ(window->procedures.count, 0u);
    EXPECT_EQ(list_rows(window->procedures_list_box), 0);
    EXPECT_EQ(query_count(db, "SELECT COUNT(*) FROM procedures"), 0);
    // The revisions go with the procedure, though only the procedure was named in the deletion.
    EXPECT_EQ(query_count(db, "SELECT COUNT(*) FROM clause_revisions"), 0);
}

// A loaded procedure gets its page only when opened; what arrives for it before is stored and shown
// on the page once it is made.
TEST_F(Widgets, EventsForALoadedProcedureNotOpenedYetAreKeptAndShownWhenOpened)
{
    Procedure* procedure = add_procedure("Lazy", "bob@localhost");
    add_committed_clause(procedure, "alice@localhost", "First", 1700000100);
    // Kept before the restart, since the events below name the procedure by its time and the old
    // record can't be asked any more.
    s64 procedure_time = procedure->time;
    restart();
    procedure = window->procedures.procedures[0];
    // The row is there and the page is not: this is the state the test is about.
    ASSERT_EQ(procedure_view_of(window, procedure), nullptr);
    ASSERT_NE(app_window_get_procedure_row(window, procedure), nullptr);

    // Zeroed, so that fields not set here are null or 0. The strings are allocated because
    // dealloc_xmpp_event releases them with the event.
    XMPPClauseRevision* revision = (XMPPClauseRevision*)calloc(1, sizeof(XMPPClauseRevision));
    revision->text = alloc_string("Counter");
    revision->procedure_initiator = alloc_string("alice@localhost");
    revision->clause_initiator = alloc_string("alice@localhost");
    revision->revision_author = alloc_string("bob@localhost");
    // An event carries no database ids. The procedure is found by its initiator and time and the
    // clause by its own, so these must equal what was stored: Alice with this time, and Alice with
    // 1700000100.
    revision->procedure_time = procedure_time;
    revision->clause_time = 1700000100;
    revision->revision_time = 1700000200;
    app_window_handle_xmpp_event(window, XMPP_EVENT_CLAUSE_REVISION, revision);
    // The test made the event and releases it, so the window must have copied what it keeps.
    dealloc_xmpp_event(XMPP_EVENT_CLAUSE_REVISION, revision);

    XMPPClauseMessage* message = (XMPPClauseMessage*)calloc(1, sizeof(XMPPClauseMessage));
    message->text = alloc_string("see the counter");
    message->procedure_initiator = alloc_string("alice@localhost");
    message->clause_initiator = alloc_string("alice@localhost");
    message->message_author = alloc_string("bob@localhost");
    message->procedure_time = procedure_time;
    message->clause_time = 1700000100;
    message->message_time = 1700000300;
    app_window_handle_xmpp_event(window, XMPP_EVENT_CLAUSE_MESSAGE, message);
    dealloc_xmpp_event(XMPP_EVENT_CLAUSE_MESSAGE, message);

    Clause* clause = procedure->clauses[0];
    // The event reached the record in memory although there was no view to show it.
    ASSERT_EQ(clause->revisions_count, 2u);
    EXPECT_NE(clause->revisions[1]->db_id, 0u) << "stored at once";
    ASSERT_EQ(clause->messages_count, 1u);

    // Opening builds the page from the records, which by now include what arrived before.
    g_signal_emit_by_name(window->procedures_list_box, "row-activated", app_window_get_procedure_row(window, procedure));
    pump_pending();
    ASSERT_NE(procedure_view_of(window, procedure), nullptr);
    EXPECT_EQ(gtk_stack_get_visible_child(window->main_page_stack), GTK_WIDGET(procedure_view_of(window, procedure)));
    // Of the two revisions, the one that came last is on view, and the list offers both.
    EXPECT_EQ(text_of(clause_view_of(window, procedure, clause)->text_view), "Counter");
    EXPECT_EQ(list_rows(clause_view_of(window, procedure, clause)->revision_select_list_box), 2);
    EXPECT_EQ(get_chat_text(clause_chat_of(window, procedure, clause)->chat_text_view), "bob@localhost: see the counter");
}
