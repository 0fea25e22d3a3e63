// Chat through two real windows: the latency from alice's Send to the line stored and shown in bob's
// window, and 2,000 messages in a row, against two plain clients measured in the same run.
// Alice's window runs here, bob's in a second process of this program (as two users' programs would
// run), each with its own working directory and store; bob's process reports on a pipe when each
// message is shown, stamped with the monotonic clock both processes share.
// Run under tests/with_prosody.sh; options: --latency-count N (50), --burst N (2000), --burst-runs N (5).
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
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/tessel.h"
#include "gui_harness.h"
#include "store/db.h"
#include "ui/app_window.h"
#include "ui/contact_chat_page.h"
#include "ui/contact_list_item.h"
#include "window_bench.h"

namespace {

// ---- Time on the GUI thread by kind: every posted record goes through a trampoline ---------------

struct HandlerTimes {
    double console = 0;
    double messages = 0;
    double frames = 0;
    u64 console_lines = 0;
    u64 frame_count = 0;
};
HandlerTimes handler_times;
// When the last chat message record was posted by the session thread and when its handler began.
double last_message_posted = 0;
double last_message_begun = 0;
double last_message_spent = 0;
double first_message_posted = 0;  // of the burst: the first message record posted since the reset
void observe_handled(const HandledRecord& handled)
{
    double spent = handled.ended - handled.begun;
    if (handled.kind == HANDLED_CONSOLE_LINE) {
        handler_times.console += spent;
        handler_times.console_lines++;
    } else if (handled.kind == HANDLED_RECEIVED && handled.event == XMPP_EVENT_MESSAGE) {
        last_message_posted = handled.posted_at;
        if (first_message_posted == 0) first_message_posted = handled.posted_at;
        last_message_begun = handled.begun;
        handler_times.messages += spent;
        last_message_spent = spent;
    }
}

void observe_frame(double begun, double ended)
{
    handler_times.frames += ended - begun;
    handler_times.frame_count++;
}

// ---- The window ----------------------------------------------------------------------------------

// A store of the window's own: the account's row and the other party as a contact, as an earlier
// session would have left them.
sqlite3* open_seeded_db(const char* own, const char* other, const std::string& name)
{
    sqlite3* db = db_connect((harness_workdir() + "/" + name).c_str());
    if (!db) fail("can't open a database");
    u64 account = db_insert_account(db, to_string(own));
    Contact* contact = alloc_contact(0, account, to_string(other), STRING_LITERAL("unavailable"), STRING_LITERAL("both"), String{}, true);
    db_insert_contact(db, contact);
    dealloc_contact(contact);
    return db;
}

// The user's window, logged in, with the chat page of the other party open.
AppWindow* open_chat_window(const char* user, const char* own, const char* other, Contact** contact,
                            const std::string& db_name = ".tessel.db")
{
    harness_init();
    AppWindow* window = open_timed_window(user, open_seeded_db(own, other, db_name), observe_frame);
    *contact = contact_stack_get_by_bare_jid(window->contacts, to_string(other));
    if (!*contact || !contact_chat_of(window, *contact)) fail("the other party is not in the contact list");
    // Opened as a click on its row in the contact list would.
    GtkWidget* row = gtk_widget_get_parent(GTK_WIDGET(contact_item_of(window, *contact)));
    g_signal_emit_by_name(window->contacts_list_box, "row-activated", row);
    pump_pending();
    if (visible_main_page(window) != GTK_WIDGET(contact_chat_of(window, *contact)))
        fail("the chat page did not open");
    return window;
}

bool last_line_ends_with(GtkTextView* view, String text)
{
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
    GtkTextIter start, end;
    gtk_text_buffer_get_end_iter(buffer, &end);
    start = end;
    gtk_text_iter_set_line_offset(&start, 0);
    char* line = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    size_t size = strlen(line);
    bool ends = size >= text.size && memcmp(line + size - text.size, text.data, text.size) == 0;
    g_free(line);
    return ends;
}

// ---- Bob's process: reports every message shown, until told to stop ------------------------------

int run_bob(int in, int out)
{
    role = "bob";
    time_posted_records(observe_handled);
    Contact* alice = nullptr;
    AppWindow* window = open_chat_window("bob", "bob@localhost", "alice@localhost", &alice);
    std::string console_path = harness_workdir() + "/console.out";
    int saved_stdout = redirect_stdout(console_path);
    open_channel(in, out);
    GtkTextView* shown = contact_chat_of(window, alice)->chat_text_view;
    u32 reported = alice->messages_count;
    send_line("ready " + std::to_string(reported));
    HandlerTimes at_reset;
    for (;;) {
        // A message counts once it is in the contact's record, its read's transaction is committed
        // (so stored), and it is the last line shown.
        auto is_new_stored = [&] {
            return alice->messages_count != reported && !is_pending_batch_open(window->pending);
        };
        wait_until([&] { return is_new_stored() || !channel.lines.empty() || channel.closed; }, 600);
        if (is_new_stored()) {
            double at = now_seconds();
            ContactMessage* last = alice->messages[alice->messages_count - 1];
            if (!last_line_ends_with(shown, last->body)) fail("the last message is not the last line shown");
            reported = alice->messages_count;
            char line[128];
            snprintf(line, sizeof(line), "shown %u %.9f %.9f %.9f %.9f", reported, at, last_message_posted,
                     last_message_begun, last_message_spent);
            send_line(line);
        }
        std::string command;
        if (!take_command(&command)) continue;
        if (command.rfind("renew ", 0) == 0) {
            // A fresh window on a fresh store, as alice's: every run starts from the same empty chat.
            sqlite3* old_db = window->db;
            quit_user_window(window);
            db_close(old_db);
            window = open_chat_window("bob", "bob@localhost", "alice@localhost", &alice, command.substr(6) + ".db");
            shown = contact_chat_of(window, alice)->chat_text_view;
            reported = alice->messages_count;
            send_line("renewed");
        } else if (command == "reset") {
            at_reset = handler_times;
            first_message_posted = 0;
        } else if (command == "first") {
            char line[64];
            snprintf(line, sizeof(line), "first %.9f", first_message_posted);
            send_line(line);
        } else if (command == "stats") {
            u64 stored = (u64)query_count(window->db, "SELECT count(*) FROM contact_messages;");
            char line[256];
            snprintf(line, sizeof(line), "stats %.6f %.6f %llu %.6f %llu %llu %llu",
                     handler_times.messages - at_reset.messages, handler_times.console - at_reset.console,
                     (unsigned long long)(handler_times.console_lines - at_reset.console_lines),
                     handler_times.frames - at_reset.frames,
                     (unsigned long long)(handler_times.frame_count - at_reset.frame_count),
                     (unsigned long long)stored, (unsigned long long)file_size(console_path));
            send_line(line);
            restore_stdout(saved_stdout);
            remove_workdir();
            _exit(0);
        }
    }
}

// ---- Alice's process: sends, and times against bob's reports -------------------------------------

// Types the text into the chat entry and clicks Send; returns the time the click's handler took.
double send_chat(ContactChatPage* page, const std::string& text)
{
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(page->chat_entry), text.c_str(), -1);
    GtkWidget* send = GTK_WIDGET(page->send_button);
    if (!gtk_widget_is_sensitive(send) || !gtk_widget_is_visible(send)) fail("Send can't be clicked");
    double start = now_seconds();
    gtk_button_clicked(GTK_BUTTON(send));
    return now_seconds() - start;
}

