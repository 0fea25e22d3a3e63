// The chat page of one contact.
#pragma once

#include <gtk/gtk.h>

#include "model/contacts.h"

struct ContactChatPage {
    GtkBox parent;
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
GtkWidget* contact_chat_page_new(Contact* contact);
void contact_chat_page_add_message(ContactChatPage* page, ContactMessage* message);
