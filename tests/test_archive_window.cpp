// The catch-up from the server's archive in real windows through the real server: what a peer sent
// while the window was gone arrives once on the next log-in, a later log-in fetches nothing twice, and
// a stranger's forged archive result is refused.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sqlite3.h>

#include <string>

#include "base/tessel.h"
#include "gui_harness.h"
#include "store/db.h"
#include "ui/app_window.h"
#include "xmpp/xmpp.h"

namespace {

// Times of bob's elements, fixed so that the ids are known; far from the windows' own clocks.
const s64 T = 1800000000;

std::string str(String s)
{
    return std::string(s.data, s.size);
}

std::string id(const std::string& jid, s64 time)
{
    return jid + ":" + std::to_string(time);
}

// A negotiation element as the windows send it: in its namespace beside a readable body (a server
// archives only messages with text; ejabberd skips a body of elements alone).
std::string envelope(const std::string& to, const std::string& element)
{
    static int count = 0;
    return "<message type='chat' id='mam" + std::to_string(++count) + "' to='" + to +
           "'><body>A step of the negotiation</body>" + element + "</message>";
}

// How often the console holds text (it keeps every line of the process).
size_t console_count(const std::string& text)
{
    std::string console = console_text();
    size_t count = 0;
    for (size_t at = console.find(text); at != std::string::npos; at = console.find(text, at + text.size())) count++;
    return count;
}

bool wait_console_count(const std::string& text, size_t count, double seconds = 20)
{
    return pump_until([&] { return console_count(text) >= count; }, seconds);
}

s64 count_rows(sqlite3* db, const std::string& sql)
{
    return query_count(db, sql.c_str());
}

class ArchiveWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(have_test_server()) << "run through tests/with_prosody.sh or tests/with_ejabberd.sh";
        harness_init();
    }
};

const char CAUGHT_UP[] = "Info: Caught up from the archive.";

