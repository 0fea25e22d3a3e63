// What the window benchmarks share: the clock, medians, failing, the console copy to a file, the plain
// clients, waiting on the main loop, and the line pipe between the two processes of a benchmark.
#include "window_bench.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "ui/app_window.h"
#include "gui_harness.h"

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

const char* role = "alice";
const char* bench_name = "bench";

[[noreturn]] void fail(const char* what)
{
    fflush(stdout);
    fprintf(stderr, "%s (%s): %s\n", bench_name, role, what);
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

bool is_idle()
{
    return !gtk_events_pending();
}


// ---- Timing the GUI thread ---------------------------------------------------------------------

struct Posted {
    GuiHandler handler;
    void* record;
    double posted_at;
};

static HandledObserver handled_observer;

static int run_timed(void* data)
{
    Posted posted = *(Posted*)data;
    free(data);
    double begun = now_seconds();
    posted.handler(posted.record);
    handled_observer(posted.handler, posted.posted_at, begun, now_seconds());
    return G_SOURCE_REMOVE;
}

static void post_timed(GuiHandler handler, void* record)
{
    Posted* posted = (Posted*)malloc(sizeof(Posted));
    *posted = {handler, record, now_seconds()};
    post_to_gui_with_idle(run_timed, posted);
}

void time_posted_records(HandledObserver observer)
{
    handled_observer = observer;
    gui_poster = post_timed;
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
