// The procedure creation page: title and contractor, subscribe and vCard buttons, Begin.
#pragma once

#include <gtk/gtk.h>

// Signals (the texts are the entries' as typed):
//   "begin" (gchararray title, gchararray contractor): Begin was clicked with a title that is not only
//       white space and a contractor that is a bare JID other than the user's own; the status is cleared.
//   "add-contact" (gchararray contractor): the add button was clicked for such a contractor.
//   "show-profile" (gchararray contractor): the vCard button was clicked for such a contractor.
struct ProcedureCreationPage {
    GtkBox parent;
    bool is_title_valid;
    bool is_contractor_valid;
    char* own_jid;  // owned; null until set, and then no contractor equals it
    GtkEntry* title_entry;
    GtkLabel* status_label;
    GtkEntry* contractor_entry;
    GtkButton* contractor_add_button;
    GtkButton* contractor_vcard_button;
    GtkButton* begin_button;
};
struct ProcedureCreationPageClass {
    GtkBoxClass parent_class;
};

GType procedure_creation_page_get_type();
GtkWidget* procedure_creation_page_get_contractor_vcard_button(ProcedureCreationPage* page);
// The user's own bare JID (copied), which the page refuses as a contractor; null for none.
void procedure_creation_page_set_own_jid(ProcedureCreationPage* page, const char* bare_jid);
