// The main window with its parts attached: the header bar and keys, the Contacts tab's actions and
// the unread state, each connected to the window's signals.
#pragma once

#include <gnutls/gnutls.h>
#include <gtk/gtk.h>
#include <sqlite3.h>

#include "ui/app_window.h"

// A new main window (app_window_new) with every part attached.
GtkApplicationWindow* build_app_window(App* app, gnutls_certificate_credentials_t credentials, sqlite3* db,
                                       GtkTextBuffer* console_buffer, const char* config_path);
