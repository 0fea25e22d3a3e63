// The row of a contact in the main window's contacts list: bare JID, presence word and icon.
#pragma once

#include <gtk/gtk.h>

#include "model/contacts.h"

struct ContactListItem {
    GtkBox parent;
    Contact* contact;
    GtkImage* icon_image;
    GtkLabel* name_label;
    GtkLabel* status_label;
    GtkMenuButton* menu_button;  // Profile, Rename, Remove: the window's actions on the contact's JID
    GtkLabel* unread_label;
    GtkLabel* pending_label;  // "(not sent)" while a change of the contact waits in the offline queue
};
GType contact_list_item_get_type();
GtkWidget* contact_list_item_new(Contact* contact);
void contact_list_item_set_status(ContactListItem* item, String status);
// The name the contact list shows: the one the user gave in the roster, else the bare JID.
void contact_list_item_set_name(ContactListItem* item, String name);
// The count of unread messages: the name in bold and a badge while there are any.
void contact_list_item_set_unread(ContactListItem* item, u32 count);
// The mark of a change made offline and not sent yet, or null for none.
void contact_list_item_set_pending(ContactListItem* item, const char* mark);
