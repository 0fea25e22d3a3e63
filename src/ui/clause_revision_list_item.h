// Rows of a clause view's revision menu: one per committed revision, and the draft row.
#pragma once

#include <gtk/gtk.h>

#include "model/procedure.h"

// Signals:
//   "compare" (no parameters): the row's Compare button was clicked.
struct ClauseRevisionListItem {
    GtkBox parent;
    ClauseRevision* revision;  // null for the draft row
    bool is_saved;
    bool is_queued;  // waits in the offline queue
    char* name;      // who and when ("Bob, 14:03"); owned
    GtkLabel* label;
    GtkLabel* state_label;  // what the revision reached ("agreed", "superseded")
    GtkButton* compare_button;
};
GType clause_revision_list_item_get_type();
GtkWidget* clause_revision_list_item_new(ClauseRevision* revision);
GtkWidget* clause_revision_list_item_new_draft();
// Who made the revision and when, and its full id in the tooltip.
void clause_revision_list_item_set_name(ClauseRevisionListItem* item, const char* name, const char* tooltip);
// What the revision reached, and whether Compare is offered (not on the revision shown).
void clause_revision_list_item_set_state(ClauseRevisionListItem* item, const char* state, bool can_compare);
// A row whose record is not in the store yet says so after its name: "(not saved)".
void clause_revision_list_item_set_saved(ClauseRevisionListItem* item, bool is_saved);
// A row whose revision waits in the offline queue says "(not sent)" (after "(not saved)" gives way).
void clause_revision_list_item_set_queued(ClauseRevisionListItem* item, bool is_queued);
GtkListBoxRow* clause_revision_list_item_find_row(GtkListBox* list_box, ClauseRevision* revision);
GtkListBoxRow* clause_revision_list_item_draft_find_row(GtkListBox* list_box);
