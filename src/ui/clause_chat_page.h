// The chat page of one clause.
#pragma once

#include <gtk/gtk.h>

#include "model/procedure.h"
#include "ui/chat_view.h"
#include "ui/view_context.h"

// Signals:
//   "close" (no parameters): Close was clicked.
struct ClauseChatPage {
    GtkBox parent;
    ViewContext* context;  // the window's
    Procedure* procedure;
    Clause* clause;
    u32 unsaved_shown;  // messages shown with "(not saved)" or "(not sent)"
    ChatView* chat_view;
    // The chat view's, for those who drive the page.
    GtkButton* send_button;
    GtkButton* close_button;
    GtkEntry* chat_entry;
    GtkTextView* chat_text_view;
};
struct ClauseChatPageClass {
    GtkBoxClass parent_class;
};

GType clause_chat_page_get_type();
GtkWidget* clause_chat_page_new(ViewContext* context, Procedure* procedure, Clause* clause);
// Appends a message under its author's one name; "(not saved)" after it while it is not stored.
void clause_chat_page_add_message(ClauseChatPage* page, ClauseMessage* message);
// Shows the conversation again once messages shown as not saved may have been stored.
void clause_chat_page_refresh_saved_state(ClauseChatPage* page);
