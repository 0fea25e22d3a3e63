// The console pane: the App's console text shown as a tool, with stanzas indented and coloured, a
// direction per stanza, search, a filter, Clear and an entry that sends a raw stanza.
#include "ui/console_view.h"

#include <string.h>

#include <vector>

#include "ui/app.h"
#include "ui/widgets.h"

// Turns the text logged in a source buffer into styled entries in a second buffer that this widget
// owns. While the view is active, a change in the source schedules an idle that takes the complete
// lines after the rendered mark, joins the lines of one logged text, classifies each entry and
// appends it with its tags. The filter, a new source and activation go through a rebuild, which
// empties the shown buffer and reads the source again from the cleared mark. The shown buffer and
// the queue of line counts describe the same entries, so they are filled, trimmed and emptied
// together. Scrolling to the newest line runs from a timer and depends on a flag that the user's
// upward moves switch off.
struct ConsoleView {
    GtkBox parent;
    // The App's console text (a reference), and two places in it: where the next lines to show
    // begin, and where a rebuild begins (the last Clear).
    GtkTextBuffer* source;
    // Both marks belong to the source buffer and are null while there is no source. They are
    // deleted from it before the reference is dropped.
    GtkTextMark* rendered_mark;
    GtkTextMark* cleared_mark;
    // Nonzero while the view is active and has a source. An inactive view is not connected, so
    // logging costs it nothing.
    gulong source_changed_id;
    guint render_source;  // the idle that shows what was logged since, or 0
    guint follow_source;  // the timer that scrolls to the newest line, or 0
    // What the view shows (owned), and the number of lines each shown entry took, oldest first.
    GtkTextBuffer* shown;
    // The counts are stored in the pointers themselves, so clearing the queue frees nothing. An
    // entry hidden by the filter has no count here.
    GQueue entry_lines;
    ConsoleFilter filter;
    bool is_active;
    // Whether new lines scroll the view: true at the bottom, false once the user scrolled up.
    // Only the user's own moves up (wheel, scroll bar, keys, a search) stop it: the layout of lines
    // above the view moves the value too, and that must not.
    bool is_following;
    char* search_text;  // owned; null: no search

    GtkSearchEntry* search_entry;
    GtkButton* previous_button;
    GtkButton* next_button;
    GtkComboBoxText* filter_combo;
    GtkButton* clear_button;
    GtkScrolledWindow* scrolled_window;
    GtkTextView* text_view;
    GtkEntry* stanza_entry;
    GtkButton* send_button;
    GtkLabel* status_label;
};
struct ConsoleViewClass {
    GtkBoxClass parent_class;
};

G_DEFINE_TYPE(ConsoleView, console_view, GTK_TYPE_BOX)

enum { CONSOLE_VIEW_SEND_STANZA, CONSOLE_VIEW_N_SIGNALS };
static guint console_view_signals[CONSOLE_VIEW_N_SIGNALS];

// ---- Reading the console's lines ----------------------------------------------------------------

static bool has_prefix(String text, const char* prefix)
{
    u64 size = strlen(prefix);
    return text.size >= size && memcmp(text.data, prefix, size) == 0;
}

static bool has_suffix(String text, const char* suffix)
{
    u64 size = strlen(suffix);
    return text.size >= size && memcmp(text.data + text.size - size, suffix, size) == 0;
}

// The dumpers' annotations (src/base/tessel.cpp), after a string dump's closing quote or a value.
static const char* const STRING_DUMP_SUFFIXES[] = {"\" (String)", "\" (char *)"};
static const char* const VALUE_DUMP_SUFFIXES[] = {" (void *)", " (u32)", " (u64)", " (s32)"};

// The name a dumper wrote before ": ": one word of an expression ("request", "account->resource").
static u64 get_dump_name_size(String text)
{
    // The loop stops one byte early because it looks at the next byte too. For "request: x" it
    // returns 7. A space, quote or line feed before the first ": " means there is no name, and 0
    // says so.
    for (u64 i = 0; i + 1 < text.size; i++) {
        char c = text.data[i];
        if (c == ':' && text.data[i + 1] == ' ') return i;
        if (c == ' ' || c == '"' || c == '\n' || c == '\'') return 0;
    }
    return 0;
}

// A line whose dumper this view doesn't know by name still loses its annotation.
static String strip_annotation(String text)
{
    // The suffix begins with the closing quote, and the + 1 keeps that quote: name: "abc" (String)
    // becomes name: "abc".
    for (const char* suffix : STRING_DUMP_SUFFIXES)
        if (has_suffix(text, suffix)) return String{text.data, text.size - strlen(suffix) + 1};
    for (const char* suffix : VALUE_DUMP_SUFFIXES)
        if (has_suffix(text, suffix)) return String{text.data, text.size - strlen(suffix)};
    return text;
}

// Classifies one logged text. The entry's shown text is a slice of the argument, not a copy, so
// the argument must outlive the entry. For request: "<a/>" (String), the name takes 7 bytes, the
// value starts after the ": " and the quote, and <a/> is left as a sent stanza. A text that fits
// no known form stays CONSOLE_ENTRY_OTHER, with its annotation stripped.
ConsoleEntry read_console_entry(String text)
{
    ConsoleEntry entry = {CONSOLE_ENTRY_OTHER, strip_annotation(text), false};
    if (has_prefix(text, "Warning: ") || has_prefix(text, "Error: ")) {
        entry.kind = CONSOLE_ENTRY_WARNING;
        return entry;
    }
    u64 name_size = get_dump_name_size(text);
    if (name_size == 0) return entry;
    String name = {text.data, name_size};
    if (name == "Info" || name == "Warning" || name == "Error") return entry;
    String rest = string_advance(text, name_size + 2);
    if (rest.size && rest.data[0] == '"') {
        String value = string_advance(rest, 1);
        // Stays 0 when the dump has no annotation at its end, as when it was cut short. The value
        // then runs to the end of the text.
        u64 suffix_size = 0;
        for (const char* suffix : STRING_DUMP_SUFFIXES)
            if (has_suffix(value, suffix)) suffix_size = strlen(suffix);
        value.size -= suffix_size;
        // Other quoted dumps keep their name and quotes and count as CONSOLE_ENTRY_OTHER. Only
        // these names have their value taken out of the line.
        if (name == "request" || name == "data" || name == "response" || name == "sql") {
            entry.kind = name == "request"  ? CONSOLE_ENTRY_SENT
                         : name == "sql"    ? CONSOLE_ENTRY_SQL
                                            : CONSOLE_ENTRY_RECEIVED;
            entry.shown = value;
            entry.is_dump = true;
        }
        return entry;
    }
    return entry;
}

