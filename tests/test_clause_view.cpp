// The clause view as two users meet it: alice and bob in real windows through a real server, driven
// through the view's widgets; and the labels of who made a step and when.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "base/tessel.h"
#include "gui_harness.h"
#include "ui/change_review_row.h"
#include "ui/clause_revision_list_item.h"
#include "ui/clause_view.h"
#include "ui/diff_render.h"
#include "ui/procedure_creation_page.h"
#include "ui/procedure_view.h"
#include "ui/revision_label.h"
#include "xmpp/xmpp.h"

// Copies exactly size bytes, so the text need not end in a zero byte, and the result stays valid
// after the window frees or replaces the String it came from.
static std::string str(String s)
{
    return std::string(s.data, s.size);
}

// Takes over a string that GLib or GTK allocated for the caller: copies it, then frees it with
// g_free. Pass it no string that a widget still owns, such as the one gtk_label_get_text returns.
static std::string take(char* text)
{
    // A null becomes "", so a missing tooltip can be compared like an empty one; g_free accepts
    // null too.
    std::string result = text ? text : "";
    g_free(text);
    return result;
}

// ---- Labels of who and when ---------------------------------------------------------------------

// Calendar days, not spans of 24 hours: a step 47 minutes before 00:30 was made yesterday.
TEST(RevisionLabel, NamesThePersonAndTheTimeInTheReadersCalendar)
{
    // The expected labels below are written in UTC, so the zone is fixed before the first one is
    // formatted. It stays set for the tests that run later in the same process.
    setenv("TZ", "UTC", 1);
    tzset();
    g_setenv("TZ", "UTC", TRUE);
    ContactStack contacts = alloc_contact_stack(2);
    contact_stack_push(&contacts, alloc_contact(1, 1, to_string("bob@localhost"), to_string("online"),
                                                to_string("both"), to_string("Bob"), true));
    // The reader's own JID: a step whose author equals it is labelled "You". Other authors get
    // their roster name, or the bare JID when the contacts hold none, as with carol.
    const String own = to_string("alice@localhost");
    const s64 midnight = 1699920000;  // 2023-11-14 00:00:00 UTC
    // The day decides, not the distance. The third case lies 37 h 48 min back (09:12 on the 13th,
    // seen at 23:00 on the 14th) and reads "yesterday"; the fourth lies just 24 h 31 min back
    // (23:59 on the 12th, seen at 00:30 on the 14th) and gets its date.
    struct Case {
        const char* author;
        s64 time;
        s64 now;
        const char* label;
    } cases[] = {
        {"alice@localhost", midnight + 14 * 3600 + 180, midnight + 15 * 3600, "You, 14:03"},
        {"bob@localhost", midnight - 3600 + 720, midnight + 1800, "Bob, yesterday 23:12"},
        {"bob@localhost", midnight - 86400 + 9 * 3600 + 720, midnight + 23 * 3600, "Bob, yesterday 09:12"},
        {"bob@localhost", midnight - 86400 - 60, midnight + 1800, "Bob, 2023-11-12 23:59"},
        {"carol@localhost", midnight + 2 * 86400, midnight, "carol@localhost, 2023-11-16 00:00"},  // clock ahead
        {"bob@localhost", INT64_MAX, midnight, "Bob, 9223372036854775807"},  // past GDateTime's years
    };
    for (const Case& c : cases) {
        // Names the case in a failure message, as all cases share one expectation line.
        SCOPED_TRACE(c.label);
        EXPECT_EQ(take(format_step_label(&contacts, to_string(c.author), own, c.time, c.now)), c.label);
    }
    // The id keeps the raw JID and the raw seconds, with no roster name and no time zone, so it
    // reads the same for every reader.
    EXPECT_EQ(take(format_step_id(to_string("bob@localhost"), 1700000100)), "bob@localhost:1700000100");
    dealloc_contact_stack(&contacts);
}

// ---- Two windows ---------------------------------------------------------------------------------

// Steps at noon of today, a second apart: labels read "You, 12:00" whatever the hour of the run.
static s64 noon_clock()
{
    // Kept between calls, so all windows and tests in the process draw from one series and no two
    // readings of this clock are equal.
    static s64 time = 0;
    if (time == 0) {
        GDateTime* now = g_date_time_new_now_local();
        // Built from the local date, because the labels are formatted in local time as well; noon
        // in UTC could read as another hour or day.
        GDateTime* noon = g_date_time_new_local(g_date_time_get_year(now), g_date_time_get_month(now),
                                                g_date_time_get_day_of_month(now), 12, 0, 0);
        time = g_date_time_to_unix(noon);
        g_date_time_unref(noon);
        g_date_time_unref(now);
    }
    // Returns the value from before the increment: the first call gives 12:00:00, the next
    // 12:00:01. After 60 calls the minute becomes 12:01, so expected labels are best built from a
    // revision's own time with hhmm.
    return time++;
}

// Formats a time as the step labels show it for today, hours and minutes in the local zone,
// without the name in front.
static std::string hhmm(s64 time)
{
    GDateTime* when = g_date_time_new_from_unix_local(time);
    std::string text = take(g_date_time_format(when, "%H:%M"));
    g_date_time_unref(when);
    return text;
}

// Adds to what the view already holds: " ALICE-EDIT" typed into "Rent is 1000 euros." leaves both.
// The view is left focused, so to the window the user is still typing until leave_text is called.
static void type_into(GtkTextView* view, const std::string& text)
{
    gtk_widget_grab_focus(GTK_WIDGET(view));
    send_focus_change(GTK_WIDGET(view), true);
    insert_text_view_text(GTK_WIDGET(view), text.c_str());
}

// The focus comes before the emptying. A long text that is shown cut is loaded whole when its view
// takes the focus, and the buffer must be cleared after that, not before.
static void replace_text(GtkTextView* view, const std::string& text)
{
    gtk_widget_grab_focus(GTK_WIDGET(view));
    send_focus_change(GTK_WIDGET(view), true);
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(view), "", 0);
    insert_text_view_text(GTK_WIDGET(view), text.c_str());
}

// Ends the typing as far as the view can tell, which is when a test expects the text to be stored
// as a draft. It sends the event alone; a test that needs the focus elsewhere grabs another widget
// itself.
static void leave_text(GtkTextView* view)
{
    send_focus_change(GTK_WIDGET(view), false);
}

// Returns the first procedure with this title, or null while it has not arrived, which lets
// pump_until poll it. The windows are shared by the whole suite, so each test needs a title of its
// own. The pointer belongs to the window and must be looked up again after a restart.
static Procedure* find_procedure(AppWindow* window, const char* title)
{
    for (u32 i = 0; i < window->procedures.count; i++)
        if (str(window->procedures.procedures[i]->title) == title) return window->procedures.procedures[i];
    return nullptr;
}

// Emits the signal that a click on the row would cause, then lets the main loop run, so the page
// is open when this returns. The procedure must already have its row in the list.
static void open_procedure(AppWindow* window, Procedure* procedure)
{
    g_signal_emit_by_name(window->procedures_list_box, "row-activated", app_window_get_procedure_row(window, procedure));
    pump_pending();
}

// The label keeps ownership of the returned text, so it is copied here and not freed. Pango markup
// is left out of it.
static std::string label_of(GtkLabel* label)
{
    return gtk_label_get_text(label);
}

// GTK hands out a fresh copy of the tooltip, which take frees; a widget without a tooltip gives
// "".
static std::string tooltip_of(GtkWidget* widget)
{
    return take(gtk_widget_get_tooltip_text(widget));
}

// A hidden image answers "(hidden)" even if an icon name is set on it, so a comparison with a name
// also proves that the icon can be seen. The name stays owned by the image.
static std::string icon_of(GtkImage* image)
{
    const gchar* name = nullptr;
    if (!gtk_widget_get_visible(GTK_WIDGET(image))) return "(hidden)";
    gtk_image_get_icon_name(image, &name, nullptr);
    return name ? name : "";
}

