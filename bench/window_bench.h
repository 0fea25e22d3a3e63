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
#include "xmpp/xmpp_connection.h"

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
// observer hears when the record was posted, when its handler began and when it returned, and what it
// was. The records of a session all have the session's one handler, so they are told apart by the
// window's session callback they ran (see time_session_events); a console line by the handler the
// console posts its lines with, learnt when the observer is set (the App is made then if need be).
enum HandledKind : u32 {
    HANDLED_CONSOLE_LINE = 0,  // a console line put into the console's text
    HANDLED_LOGGED_IN,         // the session's log-in success
    HANDLED_RECEIVED,          // a received event, of the kind in `event`
    HANDLED_OTHER,             // another session callback, or a record that ran none
};
struct HandledRecord {
    HandledKind kind;
    XMPPEventKind event;  // HANDLED_RECEIVED only
    double posted_at;
    double begun;
    double ended;
};
typedef void (*HandledObserver)(const HandledRecord& record);
void time_posted_records(HandledObserver observer);
// Puts the benchmark's callbacks in front of the window's session callbacks (each calls the window's
// own): they tell the trampoline which one a record ran.
void time_session_events(AppWindow* window);

// Layout and painting of a window: the observer hears of each frame, from its frame clock's
// before-paint to its after-paint.
typedef void (*FrameObserver)(double begun, double ended);
void time_frames(AppWindow* window, FrameObserver observer);
