// When each place (a contact's chat, a procedure, a clause's chat) was last seen: the times loaded
// into an account's records, and each one written when it changes.
#pragma once

#include <sqlite3.h>

#include "model/contacts.h"
#include "model/procedure.h"

// Sets the seen times of the loaded records from their rows, matched by db_id (a record without a
// row keeps 0, never seen).
void db_load_last_seen_times(sqlite3* db, u64 account_db_id, ContactStack* contacts, ProceduresStack* procedures);

// Each writes the record's seen time to its row; false (db_get_last_error says why) when the row
// was not written.
bool db_update_contact_last_seen_time(sqlite3* db, Contact* contact);
bool db_update_procedure_last_seen_time(sqlite3* db, Procedure* procedure);
bool db_update_clause_chat_last_seen_time(sqlite3* db, Clause* clause);
