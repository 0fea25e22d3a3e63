// procedure_creation_page: stand-in definitions until the unit is written.
#include "app_window.h"
#include "procedure_creation_page.h"

GType procedure_creation_page_get_type() { return {}; }
GtkWidget* procedure_creation_page_get_contractor_vcard_button(ProcedureCreationPage* page) { return {}; }
