// The schema's versions: a fresh file, the first version's file and its old rows, duplicates merged,
// authors mapped, a failed step rolled back, a newer file refused untouched.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/tessel.h"
#include "store/db.h"
#include "store/db_seen.h"
#include "test_db_support.h"

namespace {

// The file as the first version wrote it, from its dump.
void load_first_version(const std::string& path)
{
    // The dump goes in as plain SQL through exec_raw, so the first db_open or db_connect of a test
    // meets a file that the current schema code hasn't touched yet.
    std::string dump = read_text_file(fixture("store_v1.sql"));
    // ASSERT_FALSE returns from the function it stands in, which is why this helper returns void.
    // A failure here ends the helper, not the test that called it.
    ASSERT_FALSE(dump.empty());
    exec_raw(path, dump);
}

// Renders the schema as one string, so that two states of a file compare with a single EXPECT_EQ.
// Sorting by name keeps the creation order out of the result. IFNULL is needed because SQLite
// stores no SQL text for the indexes it makes itself, such as sqlite_autoindex_invitations_1.
std::string schema_of(const std::string& path)
{
    std::string schema;
    for (auto& row : query(path, "SELECT type, name, IFNULL(sql, '') FROM sqlite_master ORDER BY name;")) {
        schema += row[0] + " " + row[1] + " " + row[2] + "\n";
    }
    return schema;
}

// The order matters: the fresh file test compares this list with sqlite_master by rowid, which is
// the order the tables were created in. A new table goes at the place where the schema code
// creates it, and the count of 13 in that test changes with it.
const char* const CURRENT_TABLES[] = {"app_info",         "accounts",         "contacts",
                                      "contact_messages", "procedures",       "clauses",
                                      "clause_messages",  "clause_revisions", "clause_revision_decisions",
                                      "invitations",      "invitation_steps", "outbox",
                                      "archive_state"};

// Opens the file keeping what the open logged.
#define open_logged()                           \
    do {                                        \
        db = db_connect(path.c_str());          \
        ASSERT_NE(db, nullptr) << console_text; \
    } while (0)

TEST_F(Store, FreshFileGetsTheCurrentSchemaOnceInWalMode)
{
    open();
    EXPECT_EQ(query(path, "PRAGMA user_version;")[0][0], "4");
    EXPECT_EQ(query(path, "PRAGMA journal_mode;")[0][0], "wal");
    EXPECT_EQ(query(path, "SELECT * FROM app_info;"), (Rows{{"4", "Tessel", "0.1"}}));
    Rows tables = query(path, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid;");
    ASSERT_EQ(tables.size(), 13u);
    for (size_t i = 0; i < tables.size(); i++) EXPECT_EQ(tables[i][0], CURRENT_TABLES[i]);
    EXPECT_EQ(query(path, "SELECT name, type, \"notnull\", dflt_value FROM pragma_table_info('contacts');"),
              (Rows{{"db_id", "INTEGER", "0", "<NULL>"},
                    {"account_db_id", "INTEGER", "0", "<NULL>"},
                    {"bare_jid", "TEXT", "0", "<NULL>"},
                    {"subscription", "TEXT", "1", "'none'"},
                    {"name", "TEXT", "1", "''"},
                    {"is_in_roster", "INTEGER", "1", "0"},
                    {"last_seen_time", "INTEGER", "1", "0"}}));
    // Each identity is unique: the seven of the store and the invitations'.
    Rows unique = query(path,
                        "SELECT m.name, i.name FROM sqlite_master m, pragma_index_list(m.name) i "
                        "WHERE m.type = 'table' AND i.\"unique\" = 1 AND i.origin <> 'pk' ORDER BY m.name;");
    EXPECT_EQ(unique,
              (Rows{{"accounts", "accounts_bare_jid"},
                    {"clause_messages", "clause_messages_clause_db_id_author_time"},
                    {"clause_revision_decisions", "clause_revision_decisions_clause_revision_db_id_author"},
                    {"clause_revisions", "clause_revisions_clause_db_id_author_time"},
                    {"clauses", "clauses_procedure_db_id_initiator_time"},
                    {"contacts", "contacts_account_db_id_bare_jid"},
                    {"invitations", "sqlite_autoindex_invitations_1"},
                    {"procedures", "procedures_account_db_id_initiator_time"}}));

    std::string schema = schema_of(path);
    reopen();
    EXPECT_EQ(sqlite3_total_changes(db), 0);
    EXPECT_EQ(console_text, "");
    EXPECT_EQ(schema_of(path), schema);
}

TEST_F(Store, FirstVersionFileMigratesAndKeepsEveryRow)
{
    load_first_version(path);
    ASSERT_EQ(query(path, "PRAGMA user_version;")[0][0], "0");
    db = db_connect(path.c_str());
    ASSERT_NE(db, nullptr) << console_text;
    EXPECT_EQ(query(path, "PRAGMA user_version;")[0][0], "4");
    EXPECT_EQ(query(path, "SELECT * FROM app_info;"), (Rows{{"4", "Tessel", "0.1"}}));

    // Duplicates: the first row of each identity stays, every other one is logged with its content.
    EXPECT_EQ(
        lines_starting_with(console_text, "Warning: Dropped"),
        (std::vector<std::string>{
            "Warning: Dropped a duplicate accounts row, kept the one with db_id = 1: {db_id: '2', bare_jid: "
            "'alice@localhost', }",
            "Warning: Dropped a duplicate contacts row, kept the one with db_id = 1: {db_id: '3', "
            "account_db_id: '1', "
            "bare_jid: 'bob@localhost', subscription: 'none', name: '', is_in_roster: '0', }",
            "Warning: Dropped a duplicate procedures row, kept the one with db_id = 1: {db_id: '3', "
            "account_db_id: "
            "'1', time: '1000', initiator: 'alice@localhost', contractor: 'bob@localhost', title: 'Lease', "
            "finished_time: '(null)', updated_time: '(null)', last_seen_time: '(null)', }",
            "Warning: Dropped a duplicate clauses row, kept the one with db_id = 1: {db_id: '4', "
            "procedure_db_id: "
            "'1', time: '1001', initiator: 'alice@localhost', position: '1', }",
            "Warning: Dropped a duplicate clause_revisions row, kept the one with db_id = 1: {db_id: '5', "
            "clause_db_id: '1', time: '1010', author: 'alice@localhost', status: 'COMMITTED', text: 'Rent is "
            "due "
            "monthly.', }",
            "Warning: Dropped a duplicate clause_revisions row, kept the one with db_id = 1: {db_id: '6', "
            "clause_db_id: '1', time: '1010', author: 'alice@localhost', status: 'COMMITTED', text: 'Rent is "
            "due "
            "monthly.', }",
            "Warning: Dropped a duplicate clause_messages row, kept the one with db_id = 1: {db_id: '4', "
            "clause_db_id: '1', time: '1100', author: 'bob@localhost', text: 'Why monthly?', }",
            "Warning: Dropped a duplicate clause_revision_decisions row, kept the one with db_id = 1: "
            "{db_id: '3', "
            "clause_revision_db_id: '1', time: '1016', author: 'bob@localhost', status: 'DISAGREE', }",
        }))
        << console_text;
    // Only the namesakes' message keeps its old author.
    EXPECT_EQ(lines_starting_with(console_text, "Warning: Kept"),
              (std::vector<std::string>{
                  "Warning: Kept the author 'alice' of the clause message with db_id = 6: both "
                  "parties of its procedure have that localpart."}));

    EXPECT_EQ(query(path, "SELECT * FROM accounts;"), (Rows{{"1", "alice@localhost"}}));
    EXPECT_EQ(
        query(path, "SELECT * FROM contacts ORDER BY db_id;"),
        (Rows{{"1", "1", "bob@localhost", "none", "", "0", "102"}, {"2", "1", "carol@localhost", "none", "", "0", "103"}}));
    // The second bob row's chat moved to the first.
    EXPECT_EQ(
        query(path, "SELECT db_id, contact_db_id, time, author, body FROM contact_messages ORDER BY db_id;"),
        (Rows{{"1", "1", "100", "alice@localhost", "Hello Bob"},
              {"2", "1", "101", "bob@localhost", "Hi Alice"},
              {"3", "1", "102", "bob@localhost", "From the second bob row"},
              {"4", "2", "103", "carol@localhost", "It's Carol"}}));
    EXPECT_EQ(query(path,
                    "SELECT db_id, account_db_id, time, initiator, contractor, title FROM procedures "
                    "ORDER BY db_id;"),
              (Rows{{"1", "1", "1000", "alice@localhost", "bob@localhost", "Lease"},
                    {"2", "1", "2000", "carol@localhost", "alice@localhost", "Sale"},
                    {"4", "1", "3000", "alice@localhost", "alice@evil.localhost", "Namesakes"}}));
    EXPECT_EQ(query(path, "SELECT db_id, procedure_db_id, time, initiator, position FROM clauses ORDER BY db_id;"),
              (Rows{{"1", "1", "1001", "alice@localhost", "1"},
                    {"2", "1", "1002", "bob@localhost", "2"},
                    {"3", "2", "2001", "carol@localhost", "1"},
                    {"5", "4", "3001", "alice@localhost", "1"}}));
    EXPECT_EQ(query(path, "SELECT * FROM clause_messages ORDER BY db_id;"),
              (Rows{{"1", "1", "1100", "bob@localhost", "Why monthly?"},
                    {"2", "1", "1101", "alice@localhost", "Because."},
                    {"3", "3", "2100", "carol@localhost", "Price?"},
                    {"5", "1", "1102", "alice@localhost", "Already a bare JID"},
                    {"6", "5", "3100", "alice", "Which of us?"}}));
    EXPECT_EQ(query(path, "SELECT * FROM clause_revisions ORDER BY db_id;"),
              (Rows{{"1", "1", "1010", "alice@localhost", "COMMITTED", "Rent is due monthly."},
                    {"2", "1", "1020", "bob@localhost", "DRAFT", "Rent is due weekly?"},
                    {"3", "2", "1030", "bob@localhost", "COMMITTED", "No pets."},
                    {"4", "3", "2010", "carol@localhost", "COMMITTED", "The price is 100."}}));
    // Alice's decision on the third copy of the revision moved to the first; bob's second one went.
    EXPECT_EQ(query(path, "SELECT * FROM clause_revision_decisions ORDER BY db_id;"),
              (Rows{{"1", "1", "1015", "bob@localhost", "AGREE"},
                    {"2", "3", "1035", "alice@localhost", "DISAGREE"},
                    {"4", "1", "1017", "alice@localhost", "AGREE"},
                    {"5", "4", "2015", "alice@localhost", "AGREE"}}));

    // The account loads as the window will show it.
    ContactStack contacts;
    ProceduresStack procedures;
    db_load_account(db, 1, &contacts, &procedures);
    EXPECT_EQ(lines_starting_with(console_text, "Warning: Skipping").size(), 0u) << console_text;
    ASSERT_EQ(contacts.count, 2u);
    EXPECT_EQ(contacts.contacts[0]->messages_count, 3u);
    EXPECT_EQ(str(contacts.contacts[0]->subscription), "none");
    EXPECT_FALSE(contacts.contacts[0]->is_in_roster);
    ASSERT_EQ(procedures.count, 3u);
    Clause* rent = procedures.procedures[0]->clauses[0];
    EXPECT_EQ(rent->messages_count, 3u);
    ASSERT_EQ(rent->revisions_count, 1u);
    EXPECT_EQ(rent->revisions[0]->decisions_count, 2u);
    ASSERT_NE(rent->draft, nullptr);
    EXPECT_NE(get_clause_message_by_author_and_time(rent, S("bob@localhost"), 1100), nullptr);
    dealloc_contact_stack(&contacts);
    dealloc_procedure_stack(&procedures);

    // New rows that repeat an identity are refused from now on.
    ClauseMessage* again = alloc_clause_message(0, 1, 1100, S("bob@localhost"), S("Why monthly?"));
    EXPECT_FALSE(db_insert_clause_message(db, again));
    EXPECT_EQ(again->db_id, 0u);
    dealloc_clause_message(again);

    console_text.clear();
    reopen();
    EXPECT_EQ(console_text, "");
}

// Files of the first version written before its parent-id indexes existed: step 1 adds them and
// changes nothing else.
TEST_F(Store, FirstVersionFileWithoutItsIndexesGainsThem)
{
    load_first_version(path);
    // The file still has user_version 0 after this, so the open starts from step 1.
    exec_raw(path,
             "DROP INDEX contacts_account_db_id; DROP INDEX contact_messages_contact_db_id;"
             "DROP INDEX procedures_account_db_id; DROP INDEX clauses_procedure_db_id;"
             "DROP INDEX clause_messages_clause_db_id; DROP INDEX clause_revisions_clause_db_id;"
             "DROP INDEX clause_revision_decisions_clause_revision_db_id;");
    open();
    // Filtering on unique = 0 leaves out the identity indexes. Of the nine rows expected, seven
    // are the indexes dropped above, and the other two belong to invitation_steps and outbox.
    Rows plain = query(path,
                       "SELECT m.name, i.name FROM sqlite_master m, pragma_index_list(m.name) i "
                       "WHERE m.type = 'table' AND i.\"unique\" = 0 ORDER BY i.name;");
    EXPECT_EQ(plain, (Rows{{"clause_messages", "clause_messages_clause_db_id"},
                           {"clause_revision_decisions", "clause_revision_decisions_clause_revision_db_id"},
                           {"clause_revisions", "clause_revisions_clause_db_id"},
                           {"clauses", "clauses_procedure_db_id"},
                           {"contact_messages", "contact_messages_contact_db_id"},
                           {"contacts", "contacts_account_db_id"},
                           {"invitation_steps", "invitation_steps_invitation_db_id"},
                           {"outbox", "outbox_account_db_id"},
                           {"procedures", "procedures_account_db_id"}}));
    // contact_messages has no identity to merge on, so all four rows must survive.
    EXPECT_EQ(count_rows(path, "contact_messages"), "4");
    // The version is updated in the existing row; a second row for the new version would make this
    // 2.
    EXPECT_EQ(count_rows(path, "app_info"), "1");
}

// Old clause message authors, one procedure each: which party's bare JID the localpart becomes.
TEST_F(Store, OldClauseMessageAuthorsBecomeTheirPartysBareJid)
{
    struct {
        const char* initiator;
        const char* contractor;
        const char* author;
        const char* migrated;
        const char* warning;  // or ""
    } cases[] = {
        {"alice@a.org", "bob@b.org", "bob", "bob@b.org", ""},
        {"alice@a.org", "bob@b.org", "alice", "alice@a.org", ""},
        {"alice@a.org", "bob@b.org", "bob@b.org", "bob@b.org", ""},
        {"alice@a.org", "bob@b.org", "Bob", "Bob", "neither party of its procedure has that localpart"},
        {"alice@a.org", "bob@b.org", "carol", "carol", "neither party of its procedure has that localpart"},
        {"alice@a.org", "alice@b.org", "alice", "alice",
         "both parties of its procedure have that localpart"},
        {"alice@a.org", "b.org", "b.org", "b.org", "neither party of its procedure has that localpart"},
        {"alice@a.org", "bob@b.org", "", "", "neither party of its procedure has that localpart"},
    };
    std::string sql = std::string(read_text_file(fixture("store_v1.sql")));
    // The dump's own procedures, clauses and clause messages are removed so that the cases can use
    // the ids from 1 up, and so that each warning counted below comes from a case.
    sql += "DELETE FROM clause_messages; DELETE FROM clauses; DELETE FROM procedures;";
    int i = 0;
    for (auto& c : cases) {
        std::string n = std::to_string(++i);
        sql += "INSERT INTO procedures (db_id, account_db_id, time, initiator, contractor, title) VALUES (" +
               n + ", 1, " + n + ", '" + c.initiator + "', '" + c.contractor + "', 't');";
        sql += "INSERT INTO clauses VALUES (" + n + ", " + n + ", 1, '" + c.initiator + "', 1);";
        sql += "INSERT INTO clause_messages VALUES (" + n + ", " + n + ", 1, '" + c.author + "', 'text');";
    }
    exec_raw(path, sql);
    open_logged();
    Rows authors = query(path, "SELECT author FROM clause_messages ORDER BY db_id;");
    // Ordering by db_id lines authors[i] up with cases[i], and the ASSERT keeps the loop from
    // reading past the rows if one was lost.
    ASSERT_EQ(authors.size(), sizeof(cases) / sizeof(cases[0]));
    i = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.author) + " in " + c.initiator + " / " + c.contractor);
        EXPECT_EQ(authors[i][0], c.migrated);
        // For a case without a warning the text built here ends in ": .", which matches no real
        // line, so the count below is 0 whatever was logged.
        std::string warning = std::string("Warning: Kept the author '") + c.author +
                              "' of the clause message with db_id = " + std::to_string(i + 1) + ": " +
                              c.warning + ".";
        std::vector<std::string> lines = lines_starting_with(console_text, warning);
        EXPECT_EQ(lines.size(), *c.warning ? 1u : 0u) << console_text;
        i++;
    }
    // Closes that gap: five cases expect a warning, so a sixth line would mean that a case
    // expecting none got one.
    EXPECT_EQ(lines_starting_with(console_text, "Warning: Kept").size(), 5u);
}

