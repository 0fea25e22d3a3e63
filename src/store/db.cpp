// The local store: the SQLite file and schema, statement runners, loading an account, recording changes.
#include "store/db.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/tessel.h"

// A broken precondition of a caller; nothing a peer or the file holds reaches these.
static void check_precondition(bool holds, const char* what)
{
    if (holds) return;
    fprintf(stderr, "Programming error: %s\n", what);
    abort();
}

// ---- Statement text -----------------------------------------------------------------------------

Buffer buffer_append_dbtext(Buffer out, String text)
{
    for (u64 i = 0; i < text.size; i++) {
        char c = text.data[i];
        if (c == '\'') {
            // An escape is never split: both quotes or none.
            if (out.size < 2) break;
            out.data[0] = '\'';
            out.data[1] = '\'';
            out = Buffer{out.data + 2, out.size - 2};
        } else {
            if (out.size < 1) break;
            out.data[0] = c;
            out = Buffer{out.data + 1, out.size - 1};
        }
    }
    return out;
}

// Builds a whole statement on the heap, sized from its parts before anything is written, so that it
// is never cut. The format knows %lu (u64 row id or position), %ld (s64 time), %s (a fixed word such
// as a status, written as is) and %q (a String value, escaped; the format holds its quotes).
static char* alloc_statement(const char* format, ...)
{
    u64 size = strlen(format) + 1;
    va_list args;
    va_start(args, format);
    for (const char* p = format; *p; p++) {
        if (p[0] != '%') continue;
        if (p[1] == 'l' && (p[2] == 'u' || p[2] == 'd')) {
            if (p[2] == 'u') (void)va_arg(args, u64);
            else (void)va_arg(args, s64);
            size += 20;
            p += 2;
        } else if (p[1] == 's') {
            size += strlen(va_arg(args, const char*));
            p++;
        } else if (p[1] == 'q') {
            size += 2 * va_arg(args, String).size;
            p++;
        }
    }
    va_end(args);

    Buffer block = alloc(size);
    Buffer rest = block;
    va_start(args, format);
    for (const char* p = format; *p; p++) {
        if (p[0] == '%' && p[1] == 'l' && p[2] == 'u') {
            rest = buffer_append_u64(rest, va_arg(args, u64));
            p += 2;
        } else if (p[0] == '%' && p[1] == 'l' && p[2] == 'd') {
            rest = buffer_append_s64(rest, va_arg(args, s64));
            p += 2;
        } else if (p[0] == '%' && p[1] == 's') {
            rest = buffer_append_cstr(rest, va_arg(args, const char*));
            p++;
        } else if (p[0] == '%' && p[1] == 'q') {
            rest = buffer_append_dbtext(rest, va_arg(args, String));
            p++;
        } else {
            rest = buffer_append_char(rest, *p);
        }
    }
    va_end(args);
    check_precondition(rest.size >= 1, "alloc_statement: statement outgrew its size");
    rest.data[0] = 0;
    return block.data;
}

static void dealloc_statement(char* sql)
{
    free(sql);
}

// ---- Running statements -------------------------------------------------------------------------

bool db_exec_quiet(sqlite3* db, const char* sql, DBRowCallback callback, void* context)
{
    char* error_msg = nullptr;
    int result = sqlite3_exec(db, sql, callback, context, &error_msg);
    if (error_msg) {
        console_dump(sql);
        console_dump(error_msg);
        sqlite3_free(error_msg);
    } else if (result != SQLITE_OK) {
        // Some failures (out of memory) come without a message of their own.
        const char* error_msg = sqlite3_errmsg(db);
        console_dump(sql);
        console_dump(error_msg);
    }
    return result == SQLITE_OK;
}

bool db_exec(sqlite3* db, const char* sql, DBRowCallback callback, void* context)
{
    console_dump(sql);
    return db_exec_quiet(db, sql, callback, context);
}

