// Chat through two real windows: the latency from alice's Send to the line stored and shown in bob's
// window, and 2,000 messages in a row, against two plain clients measured in the same run.
// Run under tests/with_prosody.sh; options: --latency-count N (50), --burst N (2000).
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
#include <map>
#include <string>
#include <vector>

#include "app_window.h"
#include "contact_chat_page.h"
#include "contact_list_item.h"
#include "db.h"
#include "gui_harness.h"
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
    fprintf(stderr, "bench_chat: %s\n", what);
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

// Time spent on the GUI thread in posted records, by kind: every record goes through a trampoline.
struct HandlerTimes {
    double console = 0;
    double messages = 0;
    double other = 0;
    u64 console_lines = 0;
};
HandlerTimes handler_times;
// When the last chat message record was posted by bob's session thread and when its handler began.
double last_message_posted = 0;
double last_message_begun = 0;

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
    if (posted.handler == app_window_get_xmpp_message_signal) {
        last_message_posted = posted.posted_at;
        last_message_begun = start;
    }
    posted.handler(posted.record);
    double spent = now_seconds() - start;
    if (posted.handler == _console_put_gdk_thread) {
        handler_times.console += spent;
        handler_times.console_lines++;
    } else if (posted.handler == app_window_get_xmpp_message_signal) {
        handler_times.messages += spent;
    } else {
        handler_times.other += spent;
    }
    return G_SOURCE_REMOVE;
}

void post_timed(GuiHandler handler, void* record)
{
    Posted* posted = (Posted*)malloc(sizeof(Posted));
    *posted = {handler, record, now_seconds()};
    post_to_gui_with_idle(run_timed, posted);
}

// Time in the windows' frames (layout and painting), from each frame clock's before-paint to after-paint.
double frame_time = 0;
u64 frame_count = 0;
double frame_begun = 0;

void frame_before_paint(GdkFrameClock*, gpointer)
{
    frame_begun = now_seconds();
}

void frame_after_paint(GdkFrameClock*, gpointer)
{
    frame_time += now_seconds() - frame_begun;
    frame_count++;
}

void time_frames(AppWindow* window)
{
    GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(window));
    if (!clock) fail("the window has no frame clock");
    g_signal_connect(clock, "before-paint", G_CALLBACK(frame_before_paint), nullptr);
    g_signal_connect(clock, "after-paint", G_CALLBACK(frame_after_paint), nullptr);
}

// A store of the window's own: the account's row and the other party as a contact, as an earlier
// session would have left them.
sqlite3* open_seeded_db(const char* name, const char* own, const char* other)
{
    std::string dir = harness_workdir() + "/" + name;
    mkdir(dir.c_str(), 0700);
    sqlite3* db = db_connect((dir + "/.tessel.db").c_str());
    if (!db) fail("can't open a database");
    u64 account = db_insert_account(db, to_string(own));
    Contact* contact = alloc_contact(0, account, to_string(other), STRING_LITERAL("unavailable"));
    db_insert_contact(db, contact);
    dealloc_contact(contact);
    return db;
}

AppWindow* open_window(const char* user, sqlite3* db)
{
    AppWindow* window = harness_new_window();
    window->db = db;
    if (!login_window(window, user, 30)) fail("log-in failed");
    return window;
}

Contact* find_contact(AppWindow* window, const char* bare_jid)
{
    Contact* contact = contact_stack_get_by_bare_jid(window->contacts, to_string(bare_jid));
    if (!contact || !contact->chat_page) fail("the other party is not in the contact list");
    return contact;
}

// Opens the contact's chat page as a click on its row in the contact list would.
void open_chat(AppWindow* window, Contact* contact)
{
    GtkWidget* row = gtk_widget_get_parent(GTK_WIDGET(contact->list_item));
    g_signal_emit_by_name(window->contacts_list_box, "row-activated", row);
    pump_pending();
    if (visible_main_page(window) != GTK_WIDGET(contact->chat_page)) fail("the chat page did not open");
}

bool last_line_ends_with(GtkTextView* view, const std::string& text)
{
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
    GtkTextIter start, end;
    gtk_text_buffer_get_end_iter(buffer, &end);
    start = end;
    gtk_text_iter_set_line_offset(&start, 0);
    char* line = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    size_t size = strlen(line);
    bool ends = size >= text.size() && memcmp(line + size - text.size(), text.data(), text.size()) == 0;
    g_free(line);
    return ends;
}

// Types the text into the chat entry and clicks Send; returns the time the click's handler took.
double send_chat(ContactChatPage* page, const std::string& text)
{
    gtk_entry_set_text(page->chat_entry, text.c_str());
    GtkWidget* send = GTK_WIDGET(page->send_button);
    if (!gtk_widget_is_sensitive(send) || !gtk_widget_is_visible(send)) fail("Send can't be clicked");
    double start = now_seconds();
    gtk_button_clicked(GTK_BUTTON(send));
    return now_seconds() - start;
}

// One contact message in its own transaction, as the window writes it, in a scratch file.
double time_one_stored_message(const std::string& path, int count)
{
    sqlite3* db = db_connect(path.c_str());
    if (!db) fail("can't open the scratch database");
    u64 account = db_insert_account(db, STRING_LITERAL("carol@localhost"));
    Contact* contact = alloc_contact(0, account, STRING_LITERAL("dave@localhost"), STRING_LITERAL("available"));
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

u64 count_rows(sqlite3* db, const char* sql)
{
    sqlite3_stmt* statement = nullptr;
    u64 count = 0;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW)
        count = (u64)sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return count;
}

}  // namespace

