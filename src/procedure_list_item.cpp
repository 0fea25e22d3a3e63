// procedure_list_item: stand-in definitions until the unit is written.
#include "app_window.h"
#include "procedure_list_item.h"

GType procedure_list_item_get_type() { return {}; }
GtkWidget* procedure_list_item_new(Procedure* procedure, String other_party) { return {}; }
