// What the window benchmarks share: failing, the test server, the plain clients, waiting on the main
// loop, the second process and the line pipe between the two, and timing what the window does.
#pragma once

#include <glib.h>
#include <sqlite3.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/buffers.h"
#include "base/tessel.h"
#include "bench_support.h"
#include "xmpp/xmpp_connection.h"

struct AppWindow;

extern const char* bench_name;  // the program, for failure lines
extern const char* role;        // "alice" or "bob": which side of the run this process is

[[noreturn]] void fail(const char* what);
// Leaves (status 2) with a line saying how to run the benchmark when the test server is not there.
void require_test_server();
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
// Bob's side: the next line alice's process sent, if one came; fails when her process went away.
bool take_command(std::string* command);

// This program's own path, for the second process.
std::string own_program();
// Starts bob's process: the program again, as "PROGRAM --bob IN OUT" with a pipe each way. Returns
// its pid, with this side's ends of the pipes in *in and *out for open_channel.
pid_t start_bob(const char* program, int* in, int* out);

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

// A new window on the store with its session's events timed, logged in as the test account `user`;
// its frames are timed from then on.
AppWindow* open_timed_window(const char* user, sqlite3* db, FrameObserver observer);
