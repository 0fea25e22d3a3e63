// The procedure page and row as two users meet them through a real server: where the agreement
// stands at each step in both windows, the jump to the next clause, the export, clause order.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/tessel.h"
#include "gui_harness.h"
#include "model/agreement.h"
#include "ui/app_window.h"
#include "ui/clause_view.h"
#include "ui/procedure_creation_page.h"
#include "ui/procedure_export.h"
#include "ui/procedure_list_item.h"
#include "ui/procedure_view.h"

static std::string str(String s)
{
    return std::string(s.data, s.size);
}

// Each step a few seconds after the one before, as when people take turns.
static s64 turn_taking_clock()
{
    static s64 time = 1750000000;
    return time += 5;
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
    ASSERT_EQ(gtk_stack_get_visible_child(window->main_page_stack), GTK_WIDGET(procedure_view_of(window, procedure)));
}

static Procedure* begin_procedure(AppWindow* window, const char* title, const char* contractor)
{
    ProcedureCreationPage* creation = window->procedure_creation_page;
    set_entry_text(GTK_WIDGET(creation->title_entry), title);
    set_entry_text(GTK_WIDGET(creation->contractor_entry), contractor);
    EXPECT_TRUE(click_button(GTK_WIDGET(creation->begin_button)));
    return find_procedure(window, title);
}

// Replaces the clause's text as a user would (a click into it, typing) and commits it.
static void commit_text(ClauseView* view, const std::string& text)
{
    gtk_widget_grab_focus(GTK_WIDGET(view->text_view));
    send_focus_change(GTK_WIDGET(view->text_view), true);
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(view->text_view), "", 0);
    insert_text_view_text(GTK_WIDGET(view->text_view), text.c_str());
    EXPECT_TRUE(click_button(GTK_WIDGET(view->commit_button)));
}

// Adds a clause through the page's button and commits its first text; the new clause is the one
// the procedure did not hold before.
static Clause* add_clause(AppWindow* window, Procedure* procedure, const std::string& text)
{
    u32 before = procedure->clauses_count;
    EXPECT_TRUE(click_button(GTK_WIDGET(procedure_view_of(window, procedure)->add_clause_button)));
    EXPECT_EQ(procedure->clauses_count, before + 1);
    Clause* clause = procedure->clauses[procedure->clauses_count - 1];
    if (!text.empty()) commit_text(clause_view_of(window, procedure, clause), text);
    return clause;
}

static std::string row_summary(AppWindow* window, Procedure* procedure)
{
    GtkListBoxRow* row = app_window_get_procedure_row(window, procedure);
    if (!row) return "(no row)";
    return get_label_text(GTK_WIDGET(TESSEL_PROCEDURE_LIST_ITEM(gtk_bin_get_child(GTK_BIN(row)))->summary_label));
}

static std::string page_summary(AppWindow* window, Procedure* procedure)
{
    ProcedureView* view = procedure_view_of(window, procedure);
    return view ? get_label_text(GTK_WIDGET(view->summary_label)) : "(no page)";
}

static std::string page_fingerprint(AppWindow* window, Procedure* procedure)
{
    return get_label_text(GTK_WIDGET(procedure_view_of(window, procedure)->fingerprint_label));
}

static Clause* counterpart(Procedure* other, Clause* clause)
{
    return get_clause_by_initiator_and_time(other, clause->initiator, clause->time);
}

// Where a clause stands for the other party when it stands at `state` for this one.
static ClauseState mirrored(ClauseState state)
{
    if (state == CLAUSE_STATE_WAITING) return CLAUSE_STATE_TO_DECIDE;
    if (state == CLAUSE_STATE_TO_DECIDE) return CLAUSE_STATE_WAITING;
    return state;
}

struct Party {
    AppWindow* window;
    Procedure* procedure;
};

