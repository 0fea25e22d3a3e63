// The store: schema and app_info row, statement runners and escaping, loading an account, writes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "store/db.h"
#include "base/array.h"
#include "base/tessel.h"

namespace {

std::string console_text;

void collect_console(String text)
{
    console_text.append(text.data, text.size);
}

String S(const std::string& text)
{
    return String{(char*)text.data(), text.size()};
}

std::string str(String text)
{
    return std::string(text.data, text.size);
}

std::vector<std::string> lines_starting_with(const std::string& text, const std::string& prefix)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (line.compare(0, prefix.size(), prefix) == 0) lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

std::string sql_line(const std::string& sql)
{
    return "sql: \"" + sql + "\" (char *)";
}

typedef std::vector<std::vector<std::string>> Rows;

// Reads the file through a connection of the test's own; NULL shows as "<NULL>".
Rows query(const std::string& path, const std::string& sql)
{
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    Rows rows;
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    while (sqlite3_step(statement) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(statement); i++) {
            const char* value = (const char*)sqlite3_column_text(statement, i);
            row.push_back(value ? std::string(value, sqlite3_column_bytes(statement, i)) : "<NULL>");
        }
        rows.push_back(row);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

void exec_raw(const std::string& path, const std::string& sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << error;
    sqlite3_close(db);
}

std::string count_rows(const std::string& path, const std::string& table)
{
    return query(path, "SELECT COUNT(*) FROM " + table + ";")[0][0];
}

const char* const ALL_TABLES[] = {"app_info",   "accounts",        "contacts",         "contact_messages",
                                  "procedures", "clauses",         "clause_messages",  "clause_revisions",
                                  "clause_revision_decisions"};

class Store : public ::testing::Test {
protected:
    std::string dir;
    std::string path;
    sqlite3* db = nullptr;

    void SetUp() override
    {
        char pattern[] = "/tmp/tessel-store-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        path = dir + "/.tessel.db";
        console_text.clear();
        console_set_sink(collect_console);
    }

    void TearDown() override
    {
        if (db) db_close(db);
        console_set_sink(nullptr);
        std::string command = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }

    void open()
    {
        db = db_connect(path.c_str());
        ASSERT_NE(db, nullptr) << console_text;
        console_text.clear();
    }

    void reopen()
    {
        db_close(db);
        db = nullptr;
        open();
    }
};

// ---- Schema and app_info ------------------------------------------------------------------------

TEST_F(Store, FreshFileGetsTheSchemaAndOneAppInfoRowOnlyOnce)
{
    db = db_connect(path.c_str());
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(console_text, sql_line("SELECT db_version FROM app_info;") + "\n" +
                                sql_line("INSERT INTO app_info VALUES (1, 'Tessel', '0.1');") + "\n");

    struct {
        const char* table;
        std::vector<std::vector<std::string>> columns;  // name, type, pk
    } expected[] = {
        {"app_info", {{"db_version", "INTEGER", "0"}, {"app_name", "TEXT", "0"}, {"app_version", "TEXT", "0"}}},
        {"accounts", {{"db_id", "INTEGER", "1"}, {"bare_jid", "TEXT", "0"}}},
        {"contacts", {{"db_id", "INTEGER", "1"}, {"account_db_id", "INTEGER", "0"}, {"bare_jid", "TEXT", "0"}}},
        {"contact_messages",
         {{"db_id", "INTEGER", "1"},
          {"contact_db_id", "INTEGER", "0"},
          {"time", "INTEGER", "0"},
          {"author", "TEXT", "0"},
          {"body", "TEXT", "0"}}},
        {"procedures",
         {{"db_id", "INTEGER", "1"},
          {"account_db_id", "INTEGER", "0"},
          {"time", "INTEGER", "0"},
          {"initiator", "TEXT", "0"},
          {"contractor", "TEXT", "0"},
          {"title", "TEXT", "0"},
          {"finished_time", "INTEGER", "0"},
          {"updated_time", "INTEGER", "0"},
          {"last_seen_time", "INTEGER", "0"}}},
        {"clauses",
         {{"db_id", "INTEGER", "1"},
          {"procedure_db_id", "INTEGER", "0"},
          {"time", "INTEGER", "0"},
          {"initiator", "TEXT", "0"},
          {"position", "INTEGER", "0"}}},
        {"clause_messages",
         {{"db_id", "INTEGER", "1"},
          {"clause_db_id", "INTEGER", "0"},
          {"time", "INTEGER", "0"},
          {"author", "TEXT", "0"},
          {"text", "TEXT", "0"}}},
        {"clause_revisions",
         {{"db_id", "INTEGER", "1"},
          {"clause_db_id", "INTEGER", "0"},
          {"time", "INTEGER", "0"},
          {"author", "TEXT", "0"},
          {"status", "TEXT", "0"},
          {"text", "TEXT", "0"}}},
        {"clause_revision_decisions",
         {{"db_id", "INTEGER", "1"},
          {"clause_revision_db_id", "INTEGER", "0"},
          {"time", "INTEGER", "0"},
          {"author", "TEXT", "0"},
          {"status", "TEXT", "0"}}},
    };
    for (auto& table : expected) {
        SCOPED_TRACE(table.table);
        Rows info = query(path, std::string("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('") +
                                    table.table + "');");
        ASSERT_EQ(info.size(), table.columns.size());
        for (size_t i = 0; i < info.size(); i++) {
            EXPECT_EQ(info[i][0], table.columns[i][0]);
            EXPECT_EQ(info[i][1], table.columns[i][1]);
            EXPECT_EQ(info[i][2], "0");       // no NOT NULL
            EXPECT_EQ(info[i][3], "<NULL>");  // no default
            EXPECT_EQ(info[i][4], table.columns[i][2]);
        }
    }
    Rows tables = query(path, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid;");
    ASSERT_EQ(tables.size(), 9u);
    for (size_t i = 0; i < 9; i++) EXPECT_EQ(tables[i][0], ALL_TABLES[i]);
    // One plain index per parent-id column, nothing else.
    Rows indexes = query(path, "SELECT tbl_name, sql FROM sqlite_master WHERE type = 'index' ORDER BY tbl_name;");
    ASSERT_EQ(indexes.size(), 7u);
    EXPECT_EQ(query(path, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger';")[0][0], "0");
    EXPECT_EQ(query(path, "SELECT * FROM app_info;"), (Rows{{"1", "Tessel", "0.1"}}));

    std::string schema_before = "";
    for (auto& row : query(path, "SELECT type, name, sql FROM sqlite_master ORDER BY name;")) {
        schema_before += row[0] + row[1] + row[2] + "\n";
    }
    db_close(db);
    db = nullptr;
    console_text.clear();
    db = db_connect(path.c_str());
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(console_text, sql_line("SELECT db_version FROM app_info;") + "\n");
    EXPECT_EQ(sqlite3_total_changes(db), 0);
    std::string schema_after = "";
    for (auto& row : query(path, "SELECT type, name, sql FROM sqlite_master ORDER BY name;")) {
        schema_after += row[0] + row[1] + row[2] + "\n";
    }
    EXPECT_EQ(schema_after, schema_before);
    EXPECT_EQ(query(path, "SELECT * FROM app_info;"), (Rows{{"1", "Tessel", "0.1"}}));
}

TEST_F(Store, OtherVersionOpensAndWritesNothing)
{
    exec_raw(path, "CREATE TABLE app_info (db_version INTEGER, app_name TEXT, app_version TEXT);"
                   "INSERT INTO app_info VALUES (7, 'Tessel', '9.9');");
    db = db_connect(path.c_str());
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(console_text, sql_line("SELECT db_version FROM app_info;") + "\n");
    EXPECT_EQ(query(path, "SELECT * FROM app_info;"), (Rows{{"7", "Tessel", "9.9"}}));
}

TEST_F(Store, FileFromAnOlderCopyWithoutIndexesGainsThemAndKeepsItsRows)
{
    // A file as written before the parent-id indexes existed.
    exec_raw(path, "CREATE TABLE app_info (db_version INTEGER, app_name TEXT, app_version TEXT);"
                   "INSERT INTO app_info VALUES (1, 'Tessel', '0.1');"
                   "CREATE TABLE accounts (db_id INTEGER PRIMARY KEY, bare_jid TEXT);"
                   "INSERT INTO accounts VALUES (1, 'alice@example.org');"
                   "CREATE TABLE contacts (db_id INTEGER PRIMARY KEY, account_db_id INTEGER, bare_jid TEXT);"
                   "INSERT INTO contacts VALUES (1, 1, 'bob@example.org');");
    open();
    EXPECT_EQ(query(path, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index';")[0][0], "7");
    ContactStack contacts;
    ProceduresStack procedures;
    db_load_account(db, db_get_account_db_id(db, S("alice@example.org")), &contacts, &procedures);
    ASSERT_EQ(contacts.count, 1u);
    EXPECT_EQ(str(contacts.contacts[0]->bare_jid), "bob@example.org");
    dealloc_contact_stack(&contacts);
    dealloc_procedure_stack(&procedures);
}

TEST_F(Store, OlderFileLockedByAnotherProcessStillOpens)
{
    open();
    db_close(db);
    db = nullptr;
    exec_raw(path, "DROP INDEX contacts_account_db_id; DROP INDEX contact_messages_contact_db_id;"
                   "DROP INDEX procedures_account_db_id; DROP INDEX clauses_procedure_db_id;"
                   "DROP INDEX clause_messages_clause_db_id; DROP INDEX clause_revisions_clause_db_id;"
                   "DROP INDEX clause_revision_decisions_clause_revision_db_id;");
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);

    // The tables exist, so the file is usable; only the indexes have to wait for the next start.
    console_text.clear();
    db = db_connect(path.c_str());
    EXPECT_NE(db, nullptr) << console_text;
    EXPECT_NE(console_text.find("error_msg: \"database is locked\" (char *)\n"), std::string::npos) << console_text;
    EXPECT_NE(console_text.find("Warning: Couldn't create the indexes of the local database; loading may be slow.\n"),
              std::string::npos)
        << console_text;
    EXPECT_EQ(lines_starting_with(console_text, "sql: \"INSERT").size(), 0u) << console_text;

    ASSERT_EQ(sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    if (db) reopen();
    EXPECT_EQ(query(path, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index';")[0][0], "7");
}

TEST_F(Store, UnusableFileGivesNoHandleAndSaysWhy)
{
    {
        std::ofstream text_file(path);
        text_file << "bare_jid alice@example.org\nthis is not a database at all, only some text\n";
    }
    EXPECT_EQ(db_connect(path.c_str()), nullptr);
    EXPECT_NE(console_text.find("sql: \"CREATE TABLE IF NOT EXISTS app_info"), std::string::npos) << console_text;
    EXPECT_NE(console_text.find("error_msg: \"file is not a database\" (char *)\n"), std::string::npos)
        << console_text;

    console_text.clear();
    std::string missing = dir + "/no/such/dir/.tessel.db";
    EXPECT_EQ(db_connect(missing.c_str()), nullptr);
    EXPECT_EQ(console_text, "sqlite3_errmsg (db): \"unable to open database file\" (char *)\n");
}

TEST_F(Store, ClosingWithAStatementStillOpenReportsTheCode)
{
    open();
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT * FROM accounts;", -1, &statement, nullptr), SQLITE_OK);
    db_close(db);
    EXPECT_EQ(console_text, "close_error: 5 (s32)\n");
    // The handle stays open after a refused close; release it for real.
    sqlite3_finalize(statement);
    console_text.clear();
    db_close(db);
    db = nullptr;
    EXPECT_EQ(console_text, "");
}

// ---- Escaping and statements --------------------------------------------------------------------

TEST(DBText, EscapingDoublesQuotesAndNeverSplitsAnEscape)
{
    struct {
        std::string text;
        u64 room;
        std::string written;
    } cases[] = {
        {"O'Brien", 100, "O''Brien"},
        {"''", 100, "''''"},
        {"", 100, ""},
        {"a\nb\r\n\xc3\xa9\xe2\x82\xac", 100, "a\nb\r\n\xc3\xa9\xe2\x82\xac"},
        {"\"; --", 100, "\"; --"},
        {"ab'c", 3, "ab"},  // one byte left: the quote's escape does not fit
        {"ab'c", 4, "ab''"},
        {"abc", 2, "ab"},
        {"'", 1, ""},
        {"x", 0, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<char> block(c.room + 1, '#');
        Buffer out = {block.data(), c.room};
        Buffer rest = buffer_append_dbtext(out, S(c.text));
        EXPECT_EQ(str(buffer_written(out, rest)), c.written);
        EXPECT_EQ(block[c.room], '#');
    }
}

// ---- Accounts -----------------------------------------------------------------------------------

TEST_F(Store, AccountIsFoundAfterItsInsert)
{
    open();
    EXPECT_EQ(db_get_account_db_id(db, S("alice@example.org")), 0u);
    EXPECT_EQ(console_text, sql_line("SELECT db_id FROM accounts WHERE bare_jid = 'alice@example.org';") + "\n");
    u64 alice = db_insert_account(db, S("alice@example.org"));
    u64 bob = db_insert_account(db, S("bob@example.org"));
    EXPECT_NE(alice, 0u);
    EXPECT_NE(bob, alice);
    console_text.clear();
    EXPECT_EQ(db_get_account_db_id(db, S("bob@example.org")), bob);
    EXPECT_EQ(console_text, sql_line("SELECT db_id FROM accounts WHERE bare_jid = 'bob@example.org';") + "\n" +
                                "db_id: '" + std::to_string(bob) + "', ");

    ContactStack contacts;
    ProceduresStack procedures;
    db_load_account(db, alice, &contacts, &procedures);
    EXPECT_EQ(contacts.count, 0u);
    EXPECT_EQ(procedures.count, 0u);
    dealloc_contact_stack(&contacts);
    dealloc_procedure_stack(&procedures);
}

// Every kind of record with one text everywhere a text goes, written and read back.
TEST_F(Store, HostileTextsRoundTripThroughEveryInsertAndTheLoad)
{
    std::string mixed;
    while (mixed.size() < 100 * 1024) mixed += "It's a 'quoted' line; DROP TABLE x; --\n\xc3\xa9";
    const std::string texts[] = {
        "O'Brien",
        "'); DROP TABLE accounts; --",
        "line one\nline two\r\n\ttabbed",
        "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe4\xb8\xad\xe6\x96\x87",
        "",
        "'",
        "''''''",
        "%s %lu %q %% \\ \"",
        std::string(100 * 1024, '\''),
        mixed,
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        if (db) reopen();
        else open();
        String t = S(text);
        u64 account = db_insert_account(db, t);
        ASSERT_NE(account, 0u);
        EXPECT_EQ(db_get_account_db_id(db, t), account);

        Contact* contact = alloc_contact(0, account, t, STRING_LITERAL("available"), STRING_LITERAL("both"), t, true);
        db_insert_contact(db, contact);
        ContactMessage* contact_message = alloc_contact_message(0, contact->db_id, 5, t, t);
        db_insert_contact_message(db, contact_message);
        Procedure* procedure = alloc_procedure(0, account, 7, t, t, t);
        db_insert_procedure(db, procedure);
        Clause* clause = alloc_clause(0, procedure->db_id, 8, t, 1);
        db_insert_clause(db, clause);
        ClauseMessage* message = alloc_clause_message(0, clause->db_id, 9, t, t);
        db_insert_clause_message(db, message);
        ClauseRevision* revision = alloc_clause_revision(0, clause->db_id, 10, t, REVISION_COMMITTED, t);
        db_insert_clause_revision(db, revision);
        ClauseRevision* draft = alloc_clause_revision(0, clause->db_id, 11, t, REVISION_DRAFT, STRING_LITERAL("x"));
        db_insert_clause_revision(db, draft);
        dealloc_string(draft->text);
        draft->text = alloc_string(t);
        draft->time = 12;
        db_update_clause_revision_text(db, draft);
        ClauseRevisionDecision* decision = alloc_clause_revision_decision(0, revision->db_id, 13, t, DECISION_AGREE);
        db_insert_clause_revision_decision(db, decision);

        for (u64 id : {contact->db_id, contact_message->db_id, procedure->db_id, clause->db_id, message->db_id,
                       revision->db_id, draft->db_id, decision->db_id}) {
            EXPECT_NE(id, 0u);
        }
        EXPECT_EQ(console_text.find("error_msg"), std::string::npos);
        EXPECT_EQ(console_text.find("Warning"), std::string::npos);
        EXPECT_EQ(query(path, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table';")[0][0], "9");
        EXPECT_EQ(query(path, "SELECT finished_time, updated_time, last_seen_time FROM procedures;"),
                  (Rows{{"<NULL>", "<NULL>", "<NULL>"}}));

        reopen();
        ContactStack contacts;
        ProceduresStack procedures;
        db_load_account(db, db_get_account_db_id(db, t), &contacts, &procedures);
        EXPECT_EQ(console_text.find("Warning"), std::string::npos);

        ASSERT_EQ(contacts.count, 1u);
        Contact* c = contacts.contacts[0];
        EXPECT_EQ(c->db_id, contact->db_id);
        EXPECT_EQ(c->account_db_id, account);
        EXPECT_TRUE(c->bare_jid == t);
        EXPECT_EQ(str(c->status), "unavailable");
        ASSERT_EQ(c->messages_count, 1u);
        EXPECT_EQ(c->messages[0]->db_id, contact_message->db_id);
        EXPECT_EQ(c->messages[0]->contact_db_id, contact->db_id);
        EXPECT_EQ(c->messages[0]->time, 5);
        EXPECT_TRUE(c->messages[0]->author == t);
        EXPECT_TRUE(c->messages[0]->body == t);

        ASSERT_EQ(procedures.count, 1u);
        Procedure* p = procedures.procedures[0];
        EXPECT_EQ(p->db_id, procedure->db_id);
        EXPECT_EQ(p->account_db_id, account);
        EXPECT_EQ(p->time, 7);
        EXPECT_TRUE(p->title == t);
        EXPECT_TRUE(p->initiator == t);
        EXPECT_TRUE(p->contractor == t);
        ASSERT_EQ(p->clauses_count, 1u);
        Clause* cl = p->clauses[0];
        EXPECT_EQ(cl->db_id, clause->db_id);
        EXPECT_EQ(cl->procedure_db_id, procedure->db_id);
        EXPECT_EQ(cl->time, 8);
        EXPECT_EQ(cl->position, 1u);
        EXPECT_TRUE(cl->initiator == t);
        ASSERT_EQ(cl->messages_count, 1u);
        EXPECT_EQ(cl->messages[0]->db_id, message->db_id);
        EXPECT_EQ(cl->messages[0]->time, 9);
        EXPECT_TRUE(cl->messages[0]->author == t);
        EXPECT_TRUE(cl->messages[0]->text == t);
        ASSERT_EQ(cl->revisions_count, 1u);
        ClauseRevision* r = cl->revisions[0];
        EXPECT_EQ(r->db_id, revision->db_id);
        EXPECT_EQ(r->clause_db_id, clause->db_id);
        EXPECT_EQ(r->time, 10);
        EXPECT_EQ(r->status, REVISION_COMMITTED);
        EXPECT_TRUE(r->author == t);
        EXPECT_TRUE(r->text == t);
        ASSERT_NE(cl->draft, nullptr);
        EXPECT_EQ(cl->draft->db_id, draft->db_id);
        EXPECT_EQ(cl->draft->time, 12);
        EXPECT_EQ(cl->draft->status, REVISION_DRAFT);
        EXPECT_TRUE(cl->draft->text == t);
        EXPECT_TRUE(cl->draft->author == t);
        ASSERT_EQ(r->decisions_count, 1u);
        EXPECT_EQ(r->decisions[0]->db_id, decision->db_id);
        EXPECT_EQ(r->decisions[0]->clause_revision_db_id, revision->db_id);
        EXPECT_EQ(r->decisions[0]->time, 13);
        EXPECT_EQ(r->decisions[0]->status, DECISION_AGREE);
        EXPECT_TRUE(r->decisions[0]->author == t);

        dealloc_contact_stack(&contacts);
        dealloc_procedure_stack(&procedures);
        dealloc_contact(contact);
        dealloc_contact_message(contact_message);
        dealloc_clause_revision_decision(decision);
        dealloc_clause_revision(revision);
        dealloc_clause_revision(draft);
        dealloc_clause_message(message);
        dealloc_clause(clause);
        dealloc_procedure(procedure);
        db_close(db);
        db = nullptr;
        ASSERT_EQ(unlink(path.c_str()), 0);
    }
}

// ---- Writes -------------------------------------------------------------------------------------

TEST_F(Store, DeletingAProcedureGoesChildFirstAndLeavesNoRow)
{
    open();
    u64 account = db_insert_account(db, S("alice@example.org"));
    Procedure* procedure = alloc_procedure(0, account, 1, S("Lease"), S("alice@example.org"), S("bob@example.org"));
    db_insert_procedure(db, procedure);
    Clause* clause = alloc_clause(0, procedure->db_id, 2, S("alice@example.org"), 1);
    db_insert_clause(db, clause);
    procedure_add_clause(procedure, clause);
    ClauseMessage* message = alloc_clause_message(0, clause->db_id, 3, S("alice"), S("hello"));
    db_insert_clause_message(db, message);
    clause_add_message(clause, message);
    ClauseRevision* revision = alloc_clause_revision(0, clause->db_id, 4, S("bob@example.org"), REVISION_COMMITTED,
                                                     S("The rent is due monthly."));
    db_insert_clause_revision(db, revision);
    clause_add_revision(clause, revision);
    ClauseRevisionDecision* decision =
        alloc_clause_revision_decision(0, revision->db_id, 5, S("alice@example.org"), DECISION_AGREE);
    db_insert_clause_revision_decision(db, decision);
    clause_revision_add_decision(revision, decision);
    // A draft never stored: no DELETE for it, no warning.
    clause->draft = alloc_clause_revision(0, clause->db_id, 6, S("alice@example.org"), REVISION_DRAFT, S("d"));

    console_text.clear();
    db_delete_procedure(db, procedure);
    auto id = [](u64 value) { return std::to_string(value); };
    EXPECT_EQ(lines_starting_with(console_text, "sql: "),
              (std::vector<std::string>{
                  sql_line("DELETE FROM clause_messages WHERE db_id = " + id(message->db_id) + ";"),
                  sql_line("DELETE FROM clause_revision_decisions WHERE db_id = " + id(decision->db_id) + ";"),
                  sql_line("DELETE FROM clause_revisions WHERE db_id = " + id(revision->db_id) + ";"),
                  sql_line("DELETE FROM clauses WHERE db_id = " + id(clause->db_id) + ";"),
                  sql_line("DELETE FROM procedures WHERE db_id = " + id(procedure->db_id) + ";"),
              }));
    EXPECT_EQ(console_text.find("Warning"), std::string::npos) << console_text;
    for (const char* table : {"procedures", "clauses", "clause_messages", "clause_revisions",
                              "clause_revision_decisions"}) {
        EXPECT_EQ(count_rows(path, table), "0") << table;
    }
    EXPECT_EQ(count_rows(path, "accounts"), "1");
    dealloc_procedure(procedure);
}

TEST_F(Store, ChangingADecisionUpdatesItsOneRow)
{
    open();
    ClauseRevisionDecision* decision = alloc_clause_revision_decision(0, 4, 100, S("alice@x"), DECISION_AGREE);
    db_insert_clause_revision_decision(db, decision);
    ASSERT_NE(decision->db_id, 0u);
    decision->time = 200;
    decision->status = DECISION_DISAGREE;
    console_text.clear();
    db_update_clause_revision_decision_time_and_status(db, decision);
    EXPECT_EQ(console_text, sql_line("UPDATE clause_revision_decisions SET time = 200, status = 'DISAGREE' WHERE "
                                     "db_id = " +
                                     std::to_string(decision->db_id) + ";") +
                                "\n");
    EXPECT_EQ(query(path, "SELECT * FROM clause_revision_decisions;"),
              (Rows{{std::to_string(decision->db_id), "4", "200", "alice@x", "DISAGREE"}}));
    dealloc_clause_revision_decision(decision);
}

TEST_F(Store, WritesToRowsThatAreGoneWarn)
{
    open();
    ClauseRevisionDecision* decision = alloc_clause_revision_decision(41, 1, 1, S("a@x"), DECISION_AGREE);
    ClauseRevision* revision = alloc_clause_revision(42, 1, 1, S("a@x"), REVISION_DRAFT, S("text"));
    ClauseMessage* message = alloc_clause_message(43, 1, 1, S("a"), S("hi"));
    Clause* clause = alloc_clause(44, 1, 1, S("a@x"), 1);
    Procedure* procedure = alloc_procedure(45, 1, 1, S("t"), S("a@x"), S("b@x"));
    ClauseRevision* unstored = alloc_clause_revision(0, 1, 1, S("a@x"), REVISION_COMMITTED, S("text"));

    struct {
        std::function<void()> write;
        std::string warning;
    } cases[] = {
        {[&] { db_update_clause_revision_decision_time_and_status(db, decision); },
         "Warning: Couldn't update clause revision decision with db_id = 41\n"},
        {[&] { db_update_clause_revision_text(db, revision); },
         "Warning: Couldn't update clause revision with db_id = 42\n"},
        {[&] { db_update_clause_revision_text(db, unstored); },
         "Warning: Couldn't update clause revision with db_id = 0\n"},
        {[&] { db_delete_clause_revision_decision(db, decision); },
         "Warning: Couldn't delete clause revision decision with db_id = 41\n"},
        {[&] { db_delete_clause_revision(db, revision); }, "Warning: Couldn't delete clause revision with db_id = 42\n"},
        {[&] { db_delete_clause_message(db, message); }, "Warning: Couldn't delete clause message with db_id = 43\n"},
        {[&] { db_delete_clause(db, clause); }, "Warning: Couldn't delete clause with db_id = 44\n"},
        {[&] { db_delete_procedure(db, procedure); }, "Warning: Couldn't delete procedure with db_id = 45\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.warning);
        console_text.clear();
        c.write();
        EXPECT_EQ(lines_starting_with(console_text, "Warning").size(), 1u) << console_text;
        EXPECT_NE(console_text.find(c.warning), std::string::npos) << console_text;
        EXPECT_EQ(console_text.find("error_msg"), std::string::npos);
    }
    dealloc_clause_revision_decision(decision);
    dealloc_clause_revision(revision);
    dealloc_clause_revision(unstored);
    dealloc_clause_message(message);
    dealloc_clause(clause);
    dealloc_procedure(procedure);
}

TEST_F(Store, LockedFileFailsTheWriteAndTheProgramGoesOn)
{
    open();
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);

    ContactMessage* message = alloc_contact_message(0, 1, 10, S("alice@x"), S("Are you there?"));
    db_insert_contact_message(db, message);
    EXPECT_EQ(message->db_id, 0u);
    std::string insert = "INSERT INTO contact_messages (contact_db_id, time, author, body) VALUES (1, 10, "
                         "'alice@x', 'Are you there?');";
    EXPECT_EQ(console_text, sql_line(insert) + "\n" + sql_line(insert) + "\n" +
                                "error_msg: \"database is locked\" (char *)\n");

    // A failed update warns as well as logging the error.
    ClauseRevision* revision = alloc_clause_revision(1, 1, 1, S("a@x"), REVISION_DRAFT, S("t"));
    console_text.clear();
    db_update_clause_revision_text(db, revision);
    EXPECT_NE(console_text.find("error_msg: \"database is locked\""), std::string::npos);
    EXPECT_NE(console_text.find("Warning: Couldn't update clause revision with db_id = 1\n"), std::string::npos);

    ASSERT_EQ(sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    db_insert_contact_message(db, message);
    EXPECT_NE(message->db_id, 0u);
    dealloc_contact_message(message);
    dealloc_clause_revision(revision);
}

// ---- Loading ------------------------------------------------------------------------------------

TEST_F(Store, RevisionsLoadInTimeOrderWithTheFirstDraftOnly)
{
    open();
    exec_raw(path,
             "INSERT INTO accounts VALUES (1, 'alice@x');"
             "INSERT INTO procedures (db_id, account_db_id, time, initiator, contractor, title, finished_time) "
             "VALUES (1, 1, 1, 'alice@x', 'bob@x', 'Lease', 999);"
             "INSERT INTO clauses VALUES (1, 1, 1, 'alice@x', 1);"
             "INSERT INTO clause_revisions VALUES (10, 1, 40, 'alice@x', 'DRAFT', 'second draft');"
             "INSERT INTO clause_revisions VALUES (11, 1, 20, 'bob@x', 'COMMITTED', 'later');"
             "INSERT INTO clause_revisions VALUES (12, 1, 30, 'alice@x', 'DRAFT', 'first draft');"
             "INSERT INTO clause_revisions VALUES (13, 1, 10, 'alice@x', 'COMMITTED', 'earlier');"
             "INSERT INTO clause_revision_decisions VALUES (1, 11, 50, 'alice@x', 'AGREE');"
             "INSERT INTO clause_revision_decisions VALUES (2, 13, 50, 'bob@x', 'DISAGREE');"
             "INSERT INTO clause_revision_decisions VALUES (3, 12, 50, 'bob@x', 'AGREE');");
    ContactStack contacts;
    ProceduresStack procedures;
    db_load_account(db, 1, &contacts, &procedures);
    ASSERT_EQ(procedures.count, 1u);
    ASSERT_EQ(procedures.procedures[0]->clauses_count, 1u);
    Clause* clause = procedures.procedures[0]->clauses[0];
    ASSERT_EQ(clause->revisions_count, 2u);
    EXPECT_EQ(str(clause->revisions[0]->text), "earlier");
    EXPECT_EQ(str(clause->revisions[1]->text), "later");
    ASSERT_NE(clause->draft, nullptr);
    EXPECT_EQ(str(clause->draft->text), "first draft");
    EXPECT_EQ(clause->draft->decisions_count, 0u);
    ASSERT_EQ(clause->revisions[0]->decisions_count, 1u);
    EXPECT_EQ(clause->revisions[0]->decisions[0]->status, DECISION_DISAGREE);
    ASSERT_EQ(clause->revisions[1]->decisions_count, 1u);
    EXPECT_EQ(clause->revisions[1]->decisions[0]->status, DECISION_AGREE);

    EXPECT_EQ(lines_starting_with(console_text, "Warning"),
              (std::vector<std::string>{"Warning: Skipping clause_revisions row with db_id = 10: the clause already "
                                        "has a draft."}));
    // Only the committed revisions have their decisions queried, in array order.
    EXPECT_EQ(lines_starting_with(console_text, "sql: \"SELECT * FROM clause_revision_decisions"),
              (std::vector<std::string>{
                  sql_line("SELECT * FROM clause_revision_decisions WHERE clause_revision_db_id = 13;"),
                  sql_line("SELECT * FROM clause_revision_decisions WHERE clause_revision_db_id = 11;")}));
    // The unknown column is echoed and ignored.
    EXPECT_NE(console_text.find("{db_id: '1', account_db_id: '1', time: '1', initiator: 'alice@x', contractor: "
                                "'bob@x', title: 'Lease', finished_time: '999', updated_time: '(null)', "
                                "last_seen_time: '(null)', }\n"),
              std::string::npos)
        << console_text;
    dealloc_contact_stack(&contacts);
    dealloc_procedure_stack(&procedures);
}

// A file edited by hand: each bad row is skipped with its warning, its good siblings load.
TEST_F(Store, MalformedRowsWarnAndAreSkipped)
{
    open();
    exec_raw(path,
             "INSERT INTO accounts VALUES (1, 'alice@x');"
             "INSERT INTO contacts VALUES (1, 1, 'bob@x');"
             "INSERT INTO contacts VALUES (2, 1, NULL);"
             "INSERT INTO contacts VALUES (0, 1, 'zero@x');"
             "INSERT INTO contact_messages VALUES (1, 1, 5, 'bob@x', 'hi');"
             "INSERT INTO contact_messages VALUES (2, 1, 6, 'bob@x', NULL);"
             "INSERT INTO contact_messages VALUES (3, 2, 7, 'nobody@x', 'of the skipped contact');"
             "INSERT INTO contact_messages VALUES (4, 1, NULL, 'bob@x', 'no time');"
             "INSERT INTO contact_messages VALUES (5, 1, 0, 'bob@x', 'time zero is fine');"
             "INSERT INTO procedures (db_id, account_db_id, time, initiator, contractor, title) "
             "VALUES (1, 1, 1, 'alice@x', 'bob@x', 'Good');"
             "INSERT INTO procedures (db_id, account_db_id, time, initiator, contractor, title) "
             "VALUES (2, 1, 2, 'alice@x', 'bob@x', NULL);"
             "INSERT INTO clauses VALUES (1, 1, 1, 'alice@x', 1);"
             "INSERT INTO clauses VALUES (2, 1, 2, 'alice@x', 0);"
             "INSERT INTO clauses VALUES (3, 1, 3, NULL, 3);"
             "INSERT INTO clauses VALUES (4, 2, 4, 'alice@x', 1);"    // parent skipped
             "INSERT INTO clauses VALUES (5, 777, 5, 'alice@x', 1);"  // parent gone
             "INSERT INTO clause_messages VALUES (1, 1, 1, 'bob', 'ok');"
             "INSERT INTO clause_messages VALUES (2, 1, 2, NULL, 'no author');"
             "INSERT INTO clause_messages VALUES (3, 2, 3, 'bob', 'of the skipped clause');"
             "INSERT INTO clause_revisions VALUES (1, 1, 1, 'bob@x', 'COMMITTED', 'ok');"
             "INSERT INTO clause_revisions VALUES (2, 1, 2, 'bob@x', 'committed', 'lower case');"
             "INSERT INTO clause_revisions VALUES (3, 1, 3, 'bob@x', 'COMMITTED', NULL);"
             "INSERT INTO clause_revisions VALUES (4, 888, 4, 'bob@x', 'COMMITTED', 'parent gone');"
             "INSERT INTO clause_revision_decisions VALUES (1, 1, 1, 'alice@x', 'AGREE');"
             "INSERT INTO clause_revision_decisions VALUES (2, 1, 2, 'bob@x', 'MAYBE');"
             "INSERT INTO clause_revision_decisions VALUES (3, 1, NULL, 'bob@x', 'AGREE');"
             "INSERT INTO clause_revision_decisions VALUES (4, 2, 1, 'bob@x', 'AGREE');"
             "INSERT INTO clause_revision_decisions VALUES (5, 999, 1, 'bob@x', 'AGREE');");
    ContactStack contacts;
    ProceduresStack procedures;
    db_load_account(db, 1, &contacts, &procedures);

    std::vector<std::string> warnings = lines_starting_with(console_text, "Warning");
    std::vector<std::string> expected = {
        "Warning: Skipping contacts row with db_id = 0: db_id is 0.",
        "Warning: Skipping contacts row with db_id = 2: bare_jid is missing.",
        "Warning: Skipping contact_messages row with db_id = 4: time is missing.",
        "Warning: Skipping contact_messages row with db_id = 2: body is missing.",
        "Warning: Skipping procedures row with db_id = 2: title is missing.",
        "Warning: Skipping clauses row with db_id = 2: position is 0.",
        "Warning: Skipping clauses row with db_id = 3: initiator is missing.",
        "Warning: Skipping clause_messages row with db_id = 2: author is missing.",
        "Warning: Skipping clause_revisions row with db_id = 2: status is neither COMMITTED nor DRAFT.",
        "Warning: Skipping clause_revisions row with db_id = 3: text is missing.",
        "Warning: Skipping clause_revision_decisions row with db_id = 2: status is neither AGREE nor DISAGREE.",
        "Warning: Skipping clause_revision_decisions row with db_id = 3: time is missing.",
    };
    EXPECT_EQ(warnings, expected) << console_text;
    // The children of skipped rows are never asked for.
    EXPECT_EQ(console_text.find("WHERE contact_db_id = 2"), std::string::npos);
    EXPECT_EQ(console_text.find("WHERE procedure_db_id = 2"), std::string::npos);
    EXPECT_EQ(console_text.find("WHERE clause_db_id = 2"), std::string::npos);
    EXPECT_EQ(console_text.find("WHERE clause_revision_db_id = 2"), std::string::npos);
    // A contact row is echoed column by column.
    EXPECT_NE(console_text.find("{db_id: '2', account_db_id: '1', bare_jid: '(null)', }\n"), std::string::npos);

    ASSERT_EQ(contacts.count, 1u);
    Contact* bob = contacts.contacts[0];
    EXPECT_EQ(str(bob->bare_jid), "bob@x");
    ASSERT_EQ(bob->messages_count, 2u);
    EXPECT_EQ(str(bob->messages[0]->body), "time zero is fine");
    EXPECT_EQ(bob->messages[0]->time, 0);
    EXPECT_EQ(str(bob->messages[1]->body), "hi");

    ASSERT_EQ(procedures.count, 1u);
    Procedure* procedure = procedures.procedures[0];
    EXPECT_EQ(str(procedure->title), "Good");
    ASSERT_EQ(procedure->clauses_count, 1u);
    Clause* clause = procedure->clauses[0];
    EXPECT_EQ(clause->db_id, 1u);
    ASSERT_EQ(clause->messages_count, 1u);
    EXPECT_EQ(str(clause->messages[0]->text), "ok");
    ASSERT_EQ(clause->revisions_count, 1u);
    EXPECT_EQ(str(clause->revisions[0]->text), "ok");
    EXPECT_EQ(clause->draft, nullptr);
    ASSERT_EQ(clause->revisions[0]->decisions_count, 1u);
    EXPECT_EQ(str(clause->revisions[0]->decisions[0]->author), "alice@x");

    dealloc_contact_stack(&contacts);
    dealloc_procedure_stack(&procedures);
}

// Array growth past a small size refused, as when memory runs out during the load.
ArrayRealloc system_realloc = array_realloc;

void* realloc_small_only(void* items, u64 size)
{
    return size > 8 * sizeof(void*) ? nullptr : system_realloc(items, size);
}

// Rows that no longer fit in memory are refused with an error line each and freed (the leak check
// sees to that); the rows before them and the tables after them load as usual.
TEST_F(Store, OutOfMemoryDuringTheLoadSaysWhatWasNotLoadedAndGoesOn)
{
    open();
    std::string sql = "INSERT INTO accounts VALUES (1, 'alice@x');"
                      "INSERT INTO contacts VALUES (1, 1, 'bob@x');"
                      "INSERT INTO procedures (db_id, account_db_id, time, initiator, contractor, title) "
                      "VALUES (1, 1, 1, 'alice@x', 'bob@x', 'Lease');"
                      "INSERT INTO clauses VALUES (1, 1, 1, 'alice@x', 1);"
                      "INSERT INTO clause_revisions VALUES (1, 1, 1, 'bob@x', 'COMMITTED', 'text');"
                      "INSERT INTO clause_revision_decisions VALUES (1, 1, 2, 'alice@x', 'AGREE');";
    const u32 total = 10;
    for (u32 i = 1; i <= total; i++) {
        sql += "INSERT INTO clause_messages VALUES (" + std::to_string(i) + ", 1, " + std::to_string(i) +
               ", 'bob', 'message " + std::to_string(i) + "');";
    }
    exec_raw(path, sql);

    array_realloc = realloc_small_only;
    ContactStack contacts;
    ProceduresStack procedures;
    db_load_account(db, 1, &contacts, &procedures);
    array_realloc = system_realloc;

    ASSERT_EQ(contacts.count, 1u);
    EXPECT_EQ(str(contacts.contacts[0]->bare_jid), "bob@x");
    ASSERT_EQ(procedures.count, 1u);
    ASSERT_EQ(procedures.procedures[0]->clauses_count, 1u);
    Clause* clause = procedures.procedures[0]->clauses[0];
    u32 loaded = clause->messages_count;
    EXPECT_GE(loaded, 1u);
    EXPECT_LT(loaded, total);
    for (u32 i = 0; i < loaded; i++) EXPECT_EQ(clause->messages[i]->db_id, i + 1);
    ASSERT_EQ(clause->revisions_count, 1u);
    ASSERT_EQ(clause->revisions[0]->decisions_count, 1u);

    std::vector<std::string> errors = {"Error: Out of memory: couldn't reserve the contact list."};
    for (u32 i = loaded + 1; i <= total; i++) {
        errors.push_back("Error: Out of memory: couldn't add the clause message with db_id = " + std::to_string(i) +
                         ".");
    }
    EXPECT_EQ(lines_starting_with(console_text, "Error"), errors) << console_text;
    EXPECT_EQ(lines_starting_with(console_text, "Warning").size(), 0u) << console_text;
    dealloc_contact_stack(&contacts);
    dealloc_procedure_stack(&procedures);
}

TEST_F(Store, FailedQueryKeepsWhatWasReadAndLoadingGoesOn)
{
    open();
    exec_raw(path,
             "INSERT INTO accounts VALUES (1, 'alice@x');"
             "INSERT INTO contacts VALUES (1, 1, 'bob@x');"
             "INSERT INTO procedures (db_id, account_db_id, time, initiator, contractor, title) "
             "VALUES (1, 1, 1, 'alice@x', 'bob@x', 'Lease');"
             "DROP TABLE contact_messages;");
    ContactStack contacts;
    ProceduresStack procedures;
    db_load_account(db, 1, &contacts, &procedures);
    EXPECT_NE(console_text.find("error_msg: \"no such table: contact_messages\" (char *)\n"), std::string::npos)
        << console_text;
    EXPECT_EQ(contacts.count, 1u);
    EXPECT_EQ(procedures.count, 1u);
    dealloc_contact_stack(&contacts);
    dealloc_procedure_stack(&procedures);
}

}  // namespace
