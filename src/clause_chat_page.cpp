// clause_chat_page: stand-in definitions until the unit is written.
#include "app_window.h"
#include "clause_chat_page.h"

GType clause_chat_page_get_type() { return {}; }
GtkWidget* clause_chat_page_new(Procedure* procedure, Clause* clause) { return {}; }
void clause_chat_page_add_message(ClauseChatPage* page, ClauseMessage* message) {}