// Duplicates several levels deep in a hand-made first-version file: each level's children move to
// the kept row and are deduplicated in turn, and nothing of the kept rows changes.
TEST_F(Store, DuplicatesMergeIntoTheFirstRowLevelByLevel)
{
    load_first_version(path);
    // The kept row at each level is the one with the lowest id, even if its own parent is dropped.
    // Account 2 merges into 1, so procedures 10, 11 and 12 become equal and 10 stays. Clause 20
    // moves from 11 to 10, meets clause 21 there and wins. Revision 30 moves from 21 to 20 and
    // wins over 31. Decision 40 moves from 31 to 30 and wins over 41.
    exec_raw(
        path,
        "INSERT INTO procedures (db_id, account_db_id, time, initiator, contractor, title) VALUES "
        "(10, 2, 9000, 'alice@localhost', 'bob@localhost', 'Twice'), "
        "(11, 1, 9000, 'alice@localhost', 'bob@localhost', 'Twice'), "
        "(12, 1, 9000, 'alice@localhost', NULL, 'Another contractor, the same identity'), "
        "(13, 1, NULL, 'alice@localhost', 'bob@localhost', 'No time: never a duplicate'), "
        "(14, 1, NULL, 'alice@localhost', 'bob@localhost', 'No time: never a duplicate');"
        "INSERT INTO clauses VALUES (20, 11, 9001, 'alice@localhost', 1), (21, 10, 9001, "
        "'alice@localhost', 1);"
        "INSERT INTO clause_revisions VALUES (30, 21, 9002, 'bob@localhost', 'COMMITTED', 'first'), "
        "(31, 20, 9002, 'bob@localhost', 'COMMITTED', 'copy ' || substr(hex(zeroblob(10000)), 1, 20000));"
        "INSERT INTO clause_revision_decisions VALUES (40, 31, 9003, 'alice@localhost', 'AGREE'), "
        "(41, 30, 9004, 'alice@localhost', 'DISAGREE');");
    open_logged();
    db_close(db);
    db = nullptr;
    // Procedure 10 came first (its account 2 merged into 1); 12 differs only in a column outside the
    // key, so it is a copy as well; rows without a time are never equal.
    EXPECT_EQ(
        query(path, "SELECT db_id, account_db_id, title FROM procedures WHERE db_id >= 10 ORDER BY db_id;"),
        (Rows{{"10", "1", "Twice"},
              {"13", "1", "No time: never a duplicate"},
              {"14", "1", "No time: never a duplicate"}}));
    EXPECT_EQ(query(path, "SELECT db_id, procedure_db_id FROM clauses WHERE db_id >= 20;"),
              (Rows{{"20", "10"}}));
    EXPECT_EQ(query(path, "SELECT db_id, clause_db_id, text FROM clause_revisions WHERE db_id >= 30;"),
              (Rows{{"30", "20", "first"}}));
    // The dropped copy is logged whole, however long its text.
    EXPECT_NE(
        console_text.find("Warning: Dropped a duplicate clause_revisions row, kept the one with db_id = 30: "
                          "{db_id: '31', clause_db_id: '20', time: '9002', author: 'bob@localhost', status: "
                          "'COMMITTED', text: 'copy " +
                          std::string(20000, '0') + "', }\n"),
        std::string::npos);
    // The key of a decision is its revision and author, without time or status. Decision 41
    // therefore counts as a copy of 40 despite its later time and different status, and the AGREE
    // stays.
    EXPECT_EQ(query(path,
                    "SELECT db_id, clause_revision_db_id, status FROM clause_revision_decisions "
                    "WHERE db_id >= 40;"),
              (Rows{{"40", "30", "AGREE"}}));
}

