// The chat display shared by the clause and contact chat pages.
#include "ui/chat_view.h"

// Text the buffer refuses (not UTF-8) is shown repaired.
static void insert_text_as_utf8(GtkTextBuffer* buffer, GtkTextIter* end, String text, bool is_markup)
{
    const char* data = text.data ? text.data : "";
    gint size = (gint)text.size;
    gchar* valid = nullptr;
    if (!g_utf8_validate_len(data, text.size, nullptr)) {
        valid = g_utf8_make_valid(data, (gssize)text.size);
        data = valid;
        size = -1;
    }
    if (is_markup) {
        gtk_text_buffer_insert_markup(buffer, end, data, size);
    } else {
        gtk_text_buffer_insert(buffer, end, data, size);
    }
    g_free(valid);
}

void chat_view_append_message(GtkTextView* text_view, String author, String text)
{
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(text_view);
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buffer, &end);
    if (gtk_text_buffer_get_char_count(buffer) > 0) gtk_text_buffer_insert(buffer, &end, "\n", 1);
    char* author_cstr = g_strndup(author.data, author.size);
    char* heading = g_markup_printf_escaped("<small><b>%s:</b></small> ", author_cstr);
    insert_text_as_utf8(buffer, &end, to_string(heading), true);
    g_free(heading);
    g_free(author_cstr);
    insert_text_as_utf8(buffer, &end, text, false);
}

void chat_view_scroll_to_end(GtkTextView* text_view)
{
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(text_view);
    gtk_text_view_scroll_mark_onscreen(text_view, gtk_text_buffer_get_insert(buffer));
}
