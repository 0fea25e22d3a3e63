// The chat page of one clause.
#pragma once

#include <gtk/gtk.h>

#include "procedure.h"

GType clause_chat_page_get_type();
GtkWidget* clause_chat_page_new(Procedure* procedure, Clause* clause);
void clause_chat_page_add_message(ClauseChatPage* page, ClauseMessage* message);
