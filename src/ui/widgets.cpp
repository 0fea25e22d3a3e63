// Small GTK helpers shared by the widget units.
#include "ui/widgets.h"

ValidText make_valid_text(String text)
{
    ValidText valid = {text.data ? text.data : "", (gint)text.size, nullptr};
    if (!g_utf8_validate_len(valid.data, text.size, nullptr)) {
        valid.repaired = g_utf8_make_valid(valid.data, (gssize)text.size);
        valid.data = valid.repaired;
        valid.size = -1;
    }
    return valid;
}

void dealloc_valid_text(ValidText text)
{
    g_free(text.repaired);
}

char* gtk_text_buffer_get_all_text(GtkTextBuffer* text_buffer)
{
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(text_buffer, &start, &end);
    return gtk_text_buffer_get_text(text_buffer, &start, &end, FALSE);
}

void set_label_string(GtkLabel* label, String text)
{
    char* cstr = g_strndup(text.data, text.size);
    gtk_label_set_text(label, cstr);
    g_free(cstr);
}
