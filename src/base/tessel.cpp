// Console and dumpers, the poster in front of the GUI idle queue, time and text-buffer helpers.
#include "base/tessel.h"

#include <gtk/gtk.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

// ---- The GUI idle queue -------------------------------------------------------------------------

// Records wait in one queue drained by a single idle source. An idle source per record would make
// every main-loop iteration walk all pending sources: a log-in that logs a hundred thousand lines
// would then spend most of its time in the main loop's bookkeeping.
struct PostedRecord {
    GuiHandler handler;
    void* record;
};

static pthread_mutex_t posted_lock = PTHREAD_MUTEX_INITIALIZER;
static PostedRecord* posted_records;
static u64 posted_capacity;
static u64 posted_head;
static u64 posted_tail;
static bool is_drain_scheduled;

static gboolean drain_posted_records(gpointer)
{
    // Runs the records in posting order, yielding to the main loop now and then so that a long queue
    // does not stop the window from drawing.
    gint64 deadline = g_get_monotonic_time() + 4000;
    for (u32 n = 1;; n++) {
        pthread_mutex_lock(&posted_lock);
        if (posted_head == posted_tail) {
            posted_head = posted_tail = 0;
            is_drain_scheduled = false;
            pthread_mutex_unlock(&posted_lock);
            return G_SOURCE_REMOVE;
        }
        PostedRecord posted = posted_records[posted_head++];
        pthread_mutex_unlock(&posted_lock);
        posted.handler(posted.record);
        if (n % 64 == 0 && g_get_monotonic_time() > deadline) return G_SOURCE_CONTINUE;
    }
}

void post_to_gui_with_idle(GuiHandler handler, void* record)
{
    pthread_mutex_lock(&posted_lock);
    if (posted_tail == posted_capacity) {
        // Move what is still waiting to the front before growing.
        u64 waiting = posted_tail - posted_head;
        if (posted_head > 0 && waiting < posted_capacity / 2) {
            memmove(posted_records, posted_records + posted_head, waiting * sizeof(PostedRecord));
        } else {
            posted_capacity = posted_capacity ? posted_capacity * 2 : 256;
            posted_records = (PostedRecord*)realloc(posted_records, posted_capacity * sizeof(PostedRecord));
            if (posted_head > 0) memmove(posted_records, posted_records + posted_head, waiting * sizeof(PostedRecord));
        }
        posted_head = 0;
        posted_tail = waiting;
    }
    posted_records[posted_tail++] = PostedRecord{handler, record};
    bool schedule = !is_drain_scheduled;
    is_drain_scheduled = true;
    pthread_mutex_unlock(&posted_lock);
    if (schedule) gdk_threads_add_idle(drain_posted_records, nullptr);
}

GuiPoster gui_poster = post_to_gui_with_idle;

void post_to_gui(GuiHandler handler, void* record)
{
    gui_poster(handler, record);
}

// ---- Console ------------------------------------------------------------------------------------

GtkTextBuffer* _console_text_buffer = nullptr;

int _console_put_gdk_thread(void* record)
{
    ConsoleText* console_text = (ConsoleText*)record;
    if (_console_text_buffer) {
        GtkTextIter cursor;
        gtk_text_buffer_get_iter_at_mark(_console_text_buffer, &cursor,
                                         gtk_text_buffer_get_insert(_console_text_buffer));
        // Received bytes need not be UTF-8; the text buffer takes only valid UTF-8.
        const char* text = console_text->text.data;
        gssize size = (gssize)console_text->text.size;
        gchar* valid = nullptr;
        if (!g_utf8_validate_len(text, (gsize)size, nullptr)) {
            valid = g_utf8_make_valid(text, size);
            text = valid;
            size = -1;
        }
        gtk_text_buffer_insert(_console_text_buffer, &cursor, text, (gint)size);
        g_free(valid);
    }
    dealloc_string(console_text->text);
    free(console_text);
    return G_SOURCE_REMOVE;
}

void _console_put(String text)
{
    fwrite(text.data, 1, text.size, stdout);
    ConsoleText* console_text = (ConsoleText*)malloc(sizeof(ConsoleText));
    console_text->text = text;
    post_to_gui(_console_put_gdk_thread, console_text);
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

static void console_put_formatted(const char* format, va_list args)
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

static void console_log_named(String name, const char* format, ...)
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

char* gtk_text_buffer_get_all_text(GtkTextBuffer* text_buffer)
{
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(text_buffer, &start, &end);
    return gtk_text_buffer_get_text(text_buffer, &start, &end, FALSE);
}