// ---- Opening and closing ------------------------------------------------------------------------

static const char SCHEMA_SQL[] =
    "CREATE TABLE IF NOT EXISTS app_info (db_version INTEGER, app_name TEXT, app_version TEXT);"
    "CREATE TABLE IF NOT EXISTS accounts (db_id INTEGER PRIMARY KEY, bare_jid TEXT);"
    "CREATE TABLE IF NOT EXISTS contacts (db_id INTEGER PRIMARY KEY, account_db_id INTEGER, bare_jid TEXT);"
    "CREATE TABLE IF NOT EXISTS contact_messages (db_id INTEGER PRIMARY KEY, contact_db_id INTEGER, "
    "time INTEGER, author TEXT, body TEXT);"
    "CREATE TABLE IF NOT EXISTS procedures (db_id INTEGER PRIMARY KEY, account_db_id INTEGER, time INTEGER, "
    "initiator TEXT, contractor TEXT, title TEXT, finished_time INTEGER, updated_time INTEGER, "
    "last_seen_time INTEGER);"
    "CREATE TABLE IF NOT EXISTS clauses (db_id INTEGER PRIMARY KEY, procedure_db_id INTEGER, time INTEGER, "
    "initiator TEXT, position INTEGER);"
    "CREATE TABLE IF NOT EXISTS clause_messages (db_id INTEGER PRIMARY KEY, clause_db_id INTEGER, "
    "time INTEGER, author TEXT, text TEXT);"
    "CREATE TABLE IF NOT EXISTS clause_revisions (db_id INTEGER PRIMARY KEY, clause_db_id INTEGER, "
    "time INTEGER, author TEXT, status TEXT, text TEXT);"
    "CREATE TABLE IF NOT EXISTS clause_revision_decisions (db_id INTEGER PRIMARY KEY, "
    "clause_revision_db_id INTEGER, time INTEGER, author TEXT, status TEXT);";

// The parent-id indexes keep each child query of the load from scanning its whole table. Files
// written without them gain them on the next open; older copies of the program ignore them.
static const char SCHEMA_INDEXES_SQL[] =
    "CREATE INDEX IF NOT EXISTS contacts_account_db_id ON contacts (account_db_id);"
    "CREATE INDEX IF NOT EXISTS contact_messages_contact_db_id ON contact_messages (contact_db_id);"
    "CREATE INDEX IF NOT EXISTS procedures_account_db_id ON procedures (account_db_id);"
    "CREATE INDEX IF NOT EXISTS clauses_procedure_db_id ON clauses (procedure_db_id);"
    "CREATE INDEX IF NOT EXISTS clause_messages_clause_db_id ON clause_messages (clause_db_id);"
    "CREATE INDEX IF NOT EXISTS clause_revisions_clause_db_id ON clause_revisions (clause_db_id);"
    "CREATE INDEX IF NOT EXISTS clause_revision_decisions_clause_revision_db_id "
    "ON clause_revision_decisions (clause_revision_db_id);";

static int db_get_version(void* context, int column_count, char** values, char** names)
{
    u64* version = (u64*)context;
    if (column_count >= 1 && strcmp(names[0], "db_version") == 0 && values[0]) {
        *version = cstr_dec_to_u64(values[0]);
    }
    return 0;
}

sqlite3* db_connect(const char* path)
{
    if (sqlite3_threadsafe() == 0) {
        console_log("Error: The SQLite library was built without thread safety.\n");
        return nullptr;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open(path, &db) != SQLITE_OK) {
        _console_put(STRING_LITERAL("sqlite3_errmsg (db)"), sqlite3_errmsg(db));
        sqlite3_close(db);
        return nullptr;
    }
    if (!db_exec_quiet(db, SCHEMA_SQL, nullptr, nullptr)) {
        sqlite3_close(db);
        return nullptr;
    }
    // The indexes only speed loading up: a file that cannot gain them now (locked by another
    // process, read-only, a full disk) is still used as it is, like any file whose tables exist.
    if (!db_exec_quiet(db, SCHEMA_INDEXES_SQL, nullptr, nullptr)) {
        console_log("Warning: Couldn't create the indexes of the local database; loading may be slow.\n");
    }
    u64 version = 0;
    db_exec(db, "SELECT db_version FROM app_info;", db_get_version, &version);
    if (version == 0) db_exec(db, "INSERT INTO app_info VALUES (1, 'Tessel', '0.1');", nullptr, nullptr);
    return db;
}

