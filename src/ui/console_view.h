// The console pane: the App's console text shown as a tool, with stanzas indented and coloured, a
// direction per stanza, search, a filter, Clear and an entry that sends a raw stanza.
#pragma once

#include <gtk/gtk.h>

#include "base/buffers.h"

#define TESSEL_CONSOLE_VIEW(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), console_view_get_type(), ConsoleView))

// What the filter shows.
enum ConsoleFilter : u32 { CONSOLE_FILTER_ALL = 0, CONSOLE_FILTER_STANZAS, CONSOLE_FILTER_SQL, CONSOLE_FILTER_WARNINGS };

// The kind of one logged entry, as the view reads the console's lines.
enum ConsoleEntryKind : u32 {
    CONSOLE_ENTRY_OTHER = 0,
    CONSOLE_ENTRY_SENT,      // a stanza (or stream text) written to the server
    CONSOLE_ENTRY_RECEIVED,  // one read from it
    CONSOLE_ENTRY_SQL,
    CONSOLE_ENTRY_WARNING,  // "Warning: " and "Error: " lines
};

// Signals:
//   "send-stanza" (const char* text): Send was pressed with the entry's text; the handler answers
//       with console_view_set_send_status (and console_view_clear_stanza_entry once it went).
struct ConsoleView;
GType console_view_get_type();
// The view reads the given console text (the App's, shared by every window) while it is active.
GtkWidget* console_view_new(GtkTextBuffer* source);
void console_view_set_source(ConsoleView* view, GtkTextBuffer* source);
// Active while shown: an inactive view holds no text (a text view lays out all it holds, even
// hidden); activating it shows the console from its last Clear, at the newest line.
void console_view_set_active(ConsoleView* view, bool is_active);
bool console_view_is_active(ConsoleView* view);
void console_view_set_filter(ConsoleView* view, ConsoleFilter filter);
// Drops what the view shows; lines logged later are shown.
void console_view_clear(ConsoleView* view);
void console_view_set_send_status(ConsoleView* view, const char* text);
void console_view_clear_stanza_entry(ConsoleView* view);
// The text shown (g_free it), and the text view, for tests and the window.
char* console_view_get_text(ConsoleView* view);
GtkTextView* console_view_get_text_view(ConsoleView* view);

// How the view reads one logged line: its kind, and the text to show without the dumpers' type
// annotations ("request: \"<iq/>\" (String)" is a sent "<iq/>"; "id: 5 (u64)" shows "id: 5").
struct ConsoleEntry {
    ConsoleEntryKind kind;
    String shown;  // points into the line
    bool is_dump;  // a string dump: shown without its quotes
};
ConsoleEntry read_console_entry(String text);
// Appends the text as indented XML lines, each one ending in a line feed, and calls mark for each
// span of the given kind (0 name, 1 attribute, 2 value, 3 text) at its offset in the output. Lenient:
// a stream's open tag, a stanza cut short or plain text still come out line by line.
enum ConsoleSpanKind : u32 { CONSOLE_SPAN_NAME = 0, CONSOLE_SPAN_ATTRIBUTE, CONSOLE_SPAN_VALUE, CONSOLE_SPAN_TEXT };
typedef void (*ConsoleSpanMark)(void* context, ConsoleSpanKind kind, u64 start, u64 end);
GString* append_pretty_xml(GString* out, String xml, u32 indent, ConsoleSpanMark mark, void* context);
