// The registration page: in-band registration of a new account.
#pragma once

#include <gtk/gtk.h>

struct RegistrationPage;
GType registration_page_get_type();
GtkWidget* registration_page_get_register_button(RegistrationPage* page);
// Idle handlers posted by the registration thread with an XMPPThreadMessage.
int registration_page_handle_success(void* message);
int registration_page_handle_failure(void* message);