// ---- Indented XML -------------------------------------------------------------------------------

static void append_indent(GString* out, u32 depth)
{
    for (u32 i = 0; i < depth; i++) g_string_append(out, "  ");
}

static void append_span(GString* out, String text, ConsoleSpanKind kind, ConsoleSpanMark mark, void* context)
{
    // The span is reported in byte offsets of the whole output, not of this piece, so the caller
    // can apply it after more text has been appended. Empty pieces are not reported, and a null
    // mark appends without reporting.
    u64 start = out->len;
    g_string_append_len(out, text.data, (gssize)text.size);
    if (mark && text.size) mark(context, kind, start, out->len);
}

static bool is_xml_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// One tag: its name, each attribute and each value marked; white space inside it as one space.
static void append_tag(GString* out, String tag, ConsoleSpanMark mark, void* context)
{
    u64 i = 0;
    // The opening punctuation is copied without a mark, so <, </, <? and <! all leave the name as
    // the first span.
    while (i < tag.size && (tag.data[i] == '<' || tag.data[i] == '/' || tag.data[i] == '?' || tag.data[i] == '!'))
        g_string_append_c(out, tag.data[i++]);
    u64 start = i;
    while (i < tag.size && !is_xml_space(tag.data[i]) && tag.data[i] != '/' && tag.data[i] != '>') i++;
    append_span(out, String{tag.data + start, i - start}, CONSOLE_SPAN_NAME, mark, context);
    while (i < tag.size) {
        char c = tag.data[i];
        if (is_xml_space(c)) {
            // White space is folded outside quotes only. A quoted value is copied by the next
            // branch exactly as it was received.
            g_string_append_c(out, ' ');
            while (i < tag.size && is_xml_space(tag.data[i])) i++;
        } else if (c == '"' || c == '\'') {
            start = i++;
            while (i < tag.size && tag.data[i] != c) i++;
            // Steps over the closing quote if there is one. In a tag cut short inside a value, the
            // value runs to the end of the tag.
            if (i < tag.size) i++;
            append_span(out, String{tag.data + start, i - start}, CONSOLE_SPAN_VALUE, mark, context);
        } else if (c == '=' || c == '/' || c == '>' || c == '?') {
            g_string_append_c(out, c);
            i++;
        } else {
            // The byte here is none of those tested above, so the loop below takes at least one
            // byte and the outer loop moves on whatever the tag holds.
            start = i;
            while (i < tag.size && !is_xml_space(tag.data[i]) && tag.data[i] != '=' && tag.data[i] != '>' &&
                   tag.data[i] != '/')
                i++;
            append_span(out, String{tag.data + start, i - start}, CONSOLE_SPAN_ATTRIBUTE, mark, context);
        }
    }
}

// The end of the tag that starts at i (just past its '>', or the text's end when it is cut short).
static u64 find_tag_end(String xml, u64 i)
{
    // The quote that is open, or 0. A > inside a quoted value, as in <a b="x>y">, does not end the
    // tag, and the other kind of quote inside a value does not close it.
    char quote = 0;
    for (u64 j = i + 1; j < xml.size; j++) {
        char c = xml.data[j];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return j + 1;
        }
    }
    return xml.size;
}

static String trim_xml_space(String text)
{
    while (text.size && is_xml_space(text.data[0])) text = string_advance(text, 1);
    while (text.size && is_xml_space(text.data[text.size - 1])) text.size--;
    return text;
}

// Whether the end tag at k closes the element whose start tag is given: "</body" after "<body".
static bool is_end_tag_of(String xml, u64 k, String start_tag)
{
    // Starts at 1 to skip the <. For "<body lang='en'>" the loop stops at 5, which gives the name
    // "body".
    u64 name_size = 1;
    while (name_size < start_tag.size && !is_xml_space(start_tag.data[name_size]) && start_tag.data[name_size] != '>' &&
           start_tag.data[name_size] != '/')
        name_size++;
    String name = {start_tag.data + 1, name_size - 1};
    // Skips the "</". The caller has already checked that both bytes are there.
    String end = string_advance(xml, k + 2);
    // One byte more than the name is required, so that the byte after the name can be read below.
    if (end.size < name.size + 1 || String{end.data, name.size} != name) return false;
    // Without this test "</bodyguard>" would be taken for the end of "<body>".
    char after = end.data[name.size];
    return after == '>' || is_xml_space(after);
}

// A text shorter than this, with no line feed, stays on its element's line: <body>Hello</body>.
static const u64 INLINE_TEXT_MAX = 120;

