// Unread state: what counts as unread in a place (a contact's chat, a procedure, a clause's chat),
// when a place is seen (shown in a focused window), the badges that count it, and where a received
// step goes to be noted.
#pragma once

#include <gtk/gtk.h>

#include "base/buffers.h"
#include "model/contacts.h"
#include "model/procedure.h"
#include "ui/unread_marks.h"

struct AppWindow;

enum PlaceKind : u32 { PLACE_NONE = 0, PLACE_CONTACT = 1, PLACE_PROCEDURE = 2, PLACE_CLAUSE_CHAT = 3 };

// A place of the window: a contact's chat, a procedure's page, or a clause's chat (with its procedure).
struct Place {
    PlaceKind kind;
    Contact* contact;
    Procedure* procedure;
    Clause* clause;
};

u32 count_contact_unread(const Contact* contact);
// A procedure's own steps (committed revisions and decisions) and those of its clause chats.
u32 count_procedure_unread(const Procedure* procedure, String own_jid);
// Everything unread in the window: what the window's title counts (the sum of the counts shown).
u32 count_app_window_unread(AppWindow* window);
// A contact or procedure that is gone leaves the sum.
void forget_unread_record(AppWindow* window, void* record);

// The window's side. Watching starts when the account is loaded (the seen times read from the
// store, the badges shown); from then on the place shown in the focused window is seen whenever it
// changes, and each received step updates the badges, marks its place seen when it is shown, and
// raises a desktop notification while the window is not focused.
void app_window_start_unread(AppWindow* window);
void app_window_mark_shown_place_seen(AppWindow* window);
// Counts every place again and shows the counts (at the load; a received step recounts its own).
void app_window_update_unread(AppWindow* window);
// A received step of the other party, stored and shown in its place. title and body are for the
// notification.
void app_window_note_received_step(AppWindow* window, Place place, const char* title, const char* body);
// Shows the place as the user would open it.
void app_window_open_place(AppWindow* window, Place place);
// The place a notification names ("contact/12", "procedure/3", "clause/7": the record's db_id), and
// back; a place not found is PLACE_NONE.
char* alloc_place_name(Place place);
Place find_place_by_name(AppWindow* window, const char* name);

// What the window calls after it stored and showed a received step: each names the step's place to
// app_window_note_received_step with the notification's words.
void note_received_contact_message(AppWindow* window, Contact* contact, ContactMessage* message);
void note_received_clause_message(AppWindow* window, Procedure* procedure, Clause* clause, ClauseMessage* message);
void note_received_revision(AppWindow* window, Procedure* procedure, ClauseRevision* revision);
void note_received_decision(AppWindow* window, Procedure* procedure, ClauseRevisionDecision* decision);

// Connects the unread state to the window's signals (the account loaded and shown, each received
// step, a record removed).
void attach_unread(AppWindow* window);
