// The schema's versions: reading a file's version and the steps that bring it to the current one.
#include "store/db_migration.h"

#include <string.h>

#include "base/array.h"
#include "base/tessel.h"
#include "store/db_statement.h"

// ---- Version 1: the first version's schema ------------------------------------------------------

// Exactly as the first version wrote it; files of that version hold these tables.
static const char SCHEMA_V1_SQL[] =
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

// The parent-id indexes keep each child query of the load from scanning its whole table. Some files
// of the first version were written before them.
static const char SCHEMA_V1_INDEXES_SQL[] =
    "CREATE INDEX IF NOT EXISTS contacts_account_db_id ON contacts (account_db_id);"
    "CREATE INDEX IF NOT EXISTS contact_messages_contact_db_id ON contact_messages (contact_db_id);"
    "CREATE INDEX IF NOT EXISTS procedures_account_db_id ON procedures (account_db_id);"
    "CREATE INDEX IF NOT EXISTS clauses_procedure_db_id ON clauses (procedure_db_id);"
    "CREATE INDEX IF NOT EXISTS clause_messages_clause_db_id ON clause_messages (clause_db_id);"
    "CREATE INDEX IF NOT EXISTS clause_revisions_clause_db_id ON clause_revisions (clause_db_id);"
    "CREATE INDEX IF NOT EXISTS clause_revision_decisions_clause_revision_db_id "
    "ON clause_revision_decisions (clause_revision_db_id);";

// Writes a statement of constant names into block, terminated; false when it did not fit.
static bool format_sql(char* block, u64 size, const char* format, ...) __attribute__((format(printf, 3, 4)));
static bool format_sql(char* block, u64 size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Buffer rest = buffer_append_format_valist(Buffer{block, size - 1}, format, args);
    va_end(args);
    if (rest.size == 0) return false;
    rest.data[0] = 0;
    return true;
}

static int read_one_int(sqlite3* db, const char* sql, s64* value, bool* has_row)
{
    sqlite3_stmt* statement = nullptr;
    int result = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    if (result != SQLITE_OK) return result;
    result = sqlite3_step(statement);
    *has_row = result == SQLITE_ROW;
    if (result == SQLITE_ROW) *value = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return result == SQLITE_ROW || result == SQLITE_DONE ? SQLITE_OK : result;
}

int db_read_version(sqlite3* db, u32* version)
{
    s64 user_version = 0;
    bool has_row = false;
    int result = read_one_int(db, "PRAGMA user_version;", &user_version, &has_row);
    if (result != SQLITE_OK) return result;
    if (user_version != 0) {
        *version = user_version < 0 || user_version > DB_VERSION ? DB_VERSION_UNKNOWN : (u32)user_version;
        return SQLITE_OK;
    }
    // user_version 0: a fresh file, or one of the first version, whose app_info row says 1.
    s64 count = 0;
    result =
        read_one_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'app_info';",
                     &count, &has_row);
    if (result != SQLITE_OK) return result;
    s64 app_version = 0;
    if (count > 0) {
        has_row = false;
        result = read_one_int(db, "SELECT MAX(db_version) FROM app_info;", &app_version, &has_row);
        if (result != SQLITE_OK) return result;
    }
    // Step 1 makes the first version's schema whole, so a first-version file counts as version 0 here
    // and passes through it; one that names a later version without a user_version came from no copy
    // of this program.
    *version = app_version > 1 ? DB_VERSION_UNKNOWN : 0;
    return SQLITE_OK;
}

static bool step_to_v1(sqlite3* db)
{
    if (!db_exec(db, SCHEMA_V1_SQL, nullptr, nullptr)) return false;
    if (!db_exec(db, SCHEMA_V1_INDEXES_SQL, nullptr, nullptr)) return false;
    return db_exec(db,
                   "INSERT INTO app_info (db_version, app_name, app_version) SELECT 1, 'Tessel', '0.1' "
                   "WHERE NOT EXISTS (SELECT 1 FROM app_info);",
                   nullptr, nullptr);
}

