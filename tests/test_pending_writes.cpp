// The pending writes against a real SQLite file that another connection keeps locked, then releases.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/pending_writes.h"
#include "base/tessel.h"
#include "store/db.h"
#include "test_support.h"

namespace {

String S(const char* text)
{
    return to_string(text);
}

std::string str(String text)
{
    return std::string(text.data, text.size);
}

void count_change(void* context)
{
    (*(int*)context)++;
}

// A fresh file with one account, the program's connection to it (no busy wait, so a lock fails the
// write at once) and a second connection that can hold a write transaction.
class Pending : public ::testing::Test {
protected:
    std::string dir;
    std::string path;
    sqlite3* db = nullptr;
    sqlite3* other = nullptr;
    u64 account = 0;
    int changes = 0;
    PendingWrites* pending = nullptr;

    void SetUp() override
    {
        install_console_collector();
        char pattern[] = "/tmp/tessel-pending.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        path = dir + "/.tessel.db";
        db = db_connect(path.c_str());
        ASSERT_NE(db, nullptr);
        sqlite3_busy_timeout(db, 0);
        account = db_insert_account(db, S("alice@x"));
        ASSERT_NE(account, 0u);
        ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
        pending = alloc_pending_writes(count_change, &changes);
    }

    void TearDown() override
    {
        dealloc_pending_writes(pending);
        sqlite3_close(other);
        db_close(db);
        unlink(path.c_str());
        rmdir(dir.c_str());
    }

    void lock()
    {
        ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
    }

    void unlock()
    {
        ASSERT_EQ(sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr), SQLITE_OK);
    }

    s64 count(const char* sql)
    {
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(other, sql, -1, &statement, nullptr), SQLITE_OK);
        s64 n = -1;
        if (sqlite3_step(statement) == SQLITE_ROW) n = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
        return n;
    }
};

