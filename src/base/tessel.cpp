// The console and its dumpers, and the clock.
#include "base/tessel.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

// ---- Console ------------------------------------------------------------------------------------

static pthread_mutex_t sink_lock = PTHREAD_MUTEX_INITIALIZER;
static ConsoleSink console_sink = nullptr;
static bool was_sink_set = false;
// What was logged before the first sink, for it.
static char early_lines[16384];
static u64 early_size = 0;

// Standard output's lines, written with write(2) so that the crash handler can write them too.
static char out_lines[65536];
static volatile u64 out_size = 0;
static pthread_once_t exit_flush_once = PTHREAD_ONCE_INIT;
static volatile int out_fd = 1;

// Async-signal-safe: only write(2). A failed write (a closed output) drops the text.
static void write_out(const char* data, u64 size)
{
    while (size > 0) {
        ssize_t written = write(out_fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        data += written;
        size -= (u64)written;
    }
}

static void flush_out_locked()
{
    write_out(out_lines, out_size);
    out_size = 0;
}

void console_flush()
{
    pthread_mutex_lock(&sink_lock);
    flush_out_locked();
    pthread_mutex_unlock(&sink_lock);
}

s32 console_set_output_fd(s32 fd)
{
    pthread_mutex_lock(&sink_lock);
    flush_out_locked();
    s32 previous = out_fd;
    out_fd = fd;
    pthread_mutex_unlock(&sink_lock);
    return previous;
}

// A fork copies the buffer: it is written out first, under the lock, so that the child neither
// loses nor repeats the parent's lines.
static void lock_for_fork()
{
    pthread_mutex_lock(&sink_lock);
    flush_out_locked();
}

static void unlock_after_fork()
{
    pthread_mutex_unlock(&sink_lock);
}

static void register_exit_flush()
{
    atexit(console_flush);
    pthread_atfork(lock_for_fork, unlock_after_fork, unlock_after_fork);
}

static const int CRASH_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
static struct sigaction crash_previous[sizeof(CRASH_SIGNALS) / sizeof(CRASH_SIGNALS[0])];

// The lock is not taken: the crashing thread may hold it. At worst a line being appended is cut.
static void handle_crash_signal(int signal_number)
{
    write_out(out_lines, out_size);
    out_size = 0;
    for (u32 i = 0; i < sizeof(CRASH_SIGNALS) / sizeof(CRASH_SIGNALS[0]); i++) {
        if (CRASH_SIGNALS[i] != signal_number) continue;
        sigaction(signal_number, &crash_previous[i], nullptr);
        // Blocked while this handler runs: delivered to the previous handler on return (and a
        // fault raises itself again when the instruction is retried).
        raise(signal_number);
        return;
    }
}

void console_flush_on_crash()
{
    for (u32 i = 0; i < sizeof(CRASH_SIGNALS) / sizeof(CRASH_SIGNALS[0]); i++) {
        struct sigaction action = {};
        action.sa_handler = handle_crash_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND;
        sigaction(CRASH_SIGNALS[i], &action, &crash_previous[i]);
    }
}

void console_set_sink(ConsoleSink sink)
{
    pthread_mutex_lock(&sink_lock);
    console_sink = sink;
    if (sink && !was_sink_set && early_size) sink(String{early_lines, early_size});
    if (sink) was_sink_set = true;
    early_size = 0;
    pthread_mutex_unlock(&sink_lock);
}

void _console_put(String text)
{
    // The lock keeps the lines in one order, on the standard output and for the sink, and lets a sink
    // be replaced safely. A text is buffered whole or, when larger than the buffer, written at once.
    pthread_once(&exit_flush_once, register_exit_flush);
    pthread_mutex_lock(&sink_lock);
    if (out_size + text.size > sizeof(out_lines)) flush_out_locked();
    if (text.size > sizeof(out_lines)) {
        write_out(text.data, text.size);
    } else {
        memcpy(out_lines + out_size, text.data, text.size);
        out_size += text.size;
    }
    if (console_sink) {
        console_sink(text);
    } else if (!was_sink_set && early_size + text.size <= sizeof(early_lines)) {
        memcpy(early_lines + early_size, text.data, text.size);
        early_size += text.size;
    }
    pthread_mutex_unlock(&sink_lock);
    dealloc_string(text);
}

void console_put(String text)
{
    _console_put(alloc_string(text));
}

void console_put(const char* text)
{
    _console_put(alloc_string(text));
}

void console_put(char c)
{
    _console_put(alloc_string(String{&c, 1}));
}

void console_put_repeat(String text, u32 n)
{
    u64 size = text.size * n;
    String repeated = {(char*)malloc(size ? size : 1), size};
    if (size) {
        for (u32 i = 0; i < n; i++) memcpy(repeated.data + i * text.size, text.data, text.size);
    }
    _console_put(repeated);
}

void console_put_repeat(const char* text, u32 n)
{
    console_put_repeat(to_string(text), n);
}

static const u64 LOG_LINE_SIZE = 8192;

__attribute__((format(printf, 1, 0))) static void console_put_formatted(const char* format, va_list args)
{
    Buffer block = alloc(LOG_LINE_SIZE);
    Buffer rest = buffer_append_format_valist(block, format, args);
    if (rest.size == 0) fputs("\nWarning: Print buffer probably has exceeded.\n", stderr);
    _console_put(buffer_written(block, rest));
}

void console_log(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    console_put_formatted(format, args);
    va_end(args);
}

__attribute__((format(printf, 2, 3))) static void console_log_named(String name, const char* format, ...)
{
    Buffer block = alloc(LOG_LINE_SIZE);
    Buffer rest = buffer_append_string(block, name);
    va_list args;
    va_start(args, format);
    rest = buffer_append_format_valist(rest, format, args);
    va_end(args);
    if (rest.size == 0) fputs("\nWarning: Print buffer probably has exceeded.\n", stderr);
    _console_put(buffer_written(block, rest));
}

void _console_put(String name, const char* value)
{
    console_log_named(name, ": \"%s\" (char *)\n", value);
}

void _console_put(String name, void* value)
{
    console_log_named(name, ": %p (void *)\n", value);
}

void _console_put(String name, u32 value)
{
    console_log_named(name, ": %u (u32)\n", value);
}

void _console_put(String name, u64 value)
{
    console_log_named(name, ": %lu (u64)\n", value);
}

void _console_put(String name, s32 value)
{
    console_log_named(name, ": %d (s32)\n", value);
}

void _console_put(String name, String value)
{
    // A stanza may be far larger than a log line, so the String dumper sizes its own text.
    static const char before[] = ": \"";
    static const char after[] = "\" (String)\n";
    u64 size = name.size + sizeof(before) - 1 + value.size + sizeof(after) - 1;
    Buffer block = alloc(size);
    Buffer rest = buffer_append_string(block, name);
    rest = buffer_append_cstr(rest, before);
    rest = buffer_append_string(rest, value);
    rest = buffer_append_cstr(rest, after);
    _console_put(buffer_written(block, rest));
}

// ---- Utilities ----------------------------------------------------------------------------------

static s64 read_system_clock()
{
    time_t now = time(nullptr);
    if (now == (time_t)-1) abort();
    return (s64)now;
}

PosixClock posix_clock = read_system_clock;

s64 get_posix_time()
{
    return posix_clock();
}
