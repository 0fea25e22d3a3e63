// The session owner's log-in, session and registration threads against the test Prosody on
// 127.0.0.1:5222, seen through the events it delivers on the GUI thread (this test's thread).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "fake_xmpp_server.h"
#include "xmpp/network.h"

static gnutls_certificate_credentials_t client_credentials = nullptr;

static const char* get_password()
{
    const char* password = getenv("TESSEL_TEST_PASSWORD");
    return password ? password : "";
}

static std::string str(String s)
{
    return std::string(s.data ? s.data : "", s.size);
}

static String S(const std::string& text)
{
    return String{(char*)text.data(), text.size()};
}

// One account's session, as a window holds it.
typedef TestClient Client;

struct ProsodyTest : ::testing::Test {
    TestClients clients;

    static void SetUpTestSuite()
    {
        install_console_collector();
        client_credentials = init_tls_global();
    }
    static void TearDownTestSuite() { deinit_tls_global(client_credentials); }
    void SetUp() override { clear_console(); }
    void TearDown() override { release_test_clients(&clients); }

    Client* make_client() { return add_test_client(&clients, client_credentials); }
    // Logs an account in; the session goes on until the test ends. Null when the log-in failed.
    Client* log_in(const char* bare_jid, const char* password = get_password())
    {
        return log_in_test_client(&clients, client_credentials, bare_jid, password);
    }
};

TEST_F(ProsodyTest, AliceLogsInAndTheConsoleShowsTheStream)
{
    Client* alice = log_in("alice@localhost");
    ASSERT_NE(alice, nullptr) << get_console_text();
    EXPECT_EQ(str(session_get_account(alice->session).full_jid), "alice@localhost/tessel");
    EXPECT_TRUE(session_is_online(alice->session));
    ASSERT_TRUE(wait_for_console("<presence from='alice@localhost/tessel'>", 10));
    std::string console = get_console_text();
    for (const char* line :
         {"request: \"<?xml version='1.0'?><stream:stream xmlns='jabber:client'",
          "Info: GnuTLS session: localhost: ",
          "Info: SASL mechanism: SCRAM-SHA-1\n",
          "request: \"<auth xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\" mechanism=\"SCRAM-SHA-1\">biws",
          "request: \"<response xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\">***</response>\"",
          "<bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><resource>tessel</resource></bind>",
          "<query xmlns='jabber:iq:roster'/>",
          "request: \"<presence from='alice@localhost/tessel'><priority>1</priority><c "
          "xmlns='http://jabber.org/protocol/caps' hash='sha-1' node='https://github.com/mornix/tessel' ver='"}) {
        EXPECT_NE(console.find(line), std::string::npos) << line;
    }
    // The credentials never reach the console, neither plain nor in base64.
    std::string plain = std::string("\0alice\0", 7) + get_password();
    char encoded[256];
    String base64 = get_base64_string(Buffer{encoded, sizeof(encoded)}, S(plain));
    EXPECT_EQ(console.find(str(base64)), std::string::npos);
    EXPECT_EQ(console.find(get_password()), std::string::npos);
}

TEST_F(ProsodyTest, WrongPasswordIsUnableToAuthorize)
{
    EXPECT_EQ(log_in("alice@localhost", "not-the-password"), nullptr);
    Client* client = clients.clients.back();
    EXPECT_EQ(client->log.take(), "login-failure 'Unable to authorize'");
    EXPECT_FALSE(session_is_online(client->session));
    EXPECT_EQ(session_get_thread_kind(client->session), SESSION_THREAD_NONE);
}

TEST_F(ProsodyTest, ChatMessagesArriveWholeAtTheOtherAccount)
{
    Client* alice = log_in("alice@localhost");
    Client* bob = log_in("bob@localhost");
    ASSERT_NE(alice, nullptr);
    ASSERT_NE(bob, nullptr);
    // A chat to a bare JID whose resource is not yet available goes to offline storage on ejabberd:
    // bob's presence must be through first (its echo says so). The caps it carries make ejabberd
    // take longer over it.
    // Prosody echoes it without a 'to' (confirm), ejabberd with one (available).
    ASSERT_TRUE(wait_until([&] { return bob->log.count("confirm bob@localhost/") + bob->log.count("available bob@localhost/"); }, 10))
        << bob->log.take();

    std::string big(200 * 1024, 'x');
    for (u64 i = 0; i < big.size(); i += 1000) big[i] = "<&>'\"\n"[i / 1000 % 6];
    for (std::string text : {std::string("hello <b> & 'bob'"), big}) {
        bob->log.lines.clear();
        OutgoingStanza chat = {};
        chat.kind = STANZA_CHAT;
        chat.to = to_string("bob@localhost");
        chat.text = S(text);
        EXPECT_NE(session_send(alice->session, chat), 0u);
        ASSERT_TRUE(wait_for_event(bob->log, "message ", 1, 20)) << text.size();
        // Each exactly once, whole.
        std::vector<std::string> messages;
        for (const std::string& line : bob->log.lines) {
            if (line.rfind("message ", 0) == 0) messages.push_back(line);
        }
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_TRUE(messages[0] == "message alice@localhost/tessel '" + text + "'") << messages[0].substr(0, 200);
    }
}

