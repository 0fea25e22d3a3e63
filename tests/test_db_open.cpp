// Opening the store: WAL and its sync level, files that are no database, a lock held by another
// program at start, a reader polling the file while messages arrive, a writer killed mid-stream, and
// a read-only mount.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/tessel.h"
#include "store/db.h"
#include "test_db_support.h"

namespace {

std::string pragma(sqlite3* db, const char* sql)
{
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), SQLITE_OK);
    std::string value;
    if (sqlite3_step(statement) == SQLITE_ROW) value = (const char*)sqlite3_column_text(statement, 0);
    sqlite3_finalize(statement);
    return value;
}

TEST_F(Store, OpensInWalWithNormalSync)
{
    DBOpen open = db_open(path.c_str());
    ASSERT_NE(open.db, nullptr) << open.error;
    EXPECT_FALSE(open.is_read_only);
    EXPECT_EQ(open.error, nullptr);
    EXPECT_FALSE(db_is_read_only(open.db));
    EXPECT_EQ(pragma(open.db, "PRAGMA journal_mode;"), "wal");
    EXPECT_EQ(pragma(open.db, "PRAGMA synchronous;"), "1");  // NORMAL
    EXPECT_EQ(pragma(open.db, "PRAGMA busy_timeout;"), "5000");
    db = open.db;
    dealloc_db_open(open);
}

TEST_F(Store, FileThatIsNoDatabaseGivesNoHandleAndSaysWhy)
{
    {
        std::ofstream text_file(path);
        text_file << "bare_jid alice@example.org\nthis is not a database at all, only some text\n";
    }
    std::string bytes = read_file_bytes(path);
    struct {
        std::string path;
        const char* error;
    } cases[] = {
        {path, "Couldn't read the local database: file is not a database."},
        {dir + "/no/such/dir/.tessel.db", "Couldn't open the local database: unable to open database file."},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.path);
        DBOpen open = db_open(c.path.c_str());
        EXPECT_EQ(open.db, nullptr);
        EXPECT_STREQ(open.error, c.error);
        dealloc_db_open(open);
        console_text.clear();
        EXPECT_EQ(db_connect(c.path.c_str()), nullptr);
        EXPECT_EQ(console_text, std::string("Error: ") + c.error + "\n");
    }
    EXPECT_EQ(read_file_bytes(path), bytes);
}

