// Building clause views: what opening a procedure of many clauses costs in the view itself, against
// plain GTK widgets holding the same texts. No server: one window under X (the test harness starts a
// private Xvfb when DISPLAY is not set).
//
//   build-bench/bench_clause_view [--clauses N] [--rounds N]
//
// Tessel: for each clause (three revisions of about 1 KiB, each a few words changed from the one
// before), clause_view_new, its latest revision shown with the changes marked against the one before
// (a word diff, done for the views on screen), added to a box in a scrolled window, then everything
// laid out and drawn once. It also prints the marked views' count, to show the work is what is seen.
// Reference: for each clause, a box of a label, a text view in a scrolled window holding the latest
// text and two buttons, built in code, the same layout and draw. The reference does no template, no
// diff, no state or labels of who and when, and one text buffer per clause instead of two.
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "bench_support.h"
#include "gui_harness.h"
#include "model/procedure.h"
#include "ui/app_window.h"
#include "ui/clause_view.h"
#include "xmpp/xmpp.h"

static std::string revision_text(u32 clause, u32 revision)
{
    std::string text;
    for (u32 word = 0; text.size() < 1024; word++) {
        // Every 17th word differs between revisions: a few words changed each time.
        if (word % 17 == 3) text += "rev" + std::to_string(revision) + "word" + std::to_string(word);
        else text += "clause" + std::to_string(clause) + "word" + std::to_string(word);
        text += word % 12 == 11 ? ".\n" : " ";
    }
    return text;
}

static Procedure* make_procedure(u32 clauses)
{
    Procedure* procedure = alloc_procedure(0, 1, 1700000000, to_string("Bench"), to_string("alice@localhost"),
                                           to_string("bob@localhost"));
    for (u32 i = 0; i < clauses; i++) {
        Clause* clause = alloc_clause(i + 1, 0, 1700000000 + i, to_string("alice@localhost"), i + 1);
        for (u32 r = 0; r < 3; r++) {
            std::string text = revision_text(i, r);
            const char* author = r % 2 ? "bob@localhost" : "alice@localhost";
            clause_add_revision(clause, alloc_clause_revision(i * 3 + r + 1, i + 1, 1700000000 + 10 * i + r,
                                                              to_string(author), REVISION_COMMITTED,
                                                              to_string(text.c_str())));
        }
        procedure_add_clause(procedure, clause);
    }
    return procedure;
}

static GtkWidget* new_page(GtkWidget** box)
{
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 900, 800);
    GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
    *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    gtk_container_add(GTK_CONTAINER(scrolled), *box);
    gtk_container_add(GTK_CONTAINER(window), scrolled);
    gtk_widget_show_all(window);
    return window;
}

// Lays out and draws what was built, as the first frame after opening the page would.
static void finish_frame(GtkWidget* window)
{
    pump_pending();
    gtk_widget_queue_draw(window);
    pump_pending();
}

static u32 marked_views;  // views of the last build holding marks

static double build_tessel(ViewContext* context, Procedure* procedure, bool changes)
{
    GtkWidget* box = nullptr;
    GtkWidget* window = new_page(&box);
    double start = now_seconds();
    for (u32 i = 0; i < procedure->clauses_count; i++) {
        Clause* clause = procedure->clauses[i];
        GtkWidget* view = clause_view_new(context, procedure, clause);
        if (!changes) gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(TESSEL_CLAUSE_VIEW(view)->changes_toggle), FALSE);
        clause_view_show_revision(TESSEL_CLAUSE_VIEW(view), clause->revisions[clause->revisions_count - 1],
                                  to_string("alice@localhost"));
        gtk_widget_show(view);
        gtk_container_add(GTK_CONTAINER(box), view);
    }
    finish_frame(window);
    double seconds = now_seconds() - start;
    marked_views = 0;
    GList* children = gtk_container_get_children(GTK_CONTAINER(box));
    for (GList* child = children; child; child = child->next)
        marked_views += TESSEL_CLAUSE_VIEW(child->data)->changes_view != nullptr;
    g_list_free(children);
    gtk_widget_destroy(window);
    pump_pending();
    return seconds;
}

