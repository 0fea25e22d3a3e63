// Writes the spans of a word diff into a text buffer, each run tagged by its kind.
#include "ui/diff_render.h"

#include "model/word_diff.h"

GtkTextTagTable* get_diff_tag_table()
{
    // One table, kept for the process: every diff buffer shares its two tags.
    static GtkTextTagTable* table = nullptr;
    if (table) return table;
    table = gtk_text_tag_table_new();
    GtkTextTag* inserted = gtk_text_tag_new(DIFF_INSERTED_TAG);
    g_object_set(inserted, "underline", PANGO_UNDERLINE_SINGLE, "foreground", "#1c6b30", "background", "#d8f5dc",
                 nullptr);
    gtk_text_tag_table_add(table, inserted);
    g_object_unref(inserted);
    GtkTextTag* deleted = gtk_text_tag_new(DIFF_DELETED_TAG);
    g_object_set(deleted, "strikethrough", TRUE, "foreground", "#a51d2d", "background", "#fbe0e0", nullptr);
    gtk_text_tag_table_add(table, deleted);
    g_object_unref(deleted);
    // Added last, it takes precedence over the colours of the marks it covers.
    GtkTextTag* focus = gtk_text_tag_new(DIFF_FOCUS_TAG);
    g_object_set(focus, "weight", PANGO_WEIGHT_BOLD, "background", "#ffe680", nullptr);
    gtk_text_tag_table_add(table, focus);
    g_object_unref(focus);
    return table;
}

// Appends bytes of a revision's text; a run cut inside a character, or received text that isn't
// UTF-8, is repaired first (GTK takes UTF-8 only).
static void append_run(GtkTextBuffer* buffer, const char* data, u64 size, const char* tag)
{
    if (size == 0) return;
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buffer, &end);
    char* repaired = nullptr;
    if (!g_utf8_validate(data, (gssize)size, nullptr)) {
        repaired = g_utf8_make_valid(data, (gssize)size);
        data = repaired;
        size = strlen(repaired);
    }
    if (tag) gtk_text_buffer_insert_with_tags_by_name(buffer, &end, data, (gint)size, tag, nullptr);
    else gtk_text_buffer_insert(buffer, &end, data, (gint)size);
    g_free(repaired);
}

static bool is_marked(const GtkTextIter* iter, GtkTextTag* inserted, GtkTextTag* deleted)
{
    return gtk_text_iter_has_tag(iter, inserted) || gtk_text_iter_has_tag(iter, deleted);
}

bool find_marked_change(GtkTextBuffer* buffer, u32 index, GtkTextIter* start, GtkTextIter* end)
{
    GtkTextTagTable* table = gtk_text_buffer_get_tag_table(buffer);
    GtkTextTag* inserted = gtk_text_tag_table_lookup(table, DIFF_INSERTED_TAG);
    GtkTextTag* deleted = gtk_text_tag_table_lookup(table, DIFF_DELETED_TAG);
    if (!inserted || !deleted) return false;
    GtkTextIter iter;
    gtk_text_buffer_get_start_iter(buffer, &iter);
    u32 found = 0;
    while (!gtk_text_iter_is_end(&iter)) {
        if (!is_marked(&iter, inserted, deleted)) {
            gtk_text_iter_forward_char(&iter);
            continue;
        }
        GtkTextIter stretch_end = iter;
        while (!gtk_text_iter_is_end(&stretch_end) && is_marked(&stretch_end, inserted, deleted))
            gtk_text_iter_forward_char(&stretch_end);
        if (found == index) {
            *start = iter;
            *end = stretch_end;
            return true;
        }
        found++;
        iter = stretch_end;
    }
    return false;
}

DiffRendering render_word_diff(GtkTextBuffer* buffer, String old_text, String new_text)
{
    WordDiff diff = alloc_word_diff(old_text, new_text);
    DiffRendering rendering = render_word_diff_spans(buffer, &diff, old_text, new_text);
    dealloc_word_diff(&diff);
    return rendering;
}

DiffRendering render_word_diff_spans(GtkTextBuffer* buffer, const WordDiff* diff, String old_text, String new_text)
{
    DiffRendering rendering = {};
    gtk_text_buffer_set_text(buffer, "", 0);
    rendering.by_paragraph = diff->by_paragraph;
    if (diff->failed) {
        rendering.failed = true;
        append_run(buffer, new_text.data, new_text.size, nullptr);
        return rendering;
    }
    for (u32 i = 0; i < diff->spans_count; i++) {
        const DiffSpan& span = diff->spans[i];
        // Spans past the end of their text would be a fault of the diff: they are left out, not read.
        if (span.kind == DIFF_DELETED) {
            if (span.old_offset + span.length > old_text.size) continue;
            append_run(buffer, old_text.data + span.old_offset, span.length, DIFF_DELETED_TAG);
            rendering.deleted++;
        } else if (span.kind == DIFF_INSERTED) {
            if (span.new_offset + span.length > new_text.size) continue;
            append_run(buffer, new_text.data + span.new_offset, span.length, DIFF_INSERTED_TAG);
            rendering.inserted++;
        } else {
            if (span.new_offset + span.length > new_text.size) continue;
            append_run(buffer, new_text.data + span.new_offset, span.length, nullptr);
        }
    }
    return rendering;
}
