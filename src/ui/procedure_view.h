// The page of one procedure: its title, its clause views and their chat pages, add-clause and delete.
#pragma once

#include <gtk/gtk.h>

#include "model/procedure.h"
#include "ui/view_context.h"

struct ClauseView;
struct ClauseChatPage;

// Signals:
//   "delete" (no parameters): the user confirmed that the procedure is to be deleted.
struct ProcedureView {
    GtkBox parent;
    ViewContext* context;  // the window's; handed down to the clause views and chat pages
    Procedure* procedure;
    // The view finds the widgets of its clauses here: the records hold no widgets.
    GHashTable* clause_views;       // Clause* -> ClauseView*
    GHashTable* clause_chat_pages;  // Clause* -> ClauseChatPage*
    GtkStack* stack;
    GtkBox* main_box;
    GtkButton* delete_button;
    GtkLabel* title_label;
    GtkBox* clauses_box;
    GtkButton* add_clause_button;
    GtkMessageDialog* delete_dialog;  // the confirmation asked before deleting, while it is shown
};
struct ProcedureViewClass {
    GtkBoxClass parent_class;
};

GType procedure_view_get_type();
GtkWidget* procedure_view_new(ViewContext* context, Procedure* procedure);
void procedure_view_add_clause(ProcedureView* view, Clause* clause);
ClauseView* procedure_view_get_clause_view(ProcedureView* view, Clause* clause);
ClauseChatPage* procedure_view_get_clause_chat_page(ProcedureView* view, Clause* clause);
void procedure_view_show_clause(ProcedureView* view);
void procedure_view_show_clause_chat_page(ProcedureView* view, ClauseChatPage* page);
// Shows again which steps are not in the store yet (the title, every clause view and chat page say
// "(not saved)" while one of theirs is pending); the window calls it after a retry.
void procedure_view_refresh_saved_state(ProcedureView* view);