// ---- Version 2: roster fields, full-JID authors, unique identities, invitations -----------------

// The localpart of a bare JID column, or NULL when it has none.
#define LOCAL_PART(column) \
    "(CASE WHEN instr(" column ", '@') > 0 THEN substr(" column ", 1, instr(" column ", '@') - 1) END)"

// Clause messages of the first version name their author by localpart ("bob"); each one's procedure
// tells whose it is, unless both parties share that localpart.
#define OLD_AUTHOR_MATCHES \
    "SELECT m.db_id AS db_id, IFNULL(" LOCAL_PART("p.initiator") " = m.author, 0) AS is_initiator, "     \
    "IFNULL(" LOCAL_PART("p.contractor") " = m.author, 0) AS is_contractor, p.initiator AS initiator, "   \
    "p.contractor AS contractor FROM clause_messages m JOIN clauses c ON c.db_id = m.clause_db_id "        \
    "JOIN procedures p ON p.db_id = c.procedure_db_id WHERE instr(m.author, '@') = 0"

static int log_unmapped_author(void* context, int column_count, char** values, char** names)
{
    const char* reason = (const char*)context;
    console_log("Warning: Kept the author '%s' of the clause message with db_id = %s: %s.\n", values[1],
                values[0], reason);
    return 0;
}

static bool map_old_clause_message_authors(sqlite3* db)
{
    if (!db_exec(db,
                 "SELECT m.db_id, m.author FROM clause_messages m JOIN (" OLD_AUTHOR_MATCHES
                 ") a ON a.db_id = m.db_id WHERE a.is_initiator AND a.is_contractor ORDER BY m.db_id;",
                 log_unmapped_author, (void*)"both parties of its procedure have that localpart")) {
        return false;
    }
    if (!db_exec(
            db,
            "SELECT m.db_id, m.author FROM clause_messages m JOIN (" OLD_AUTHOR_MATCHES
            ") a ON a.db_id = m.db_id WHERE NOT a.is_initiator AND NOT a.is_contractor ORDER BY m.db_id;",
            log_unmapped_author, (void*)"neither party of its procedure has that localpart")) {
        return false;
    }
    return db_exec(
        db,
        "UPDATE clause_messages SET author = (SELECT CASE WHEN a.is_initiator THEN a.initiator ELSE "
        "a.contractor END FROM (" OLD_AUTHOR_MATCHES
        ") a WHERE a.db_id = clause_messages.db_id) "
        "WHERE db_id IN (SELECT db_id FROM (" OLD_AUTHOR_MATCHES ") WHERE is_initiator + is_contractor = 1);",
        nullptr, nullptr);
}

// A table whose rows are one thing each, identified by the key columns: which rows point at it.
struct UniqueKey {
    const char* table;
    const char* index;
    const char* columns[3];      // up to the first null
    const char* children[2][2];  // table and column, up to the first null table
};

// Parents before children, so that the children moved to a kept row are deduplicated in turn.
static const UniqueKey UNIQUE_KEYS[] = {
    {"accounts",
     "accounts_bare_jid",
     {"bare_jid"},
     {{"contacts", "account_db_id"}, {"procedures", "account_db_id"}}},
    {"contacts",
     "contacts_account_db_id_bare_jid",
     {"account_db_id", "bare_jid"},
     {{"contact_messages", "contact_db_id"}}},
    {"procedures",
     "procedures_account_db_id_initiator_time",
     {"account_db_id", "initiator", "time"},
     {{"clauses", "procedure_db_id"}}},
    {"clauses",
     "clauses_procedure_db_id_initiator_time",
     {"procedure_db_id", "initiator", "time"},
     {{"clause_revisions", "clause_db_id"}, {"clause_messages", "clause_db_id"}}},
    {"clause_revisions",
     "clause_revisions_clause_db_id_author_time",
     {"clause_db_id", "author", "time"},
     {{"clause_revision_decisions", "clause_revision_db_id"}}},
    {"clause_messages", "clause_messages_clause_db_id_author_time", {"clause_db_id", "author", "time"}, {}},
    {"clause_revision_decisions",
     "clause_revision_decisions_clause_revision_db_id_author",
     {"clause_revision_db_id", "author"},
     {}},
};

