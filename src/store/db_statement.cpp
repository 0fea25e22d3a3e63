// Running SQL on the store's connection: the statement runners and the reason of the last failure.
#include "store/db_statement.h"

#include "base/buffers.h"
#include "base/tessel.h"

static thread_local sqlite3* last_error_db;
static thread_local char last_error_text[DB_LAST_ERROR_SIZE];

void db_set_last_error(sqlite3* db, const char* text)
{
    last_error_db = db;
    Buffer rest = buffer_append_cstr(Buffer{last_error_text, sizeof(last_error_text) - 1}, text);
    rest.data[0] = 0;
}

const char* db_get_last_error(sqlite3* db)
{
    return db == last_error_db ? last_error_text : "";
}

bool db_exec_quiet(sqlite3* db, const char* sql, DBRowCallback callback, void* context)
{
    char* error_msg = nullptr;
    int result = sqlite3_exec(db, sql, callback, context, &error_msg);
    if (error_msg) {
        console_dump(sql);
        console_dump(error_msg);
        db_set_last_error(db, error_msg);
        sqlite3_free(error_msg);
    } else if (result != SQLITE_OK) {
        // Some failures (out of memory) come without a message of their own.
        const char* error_msg = sqlite3_errmsg(db);
        console_dump(sql);
        console_dump(error_msg);
        db_set_last_error(db, error_msg);
    }
    return result == SQLITE_OK;
}

bool db_exec(sqlite3* db, const char* sql, DBRowCallback callback, void* context)
{
    console_dump(sql);
    return db_exec_quiet(db, sql, callback, context);
}
