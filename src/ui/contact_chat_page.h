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
    // The messages shown with "(not saved)" or "(not sent)": ContactMessage* and where its mark is.
    GArray* marked;  // of ShownMark
    ChatView* chat_view;
    // The chat view's, for those who drive the page.
    GtkButton* send_button;
    GtkButton* close_button;
    GtkTextView* chat_entry;
    GtkTextView* chat_text_view;
};
struct ContactChatPageClass {
    GtkBoxClass parent_class;
};

GType contact_chat_page_get_type();
// A message shown with a mark, and the mark's place in the conversation.
struct ShownMark {
    void* record;
    GtkTextMark* at;
};

GtkWidget* contact_chat_page_new(ViewContext* context, Contact* contact);
// Appends a message under its author's one name (with its time; the "New messages" divider before
// the first unread one); "(not saved)" after it while it is not stored.
void contact_chat_page_add_message(ContactChatPage* page, ContactMessage* message);
// Updates the marks of messages shown as not saved or not sent, once they may have been stored or
// sent; the window calls it after a retry. Only those messages' marks change.
void contact_chat_page_refresh_saved_state(ContactChatPage* page);
// The heading names the contact by the one rule (the roster name, else the bare JID).
void contact_chat_page_update_title(ContactChatPage* page);
