// The offline queue against a real SQLite file: its order, what a restart reloads, a failed send.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/outbox.h"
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

// What a send saw, and what the next sends give back (OUTBOX_SENT once the script runs out).
struct Sender {
    std::vector<std::string> seen;
    std::vector<OutboxSendResult> script;
};

OutboxSendResult record_send(void* context, const OutboxItem* item)
{
    Sender* sender = (Sender*)context;
    OutboxSendResult result = OUTBOX_SENT;
    if (!sender->script.empty()) {
        result = sender->script.front();
        sender->script.erase(sender->script.begin());
    }
    sender->seen.push_back(std::to_string(item->kind) + " " + str(item->to) + " " + str(item->text) + " " +
                           std::to_string(item->record_db_id) + " " + std::to_string(item->created_time));
    return result;
}

class OutboxTest : public ::testing::Test {
protected:
    std::string dir;
    std::string path;
    sqlite3* db = nullptr;
    u64 account = 0;
    u64 other_account = 0;
    int changes = 0;

    void SetUp() override
    {
        install_console_collector();
        char pattern[] = "/tmp/tessel-outbox.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        path = dir + "/.tessel.db";
        db = db_connect(path.c_str());
        ASSERT_NE(db, nullptr);
        account = db_insert_account(db, S("alice@x"));
        other_account = db_insert_account(db, S("bob@x"));
        ASSERT_NE(account, 0u);
        ASSERT_NE(other_account, 0u);
    }

    void TearDown() override
    {
        if (db) db_close(db);
        unlink(path.c_str());
        unlink((path + "-wal").c_str());
        unlink((path + "-shm").c_str());
        rmdir(dir.c_str());
    }

    void reopen()
    {
        db_close(db);
        db = db_connect(path.c_str());
        ASSERT_NE(db, nullptr);
    }

    s64 count_rows()
    {
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM outbox;", -1, &statement, nullptr), SQLITE_OK);
        s64 n = -1;
        if (sqlite3_step(statement) == SQLITE_ROW) n = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
        return n;
    }
};

// Queued in one session, reloaded after the file was closed and opened again, sent in the order
// taken (text with quotes and non-ASCII kept byte for byte); another account's queue is apart.
TEST_F(OutboxTest, KeepsOrderAcrossRestartAndSendsEachOnce)
{
    Outbox* outbox = alloc_outbox(db, account, count_change, &changes);
    EXPECT_TRUE(enqueue_outbox_item(outbox, OUTBOX_CHAT, S("bob@x"), S("it's \"ü\"; DROP"), 0, 10));
    EXPECT_TRUE(enqueue_outbox_item(outbox, OUTBOX_CLAUSE_REVISION, S(""), S(""), 42, 11));
    EXPECT_TRUE(enqueue_outbox_item(outbox, OUTBOX_SUBSCRIBE, S("carol@x"), S(""), 0, 12));
    EXPECT_TRUE(enqueue_outbox_item(outbox, OUTBOX_CLAUSE_DECISION, S(""), S(""), 7, 13));
    EXPECT_EQ(changes, 4);
    EXPECT_TRUE(is_in_outbox(outbox, OUTBOX_CLAUSE_REVISION, 42));
    EXPECT_FALSE(is_in_outbox(outbox, OUTBOX_CLAUSE_DECISION, 42));
    EXPECT_FALSE(is_in_outbox(outbox, OUTBOX_CLAUSE_REVISION, 0));
    dealloc_outbox(outbox);

    Outbox* others = alloc_outbox(db, other_account, nullptr, nullptr);
    EXPECT_TRUE(enqueue_outbox_item(others, OUTBOX_CHAT, S("alice@x"), S("bob's"), 0, 5));
    dealloc_outbox(others);

    reopen();
    outbox = alloc_outbox(db, account, nullptr, nullptr);
    ASSERT_EQ(get_outbox_count(outbox), 4u);
    Sender sender;
    EXPECT_EQ(flush_outbox(outbox, record_send, &sender), 4u);
    std::vector<std::string> expected = {"1 bob@x it's \"ü\"; DROP 0 10", "5   42 11", "2 carol@x  0 12", "7   7 13"};
    EXPECT_EQ(sender.seen, expected);
    EXPECT_EQ(get_outbox_count(outbox), 0u);
    EXPECT_EQ(count_rows(), 1);  // bob's only
    // Nothing left: a second flush sends nothing.
    sender.seen.clear();
    EXPECT_EQ(flush_outbox(outbox, record_send, &sender), 0u);
    EXPECT_TRUE(sender.seen.empty());
    dealloc_outbox(outbox);
}

// A send that fails stops the flush: the failed item and those after it stay, in order, in memory
// and in the file; the next flush starts with the failed one. A step whose record is gone is
// dropped without stopping the rest.
TEST_F(OutboxTest, FailedSendKeepsTheRestInOrder)
{
    Outbox* outbox = alloc_outbox(db, account, count_change, &changes);
    for (int i = 1; i <= 4; i++)
        enqueue_outbox_item(outbox, OUTBOX_CHAT, S("bob@x"), S(std::to_string(i).c_str()), 0, i);
    changes = 0;
    Sender sender;
    sender.script = {OUTBOX_SENT, OUTBOX_SEND_FAILED};
    EXPECT_EQ(flush_outbox(outbox, record_send, &sender), 1u);
    EXPECT_EQ(sender.seen.size(), 2u);
    EXPECT_EQ(get_outbox_count(outbox), 3u);
    EXPECT_EQ(count_rows(), 3);
    EXPECT_EQ(changes, 1);
    dealloc_outbox(outbox);

    reopen();
    outbox = alloc_outbox(db, account, nullptr, nullptr);
    sender = Sender{};
    sender.script = {OUTBOX_RECORD_GONE};
    EXPECT_EQ(flush_outbox(outbox, record_send, &sender), 2u);
    std::vector<std::string> expected = {"1 bob@x 2 0 2", "1 bob@x 3 0 3", "1 bob@x 4 0 4"};
    EXPECT_EQ(sender.seen, expected);
    EXPECT_EQ(count_rows(), 0);
    dealloc_outbox(outbox);
}