struct DuplicateLog {
    const char* table;
};

// The first column is the kept row's id, the others the dropped row as it was, written whole (a
// revision's text may be long), sized in one pass.
static int log_duplicate(void* context, int column_count, char** values, char** names)
{
    DuplicateLog* log = (DuplicateLog*)context;
    static const char null_text[] = "(null)";
    const char* kept = values[0] ? values[0] : null_text;
    u64 size = 128 + strlen(log->table) + strlen(kept);
    for (int i = 1; i < column_count; i++) {
        size += strlen(names[i]) + (values[i] ? strlen(values[i]) : sizeof(null_text)) + 6;
    }
    Buffer block = alloc(size);
    Buffer rest = buffer_append_cstr(block, "Warning: Dropped a duplicate ");
    rest = buffer_append_cstr(rest, log->table);
    rest = buffer_append_cstr(rest, " row, kept the one with db_id = ");
    rest = buffer_append_cstr(rest, kept);
    rest = buffer_append_cstr(rest, ": {");
    for (int i = 1; i < column_count; i++) {
        rest = buffer_append_cstr(rest, names[i]);
        rest = buffer_append_cstr(rest, ": '");
        rest = buffer_append_cstr(rest, values[i] ? values[i] : null_text);
        rest = buffer_append_cstr(rest, "', ");
    }
    rest = buffer_append_cstr(rest, "}\n");
    _console_put(buffer_written(block, rest));
    return 0;
}

// Keeps the first row (the lowest db_id) of each identity, moves the others' children to it, logs and
// drops the others, then makes the identity unique.
static bool make_unique(sqlite3* db, const UniqueKey* key)
{
    char block[2048];
    Buffer start = {block, sizeof(block)};
    Buffer rest =
        buffer_append_format(start,
                             "CREATE TEMP TABLE duplicates AS SELECT d.db_id AS db_id, k.keep AS keep "
                             "FROM %s d JOIN (SELECT ",
                             key->table);
    for (u32 i = 0; i < 3 && key->columns[i]; i++) rest = buffer_append_format(rest, "%s, ", key->columns[i]);
    rest = buffer_append_format(rest, "MIN(db_id) AS keep FROM %s GROUP BY ", key->table);
    for (u32 i = 0; i < 3 && key->columns[i]; i++) {
        rest = buffer_append_format(rest, "%s%s", i ? ", " : "", key->columns[i]);
    }
    // NULLs are never equal, in the join as in a UNIQUE index: rows missing a key part stay.
    rest = buffer_append_cstr(rest, " HAVING COUNT(*) > 1) k ON ");
    for (u32 i = 0; i < 3 && key->columns[i]; i++) {
        rest =
            buffer_append_format(rest, "%sd.%s = k.%s", i ? " AND " : "", key->columns[i], key->columns[i]);
    }
    rest = buffer_append_cstr(rest, " WHERE d.db_id <> k.keep;");
    rest = buffer_append_char(rest, 0);
    if (rest.size == 0) return false;
    if (!db_exec(db, block, nullptr, nullptr)) return false;

    DuplicateLog log = {key->table};
    bool ok =
        format_sql(block, sizeof(block),
                   "SELECT u.keep AS kept_db_id, t.* FROM temp.duplicates u JOIN %s t ON t.db_id = u.db_id "
                   "ORDER BY t.db_id;",
                   key->table) &&
        db_exec(db, block, log_duplicate, &log);
    for (u32 i = 0; ok && i < 2 && key->children[i][0]; i++) {
        const char* child = key->children[i][0];
        const char* column = key->children[i][1];
        ok = format_sql(block, sizeof(block),
                        "UPDATE %s SET %s = (SELECT keep FROM temp.duplicates u WHERE u.db_id = %s.%s) "
                        "WHERE %s IN (SELECT db_id FROM temp.duplicates);",
                        child, column, child, column, column) &&
             db_exec(db, block, nullptr, nullptr);
    }
    if (ok) {
        ok = format_sql(block, sizeof(block),
                        "DELETE FROM %s WHERE db_id IN (SELECT db_id FROM temp.duplicates);", key->table) &&
             db_exec(db, block, nullptr, nullptr);
    }
    ok = db_exec(db, "DROP TABLE temp.duplicates;", nullptr, nullptr) && ok;
    if (!ok) return false;

    rest =
        buffer_append_format(start, "CREATE UNIQUE INDEX IF NOT EXISTS %s ON %s (", key->index, key->table);
    for (u32 i = 0; i < 3 && key->columns[i]; i++) {
        rest = buffer_append_format(rest, "%s%s", i ? ", " : "", key->columns[i]);
    }
    rest = buffer_append_cstr(rest, ");");
    rest = buffer_append_char(rest, 0);
    return rest.size > 0 && db_exec(db, block, nullptr, nullptr);
}

