// The chat page of one contact: the one-to-one conversation and the entry to add to it.
#include "ui/contact_chat_page.h"

#include "ui/app_window.h"
#include "ui/clause_chat_page.h"
#include "store/db.h"
#include "xmpp/xmpp.h"

G_DEFINE_TYPE(ContactChatPage, contact_chat_page, GTK_TYPE_BOX)

static AppWindow* contact_chat_page_get_window(ContactChatPage* page)
{
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(page));
    if (!G_TYPE_CHECK_INSTANCE_TYPE(toplevel, app_window_get_type())) return nullptr;
    return TESSEL_APP_WINDOW(toplevel);
}

static void contact_chat_page_send_button_clicked_handle(GtkButton* button, gpointer user_data)
{
    ContactChatPage* page = TESSEL_CONTACT_CHAT_PAGE(user_data);
    AppWindow* window = contact_chat_page_get_window(page);
    if (!window) return;
    // What was not sent must not look sent: offline, the entry keeps its text.
    if (!window->is_online) {
        console_put("Warning: Offline: the message was not sent.\n");
        return;
    }
    String text = to_string(gtk_entry_get_text(page->chat_entry));
    Contact* contact = page->contact;
    ContactMessage* message =
        alloc_contact_message(0, contact->db_id, get_posix_time(), window->account.bare_jid, text);
    db_insert_contact_message(window->db, message);
    contact_chat_page_add_message(page, message);
    contact_add_message(contact, message);
    xmpp_send_message(window, contact->bare_jid, message->body);
    gtk_entry_set_text(page->chat_entry, "");
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(page->chat_text_view);
    gtk_text_view_scroll_mark_onscreen(page->chat_text_view, gtk_text_buffer_get_insert(buffer));
}

static void contact_chat_page_close_button_clicked_handle(GtkButton* button, gpointer user_data)
{
    ContactChatPage* page = TESSEL_CONTACT_CHAT_PAGE(user_data);
    AppWindow* window = contact_chat_page_get_window(page);
    if (window) app_window_goto_prev_main_page(window);
}

static void contact_chat_page_chat_entry_changed_handle(GtkEditable* editable, gpointer user_data)
{
    ContactChatPage* page = TESSEL_CONTACT_CHAT_PAGE(user_data);
    gtk_widget_set_sensitive(GTK_WIDGET(page->send_button),
                             cstr_has_non_whitespace(gtk_entry_get_text(page->chat_entry)));
}

static gboolean contact_chat_page_chat_entry_focus_in_handle(GtkWidget* widget, GdkEventFocus* event,
                                                             gpointer user_data)
{
    ContactChatPage* page = TESSEL_CONTACT_CHAT_PAGE(user_data);
    gtk_widget_grab_default(GTK_WIDGET(page->send_button));
    return TRUE;
}

static void contact_chat_page_class_init(ContactChatPageClass* klass)
{
    GtkWidgetClass* widget_class = GTK_WIDGET_CLASS(klass);
    gtk_widget_class_set_template_from_resource(widget_class, "/org/mornix/tessel/contact_chat_page.ui");
    gtk_widget_class_bind_template_child(widget_class, ContactChatPage, send_button);
    gtk_widget_class_bind_template_child(widget_class, ContactChatPage, close_button);
    gtk_widget_class_bind_template_child(widget_class, ContactChatPage, chat_entry);
    gtk_widget_class_bind_template_child(widget_class, ContactChatPage, chat_text_view);
    gtk_widget_class_bind_template_child(widget_class, ContactChatPage, chat_scrolled_window);
}

static void contact_chat_page_init(ContactChatPage* page)
{
    gtk_widget_init_template(GTK_WIDGET(page));
    gtk_widget_grab_focus(GTK_WIDGET(page->chat_entry));
    g_signal_connect(page->send_button, "clicked", G_CALLBACK(contact_chat_page_send_button_clicked_handle), page);
    g_signal_connect(page->close_button, "clicked", G_CALLBACK(contact_chat_page_close_button_clicked_handle),
                     page);
    g_signal_connect(page->chat_entry, "changed", G_CALLBACK(contact_chat_page_chat_entry_changed_handle), page);
    g_signal_connect(page->chat_entry, "focus-in-event", G_CALLBACK(contact_chat_page_chat_entry_focus_in_handle),
                     page);
}

GtkWidget* contact_chat_page_new(Contact* contact)
{
    ContactChatPage* page = TESSEL_CONTACT_CHAT_PAGE(g_object_new(contact_chat_page_get_type(), nullptr));
    page->contact = contact;
    for (u32 i = 0; i < contact->messages_count; i++) contact_chat_page_add_message(page, contact->messages[i]);
    return GTK_WIDGET(page);
}

void contact_chat_page_add_message(ContactChatPage* page, ContactMessage* message)
{
    chat_text_view_append_message(page->chat_text_view, message->author, message->body);
}
