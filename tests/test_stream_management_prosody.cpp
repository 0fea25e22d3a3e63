// Stream management (XEP-0198) of the session owner against the real servers: Prosody with
// mod_smacks (PROSODY_EXTRA_MODULES=smacks), ejabberd with mod_stream_mgmt, and the default test
// Prosody, which offers none. Each case says which of them it needs.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <map>

#include "fake_xmpp_server.h"
#include "xmpp/network.h"

static gnutls_certificate_credentials_t client_credentials = nullptr;

static const char* get_password()
{
    const char* password = getenv("TESSEL_TEST_PASSWORD");
    return password ? password : "";
}

// The server of this run offers stream management.
static bool is_sm_offered()
{
    const char* modules = getenv("PROSODY_EXTRA_MODULES");
    return getenv("TESSEL_EJABBERD_DIR") || (modules && strstr(modules, "smacks"));
}

typedef TestClient Client;

struct StreamManagementTest : ::testing::Test {
    TestClients clients;

    static void SetUpTestSuite()
    {
        install_console_collector();
        client_credentials = init_tls_global();
    }
    static void TearDownTestSuite() { deinit_tls_global(client_credentials); }
    void SetUp() override { clear_console(); }
    void TearDown() override { release_test_clients(&clients); }

    // Logs in (again, when client is given) and waits for the outcome.
    Client* log_in(const char* bare_jid, Client* client = nullptr)
    {
        return log_in_test_client(&clients, client_credentials, bare_jid, get_password(), client);
    }
    // Until the server has the account's presence (so that chats to it are delivered).
    static bool wait_for_own_presence(Client* client, const char* bare_jid)
    {
        std::string confirm = std::string("confirm ") + bare_jid + "/";
        std::string available = std::string("available ") + bare_jid + "/";
        return wait_until([&] { return client->log.count(confirm.c_str()) + client->log.count(available.c_str()) > 0; },
                          20);
    }
};

static void send_chat(Client* from, const char* to, const std::string& text)
{
    OutgoingStanza chat = {};
    chat.kind = STANZA_CHAT;
    chat.to = to_string(to);
    chat.text = String{(char*)text.data(), text.size()};
    EXPECT_NE(session_send(from->session, chat), 0u) << session_get_last_send_error_text(from->session);
}

// How many times each text arrived from sender (a bare JID) in the log.
static std::map<std::string, int> count_messages(const Client* client, const char* sender)
{
    std::map<std::string, int> counts;
    std::string prefix = std::string("message ") + sender + "/";
    for (const std::string& line : client->log.lines) {
        if (line.rfind(prefix, 0) != 0) continue;
        u64 quote = line.find(" '");
        if (quote != std::string::npos) counts[line.substr(quote + 2, line.size() - quote - 3)]++;
    }
    return counts;
}

static bool has_all_once(const std::map<std::string, int>& counts, const std::vector<std::string>& texts)
{
    if (counts.size() != texts.size()) return false;
    for (const std::string& text : texts) {
        auto found = counts.find(text);
        if (found == counts.end() || found->second != 1) return false;
    }
    return true;
}

static std::vector<std::string> make_texts(const char* prefix, int count)
{
    std::vector<std::string> texts;
    for (int i = 0; i < count; i++) texts.push_back(std::string(prefix) + " " + std::to_string(i));
    return texts;
}

// How many sent requests start with start and hold within on the same line.
static u32 count_text(const std::string& console, const char* start, const char* within)
{
    u32 count = 0;
    for (u64 at = console.find(start); at != std::string::npos; at = console.find(start, at + 1)) {
        u64 end = console.find('\n', at);
        if (console.substr(at, end - at).find(within) != std::string::npos) count++;
    }
    return count;
}

// Cuts the session's TCP connection under it, as a network that drops would.
static void cut_connection(Client* client)
{
    ASSERT_GE(client->session->connection.socket, 0);
    shutdown(client->session->connection.socket, SHUT_RDWR);
}