// Both windows agree on where the negotiation stands: alice's committed states (clauses in alice's
// shown order) are `states`, bob's the same for agreed and disagreed and mirrored for waiting and to
// decide; each row and page says its summary; the clauses carry the same numbers on both sides.
static void expect_standing(Party alice, Party bob, const std::vector<ClauseState>& states,
                            const std::string& alice_summary, const std::string& bob_summary)
{
    bool arrived = pump_until([&] {
        return row_summary(alice.window, alice.procedure) == alice_summary &&
               row_summary(bob.window, bob.procedure) == bob_summary &&
               page_summary(alice.window, alice.procedure) == alice_summary &&
               page_summary(bob.window, bob.procedure) == bob_summary;
    }, 20);
    EXPECT_TRUE(arrived) << "alice's row '" << row_summary(alice.window, alice.procedure) << "', page '"
                         << page_summary(alice.window, alice.procedure) << "' (want '" << alice_summary
                         << "'); bob's row '" << row_summary(bob.window, bob.procedure) << "', page '"
                         << page_summary(bob.window, bob.procedure) << "' (want '" << bob_summary << "')";
    ASSERT_EQ(alice.procedure->clauses_count, states.size());
    ASSERT_EQ(bob.procedure->clauses_count, states.size());
    std::vector<u32> order(states.size());
    sort_clauses_for_showing(alice.procedure, order.data());
    String alice_jid = to_string("alice@localhost");
    String bob_jid = to_string("bob@localhost");
    for (size_t i = 0; i < states.size(); i++) {
        SCOPED_TRACE("clause " + std::to_string(i + 1));
        Clause* clause = alice.procedure->clauses[order[i]];
        Clause* theirs = counterpart(bob.procedure, clause);
        ASSERT_NE(theirs, nullptr);
        EXPECT_EQ(get_committed_clause_state(clause, alice_jid), states[i]);
        EXPECT_EQ(get_committed_clause_state(theirs, bob_jid), mirrored(states[i]));
        EXPECT_EQ(procedure_view_get_clause_number(procedure_view_of(alice.window, alice.procedure), clause), i + 1);
        EXPECT_EQ(procedure_view_get_clause_number(procedure_view_of(bob.window, bob.procedure), theirs), i + 1);
    }
}

static std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

static std::string run_output(const std::string& command)
{
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return output;
    char buffer[4096];
    size_t size;
    while ((size = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, size);
    pclose(pipe);
    return output;
}

static int pdf_pages(const std::string& path)
{
    std::string info = run_output("pdfinfo '" + path + "' 2>/dev/null");
    size_t at = info.find("Pages:");
    return at == std::string::npos ? 0 : atoi(info.c_str() + at + 6);
}

static std::string pdf_text(const std::string& path, int page = 0)
{
    std::string range = page ? " -f " + std::to_string(page) + " -l " + std::to_string(page) : "";
    return run_output("pdftotext -layout" + range + " '" + path + "' - 2>/dev/null");
}

static bool exists(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// Export through the page's button, with the name the dialog would have given.
static void export_to(AppWindow* window, Procedure* procedure, const std::string& base)
{
    set_export_file_name_for_tests(base.c_str());
    ProcedureView* view = procedure_view_of(window, procedure);
    EXPECT_TRUE(click_button(GTK_WIDGET(view->export_button)));
    set_export_file_name_for_tests(nullptr);
    pump_pending();
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(view->export_info_bar)));
}

static std::string export_message(AppWindow* window, Procedure* procedure)
{
    return get_label_text(GTK_WIDGET(procedure_view_of(window, procedure)->export_info_label));
}

// Where in `text` each of `parts` is, in turn; npos for one missing or out of order.
static bool holds_in_order(const std::string& text, const std::vector<std::string>& parts)
{
    size_t from = 0;
    for (const std::string& part : parts) {
        size_t at = text.find(part, from);
        if (at == std::string::npos) return false;
        from = at + part.size();
    }
    return true;
}

static bool is_focused(AppWindow* window, ClauseView* view)
{
    return gtk_window_get_focus(GTK_WINDOW(window)) == GTK_WIDGET(view->text_view);
}

// Whether the clause's row lies within what its page's scrolled window shows.
static bool is_scrolled_into_view(AppWindow* window, Procedure* procedure, Clause* clause)
{
    ProcedureView* view = procedure_view_of(window, procedure);
    GtkWidget* row = gtk_widget_get_parent(GTK_WIDGET(procedure_view_get_clause_view(view, clause)));
    gint x = 0, y = 0;
    // A row not laid out yet has no place: it is not in view.
    if (gtk_widget_get_allocated_height(row) <= 1) return false;
    if (!gtk_widget_translate_coordinates(row, GTK_WIDGET(view->content_box), 0, 0, &x, &y) || y < 0) return false;
    GtkAdjustment* adjustment = gtk_scrolled_window_get_vadjustment(view->clauses_scrolled_window);
    double top = gtk_adjustment_get_value(adjustment);
    return y >= top - 1 && y < top + gtk_adjustment_get_page_size(adjustment);
}