TEST_F(ProsodyTest, APingFromBobIsARequestToAnswer)
{
    Client* alice = log_in("alice@localhost");
    Client* bob = log_in("bob@localhost");
    ASSERT_NE(alice, nullptr);
    ASSERT_NE(bob, nullptr);
    // There is no stanza kind for a ping: bob's session writes it raw, on its one send path's lock.
    std::string id = "ping-" + std::to_string(session_take_id(bob->session));
    std::string ping = "<iq type='get' id='" + id + "' to='alice@localhost/tessel'><ping xmlns='urn:xmpp:ping'/></iq>";
    pthread_mutex_lock(&bob->session->send_lock);
    u64 sent = send_all_tls_data(bob->session->connection.tls_session, S(ping));
    pthread_mutex_unlock(&bob->session->send_lock);
    ASSERT_EQ(sent, ping.size());
    // The server asks alice's caps node too (disco#info from alice@localhost): only bob's requests count.
    std::string from_bob = "request bob@localhost/";
    auto bob_requests = [&] {
        std::vector<std::string> requests;
        for (const std::string& line : alice->log.lines)
            if (line.rfind(from_bob, 0) == 0) requests.push_back(line);
        return requests;
    };
    ASSERT_TRUE(wait_until([&] { return !bob_requests().empty(); }, 10));
    std::vector<std::string> requests = bob_requests();
    EXPECT_EQ(requests, std::vector<std::string>{"request bob@localhost/tessel " + id + " get ping"});
}

TEST_F(ProsodyTest, RegistrationSucceedsOnceThenTheNameExists)
{
    std::string name = "newuser" + std::to_string(getpid()) + "@localhost";
    Client* client = make_client();
    // The same session registers twice: the first outcome's handler joined its thread.
    for (const char* outcome :
         {"registration-success", "registration-failure 'The requested username already exists.'"}) {
        clear_console();
        ASSERT_TRUE(session_register(client->session, S(name), to_string("new-pass<&>")));
        ASSERT_TRUE(wait_for_event(client->log, "registration-", 1, 10)) << get_console_text();
        drain_main_context();
        EXPECT_EQ(client->log.take(), outcome) << get_console_text();
        EXPECT_EQ(get_console_text().find("new-pass"), std::string::npos);
    }
    // The new account logs in with the password as it was typed.
    EXPECT_NE(log_in(name.c_str(), "new-pass<&>"), nullptr);
}

TEST_F(ProsodyTest, StoppedServerEndsTheSession)
{
    Client* alice = log_in("alice@localhost");
    ASSERT_NE(alice, nullptr);
    const char* ctl = getenv("TESSEL_PROSODY_CTL");
    ASSERT_NE(ctl, nullptr);
    ASSERT_EQ(system((std::string(ctl) + " stop").c_str()), 0);
    bool disconnected = wait_for_event(alice->log, "disconnect", 1, 20);
    EXPECT_EQ(system((std::string(ctl) + " start").c_str()), 0);
    ASSERT_TRUE(disconnected);
    EXPECT_FALSE(session_is_online(alice->session));
    EXPECT_NE(get_console_text().find("Disconnected.\n"), std::string::npos);
}

// The lines of a log that start with prefix.
static std::vector<std::string> lines_starting(const EventLog& log, const char* prefix)
{
    std::vector<std::string> found;
    for (const std::string& line : log.lines)
        if (line.rfind(prefix, 0) == 0) found.push_back(line);
    return found;
}