TEST_F(StreamManagementTest, FiftyMessagesAreAllAcknowledgedAndTheServersRequestsAnswered)
{
    if (!is_sm_offered()) GTEST_SKIP() << "the server offers no stream management";
    Client* alice = log_in("alice@localhost");
    Client* bob = log_in("bob@localhost");
    ASSERT_NE(alice, nullptr) << get_console_text();
    ASSERT_NE(bob, nullptr);
    ASSERT_TRUE(wait_for_own_presence(bob, "bob@localhost"));
    EXPECT_NE(get_console_text().find("request: \"<enable xmlns='urn:xmpp:sm:3' resume='true'/>\""), std::string::npos);
    EXPECT_NE(get_console_text().find("Info: Stream management enabled, resumable"), std::string::npos);

    std::vector<std::string> texts = make_texts("ack", 50);
    for (const std::string& text : texts) send_chat(alice, "bob@localhost", text);
    EXPECT_GT(session_get_unacknowledged_count(alice->session), 0u);
    ASSERT_TRUE(wait_until([&] { return has_all_once(count_messages(bob, "alice@localhost"), texts); }, 30));
    // Every <r/> after five stanzas, and one after an idle second for the rest: nothing stays queued.
    ASSERT_TRUE(wait_until([&] { return session_get_unacknowledged_count(alice->session) == 0; }, 20));
    // The server asked bob for acks and bob answered with his count (only his session has
    // handled incoming stanzas beyond the log-in's few).
    ASSERT_TRUE(wait_until([&] {
        return get_console_text().find("request: \"<a xmlns='urn:xmpp:sm:3' h='") != std::string::npos;
    }, 20)) << "the server sent no <r/> or it went unanswered";
    // His last answer counts the fifty messages (and the log-in's few stanzas) as handled.
    auto last_ack = [] {
        std::string console = get_console_text();
        const std::string ack = "request: \"<a xmlns='urn:xmpp:sm:3' h='";
        u64 at = console.rfind(ack);
        return at == std::string::npos ? 0ul : std::stoul(console.substr(at + ack.size()));
    };
    EXPECT_TRUE(wait_until([&] { return last_ack() >= 50; }, 20)) << last_ack();
    EXPECT_TRUE(wait_until([&] { return session_get_unacknowledged_count(bob->session) == 0; }, 10));
}

TEST_F(StreamManagementTest, ABriefDropIsResumedWithNothingLostEitherWay)
{
    if (!is_sm_offered()) GTEST_SKIP() << "the server offers no stream management";
    Client* alice = log_in("alice@localhost");
    Client* bob = log_in("bob@localhost");
    ASSERT_NE(alice, nullptr) << get_console_text();
    ASSERT_NE(bob, nullptr);
    ASSERT_TRUE(wait_for_own_presence(alice, "alice@localhost"));
    ASSERT_TRUE(wait_for_own_presence(bob, "bob@localhost"));

    std::vector<std::string> to_bob = make_texts("to bob", 9);
    std::vector<std::string> to_alice = make_texts("to alice", 6);
    for (int i = 0; i < 3; i++) send_chat(alice, "bob@localhost", to_bob[i]);
    cut_connection(alice);
    // Written into the dead connection before the session noticed: kept, and sent on the resume.
    for (int i = 3; i < 6; i++) send_chat(alice, "bob@localhost", to_bob[i]);
    ASSERT_TRUE(wait_for_event(alice->log, "disconnect", 1, 20));
    // While alice is away: the server keeps her session and queues bob's messages for it.
    for (int i = 0; i < 6; i++) send_chat(bob, "alice@localhost/tessel", to_alice[i]);

    ASSERT_EQ(log_in("alice@localhost", alice), alice) << get_console_text();
    EXPECT_TRUE(session_was_resumed(alice->session));
    std::string console = get_console_text();
    EXPECT_NE(console.find("request: \"<resume xmlns='urn:xmpp:sm:3' h='"), std::string::npos);
    EXPECT_NE(console.find("Info: Stream resumed;"), std::string::npos);
    EXPECT_EQ(console.find(get_password()), std::string::npos);
    EXPECT_EQ(count_text(console, "request: \"<iq type='set' id='", "xmpp-bind"), 2u) << "a resume binds no resource";
    for (int i = 6; i < 9; i++) send_chat(alice, "bob@localhost", to_bob[i]);

    ASSERT_TRUE(wait_until([&] {
        return has_all_once(count_messages(bob, "alice@localhost"), to_bob) &&
               has_all_once(count_messages(alice, "bob@localhost"), to_alice);
    }, 30)) << alice->log.take() << "\n" << bob->log.take();
    ASSERT_TRUE(wait_until([&] { return session_get_unacknowledged_count(alice->session) == 0; }, 20));
    // Nothing came twice a moment later either.
    wait_until([] { return false; }, 1.5);
    EXPECT_TRUE(has_all_once(count_messages(bob, "alice@localhost"), to_bob));
    EXPECT_TRUE(has_all_once(count_messages(alice, "bob@localhost"), to_alice));
}