static double build_plain(Procedure* procedure)
{
    GtkWidget* box = nullptr;
    GtkWidget* window = new_page(&box);
    double start = now_seconds();
    for (u32 i = 0; i < procedure->clauses_count; i++) {
        Clause* clause = procedure->clauses[i];
        ClauseRevision* latest = clause->revisions[clause->revisions_count - 1];
        GtkWidget* row = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_container_add(GTK_CONTAINER(row), gtk_label_new("bob@localhost"));
        GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
        gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
        gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scrolled), TRUE);
        gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scrolled), 640);
        GtkWidget* text = gtk_text_view_new();
        gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(text), GTK_WRAP_WORD_CHAR);
        gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(text)), latest->text.data,
                                 (gint)latest->text.size);
        gtk_container_add(GTK_CONTAINER(scrolled), text);
        gtk_container_add(GTK_CONTAINER(row), scrolled);
        gtk_container_add(GTK_CONTAINER(row), gtk_button_new_with_label("Commit"));
        gtk_container_add(GTK_CONTAINER(row), gtk_button_new_with_label("Discard"));
        gtk_widget_show_all(row);
        gtk_container_add(GTK_CONTAINER(box), row);
    }
    finish_frame(window);
    double seconds = now_seconds() - start;
    gtk_widget_destroy(window);
    pump_pending();
    return seconds;
}

int main(int argc, char** argv)
{
    u32 clauses = 200;
    int rounds = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--clauses")) clauses = (u32)atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--rounds")) rounds = atoi(argv[i + 1]);
    }
    harness_init();
    AppWindow* window = harness_new_window();
    window->session->account = alloc_xmpp_account(to_string("alice@localhost"), to_string("secret"), to_string("tessel"));
    app_window_load_account(window);
    Procedure* procedure = make_procedure(clauses);
    int saved = redirect_stdout(harness_workdir() + "/console.log");
    build_tessel(&window->view_context, procedure, true);  // warm-up: the template, icons and fonts loaded once
    build_plain(procedure);
    std::vector<double> tessel, unmarked, plain;
    u32 marked = 0;
    for (int round = 0; round < rounds; round++) {
        tessel.push_back(build_tessel(&window->view_context, procedure, true));
        marked = marked_views;
        unmarked.push_back(build_tessel(&window->view_context, procedure, false));
        plain.push_back(build_plain(procedure));
    }
    restore_stdout(saved);
    double t = median(tessel), u = median(unmarked), p = median(plain);
    printf("clause views: %u clauses of 3 revisions (~1 KiB each), median of %d rounds\n", clauses, rounds);
    printf("  Tessel clause views (changes marked): %8.2f ms  (%.3f ms per view; %u views on screen marked)\n",
           t * 1e3, t * 1e3 / clauses, marked);
    printf("  Tessel clause views (changes off):    %8.2f ms  (%.3f ms per view)\n", u * 1e3, u * 1e3 / clauses);
    printf("  plain GTK widgets, same texts:        %8.2f ms  (%.3f ms per view)\n", p * 1e3, p * 1e3 / clauses);
    printf("  ratio: %.2f (changes off: %.2f)\n", p > 0 ? t / p : 0, p > 0 ? u / p : 0);
    print_table_row("Clause view built, laid out and drawn, changes marked, per view", t * 1e3 / clauses,
                    p * 1e3 / clauses, "ms", "plain GTK widgets holding the same texts", 0);
    print_table_row("Clause view built, laid out and drawn, changes off, per view", u * 1e3 / clauses,
                    p * 1e3 / clauses, "ms", "plain GTK widgets holding the same texts", 0);
    return 0;
}
