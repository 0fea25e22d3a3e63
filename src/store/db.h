// The local store: opening the SQLite file, statement runners, loading an account, recording changes.
#pragma once

#include <sqlite3.h>

#include "base/buffers.h"
#include "model/contacts.h"
#include "model/invitation.h"
#include "model/procedure.h"
#include "store/db_statement.h"

// What opening the file gave: the connection, or null and the reason (an allocated message for the
// user, or null on success). A read-only file opens read-only: every write then fails.
struct DBOpen {
    sqlite3* db;
    bool is_read_only;
    char* error;
};

// Opens the file in WAL mode (creating it when missing) and brings it to this version's schema. A
// lock held by another program is waited for up to 5 s; a file of a newer version, or a read-only
// one that needs an upgrade, is refused untouched.
DBOpen db_open(const char* path);
// Frees the error only; the connection is the caller's, for db_close.
void dealloc_db_open(DBOpen open);
// db_open for tests and tools: the connection, or null after an "Error: " console line.
sqlite3* db_connect(const char* path);
void db_close(sqlite3* db);
bool db_is_read_only(sqlite3* db);
Buffer buffer_append_dbtext(Buffer out, String text);

u64 db_get_account_db_id(sqlite3* db, String bare_jid);
// The new account's id, or 0 when the row was not written (see db_get_last_error).
u64 db_insert_account(sqlite3* db, String bare_jid);
void db_load_account(sqlite3* db, u64 account_db_id, ContactStack* contacts, ProceduresStack* procedures);

// Every write returns true only when its row was written; an insert then sets the record's db_id.
// On false, db_get_last_error says why (a UNIQUE violation, a read-only file, a lock, a row gone).
bool db_insert_contact(sqlite3* db, Contact* contact);
bool db_insert_contact_message(sqlite3* db, ContactMessage* message);
bool db_insert_clause_message(sqlite3* db, ClauseMessage* message);
bool db_insert_clause_revision_decision(sqlite3* db, ClauseRevisionDecision* decision);
bool db_insert_clause_revision(sqlite3* db, ClauseRevision* revision);
bool db_insert_clause(sqlite3* db, Clause* clause);
bool db_insert_procedure(sqlite3* db, Procedure* procedure);

bool db_update_clause_revision_decision_time_and_status(sqlite3* db, ClauseRevisionDecision* decision);
// Only ever a draft's text: a committed revision's row is never rewritten.
bool db_update_clause_revision_text(sqlite3* db, ClauseRevision* revision);
// Writes the contact's subscription, name and is_in_roster.
bool db_update_contact_roster(sqlite3* db, Contact* contact);

// A record goes with its loaded children, all or none; a child row already gone is no failure.
bool db_delete_clause_revision_decision(sqlite3* db, ClauseRevisionDecision* decision);
bool db_delete_clause_revision(sqlite3* db, ClauseRevision* revision);
bool db_delete_clause_message(sqlite3* db, ClauseMessage* message);
bool db_delete_clause(sqlite3* db, Clause* clause);
bool db_delete_procedure(sqlite3* db, Procedure* procedure);

// Inserts the invitation with the steps it holds (sets db_id); one step at its position; all of an
// account's invitations with their steps in order; an invitation with its steps.
bool db_insert_invitation(sqlite3* db, Invitation* invitation);
bool db_insert_invitation_step(sqlite3* db, Invitation* invitation, u32 index);
void db_load_invitations(sqlite3* db, u64 account_db_id, InvitationStack* invitations);
bool db_delete_invitation(sqlite3* db, Invitation* invitation);

// Where the catch-up from the server's archive (XEP-0313) left off: the id of the last archived
// message taken, or null (allocated: free with dealloc_cstr) when none was stored yet.
char* db_load_last_archive_id(sqlite3* db, u64 account_db_id);
bool db_save_last_archive_id(sqlite3* db, u64 account_db_id, String archive_id);

// ---- The offline queue ----
// One action taken offline, as its row stores it: what it is (the queue's kind), the recipient and
// text of a chat message or a contact request, or the stored record of a negotiation step.
struct OutboxRow {
    u64 db_id;
    u32 kind;
    String to;
    String text;
    u64 record_db_id;
    s64 created_time;
};
// Sets the row's db_id when written. The account's rows in the order they were queued, handed one
// by one to the callback (its strings valid during the call only).
bool db_insert_outbox_item(sqlite3* db, u64 account_db_id, OutboxRow* row);
void db_load_outbox(sqlite3* db, u64 account_db_id, void (*take)(void* context, OutboxRow row), void* context);
bool db_delete_outbox_item(sqlite3* db, u64 db_id);