// Works as a scanner, not a parser: it keeps a depth but no stack of names, so stanza fragments
// and cut texts still come out. With indent 1, <a><b>x</b></a> gives <a> at depth 1, then <b>x</b>
// on one line at depth 2, then </a> back at depth 1. Each tag or line of text appended ends in a
// line feed.
GString* append_pretty_xml(GString* out, String xml, u32 indent, ConsoleSpanMark mark, void* context)
{
    u32 depth = indent;
    u64 i = 0;
    while (i < xml.size) {
        if (xml.data[i] != '<') {
            u64 k = i;
            while (k < xml.size && xml.data[k] != '<') k++;
            // Text that is all white space between two tags becomes empty here and adds no line,
            // so XML that was already indented does not gain blank lines.
            String text = trim_xml_space(String{xml.data + i, k - i});
            // Each line of the text at the element's depth.
            while (text.size) {
                String line = text;
                String feed = find_char(text, '\n');
                line.size = text.size - feed.size;
                append_indent(out, depth);
                append_span(out, line, CONSOLE_SPAN_TEXT, mark, context);
                g_string_append_c(out, '\n');
                // Trimming after each feed drops the line's old indentation, and blank lines with
                // it.
                text = feed.size ? trim_xml_space(string_advance(feed, 1)) : String{};
            }
            i = k;
            continue;
        }
        u64 end = find_tag_end(xml, i);
        String tag = {xml.data + i, end - i};
        // False for a tag that the text's end cut short. Such a tag is printed but does not raise
        // the depth.
        bool is_complete = tag.size >= 2 && tag.data[tag.size - 1] == '>';
        bool is_closing = tag.size > 1 && tag.data[1] == '/';
        bool is_special = tag.size > 1 && (tag.data[1] == '?' || tag.data[1] == '!');
        bool is_empty = is_complete && tag.size >= 3 && tag.data[tag.size - 2] == '/';
        // The depth drops before the indent is written, so an end tag lines up with its start tag.
        // It never goes below the caller's indent, even when a fragment holds more end tags than
        // start tags.
        if (is_closing && depth > indent) depth--;
        append_indent(out, depth);
        append_tag(out, tag, mark, context);
        i = end;
        if (is_complete && !is_closing && !is_special && !is_empty) {
            // A short text and the element's end tag stay on the same line.
            u64 k = i;
            while (k < xml.size && xml.data[k] != '<') k++;
            String text = {xml.data + i, k - i};
            // All conditions must hold: the next tag is an end tag, the text is at most 120 bytes
            // and has no line feed, and the end tag carries the same name. An empty pair such as
            // <a></a> passes too, with a text of size 0.
            bool is_inline = k + 1 < xml.size && xml.data[k + 1] == '/' && text.size <= INLINE_TEXT_MAX &&
                             !find_char(text, '\n').size && is_end_tag_of(xml, k, tag);
            if (is_inline) {
                u64 close_end = find_tag_end(xml, k);
                append_span(out, text, CONSOLE_SPAN_TEXT, mark, context);
                append_tag(out, String{xml.data + k, close_end - k}, mark, context);
                // Jumps past the end tag as well. The element was opened and closed on this line,
                // so the depth stays as it was.
                i = close_end;
            } else {
                depth++;
            }
        }
        g_string_append_c(out, '\n');
    }
    return out;
}

// ---- Showing entries ----------------------------------------------------------------------------

struct Span {
    // Also the index into SPAN_TAGS.
    ConsoleSpanKind kind;
    u64 start, end;  // bytes in the entry's text
};

static void collect_span(void* context, ConsoleSpanKind kind, u64 start, u64 end)
{
    ((std::vector<Span>*)context)->push_back(Span{kind, start, end});
}

// Indexed by ConsoleSpanKind, so the order here must follow that enum. The names are those of tags
// created in console_view_init; a new kind needs an entry in both places.
static const char* const SPAN_TAGS[] = {"xml-name", "xml-attribute", "xml-value", "xml-text"};

static bool is_entry_shown(ConsoleFilter filter, ConsoleEntryKind kind)
{
    switch (filter) {
    case CONSOLE_FILTER_ALL: return true;
    // Entries of CONSOLE_ENTRY_OTHER pass under CONSOLE_FILTER_ALL alone; no narrower filter shows
    // them.
    case CONSOLE_FILTER_STANZAS: return kind == CONSOLE_ENTRY_SENT || kind == CONSOLE_ENTRY_RECEIVED;
    case CONSOLE_FILTER_SQL: return kind == CONSOLE_ENTRY_SQL;
    case CONSOLE_FILTER_WARNINGS: return kind == CONSOLE_ENTRY_WARNING;
    }
    return true;
}

static void apply_search(ConsoleView* view, GtkTextIter* from, GtkTextIter* to)
{
    if (!view->search_text || !view->search_text[0]) return;
    // The iterators mark out the part to search: one new entry when it is appended, the whole
    // buffer when the search text changes.
    GtkTextIter at = *from, match_start, match_end;
    while (gtk_text_iter_forward_search(&at, view->search_text, GTK_TEXT_SEARCH_CASE_INSENSITIVE, &match_start,
                                        &match_end, to)) {
        gtk_text_buffer_apply_tag_by_name(view->shown, "search", &match_start, &match_end);
        // Goes on after the match, so matches don't overlap: "aa" is marked once in "aaa".
        at = match_end;
    }
}

