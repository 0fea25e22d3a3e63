// The database of a long negotiating history, shared by the load and log-in benchmarks.
#pragma once

#include <string>

#include "base/buffers.h"
#include "model/contacts.h"
#include "model/procedure.h"

struct sqlite3;

struct HistorySize {
    u32 procedures;
    u32 clauses_per_procedure;
    u32 revisions_per_clause;
    u32 decisions_per_revision;
    u32 messages_per_clause;
    u32 contacts;
    u32 messages_per_contact;
};

// Alice's account (alice@DOMAIN, negotiating with bob@DOMAIN) as months of work would leave it, written
// in one transaction with prepared statements into a fresh file whose schema the store made.
void build_history_database(const std::string& path, HistorySize size, const std::string& domain);

// Leaves (status 1) with SQLite's message when a call did not succeed.
void check_sqlite(int result, sqlite3* db, const char* what);

// The records an account holds once loaded: contacts and their messages, procedures, clauses, their
// messages and revisions, and the revisions' decisions.
u64 count_loaded_records(const ContactStack* contacts, const ProceduresStack* procedures);

// The reference of the load: every row of the account's tables read column by column with a bare
// SELECT *, nothing else; the seconds it took, and the rows.
double time_plain_select(const std::string& path, u64* rows);