static OutgoingStanza make_stanza(StanzaKind kind, const char* to, const char* text = "")
{
    OutgoingStanza stanza = {};
    stanza.kind = kind;
    stanza.to = to_string(to);
    stanza.text = to_string(text);
    return stanza;
}

// Prosody's roster: the result of the log-in's roster get, and the pushes a subscription makes.
TEST_F(ProsodyTest, TheRosterAfterASubscriptionAndItsPushes)
{
    Client* carol = log_in("carol@localhost");
    Client* mallory = log_in("mallory@localhost");
    ASSERT_NE(carol, nullptr);
    ASSERT_NE(mallory, nullptr);
    ASSERT_TRUE(wait_for_event(carol->log, "roster ", 1, 10));
    carol->log.take();

    ASSERT_NE(session_send(carol->session, make_stanza(STANZA_SUBSCRIBE, "mallory@localhost")), 0u);
    ASSERT_TRUE(wait_for_event(carol->log, "roster-push ", 1, 10));
    std::vector<std::string> pushes = lines_starting(carol->log, "roster-push ");
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_NE(pushes[0].find(" [mallory@localhost '' none ask]"), std::string::npos) << pushes[0];
    ASSERT_TRUE(wait_for_event(mallory->log, "subscribe carol@localhost", 1, 10));
    ASSERT_NE(session_send(mallory->session, make_stanza(STANZA_SUBSCRIBED, "carol@localhost")), 0u);
    ASSERT_TRUE(wait_for_event(carol->log, "roster-push ", 2, 10));
    pushes = lines_starting(carol->log, "roster-push ");
    EXPECT_NE(pushes[1].find(" [mallory@localhost '' to]"), std::string::npos) << pushes[1];
    EXPECT_EQ(carol->log.count("subscribed mallory@localhost"), 1u);

    // A new log-in's roster result holds the subscription.
    Client* again = log_in("carol@localhost");
    ASSERT_NE(again, nullptr);
    ASSERT_TRUE(wait_for_event(again->log, "roster ", 1, 10));
    std::vector<std::string> rosters = lines_starting(again->log, "roster ");
    ASSERT_EQ(rosters.size(), 1u);
    EXPECT_NE(rosters[0].find(" [mallory@localhost '' to]"), std::string::npos) << rosters[0];
    EXPECT_EQ(get_console_text().find("Dropped a roster"), std::string::npos);
}

// A roster set comes back as a push, which the window answers with a result without 'to'.
TEST_F(ProsodyTest, ARosterSetComesBackAsAPushAndTheAnswerIsTaken)
{
    Client* alice = log_in("alice@localhost");
    ASSERT_NE(alice, nullptr);
    ASSERT_TRUE(wait_for_event(alice->log, "roster ", 1, 10));
    ASSERT_NE(session_send(alice->session, make_stanza(STANZA_ROSTER_SET, "dave@localhost", "Dave <D> & 'co'")), 0u);
    ASSERT_TRUE(wait_for_event(alice->log, "roster-push ", 1, 10));
    std::vector<std::string> pushes = lines_starting(alice->log, "roster-push ");
    ASSERT_EQ(pushes.size(), 1u);
    const std::string expected_item = " [dave@localhost 'Dave <D> & 'co'' none]";
    ASSERT_GT(pushes[0].size(), expected_item.size());
    EXPECT_EQ(pushes[0].substr(pushes[0].size() - expected_item.size()), expected_item);
    std::string push_id = pushes[0].substr(strlen("roster-push "), pushes[0].size() - expected_item.size() -
                                                                      strlen("roster-push "));
    OutgoingStanza answer = make_stanza(STANZA_IQ_RESULT, "");
    answer.request_id = S(push_id);
    ASSERT_NE(session_send(alice->session, answer), 0u);
    ASSERT_TRUE(wait_for_console(("<iq type='result' id='" + push_id + "' from='alice@localhost/tessel'/>").c_str(), 5));

    ASSERT_NE(session_send(alice->session, make_stanza(STANZA_ROSTER_REMOVE, "dave@localhost")), 0u);
    ASSERT_TRUE(wait_for_event(alice->log, "roster-push ", 2, 10));
    pushes = lines_starting(alice->log, "roster-push ");
    EXPECT_NE(pushes[1].find(" [dave@localhost '' remove]"), std::string::npos) << pushes[1];
    // The server took the answer: it sent no error back for it.
    EXPECT_EQ(alice->log.count("iq-error"), 0u);
    EXPECT_TRUE(session_is_online(alice->session));
}
