// The procedure creation page: title and contractor, subscribe and vCard buttons, Begin.
#pragma once

#include <gtk/gtk.h>

struct ProcedureCreationPage;
GType procedure_creation_page_get_type();
GtkWidget* procedure_creation_page_get_contractor_vcard_button(ProcedureCreationPage* page);
