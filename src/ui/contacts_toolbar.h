// The Contacts tab's bar: Add (a popover for the address and an optional name, which also renames a
// contact), and a bar that tells what the server refused.
#pragma once

#include <gtk/gtk.h>

#include "base/buffers.h"

#define TESSEL_CONTACTS_TOOLBAR(obj) \
    (G_TYPE_CHECK_INSTANCE_CAST((obj), contacts_toolbar_get_type(), ContactsToolbar))

// Signals (the handler answers with contacts_toolbar_close_edit, or _set_edit_error to keep it open):
//   "add-contact" (const char* bare_jid, const char* name): Add with an address that holds an '@'
//       (one without is refused in the popover); the name may be "".
//   "rename-contact" (const char* bare_jid, const char* name): Rename in the popover opened by
//       contacts_toolbar_begin_rename.
struct ContactsToolbar;
GType contacts_toolbar_get_type();
// Opens the popover to rename the contact: its address shown, not editable, and its name.
void contacts_toolbar_begin_rename(ContactsToolbar* toolbar, String bare_jid, String name);
void contacts_toolbar_set_edit_error(ContactsToolbar* toolbar, const char* text);
void contacts_toolbar_close_edit(ContactsToolbar* toolbar);
// The bar under the buttons; null or "" hides it.
void contacts_toolbar_show_error(ContactsToolbar* toolbar, const char* text);
const char* contacts_toolbar_get_error(ContactsToolbar* toolbar);
