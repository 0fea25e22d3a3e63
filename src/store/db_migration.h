// The schema's versions: reading a file's version and the steps that bring it to the current one.
#pragma once

#include <sqlite3.h>

#include "base/buffers.h"

// The version this program writes, kept in PRAGMA user_version. The first version's files hold
// user_version 0 and app_info.db_version 1; a fresh file is version 0.
static const u32 DB_VERSION = 4;
// A file whose version this program cannot know (newer than any it writes).
static const u32 DB_VERSION_UNKNOWN = UINT32_MAX;

// Reads the file's version within the caller's transaction, if any. Returns SQLite's result code.
int db_read_version(sqlite3* db, u32* version);

// Why a migration stopped: SQLite's result code, the version of the step that failed, its reason.
struct DBMigrationFailure {
    int result;
    u32 version;
    char reason[256];
};

// Brings the file to DB_VERSION, one step per version, each in a transaction of its own that also
// sets the new version. On failure the failed step is rolled back (the steps before it stay) and
// *failure says why.
bool db_migrate(sqlite3* db, DBMigrationFailure* failure);
