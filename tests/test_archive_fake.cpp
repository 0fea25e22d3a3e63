// The catch-up against a scripted server for what a real one won't send: results of the own
// archive under another queryid, and a forwarded step whose inner sender is a stranger.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "fake_xmpp_server.h"
#include "gui_harness.h"
#include "store/db.h"
#include "ui/app_window.h"
#include "xmpp/xmpp.h"

namespace {

std::string result(const std::string& query_id, const char* archive_id, const std::string& inner)
{
    return "<message to='alice@localhost/tessel'><result xmlns='urn:xmpp:mam:2' queryid='" + query_id + "' id='" +
           archive_id + "'><forwarded xmlns='urn:xmpp:forward:0'><delay xmlns='urn:xmpp:delay' "
           "stamp='2026-12-18T10:00:00Z'/><message xmlns='jabber:client' " + inner + "</message></forwarded>"
           "</result></message>";
}

class ArchiveFake : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(make_test_certificates().empty());  // trusted before the App loads its credentials
        harness_init();
    }
};

TEST_F(ArchiveFake, TheServersWrongQueryIdIsRefusedAndAStrangersStepIsAnInvitation)
{
    String id_text = get_archive_query_id();
    std::string query_id(id_text.data, id_text.size);
    auto sent_fin = std::make_shared<std::atomic<bool>>(false);
    FakeServer* server = start_fake_server([query_id, sent_fin](FakeConnection* c) {
        if (!fake_serve_login(c, FakeLogin())) return;
        // bob is a contact both ways: a chat line of his that were taken would be stored.
        if (!fake_expect(c, "<query xmlns='jabber:iq:roster'/></iq>")) return;
        std::string roster_id = fake_last_attribute(c, "<iq type='get'", "id");
        fake_send(c, "<iq type='result' id='" + roster_id + "'><query xmlns='jabber:iq:roster'><item "
                     "jid='bob@localhost' subscription='both'/></query></iq>");
        if (!fake_expect(c, "</set></query></iq>")) return;
        std::string id = fake_last_attribute(c, "<iq type='set'", "id");
        std::string page =
            // The own archive's shape, but not this session's query.
            result("0123456789abcdef0123456789abcdef", "W1",
                   "from='bob@localhost/r' to='alice@localhost' type='chat'><body>not asked for</body>") +
            // A stranger's procedure, forwarded by the own archive: as from that stranger.
            result(query_id, "A1",
                   "from='mallory@localhost/m' to='alice@localhost' type='chat'><body>Invite</body>"
                   "<x-procedure xmlns='urn:x-tessel:negotiation:1' procedure='mallory@localhost:1800000000'>"
                   "Deal</x-procedure>") +
            "<iq type='result' id='" + id + "'><fin xmlns='urn:xmpp:mam:2' complete='true'><set "
            "xmlns='http://jabber.org/protocol/rsm'><first>A1</first><last>A1</last></set></fin></iq>";
        fake_send(c, page);
        *sent_fin = true;
        fake_wait_for_close(c);
    });
    AppWindow* window = harness_new_window();
    set_entry_text(login_entry(window, 0), "alice@localhost");
    set_entry_text(login_entry(window, 1), "s3cret-pw");
    ASSERT_TRUE(click_button(login_button(window)));
    ASSERT_TRUE(pump_until([&] { return is_main_page_shown(window); }, 10));
    ASSERT_TRUE(wait_console_contains("Info: Caught up from the archive.", 10));
    ASSERT_EQ(query_count(window->db, "SELECT COUNT(*) FROM contacts WHERE bare_jid = 'bob@localhost'"), 1);
    EXPECT_TRUE(console_contains("Refused a forged archive result (from '', queryid '0123456789abcdef0123456789abcdef')"));
    EXPECT_EQ(query_count(window->db, "SELECT COUNT(*) FROM contact_messages"), 0);
    // The stranger's step went through the stranger rules: an invitation, no procedure.
    EXPECT_EQ(window->invitations.count, 1u);
    EXPECT_EQ(window->procedures.count, 0u);
    char* last = db_load_last_archive_id(window->db, window->account_db_id);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(std::string(last), "A1");
    dealloc_cstr(last);
    quit_user_window(window);
    std::string received = stop_fake_server(server);
    EXPECT_NE(received.find("<query xmlns='urn:xmpp:mam:2' queryid='" + query_id + "'>"), std::string::npos);
}

}  // namespace
