// The chat page of one clause.
#pragma once

#include <gtk/gtk.h>

#include "model/procedure.h"
#include "ui/chat_view.h"
#include "ui/contact_chat_page.h"
#include "ui/view_context.h"

// Signals:
//   "close" (no parameters): Close was clicked.
struct ClauseChatPage {
    GtkBox parent;
    ViewContext* context;  // the window's
    Procedure* procedure;
    Clause* clause;
    // The messages shown with "(not saved)" or "(not sent)" (ShownMark, of contact_chat_page.h).
    GArray* marked;
    ChatView* chat_view;
    // The chat view's, for those who drive the page.
    GtkButton* send_button;
    GtkButton* close_button;
    GtkTextView* chat_entry;
    GtkTextView* chat_text_view;
};
struct ClauseChatPageClass {
    GtkBoxClass parent_class;
};

GType clause_chat_page_get_type();
GtkWidget* clause_chat_page_new(ViewContext* context, Procedure* procedure, Clause* clause);
// Appends a message under its author's one name (with its time; the "New messages" divider before
// the first unread one); "(not saved)" after it while it is not stored.
void clause_chat_page_add_message(ClauseChatPage* page, ClauseMessage* message);
// Updates the marks of messages shown as not saved or not sent; only those messages' marks change.
void clause_chat_page_refresh_saved_state(ClauseChatPage* page);
// The heading says which clause the chat is about: "Clause 2: " and the first words of its latest
// text. Shown again each time the page is shown, as the clause may have been revised meanwhile.
void clause_chat_page_update_title(ClauseChatPage* page);
