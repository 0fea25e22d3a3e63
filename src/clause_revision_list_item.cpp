// clause_revision_list_item: stand-in definitions until the unit is written.
#include "app_window.h"
#include "clause_revision_list_item.h"

// Every function returns a zero value without reading its arguments: type 0 from the type getter,
// and null for the widgets and the rows looked up.
GType clause_revision_list_item_get_type() { return {}; }
GtkWidget* clause_revision_list_item_new(ClauseRevision* revision) { return {}; }
GtkWidget* clause_revision_list_item_new_draft() { return {}; }
GtkListBoxRow* clause_revision_list_item_find_row(GtkListBox* list_box, ClauseRevision* revision) { return {}; }
GtkListBoxRow* clause_revision_list_item_draft_find_row(GtkListBox* list_box) { return {}; }
