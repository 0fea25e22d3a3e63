// The session owner's log-in, session and registration threads against the test Prosody on
// 127.0.0.1:5222, seen through the events it delivers on the GUI thread (this test's thread).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>

#include "fake_xmpp_server.h"
#include "xmpp/network.h"

static const u64 BUFFER_SIZE = 0x7fffff;  // the window's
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
struct Client {
    EventLog log;
    Session* session = nullptr;
};

struct ProsodyTest : ::testing::Test {
    std::vector<std::unique_ptr<Client>> clients;

    static void SetUpTestSuite()
    {
        install_console_collector();
        client_credentials = init_tls_global();
    }
    static void TearDownTestSuite() { deinit_tls_global(client_credentials); }
    void SetUp() override { clear_console(); }
    void TearDown() override
    {
        // What closing the windows does: an online session ends its stream, every thread is joined.
        for (std::unique_ptr<Client>& client : clients) dealloc_session(client->session);
        drain_main_context();
        clients.clear();
    }

    Client* make_client()
    {
        clients.push_back(std::make_unique<Client>());
        Client* client = clients.back().get();
        client->session = alloc_session(client_credentials, make_recording_events(&client->log), BUFFER_SIZE);
        return client;
    }
    // Logs an account in; the session goes on until the test ends. Null when the log-in failed.
    Client* log_in(const char* bare_jid, const char* password = get_password())
    {
        Client* client = make_client();
        if (!session_log_in(client->session, to_string(bare_jid), to_string(password))) return nullptr;
        if (!wait_until([client] { return client->log.count("login-") > 0; }, 10)) return nullptr;
        return client->log.count("login-success") ? client : nullptr;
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
          "request: \"<auth xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\" mechanism=\"PLAIN\">***</auth>\"",
          "<bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><resource>tessel</resource></bind>",
          "<query xmlns='jabber:iq:roster'/>",
          "request: \"<presence from='alice@localhost/tessel'><priority>1</priority></presence>\""}) {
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
    Client* client = clients.back().get();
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
    ASSERT_TRUE(wait_for_event(alice->log, "request ", 1, 10));
    std::vector<std::string> requests;
    for (const std::string& line : alice->log.lines) {
        if (line.rfind("request ", 0) == 0) requests.push_back(line);
    }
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
