// The chat display the clause and contact chat pages share.
#include "ui/chat_view.h"

#include "ui/i18n.h"
#include "ui/widgets.h"

// Shows a conversation as text with an entry and a Send button below it, and leaves the messaging
// itself to whoever holds the view. A click on Send or Close only emits a signal; the text is
// neither added to the display nor removed from the entry here. The owner does that through the
// append and clear functions, which work directly on the text buffer and the entry, so the view
// keeps no list of messages.
G_DEFINE_TYPE(ChatView, chat_view, GTK_TYPE_BOX)

static guint send_signal;
static guint close_signal;

static void chat_view_send_button_clicked_handle(GtkButton* button, ChatView* view)
{
    const char* text = gtk_entry_get_text(view->chat_entry);
    // The text belongs to the entry, but the emission copies string arguments, so a handler may
    // clear the entry while it still uses the text. A blank text emits nothing.
    if (cstr_has_non_whitespace(text)) g_signal_emit(view, send_signal, 0, text);
}

static void chat_view_close_button_clicked_handle(GtkButton* button, ChatView* view)
{
    g_signal_emit(view, close_signal, 0);
}

static void chat_view_chat_entry_changed_handle(GtkEditable* editable, ChatView* view)
{
    // Clearing the entry from code counts as a change too, so Send turns insensitive again after a
    // message is taken.
    gtk_widget_set_sensitive(GTK_WIDGET(view->send_button), cstr_has_non_whitespace(gtk_entry_get_text(view->chat_entry)));
}

// Enter in the entry sends: Send is the window's default while the entry has the focus.
static gboolean chat_view_chat_entry_focus_in_handle(GtkWidget* widget, GdkEventFocus* event, ChatView* view)
{
    gtk_widget_grab_default(GTK_WIDGET(view->send_button));
    return TRUE;
}

static void chat_view_class_init(ChatViewClass* klass)
{
    GtkWidgetClass* widget_class = GTK_WIDGET_CLASS(klass);
    gtk_widget_class_set_template_from_resource(widget_class, "/org/mornix/tessel/chat_view.ui");
    // Each name bound here must match both a field of ChatView and an id in the template.
    gtk_widget_class_bind_template_child(widget_class, ChatView, close_button);
    gtk_widget_class_bind_template_child(widget_class, ChatView, chat_scrolled_window);
    gtk_widget_class_bind_template_child(widget_class, ChatView, chat_text_view);
    gtk_widget_class_bind_template_child(widget_class, ChatView, chat_entry);
    gtk_widget_class_bind_template_child(widget_class, ChatView, send_button);
    gtk_widget_class_bind_template_callback(widget_class, chat_view_send_button_clicked_handle);
    gtk_widget_class_bind_template_callback(widget_class, chat_view_close_button_clicked_handle);
    gtk_widget_class_bind_template_callback(widget_class, chat_view_chat_entry_changed_handle);
    gtk_widget_class_bind_template_callback(widget_class, chat_view_chat_entry_focus_in_handle);
    send_signal = g_signal_new("send", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr,
                               G_TYPE_NONE, 1, G_TYPE_STRING);
    close_signal = g_signal_new("close", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                                nullptr, G_TYPE_NONE, 0);
}

static void chat_view_init(ChatView* view)
{
    gtk_widget_init_template(GTK_WIDGET(view));
    gtk_widget_grab_focus(GTK_WIDGET(view->chat_entry));
}

// Each insertion moves the end iterator past the new text, so heading, text and mark follow one
// another without looking the end up again. A null mark adds nothing.
void chat_view_append_message(ChatView* view, String name, String text, const char* mark)
{
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(view->chat_text_view);
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buffer, &end);
    // The newline goes before a message, not after it, so the first has no blank line above and
    // the last none below.
    if (gtk_text_buffer_get_char_count(buffer) > 0) gtk_text_buffer_insert(buffer, &end, "\n", 1);
    // A name from the store or the wire need not be UTF-8 either.
    ValidText valid_name = make_valid_text(name);
    // The heading's format needs a NUL-terminated name; a negative size means the data already is.
    char* name_cstr = valid_name.size < 0 ? g_strdup(valid_name.data) : g_strndup(valid_name.data, valid_name.size);
    dealloc_valid_text(valid_name);
    // Escaping keeps a name such as "A<b" from being parsed as markup: it goes in as "A&lt;b".
    char* heading = g_markup_printf_escaped("<small><b>%s:</b></small> ", name_cstr);
    gtk_text_buffer_insert_markup(buffer, &end, heading, -1);
    g_free(heading);
    g_free(name_cstr);
    ValidText shown = make_valid_text(text);
    // Inserted as plain text, so markup typed in a message shows literally.
    gtk_text_buffer_insert(buffer, &end, shown.data, shown.size);
    dealloc_valid_text(shown);
    if (mark) {
        char* markup = g_markup_printf_escaped("<small><i> %s</i></small>", mark);
        gtk_text_buffer_insert_markup(buffer, &end, markup, -1);
        g_free(markup);
    }
}

void chat_view_clear_messages(ChatView* view)
{
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(view->chat_text_view), "", 0);
}

void chat_view_clear_entry(ChatView* view)
{
    gtk_entry_set_text(view->chat_entry, "");
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(view->chat_text_view);
    // Scrolls to the cursor, which appended text pushes along while it stands at the end.
    gtk_text_view_scroll_mark_onscreen(view->chat_text_view, gtk_text_buffer_get_insert(buffer));
}
