// Times loading an account (db_load_account, console echo included) against a plain read of the same
// tables, at two sizes, with and without the parent-id indexes.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_support.h"
#include "history_db.h"
#include "store/db.h"

namespace {

typedef HistorySize Size;

// Multiplies down the tree: each level's count is the parent's count times the number per parent,
// and the levels are added up. For 200, 10, 10, 2, 20, 50, 200 that is 200 + 2,000 + 20,000 +
// 40,000 + 40,000 + 50 + 10,000 = 112,250 rows.
u64 row_count(Size s)
{
    // The cast comes before the multiplication, so the product is formed in 64 bits.
    u64 clauses = (u64)s.procedures * s.clauses_per_procedure;
    u64 revisions = clauses * s.revisions_per_clause;
    return s.procedures + clauses + revisions + revisions * s.decisions_per_revision +
           clauses * s.messages_per_clause + s.contacts + (u64)s.contacts * s.messages_per_contact;
}

void build_database(const std::string& path, Size s)
{
    build_history_database(path, s, "example.org");
}

// Loads the account from an already open handle with standard output sent to a file.
double time_load(const std::string& path, const std::string& echo_path, u64* records)
{
    sqlite3* db = nullptr;
    // A plain sqlite3_open leaves the schema as it is, so a copy stripped by drop_indexes is still
    // without its indexes when it is loaded.
    check_sqlite(sqlite3_open(path.c_str(), &db), db, "open");
    int saved_stdout = redirect_stdout(echo_path);

    double start = now_seconds();
    ContactStack contacts;
    ProceduresStack procedures;
    db_load_account(db, 1, &contacts, &procedures);
    // Flushed before the clock is read, so that writing out the echo still in the buffer counts as
    // part of the load.
    fflush(stdout);
    double seconds = now_seconds() - start;

    restore_stdout(saved_stdout);
    *records = count_loaded_records(&contacts, &procedures);
    // Counting reads both stacks, so they are released only after it, and all of this falls
    // outside the timed span.
    dealloc_contact_stack(&contacts);
    dealloc_procedure_stack(&procedures);
    sqlite3_close(db);
    return seconds;
}

// Works on a copy, so the indexed database stays as it was for its own measurement.
void drop_indexes(const std::string& from, const std::string& to)
{
    std::string command = "cp '" + from + "' '" + to + "'";
    if (system(command.c_str()) != 0) exit(1);
    sqlite3* db = nullptr;
    check_sqlite(sqlite3_open(to.c_str(), &db), db, "open");
    sqlite3_stmt* statement = nullptr;
    // Indexes that SQLite makes itself for UNIQUE and PRIMARY KEY constraints have a NULL sql
    // column and can't be dropped; the condition leaves them out.
    check_sqlite(sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL;", -1, &statement, nullptr), db,
          "prepare");
    // The statements are gathered first and run after the finalize, because SQLite refuses to drop
    // an index while a SELECT on the same connection is still under way.
    std::string drops;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        drops += std::string("DROP INDEX ") + (const char*)sqlite3_column_text(statement, 0) + ";";
    }
    sqlite3_finalize(statement);
    check_sqlite(sqlite3_exec(db, drops.c_str(), nullptr, nullptr, nullptr), db, "drop");
    sqlite3_close(db);
}

// Times are medians in seconds; the two counts are those of the last run, as each run overwrites
// them.
struct Figures {
    double load;
    double plain;
    u64 records;
    u64 rows;
};

// The median of the runs, the load and its reference taking turns.
Figures measure(const std::string& path, const std::string& echo_path, int runs)
{
    Figures figures = {0, 0, 0, 0};
    std::vector<double> loads, plains;
    for (int i = 0; i < runs; i++) {
        // Alternating the two spreads a slow spell of the machine over both, which keeps their
        // ratio steadier than two separate blocks of runs would.
        loads.push_back(time_load(path, echo_path, &figures.records));
        plains.push_back(time_plain_select(path, &figures.rows));
    }
    figures.load = median(loads);
    figures.plain = median(plains);
    return figures;
}

void print_figures(const char* label, Figures f)
{
    printf("%-28s load %9.3f ms (%llu records)   plain SELECT * %8.3f ms (%llu rows)   ratio %6.1f\n", label,
           f.load * 1e3, (unsigned long long)f.records, f.plain * 1e3, (unsigned long long)f.rows, f.load / f.plain);
}

const int RUNS = 5;

}  // namespace

int main(int argc, char** argv)
{
    // Recognised only as the first argument.
    bool skip_full_without_indexes = argc > 1 && strcmp(argv[1], "--quick") == 0;
    char pattern[] = "/tmp/tessel-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    std::string dir = pattern;
    std::string echo_path = dir + "/echo.txt";

    // Only the procedures and contacts shrink; the counts per parent stay the same. The total
    // therefore falls from 112,250 to exactly 11,225, which is what makes x10 the linear growth.
    Size full = {200, 10, 10, 2, 20, 50, 200};
    Size tenth = {20, 10, 10, 2, 20, 5, 200};

    // db_connect and the loads write their console lines; keep them out of the figures.
    int saved_stdout = redirect_stdout("/dev/null");
    build_database(dir + "/full.db", full);
    build_database(dir + "/tenth.db", tenth);
    restore_stdout(saved_stdout);
    // Copied once the builds are done, so both variants hold the same rows and differ only in
    // their indexes.
    drop_indexes(dir + "/full.db", dir + "/full-noindex.db");
    drop_indexes(dir + "/tenth.db", dir + "/tenth-noindex.db");

    printf("rows: full %llu, tenth %llu\n", (unsigned long long)row_count(full), (unsigned long long)row_count(tenth));
    Figures tenth_figures = measure(dir + "/tenth.db", echo_path, RUNS);
    print_figures("1/10, with indexes", tenth_figures);
    Figures full_figures = measure(dir + "/full.db", echo_path, RUNS);
    print_figures("full, with indexes", full_figures);
    print_table_row("Load of the history account (db_load_account, console included)", full_figures.load * 1e3,
                    full_figures.plain * 1e3, "ms", "a bare SELECT * of the same rows", 3);
    // A load factor well above the plain SELECT's means that the loading itself, not the reading
    // of more rows, grows faster than the data.
    printf("growth 1/10 -> full: load x%.1f, plain SELECT * x%.1f (linear is x10)\n",
           full_figures.load / tenth_figures.load, full_figures.plain / tenth_figures.plain);

    Figures tenth_noindex = measure(dir + "/tenth-noindex.db", echo_path, RUNS);
    print_figures("1/10, without indexes", tenth_noindex);
    printf("index mend at 1/10: load %.3f ms -> %.3f ms (x%.1f faster)\n", tenth_noindex.load * 1e3,
           tenth_figures.load * 1e3, tenth_noindex.load / tenth_figures.load);
    // With --quick, the effect of the indexes is reported at the tenth size alone.
    if (!skip_full_without_indexes) {
        Figures full_noindex = measure(dir + "/full-noindex.db", echo_path, RUNS);
        print_figures("full, without indexes", full_noindex);
        printf("growth 1/10 -> full without indexes: load x%.1f\n", full_noindex.load / tenth_noindex.load);
        printf("index mend at full size: load %.3f ms -> %.3f ms (x%.1f faster)\n", full_noindex.load * 1e3,
               full_figures.load * 1e3, full_noindex.load / full_figures.load);
    }

    std::string command = "rm -rf '" + dir + "'";
    return system(command.c_str());
}
