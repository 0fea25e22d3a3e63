// The procedure page's header as two users meet it through a real server: the other party named
// there with a button to their profile, and a summary that follows every step made in a clause view.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sqlite3.h>

#include <string>

#include "base/tessel.h"
#include "gui_harness.h"
#include "model/agreement.h"
#include "ui/agreement_summary.h"
#include "ui/app_window.h"
#include "ui/clause_view.h"
#include "ui/contacts_toolbar.h"
#include "ui/procedure_creation_page.h"
#include "ui/procedure_view.h"
#include "ui/vcard_page.h"

static std::string str(String s)
{
    return std::string(s.data, s.size);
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

static std::string header_summary(AppWindow* window, Procedure* procedure)
{
    return get_label_text(GTK_WIDGET(procedure_view_of(window, procedure)->summary_label));
}

// What the stored rows say, in the header's words.
static std::string stored_summary(AppWindow* window, Procedure* procedure)
{
    char* text = format_agreement_summary(summarize_agreement(procedure, to_string(window_jid(window).c_str())));
    std::string summary = text;
    g_free(text);
    return summary;
}

// The header says what the store says, once the page's idle refresh ran.
static void expect_header_follows(AppWindow* window, Procedure* procedure, const std::string& want)
{
    EXPECT_EQ(stored_summary(window, procedure), want);
    EXPECT_TRUE(pump_until([&] { return header_summary(window, procedure) == want; }, 5))
        << "the header says '" << header_summary(window, procedure) << "', the store '" << want << "'";
}

// Typing into the clause as a user does: a click into it, the text, the focus leaving (the draft is
// stored then).
static void type_draft(ClauseView* view, const char* text)
{
    gtk_widget_grab_focus(GTK_WIDGET(view->text_view));
    send_focus_change(GTK_WIDGET(view->text_view), true);
    insert_text_view_text(GTK_WIDGET(view->text_view), text);
    send_focus_change(GTK_WIDGET(view->text_view), false);
    pump_pending();
}

// Each step a few seconds after the one before, as when people take turns: steps within one second
// would tie in their order.
static s64 turn_taking_clock()
{
    static s64 time = 1750000000;
    return time += 5;
}

static bool is_vcard_page_shown(AppWindow* window)
{
    return visible_main_page(window) == GTK_WIDGET(window->vcard_page);
}

// The profile page shows another's profile: no entry on screen.
static bool has_visible_entry(AppWindow* window)
{
    for (GtkWidget* entry : find_widgets(GTK_WIDGET(window->vcard_page), GTK_TYPE_ENTRY))
        if (gtk_widget_is_visible(entry)) return true;
    return false;
}

// Each test with a pair of accounts of its own (alice and bob, carol and mallory), as they become
// contacts first. "alice" is the initiator, "bob" the contractor.
class ProcedureHeader : public ::testing::Test {
protected:
    void begin(const char* initiator, const char* contractor)
    {
        ASSERT_TRUE(have_test_server()) << "run through tests/with_prosody.sh";
        harness_init();
        system_clock = posix_clock;
        posix_clock = turn_taking_clock;
        alice_db = open_user_db(std::string(initiator) + "-header");
        bob_db = open_user_db(std::string(contractor) + "-header");
        alice = open_user_window(initiator, alice_db);
        bob = open_user_window(contractor, bob_db);
        ASSERT_TRUE(make_mutual_contacts(alice, bob));
        ProcedureCreationPage* creation = alice->procedure_creation_page;
        set_entry_text(GTK_WIDGET(creation->title_entry), "Header");
        set_entry_text(GTK_WIDGET(creation->contractor_entry), (std::string(contractor) + "@localhost").c_str());
        ASSERT_TRUE(click_button(GTK_WIDGET(creation->begin_button)));
        alice_procedure = find_procedure(alice, "Header");
        ASSERT_NE(alice_procedure, nullptr);
        ASSERT_TRUE(pump_until([&] { return (bob_procedure = find_procedure(bob, "Header")) != nullptr; }, 20));
        // A clause both hold, committed by alice.
        ASSERT_TRUE(click_button(GTK_WIDGET(procedure_view_of(alice, alice_procedure)->add_clause_button)));
        clause = alice_procedure->clauses[0];
        ClauseView* view = clause_view_of(alice, alice_procedure, clause);
        gtk_widget_grab_focus(GTK_WIDGET(view->text_view));
        insert_text_view_text(GTK_WIDGET(view->text_view), "Rent: 900 EUR a month.");
        ASSERT_TRUE(click_button(GTK_WIDGET(view->commit_button)));
        ASSERT_TRUE(pump_until([&] {
            return bob_procedure->clauses_count == 1 && bob_procedure->clauses[0]->revisions_count == 1;
        }, 20));
        open_procedure(alice, alice_procedure);
        open_procedure(bob, bob_procedure);
    }
    void TearDown() override
    {
        if (alice) quit_user_window(alice);
        if (bob) quit_user_window(bob);
        if (alice_db) sqlite3_close(alice_db);
        if (bob_db) sqlite3_close(bob_db);
        if (system_clock) posix_clock = system_clock;
    }
    PosixClock system_clock = nullptr;
    sqlite3* alice_db = nullptr;
    sqlite3* bob_db = nullptr;
    AppWindow* alice = nullptr;
    AppWindow* bob = nullptr;
    Procedure* alice_procedure = nullptr;
    Procedure* bob_procedure = nullptr;
    Clause* clause = nullptr;
};

// Each side's header names the other party (the initiator for the contractor, and back), and its
// button opens that party's profile, read-only.
TEST_F(ProcedureHeader, NamesTheOtherPartyAndOpensTheirProfile)
{
    begin("alice", "bob");
    ASSERT_FALSE(HasFatalFailure());
    struct Side {
        AppWindow* window;
        Procedure* procedure;
        const char* other;
    } sides[] = {{alice, alice_procedure, "bob@localhost"}, {bob, bob_procedure, "alice@localhost"}};
    for (const Side& side : sides) {
        SCOPED_TRACE(window_jid(side.window));
        ProcedureView* view = procedure_view_of(side.window, side.procedure);
        EXPECT_EQ(get_label_text(GTK_WIDGET(view->party_label)), std::string("With ") + side.other);
        GtkWidget* button = GTK_WIDGET(view->party_profile_button);
        EXPECT_NE(gtk_widget_get_tooltip_text(button), nullptr);
        AtkObject* accessible = gtk_widget_get_accessible(button);
        ASSERT_NE(atk_object_get_name(accessible), nullptr);
        EXPECT_STRNE(atk_object_get_name(accessible), "");

        ASSERT_TRUE(click_button(button));
        ASSERT_TRUE(pump_until([&] { return is_vcard_page_shown(side.window) && side.window->get_vcard_id == 0; }, 20));
        EXPECT_NE(find_label_containing(GTK_WIDGET(side.window->vcard_page), side.other), nullptr);
        EXPECT_FALSE(has_visible_entry(side.window)) << "another's profile is read-only";
        app_window_goto_prev_main_page(side.window);
    }

    // A roster name given later (the contact menu's Rename…, the tab's form) names the party there.
    g_action_group_activate_action(G_ACTION_GROUP(alice), "rename-contact", g_variant_new_string("bob@localhost"));
    pump_pending();
    GtkWidget* toolbar = GTK_WIDGET(alice->contacts_toolbar);
    set_entry_text(GTK_WIDGET(gtk_widget_get_template_child(toolbar, contacts_toolbar_get_type(), "name_entry")),
                   "Bob Builder");
    ASSERT_TRUE(click_button(GTK_WIDGET(gtk_widget_get_template_child(toolbar, contacts_toolbar_get_type(), "confirm_button"))));
    ProcedureView* view = procedure_view_of(alice, alice_procedure);
    EXPECT_TRUE(pump_until([&] { return get_label_text(GTK_WIDGET(view->party_label)) == "With Bob Builder"; }, 20))
        << get_label_text(GTK_WIDGET(view->party_label));
}

// The header follows a draft typed, discarded through the clause view's Discard, typed again while
// the other party commits (the bar's Show theirs), and the decision after it.
TEST_F(ProcedureHeader, SummaryFollowsStepsMadeInTheClauseView)
{
    begin("carol", "mallory");
    ASSERT_FALSE(HasFatalFailure());
    const String own = to_string("carol@localhost");
    ClauseView* view = clause_view_of(alice, alice_procedure, clause);
    expect_header_follows(alice, alice_procedure, "0 of 1 agreed \u00b7 1 waiting");

    type_draft(view, " Due on the first.");
    expect_header_follows(alice, alice_procedure, "0 of 1 agreed \u00b7 1 draft \u00b7 1 waiting");
    ASSERT_TRUE(click_button(GTK_WIDGET(view->cancel_button)));
    expect_header_follows(alice, alice_procedure, "0 of 1 agreed \u00b7 1 waiting");

    // Bob counters while alice types: her text stays, the bar offers his.
    type_draft(view, " Paid in advance.");
    ClauseView* bob_view = clause_view_of(bob, bob_procedure, bob_procedure->clauses[0]);
    gtk_widget_grab_focus(GTK_WIDGET(bob_view->text_view));
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(bob_view->text_view), "", 0);
    insert_text_view_text(GTK_WIDGET(bob_view->text_view), "Rent: 850 EUR a month.");
    ASSERT_TRUE(click_button(GTK_WIDGET(bob_view->commit_button)));
    ASSERT_TRUE(pump_until([&] { return clause->revisions_count == 2 && gtk_widget_get_visible(GTK_WIDGET(view->incoming_bar)); }, 20));
    expect_header_follows(alice, alice_procedure, "0 of 1 agreed \u00b7 1 to decide \u00b7 1 draft");
    ASSERT_TRUE(click_button(GTK_WIDGET(view->show_theirs_button)));
    expect_header_follows(alice, alice_procedure, stored_summary(alice, alice_procedure));
    ASSERT_TRUE(click_button(GTK_WIDGET(view->agree_button)));
    expect_header_follows(alice, alice_procedure, stored_summary(alice, alice_procedure));
    EXPECT_EQ(get_clause_state(clause, own), CLAUSE_STATE_DRAFT) << "the typing stays a draft";
    EXPECT_EQ(get_committed_clause_state(clause, own), CLAUSE_STATE_AGREED);
}