void db_close(sqlite3* db)
{
    s32 close_error = sqlite3_close(db);
    if (close_error != SQLITE_OK) console_dump(close_error);
}

// ---- Account row --------------------------------------------------------------------------------

static int _db_get_account_db_id(void* context, int column_count, char** values, char** names)
{
    u64* account_db_id = (u64*)context;
    for (int i = 0; i < column_count; i++) {
        console_log("%s: '%s', ", names[i], values[i]);
        if (strcmp(names[i], "db_id") == 0 && values[i]) *account_db_id = cstr_dec_to_u64(values[i]);
    }
    return 0;
}

u64 db_get_account_db_id(sqlite3* db, String bare_jid)
{
    check_precondition(db != nullptr, "db_get_account_db_id: no database");
    u64 account_db_id = 0;
    char* sql = alloc_statement("SELECT db_id FROM accounts WHERE bare_jid = '%q';", bare_jid);
    db_exec(db, sql, _db_get_account_db_id, &account_db_id);
    dealloc_statement(sql);
    return account_db_id;
}

u64 db_insert_account(sqlite3* db, String bare_jid)
{
    check_precondition(db != nullptr, "db_insert_account: no database");
    char* sql = alloc_statement("INSERT INTO accounts (bare_jid) VALUES ('%q');", bare_jid);
    bool ok = db_exec(db, sql, nullptr, nullptr);
    dealloc_statement(sql);
    return ok ? (u64)sqlite3_last_insert_rowid(db) : 0;
}

// ---- Loading rows -------------------------------------------------------------------------------

// One row handed to a loader by sqlite3_exec.
struct Row {
    int column_count;
    char** values;
    char** names;
};

// Writes one loaded row as "{name: 'value', ...}" on a single console line, sized in one pass.
static void echo_row(Row row)
{
    static const char null_text[] = "(null)";
    u64 size = 3;  // "{" and "}\n"
    for (int i = 0; i < row.column_count; i++) {
        size += strlen(row.names[i]) + (row.values[i] ? strlen(row.values[i]) : sizeof(null_text) - 1) + 6;
    }
    Buffer block = alloc(size);
    Buffer rest = buffer_append_char(block, '{');
    for (int i = 0; i < row.column_count; i++) {
        rest = buffer_append_cstr(rest, row.names[i]);
        rest = buffer_append_cstr(rest, ": '");
        rest = buffer_append_cstr(rest, row.values[i] ? row.values[i] : null_text);
        rest = buffer_append_cstr(rest, "', ");
    }
    rest = buffer_append_cstr(rest, "}\n");
    _console_put(buffer_written(block, rest));
}

// The value of a named column of the row, or null when the column is absent or NULL.
static const char* row_text(Row row, const char* name)
{
    for (int i = 0; i < row.column_count; i++) {
        if (strcmp(row.names[i], name) == 0) return row.values[i];
    }
    return nullptr;
}

static u64 row_u64(Row row, const char* name)
{
    return cstr_dec_to_u64(row_text(row, name));
}

static s64 row_s64(Row row, const char* name)
{
    return cstr_dec_to_s64(row_text(row, name));
}

static String row_string(Row row, const char* name)
{
    return to_string(row_text(row, name));
}

// One column a loader requires, with whether it is a row id (or position) that must not be 0.
struct RequiredColumn {
    const char* name;
    bool is_nonzero_id;
};

