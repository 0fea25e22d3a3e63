// The chat page of one contact.
#pragma once

#include <gtk/gtk.h>

#include "model/contacts.h"
#include "ui/chat_view.h"
#include "ui/view_context.h"

// Signals:
//   "close" (no parameters): Close was clicked.
struct ContactChatPage {
    GtkBox parent;
    ViewContext* context;  // the window's
    Contact* contact;
    u32 unsaved_shown;  // messages shown with "(not saved)" or "(not sent)"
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
GtkWidget* contact_chat_page_new(ViewContext* context, Contact* contact);
// Appends a message under its author's one name; "(not saved)" after it while it is not stored.
void contact_chat_page_add_message(ContactChatPage* page, ContactMessage* message);
// Shows the conversation again once messages shown as not saved may have been stored; the window
// calls it after a retry.
void contact_chat_page_refresh_saved_state(ContactChatPage* page);
