// The application object: one process serves every launch (a window per folder, each on that folder's
// store and .tesselrc), the console text all windows show, the signals that end it, and its shut-down.
#pragma once

#include <gnutls/gnutls.h>
#include <gtk/gtk.h>
#include <sqlite3.h>

#include "base/buffers.h"

struct AppWindow;

// The console view keeps the newest lines and cuts long ones; the standard output keeps every byte.
static const u32 APP_CONSOLE_MAX_LINES = 5000;
static const u64 APP_CONSOLE_MAX_LINE_SIZE = 4000;

// GUI thread only.
struct App {
    GtkApplication parent;
    gnutls_certificate_credentials_t tls_credentials;  // every window's sessions use them
    bool owns_tls_credentials;                          // loaded at start-up, freed at shut-down
    GtkTextBuffer* console_buffer;  // every window's console shows it
    GHashTable* folders;            // canonical folder path -> AppFolder*: the windows opened on folders
};
struct AppClass {
    GtkApplicationClass parent_class;
};
GType app_get_type();
// The application "org.mornix.tessel". Given credentials stay the caller's and must outlive it; with
// null, the primary instance loads its own when it starts (a launch that hands its command line to a
// running instance never reads the trust store) and frees them after its last window.
App* app_new(gnutls_certificate_credentials_t credentials);

// The window of a folder: the one already open on it (presented), or a new one on the folder's
// .tessel.db and .tesselrc. Null when the store can't be opened: the console says why, and so does a
// message dialog when another window is open; *error (when given) gets the text for the launch's
// standard error (g_free it).
AppWindow* app_open_folder(App* app, const char* folder, char** error);
// The store of a window the App opened on a folder, or null.
sqlite3* app_get_window_db(App* app, AppWindow* window);