TEST_F(Pending, LockedFileKeepsEveryStepAndTheRetryStoresThemInOrderUnderTheirParents)
{
    // Stored before the lock: a procedure with a clause, a draft and bob's revision with alice's decision.
    Procedure* old_procedure = alloc_procedure(0, account, 1, S("old"), S("alice@x"), S("bob@x"));
    ASSERT_TRUE(store_record(pending, db, PENDING_PROCEDURE, old_procedure, nullptr));
    Clause* old_clause = alloc_clause(0, 0, 2, S("alice@x"), 1);
    procedure_add_clause(old_procedure, old_clause);
    ASSERT_TRUE(store_record(pending, db, PENDING_CLAUSE, old_clause, old_procedure));
    EXPECT_EQ(old_clause->procedure_db_id, old_procedure->db_id);
    old_clause->draft = alloc_clause_revision(0, 0, 3, S("alice@x"), REVISION_DRAFT, S("first words"));
    ASSERT_TRUE(store_record(pending, db, PENDING_REVISION, old_clause->draft, old_clause));
    ClauseRevision* bobs = alloc_clause_revision(0, 0, 4, S("bob@x"), REVISION_COMMITTED, S("bob's"));
    clause_add_revision(old_clause, bobs);
    ASSERT_TRUE(store_record(pending, db, PENDING_REVISION, bobs, old_clause));
    ClauseRevisionDecision* old_decision = alloc_clause_revision_decision(0, 0, 5, S("alice@x"), DECISION_AGREE);
    clause_revision_add_decision(bobs, old_decision);
    ASSERT_TRUE(store_record(pending, db, PENDING_DECISION, old_decision, bobs));
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(get_pending_writes_reason(pending), nullptr);

    lock();
    // A whole new tree while the file is locked, and changes to the rows stored before.
    Procedure* procedure = alloc_procedure(0, account, 10, S("new"), S("alice@x"), S("bob@x"));
    Clause* clause = alloc_clause(0, 0, 11, S("alice@x"), 1);
    procedure_add_clause(procedure, clause);
    ClauseRevision* revision = alloc_clause_revision(0, 0, 12, S("alice@x"), REVISION_COMMITTED, S("rent"));
    clause_add_revision(clause, revision);
    ClauseRevisionDecision* decision = alloc_clause_revision_decision(0, 0, 13, S("bob@x"), DECISION_DISAGREE);
    clause_revision_add_decision(revision, decision);
    ClauseMessage* message = alloc_clause_message(0, 0, 14, S("alice@x"), S("why?"));
    clause_add_message(clause, message);
    Contact* contact = alloc_contact(0, account, S("carol@x"), S("available"), S("both"), String{}, true);
    ContactMessage* contact_message = alloc_contact_message(0, 0, 15, S("carol@x"), S("hello"));
    contact_add_message(contact, contact_message);
    ClauseRevision* bobs_later = alloc_clause_revision(0, 0, 16, S("bob@x"), REVISION_COMMITTED, S("later"));
    clause_add_revision(old_clause, bobs_later);

    struct {
        PendingRecordKind kind;
        void* record;
        void* parent;
    } steps[] = {
        {PENDING_PROCEDURE, procedure, nullptr},
        {PENDING_CLAUSE, clause, procedure},
        {PENDING_REVISION, revision, clause},
        {PENDING_DECISION, decision, revision},
        {PENDING_CLAUSE_MESSAGE, message, clause},
        {PENDING_CONTACT, contact, nullptr},
        {PENDING_CONTACT_MESSAGE, contact_message, contact},
        {PENDING_REVISION, bobs_later, old_clause},
        {PENDING_DRAFT_TEXT, old_clause->draft, nullptr},
        {PENDING_DECISION_STATUS, old_decision, nullptr},
    };
    dealloc_string(old_clause->draft->text);
    old_clause->draft->text = alloc_string(S("first words, then more"));
    old_decision->status = DECISION_DISAGREE;
    old_decision->time = 17;
    u32 expected = 0;
    for (auto& step : steps) {
        SCOPED_TRACE(expected);
        EXPECT_FALSE(store_record(pending, db, step.kind, step.record, step.parent));
        EXPECT_TRUE(is_record_pending(pending, step.record));
        EXPECT_EQ(get_pending_writes_count(pending), ++expected);
    }
    EXPECT_EQ(changes, (int)expected);
    ASSERT_NE(get_pending_writes_reason(pending), nullptr);
    EXPECT_STREQ(get_pending_writes_reason(pending), "database is locked");
    EXPECT_NE(get_console_text().find("Warning: Couldn't write to the local database (database is locked); the "
                                      "record is kept for a retry.\n"),
              std::string::npos);
    // Children of a pending parent are not even tried: nothing was written with a parent id of 0.
    EXPECT_EQ(clause->procedure_db_id, 0u);
    EXPECT_EQ(contact_message->contact_db_id, 0u);

    // A second store of a pending record keeps one entry, which writes the values of the retry's
    // time (here a decision changed before its row was ever written); a retry while locked keeps them all.
    EXPECT_FALSE(store_record(pending, db, PENDING_CLAUSE_MESSAGE, message, clause));
    decision->status = DECISION_AGREE;
    EXPECT_FALSE(store_record(pending, db, PENDING_DECISION_STATUS, decision, nullptr));
    EXPECT_EQ(get_pending_writes_count(pending), expected);
    EXPECT_EQ(retry_pending_writes(pending, db), expected);
    EXPECT_EQ(changes, (int)expected) << "nothing shrank";

    unlock();
    EXPECT_EQ(retry_pending_writes(pending, db), 0u);
    EXPECT_EQ(get_pending_writes_count(pending), 0u);
    EXPECT_EQ(get_pending_writes_reason(pending), nullptr);
    EXPECT_EQ(changes, (int)expected + 1);
    for (auto& step : steps) EXPECT_FALSE(is_record_pending(pending, step.record));
    EXPECT_EQ(count("SELECT COUNT(*) FROM procedures;"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM clause_revisions;"), 4);

    // What the store loads is the same tree: every child under its parent's id, the changes applied.
    ContactStack contacts = {};
    ProceduresStack procedures = {};
    db_load_account(db, account, &contacts, &procedures);
    ASSERT_EQ(procedures.count, 2u);
    Procedure* loaded = procedures.procedures[1];
    EXPECT_EQ(str(loaded->title), "new");
    EXPECT_EQ(loaded->db_id, procedure->db_id);
    ASSERT_EQ(loaded->clauses_count, 1u);
    ASSERT_EQ(loaded->clauses[0]->revisions_count, 1u);
    EXPECT_EQ(str(loaded->clauses[0]->revisions[0]->text), "rent");
    ASSERT_EQ(loaded->clauses[0]->revisions[0]->decisions_count, 1u);
    EXPECT_EQ(loaded->clauses[0]->revisions[0]->decisions[0]->status, DECISION_AGREE);
    ASSERT_EQ(loaded->clauses[0]->messages_count, 1u);
    EXPECT_EQ(str(loaded->clauses[0]->messages[0]->text), "why?");
    Clause* loaded_old = procedures.procedures[0]->clauses[0];
    ASSERT_NE(loaded_old->draft, nullptr);
    EXPECT_EQ(str(loaded_old->draft->text), "first words, then more");
    ASSERT_EQ(loaded_old->revisions_count, 2u);
    EXPECT_EQ(str(loaded_old->revisions[1]->text), "later");
    ASSERT_EQ(loaded_old->revisions[0]->decisions_count, 1u);
    EXPECT_EQ(loaded_old->revisions[0]->decisions[0]->status, DECISION_DISAGREE);
    EXPECT_EQ(loaded_old->revisions[0]->decisions[0]->time, 17);
    ASSERT_EQ(contacts.count, 1u);
    EXPECT_EQ(str(contacts.contacts[0]->bare_jid), "carol@x");
    ASSERT_EQ(contacts.contacts[0]->messages_count, 1u);
    EXPECT_EQ(str(contacts.contacts[0]->messages[0]->body), "hello");

    // A record stored already is not written twice.
    EXPECT_TRUE(store_record(pending, db, PENDING_PROCEDURE, procedure, nullptr));
    EXPECT_EQ(count("SELECT COUNT(*) FROM procedures;"), 2);

    dealloc_procedure_stack(&procedures);
    dealloc_contact_stack(&contacts);
    dealloc_procedure(procedure);
    dealloc_procedure(old_procedure);
    dealloc_contact(contact);
}

TEST_F(Pending, ForgettingARecordDropsItsPendingDescendants)
{
    Procedure* procedure = alloc_procedure(0, account, 1, S("p"), S("alice@x"), S("bob@x"));
    ASSERT_TRUE(store_record(pending, db, PENDING_PROCEDURE, procedure, nullptr));
    Clause* stored = alloc_clause(0, 0, 2, S("alice@x"), 1);
    procedure_add_clause(procedure, stored);
    ASSERT_TRUE(store_record(pending, db, PENDING_CLAUSE, stored, procedure));
    ClauseRevision* revision = alloc_clause_revision(0, 0, 3, S("bob@x"), REVISION_COMMITTED, S("r"));
    clause_add_revision(stored, revision);
    ASSERT_TRUE(store_record(pending, db, PENDING_REVISION, revision, stored));

    lock();
    // Under the stored clause: a pending decision (its revision stored) and a message.
    ClauseRevisionDecision* decision = alloc_clause_revision_decision(0, 0, 4, S("alice@x"), DECISION_AGREE);
    clause_revision_add_decision(revision, decision);
    EXPECT_FALSE(store_record(pending, db, PENDING_DECISION, decision, revision));
    ClauseMessage* message = alloc_clause_message(0, 0, 5, S("alice@x"), S("m"));
    clause_add_message(stored, message);
    EXPECT_FALSE(store_record(pending, db, PENDING_CLAUSE_MESSAGE, message, stored));
    // A new clause with a draft under it, both pending.
    Clause* fresh = alloc_clause(0, 0, 6, S("alice@x"), 2);
    procedure_add_clause(procedure, fresh);
    EXPECT_FALSE(store_record(pending, db, PENDING_CLAUSE, fresh, procedure));
    fresh->draft = alloc_clause_revision(0, 0, 7, S("alice@x"), REVISION_DRAFT, S("d"));
    EXPECT_FALSE(store_record(pending, db, PENDING_REVISION, fresh->draft, fresh));
    ASSERT_EQ(get_pending_writes_count(pending), 4u);

    // The new clause abandoned: it and its draft go, by the pointer alone.
    int before = changes;
    forget_pending_record(pending, fresh);
    EXPECT_EQ(get_pending_writes_count(pending), 2u);
    EXPECT_FALSE(is_record_pending(pending, fresh->draft));
    EXPECT_EQ(changes, before + 1);
    procedure_remove_clause(procedure, (u32)procedure_get_clause_index_reversed(procedure, fresh));
    dealloc_clause(fresh);

    // The whole procedure deleted: the decision pending under a stored revision goes too.
    forget_pending_procedure(pending, procedure);
    EXPECT_EQ(get_pending_writes_count(pending), 0u);
    EXPECT_EQ(get_pending_writes_reason(pending), nullptr);
    dealloc_procedure(procedure);
    unlock();
    EXPECT_EQ(retry_pending_writes(pending, db), 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM clause_messages;"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM clause_revision_decisions;"), 0);
}

// The folder of the file mounted read-only over itself, in a mount namespace of the test's own (root
// ignores file modes, not a read-only mount).
TEST_F(Pending, ReadOnlyFolderKeepsTheStepsUntilItIsWritableAgain)
{
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        GTEST_SKIP() << "needs root for a mount namespace";
    }
    ASSERT_EQ(mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);

    // A connection opened while the folder is read-only: in WAL mode, one opened before keeps the
    // files it has open writable.
    DBOpen read_only = db_open((dir + "/.tessel.db").c_str());
    ASSERT_NE(read_only.db, nullptr) << (read_only.error ? read_only.error : "");
    EXPECT_TRUE(read_only.is_read_only);
    Contact* contact = alloc_contact(0, account, S("carol@x"), S("available"), S("both"), String{}, true);
    ContactMessage* message = alloc_contact_message(0, 0, 1, S("alice@x"), S("can't be written"));
    contact_add_message(contact, message);
    EXPECT_FALSE(store_record(pending, read_only.db, PENDING_CONTACT, contact, nullptr));
    EXPECT_FALSE(store_record(pending, read_only.db, PENDING_CONTACT_MESSAGE, message, contact));
    EXPECT_EQ(get_pending_writes_count(pending), 2u);
    ASSERT_NE(get_pending_writes_reason(pending), nullptr);
    EXPECT_EQ(retry_pending_writes(pending, read_only.db), 2u);
    db_close(read_only.db);
    dealloc_db_open(read_only);

    ASSERT_EQ(umount2(dir.c_str(), MNT_DETACH), 0);
    EXPECT_EQ(retry_pending_writes(pending, db), 0u);
    EXPECT_NE(message->contact_db_id, 0u);
    EXPECT_EQ(message->contact_db_id, contact->db_id);
    EXPECT_EQ(count("SELECT COUNT(*) FROM contact_messages WHERE body = 'can''t be written'"), 1);
    dealloc_contact(contact);
}