static const char* LEASE = "Lease of flat 3, Elm Street";
static const char* RENT = "Rent: 900 EUR a month, due on the first.";
static const char* DEPOSIT = "Deposit: three months' rent.";
static const char* DEPOSIT_AGAIN = "Deposit: two months' rent, returned within 30 days.";
static const char* TERM = "Term: two years from 1 March.";
static const char* PETS = "Pets: none.";
static const char* PETS_COUNTER = "Pets: one cat, no dogs.";

// An inventory long enough to take the export over several pages.
static std::string inventory()
{
    std::string text = "Inventory:";
    for (int i = 1; i <= 160; i++) text += "\nItem " + std::to_string(i) + ": a chair of oak, in good repair";
    return text;
}

TEST(ProcedureView, ALeaseNegotiatedToFullAgreementStandsTheSameInBothWindowsAndTheirExports)
{
    ASSERT_TRUE(have_test_server()) << "run through tests/with_prosody.sh";
    harness_init();
    PosixClock system_clock = posix_clock;
    posix_clock = turn_taking_clock;
    const std::string dir = harness_workdir();
    sqlite3* alice_db = open_user_db("alice-lease");
    sqlite3* bob_db = open_user_db("bob-lease");
    AppWindow* alice = open_user_window("alice", alice_db);
    AppWindow* bob = open_user_window("bob", bob_db);
    ASSERT_TRUE(make_mutual_contacts(alice, bob));

    Procedure* ap = begin_procedure(alice, LEASE, "bob@localhost");
    ASSERT_NE(ap, nullptr);
    ASSERT_TRUE(pump_until([&] { return find_procedure(bob, LEASE) != nullptr; }, 20));
    Procedure* bp = find_procedure(bob, LEASE);
    EXPECT_EQ(row_summary(alice, ap), "No clauses yet");
    EXPECT_EQ(row_summary(bob, bp), "No clauses yet");
    EXPECT_FALSE(is_sensitive(procedure_view_of(alice, ap)->export_button)) << "nothing to export";

    // Alice proposes four clauses, bob a fifth. The first is a draft until she commits it: leaving
    // the text stores it, and the row says so.
    Clause* rent = add_clause(alice, ap, "");
    ClauseView* rent_view = clause_view_of(alice, ap, rent);
    insert_text_view_text(GTK_WIDGET(rent_view->text_view), RENT);
    send_focus_change(GTK_WIDGET(rent_view->text_view), false);
    EXPECT_TRUE(pump_until([&] { return row_summary(alice, ap) == "0 of 1 agreed \u00b7 1 draft"; }, 5))
        << row_summary(alice, ap);
    EXPECT_TRUE(is_sensitive(procedure_view_of(alice, ap)->next_button)) << "her draft needs her";
    EXPECT_EQ(row_summary(bob, bp), "No clauses yet") << "a draft is not sent";
    commit_text(rent_view, RENT);
    Clause* deposit = add_clause(alice, ap, DEPOSIT);
    Clause* term = add_clause(alice, ap, TERM);
    Clause* pets = add_clause(alice, ap, PETS);
    using S = ClauseState;
    const S W = CLAUSE_STATE_WAITING, D = CLAUSE_STATE_TO_DECIDE, A = CLAUSE_STATE_AGREED, X = CLAUSE_STATE_DISAGREED;
    expect_standing({alice, ap}, {bob, bp}, {W, W, W, W}, "0 of 4 agreed \u00b7 4 waiting",
                    "0 of 4 agreed \u00b7 4 to decide");
    EXPECT_FALSE(is_sensitive(procedure_view_of(alice, ap)->next_button)) << "alice waits on every clause";
    EXPECT_TRUE(is_sensitive(procedure_view_of(bob, bp)->next_button));
    Clause* bob_inventory = add_clause(bob, bp, inventory());
    expect_standing({alice, ap}, {bob, bp}, {W, W, W, W, D}, "0 of 5 agreed \u00b7 1 to decide \u00b7 4 waiting",
                    "0 of 5 agreed \u00b7 4 to decide \u00b7 1 waiting");
    Clause* inventory_clause = counterpart(ap, bob_inventory);
    ASSERT_NE(inventory_clause, nullptr);

    // Bob agrees to the rent and the term, disagrees with the deposit, counters the pets clause.
    ASSERT_TRUE(click_button(GTK_WIDGET(clause_view_of(bob, bp, counterpart(bp, rent))->agree_button)));
    ASSERT_TRUE(click_button(GTK_WIDGET(clause_view_of(bob, bp, counterpart(bp, term))->agree_button)));
    ASSERT_TRUE(click_button(GTK_WIDGET(clause_view_of(bob, bp, counterpart(bp, deposit))->disagree_button)));
    commit_text(clause_view_of(bob, bp, counterpart(bp, pets)), PETS_COUNTER);
    pump_pending();
    EXPECT_EQ(row_summary(bob, bp), "2 of 5 agreed \u00b7 1 disagreed \u00b7 2 waiting")
        << "bob's own steps update his row before anything arrives";
    expect_standing({alice, ap}, {bob, bp}, {A, X, A, D, D}, "2 of 5 agreed \u00b7 2 to decide \u00b7 1 disagreed",
                    "2 of 5 agreed \u00b7 1 disagreed \u00b7 2 waiting");

    // The jump: from the top to the refused deposit (her own revision), then the two to decide, and
    // round again.
    ProcedureView* alice_page = procedure_view_of(alice, ap);
    gtk_window_set_focus(GTK_WINDOW(alice), nullptr);
    for (Clause* expected : {deposit, pets, inventory_clause, deposit}) {
        SCOPED_TRACE(str(expected->revisions[expected->revisions_count - 1]->text).substr(0, 20));
        ASSERT_TRUE(click_button(GTK_WIDGET(alice_page->next_button)));
        EXPECT_TRUE(is_focused(alice, clause_view_of(alice, ap, expected)));
        EXPECT_TRUE(pump_until([&] { return is_scrolled_into_view(alice, ap, expected); }, 5));
    }

    // A draft export: every page, and the Markdown's top, say so; the fingerprint is a draft's.
    EXPECT_EQ(get_label_text(GTK_WIDGET(alice_page->fingerprint_caption_label)), "Draft fingerprint:");
    export_to(alice, ap, dir + "/alice-draft");
    EXPECT_EQ(gtk_info_bar_get_message_type(alice_page->export_info_bar), GTK_MESSAGE_INFO);
    EXPECT_EQ(export_message(alice, ap), "The draft, not agreed, was exported to " + dir + "/alice-draft.md and " +
                                             dir + "/alice-draft.pdf.");
    std::string draft_markdown = read_file(dir + "/alice-draft.md");
    EXPECT_NE(draft_markdown.substr(0, 200).find("Draft: not agreed"), std::string::npos) << draft_markdown.substr(0, 200);
    int draft_pages = pdf_pages(dir + "/alice-draft.pdf");
    EXPECT_GE(draft_pages, 2) << "the inventory takes more than one page";
    for (int page = 1; page <= draft_pages; page++)
        EXPECT_NE(pdf_text(dir + "/alice-draft.pdf", page).find("Draft: not agreed"), std::string::npos) << "page " << page;

    // Alice revises the deposit and agrees to the rest; bob agrees to the new deposit.
    commit_text(clause_view_of(alice, ap, deposit), DEPOSIT_AGAIN);
    ASSERT_TRUE(pump_until([&] { return counterpart(bp, pets)->revisions_count == 2 && inventory_clause->revisions_count == 1; }));
    ASSERT_TRUE(click_button(GTK_WIDGET(clause_view_of(alice, ap, pets)->agree_button)));
    ASSERT_TRUE(click_button(GTK_WIDGET(clause_view_of(alice, ap, inventory_clause)->agree_button)));
    expect_standing({alice, ap}, {bob, bp}, {A, W, A, A, A}, "4 of 5 agreed \u00b7 1 waiting",
                    "4 of 5 agreed \u00b7 1 to decide");
    ASSERT_TRUE(pump_until([&] { return counterpart(bp, deposit)->revisions_count == 2; }));
    ASSERT_TRUE(click_button(GTK_WIDGET(clause_view_of(bob, bp, counterpart(bp, deposit))->agree_button)));
    expect_standing({alice, ap}, {bob, bp}, {A, A, A, A, A}, "Agreed by both", "Agreed by both");
    for (Party party : {Party{alice, ap}, Party{bob, bp}}) {
        ProcedureView* page = procedure_view_of(party.window, party.procedure);
        EXPECT_EQ(get_label_text(GTK_WIDGET(page->fingerprint_caption_label)), "Fingerprint:");
        EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(page->summary_image)));
        EXPECT_TRUE(gtk_label_get_selectable(page->fingerprint_label)) << "to be copied into the chat";
        EXPECT_FALSE(is_sensitive(page->next_button)) << "nothing needs anyone";
        EXPECT_TRUE(is_sensitive(page->export_button));
    }
    const std::string fingerprint = page_fingerprint(alice, ap);
    EXPECT_EQ(fingerprint.size(), 79u) << fingerprint;
    EXPECT_EQ(page_fingerprint(bob, bp), fingerprint) << "the same text on both sides";
    EXPECT_NE(fingerprint, "") << "a fingerprint is shown";

    // An export into a folder that isn't there says why, and writes nothing.
    export_to(alice, ap, dir + "/no-such-folder/lease");
    EXPECT_EQ(gtk_info_bar_get_message_type(alice_page->export_info_bar), GTK_MESSAGE_ERROR);
    EXPECT_EQ(export_message(alice, ap).rfind("The agreement could not be exported to " + dir + "/no-such-folder/lease.", 0), 0u)
        << export_message(alice, ap);
    EXPECT_FALSE(exists(dir + "/no-such-folder"));

    // Both export the agreement: the agreed texts alone, in order, and the same fingerprint.
    for (Party party : {Party{alice, ap}, Party{bob, bp}}) {
        std::string base = dir + "/" + window_jid(party.window) + "-lease";
        SCOPED_TRACE(base);
        export_to(party.window, party.procedure, base);
        EXPECT_EQ(export_message(party.window, party.procedure),
                  "The agreement was exported to " + base + ".md and " + base + ".pdf.");
        std::string markdown = read_file(base + ".md");
        EXPECT_TRUE(holds_in_order(markdown, {LEASE, RENT, DEPOSIT_AGAIN, TERM, PETS_COUNTER, "Item 160: a chair"}))
            << markdown.substr(0, 600);
        EXPECT_NE(markdown.find("alice@localhost"), std::string::npos);
        EXPECT_NE(markdown.find("bob@localhost"), std::string::npos);
        EXPECT_EQ(markdown.find("Draft: not agreed"), std::string::npos);
        EXPECT_EQ(markdown.find(DEPOSIT), std::string::npos) << "the refused deposit is not in the agreement";
        EXPECT_EQ(markdown.find(PETS), std::string::npos);
        EXPECT_NE(markdown.find(fingerprint), std::string::npos) << "the fingerprint the pages show";
        std::string pdf = pdf_text(base + ".pdf");
        // The PDF breaks lines where the page ends: the fingerprint is compared without spaces.
        std::string pdf_compact, fingerprint_compact;
        for (char c : pdf)
            if (!g_ascii_isspace(c)) pdf_compact += c;
        for (char c : fingerprint)
            if (c != ' ') fingerprint_compact += c;
        EXPECT_TRUE(holds_in_order(pdf, {RENT, DEPOSIT_AGAIN, TERM, PETS_COUNTER, "Item 160: a chair"}))
            << pdf.substr(0, 600);
        EXPECT_NE(pdf_compact.find(fingerprint_compact), std::string::npos) << "the fingerprint the pages show";
        EXPECT_EQ(pdf.find("Draft: not agreed"), std::string::npos);
        EXPECT_GE(pdf_pages(base + ".pdf"), 2);
    }

    // Both restarted: the store gives back the same standing, numbers and fingerprint.
    quit_user_window(alice);
    quit_user_window(bob);
    alice = open_user_window("alice", alice_db);
    bob = open_user_window("bob", bob_db);
    ap = find_procedure(alice, LEASE);
    bp = find_procedure(bob, LEASE);
    ASSERT_TRUE(ap && bp);
    EXPECT_EQ(row_summary(alice, ap), "Agreed by both") << "the row before the page is opened";
    open_procedure(alice, ap);
    open_procedure(bob, bp);
    expect_standing({alice, ap}, {bob, bp}, {A, A, A, A, A}, "Agreed by both", "Agreed by both");
    EXPECT_EQ(page_fingerprint(alice, ap), fingerprint);
    EXPECT_EQ(page_fingerprint(bob, bp), fingerprint);
    // Side by side, for a person to look at.
    gtk_window_move(GTK_WINDOW(bob), 640, 0);
    pump_until([&] { return false; }, 0.5);
    take_screenshot((dir + "/procedure-view.png").c_str());
    quit_user_window(alice);
    quit_user_window(bob);
    posix_clock = system_clock;
}

