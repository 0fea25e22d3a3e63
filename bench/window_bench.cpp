// What the window benchmarks share: failing, the test server, the plain clients, waiting on the main
// loop, the second process and the line pipe between the two, and timing what the window does.
#include "window_bench.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/gui_poster.h"
#include "gui_harness.h"
#include "ui/app_window.h"

const char* role = "alice";
const char* bench_name = "bench";

[[noreturn]] void fail(const char* what)
{
    fflush(stdout);
    fprintf(stderr, "%s (%s): %s\n", bench_name, role, what);
    _exit(1);
}

void require_test_server()
{
    if (have_test_server()) return;
    fprintf(stderr, "%s: run it under tests/with_prosody.sh\n", bench_name);
    exit(2);
}

u64 file_size(const std::string& path)
{
    fflush(stdout);
    struct stat file_stat = {};
    stat(path.c_str(), &file_stat);
    return (u64)file_stat.st_size;
}

// The harness's working directory (store, console copy) goes with the run.
void remove_workdir()
{
    std::string command = "rm -rf '" + harness_workdir() + "'";
    if (system(command.c_str()) != 0) fprintf(stderr, "could not remove %s\n", harness_workdir().c_str());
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

static gboolean keep_waking(gpointer)
{
    return G_SOURCE_CONTINUE;
}

// Runs the main loop until the condition holds: each iteration blocks until something is ready (an
// idle record posted by a session thread, a line from the other process), with a tick so that the
// deadline is noticed.
bool wait_until(const std::function<bool()>& condition, double seconds)
{
    double deadline = now_seconds() + seconds;
    guint tick = g_timeout_add(20, keep_waking, nullptr);
    bool holds;
    while (!(holds = condition()) && now_seconds() < deadline) gtk_main_iteration_do(TRUE);
    g_source_remove(tick);
    return holds;
}

// ---- The pipe between the two processes: lines of words, read from the main loop ----------------

Channel channel;

static gboolean channel_readable(gint fd, GIOCondition condition, gpointer)
{
    char data[4096];
    ssize_t count;
    while ((count = read(fd, data, sizeof(data))) > 0) channel.partial.append(data, (size_t)count);
    size_t end;
    while ((end = channel.partial.find('\n')) != std::string::npos) {
        channel.lines.push_back(channel.partial.substr(0, end));
        channel.partial.erase(0, end + 1);
    }
    if (count == 0 || (condition & (G_IO_HUP | G_IO_ERR))) {
        channel.closed = true;
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

void open_channel(int in, int out)
{
    channel.in = in;
    channel.out = out;
    fcntl(in, F_SETFL, fcntl(in, F_GETFL) | O_NONBLOCK);
    g_unix_fd_add(in, (GIOCondition)(G_IO_IN | G_IO_HUP | G_IO_ERR), channel_readable, nullptr);
}

void send_line(const std::string& line)
{
    std::string text = line + "\n";
    if (write(channel.out, text.data(), text.size()) != (ssize_t)text.size()) fail("the pipe to the other side broke");
}

// Waits for the next line that starts with the word and returns it.
std::string wait_line(const std::string& word, double seconds)
{
    std::string found;
    bool got = wait_until(
        [&] {
            for (size_t i = 0; i < channel.lines.size(); i++) {
                if (channel.lines[i].compare(0, word.size() + 1, word + " ") == 0 || channel.lines[i] == word) {
                    found = channel.lines[i];
                    channel.lines.erase(channel.lines.begin(), channel.lines.begin() + (long)i + 1);
                    return true;
                }
            }
            return channel.closed;
        },
        seconds);
    if (!got || found.empty()) fail(("no '" + word + "' from the other side").c_str());
    return found;
}

bool take_command(std::string* command)
{
    if (channel.closed) fail("alice's process went away");
    if (channel.lines.empty()) return false;
    *command = channel.lines.front();
    channel.lines.erase(channel.lines.begin());
    return true;
}

bool is_idle()
{
    return !gtk_events_pending();
}

// ---- The second process -----------------------------------------------------------------------

std::string own_program()
{
    char program[4096];
    ssize_t size = readlink("/proc/self/exe", program, sizeof(program) - 1);
    if (size <= 0) fail("can't find the program's own path");
    program[size] = 0;
    return program;
}

pid_t start_bob(const char* program, int* in, int* out)
{
    // Bob's process shares the display (the harness starts Xvfb here when there is none).
    harness_init();
    int to_bob[2], from_bob[2];
    if (pipe(to_bob) != 0 || pipe(from_bob) != 0) fail("pipe");
    pid_t bob_pid = fork();
    if (bob_pid == 0) {
        close(to_bob[1]);
        close(from_bob[0]);
        std::string bob_in = std::to_string(to_bob[0]), bob_out = std::to_string(from_bob[1]);
        execl(program, program, "--bob", bob_in.c_str(), bob_out.c_str(), (char*)nullptr);
        _exit(127);
    }
    close(to_bob[0]);
    close(from_bob[1]);
    if (bob_pid < 0) fail("fork");
    *in = from_bob[0];
    *out = to_bob[1];
    return bob_pid;
}

// ---- Timing the GUI thread ---------------------------------------------------------------------

struct Posted {
    GuiHandler handler;
    void* record;
    double posted_at;
};

static HandledObserver handled_observer;
static GuiHandler console_line_handler;
// The record whose handler runs now, for the session callbacks to mark (null outside a handler).
static HandledRecord* running_record;

static int run_timed(void* data)
{
    Posted posted = *(Posted*)data;
    free(data);
    HandledRecord handled = {};
    handled.kind = posted.handler == console_line_handler ? HANDLED_CONSOLE_LINE : HANDLED_OTHER;
    handled.posted_at = posted.posted_at;
    HandledRecord* outer = running_record;
    running_record = &handled;
    handled.begun = now_seconds();
    posted.handler(posted.record);
    handled.ended = now_seconds();
    running_record = outer;
    handled_observer(handled);
    return G_SOURCE_REMOVE;
}

static void post_timed(GuiHandler handler, void* record)
{
    Posted* posted = (Posted*)malloc(sizeof(Posted));
    *posted = {handler, record, now_seconds()};
    post_to_gui_with_idle(run_timed, posted);
}

// Stands in for the poster while one console line is logged on this thread: what the console's sink
// posts then is a console line.
static pthread_t probing_thread;
static void learn_console_line_handler(GuiHandler handler, void* record)
{
    if (pthread_equal(pthread_self(), probing_thread)) console_line_handler = handler;
    post_timed(handler, record);
}

void time_posted_records(HandledObserver observer)
{
    harness_init();  // the App sets the console's sink
    handled_observer = observer;
    probing_thread = pthread_self();
    // The console posts one insertion for all the lines that wait: the start-up's go in first.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    gui_poster = learn_console_line_handler;
    console_put("");  // an empty line: nothing shows
    gui_poster = post_timed;
    if (!console_line_handler) fail("the console posts no lines to the GUI thread");
}

// ---- The window's session callbacks, in front of the window's own ------------------------------

static SessionEvents* window_events(void* context)
{
    return (SessionEvents*)context;
}

static void timed_logged_in(void* context)
{
    if (running_record) running_record->kind = HANDLED_LOGGED_IN;
    SessionEvents* own = window_events(context);
    own->logged_in(own->context);
}

static void timed_login_failed(void* context, const char* reason)
{
    SessionEvents* own = window_events(context);
    own->login_failed(own->context, reason);
}

static void timed_disconnected(void* context)
{
    SessionEvents* own = window_events(context);
    own->disconnected(own->context);
}

static void timed_registered(void* context)
{
    SessionEvents* own = window_events(context);
    own->registered(own->context);
}

static void timed_registration_failed(void* context, const char* reason)
{
    SessionEvents* own = window_events(context);
    own->registration_failed(own->context, reason);
}

static void timed_received(void* context, XMPPEventKind kind, void* record)
{
    if (running_record) {
        running_record->kind = HANDLED_RECEIVED;
        running_record->event = kind;
    }
    SessionEvents* own = window_events(context);
    own->received(own->context, kind, record);
}

// The read's commit and the commit before a send: passed on as they are (their time counts in the
// records that run them).
static void timed_read_ended(void* context)
{
    SessionEvents* own = window_events(context);
    own->read_ended(own->context);
}

static void timed_sending(void* context)
{
    SessionEvents* own = window_events(context);
    own->sending(own->context);
}

void time_session_events(AppWindow* window)
{
    // The window's own callbacks live as long as the window; its session stops calling before it goes.
    SessionEvents* own = (SessionEvents*)malloc(sizeof(SessionEvents));
    *own = window->session->events;
    if (!own->logged_in || !own->login_failed || !own->disconnected || !own->registered ||
        !own->registration_failed || !own->received || !own->read_ended || !own->sending)
        fail("the window leaves a session callback unset");
    g_object_set_data_full(G_OBJECT(window), "bench-session-events", own, free);
    SessionEvents timed = {};
    timed.context = own;
    timed.logged_in = timed_logged_in;
    timed.login_failed = timed_login_failed;
    timed.disconnected = timed_disconnected;
    timed.registered = timed_registered;
    timed.registration_failed = timed_registration_failed;
    timed.received = timed_received;
    timed.read_ended = timed_read_ended;
    timed.sending = timed_sending;
    window->session->events = timed;
}

static FrameObserver frame_observer;
static double frame_begun;

static void frame_before_paint(GdkFrameClock*, gpointer)
{
    frame_begun = now_seconds();
}

static void frame_after_paint(GdkFrameClock*, gpointer)
{
    frame_observer(frame_begun, now_seconds());
}

void time_frames(AppWindow* window, FrameObserver observer)
{
    frame_observer = observer;
    GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(window));
    if (!clock) fail("the window has no frame clock");
    g_signal_connect(clock, "before-paint", G_CALLBACK(frame_before_paint), nullptr);
    g_signal_connect(clock, "after-paint", G_CALLBACK(frame_after_paint), nullptr);
}

AppWindow* open_timed_window(const char* user, sqlite3* db, FrameObserver observer)
{
    AppWindow* window = harness_new_window();
    window->db = db;
    time_session_events(window);
    if (!login_window(window, user, 30)) fail("log-in failed");
    time_frames(window, observer);
    return window;
}
