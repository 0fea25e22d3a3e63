// The store: statement runners and escaping, loading an account, every write and its report, invitations.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/array.h"
#include "base/tessel.h"
#include "store/db.h"
#include "test_db_support.h"

namespace {

// ---- Closing ----------------------------------------------------------------------------------

TEST_F(Store, ClosingWithAStatementStillOpenReportsTheCode)
{
    open();
    sqlite3_stmt* statement = nullptr;
    // A prepared statement that has not been finalized keeps the connection busy, so the close is
    // refused with SQLite's code 5, SQLITE_BUSY. The statement need not be stepped for this to
    // happen: preparing it is enough.
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT * FROM accounts;", -1, &statement, nullptr), SQLITE_OK);
    db_close(db);
    EXPECT_EQ(console_text, "close_error: 5 (s32)\n");
    // The handle stays open after a refused close; release it for real.
    sqlite3_finalize(statement);
    // The first close left its error line in the captured console text. Without clearing it, the
    // comparison with an empty string after the second close would fail even though that close
    // succeeds without printing.
    console_text.clear();
    db_close(db);
    db = nullptr;
    EXPECT_EQ(console_text, "");
}

// ---- Escaping and statements --------------------------------------------------------------------

TEST(DBText, EscapingDoublesQuotesAndNeverSplitsAnEscape)
{
    // Each case gives the input, the number of bytes the output may take and the exact bytes
    // expected. Input that does not fit is cut without an error, so what is expected is the
    // escaped form of a prefix of the text.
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
        // The block is one byte longer than the room handed to the function, and that extra byte
        // holds '#'. If the append writes even one byte too many, the last check of the loop sees
        // it changed. The extra byte also gives the case with room 0 a real block to point at.
        std::vector<char> block(c.room + 1, '#');
        Buffer out = {block.data(), c.room};
        // The append returns the unused rest of the buffer, and the written part is what lies
        // before it. For "ab'c" with room 4, a and b take two bytes and the doubled quote the
        // other two, so c is dropped. With room 3, one byte is left at the quote, which needs two;
        // the append stops there and does not go on to c, although c would fit.
        Buffer rest = buffer_append_dbtext(out, S(c.text));
        EXPECT_EQ(str(buffer_written(out, rest)), c.written);
        EXPECT_EQ(block[c.room], '#');
    }
}

// ---- Accounts -----------------------------------------------------------------------------------