TEST_F(Pending, ADraftTextUpdateNeverRewritesACommittedRevision)
{
    ClauseRevision* committed = alloc_clause_revision(0, 1, 1, S("alice@x"), REVISION_COMMITTED, S("as sent"));
    ClauseRevision* draft = alloc_clause_revision(0, 1, 2, S("alice@x"), REVISION_DRAFT, S("draft"));
    ASSERT_TRUE(db_insert_clause_revision(db, committed));
    ASSERT_TRUE(db_insert_clause_revision(db, draft));

    // Asked to rewrite the committed revision, as a record or as a draft record pointing at its row.
    dealloc_string(committed->text);
    committed->text = alloc_string(S("rewritten"));
    EXPECT_FALSE(db_update_clause_revision_text(db, committed));
    ClauseRevision* confused = alloc_clause_revision(committed->db_id, 1, 3, S("alice@x"), REVISION_DRAFT, S("x"));
    EXPECT_FALSE(db_update_clause_revision_text(db, confused));
    EXPECT_EQ(count("SELECT COUNT(*) FROM clause_revisions WHERE text = 'as sent' AND time = 1;"), 1);

    // The draft itself is updated.
    dealloc_string(draft->text);
    draft->text = alloc_string(S("draft, longer"));
    EXPECT_TRUE(db_update_clause_revision_text(db, draft));
    EXPECT_EQ(count("SELECT COUNT(*) FROM clause_revisions WHERE text = 'draft, longer' AND status = 'DRAFT';"), 1);
    dealloc_clause_revision(committed);
    dealloc_clause_revision(draft);
    dealloc_clause_revision(confused);
}

