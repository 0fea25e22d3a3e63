// Rows of a clause view's revision menu: one per committed revision, and the draft row.
#pragma once

#include <gtk/gtk.h>

#include "model/procedure.h"

struct ClauseRevisionListItem {
    GtkBox parent;
    ClauseRevision* revision;  // null for the draft row
    bool is_saved;
    bool is_queued;  // waits in the offline queue
    GtkLabel* label;
};
GType clause_revision_list_item_get_type();
GtkWidget* clause_revision_list_item_new(ClauseRevision* revision);
GtkWidget* clause_revision_list_item_new_draft();
// A row whose record is not in the store yet says so after its name: "(not saved)".
void clause_revision_list_item_set_saved(ClauseRevisionListItem* item, bool is_saved);
// A row whose revision waits in the offline queue says "(not sent)" (after "(not saved)" gives way).
void clause_revision_list_item_set_queued(ClauseRevisionListItem* item, bool is_queued);
GtkListBoxRow* clause_revision_list_item_find_row(GtkListBox* list_box, ClauseRevision* revision);
GtkListBoxRow* clause_revision_list_item_draft_find_row(GtkListBox* list_box);