// Makes the record of a checked row and adds it to its parent (a stack, a procedure, a clause, ...).
typedef void (*RowLoader)(void* parent, Row row);

static const u32 MAX_REQUIRED_COLUMNS = 6;

// Everything loading one table's rows of one parent takes. The parent's id goes between the query's
// two parts; the required columns end at the first without a name.
struct TableLoader {
    const char* table;
    const char* query;       // up to the parent's id
    const char* query_tail;  // after it
    RowLoader load;
    RequiredColumn required[MAX_REQUIRED_COLUMNS];
};

// Echoes the row, then checks that every required column is present (and, for ids, not 0). On a
// failed check writes the skip warning and returns false.
static bool check_row(const TableLoader* loader, Row row)
{
    echo_row(row);
    const char* db_id = row_text(row, "db_id");
    for (u32 i = 0; i < MAX_REQUIRED_COLUMNS && loader->required[i].name; i++) {
        const RequiredColumn* column = &loader->required[i];
        const char* value = row_text(row, column->name);
        if (!value) {
            console_log("Warning: Skipping %s row with db_id = %s: %s is missing.\n", loader->table, db_id,
                        column->name);
            return false;
        }
        if (column->is_nonzero_id && cstr_dec_to_u64(value) == 0) {
            console_log("Warning: Skipping %s row with db_id = %s: %s is 0.\n", loader->table, db_id, column->name);
            return false;
        }
    }
    return true;
}

struct LoadContext {
    const TableLoader* loader;
    void* parent;
};

static int load_row(void* context, int column_count, char** values, char** names)
{
    LoadContext* load = (LoadContext*)context;
    Row row = {column_count, values, names};
    if (check_row(load->loader, row)) load->loader->load(load->parent, row);
    return 0;
}

// Runs the loader's query for one parent and loads every good row into it; a bad row is skipped
// with its warning, and a failed query keeps the rows read before it failed.
static void load_rows(sqlite3* db, const TableLoader* loader, u64 parent_db_id, void* parent)
{
    // The queries carry one row id each, so a stack buffer always holds them.
    char block[256];
    Buffer rest = buffer_append_cstr(Buffer{block, sizeof(block)}, loader->query);
    rest = buffer_append_u64(rest, parent_db_id);
    rest = buffer_append_cstr(rest, loader->query_tail);
    check_precondition(rest.size >= 1, "load_rows: statement outgrew its buffer");
    rest.data[0] = 0;
    LoadContext load = {loader, parent};
    db_exec(db, block, load_row, &load);
}

// The row loaders of the tables below. A record that its add refuses (out of memory) is freed here;
// the add has said so on the console.
static void load_contact(void* parent, Row row)
{
    Contact* contact = alloc_contact(row_u64(row, "db_id"), row_u64(row, "account_db_id"),
                                     row_string(row, "bare_jid"), STRING_LITERAL("unavailable"));
    if (!contact_stack_push((ContactStack*)parent, contact)) dealloc_contact(contact);
}

static void load_contact_message(void* parent, Row row)
{
    ContactMessage* message = alloc_contact_message(row_u64(row, "db_id"), row_u64(row, "contact_db_id"),
                                                    row_s64(row, "time"), row_string(row, "author"),
                                                    row_string(row, "body"));
    if (!contact_add_message((Contact*)parent, message)) dealloc_contact_message(message);
}

static void load_procedure(void* parent, Row row)
{
    Procedure* procedure =
        alloc_procedure(row_u64(row, "db_id"), row_u64(row, "account_db_id"), row_s64(row, "time"),
                        row_string(row, "title"), row_string(row, "initiator"), row_string(row, "contractor"));
    if (!procedures_stack_add_procedure((ProceduresStack*)parent, procedure)) dealloc_procedure(procedure);
}