// Appends one entry (a logged text, its lines joined) and the note of a cut.
static void show_entry(ConsoleView* view, String text, u64 cut_bytes)
{
    ConsoleEntry entry = read_console_entry(text);
    // Returns before anything is inserted or queued, so a hidden entry leaves both the buffer and
    // the line counts alone.
    if (!is_entry_shown(view->filter, entry.kind)) return;
    GString* out = g_string_new(nullptr);
    std::vector<Span> spans;
    const char* line_tag = nullptr;
    // Bytes at the start of the output that get line_tag: the arrow line, the "SQL " prefix, or
    // the whole text of a warning.
    u64 head_size = 0;
    switch (entry.kind) {
    case CONSOLE_ENTRY_SENT:
    case CONSOLE_ENTRY_RECEIVED:
        // The arrow for the eye, the word for a screen reader.
        g_string_append(out, entry.kind == CONSOLE_ENTRY_SENT ? "\u2192 sent\n" : "\u2190 received\n");
        head_size = out->len;
        line_tag = entry.kind == CONSOLE_ENTRY_SENT ? "sent" : "received";
        if (entry.shown.size == 0) g_string_append(out, "  (nothing)\n");
        else append_pretty_xml(out, entry.shown, 1, collect_span, &spans);
        break;
    case CONSOLE_ENTRY_SQL:
        g_string_append(out, "SQL ");
        head_size = out->len;
        line_tag = "sql-head";
        g_string_append_len(out, entry.shown.data, (gssize)entry.shown.size);
        g_string_append_c(out, '\n');
        // The last byte is the line feed just appended, which the span leaves out.
        spans.push_back(Span{CONSOLE_SPAN_TEXT, head_size, out->len - 1});
        break;
    default:
        g_string_append_len(out, entry.shown.data, (gssize)entry.shown.size);
        g_string_append_c(out, '\n');
        if (entry.kind == CONSOLE_ENTRY_WARNING) {
            head_size = out->len - 1;
            line_tag = "warning";
        }
        break;
    }
    // The note is appended after the spans were collected, so their offsets still hold. It has its
    // own tag, applied below.
    u64 note_start = out->len;
    if (cut_bytes) g_string_append_printf(out, "  (%lu more bytes not shown)\n", cut_bytes);

    GtkTextIter end;
    gtk_text_buffer_get_end_iter(view->shown, &end);
    gint base = gtk_text_iter_get_offset(&end);
    // Left gravity keeps the mark in front of the text inserted at it, so it still shows where
    // this entry begins after the insertion.
    GtkTextMark* start_mark = gtk_text_buffer_create_mark(view->shown, nullptr, &end, TRUE);
    gtk_text_buffer_insert(view->shown, &end, out->str, (gint)out->len);
    // Byte offsets to character offsets, in one pass: the spans come in order.
    auto char_offset = [&](u64 byte) { return base + (gint)g_utf8_strlen(out->str, (gssize)byte); };
    // Fetched again from offsets each time, because the insertion made earlier iterators invalid.
    GtkTextIter a, b;
    if (line_tag && head_size) {
        gtk_text_buffer_get_iter_at_offset(view->shown, &a, base);
        gtk_text_buffer_get_iter_at_offset(view->shown, &b, char_offset(head_size));
        gtk_text_buffer_apply_tag_by_name(view->shown, line_tag, &a, &b);
    }
    // Running totals: each call counts just the characters since the last one, which keeps a long
    // stanza linear. This needs the spans in ascending order and without overlap, which is how the
    // XML scanner reports them.
    gint done_bytes = 0, done_chars = base;
    auto advance_to = [&](u64 byte) {
        done_chars += (gint)g_utf8_strlen(out->str + done_bytes, (gssize)(byte - (u64)done_bytes));
        done_bytes = (gint)byte;
        return done_chars;
    };
    for (const Span& span : spans) {
        gint start = advance_to(span.start);
        gint stop = advance_to(span.end);
        gtk_text_buffer_get_iter_at_offset(view->shown, &a, start);
        gtk_text_buffer_get_iter_at_offset(view->shown, &b, stop);
        gtk_text_buffer_apply_tag_by_name(view->shown, SPAN_TAGS[span.kind], &a, &b);
    }
    if (cut_bytes) {
        gtk_text_buffer_get_iter_at_offset(view->shown, &a, char_offset(note_start));
        gtk_text_buffer_get_end_iter(view->shown, &b);
        gtk_text_buffer_apply_tag_by_name(view->shown, "note", &a, &b);
    }
    // The search covers the new entry alone; earlier entries already have their matches marked.
    gtk_text_buffer_get_iter_at_mark(view->shown, &a, start_mark);
    gtk_text_buffer_get_end_iter(view->shown, &b);
    apply_search(view, &a, &b);
    // An unnamed mark stays in the buffer until it is deleted, so one per entry would pile up.
    gtk_text_buffer_delete_mark(view->shown, start_mark);

    // Counts the note's line too. The output ends in a line feed in each case above, so an entry
    // starts on a fresh line and can later be removed by whole lines.
    u32 lines = 0;
    for (u64 i = 0; i < out->len; i++)
        if (out->str[i] == '\n') lines++;
    g_queue_push_tail(&view->entry_lines, GUINT_TO_POINTER(lines));
    g_string_free(out, TRUE);
}

// The view keeps as many entries as the console keeps lines.
static void trim_shown_entries(ConsoleView* view)
{
    gint lines = 0;
    while (g_queue_get_length(&view->entry_lines) > APP_CONSOLE_MAX_LINES)
        lines += (gint)GPOINTER_TO_UINT(g_queue_pop_head(&view->entry_lines));
    if (lines == 0) return;
    GtkTextIter start, end;
    gtk_text_buffer_get_start_iter(view->shown, &start);
    gtk_text_buffer_get_iter_at_line(view->shown, &end, lines);
    gtk_text_buffer_delete(view->shown, &start, &end);
}

// A line the App's bound cut ends in " (N more bytes)": N, and the line without it.
static u64 read_cut_note(String* line)
{
    if (!has_suffix(*line, " more bytes)")) return 0;
    // Ends just past the last "(". In "abc (12 more bytes)" open becomes 5, the digits give 12,
    // and the line shrinks to open - 2 = 3 bytes, "abc".
    u64 open = line->size;
    while (open > 0 && line->data[open - 1] != '(') open--;
    if (open < 2 || line->data[open - 2] != ' ') return 0;
    u64 bytes = 0;
    u64 i = open;
    for (; i < line->size && line->data[i] >= '0' && line->data[i] <= '9'; i++) bytes = bytes * 10 + (u64)(line->data[i] - '0');
    // At least one digit must come first, with exactly the note's words after it. Otherwise the
    // line is left whole and 0 is returned, so a logged text that merely ends in similar words is
    // not shortened.
    if (i == open || !has_prefix(string_advance(*line, i), " more bytes)")) return 0;
    line->size = open - 2;
    return bytes;
}

