// The vCard page: a public profile shown as eight labelled fields, editable or read-only.
#pragma once

#include <gtk/gtk.h>

#include "base/buffers.h"
#include "xmpp/xmpp.h"

struct VCardPage;
GType vcard_page_get_type();
void vcard_page_set_title(VCardPage* page, String title);
void vcard_page_set_vcard(VCardPage* page, VCard vcard);
void vcard_page_clear_vcard(VCardPage* page);
void vcard_page_set_editable(VCardPage* page, bool editable);
