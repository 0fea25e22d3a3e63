// The main window: the pages, the lists, the console, and what the
// window does with the session's events and the received negotiation steps.
#pragma once

#include <gnutls/gnutls.h>
#include <gtk/gtk.h>
#include <sqlite3.h>

#include "app/session.h"
#include "base/buffers.h"
#include "model/contacts.h"
#include "model/invitation.h"
#include "model/procedure.h"
#include "ui/app.h"
#include "ui/view_context.h"
#include "ui/widgets.h"

struct LoginPage;
struct RegistrationPage;
struct ProcedureCreationPage;
struct VCardPage;
struct ProcedureView;
struct ContactChatPage;
struct ContactListItem;
struct ConsoleView;
struct ContactsToolbar;

// What .tesselrc holds; both views point into the file's text (NUL-terminated after each value).
struct Config {
    String bare_jid;
    String password;
    char* text;  // owned: the file's text
};
Config read_config_file(const char* path);
void dealloc_config(Config config);

static const u64 STREAM_BUFFER_SIZE = 0x7fffff;

// Everything here is the GUI thread's; the session owner is the only part that meets other threads.
struct AppWindow {
    GtkApplicationWindow parent;
    char* folder_path;  // the folder the App opened it on (g_free), null for one it made otherwise

    Session* session;  // owned: stopped and released when the window goes
    sqlite3* db;       // the App's
    Config config;
    u64 account_db_id;
    // The profile requests under way (0: none) and the form each went out in; a form the server
    // lacks is followed by the next (get_vcard_fallback). get_vcard_jid: the contractor asked (owned).
    u64 get_vcard_id;
    u64 get_own_vcard_id;
    u64 set_own_vcard_id;
    VCardForm get_vcard_form;
    VCardForm get_own_vcard_form;
    VCardForm set_own_vcard_form;
    char* get_vcard_jid;
    ContactStack contacts;
    ProceduresStack procedures;
    InvitationStack invitations;  // procedures from outside the roster, waiting for Accept or Decline
    PendingWrites* pending;    // owned: the steps whose write failed, for a retry
    ElementClock clock;        // the times of the elements this window makes
    ViewContext view_context;  // what the views are handed: the session, store, queue, clock, contacts
    // The widgets of the records, found by record: the records hold no widgets.
    GHashTable* procedure_views;  // Procedure* -> ProcedureView*, once its page was made
    GHashTable* procedure_rows;   // Procedure* -> GtkListBoxRow*
    GHashTable* contact_pages;    // Contact* -> ContactChatPage*
    GHashTable* contact_items;    // Contact* -> ContactListItem*
    GHashTable* invitation_bars;  // Invitation* -> GtkInfoBar*

    GtkPaned* console_paned;
    ConsoleView* console;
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
    ContactsToolbar* contacts_toolbar;  // Add, and what the server refused of the tab's requests
    GtkListBox* procedures_list_box;
    // The header bar and what it holds (app_window_shell), the search over the procedures list, and
    // the unread count the title shows (0: none).
    GtkHeaderBar* header_bar;
    GtkToggleButton* search_button;
    GtkMenuButton* primary_menu_button;
    GtkStack* lists_stack;
    GtkSearchBar* procedures_search_bar;
    GtkSearchEntry* procedures_search_entry;
    u32 unread_count;

    bool is_account_loaded;  // the account was loaded once; a reconnection loads nothing again
    // The catch-up from the server's archive: the page's query under way (0: none), whether this
    // session's catch-up reached the archive's end (live archive ids are then kept as the place to
    // begin from), and whether the stored place was found gone and the catch-up began again.
    u64 archive_query_id;
    bool is_archive_caught_up;
    bool is_archive_restarted;
    // The archive ids of the messages handled this session (owned keys), and whether the events of
    // the message under way are dropped as one handled already.
    GHashTable* archive_ids_seen;
    bool is_archived_message_skipped;
    // Where the catch-up got to while steps still waited for the store (owned; null: none): stored
    // only once every step is, so that a window killed meanwhile fetches them again.
    char* archive_id_unsaved;

    // Notices above the pages: the disconnection bar and one bar per pending subscription request.
    GtkBox* notices_box;
    GtkInfoBar* disconnect_bar;
    GtkLabel* disconnect_label;
    GtkWidget* reconnect_button;
    // The automatic reconnection, GUI thread only: the attempt the next wait is for (0 again after a
    // log-in), the countdown's timer and when it ends. reconnect_scale multiplies every wait: 1, or
    // TESSEL_RECONNECT_SCALE from the environment (tests shorten the waits with it).
    u32 reconnect_attempt;
    guint reconnect_source;
    s64 reconnect_deadline_us;
    double reconnect_scale;
    // Bare JIDs this window asked for a presence subscription (owned copies).
    u32 subscription_requests_count;
    u32 subscription_requests_max;
    String* subscription_requests;
    GtkTextBuffer* console_buffer;  // the shared console text, shown while the console is open

    // Steps whose write failed: the bar that says so, and the timer that writes them again.
    GtkInfoBar* unsaved_bar;
    GtkLabel* unsaved_label;
    guint pending_retry_source;

