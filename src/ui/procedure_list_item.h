// The row of a procedure in the main window's procedures list.
#pragma once

#include <gtk/gtk.h>

#include "model/procedure.h"

struct ProcedureListItem {
    GtkBox parent;
    Procedure* procedure;
    GtkLabel* title_label;
    GtkLabel* contact_label;
    GtkLabel* summary_label;
    GtkLabel* unread_label;
};
GType procedure_list_item_get_type();
GtkWidget* procedure_list_item_new(Procedure* procedure, String other_party);
// The title says "(not saved)" after it while the procedure is not in the store.
void procedure_list_item_set_saved(ProcedureListItem* item, bool is_saved);
// Shows where the procedure's agreement stands ("3 of 5 agreed · 1 to decide"), for the account own_jid.
void procedure_list_item_show_summary(ProcedureListItem* item, String own_jid);
// The count of unread steps (revisions, decisions, clause messages): the title in bold and a badge
// while there are any.
void procedure_list_item_set_unread(ProcedureListItem* item, u32 count);
