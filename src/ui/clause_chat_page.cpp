// The chat page of one clause: the two parties' conversation about it, and the entry to add to it.
#include "ui/clause_chat_page.h"

#include "ui/app_window.h"
#include "store/db.h"
#include "ui/procedure_view.h"
#include "xmpp/xmpp.h"

G_DEFINE_TYPE(ClauseChatPage, clause_chat_page, GTK_TYPE_BOX)

static AppWindow* clause_chat_page_get_window(ClauseChatPage* page)
{
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(page));
    if (!G_TYPE_CHECK_INSTANCE_TYPE(toplevel, app_window_get_type())) return nullptr;
    return TESSEL_APP_WINDOW(toplevel);
}

// Text the buffer refuses (not UTF-8) is shown repaired; the record keeps its bytes.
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

void chat_text_view_append_message(GtkTextView* text_view, String author, String text)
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

static void clause_chat_page_send_button_clicked_handle(GtkButton* button, gpointer user_data)
{
    ClauseChatPage* page = TESSEL_CLAUSE_CHAT_PAGE(user_data);
    AppWindow* window = clause_chat_page_get_window(page);
    if (!window) return;
    // What was not sent must not look sent: offline, the entry keeps its text.
    if (!window->is_online) {
        console_put("Warning: Offline: the message was not sent.\n");
        return;
    }
    String text = to_string(gtk_entry_get_text(page->chat_entry));
    Clause* clause = page->clause;
    ClauseMessage* message =
        alloc_clause_message(0, clause->db_id, get_posix_time(), window->account.username, text);
    db_insert_clause_message(window->db, message);
    clause_chat_page_add_message(page, message);
    clause_add_message(clause, message);
    xmpp_send_clause_message(window, page->procedure, clause, message);
    gtk_entry_set_text(page->chat_entry, "");
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(page->chat_text_view);
    gtk_text_view_scroll_mark_onscreen(page->chat_text_view, gtk_text_buffer_get_insert(buffer));
}

static void clause_chat_page_close_button_clicked_handle(GtkButton* button, gpointer user_data)
{
    ClauseChatPage* page = TESSEL_CLAUSE_CHAT_PAGE(user_data);
    if (page->procedure->view) procedure_view_show_clause(page->procedure->view);
}

static void clause_chat_page_chat_entry_changed_handle(GtkEditable* editable, gpointer user_data)
{
    ClauseChatPage* page = TESSEL_CLAUSE_CHAT_PAGE(user_data);
    gtk_widget_set_sensitive(GTK_WIDGET(page->send_button),
                             cstr_has_non_whitespace(gtk_entry_get_text(page->chat_entry)));
}

static gboolean clause_chat_page_chat_entry_focus_in_handle(GtkWidget* widget, GdkEventFocus* event,
                                                            gpointer user_data)
{
    ClauseChatPage* page = TESSEL_CLAUSE_CHAT_PAGE(user_data);
    gtk_widget_grab_default(GTK_WIDGET(page->send_button));
    return TRUE;
}

static void clause_chat_page_class_init(ClauseChatPageClass* klass)
{
    GtkWidgetClass* widget_class = GTK_WIDGET_CLASS(klass);
    gtk_widget_class_set_template_from_resource(widget_class, "/org/mornix/tessel/clause_chat_page.ui");
    gtk_widget_class_bind_template_child(widget_class, ClauseChatPage, send_button);
    gtk_widget_class_bind_template_child(widget_class, ClauseChatPage, close_button);
    gtk_widget_class_bind_template_child(widget_class, ClauseChatPage, chat_entry);
    gtk_widget_class_bind_template_child(widget_class, ClauseChatPage, chat_text_view);
    gtk_widget_class_bind_template_child(widget_class, ClauseChatPage, chat_scrolled_window);
}

static void clause_chat_page_init(ClauseChatPage* page)
{
    gtk_widget_init_template(GTK_WIDGET(page));
    gtk_widget_grab_focus(GTK_WIDGET(page->chat_entry));
    g_signal_connect(page->send_button, "clicked", G_CALLBACK(clause_chat_page_send_button_clicked_handle), page);
    g_signal_connect(page->close_button, "clicked", G_CALLBACK(clause_chat_page_close_button_clicked_handle), page);
    g_signal_connect(page->chat_entry, "changed", G_CALLBACK(clause_chat_page_chat_entry_changed_handle), page);
    g_signal_connect(page->chat_entry, "focus-in-event", G_CALLBACK(clause_chat_page_chat_entry_focus_in_handle),
                     page);
}

GtkWidget* clause_chat_page_new(Procedure* procedure, Clause* clause)
{
    ClauseChatPage* page = TESSEL_CLAUSE_CHAT_PAGE(g_object_new(clause_chat_page_get_type(), nullptr));
    page->procedure = procedure;
    page->clause = clause;
    for (u32 i = 0; i < clause->messages_count; i++) clause_chat_page_add_message(page, clause->messages[i]);
    return GTK_WIDGET(page);
}

void clause_chat_page_add_message(ClauseChatPage* page, ClauseMessage* message)
{
    chat_text_view_append_message(page->chat_text_view, message->author, message->text);
}
