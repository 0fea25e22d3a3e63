// The window's side of the Contacts tab: adding, renaming and removing contacts through the roster
// (RFC 6121 §2.3, §2.5), the contact menu's actions, and the server's answers to those requests.
#pragma once

#include <gtk/gtk.h>

#include "app/outbox.h"
#include "xmpp/xmpp_connection.h"

struct AppWindow;
struct ContactsToolbar;

// The window's actions "win.show-profile", "win.rename-contact" and "win.remove-contact", each with a
// bare JID as its string parameter: the contact menu uses them, and any page may (a procedure's party).
// Also connects the toolbar's signals, the window's answers ("iq-error", "iq-result") and its
// offline queue ("outbox-changed", "send-queued-roster-change") to the tab.
void install_contact_actions(AppWindow* window);

// The toolbar's signals.
void app_window_contacts_toolbar_add_contact_handle(ContactsToolbar* toolbar, const char* bare_jid, const char* name,
                                                    AppWindow* window);
void app_window_contacts_toolbar_rename_contact_handle(ContactsToolbar* toolbar, const char* bare_jid,
                                                       const char* name, AppWindow* window);

// The answers to the roster requests the tab sent: true when the id was one of them. An error is
// shown in words in the tab; the list itself follows the server's roster pushes.
bool receive_contact_request_error(AppWindow* window, XMPPIQErrorSignal* error);
bool receive_contact_request_result(AppWindow* window, XMPPIQResultSignal* result);

// Offline, an add, rename or remove waits in the offline queue (its contact shown at once, marked
// "(not sent)"); the queue sends it through this once back ("send-queued-roster-change"), and a
// refusal then is shown as online.
OutboxSendResult send_queued_contact_change(AppWindow* window, const OutboxItem* item);
// Marks each contact whose change still waits in the queue ("outbox-changed").
void show_queued_contact_changes(AppWindow* window);
