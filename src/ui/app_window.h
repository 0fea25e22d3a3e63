// The application object and the main window: the record every network and page unit works on.
#pragma once

#include <gnutls/gnutls.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <sqlite3.h>

#include "base/buffers.h"
#include "model/contacts.h"
#include "model/procedure.h"
#include "base/tessel.h"
#include "xmpp/xmpp_connection.h"

struct LoginPage;
struct RegistrationPage;
struct ProcedureCreationPage;
struct VCardPage;

// What .tesselrc holds; both views point into the file's text (NUL-terminated after each value).
struct Config {
    String bare_jid;
    String password;
};
Config read_config_file(const char* path);

struct App {
    GtkApplication parent;
    gnutls_certificate_credentials_t tls_credentials;
    sqlite3* db;
    GtkTextBuffer* console_buffer;
};
struct AppClass {
    GtkApplicationClass parent_class;
};
GType app_get_type();
App* app_new(gnutls_certificate_credentials_t credentials, sqlite3* db);

static const u64 STREAM_BUFFER_SIZE = 0x7fffff;

struct AppWindow {
    GtkApplicationWindow parent;

    gnutls_certificate_credentials_t tls_credentials;
    sqlite3* db;
    Config config;
    u64 account_db_id;
    XMPPAccount account;
    XMPPConnection connection;
    Buffer input_stream_buffer;
    Buffer output_stream_buffer;
    pthread_t xmpp_thread;
    u64 last_xmpp_id;
    u64 get_vcard_id;
    u64 get_own_vcard_id;
    ContactStack contacts;
    ProceduresStack procedures;

    GtkPaned* console_paned;
    GtkTextView* console;
    GtkStack* stack;
    LoginPage* login_page;
    RegistrationPage* registration_page;
    ProcedureCreationPage* procedure_creation_page;
    VCardPage* vcard_page;
    GtkPaned* main_page;
    GtkStack* main_page_stack;
    GtkBox* roster_tools_box;
    GtkButton* show_vcard_button;
    GtkButton* add_procedure_button;
    GtkListBox* contacts_list_box;
    GtkListBox* procedures_list_box;

    // Session state beyond the template (GUI thread only).
    bool is_online;          // between a log-in's success and the session's end
    bool is_account_loaded;  // the account was loaded once; a reconnection loads nothing again
    bool is_registering;     // a registration thread runs (it may outlive its page); no log-in meanwhile

    // Notices above the pages: the disconnection bar and one bar per pending subscription request.
    GtkBox* notices_box;
    GtkInfoBar* disconnect_bar;
    GtkLabel* disconnect_label;
    GtkWidget* reconnect_button;
    // The last account that logged in, kept in memory only so that Reconnect can log it in again.
    String reconnect_bare_jid;
    String reconnect_password;
    // Bare JIDs this window asked for a presence subscription (owned copies).
    u32 subscription_requests_count;
    u32 subscription_requests_max;
    String* subscription_requests;
    GtkTextBuffer* console_buffer;  // the shared console text, shown while the console is open
};
struct AppWindowClass {
    GtkApplicationWindowClass parent_class;
};
GType app_window_get_type();

GtkApplicationWindow* app_window_new(App* app, gnutls_certificate_credentials_t credentials, sqlite3* db,
                                     GtkTextBuffer* console_buffer);
void app_window_goto_login_page(AppWindow* window, const char* bare_jid);
void app_window_goto_registration_page(AppWindow* window);
void app_window_goto_prev_main_page(AppWindow* window);
gboolean handle_app_window_key_press(GtkWidget* widget, GdkEventKey* event, gpointer window);

// Account, contacts and session events.
void app_window_load_account(AppWindow* window);
void app_window_add_contact(AppWindow* window, Contact* contact);
void app_window_create_new_contact(AppWindow* window, String bare_jid, String status);
void app_window_set_contact_status(AppWindow* window, Contact* contact, String status);
void app_window_add_contact_message(AppWindow* window, Contact* contact, String text);
// The session has ended (posted by the session thread with the window as record).
int app_window_handle_disconnect(void* window);
// Reconnect with the account that logged in last (the disconnection bar's button).
void app_window_reconnect(AppWindow* window);
// A reconnection attempt failed: the bar shows the reason and offers Reconnect again.
void app_window_handle_reconnect_failure(AppWindow* window, const char* reason);
// A log-in after a disconnection succeeded: online again, nothing is loaded twice.
void app_window_handle_reconnected(AppWindow* window);
// A log-in (first or again) succeeded: keeps the credentials for Reconnect.
void app_window_remember_credentials(AppWindow* window);
// Remembers that the window asked this account to share its presence, so that the account's own
// request is approved without asking the user.
void app_window_remember_subscription_request(AppWindow* window, String bare_jid);
bool app_window_has_requested_subscription(AppWindow* window, String bare_jid);
// Whether a subscription request from this account is approved without asking the user.
bool app_window_is_known_account(AppWindow* window, String bare_jid);

int app_window_get_xmpp_message_signal(void* record);
int app_window_get_xmpp_presence_confirm_signal(void* record);
int app_window_get_xmpp_presence_available_signal(void* record);
int app_window_get_xmpp_presence_unavailable_signal(void* record);
int app_window_get_xmpp_presence_subscribe_signal(void* record);
int app_window_get_xmpp_presence_subscribed_signal(void* record);
int app_window_get_iq_error_message(void* record);
int app_window_get_vcard_message(void* record);
int app_window_get_iq_request(void* record);

// Procedures in the window.
void app_window_add_procedure(AppWindow* window, Procedure* procedure);
// A loaded procedure gets its row at once and its page when first opened (app_window_show_procedure),
// so that logging in to a long history does not build thousands of clause views nobody looks at.
void app_window_add_loaded_procedure(AppWindow* window, Procedure* procedure);
void app_window_show_procedure(AppWindow* window, Procedure* procedure);
void app_window_remove_procedure(AppWindow* window, Procedure* procedure);
void app_window_create_new_procedure(AppWindow* window, String title, String contractor);

// Received negotiation events.
int app_window_get_xmpp_procedure(void* record);
int app_window_get_xmpp_clause(void* record);
int app_window_get_xmpp_clause_revision(void* record);
int app_window_get_xmpp_clause_message(void* record);
int app_window_get_xmpp_clause_revision_decision_signal(void* record);