// A string dump that a line feed in its value spread over lines ends with its annotation.
static bool is_string_dump_start(String line)
{
    u64 name_size = get_dump_name_size(line);
    // Skips the name and ": " to find the opening quote: in request: "<a> the name takes 7 bytes
    // and the quote is at index 9.
    return name_size && line.size > name_size + 2 && line.data[name_size + 2] == '"';
}

static bool is_string_dump_end(String line)
{
    for (const char* suffix : STRING_DUMP_SUFFIXES)
        if (has_suffix(line, suffix)) return true;
    return false;
}

// Shows the complete lines of the text (each one ends in a line feed): an entry per logged text.
static void show_lines(ConsoleView* view, String text)
{
    // Slices of the one text, without their line feeds. They lie one after another in memory,
    // which the joining below relies on.
    std::vector<String> lines;
    while (text.size) {
        String feed = find_char(text, '\n');
        lines.push_back(String{text.data, text.size - feed.size});
        text = feed.size ? string_advance(feed, 1) : String{};
    }
    for (u64 i = 0; i < lines.size(); i++) {
        String line = lines[i];
        // Stays i when no end is found among the lines. The opening line is then an entry of its
        // own and the lines after it are read one by one.
        u64 last = i;
        if (is_string_dump_start(line) && !is_string_dump_end(line)) {
            String probe = line;
            // Begins at the opening line itself, because a cut note may already stand on it.
            for (u64 j = i; j < lines.size(); j++) {
                // A copy, because read_cut_note shortens the line it is given. The note is really
                // taken off after the lines are joined.
                probe = lines[j];
                if (read_cut_note(&probe) || is_string_dump_end(probe)) {
                    last = j;
                    break;
                }
            }
        }
        // Reaches from the first line's start to the last line's end, with the line feeds between
        // them included again.
        String entry = {line.data, (u64)(lines[last].data + lines[last].size - line.data)};
        u64 cut = read_cut_note(&entry);
        show_entry(view, entry, cut);
        i = last;
    }
    // Once for the batch, after its entries are in, so a large batch causes one deletion at the
    // top.
    trim_shown_entries(view);
}

static void scroll_to_end(ConsoleView* view);

static gboolean follow_timeout(gpointer data)
{
    ConsoleView* view = TESSEL_CONSOLE_VIEW(data);
    // Reset before scrolling: the scroll can run the adjustment's handlers, which may need to
    // schedule another follow, and the id of a timer that has ended must not reach cancel_render.
    view->follow_source = 0;
    // Tested again here because the user may have scrolled up during the wait.
    if (view->is_following) scroll_to_end(view);
    return G_SOURCE_REMOVE;
}

// Scrolling lays out the lines it brings into view at once: while lines keep coming, at most ten
// times a second.
static void schedule_follow(ConsoleView* view)
{
    // A pending timer is left to run, not restarted, so a steady stream of lines cannot keep
    // putting the scroll off.
    if (!view->follow_source) view->follow_source = g_timeout_add(100, follow_timeout, view);
}

static void scroll_to_end(ConsoleView* view)
{
    GtkAdjustment* adjustment = gtk_scrolled_window_get_vadjustment(view->scrolled_window);
    gdouble bottom = gtk_adjustment_get_upper(adjustment) - gtk_adjustment_get_page_size(adjustment);
    // A text shorter than the page would give a negative bottom, so the value is held at 0.
    gtk_adjustment_set_value(adjustment, bottom > 0 ? bottom : 0);
}

// Shows the source's complete lines after the rendered mark, and moves the mark past them.
static void show_new_source_lines(ConsoleView* view)
{
    GtkTextIter from, to;
    gtk_text_buffer_get_iter_at_mark(view->source, &from, view->rendered_mark);
    gtk_text_buffer_get_end_iter(view->source, &to);
    // Leaves the open line for later: with "a\nb\nc" logged, a and b are shown and the mark stops
    // in front of c.
    gtk_text_iter_set_line_offset(&to, 0);  // just past the last line feed
    // There is no complete line after the mark yet. The mark stays, and the next change tries
    // again.
    if (gtk_text_iter_compare(&from, &to) >= 0) return;
    char* text = gtk_text_buffer_get_text(view->source, &from, &to, TRUE);
    // The text was copied out above, so the mark can move before the lines are shown. The same
    // lines are then not read a second time.
    gtk_text_buffer_move_mark(view->source, view->rendered_mark, &to);
    show_lines(view, to_string(text));
    g_free(text);
    if (view->is_following) schedule_follow(view);
}

static gboolean render_new_source_lines(gpointer data)
{
    ConsoleView* view = TESSEL_CONSOLE_VIEW(data);
    // This idle ends now. Clearing the id lets the next change schedule a new one and keeps
    // cancel_render from removing a source that is gone.
    view->render_source = 0;
    show_new_source_lines(view);
    return G_SOURCE_REMOVE;
}

// The lines are shown in batches, below the posted records' priority: a burst of reads (a large
// stanza) is laid out once, and the window answers the server first.
static void console_view_source_changed_handle(GtkTextBuffer* source, ConsoleView* view)
{
    if (!view->render_source) view->render_source = g_idle_add_full(G_PRIORITY_LOW, render_new_source_lines, view, nullptr);
}

static void cancel_render(ConsoleView* view)
{
    // The idle and the timer hold the view as a plain pointer without a reference, so both must be
    // removed before the view goes away. Calling this with nothing pending does nothing.
    if (view->render_source) g_source_remove(view->render_source);
    view->render_source = 0;
    if (view->follow_source) g_source_remove(view->follow_source);
    view->follow_source = 0;
}

// Shows the source again from the last Clear, with the filter and search as they are now.
static void rebuild(ConsoleView* view)
{
    // A pending idle is no longer needed, since everything up to the last complete line is shown
    // below.
    cancel_render(view);
    gtk_text_buffer_set_text(view->shown, "", 0);
    // Emptied together with the buffer. Counts left over would make trim_shown_entries delete
    // lines of newer entries.
    g_queue_clear(&view->entry_lines);
    // An inactive view stops here, with its buffer empty. The marks stay in the source for the
    // next activation.
    if (!view->source || !view->is_active) return;
    GtkTextIter cleared;
    gtk_text_buffer_get_iter_at_mark(view->source, &cleared, view->cleared_mark);
    gtk_text_buffer_move_mark(view->source, view->rendered_mark, &cleared);
    show_new_source_lines(view);
}