static void load_clause(void* parent, Row row)
{
    Clause* clause = alloc_clause(row_u64(row, "db_id"), row_u64(row, "procedure_db_id"), row_s64(row, "time"),
                                  row_string(row, "initiator"), row_u64(row, "position"));
    if (!procedure_add_clause((Procedure*)parent, clause)) dealloc_clause(clause);
}

static void load_clause_message(void* parent, Row row)
{
    ClauseMessage* message = alloc_clause_message(row_u64(row, "db_id"), row_u64(row, "clause_db_id"),
                                                  row_s64(row, "time"), row_string(row, "author"),
                                                  row_string(row, "text"));
    if (!clause_add_message((Clause*)parent, message)) dealloc_clause_message(message);
}

// The first draft of a clause is its draft; a committed revision joins the clause's list.
static void load_clause_revision(void* parent, Row row)
{
    Clause* clause = (Clause*)parent;
    const char* db_id = row_text(row, "db_id");
    RevisionStatus status = cstr_to_revision_status(row_text(row, "status"));
    if (status == REVISION_INVALID) {
        console_log("Warning: Skipping clause_revisions row with db_id = %s: status is neither COMMITTED nor DRAFT.\n",
                    db_id);
        return;
    }
    if (status == REVISION_DRAFT && clause->draft) {
        console_log("Warning: Skipping clause_revisions row with db_id = %s: the clause already has a draft.\n",
                    db_id);
        return;
    }
    ClauseRevision* revision = alloc_clause_revision(row_u64(row, "db_id"), row_u64(row, "clause_db_id"),
                                                     row_s64(row, "time"), row_string(row, "author"), status,
                                                     row_string(row, "text"));
    if (status == REVISION_DRAFT) clause->draft = revision;
    else if (!clause_add_revision(clause, revision)) dealloc_clause_revision(revision);
}

static void load_clause_revision_decision(void* parent, Row row)
{
    DecisionStatus status = cstr_to_decision_status(row_text(row, "status"));
    if (status == DECISION_INVALID) {
        console_log("Warning: Skipping clause_revision_decisions row with db_id = %s: status is neither AGREE "
                    "nor DISAGREE.\n",
                    row_text(row, "db_id"));
        return;
    }
    ClauseRevisionDecision* decision =
        alloc_clause_revision_decision(row_u64(row, "db_id"), row_u64(row, "clause_revision_db_id"),
                                       row_s64(row, "time"), row_string(row, "author"), status);
    ClauseRevision* revision = (ClauseRevision*)parent;
    if (!clause_revision_add_decision(revision, decision)) dealloc_clause_revision_decision(decision);
}

// The tables of an account, in the order db_load_account reads them.
static const TableLoader CONTACTS = {
    "contacts", "SELECT * FROM contacts WHERE account_db_id = ", ";", load_contact,
    {{"db_id", true}, {"account_db_id", true}, {"bare_jid", false}}};

static const TableLoader CONTACT_MESSAGES = {
    "contact_messages", "SELECT * FROM contact_messages WHERE contact_db_id = ", " ORDER BY time ASC;",
    load_contact_message,
    {{"db_id", true}, {"contact_db_id", true}, {"time", false}, {"author", false}, {"body", false}}};

static const TableLoader PROCEDURES = {
    "procedures", "SELECT * FROM procedures WHERE account_db_id = ", " ORDER BY time ASC;", load_procedure,
    {{"db_id", true}, {"account_db_id", true}, {"time", false}, {"title", false}, {"initiator", false},
     {"contractor", false}}};

static const TableLoader CLAUSES = {
    "clauses", "SELECT * FROM clauses WHERE procedure_db_id = ", " ORDER BY time ASC;", load_clause,
    {{"db_id", true}, {"procedure_db_id", true}, {"time", false}, {"initiator", false}, {"position", true}}};