// The item is the child inside the GtkListBoxRow, not the row itself. Null means the revision has
// no row; tests that read a field straight from the result rely on the revision being listed.
static ClauseRevisionListItem* row_item(ClauseView* view, ClauseRevision* revision)
{
    GtkListBoxRow* row = clause_revision_list_item_find_row(view->revision_select_list_box, revision);
    return row ? TESSEL_CLAUSE_REVISION_LIST_ITEM(gtk_bin_get_child(GTK_BIN(row))) : nullptr;
}

// Answers "(no row)" in place of following a null item, so a missing row shows up as a readable
// mismatch.
static std::string row_state(ClauseView* view, ClauseRevision* revision)
{
    ClauseRevisionListItem* item = row_item(view, revision);
    return item ? label_of(item->state_label) : "(no row)";
}

// The view for marked text may not exist yet, so it is checked before the stack. Call this before
// tagged_runs, which uses changes_view without a check.
static bool is_changes_shown(ClauseView* view)
{
    return view->changes_view && gtk_stack_get_visible_child(view->text_stack) == GTK_WIDGET(view->changes_scrolled_window);
}

// The runs of the marked text that carry a tag, in order.
static std::vector<std::string> tagged_runs(ClauseView* view, const char* tag_name)
{
    std::vector<std::string> runs;
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(view->changes_view);
    // The name must be one that the buffer's table knows: for a null tag, forward_to_tag_toggle
    // would stop at the toggles of any tag.
    GtkTextTag* tag = gtk_text_tag_table_lookup(gtk_text_buffer_get_tag_table(buffer), tag_name);
    GtkTextIter iter;
    gtk_text_buffer_get_start_iter(buffer, &iter);
    while (!gtk_text_iter_is_end(&iter)) {
        // Outside a run, this jumps to the next toggle, which is where a run starts; when there is
        // none, the walk is over. At the very start of the text a run may already be open, hence
        // the has_tag test first.
        if (!gtk_text_iter_has_tag(&iter, tag) && !gtk_text_iter_forward_to_tag_toggle(&iter, tag)) break;
        GtkTextIter end = iter;
        // Moves to where the tag ends, or to the end of the buffer if the run reaches that far,
        // which also ends the loop. Neighbouring pieces under one tag come out as one run:
        // "cheque" and "transfer" give "chequetransfer".
        gtk_text_iter_forward_to_tag_toggle(&end, tag);
        runs.push_back(take(gtk_text_iter_get_text(&iter, &end)));
        iter = end;
    }
    return runs;
}

// Alice and bob, contacts both ways; alice calls bob "Bob" in her roster, bob keeps alice's JID.
class ClauseViewWindows : public testing::Test {
protected:
    // Shared by all tests of the suite, so what one test leaves behind (procedures, a window size,
    // a draft) is there for the next. The databases live longer than a window: the restart test
    // closes alice's window and opens a new one on the same alice_db.
    static sqlite3* alice_db;
    static sqlite3* bob_db;
    static AppWindow* alice;
    static AppWindow* bob;

    static void SetUpTestSuite()
    {
        harness_init();
        // Set before the windows open, so the steps they make carry the times of noon_clock and
        // not those of the real clock.
        posix_clock = noon_clock;
        alice_db = open_user_db("alice");
        bob_db = open_user_db("bob");
        alice = open_user_window("alice", alice_db);
        bob = open_user_window("bob", bob_db);
        ASSERT_TRUE(make_mutual_contacts(alice, bob));
        // The name is set on alice's side alone, so the same step reads "Bob" in her window while
        // bob's window shows "alice@localhost". The tests rely on this difference to tell the two
        // readers apart.
        send_from_window(alice, STANZA_ROSTER_SET, to_string("bob@localhost"), to_string("Bob"));
        // The new name has to come back through the server before any label is built from it; a
        // test starting earlier could still read the JID.
        ASSERT_TRUE(pump_until([&] {
            return str(get_contact_display_name(&alice->contacts, to_string("bob@localhost"))) == "Bob";
        }, 20));
    }

    void SetUp() override
    {
        // A failed assertion in SetUp keeps the test body from running, so without a server the
        // tests stop here with a hint and do not run into timeouts.
        ASSERT_TRUE(have_test_server()) << "run through tests/with_prosody.sh";
        // Both are still null if the suite's setup stopped before it opened the windows.
        ASSERT_TRUE(alice && bob);
    }

    // A procedure alice begins with bob, open in both windows.
    void begin(const char* title, Procedure** mine, Procedure** theirs)
    {
        // The results come back through pointers because gtest's ASSERT macros need a function
        // that returns void.
        ProcedureCreationPage* creation = alice->procedure_creation_page;
        set_entry_text(GTK_WIDGET(creation->title_entry), title);
        set_entry_text(GTK_WIDGET(creation->contractor_entry), "bob@localhost");
        ASSERT_TRUE(click_button(GTK_WIDGET(creation->begin_button)));
        *mine = find_procedure(alice, title);
        ASSERT_NE(*mine, nullptr);
        // Alice has her copy as soon as the click is handled; bob's is a separate object that
        // arrives over the server, so it has to be waited for.
        ASSERT_TRUE(pump_until([&] { return find_procedure(bob, title) != nullptr; }, 20));
        *theirs = find_procedure(bob, title);
        open_procedure(bob, *theirs);
        open_procedure(alice, *mine);
    }

    // Alice adds a clause with its first revision; bob has it once it arrived.
    void add_clause(Procedure* mine, Procedure* theirs, const std::string& text, Clause** alices, Clause** bobs)
    {
        // Taken before the click, so it is also the index of the clause to come: with one clause
        // already there it is 1, and theirs->clauses[1] is the new one.
        u32 before = theirs->clauses_count;
        ASSERT_TRUE(click_button(GTK_WIDGET(procedure_view_of(alice, mine)->add_clause_button)));
        *alices = mine->clauses[mine->clauses_count - 1];
        // Looked up after the click, since the clause and its view do not exist before it.
        ClauseView* view = clause_view_of(alice, mine, *alices);
        type_into(view->text_view, text);
        ASSERT_TRUE(click_button(GTK_WIDGET(view->commit_button)));
        // The count is compared first, so clauses[before] is not read until it exists. Waiting for
        // the revision as well matters, as the clause and its text need not appear at the same
        // moment.
        ASSERT_TRUE(pump_until([&] {
            return theirs->clauses_count == before + 1 && theirs->clauses[before]->revisions_count == 1;
        }, 20));
        *bobs = theirs->clauses[before];
    }

    // Commits text as the whole of a new revision, replacing what the editor shows. It does not
    // wait for the other window; the caller pumps until the revision has arrived there.
    static void commit(ClauseView* view, const std::string& text)
    {
        replace_text(view->text_view, text);
        ASSERT_TRUE(click_button(GTK_WIDGET(view->commit_button)));
    }
};
// Static storage starts as null, which is what the check in SetUp relies on.
sqlite3* ClauseViewWindows::alice_db;
sqlite3* ClauseViewWindows::bob_db;
AppWindow* ClauseViewWindows::alice;
AppWindow* ClauseViewWindows::bob;

