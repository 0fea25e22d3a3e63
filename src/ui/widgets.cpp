// Small GTK helpers shared by the widget units.
#include "ui/widgets.h"

// Passes text between length-counted Strings and GTK, and shows a dialog when a send is refused.
// make_valid_text borrows the caller's bytes when they are valid UTF-8, so they must outlive the
// result; dealloc_valid_text fits both cases, as g_free takes null.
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

void show_send_refusal(GtkWidget* widget, const char* what, const char* reason)
{
    // For a widget in no window this is no GtkWindow, and the dialog then has no parent.
    GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
    GtkWindow* parent = GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_CLOSE, "%s", what);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", reason);
    // Nothing waits for the answer: whatever the response, it destroys the dialog.
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dialog);
}