static const char SCHEMA_V2_ADDED_SQL[] =
    "ALTER TABLE contacts ADD COLUMN subscription TEXT NOT NULL DEFAULT 'none';"
    "ALTER TABLE contacts ADD COLUMN name TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE contacts ADD COLUMN is_in_roster INTEGER NOT NULL DEFAULT 0;"
    "CREATE TABLE invitations (db_id INTEGER PRIMARY KEY, account_db_id INTEGER, initiator TEXT, time "
    "INTEGER, "
    "title TEXT, received_time INTEGER, UNIQUE(account_db_id, initiator, time));"
    "CREATE TABLE invitation_steps (db_id INTEGER PRIMARY KEY, invitation_db_id INTEGER, position INTEGER, "
    "kind INTEGER, clause_initiator TEXT, clause_time INTEGER, author TEXT, time INTEGER, revision_author "
    "TEXT, "
    "revision_time INTEGER, status TEXT, text TEXT);"
    "CREATE INDEX invitation_steps_invitation_db_id ON invitation_steps (invitation_db_id);";

static bool step_to_v2(sqlite3* db)
{
    if (!db_exec(db, SCHEMA_V2_ADDED_SQL, nullptr, nullptr)) return false;
    if (!map_old_clause_message_authors(db)) return false;
    for (const UniqueKey& key : UNIQUE_KEYS) {
        if (!make_unique(db, &key)) return false;
    }
    return db_exec(db, "UPDATE app_info SET db_version = 2;", nullptr, nullptr);
}

// Step 3: the offline queue (what the user did while offline, sent in order once back; its kind
// and fields are the queue's to define) and where the catch-up from the server's archive left off.
static const char SCHEMA_V3_ADDED_SQL[] =
    "CREATE TABLE outbox (db_id INTEGER PRIMARY KEY, account_db_id INTEGER NOT NULL, kind INTEGER NOT NULL, "
    "to_jid TEXT NOT NULL DEFAULT '', text TEXT NOT NULL DEFAULT '', record_db_id INTEGER NOT NULL DEFAULT 0, "
    "created_time INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX outbox_account_db_id ON outbox (account_db_id);"
    "CREATE TABLE archive_state (account_db_id INTEGER PRIMARY KEY, last_archive_id TEXT NOT NULL);"
    "UPDATE app_info SET db_version = 3;";

static bool step_to_v3(sqlite3* db)
{
    return db_exec(db, SCHEMA_V3_ADDED_SQL, nullptr, nullptr);
}

