// Log-in with history: from the log-in's success reaching the window to the main page shown with the
// loaded account (200 procedures, 2,000 clauses, 20,000 revisions, 40,000 decisions, 40,000 clause
// messages, 50 contacts with 200 messages each) and its views and rows made, against the bare load
// (db_load_account) of the same file in the same run.
// Run under tests/with_prosody.sh; options: --runs N (5: empty log-ins, history log-ins, bare loads
// and bare SELECT *s each), --procedures N (200), --contacts N (50).
#include <fcntl.h>
#include <gtk/gtk.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "app/session.h"
#include "base/tessel.h"
#include "gui_harness.h"
#include "history_db.h"
#include "store/db.h"
#include "ui/app_window.h"
#include "ui/procedure_list_item.h"
#include "window_bench.h"

namespace {

// Procedures and contacts are settings (--procedures, --contacts) so that smaller accounts show how
// the cost grows.
u32 PROCEDURES = 200, CONTACTS = 50;
const u32 CLAUSES = 10, REVISIONS = 10, DECISIONS = 2, CLAUSE_MESSAGES = 20;
const u32 CONTACT_MESSAGES = 200;

void build_database(const std::string& path)
{
    build_history_database(
        path, HistorySize{PROCEDURES, CLAUSES, REVISIONS, DECISIONS, CLAUSE_MESSAGES, CONTACTS, CONTACT_MESSAGES},
        "localhost");
}

// The bare load: db_load_account on a fresh handle of the file, its console echo to standard output
// included (as in the window), nothing else.
double time_bare_load(const std::string& path, u64* records)
{
    sqlite3* db = db_connect(path.c_str());
    if (!db) fail("can't open the database");
    double start = now_seconds();
    ContactStack contacts = {};
    ProceduresStack procedures = {};
    db_load_account(db, 1, &contacts, &procedures);
    fflush(stdout);
    double seconds = now_seconds() - start;
    *records = count_loaded_records(&contacts, &procedures);
    dealloc_contact_stack(&contacts);
    dealloc_procedure_stack(&procedures);
    db_close(db);
    return seconds;
}

// ---- The window's side: the success record and what follows it, timed ---------------------------

struct Timed {
    double posted = 0;    // the session thread posted the log-in's success
    double begun = 0;     // its handler began on the GUI thread
    double handled = 0;   // its handler returned: account loaded, views and rows made, main page chosen
    double console = 0;   // console records run on the GUI thread
    double frames = 0;    // layout and painting
    double first_paint = 0;  // the first frame painted after the handler: the main page on screen
    u64 console_lines = 0;
};
Timed timed;
void observe_handled(const HandledRecord& handled)
{
    if (handled.kind == HANDLED_LOGGED_IN) {
        timed.posted = handled.posted_at;
        timed.begun = handled.begun;
        timed.handled = handled.ended;
    } else if (handled.kind == HANDLED_CONSOLE_LINE) {
        timed.console += handled.ended - handled.begun;
        timed.console_lines++;
    }
}

void observe_frame(double begun, double ended)
{
    timed.frames += ended - begun;
    if (timed.handled > 0 && timed.first_paint == 0) timed.first_paint = ended;
}

// A loaded procedure has its row at once; its page is made when it is first opened.
bool all_views_made(AppWindow* window, u32 procedures, u32 contacts)
{
    if (window->procedures.count != procedures || window->contacts.count != contacts) return false;
    for (u32 i = 0; i < window->procedures.count; i++) {
        Procedure* procedure = window->procedures.procedures[i];
        if (!app_window_get_procedure_row(window, procedure) || procedure->clauses_count != CLAUSES)
            return false;
    }
    for (u32 i = 0; i < window->contacts.count; i++) {
        Contact* contact = window->contacts.contacts[i];
        // A chat page is built when it is first opened: asking for one here would build them all.
        if (!contact_item_of(window, contact)) return false;
    }
    return true;
}

struct WindowFigures {
    double handler;      // success handler: load, views and rows, main page
    double painted;      // from the handler's start to the first frame painted after it
    double shown;        // from the handler's start to the main page laid out, painted and idle
    double queued;       // the success record waiting in the GUI queue
    double opened;       // opening the newest procedure: its page made, laid out, painted and idle
    double console;      // console records after the success
    double frames;
    u64 console_lines;
};

// Resident memory of this process, in bytes.
double resident_bytes()
{
    FILE* file = fopen("/proc/self/statm", "r");
    unsigned long size = 0, resident = 0;
    if (!file || fscanf(file, "%lu %lu", &size, &resident) != 2) fail("can't read /proc/self/statm");
    fclose(file);
    return (double)resident * (double)sysconf(_SC_PAGESIZE);
}

double last_resident = 0;  // after the last log-in was idle

WindowFigures log_in_once(const std::string& path, bool is_empty)
{
    u32 procedures = is_empty ? 0 : PROCEDURES, contacts = is_empty ? 0 : CONTACTS;
    AppWindow* window = harness_new_window();
    window->db = db_connect(path.c_str());
    if (!window->db) fail("can't open the database");
    time_frames(window, observe_frame);
    time_session_events(window);
    wait_until(is_idle, 10);

    set_entry_text(login_entry(window, 0), test_jid("alice").c_str());
    set_entry_text(login_entry(window, 1), test_password().c_str());
    timed = Timed();
    gtk_button_clicked(GTK_BUTTON(login_button(window)));
    if (!wait_until([&] { return timed.handled > 0; }, 600)) fail("the log-in did not succeed");
    fprintf(stderr, "success handler: %.3f s\n", timed.handled - timed.begun);
    // Only what follows the success counts: console lines and frames of the log-in itself are dropped.
    Timed at_success = timed;
    wait_until(is_idle, 1200);
    double idle = now_seconds();
    if (!is_main_page_shown(window) || !all_views_made(window, procedures, contacts))
        fail("the main page lacks loaded views");
    last_resident = resident_bytes();

    WindowFigures figures;
    figures.handler = timed.handled - timed.begun;
    figures.shown = idle - timed.begun;
    figures.painted = timed.first_paint > 0 ? timed.first_paint - timed.begun : 0;
    figures.queued = timed.begun - timed.posted;
    figures.console = timed.console - at_success.console;
    figures.console_lines = timed.console_lines - at_success.console_lines;
    figures.frames = timed.frames - at_success.frames;

    figures.opened = 0;
    if (is_empty) {
        session_stop(window->session);
        gtk_widget_hide(GTK_WIDGET(window));
        wait_until(is_idle, 10);
        return figures;
    }
    // The user opens the newest procedure (the top row): its page with its clause views is made now.
    double open_begun = now_seconds();
    GtkListBoxRow* top = gtk_list_box_get_row_at_index(window->procedures_list_box, 0);
    g_signal_emit_by_name(window->procedures_list_box, "row-activated", top);
    wait_until(is_idle, 600);
    figures.opened = now_seconds() - open_begun;
    ProcedureListItem* item = TESSEL_PROCEDURE_LIST_ITEM(gtk_bin_get_child(GTK_BIN(top)));
    Procedure* opened = item->procedure;
    ProcedureView* opened_view = procedure_view_of(window, opened);
    if (!opened_view || gtk_stack_get_visible_child(window->main_page_stack) != GTK_WIDGET(opened_view))
        fail("the opened procedure's page is not shown");
    for (u32 j = 0; j < opened->clauses_count; j++)
        if (!clause_view_of(window, opened, opened->clauses[j]))
            fail("the opened procedure lacks clause views");

    // The user quits: the session ends and the window goes (the object stays, as after a close).
    session_stop(window->session);
    gtk_widget_hide(GTK_WIDGET(window));
    wait_until(is_idle, 10);
    return figures;
}

}  // namespace

