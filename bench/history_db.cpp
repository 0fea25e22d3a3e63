// The database of a long negotiating history, shared by the load and log-in benchmarks.
#include "history_db.h"

#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "bench_support.h"
#include "store/db.h"

// Fills a SQLite file with a made-up negotiation history, counts the same records once a model has
// loaded them, and times a bare read of the tables as a yardstick. The builder lets the store
// create the schema, then opens its own connection and inserts parents before children, since each
// child row needs the id its parent's insert returned. SQLite results that pass through the shared
// check end the process on failure, so callers carry no error paths.
void check_sqlite(int result, sqlite3* db, const char* what)
{
    // A successful sqlite3_step answers SQLITE_DONE or SQLITE_ROW rather than SQLITE_OK, so all
    // three pass and one check serves open, prepare, exec and step.
    if (result == SQLITE_OK || result == SQLITE_DONE || result == SQLITE_ROW) return;
    fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    exit(1);
}

// The account itself is not counted. One contact with 5 messages and one procedure of 2 clauses,
// each with 4 messages and 3 revisions of 2 decisions, gives 2 + 5 + 2 + 2 * (4 + 3) + 2 * 3 * 2 =
// 35.
u64 count_loaded_records(const ContactStack* contacts, const ProceduresStack* procedures)
{
    u64 count = contacts->count + procedures->count;
    for (u32 i = 0; i < contacts->count; i++) count += contacts->contacts[i]->messages_count;
    for (u32 i = 0; i < procedures->count; i++) {
        Procedure* procedure = procedures->procedures[i];
        count += procedure->clauses_count;
        for (u32 j = 0; j < procedure->clauses_count; j++) {
            Clause* clause = procedure->clauses[j];
            count += clause->messages_count + clause->revisions_count;
            for (u32 k = 0; k < clause->revisions_count; k++) count += clause->revisions[k]->decisions_count;
        }
    }
    return count;
}

// The caller owns the statement and must finalize it before closing the connection.
static sqlite3_stmt* prepare(sqlite3* db, const std::string& sql)
{
    sqlite3_stmt* statement = nullptr;
    check_sqlite(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), db, "prepare");
    return statement;
}

// Runs the insert with the values bound, makes the statement ready for the next, and returns the id of
// the new row.
static s64 insert(sqlite3* db, sqlite3_stmt* statement, const char* what)
{
    check_sqlite(sqlite3_step(statement), db, what);
    // Reset keeps the bound values, so callers bind every parameter again before the next insert.
    sqlite3_reset(statement);
    return sqlite3_last_insert_rowid(db);
}