TEST_F(ClauseViewWindows, RevisionsAndDecisionsNameWhoInEachWindowWithTheStateOfEach)
{
    Procedure *mine, *theirs;
    begin("Labels", &mine, &theirs);
    ASSERT_TRUE(click_button(GTK_WIDGET(procedure_view_of(alice, mine)->add_clause_button)));
    Clause* alices = mine->clauses[0];
    ClauseView* a = clause_view_of(alice, mine, alices);
    // The spaces around the word are part of the label's text, so they belong in each comparison
    // with state_label. The rows of the revision list use plain words without them.
    EXPECT_EQ(label_of(a->state_label), " Empty ");
    type_into(a->text_view, "Rent is due on the 5th.");
    EXPECT_EQ(label_of(a->state_label), " Draft ");
    // Ctrl+Enter commits, as Commit does.
    press_key(GTK_WIDGET(a->text_view), GDK_KEY_Return, GDK_CONTROL_MASK);
    // The author's own revision is there at once; bob's copy needs the round trip through the
    // server below.
    ASSERT_EQ(alices->revisions_count, 1u);
    ASSERT_TRUE(pump_until([&] { return theirs->clauses_count == 1 && theirs->clauses[0]->revisions_count == 1; }, 20));
    Clause* bobs = theirs->clauses[0];
    ClauseView* b = clause_view_of(bob, theirs, bobs);
    ClauseRevision* first = alices->revisions[0];
    // Read from the revision itself, because the clock moves with each step and its minute may
    // have changed since noon.
    const std::string at = hhmm(first->time);
    const std::string id = "alice@localhost:" + std::to_string(first->time);

    // Who and when, in each reader's terms; the full id in the tooltip, the same in the list.
    EXPECT_EQ(label_of(a->revision_status_label), "You, " + at);
    EXPECT_EQ(tooltip_of(GTK_WIDGET(a->revision_status_label)), id);
    EXPECT_EQ(label_of(b->revision_status_label), "alice@localhost, " + at);
    EXPECT_EQ(tooltip_of(GTK_WIDGET(b->revision_status_label)), id);
    EXPECT_EQ(label_of(row_item(b, bobs->revisions[0])->label), "alice@localhost, " + at);
    EXPECT_EQ(tooltip_of(GTK_WIDGET(row_item(b, bobs->revisions[0])->label)), id);
    // One undecided revision reads differently on each side: its author waits, the other party is
    // to decide. The state label and the list row follow the same split.
    EXPECT_EQ(label_of(a->decision_status_label), "Waiting for Bob");
    EXPECT_EQ(label_of(b->decision_status_label), "Waiting for you");
    EXPECT_EQ(label_of(a->state_label), " Waiting ");
    EXPECT_EQ(label_of(b->state_label), " To decide ");
    EXPECT_EQ(row_state(a, first), "waiting");
    EXPECT_EQ(row_state(b, bobs->revisions[0]), "to decide");

    // Bob agrees: each window names the one who decided, with an icon beside the words.
    ASSERT_TRUE(click_button(GTK_WIDGET(b->agree_button)));
    // The one who decides sees the result at once. The other window learns of it from the server,
    // so its label is waited for, and the icon and states are read after that.
    EXPECT_EQ(label_of(b->decision_status_label), "You agree");
    EXPECT_EQ(icon_of(b->decision_icon), "emblem-ok-symbolic");
    ASSERT_TRUE(pump_until([&] { return label_of(a->decision_status_label) == "Bob agrees"; }, 20));
    EXPECT_EQ(icon_of(a->decision_icon), "emblem-ok-symbolic");
    EXPECT_EQ(label_of(a->state_label), " Agreed ");
    EXPECT_EQ(label_of(b->state_label), " Agreed ");
    EXPECT_EQ(row_state(a, first), "agreed");

    // Bob's counter supersedes it; alice disagrees with the counter.
    commit(b, "Rent is due on the 1st.");
    ASSERT_TRUE(pump_until([&] { return alices->revisions_count == 2; }, 20));
    ClauseRevision* counter = alices->revisions[1];
    EXPECT_EQ(label_of(a->revision_status_label), "Bob, " + hhmm(counter->time));
    EXPECT_EQ(label_of(b->revision_status_label), "You, " + hhmm(counter->time));
    // The earlier agreement stays on the first revision, now marked as superseded. It does not
    // carry over to the counter, so the clause as a whole goes back to waiting for a decision.
    EXPECT_EQ(row_state(a, first), "agreed, superseded");
    EXPECT_EQ(row_state(a, counter), "to decide");
    EXPECT_EQ(label_of(a->state_label), " To decide ");
    ASSERT_TRUE(click_button(GTK_WIDGET(a->disagree_button)));
    EXPECT_EQ(label_of(a->decision_status_label), "You disagree");
    EXPECT_EQ(icon_of(a->decision_icon), "dialog-error-symbolic");
    // Bob has no roster name for alice, so his window names her by JID here as well.
    ASSERT_TRUE(pump_until([&] { return label_of(b->decision_status_label) == "alice@localhost disagrees"; }, 20));
    EXPECT_EQ(label_of(b->state_label), " Disagreed ");
    EXPECT_EQ(label_of(a->state_label), " Disagreed ");

    // Every icon-only button says what it does, to the eye and to a screen reader.
    for (GtkWidget* button : {GTK_WIDGET(a->agree_button), GTK_WIDGET(a->disagree_button), GTK_WIDGET(a->chat_button),
                              GTK_WIDGET(a->revision_select_menu_button),
                              GTK_WIDGET(row_item(a, first)->compare_button)}) {
        EXPECT_FALSE(tooltip_of(button).empty());
        EXPECT_STRNE(atk_object_get_name(gtk_widget_get_accessible(button)), "");
    }
}

TEST_F(ClauseViewWindows, ARevisionArrivingWhileTheUserTypesLeavesTheTextAndOffersTheirs)
{
    Procedure *mine, *theirs;
    begin("Concurrent", &mine, &theirs);
    Clause *alices, *bobs;
    add_clause(mine, theirs, "Rent is 1000 euros.", &alices, &bobs);
    ClauseView* a = clause_view_of(alice, mine, alices);
    ClauseView* b = clause_view_of(bob, theirs, bobs);
    // Alice's whole text after typing: the committed sentence followed by her addition.
    const std::string typed = "Rent is 1000 euros. ALICE-EDIT";

    // Alice types; bob commits meanwhile: alice's text stays, stored as her draft, and the bar says so.
    type_into(a->text_view, " ALICE-EDIT");
    commit(b, "Rent is 900 euros.");
    // The arrival is seen in the model first; the checks after it then show that the editor was
    // left alone although the clause has a newer revision.
    ASSERT_TRUE(pump_until([&] { return alices->revisions_count == 2; }, 20));
    EXPECT_EQ(get_text_view_text(GTK_WIDGET(a->text_view)), typed);
    ASSERT_TRUE(gtk_widget_get_visible(GTK_WIDGET(a->incoming_bar)));
    EXPECT_EQ(label_of(a->incoming_label), "Bob committed a new revision");
    // Alice has not left the text, so it is bob's revision arriving that must have stored her
    // typing as a draft.
    ASSERT_NE(alices->draft, nullptr);
    EXPECT_EQ(str(alices->draft->text), typed);
    // Asks the database itself, not the object in memory, and filters by the text so that a draft
    // of another clause would not count.
    EXPECT_EQ(query_count(alice_db, "SELECT COUNT(*) FROM clause_revisions WHERE status = 'DRAFT' AND "
                                    "text = 'Rent is 1000 euros. ALICE-EDIT'"),
              1);
    EXPECT_EQ(label_of(a->state_label), " Draft ");

    // Compare marks what theirs changes in her text; the editor keeps her text.
    ASSERT_TRUE(click_button(GTK_WIDGET(a->compare_theirs_button)));
    ASSERT_TRUE(is_changes_shown(a));
    EXPECT_EQ(tagged_runs(a, DIFF_INSERTED_TAG).empty(), false);
    // The comparison runs from her text to his, so what he lacks is marked as deleted. Her
    // addition stands at the end of her text and is therefore looked for in the last deleted run.
    std::vector<std::string> deleted = tagged_runs(a, DIFF_DELETED_TAG);
    ASSERT_FALSE(deleted.empty());
    EXPECT_NE(deleted.back().find("ALICE-EDIT"), std::string::npos);
    EXPECT_EQ(get_text_view_text(GTK_WIDGET(a->text_view)), typed);

    // Keep editing: the bar goes, the editor is back with her text, and she types on.
    ASSERT_TRUE(click_button(GTK_WIDGET(a->keep_editing_button)));
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(a->incoming_bar)));
    EXPECT_FALSE(is_changes_shown(a));
    type_into(a->text_view, "!");
    EXPECT_EQ(get_text_view_text(GTK_WIDGET(a->text_view)), typed + "!");

    // Bob commits again; Show theirs shows his revision, and her typing is still a draft row.
    commit(b, "Rent is 950 euros.");
    ASSERT_TRUE(pump_until([&] { return alices->revisions_count == 3; }, 20));
    EXPECT_EQ(get_text_view_text(GTK_WIDGET(a->text_view)), typed + "!");
    ASSERT_TRUE(click_button(GTK_WIDGET(a->show_theirs_button)));
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(a->incoming_bar)));
    // Showing his revision changes what the editor holds, not the draft: her text stays in
    // alices->draft and can be reached through its own row in the list.
    EXPECT_EQ(get_text_view_text(GTK_WIDGET(a->text_view)), "Rent is 950 euros.");
    EXPECT_EQ(a->revision, alices->revisions[2]);
    // The editor now shows a revision of the other party and not her draft, so alice can decide on
    // it.
    EXPECT_TRUE(is_sensitive(a->agree_button));
    ASSERT_NE(alices->draft, nullptr);
    EXPECT_EQ(str(alices->draft->text), typed + "!");
    GtkListBoxRow* draft_row = clause_revision_list_item_draft_find_row(a->revision_select_list_box);
    ASSERT_NE(draft_row, nullptr);
    g_signal_emit_by_name(a->revision_select_list_box, "row-activated", draft_row);
    pump_pending();
    EXPECT_EQ(get_text_view_text(GTK_WIDGET(a->text_view)), typed + "!");

    // Without typing, a revision that arrives is shown at once.
    ASSERT_TRUE(click_button(GTK_WIDGET(a->cancel_button)));
    EXPECT_EQ(alices->draft, nullptr);
    commit(b, "Rent is 975 euros.");
    ASSERT_TRUE(pump_until([&] { return alices->revisions_count == 4; }, 20));
    EXPECT_EQ(get_text_view_text(GTK_WIDGET(a->text_view)), "Rent is 975 euros.");
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(a->incoming_bar)));
}

