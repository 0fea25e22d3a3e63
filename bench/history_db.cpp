// The database of a long negotiating history, shared by the load and log-in benchmarks.
#include "history_db.h"

#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "store/db.h"

static void check(int result, sqlite3* db, const char* what)
{
    if (result == SQLITE_OK || result == SQLITE_DONE || result == SQLITE_ROW) return;
    fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    exit(1);
}

void build_history_database(const std::string& path, HistorySize s, const std::string& domain)
{
    unlink(path.c_str());
    sqlite3* schema = db_connect(path.c_str());
    if (!schema) {
        fprintf(stderr, "can't make the database %s\n", path.c_str());
        exit(1);
    }
    db_close(schema);

    sqlite3* db = nullptr;
    check(sqlite3_open(path.c_str(), &db), db, "open");
    std::string alice = "alice@" + domain, bob = "bob@" + domain;
    std::string begin = "BEGIN; INSERT INTO accounts VALUES (1, '" + alice + "');";
    check(sqlite3_exec(db, begin.c_str(), nullptr, nullptr, nullptr), db, "begin");
    sqlite3_stmt *contact, *contact_message, *procedure, *clause, *message, *revision, *decision;
    check(sqlite3_prepare_v2(db, "INSERT INTO contacts (account_db_id, bare_jid) VALUES (1, ?);", -1, &contact,
                             nullptr),
          db, "prepare");
    check(sqlite3_prepare_v2(db,
                             "INSERT INTO contact_messages (contact_db_id, time, author, body) VALUES (?, ?, ?, ?);",
                             -1, &contact_message, nullptr),
          db, "prepare");
    std::string insert_procedure = "INSERT INTO procedures (account_db_id, time, initiator, contractor, title) "
                                   "VALUES (1, ?, '" + alice + "', '" + bob + "', ?);";
    check(sqlite3_prepare_v2(db, insert_procedure.c_str(), -1, &procedure, nullptr), db, "prepare");
    std::string insert_clause =
        "INSERT INTO clauses (procedure_db_id, time, initiator, position) VALUES (?, ?, '" + alice + "', ?);";
    check(sqlite3_prepare_v2(db, insert_clause.c_str(), -1, &clause, nullptr), db, "prepare");
    check(sqlite3_prepare_v2(db,
                             "INSERT INTO clause_messages (clause_db_id, time, author, text) VALUES "
                             "(?, ?, ?, 'Could we shorten the notice period to two weeks?');",
                             -1, &message, nullptr),
          db, "prepare");
    check(sqlite3_prepare_v2(db,
                             "INSERT INTO clause_revisions (clause_db_id, time, author, status, text) VALUES "
                             "(?, ?, ?, 'COMMITTED', 'The tenant may end the lease with one month''s notice in "
                             "writing, delivered to the landlord''s address.');",
                             -1, &revision, nullptr),
          db, "prepare");
    check(sqlite3_prepare_v2(db,
                             "INSERT INTO clause_revision_decisions (clause_revision_db_id, time, author, status) "
                             "VALUES (?, ?, ?, ?);",
                             -1, &decision, nullptr),
          db, "prepare");

    s64 time = 1700000000;
    for (u32 c = 0; c < s.contacts; c++) {
        std::string jid = "contact" + std::to_string(c) + "@" + domain;
        sqlite3_bind_text(contact, 1, jid.c_str(), -1, SQLITE_TRANSIENT);
        check(sqlite3_step(contact), db, "contact");
        sqlite3_reset(contact);
        s64 contact_id = sqlite3_last_insert_rowid(db);
        for (u32 m = 0; m < s.messages_per_contact; m++) {
            sqlite3_bind_int64(contact_message, 1, contact_id);
            sqlite3_bind_int64(contact_message, 2, time++);
            sqlite3_bind_text(contact_message, 3, m % 2 ? jid.c_str() : alice.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(contact_message, 4, "See you at the signing on Thursday.", -1, SQLITE_STATIC);
            check(sqlite3_step(contact_message), db, "contact message");
            sqlite3_reset(contact_message);
        }
    }
    for (u32 p = 0; p < s.procedures; p++) {
        std::string title = "Lease agreement " + std::to_string(p);
        sqlite3_bind_int64(procedure, 1, time++);
        sqlite3_bind_text(procedure, 2, title.c_str(), -1, SQLITE_TRANSIENT);
        check(sqlite3_step(procedure), db, "procedure");
        sqlite3_reset(procedure);
        s64 procedure_id = sqlite3_last_insert_rowid(db);
        for (u32 c = 0; c < s.clauses_per_procedure; c++) {
            sqlite3_bind_int64(clause, 1, procedure_id);
            sqlite3_bind_int64(clause, 2, time++);
            sqlite3_bind_int64(clause, 3, c + 1);
            check(sqlite3_step(clause), db, "clause");
            sqlite3_reset(clause);
            s64 clause_id = sqlite3_last_insert_rowid(db);
            for (u32 m = 0; m < s.messages_per_clause; m++) {
                sqlite3_bind_int64(message, 1, clause_id);
                sqlite3_bind_int64(message, 2, time++);
                sqlite3_bind_text(message, 3, m % 2 ? "bob" : "alice", -1, SQLITE_STATIC);
                check(sqlite3_step(message), db, "clause message");
                sqlite3_reset(message);
            }
            for (u32 r = 0; r < s.revisions_per_clause; r++) {
                sqlite3_bind_int64(revision, 1, clause_id);
                sqlite3_bind_int64(revision, 2, time++);
                sqlite3_bind_text(revision, 3, r % 2 ? bob.c_str() : alice.c_str(), -1, SQLITE_TRANSIENT);
                check(sqlite3_step(revision), db, "revision");
                sqlite3_reset(revision);
                s64 revision_id = sqlite3_last_insert_rowid(db);
                for (u32 d = 0; d < s.decisions_per_revision; d++) {
                    sqlite3_bind_int64(decision, 1, revision_id);
                    sqlite3_bind_int64(decision, 2, time++);
                    sqlite3_bind_text(decision, 3, d % 2 ? bob.c_str() : alice.c_str(), -1, SQLITE_TRANSIENT);
                    sqlite3_bind_text(decision, 4, d % 2 ? "DISAGREE" : "AGREE", -1, SQLITE_STATIC);
                    check(sqlite3_step(decision), db, "decision");
                    sqlite3_reset(decision);
                }
            }
        }
    }
    for (sqlite3_stmt* statement : {contact, contact_message, procedure, clause, message, revision, decision})
        sqlite3_finalize(statement);
    check(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr), db, "commit");
    sqlite3_close(db);
}

