// The page of one procedure: its title, its clause views, add-clause and delete buttons.
#pragma once

#include <gtk/gtk.h>

#include "model/procedure.h"

struct ClauseChatPage;

struct ProcedureView {
    GtkBox parent;
    Procedure* procedure;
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
GtkWidget* procedure_view_new(Procedure* procedure, String own_bare_jid);
void procedure_view_add_clause(ProcedureView* view, Clause* clause);
void procedure_view_show_clause(ProcedureView* view);
void procedure_view_show_clause_chat_page(ProcedureView* view, ClauseChatPage* page);