// A file that can't be written (read-only here): the action is still queued for this session and
// sent once back, with a warning that it is not kept across a restart.
TEST_F(OutboxTest, UnwritableStoreStillQueuesInMemory)
{
    db_close(db);
    db = nullptr;
    sqlite3* read_only = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &read_only, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    clear_console();
    Outbox* outbox = alloc_outbox(read_only, account, nullptr, nullptr);
    EXPECT_FALSE(enqueue_outbox_item(outbox, OUTBOX_CHAT, S("bob@x"), S("kept"), 0, 1));
    EXPECT_NE(get_console_text().find("Warning: The queued action was not stored"), std::string::npos);
    ASSERT_EQ(get_outbox_count(outbox), 1u);
    Sender sender;
    EXPECT_EQ(flush_outbox(outbox, record_send, &sender), 1u);
    EXPECT_EQ(sender.seen, std::vector<std::string>{"1 bob@x kept 0 1"});
    EXPECT_EQ(get_console_text().find("could not be removed"), std::string::npos);
    dealloc_outbox(outbox);
    sqlite3_close(read_only);
}

}  // namespace

// What came back undelivered is queued again, once per return, with how often the action came
// back (a resend under a new id keeps the count), addressed to whom the error came from when the
// action named nobody; an id not remembered, one returned from someone else than its recipient, a
// subscription request and an id the ring has forgotten queue nothing; a queued action to someone is found by their JID.
TEST_F(OutboxTest, ReturnedMessagesAreQueuedAgainAndCounted)
{
    Outbox* outbox = alloc_outbox(db, account, count_change, &changes);
    remember_outbox_sent(outbox, 101, OUTBOX_CLAUSE_REVISION, S(""), S(""), 42);  // named by its record
    remember_outbox_sent(outbox, 102, OUTBOX_CHAT, S("bob@x"), S("hello"), 9);
    remember_outbox_sent(outbox, 103, OUTBOX_SUBSCRIBE, S("carol@x"), S(""), 0);
    EXPECT_EQ(requeue_bounced_outbox_item(outbox, 999, S("bob@x")), 0u);
    EXPECT_EQ(requeue_bounced_outbox_item(outbox, 103, S("carol@x")), 0u);
    EXPECT_EQ(requeue_bounced_outbox_item(outbox, 102, S("mallory@x")), 0u) << "sent to bob, not returned by his";
    EXPECT_EQ(get_outbox_count(outbox), 0u);

    EXPECT_EQ(requeue_bounced_outbox_item(outbox, 101, S("bob@x")), 1u);
    EXPECT_EQ(requeue_bounced_outbox_item(outbox, 101, S("bob@x")), 0u) << "the same error twice queues it once";
    EXPECT_EQ(requeue_bounced_outbox_item(outbox, 102, S("bob@x")), 1u);
    EXPECT_TRUE(is_in_outbox(outbox, OUTBOX_CLAUSE_REVISION, 42));
    EXPECT_TRUE(has_queued_item_to(outbox, S("bob@x")));
    EXPECT_FALSE(has_queued_item_to(outbox, S("carol@x")));
    EXPECT_FALSE(has_queued_item_to(outbox, S("carol@x"), true));
    EXPECT_EQ(count_rows(), 2) << "kept in the file, for the next log-in";

    // Sent again (the window remembers each send under its new id), and back again: counted on.
    Sender sender;
    EXPECT_EQ(flush_outbox(outbox, record_send, &sender), 2u);
    std::vector<std::string> expected = {"5 bob@x  42 ", "1 bob@x hello 9 "};
    ASSERT_EQ(sender.seen.size(), 2u);
    EXPECT_EQ(sender.seen[0].substr(0, expected[0].size()), expected[0]);
    EXPECT_EQ(sender.seen[1].substr(0, expected[1].size()), expected[1]);
    remember_outbox_sent(outbox, 201, OUTBOX_CLAUSE_REVISION, S("bob@x"), S(""), 42);
    EXPECT_EQ(requeue_bounced_outbox_item(outbox, 201, S("bob@x")), 2u);
    EXPECT_EQ(get_outbox_count(outbox), 1u);
    // A step queued by its record alone may be for anyone: with or_unnamed it counts for all.
    EXPECT_TRUE(enqueue_outbox_item(outbox, OUTBOX_CLAUSE_DECISION, S(""), S(""), 7, 13));
    EXPECT_FALSE(has_queued_item_to(outbox, S("carol@x")));
    EXPECT_TRUE(has_queued_item_to(outbox, S("carol@x"), true));

    // The ring keeps the last OUTBOX_SENT_KEPT: the oldest is forgotten.
    remember_outbox_sent(outbox, 300, OUTBOX_CHAT, S("dave@x"), S("first"), 11);
    for (u64 i = 1; i <= OUTBOX_SENT_KEPT; i++) remember_outbox_sent(outbox, 300 + i, OUTBOX_CHAT, S("dave@x"), S("later"), 11 + i);
    EXPECT_EQ(requeue_bounced_outbox_item(outbox, 300, S("dave@x")), 0u);
    EXPECT_EQ(requeue_bounced_outbox_item(outbox, 300 + OUTBOX_SENT_KEPT, S("dave@x")), 1u);
    dealloc_outbox(outbox);
}