TEST_F(Store, AccountIsFoundAfterItsInsert)
{
    open();
    // An unknown account is answered with 0, not with an error: the console holds the query and
    // nothing else. This works because 0 is not used as the id of a stored row.
    EXPECT_EQ(db_get_account_db_id(db, S("alice@example.org")), 0u);
    EXPECT_EQ(console_text, sql_line("SELECT db_id FROM accounts WHERE bare_jid = 'alice@example.org';") + "\n");
    u64 alice = db_insert_account(db, S("alice@example.org"));
    u64 bob = db_insert_account(db, S("bob@example.org"));
    EXPECT_NE(alice, 0u);
    EXPECT_NE(bob, alice);
    console_text.clear();
    EXPECT_EQ(db_get_account_db_id(db, S("bob@example.org")), bob);
    // A lookup that finds its row also prints the column it read, and no newline follows it, so
    // the expected text ends in a comma and a space. A lookup without a match prints just the
    // statement.
    EXPECT_EQ(console_text, sql_line("SELECT db_id FROM accounts WHERE bare_jid = 'bob@example.org';") + "\n" +
                                "db_id: '" + std::to_string(bob) + "', ");

    ContactStack contacts;
    ProceduresStack procedures;
    // An account without any rows must give two empty stacks. They are released the same way as
    // filled ones.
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
    // The list covers quotes alone, at the ends and in long runs, text shaped like SQL, line
    // breaks, multi-byte UTF-8 and printf directives. The run of 102,400 quotes is the worst case
    // for escaping: each one is doubled, so this one value takes 204,800 bytes in its statement.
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
        // Each pass ends by closing the store, setting db to null and deleting the file. The next
        // text therefore starts with an empty store, and the expected counts of one contact, one
        // procedure and so on hold for its rows alone.
        if (db) reopen();
        else open();
        String t = S(text);
        u64 account = db_insert_account(db, t);
        ASSERT_NE(account, 0u);
        EXPECT_EQ(db_get_account_db_id(db, t), account);

        // Records are made with db_id 0 and get their real id from the insert. The parent has to
        // be inserted first, because the child below is built with the parent's db_id.
        Contact* contact =
            alloc_contact(0, account, t, STRING_LITERAL("available"), STRING_LITERAL("both"), t, true);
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
        // The draft goes in with the placeholder text "x" and gets the tested text through the
        // update further down. That way the update statement has to escape the text too, not just
        // the inserts.
        ClauseRevision* draft = alloc_clause_revision(0, clause->db_id, 11, t, REVISION_DRAFT, STRING_LITERAL("x"));
        db_insert_clause_revision(db, draft);
        // The revision owns its text, so the old one is freed before the field points at a new
        // allocation. Leaving this out would leak the old text, and assigning t without a copy
        // would have the later dealloc free memory the revision does not own.
        dealloc_string(draft->text);
        draft->text = alloc_string(t);
        // The time changes from 11 to 12 along with the text. The load below expects 12, which
        // proves that the text update writes the time column as well.
        draft->time = 12;
        db_update_clause_revision_text(db, draft);
        ClauseRevisionDecision* decision = alloc_clause_revision_decision(0, revision->db_id, 13, t, DECISION_AGREE);
        db_insert_clause_revision_decision(db, decision);

        // An id of 0 means the record was not stored, so this loop catches an insert that failed
        // without being noticed at its call, where the return values are not looked at.
        for (u64 id : {contact->db_id, contact_message->db_id, procedure->db_id, clause->db_id, message->db_id,
                       revision->db_id, draft->db_id, decision->db_id}) {
            EXPECT_NE(id, 0u);
        }
        EXPECT_EQ(console_text.find("error_msg"), std::string::npos);
        EXPECT_EQ(console_text.find("Warning"), std::string::npos);
        // The tables are counted to show that DROP TABLE inside a text was stored as text and not
        // run. The number covers the whole schema, so adding or removing a table means changing it
        // here.
        EXPECT_EQ(query(path, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table';")[0][0], "13");
        // The procedure insert leaves these three time columns unset. They must be NULL and not 0,
        // since a time of 0 is a valid value elsewhere in the store.
        EXPECT_EQ(query(path, "SELECT finished_time, updated_time, last_seen_time FROM procedures;"),
                  (Rows{{"<NULL>", "<NULL>", "<NULL>"}}));

        // The connection is closed and opened again so that the load reads what reached the file,
        // through a new connection. The account id is then looked up by its text once more, which
        // tests the escaping in the WHERE clause too.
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
        // The contact was made with the status "available" but loads as "unavailable". Presence is
        // not restored from the store; a loaded contact counts as absent until something newer is
        // known.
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
        // Two revision rows were stored for this clause, yet the count is 1. Committed revisions
        // go into the list, while the draft is kept apart in the clause's draft field.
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
        // These records were linked only by their ids and never attached to one another in memory,
        // so each one is freed by itself. Had they been attached, freeing the procedure would free
        // its children too, and the calls here would free them twice.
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
        // The file must be gone before the next text is tried. A leftover file would bring its
        // rows into the next pass and break the counts of one.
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
    // The insert stores the row, and this call hangs the clause on the procedure in memory;
    // neither does the other's work. The delete below is expected to name each child by its own
    // db_id, so the tree in memory has to match what was stored.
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

    // The inserts above printed their statements as well. Clearing the text leaves only what the
    // delete prints, so the list below can be compared as a whole.
    console_text.clear();
    db_delete_procedure(db, procedure);
    auto id = [](u64 value) { return std::to_string(value); };
    // The order is fixed: a clause's messages, then each revision's decisions before the revision,
    // then the clause and last the procedure. No row is removed while rows that point at it
    // remain. The draft has db_id 0 and gets no statement.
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
    // The account is the parent of the procedure, not part of it, so its row must survive the
    // delete.
    EXPECT_EQ(count_rows(path, "accounts"), "1");
    // Deleting from the store does not free the records in memory. This one call releases the
    // procedure with everything attached to it, including the draft that was never stored.
    dealloc_procedure(procedure);
}

TEST_F(Store, ChangingADecisionUpdatesItsOneRow)
{
    open();
    // No revision with id 4 exists in this store. A decision is accepted as long as it names a
    // parent id other than 0, which spares the test a whole procedure, clause and revision.
    ClauseRevisionDecision* decision = alloc_clause_revision_decision(0, 4, 100, S("alice@x"), DECISION_AGREE);
    db_insert_clause_revision_decision(db, decision);
    ASSERT_NE(decision->db_id, 0u);
    decision->time = 200;
    decision->status = DECISION_DISAGREE;
    console_text.clear();
    db_update_clause_revision_decision_time_and_status(db, decision);
    // The whole console text is compared, so the update has to be this single statement. Deleting
    // the row and inserting it again, or writing the author as well, would fail here.
    EXPECT_EQ(console_text, sql_line("UPDATE clause_revision_decisions SET time = 200, status = 'DISAGREE' WHERE "
                                     "db_id = " +
                                     std::to_string(decision->db_id) + ";") +
                                "\n");
    // SELECT * also fixes the order of the columns: id, revision id, time, author, status. Other
    // tests insert into this table without naming columns and depend on that order.
    EXPECT_EQ(query(path, "SELECT * FROM clause_revision_decisions;"),
              (Rows{{std::to_string(decision->db_id), "4", "200", "alice@x", "DISAGREE"}}));
    dealloc_clause_revision_decision(decision);
}

TEST_F(Store, WritesToRowsThatAreGoneWarn)
{
    open();
    // The records carry ids from 41 to 47 that were never inserted, as if their rows had vanished
    // after a load. Each id is different, so a warning about the wrong record cannot pass for the
    // right one.
    ClauseRevisionDecision* decision = alloc_clause_revision_decision(41, 1, 1, S("a@x"), DECISION_AGREE);
    ClauseRevision* revision = alloc_clause_revision(42, 1, 1, S("a@x"), REVISION_DRAFT, S("text"));
    ClauseMessage* message = alloc_clause_message(43, 1, 1, S("a"), S("hi"));
    Clause* clause = alloc_clause(44, 1, 1, S("a@x"), 1);
    Procedure* procedure = alloc_procedure(45, 1, 1, S("t"), S("a@x"), S("b@x"));
    // This one is refused for another reason than the rest: its status is COMMITTED. The text
    // update accepts drafts only, and the reason expected for it speaks of the committed text and
    // not of a missing row.
    ClauseRevision* unstored = alloc_clause_revision(0, 1, 1, S("a@x"), REVISION_COMMITTED, S("text"));
    Contact* contact = alloc_contact(46, 1, S("b@x"), S("available"), S("both"), S("B"), true);
    Invitation* invitation = alloc_invitation(47, 1, S("b@x"), 1, S("t"), 2);

    // Each case holds a write that has to return false, the warning it prints and the reason that
    // db_get_last_error gives afterwards. The console and the last error carry different texts, so
    // both are checked.
    struct {
        std::function<bool()> write;
        std::string warning;
        std::string reason;
    } cases[] = {
        {[&] { return db_update_clause_revision_decision_time_and_status(db, decision); },
         "Warning: Couldn't update clause revision decision with db_id = 41\n", "no row with db_id = 41"},
        {[&] { return db_update_clause_revision_text(db, revision); },
         "Warning: Couldn't update clause revision with db_id = 42\n", "no row with db_id = 42"},
        {[&] { return db_update_clause_revision_text(db, unstored); },
         "Warning: Couldn't update clause revision with db_id = 0\n", "a committed revision's text is never rewritten"},
        {[&] { return db_update_contact_roster(db, contact); },
         "Warning: Couldn't update contact with db_id = 46\n", "no row with db_id = 46"},
        {[&] { return db_delete_clause_revision_decision(db, decision); },
         "Warning: Couldn't delete clause revision decision with db_id = 41\n", "no row with db_id = 41"},
        {[&] { return db_delete_clause_revision(db, revision); },
         "Warning: Couldn't delete clause revision with db_id = 42\n", "no row with db_id = 42"},
        {[&] { return db_delete_clause_message(db, message); },
         "Warning: Couldn't delete clause message with db_id = 43\n", "no row with db_id = 43"},
        {[&] { return db_delete_clause(db, clause); }, "Warning: Couldn't delete clause with db_id = 44\n",
         "no row with db_id = 44"},
        {[&] { return db_delete_procedure(db, procedure); },
         "Warning: Couldn't delete procedure with db_id = 45\n", "no row with db_id = 45"},
        {[&] { return db_delete_invitation(db, invitation); },
         "Warning: Couldn't delete invitation with db_id = 47\n", "no row with db_id = 47"},
    };
    // Rows whose parent was never stored (its insert failed) fail in turn, without a statement.
    Contact* orphan = alloc_contact(0, 0, S("c@x"), S("available"), S("none"), S(""), false);
    // The invitation has db_id 0, which marks it as not stored. Its step could only be written
    // with a parent id of 0 and would belong to nothing.
    Invitation* unstored_invitation = alloc_invitation(0, 1, S("b@x"), 1, S("t"), 2);
    ASSERT_TRUE(invitation_add_step(unstored_invitation, InvitationStep{INVITATION_STEP_CLAUSE, S("b@x"), 1, S("b@x"), 1,
                                                                        {}, 0, DECISION_INVALID, {}}));
    console_text.clear();
    EXPECT_FALSE(db_insert_contact(db, orphan));
    EXPECT_STREQ(db_get_last_error(db), "the contact's account is not stored");
    EXPECT_FALSE(db_insert_invitation_step(db, unstored_invitation, 0));
    EXPECT_STREQ(db_get_last_error(db), "the invitation is not stored");
    // Both refusals happen before any SQL is built, so not even a statement is printed. The caller
    // learns of them only from the false result and the last error.
    EXPECT_EQ(console_text, "");
    dealloc_contact(orphan);
    dealloc_invitation(unstored_invitation);

    for (auto& c : cases) {
        SCOPED_TRACE(c.warning);
        console_text.clear();
        EXPECT_FALSE(c.write());
        // The reason must be set anew by each write. A reason left over from the case before would
        // show here, because neighbouring cases expect different texts.
        EXPECT_EQ(db_get_last_error(db), c.reason);
        EXPECT_EQ(lines_starting_with(console_text, "Warning").size(), 1u) << console_text;
        EXPECT_NE(console_text.find(c.warning), std::string::npos) << console_text;
        // An UPDATE or DELETE that matches no row is a success to SQLite, so no error line may
        // appear. The store has to notice by itself that nothing changed and turn that into a
        // failure.
        EXPECT_EQ(console_text.find("error_msg"), std::string::npos);
    }
    dealloc_contact(contact);
    dealloc_invitation(invitation);
    dealloc_clause_revision_decision(decision);
    dealloc_clause_revision(revision);
    dealloc_clause_revision(unstored);
    dealloc_clause_message(message);
    dealloc_clause(clause);
    dealloc_procedure(procedure);
}

// Another program holds the write lock longer than the busy timeout: the write waits that long, then
// fails with its reason.
TEST_F(Store, LockedFileFailsTheWriteAndTheProgramGoesOn)
{
    open();
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    // EXCLUSIVE takes the lock at once. A plain BEGIN waits with locking until the first read or
    // write, and the insert below would then go through.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);

    ContactMessage* message = alloc_contact_message(0, 1, 10, S("alice@x"), S("Are you there?"));
    EXPECT_FALSE(db_insert_contact_message(db, message));
    EXPECT_STREQ(db_get_last_error(db), "database is locked");
    // The id is set only when the insert succeeds. A message still at 0 can be told from a stored
    // one and can be offered to the store again.
    EXPECT_EQ(message->db_id, 0u);
    std::string insert = "INSERT INTO contact_messages (contact_db_id, time, author, body) VALUES (1, 10, "
                         "'alice@x', 'Are you there?');";
    // A statement that works is printed once. Here it appears twice, the second time directly
    // ahead of the error line, so that the log shows which statement the error belongs to.
    EXPECT_EQ(console_text, sql_line(insert) + "\n" + sql_line(insert) + "\n" +
                                "error_msg: \"database is locked\" (char *)\n");

    // A failed update warns as well as logging the error.
    ClauseRevision* revision = alloc_clause_revision(1, 1, 1, S("a@x"), REVISION_DRAFT, S("t"));
    console_text.clear();
    db_update_clause_revision_text(db, revision);
    EXPECT_NE(console_text.find("error_msg: \"database is locked\""), std::string::npos);
    EXPECT_NE(console_text.find("Warning: Couldn't update clause revision with db_id = 1\n"), std::string::npos);

    // Ending the other connection's transaction releases the lock. It has to happen before the
    // retry below, which would otherwise wait and fail like the first attempt.
    ASSERT_EQ(sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    // The same message object is inserted again and now gets its id, so a failed insert leaves the
    // record fit for another try. The success also resets the last error to an empty text, so an
    // old reason does not linger.
    EXPECT_TRUE(db_insert_contact_message(db, message));
    EXPECT_STREQ(db_get_last_error(db), "");
    EXPECT_NE(message->db_id, 0u);
    dealloc_contact_message(message);
    dealloc_clause_revision(revision);
}

// The same thing stored twice (a message received again, a replayed step): the second insert fails
// with SQLite's reason, the first row stays as it was, and nothing aborts.
TEST_F(Store, RepeatedIdentityIsRefusedWithItsReason)
{
    open();
    u64 account = db_insert_account(db, S("alice@x"));
    ASSERT_NE(account, 0u);
    Procedure* procedure = alloc_procedure(0, account, 1, S("Lease"), S("alice@x"), S("bob@x"));
    ASSERT_TRUE(db_insert_procedure(db, procedure));
    Clause* clause = alloc_clause(0, procedure->db_id, 2, S("alice@x"), 1);
    ASSERT_TRUE(db_insert_clause(db, clause));
    ClauseRevision* revision =
        alloc_clause_revision(0, clause->db_id, 3, S("bob@x"), REVISION_COMMITTED, S("t"));
    ASSERT_TRUE(db_insert_clause_revision(db, revision));

    // Each case stores a second record with the same identity as an existing one. The lambdas
    // return the copy's db_id, which must still be 0, and the reason is SQLite's own message
    // naming the columns of the broken constraint.
    struct {
        const char* reason;
        std::function<u64()> insert_copy;  // the copy's db_id after its insert was refused
    } cases[] = {
        {"UNIQUE constraint failed: accounts.bare_jid", [&] { return db_insert_account(db, S("alice@x")); }},
        {"UNIQUE constraint failed: contacts.account_db_id, contacts.bare_jid",
         [&] {
             Contact* first =
                 alloc_contact(0, account, S("bob@x"), S("available"), S("both"), S("Bob"), true);
             Contact* copy = alloc_contact(0, account, S("bob@x"), S("available"), S("none"), S(""), false);
             EXPECT_TRUE(db_insert_contact(db, first));
             EXPECT_FALSE(db_insert_contact(db, copy));
             // The id is read before the copy is freed, since the record cannot be touched
             // afterwards. The other cases below do the same.
             u64 id = copy->db_id;
             dealloc_contact(first);
             dealloc_contact(copy);
             return id;
         }},
        {"UNIQUE constraint failed: procedures.account_db_id, procedures.initiator, procedures.time",
         [&] {
             // Title and contractor differ from the stored procedure, but account, initiator and
             // time are the same. Those three alone make up a procedure's identity, so the copy is
             // refused.
             Procedure* copy = alloc_procedure(0, account, 1, S("Other title"), S("alice@x"), S("carol@x"));
             EXPECT_FALSE(db_insert_procedure(db, copy));
             u64 id = copy->db_id;
             dealloc_procedure(copy);
             return id;
         }},
        {"UNIQUE constraint failed: clauses.procedure_db_id, clauses.initiator, clauses.time",
         [&] {
             // The copy asks for position 2 while the stored clause has position 1. Position is
             // not part of the identity; the same procedure, initiator and time are enough for a
             // refusal.
             Clause* copy = alloc_clause(0, procedure->db_id, 2, S("alice@x"), 2);
             EXPECT_FALSE(db_insert_clause(db, copy));
             u64 id = copy->db_id;
             dealloc_clause(copy);
             return id;
         }},
        {"UNIQUE constraint failed: clause_revisions.clause_db_id, clause_revisions.author, "
         "clause_revisions.time",
         [&] {
             ClauseRevision* copy =
                 alloc_clause_revision(0, clause->db_id, 3, S("bob@x"), REVISION_COMMITTED, S("other text"));
             EXPECT_FALSE(db_insert_clause_revision(db, copy));
             u64 id = copy->db_id;
             dealloc_clause_revision(copy);
             return id;
         }},
        {"UNIQUE constraint failed: clause_messages.clause_db_id, clause_messages.author, "
         "clause_messages.time",
         [&] {
             ClauseMessage* first = alloc_clause_message(0, clause->db_id, 4, S("bob@x"), S("hi"));
             ClauseMessage* copy = alloc_clause_message(0, clause->db_id, 4, S("bob@x"), S("hi again"));
             EXPECT_TRUE(db_insert_clause_message(db, first));
             EXPECT_FALSE(db_insert_clause_message(db, copy));
             u64 id = copy->db_id;
             dealloc_clause_message(first);
             dealloc_clause_message(copy);
             return id;
         }},
        {"UNIQUE constraint failed: clause_revision_decisions.clause_revision_db_id, "
         "clause_revision_decisions.author",
         [&] {
             // The two decisions differ in time, 5 and 6, and in status, and the second is still
             // refused. A revision holds one decision per author, so a change of mind has to go
             // through the update and not through another insert.
             ClauseRevisionDecision* first =
                 alloc_clause_revision_decision(0, revision->db_id, 5, S("alice@x"), DECISION_AGREE);
             ClauseRevisionDecision* copy =
                 alloc_clause_revision_decision(0, revision->db_id, 6, S("alice@x"), DECISION_DISAGREE);
             EXPECT_TRUE(db_insert_clause_revision_decision(db, first));
             EXPECT_FALSE(db_insert_clause_revision_decision(db, copy));
             u64 id = copy->db_id;
             dealloc_clause_revision_decision(first);
             dealloc_clause_revision_decision(copy);
             return id;
         }},
        {"UNIQUE constraint failed: invitations.account_db_id, invitations.initiator, invitations.time",
         [&] {
             Invitation* first = alloc_invitation(0, account, S("bob@x"), 7, S("Offer"), 8);
             Invitation* copy = alloc_invitation(0, account, S("bob@x"), 7, S("Offer again"), 9);
             // The refused copy carries a step that the accepted invitation does not have. If the
             // insert wrote steps without regard to the failed invitation, a row would turn up in
             // invitation_steps, and the count at the end looks for exactly that.
             InvitationStep step = {INVITATION_STEP_MESSAGE, S("bob@x"), 7, S("bob@x"), 10, {}, 0,
                                    DECISION_INVALID,        S("hello")};
             EXPECT_TRUE(invitation_add_step(copy, step));
             EXPECT_TRUE(db_insert_invitation(db, first));
             EXPECT_FALSE(db_insert_invitation(db, copy));
             u64 id = copy->db_id;
             dealloc_invitation(first);
             dealloc_invitation(copy);
             return id;
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.reason);
        console_text.clear();
        // The statement above has already cleared the console, so the error line searched for
        // below can only come from this case.
        EXPECT_EQ(c.insert_copy(), 0u);
        EXPECT_STREQ(db_get_last_error(db), c.reason);
        EXPECT_NE(console_text.find(std::string("error_msg: \"") + c.reason + "\""), std::string::npos)
            << console_text;
    }
    // The first rows are as they were; the refused invitation left no step behind.
    EXPECT_EQ(query(path, "SELECT title, contractor FROM procedures;"), (Rows{{"Lease", "bob@x"}}));
    // The values are those of the first contact. A store that replaced the row on conflict would
    // show "none", an empty name and 0 here.
    EXPECT_EQ(query(path, "SELECT subscription, name, is_in_roster FROM contacts;"),
              (Rows{{"both", "Bob", "1"}}));
    EXPECT_EQ(query(path, "SELECT text FROM clause_revisions;"), (Rows{{"t"}}));
    EXPECT_EQ(query(path, "SELECT status FROM clause_revision_decisions;"), (Rows{{"AGREE"}}));
    EXPECT_EQ(query(path, "SELECT title FROM invitations;"), (Rows{{"Offer"}}));
    EXPECT_EQ(count_rows(path, "invitation_steps"), "0");
    dealloc_clause_revision(revision);
    dealloc_clause(clause);
    dealloc_procedure(procedure);
}

// A delete that fails half way (here a trigger refuses the revision's row) leaves every row of the
// record, children included.
TEST_F(Store, DeleteGoesWholeOrNotAtAll)
{
    open();
    Procedure* procedure = alloc_procedure(0, 1, 1, S("Lease"), S("alice@x"), S("bob@x"));
    ASSERT_TRUE(db_insert_procedure(db, procedure));
    Clause* clause = alloc_clause(0, procedure->db_id, 2, S("alice@x"), 1);
    ASSERT_TRUE(db_insert_clause(db, clause));
    // The delete walks the tree in memory, so the clause has to be attached for its row to be
    // deleted along with the procedure.
    procedure_add_clause(procedure, clause);
    ClauseMessage* message = alloc_clause_message(0, clause->db_id, 3, S("bob@x"), S("hi"));
    ASSERT_TRUE(db_insert_clause_message(db, message));
    clause_add_message(clause, message);
    ClauseRevision* revision =
        alloc_clause_revision(0, clause->db_id, 4, S("bob@x"), REVISION_COMMITTED, S("t"));
    ASSERT_TRUE(db_insert_clause_revision(db, revision));
    clause_add_revision(clause, revision);
    // The trigger fails the delete at the revision, after the clause's message has already been
    // deleted. RAISE(ABORT) undoes only the statement that failed, so the message comes back only
    // if the whole delete runs as one unit that is rolled back.
    exec_raw(path,
             "CREATE TRIGGER keep_revisions BEFORE DELETE ON clause_revisions BEGIN "
             "SELECT RAISE(ABORT, 'revisions are kept'); END;");

    EXPECT_FALSE(db_delete_procedure(db, procedure));
    EXPECT_STREQ(db_get_last_error(db), "revisions are kept");
    // The message is the row to watch: its delete had succeeded before the revision's was refused.
    // A count of 0 for clause_messages would mean that the first part of the delete was kept.
    for (const char* table : {"procedures", "clauses", "clause_messages", "clause_revisions"}) {
        EXPECT_EQ(count_rows(path, table), "1") << table;
    }
    // Deleting a clause by itself must give the same guarantee as deleting the procedure around
    // it.
    EXPECT_FALSE(db_delete_clause(db, clause));
    EXPECT_EQ(count_rows(path, "clause_messages"), "1");

    exec_raw(path, "DROP TRIGGER keep_revisions;");
    // The same record is used again after two failed deletes. Its ids and children in memory must
    // be untouched by the failures for this call to find every row.
    EXPECT_TRUE(db_delete_procedure(db, procedure));
    for (const char* table : {"procedures", "clauses", "clause_messages", "clause_revisions"}) {
        EXPECT_EQ(count_rows(path, table), "0") << table;
    }
    dealloc_procedure(procedure);
}

TEST_F(Store, RosterFieldsAreWrittenAndLoaded)
{
    open();
    u64 account = db_insert_account(db, S("alice@x"));
    Contact* contact = alloc_contact(0, account, S("bob@x"), S("available"), S("to"), S("Bob"), true);
    ASSERT_TRUE(db_insert_contact(db, contact));
    EXPECT_EQ(query(path, "SELECT subscription, name, is_in_roster FROM contacts;"),
              (Rows{{"to", "Bob", "1"}}));
    // This changes the contact in memory only; the update on the next line writes it to the store.
    // The new name has three quotes, so the update's escaping is tested too, and the last argument
    // takes the contact out of the roster without removing its row.
    ASSERT_TRUE(set_contact_roster(contact, S("both"), S("Robert 'Bob' O'Neil"), false));
    ASSERT_TRUE(db_update_contact_roster(db, contact));

    reopen();
    ContactStack contacts;
    ProceduresStack procedures;
    db_load_account(db, account, &contacts, &procedures);
    ASSERT_EQ(contacts.count, 1u);
    EXPECT_EQ(str(contacts.contacts[0]->subscription), "both");
    EXPECT_EQ(str(contacts.contacts[0]->name), "Robert 'Bob' O'Neil");
    EXPECT_FALSE(contacts.contacts[0]->is_in_roster);
    dealloc_contact_stack(&contacts);
    dealloc_procedure_stack(&procedures);
    dealloc_contact(contact);
}

// ---- Invitations --------------------------------------------------------------------------------

TEST_F(Store, InvitationsRoundTripWithTheirStepsInOrder)
{
    open();
    u64 account = db_insert_account(db, S("alice@x"));
    std::string hostile = "It's 'quoted'; DROP TABLE invitations; --\n\xc3\xa9";
    // The two times mean different things: 100 was set by the initiator and is part of the
    // invitation's identity, 150 is when it was received. The lookup after the load uses 100.
    Invitation* invitation = alloc_invitation(0, account, S("bob@x"), 100, S(hostile), 150);
    // A clause is named by its initiator and time, here bob@x and 101, and a revision by its
    // author and time. Both decisions point at bob@x and 102, which is the second step. They share
    // an author and differ in status, and both are kept, because steps are a history and not a
    // final state.
    InvitationStep steps[] = {
        {INVITATION_STEP_CLAUSE, S("bob@x"), 101, S("bob@x"), 101, {}, 0, DECISION_INVALID, {}},
        {INVITATION_STEP_REVISION, S("bob@x"), 101, S("bob@x"), 102, {}, 0, DECISION_INVALID, S(hostile)},
        {INVITATION_STEP_MESSAGE,
         S("bob@x"),
         101,
         S("bob@x"),
         103,
         {},
         0,
         DECISION_INVALID,
         S("Please read")},
        {INVITATION_STEP_DECISION, S("bob@x"), 101, S("bob@x"), 104, S("bob@x"), 102, DECISION_AGREE, {}},
        {INVITATION_STEP_DECISION, S("bob@x"), 101, S("bob@x"), 105, S("bob@x"), 102, DECISION_DISAGREE, {}},
    };
    // Two steps come with the offer, the others one by one as they arrive.
    ASSERT_TRUE(invitation_add_step(invitation, steps[0]));
    ASSERT_TRUE(invitation_add_step(invitation, steps[1]));
    // This one call stores the invitation together with the two steps it already holds. Those must
    // not be inserted again, which is why the loop below starts at index 2.
    ASSERT_TRUE(db_insert_invitation(db, invitation));
    EXPECT_NE(invitation->db_id, 0u);
    // Each step is added in memory first, because the insert takes the invitation and an index
    // into its steps. Calling the insert first would name a step that is not there yet.
    for (u32 i = 2; i < 5; i++) {
        ASSERT_TRUE(invitation_add_step(invitation, steps[i]));
        ASSERT_TRUE(db_insert_invitation_step(db, invitation, i));
    }
    Invitation* other = alloc_invitation(0, account, S("carol@x"), 200, S("Second"), 250);
    ASSERT_TRUE(db_insert_invitation(db, other));
    // Initiator and time are the same as in the first invitation, but the account differs, so the
    // insert is allowed. Loading the first account must leave this one out.
    Invitation* elsewhere = alloc_invitation(0, account + 1, S("bob@x"), 100, S("Other account"), 1);
    ASSERT_TRUE(db_insert_invitation(db, elsewhere));

    reopen();
    InvitationStack stack;
    db_load_invitations(db, account, &stack);
    EXPECT_EQ(lines_starting_with(console_text, "Warning").size(), 0u) << console_text;
    // Three invitations are stored, and two of them belong to this account.
    ASSERT_EQ(stack.count, 2u);
    Invitation* loaded = get_invitation_by_initiator_and_time(&stack, S("bob@x"), 100);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->db_id, invitation->db_id);
    EXPECT_EQ(loaded->account_db_id, account);
    EXPECT_EQ(str(loaded->title), hostile);
    EXPECT_EQ(loaded->received_time, 150);
    ASSERT_EQ(loaded->steps_count, 5u);
    // The size of the steps counts towards a bound on the whole invitation. It is worked out again
    // during the load and must equal the sum kept while the steps were added one by one, or the
    // bound would act differently after a restart.
    EXPECT_EQ(loaded->steps_bytes, invitation->steps_bytes);
    for (u32 i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        // Comparing by index proves the order as well as the contents. Fields that a kind of step
        // does not use are compared too, so they have to come back as empty or 0.
        InvitationStep a = loaded->steps[i], b = steps[i];
        EXPECT_EQ(a.kind, b.kind);
        EXPECT_EQ(str(a.clause_initiator), str(b.clause_initiator));
        EXPECT_EQ(a.clause_time, b.clause_time);
        EXPECT_EQ(str(a.author), str(b.author));
        EXPECT_EQ(a.time, b.time);
        EXPECT_EQ(str(a.revision_author), str(b.revision_author));
        EXPECT_EQ(a.revision_time, b.revision_time);
        EXPECT_EQ(a.status, b.status);
        EXPECT_EQ(str(a.text), str(b.text));
    }
    EXPECT_EQ(get_invitation_by_initiator_and_time(&stack, S("carol@x"), 200)->steps_count, 0u);

    // Only this invitation had steps, five of them, so no step row may be left after its delete.
    // The other account's invitation and carol's stay, which makes two.
    ASSERT_TRUE(db_delete_invitation(db, loaded));
    EXPECT_EQ(count_rows(path, "invitations"), "2");
    EXPECT_EQ(count_rows(path, "invitation_steps"), "0");
    // The deleted invitation is still owned by the stack it was loaded into and is freed here with
    // the others. Freeing it separately would release it twice.
    dealloc_invitation_stack(&stack);
    dealloc_invitation(invitation);
    dealloc_invitation(other);
    dealloc_invitation(elsewhere);
}

// A file holding more than an account may keep (written by hand, or by a copy with other bounds):
// the load stops at the bounds and says what it left.
TEST_F(Store, InvitationLoadKeepsToTheBounds)
{
    open();
    // The rows go into one transaction. Otherwise SQLite would commit more than a thousand inserts
    // one at a time, each with its own write to disk.
    std::string sql = "BEGIN;";
    // Two invitations more than the bound are written. The warnings expected below name the ids
    // 101 and 102, so the bound is 100 and the first 100 are kept.
    for (u32 i = 1; i <= INVITATIONS_MAX + 2; i++) {
        sql += "INSERT INTO invitations VALUES (" + std::to_string(i) + ", 1, 'bob@x', " + std::to_string(i) +
               ", 't', " + std::to_string(i) + ");";
    }
    // No db_id is given, so SQLite numbers these rows from 1. The bound is 1,000 steps; row 1001
    // is the one too many that the warning names.
    for (u32 i = 1; i <= INVITATION_STEPS_MAX + 1; i++) {
        sql +=
            "INSERT INTO invitation_steps (invitation_db_id, position, kind, clause_initiator, clause_time, "
            "author, "
            "time, revision_author, revision_time, status, text) VALUES (1, " +
            std::to_string(i) + ", 3, 'bob@x', 1, 'bob@x', " + std::to_string(i) + ", '', 0, '', 'hi');";
    }
    // These two rows get the ids 1002 and 1003. The first has kind 9, which the loader does not
    // know. The second is of a known kind that needs a status, and its status is left out, so it
    // is refused for that and not for its kind.
    sql +=
        "INSERT INTO invitation_steps (invitation_db_id, position, kind, clause_initiator, author, text) "
        "VALUES (2, 1, 9, 'bob@x', 'bob@x', 'unknown kind'), (2, 2, 4, 'bob@x', 'bob@x', '');";
    // hex() turns each zero byte into two characters, and substr cuts the result to
    // INVITATION_BYTES_MAX characters. The text alone is as long as the bound, so the invitation
    // is reported as full although it has no step yet.
    sql +=
        "INSERT INTO invitation_steps (invitation_db_id, position, kind, clause_initiator, author, text) "
        "VALUES (3, 1, 2, 'bob@x', 'bob@x', substr(hex(zeroblob(" +
        std::to_string(INVITATION_BYTES_MAX) + ")), 1, " + std::to_string(INVITATION_BYTES_MAX) + "));";
    sql += "COMMIT;";
    exec_raw(path, sql);

    InvitationStack stack;
    db_load_invitations(db, 1, &stack);
    EXPECT_EQ(stack.count, INVITATIONS_MAX);
    EXPECT_EQ(stack.invitations[0]->steps_count, INVITATION_STEPS_MAX);
    // Both step rows of the second invitation were bad, and the third one's single step was too
    // large. The invitations themselves are still loaded, with no steps.
    EXPECT_EQ(stack.invitations[1]->steps_count, 0u);
    EXPECT_EQ(stack.invitations[2]->steps_count, 0u);
    std::vector<std::string> warnings = lines_starting_with(console_text, "Warning");
    // The whole list is compared, so the order counts: the invitations are read first and their
    // steps afterwards. Each skipped row gets exactly one warning.
    EXPECT_EQ(warnings,
              (std::vector<std::string>{
                  "Warning: Skipping invitations row with db_id = 101: too many invitations.",
                  "Warning: Skipping invitations row with db_id = 102: too many invitations.",
                  "Warning: Skipping invitation_steps row with db_id = 1001: the invitation is full.",
                  "Warning: Skipping invitation_steps row with db_id = 1002: kind is unknown.",
                  "Warning: Skipping invitation_steps row with db_id = 1003: status is neither AGREE nor "
                  "DISAGREE.",
                  "Warning: Skipping invitation_steps row with db_id = 1004: the invitation is full.",
              }));
    dealloc_invitation_stack(&stack);
}

// ---- Loading ------------------------------------------------------------------------------------

TEST_F(Store, RevisionsLoadInTimeOrderWithTheFirstDraftOnly)
{
    open();
    // The ids run against the times: by time the revisions come as 13, 11, 12, 10. Of the drafts,
    // row 12 with time 30 comes before row 10 with time 40, so the first draft is the earlier one
    // and not the one with the lower id.
    exec_raw(path,
             "INSERT INTO accounts VALUES (1, 'alice@x');"
             "INSERT INTO procedures (db_id, account_db_id, time, initiator, contractor, title, finished_time) "
             "VALUES (1, 1, 1, 'alice@x', 'bob@x', 'Lease', 999);"
             "INSERT INTO clauses (db_id, procedure_db_id, time, initiator, position) VALUES (1, 1, 1, 'alice@x', 1);"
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
    // Decision 3 belongs to the draft's row. Decisions are attached to committed revisions only,
    // so the draft must come out with none.
    EXPECT_EQ(clause->draft->decisions_count, 0u);
    // The earliest revision is row 13, whose decision is DISAGREE, while row 11 has AGREE.
    // Different statuses show that each decision found its own revision after the sorting.
    ASSERT_EQ(clause->revisions[0]->decisions_count, 1u);
    EXPECT_EQ(clause->revisions[0]->decisions[0]->status, DECISION_DISAGREE);
    ASSERT_EQ(clause->revisions[1]->decisions_count, 1u);
    EXPECT_EQ(clause->revisions[1]->decisions[0]->status, DECISION_AGREE);

    EXPECT_EQ(lines_starting_with(console_text, "Warning"),
              (std::vector<std::string>{"Warning: Skipping clause_revisions row with db_id = 10: the clause already "
                                        "has a draft."}));
    // A draft's decision (row 3) is not loaded; the unknown column is read past.
    EXPECT_NE(console_text.find("Info: loaded 2 decisions\n"), std::string::npos) << console_text;
    // The three revisions are the two committed ones and the draft that was kept. The second draft
    // was skipped and is not counted.
    EXPECT_NE(console_text.find("Info: loaded 3 revisions\n"), std::string::npos) << console_text;
    dealloc_contact_stack(&contacts);
    dealloc_procedure_stack(&procedures);
}

// Two accounts' rows of every kind, inserted round robin over their parents (so that neither db_id
// nor insertion order follows the parent) with times running against the db_ids: every row loads
// under its own parent, in time order, the other account's rows not at all, and the console gets the
// queries and one summary line per table.
TEST_F(Store, InterleavedRowsOfManyParentsLoadUnderTheirParentsInTimeOrder)
{
    open();
    // Each of the 3 procedures gets 2 clauses, each clause 3 revisions and 2 messages, each
    // revision 2 decisions, and each of 2 contacts 4 messages. The totals in the expected summary
    // follow from these numbers, and its text has to be adapted if one of them changes.
    const int P = 3, C = 2, R = 3, M = 2, K = 2, CM = 4;
    std::string sql = "INSERT INTO accounts VALUES (1, 'alice@x'); INSERT INTO accounts VALUES (2, 'eve@x');";
    auto add = [&](const std::string& row) { sql += "INSERT INTO " + row + ";"; };
    // Account 2 holds procedure 1 and contact 1 by db_id order: loading account 1 must skip them.
    add("procedures (db_id, account_db_id, time, initiator, contractor, title) VALUES (1, 2, 5, 'eve@x', 'y@x', 'Eve')");
    // The other account gets a row in each table down to the decisions. All have id 1, so a loader
    // that goes through the tables by id meets them first.
    add("clauses (db_id, procedure_db_id, time, initiator, position) VALUES (1, 1, 5, 'eve@x', 1)");
    add("clause_revisions VALUES (1, 1, 5, 'eve@x', 'COMMITTED', 'eve')");
    add("clause_revision_decisions VALUES (1, 1, 6, 'y@x', 'AGREE')");
    add("clause_messages VALUES (1, 1, 5, 'eve@x', 'eve')");
    add("contacts (db_id, account_db_id, bare_jid) VALUES (1, 2, 'y@x')");
    add("contact_messages VALUES (1, 1, 5, 'y@x', 'eve')");
    for (int p = 0; p < P; p++)  // procedure p: db_id 2 + p, time 100 - p: loads in reverse order of ids
        add("procedures (db_id, account_db_id, time, initiator, contractor, title) VALUES (" + std::to_string(2 + p) +
            ", 1, " + std::to_string(100 - p) + ", 'alice@x', 'bob@x', 'P" + std::to_string(p) + "')");
    // Clause c of procedure p gets db_id 10 + c * P + p: the procedures' clauses interleave.
    auto clause_id = [&](int p, int c) { return 10 + c * P + p; };
    // Later clauses are inserted first, while their times rise with c. For procedure 1 the ids are
    // 11 and 14, from 10 + 0 * 3 + 1 and 10 + 1 * 3 + 1, so its clauses are never next to each
    // other.
    for (int c = C - 1; c >= 0; c--)
        for (int p = 0; p < P; p++)
            add("clauses (db_id, procedure_db_id, time, initiator, position) VALUES (" + std::to_string(clause_id(p, c)) + ", " + std::to_string(2 + p) + ", " +
                std::to_string(200 + c) + ", 'alice@x', " + std::to_string(c + 1) + ")");
    // The text carries the place where the row belongs: "r1.0.2" is revision 2 of clause 0 of
    // procedure 1. A row loaded under the wrong parent or in the wrong order shows up by its text.
    auto name = [](const char* kind, int p, int c, int i) {
        return std::string(kind) + std::to_string(p) + "." + std::to_string(c) + "." + std::to_string(i);
    };
    int id = 10;
    for (int i = R - 1; i >= 0; i--)  // the latest revisions get the lowest ids
        for (int c = 0; c < C; c++)
            for (int p = 0; p < P; p++) {
                // The counter goes up while i goes down. Revisions with i = 2 get the ids 10 to
                // 15, those with i = 1 get 16 to 21 and those with i = 0 get 22 to 27, so sorting
                // by id would give the reverse of the time order.
                int revision_id = id++;
                add("clause_revisions VALUES (" + std::to_string(revision_id) + ", " + std::to_string(clause_id(p, c)) +
                    ", " + std::to_string(300 + i) + ", 'bob@x', 'COMMITTED', '" + name("r", p, c, i) + "')");
                // The factor K keeps the ids apart: revision 10 gets the decisions 1020 and 1021,
                // revision 11 gets 1022 and 1023. The two authors differ because a revision takes
                // one decision per author.
                for (int k = 0; k < K; k++)
                    add("clause_revision_decisions VALUES (" + std::to_string(1000 + revision_id * K + k) + ", " +
                        std::to_string(revision_id) + ", " + std::to_string(400 + k) + ", '" + (k ? "bob@x" : "alice@x") +
                        "', '" + (k ? "DISAGREE" : "AGREE") + "')");
                // A clause has fewer messages than revisions, so only i = 0 and 1 add one. The
                // message borrows the revision's id, which is harmless because the two tables
                // number their rows separately.
                if (i < M)
                    add("clause_messages VALUES (" + std::to_string(revision_id) + ", " + std::to_string(clause_id(p, c)) +
                        ", " + std::to_string(500 + i) + ", 'bob@x', '" + name("m", p, c, i) + "')");
            }
    // This draft goes to the clause with id 11. It is the earliest revision of that clause, with
    // time 50, so the loader meets it before the committed ones and has to keep it out of their
    // list.
    add("clause_revisions VALUES (90, " + std::to_string(clause_id(1, 0)) + ", 50, 'alice@x', 'DRAFT', 'draft')");
    // For k = 0 the messages go to contact 3 and for k = 1 to contact 2, so the two conversations
    // alternate by id. Higher times are inserted first but have the higher ids.
    for (int i = CM - 1; i >= 0; i--)
        for (int k = 0; k < 2; k++)
            add("contact_messages VALUES (" + std::to_string(10 + i * 2 + k) + ", " + std::to_string(3 - k) + ", " +
                std::to_string(600 + i) + ", 'bob@x', 'c" + std::to_string(k) + "." + std::to_string(i) + "')");
    // The contacts are inserted after their own messages, and 3 before 2. The store does not
    // insist on the parent being there first, and the loader must not depend on insertion order
    // either.
    add("contacts (db_id, account_db_id, bare_jid) VALUES (3, 1, 'bob@x')");
    add("contacts (db_id, account_db_id, bare_jid) VALUES (2, 1, 'carol@x')");
    exec_raw(path, sql);

    console_text.clear();
    ContactStack contacts;
    ProceduresStack procedures;
    db_load_account(db, 1, &contacts, &procedures);

    ASSERT_EQ(procedures.count, (u32)P);
    for (int p = 0; p < P; p++) {
        SCOPED_TRACE(p);
        // Procedure p has time 100 - p, so the times are 100, 99 and 98 and the last one made
        // comes first: p = 2 is at index 0 and p = 0 at index 2.
        Procedure* procedure = procedures.procedures[P - 1 - p];  // in time order
        EXPECT_EQ(str(procedure->title), "P" + std::to_string(p));
        ASSERT_EQ(procedure->clauses_count, (u32)C);
        for (int c = 0; c < C; c++) {
            Clause* clause = procedure->clauses[c];
            EXPECT_EQ(clause->db_id, (u64)clause_id(p, c));
            EXPECT_EQ(clause->procedure_db_id, procedure->db_id);
            ASSERT_EQ(clause->revisions_count, (u32)R);
            for (int i = 0; i < R; i++) {
                ClauseRevision* revision = clause->revisions[i];
                EXPECT_EQ(str(revision->text), name("r", p, c, i));
                ASSERT_EQ(revision->decisions_count, (u32)K);
                EXPECT_EQ(str(revision->decisions[0]->author), "alice@x");
                EXPECT_EQ(revision->decisions[1]->status, DECISION_DISAGREE);
                EXPECT_EQ(revision->decisions[1]->clause_revision_db_id, revision->db_id);
            }
            ASSERT_EQ(clause->messages_count, (u32)M);
            for (int i = 0; i < M; i++) EXPECT_EQ(str(clause->messages[i]->text), name("m", p, c, i));
            // Exactly one of the six clauses has a draft. Checking the others for a null draft
            // shows that it did not leak into a neighbour.
            EXPECT_EQ(clause->draft != nullptr, p == 1 && c == 0);
        }
    }
    ASSERT_EQ(contacts.count, 2u);
    EXPECT_EQ(str(contacts.contacts[0]->bare_jid), "carol@x");  // by db_id
    EXPECT_EQ(str(contacts.contacts[1]->bare_jid), "bob@x");
    for (int k = 0; k < 2; k++) {
        // Contacts load by id, so carol with id 2 is at index 0 and bob with id 3 at index 1.
        // Since k = 0 stands for bob's messages, the index is 1 - k.
        Contact* contact = contacts.contacts[1 - k];
        ASSERT_EQ(contact->messages_count, (u32)CM);
        for (int i = 0; i < CM; i++)
            EXPECT_EQ(str(contact->messages[i]->body), "c" + std::to_string(k) + "." + std::to_string(i));
    }

    // One query per table and one summary each, nothing per row.
    std::string expected_lines =
        "Info: loaded 2 contacts\nInfo: loaded 8 contact messages\nInfo: loaded 3 procedures\nInfo: loaded 6 clauses\n"
        "Info: loaded 12 clause messages\nInfo: loaded 19 revisions\nInfo: loaded 36 decisions\n";
    // The counts follow from the sizes above: 2 * 4 contact messages, 3 * 2 clauses, 6 * 2 clause
    // messages, 6 * 3 revisions plus the draft, and 18 * 2 decisions. The other account's rows are
    // not counted.
    EXPECT_EQ(lines_starting_with(console_text, "Info: loaded"),
              lines_starting_with(expected_lines, "Info: loaded"));
    // Seven tables are read with one query each. A query per parent would print far more
    // statements, so this number guards the loading time of large stores.
    EXPECT_EQ(lines_starting_with(console_text, "sql: ").size(), 7u) << console_text;
    EXPECT_EQ(console_text.find("eve"), std::string::npos) << console_text;
    dealloc_contact_stack(&contacts);
    dealloc_procedure_stack(&procedures);
}

TEST_F(Store, TheLoadSummaryGroupsThousands)
{
    open();
    // The recursive query yields the numbers from 1 to 1,234, one message for each. That is just
    // enough to need a thousands separator in the summary.
    exec_raw(path,
             "INSERT INTO accounts VALUES (1, 'alice@x');"
             "INSERT INTO contacts (db_id, account_db_id, bare_jid) VALUES (1, 1, 'bob@x');"
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1234) "
             "INSERT INTO contact_messages (contact_db_id, time, author, body) SELECT 1, i, 'bob@x', 'm' FROM n;");
    console_text.clear();
    ContactStack contacts;
    ProceduresStack procedures;
    db_load_account(db, 1, &contacts, &procedures);
    // The prefix picks out the counts that start with 1, which leaves out the tables with nothing
    // loaded. The two lines also show the singular for one row and the plural for more.
    EXPECT_EQ(lines_starting_with(console_text, "Info: loaded 1"),
              (std::vector<std::string>{"Info: loaded 1 contact", "Info: loaded 1,234 contact messages"}));
    dealloc_contact_stack(&contacts);
    dealloc_procedure_stack(&procedures);
}

// A file edited by hand: each bad row is skipped with its warning, its good siblings load.
TEST_F(Store, MalformedRowsWarnAndAreSkipped)
{
    open();
    // Each bad row breaks one rule: a NULL in a needed column, an id or position of 0, a status
    // that is not spelled exactly, or a parent that is skipped or does not exist. Good rows stand
    // beside them, so that skipping too much is noticed as well as skipping too little.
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
             "INSERT INTO clauses (db_id, procedure_db_id, time, initiator, position) VALUES (1, 1, 1, 'alice@x', 1);"
             "INSERT INTO clauses (db_id, procedure_db_id, time, initiator, position) VALUES (2, 1, 2, 'alice@x', 0);"
             "INSERT INTO clauses (db_id, procedure_db_id, time, initiator, position) VALUES (3, 1, 3, NULL, 3);"
             "INSERT INTO clauses (db_id, procedure_db_id, time, initiator, position) VALUES (4, 2, 4, 'alice@x', 1);"    // parent skipped
             "INSERT INTO clauses (db_id, procedure_db_id, time, initiator, position) VALUES (5, 777, 5, 'alice@x', 1);"  // parent gone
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
    // Within contact_messages, row 4 is reported before row 2. Messages are read in time order and
    // SQLite sorts NULL before any number, so the row without a time comes first. The rows with
    // missing or skipped parents do not appear in the list.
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
    // The children of skipped rows are skipped with them, without a warning of their own; no row is
    // echoed.
    EXPECT_EQ(console_text.find("{db_id: "), std::string::npos) << console_text;
    // The numbers count what was kept, not what was read: of five contact messages two are good,
    // two are malformed and one belongs to a skipped contact.
    EXPECT_EQ(lines_starting_with(console_text, "Info: loaded"),
              (std::vector<std::string>{"Info: loaded 1 contact", "Info: loaded 2 contact messages",
                                        "Info: loaded 1 procedure", "Info: loaded 1 clause",
                                        "Info: loaded 1 clause message", "Info: loaded 1 revision",
                                        "Info: loaded 1 decision"}));

    ASSERT_EQ(contacts.count, 1u);
    Contact* bob = contacts.contacts[0];
    EXPECT_EQ(str(bob->bare_jid), "bob@x");
    // A time of 0 is accepted, while a missing time is not, and neither is a db_id or position of
    // 0. The message with time 0 has the higher id but comes before the one with time 5.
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

// Takes the place of array_realloc and refuses requests above eight pointers, which is 64 bytes
// where a pointer has eight. On refusal it returns null and leaves the old block alone, just as
// realloc does, so the caller still owns the items it had.
void* realloc_small_only(void* items, u64 size)
{
    return size > 8 * sizeof(void*) ? nullptr : system_realloc(items, size);
}

// Rows that no longer fit in memory are refused with an error line each and freed (the leak check
// sees to that); the rows before them and the tables after them load as usual.
TEST_F(Store, OutOfMemoryDuringTheLoadSaysWhatWasNotLoadedAndGoesOn)
{
    open();
    std::string sql =
        "INSERT INTO accounts VALUES (1, 'alice@x');"
        "INSERT INTO contacts (db_id, account_db_id, bare_jid) VALUES (1, 1, 'bob@x');"
        "INSERT INTO procedures (db_id, account_db_id, time, initiator, contractor, title) "
        "VALUES (1, 1, 1, 'alice@x', 'bob@x', 'Lease');"
        "INSERT INTO clauses (db_id, procedure_db_id, time, initiator, position) VALUES (1, 1, 1, 'alice@x', 1);"
        "INSERT INTO clause_revisions VALUES (1, 1, 1, 'bob@x', 'COMMITTED', 'text');"
        "INSERT INTO clause_revision_decisions VALUES (1, 1, 2, 'alice@x', 'AGREE');";
    // Ten messages are more than the eight pointers that the replacement allows, so the message
    // list must fail to grow at some point during the load.
    const u32 total = 10;
    for (u32 i = 1; i <= total; i++) {
        sql += "INSERT INTO clause_messages VALUES (" + std::to_string(i) + ", 1, " + std::to_string(i) +
               ", 'bob', 'message " + std::to_string(i) + "');";
    }
    exec_raw(path, sql);

    // The hook is global, so it is replaced only around the load and put back before the first
    // check. A failed ASSERT leaves the test at once, and later tests would then run with the
    // limited allocator.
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
    // How many messages fit depends on the steps in which the array grows. The test therefore asks
    // only for at least one and fewer than ten, and derives the expected errors from the number it
    // finds.
    EXPECT_GE(loaded, 1u);
    EXPECT_LT(loaded, total);
    // Time and id are equal for these messages, so the ones kept must be the first in order,
    // without gaps.
    for (u32 i = 0; i < loaded; i++) EXPECT_EQ(clause->messages[i]->db_id, i + 1);
    ASSERT_EQ(clause->revisions_count, 1u);
    ASSERT_EQ(clause->revisions[0]->decisions_count, 1u);

    // Reserving room for the whole contact list fails first, but that is not fatal: the list then
    // grows as contacts are added, and the contact is loaded all the same. After that, each
    // message that found no room has a line of its own. With 8 loaded, these would name 9 and 10.
    std::vector<std::string> errors = {"Error: Out of memory: couldn't reserve the contact list."};
    for (u32 i = loaded + 1; i <= total; i++) {
        errors.push_back("Error: Out of memory: couldn't add the clause message with db_id = " + std::to_string(i) +
                         ".");
    }
    EXPECT_EQ(lines_starting_with(console_text, "Error"), errors) << console_text;
    // Warnings are for rows that are bad in themselves. These rows are good and only found no
    // memory, so they are reported as errors alone.
    EXPECT_EQ(lines_starting_with(console_text, "Warning").size(), 0u) << console_text;
    dealloc_contact_stack(&contacts);
    dealloc_procedure_stack(&procedures);
}

TEST_F(Store, FailedQueryKeepsWhatWasReadAndLoadingGoesOn)
{
    open();
    // Dropping the table makes the query for contact messages fail as a whole, which is different
    // from reading a bad row. It lies between the contacts, already read by then, and the
    // procedures, which are still to come.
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
    // The contact read before the failure is kept, with no messages, and the tables after it are
    // still loaded. One broken table does not cost the user the rest of the account.
    EXPECT_EQ(contacts.count, 1u);
    EXPECT_EQ(procedures.count, 1u);
    dealloc_contact_stack(&contacts);
    dealloc_procedure_stack(&procedures);
}

}  // namespace

// Where the archive catch-up left off: none at first, then the last id saved, per account.
TEST_F(Store, TheLastArchiveIdIsKeptPerAccount)
{
    open();
    // Null means that nothing has been saved for the account yet, which a caller must tell apart
    // from a saved id.
    EXPECT_EQ(db_load_last_archive_id(db, 1), nullptr);
    // The second save for account 1 replaces the first, so one id is kept per account. Its quote
    // shows that this statement escapes its text as well.
    ASSERT_TRUE(db_save_last_archive_id(db, 1, STRING_LITERAL("first-id")));
    ASSERT_TRUE(db_save_last_archive_id(db, 1, STRING_LITERAL("it's-later")));
    ASSERT_TRUE(db_save_last_archive_id(db, 2, STRING_LITERAL("other")));
    // The id comes back as an allocated C string that the caller has to free with dealloc_cstr, as
    // is done after each check here.
    char* id = db_load_last_archive_id(db, 1);
    ASSERT_NE(id, nullptr);
    EXPECT_STREQ(id, "it's-later");
    dealloc_cstr(id);
    // The variable is reused only after the first string was freed. Account 2 still has its own
    // id, untouched by the two saves for account 1.
    id = db_load_last_archive_id(db, 2);
    EXPECT_STREQ(id, "other");
    dealloc_cstr(id);
}
