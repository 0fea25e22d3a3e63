// app_window: stand-in definitions until the unit is written.
#include "app_window.h"
#include "app_window.h"

// Defines window functions that have no effect: the void ones do nothing, and the others return a
// value-initialized result, so pointers come back null and numbers zero. They neither read their
// arguments nor keep state, so the order of calls does not matter.
Config read_config_file(const char* path) { return {}; }
// Zero is G_TYPE_INVALID in GObject, so the result cannot be used to create an instance.
GType app_get_type() { return {}; }
App* app_new(gnutls_certificate_credentials_t credentials, sqlite3* db) { return {}; }
GType app_window_get_type() { return {}; }
GtkApplicationWindow* app_window_new(App* app, gnutls_certificate_credentials_t credentials, sqlite3* db, GtkTextBuffer* console_buffer) { return {}; }
void app_window_goto_login_page(AppWindow* window, const char* bare_jid) {}
void app_window_goto_registration_page(AppWindow* window) {}
void app_window_goto_prev_main_page(AppWindow* window) {}
// FALSE tells GTK that the key press was not handled, so the event goes on to its other handlers.
gboolean handle_app_window_key_press(GtkWidget* widget, GdkEventKey* event, gpointer window) { return {}; }
void app_window_load_account(AppWindow* window) {}
void app_window_add_contact(AppWindow* window, Contact* contact) {}
void app_window_create_new_contact(AppWindow* window, String bare_jid, String status) {}
void app_window_set_contact_status(AppWindow* window, Contact* contact, String status) {}
void app_window_add_contact_message(AppWindow* window, Contact* contact, String text) {}
// When GLib runs such a function as an idle or timeout callback, zero means G_SOURCE_REMOVE and
// the callback is not repeated.
int app_window_handle_disconnect(void* window) { return {}; }
// The record is neither read nor released here, so its ownership is the same after the call as
// before it.
int app_window_get_xmpp_message_signal(void* record) { return {}; }
int app_window_get_xmpp_presence_confirm_signal(void* record) { return {}; }
int app_window_get_xmpp_presence_available_signal(void* record) { return {}; }
int app_window_get_xmpp_presence_unavailable_signal(void* record) { return {}; }
int app_window_get_xmpp_presence_subscribe_signal(void* record) { return {}; }
int app_window_get_xmpp_presence_subscribed_signal(void* record) { return {}; }
int app_window_get_iq_error_message(void* record) { return {}; }
int app_window_get_vcard_message(void* record) { return {}; }
int app_window_get_iq_request(void* record) { return {}; }
void app_window_add_procedure(AppWindow* window, Procedure* procedure) {}
void app_window_remove_procedure(AppWindow* window, Procedure* procedure) {}
void app_window_create_new_procedure(AppWindow* window, String title, String contractor) {}
int app_window_get_xmpp_procedure(void* record) { return {}; }
int app_window_get_xmpp_clause(void* record) { return {}; }
int app_window_get_xmpp_clause_revision(void* record) { return {}; }
int app_window_get_xmpp_clause_message(void* record) { return {}; }
int app_window_get_xmpp_clause_revision_decision_signal(void* record) { return {}; }