// ---- Following the newest line ------------------------------------------------------------------

static bool is_at_bottom(GtkAdjustment* adjustment)
{
    // Allows 2 units of slack for rounding: with an upper of 1000 and a page of 300, a value of
    // 698 is at the bottom and 697 is not.
    return gtk_adjustment_get_value(adjustment) + gtk_adjustment_get_page_size(adjustment) >=
           gtk_adjustment_get_upper(adjustment) - 2;
}

static void console_view_adjustment_value_changed_handle(GtkAdjustment* adjustment, ConsoleView* view)
{
    // Reaching the bottom by whatever means turns following on. Being elsewhere does not turn it
    // off, since layout moves the value too; while following, the view is brought back instead.
    if (is_at_bottom(adjustment)) view->is_following = true;
    else if (view->is_following) schedule_follow(view);
}

static void console_view_adjustment_changed_handle(GtkAdjustment* adjustment, ConsoleView* view)
{
    // Runs when the text's height or the page size changes, as when new lines are laid out or the
    // window is resized.
    if (view->is_following && !is_at_bottom(adjustment)) schedule_follow(view);
}

static gboolean console_view_text_view_scroll_handle(GtkWidget* widget, GdkEventScroll* event, ConsoleView* view)
{
    // Smooth scrolling, as from a touchpad, has no up direction, so the sign of dy decides;
    // negative is up.
    gdouble dx = 0, dy = 0;
    bool is_up = event->direction == GDK_SCROLL_UP ||
                 (event->direction == GDK_SCROLL_SMOOTH && gdk_event_get_scroll_deltas((GdkEvent*)event, &dx, &dy) && dy < 0);
    if (is_up) view->is_following = false;
    // The event goes on to the default handler, which does the scrolling. Following is already off
    // when the value moves.
    return FALSE;
}

static gboolean console_view_text_view_key_press_handle(GtkWidget* widget, GdkEventKey* event, ConsoleView* view)
{
    switch (event->keyval) {
    case GDK_KEY_Up:
    case GDK_KEY_KP_Up:
    case GDK_KEY_Page_Up:
    case GDK_KEY_KP_Page_Up:
    case GDK_KEY_Home:
    case GDK_KEY_KP_Home: view->is_following = false; break;
    default: break;
    }
    // The key still reaches the text view, which moves as usual.
    return FALSE;
}

// A press on the scroll bar: wherever the drag ends, the value then says whether to follow.
static gboolean console_view_scrollbar_press_handle(GtkWidget* widget, GdkEventButton* event, ConsoleView* view)
{
    // Must be off during the drag, or the value handler would pull the view back to the end.
    // Dragging to the bottom turns it on again there.
    view->is_following = false;
    return FALSE;
}

// ---- Search -------------------------------------------------------------------------------------

static void console_view_search_entry_changed_handle(GtkSearchEntry* entry, ConsoleView* view)
{
    g_free(view->search_text);
    const char* text = gtk_entry_get_text(GTK_ENTRY(entry));
    // Copied because the entry owns its text and may change it. An empty entry is stored as null,
    // which means no search.
    view->search_text = text[0] ? g_strdup(text) : nullptr;
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(view->shown, &start, &end);
    // The old matches are unmarked over the whole buffer first, or those of the earlier text would
    // stay highlighted.
    gtk_text_buffer_remove_tag_by_name(view->shown, "search", &start, &end);
    apply_search(view, &start, &end);
}

// Selects the next (or previous) match after (or before) the selection, round the end.
static void find_match(ConsoleView* view, bool is_forward)
{
    if (!view->search_text) return;
    GtkTextIter selection_start, selection_end, match_start, match_end;
    gtk_text_buffer_get_selection_bounds(view->shown, &selection_start, &selection_end);
    GtkTextSearchFlags flags = GTK_TEXT_SEARCH_CASE_INSENSITIVE;
    // Forward starts at the selection's end and backward at its start, so the match selected now
    // is not found again at once.
    bool is_found = is_forward ? gtk_text_iter_forward_search(&selection_end, view->search_text, flags, &match_start,
                                                              &match_end, nullptr)
                               : gtk_text_iter_backward_search(&selection_start, view->search_text, flags,
                                                               &match_start, &match_end, nullptr);
    // Wraps round: one more search from the buffer's other edge. With a single match in the text,
    // this selects the same one again.
    if (!is_found) {
        GtkTextIter edge;
        if (is_forward) gtk_text_buffer_get_start_iter(view->shown, &edge);
        else gtk_text_buffer_get_end_iter(view->shown, &edge);
        is_found = is_forward ? gtk_text_iter_forward_search(&edge, view->search_text, flags, &match_start,
                                                             &match_end, nullptr)
                              : gtk_text_iter_backward_search(&edge, view->search_text, flags, &match_start,
                                                              &match_end, nullptr);
    }
    if (!is_found) return;
    // Switched off when a match is found, or the next logged line would scroll away from it.
    view->is_following = false;
    gtk_text_buffer_select_range(view->shown, &match_start, &match_end);
    // Scrolling to a mark, unlike scrolling to an iterator, waits until the line heights are
    // known, which matters in a buffer just filled.
    gtk_text_view_scroll_to_mark(view->text_view, gtk_text_buffer_get_insert(view->shown), 0.1, FALSE, 0, 0);
}

static void console_view_search_entry_activate_handle(GtkWidget* entry, ConsoleView* view)
{
    find_match(view, true);
}

static void console_view_next_button_clicked_handle(GtkButton* button, ConsoleView* view)
{
    find_match(view, true);
}

