// The console and its dumpers, and the clock.
#pragma once

#include "base/buffers.h"

// ---- Console ------------------------------------------------------------------------------------
// Each console line goes to standard output in the calling thread, and to the sink, when one is
// set. Standard output is buffered here (64 KiB, written whole lines at a time when it fills): a
// history log-in logs thousands of lines, and a write per line cost more than the lines. It is
// written out by console_flush (the GUI thread calls it at idle), at exit, before a fatal error and,
// once console_flush_on_crash has run, when a crash signal ends the process.
// The sink runs in the logging thread with the text borrowed for the call: the window sets one that
// copies the line to its console pane; tests set one that collects the lines. Lines logged before
// any sink was set (the start-up's) are kept, up to a bound, and handed to the first sink set. A
// sink must not log: it runs under the lock that keeps the lines in order.
typedef void (*ConsoleSink)(String text);
void console_set_sink(ConsoleSink sink);

// Writes what is buffered to standard output now. Any thread.
void console_flush();
// Sends the standard-output copy to another open file from now on (window tests keep it in their
// working directory, so that a failure's report stays readable). Returns the one it replaces.
s32 console_set_output_fd(s32 fd);
// Installs handlers for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT that write the buffered lines
// out and then hand the signal on to the handler that was there before (the sanitizers', or the
// default one).
void console_flush_on_crash();

// Takes ownership of an allocated text.
void _console_put(String text);

void console_put(String text);
void console_put(const char* text);
void console_put(char c);
void console_put_repeat(String text, u32 n);
void console_put_repeat(const char* text, u32 n);
void console_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

void _console_put(String name, const char* value);
void _console_put(String name, void* value);
void _console_put(String name, u32 value);
void _console_put(String name, u64 value);
void _console_put(String name, s32 value);
void _console_put(String name, String value);

// Dumps an expression under its own text as the name.
#define console_dump(expression) _console_put(STRING_LITERAL(#expression), (expression))

// ---- Utilities ----------------------------------------------------------------------------------
typedef s64 (*PosixClock)();
extern PosixClock posix_clock;  // tests set a clock of their own
s64 get_posix_time();