// Reads "shown COUNT AT POSTED BEGUN SPENT" lines until one reaches the count.
void wait_shown(u32 count, double seconds, double* at, double* posted, double* begun, double* spent)
{
    for (;;) {
        std::string line = wait_line("shown", seconds);
        unsigned shown = 0;
        if (sscanf(line.c_str(), "shown %u %lf %lf %lf %lf", &shown, at, posted, begun, spent) != 5)
            fail("a garbled report");
        if (shown >= count) return;
    }
}

// One contact message in its own transaction, as the window writes it, in a scratch file.
double time_one_stored_message(const std::string& path, int count)
{
    sqlite3* db = db_connect(path.c_str());
    if (!db) fail("can't open the scratch database");
    u64 account = db_insert_account(db, STRING_LITERAL("carol@localhost"));
    Contact* contact = alloc_contact(0, account, STRING_LITERAL("dave@localhost"), STRING_LITERAL("available"), STRING_LITERAL("both"), String{}, true);
    db_insert_contact(db, contact);
    double start = now_seconds();
    for (int i = 0; i < count; i++) {
        std::string text = "bench message " + std::to_string(i);
        ContactMessage* message = alloc_contact_message(0, contact->db_id, 1700000000 + i, contact->bare_jid,
                                                        to_string(text.c_str()));
        db_insert_contact_message(db, message);
        dealloc_contact_message(message);
    }
    double seconds = (now_seconds() - start) / count;
    dealloc_contact(contact);
    db_close(db);
    return seconds;
}

