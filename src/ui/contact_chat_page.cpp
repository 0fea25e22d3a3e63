// The chat page of one contact: the one-to-one conversation and the entry to add to it.
#include "ui/contact_chat_page.h"

#include "base/tessel.h"
#include "store/db.h"
#include "ui/chat_view.h"
#include "ui/widgets.h"

G_DEFINE_TYPE(ContactChatPage, contact_chat_page, GTK_TYPE_BOX)

static guint close_signal;

static void contact_chat_page_send_button_clicked_handle(GtkButton* button, gpointer user_data)
{
    ContactChatPage* page = TESSEL_CONTACT_CHAT_PAGE(user_data);
    // What was not sent must not look sent: offline, the entry keeps its text.
    if (!session_is_online(page->session)) {
        console_put("Warning: Offline: the message was not sent.\n");
        return;
    }
    String text = to_string(gtk_entry_get_text(page->chat_entry));
    Contact* contact = page->contact;
    ContactMessage* message = alloc_contact_message(0, contact->db_id, get_posix_time(),
                                                    session_get_account(page->session).bare_jid, text);
    // Refused only without memory: then nothing is stored or sent, and the entry keeps its text.
    if (!contact_add_message(contact, message)) {
        dealloc_contact_message(message);
        return;
    }
    db_insert_contact_message(page->db, message);
    contact_chat_page_add_message(page, message);
    OutgoingStanza stanza = {};
    stanza.kind = STANZA_CHAT;
    stanza.to = contact->bare_jid;
    stanza.text = message->body;
    session_send(page->session, stanza);
    gtk_entry_set_text(page->chat_entry, "");
    chat_view_scroll_to_end(page->chat_text_view);
}

static void contact_chat_page_close_button_clicked_handle(GtkButton* button, gpointer user_data)
{
    g_signal_emit(user_data, close_signal, 0);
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
    gtk_widget_class_bind_template_callback(widget_class, contact_chat_page_send_button_clicked_handle);
    gtk_widget_class_bind_template_callback(widget_class, contact_chat_page_close_button_clicked_handle);
    gtk_widget_class_bind_template_callback(widget_class, contact_chat_page_chat_entry_changed_handle);
    gtk_widget_class_bind_template_callback(widget_class, contact_chat_page_chat_entry_focus_in_handle);
    close_signal = g_signal_new("close", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                                nullptr, G_TYPE_NONE, 0);
}

static void contact_chat_page_init(ContactChatPage* page)
{
    gtk_widget_init_template(GTK_WIDGET(page));
    gtk_widget_grab_focus(GTK_WIDGET(page->chat_entry));
}

GtkWidget* contact_chat_page_new(Session* session, sqlite3* db, Contact* contact)
{
    ContactChatPage* page = TESSEL_CONTACT_CHAT_PAGE(g_object_new(contact_chat_page_get_type(), nullptr));
    page->session = session;
    page->db = db;
    page->contact = contact;
    for (u32 i = 0; i < contact->messages_count; i++) contact_chat_page_add_message(page, contact->messages[i]);
    return GTK_WIDGET(page);
}

void contact_chat_page_add_message(ContactChatPage* page, ContactMessage* message)
{
    chat_view_append_message(page->chat_text_view, message->author, message->body);
}
