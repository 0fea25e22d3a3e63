// Commit to shown: from Commit in alice's clause view to the revision shown in bob's, for revisions of
// 1 KiB and 200 KiB, against two plain clients sending and receiving the same elements in the same run.
// Run under tests/with_prosody.sh; option: --revision-count N (20 per size).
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
#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app_window.h"
#include "clause_view.h"
#include "db.h"
#include "gui_harness.h"
#include "procedure_creation_page.h"
#include "procedure_view.h"
#include "tessel.h"

namespace {

double now_seconds()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

double median(std::vector<double> values)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

[[noreturn]] void fail(const char* what)
{
    fflush(stdout);
    fprintf(stderr, "bench_negotiation: %s\n", what);
    _exit(1);
}

// The console's copy on standard output goes to a file while the windows run: writing it counts,
// a terminal scrolling it would not.
int redirect_stdout(const std::string& path)
{
    fflush(stdout);
    int saved = dup(1);
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (saved < 0 || file < 0) fail("can't redirect standard output");
    dup2(file, 1);
    close(file);
    return saved;
}

void restore_stdout(int saved)
{
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
}

// Runs the plain clients and reads their "plain NAME VALUE" lines.
std::map<std::string, double> run_plain_clients(const std::string& arguments)
{
    std::string command =
        std::string("/usr/bin/python3 '") + TESSEL_BENCH_SOURCE_DIR + "/bench/plain_clients.py' " + arguments;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) fail("can't start the plain clients");
    std::map<std::string, double> figures;
    char line[512];
    while (fgets(line, sizeof(line), pipe)) {
        char name[128];
        double value;
        if (sscanf(line, "plain %127s %lf", name, &value) == 2) figures[name] = value;
    }
    if (pclose(pipe) != 0) fail("the plain clients failed");
    return figures;
}

gboolean keep_waking(gpointer)
{
    return G_SOURCE_CONTINUE;
}

// Runs the main loop until the condition holds: each iteration blocks until something is ready (an
// idle record posted by a session thread wakes it at once), with a tick so the deadline is noticed.
bool wait_until(const std::function<bool()>& condition, double seconds)
{
    double deadline = now_seconds() + seconds;
    guint tick = g_timeout_add(20, keep_waking, nullptr);
    bool holds;
    while (!(holds = condition()) && now_seconds() < deadline) gtk_main_iteration_do(TRUE);
    g_source_remove(tick);
    return holds;
}

// Clause and revision identities are (author, second): many commits within one second would share
// them, so the benchmark's clock moves one second on every reading.
std::atomic<s64> clock_seconds{0};
s64 one_second_per_reading()
{
    return ++clock_seconds;
}

// The same text as the plain clients send (plain words, so that escaping costs neither side).
std::string revision_text(size_t size, int round)
{
    std::string text = "round " + std::to_string(round) + ": ";
    const std::string words = "The tenant may end the lease with one month notice in writing. ";
    while (text.size() < size) text += words;
    text.resize(size);
    return text;
}

// Time on the GUI thread in posted records, by kind, and the moments of the last revision record.
struct Times {
    double console = 0;
    double received = 0;  // x-clause and x-revision handlers: store, view, show
    double commit = 0;    // alice's Commit handler: store, show, send
    double frames = 0;
};
Times times;
double revision_posted = 0;
double revision_begun = 0;
double frame_begun = 0;

struct Posted {
    GuiHandler handler;
    void* record;
    double posted_at;
};

int run_timed(void* data)
{
    Posted posted = *(Posted*)data;
    free(data);
    double start = now_seconds();
    if (posted.handler == app_window_get_xmpp_clause_revision) {
        revision_posted = posted.posted_at;
        revision_begun = start;
    }
    posted.handler(posted.record);
    double spent = now_seconds() - start;
    if (posted.handler == _console_put_gdk_thread) times.console += spent;
    else if (posted.handler == app_window_get_xmpp_clause_revision || posted.handler == app_window_get_xmpp_clause)
        times.received += spent;
    return G_SOURCE_REMOVE;
}

void post_timed(GuiHandler handler, void* record)
{
    Posted* posted = (Posted*)malloc(sizeof(Posted));
    *posted = {handler, record, now_seconds()};
    post_to_gui_with_idle(run_timed, posted);
}

