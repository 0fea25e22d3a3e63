// The session's stanza limit against a scripted server that announces one in its features (XEP-0478),
// which the test Prosody doesn't: a stanza over it is refused before a byte of it is sent.
#include <gtest/gtest.h>

#include <string>

#include "fake_xmpp_server.h"
#include "xmpp/network.h"

static const u64 BUFFER_SIZE = 0x7fffff;  // the window's

static String S(const std::string& text)
{
    return String{(char*)text.data(), text.size()};
}

struct SessionLimitTest : ::testing::Test {
    static gnutls_certificate_credentials_t credentials;
    EventLog log;
    Session* session = nullptr;
    FakeServer* server = nullptr;

    static void SetUpTestSuite()
    {
        install_console_collector();
        ASSERT_FALSE(make_test_certificates().empty());
        credentials = init_tls_global();
    }
    static void TearDownTestSuite() { deinit_tls_global(credentials); }
    void SetUp() override
    {
        clear_console();
        session = alloc_session(credentials, make_recording_events(&log), BUFFER_SIZE);
    }
    void TearDown() override
    {
        dealloc_session(session);
        if (server) stop_fake_server(server);
        drain_main_context();
    }
};
gnutls_certificate_credentials_t SessionLimitTest::credentials = nullptr;

static OutgoingStanza chat_of(const std::string& text)
{
    OutgoingStanza chat = {};
    chat.kind = STANZA_CHAT;
    chat.to = STRING_LITERAL("bob@localhost");
    chat.text = S(text);
    return chat;
}

// The size the stanza will have when sent with the session's next id.
static u64 size_with_next_id(Session* session, OutgoingStanza stanza)
{
    static char space[1 << 16];
    return write_stanza(Buffer{space, sizeof(space)}, session->last_id.load() + 1, session_get_account(session).full_jid,
                        stanza)
        .size;
}

TEST_F(SessionLimitTest, TheLimitTheFeaturesAnnounceIsHonouredToTheByte)
{
    FakeLogin login;
    // The limit before authentication is not the session's: the authenticated stream announces its own.
    login.bind_features =
        "<stream:features><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/>"
        "<limits xmlns='urn:xmpp:stream-limits:0'><max-bytes>2000</max-bytes><idle-seconds>600</idle-seconds>"
        "</limits></stream:features>";
    server = start_fake_server([login](FakeConnection* c) {
        if (!fake_serve_login(c, login)) return;
        // Until the last small message: everything the client sent after the log-in is checked below.
        if (!fake_expect(c, "the last one")) return;
        fake_drop(c);
    });
    EXPECT_EQ(session_get_max_stanza_bytes(session), XMPP_DEFAULT_MAX_STANZA_BYTES) << "before any log-in";
    ASSERT_TRUE(session_log_in(session, STRING_LITERAL("alice@localhost"), STRING_LITERAL("pw")));
    ASSERT_TRUE(wait_for_event(log, "login-success", 1, 10));
    EXPECT_EQ(session_get_max_stanza_bytes(session), 2000u);
    EXPECT_NE(get_console_text().find("Info: The server takes stanzas of at most 2000 bytes.\n"), std::string::npos);

    // A text that makes the stanza exactly the limit goes; one byte more doesn't.
    std::string text(1900, 'a');
    const u64 base = size_with_next_id(session, chat_of(text));
    text.append(2000 - base, 'b');
    ASSERT_EQ(size_with_next_id(session, chat_of(text)), 2000u);
    const std::string too_large = text + "Z";

    // The check before a step is stored measures with the largest id there is, so it is stricter
    // than the send by the digits of the id.
    clear_console();
    EXPECT_FALSE(session_check_stanza_size(session, chat_of(too_large)));
    SessionSendError error = session_get_last_send_error(session);
    EXPECT_EQ(error.failure, SESSION_SEND_TOO_LARGE);
    EXPECT_EQ(error.limit, 2000u);
    EXPECT_GT(error.size, 2001u);
    const std::string reason = "Too large to send: " + std::to_string(error.size) +
                               " bytes, the server's limit is 2000 bytes.";
    EXPECT_EQ(session_get_last_send_error_text(session), reason);
    EXPECT_EQ(get_console_text(), "Warning: " + reason + "\n");
    EXPECT_TRUE(session_check_stanza_size(session, chat_of("short")));

    clear_console();
    EXPECT_EQ(session_send(session, chat_of(too_large)), 0u);
    error = session_get_last_send_error(session);
    EXPECT_EQ(error.failure, SESSION_SEND_TOO_LARGE);
    EXPECT_EQ(error.size, 2001u);
    EXPECT_STREQ(session_get_last_send_error_text(session), "Too large to send: 2001 bytes, the server's limit is 2000 bytes.");
    EXPECT_EQ(get_console_text(),
              "Warning: Too large to send: 2001 bytes, the server's limit is 2000 bytes. The stanza was not sent.\n");
    EXPECT_TRUE(session_is_online(session)) << "a refused stanza ends nothing";

    u64 at_limit = session_send(session, chat_of(text));
    EXPECT_NE(at_limit, 0u);
    EXPECT_EQ(session_get_last_send_error(session).failure, SESSION_SEND_OK);
    EXPECT_STREQ(session_get_last_send_error_text(session), "");
    u64 last = session_send(session, chat_of("the last one"));
    EXPECT_NE(last, 0u);

    ASSERT_TRUE(wait_for_event(log, "disconnect", 1, 10));
    std::string received = stop_fake_server(server);
    server = nullptr;
    EXPECT_EQ(received.find("Z</body>"), std::string::npos) << "no byte of the refused stanza left";
    EXPECT_NE(received.find("id='" + std::to_string(at_limit) + "'"), std::string::npos);
    EXPECT_NE(received.find(text + "</body>"), std::string::npos);
    EXPECT_NE(received.find("the last one</body>"), std::string::npos);
}

// Without an announcement the session holds to the limit Prosody applies, 256 KiB; a server that
// announces nonsense gets the same.
TEST_F(SessionLimitTest, WithoutAUsableAnnouncementTheLimitIs256KiB)
{
    FakeLogin login;
    login.bind_features =
        "<stream:features><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/>"
        "<limits xmlns='urn:xmpp:stream-limits:0'><max-bytes>lots</max-bytes></limits></stream:features>";
    server = start_fake_server([login](FakeConnection* c) {
        if (!fake_serve_login(c, login) || !fake_expect(c, "small</body>")) return;
        fake_drop(c);
    });
    ASSERT_TRUE(session_log_in(session, STRING_LITERAL("alice@localhost"), STRING_LITERAL("pw")));
    ASSERT_TRUE(wait_for_event(log, "login-success", 1, 10));
    EXPECT_EQ(session_get_max_stanza_bytes(session), 262144u);
    EXPECT_NE(get_console_text().find("Warning: The server announced the stanza limit 'lots', which isn't a number of "
                                      "bytes; it was ignored.\n"),
              std::string::npos);
    EXPECT_EQ(session_send(session, chat_of(std::string(262144, 'x'))), 0u);
    EXPECT_EQ(session_get_last_send_error(session).limit, 262144u);
    EXPECT_NE(session_send(session, chat_of("small")), 0u);
    ASSERT_TRUE(wait_for_event(log, "disconnect", 1, 10));
    std::string received = stop_fake_server(server);
    server = nullptr;
    EXPECT_EQ(received.find("xxxxxxxxxx"), std::string::npos);
}
