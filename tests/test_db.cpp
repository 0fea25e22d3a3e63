// The store: statement runners and escaping, loading an account, every write and its report, invitations.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "store/db.h"
#include "test_db_support.h"
#include "base/array.h"
#include "base/tessel.h"

namespace {

// ---- Closing ----------------------------------------------------------------------------------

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
        EXPECT_EQ(query(path, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table';")[0][0], "11");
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
             "INSERT INTO contacts (db_id, account_db_id, bare_jid) VALUES (1, 1, 'bob@x');"
             "INSERT INTO contacts (db_id, account_db_id, bare_jid) VALUES (2, 1, NULL);"
             "INSERT INTO contacts (db_id, account_db_id, bare_jid) VALUES (0, 1, 'zero@x');"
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
             "INSERT INTO clause_revision_decisions VALUES (3, 1, NULL, 'carol@x', 'AGREE');"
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
    EXPECT_NE(console_text.find("{db_id: '2', account_db_id: '1', bare_jid: '(null)', subscription: 'none', name: '', is_in_roster: '0', }\n"), std::string::npos);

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
                      "INSERT INTO contacts (db_id, account_db_id, bare_jid) VALUES (1, 1, 'bob@x');"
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
             "INSERT INTO contacts (db_id, account_db_id, bare_jid) VALUES (1, 1, 'bob@x');"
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
