// contact_list_item: stand-in definitions until the unit is written.
#include "app_window.h"
#include "contact_list_item.h"

GType contact_list_item_get_type() { return {}; }
GtkWidget* contact_list_item_new(Contact* contact) { return {}; }
void contact_list_item_set_status(ContactListItem* item, String status) {}
