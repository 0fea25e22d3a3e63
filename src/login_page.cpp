// login_page: stand-in definitions until the unit is written.
#include "app_window.h"
#include "login_page.h"

// The getters return type 0 and a null button, the two setters ignore their text, and both login
// handlers return 0.
GType login_page_get_type() { return {}; }
void login_page_set_bare_jid(LoginPage* page, const char* text) {}
void login_page_set_password(LoginPage* page, const char* text) {}
GtkWidget* login_page_get_login_button(LoginPage* page) { return {}; }
int login_page_handle_login_success(void* window) { return {}; }
int login_page_handle_login_failure(void* message) { return {}; }