void frame_before_paint(GdkFrameClock*, gpointer)
{
    frame_begun = now_seconds();
}

void frame_after_paint(GdkFrameClock*, gpointer)
{
    times.frames += now_seconds() - frame_begun;
}

void time_frames(AppWindow* window)
{
    GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(window));
    if (!clock) fail("the window has no frame clock");
    g_signal_connect(clock, "before-paint", G_CALLBACK(frame_before_paint), nullptr);
    g_signal_connect(clock, "after-paint", G_CALLBACK(frame_after_paint), nullptr);
}

sqlite3* open_db(const char* name)
{
    std::string dir = harness_workdir() + "/" + name;
    mkdir(dir.c_str(), 0700);
    sqlite3* db = db_connect((dir + "/.tessel.db").c_str());
    if (!db) fail("can't open a database");
    return db;
}

AppWindow* open_window(const char* user, sqlite3* db)
{
    AppWindow* window = harness_new_window();
    window->db = db;
    if (!login_window(window, user, 30)) fail("log-in failed");
    return window;
}

void click(GtkButton* button)
{
    if (!gtk_widget_is_sensitive(GTK_WIDGET(button)) || !gtk_widget_is_visible(GTK_WIDGET(button)))
        fail("a button can't be clicked");
    gtk_button_clicked(button);
}

// Alice begins a procedure with bob on her creation page; bob opens it when it arrives.
void begin_procedure(AppWindow* alice, AppWindow* bob, Procedure** alice_procedure, Procedure** bob_procedure)
{
    ProcedureCreationPage* page = alice->procedure_creation_page;
    set_entry_text(GTK_WIDGET(page->title_entry), "Lease agreement");
    set_entry_text(GTK_WIDGET(page->contractor_entry), "bob@localhost");
    click(page->begin_button);
    pump_pending();
    if (alice->procedures.count != 1) fail("alice's procedure was not made");
    if (!wait_until([&] { return bob->procedures.count == 1; }, 20)) fail("the procedure did not reach bob");
    *alice_procedure = alice->procedures.procedures[0];
    *bob_procedure = bob->procedures.procedures[0];
    g_signal_emit_by_name(bob->procedures_list_box, "row-activated", (*bob_procedure)->list_box_row);
    pump_pending();
    if (visible_main_page(bob) != GTK_WIDGET((*bob_procedure)->view)) fail("bob's procedure did not open");
    if (visible_main_page(alice) != GTK_WIDGET((*alice_procedure)->view)) fail("alice's procedure is not shown");
}

struct Figures {
    double shown_ms;    // median, Commit to the revision's text in bob's clause view
    double settled_ms;  // median, Commit to both windows idle again (laid out and painted)
    double to_posted_ms;
    double in_queue_ms;
    double commit_ms;
    double received_ms;
    double console_ms;
    double frames_ms;
};

// Each round adds a clause in alice's procedure view, types the text and commits it; bob's window gets
// the clause and its first revision, as the plain clients' x-clause and x-revision.
Figures measure(AppWindow* bob, Procedure* alice_procedure, Procedure* bob_procedure, size_t size, int count)
{
    const int warm_up = 2;
    std::vector<double> shown, settled, to_posted, in_queue;
    Times before = times;
    for (int i = 0; i < count + warm_up; i++) {
        if (i == warm_up) before = times;
        click(alice_procedure->view->add_clause_button);
        pump_pending();
        ClauseView* view = alice_procedure->clauses[alice_procedure->clauses_count - 1]->view;
        std::string text = revision_text(size, i);
        gtk_widget_grab_focus(GTK_WIDGET(view->text_view));
        insert_text_view_text(GTK_WIDGET(view->text_view), text.c_str());
        wait_until([] { return !gtk_events_pending(); }, 60);

        u32 expected = bob_procedure->clauses_count + 1;
        double start = now_seconds();
        click(view->commit_button);
        times.commit += now_seconds() - start;
        if (!wait_until([&] {
                return bob_procedure->clauses_count == expected &&
                       bob_procedure->clauses[expected - 1]->revisions_count == 1;
            }, 60))
            fail("a revision did not reach bob's window");
        double end = now_seconds();
        wait_until([] { return !gtk_events_pending(); }, 60);
        double idle = now_seconds();
        ClauseView* bob_view = bob_procedure->clauses[expected - 1]->view;
        if (get_text_view_text(GTK_WIDGET(bob_view->text_view)) != text) fail("bob's clause view shows another text");
        if (i >= warm_up) {
            shown.push_back((end - start) * 1000);
            settled.push_back((idle - start) * 1000);
            to_posted.push_back((revision_posted - start) * 1000);
            in_queue.push_back((revision_begun - revision_posted) * 1000);
        }
    }
    Figures figures;
    figures.shown_ms = median(shown);
    figures.settled_ms = median(settled);
    figures.to_posted_ms = median(to_posted);
    figures.in_queue_ms = median(in_queue);
    figures.commit_ms = (times.commit - before.commit) * 1000 / count;
    figures.received_ms = (times.received - before.received) * 1000 / count;
    figures.console_ms = (times.console - before.console) * 1000 / count;
    figures.frames_ms = (times.frames - before.frames) * 1000 / count;
    return figures;
}

}  // namespace