int main(int argc, char** argv)
{
    int latency_count = 50, burst = 2000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--latency-count")) latency_count = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--burst")) burst = atoi(argv[i + 1]);
    }
    if (!have_test_server()) {
        fprintf(stderr, "bench_chat: run it under tests/with_prosody.sh\n");
        return 2;
    }

    // The reference first, alone on the server (the windows are not logged in yet).
    std::map<std::string, double> plain = run_plain_clients("--chat --latency-count " + std::to_string(latency_count) +
                                                            " --burst " + std::to_string(burst));

    harness_init();
    std::string console_path = harness_workdir() + "/console.out";
    int saved_stdout = redirect_stdout(console_path);
    gui_poster = post_timed;

    sqlite3* alice_db = open_seeded_db("alice", "alice@localhost", "bob@localhost");
    sqlite3* bob_db = open_seeded_db("bob", "bob@localhost", "alice@localhost");
    AppWindow* alice = open_window("alice", alice_db);
    AppWindow* bob = open_window("bob", bob_db);
    Contact* alice_bob = find_contact(alice, "bob@localhost");
    Contact* bob_alice = find_contact(bob, "alice@localhost");
    time_frames(alice);
    time_frames(bob);
    open_chat(alice, alice_bob);
    open_chat(bob, bob_alice);
    ContactChatPage* page = alice_bob->chat_page;
    GtkTextView* shown = bob_alice->chat_page->chat_text_view;

    // (a) One message at a time, a few first to warm up, as the plain clients do.
    std::vector<double> latencies, to_posted, in_queue;
    for (int i = 0; i < latency_count + 5; i++) {
        std::string text = "bench message " + std::to_string(i);
        u32 expected = bob_alice->messages_count + 1;
        double start = now_seconds();
        send_chat(page, text);
        if (!wait_until([&] { return bob_alice->messages_count == expected && last_line_ends_with(shown, text); }, 20))
            fail("a message did not arrive in bob's window");
        if (i >= 5) {
            latencies.push_back((now_seconds() - start) * 1000);
            to_posted.push_back((last_message_posted - start) * 1000);
            in_queue.push_back((last_message_begun - last_message_posted) * 1000);
        }
    }
    wait_until([] { return !gtk_events_pending(); }, 5);

    // (b) Messages in a row: each Send as soon as the previous click returns.
    handler_times = HandlerTimes();
    frame_time = 0;
    frame_count = 0;
    u32 expected = bob_alice->messages_count + (u32)burst;
    double send_time = 0;
    double start = now_seconds();
    for (int i = 0; i < burst; i++) {
        send_time += send_chat(page, "bench message " + std::to_string(10000 + i));
        pump_pending();
    }
    double sent = now_seconds() - start;
    if (!wait_until([&] { return bob_alice->messages_count == expected; }, 300))
        fail("not all messages arrived in bob's window");
    double burst_seconds = now_seconds() - start;
    if (!last_line_ends_with(shown, "bench message " + std::to_string(10000 + burst - 1)))
        fail("the last message is not the last line shown");
    HandlerTimes burst_handlers = handler_times;
    double burst_frame_time = frame_time;
    u64 burst_frames = frame_count;
    u64 stored = count_rows(bob_db, "SELECT count(*) FROM contact_messages;");
    u64 console_bytes = 0;
    fflush(stdout);
    struct stat console_stat;
    if (stat(console_path.c_str(), &console_stat) == 0) console_bytes = (u64)console_stat.st_size;
    double one_insert = time_one_stored_message(harness_workdir() + "/scratch.db", 200);
    restore_stdout(saved_stdout);
    if (stored != expected) fail("bob's store does not hold every message");

    double window_latency = median(latencies);
    double plain_latency = plain["chat_latency_ms"];
    double plain_burst = plain["chat_burst_s"];
    printf("window chat_latency_ms %.3f\n", window_latency);
    printf("plain chat_latency_ms %.3f\n", plain_latency);
    printf("ratio chat_latency %.2f\n", plain_latency > 0 ? window_latency / plain_latency : 0);
    printf("window chat_burst_s %.3f (%d messages, %.0f/s)\n", burst_seconds, burst, burst / burst_seconds);
    printf("plain chat_burst_s %.3f (%.0f/s)\n", plain_burst, plain_burst > 0 ? burst / plain_burst : 0);
    printf("ratio chat_burst %.2f\n", plain_burst > 0 ? burst_seconds / plain_burst : 0);
    printf("detail latency: Send to the record posted by bob's session thread %.3f ms, then waiting in the GUI "
           "queue %.3f ms (medians)\n",
           median(to_posted), median(in_queue));
    printf("detail burst: sending loop %.3f s (Send handlers %.3f s), receiving handlers %.3f s, console lines "
           "%.3f s (%llu lines), other records %.3f s, console copy %.1f MiB\n",
           sent, send_time, burst_handlers.messages, burst_handlers.console,
           (unsigned long long)burst_handlers.console_lines, burst_handlers.other, console_bytes / 1048576.0);
    printf("detail burst: %llu frames of the two windows (layout and painting) %.3f s\n",
           (unsigned long long)burst_frames, burst_frame_time);
    printf("detail store: one contact message in its own transaction %.3f ms\n", one_insert * 1000);
    fflush(stdout);
    // The sessions end with the process.
    _exit(0);
}