// Another program holds the first version's file (rollback journal) with an exclusive lock as the
// program starts: a short lock is waited out, a long one ends with the lock's message and the file as
// it was.
TEST_F(Store, LockAtStartIsWaitedForUpToTheTimeout)
{
    exec_raw(path, read_text_file(fixture("store_v1.sql")));
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);

    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
    std::string bytes = read_file_bytes(path);
    DBOpen open = db_open(path.c_str());
    EXPECT_EQ(open.db, nullptr);
    EXPECT_STREQ(open.error, "The local database is locked by another program.");
    dealloc_db_open(open);
    ASSERT_EQ(sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(read_file_bytes(path), bytes);
    EXPECT_EQ(query(path, "PRAGMA user_version;")[0][0], "0");

    // The other program writes a row and commits a second later: the open waits, and its upgrade sees
    // that row (here a copy of a contact, which it merges).
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE; INSERT INTO contacts VALUES (9, 1, 'carol@localhost');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    std::thread release([&] {
        usleep(1000 * 1000);
        EXPECT_EQ(sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
    });
    console_text.clear();
    db = db_connect(path.c_str());
    release.join();
    ASSERT_NE(db, nullptr) << console_text;
    EXPECT_NE(console_text.find(
                  "Warning: Dropped a duplicate contacts row, kept the one with db_id = 2: {db_id: '9'"),
              std::string::npos)
        << console_text;
    sqlite3_close(other);
}

// A reader polling the file (as a backup or the sqlite3 shell does) while 2,000 messages are stored
// one by one, each its own transaction as received: no write fails and every message is there.
TEST_F(Store, ReaderPollingTheFileNeverFailsAWrite)
{
    const int total = 2000;
    int go[2], report[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(report), 0);
    // The reader is forked before this process opens the file: SQLite's locks are per process and must
    // not be inherited.
    pid_t reader = fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        close(go[1]);
        close(report[0]);
        char byte;
        if (read(go[0], &byte, 1) != 1) _exit(2);
        sqlite3* poll = nullptr;
        if (sqlite3_open(path.c_str(), &poll) != SQLITE_OK) _exit(3);
        // No busy timeout: a plain reader that takes its lock whenever it asks.
        long reads = 0, busy = 0, seen = 0;
        fcntl(go[0], F_SETFL, O_NONBLOCK);
        for (;;) {
            sqlite3_stmt* statement = nullptr;
            int result = sqlite3_prepare_v2(poll, "SELECT COUNT(*), MAX(body) FROM contact_messages;", -1,
                                            &statement, nullptr);
            if (result == SQLITE_OK) result = sqlite3_step(statement);
            if (result == SQLITE_ROW) {
                reads++;
                seen = sqlite3_column_int64(statement, 0);
            } else {
                busy++;
            }
            sqlite3_finalize(statement);
            if (read(go[0], &byte, 1) == 1) break;  // the writer is done
        }
        sqlite3_close(poll);
        long counts[3] = {reads, busy, seen};
        if (write(report[1], counts, sizeof(counts)) != sizeof(counts)) _exit(4);
        _exit(0);
    }
    close(go[0]);
    close(report[1]);

    open();
    u64 account = db_insert_account(db, S("alice@localhost"));
    Contact* contact = alloc_contact(0, account, S("bob@localhost"), S("available"), S("both"), S(""), true);
    ASSERT_TRUE(db_insert_contact(db, contact));
    ASSERT_EQ(write(go[1], "g", 1), 1);
    usleep(50 * 1000);  // let the reader start polling before the first message

    int failures = 0;
    for (int i = 0; i < total; i++) {
        std::string body = "message " + std::to_string(100000 + i);
        ContactMessage* message = alloc_contact_message(0, contact->db_id, i, S("bob@localhost"), S(body));
        if (!db_insert_contact_message(db, message)) {
            failures++;
            ADD_FAILURE() << "message " << i << ": " << db_get_last_error(db);
        }
        dealloc_contact_message(message);
    }
    ASSERT_EQ(write(go[1], "s", 1), 1);
    long counts[3] = {};
    EXPECT_EQ(read(report[0], counts, sizeof(counts)), (ssize_t)sizeof(counts));
    int status = 0;
    ASSERT_EQ(waitpid(reader, &status, 0), reader);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(go[1]);
    close(report[0]);

    EXPECT_EQ(failures, 0);
    EXPECT_EQ(count_rows(path, "contact_messages"), std::to_string(total));
    EXPECT_EQ(query(path, "SELECT COUNT(DISTINCT body) FROM contact_messages;")[0][0], std::to_string(total));
    // The reader really read throughout (and saw the file grow), so the writes met it.
    EXPECT_GT(counts[0], 100) << "reads " << counts[0] << ", busy " << counts[1];
    EXPECT_GT(counts[2], 0);
    dealloc_contact(contact);
}