TEST_F(ClauseViewWindows, ADraftIsShownAfterARestartWithCommitAndDiscard)
{
    Procedure *mine, *theirs;
    begin("Draft restart", &mine, &theirs);
    Clause *first_clause, *bobs_first, *second_clause, *bobs_second;
    add_clause(mine, theirs, "Deposit of two months.", &first_clause, &bobs_first);
    add_clause(mine, theirs, "Pets allowed.", &second_clause, &bobs_second);
    ClauseView* a2 = clause_view_of(alice, mine, second_clause);
    type_into(a2->text_view, " Cats only.");
    // Leaving the text stores the draft, so this one is in place before bob's counter arrives. The
    // first clause takes the other path below, where the window closes with the typing still
    // focused.
    leave_text(a2->text_view);
    // Bob's counter on the second clause comes after her draft was written.
    commit(clause_view_of(bob, theirs, bobs_second), "Pets allowed, one at most.");
    ASSERT_TRUE(pump_until([&] { return second_clause->revisions_count == 2; }, 20));
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(a2->incoming_bar)));
    // Typing the window is closed on, without leaving the text first, is stored as it closes.
    type_into(clause_view_of(alice, mine, first_clause)->text_view, " Kept in an escrow account.");

    // After this, the pointers taken from alice's old window (mine, first_clause, second_clause,
    // a2) must not be used. Bob's window stays open, so theirs and his clauses remain valid.
    quit_user_window(alice);
    // The same database under a new window: what shows up below was read back from storage.
    alice = open_user_window("alice", alice_db);
    mine = find_procedure(alice, "Draft restart");
    ASSERT_NE(mine, nullptr);
    open_procedure(alice, mine);
    ASSERT_EQ(mine->clauses_count, 2u);
    // Both drafts must look the same after the restart, whether they were stored on leaving the
    // text or on closing the window.
    for (u32 i = 0; i < 2; i++) {
        ClauseView* view = clause_view_of(alice, mine, mine->clauses[i]);
        SCOPED_TRACE(i);
        EXPECT_EQ(label_of(view->revision_status_label), "Draft (not committed)");
        EXPECT_EQ(selected_revision_label(view), "Draft (not committed)");
        EXPECT_EQ(label_of(view->state_label), " Draft ");
        EXPECT_TRUE(is_sensitive(view->commit_button));
        EXPECT_TRUE(is_sensitive(view->cancel_button));
        // While a draft is shown, the cancel button reads "Discard", as pressing it drops stored
        // text.
        EXPECT_EQ(gtk_button_get_label(view->cancel_button), std::string("Discard"));
    }
    ClauseView* first = clause_view_of(alice, mine, mine->clauses[0]);
    ClauseView* second = clause_view_of(alice, mine, mine->clauses[1]);
    EXPECT_EQ(get_text_view_text(GTK_WIDGET(first->text_view)), "Deposit of two months. Kept in an escrow account.");
    EXPECT_EQ(get_text_view_text(GTK_WIDGET(second->text_view)), "Pets allowed. Cats only.");
    // The bar names bob's later revision after the restart too; none on the first clause.
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(first->incoming_bar)));
    ASSERT_TRUE(gtk_widget_get_visible(GTK_WIDGET(second->incoming_bar)));
    EXPECT_EQ(label_of(second->incoming_label), "Bob committed a new revision");

    // Commit sends the draft as it is; Discard drops it and shows the last revision again.
    ASSERT_TRUE(click_button(GTK_WIDGET(first->commit_button)));
    ASSERT_TRUE(pump_until([&] { return bobs_first->revisions_count == 2; }, 20));
    EXPECT_EQ(str(bobs_first->revisions[1]->text), "Deposit of two months. Kept in an escrow account.");
    // rfind with position 0 looks at the start alone, so the result is 0 exactly when the label
    // begins with "You, ". The time after it is left open.
    EXPECT_EQ(label_of(first->revision_status_label).rfind("You, ", 0), 0u);
    ASSERT_TRUE(click_button(GTK_WIDGET(second->cancel_button)));
    EXPECT_EQ(get_text_view_text(GTK_WIDGET(second->text_view)), "Pets allowed, one at most.") << "theirs, named in the bar";
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(second->incoming_bar)));
    EXPECT_EQ(mine->clauses[1]->draft, nullptr);
    // Counts the drafts of the whole database, not just those of this procedure, so it also
    // depends on earlier tests leaving none behind.
    EXPECT_EQ(query_count(alice_db, "SELECT COUNT(*) FROM clause_revisions WHERE status = 'DRAFT'"), 0);
    EXPECT_EQ(label_of(second->state_label), " To decide ");
}

// Where in the text view the iter is laid out, against what the view shows.
static bool is_iter_visible(GtkTextView* view, const GtkTextIter* iter)
{
    // Both rectangles are in buffer coordinates, so they can be compared directly at any scroll
    // position.
    GdkRectangle visible, location;
    gtk_text_view_get_visible_rect(view, &visible);
    gtk_text_view_get_iter_location(view, iter, &location);
    // The line must fit in full height, with one pixel of slack at the bottom: with 400 pixels
    // visible from y 100, a line may end at 501 but not at 502.
    return location.y >= visible.y && location.y + location.height <= visible.y + visible.height + 1 &&
           location.x >= visible.x && location.x <= visible.x + visible.width;
}