    // Actions taken offline, sent in order at the next log-in (null until the account is loaded),
    // and the bar that counts them.
    Outbox* outbox;
    GtkInfoBar* outbox_bar;
    GtkLabel* outbox_label;
    char* undelivered_to;  // whose server last returned a message of ours undelivered this session (g_free)
};
struct AppWindowClass {
    GtkApplicationWindowClass parent_class;
};
GType app_window_get_type();
// Asks for the profile of the account and shows it on the profile page, read-only, once it comes;
// false (nothing sent) when offline.
bool app_window_show_profile(AppWindow* window, String bare_jid);

// The window reads its account and password from config_path (a folder's .tesselrc).
GtkApplicationWindow* app_window_new(App* app, gnutls_certificate_credentials_t credentials, sqlite3* db,
                                     GtkTextBuffer* console_buffer, const char* config_path);
void app_window_goto_login_page(AppWindow* window, const char* bare_jid);
void app_window_goto_registration_page(AppWindow* window);
void app_window_goto_prev_main_page(AppWindow* window);
// The new-procedure page, its title entry focused (Ctrl+N, the header bar's button).
void app_window_show_procedure_creation(AppWindow* window);
// Asks the server for the user's own profile, shown on the profile page when it comes.
void app_window_show_own_profile(AppWindow* window);
// Log Out: the session ends and everything of the account leaves the window (its rows, pages, bars
// and records), back on the login page with the account filled in; a log-in then loads it afresh.
// Refused (false, with a dialog saying why) while steps still wait for the store: they live only in
// this window's memory. State a unit adds for the account must be let go here as well.
bool app_window_log_out(AppWindow* window);

// The widgets of a record (null when it has none yet).
ProcedureView* app_window_get_procedure_view(AppWindow* window, Procedure* procedure);
GtkListBoxRow* app_window_get_procedure_row(AppWindow* window, Procedure* procedure);
// A contact's chat page is built the first time it is asked for (opened), not at log-in: this one
// builds it then, with the contact's whole history; find_ returns it only if it exists already.
ContactChatPage* app_window_get_contact_chat_page(AppWindow* window, Contact* contact);
ContactChatPage* app_window_find_contact_chat_page(AppWindow* window, Contact* contact);
ContactListItem* app_window_get_contact_list_item(AppWindow* window, Contact* contact);

// Account, contacts and session events.
void app_window_load_account(AppWindow* window);
void app_window_add_contact(AppWindow* window, Contact* contact);
// Shows the contact's row again: in the list while in the roster, by its name.
void app_window_update_contact_row(AppWindow* window, Contact* contact);
void app_window_create_new_contact(AppWindow* window, String bare_jid, String status);
void app_window_set_contact_status(AppWindow* window, Contact* contact, String status);
void app_window_add_contact_message(AppWindow* window, Contact* contact, String text);
// Reconnect with the account that logged in last, now (the disconnection bar's button, also while
// the automatic reconnection counts down).
void app_window_reconnect(AppWindow* window);
// Whether the automatic reconnection counts down to its next attempt.
bool app_window_is_reconnect_scheduled(AppWindow* window);
// Remembers that the window asked this account to share its presence, so that the account's own
// request is approved without asking the user.
void app_window_remember_subscription_request(AppWindow* window, String bare_jid);
bool app_window_has_requested_subscription(AppWindow* window, String bare_jid);
// Whether a subscription request from this account is approved without asking the user: only an
// account the user added or accepted (in the roster), or asked in this session.
bool app_window_is_known_account(AppWindow* window, String bare_jid);
// Asks the account to share its presence (a roster entry follows from the server).
void app_window_request_subscription(AppWindow* window, String bare_jid);

// Invitations: a procedure from someone outside the roster with a subscription both ways. Accept
// makes it a procedure, applies every step kept with it in order and asks for a subscription;
// Decline drops them all.
void app_window_accept_invitation(AppWindow* window, Invitation* invitation);
void app_window_decline_invitation(AppWindow* window, Invitation* invitation);
GtkInfoBar* app_window_get_invitation_bar(AppWindow* window, Invitation* invitation);

// A received event, as the session hands it to the window (the record stays the caller's).
void app_window_handle_xmpp_event(AppWindow* window, XMPPEventKind kind, void* record);

// Procedures in the window.
void app_window_add_procedure(AppWindow* window, Procedure* procedure);
// A loaded procedure gets its row at once and its page when first opened (app_window_show_procedure),
// so that logging in to a long history does not build thousands of clause views nobody looks at.
void app_window_add_loaded_procedure(AppWindow* window, Procedure* procedure);
void app_window_show_procedure(AppWindow* window, Procedure* procedure);
void app_window_remove_procedure(AppWindow* window, Procedure* procedure);
void app_window_create_new_procedure(AppWindow* window, String title, String contractor);

// The queue of unsaved steps grew or shrank (the PendingWrites callback): shows or hides the bar and
// runs the retry timer.
void app_window_handle_pending_writes_changed(void* context);
// The offline queue grew or shrank: its bar and the "(not sent)" marks.
void app_window_handle_outbox_changed(void* context);

// A warning above the pages that nothing the window does is saved; the reason, when given, on a second line.
void app_window_set_store_read_only(AppWindow* window, const char* reason);
