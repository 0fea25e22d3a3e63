// The chat page of one clause.
#pragma once

#include <gtk/gtk.h>
#include <sqlite3.h>

#include "app/session.h"
#include "model/procedure.h"
#include "ui/chat_view.h"

// Signals:
//   "close" (no parameters): Close was clicked.
struct ClauseChatPage {
    GtkBox parent;
    Session* session;
    sqlite3* db;
    Procedure* procedure;
    Clause* clause;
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
GtkWidget* clause_chat_page_new(Session* session, sqlite3* db, Procedure* procedure, Clause* clause);
void clause_chat_page_add_message(ClauseChatPage* page, ClauseMessage* message);
