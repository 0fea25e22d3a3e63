// The main window with its parts attached. The window knows none of them: each part connects to the
// window's signals and calls the window, so the window's own code stays below its parts.
#include "ui/app_window_parts.h"

#include "ui/app_window_shell.h"
#include "ui/contacts_tab.h"
#include "ui/unread.h"

GtkApplicationWindow* build_app_window(App* app, gnutls_certificate_credentials_t credentials, sqlite3* db,
                                       GtkTextBuffer* console_buffer, const char* config_path)
{
    GtkApplicationWindow* window = app_window_new(app, credentials, db, console_buffer, config_path);
    AppWindow* app_window = TESSEL_APP_WINDOW(window);
    install_contact_actions(app_window);
    init_app_window_shell(app_window);
    attach_unread(app_window);
    return window;
}