// Scrolls the view to the iter as the scroll bar would, and waits until the layout has caught up.
static bool scrolls_to(GtkTextView* view, bool end)
{
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
    GtkTextIter iter;
    if (end) gtk_text_buffer_get_end_iter(buffer, &iter);
    else gtk_text_buffer_get_start_iter(buffer, &iter);
    // With a margin of 0 and no alignment, the view scrolls just as far as needed to bring the
    // iter on screen.
    gtk_text_view_scroll_to_iter(view, &iter, 0, FALSE, 0, 0);
    // GTK works out line heights in idle time, so a first scroll in a long text may aim at an
    // estimate and land short. The scroll is repeated on each turn until the iter is really in
    // sight.
    return pump_until([&] {
        // Fetched anew on each turn, because a change to the buffer while the loop runs would make
        // an older iter invalid.
        GtkTextIter at;
        if (end) gtk_text_buffer_get_end_iter(buffer, &at);
        else gtk_text_buffer_get_start_iter(buffer, &at);
        gtk_text_view_scroll_to_iter(view, &at, 0, FALSE, 0, 0);
        return is_iter_visible(view, &at);
    }, 20);
}

// The view is laid out within a height an X window can have, shows its text from the left edge,
// and reaches both ends of it.
static void expect_readable(GtkTextView* view, const std::string& text)
{
    EXPECT_EQ(get_text_view_text(GTK_WIDGET(view)), text);
    // Lets the pending layout finish; before that, the allocated heights would be those of the
    // previous text.
    pump_pending();
    EXPECT_LT(gtk_widget_get_allocated_height(GTK_WIDGET(view)), 32767);
    // A lower bound as well, so a view squeezed to almost nothing does not pass for one that fits.
    EXPECT_GT(gtk_widget_get_allocated_height(GTK_WIDGET(view)), 50);
    // The end comes first and the start second, because the checks that follow expect the view to
    // be back at the top.
    EXPECT_TRUE(scrolls_to(view, true)) << "the end";
    EXPECT_TRUE(scrolls_to(view, false)) << "the start";
    GdkRectangle visible;
    gtk_text_view_get_visible_rect(view, &visible);
    // The text's first line begins at y 0 in buffer coordinates, so a margin above it makes the
    // visible area start at a value below 0.
    EXPECT_LE(visible.y, 0) << "at the top, above the text's first line";
    EXPECT_EQ(visible.x, 0) << "nothing clipped at the left edge";
    GtkTextIter start;
    gtk_text_buffer_get_start_iter(gtk_text_view_get_buffer(view), &start);
    GdkRectangle location;
    gtk_text_view_get_iter_location(view, &start, &location);
    // The first character stands right after the left margin, so the text was not pushed sideways
    // by the scrolling.
    EXPECT_EQ(location.x, gtk_text_view_get_left_margin(view));
}

// Adds whole numbered lines until size is reached, then "end", so the result is somewhat longer
// than asked. For "Paste: " and size 10, one line of 64 bytes takes it from 7 to 71, and "end"
// makes 74. The numbers make each line different.
static std::string sized_text(const char* start, size_t size)
{
    std::string text = start;
    for (int line = 1; text.size() < size; line++)
        text += "Line " + std::to_string(line) + ": the tenant keeps the premises clean and in good repair.\n";
    return text + "end";
}

TEST_F(ClauseViewWindows, LargeTextsStayReadableAndOneTooLargeIsRefusedWithItsReason)
{
    Procedure *mine, *theirs;
    begin("Large", &mine, &theirs);
    // A fixed window size, as the height limits checked below depend on how the page is laid out.
    gtk_window_resize(GTK_WINDOW(alice), 900, 800);
    ASSERT_TRUE(click_button(GTK_WIDGET(procedure_view_of(alice, mine)->add_clause_button)));
    Clause* clause = mine->clauses[0];
    ClauseView* a = clause_view_of(alice, mine, clause);

    // A 100 KB paste: whole, collapsed with "Show all", readable from start to end in both states.
    const std::string hundred = sized_text("Paste: ", 100 * 1000);
    type_into(a->text_view, hundred);
    expect_readable(a->text_view, hundred);
    ASSERT_TRUE(gtk_widget_get_visible(GTK_WIDGET(a->show_all_button)));
    EXPECT_LE(gtk_widget_get_allocated_height(GTK_WIDGET(a->text_scrolled_window)), 700);
    ASSERT_TRUE(click_button(GTK_WIDGET(a->show_all_button)));
    // The click only starts the change; the new height comes with a later layout, so it is waited
    // for.
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_allocated_height(GTK_WIDGET(a->text_scrolled_window)) > 2000; }));
    expect_readable(a->text_view, hundred);
    // Back to collapsed, so the next text starts from the same state as the first.
    ASSERT_TRUE(click_button(GTK_WIDGET(a->show_all_button)));

    // A 200 KiB clause, near the server's limit, goes and is readable in both windows.
    const std::string large = long_text("Large: ", " of the clause near the limit\n");
    replace_text(a->text_view, large);
    ASSERT_TRUE(click_button(GTK_WIDGET(a->commit_button)));
    ASSERT_TRUE(pump_until([&] { return theirs->clauses_count == 1 && theirs->clauses[0]->revisions_count == 1; }, 30));
    expect_readable(a->text_view, large);
    // The receiver's view shows its first screens collapsed (GTK lays a paragraph out whole, so the
    // rest waits); "Show all" brings it whole, and so does the focus, before any typing.
    ClauseView* b = clause_view_of(bob, theirs, theirs->clauses[0]);
    // What the collapsed view holds is a part of the clause; the model keeps the whole text.
    std::string start = get_text_view_text(GTK_WIDGET(b->text_view));
    EXPECT_LE(start.size(), 16u * 1024);
    EXPECT_GE(start.size(), 15u * 1024);
    EXPECT_EQ(large.rfind(start, 0), 0u) << "the start of the text, cut after a white space";
    EXPECT_TRUE(start.back() == ' ' || start.back() == '\n');
    // Locked while only the start is in the buffer, since an edit there would otherwise be taken
    // for the whole clause. The lock goes once the rest is loaded, as checked after "Show all".
    EXPECT_FALSE(gtk_text_view_get_editable(b->text_view));
    ASSERT_TRUE(gtk_widget_get_visible(GTK_WIDGET(b->show_all_button)));
    ASSERT_TRUE(click_button(GTK_WIDGET(b->show_all_button)));
    expect_readable(b->text_view, large);
    EXPECT_TRUE(gtk_text_view_get_editable(b->text_view));
    ASSERT_TRUE(click_button(GTK_WIDGET(b->show_all_button)));
    // Collapsing alone is not relied on to cut the text; showing the same revision again does it.
    // The last argument is the reader's own JID.
    clause_view_show_revision(b, theirs->clauses[0]->revisions[0], to_string("bob@localhost"));
    ASSERT_LT(get_text_view_text(GTK_WIDGET(b->text_view)).size(), large.size()) << "collapsed again, cut again";
    gtk_widget_grab_focus(GTK_WIDGET(b->text_view));
    EXPECT_EQ(get_text_view_text(GTK_WIDGET(b->text_view)), large);
    // Loading the rest changes the buffer much as typing does, yet it must not create a draft.
    EXPECT_EQ(b->clause->draft, nullptr) << "bringing the rest in is no typing";

    // A 1 MB paste is readable in the author's window, which refuses to commit it and says why.
    const std::string huge = sized_text("Huge: ", 1000 * 1000);
    replace_text(a->text_view, huge);
    expect_readable(a->text_view, huge);
    ASSERT_TRUE(click_button(GTK_WIDGET(a->commit_button)));
    // The refusal must be a single dialog that gives both the reason and the limit. The size of
    // the text itself is left out of the comparison.
    std::vector<std::string> dialogs = shown_dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].rfind("The revision was not sent. / Too large to send: ", 0), 0u) << dialogs[0];
    EXPECT_NE(dialogs[0].find("bytes, the server's limit is 262144 bytes."), std::string::npos) << dialogs[0];
    close_dialogs();
    // A refused revision must not be added to the author's own list either, or her window would
    // show a step that bob does not have.
    EXPECT_EQ(clause->revisions_count, 1u);
    EXPECT_EQ(get_text_view_text(GTK_WIDGET(a->text_view)), huge) << "the text stays where it was typed";
    // Nothing went: a small revision after it is the next one bob gets.
    commit(a, "Small again.");
    // Waits for at least two and checks for exactly two afterwards. Had the refused text been
    // sent, it would take the second place, and the comparison of the text would tell.
    ASSERT_TRUE(pump_until([&] { return theirs->clauses[0]->revisions_count >= 2; }, 20));
    EXPECT_EQ(theirs->clauses[0]->revisions_count, 2u);
    EXPECT_EQ(str(theirs->clauses[0]->revisions[1]->text), "Small again.");
    // A long draft shown again (as after a restart) is cut as well; Commit sends the whole of it.
    const std::string counter = large.substr(0, large.size() - 2000) + "Bob's end.";
    replace_text(b->text_view, counter);
    leave_text(b->text_view);
    ASSERT_NE(b->clause->draft, nullptr);
    // Takes the focus away from the editor, because a focused text view loads its text whole and
    // the draft would not be cut.
    gtk_widget_grab_focus(GTK_WIDGET(b->chat_button));
    // Going to another revision and then to the draft makes the view load the draft afresh, as on
    // opening it.
    clause_view_show_revision(b, theirs->clauses[0]->revisions[1], to_string("bob@localhost"));
    clause_view_show_draft(b);
    ASSERT_LT(get_text_view_text(GTK_WIDGET(b->text_view)).size(), counter.size());
    ASSERT_TRUE(click_button(GTK_WIDGET(b->commit_button)));
    ASSERT_TRUE(pump_until([&] { return clause->revisions_count == 3; }, 30));
    // The button was pressed while the view held just the start, so a full text on alice's side
    // proves that it came from the draft and not from the buffer.
    EXPECT_EQ(str(clause->revisions[2]->text), counter);
}