// SQLite's commit hook turns the batch's COMMIT into a rollback, as a full disk or an I/O error at
// the commit would: every record the batch wrote is pending again, its id cleared, children waiting
// for their parents, and the retry stores them all.
int refuse_commit(void*)
{
    return 1;
}

TEST_F(Pending, ABatchIsOneTransactionAndARefusedCommitLosesNothing)
{
    Procedure* procedure = alloc_procedure(0, account, 1, S("p"), S("bob@x"), S("alice@x"));
    Clause* clause = alloc_clause(0, 0, 2, S("bob@x"), 1);
    procedure_add_clause(procedure, clause);
    ClauseRevision* revision = alloc_clause_revision(0, 0, 3, S("bob@x"), REVISION_COMMITTED, S("rent"));
    clause_add_revision(clause, revision);
    Contact* contact = alloc_contact(0, account, S("bob@x"), S("available"), S("both"), String{}, true);
    ASSERT_TRUE(store_record(pending, db, PENDING_CONTACT, contact, nullptr));
    ContactMessage* first = alloc_contact_message(0, 0, 4, S("bob@x"), S("one"));
    ContactMessage* second = alloc_contact_message(0, 0, 5, S("bob@x"), S("two"));
    contact_add_message(contact, first);
    contact_add_message(contact, second);

    struct Case {
        const char* name;
        bool refuse;
    } cases[] = {{"committed", false}, {"refused", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        u64 committed = get_pending_batches_committed(pending);
        take_console();
        ASSERT_TRUE(begin_pending_batch(pending, db));
        EXPECT_TRUE(begin_pending_batch(pending, db)) << "already open";
        EXPECT_TRUE(store_record(pending, db, PENDING_PROCEDURE, procedure, nullptr));
        EXPECT_TRUE(store_record(pending, db, PENDING_CLAUSE, clause, procedure));
        EXPECT_TRUE(store_record(pending, db, PENDING_REVISION, revision, clause));
        EXPECT_TRUE(store_record(pending, db, PENDING_CONTACT_MESSAGE, first, contact));
        EXPECT_EQ(count("SELECT COUNT(*) FROM clauses;"), 0) << "nothing is seen before the commit";
        if (c.refuse) sqlite3_commit_hook(db, refuse_commit, nullptr);
        end_pending_batch(pending);
        sqlite3_commit_hook(db, nullptr, nullptr);
        EXPECT_FALSE(is_pending_batch_open(pending));
        std::string console = take_console();
        // One BEGIN and one COMMIT around the four inserts.
        EXPECT_EQ(console.find("sql: \"BEGIN;\""), console.rfind("sql: \"BEGIN;\""));
        EXPECT_NE(console.find("sql: \"COMMIT;\""), std::string::npos) << console;
        if (!c.refuse) {
            EXPECT_EQ(get_pending_batches_committed(pending), committed + 1);
            EXPECT_EQ(count("SELECT COUNT(*) FROM clause_revisions WHERE text = 'rent';"), 1);
            EXPECT_EQ(count("SELECT COUNT(*) FROM contact_messages;"), 1);
            // The next case stores the same tree again, from no row.
            ASSERT_EQ(sqlite3_exec(db, "DELETE FROM procedures; DELETE FROM clauses; DELETE FROM clause_revisions;"
                                       "DELETE FROM contact_messages;", nullptr, nullptr, nullptr), SQLITE_OK);
            procedure->db_id = clause->db_id = revision->db_id = first->db_id = 0;
            continue;
        }
        EXPECT_EQ(get_pending_batches_committed(pending), committed);
        EXPECT_NE(console.find("Warning: Couldn't commit to the local database ("), std::string::npos) << console;
        EXPECT_NE(console.find("); 4 records are kept for a retry.\n"), std::string::npos) << console;
        EXPECT_EQ(count("SELECT COUNT(*) FROM clauses;"), 0);
        EXPECT_EQ(get_pending_writes_count(pending), 4u);
        EXPECT_EQ(clause->db_id, 0u);
        EXPECT_TRUE(is_record_pending(pending, revision));
        EXPECT_NE(get_pending_writes_reason(pending), nullptr);
        // A write after the batch, of a record whose parent was stored before it, goes at once.
        EXPECT_TRUE(store_record(pending, db, PENDING_CONTACT_MESSAGE, second, contact));
        EXPECT_EQ(retry_pending_writes(pending, db), 0u);
        EXPECT_EQ(count("SELECT COUNT(*) FROM clause_revisions r JOIN clauses c ON r.clause_db_id = c.db_id JOIN "
                        "procedures p ON c.procedure_db_id = p.db_id WHERE r.text = 'rent';"), 1);
        EXPECT_EQ(count("SELECT COUNT(*) FROM contact_messages;"), 2);
        EXPECT_EQ(revision->clause_db_id, clause->db_id);
    }
    // Inside a transaction of someone else's the writes are that transaction's: no batch.
    ASSERT_EQ(sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_FALSE(begin_pending_batch(pending, db));
    ASSERT_EQ(sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr), SQLITE_OK);
    dealloc_procedure(procedure);
    dealloc_contact(contact);
}

}  // namespace
