// The chat page of one contact.
#pragma once

#include <gtk/gtk.h>
#include <sqlite3.h>

#include "app/session.h"
#include "model/contacts.h"

// Signals:
//   "close" (no parameters): Close was clicked.
struct ContactChatPage {
    GtkBox parent;
    Session* session;
    sqlite3* db;
    Contact* contact;
    GtkButton* send_button;
    GtkButton* close_button;
    GtkEntry* chat_entry;
    GtkTextView* chat_text_view;
    GtkScrolledWindow* chat_scrolled_window;
};
struct ContactChatPageClass {
    GtkBoxClass parent_class;
};

GType contact_chat_page_get_type();
GtkWidget* contact_chat_page_new(Session* session, sqlite3* db, Contact* contact);
void contact_chat_page_add_message(ContactChatPage* page, ContactMessage* message);