// Step 4: when each place was last seen (a contact's chat, a clause's chat; procedures have had the
// column since the first version, never maintained). What a file holds when it is upgraded counts
// as seen, so an upgrade does not flood every list with unread counts: each place's seen time
// starts at its newest step.
static const char SCHEMA_V4_ADDED_SQL[] =
    "ALTER TABLE contacts ADD COLUMN last_seen_time INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE clauses ADD COLUMN chat_last_seen_time INTEGER NOT NULL DEFAULT 0;"
    "UPDATE contacts SET last_seen_time = IFNULL((SELECT MAX(time) FROM contact_messages m "
    "WHERE m.contact_db_id = contacts.db_id), 0);"
    "UPDATE clauses SET chat_last_seen_time = IFNULL((SELECT MAX(time) FROM clause_messages m "
    "WHERE m.clause_db_id = clauses.db_id), 0);"
    "UPDATE procedures SET last_seen_time = MAX(IFNULL(last_seen_time, 0), "
    "IFNULL((SELECT MAX(r.time) FROM clause_revisions r JOIN clauses c ON c.db_id = r.clause_db_id "
    "WHERE c.procedure_db_id = procedures.db_id), 0), "
    "IFNULL((SELECT MAX(d.time) FROM clause_revision_decisions d JOIN clause_revisions r "
    "ON r.db_id = d.clause_revision_db_id JOIN clauses c ON c.db_id = r.clause_db_id "
    "WHERE c.procedure_db_id = procedures.db_id), 0));"
    "UPDATE app_info SET db_version = 4;";

static bool step_to_v4(sqlite3* db)
{
    return db_exec(db, SCHEMA_V4_ADDED_SQL, nullptr, nullptr);
}

// ---- Running the steps --------------------------------------------------------------------------

typedef bool (*MigrationStep)(sqlite3* db);

// The step to version N is STEPS[N - 1].
static const MigrationStep STEPS[DB_VERSION] = {step_to_v1, step_to_v2, step_to_v3, step_to_v4};

static bool fail(sqlite3* db, DBMigrationFailure* failure, int result, u32 version)
{
    failure->result = result;
    failure->version = version;
    format_sql(failure->reason, sizeof(failure->reason), "%s", sqlite3_errmsg(db));
    if (!sqlite3_get_autocommit(db)) db_exec_quiet(db, "ROLLBACK;", nullptr, nullptr);
    return false;
}

bool db_migrate(sqlite3* db, DBMigrationFailure* failure)
{
    *failure = DBMigrationFailure{};
    for (;;) {
        // IMMEDIATE takes the write lock first (waiting out the busy timeout), so the version read
        // inside it is the one the step writes over.
        if (!db_exec_quiet(db, "BEGIN IMMEDIATE;", nullptr, nullptr)) {
            return fail(db, failure, sqlite3_errcode(db), 0);
        }
        u32 version = 0;
        int result = db_read_version(db, &version);
        if (result != SQLITE_OK) return fail(db, failure, result, 0);
        if (version >= DB_VERSION) {
            // Another copy got there first, or a newer one did: the caller has checked the version.
            db_exec_quiet(db, "COMMIT;", nullptr, nullptr);
            return version == DB_VERSION || fail(db, failure, SQLITE_ERROR, version);
        }
        u32 next = version + 1;
        console_log("Info: Upgrading the local database to version %u.\n", next);
        if (!STEPS[next - 1](db)) return fail(db, failure, sqlite3_errcode(db), next);
        char set_version[64];
        format_sql(set_version, sizeof(set_version), "PRAGMA user_version = %u;", next);
        if (!db_exec(db, set_version, nullptr, nullptr)) return fail(db, failure, sqlite3_errcode(db), next);
        if (!db_exec_quiet(db, "COMMIT;", nullptr, nullptr))
            return fail(db, failure, sqlite3_errcode(db), next);
    }
}
