// registration_page: stand-in definitions until the unit is written.
#include "app_window.h"
#include "registration_page.h"

GType registration_page_get_type() { return {}; }
GtkWidget* registration_page_get_register_button(RegistrationPage* page) { return {}; }
int registration_page_handle_success(void* message) { return {}; }
int registration_page_handle_failure(void* message) { return {}; }
