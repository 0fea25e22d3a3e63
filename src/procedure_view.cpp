// procedure_view: stand-in definitions until the unit is written.
#include "app_window.h"
#include "procedure_view.h"

// The functions leave the view and their other arguments untouched, and the two with a result
// return zero or null.
GType procedure_view_get_type() { return {}; }
GtkWidget* procedure_view_new(Procedure* procedure, String own_bare_jid) { return {}; }
void procedure_view_add_clause(ProcedureView* view, Clause* clause) {}
void procedure_view_show_clause(ProcedureView* view) {}
void procedure_view_show_clause_chat_page(ProcedureView* view, ClauseChatPage* page) {}
