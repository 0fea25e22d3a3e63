// Commit to shown: from Commit in alice's clause view to the revision shown in bob's, for revisions of
// 1 KiB and 200 KiB, against two plain clients sending and receiving the same elements in the same run.
// Alice's window runs here, bob's in a second process of this program (as two users' programs would
// run), each with its own working directory and store; bob's process reports on a pipe when each
// revision is shown, stamped with the monotonic clock both processes share.
// Run under tests/with_prosody.sh; option: --revision-count N (20 per size).
#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/tessel.h"
#include "gui_harness.h"
#include "store/db.h"
#include "ui/app_window.h"
#include "ui/clause_view.h"
#include "ui/procedure_creation_page.h"
#include "ui/procedure_view.h"
#include "window_bench.h"

namespace {

// ---- Time on the GUI thread by kind: every posted record goes through a trampoline ---------------

struct Times {
    double clauses = 0;   // x-clause handlers: store, a new clause view
    double received = 0;  // x-revision handlers: store, add and show
    double console = 0;
    double frames = 0;
};
Times times;
// The last revision record: when the session thread posted it, when its handler began, how long it ran.
double revision_posted = 0;
double revision_begun = 0;
double revision_spent = 0;
void observe_handled(const HandledRecord& handled)
{
    double spent = handled.ended - handled.begun;
    if (handled.kind == HANDLED_CONSOLE_LINE) {
        times.console += spent;
    } else if (handled.kind == HANDLED_RECEIVED && handled.event == XMPP_EVENT_CLAUSE) {
        times.clauses += spent;
    } else if (handled.kind == HANDLED_RECEIVED && handled.event == XMPP_EVENT_CLAUSE_REVISION) {
        times.received += spent;
        revision_posted = handled.posted_at;
        revision_begun = handled.begun;
        revision_spent = spent;
    }
}

void observe_frame(double begun, double ended)
{
    times.frames += ended - begun;
}

// ---- The windows ---------------------------------------------------------------------------------

AppWindow* open_window(const char* user)
{
    harness_init();
    sqlite3* db = db_connect((harness_workdir() + "/.tessel.db").c_str());
    if (!db) fail("can't open a database");
    return open_timed_window(user, db, observe_frame);
}

void click(GtkButton* button)
{
    if (!gtk_widget_is_sensitive(GTK_WIDGET(button)) || !gtk_widget_is_visible(GTK_WIDGET(button)))
        fail("a button can't be clicked");
    gtk_button_clicked(button);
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

// ---- Bob's process: opens the procedure when it comes, reports every revision shown --------------

int run_bob(int in, int out)
{
    role = "bob";
    time_posted_records(observe_handled);
    AppWindow* window = open_window("bob");
    std::string console_path = harness_workdir() + "/console.out";
    int saved_stdout = redirect_stdout(console_path);
    open_channel(in, out);
    send_line("ready");
    Procedure* procedure = nullptr;
    u32 reported = 0;
    bool settled = true;
    Times at_reset;
    for (;;) {
        wait_until(
            [&] {
                if (!procedure)
                    return window->procedures.count > 0 || window->invitations.count > 0 || !channel.lines.empty() ||
                           channel.closed;
                u32 n = procedure->clauses_count;
                // Stored: in the record, and the read's transaction committed.
                bool revision = n > reported && procedure->clauses[n - 1]->revisions_count > 0 &&
                                !is_pending_batch_open(window->pending);
                return revision || (!settled && is_idle()) || !channel.lines.empty() || channel.closed;
            },
            600);
        // Alice is no contact of bob's: her procedure comes as an invitation, which bob accepts.
        if (!procedure && window->invitations.count > 0)
            app_window_accept_invitation(window, window->invitations.invitations[0]);
        if (!procedure && window->procedures.count > 0) {
            // Opened as a click on its row in the procedure list would.
            procedure = window->procedures.procedures[0];
            g_signal_emit_by_name(window->procedures_list_box, "row-activated",
                                  app_window_get_procedure_row(window, procedure));
            pump_pending();
            if (visible_main_page(window) != GTK_WIDGET(procedure_view_of(window, procedure)))
                fail("the procedure did not open");
            send_line("procedure");
        }
        if (procedure && procedure->clauses_count > reported &&
            procedure->clauses[procedure->clauses_count - 1]->revisions_count > 0 &&
            !is_pending_batch_open(window->pending)) {
            // The handler stored the revision and put its text into the clause view.
            double at = now_seconds();
            reported = procedure->clauses_count;
            ClauseView* view = clause_view_of(window, procedure, procedure->clauses[reported - 1]);
            if (!view) fail("the received clause has no view");
            // Collapsed, a long text shown is in the editor up to its start; the view holds it whole.
            std::string shown = get_text_view_text(GTK_WIDGET(view->text_view));
            if (view->cut_text.data && view->cut_text.size < shown.size()) fail("the editor holds more than the text");
            if (view->cut_text.data && std::string(view->cut_text.data, shown.size()) != shown)
                fail("the editor's start is not the text's");
            std::string text = view->cut_text.data ? std::string(view->cut_text.data, view->cut_text.size) : shown;
            char line[256];
            snprintf(line, sizeof(line), "revision %u %.9f %.9f %.9f %.9f %zu %zu", reported, at, revision_posted,
                     revision_begun, revision_spent, text.size(), std::hash<std::string>()(text));
            send_line(line);
            settled = false;
        } else if (!settled && is_idle()) {
            // Laid out and painted: nothing is left to do until the next event.
            settled = true;
            char line[128];
            snprintf(line, sizeof(line), "settled %u %.9f", reported, now_seconds());
            send_line(line);
        }
        std::string command;
        if (!take_command(&command)) continue;
        if (command == "reset") {
            at_reset = times;
        } else if (command == "stats") {
            char line[256];
            snprintf(line, sizeof(line), "stats %.6f %.6f %.6f %.6f", times.clauses - at_reset.clauses,
                     times.received - at_reset.received, times.console - at_reset.console,
                     times.frames - at_reset.frames);
            send_line(line);
        } else if (command == "quit") {
            u64 stored = (u64)query_count(window->db, "SELECT count(*) FROM clause_revisions;");
            char line[128];
            snprintf(line, sizeof(line), "stored %llu %llu", (unsigned long long)stored,
                     (unsigned long long)file_size(console_path));
            send_line(line);
            restore_stdout(saved_stdout);
            remove_workdir();
            _exit(0);
        }
    }
}

// ---- Alice's process: commits, and times against bob's reports -----------------------------------

// Clause and revision identities are (author, second): many commits within one second would share
// them, so alice's clock moves one second on every reading.
std::atomic<s64> clock_seconds{0};
s64 one_second_per_reading()
{
    return ++clock_seconds;
}

struct Figures {
    double shown_ms;    // median, Commit to the revision's text in bob's clause view
    double settled_ms;  // median, Commit to bob's window idle again (laid out and painted)
    double commit_ms;   // median, alice's Commit handler
    double to_posted_ms;
    double in_queue_ms;
    double handler_ms;  // median, bob's revision handler
    double bob_clauses_ms, bob_received_ms, bob_console_ms, bob_frames_ms;  // per round
};

// Each round adds a clause in alice's procedure view, types the text and commits it; bob's window gets
// the clause and its first revision, as the plain clients' x-clause and x-revision.
Figures measure(AppWindow* window, Procedure* procedure, size_t size, int count)
{
    const int warm_up = 2;
    std::vector<double> shown, settled, commit, to_posted, in_queue, handler;
    for (int i = 0; i < count + warm_up; i++) {
        if (i == warm_up) send_line("reset");
        click(procedure_view_of(window, procedure)->add_clause_button);
        pump_pending();
        u32 number = procedure->clauses_count;
        ClauseView* view = clause_view_of(window, procedure, procedure->clauses[number - 1]);
        if (!view) fail("the new clause has no view");
        std::string text = revision_text(size, i);
        gtk_widget_grab_focus(GTK_WIDGET(view->text_view));
        insert_text_view_text(GTK_WIDGET(view->text_view), text.c_str());
        wait_until(is_idle, 60);

        double start = now_seconds();
        click(view->commit_button);
        double committed = now_seconds() - start;
        std::string line = wait_line("revision", 60);
        unsigned got = 0;
        double at, posted, begun, spent;
        size_t text_size = 0, text_hash = 0;
        if (sscanf(line.c_str(), "revision %u %lf %lf %lf %lf %zu %zu", &got, &at, &posted, &begun, &spent,
                   &text_size, &text_hash) != 7)
            fail("a garbled report");
        if (got != number || text_size != text.size() || text_hash != std::hash<std::string>()(text))
            fail("bob's clause view shows another text");
        line = wait_line("settled", 120);
        double idle = 0;
        if (sscanf(line.c_str(), "settled %u %lf", &got, &idle) != 2) fail("a garbled report");
        wait_until(is_idle, 60);
        if (i >= warm_up) {
            shown.push_back((at - start) * 1000);
            settled.push_back((idle - start) * 1000);
            commit.push_back(committed * 1000);
            to_posted.push_back((posted - start) * 1000);
            in_queue.push_back((begun - posted) * 1000);
            handler.push_back(spent * 1000);
        }
    }
    send_line("stats");
    std::string stats = wait_line("stats", 60);
    Figures figures;
    if (sscanf(stats.c_str(), "stats %lf %lf %lf %lf", &figures.bob_clauses_ms, &figures.bob_received_ms,
               &figures.bob_console_ms, &figures.bob_frames_ms) != 4)
        fail("garbled statistics");
    figures.bob_clauses_ms *= 1000.0 / count;
    figures.bob_received_ms *= 1000.0 / count;
    figures.bob_console_ms *= 1000.0 / count;
    figures.bob_frames_ms *= 1000.0 / count;
    figures.shown_ms = median(shown);
    figures.settled_ms = median(settled);
    figures.commit_ms = median(commit);
    figures.to_posted_ms = median(to_posted);
    figures.in_queue_ms = median(in_queue);
    figures.handler_ms = median(handler);
    return figures;
}

int run_alice(const char* program, int count)
{
    // The reference first, alone on the server (the windows are not logged in yet).
    std::map<std::string, double> plain = run_plain_clients("--revisions --revision-count " + std::to_string(count));

    int from_bob, to_bob;
    pid_t bob_pid = start_bob(program, &from_bob, &to_bob);

    time_posted_records(observe_handled);
    clock_seconds = (s64)time(nullptr);
    posix_clock = one_second_per_reading;
    AppWindow* alice = open_window("alice");
    std::string console_path = harness_workdir() + "/console.out";
    int saved_stdout = redirect_stdout(console_path);
    open_channel(from_bob, to_bob);
    wait_line("ready", 60);

    // Alice begins a procedure with bob on her creation page; bob's process opens it when it comes.
    ProcedureCreationPage* page = alice->procedure_creation_page;
    set_entry_text(GTK_WIDGET(page->title_entry), "Lease agreement");
    set_entry_text(GTK_WIDGET(page->contractor_entry), "bob@localhost");
    click(page->begin_button);
    pump_pending();
    if (alice->procedures.count != 1) fail("alice's procedure was not made");
    Procedure* procedure = alice->procedures.procedures[0];
    if (visible_main_page(alice) != GTK_WIDGET(procedure_view_of(alice, procedure)))
        fail("alice's procedure is not shown");
    wait_line("procedure", 30);

    Figures small = measure(alice, procedure, 1024, count);
    Figures large = measure(alice, procedure, 200 * 1024, count);
    send_line("quit");
    std::string stored_line = wait_line("stored", 60);
    unsigned long long stored = 0, bob_console_bytes = 0;
    sscanf(stored_line.c_str(), "stored %llu %llu", &stored, &bob_console_bytes);
    int status = 0;
    waitpid(bob_pid, &status, 0);
    u64 alice_console_bytes = file_size(console_path);
    restore_stdout(saved_stdout);
    if (stored != 2 * ((u64)count + 2)) fail("bob's store does not hold every revision");

    struct {
        const char* name;
        Figures* window;
        double plain;
    } sizes[] = {{"1k", &small, plain["revision_1k_latency_ms"]}, {"200k", &large, plain["revision_200k_latency_ms"]}};
    for (auto& s : sizes) {
        Figures* w = s.window;
        printf("window revision_%s_latency_ms %.3f\n", s.name, w->shown_ms);
        printf("plain revision_%s_latency_ms %.3f\n", s.name, s.plain);
        printf("ratio revision_%s_latency %.2f\n", s.name, s.plain > 0 ? w->shown_ms / s.plain : 0);
        printf("window revision_%s_settled_ms %.3f (Commit until bob's window is idle: laid out and painted)\n",
               s.name, w->settled_ms);
        printf("detail %s (medians): alice's Commit handler %.3f ms; Commit to the record posted by bob's session "
               "thread %.3f ms; waiting in bob's GUI queue %.3f ms; bob's revision handler (store and show) %.3f ms\n",
               s.name, w->commit_ms, w->to_posted_ms, w->in_queue_ms, w->handler_ms);
        printf("detail %s, bob per round: clause handlers (a new clause view) %.3f ms, revision handlers %.3f ms, "
               "console lines %.3f ms, frames (layout and painting) %.3f ms\n",
               s.name, w->bob_clauses_ms, w->bob_received_ms, w->bob_console_ms, w->bob_frames_ms);
    }
    print_table_row("Commit to shown, 1 KiB", small.shown_ms, plain["revision_1k_latency_ms"], "ms",
                    "two slixmpp clients", 1.5);
    print_table_row("Commit to shown, 200 KiB", large.shown_ms, plain["revision_200k_latency_ms"], "ms",
                    "two slixmpp clients", 1.5);
    print_table_row_bounded("Commit to settled, 200 KiB, receiving window", large.settled_ms,
                            plain["revision_200k_latency_ms"], "ms", "slixmpp: received, nothing to lay out", 100);
    printf("detail console copy on standard output: alice %.1f MiB, bob %.1f MiB\n",
           alice_console_bytes / 1048576.0, bob_console_bytes / 1048576.0);
    fflush(stdout);
    remove_workdir();
    // The sessions end with the process; exit (not _exit) so that the harness stops the Xvfb it started.
    exit(0);
}

}  // namespace

int main(int argc, char** argv)
{
    bench_name = "bench_negotiation";
    if (argc == 4 && !strcmp(argv[1], "--bob")) return run_bob(atoi(argv[2]), atoi(argv[3]));
    int count = 20;
    for (int i = 1; i + 1 < argc; i += 2)
        if (!strcmp(argv[i], "--revision-count")) count = atoi(argv[i + 1]);
    require_test_server();
    return run_alice(own_program().c_str(), count);
}