int main(int argc, char** argv)
{
    int count = 20;
    for (int i = 1; i + 1 < argc; i += 2)
        if (!strcmp(argv[i], "--revision-count")) count = atoi(argv[i + 1]);
    if (!have_test_server()) {
        fprintf(stderr, "bench_negotiation: run it under tests/with_prosody.sh\n");
        return 2;
    }

    // The reference first, alone on the server (the windows are not logged in yet).
    std::map<std::string, double> plain = run_plain_clients("--revisions --revision-count " + std::to_string(count));

    harness_init();
    std::string console_path = harness_workdir() + "/console.out";
    int saved_stdout = redirect_stdout(console_path);
    gui_poster = post_timed;
    clock_seconds = (s64)time(nullptr);
    posix_clock = one_second_per_reading;

    AppWindow* alice = open_window("alice", open_db("alice"));
    AppWindow* bob = open_window("bob", open_db("bob"));
    time_frames(alice);
    time_frames(bob);
    Procedure* alice_procedure = nullptr;
    Procedure* bob_procedure = nullptr;
    begin_procedure(alice, bob, &alice_procedure, &bob_procedure);

    Figures small = measure(bob, alice_procedure, bob_procedure, 1024, count);
    Figures large = measure(bob, alice_procedure, bob_procedure, 200 * 1024, count);
    sqlite3* bob_db = bob->db;
    sqlite3_stmt* statement = nullptr;
    long long stored = 0;
    if (sqlite3_prepare_v2(bob_db, "SELECT count(*) FROM clause_revisions;", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
        stored = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    fflush(stdout);
    struct stat console_stat = {};
    stat(console_path.c_str(), &console_stat);
    restore_stdout(saved_stdout);
    if (stored != 2 * (count + 2)) fail("bob's store does not hold every revision");

    struct {
        const char* name;
        Figures* window;
        double plain;
    } sizes[] = {{"1k", &small, plain["revision_1k_latency_ms"]}, {"200k", &large, plain["revision_200k_latency_ms"]}};
    for (auto& s : sizes) {
        printf("window revision_%s_latency_ms %.3f\n", s.name, s.window->shown_ms);
        printf("plain revision_%s_latency_ms %.3f\n", s.name, s.plain);
        printf("ratio revision_%s_latency %.2f\n", s.name, s.plain > 0 ? s.window->shown_ms / s.plain : 0);
        printf("window revision_%s_settled_ms %.3f (Commit until both windows are idle: laid out and painted)\n",
               s.name, s.window->settled_ms);
        printf("detail %s: Commit to the record posted by bob's session thread %.3f ms, waiting in the GUI queue "
               "%.3f ms (medians); per round: Commit handler %.3f ms, bob's clause and revision handlers %.3f ms, "
               "console lines %.3f ms, frames of the two windows %.3f ms\n",
               s.name, s.window->to_posted_ms, s.window->in_queue_ms, s.window->commit_ms, s.window->received_ms,
               s.window->console_ms, s.window->frames_ms);
    }
    printf("detail console copy on standard output: %.1f MiB\n", console_stat.st_size / 1048576.0);
    fflush(stdout);
    // The sessions end with the process.
    _exit(0);
}