TEST_F(ArchiveWindow, StepsSentWhileTheWindowWasGoneArriveOnceOnTheNextLogIn)
{
    sqlite3* alice_db = open_user_db("alice-catching-up");
    AppWindow* alice = open_user_window("alice", alice_db);
    AppWindow* bob = open_user_window("bob", open_user_db("bob-archived"));
    ASSERT_TRUE(make_mutual_contacts(alice, bob));
    app_window_create_new_procedure(alice, to_string("Lease"), to_string("bob@localhost"));
    ASSERT_EQ(alice->procedures.count, 1u);
    ASSERT_TRUE(pump_until([&] { return bob->procedures.count == 1; }, 20));
    const std::string procedure = id("alice@localhost", alice->procedures.procedures[0]->time);
    const std::string clause = id("bob@localhost", T + 1);
    const std::string to = "alice@localhost";
    ASSERT_TRUE(wait_console_count(CAUGHT_UP, 2));  // both windows' first catch-up

    // A chat line while alice is there: it comes live, and its archive id is where the next
    // catch-up begins, so it isn't fetched again.
    send_from_window(bob, STANZA_CHAT, to_string(to.c_str()), to_string("while you are here"));
    ASSERT_TRUE(pump_until([&] { return count_rows(alice_db, "SELECT COUNT(*) FROM contact_messages") == 1; }, 20));

    // alice's window goes, and bob's sees her go (what the server routed to her session as it ended
    // would not be kept for her); bob goes on.
    quit_user_window(alice);
    ASSERT_TRUE(wait_until_gone(bob, "alice@localhost"));
    ASSERT_TRUE(send_raw_from_window(bob, envelope(to, "<x-clause xmlns='urn:x-tessel:negotiation:1' procedure='" + procedure + "' clause='" + clause +
                                                           "'></x-clause>")));
    ASSERT_TRUE(send_raw_from_window(bob, envelope(to, "<x-revision xmlns='urn:x-tessel:negotiation:1' procedure='" + procedure + "' clause='" +
                                                           clause + "' revision='" + id("bob@localhost", T + 2) +
                                                           "'>Rent 900</x-revision>")));
    send_from_window(bob, STANZA_CHAT, to_string(to.c_str()), to_string("while you were away"));
    // The server has handled bob's stream before alice logs in again.
    ASSERT_TRUE(settle_window_stream(bob));

    size_t caught_up = console_count(CAUGHT_UP);
    alice = open_user_window("alice", alice_db);
    ASSERT_TRUE(wait_console_count(CAUGHT_UP, caught_up + 1));
    ASSERT_EQ(alice->procedures.count, 1u);
    Procedure* lease = alice->procedures.procedures[0];
    // ejabberd also delivers what it kept offline once alice is available, which may come after
    // the archive's answer: the steps arrive by one path or the other, and once.
    ASSERT_TRUE(pump_until([&] { return lease->clauses_count == 1 && lease->clauses[0]->revisions_count == 1; }, 20));
    ASSERT_TRUE(pump_until([&] { return count_rows(alice_db, "SELECT COUNT(*) FROM contact_messages WHERE body = 'while you were away'") == 1; }, 20));
    pump_pending();
    ASSERT_EQ(lease->clauses_count, 1u);
    ASSERT_EQ(lease->clauses[0]->revisions_count, 1u);
    EXPECT_EQ(str(lease->clauses[0]->revisions[0]->text), "Rent 900");
    EXPECT_EQ(count_rows(alice_db, "SELECT COUNT(*) FROM clauses"), 1);
    EXPECT_EQ(count_rows(alice_db, "SELECT COUNT(*) FROM clause_revisions WHERE text = 'Rent 900'"), 1);
    EXPECT_EQ(count_rows(alice_db, "SELECT COUNT(*) FROM contact_messages WHERE body = 'while you were away'"), 1);
    EXPECT_EQ(count_rows(alice_db, "SELECT COUNT(*) FROM contact_messages WHERE body = 'while you are here'"), 1);
    EXPECT_EQ(count_rows(alice_db, "SELECT COUNT(*) FROM archive_state"), 1);
    char* last = db_load_last_archive_id(alice_db, alice->account_db_id);
    ASSERT_NE(last, nullptr);
    std::string first_last = last;
    dealloc_cstr(last);

    // A second log-in fetches nothing again: no step comes twice, no chat line is doubled.
    size_t repeated = console_count("came again with the same content");
    quit_user_window(alice);
    caught_up = console_count(CAUGHT_UP);
    alice = open_user_window("alice", alice_db);
    ASSERT_TRUE(wait_console_count(CAUGHT_UP, caught_up + 1));
    // ejabberd also keeps what came while alice was away for delivery at her next presence; a copy
    // the first log-in had not yet been handed may come now, and is refused as a repeat. The test
    // Prosody runs no offline store: there nothing may come again.
    if (!getenv("TESSEL_EJABBERD_DIR")) {
        EXPECT_EQ(console_count("came again with the same content"), repeated);
    }
    EXPECT_EQ(count_rows(alice_db, "SELECT COUNT(*) FROM contact_messages"), 2);
    EXPECT_EQ(count_rows(alice_db, "SELECT COUNT(*) FROM clause_revisions"), 1);
    last = db_load_last_archive_id(alice_db, alice->account_db_id);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(std::string(last), first_last);
    dealloc_cstr(last);

    // A step that comes live while the store can't keep it, then one it keeps (the store free again
    // before the retry), and the window killed before the retry: where the catch-up got to stays
    // before the first, so the next log-in fetches it again.
    sqlite3_busy_timeout(alice_db, 0);
    sqlite3* locker = nullptr;
    std::string path = harness_workdir() + "/alice-catching-up/.tessel.db";
    ASSERT_EQ(sqlite3_open(path.c_str(), &locker), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(locker, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
    auto revision = [&](s64 time, const char* text) {
        return envelope(to, "<x-revision xmlns='urn:x-tessel:negotiation:1' procedure='" + procedure + "' clause='" +
                                clause + "' revision='" + id("bob@localhost", time) + "'>" + text + "</x-revision>");
    };
    Clause* kept = alice->procedures.procedures[0]->clauses[0];
    ASSERT_TRUE(send_raw_from_window(bob, revision(T + 3, "Rent 950")));
    ASSERT_TRUE(pump_until([&] { return kept->revisions_count == 2; }, 20));
    ASSERT_EQ(sqlite3_exec(locker, "ROLLBACK;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(locker);
    ASSERT_TRUE(send_raw_from_window(bob, revision(T + 4, "Rent 975")));
    ASSERT_TRUE(pump_until([&] { return kept->revisions_count == 3; }, 20));
    bool is_retried = count_rows(alice_db, "SELECT COUNT(*) FROM clause_revisions WHERE text = 'Rent 950'") == 1;
    u64 account_db_id = alice->account_db_id;
    quit_user_window(alice);
    if (is_retried) {
        quit_user_window(bob);
        GTEST_SKIP() << "the retry stored the step before the window went";
    }
    EXPECT_EQ(count_rows(alice_db, "SELECT COUNT(*) FROM clause_revisions WHERE text = 'Rent 975'"), 1);
    last = db_load_last_archive_id(alice_db, account_db_id);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(std::string(last), first_last);
    dealloc_cstr(last);
    caught_up = console_count(CAUGHT_UP);
    alice = open_user_window("alice", alice_db);
    ASSERT_TRUE(wait_console_count(CAUGHT_UP, caught_up + 1));
    EXPECT_EQ(count_rows(alice_db, "SELECT COUNT(*) FROM clause_revisions WHERE text = 'Rent 950'"), 1);
    EXPECT_EQ(count_rows(alice_db, "SELECT COUNT(*) FROM clause_revisions WHERE text = 'Rent 975'"), 1);
    EXPECT_EQ(count_rows(alice_db, "SELECT COUNT(*) FROM clause_revisions"), 3);
    EXPECT_EQ(count_rows(alice_db, "SELECT COUNT(*) FROM contact_messages"), 2);

    quit_user_window(bob);
    quit_user_window(alice);
}

TEST_F(ArchiveWindow, AStrangersForgedArchiveResultIsRefused)
{
    sqlite3* alice_db = open_user_db("alice-forged");
    AppWindow* alice = open_user_window("alice", alice_db);
    AppWindow* carol = open_user_window("carol", open_user_db("carol-forged"));
    AppWindow* mallory = open_user_window("mallory", open_user_db("mallory-forging"));
    ASSERT_TRUE(make_mutual_contacts(alice, carol));
    // mallory knows the queryid here (the windows share a process): the 'from' alone refuses it.
    std::string forged = "<message to='alice@localhost'><result xmlns='urn:xmpp:mam:2' queryid='" +
                         str(get_archive_query_id()) +
                         "' id='F1'><forwarded xmlns='urn:xmpp:forward:0'><delay xmlns='urn:xmpp:delay' "
                         "stamp='2026-01-01T00:00:00Z'/><message xmlns='jabber:client' from='carol@localhost/r' "
                         "to='alice@localhost' type='chat'><body>forged line</body></message></forwarded>"
                         "</result></message>";
    size_t refused = console_count("Refused a forged archive result (from 'mallory@localhost/");
    ASSERT_TRUE(send_raw_from_window(mallory, forged));
    ASSERT_TRUE(wait_console_count("Refused a forged archive result (from 'mallory@localhost/", refused + 1));
    EXPECT_EQ(count_rows(alice_db, "SELECT COUNT(*) FROM contact_messages WHERE body = 'forged line'"), 0);
    // carol, a contact both ways, can't speak for alice's archive either.
    ASSERT_TRUE(send_raw_from_window(carol, forged));
    ASSERT_TRUE(wait_console_count("Refused a forged archive result (from 'carol@localhost/", 1));
    EXPECT_EQ(count_rows(alice_db, "SELECT COUNT(*) FROM contact_messages WHERE body = 'forged line'"), 0);

    quit_user_window(mallory);
    quit_user_window(carol);
    quit_user_window(alice);
}

}  // namespace
