// clause_view: stand-in definitions until the unit is written.
#include "app_window.h"
#include "clause_view.h"

// The type getter returns type 0 and the constructor a null widget. The remaining functions have
// empty bodies: they take a view with a revision, decision, text or status and leave all of them
// untouched, so a call changes no state, keeps no pointer, and its order among the others makes no
// difference.
GType clause_view_get_type() { return {}; }
GtkWidget* clause_view_new(Procedure* procedure, Clause* clause) { return {}; }
void clause_view_enable_chat(ClauseView* view) {}
void clause_view_add_revision(ClauseView* view, ClauseRevision* revision) {}
void clause_view_show_revision(ClauseView* view, ClauseRevision* revision, String own_bare_jid) {}
void clause_view_show_draft(ClauseView* view) {}
void clause_view_set_draft_mode(ClauseView* view) {}
void clause_view_begin_draft(ClauseView* view) {}
void clause_view_set_others_revision_decision(ClauseView* view, ClauseRevision* revision, ClauseRevisionDecision* decision) {}
void clause_view_set_others_decision_to_agree(ClauseView* view) {}
void clause_view_set_others_decision_to_disagree(ClauseView* view) {}
void clause_view_set_text(ClauseView* view, String text) {}
void clause_view_remove_draft_from_revisions_select_list(ClauseView* view) {}
void clause_view_make_new_decision(ClauseView* view, String author, DecisionStatus status) {}
void clause_view_store_draft(ClauseView* view) {}