TEST_F(ClauseViewWindows, ChangesAreMarkedInlineCanBeTurnedOffAndAnyTwoRevisionsCompared)
{
    Procedure *mine, *theirs;
    begin("Changes", &mine, &theirs);
    Clause *alices, *bobs;
    add_clause(mine, theirs, "The rent is 1000 euros monthly.", &alices, &bobs);
    ClauseView* a = clause_view_of(alice, mine, alices);
    ClauseView* b = clause_view_of(bob, theirs, bobs);
    // Checked once the clause has arrived: with one revision, the plain editor is what shows.
    EXPECT_FALSE(is_changes_shown(b)) << "a first revision has nothing to compare with";

    commit(b, "The rent is 900 euros monthly, paid by transfer.");
    ASSERT_TRUE(pump_until([&] { return alices->revisions_count == 2; }, 20));
    // Both windows mark the shown revision against the one before it, once the view is drawn.
    for (ClauseView* view : {a, b}) {
        // The marks appear after drawing and not together with the revision, so the wait comes
        // before any look at the tags; changes_view may not exist until then.
        ASSERT_TRUE(pump_until([&] { return is_changes_shown(view); }));
        std::vector<std::string> deleted = tagged_runs(view, DIFF_DELETED_TAG);
        std::vector<std::string> inserted = tagged_runs(view, DIFF_INSERTED_TAG);
        ASSERT_FALSE(deleted.empty());
        ASSERT_FALSE(inserted.empty());
        // Words, not whole tails: only the changed number and the added words are marked.
        EXPECT_EQ(deleted, std::vector<std::string>{"1000"});
        EXPECT_EQ(inserted.front(), "900");
        EXPECT_NE(inserted.back().find("transfer"), std::string::npos);
        // Marked by strike-through and underline, not by colour alone.
        GtkTextTagTable* table = gtk_text_buffer_get_tag_table(gtk_text_view_get_buffer(view->changes_view));
        // Both start from the values that mean no mark, so the checks below pass only if the tags
        // really set the properties.
        gboolean strike = FALSE;
        PangoUnderline underline = PANGO_UNDERLINE_NONE;
        g_object_get(gtk_text_tag_table_lookup(table, DIFF_DELETED_TAG), "strikethrough", &strike, nullptr);
        g_object_get(gtk_text_tag_table_lookup(table, DIFF_INSERTED_TAG), "underline", &underline, nullptr);
        EXPECT_TRUE(strike);
        EXPECT_NE(underline, PANGO_UNDERLINE_NONE);
        // The marks live in a view of their own: the editor holds the new text alone, without the
        // deleted words.
        EXPECT_EQ(get_text_view_text(GTK_WIDGET(view->text_view)), "The rent is 900 euros monthly, paid by transfer.");
    }
    EXPECT_EQ(label_of(a->changes_label), "Changes since You, " + hhmm(alices->revisions[0]->time));

    // The toggle turns the marks off and on again.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(a->changes_toggle), FALSE);
    pump_pending();
    EXPECT_FALSE(is_changes_shown(a));
    // With the marks off, the stack shows the editor again, not an empty page.
    EXPECT_EQ(gtk_stack_get_visible_child(a->text_stack), GTK_WIDGET(a->text_scrolled_window));
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(a->changes_toggle), TRUE);
    pump_pending();
    EXPECT_TRUE(is_changes_shown(a));

    // A third revision; Compare on the first row marks the first against the third shown.
    commit(b, "The rent is 950 euros monthly.");
    ASSERT_TRUE(pump_until([&] { return alices->revisions_count == 3; }, 20));
    // Opens the revision list as a user would before reaching for a row's Compare button.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(a->revision_select_menu_button), TRUE);
    pump_pending();
    ClauseRevisionListItem* first_row = row_item(a, alices->revisions[0]);
    ASSERT_NE(first_row, nullptr);
    ASSERT_TRUE(gtk_widget_get_visible(GTK_WIDGET(first_row->compare_button)));
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(row_item(a, alices->revisions[2])->compare_button)))
        << "no comparing the revision shown with itself";
    ASSERT_TRUE(click_button(GTK_WIDGET(first_row->compare_button)));
    ASSERT_TRUE(is_changes_shown(a));
    // Comparing two chosen revisions names both ends, "from" and "to", unlike the usual "since"
    // label, which names just the earlier one.
    EXPECT_EQ(label_of(a->changes_label), "Changes from You, " + hhmm(alices->revisions[0]->time) + " to Bob, " +
                                              hhmm(alices->revisions[2]->time));
    // A result of 0 means the run begins with the number. The texts also differ in their endings,
    // so more runs may follow, and the first is the one checked.
    EXPECT_EQ(tagged_runs(a, DIFF_DELETED_TAG)[0].find("1000"), 0u);
    EXPECT_EQ(tagged_runs(a, DIFF_INSERTED_TAG)[0].find("950"), 0u);

    // Typing brings the editor back: the marks are not in the text being edited.
    type_into(a->text_view, " Or less.");
    EXPECT_FALSE(is_changes_shown(a));
    EXPECT_EQ(get_text_view_text(GTK_WIDGET(a->text_view)), "The rent is 950 euros monthly. Or less.");
    // Discards the draft that this typing began, so nothing is left over for later tests.
    ASSERT_TRUE(click_button(GTK_WIDGET(a->cancel_button)));
}

// ---- Reviewing the other party's revision change by change -------------------------------------