int run_alice(const char* program, int latency_count, int burst, int burst_runs)
{
    // The reference first, alone on the server (the windows are not logged in yet).
    std::map<std::string, double> plain =
        run_plain_clients("--chat --latency-count " + std::to_string(latency_count) + " --burst " +
                          std::to_string(burst) + " --burst-runs " + std::to_string(burst_runs));

    int from_bob, to_bob;
    pid_t bob_pid = start_bob(program, &from_bob, &to_bob);

    time_posted_records(observe_handled);
    Contact* bob = nullptr;
    AppWindow* window = open_chat_window("alice", "alice@localhost", "bob@localhost", &bob);
    std::string console_path = harness_workdir() + "/console.out";
    int saved_stdout = redirect_stdout(console_path);
    open_channel(from_bob, to_bob);
    std::string ready = wait_line("ready", 60);
    u32 shown_count = (u32)atoi(ready.c_str() + 6);
    ContactChatPage* page = contact_chat_of(window, bob);

    // (a) One message at a time, a few first to warm up, as the plain clients do.
    std::vector<double> latencies, send_handler, to_posted, in_queue, bob_handler;
    for (int i = 0; i < latency_count + 5; i++) {
        double start = now_seconds();
        double sending = send_chat(page, "bench message " + std::to_string(i));
        double at, posted, begun, spent;
        wait_shown(++shown_count, 20, &at, &posted, &begun, &spent);
        if (i >= 5) {
            latencies.push_back((at - start) * 1000);
            send_handler.push_back(sending * 1000);
            to_posted.push_back((posted - start) * 1000);
            in_queue.push_back((begun - posted) * 1000);
            bob_handler.push_back(spent * 1000);
        }
    }
    wait_until([] { return !gtk_events_pending(); }, 5);

    // (b) Messages in a row, both ways the plain clients send them too: queued (every Send clicked in
    // one go, the main loop running only afterwards) and paced (each Send once the previous click and
    // what it queued are done). Each run until bob's window has the last one; median of the runs.
    HandlerTimes alice_times;
    double sent = 0, send_time = 0;
    std::vector<double> bursts[2], receives[2];
    int next_number = 10000;
    for (int paced = 0; paced < 2; paced++) {
        for (int run = 0; run < burst_runs; run++) {
            // Each run on new windows and stores at both ends, so that no run pays for the lines of the
            // runs before it.
            std::string name = "run-" + std::to_string(paced) + "-" + std::to_string(run);
            sqlite3* old_db = window->db;
            quit_user_window(window);
            db_close(old_db);
            window = open_chat_window("alice", "alice@localhost", "bob@localhost", &bob, name + ".db");
            page = contact_chat_of(window, bob);
            send_line("renew " + name);
            wait_line("renewed", 60);
            shown_count = 0;
            send_line("reset");
            handler_times = HandlerTimes();
            double run_send_time = 0;
            double start = now_seconds();
            for (int i = 0; i < burst; i++) {
                run_send_time += send_chat(page, "bench message " + std::to_string(next_number++));
                if (paced) pump_pending();
            }
            double run_sent = now_seconds() - start;
            shown_count += (u32)burst;
            double at, posted, begun, spent;
            wait_shown(shown_count, 300, &at, &posted, &begun, &spent);
            bursts[paced].push_back(at - start);
            send_line("first");
            double first_posted = atof(wait_line("first", 60).c_str() + 6);
            receives[paced].push_back(at - first_posted);
            if (paced) alice_times = handler_times, sent = run_sent, send_time = run_send_time;
            wait_until([] { return !gtk_events_pending(); }, 5);
        }
    }
    // (c) The receive side alone: a plain slixmpp sender hands each burst to its client at once, and
    // bob's window (new for each run) receives it, from the first message read to the last stored and
    // shown, against the plain receiving client of the bursts above, fed by the same kind of sender.
    std::vector<double> received;
    std::string sender_command = std::string("/usr/bin/python3 '") + TESSEL_BENCH_SOURCE_DIR +
                                 "/bench/plain_clients.py' --send-bursts --burst " + std::to_string(burst);
    FILE* sender = popen(sender_command.c_str(), "w");
    if (!sender) fail("can't start the plain sender");
    for (int run = 0; run < burst_runs; run++) {
        send_line("renew receive-" + std::to_string(run));
        wait_line("renewed", 60);
        send_line("reset");
        fprintf(sender, "burst %d\n", next_number);
        fflush(sender);
        next_number += burst;
        double at, posted, begun, spent;
        wait_shown((u32)burst, 300, &at, &posted, &begun, &spent);
        send_line("first");
        double first_posted = atof(wait_line("first", 60).c_str() + 6);
        received.push_back(at - first_posted);
    }
    fprintf(sender, "end\n");
    pclose(sender);
    shown_count = (u32)burst;

    send_line("stats");
    std::string stats = wait_line("stats", 60);
    double bob_messages, bob_console, bob_frames;
    unsigned long long bob_lines, bob_frame_count, bob_stored, bob_console_bytes;
    if (sscanf(stats.c_str(), "stats %lf %lf %llu %lf %llu %llu %llu", &bob_messages, &bob_console, &bob_lines,
               &bob_frames, &bob_frame_count, &bob_stored, &bob_console_bytes) != 7)
        fail("garbled statistics");
    int status = 0;
    waitpid(bob_pid, &status, 0);
    u64 alice_console_bytes = file_size(console_path);
    double one_insert = time_one_stored_message(harness_workdir() + "/scratch.db", 200);
    restore_stdout(saved_stdout);
    if (bob_stored != shown_count) fail("bob's store does not hold every message");
    printf("bench_chat: latency median of %d messages; bursts of %d, median of %d runs each way\n", latency_count,
           burst, burst_runs);

    double window_latency = median(latencies);
    double plain_latency = plain["chat_latency_ms"];
    print_table_row("Chat, one message, Send to shown in the other window", window_latency, plain_latency, "ms",
                    "two slixmpp clients", 1.5);
    const char* ways[2] = {"queued", "paced"};
    for (int paced = 0; paced < 2; paced++) {
        std::string way = ways[paced];
        double window_burst = median(bursts[paced]), plain_burst = plain["chat_burst_" + way + "_s"];
        double window_receive = median(receives[paced]), plain_receive = plain["chat_receive_" + way + "_s"];
        print_table_row(("Chat, " + std::to_string(burst) + " in a row, " + way).c_str(), window_burst,
                        plain_burst, "s", "two slixmpp clients", 1.5);
        printf("detail %s bursts, bob's side: first message read to the last stored and shown %.3f s; the plain "
               "receiving client %.3f s (both bounded by their senders' pace)\n",
               way.c_str(), window_receive, plain_receive);
    }
    print_table_row(("Chat, " + std::to_string(burst) + " received messages stored, receive side only").c_str(),
                    median(received), plain["chat_receive_queued_s"], "s",
                    "slixmpp's receiving client; both fed by a slixmpp sender queuing all", 1.5);
    printf("detail latency (medians): alice's Send handler %.3f ms; Send to the record posted by bob's session "
           "thread %.3f ms; waiting in bob's GUI queue %.3f ms; bob's message handler (store and show) %.3f ms\n",
           median(send_handler), median(to_posted), median(in_queue), median(bob_handler));
    printf("detail last paced burst, alice: sending loop %.3f s, of which Send handlers %.3f s and %llu frames %.3f s; "
           "console lines %.3f s; console copy %.1f MiB\n",
           sent, send_time, (unsigned long long)alice_times.frame_count, alice_times.frames, alice_times.console,
           alice_console_bytes / 1048576.0);
    printf("detail last paced burst, bob: message handlers %.3f s, %llu console lines %.3f s, %llu frames %.3f s; console "
           "copy %.1f MiB\n",
           bob_messages, bob_lines, bob_console, bob_frame_count, bob_frames, bob_console_bytes / 1048576.0);
    printf("detail store: one contact message in its own transaction %.3f ms\n", one_insert * 1000);
    fflush(stdout);
    remove_workdir();
    // The sessions end with the process; exit (not _exit) so that the harness stops the Xvfb it started.
    exit(0);
}

}  // namespace

int main(int argc, char** argv)
{
    bench_name = "bench_chat";
    if (argc == 4 && !strcmp(argv[1], "--bob")) return run_bob(atoi(argv[2]), atoi(argv[3]));
    int latency_count = 50, burst = 2000, burst_runs = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--latency-count")) latency_count = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--burst")) burst = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--burst-runs")) burst_runs = atoi(argv[i + 1]);
    }
    require_test_server();
    return run_alice(own_program().c_str(), latency_count, burst, burst_runs);
}
