// The local store: the SQLite file and schema, statement runners, loading an account, recording changes.
#pragma once

#include <sqlite3.h>

#include "base/buffers.h"
#include "model/contacts.h"
#include "model/procedure.h"

typedef int (*DBRowCallback)(void* context, int column_count, char** values, char** names);

sqlite3* db_connect(const char* path);
void db_close(sqlite3* db);
bool db_exec(sqlite3* db, const char* sql, DBRowCallback callback, void* context);
bool db_exec_quiet(sqlite3* db, const char* sql, DBRowCallback callback, void* context);
Buffer buffer_append_dbtext(Buffer out, String text);

u64 db_get_account_db_id(sqlite3* db, String bare_jid);
u64 db_insert_account(sqlite3* db, String bare_jid);
void db_load_account(sqlite3* db, u64 account_db_id, ContactStack* contacts, ProceduresStack* procedures);

// Each insert returns true when the row was written (the record's db_id is then set).
bool db_insert_contact(sqlite3* db, Contact* contact);
bool db_insert_contact_message(sqlite3* db, ContactMessage* message);
bool db_insert_clause_message(sqlite3* db, ClauseMessage* message);
bool db_insert_clause_revision_decision(sqlite3* db, ClauseRevisionDecision* decision);
bool db_insert_clause_revision(sqlite3* db, ClauseRevision* revision);
bool db_insert_clause(sqlite3* db, Clause* clause);
bool db_insert_procedure(sqlite3* db, Procedure* procedure);

// The last failure's text on this connection (sqlite3_errmsg).
const char* db_get_last_error(sqlite3* db);

// Each update returns true when it changed its one row.
bool db_update_clause_revision_decision_time_and_status(sqlite3* db, ClauseRevisionDecision* decision);
// Only ever a draft's text: a committed revision's row is never rewritten.
bool db_update_clause_revision_text(sqlite3* db, ClauseRevision* revision);

void db_delete_clause_revision_decision(sqlite3* db, ClauseRevisionDecision* decision);
void db_delete_clause_revision(sqlite3* db, ClauseRevision* revision);
void db_delete_clause_message(sqlite3* db, ClauseMessage* message);
void db_delete_clause(sqlite3* db, Clause* clause);
void db_delete_procedure(sqlite3* db, Procedure* procedure);