// A step that fails leaves the file as the step found it; the steps before it stay done.
TEST_F(Store, FailedStepIsRolledBackAndSaysWhy)
{
    load_first_version(path);
    // A file edited by hand that already has a column the step adds.
    exec_raw(path, "ALTER TABLE contacts ADD COLUMN name TEXT;");
    std::string before = schema_of(path);
    DBOpen open = db_open(path.c_str());
    EXPECT_EQ(open.db, nullptr);
    ASSERT_NE(open.error, nullptr);
    EXPECT_STREQ(open.error,
                 "Couldn't upgrade the local database to version 2: duplicate column name: name.");
    dealloc_db_open(open);
    EXPECT_EQ(query(path, "PRAGMA user_version;")[0][0], "1");
    EXPECT_EQ(schema_of(path), before);
    for (const char* table : {"accounts", "contacts", "clause_messages", "clause_revision_decisions"}) {
        EXPECT_NE(count_rows(path, table), "0") << table;
    }
    EXPECT_EQ(count_rows(path, "accounts"), "2");
    EXPECT_EQ(query(path, "SELECT author FROM clause_messages WHERE db_id = 1;")[0][0], "bob");

    // Once the file is mended, the next start goes on from version 1.
    exec_raw(path, "ALTER TABLE contacts DROP COLUMN name;");
    console_text.clear();
    open_logged();
    EXPECT_EQ(lines_starting_with(console_text, "Info: Upgrading"),
              (std::vector<std::string>{"Info: Upgrading the local database to version 2.",
                                        "Info: Upgrading the local database to version 3.",
                                        "Info: Upgrading the local database to version 4."}));
    EXPECT_EQ(query(path, "PRAGMA user_version;")[0][0], "4");
    EXPECT_EQ(query(path, "SELECT author FROM clause_messages WHERE db_id = 1;")[0][0], "bob@localhost");
    EXPECT_EQ(count_rows(path, "accounts"), "1");
}