int main(int argc, char** argv)
{
    bench_name = "bench_history_login";
    int runs = 5;
    for (int i = 1; i + 1 < argc; i += 2)
        if (!strcmp(argv[i], "--runs")) runs = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--procedures")) PROCEDURES = (u32)atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--contacts")) CONTACTS = (u32)atoi(argv[i + 1]);
    require_test_server();
    char dir_template[] = "/tmp/tessel-bench-history.XXXXXX";
    if (!mkdtemp(dir_template)) fail("mkdtemp");
    std::string dir = dir_template;
    std::string path = dir + "/history.db";
    build_database(path);

    // An empty account's store: the account's row, nothing else.
    std::string empty_path = dir + "/empty.db";
    std::string console_path = dir + "/console.out";
    int saved_stdout = redirect_stdout(console_path);
    {
        sqlite3* db = db_connect(empty_path.c_str());
        if (!db || !db_insert_account(db, to_string(test_jid("alice").c_str()))) fail("can't make the empty store");
        db_close(db);
    }
    // The windows first, an empty log-in before the history's (resident memory is read after each).
    harness_init();
    time_posted_records(observe_handled);
    std::vector<WindowFigures> empties, windows;
    double resident_empty = 0, resident_history = 0;
    for (int i = 0; i < runs; i++) {
        empties.push_back(log_in_once(empty_path, true));
        if (i == 0) resident_empty = last_resident;
        fprintf(stderr, "empty log-in %d: %.3f s\n", i + 1, empties.back().shown);
    }
    for (int i = 0; i < runs; i++) {
        windows.push_back(log_in_once(path, false));
        if (i == 0) resident_history = last_resident;
        fprintf(stderr, "window log-in %d: %.3f s\n", i + 1, windows.back().shown);
    }
    // The references: the bare load, and a bare SELECT * of the same rows, taking turns.
    std::vector<double> loads, selects;
    u64 records = 0, rows = 0;
    for (int i = 0; i < runs; i++) {
        loads.push_back(time_bare_load(path, &records));
        selects.push_back(time_plain_select(path, &rows));
        fprintf(stderr, "bare load %d: %.3f s, SELECT * %.3f s\n", i + 1, loads.back(), selects.back());
    }
    restore_stdout(saved_stdout);
    struct stat file_stat;
    double file_bytes = stat(path.c_str(), &file_stat) == 0 ? (double)file_stat.st_size : 0;
    auto median_of = [&](double WindowFigures::*field) {
        std::vector<double> values;
        for (auto& w : windows) values.push_back(w.*field);
        return median(values);
    };
    double load = median(loads);
    double select = median(selects);
    std::vector<double> empty_shown;
    for (auto& w : empties) empty_shown.push_back(w.shown);
    double empty = median(empty_shown);
    double handler = median_of(&WindowFigures::handler);
    double shown = median_of(&WindowFigures::shown);
    double painted = median_of(&WindowFigures::painted);
    printf("records loaded %llu (%u procedures x %u clauses x %u revisions x %u decisions, %u messages per clause, "
           "%u contacts x %u messages)\n",
           (unsigned long long)records, PROCEDURES, CLAUSES, REVISIONS, DECISIONS, CLAUSE_MESSAGES, CONTACTS,
           CONTACT_MESSAGES);
    printf("load db_load_account_s %.3f (median of %d)\n", load, runs);
    printf("reference select_all_s %.3f (a bare SELECT * of the same %llu rows, median of %d)\n", select,
           (unsigned long long)rows, runs);
    printf("window empty_login_to_main_page_s %.3f (the same on an empty store, median of %d)\n", empty, runs);
    printf("window login_to_first_paint_s %.3f (success handler start to the first frame painted after it, the "
           "main page on screen)\n",
           painted);
    printf("ratio login_to_first_paint_over_load %.2f\n", load > 0 ? painted / load : 0);
    printf("window login_to_main_page_s %.3f (success handler start to main page laid out, painted and idle; "
           "median of %d)\n",
           shown, runs);
    printf("ratio login_to_main_page_over_load %.2f\n", load > 0 ? shown / load : 0);
    printf("window open_newest_procedure_s %.3f (its page with %u clause views made, laid out, painted and idle)\n",
           median_of(&WindowFigures::opened), CLAUSES);
    printf("ratio widgets_and_console_over_load %.2f (what the window adds to the load, over the load)\n",
           load > 0 ? (shown - load) / load : 0);
    printf("detail success handler (load, views and rows, main page) %.3f s; after it: console lines %.3f s (%llu "
           "lines), frames %.3f s, other GTK work %.3f s; the record waited %.3f ms in the GUI queue (medians)\n",
           handler, median_of(&WindowFigures::console), (unsigned long long)windows[0].console_lines,
           median_of(&WindowFigures::frames),
           shown - handler - median_of(&WindowFigures::console) - median_of(&WindowFigures::frames),
           median_of(&WindowFigures::queued) * 1000);
    printf("detail views and rows (success handler less the bare load) %.3f s\n", handler - load);
    print_table_row("Log-in with 112k records of history (200 procedures), beyond an empty log-in",
                    (shown - empty) * 1000, select * 1000, "ms", "a bare SELECT * of the rows", 3);
    print_table_row("Load alone (db_load_account) of that history", load * 1000, select * 1000, "ms",
                    "a bare SELECT * of the rows", 3);
    print_table_row("Resident memory over an empty log-in, after loading that history",
                    (resident_history - resident_empty) / 1048576.0, file_bytes / 1048576.0, "MiB",
                    "the database file", 4);
    std::string remove = "rm -rf '" + dir + "' '" + harness_workdir() + "'";
    if (system(remove.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir.c_str());
    fflush(stdout);
    // The session threads end with the process; exit (not _exit) so that the harness stops its Xvfb.
    exit(0);
}