void build_history_database(const std::string& path, HistorySize s, const std::string& domain)
{
    // The result is ignored because a missing file is the normal first run; an old file would
    // otherwise keep its rows.
    unlink(path.c_str());
    sqlite3* schema = db_connect(path.c_str());
    if (!schema) {
        fprintf(stderr, "can't make the database %s\n", path.c_str());
        exit(1);
    }
    db_close(schema);

    sqlite3* db = nullptr;
    check_sqlite(sqlite3_open(path.c_str(), &db), db, "open");
    std::string alice = "alice@" + domain, bob = "bob@" + domain;
    // The account gets the fixed id 1, which the contact and procedure inserts below name as their
    // owner. The transaction opened here stays open until the COMMIT at the end, which spares a
    // commit per row.
    std::string begin = "BEGIN; INSERT INTO accounts VALUES (1, '" + alice + "');";
    check_sqlite(sqlite3_exec(db, begin.c_str(), nullptr, nullptr, nullptr), db, "begin");
    sqlite3_stmt* contact = prepare(db, "INSERT INTO contacts (account_db_id, bare_jid) VALUES (1, ?);");
    sqlite3_stmt* contact_message =
        prepare(db, "INSERT INTO contact_messages (contact_db_id, time, author, body) VALUES (?, ?, ?, ?);");
    sqlite3_stmt* procedure = prepare(db, "INSERT INTO procedures (account_db_id, time, initiator, contractor, "
                                          "title) VALUES (1, ?, '" + alice + "', '" + bob + "', ?);");
    sqlite3_stmt* clause = prepare(
        db, "INSERT INTO clauses (procedure_db_id, time, initiator, position) VALUES (?, ?, '" + alice + "', ?);");
    sqlite3_stmt* message = prepare(db, "INSERT INTO clause_messages (clause_db_id, time, author, text) VALUES "
                                        "(?, ?, ?, 'Could we shorten the notice period to two weeks?');");
    // The doubled quotes are SQL's escape: the stored text reads "one month's" and "landlord's".
    sqlite3_stmt* revision =
        prepare(db, "INSERT INTO clause_revisions (clause_db_id, time, author, status, text) VALUES "
                    "(?, ?, ?, 'COMMITTED', 'The tenant may end the lease with one month''s notice in "
                    "writing, delivered to the landlord''s address.');");
    sqlite3_stmt* decision = prepare(db, "INSERT INTO clause_revision_decisions (clause_revision_db_id, time, "
                                         "author, status) VALUES (?, ?, ?, ?);");

    // One counter stamps every timed row and grows by one each time, so no two share a time. With
    // 2 contacts of 3 messages, those take 1700000000 to 1700000005 and the first procedure gets
    // 1700000006.
    s64 time = 1700000000;
    for (u32 c = 0; c < s.contacts; c++) {
        std::string jid = "contact" + std::to_string(c) + "@" + domain;
        // SQLITE_TRANSIENT makes SQLite copy the string, which dies with this loop pass; the
        // literals bound as SQLITE_STATIC outlive the statement and need no copy.
        sqlite3_bind_text(contact, 1, jid.c_str(), -1, SQLITE_TRANSIENT);
        s64 contact_id = insert(db, contact, "contact");
        for (u32 m = 0; m < s.messages_per_contact; m++) {
            sqlite3_bind_int64(contact_message, 1, contact_id);
            sqlite3_bind_int64(contact_message, 2, time++);
            sqlite3_bind_text(contact_message, 3, m % 2 ? jid.c_str() : alice.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(contact_message, 4, "See you at the signing on Thursday.", -1, SQLITE_STATIC);
            insert(db, contact_message, "contact message");
        }
    }
    for (u32 p = 0; p < s.procedures; p++) {
        std::string title = "Lease agreement " + std::to_string(p);
        sqlite3_bind_int64(procedure, 1, time++);
        sqlite3_bind_text(procedure, 2, title.c_str(), -1, SQLITE_TRANSIENT);
        s64 procedure_id = insert(db, procedure, "procedure");
        for (u32 c = 0; c < s.clauses_per_procedure; c++) {
            sqlite3_bind_int64(clause, 1, procedure_id);
            sqlite3_bind_int64(clause, 2, time++);
            // Positions count from 1 within each procedure.
            sqlite3_bind_int64(clause, 3, c + 1);
            s64 clause_id = insert(db, clause, "clause");
            for (u32 m = 0; m < s.messages_per_clause; m++) {
                sqlite3_bind_int64(message, 1, clause_id);
                sqlite3_bind_int64(message, 2, time++);
                // Clause messages carry the short name as author, unlike contact messages,
                // revisions and decisions, which carry the full address.
                sqlite3_bind_text(message, 3, m % 2 ? "bob" : "alice", -1, SQLITE_STATIC);
                insert(db, message, "clause message");
            }
            for (u32 r = 0; r < s.revisions_per_clause; r++) {
                sqlite3_bind_int64(revision, 1, clause_id);
                sqlite3_bind_int64(revision, 2, time++);
                sqlite3_bind_text(revision, 3, r % 2 ? bob.c_str() : alice.c_str(), -1, SQLITE_TRANSIENT);
                s64 revision_id = insert(db, revision, "revision");
                for (u32 d = 0; d < s.decisions_per_revision; d++) {
                    sqlite3_bind_int64(decision, 1, revision_id);
                    sqlite3_bind_int64(decision, 2, time++);
                    sqlite3_bind_text(decision, 3, d % 2 ? bob.c_str() : alice.c_str(), -1, SQLITE_TRANSIENT);
                    // Even decisions are Alice's AGREE and odd ones Bob's DISAGREE, so two per
                    // revision leave one of each.
                    sqlite3_bind_text(decision, 4, d % 2 ? "DISAGREE" : "AGREE", -1, SQLITE_STATIC);
                    insert(db, decision, "decision");
                }
            }
        }
    }
    // sqlite3_close refuses a connection that still has unfinalized statements.
    for (sqlite3_stmt* statement : {contact, contact_message, procedure, clause, message, revision, decision})
        sqlite3_finalize(statement);
    // An exit before this point leaves the schema in the file but none of the rows.
    check_sqlite(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr), db, "commit");
    sqlite3_close(db);
}


// These are the tables whose rows count_loaded_records counts as records, so keep the two in step;
// accounts is left out of both.
static const char* const TABLES[] = {"contacts", "contact_messages", "procedures", "clauses", "clause_messages",
                                     "clause_revisions", "clause_revision_decisions"};

double time_plain_select(const std::string& path, u64* rows)
{
    sqlite3* db = nullptr;
    check_sqlite(sqlite3_open(path.c_str(), &db), db, "open");
    // The clock starts after the open and stops before the close, so preparing each SELECT is part
    // of the figure.
    double start = now_seconds();
    u64 bytes = 0;
    *rows = 0;
    for (const char* table : TABLES) {
        std::string sql = std::string("SELECT * FROM ") + table + ";";
        sqlite3_stmt* statement = nullptr;
        check_sqlite(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), db, "prepare");
        while (sqlite3_step(statement) == SQLITE_ROW) {
            for (int i = 0; i < sqlite3_column_count(statement); i++) {
                // Asking for text converts integers too, and that work is timed. The call comes
                // before sqlite3_column_bytes so that the size is that of the text form; an SQL
                // NULL gives a null pointer and adds nothing.
                const unsigned char* value = sqlite3_column_text(statement, i);
                if (value) bytes += (u64)sqlite3_column_bytes(statement, i);
            }
            (*rows)++;
        }
        sqlite3_finalize(statement);
    }
    double seconds = now_seconds() - start;
    sqlite3_close(db);
    if (bytes == 0) fprintf(stderr, "no data read\n");
    return seconds;
}
