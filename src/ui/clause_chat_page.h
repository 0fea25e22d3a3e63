// The chat page of one clause.
#pragma once

#include <gtk/gtk.h>

#include "model/procedure.h"

struct ClauseChatPage {
    GtkBox parent;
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
GtkWidget* clause_chat_page_new(Procedure* procedure, Clause* clause);
void clause_chat_page_add_message(ClauseChatPage* page, ClauseMessage* message);

// Appends one message to a chat display: the author in small bold, then the text as plain text.
void chat_text_view_append_message(GtkTextView* text_view, String author, String text);