static void console_view_previous_button_clicked_handle(GtkWidget* widget, ConsoleView* view)
{
    find_match(view, false);
}

// ---- Filter, Clear and the raw stanza -----------------------------------------------------------

static void console_view_filter_combo_changed_handle(GtkComboBox* combo, ConsoleView* view)
{
    const char* id = gtk_combo_box_get_active_id(combo);
    // Stays in force when the combo has no active id or one not listed below.
    ConsoleFilter filter = CONSOLE_FILTER_ALL;
    if (id && strcmp(id, "stanzas") == 0) filter = CONSOLE_FILTER_STANZAS;
    else if (id && strcmp(id, "sql") == 0) filter = CONSOLE_FILTER_SQL;
    else if (id && strcmp(id, "warnings") == 0) filter = CONSOLE_FILTER_WARNINGS;
    // Avoids reading the whole source again when the choice has not changed.
    if (filter == view->filter) return;
    view->filter = filter;
    view->is_following = true;
    rebuild(view);
}

static void console_view_clear_button_clicked_handle(GtkButton* button, ConsoleView* view)
{
    console_view_clear(view);
}

static void console_view_send_button_clicked_handle(GtkWidget* widget, ConsoleView* view)
{
    const char* text = gtk_entry_get_text(view->stanza_entry);
    // Passes on the entry's text as it is, even when empty. The entry is not cleared here;
    // console_view_clear_stanza_entry does that.
    g_signal_emit(view, console_view_signals[CONSOLE_VIEW_SEND_STANZA], 0, text);
}

// ---- The type -----------------------------------------------------------------------------------

static void console_view_dispose(GObject* object)
{
    ConsoleView* view = TESSEL_CONSOLE_VIEW(object);
    // GObject may run dispose more than once. Each step here leaves zeros or nulls behind, so a
    // second run finds nothing to do.
    cancel_render(view);
    // Disconnects the handler and deletes the marks in the source, which may outlive this view.
    console_view_set_source(view, nullptr);
    g_clear_object(&view->shown);
    g_queue_clear(&view->entry_lines);
    g_clear_pointer(&view->search_text, g_free);
    G_OBJECT_CLASS(console_view_parent_class)->dispose(object);
}

static void console_view_class_init(ConsoleViewClass* klass)
{
    G_OBJECT_CLASS(klass)->dispose = console_view_dispose;
    GtkWidgetClass* widget_class = GTK_WIDGET_CLASS(klass);
    // The template must hold children with the ids bound below and name its handlers as these
    // callbacks are named, since GTK matches both by name.
    gtk_widget_class_set_template_from_resource(widget_class, "/org/mornix/tessel/console_view.ui");
    gtk_widget_class_bind_template_child(widget_class, ConsoleView, search_entry);
    gtk_widget_class_bind_template_child(widget_class, ConsoleView, previous_button);
    gtk_widget_class_bind_template_child(widget_class, ConsoleView, next_button);
    gtk_widget_class_bind_template_child(widget_class, ConsoleView, filter_combo);
    gtk_widget_class_bind_template_child(widget_class, ConsoleView, clear_button);
    gtk_widget_class_bind_template_child(widget_class, ConsoleView, scrolled_window);
    gtk_widget_class_bind_template_child(widget_class, ConsoleView, text_view);
    gtk_widget_class_bind_template_child(widget_class, ConsoleView, stanza_entry);
    gtk_widget_class_bind_template_child(widget_class, ConsoleView, send_button);
    gtk_widget_class_bind_template_child(widget_class, ConsoleView, status_label);
    gtk_widget_class_bind_template_callback(widget_class, console_view_search_entry_changed_handle);
    gtk_widget_class_bind_template_callback(widget_class, console_view_search_entry_activate_handle);
    gtk_widget_class_bind_template_callback(widget_class, console_view_previous_button_clicked_handle);
    gtk_widget_class_bind_template_callback(widget_class, console_view_next_button_clicked_handle);
    gtk_widget_class_bind_template_callback(widget_class, console_view_filter_combo_changed_handle);
    gtk_widget_class_bind_template_callback(widget_class, console_view_clear_button_clicked_handle);
    gtk_widget_class_bind_template_callback(widget_class, console_view_send_button_clicked_handle);
    console_view_signals[CONSOLE_VIEW_SEND_STANZA] =
        g_signal_new("send-stanza", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr,
                     G_TYPE_NONE, 1, G_TYPE_STRING);
}

static void console_view_init(ConsoleView* view)
{
    // Fills the bound child fields, so it must come before any line here that uses them.
    gtk_widget_init_template(GTK_WIDGET(view));
    g_queue_init(&view->entry_lines);
    view->is_following = true;
    // This reference is the view's own; the text view takes another when the buffer is set.
    // Dispose drops this one.
    view->shown = gtk_text_buffer_new(nullptr);
    // Colours that read on light and dark themes alike.
    gtk_text_buffer_create_tag(view->shown, "xml-name", "foreground", "#3465a4", "weight", PANGO_WEIGHT_BOLD, nullptr);
    gtk_text_buffer_create_tag(view->shown, "xml-attribute", "foreground", "#c17d11", nullptr);
    gtk_text_buffer_create_tag(view->shown, "xml-value", "foreground", "#4e9a06", nullptr);
    gtk_text_buffer_create_tag(view->shown, "xml-text", "foreground", "#75507b", nullptr);
    gtk_text_buffer_create_tag(view->shown, "sent", "weight", PANGO_WEIGHT_BOLD, "foreground", "#204a87", nullptr);
    gtk_text_buffer_create_tag(view->shown, "received", "weight", PANGO_WEIGHT_BOLD, "foreground", "#4e9a06",
                               nullptr);
    gtk_text_buffer_create_tag(view->shown, "sql-head", "weight", PANGO_WEIGHT_BOLD, "foreground", "#5c3566", nullptr);
    gtk_text_buffer_create_tag(view->shown, "warning", "weight", PANGO_WEIGHT_BOLD, "foreground", "#cc0000", nullptr);
    gtk_text_buffer_create_tag(view->shown, "note", "style", PANGO_STYLE_ITALIC, "foreground", "#888a85", nullptr);
    // Created last on purpose of order: a later tag has the higher priority, so a match's colours
    // win over those of the XML tags.
    gtk_text_buffer_create_tag(view->shown, "search", "background", "#fce94f", "foreground", "#2e3436", nullptr);
    gtk_text_view_set_buffer(view->text_view, view->shown);
    GtkAdjustment* adjustment = gtk_scrolled_window_get_vadjustment(view->scrolled_window);
    g_signal_connect(adjustment, "value-changed", G_CALLBACK(console_view_adjustment_value_changed_handle), view);
    g_signal_connect(adjustment, "changed", G_CALLBACK(console_view_adjustment_changed_handle), view);
    g_signal_connect(view->text_view, "scroll-event", G_CALLBACK(console_view_text_view_scroll_handle), view);
    g_signal_connect(view->text_view, "key-press-event", G_CALLBACK(console_view_text_view_key_press_handle), view);
    g_signal_connect(gtk_scrolled_window_get_vscrollbar(view->scrolled_window), "button-press-event",
                     G_CALLBACK(console_view_scrollbar_press_handle), view);
}