TEST_F(StreamManagementTest, AFailedResumeBindsAnewAndSendsTheUnacknowledgedAgain)
{
    if (!is_sm_offered()) GTEST_SKIP() << "the server offers no stream management";
    const char* ctl = getenv("TESSEL_PROSODY_CTL");
    if (!ctl) GTEST_SKIP() << "this server can't be stopped and started by the test";
    Client* alice = log_in("alice@localhost");
    Client* bob = log_in("bob@localhost");
    ASSERT_NE(alice, nullptr) << get_console_text();
    ASSERT_NE(bob, nullptr);
    ASSERT_TRUE(wait_for_own_presence(bob, "bob@localhost"));

    std::vector<std::string> texts = make_texts("after restart", 4);
    cut_connection(alice);
    for (const std::string& text : texts) send_chat(alice, "bob@localhost", text);
    ASSERT_TRUE(wait_for_event(alice->log, "disconnect", 1, 20));
    EXPECT_GT(alice->session->sm.queue_count, 0u);
    // The restarted server has forgotten alice's session.
    ASSERT_EQ(system((std::string(ctl) + " stop").c_str()), 0);
    bool bob_dropped = wait_for_event(bob->log, "disconnect", 1, 20);
    ASSERT_EQ(system((std::string(ctl) + " start").c_str()), 0);
    ASSERT_TRUE(bob_dropped);
    bob->log.lines.clear();
    ASSERT_EQ(log_in("bob@localhost", bob), bob) << get_console_text();
    EXPECT_FALSE(session_was_resumed(bob->session));  // his stream ended with the server's
    ASSERT_TRUE(wait_for_own_presence(bob, "bob@localhost"));

    clear_console();
    ASSERT_EQ(log_in("alice@localhost", alice), alice) << get_console_text();
    EXPECT_FALSE(session_was_resumed(alice->session));
    std::string console = get_console_text();
    EXPECT_NE(console.find("request: \"<resume xmlns='urn:xmpp:sm:3'"), std::string::npos);
    EXPECT_NE(console.find("Info: The stream couldn't be resumed; binding anew"), std::string::npos);
    EXPECT_NE(console.find("<bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><resource>tessel</resource></bind>"),
              std::string::npos);
    EXPECT_NE(console.find("request: \"<enable xmlns='urn:xmpp:sm:3' resume='true'/>\""), std::string::npos);
    ASSERT_TRUE(wait_until([&] { return has_all_once(count_messages(bob, "alice@localhost"), texts); }, 30))
        << bob->log.take();
    ASSERT_TRUE(wait_until([&] { return session_get_unacknowledged_count(alice->session) == 0; }, 20));
}

TEST_F(StreamManagementTest, WithoutStreamManagementTheSessionWorksAsBefore)
{
    if (is_sm_offered()) GTEST_SKIP() << "the server offers stream management";
    Client* alice = log_in("alice@localhost");
    Client* bob = log_in("bob@localhost");
    ASSERT_NE(alice, nullptr) << get_console_text();
    ASSERT_NE(bob, nullptr);
    ASSERT_TRUE(wait_for_own_presence(bob, "bob@localhost"));
    std::vector<std::string> texts = make_texts("plain", 10);
    for (const std::string& text : texts) send_chat(alice, "bob@localhost", text);
    ASSERT_TRUE(wait_until([&] { return has_all_once(count_messages(bob, "alice@localhost"), texts); }, 30));
    EXPECT_EQ(session_get_unacknowledged_count(alice->session), 0u);
    std::string console = get_console_text();
    EXPECT_EQ(console.find("urn:xmpp:sm:3"), std::string::npos);
    // A dropped connection is followed by an ordinary log-in.
    cut_connection(alice);
    ASSERT_TRUE(wait_for_event(alice->log, "disconnect", 1, 20));
    ASSERT_EQ(log_in("alice@localhost", alice), alice);
    EXPECT_FALSE(session_was_resumed(alice->session));
    EXPECT_EQ(get_console_text().find("urn:xmpp:sm:3"), std::string::npos);
}