static std::vector<ChangeReviewRow*> review_rows(ClauseView* view)
{
    std::vector<ChangeReviewRow*> rows;
    // The list is a new one that the caller frees, while the widgets in it stay owned by the list
    // box. The rows returned are therefore valid for as long as the view keeps them; fetch them
    // again after another revision arrives.
    GList* children = gtk_container_get_children(GTK_CONTAINER(view->review_list_box));
    for (GList* child = children; child; child = child->next)
        rows.push_back(TESSEL_CHANGE_REVIEW_ROW(gtk_bin_get_child(GTK_BIN(child->data))));
    g_list_free(children);
    return rows;
}

static bool is_review_shown(ClauseView* view)
{
    // Looking at review_box alone would not be enough, so the marked text has to be the page on
    // show as well.
    return is_changes_shown(view) && gtk_widget_get_visible(GTK_WIDGET(view->review_box));
}

// What each row says, "state | change", in order.
static std::vector<std::string> review_lines(ClauseView* view)
{
    std::vector<std::string> lines;
    for (ChangeReviewRow* row : review_rows(view))
        lines.push_back(label_of(row->state_label) + "| " + label_of(row->change_label));
    // The state label already has a space on each side, so " ○ Open " and "| " join to " ○ Open |
    // ".
    return lines;
}

// Picks a revision or the draft from the list as a click on its row would. The row must not be
// null.
static void activate_row(ClauseView* view, GtkListBoxRow* row)
{
    g_signal_emit_by_name(view->revision_select_list_box, "row-activated", row);
    pump_pending();
}

TEST_F(ClauseViewWindows, TheOtherPartysChangesAreAcceptedOrUndoneOneByOneIntoACounterProposalOrAnAgreement)
{
    Procedure *mine, *theirs;
    begin("Review", &mine, &theirs);
    Clause *alices, *bobs;
    add_clause(mine, theirs, "The rent is 500 euros a month, paid on the first day, by cheque.", &alices, &bobs);
    ClauseView* a = clause_view_of(alice, mine, alices);
    ClauseView* b = clause_view_of(bob, theirs, bobs);

    // Bob changes three places; alice reviews them, bob (the revision is his) only reads his marks.
    commit(b, "The rent is 650 euros a month, paid on the fifth day, by transfer.");
    ASSERT_TRUE(pump_until([&] { return alices->revisions_count == 2 && is_review_shown(a); }, 20));
    ASSERT_TRUE(pump_until([&] { return is_changes_shown(b); }));
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(b->review_box))) << "no reviewing one's own revision";
    EXPECT_EQ(review_lines(a), (std::vector<std::string>{" ○ Open | Replace “500” with “650”",
                                                         " ○ Open | Replace “first” with “fifth”",
                                                         " ○ Open | Replace “cheque” with “transfer”"}));
    EXPECT_EQ(label_of(a->review_label), "Changes: 0 accepted · 0 undone · 3 open");
    std::vector<ChangeReviewRow*> rows = review_rows(a);
    // Stops here if a row is missing, as the lines below index up to rows[2].
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_STREQ(atk_object_get_name(gtk_widget_get_accessible(GTK_WIDGET(rows[1]->accept_button))), "Accept change 2");
    EXPECT_STREQ(atk_object_get_name(gtk_widget_get_accessible(GTK_WIDGET(rows[1]->undo_button))), "Undo change 2");
    EXPECT_FALSE(is_sensitive(a->review_agree_button)) << "agreeing waits until every change is accepted";
    EXPECT_FALSE(is_sensitive(a->review_propose_button)) << "nothing undone, nothing to propose";
    // A row's button taking the focus (Tab) shows that change in the marked text, and only that one.
    gtk_widget_grab_focus(GTK_WIDGET(rows[2]->accept_button));
    send_focus_change(GTK_WIDGET(rows[2]->accept_button), true);
    // The focus tag covers a change as a whole, the deleted word and the inserted one beside it,
    // so "cheque" and "transfer" come out as one run without a space.
    EXPECT_EQ(tagged_runs(a, DIFF_FOCUS_TAG), std::vector<std::string>{"chequetransfer"});
    gtk_widget_grab_focus(GTK_WIDGET(rows[0]->undo_button));
    send_focus_change(GTK_WIDGET(rows[0]->undo_button), true);
    EXPECT_EQ(tagged_runs(a, DIFF_FOCUS_TAG), std::vector<std::string>{"500650"});

    // One accepted, one undone, one left open: each row shows its state by mark and word.
    ASSERT_TRUE(click_button(GTK_WIDGET(rows[0]->accept_button)));
    ASSERT_TRUE(click_button(GTK_WIDGET(rows[1]->undo_button)));
    EXPECT_EQ(review_lines(a), (std::vector<std::string>{" ✓ Accepted | Replace “500” with “650”",
                                                         " ↺ Undone | Replace “first” with “fifth”",
                                                         " ○ Open | Replace “cheque” with “transfer”"}));
    EXPECT_EQ(label_of(a->review_label), "Changes: 1 accepted · 1 undone · 1 open");
    // The same row objects are read after the clicks: a choice updates its row in place. The
    // choice already made is greyed out.
    EXPECT_FALSE(is_sensitive(rows[0]->accept_button));
    // The two buttons have different conditions: Agree needs all changes accepted, while one
    // undone change is enough for Propose.
    EXPECT_FALSE(is_sensitive(a->review_agree_button));
    ASSERT_TRUE(is_sensitive(a->review_propose_button));

    // Propose: bob's text with the undone change reverted, in the editor as alice's stored draft; not sent.
    const std::string counter = "The rent is 650 euros a month, paid on the first day, by transfer.";
    ASSERT_TRUE(click_button(GTK_WIDGET(a->review_propose_button)));
    EXPECT_FALSE(is_changes_shown(a));
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(a->review_box)));
    EXPECT_EQ(get_text_view_text(GTK_WIDGET(a->text_view)), counter);
    ASSERT_NE(alices->draft, nullptr);
    EXPECT_EQ(str(alices->draft->text), counter);
    EXPECT_NE(alices->draft->db_id, 0u) << "stored as drafts are";
    EXPECT_EQ(label_of(a->state_label), " Draft ");
    EXPECT_EQ(label_of(a->revision_status_label), "Draft (not committed)");
    // The proposal is a draft and nothing more: the count of revisions stays at 2 in both windows
    // until alice commits.
    EXPECT_EQ(alices->revisions_count, 2u);
    EXPECT_EQ(bobs->revisions_count, 2u);

    // Committed, the counter-revision reaches bob as it is.
    ASSERT_TRUE(click_button(GTK_WIDGET(a->commit_button)));
    ASSERT_EQ(alices->revisions_count, 3u);
    EXPECT_EQ(alices->draft, nullptr);
    ASSERT_TRUE(pump_until([&] { return bobs->revisions_count == 3; }, 20));
    EXPECT_EQ(str(bobs->revisions[2]->text), counter);
    EXPECT_EQ(label_of(b->state_label), " To decide ");

    // Bob answers with two changes; alice has typing of her own as a draft: Propose never replaces it.
    commit(b, "The rent is 600 euros a month, paid on the first day, by transfer or cash.");
    ASSERT_TRUE(pump_until([&] { return alices->revisions_count == 4 && is_review_shown(a); }, 20));
    ASSERT_EQ(review_rows(a).size(), 2u);
    // Typing while the review is open starts from the full text of bob's revision, so the draft is
    // that text with her note behind it.
    type_into(a->text_view, " My note.");
    leave_text(a->text_view);
    ASSERT_NE(alices->draft, nullptr);
    const std::string note = "The rent is 600 euros a month, paid on the first day, by transfer or cash. My note.";
    EXPECT_EQ(str(alices->draft->text), note);
    // Goes back from the draft to bob's revision, so that the review can be used while a draft
    // exists.
    activate_row(a, clause_revision_list_item_find_row(a->revision_select_list_box, alices->revisions[3]));
    ASSERT_TRUE(pump_until([&] { return is_review_shown(a); }));
    ASSERT_TRUE(click_button(GTK_WIDGET(review_rows(a)[0]->undo_button)));
    ASSERT_TRUE(click_button(GTK_WIDGET(a->review_propose_button)));
    // The review label carries the reason, and both the draft and the shown revision stay as they
    // were.
    EXPECT_EQ(label_of(a->review_label), "You have a draft of this clause: commit or discard it before proposing.");
    EXPECT_EQ(str(alices->draft->text), note);
    EXPECT_EQ(get_text_view_text(GTK_WIDGET(a->text_view)), str(alices->revisions[3]->text));

    // The draft discarded, the review of the same revision keeps what alice chose; accepting the rest
    // and then every change makes Agree an agreement, in both windows.
    activate_row(a, clause_revision_list_item_draft_find_row(a->revision_select_list_box));
    EXPECT_EQ(get_text_view_text(GTK_WIDGET(a->text_view)), note);
    ASSERT_TRUE(click_button(GTK_WIDGET(a->cancel_button)));
    EXPECT_EQ(alices->draft, nullptr);
    ASSERT_TRUE(pump_until([&] { return is_review_shown(a); }));
    // The undone change is the one chosen before the refused proposal; it survived the visit to
    // the draft and the discarding.
    EXPECT_EQ(label_of(a->review_label), "Changes: 0 accepted · 1 undone · 1 open");
    // Accepts the changes still open and leaves the undone one alone, so the count goes from 0, 1,
    // 1 to 1, 1, 0 and Agree stays disabled.
    ASSERT_TRUE(click_button(GTK_WIDGET(a->review_accept_all_button)));
    EXPECT_EQ(label_of(a->review_label), "Changes: 1 accepted · 1 undone · 0 open");
    EXPECT_FALSE(is_sensitive(a->review_agree_button));
    // An undone change can still be accepted on its own row, which makes both accepted and enables
    // Agree.
    ASSERT_TRUE(click_button(GTK_WIDGET(review_rows(a)[0]->accept_button)));
    ASSERT_TRUE(is_sensitive(a->review_agree_button));
    ASSERT_TRUE(click_button(GTK_WIDGET(a->review_agree_button)));
    // Looks in the model for alice's own decision on this revision, so the agreement is checked
    // beyond what the labels say.
    ClauseRevisionDecision* decision =
        get_revision_decision_by_author(alices->revisions[3], to_string("alice@localhost"));
    ASSERT_NE(decision, nullptr);
    EXPECT_EQ(decision->status, DECISION_AGREE);
    EXPECT_EQ(label_of(a->decision_status_label), "You agree");
    EXPECT_EQ(label_of(a->state_label), " Agreed ");
    EXPECT_FALSE(is_sensitive(a->review_agree_button)) << "agreed once";
    ASSERT_TRUE(pump_until([&] { return label_of(b->decision_status_label) == "alice@localhost agrees"; }, 20));
    EXPECT_EQ(label_of(b->state_label), " Agreed ");
}