static const TableLoader CLAUSE_MESSAGES = {
    "clause_messages", "SELECT * FROM clause_messages WHERE clause_db_id = ", " ORDER BY time ASC;",
    load_clause_message,
    {{"db_id", true}, {"clause_db_id", true}, {"time", false}, {"author", false}, {"text", false}}};

static const TableLoader CLAUSE_REVISIONS = {
    "clause_revisions", "SELECT * FROM clause_revisions WHERE clause_db_id = ", " ORDER BY time ASC;",
    load_clause_revision,
    {{"db_id", true}, {"clause_db_id", true}, {"time", false}, {"author", false}, {"status", false},
     {"text", false}}};

static const TableLoader CLAUSE_REVISION_DECISIONS = {
    "clause_revision_decisions", "SELECT * FROM clause_revision_decisions WHERE clause_revision_db_id = ", ";",
    load_clause_revision_decision,
    {{"db_id", true}, {"clause_revision_db_id", true}, {"time", false}, {"author", false}, {"status", false}}};

void db_load_account(sqlite3* db, u64 account_db_id, ContactStack* contacts, ProceduresStack* procedures)
{
    check_precondition(db != nullptr, "db_load_account: no database");
    *contacts = alloc_contact_stack(64);
    load_rows(db, &CONTACTS, account_db_id, contacts);
    for (u32 i = 0; i < contacts->count; i++) {
        Contact* contact = contacts->contacts[i];
        load_rows(db, &CONTACT_MESSAGES, contact->db_id, contact);
    }

    *procedures = alloc_procedure_stack();
    load_rows(db, &PROCEDURES, account_db_id, procedures);
    for (u32 i = 0; i < procedures->count; i++) {
        Procedure* procedure = procedures->procedures[i];
        load_rows(db, &CLAUSES, procedure->db_id, procedure);
        for (u32 j = 0; j < procedure->clauses_count; j++) {
            Clause* clause = procedure->clauses[j];
            load_rows(db, &CLAUSE_MESSAGES, clause->db_id, clause);
            load_rows(db, &CLAUSE_REVISIONS, clause->db_id, clause);
            for (u32 k = 0; k < clause->revisions_count; k++) {
                ClauseRevision* revision = clause->revisions[k];
                load_rows(db, &CLAUSE_REVISION_DECISIONS, revision->db_id, revision);
            }
        }
    }
}

// ---- Inserts ------------------------------------------------------------------------------------

// Runs an insert and returns the new row id, or 0 when the statement failed.
static u64 run_insert(sqlite3* db, char* sql)
{
    bool ok = db_exec(db, sql, nullptr, nullptr);
    dealloc_statement(sql);
    return ok ? (u64)sqlite3_last_insert_rowid(db) : 0;
}

bool db_insert_contact(sqlite3* db, Contact* contact)
{
    check_precondition(db != nullptr, "db_insert_contact: no database");
    check_precondition(contact->account_db_id != 0, "db_insert_contact: account_db_id is 0");
    u64 db_id = run_insert(db, alloc_statement("INSERT INTO contacts (account_db_id, bare_jid) VALUES (%lu, '%q');",
                                               contact->account_db_id, contact->bare_jid));
    if (db_id) contact->db_id = db_id;
    return db_id != 0;
}

bool db_insert_contact_message(sqlite3* db, ContactMessage* message)
{
    check_precondition(db != nullptr, "db_insert_contact_message: no database");
    u64 db_id = run_insert(db, alloc_statement("INSERT INTO contact_messages (contact_db_id, time, author, body) "
                                               "VALUES (%lu, %ld, '%q', '%q');",
                                               message->contact_db_id, message->time, message->author,
                                               message->body));
    if (db_id) message->db_id = db_id;
    return db_id != 0;
}

