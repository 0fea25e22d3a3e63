// The procedure creation page: title and contractor, subscribe and vCard buttons, Begin.
#pragma once

#include <gtk/gtk.h>

struct ProcedureCreationPage {
    GtkBox parent;
    bool is_title_valid;
    bool is_contractor_valid;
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