// A negotiation element as a peer's window sends it, beside a readable body.
static std::string envelope(const std::string& to, const std::string& element)
{
    return "<message type='chat' to='" + to + "'><body>A step of the negotiation</body>" + element + "</message>";
}

static std::string wire_id(const char* jid, s64 time)
{
    return std::string(jid) + ":" + std::to_string(time);
}

TEST(ProcedureView, ReceivedClausesKeepTheirAuthorsPositionsAndNumbersAcrossARestart)
{
    ASSERT_TRUE(have_test_server()) << "run through tests/with_prosody.sh";
    harness_init();
    sqlite3* carol_db = open_user_db("carol-order");
    AppWindow* carol = open_user_window("carol", carol_db);
    sqlite3* mallory_db = open_user_db("mallory-order");
    AppWindow* mallory = open_user_window("mallory", mallory_db);
    ASSERT_TRUE(make_mutual_contacts(carol, mallory));
    Procedure* order = begin_procedure(carol, "Order", "mallory@localhost");
    ASSERT_NE(order, nullptr);
    Clause* first = add_clause(carol, order, "Carol's first clause");
    ASSERT_TRUE(pump_until([&] { return find_procedure(mallory, "Order") != nullptr; }, 20));

    // Mallory's window sends the clause she put at place 5 before the one she put at 2, the first with
    // the earlier time: the place, not the arrival or the time, decides where each is shown. (Places
    // need not follow one another: the other party's clauses, or one abandoned, leave gaps.)
    const std::string procedure_id = wire_id("carol@localhost", order->time);
    const s64 base = first->time + 100;
    struct Sent {
        u64 position;
        s64 time;
        const char* text;
    } sent[] = {{5, base, "Mallory's fifth"}, {2, base + 50, "Mallory's second"}};
    auto send_clause = [&](const Sent& s) {
        std::string clause = wire_id("mallory@localhost", s.time);
        ASSERT_TRUE(send_raw_from_window(
            mallory, envelope("carol@localhost", "<x-clause xmlns='urn:x-tessel:negotiation:1' procedure='" +
                                                     procedure_id + "' clause='" + clause + "' position='" +
                                                     std::to_string(s.position) + "'></x-clause>")));
        ASSERT_TRUE(send_raw_from_window(
            mallory, envelope("carol@localhost", "<x-revision xmlns='urn:x-tessel:negotiation:1' procedure='" +
                                                     procedure_id + "' clause='" + clause + "' revision='" +
                                                     wire_id("mallory@localhost", s.time + 1) + "'>" + s.text +
                                                     "</x-revision>")));
    };
    for (const Sent& s : sent) send_clause(s);
    ASSERT_TRUE(pump_until([&] {
        return order->clauses_count == 3 && order->clauses[1]->revisions_count == 1 && order->clauses[2]->revisions_count == 1;
    }, 20));
    // The clauses by the numbers the page shows beside them, each with its text and stored place.
    auto numbers = [&](AppWindow* window, Procedure* procedure) {
        std::vector<std::string> by_number(procedure->clauses_count + 1, "(none)");
        for (u32 i = 0; i < procedure->clauses_count; i++) {
            Clause* clause = procedure->clauses[i];
            u32 number = procedure_view_get_clause_number(procedure_view_of(window, procedure), clause);
            std::string text = clause->revisions_count ? str(clause->revisions[clause->revisions_count - 1]->text) : "(empty)";
            if (number <= procedure->clauses_count) by_number[number] = text + " @" + std::to_string(clause->position);
        }
        std::string shown;
        for (u32 n = 1; n <= procedure->clauses_count; n++) shown += std::to_string(n) + " " + by_number[n] + "; ";
        return shown;
    };
    const std::string expected = "1 Carol's first clause @1; 2 Mallory's second @2; 3 Mallory's fifth @5; ";
    EXPECT_EQ(numbers(carol, order), expected);
    EXPECT_EQ(query_count(carol_db, "SELECT COUNT(*) FROM clauses WHERE position = 5 AND initiator = 'mallory@localhost'"), 1);

    // Carol's next clause goes after every place taken, is numbered last and scrolled to; enough
    // clauses to fill more than the window.
    ProcedureView* page = procedure_view_of(carol, order);
    Clause* added = nullptr;
    for (int i = 0; i < 6; i++) {
        added = add_clause(carol, order, "");
        EXPECT_TRUE(is_focused(carol, clause_view_of(carol, order, added)));
        EXPECT_TRUE(pump_until([&] { return is_scrolled_into_view(carol, order, added); }, 5)) << "clause " << i + 4;
        EXPECT_EQ(procedure_view_get_clause_number(page, added), (u32)i + 4) << "after every clause there is";
    }
    EXPECT_EQ(added->position, 11u);
    EXPECT_EQ(procedure_view_get_clause_number(page, added), 9u);
    GtkAdjustment* adjustment = gtk_scrolled_window_get_vadjustment(page->clauses_scrolled_window);
    EXPECT_TRUE(pump_until([&] { return gtk_adjustment_get_value(adjustment) > 0; }, 5))
        << "the page scrolled down to the new clause: upper " << gtk_adjustment_get_upper(adjustment) << ", page "
        << gtk_adjustment_get_page_size(adjustment) << ", window height "
        << gtk_widget_get_allocated_height(GTK_WIDGET(carol));

    // While carol's window is gone, mallory's sends one more, for place 3 with the latest time: the
    // server keeps it (offline, and in the archive) and her next log-in brings it.
    quit_user_window(carol);
    ASSERT_TRUE(wait_until_gone(mallory, "carol@localhost"))
        << "mallory's window sees carol go: what the server routed to her ending session would be lost";
    send_clause({3, base + 80, "Mallory's third, from the archive"});
    ASSERT_TRUE(settle_window_stream(mallory));
    carol = open_user_window("carol", carol_db);
    order = find_procedure(carol, "Order");
    ASSERT_NE(order, nullptr);
    ASSERT_TRUE(pump_until([&] {
        Clause* late = get_clause_by_initiator_and_time(order, to_string("mallory@localhost"), base + 80);
        return late && late->revisions_count == 1;
    }, 20));
    open_procedure(carol, order);
    const std::string caught_up = "1 Carol's first clause @1; 2 Mallory's second @2; 3 Mallory's third, from the "
                                  "archive @3; 4 Mallory's fifth @5; 5 (empty) @6; ";
    std::string shown = numbers(carol, order);
    EXPECT_EQ(shown.substr(0, caught_up.size()), caught_up) << shown;

    // Restarted, the store gives back the places, and the page the same numbers.
    quit_user_window(carol);
    carol = open_user_window("carol", carol_db);
    order = find_procedure(carol, "Order");
    ASSERT_NE(order, nullptr);
    open_procedure(carol, order);
    ASSERT_EQ(order->clauses_count, 10u);
    std::string reloaded = numbers(carol, order);
    EXPECT_EQ(reloaded.substr(0, caught_up.size()), caught_up) << reloaded;
    EXPECT_EQ(procedure_view_get_clause_number(procedure_view_of(carol, order), order->clauses[0]), 1u);

    // Offline, carol's next clause waits in the queue and goes with its place at the next log-in.
    carol->reconnect_scale = 1000;  // the user's Reconnect now, not the window's own timer
    ASSERT_TRUE(send_raw_from_window(carol, "</stream:stream>"));
    ASSERT_TRUE(pump_until([&] { return !is_window_online(carol); }, 20));
    Clause* queued = add_clause(carol, order, "Carol's clause, sent later");
    EXPECT_EQ(queued->position, 12u);
    ASSERT_TRUE(click_button(find_button(GTK_WIDGET(carol->disconnect_bar), "Reconnect now")));
    Procedure* theirs = find_procedure(mallory, "Order");
    ASSERT_NE(theirs, nullptr);
    ASSERT_TRUE(pump_until([&] {
        Clause* clause = counterpart(theirs, queued);
        return clause && clause->revisions_count == 1;
    }, 30));
    EXPECT_EQ(counterpart(theirs, queued)->position, 12u);
    EXPECT_EQ(query_count(mallory_db, "SELECT COUNT(*) FROM clauses WHERE position = 12 AND initiator = 'carol@localhost'"), 1);
    quit_user_window(carol);
    quit_user_window(mallory);
}
