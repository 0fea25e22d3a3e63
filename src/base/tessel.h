// The console and its dumpers, and the clock.
#pragma once

#include "base/buffers.h"

// ---- Console ------------------------------------------------------------------------------------
// Each console line goes to standard output in the calling thread, written and flushed whole as it
// is logged, and to the sink, when one is set.
// The sink runs in the logging thread with the text borrowed for the call: the window sets one that
// copies the line to its console pane; tests set one that collects the lines. Lines logged before
// any sink was set (the start-up's) are kept, up to a bound, and handed to the first sink set. A
// sink must not log: it runs under the lock that keeps the lines in order.
typedef void (*ConsoleSink)(String text);
void console_set_sink(ConsoleSink sink);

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
