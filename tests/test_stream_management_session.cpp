// Stream management (XEP-0198) against a scripted server, for what a real one will not do on
// demand: the stanzas it resends arriving in the same read as its <resumed/>.
#include <gtest/gtest.h>

#include "fake_xmpp_server.h"
#include "xmpp/network.h"

// Plays two connections of one client session against a scripted server. The first enables stream
// management and is dropped with stanzas unacknowledged; the second resumes it. Both log-ins must
// use the same Session, because its queue, counts and stream id carry over from one to the other.
// Each script answers only after the client's expected text has come, and returns early otherwise,
// which leaves its success flag false for the test to report.
static const u64 BUFFER_SIZE = 1 << 20;
static gnutls_certificate_credentials_t client_credentials = nullptr;

// The server side of a log-in up to the authenticated stream's features, which offer stream
// management.
static bool serve_until_sm(FakeConnection* connection)
{
    // The client opens a stream three times: in plain text, again after TLS and again after SASL,
    // since XMPP starts a new stream after each of these. Every opening is answered with a header
    // and the features of that stage.
    if (!fake_expect(connection, "version='1.0'>")) return false;
    fake_send(connection, std::string(FAKE_STREAM_HEADER) + FAKE_FEATURES_STARTTLS);
    if (!fake_expect(connection, "<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>")) return false;
    fake_send(connection, "<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
    if (!fake_starttls(connection) || !fake_expect(connection, "version='1.0'>")) return false;
    fake_send(connection, std::string(FAKE_STREAM_HEADER) + FAKE_FEATURES_SASL);
    if (!fake_expect(connection, "</auth>")) return false;
    fake_send(connection, "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>");
    if (!fake_expect(connection, "version='1.0'>")) return false;
    fake_send(connection, std::string(FAKE_STREAM_HEADER) +
                              "<stream:features><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/>"
                              "<sm xmlns='urn:xmpp:sm:3'/></stream:features>");
    return true;
}

struct StreamManagementSessionTest : ::testing::Test {
    EventLog log;
    Session* session = nullptr;
    // Null while no server runs; TearDown stops whatever is set here, also after a failed
    // assertion.
    FakeServer* server = nullptr;

    static void SetUpTestSuite()
    {
        install_console_collector();
        ASSERT_FALSE(make_test_certificates().empty());
        client_credentials = init_tls_global();
    }
    static void TearDownTestSuite() { deinit_tls_global(client_credentials); }
    void SetUp() override
    {
        clear_console();
        session = alloc_session(client_credentials, make_recording_events(&log), BUFFER_SIZE);
    }
    void TearDown() override
    {
        // The session goes first, while the server may still be running: the second script ends by
        // waiting for the client's closing </stream:stream>.
        dealloc_session(session);
        if (server) stop_fake_server(server);
        drain_main_context();
    }
};

TEST_F(StreamManagementSessionTest, StanzasResentWithTheResumedAnswerAreDeliveredAndCounted)
{
    bool first_ok = false;
    server = start_fake_server([&first_ok](FakeConnection* c) {
        if (!serve_until_sm(c) || !fake_expect(c, "</iq>")) return;
        // The client chooses the id, and an iq result must carry the id of its request.
        std::string id = fake_last_attribute(c, "<iq", "id");
        fake_send(c, "<iq type='result' id='" + id +
                         "'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><jid>alice@localhost/tessel</jid></bind></iq>");
        if (!fake_expect(c, "<enable xmlns='urn:xmpp:sm:3' resume='true'/>")) return;
        fake_send(c, "<enabled xmlns='urn:xmpp:sm:3' id='s-1' resume='true' max='60'/>");
        // Waiting for both stanzas before the drop fixes what is left in the queue. No <a/> is
        // sent, so neither may leave it.
        if (!fake_expect(c, "jabber:iq:roster") || !fake_expect(c, "</presence>")) return;
        first_ok = true;
        fake_drop(c);
    });
    ASSERT_TRUE(session_log_in(session, to_string("alice@localhost"), to_string("pass")));
    ASSERT_TRUE(wait_for_event(log, "disconnect", 1, 20)) << get_console_text();
    stop_fake_server(server);
    // Keeps TearDown from stopping the same server twice if an assertion below fails.
    server = nullptr;
    ASSERT_TRUE(first_ok) << get_console_text();
    // The bind request isn't among them: it went out before <enable/>, where counting starts.
    EXPECT_EQ(session->sm.queue_count, 2u);  // the roster get and the presence, never acknowledged

    std::string resume;
    bool second_ok = false;
    server = start_fake_server([&](FakeConnection* c) {
        if (!serve_until_sm(c) || !fake_expect(c, "/>")) return;
        resume = c->received.substr(c->received.rfind("<resume"));
        // The server took the roster get only; the message it resends comes in the same write.
        fake_send(c, "<resumed xmlns='urn:xmpp:sm:3' h='1' previd='s-1'/>"
                     "<message from='bob@localhost/x' to='alice@localhost/tessel' type='chat'><body>kept</body></message>");
        // h='1' covers the first of the two queued stanzas, so the presence is still owed to the
        // server.
        if (!fake_expect(c, "</presence>")) return;  // sent again
        fake_send(c, "<r xmlns='urn:xmpp:sm:3'/>");
        // The count goes on from 0 to 1 for the message. Had the bytes behind <resumed/> been lost
        // or left uncounted, the answer would be h='0'.
        second_ok = fake_expect(c, "<a xmlns='urn:xmpp:sm:3' h='1'/>");
        // The total runs across both connections: the roster get is 1 and the presence 2, although
        // the presence was written twice. second_ok is set before this ack empties the queue, so
        // the test can read it once the count is 0.
        fake_send(c, "<a xmlns='urn:xmpp:sm:3' h='2'/>");
        fake_expect(c, "</stream:stream>");
    });
    // The log still holds the first log-in's events, so the wait is for one more than before.
    u32 logins = log.count("login-success");
    ASSERT_TRUE(session_log_in(session, to_string("alice@localhost"), to_string("pass")));
    ASSERT_TRUE(wait_until([&] { return log.count("login-success") > logins; }, 20)) << get_console_text();
    EXPECT_TRUE(session_was_resumed(session));
    ASSERT_TRUE(wait_for_event(log, "message bob@localhost/x 'kept'", 1, 20)) << log.take();
    ASSERT_TRUE(wait_until([&] { return session_get_unacknowledged_count(session) == 0; }, 20))
        << get_console_text();
    EXPECT_TRUE(second_ok) << get_console_text();
    // h is 0 because no stanza reached the client after <enabled/>. The element has 50 characters;
    // taking up to 55 also shows that nothing followed it before the server's answer.
    EXPECT_EQ(resume.substr(0, 55), "<resume xmlns='urn:xmpp:sm:3' h='0' previd='s-1'/>");
    // No binding on the resumed stream, and no second roster get.
    std::string console = get_console_text();
    // The search starts at the last <resume, as the first log-in's bind request is in the same
    // console text.
    EXPECT_EQ(console.find("request: \"<iq type='set' id='", console.rfind("<resume")), std::string::npos);
    EXPECT_EQ(log.count("message "), 1u);
}
