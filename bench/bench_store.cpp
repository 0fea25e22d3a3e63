// Times one stored message (db_insert_contact_message, its own transaction, as each received step is
// stored) under the journal and sync settings to choose from: WAL with NORMAL (what db_open sets), WAL
// with FULL, and the first version's rollback journal with FULL, all in the same run on the same disk.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/tessel.h"
#include "bench_support.h"
#include "store/db.h"

namespace {

struct Mode {
    const char* name;
    const char* pragmas;  // run after db_connect, which sets WAL and NORMAL
};

const Mode MODES[] = {
    {"WAL + synchronous NORMAL (db_open)", ""},
    {"WAL + synchronous FULL", "PRAGMA synchronous = FULL;"},
    {"rollback journal + synchronous FULL (the first version)",
     "PRAGMA journal_mode = DELETE; PRAGMA synchronous = FULL;"},
};

// The median per-insert time in seconds over `rounds` rounds of `count` inserts into a fresh file.
double time_inserts(const std::string& dir, const Mode& mode, int count, int rounds)
{
    std::vector<double> per_insert;
    for (int round = 0; round < rounds; round++) {
        std::string path = dir + "/bench.db";
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) unlink((path + suffix).c_str());
        sqlite3* db = db_connect(path.c_str());
        if (!db) {
            fprintf(stderr, "can't open %s\n", path.c_str());
            exit(1);
        }
        if (*mode.pragmas && !db_exec(db, mode.pragmas, nullptr, nullptr)) exit(1);
        u64 account = db_insert_account(db, STRING_LITERAL("alice@example.org"));
        Contact* contact = alloc_contact(0, account, STRING_LITERAL("bob@example.org"),
                                         STRING_LITERAL("available"), STRING_LITERAL("both"), String{}, true);
        db_insert_contact(db, contact);
        double start = now_seconds();
        for (int i = 0; i < count; i++) {
            char body[64];
            snprintf(body, sizeof(body), "Could we meet on Tuesday? (%d)", i);
            ContactMessage* message = alloc_contact_message(
                0, contact->db_id, i, STRING_LITERAL("bob@example.org"), to_string(body));
            if (!db_insert_contact_message(db, message)) exit(1);
            dealloc_contact_message(message);
        }
        per_insert.push_back((now_seconds() - start) / count);
        dealloc_contact(contact);
        db_close(db);
    }
    return median(per_insert);
}

}  // namespace

int main(int argc, char** argv)
{
    int count = 2000, rounds = 5;
    std::string dir = "bench-store.tmp";  // on the disk of the working folder: /tmp may be memory
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--count") == 0)
            count = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--rounds") == 0)
            rounds = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--dir") == 0)
            dir = argv[i + 1];
    }
    std::string command = "mkdir -p '" + dir + "'";
    if (system(command.c_str()) != 0) return 1;

    double figures[3];
    int saved = redirect_stdout(dir + "/console.txt");
    for (int m = 0; m < 3; m++) figures[m] = time_inserts(dir, MODES[m], count, rounds);
    restore_stdout(saved);

    printf("bench_store: %d messages stored one by one, median of %d rounds, in %s\n", count, rounds,
           dir.c_str());
    for (int m = 0; m < 3; m++) {
        printf("  %-58s %8.3f ms per insert  %6.1fx\n", MODES[m].name, figures[m] * 1e3,
               figures[m] / figures[0]);
    }
    print_table_row("One stored message, WAL + NORMAL (what Tessel uses)", figures[0] * 1e3, figures[2] * 1e3, "ms",
                    "rollback journal + FULL, the first version", 0);
    command = "rm -rf '" + dir + "'";
    if (system(command.c_str()) != 0) return 1;
    return 0;
}