// Past 200 changes the review says why it lists none (so many rows would cost the page its speed);
// the marks and Agree stay.
TEST_F(ClauseViewWindows, ARevisionOfTooManyChangesIsNotListedOneByOne)
{
    Procedure *mine, *theirs;
    begin("Many changes", &mine, &theirs);
    std::string before, after;
    // 201 is the first count past the limit. The unchanged "kept" after each word keeps
    // neighbouring changes apart; without it they could merge into fewer, longer ones.
    for (int i = 0; i < 201; i++) {
        before += "old" + std::to_string(i) + " kept ";
        after += "new" + std::to_string(i) + " kept ";
    }
    Clause *alices, *bobs;
    add_clause(mine, theirs, before, &alices, &bobs);
    ClauseView* a = clause_view_of(alice, mine, alices);
    commit(clause_view_of(bob, theirs, bobs), after);
    ASSERT_TRUE(pump_until([&] { return alices->revisions_count == 2 && is_review_shown(a); }, 20));
    EXPECT_EQ(label_of(a->review_label),
              "201 changes: too many to review one by one. Edit the text to propose your own, or agree.");
    EXPECT_TRUE(review_rows(a).empty());
    // No row can be undone here, so there is nothing that Propose could build a text from.
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(a->review_propose_button)));
    EXPECT_EQ(tagged_runs(a, DIFF_DELETED_TAG).size(), 201u);
    // This is the clause's own Agree button, not the one of the review, so a long revision can
    // still be decided.
    EXPECT_TRUE(is_sensitive(a->agree_button));
}

// A page of many clauses marks the changes of the views on screen, and the others' once scrolled to.
TEST_F(ClauseViewWindows, ChangesOfViewsOffScreenAreMarkedWhenScrolledTo)
{
    // Built in memory and put into alice's window directly, with no server and no second window;
    // the test is about drawing alone.
    Procedure* procedure = alloc_procedure(0, alice->account_db_id, 1700000000, to_string("Many clauses"),
                                           to_string("alice@localhost"), to_string("bob@localhost"));
    for (u32 i = 0; i < 40; i++) {
        Clause* clause = alloc_clause(0, 0, 1700000000 + i, to_string("alice@localhost"), i + 1);
        std::string first = "Clause " + std::to_string(i) + " says one thing.";
        std::string second = "Clause " + std::to_string(i) + " says another thing.";
        // Two seconds are set aside for each clause: the first has 1700000100 and 1700000101, the
        // second 1700000102 and 1700000103, so no two revisions share a time and bob's is the
        // later one.
        clause_add_revision(clause, alloc_clause_revision(0, 0, 1700000100 + 2 * i, to_string("alice@localhost"),
                                                          REVISION_COMMITTED, to_string(first.c_str())));
        clause_add_revision(clause, alloc_clause_revision(0, 0, 1700000101 + 2 * i, to_string("bob@localhost"),
                                                          REVISION_COMMITTED, to_string(second.c_str())));
        procedure_add_clause(procedure, clause);
    }
    // The procedure joins the window's stack first, then gets its place in the window, and is
    // shown last.
    procedures_stack_add_procedure(&alice->procedures, procedure);
    app_window_add_procedure(alice, procedure);
    app_window_show_procedure(alice, procedure);
    ClauseView* top = clause_view_of(alice, procedure, procedure->clauses[0]);
    ClauseView* bottom = clause_view_of(alice, procedure, procedure->clauses[39]);
    ASSERT_TRUE(top && bottom);
    ASSERT_TRUE(pump_until([&] { return is_changes_shown(top); }));
    // Lets the work that is already queued run before the check below, which would otherwise pass
    // merely because it came too early.
    pump_pending();
    EXPECT_FALSE(is_changes_shown(bottom)) << "not on screen: not marked yet";
    EXPECT_EQ(get_text_view_text(GTK_WIDGET(bottom->text_view)), "Clause 39 says another thing.");

    // Searched upwards from the clause view, so this is the scrolled window of the page and not
    // the one inside the view that holds its text.
    GtkScrolledWindow* page = GTK_SCROLLED_WINDOW(gtk_widget_get_ancestor(GTK_WIDGET(top), GTK_TYPE_SCROLLED_WINDOW));
    ASSERT_NE(page, nullptr);
    GtkAdjustment* scroll = gtk_scrolled_window_get_vadjustment(page);
    // GTK limits the value to upper minus the page size, so this lands exactly at the bottom of
    // the page.
    gtk_adjustment_set_value(scroll, gtk_adjustment_get_upper(scroll));
    ASSERT_TRUE(pump_until([&] { return is_changes_shown(bottom); }));
    EXPECT_EQ(tagged_runs(bottom, DIFF_DELETED_TAG), std::vector<std::string>{"one"});
    EXPECT_EQ(tagged_runs(bottom, DIFF_INSERTED_TAG), std::vector<std::string>{"another"});
}
