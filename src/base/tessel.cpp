// The console and its dumpers, and the clock.
#include "base/tessel.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

// ---- Console ------------------------------------------------------------------------------------

static pthread_mutex_t sink_lock = PTHREAD_MUTEX_INITIALIZER;
static ConsoleSink console_sink = nullptr;
static bool was_sink_set = false;
// What was logged before the first sink, for it.
static char early_lines[16384];
static u64 early_size = 0;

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
    // be replaced safely. Each text is flushed whole at once: a redirected output is block-buffered,
    // and a killed or crashed run would lose its last lines.
    pthread_mutex_lock(&sink_lock);
    fwrite(text.data, 1, text.size, stdout);
    fflush(stdout);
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
