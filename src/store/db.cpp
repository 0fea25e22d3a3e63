// The local store: opening the SQLite file, statement runners, loading an account, recording changes.
#include "store/db.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "base/tessel.h"
#include "store/db_migration.h"

// A broken precondition of a caller; nothing a peer or the file holds reaches these.
static void check_precondition(bool holds, const char* what)
{
    if (holds) return;
    console_flush();
    fprintf(stderr, "Programming error: %s\n", what);
    abort();
}

// ---- Statement text -----------------------------------------------------------------------------

Buffer buffer_append_dbtext(Buffer out, String text)
{
    // Doubles each single quote, which is how SQL writes one inside a quoted literal: O'Neil, 6
    // bytes, becomes O''Neil, 7 bytes. The buffer passed in is the room left, and the one returned
    // is what remains after the text, so calls can be chained. A text that doesn't fit is cut.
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
    // The first pass adds a worst case for each value to the length of the format. The format's
    // own specifiers stay counted, so the sum is an upper bound and not the exact length.
    u64 size = strlen(format) + 1;
    va_list args;
    va_start(args, format);
    for (const char* p = format; *p; p++) {
        if (p[0] != '%') continue;
        if (p[1] == 'l' && (p[2] == 'u' || p[2] == 'd')) {
            // The value isn't needed yet, but it must be taken with its own type, or the next
            // va_arg would read the wrong argument.
            if (p[2] == 'u') (void)va_arg(args, u64);
            else (void)va_arg(args, s64);
            // Both extremes take 20 characters: 18446744073709551615 for a u64, and
            // -9223372036854775808 with its sign for an s64.
            size += 20;
            p += 2;
        } else if (p[1] == 's') {
            size += strlen(va_arg(args, const char*));
            p++;
        } else if (p[1] == 'q') {
            // Twice the size, because a text made of nothing but quotes doubles: 5 quotes need 10
            // bytes.
            size += 2 * va_arg(args, String).size;
            p++;
        }
    }
    va_end(args);

    Buffer block = alloc(size);
    Buffer rest = block;
    // The second pass needs a fresh start of the list, since the first has used it up. Both passes
    // must know the same specifiers and take the same types in the same order.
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
            // A percent sign that starts none of the known specifiers is copied as it is and takes
            // no argument.
            rest = buffer_append_char(rest, *p);
        }
    }
    va_end(args);
    // The byte checked for is the one the closing null goes into.
    check_precondition(rest.size >= 1, "alloc_statement: statement outgrew its size");
    rest.data[0] = 0;
    return block.data;
}

// Pairs with alloc_statement. The functions that take a ready statement, run_insert and
// run_single_row_change, call this themselves, so their callers must not free it again.
static void dealloc_statement(char* sql)
{
    free(sql);
}

// ---- Opening and closing ------------------------------------------------------------------------

// How long a statement waits for another program's lock (a backup, the sqlite3 shell) before failing.
static const int BUSY_TIMEOUT_MS = 5000;

static const char LOCKED_MESSAGE[] = "The local database is locked by another program.";
static const char NEWER_MESSAGE[] = "This database was written by a newer version of Tessel.";
static const char READ_ONLY_UPGRADE_MESSAGE[] =
    "The local database is read-only and needs an upgrade to this version of Tessel, which can't be written "
    "to it.";

static bool is_busy(int result)
{
    // SQLite's extended codes keep the primary code in the low byte: SQLITE_BUSY_SNAPSHOT, 517,
    // becomes 5, which is SQLITE_BUSY.
    result &= 0xff;
    return result == SQLITE_BUSY || result == SQLITE_LOCKED;
}

// The message of a failed open: the fixed text of a lock, else what SQLite said.
static char* alloc_open_error(sqlite3* db, int result, const char* what)
{
    if (is_busy(result)) return alloc_cstr(to_string(LOCKED_MESSAGE));
    // After a failed open the connection is null when SQLite couldn't allocate it, and then there
    // is nothing to ask for a message.
    return alloc_format_cstr("Couldn't %s the local database: %s.", what,
                             db ? sqlite3_errmsg(db) : "out of memory");
}

// Takes over the error text and hands it to the caller inside the result. The text must be
// complete before this call, because SQLite's own message goes away with the connection.
static DBOpen fail_open(sqlite3* db, char* error)
{
    if (db) sqlite3_close(db);
    return DBOpen{nullptr, false, error};
}

