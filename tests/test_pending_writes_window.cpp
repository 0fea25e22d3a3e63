// The window's writes of one read against a scripted server, which sends several stanzas in one
// write (a real server gives no such guarantee): they are stored in one transaction, and a commit
// that fails loses none of them.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "fake_xmpp_server.h"
#include "gui_harness.h"
#include "ui/app_window.h"

namespace {

const int MESSAGES = 5;

std::string burst(const char* word)
{
    std::string text;
    for (int i = 0; i < MESSAGES; i++)
        text += "<message from='bob@localhost/r' to='alice@localhost/tessel' type='chat' id='" + std::string(word) +
                std::to_string(i) + "'><body>" + word + " " + std::to_string(i) + "</body></message>";
    return text;
}

int refuse_commit(void*)
{
    return 1;
}

u32 count_of(const std::string& text, const std::string& part)
{
    u32 n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) n++;
    return n;
}

TEST(PendingWritesWindow, OneReadIsOneTransactionAndARefusedCommitKeepsEveryMessage)
{
    ASSERT_FALSE(make_test_certificates().empty());
    harness_init();
    FakeServer* server = start_fake_server([](FakeConnection* c) {
        if (!fake_serve_login(c, FakeLogin())) return;
        if (!fake_expect(c, "<query xmlns='jabber:iq:roster'/></iq>")) return;
        std::string roster_id = fake_last_attribute(c, "<iq type='get'", "id");
        fake_send(c, "<iq type='result' id='" + roster_id + "'><query xmlns='jabber:iq:roster'><item "
                     "jid='bob@localhost' subscription='both'/></query></iq>");
        // The client says when it is ready for each burst with a ping of its own, sent by the test.
        if (!fake_expect(c, "ready-1")) return;
        fake_send(c, burst("first"));
        if (!fake_expect(c, "ready-2")) return;
        fake_send(c, burst("second"));
        fake_wait_for_close(c);
    });
    AppWindow* window = harness_new_window();
    set_entry_text(login_entry(window, 0), "alice@localhost");
    set_entry_text(login_entry(window, 1), "s3cret-pw");
    ASSERT_TRUE(click_button(login_button(window)));
    ASSERT_TRUE(pump_until([&] { return is_main_page_shown(window); }, 10));
    ASSERT_TRUE(pump_until([&] { return window->contacts.count == 1 && window->contacts.contacts[0]->db_id; }, 10));
    Contact* bob = window->contacts.contacts[0];

    // The first burst: five inserts between one BEGIN and one COMMIT.
    u64 committed = get_pending_batches_committed(window->pending);
    ASSERT_TRUE(send_raw_from_window(window, "<iq type='get' id='ready-1'><ping xmlns='urn:xmpp:ping'/></iq>"));
    ASSERT_TRUE(pump_until([&] { return bob->messages_count == (u32)MESSAGES && !is_pending_batch_open(window->pending); }, 10));
    size_t first_insert = console_text().find("INSERT INTO contact_messages");
    ASSERT_NE(first_insert, std::string::npos);
    std::string batch = console_text().substr(console_text().rfind("sql: \"BEGIN;\"", first_insert));
    batch = batch.substr(0, batch.find("sql: \"COMMIT;\"") + 14);
    EXPECT_EQ(count_of(batch, "INSERT INTO contact_messages"), (u32)MESSAGES) << batch;
    EXPECT_EQ(count_of(batch, "BEGIN;"), 1u) << batch;
    EXPECT_EQ(get_pending_batches_committed(window->pending), committed + 1);
    EXPECT_EQ(query_count(window->db, "SELECT COUNT(*) FROM contact_messages WHERE body LIKE 'first %'"), MESSAGES);

    // The second burst's commit is refused (as a full disk would): every message is kept, shown
    // not saved, and stored by the retry.
    sqlite3_commit_hook(window->db, refuse_commit, nullptr);
    ASSERT_TRUE(send_raw_from_window(window, "<iq type='get' id='ready-2'><ping xmlns='urn:xmpp:ping'/></iq>"));
    ASSERT_TRUE(pump_until([&] { return bob->messages_count == 2u * MESSAGES && !is_pending_batch_open(window->pending); }, 10));
    sqlite3_commit_hook(window->db, nullptr, nullptr);
    EXPECT_TRUE(console_contains("Warning: Couldn't commit to the local database ("));
    EXPECT_TRUE(console_contains("); 5 records are kept for a retry.\n"));
    EXPECT_EQ(query_count(window->db, "SELECT COUNT(*) FROM contact_messages WHERE body LIKE 'second %'"), 0);
    EXPECT_EQ(get_pending_writes_count(window->pending), (u32)MESSAGES);
    for (u32 i = MESSAGES; i < 2u * MESSAGES; i++) EXPECT_TRUE(is_record_pending(window->pending, bob->messages[i]));
    EXPECT_NE(find_notice_bar(window, "5 changes are not saved yet: "), nullptr);
    EXPECT_EQ(retry_pending_writes(window->pending, window->db), 0u);
    EXPECT_EQ(query_count(window->db, "SELECT COUNT(*) FROM contact_messages WHERE body LIKE 'second %'"), MESSAGES);
    quit_user_window(window);
    stop_fake_server(server);
}

}  // namespace
