// What the window benchmarks share: the clock, medians, failing, the console copy to a file, the plain
// clients, waiting on the main loop, and the line pipe between the two processes of a benchmark.
#pragma once

#include <glib.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/buffers.h"
#include "base/tessel.h"

struct AppWindow;

extern const char* bench_name;  // the program, for failure lines
extern const char* role;        // "alice" or "bob": which side of the run this process is

double now_seconds();
double median(std::vector<double> values);
[[noreturn]] void fail(const char* what);
int redirect_stdout(const std::string& path);
void restore_stdout(int saved);
u64 file_size(const std::string& path);
void remove_workdir();
std::map<std::string, double> run_plain_clients(const std::string& arguments);
bool wait_until(const std::function<bool()>& condition, double seconds);
bool is_idle();

struct Channel {
    int in = -1;
    int out = -1;
    std::string partial;
    std::vector<std::string> lines;
    bool closed = false;
};
extern Channel channel;
void open_channel(int in, int out);
void send_line(const std::string& line);
std::string wait_line(const std::string& word, double seconds);

// Every record posted to the GUI thread runs through a trampoline that times its handler: the
// observer hears when the record was posted, when its handler began and when it returned.
typedef void (*HandledObserver)(GuiHandler handler, double posted_at, double begun, double ended);
void time_posted_records(HandledObserver observer);

// Layout and painting of a window: the observer hears of each frame, from its frame clock's
// before-paint to its after-paint.
typedef void (*FrameObserver)(double begun, double ended);
void time_frames(AppWindow* window, FrameObserver observer);
