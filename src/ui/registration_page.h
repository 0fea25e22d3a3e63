// The registration page: a new account and its password typed twice, for in-band registration.
#pragma once

#include <gtk/gtk.h>

// Signals:
//   "register" (gchararray bare_jid, gchararray password): Register was clicked with an account that
//       is a bare JID and a non-empty password. The page has only cleared its status; the handler
//       starts the registration and shows it with registration_page_set_busy, or says why not with
//       registration_page_set_status.
//   "cancel" (no parameters): Cancel was clicked or Escape pressed; a registration under way goes on.
struct RegistrationPage;
GType registration_page_get_type();
GtkWidget* registration_page_get_register_button(RegistrationPage* page);
void registration_page_set_status(RegistrationPage* page, const char* text);
// Holds the page in the registering state (entries and Register insensitive, spinner running; Cancel
// stays sensitive), or returns it to idle.
void registration_page_set_busy(RegistrationPage* page, bool busy);
// The registration succeeded: returns the new account (g_free it) and empties the page for the next one.
char* registration_page_show_success(RegistrationPage* page);
// The registration failed: back to idle showing why, keeping the input, the focus on Register.
void registration_page_show_failure(RegistrationPage* page, const char* text);