bool db_insert_clause_message(sqlite3* db, ClauseMessage* message)
{
    check_precondition(db != nullptr, "db_insert_clause_message: no database");
    u64 db_id = run_insert(db, alloc_statement("INSERT INTO clause_messages (clause_db_id, time, author, text) "
                                               "VALUES (%lu, %ld, '%q', '%q');",
                                               message->clause_db_id, message->time, message->author,
                                               message->text));
    if (db_id) message->db_id = db_id;
    return db_id != 0;
}

bool db_insert_clause_revision_decision(sqlite3* db, ClauseRevisionDecision* decision)
{
    check_precondition(db != nullptr, "db_insert_clause_revision_decision: no database");
    check_precondition(decision->status <= DECISION_DISAGREE, "db_insert_clause_revision_decision: bad status");
    u64 db_id = run_insert(
        db, alloc_statement("INSERT INTO clause_revision_decisions (clause_revision_db_id, time, author, status) "
                            "VALUES (%lu, %ld, '%q', '%s');",
                            decision->clause_revision_db_id, decision->time, decision->author,
                            DECISION_STATUS_STRINGS[decision->status]));
    if (db_id) decision->db_id = db_id;
    return db_id != 0;
}

bool db_insert_clause_revision(sqlite3* db, ClauseRevision* revision)
{
    check_precondition(db != nullptr, "db_insert_clause_revision: no database");
    check_precondition(revision->status <= REVISION_DRAFT, "db_insert_clause_revision: bad status");
    u64 db_id = run_insert(db, alloc_statement("INSERT INTO clause_revisions (clause_db_id, time, author, status, "
                                               "text) VALUES (%lu, %ld, '%q', '%s', '%q');",
                                               revision->clause_db_id, revision->time, revision->author,
                                               REVISION_STATUS_STRINGS[revision->status], revision->text));
    if (db_id) revision->db_id = db_id;
    return db_id != 0;
}

bool db_insert_clause(sqlite3* db, Clause* clause)
{
    check_precondition(db != nullptr, "db_insert_clause: no database");
    check_precondition(clause->db_id == 0, "db_insert_clause: the clause is stored already");
    u64 db_id = run_insert(db, alloc_statement("INSERT INTO clauses (procedure_db_id, time, initiator, position) "
                                               "VALUES (%lu, %ld, '%q', %lu);",
                                               clause->procedure_db_id, clause->time, clause->initiator,
                                               clause->position));
    if (db_id) clause->db_id = db_id;
    return db_id != 0;
}

bool db_insert_procedure(sqlite3* db, Procedure* procedure)
{
    check_precondition(db != nullptr, "db_insert_procedure: no database");
    check_precondition(procedure->db_id == 0, "db_insert_procedure: the procedure is stored already");
    u64 db_id = run_insert(db, alloc_statement("INSERT INTO procedures (account_db_id, time, initiator, contractor, "
                                               "title) VALUES (%lu, %ld, '%q', '%q', '%q');",
                                               procedure->account_db_id, procedure->time, procedure->initiator,
                                               procedure->contractor, procedure->title));
    if (db_id) procedure->db_id = db_id;
    return db_id != 0;
}

// ---- Updates ------------------------------------------------------------------------------------

// Runs a statement that must change exactly one row; says whether it did.
static bool run_single_row_change(sqlite3* db, char* sql)
{
    bool ok = db_exec(db, sql, nullptr, nullptr);
    dealloc_statement(sql);
    return ok && sqlite3_changes(db) == 1;
}

bool db_update_clause_revision_decision_time_and_status(sqlite3* db, ClauseRevisionDecision* decision)
{
    check_precondition(db != nullptr, "db_update_clause_revision_decision_time_and_status: no database");
    check_precondition(decision->status <= DECISION_DISAGREE,
                       "db_update_clause_revision_decision_time_and_status: bad status");
    bool ok = run_single_row_change(
        db, alloc_statement("UPDATE clause_revision_decisions SET time = %ld, status = '%s' WHERE db_id = %lu;",
                            decision->time, DECISION_STATUS_STRINGS[decision->status], decision->db_id));
    if (!ok) console_log("Warning: Couldn't update clause revision decision with db_id = %lu\n", decision->db_id);
    return ok;
}

