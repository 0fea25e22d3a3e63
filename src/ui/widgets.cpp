// Small GTK helpers shared by the widget units.
#include "ui/widgets.h"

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