// The program killed while it stores messages (SIGKILL, no clean-up): every message whose insert had
// returned is in the file after the next open, and the file is whole. This is what NORMAL in WAL
// promises short of a power cut.
TEST_F(Store, KilledWriterLosesNoStoredMessage)
{
    int acks[2];
    ASSERT_EQ(pipe(acks), 0);
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        close(acks[0]);
        sqlite3* own = db_connect(path.c_str());
        if (!own) _exit(2);
        u64 account = db_insert_account(own, S("alice@localhost"));
        Contact* contact =
            alloc_contact(0, account, S("bob@localhost"), S("available"), S("both"), S(""), true);
        if (!db_insert_contact(own, contact)) _exit(3);
        for (s32 i = 0; i < 1000000; i++) {
            std::string body = "message " + std::to_string(i);
            ContactMessage* message =
                alloc_contact_message(0, contact->db_id, i, S("bob@localhost"), S(body));
            if (!db_insert_contact_message(own, message)) _exit(4);
            dealloc_contact_message(message);
            if (write(acks[1], &i, sizeof(i)) != sizeof(i)) _exit(5);
        }
        _exit(6);
    }
    close(acks[1]);
    s32 acked = -1, value = 0;
    while (acked < 500 && read(acks[0], &value, sizeof(value)) == sizeof(value)) acked = value;
    ASSERT_EQ(kill(writer, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    while (read(acks[0], &value, sizeof(value)) == sizeof(value)) acked = value;
    close(acks[0]);
    ASSERT_GE(acked, 500);

    open();
    EXPECT_EQ(query(path, "PRAGMA integrity_check;"), (Rows{{"ok"}}));
    Rows stored = query(path, "SELECT COUNT(*), MIN(time), MAX(time) FROM contact_messages WHERE time <= " +
                                  std::to_string(acked) + ";");
    EXPECT_EQ(stored, (Rows{{std::to_string(acked + 1), "0", std::to_string(acked)}}));
}

// ---- A read-only medium ---------------------------------------------------------------------------

// The files the read-only mount holds, made by the parent test.
struct ReadOnlyFiles {
    std::string current;   // this version, closed cleanly in WAL mode: no -wal, no -shm
    std::string live;      // a copy taken while a writer had it open: with its -wal and -shm
    std::string old_file;  // the first version's, which needs an upgrade
    std::string newer;
    std::string stale;  // the live copy's main file and -wal, without its -shm
};

ReadOnlyFiles get_read_only_files(const std::string& dir)
{
    return {dir + "/current.db", dir + "/live/live.db", dir + "/old.db", dir + "/newer.db",
            dir + "/stale/stale.db"};
}

// Writes an account with one record of every kind; returns the account's id.
u64 write_account(sqlite3* db)
{
    u64 account = db_insert_account(db, S("alice@localhost"));
    Contact* contact =
        alloc_contact(0, account, S("bob@localhost"), S("available"), S("both"), S("Bob"), true);
    db_insert_contact(db, contact);
    Procedure* procedure =
        alloc_procedure(0, account, 1, S("Lease"), S("alice@localhost"), S("bob@localhost"));
    db_insert_procedure(db, procedure);
    dealloc_contact(contact);
    dealloc_procedure(procedure);
    return account;
}

// Runs in a private mount namespace where the folder is mounted read-only (see the test below).
TEST(ReadOnlyMountChild, OpensReadOnlyAndEveryWriteFailsCleanly)
{
    const char* dir = getenv("TESSEL_READ_ONLY_DIR");
    if (!dir) GTEST_SKIP() << "run by ReadOnlyMount in its mount namespace";
    ReadOnlyFiles files = get_read_only_files(dir);
    std::string probe = std::string(dir) + "/probe";
    EXPECT_EQ(::open(probe.c_str(), O_CREAT | O_WRONLY, 0600), -1);
    EXPECT_EQ(errno, EROFS);

    for (const std::string& path : {files.current, files.live}) {
        SCOPED_TRACE(path);
        DBOpen open = db_open(path.c_str());
        ASSERT_NE(open.db, nullptr) << open.error;
        EXPECT_TRUE(open.is_read_only);
        EXPECT_EQ(open.error, nullptr);
        sqlite3* db = open.db;
        dealloc_db_open(open);
        EXPECT_TRUE(db_is_read_only(db));

        u64 account = db_get_account_db_id(db, S("alice@localhost"));
        ASSERT_NE(account, 0u);
        ContactStack contacts;
        ProceduresStack procedures;
        db_load_account(db, account, &contacts, &procedures);
        ASSERT_EQ(contacts.count, 1u);
        EXPECT_EQ(str(contacts.contacts[0]->name), "Bob");
        // The live copy's last procedure is in its -wal only.
        EXPECT_EQ(procedures.count, path == files.live ? 2u : 1u);

        Contact* contact = contacts.contacts[0];
        Procedure* procedure = procedures.procedures[0];
        ContactMessage* message = alloc_contact_message(0, contact->db_id, 5, S("bob@localhost"), S("hi"));
        Procedure* fresh =
            alloc_procedure(0, account, 77, S("New"), S("alice@localhost"), S("bob@localhost"));
        Clause* clause = alloc_clause(0, procedure->db_id, 2, S("alice@localhost"), 1);
        ClauseMessage* clause_message = alloc_clause_message(0, 1, 3, S("bob@localhost"), S("hi"));
        ClauseRevision* revision =
            alloc_clause_revision(0, 1, 4, S("bob@localhost"), REVISION_COMMITTED, S("t"));
        ClauseRevisionDecision* decision =
            alloc_clause_revision_decision(0, 1, 5, S("bob@localhost"), DECISION_AGREE);
        Invitation* invitation = alloc_invitation(0, account, S("bob@localhost"), 8, S("Offer"), 9);
        struct {
            const char* name;
            std::function<bool()> write;
        } writes[] = {
            {"account", [&] { return db_insert_account(db, S("carol@localhost")) != 0; }},
            {"contact message", [&] { return db_insert_contact_message(db, message); }},
            {"procedure", [&] { return db_insert_procedure(db, fresh); }},
            {"clause", [&] { return db_insert_clause(db, clause); }},
            {"clause message", [&] { return db_insert_clause_message(db, clause_message); }},
            {"revision", [&] { return db_insert_clause_revision(db, revision); }},
            {"decision", [&] { return db_insert_clause_revision_decision(db, decision); }},
            {"invitation", [&] { return db_insert_invitation(db, invitation); }},
            {"roster", [&] { return db_update_contact_roster(db, contact); }},
            {"delete", [&] { return db_delete_procedure(db, procedure); }},
        };
        for (auto& w : writes) {
            SCOPED_TRACE(w.name);
            EXPECT_FALSE(w.write());
            EXPECT_STREQ(db_get_last_error(db), "attempt to write a readonly database");
        }
        for (u64 id : {message->db_id, fresh->db_id, clause->db_id, clause_message->db_id, revision->db_id,
                       decision->db_id, invitation->db_id}) {
            EXPECT_EQ(id, 0u);
        }
        dealloc_contact_message(message);
        dealloc_procedure(fresh);
        dealloc_clause(clause);
        dealloc_clause_message(clause_message);
        dealloc_clause_revision(revision);
        dealloc_clause_revision_decision(decision);
        dealloc_invitation(invitation);
        dealloc_contact_stack(&contacts);
        dealloc_procedure_stack(&procedures);
        db_close(db);
    }

    console_flush();

    testing::internal::CaptureStdout();
    DBOpen stale = db_open(files.stale.c_str());
    console_flush();
    std::string said = testing::internal::GetCapturedStdout();
    ASSERT_NE(stale.db, nullptr) << stale.error;
    EXPECT_TRUE(stale.is_read_only);
    EXPECT_NE(said.find("Warning: The latest changes of the local database, in " + files.stale +
                        "-wal, can't be read on this medium.\n"),
              std::string::npos)
        << said;
    EXPECT_NE(db_get_account_db_id(stale.db, S("alice@localhost")), 0u);
    db_close(stale.db);
    dealloc_db_open(stale);

    struct {
        std::string path;
        const char* error;
    } refused[] = {
        {files.old_file,
         "The local database is read-only and needs an upgrade to this version of Tessel, which "
         "can't be written to it."},
        {files.newer, "This database was written by a newer version of Tessel."},
    };
    for (auto& r : refused) {
        SCOPED_TRACE(r.path);
        DBOpen open = db_open(r.path.c_str());
        EXPECT_EQ(open.db, nullptr);
        EXPECT_STREQ(open.error, r.error);
        dealloc_db_open(open);
    }
}

// Root ignores file modes, so the folder is made read-only by a read-only bind mount in a mount
// namespace of the test's own; the checks run in a second run of this program inside it.
TEST_F(Store, FilesOnAReadOnlyMountOpenReadOnlyUntouched)
{
    ReadOnlyFiles files = get_read_only_files(dir);
    sqlite3* writer = db_connect(files.current.c_str());
    ASSERT_NE(writer, nullptr);
    write_account(writer);
    db_close(writer);

    ASSERT_EQ(mkdir((dir + "/live").c_str(), 0700), 0);
    std::string source = dir + "/source.db";
    writer = db_connect(source.c_str());
    ASSERT_NE(writer, nullptr);
    u64 account = write_account(writer);
    ASSERT_EQ(sqlite3_exec(writer, "PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr), SQLITE_OK);
    Procedure* later = alloc_procedure(0, account, 2, S("Sale"), S("alice@localhost"), S("bob@localhost"));
    ASSERT_TRUE(db_insert_procedure(writer, later));
    dealloc_procedure(later);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::string command = "cp '" + source + suffix + "' '" + files.live + suffix + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }
    db_close(writer);

    exec_raw(files.old_file, read_text_file(fixture("store_v1.sql")));
    exec_raw(files.newer, read_text_file(fixture("store_v1.sql")) + "PRAGMA user_version = 5;");

    // A copy of the live file's main file and -wal without its -shm: readable only as immutable,
    // which can't see the -wal, and says so.
    ASSERT_EQ(mkdir((dir + "/stale").c_str(), 0700), 0);
    for (const char* suffix : {"", "-wal"}) {
        std::string command = "cp '" + files.live + suffix + "' '" + files.stale + suffix + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }

    std::vector<std::string> watched = {files.current,       files.live,          files.live + "-wal",
                                        files.live + "-shm", files.old_file,      files.newer,
                                        files.stale,         files.stale + "-wal"};
    std::vector<std::string> before;
    for (auto& file : watched) before.push_back(read_file_bytes(file));

    std::string output = dir + "/child.txt";
    std::string command = "TESSEL_READ_ONLY_DIR='" + dir +
                          "' unshare -m --propagation private sh -c 'mount --bind -o ro \"$0\" \"$0\" && "
                          "exec \"$1\" --gtest_filter=ReadOnlyMountChild.*' '" +
                          dir + "' /proc/" + std::to_string(getpid()) + "/exe > '" + output + "' 2>&1";
    int status = system(command.c_str());
    std::string child = read_text_file(output);
    EXPECT_EQ(status, 0) << child;
    EXPECT_NE(child.find("[  PASSED  ] 1 test."), std::string::npos) << child;
    EXPECT_NE(child.find("Info: The local database is on a read-only medium; reading it as it is.\n"),
              std::string::npos)
        << child;
    for (size_t i = 0; i < watched.size(); i++)
        EXPECT_EQ(read_file_bytes(watched[i]), before[i]) << watched[i];
}

}  // namespace
