// Running SQL on the store's connection: the statement runners and the reason of the last failure.
#pragma once

#include <sqlite3.h>

typedef int (*DBRowCallback)(void* context, int column_count, char** values, char** names);

// Runs the statements; false (with the statement and SQLite's message on the console) on failure,
// whose reason db_get_last_error then gives. db_exec also logs the statement first.
bool db_exec(sqlite3* db, const char* sql, DBRowCallback callback, void* context);
bool db_exec_quiet(sqlite3* db, const char* sql, DBRowCallback callback, void* context);

// The reason of the last failed write, per thread and connection: a caller asks right after the
// write, on the thread that made it ("" after one that succeeded).
static const unsigned DB_LAST_ERROR_SIZE = 512;
void db_set_last_error(sqlite3* db, const char* text);
const char* db_get_last_error(sqlite3* db);