// A file of the previous version gains the seen times: what it held counts as seen (each place's
// newest step, never an older one received late), every row stays, and the times load and write.
TEST_F(Store, PreviousVersionFileGainsSeenTimesAndKeepsEveryRow)
{
    exec_raw(path, read_text_file(fixture("store_v3.sql")));
    ASSERT_EQ(query(path, "PRAGMA user_version;")[0][0], "3");
    const char* tables[] = {"accounts", "contacts", "contact_messages", "procedures", "clauses",
                            "clause_messages", "clause_revisions", "clause_revision_decisions"};
    std::vector<Rows> before;
    for (const char* table : tables) before.push_back(query(path, std::string("SELECT * FROM ") + table + " ORDER BY db_id;"));
    open_logged();
    EXPECT_EQ(lines_starting_with(console_text, "Info: Upgrading"),
              (std::vector<std::string>{"Info: Upgrading the local database to version 4."}));
    EXPECT_EQ(query(path, "PRAGMA user_version;")[0][0], "4");
    EXPECT_EQ(query(path, "SELECT db_version FROM app_info;"), (Rows{{"4"}}));
    for (size_t i = 0; i < sizeof(tables) / sizeof(tables[0]); i++) {
        Rows after = query(path, std::string("SELECT * FROM ") + tables[i] + " ORDER BY db_id;");
        ASSERT_EQ(after.size(), before[i].size()) << tables[i];
        // The old columns keep their values; the seen time is the one column added at the end.
        for (size_t r = 0; r < after.size(); r++) {
            Rows::value_type old_row = before[i][r];
            if (std::string(tables[i]) == "procedures") {
                Rows::value_type kept(after[r].begin(), after[r].end() - 1);
                old_row.pop_back();
                EXPECT_EQ(kept, old_row) << tables[i];
            } else {
                Rows::value_type kept(after[r].begin(), after[r].begin() + old_row.size());
                EXPECT_EQ(kept, old_row) << tables[i];
            }
        }
    }
    EXPECT_EQ(query(path, "SELECT db_id, last_seen_time FROM contacts ORDER BY db_id;"),
              (Rows{{"1", "150"}, {"2", "0"}}));
    EXPECT_EQ(query(path, "SELECT db_id, last_seen_time FROM procedures ORDER BY db_id;"),
              (Rows{{"1", "1040"}, {"2", "0"}}));
    EXPECT_EQ(query(path, "SELECT db_id, chat_last_seen_time FROM clauses ORDER BY db_id;"),
              (Rows{{"1", "1100"}, {"2", "0"}}));

    ContactStack contacts;
    ProceduresStack procedures;
    db_load_account(db, 1, &contacts, &procedures);
    db_load_last_seen_times(db, 1, &contacts, &procedures);
    ASSERT_EQ(contacts.count, 2u);
    ASSERT_EQ(procedures.count, 2u);
    Contact* bob = contact_stack_get_by_bare_jid(contacts, S("bob@localhost"));
    ASSERT_NE(bob, nullptr);
    EXPECT_EQ(bob->last_seen_time, 150);
    Procedure* lease = procedures.procedures[0]->db_id == 1 ? procedures.procedures[0] : procedures.procedures[1];
    EXPECT_EQ(lease->last_seen_time, 1040);
    ASSERT_EQ(lease->clauses_count, 1u);
    EXPECT_EQ(lease->clauses[0]->chat_last_seen_time, 1100);

    // Written, then read back by the next load; a row that is gone is a failure that says so.
    bob->last_seen_time = 5000;
    lease->last_seen_time = 6000;
    lease->clauses[0]->chat_last_seen_time = 7000;
    EXPECT_TRUE(db_update_contact_last_seen_time(db, bob));
    EXPECT_TRUE(db_update_procedure_last_seen_time(db, lease));
    EXPECT_TRUE(db_update_clause_chat_last_seen_time(db, lease->clauses[0]));
    Contact gone = *bob;
    gone.db_id = 99;
    EXPECT_FALSE(db_update_contact_last_seen_time(db, &gone));
    EXPECT_STREQ(db_get_last_error(db), "no such row");
    dealloc_contact_stack(&contacts);
    dealloc_procedure_stack(&procedures);
    db_load_account(db, 1, &contacts, &procedures);
    db_load_last_seen_times(db, 1, &contacts, &procedures);
    EXPECT_EQ(contact_stack_get_by_bare_jid(contacts, S("bob@localhost"))->last_seen_time, 5000);
    lease = procedures.procedures[0]->db_id == 1 ? procedures.procedures[0] : procedures.procedures[1];
    EXPECT_EQ(lease->last_seen_time, 6000);
    EXPECT_EQ(lease->clauses[0]->chat_last_seen_time, 7000);
    dealloc_contact_stack(&contacts);
    dealloc_procedure_stack(&procedures);
}

