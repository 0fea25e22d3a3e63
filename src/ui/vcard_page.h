// The vCard page: a public profile shown as eight labelled fields, editable or read-only.
#pragma once

#include <gtk/gtk.h>

#include "base/buffers.h"
#include "xmpp/xmpp.h"

// Signals:
//   "save" (no parameters): Save was clicked. Save stays sensitive; the handler reads the profile with
//       vcard_page_get_vcard and makes Save insensitive once the profile has gone out.
//   "close" (no parameters): Close was clicked.
struct VCardPage;
GType vcard_page_get_type();
void vcard_page_set_title(VCardPage* page, String title);
void vcard_page_set_vcard(VCardPage* page, VCard vcard);
void vcard_page_clear_vcard(VCardPage* page);
void vcard_page_set_editable(VCardPage* page, bool editable);
// The eight entry texts, owned by the entries and valid until they next change: never dealloc_vcard it.
VCard vcard_page_get_vcard(VCardPage* page);
// Editing an entry makes Save sensitive again.
void vcard_page_set_save_sensitive(VCardPage* page, bool sensitive);
// The line under the buttons that tells what became of a load or a save; null or "" hides it.
void vcard_page_set_status(VCardPage* page, const char* text);
const char* vcard_page_get_status(VCardPage* page);
