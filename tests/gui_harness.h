// Test harness for the window: GTK under Xvfb, the App with its credentials and store in a fresh working
// directory, real AppWindows, and helpers that drive widgets as a user would.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

#include "ui/app_window.h"
#include "ui/clause_chat_page.h"
#include "ui/clause_view.h"
#include "ui/contact_chat_page.h"
#include "ui/contact_list_item.h"
#include "ui/procedure_view.h"

// Starts Xvfb when no display is reachable, makes a fresh temporary working directory and chdirs into
// it (so .tessel.db and .tesselrc land there), initialises GTK, the TLS credentials and the store, and
// registers the App. Runs once per process; later calls return the same App.
App* harness_init();
const std::string& harness_workdir();

// A shown main window of the App, built by app_window_new as an activation would.
AppWindow* harness_new_window();

// Runs the main loop until the condition holds or the deadline (seconds) passes; returns the condition.
bool pump_until(const std::function<bool()>& condition, double seconds = 10);
// Runs whatever is pending now (idle callbacks, redraws), without waiting.
void pump_pending();

// Typing: set the whole text, or insert at the cursor as keystrokes would.
void set_entry_text(GtkWidget* entry, const char* text);
void insert_entry_text(GtkWidget* entry, const char* text);
void set_text_view_text(GtkWidget* view, const char* text);
void insert_text_view_text(GtkWidget* view, const char* text);
std::string get_entry_text(GtkWidget* entry);
std::string get_text_view_text(GtkWidget* view);
// A chat view's conversation without its times, day headings and "New messages" divider: the
// messages alone, one per line, as the user wrote them under their authors' names.
std::string get_chat_text(GtkTextView* view);
std::string get_label_text(GtkWidget* label);

// Clicks a button as a user would: a failure (and no click) when the button is insensitive or hidden.
bool click_button(GtkWidget* button);
// Whether a widget of any widget type is sensitive.
bool is_sensitive(void* widget);
// Delivers a key press (and its release) to the window in-process, with a keyboard device of the
// default seat, as GTK would deliver a real one to the focused window.
void press_key(GtkWidget* window, guint keyval, GdkModifierType state = (GdkModifierType)0);
// The focus change a click into the widget (in) or elsewhere (out) brings: under Xvfb without a window
// manager the window has no X focus, so GTK sends none of its own.
void send_focus_change(GtkWidget* widget, bool in);

// The whole console text (after running what is pending, so that posted lines have arrived).
std::string console_text();
bool console_contains(const std::string& text);
bool wait_console_contains(const std::string& text, double seconds = 10);

// Widgets under a root (internal children included), depth first in child order.
std::vector<GtkWidget*> find_widgets(GtkWidget* root, GType type);
// The first button under root whose label is `label` (mnemonic underscores ignored), or null.
GtkWidget* find_button(GtkWidget* root, const char* label);
// The first GtkLabel under root whose text contains `text`, or null.
GtkWidget* find_label_containing(GtkWidget* root, const char* text);
// The rows of a list box.
int list_rows(GtkListBox* list_box);
// The label of the row selected in a clause view's revision menu, or "(none)".
std::string selected_revision_label(ClauseView* view);
// The clause's editor text, whole: one shown long and collapsed holds its first screens until "Show
// all", which this presses (and presses again after).
std::string whole_editor_text(ClauseView* view);

// Pages of a window, found through its widget tree.
GtkWidget* login_entry(AppWindow* window, int index);  // 0 account, 1 password
GtkWidget* login_button(AppWindow* window);
std::string login_status(AppWindow* window);
GtkWidget* registration_entry(AppWindow* window, int index);  // 0 account, 1 and 2 passwords
std::string registration_status(AppWindow* window);
bool is_main_page_shown(AppWindow* window);
GtkWidget* visible_main_page(AppWindow* window);

// A text of 200 KiB or more, for a message or a revision: `start`, then "Line N" and `rest` for each
// line until the size is reached, then "end".
std::string long_text(const char* start, const char* rest);

// The accounts of tests/with_prosody.sh: "alice" -> "alice@localhost"; a whole JID stays as it is
// (bob@evil.localhost, or alice@a.test of tests/with_federation.sh). And their shared password.
std::string test_jid(const char* user);
std::string test_password();
bool have_test_server();

// Fills the login page with the account, clicks Login and waits for the main page; false on timeout
// or when the page reports a failure.
bool login_window(AppWindow* window, const char* user, double seconds = 20);

// A screenshot of the whole Xvfb screen for a person to look at (imagemagick's import).
void take_screenshot(const char* path);

// The number a COUNT query gives on a store, or -1 when the query fails.
s64 query_count(sqlite3* db, const char* sql);

// Two-window tests: each user's window has a working directory and store of its own.
sqlite3* open_user_db(const std::string& name);
// A new window on that store, logged in as the test account `user`.
AppWindow* open_user_window(const char* user, sqlite3* db);
// Quitting, as the user closes the window: the session ends and the window is destroyed.
void quit_user_window(AppWindow* window);

// The widgets of a window's records (null while the record has none).
ProcedureView* procedure_view_of(AppWindow* window, Procedure* procedure);
ClauseView* clause_view_of(AppWindow* window, Procedure* procedure, Clause* clause);
ClauseChatPage* clause_chat_of(AppWindow* window, Procedure* procedure, Clause* clause);
ContactChatPage* contact_chat_of(AppWindow* window, Contact* contact);
ContactListItem* contact_item_of(AppWindow* window, Contact* contact);
bool is_window_online(AppWindow* window);
// The account the window acts as (the one that logged in last).
std::string window_jid(AppWindow* window);
// Sends one stanza through the window's session, as its widgets do.
u64 send_from_window(AppWindow* window, StanzaKind kind, String to, String text = String{});
// Writes a stanza as it is through the window's session, under its send lock: what a hostile or
// broken peer would send. False when offline or the write failed.
bool send_raw_from_window(AppWindow* window, const std::string& stanza);
// A ping to the server on the window's stream, and its answer awaited: the server has handled
// everything the window sent before (a step sent is then routed: kept offline, archived, or on its
// way), so that a log-in elsewhere doesn't race it.
bool settle_window_stream(AppWindow* window, double seconds = 20);
// Until the window sees the contact's session end (their presence unavailable): the server then
// keeps what is sent to them, instead of routing it to the session as it ends.
bool wait_until_gone(AppWindow* window, const char* bare_jid, double seconds = 20);
// The subscription exchange two users go through to become contacts both ways: a asks b, b's user
// clicks Allow on the request bar, and a's window approves b's request in return. True once each
// roster holds the other with a subscription both ways.
bool make_mutual_contacts(AppWindow* a, AppWindow* b, double seconds = 20);
// The notice bar under the window's notices whose text contains `text`, or null.
GtkInfoBar* find_notice_bar(AppWindow* window, const char* text);

// Screenshots of every shown window of the process (drawn by its widgets, not read from the screen), one PNG
// each, into `dir` (made if missing); returns the files written. A window test does this by itself
// at its first failed assertion, into test-artefacts/SUITE.TEST/ in the folder the test started in
// (ctest's: the build folder; TESSEL_TEST_ARTEFACTS names another), and names the folder in its output.
std::vector<std::string> save_window_screenshots(const std::string& dir);
std::string test_artefacts_dir();

// The message dialogs shown now, as "primary text / secondary text".
std::vector<std::string> shown_dialogs();
// Closes every message dialog as the user would, with its Close button.
void close_dialogs();