// A file this version can't know is refused before anything is written to it, not even its
// journal mode.
TEST_F(Store, NewerFileIsRefusedAndLeftByteForByte)
{
    struct {
        const char* name;
        std::string sql;
    } cases[] = {
        {"user_version one past", "PRAGMA user_version = 5;"},
        {"user_version far past", "PRAGMA user_version = 2000000000;"},
        {"negative user_version", "PRAGMA user_version = -1;"},
        {"app_info of a later version without a user_version", "UPDATE app_info SET db_version = 7;"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(path.c_str());
        load_first_version(path);
        exec_raw(path, c.sql);
        std::string bytes = read_file_bytes(path);
        ASSERT_FALSE(bytes.empty());
        console_text.clear();
        DBOpen open = db_open(path.c_str());
        EXPECT_EQ(open.db, nullptr);
        ASSERT_NE(open.error, nullptr);
        EXPECT_STREQ(open.error, "This database was written by a newer version of Tessel.");
        dealloc_db_open(open);
        EXPECT_EQ(read_file_bytes(path), bytes);
        EXPECT_EQ(console_text.find("sql: "), std::string::npos) << console_text;

        EXPECT_EQ(db_connect(path.c_str()), nullptr);
        EXPECT_NE(console_text.find("Error: This database was written by a newer version of Tessel.\n"),
                  std::string::npos);
        EXPECT_EQ(read_file_bytes(path), bytes);
    }
}

}  // namespace