// A WAL file on a read-only medium can't be read without its -shm, which can't be made there: read it
// as immutable instead (SQLite then takes no locks and reads no -wal, which a closed file has none of).
static sqlite3* open_immutable(const char* path)
{
    static const char hex[] = "0123456789ABCDEF";
    u64 size = strlen(path);
    // Three bytes for each byte of the path, should all need escaping. The 32 cover the fixed
    // parts: 5 for the scheme, 12 for the parameter and 1 for the null.
    Buffer block = alloc(3 * size + 32);
    Buffer rest = buffer_append_cstr(block, "file:");
    for (u64 i = 0; i < size; i++) {
        // Unsigned, so that the shift below gives an index from 0 to 15 for bytes above 0x7f too.
        unsigned char c = (unsigned char)path[i];
        // In a URI a '?' would start the parameters, a '#' would start the fragment and a '%'
        // would start an escape, so a path holding one would name another file. A space, 0x20,
        // becomes %20.
        if (c == '%' || c == '?' || c == '#' || c < 0x21 || c > 0x7e) {
            rest = buffer_append_char(rest, '%');
            rest = buffer_append_char(rest, hex[c >> 4]);
            rest = buffer_append_char(rest, hex[c & 15]);
        } else {
            rest = buffer_append_char(rest, (char)c);
        }
    }
    rest = buffer_append_cstr(rest, "?immutable=1");
    rest = buffer_append_char(rest, 0);
    sqlite3* db = nullptr;
    int result = sqlite3_open_v2(block.data, &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    dealloc(block);
    if (result != SQLITE_OK) {
        // SQLite may hand back a connection even when the open failed, and it has to be closed;
        // closing a null one does nothing.
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

// Gives either a connection or an error text, not both. The steps go from harmless to writing:
// open, read the version, settle the read-only case, then set the journal mode and migrate.
// Failures after the open pass through fail_open, so the connection is closed on those paths.
DBOpen db_open(const char* path)
{
    if (sqlite3_threadsafe() == 0) {
        return fail_open(nullptr,
                         alloc_cstr(STRING_LITERAL("The SQLite library was built without thread safety.")));
    }
    sqlite3* db = nullptr;
    // SQLite falls back to read-only when the file can't be opened for writing, so success here
    // doesn't mean the file can be written. That is why the connection is asked afterwards.
    int result = sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (result != SQLITE_OK) return fail_open(db, alloc_open_error(db, result, "open"));
    // Set before the first statement, so that reading the version already waits up to 5 seconds
    // for a lock.
    sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
    bool is_read_only = sqlite3_db_readonly(db, "main") == 1;

    // The version first: nothing, not even the journal mode, is written to a file this program
    // must not change.
    u32 version = 0;
    result = db_read_version(db, &version);
    // A lock is left out on purpose of this retry: an immutable connection takes no locks and
    // could read a file while another program is changing it.
    if (result != SQLITE_OK && is_read_only && !is_busy(result)) {
        sqlite3* immutable = open_immutable(path);
        // This second read fills version as well, so the checks below work on the value from the
        // immutable connection.
        if (immutable && db_read_version(immutable, &version) == SQLITE_OK) {
            console_log("Info: The local database is on a read-only medium; reading it as it is.\n");
            // Immutable reads the main file alone: commits still in a -wal beside it stay unseen.
            char* wal = alloc_format_cstr("%s-wal", path);
            struct stat wal_stat;
            // An empty -wal holds no commits, so it deserves no warning.
            if (stat(wal, &wal_stat) == 0 && wal_stat.st_size > 0) {
                console_log(
                    "Warning: The latest changes of the local database, in %s, can't be read on this "
                    "medium.\n",
                    wal);
            }
            dealloc_cstr(wal);
            // The first connection is given up just after the second has proved readable.
            // Otherwise db stays open, as its message is needed for the error below.
            sqlite3_close(db);
            db = immutable;
            result = SQLITE_OK;
        } else if (immutable) {
            // The file opened as immutable but its version couldn't be read. The error reported is
            // then that of the first connection, still held in result.
            sqlite3_close(immutable);
        }
    }
    if (result != SQLITE_OK) return fail_open(db, alloc_open_error(db, result, "read"));
    if (version > DB_VERSION) return fail_open(db, alloc_cstr(to_string(NEWER_MESSAGE)));
    if (is_read_only) {
        // An upgrade needs to write, so an older file can't be used here. A file at exactly
        // DB_VERSION goes on and is opened for reading.
        if (version < DB_VERSION) return fail_open(db, alloc_cstr(to_string(READ_ONLY_UPGRADE_MESSAGE)));
        console_log("Warning: The local database is read-only: nothing will be stored.\n");
        return DBOpen{db, true, nullptr};
    }

    // WAL: readers (a backup, the sqlite3 shell) never block a write, nor a write them. NORMAL
    // syncs at checkpoints only: a crash of the program loses nothing, a power cut may lose the last
    // commits but never corrupts the file (see the store section of the README for the figures).
    sqlite3_stmt* statement = nullptr;
    result = sqlite3_prepare_v2(db, "PRAGMA journal_mode = WAL;", -1, &statement, nullptr);
    if (result == SQLITE_OK) result = sqlite3_step(statement);
    // The text belongs to the statement and must be compared before sqlite3_finalize frees it.
    bool is_wal = result == SQLITE_ROW && strcmp((const char*)sqlite3_column_text(statement, 0), "wal") == 0;
    sqlite3_finalize(statement);
    // A row is the success here. When preparing failed, result still holds that error and is
    // reported in the same way.
    if (result != SQLITE_ROW) return fail_open(db, alloc_open_error(db, result, "open"));
    if (!is_wal)
        console_log("Warning: The local database can't use write-ahead logging here; writes are slower.\n");
    // NORMAL is safe in WAL only: a rollback journal keeps FULL, SQLite's default.
    if (!db_exec_quiet(db, is_wal ? "PRAGMA synchronous = NORMAL;" : "PRAGMA synchronous = FULL;", nullptr, nullptr)) {
        return fail_open(db, alloc_open_error(db, sqlite3_errcode(db), "open"));
    }

    // A file already at DB_VERSION skips the migration.
    if (version < DB_VERSION) {
        DBMigrationFailure failure;
        if (!db_migrate(db, &failure)) {
            // The migration can also report a version it doesn't know; the user then reads the
            // same message as from the version check above.
            if (failure.version == DB_VERSION_UNKNOWN)
                return fail_open(db, alloc_cstr(to_string(NEWER_MESSAGE)));
            // The lock is tested before the general message, so that the user gets the fixed text
            // and not a failed upgrade.
            if (is_busy(failure.result)) return fail_open(db, alloc_cstr(to_string(LOCKED_MESSAGE)));
            return fail_open(db, alloc_format_cstr("Couldn't upgrade the local database to version %u: %s.",
                                                   failure.version, failure.reason));
        }
    }
    return DBOpen{db, false, nullptr};
}

// Frees the error text and leaves the connection open. It belongs to the caller, as db_connect
// shows by returning it after this call.
void dealloc_db_open(DBOpen open)
{
    if (open.error) dealloc_cstr(open.error);
}

// For callers that need no error text: the reason goes to the console and null comes back. The
// read-only flag of the result is dropped here, and db_is_read_only gives it again.
sqlite3* db_connect(const char* path)
{
    DBOpen open = db_open(path);
    if (open.error) console_log("Error: %s\n", open.error);
    dealloc_db_open(open);
    return open.db;
}

bool db_is_read_only(sqlite3* db)
{
    return sqlite3_db_readonly(db, "main") == 1;
}

void db_close(sqlite3* db)
{
    // SQLite refuses to close a connection that still has unfinished statements; the code is then
    // written to the console.
    s32 close_error = sqlite3_close(db);
    if (close_error != SQLITE_OK) console_dump(close_error);
}

// ---- Account row --------------------------------------------------------------------------------

static int _db_get_account_db_id(void* context, int column_count, char** values, char** names)
{
    // Called by SQLite once for a row of the result. Returning anything but 0 would stop the query
    // with an error.
    u64* account_db_id = (u64*)context;
    for (int i = 0; i < column_count; i++) {
        console_log("%s: '%s', ", names[i], values[i]);
        if (strcmp(names[i], "db_id") == 0 && values[i]) *account_db_id = cstr_dec_to_u64(values[i]);
    }
    return 0;
}

// Returns 0 when no account has this JID and also when the query failed, so 0 stands for "not
// stored" in both cases. Other functions here test for that 0.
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
    // Clears what an earlier statement left, so that a reason read after this call belongs to this
    // insert.
    db_set_last_error(db, "");
    bool ok = db_exec(db, sql, nullptr, nullptr);
    dealloc_statement(sql);
    // The row id is that of the connection's latest insert, so it must be read before another
    // insert runs.
    return ok ? (u64)sqlite3_last_insert_rowid(db) : 0;
}

// ---- Loading rows -------------------------------------------------------------------------------

// An account loads in one ordered query per table; each row joins its parent, found by id in an
// index of the parents loaded before (a child of a skipped or missing row is skipped with it). The
// console gets the query and one summary line per table, not the rows: at a large history the echo
// of every row cost more than the load.

// One row of a query: the values as text, and the column names.
struct Row {
    int column_count;
    const char** values;
    const char* const* names;
};

// The value of a named column of the row, or null when the column is absent or NULL.
static const char* row_text(Row row, const char* name)
{
    for (int i = 0; i < row.column_count; i++) {
        // Found by name, so the loaders don't depend on the order in which SELECT * gives the
        // columns.
        if (strcmp(row.names[i], name) == 0) return row.values[i];
    }
    return nullptr;
}

// Parses the text again at each call. For a table's required columns, check_row has already made
// sure that there is a text to parse.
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

// Records by db id, for the rows of the next table to find their parent. Filled in any order, sorted
// once before it is searched.
struct IdEntry {
    u64 db_id;
    void* record;
};
struct IdIndex {
    IdEntry* entries;
    u32 count;
    u32 max;
    bool is_sorted;
};

static void id_index_add(IdIndex* index, u64 db_id, void* record)
{
    if (index->count == index->max) {
        u32 max = index->max ? index->max * 2 : 64;
        IdEntry* grown = (IdEntry*)realloc(index->entries, (u64)max * sizeof(IdEntry));
        // Without room the record is loaded all the same; its children then stay unloaded.
        if (!grown) {
            console_log("Error: Out of memory: the rows under db_id = %lu are not loaded.\n", db_id);
            return;
        }
        index->entries = grown;
        index->max = max;
    }
    index->entries[index->count++] = IdEntry{db_id, record};
    index->is_sorted = false;
}

static int compare_id_entries(const void* a, const void* b)
{
    u64 x = ((const IdEntry*)a)->db_id, y = ((const IdEntry*)b)->db_id;
    return x < y ? -1 : x > y;
}

static void* id_index_find(IdIndex* index, u64 db_id)
{
    if (!index->is_sorted) {
        if (index->count > 1) qsort(index->entries, index->count, sizeof(IdEntry), compare_id_entries);
        index->is_sorted = true;
    }
    u32 low = 0, high = index->count;
    while (low < high) {
        u32 middle = low + (high - low) / 2;
        u64 id = index->entries[middle].db_id;
        if (id == db_id) return index->entries[middle].record;
        if (id < db_id) low = middle + 1;
        else high = middle;
    }
    return nullptr;
}

static void dealloc_id_index(IdIndex* index)
{
    free(index->entries);
    *index = IdIndex{};
}

// One column a loader requires, with whether it is a row id (or position) that must not be 0.
struct RequiredColumn {
    const char* name;
    // 0 is the mark of a record that isn't stored, so a row whose id or parent id is 0 couldn't be
    // told from one.
    bool is_nonzero_id;
};

// Makes the record of a checked row and adds it to its parent (a stack, a procedure, a clause, ...);
// returns the record added, for the index of the next table, or null.
typedef void* (*RowLoader)(void* parent, Row row);
// What a loader returns for a record loaded that no row of another table may name as its parent.
static char NOT_INDEXED;

// Procedures, clause revisions and invitation steps use all six. A seventh column in a table needs
// a larger number here, or its initializer doesn't compile.
static const u32 MAX_REQUIRED_COLUMNS = 6;

// Everything loading one table takes: its query (the account's id goes between the two parts when
// the first ends in "= "), the column naming each row's parent (null: every row's parent is the one given), the
// loader and the words of the summary line. The required columns end at the first without a name.
struct TableLoader {
    const char* table;
    const char* query;
    const char* query_tail;
    const char* parent_column;
    RowLoader load;
    const char* one;   // "revision"
    const char* many;  // "revisions"
    RequiredColumn required[MAX_REQUIRED_COLUMNS];
};

// Checks that every required column is present (and, for ids, not 0). On a failed check writes the
// skip warning and returns false.
static bool check_row(const TableLoader* loader, Row row)
{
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

// "12,345": the summary's count, grouped by thousands.
static Buffer buffer_append_grouped(Buffer out, u64 value)
{
    char digits[24];
    Buffer end = buffer_append_u64(Buffer{digits, sizeof(digits)}, value);
    u64 count = (u64)(end.data - digits);
    for (u64 i = 0; i < count; i++) {
        if (i > 0 && (count - i) % 3 == 0) out = buffer_append_char(out, ',');
        out = buffer_append_char(out, digits[i]);
    }
    return out;
}

static void log_loaded(const TableLoader* loader, u64 count)
{
    char line[96];
    Buffer rest = buffer_append_cstr(Buffer{line, sizeof(line)}, "Info: loaded ");
    rest = buffer_append_grouped(rest, count);
    rest = buffer_append_char(rest, ' ');
    rest = buffer_append_cstr(rest, count == 1 ? loader->one : loader->many);
    rest = buffer_append_char(rest, '\n');
    console_put(String{line, (u64)(rest.data - line)});
}

// Runs the loader's query for the account and loads every good row under its parent: `parent` itself,
// or the record of `parents` its parent column names. A bad row is skipped with its warning, a row
// whose parent was not loaded silently (its parent's own warning said why); a failed query keeps the
// rows read before it failed. Every record loaded goes into `loaded` (when given) under its db id.
static void load_table(sqlite3* db, const TableLoader* loader, u64 account_db_id, void* parent, IdIndex* parents,
                       IdIndex* loaded)
{
    char sql[512];
    Buffer rest = buffer_append_cstr(Buffer{sql, sizeof(sql)}, loader->query);
    // A query that names the account ends in "= ".
    u64 query_size = strlen(loader->query);
    if (query_size >= 2 && !strcmp(loader->query + query_size - 2, "= ")) rest = buffer_append_u64(rest, account_db_id);
    rest = buffer_append_cstr(rest, loader->query_tail);
    check_precondition(rest.size >= 1, "load_table: statement outgrew its buffer");
    rest.data[0] = 0;
    console_dump(sql);

    sqlite3_stmt* statement = nullptr;
    int result = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    int column_count = result == SQLITE_OK ? sqlite3_column_count(statement) : 0;
    const char** names = (const char**)calloc((size_t)column_count + 1, sizeof(char*));
    const char** values = (const char**)calloc((size_t)column_count + 1, sizeof(char*));
    int parent_column = -1;
    u64 count = 0;
    while (result == SQLITE_OK || result == SQLITE_ROW) {
        result = sqlite3_step(statement);
        if (result != SQLITE_ROW) break;
        if (!names[0]) {
            // The names after the first step: a step may prepare the statement again (the schema
            // changed), which frees the names read before it.
            for (int i = 0; i < column_count; i++) names[i] = sqlite3_column_name(statement, i);
            for (int i = 0; loader->parent_column && i < column_count; i++) {
                if (strcmp(names[i], loader->parent_column) == 0) parent_column = i;
            }
        }
        void* row_parent = parent;
        if (parents) {
            u64 parent_db_id = parent_column >= 0 ? (u64)sqlite3_column_int64(statement, parent_column) : 0;
            row_parent = id_index_find(parents, parent_db_id);
            if (!row_parent) continue;
        }
        for (int i = 0; i < column_count; i++) values[i] = (const char*)sqlite3_column_text(statement, i);
        Row row = {column_count, values, names};
        if (!check_row(loader, row)) continue;
        void* record = loader->load(row_parent, row);
        if (!record) continue;
        count++;
        if (loaded && record != &NOT_INDEXED) id_index_add(loaded, row_u64(row, "db_id"), record);
    }
    if (result != SQLITE_DONE) {
        const char* error_msg = sqlite3_errmsg(db);
        console_dump(error_msg);
        db_set_last_error(db, error_msg);
    }
    sqlite3_finalize(statement);
    free(names);
    free(values);
    log_loaded(loader, count);
}

// The row loaders of the tables below. A record that its add refuses (out of memory) is freed here;
// the add has said so on the console.
static void* load_contact(void* parent, Row row)
{
    // Rows of the first version have no roster columns: not in the roster, no subscription.
    const char* subscription = row_text(row, "subscription");
    Contact* contact = alloc_contact(row_u64(row, "db_id"), row_u64(row, "account_db_id"),
                                     row_string(row, "bare_jid"), STRING_LITERAL("unavailable"),
                                     subscription ? to_string(subscription) : STRING_LITERAL("none"),
                                     row_string(row, "name"), row_u64(row, "is_in_roster") != 0);
    if (contact_stack_push((ContactStack*)parent, contact)) return contact;
    dealloc_contact(contact);
    return nullptr;
}

static void* load_contact_message(void* parent, Row row)
{
    ContactMessage* message = alloc_contact_message(row_u64(row, "db_id"), row_u64(row, "contact_db_id"),
                                                    row_s64(row, "time"), row_string(row, "author"),
                                                    row_string(row, "body"));
    if (contact_add_message((Contact*)parent, message)) return message;
    dealloc_contact_message(message);
    return nullptr;
}

static void* load_procedure(void* parent, Row row)
{
    Procedure* procedure =
        alloc_procedure(row_u64(row, "db_id"), row_u64(row, "account_db_id"), row_s64(row, "time"),
                        row_string(row, "title"), row_string(row, "initiator"), row_string(row, "contractor"));
    if (procedures_stack_add_procedure((ProceduresStack*)parent, procedure)) return procedure;
    dealloc_procedure(procedure);
    return nullptr;
}

static void* load_clause(void* parent, Row row)
{
    Clause* clause = alloc_clause(row_u64(row, "db_id"), row_u64(row, "procedure_db_id"), row_s64(row, "time"),
                                  row_string(row, "initiator"), row_u64(row, "position"));
    if (procedure_add_clause((Procedure*)parent, clause)) return clause;
    dealloc_clause(clause);
    return nullptr;
}

static void* load_clause_message(void* parent, Row row)
{
    ClauseMessage* message = alloc_clause_message(row_u64(row, "db_id"), row_u64(row, "clause_db_id"),
                                                  row_s64(row, "time"), row_string(row, "author"),
                                                  row_string(row, "text"));
    if (clause_add_message((Clause*)parent, message)) return message;
    dealloc_clause_message(message);
    return nullptr;
}

// The first draft of a clause is its draft; a committed revision joins the clause's list. Only
// committed revisions go into the index: a draft's decisions are not loaded.
static void* load_clause_revision(void* parent, Row row)
{
    Clause* clause = (Clause*)parent;
    const char* db_id = row_text(row, "db_id");
    RevisionStatus status = cstr_to_revision_status(row_text(row, "status"));
    if (status == REVISION_INVALID) {
        console_log("Warning: Skipping clause_revisions row with db_id = %s: status is neither COMMITTED nor DRAFT.\n",
                    db_id);
        return nullptr;
    }
    if (status == REVISION_DRAFT && clause->draft) {
        console_log("Warning: Skipping clause_revisions row with db_id = %s: the clause already has a draft.\n",
                    db_id);
        return nullptr;
    }
    ClauseRevision* revision = alloc_clause_revision(row_u64(row, "db_id"), row_u64(row, "clause_db_id"),
                                                     row_s64(row, "time"), row_string(row, "author"), status,
                                                     row_string(row, "text"));
    if (status == REVISION_DRAFT) {
        clause->draft = revision;
        return &NOT_INDEXED;
    }
    if (clause_add_revision(clause, revision)) return revision;
    dealloc_clause_revision(revision);
    return nullptr;
}

static void* load_clause_revision_decision(void* parent, Row row)
{
    DecisionStatus status = cstr_to_decision_status(row_text(row, "status"));
    if (status == DECISION_INVALID) {
        console_log("Warning: Skipping clause_revision_decisions row with db_id = %s: status is neither AGREE "
                    "nor DISAGREE.\n",
                    row_text(row, "db_id"));
        return nullptr;
    }
    ClauseRevisionDecision* decision =
        alloc_clause_revision_decision(row_u64(row, "db_id"), row_u64(row, "clause_revision_db_id"),
                                       row_s64(row, "time"), row_string(row, "author"), status);
    ClauseRevision* revision = (ClauseRevision*)parent;
    if (clause_revision_add_decision(revision, decision)) return decision;
    dealloc_clause_revision_decision(decision);
    return nullptr;
}

// The tables of an account, in the order db_load_account reads them. Children come in order of time
// (ties by db_id), whatever parent they belong to. The top tables keep to the account's rows; the
// others are read whole (a scan is cheaper than a join through the indexes), and a row of another
// account finds no parent in the index and is skipped.
static const TableLoader CONTACTS = {
    "contacts", "SELECT * FROM contacts WHERE account_db_id = ", " ORDER BY db_id ASC;", nullptr, load_contact,
    "contact", "contacts",
    {{"db_id", true}, {"account_db_id", true}, {"bare_jid", false}}};

static const TableLoader CONTACT_MESSAGES = {
    "contact_messages",
    "SELECT * FROM contact_messages", " ORDER BY time ASC, db_id ASC;", "contact_db_id", load_contact_message, "contact message",
    "contact messages",
    {{"db_id", true}, {"contact_db_id", true}, {"time", false}, {"author", false}, {"body", false}}};

static const TableLoader PROCEDURES = {
    "procedures", "SELECT * FROM procedures WHERE account_db_id = ", " ORDER BY time ASC, db_id ASC;", nullptr,
    load_procedure, "procedure", "procedures",
    {{"db_id", true}, {"account_db_id", true}, {"time", false}, {"title", false}, {"initiator", false},
     {"contractor", false}}};

static const TableLoader CLAUSES = {
    "clauses",
    "SELECT * FROM clauses", " ORDER BY time ASC, db_id ASC;", "procedure_db_id", load_clause, "clause", "clauses",
    {{"db_id", true}, {"procedure_db_id", true}, {"time", false}, {"initiator", false}, {"position", true}}};

static const TableLoader CLAUSE_MESSAGES = {
    "clause_messages",
    "SELECT * FROM clause_messages", " ORDER BY time ASC, db_id ASC;", "clause_db_id", load_clause_message, "clause message", "clause messages",
    {{"db_id", true}, {"clause_db_id", true}, {"time", false}, {"author", false}, {"text", false}}};

static const TableLoader CLAUSE_REVISIONS = {
    "clause_revisions",
    "SELECT * FROM clause_revisions", " ORDER BY time ASC, db_id ASC;", "clause_db_id", load_clause_revision, "revision", "revisions",
    {{"db_id", true}, {"clause_db_id", true}, {"time", false}, {"author", false}, {"status", false},
     {"text", false}}};

static const TableLoader CLAUSE_REVISION_DECISIONS = {
    "clause_revision_decisions",
    "SELECT * FROM clause_revision_decisions", " ORDER BY db_id ASC;", "clause_revision_db_id", load_clause_revision_decision, "decision", "decisions",
    {{"db_id", true}, {"clause_revision_db_id", true}, {"time", false}, {"author", false}, {"status", false}}};

void db_load_account(sqlite3* db, u64 account_db_id, ContactStack* contacts, ProceduresStack* procedures)
{
    check_precondition(db != nullptr, "db_load_account: no database");
    // One read transaction: the tables are read as of one moment.
    bool is_reading = sqlite3_get_autocommit(db) && db_exec_quiet(db, "BEGIN;", nullptr, nullptr);
    IdIndex parents = {};
    IdIndex children = {};
    *contacts = alloc_contact_stack(64);
    load_table(db, &CONTACTS, account_db_id, contacts, nullptr, &parents);
    load_table(db, &CONTACT_MESSAGES, account_db_id, nullptr, &parents, nullptr);
    dealloc_id_index(&parents);

    *procedures = alloc_procedure_stack();
    load_table(db, &PROCEDURES, account_db_id, procedures, nullptr, &parents);
    load_table(db, &CLAUSES, account_db_id, nullptr, &parents, &children);
    dealloc_id_index(&parents);
    load_table(db, &CLAUSE_MESSAGES, account_db_id, nullptr, &children, nullptr);
    load_table(db, &CLAUSE_REVISIONS, account_db_id, nullptr, &children, &parents);
    load_table(db, &CLAUSE_REVISION_DECISIONS, account_db_id, nullptr, &parents, nullptr);
    dealloc_id_index(&parents);
    dealloc_id_index(&children);
    if (is_reading) db_exec_quiet(db, "COMMIT;", nullptr, nullptr);
}

// ---- Inserts ------------------------------------------------------------------------------------

// Runs an insert and returns the new row id, or 0 when the statement failed (the reason is then the
// connection's last error).
static u64 run_insert(sqlite3* db, char* sql)
{
    // The old reason is cleared first, so that after a 0 the last error speaks of this statement.
    db_set_last_error(db, "");
    bool ok = db_exec(db, sql, nullptr, nullptr);
    // Frees the statement on both paths, which lets callers pass alloc_statement's result straight
    // in.
    dealloc_statement(sql);
    // Read at once, since the next insert on this connection would change it.
    return ok ? (u64)sqlite3_last_insert_rowid(db) : 0;
}

// Sets the record's id when the row was written.
static bool set_db_id(u64* db_id, u64 new_db_id)
{
    // On a failure the record keeps the id it had, so a new record stays marked as not stored with
    // 0.
    if (new_db_id == 0) return false;
    *db_id = new_db_id;
    return true;
}

bool db_insert_contact(sqlite3* db, Contact* contact)
{
    check_precondition(db != nullptr, "db_insert_contact: no database");
    // The account's own row may have failed (a read-only file): then so does this one, with a reason.
    if (contact->account_db_id == 0) {
        db_set_last_error(db, "the contact's account is not stored");
        return false;
    }
    // The cast to u64 is needed: alloc_statement takes a u64 for %lu, and a plain int passed
    // through the variable arguments would be read with the wrong type.
    return set_db_id(
        &contact->db_id,
        run_insert(db, alloc_statement("INSERT INTO contacts (account_db_id, bare_jid, subscription, name, "
                                       "is_in_roster) VALUES (%lu, '%q', '%q', '%q', %lu);",
                                       contact->account_db_id, contact->bare_jid, contact->subscription,
                                       contact->name, (u64)(contact->is_in_roster ? 1 : 0))));
}

// The contact must be stored first, since its id is written into the row and is how the message is
// found on loading.
bool db_insert_contact_message(sqlite3* db, ContactMessage* message)
{
    check_precondition(db != nullptr, "db_insert_contact_message: no database");
    return set_db_id(
        &message->db_id,
        run_insert(db,
                   alloc_statement("INSERT INTO contact_messages (contact_db_id, time, author, body) "
                                   "VALUES (%lu, %ld, '%q', '%q');",
                                   message->contact_db_id, message->time, message->author, message->body)));
}

// Needs clause_db_id to hold the id of a stored clause. The new row id goes into the message, and
// db_delete_clause_message uses it later.
bool db_insert_clause_message(sqlite3* db, ClauseMessage* message)
{
    check_precondition(db != nullptr, "db_insert_clause_message: no database");
    return set_db_id(
        &message->db_id,
        run_insert(db,
                   alloc_statement("INSERT INTO clause_messages (clause_db_id, time, author, text) "
                                   "VALUES (%lu, %ld, '%q', '%q');",
                                   message->clause_db_id, message->time, message->author, message->text)));
}

bool db_insert_clause_revision_decision(sqlite3* db, ClauseRevisionDecision* decision)
{
    check_precondition(db != nullptr, "db_insert_clause_revision_decision: no database");
    // The status indexes an array of three words, so a value of 3 or more would read past its end.
    check_precondition(decision->status <= DECISION_DISAGREE, "db_insert_clause_revision_decision: bad status");
    return set_db_id(
        &decision->db_id,
        run_insert(
            db, alloc_statement("INSERT INTO clause_revision_decisions (clause_revision_db_id, time, author, "
                                "status) VALUES (%lu, %ld, '%q', '%s');",
                                decision->clause_revision_db_id, decision->time, decision->author,
                                DECISION_STATUS_STRINGS[decision->status])));
}

// Serves drafts and committed revisions alike: the status word in the row is what tells the loader
// where to put it. The revision's decisions aren't written here.
bool db_insert_clause_revision(sqlite3* db, ClauseRevision* revision)
{
    check_precondition(db != nullptr, "db_insert_clause_revision: no database");
    // Keeps the index into the status words within the array.
    check_precondition(revision->status <= REVISION_DRAFT, "db_insert_clause_revision: bad status");
    return set_db_id(
        &revision->db_id,
        run_insert(db, alloc_statement("INSERT INTO clause_revisions (clause_db_id, time, author, status, "
                                       "text) VALUES (%lu, %ld, '%q', '%s', '%q');",
                                       revision->clause_db_id, revision->time, revision->author,
                                       REVISION_STATUS_STRINGS[revision->status], revision->text)));
}

bool db_insert_clause(sqlite3* db, Clause* clause)
{
    check_precondition(db != nullptr, "db_insert_clause: no database");
    // A nonzero id means that the clause has a row. Inserting it again would make a second one,
    // and the first would no longer be reachable from the record.
    check_precondition(clause->db_id == 0, "db_insert_clause: the clause is stored already");
    return set_db_id(
        &clause->db_id,
        run_insert(
            db, alloc_statement("INSERT INTO clauses (procedure_db_id, time, initiator, position) "
                                "VALUES (%lu, %ld, '%q', %lu);",
                                clause->procedure_db_id, clause->time, clause->initiator, clause->position)));
}

// Writes the procedure's own row and not its clauses. They come afterwards, because their
// procedure_db_id needs the id set here.
bool db_insert_procedure(sqlite3* db, Procedure* procedure)
{
    check_precondition(db != nullptr, "db_insert_procedure: no database");
    check_precondition(procedure->db_id == 0, "db_insert_procedure: the procedure is stored already");
    return set_db_id(
        &procedure->db_id,
        run_insert(db, alloc_statement("INSERT INTO procedures (account_db_id, time, initiator, "
                                       "contractor, title) VALUES (%lu, %ld, '%q', '%q', '%q');",
                                       procedure->account_db_id, procedure->time, procedure->initiator,
                                       procedure->contractor, procedure->title)));
}

// ---- Updates ------------------------------------------------------------------------------------

// Runs a statement that must change exactly one row; says whether it did, and why not.
static bool run_single_row_change(sqlite3* db, char* sql, u64 db_id)
{
    // is_gone reads this text after a failed delete, so a reason from an earlier statement must
    // not be left in it.
    db_set_last_error(db, "");
    bool ok = db_exec(db, sql, nullptr, nullptr);
    dealloc_statement(sql);
    if (!ok) return false;
    // SQLite counts the rows the statement matched, even when an update writes the values they
    // already had. So 0 means that the row wasn't there, not that nothing differed.
    if (sqlite3_changes(db) == 1) return true;
    char reason[64];
    // One byte is held back for the null. The fixed part takes 20 characters and the id at most
    // 20, so 64 is enough. is_gone recognises the failure by the first words, so they must change
    // together.
    Buffer rest = buffer_append_format(Buffer{reason, sizeof(reason) - 1}, "no row with db_id = %lu", db_id);
    rest.data[0] = 0;
    db_set_last_error(db, reason);
    return false;
}

bool db_update_clause_revision_decision_time_and_status(sqlite3* db, ClauseRevisionDecision* decision)
{
    check_precondition(db != nullptr, "db_update_clause_revision_decision_time_and_status: no database");
    check_precondition(decision->status <= DECISION_DISAGREE,
                       "db_update_clause_revision_decision_time_and_status: bad status");
    // The row is found by its id alone; author and revision stay as they were inserted.
    bool ok = run_single_row_change(
        db,
        alloc_statement("UPDATE clause_revision_decisions SET time = %ld, status = '%s' WHERE db_id = %lu;",
                        decision->time, DECISION_STATUS_STRINGS[decision->status], decision->db_id),
        decision->db_id);
    if (!ok) console_log("Warning: Couldn't update clause revision decision with db_id = %lu\n", decision->db_id);
    return ok;
}

bool db_update_clause_revision_text(sqlite3* db, ClauseRevision* revision)
{
    check_precondition(db != nullptr, "db_update_clause_revision_text: no database");
    // The status in the condition keeps a committed revision's text as it was sent, whatever the
    // caller holds.
    if (revision->status != REVISION_DRAFT) db_set_last_error(db, "a committed revision's text is never rewritten");
    // The && keeps the statement from being built or run for a revision that isn't a draft. If the
    // record says draft but the stored row is committed, the condition in the SQL matches nothing
    // and the change fails as "no row".
    bool ok = revision->status == REVISION_DRAFT &&
              run_single_row_change(db,
                                    alloc_statement("UPDATE clause_revisions SET text = '%q', time = %ld WHERE db_id "
                                                    "= %lu AND status = 'DRAFT';",
                                                    revision->text, revision->time, revision->db_id),
                                    revision->db_id);
    if (!ok) console_log("Warning: Couldn't update clause revision with db_id = %lu\n", revision->db_id);
    return ok;
}

bool db_update_contact_roster(sqlite3* db, Contact* contact)
{
    check_precondition(db != nullptr, "db_update_contact_roster: no database");
    // Updates what the roster can change. The JID and the account stay as inserted, and a contact
    // that was not stored, with id 0, ends in the warning below.
    bool ok = run_single_row_change(db,
                                    alloc_statement("UPDATE contacts SET subscription = '%q', name = '%q', "
                                                    "is_in_roster = %lu WHERE db_id = %lu;",
                                                    contact->subscription, contact->name,
                                                    (u64)(contact->is_in_roster ? 1 : 0), contact->db_id),
                                    contact->db_id);
    if (!ok) console_log("Warning: Couldn't update contact with db_id = %lu\n", contact->db_id);
    return ok;
}

// ---- Deletes ------------------------------------------------------------------------------------

// A record and its children go in one savepoint: all of them or, on a failure, none.
static bool begin_savepoint(sqlite3* db)
{
    // A savepoint works both on its own and inside an open transaction, where BEGIN would fail.
    // The public functions open it, while helpers such as delete_clause rely on the one already
    // open.
    return db_exec_quiet(db, "SAVEPOINT tessel_delete;", nullptr, nullptr);
}

// Must follow a successful begin_savepoint once on each path, or the transaction stays open and
// later writes join it. Its result is the one to return, since the last step can fail as well.
static bool end_savepoint(sqlite3* db, bool ok)
{
    if (!ok) {
        // Keep the reason of the failure, not that of the rollback.
        char reason[DB_LAST_ERROR_SIZE];
        // Copied out, because the statements of the rollback may replace the connection's last
        // error.
        Buffer rest = buffer_append_cstr(Buffer{reason, sizeof(reason) - 1}, db_get_last_error(db));
        rest.data[0] = 0;
        // ROLLBACK TO undoes the changes but leaves the savepoint open; the RELEASE after it is
        // what closes it.
        db_exec_quiet(db, "ROLLBACK TO tessel_delete; RELEASE tessel_delete;", nullptr, nullptr);
        db_set_last_error(db, reason);
        return false;
    }
    // When no other transaction is open, this release is the commit, so the changes count as
    // stored just when it succeeds.
    return db_exec_quiet(db, "RELEASE tessel_delete;", nullptr, nullptr);
}

// Runs a delete of one row by id; says whether a row went, and why not.
static bool run_delete(sqlite3* db, const char* format, u64 db_id, const char* what)
{
    // The format must hold exactly one %lu, since the id is the one value passed with it.
    bool ok = run_single_row_change(db, alloc_statement(format, db_id), db_id);
    if (!ok) console_log("Warning: Couldn't delete %s with db_id = %lu\n", what, db_id);
    return ok;
}

// Opens no savepoint: a single statement is all or nothing by itself. The decision stays in
// memory, and in its revision's array.
bool db_delete_clause_revision_decision(sqlite3* db, ClauseRevisionDecision* decision)
{
    check_precondition(db != nullptr, "db_delete_clause_revision_decision: no database");
    return run_delete(db, "DELETE FROM clause_revision_decisions WHERE db_id = %lu;", decision->db_id,
                      "clause revision decision");
}

// A child row already gone is no failure of its parent's delete; any other failure is.
static bool is_gone(sqlite3* db)
{
    // Reads the connection's latest error, so it must be asked right after the failed delete,
    // before another statement runs.
    return strncmp(db_get_last_error(db), "no row", 6) == 0;
}

// Expects an open savepoint, since it may fail after some decisions have gone. It goes by the
// decisions held in memory, so the revision must be loaded with them.
static bool delete_clause_revision(sqlite3* db, ClauseRevision* revision)
{
    for (u32 i = 0; i < revision->decisions_count; i++) {
        // The order in this condition matters: is_gone is asked after a failed delete, when the
        // last error is that of this decision.
        if (!db_delete_clause_revision_decision(db, revision->decisions[i]) && !is_gone(db)) return false;
    }
    // The revision goes last, so that no decision is left pointing at a row that is gone.
    return run_delete(db, "DELETE FROM clause_revisions WHERE db_id = %lu;", revision->db_id,
                      "clause revision");
}

bool db_delete_clause_revision(sqlite3* db, ClauseRevision* revision)
{
    check_precondition(db != nullptr, "db_delete_clause_revision: no database");
    // Nothing has been changed yet at this point, so there is nothing to end.
    if (!begin_savepoint(db)) return false;
    // The delete runs first, as an argument, and its outcome decides between release and rollback.
    return end_savepoint(db, delete_clause_revision(db, revision));
}

bool db_delete_clause_message(sqlite3* db, ClauseMessage* message)
{
    check_precondition(db != nullptr, "db_delete_clause_message: no database");
    return run_delete(db, "DELETE FROM clause_messages WHERE db_id = %lu;", message->db_id, "clause message");
}

// Deletes messages, then revisions with their decisions, then the draft, and the clause last. Like
// delete_clause_revision it needs the caller's savepoint, which undoes the earlier deletes when a
// later one fails.
static bool delete_clause(sqlite3* db, Clause* clause)
{
    for (u32 i = 0; i < clause->messages_count; i++) {
        if (!db_delete_clause_message(db, clause->messages[i]) && !is_gone(db)) return false;
    }
    for (u32 i = 0; i < clause->revisions_count; i++) {
        if (!delete_clause_revision(db, clause->revisions[i]) && !is_gone(db)) return false;
    }
    // A draft with id 0 was not stored and has no row to delete.
    if (clause->draft && clause->draft->db_id != 0) {
        if (!delete_clause_revision(db, clause->draft) && !is_gone(db)) return false;
    }
    return run_delete(db, "DELETE FROM clauses WHERE db_id = %lu;", clause->db_id, "clause");
}

// Frees nothing in memory: after success the caller still has to take the clause out of its
// procedure and free it.
bool db_delete_clause(sqlite3* db, Clause* clause)
{
    check_precondition(db != nullptr, "db_delete_clause: no database");
    if (!begin_savepoint(db)) return false;
    return end_savepoint(db, delete_clause(db, clause));
}

bool db_delete_procedure(sqlite3* db, Procedure* procedure)
{
    check_precondition(db != nullptr, "db_delete_procedure: no database");
    if (!begin_savepoint(db)) return false;
    bool ok = true;
    // The loop stops at the first real failure, which also keeps the last error on the clause that
    // caused it.
    for (u32 i = 0; ok && i < procedure->clauses_count; i++) {
        // A clause row that is already gone counts as deleted, so a store that lost one can still
        // get rid of the procedure.
        ok = delete_clause(db, procedure->clauses[i]) || is_gone(db);
    }
    // The procedure's own row gets no such allowance: if it is missing, the result is false and
    // the deletes of its clauses are rolled back.
    ok = ok && run_delete(db, "DELETE FROM procedures WHERE db_id = %lu;", procedure->db_id, "procedure");
    return end_savepoint(db, ok);
}

// ---- Invitations --------------------------------------------------------------------------------

static const char* get_step_status_word(InvitationStep* step)
{
    // The first test keeps the index within the words. Steps without a decision get an empty word,
    // which reads back as DECISION_INVALID; load_invitation_step accepts that for the other kinds.
    return step->status <= DECISION_DISAGREE && step->status != DECISION_INVALID
               ? DECISION_STATUS_STRINGS[step->status]
               : "";
}

static bool insert_invitation_step(sqlite3* db, Invitation* invitation, u32 index)
{
    InvitationStep* step = &invitation->steps[index];
    // The index is stored as the position, and loading sorts by it, so the steps come back in the
    // order they were received. The u32 values are cast because %lu takes a u64.
    return run_insert(db,
                      alloc_statement("INSERT INTO invitation_steps (invitation_db_id, position, kind, "
                                      "clause_initiator, clause_time, author, time, revision_author, "
                                      "revision_time, status, text) VALUES (%lu, %lu, %lu, '%q', %ld, '%q', "
                                      "%ld, '%q', %ld, '%s', '%q');",
                                      invitation->db_id, (u64)index, (u64)step->kind, step->clause_initiator,
                                      step->clause_time, step->author, step->time, step->revision_author,
                                      step->revision_time, get_step_status_word(step), step->text)) != 0;
}

bool db_insert_invitation(sqlite3* db, Invitation* invitation)
{
    check_precondition(db != nullptr, "db_insert_invitation: no database");
    // A second insert would store the same offer twice under two ids.
    check_precondition(invitation->db_id == 0, "db_insert_invitation: the invitation is stored already");
    if (!begin_savepoint(db)) return false;
    u64 db_id =
        run_insert(db, alloc_statement("INSERT INTO invitations (account_db_id, initiator, time, title, "
                                       "received_time) VALUES (%lu, '%q', %ld, '%q', %ld);",
                                       invitation->account_db_id, invitation->initiator, invitation->time,
                                       invitation->title, invitation->received_time));
    bool ok = db_id != 0;
    // Must be set before the loop: a step's row carries this id to name its invitation.
    if (ok) invitation->db_id = db_id;
    // The steps it holds already go with it.
    for (u32 i = 0; ok && i < invitation->steps_count; i++) ok = insert_invitation_step(db, invitation, i);
    if (!end_savepoint(db, ok)) {
        // The row was rolled back with its steps, so the id set above names nothing. Setting it
        // back to 0 marks the invitation as not stored and lets a later attempt pass the
        // precondition.
        invitation->db_id = 0;
        return false;
    }
    return true;
}

// For a step added to an invitation that is already stored; index is its place in the steps array.
// The step must be in memory first, as its values are read from there.
bool db_insert_invitation_step(sqlite3* db, Invitation* invitation, u32 index)
{
    check_precondition(db != nullptr, "db_insert_invitation_step: no database");
    check_precondition(index < invitation->steps_count, "db_insert_invitation_step: index beyond the count");
    // The step would name invitation 0 as its parent and not be found again, so it is refused with
    // a reason of its own.
    if (invitation->db_id == 0) {
        db_set_last_error(db, "the invitation is not stored");
        return false;
    }
    return insert_invitation_step(db, invitation, index);
}

bool db_delete_invitation(sqlite3* db, Invitation* invitation)
{
    check_precondition(db != nullptr, "db_delete_invitation: no database");
    if (!begin_savepoint(db)) return false;
    // Deletes the steps by their parent in one statement, without counting rows, because an
    // invitation may have none. Going by the store and not by memory also takes steps that were
    // skipped on loading.
    char* sql =
        alloc_statement("DELETE FROM invitation_steps WHERE invitation_db_id = %lu;", invitation->db_id);
    db_set_last_error(db, "");
    bool ok = db_exec(db, sql, nullptr, nullptr);
    dealloc_statement(sql);
    // Here exactly one row must go. If the invitation isn't in the store, the delete of its steps
    // is rolled back too.
    ok = ok && run_delete(db, "DELETE FROM invitations WHERE db_id = %lu;", invitation->db_id, "invitation");
    return end_savepoint(db, ok);
}

static void* load_invitation(void* parent, Row row)
{
    Invitation* invitation =
        alloc_invitation(row_u64(row, "db_id"), row_u64(row, "account_db_id"), row_string(row, "initiator"),
                         row_s64(row, "time"), row_string(row, "title"), row_s64(row, "received_time"));
    if (!invitation_stack_add((InvitationStack*)parent, invitation)) {
        console_log("Warning: Skipping invitations row with db_id = %lu: too many invitations.\n",
                    invitation->db_id);
        dealloc_invitation(invitation);
        return nullptr;
    }
    return invitation;
}

static void* load_invitation_step(void* parent, Row row)
{
    Invitation* invitation = (Invitation*)parent;
    u64 kind = row_u64(row, "kind");
    if (kind < INVITATION_STEP_CLAUSE || kind > INVITATION_STEP_DECISION) {
        console_log("Warning: Skipping invitation_steps row with db_id = %s: kind is unknown.\n",
                    row_text(row, "db_id"));
        return nullptr;
    }
    InvitationStep step = {};
    step.kind = (InvitationStepKind)kind;
    step.clause_initiator = row_string(row, "clause_initiator");
    step.clause_time = row_s64(row, "clause_time");
    step.author = row_string(row, "author");
    step.time = row_s64(row, "time");
    step.revision_author = row_string(row, "revision_author");
    step.revision_time = row_s64(row, "revision_time");
    step.status = cstr_to_decision_status(row_text(row, "status"));
    step.text = row_string(row, "text");
    if (step.kind == INVITATION_STEP_DECISION && step.status == DECISION_INVALID) {
        console_log(
            "Warning: Skipping invitation_steps row with db_id = %s: status is neither AGREE nor DISAGREE.\n",
            row_text(row, "db_id"));
        return nullptr;
    }
    if (!invitation_add_step(invitation, step)) {
        console_log("Warning: Skipping invitation_steps row with db_id = %s: the invitation is full.\n",
                    row_text(row, "db_id"));
        return nullptr;
    }
    return &NOT_INDEXED;
}

static const TableLoader INVITATIONS = {
    "invitations", "SELECT * FROM invitations WHERE account_db_id = ", " ORDER BY received_time ASC, db_id ASC;",
    nullptr, load_invitation, "invitation", "invitations",
    {{"db_id", true}, {"account_db_id", true}, {"initiator", false}, {"time", false}, {"title", false}}};

static const TableLoader INVITATION_STEPS = {
    "invitation_steps",
    "SELECT s.* FROM invitation_steps s JOIN invitations i ON s.invitation_db_id = i.db_id WHERE i.account_db_id = ",
    " ORDER BY i.received_time ASC, i.db_id ASC, s.position ASC, s.db_id ASC;", "invitation_db_id",
    load_invitation_step, "invitation step",
    "invitation steps",
    {{"db_id", true}, {"invitation_db_id", true}, {"kind", true}, {"clause_initiator", false}, {"author", false},
     {"text", false}}};

void db_load_invitations(sqlite3* db, u64 account_db_id, InvitationStack* invitations)
{
    check_precondition(db != nullptr, "db_load_invitations: no database");
    *invitations = alloc_invitation_stack();
    IdIndex parents = {};
    load_table(db, &INVITATIONS, account_db_id, invitations, nullptr, &parents);
    load_table(db, &INVITATION_STEPS, account_db_id, nullptr, &parents, nullptr);
    dealloc_id_index(&parents);
}

// ---- Where the archive catch-up left off ---------------------------------------------------------

static int read_last_archive_id(void* context, int column_count, char** values, char** names)
{
    char** id = (char**)context;
    // Just the first value is taken: a second copy would overwrite the pointer to the first and
    // lose it.
    if (column_count >= 1 && values[0] && !*id) *id = alloc_cstr(to_string(values[0]));
    return 0;
}

// Null when nothing was saved for the account, and also when the query failed. Otherwise the text
// is the caller's, to be freed with dealloc_cstr.
char* db_load_last_archive_id(sqlite3* db, u64 account_db_id)
{
    check_precondition(db != nullptr, "db_load_last_archive_id: no database");
    char* id = nullptr;
    char* sql = alloc_statement("SELECT last_archive_id FROM archive_state WHERE account_db_id = %lu;", account_db_id);
    db_exec(db, sql, read_last_archive_id, &id);
    dealloc_statement(sql);
    return id;
}

bool db_save_last_archive_id(sqlite3* db, u64 account_db_id, String archive_id)
{
    check_precondition(db != nullptr, "db_save_last_archive_id: no database");
    db_set_last_error(db, "");
    // Keeps one row for an account: the first save inserts it and later ones replace its id, so
    // after saving "a1" and then "a2" the row holds "a2". This needs account_db_id to be unique in
    // the table; "excluded" names the row that couldn't be inserted.
    char* sql = alloc_statement("INSERT INTO archive_state (account_db_id, last_archive_id) VALUES (%lu, '%q') "
                                "ON CONFLICT (account_db_id) DO UPDATE SET last_archive_id = excluded.last_archive_id;",
                                account_db_id, archive_id);
    bool ok = db_exec(db, sql, nullptr, nullptr);
    dealloc_statement(sql);
    return ok;
}

// ---- The offline queue ---------------------------------------------------------------------------

bool db_insert_outbox_item(sqlite3* db, u64 account_db_id, OutboxRow* row)
{
    check_precondition(db != nullptr, "db_insert_outbox_item: no database");
    // 0 means that the account's own row was not written, so the item couldn't be found again when
    // the queue is loaded.
    if (account_db_id == 0) {
        db_set_last_error(db, "the item's account is not stored");
        return false;
    }
    // The id put into row->db_id is the one to pass to db_delete_outbox_item later.
    return set_db_id(&row->db_id,
                     run_insert(db, alloc_statement("INSERT INTO outbox (account_db_id, kind, to_jid, text, "
                                                    "record_db_id, created_time) VALUES (%lu, %lu, '%q', '%q', %lu, %ld);",
                                                    account_db_id, (u64)row->kind, row->to, row->text,
                                                    row->record_db_id, row->created_time)));
}

// Carries the caller's function together with its context through the one pointer SQLite passes
// on.
struct OutboxLoad {
    void (*take)(void* context, OutboxRow row);
    void* context;
};

static int read_outbox_row(void* context, int column_count, char** values, char** names)
{
    OutboxLoad* load = (OutboxLoad*)context;
    // The values are read by index here, not by name, so the order must match the column list in
    // db_load_outbox, and a column added there needs this number and the reads below changed.
    if (column_count < 6) return 0;
    OutboxRow row = {};
    // Read from the store's own rows: the columns are NOT NULL integers and text.
    row.db_id = values[0] ? strtoull(values[0], nullptr, 10) : 0;
    row.kind = values[1] ? (u32)strtoul(values[1], nullptr, 10) : 0;
    // This and the text below point into SQLite's row, which ends with this call: take must copy
    // what it wants to keep.
    row.to = to_string(values[2] ? values[2] : "");
    row.text = to_string(values[3] ? values[3] : "");
    row.record_db_id = values[4] ? strtoull(values[4], nullptr, 10) : 0;
    row.created_time = values[5] ? strtoll(values[5], nullptr, 10) : 0;
    // Runs while the SELECT is still open, one call for one row.
    load->take(load->context, row);
    return 0;
}

// Hands the account's items to take with the lowest row id first. It returns nothing: a failed
// query looks like a queue that ended early, with the rows before the failure already handed over.
void db_load_outbox(sqlite3* db, u64 account_db_id, void (*take)(void* context, OutboxRow row), void* context)
{
    check_precondition(db != nullptr, "db_load_outbox: no database");
    OutboxLoad load = {take, context};
    char* sql = alloc_statement("SELECT db_id, kind, to_jid, text, record_db_id, created_time FROM outbox "
                                "WHERE account_db_id = %lu ORDER BY db_id ASC;",
                                account_db_id);
    db_exec(db, sql, read_outbox_row, &load);
    dealloc_statement(sql);
}

// False also when the item is already gone. Unlike run_delete it writes no warning of its own; the
// reason is in the connection's last error.
bool db_delete_outbox_item(sqlite3* db, u64 db_id)
{
    check_precondition(db != nullptr, "db_delete_outbox_item: no database");
    return run_single_row_change(db, alloc_statement("DELETE FROM outbox WHERE db_id = %lu;", db_id), db_id);
}
