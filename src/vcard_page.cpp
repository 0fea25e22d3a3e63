// vcard_page: stand-in definitions until the unit is written.
#include "app_window.h"
#include "vcard_page.h"

GType vcard_page_get_type() { return {}; }
void vcard_page_set_title(VCardPage* page, String title) {}
void vcard_page_set_vcard(VCardPage* page, VCard vcard) {}
void vcard_page_clear_vcard(VCardPage* page) {}
void vcard_page_set_editable(VCardPage* page, bool editable) {}
