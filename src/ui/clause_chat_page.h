// The chat page of one clause.
#pragma once

#include <gtk/gtk.h>
#include <sqlite3.h>

#include "app/session.h"
#include "model/procedure.h"

// Signals:
//   "close" (no parameters): Close was clicked.
struct ClauseChatPage {
    GtkBox parent;
    Session* session;
    sqlite3* db;
    Procedure* procedure;
    Clause* clause;
    GtkButton* send_button;
    GtkButton* close_button;
    GtkEntry* chat_entry;
    GtkTextView* chat_text_view;
    GtkScrolledWindow* chat_scrolled_window;
};
struct ClauseChatPageClass {
    GtkBoxClass parent_class;
};

GType clause_chat_page_get_type();
GtkWidget* clause_chat_page_new(Session* session, sqlite3* db, Procedure* procedure, Clause* clause);
void clause_chat_page_add_message(ClauseChatPage* page, ClauseMessage* message);
