// The chat page of one contact.
#pragma once

#include <gtk/gtk.h>
#include <sqlite3.h>

#include "app/session.h"
#include "model/contacts.h"
#include "ui/chat_view.h"

// Signals:
//   "close" (no parameters): Close was clicked.
struct ContactChatPage {
    GtkBox parent;
    Session* session;
    sqlite3* db;
    Contact* contact;
    ChatView* chat_view;
    // The chat view's, for those who drive the page.
    GtkButton* send_button;
    GtkButton* close_button;
    GtkEntry* chat_entry;
    GtkTextView* chat_text_view;
};
struct ContactChatPageClass {
    GtkBoxClass parent_class;
};

GType contact_chat_page_get_type();
GtkWidget* contact_chat_page_new(Session* session, sqlite3* db, Contact* contact);
void contact_chat_page_add_message(ContactChatPage* page, ContactMessage* message);