GtkWidget* console_view_new(GtkTextBuffer* source)
{
    // The new view is inactive, so setting the source only places the marks. Nothing is shown
    // until console_view_set_active.
    ConsoleView* view = TESSEL_CONSOLE_VIEW(g_object_new(console_view_get_type(), nullptr));
    console_view_set_source(view, source);
    return GTK_WIDGET(view);
}

void console_view_set_source(ConsoleView* view, GtkTextBuffer* source)
{
    // Setting the same source again keeps its marks, and with them the last Clear.
    if (view->source == source) return;
    cancel_render(view);
    if (view->source) {
        if (view->source_changed_id) g_signal_handler_disconnect(view->source, view->source_changed_id);
        view->source_changed_id = 0;
        // The marks must go while the buffer is still referenced, and the pointers are cleared so
        // that nothing uses them afterwards.
        gtk_text_buffer_delete_mark(view->source, view->rendered_mark);
        gtk_text_buffer_delete_mark(view->source, view->cleared_mark);
        view->rendered_mark = view->cleared_mark = nullptr;
        g_clear_object(&view->source);
    }
    // With null the view is just detached. What it shows already stays until a rebuild or a Clear.
    if (!source) return;
    view->source = GTK_TEXT_BUFFER(g_object_ref(source));
    GtkTextIter start;
    gtk_text_buffer_get_start_iter(source, &start);
    // Left gravity: text logged at the mark comes after it.
    view->rendered_mark = gtk_text_buffer_create_mark(source, nullptr, &start, TRUE);
    // Starts at the beginning, so a new source is shown whole whatever was cleared in the one
    // before.
    view->cleared_mark = gtk_text_buffer_create_mark(source, nullptr, &start, TRUE);
    if (view->is_active) {
        view->source_changed_id =
            g_signal_connect(source, "changed", G_CALLBACK(console_view_source_changed_handle), view);
        rebuild(view);
    }
}

void console_view_set_active(ConsoleView* view, bool is_active)
{
    // Guards against connecting to the source twice, which would lose the first handler's id.
    if (view->is_active == is_active) return;
    view->is_active = is_active;
    if (view->source) {
        if (is_active) {
            view->source_changed_id =
                g_signal_connect(view->source, "changed", G_CALLBACK(console_view_source_changed_handle), view);
        } else if (view->source_changed_id) {
            g_signal_handler_disconnect(view->source, view->source_changed_id);
            view->source_changed_id = 0;
        }
    }
    // It opens at the newest line.
    view->is_following = true;
    // Shows the source from the last Clear when turned on, and empties the shown buffer when
    // turned off.
    rebuild(view);
}

bool console_view_is_active(ConsoleView* view)
{
    return view->is_active;
}

void console_view_set_filter(ConsoleView* view, ConsoleFilter filter)
{
    // Indexed by ConsoleFilter, so the order must follow that enum. The ids are those the combo's
    // handler compares.
    static const char* const ids[] = {"all", "stanzas", "sql", "warnings"};
    // Changing the active id emits "changed", and the handler for it stores the filter and
    // rebuilds.
    gtk_combo_box_set_active_id(GTK_COMBO_BOX(view->filter_combo), ids[filter]);
}

void console_view_clear(ConsoleView* view)
{
    if (view->source) {
        // What was logged but not shown yet (an open line) still comes.
        GtkTextIter rendered;
        gtk_text_buffer_get_iter_at_mark(view->source, &rendered, view->rendered_mark);
        // Only the mark moves; the source keeps its text. Later rebuilds, as after a change of
        // filter, start here and don't bring the cleared entries back.
        gtk_text_buffer_move_mark(view->source, view->cleared_mark, &rendered);
    }
    gtk_text_buffer_set_text(view->shown, "", 0);
    g_queue_clear(&view->entry_lines);
    view->is_following = true;
}

void console_view_set_send_status(ConsoleView* view, const char* text)
{
    gtk_label_set_text(view->status_label, text ? text : "");
    // Null and the empty string both hide the label, so no empty row is left.
    gtk_widget_set_visible(GTK_WIDGET(view->status_label), text && text[0]);
}

void console_view_clear_stanza_entry(ConsoleView* view)
{
    gtk_entry_set_text(view->stanza_entry, "");
}

char* console_view_get_text(ConsoleView* view)
{
    // The text as the view presents it: filtered, indented and with the cut notes, not the
    // source's raw lines.
    return gtk_text_buffer_get_all_text(view->shown);
}

GtkTextView* console_view_get_text_view(ConsoleView* view)
{
    return view->text_view;
}