bool db_update_clause_revision_text(sqlite3* db, ClauseRevision* revision)
{
    check_precondition(db != nullptr, "db_update_clause_revision_text: no database");
    // The status in the condition keeps a committed revision's text as it was sent, whatever the
    // caller holds.
    bool ok = revision->status == REVISION_DRAFT &&
              run_single_row_change(db, alloc_statement("UPDATE clause_revisions SET text = '%q', time = %ld "
                                                        "WHERE db_id = %lu AND status = 'DRAFT';",
                                                        revision->text, revision->time, revision->db_id));
    if (!ok) console_log("Warning: Couldn't update clause revision with db_id = %lu\n", revision->db_id);
    return ok;
}

const char* db_get_last_error(sqlite3* db)
{
    return sqlite3_errmsg(db);
}

// ---- Deletes ------------------------------------------------------------------------------------

// Runs a delete of one row by id; says whether a row went.
static bool run_delete(sqlite3* db, const char* format, u64 db_id)
{
    char* sql = alloc_statement(format, db_id);
    bool ok = db_exec(db, sql, nullptr, nullptr);
    dealloc_statement(sql);
    return ok && sqlite3_changes(db) != 0;
}

void db_delete_clause_revision_decision(sqlite3* db, ClauseRevisionDecision* decision)
{
    check_precondition(db != nullptr, "db_delete_clause_revision_decision: no database");
    if (!run_delete(db, "DELETE FROM clause_revision_decisions WHERE db_id = %lu;", decision->db_id)) {
        console_log("Warning: Couldn't delete clause revision decision with db_id = %lu\n", decision->db_id);
    }
}

void db_delete_clause_revision(sqlite3* db, ClauseRevision* revision)
{
    check_precondition(db != nullptr, "db_delete_clause_revision: no database");
    for (u32 i = 0; i < revision->decisions_count; i++) {
        db_delete_clause_revision_decision(db, revision->decisions[i]);
    }
    if (!run_delete(db, "DELETE FROM clause_revisions WHERE db_id = %lu;", revision->db_id)) {
        console_log("Warning: Couldn't delete clause revision with db_id = %lu\n", revision->db_id);
    }
}

void db_delete_clause_message(sqlite3* db, ClauseMessage* message)
{
    check_precondition(db != nullptr, "db_delete_clause_message: no database");
    if (!run_delete(db, "DELETE FROM clause_messages WHERE db_id = %lu;", message->db_id)) {
        console_log("Warning: Couldn't delete clause message with db_id = %lu\n", message->db_id);
    }
}

void db_delete_clause(sqlite3* db, Clause* clause)
{
    check_precondition(db != nullptr, "db_delete_clause: no database");
    for (u32 i = 0; i < clause->messages_count; i++) db_delete_clause_message(db, clause->messages[i]);
    for (u32 i = 0; i < clause->revisions_count; i++) db_delete_clause_revision(db, clause->revisions[i]);
    if (clause->draft && clause->draft->db_id != 0) db_delete_clause_revision(db, clause->draft);
    if (!run_delete(db, "DELETE FROM clauses WHERE db_id = %lu;", clause->db_id)) {
        console_log("Warning: Couldn't delete clause with db_id = %lu\n", clause->db_id);
    }
}

void db_delete_procedure(sqlite3* db, Procedure* procedure)
{
    check_precondition(db != nullptr, "db_delete_procedure: no database");
    for (u32 i = 0; i < procedure->clauses_count; i++) db_delete_clause(db, procedure->clauses[i]);
    if (!run_delete(db, "DELETE FROM procedures WHERE db_id = %lu;", procedure->db_id)) {
        console_log("Warning: Couldn't delete procedure with db_id = %lu\n", procedure->db_id);
    }
}
