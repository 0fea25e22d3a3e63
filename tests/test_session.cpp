// The session owner's log-in, session and registration threads against a scripted server on
// 127.0.0.1:5222, seen through the events it delivers on the GUI thread (this test's thread).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>

#include "fake_xmpp_server.h"
#include "xmpp/network.h"

static const char* PASSWORD = "s3cret-pw";
static const u64 BUFFER_SIZE = 0x7fffff;  // the window's
static gnutls_certificate_credentials_t client_credentials = nullptr;

static String S(const char* text)
{
    return to_string(text);
}

static std::string str(String s)
{
    return std::string(s.data ? s.data : "", s.size);
}

struct SessionTest : ::testing::Test {
    EventLog log;
    Session* session = nullptr;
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
        session = make_session(BUFFER_SIZE);
    }
    void TearDown() override
    {
        // What a window's dispose does: the thread is stopped wherever it waits. The server's reads
        // then end as well.
        dealloc_session(session);
        if (server) stop_fake_server(server);
        // The records the thread posted last free the session when they run.
        drain_main_context();
    }
    Session* make_session(u64 buffer_size)
    {
        return alloc_session(client_credentials, make_recording_events(&log), buffer_size);
    }
    void log_in(FakeScript script)
    {
        server = start_fake_server(script);
        ASSERT_TRUE(session_log_in(session, S("alice@localhost"), to_string(PASSWORD)));
    }
    // Until the thread's last event: the session's end, or a failure of the log-in or registration.
    bool wait_for_end(double seconds = 10)
    {
        return wait_until(
            [this] {
                return log.count("disconnect") + log.count("login-failure") + log.count("registration-") > 0;
            },
            seconds);
    }
    // After the thread's end: what the server received.
    std::string finish()
    {
        session_stop(session);
        std::string received = stop_fake_server(server);
        server = nullptr;
        return received;
    }
};

// ---- The server's side of a log-in, step by step: each true once the client waits there ---------

static bool serve_to_starttls_request(FakeConnection* c)
{
    if (!fake_expect(c, "version='1.0'>")) return false;
    fake_send(c, std::string(FAKE_STREAM_HEADER) + FAKE_FEATURES_STARTTLS);
    return fake_expect(c, "<starttls");
}

static bool serve_to_starttls(FakeConnection* c)
{
    if (!serve_to_starttls_request(c)) return false;
    fake_send(c, "<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
    return true;
}

static bool serve_to_encrypted_header(FakeConnection* c)
{
    return serve_to_starttls(c) && fake_starttls(c) && fake_expect(c, "version='1.0'>");
}

static bool serve_to_auth(FakeConnection* c)
{
    if (!serve_to_encrypted_header(c)) return false;
    fake_send(c, std::string(FAKE_STREAM_HEADER) + FAKE_FEATURES_SASL);
    return fake_expect(c, "</auth>");
}

static bool serve_to_bind(FakeConnection* c)
{
    if (!serve_to_auth(c)) return false;
    fake_send(c, "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>");
    if (!fake_expect(c, "version='1.0'>")) return false;
    fake_send(c, std::string(FAKE_STREAM_HEADER) + FAKE_FEATURES_BIND);
    return fake_expect(c, "urn:ietf:params:xml:ns:xmpp-bind") && fake_expect(c, "</iq>");
}

// ---- Log-in failures --------------------------------------------------------------------------

TEST_F(SessionTest, NoStartTLSOfferSendsNoCredentials)
{
    log_in([](FakeConnection* c) {
        if (!fake_expect(c, "version='1.0'>")) return;
        fake_send(c, std::string(FAKE_STREAM_HEADER) +
                         "<stream:features><mechanisms "
                         "xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><mechanism>PLAIN</mechanism></mechanisms>"
                         "</stream:features>");
        fake_wait_for_close(c);
    });
    ASSERT_TRUE(wait_for_end());
    std::string received = finish();
    EXPECT_EQ(log.take(), "login-failure 'Can't connect to server'");
    EXPECT_NE(get_console_text().find("Warning: Stream features doesn't have <starttls>.\n"), std::string::npos);
    EXPECT_EQ(received.find("starttls"), std::string::npos);
    EXPECT_EQ(received.find("auth"), std::string::npos);
    EXPECT_EQ(received.find(PASSWORD), std::string::npos);
    EXPECT_EQ(received.rfind("<?xml version='1.0'?><stream:stream ", 0), 0u);
}

// The server answers a step of the log-in with what the client must refuse.
TEST_F(SessionTest, RefusedStepsFailTheLogIn)
{
    struct Case {
        const char* name;
        bool (*serve)(FakeConnection* c);  // up to the step
        const char* answer;
        const char* outcome;
        bool is_refused;  // the credentials were refused: a reconnection must not retry them
    } cases[] = {
        {"a proceed that is not void", serve_to_starttls_request,
         "<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'></proceed>", "login-failure 'Can't connect to server'", false},
        {"authentication failed", serve_to_auth,
         "<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><not-authorized/></failure>",
         "login-failure 'Unable to authorize'", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto serve = c.serve;
        const char* answer = c.answer;
        log_in([serve, answer](FakeConnection* connection) {
            if (!serve(connection)) return;
            fake_send(connection, answer);
            fake_wait_for_close(connection);
        });
        ASSERT_TRUE(wait_for_end());
        std::string received = finish();
        EXPECT_EQ(log.take(), c.outcome);
        EXPECT_EQ(session_is_login_refused(session), c.is_refused);
        EXPECT_EQ(received.find(PASSWORD), std::string::npos);
    }
}

// The stream error that ends a session reaches its owner, with see-other-host's new address: what
// the window's reconnection decides on.
TEST_F(SessionTest, TheStreamErrorThatEndsASessionIsReported)
{
    struct Case {
        const char* name;
        const char* end;
        const char* condition;
        const char* host;
    } cases[] = {
        {"conflict", "<stream:error><conflict xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error>",
         "conflict", ""},
        {"the text first",
         "<stream:error><text xmlns='urn:ietf:params:xml:ns:xmpp-streams'>Replaced</text>"
         "<not-authorized xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error>",
         "not-authorized", ""},
        {"see-other-host with a host",
         "<stream:error><see-other-host xmlns='urn:ietf:params:xml:ns:xmpp-streams'>[2001:db8::1]:5222</see-other-host>"
         "</stream:error>",
         "see-other-host", "[2001:db8::1]:5222"},
        {"see-other-host without one",
         "<stream:error><see-other-host xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error>", "see-other-host", ""},
        {"no condition", "<stream:error/>", "undefined-condition", ""},
        {"a plain end", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string end = std::string(c.end) + "</stream:stream>";
        log_in([end](FakeConnection* connection) {
            if (!fake_serve_login(connection, FakeLogin())) return;
            fake_send(connection, end);
            // The loop ends when the connection does, as after a real server's end.
            fake_drop(connection);
        });
        ASSERT_TRUE(wait_for_end());
        finish();
        EXPECT_EQ(log.take(), "login-success; disconnect");
        EXPECT_STREQ(session_get_last_stream_error(session), c.condition);
        EXPECT_STREQ(session_get_last_see_other_host(session), c.host);
    }
}

TEST_F(SessionTest, BoundJidChecks)
{
    struct Case {
        const char* bound_jid;
        const char* bind_id;
        const char* outcome;
    } cases[] = {
        {"alice@localhost/tessel", "999", "login-failure 'Can't connect to server'"},  // a reply to another request
        {"Alice@localhost/tessel", "", "login-failure 'Can't connect to server'"},  // the bare part in other letter case
        {"bob@localhost/tessel", "", "login-failure 'Can't connect to server'"},
        {"alice@localhost/", "", "login-failure 'Can't connect to server'"},  // no resource bound
    };
    for (Case c : cases) {
        FakeLogin login;
        login.bound_jid = c.bound_jid;
        login.bind_id = c.bind_id;
        log_in([login](FakeConnection* connection) {
            fake_serve_login(connection, login);
            fake_wait_for_close(connection);
        });
        ASSERT_TRUE(wait_for_end()) << c.bound_jid;
        std::string received = finish();
        EXPECT_EQ(log.take(), c.outcome) << c.bound_jid;
        EXPECT_EQ(received.find("<presence"), std::string::npos) << c.bound_jid;
        EXPECT_EQ(session_get_account(session).full_jid.size, 0u) << "a failed log-in is no account";
    }
}

// ---- Log-in success ---------------------------------------------------------------------------

TEST_F(SessionTest, AnotherBoundResourceRebuildsTheAccountAndSendsAsIt)
{
    FakeLogin login;
    login.bound_jid = "alice@localhost/other-7";
    log_in([login](FakeConnection* c) {
        if (!fake_serve_login(c, login) || !fake_expect(c, "</message>")) return;
        fake_drop(c);
    });
    // Before the success a send is refused: the thread is the only sender while it logs in.
    EXPECT_EQ(session_send(session, OutgoingStanza{STANZA_ROSTER_GET}), 0u);
    ASSERT_TRUE(wait_for_event(log, "login-success", 1, 10));
    EXPECT_TRUE(session_is_online(session));
    XMPPAccount account = session_get_account(session);
    EXPECT_EQ(str(account.full_jid), "alice@localhost/other-7");
    EXPECT_EQ(str(account.bare_jid), "alice@localhost");
    EXPECT_EQ(str(account.password), PASSWORD);
    OutgoingStanza chat = {};
    chat.kind = STANZA_CHAT;
    chat.to = S("bob@localhost");
    chat.text = S("hi");
    u64 id = session_send(session, chat);
    EXPECT_NE(id, 0u);

    ASSERT_TRUE(wait_for_end());
    EXPECT_FALSE(session_is_online(session));
    // The account that logged in stays readable after the end.
    EXPECT_EQ(str(session_get_account(session).full_jid), "alice@localhost/other-7");
    EXPECT_EQ(session_send(session, chat), 0u);
    EXPECT_NE(get_console_text().find("Warning: Not connected, the stanza was not sent.\n"), std::string::npos);

    std::string received = finish();
    EXPECT_EQ(log.take(), "login-success; disconnect");
    EXPECT_NE(received.find("<presence from='alice@localhost/other-7'>"), std::string::npos) << received;
    const std::string sent_chat = "<message type='chat' id='" + std::to_string(id) +
                                  "' from='alice@localhost/other-7' to='bob@localhost'><body>hi</body></message>";
    EXPECT_NE(received.find(sent_chat), std::string::npos) << received;
    EXPECT_NE(get_console_text().find("\"" + sent_chat + "\" (String)\n"), std::string::npos) << "the console shows it";
    EXPECT_EQ(received.find(PASSWORD), std::string::npos);  // only inside TLS, and there base64
    EXPECT_NE(get_console_text().find("account->resource: \"other-7\" (String)\n"), std::string::npos);
}

TEST_F(SessionTest, RepliesSplitAtEveryOffsetStillLogIn)
{
    std::string features = std::string(FAKE_STREAM_HEADER) + FAKE_FEATURES_SASL;
    std::string bind =
        "<iq type='result' id='1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><jid>"
        "alice@localhost/tessel</jid></bind></iq>";
    struct Split {
        u64 features;
        u64 bind;
    };
    std::vector<Split> splits;
    for (u64 k = 1; k < features.size(); k++) splits.push_back({k, 0});
    for (u64 k = 1; k < bind.size(); k++) splits.push_back({0, k});
    u32 failures = 0;
    for (Split split : splits) {
        FakeLogin login;
        login.features_split = split.features;
        login.bind_split = split.bind;
        log_in([login](FakeConnection* c) {
            if (!fake_serve_login(c, login)) return;
            fake_drop(c);
        });
        // The same session logs in again and again: nothing of a run is needed by the next.
        ASSERT_TRUE(wait_for_end());
        finish();
        std::string outcome = log.take();
        if (outcome != "login-success; disconnect") {
            ADD_FAILURE() << "features split " << split.features << ", bind split " << split.bind << ": "
                          << outcome;
            if (++failures > 5) return;
        }
    }
}

TEST_F(SessionTest, WholeLogInInOneBytePieces)
{
    FakeLogin login;
    login.all_piece = 1;
    log_in([login](FakeConnection* c) {
        if (!fake_serve_login(c, login)) return;
        fake_send(c, "<message from='bob@localhost/r'><body>hi</body></message>", 1);
        fake_drop(c);
    });
    ASSERT_TRUE(wait_for_end(30));
    finish();
    EXPECT_EQ(log.take(), "login-success; message bob@localhost/r 'hi'; disconnect");
    EXPECT_EQ(get_console_text().find("Warning: Received non-XML data."), std::string::npos);
}

// ---- Receive loop -----------------------------------------------------------------------------

TEST_F(SessionTest, DroppedMidStanzaEndsTheSession)
{
    log_in([](FakeConnection* c) {
        if (!fake_serve_login(c, FakeLogin())) return;
        fake_send(c, "<message from='bob@localhost/r'><body>hal");
        fake_drop(c);
    });
    ASSERT_TRUE(wait_for_end());
    std::string console = get_console_text();
    finish();
    EXPECT_EQ(log.take(), "login-success; disconnect");
    size_t end_stream = console.find("request: \"</stream:stream>\" (char *)\n");
    ASSERT_NE(end_stream, std::string::npos) << console;
    EXPECT_NE(console.find("Disconnected.\n", end_stream), std::string::npos);
}

// Waits (at most 10 s) until *step is the given one.
static bool wait_for_step(pthread_mutex_t* lock, pthread_cond_t* done, u64* step, u64 wanted)
{
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 10;
    pthread_mutex_lock(lock);
    int result = 0;
    while (*step != wanted && result == 0) result = pthread_cond_timedwait(done, lock, &deadline);
    bool reached = *step == wanted;
    pthread_mutex_unlock(lock);
    return reached;
}

TEST_F(SessionTest, StanzasSplitAtEveryOffsetAreDispatchedOnceWhole)
{
    // Two stanzas, with a quoted '>' and an entity, and a third one only starting.
    std::string stanzas =
        "<message from='bob@localhost/r' note='a>b'><body>one &amp; two</body></message>"
        "<presence from='bob@localhost/r' to='alice@localhost/tessel'><show>away</show></presence>";
    std::string expected = "message bob@localhost/r 'one & two'; available bob@localhost/r";
    pthread_mutex_t step_lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t step_done = PTHREAD_COND_INITIALIZER;
    u64 step = 0;  // the offset the server may send next; 0 after the last
    struct Shared {
        pthread_mutex_t* lock;
        pthread_cond_t* done;
        u64* step;
    } shared = {&step_lock, &step_done, &step};
    auto set_step = [&](u64 value) {
        pthread_mutex_lock(&step_lock);
        step = value;
        pthread_cond_broadcast(&step_done);
        pthread_mutex_unlock(&step_lock);
    };

    log_in([stanzas, shared](FakeConnection* c) {
        if (!fake_serve_login(c, FakeLogin())) return;
        for (u64 k = 1; k < stanzas.size(); k++) {
            // Wait until the client has dispatched the previous pair.
            if (!wait_for_step(shared.lock, shared.done, shared.step, k)) return;
            fake_send(c, stanzas.substr(0, k));
            fake_send(c, stanzas.substr(k));
        }
        if (wait_for_step(shared.lock, shared.done, shared.step, stanzas.size())) fake_drop(c);
    });
    ASSERT_TRUE(wait_for_event(log, "login-success", 1, 10));
    log.take();
    clear_console();  // the log-in's own lines are not the receive loop's
    for (u64 k = 1; k < stanzas.size(); k++) {
        set_step(k);
        bool arrived = wait_for_event(log, "available ", 1, 10);
        EXPECT_TRUE(arrived) << "split at " << k;
        EXPECT_EQ(log.take(), expected) << "split at " << k;
        if (!arrived) break;
    }
    set_step(stanzas.size());
    ASSERT_TRUE(wait_for_end());
    finish();
    EXPECT_EQ(log.take(), "disconnect");
    // Only the dropped connection is warned about (by the transport).
    std::string console = get_console_text();
    size_t warning = console.find("Warning");
    EXPECT_TRUE(warning == std::string::npos || console.compare(warning, 23, "Warning: GnuTLS recv er") == 0)
        << console.substr(warning, 200);
}

TEST_F(SessionTest, OneReadDispatchesInOrderAndStreamEndWaitsForTheConnection)
{
    log_in([](FakeConnection* c) {
        if (!fake_serve_login(c, FakeLogin())) return;
        fake_send(c,
                  "<message from='bob@localhost/r'><body>first</body></message><unknown/>\n"
                  "<presence type='subscribe' from='bob@localhost'/>");
        fake_send(c, "<message from='bob@localhost/r'><body>lost</wrong></message>");  // malformed: dropped alone
        fake_send(c, "<message from='bob@localhost/r'><body>kept</body></message>");
        fake_send(c, "<r");  // a stanza that begins in this read and ends in the next
        fake_send(c, "/></stream:stream>");
        fake_send(c, "</stream:stream>");
        fake_drop(c);
    });
    ASSERT_TRUE(wait_for_end());
    finish();
    EXPECT_EQ(log.take(),
              "login-success; message bob@localhost/r 'first'; subscribe bob@localhost; "
              "message bob@localhost/r 'kept'; disconnect");
    std::string console = get_console_text();
    size_t unknown = console.find("Warning: Received unknown XML data.\n");
    ASSERT_NE(unknown, std::string::npos);
    // <unknown/> and <r/>; the line feed between stanzas is not reported.
    EXPECT_NE(console.find("Warning: Received unknown XML data.\n", unknown + 1), std::string::npos);
    // The stream's end is seen, and the session waits for the connection to close.
    EXPECT_NE(console.find("Info: The server ended the stream.\n"), std::string::npos);
    EXPECT_NE(console.find("the end tag </wrong> does not match the start tag <body>."), std::string::npos);
    // Once, for the malformed stanza.
    size_t non_xml = console.find("Warning: Received non-XML data.\n");
    ASSERT_NE(non_xml, std::string::npos);
    EXPECT_EQ(console.find("Warning: Received non-XML data.\n", non_xml + 1), std::string::npos);
    EXPECT_NE(console.find("Disconnected.\n"), std::string::npos);
}

TEST_F(SessionTest, MalformedStanzaDoesNotTakeTheGoodOnesOfItsReadWithIt)
{
    log_in([](FakeConnection* c) {
        if (!fake_serve_login(c, FakeLogin())) return;
        fake_send(c,
                  "<message from='bob@localhost/r'><body>before</body></message>\n"
                  "<message from='bob@localhost/r'><body>lost</wrong></message>"
                  "<message from='bob@localhost/r'><1x/><body>bad name</body></message>"
                  "<message from='bob@localhost/r'><body>after</body></message>");
        fake_drop(c);
    });
    ASSERT_TRUE(wait_for_end());
    finish();
    EXPECT_EQ(log.take(),
              "login-success; message bob@localhost/r 'before'; message bob@localhost/r 'after'; disconnect");
    std::string console = get_console_text();
    EXPECT_NE(console.find("the end tag </wrong> does not match the start tag <body>."), std::string::npos);
    // A name may not begin with a digit.
    EXPECT_NE(console.find("Warning: Not well-formed XML at byte"), std::string::npos);
}

TEST_F(SessionTest, StanzaLargerThanTheBufferIsDroppedAndTheSessionGoesOn)
{
    dealloc_session(session);
    session = make_session(64 * 1024);
    std::string big = "<message from='bob@localhost/r' note='x>y \"q\"'><body>" + std::string(200 * 1024, 'a') +
                      "<b attr='>'>inner</b>" + std::string(1000, 'c') + "</body></message>";
    log_in([big](FakeConnection* c) {
        if (!fake_serve_login(c, FakeLogin())) return;
        fake_send(c, "<message from='bob@localhost/r'><body>before</body></message>");
        fake_send(c, big.substr(0, 100 * 1024));
        fake_send(c, big.substr(100 * 1024) + "<message from='bob@localhost/r'><body>after</body></message>");
        fake_drop(c);
    });
    ASSERT_TRUE(wait_for_end());
    finish();
    EXPECT_EQ(log.take(),
              "login-success; message bob@localhost/r 'before'; message bob@localhost/r 'after'; disconnect");
    std::string console = get_console_text();
    size_t dropped = console.find("Warning: Dropped a stanza larger than the receive buffer.\n");
    EXPECT_NE(dropped, std::string::npos);
    EXPECT_EQ(console.find("Warning: Dropped", dropped + 1), std::string::npos);
    EXPECT_EQ(console.find("Warning: Received non-XML data."), std::string::npos);
}

// ---- Stopping a thread that waits ---------------------------------------------------------------

// A server that serves up to a point and then says nothing, until the client goes.
struct Stall {
    const char* name;
    bool is_registration;
    bool (*serve)(FakeConnection* c);  // true once the client waits at the stall point
    bool is_online;                    // the stall point is after the log-in's success
};

TEST_F(SessionTest, ClosingWhileTheThreadWaitsForTheServerReturnsAndDeliversNothing)
{
    const Stall stalls[] = {
        {"stream header unanswered", false, [](FakeConnection* c) { return fake_expect(c, "version='1.0'>"); }},
        {"proceed sent, no TLS handshake", false, serve_to_starttls},
        {"encrypted stream header unanswered", false, serve_to_encrypted_header},
        {"authentication unanswered", false, serve_to_auth},
        {"bind unanswered", false, serve_to_bind},
        {"online, the server silent", false, [](FakeConnection* c) { return fake_serve_login(c, FakeLogin()); },
         true},
        {"registration form unanswered", true,
         [](FakeConnection* c) {
             if (!serve_to_encrypted_header(c)) return false;
             fake_send(c, std::string(FAKE_STREAM_HEADER) + FAKE_FEATURES_SASL);
             return fake_expect(c, "jabber:iq:register") && fake_expect(c, "</iq>");
         }},
    };
    for (const Stall& stall : stalls) {
        SCOPED_TRACE(stall.name);
        auto reached = std::make_shared<std::atomic<bool>>(false);
        auto closed_by_client = std::make_shared<std::atomic<bool>>(false);
        auto serve = stall.serve;
        server = start_fake_server([serve, reached, closed_by_client](FakeConnection* c) {
            if (!serve(c)) return;
            *reached = true;
            fake_wait_for_close(c);
            *closed_by_client = !c->is_timed_out;
            // Still waiting after 10 s of silence: wake the client so that the suite goes on.
            if (c->is_timed_out) fake_drop(c);
        });
        if (stall.is_registration) {
            ASSERT_TRUE(session_register(session, S("newuser@localhost"), S("pw")));
        } else {
            ASSERT_TRUE(session_log_in(session, S("alice@localhost"), to_string(PASSWORD)));
        }
        ASSERT_TRUE(wait_until([&] { return reached->load(); }, 10));
        if (stall.is_online) {
            ASSERT_TRUE(wait_for_event(log, "login-success", 1, 10));
        }
        EXPECT_EQ(log.take(), stall.is_online ? "login-success" : "");
        u32 calls = log.calls;

        // The window closes: the thread is woken where it waits, well before the server gives up.
        dealloc_session(session);
        session = nullptr;
        std::string received = stop_fake_server(server);
        server = nullptr;
        EXPECT_TRUE(closed_by_client->load()) << "dealloc_session waited for the server to drop the connection";
        if (stall.is_online) {
            EXPECT_EQ(received.size() - received.rfind("</stream:stream>"), 16u) << "the stream ends cleanly";
        }
        // What the thread posted before it ended runs now, reaching no callback; the last record frees
        // the session (ASan reports a use after free or a leak otherwise).
        drain_main_context();
        EXPECT_EQ(log.calls, calls);
        session = make_session(BUFFER_SIZE);
    }
}

// The connections to 127.0.0.1:5222 in SYN-SENT state (a connect waiting for the server's answer).
static u32 count_connects_waiting()
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    u32 count = 0;
    std::getline(table, line);  // the header
    while (std::getline(table, line)) {
        char local[64], remote[64];
        unsigned state = 0;
        if (sscanf(line.c_str(), "%*d: %63s %63s %x", local, remote, &state) != 3) continue;
        count += state == 2 && std::string(remote) == "0100007F:1466";
    }
    return count;
}

// A listener on 5222 that never accepts, with a backlog of none, and two connections filling its
// queue: the kernel then drops the next connection's SYN, and that connect waits for an answer.
struct FullListener {
    int listener;
    int fillers[2];
};

static bool open_full_listener(FullListener* full)
{
    full->listener = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(full->listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(5222);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(full->listener, (sockaddr*)&address, sizeof(address)) != 0) return false;
    if (listen(full->listener, 0) != 0) return false;
    for (int& filler : full->fillers) {
        filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(filler, (sockaddr*)&address, sizeof(address));
    }
    // Let the fillers settle in the queue or in SYN-SENT before counting.
    usleep(100 * 1000);
    return true;
}

static void close_full_listener(FullListener* full)
{
    for (int filler : full->fillers) close(filler);
    close(full->listener);
}

TEST_F(SessionTest, ClosingWhileConnectWaitsReturnsAndDeliversNothing)
{
    FullListener full = {};
    ASSERT_TRUE(open_full_listener(&full));
    u32 waiting_before = count_connects_waiting();

    ASSERT_TRUE(session_log_in(session, S("alice@localhost"), to_string(PASSWORD)));
    bool is_in_connect = wait_until([&] { return count_connects_waiting() > waiting_before; }, 5);
    u32 calls = log.calls;
    dealloc_session(session);
    session = nullptr;
    drain_main_context();
    EXPECT_EQ(log.calls, calls);
    close_full_listener(&full);
    if (!is_in_connect) GTEST_SKIP() << "the kernel answered every connect: no connect waited to be stopped";
    // The connect ended because the socket was shut down, not because it gave up on its own.
    std::string console = get_console_text();
    EXPECT_NE(console.find("Error: connect: localhost: "), std::string::npos) << console;
    EXPECT_EQ(console.find("Error: connect: localhost: Connection timed out"), std::string::npos)
        << "dealloc_session waited for the connect to time out";
}

TEST_F(SessionTest, ReconnectWhileTheGuiReadsTheAccount)
{
    // Each log-in binds another resource than asked, so the thread replaces its account each time.
    const char* const bound[] = {"alice@localhost/other-1", "alice@localhost/other-2"};
    u32 reads = 0;
    std::string bad_read;  // the first read that was not the account expected at that point
    auto read_account = [&] {
        XMPPAccount account = session_get_account(session);
        std::string full = str(account.full_jid);
        std::string bare = str(account.bare_jid);
        u32 logged_in = log.count("login-success");
        std::string expected = logged_in ? bound[logged_in - 1] : "";
        std::string expected_bare = logged_in ? "alice@localhost" : "";
        if (bad_read.empty() && (full != expected || bare != expected_bare)) {
            bad_read = "read " + std::to_string(reads) + ": '" + bare + "' '" + full + "', expected '" + expected + "'";
        }
        reads++;
    };
    for (u32 run = 0; run < 2; run++) {
        FakeLogin login;
        login.bound_jid = bound[run];
        log_in([login](FakeConnection* c) {
            if (fake_serve_login(c, login)) fake_drop(c);
        });
        // Between main-context iterations, as GUI code runs between events.
        ASSERT_TRUE(wait_until(
            [&] {
                read_account();
                return log.count("disconnect") + log.count("login-failure") > run;
            },
            10));
        stop_fake_server(server);
        server = nullptr;
        read_account();
    }
    EXPECT_EQ(bad_read, "");
    EXPECT_GT(reads, 2u);
    EXPECT_EQ(log.take(), "login-success; disconnect; login-success; disconnect");
    XMPPAccount account = session_get_account(session);
    EXPECT_EQ(str(account.full_jid), "alice@localhost/other-2");
    EXPECT_EQ(str(account.resource), "other-2");
    EXPECT_EQ(str(account.password), PASSWORD);
}

// ---- Registration -----------------------------------------------------------------------------

struct RegistrationCase {
    const char* name;
    std::vector<std::string> answer;  // reads after the set request; "{id}" is the registration id
    bool drop;                        // drop the connection after the answer
    const char* outcome;
};

TEST_F(SessionTest, RegistrationOutcomes)
{
    const char* condition_ns = "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'";
    std::vector<RegistrationCase> cases = {
        {"success", {"<iq type='result' id='{id}'/>"}, false, "registration-success"},
        {"stream error and end in one read",
         {"<stream:error><not-well-formed xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error>"
          "</stream:stream>"},
         true,
         "registration-failure 'Stream error: not-well-formated'"},
        {"stream error and end in two reads",
         {"<stream:error><not-well-formed xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error>",
          "</stream:stream>"},
         true,
         "registration-failure 'Stream error: not-well-formated'"},
        {"another stream error",
         {"<stream:error><conflict "
          "xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error></stream:stream>"},
         true,
         "registration-failure 'Unhandled error'"},
        {"stream end alone",
         {"</stream:stream>"},
         true,
         "registration-failure 'Server disconnected for unknown reason by closing the XMPP stream'"},
        {"socket dropped",
         {},
         true,
         "registration-failure 'Server disconnected for unknown reason by closing the socket'"},
        {"cancel error with text",
         {std::string("<iq type='error' id='{id}'><error type='cancel'><conflict ") + condition_ns + "/><text " +
          condition_ns + ">The user&apos;s name exists.</text></error></iq>"},
         false,
         "registration-failure 'The user's name exists.'"},
        {"error without text",
         {std::string("<iq type='error' id='{id}'><error type='cancel'><conflict ") + condition_ns +
          "/></error></iq>"},
         false,
         "registration-failure 'Unhandled error'"},
        {"modify-type error",
         {std::string("<iq type='error' id='{id}'><error type='modify'><not-acceptable ") + condition_ns +
          "/><text " + condition_ns + ">Bad name</text></error></iq>"},
         false,
         "registration-failure 'Unhandled error'"},
        {"answer split over reads, after one for another id",
         {"<iq type='result' id='77'/><iq type='res", "ult' id='{id}'/>"},
         false,
         "registration-success"},
        {"unknown answer type", {"<iq type='weird' id='{id}'/>"}, false, "registration-failure 'Unhandled error'"},
    };
    for (const RegistrationCase& c : cases) {
        clear_console();
        server = start_fake_server([c](FakeConnection* connection) {
            if (!fake_serve_registration_start(connection)) return;
            std::string id = fake_last_attribute(connection, "<iq", "id");
            for (std::string read : c.answer) {
                size_t at = read.find("{id}");
                if (at != std::string::npos) read.replace(at, 4, id);
                fake_send(connection, read);
                usleep(2000);
            }
            if (c.drop) {
                fake_drop(connection);
            } else {
                // After an outcome no further read is made: this stream end delivers nothing.
                fake_send(connection, "</stream:stream>");
                fake_wait_for_close(connection);
            }
        });
        ASSERT_TRUE(session_register(session, S("newuser@localhost"), S("p<&w"))) << c.name;
        EXPECT_EQ(session_get_thread_kind(session), SESSION_THREAD_REGISTRATION);
        ASSERT_TRUE(wait_for_end()) << c.name;
        drain_main_context();
        EXPECT_EQ(log.take(), c.outcome) << c.name;
        // The outcome's handler joined the thread: a log-in could start now.
        EXPECT_EQ(session_get_thread_kind(session), SESSION_THREAD_NONE) << c.name;
        std::string received = finish();
        EXPECT_NE(received.find("<username>newuser</username><password>p&lt;&amp;w</password>"), std::string::npos)
            << c.name;
        if (std::string(c.name) == "answer split over reads, after one for another id") {
            EXPECT_NE(get_console_text().find("Warning: Got an IQ an ID 77 which doesn't correspond to any requested.\n"),
                      std::string::npos);
        }
    }
}

// A server may bind the streams namespace to any prefix, and a stanza may name jabber:client under
// a prefix of its own: the log-in and the dispatch go by namespace, not by the prefixed name.
TEST_F(SessionTest, AStreamUnderAnotherPrefixLogsInAndItsStanzasArrive)
{
    static const std::string header = "<?xml version='1.0'?><s:stream xmlns='jabber:client' "
                                      "xmlns:s='http://etherx.jabber.org/streams' id='o1' from='localhost' "
                                      "version='1.0'>";
    log_in([](FakeConnection* c) {
        if (!fake_expect(c, "version='1.0'>")) return;
        fake_send(c, header + "<s:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'><required/>"
                              "</starttls></s:features>");
        if (!fake_expect(c, "<starttls")) return;
        fake_send(c, "<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
        if (!fake_starttls(c) || !fake_expect(c, "version='1.0'>")) return;
        fake_send(c, header + "<s:features><m:mechanisms xmlns:m='urn:ietf:params:xml:ns:xmpp-sasl'>"
                              "<m:mechanism>PLAIN</m:mechanism></m:mechanisms></s:features>");
        if (!fake_expect(c, "</auth>")) return;
        fake_send(c, "<sasl:success xmlns:sasl='urn:ietf:params:xml:ns:xmpp-sasl'/>");
        if (!fake_expect(c, "version='1.0'>")) return;
        fake_send(c, header + "<s:features><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/></s:features>");
        if (!fake_expect(c, "urn:ietf:params:xml:ns:xmpp-bind") || !fake_expect(c, "</iq>")) return;
        fake_send(c, "<iq type='result' id='" + fake_last_attribute(c, "<iq", "id") +
                         "'>\n  <b:bind xmlns:b='urn:ietf:params:xml:ns:xmpp-bind'><b:jid>alice@localhost/tessel"
                         "</b:jid></b:bind>\n</iq>");
        if (!fake_expect(c, "</presence>")) return;
        fake_send(c, "<message from='bob@localhost/r'><body>  plain, spaces kept</body></message>"
                     "<c:message xmlns:c='jabber:client' from='bob@localhost/r'><c:body>prefixed</c:body></c:message>"
                     "<message xmlns='urn:example:other' from='bob@localhost/r'><body>not a stanza</body></message>");
        fake_drop(c);
    });
    ASSERT_TRUE(wait_for_end());
    finish();
    EXPECT_EQ(log.take(),
              "login-success; message bob@localhost/r '  plain, spaces kept'; message bob@localhost/r 'prefixed'; "
              "disconnect");
    EXPECT_NE(get_console_text().find("Warning: Received unknown XML data.\n"), std::string::npos);
}

// RFC 6120 forbids a DTD, comments and processing instructions in a stream: the client closes such a
// stream with the restricted-xml stream error.
TEST_F(SessionTest, RestrictedXmlClosesTheStreamWithItsError)
{
    const char* forbidden[] = {"<!-- a comment -->", "<?app data?>", "<!DOCTYPE message>"};
    for (const char* markup : forbidden) {
        SCOPED_TRACE(markup);
        std::string text = markup;
        log_in([text](FakeConnection* c) {
            if (!fake_serve_login(c, FakeLogin())) return;
            fake_send(c, "<message from='bob@localhost/r'><body>before</body></message>" + text);
            fake_wait_for_close(c);
        });
        ASSERT_TRUE(wait_for_end());
        std::string received = finish();
        EXPECT_EQ(log.take(), "login-success; message bob@localhost/r 'before'; disconnect");
        EXPECT_NE(received.find("<stream:error><restricted-xml xmlns='urn:ietf:params:xml:ns:xmpp-streams'/>"
                                "</stream:error></stream:stream>"),
                  std::string::npos)
            << received;
        EXPECT_NE(get_console_text().find("Warning: Restricted XML at byte"), std::string::npos);
        clear_console();
    }
}

// ---- Time limits of the log-in ------------------------------------------------------------------

// A server that answers up to a stage and then says nothing: the log-in fails once the stage's time
// is up, naming the stage, and the same session logs in afterwards.
TEST_F(SessionTest, ASilentServerFailsTheStageItLeftWaitingInTime)
{
    struct Case {
        const char* name;
        bool is_registration;
        bool (*serve)(FakeConnection* c);  // true once the client waits at the silent stage
        const char* outcome;
    } cases[] = {
        {"accepts and says nothing", false, [](FakeConnection* c) { return fake_expect(c, "version='1.0'>"); },
         "login-failure 'The server didn't answer in time (waiting for the stream header)'"},
        {"the stream header alone, no features", false,
         [](FakeConnection* c) {
             if (!fake_expect(c, "version='1.0'>")) return false;
             fake_send(c, FAKE_STREAM_HEADER);
             return true;
         },
         "login-failure 'The server didn't answer in time (waiting for the stream header)'"},
        // A byte now and then keeps no read waiting long: the limit holds for the whole reply.
        {"features trickled without end", false,
         [](FakeConnection* c) {
             if (!fake_expect(c, "version='1.0'>")) return false;
             fake_send(c, std::string(FAKE_STREAM_HEADER) + "<stream:features><x a='");
             for (int i = 0; i < 400; i++) {
                 fake_send(c, "a");
                 usleep(25 * 1000);
                 char byte;
                 if (recv(c->socket, &byte, 1, MSG_DONTWAIT) == 0) break;  // the client gave up
             }
             return true;
         },
         "login-failure 'The server didn't answer in time (waiting for the stream header)'"},
        {"no answer to STARTTLS", false, serve_to_starttls_request,
         "login-failure 'The server didn't answer in time (waiting for the STARTTLS proceed)'"},
        {"proceed, then no handshake", false, serve_to_starttls,
         "login-failure 'The server didn't answer in time (waiting for the TLS handshake)'"},
        {"no encrypted stream header", false, serve_to_encrypted_header,
         "login-failure 'The server didn't answer in time (waiting for the encrypted stream header)'"},
        {"no SASL result", false, serve_to_auth,
         "login-failure 'The server didn't answer in time (waiting for the SASL result)'"},
        {"no bind result", false, serve_to_bind,
         "login-failure 'The server didn't answer in time (waiting for the resource binding)'"},
        {"no registration form", true,
         [](FakeConnection* c) {
             if (!serve_to_encrypted_header(c)) return false;
             fake_send(c, std::string(FAKE_STREAM_HEADER) + FAKE_FEATURES_SASL);
             return fake_expect(c, "jabber:iq:register") && fake_expect(c, "</iq>");
         },
         "registration-failure 'The server didn't answer in time (waiting for the registration form)'"},
        {"no registration result", true, fake_serve_registration_start,
         "registration-failure 'The server didn't answer in time (waiting for the registration result)'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_console();
        auto serve = c.serve;
        auto closed_by_client = std::make_shared<std::atomic<bool>>(false);
        server = start_fake_server([serve, closed_by_client](FakeConnection* connection) {
            if (!serve(connection)) return;
            fake_wait_for_close(connection);
            *closed_by_client = !connection->is_timed_out;
        });
        session->stage_timeout_ms = 300;
        if (c.is_registration) {
            ASSERT_TRUE(session_register(session, S("newuser@localhost"), S("pw")));
        } else {
            ASSERT_TRUE(session_log_in(session, S("alice@localhost"), to_string(PASSWORD)));
        }
        // Well within the fake server's own 10 s: the limit ended the wait, not the server.
        ASSERT_TRUE(wait_for_end(8));
        drain_main_context();
        EXPECT_EQ(log.take(), c.outcome);
        EXPECT_EQ(session_get_thread_kind(session), SESSION_THREAD_NONE);
        stop_fake_server(server);
        server = nullptr;
        EXPECT_TRUE(closed_by_client->load()) << "the client closed the connection when it gave up";
        std::string reason = c.outcome;
        reason = reason.substr(reason.find('\'') + 1);
        reason = "Warning: " + reason.substr(0, reason.size() - 1) + ".\n";
        EXPECT_NE(get_console_text().find(reason), std::string::npos) << get_console_text();

        // The same session logs in afterwards, against a server that answers (and with the limit on).
        log_in([](FakeConnection* connection) {
            if (fake_serve_login(connection, FakeLogin())) fake_drop(connection);
        });
        ASSERT_TRUE(wait_for_end());
        finish();
        EXPECT_EQ(log.take(), "login-success; disconnect");
    }
}

// After the log-in the receive loop has no time limit: a session silent for longer stays online.
TEST_F(SessionTest, TheSessionAfterTheLogInHasNoTimeLimit)
{
    auto go_on = std::make_shared<std::atomic<bool>>(false);
    session->stage_timeout_ms = 100;
    log_in([go_on](FakeConnection* c) {
        if (!fake_serve_login(c, FakeLogin())) return;
        while (!go_on->load()) usleep(1000);
        fake_send(c, "<message from='bob@localhost/r'><body>late</body></message>");
        fake_drop(c);
    });
    ASSERT_TRUE(wait_for_event(log, "login-success", 1, 10));
    // Ten times the stage limit without a byte.
    wait_until([] { return false; }, 1.0);
    EXPECT_TRUE(session_is_online(session));
    *go_on = true;
    ASSERT_TRUE(wait_for_end());
    finish();
    EXPECT_EQ(log.take(), "login-success; message bob@localhost/r 'late'; disconnect");
}

TEST_F(SessionTest, AConnectThatGetsNoAnswerFailsInTime)
{
    FullListener full = {};
    ASSERT_TRUE(open_full_listener(&full));
    u32 waiting_before = count_connects_waiting();
    session->stage_timeout_ms = 1500;
    ASSERT_TRUE(session_log_in(session, S("alice@localhost"), to_string(PASSWORD)));
    bool is_in_connect = wait_until([&] { return count_connects_waiting() > waiting_before; }, 1);
    bool ended = wait_for_end(10);
    close_full_listener(&full);
    if (!is_in_connect) GTEST_SKIP() << "the kernel answered every connect: no connect waited";
    ASSERT_TRUE(ended);
    EXPECT_EQ(log.take(), "login-failure 'The server didn't answer in time (waiting for the connection)'");
}

// ---- Back-pressure ------------------------------------------------------------------------------

// A GUI that handles received records slowly, and notes how many records were outstanding each time.
struct SlowGui {
    Session* session = nullptr;
    u32 messages = 0;
    u32 most_outstanding = 0;
    useconds_t delay = 0;  // per message
};

static SessionEvents make_slow_gui_events(SlowGui* gui)
{
    SessionEvents events = {};
    events.context = gui;
    events.received = [](void* context, XMPPEventKind kind, void*) {
        SlowGui* gui = (SlowGui*)context;
        u32 outstanding = gui->session->pending_posts.load();
        if (outstanding > gui->most_outstanding) gui->most_outstanding = outstanding;
        if (kind != XMPP_EVENT_MESSAGE) return;
        gui->messages++;
        if (gui->delay) usleep(gui->delay);
    };
    return events;
}

static std::string make_flood(u32 count, u64* stanza_size)
{
    std::string flood;
    for (u32 i = 0; i < count; i++) {
        char stanza[128];
        snprintf(stanza, sizeof(stanza), "<message from='bob@localhost/r' type='chat'><body>message %05u</body></message>", i);
        flood += stanza;
        *stanza_size = strlen(stanza);
    }
    return flood;
}

// The session reads no further than the GUI has handled: the records outstanding never exceed what
// one read holds (a TLS record of at most 16 KiB), so a flood can't fill the memory and a kill loses
// one read at most.
TEST_F(SessionTest, AFloodIsReadNoFasterThanTheGuiHandlesIt)
{
    SlowGui gui;
    dealloc_session(session);
    session = alloc_session(client_credentials, make_slow_gui_events(&gui), BUFFER_SIZE);
    gui.session = session;
    gui.delay = 100;
    u64 stanza_size = 0;
    std::string flood = make_flood(5000, &stanza_size);
    log_in([flood](FakeConnection* c) {
        if (!fake_serve_login(c, FakeLogin())) return;
        fake_send(c, flood);
        fake_wait_for_close(c);
    });
    ASSERT_TRUE(wait_until([&] { return gui.messages == 5000; }, 60)) << gui.messages;
    // Whole stanzas of one read, plus the one a read may complete from the read before, and the
    // record that ends the read (its commit).
    u32 one_read = (u32)(16384 / stanza_size) + 2;
    EXPECT_LE(gui.most_outstanding, one_read);
    EXPECT_GT(gui.most_outstanding, 1u) << "a read's stanzas are posted together";
    session_stop(session);
    stop_fake_server(server);
    server = nullptr;
}

// A stop while the thread waits for a slow GUI wakes it: no deadlock, and nothing more arrives.
TEST_F(SessionTest, StoppingWhileTheThreadWaitsForASlowGuiReturns)
{
    SlowGui gui;
    dealloc_session(session);
    session = alloc_session(client_credentials, make_slow_gui_events(&gui), BUFFER_SIZE);
    gui.session = session;
    gui.delay = 20 * 1000;
    u64 stanza_size = 0;
    std::string flood = make_flood(5000, &stanza_size);
    auto closed_by_client = std::make_shared<std::atomic<bool>>(false);
    log_in([flood, closed_by_client](FakeConnection* c) {
        if (!fake_serve_login(c, FakeLogin())) return;
        fake_send(c, flood);
        fake_wait_for_close(c);
        *closed_by_client = !c->is_timed_out;
    });
    ASSERT_TRUE(wait_until([&] { return gui.messages >= 5; }, 20));
    ASSERT_GT(session->pending_posts.load(), 0u) << "the thread waits for the GUI";
    session_stop(session);
    EXPECT_EQ(session_get_thread_kind(session), SESSION_THREAD_NONE);
    EXPECT_FALSE(session_is_online(session));
    u32 handled = gui.messages;
    drain_main_context();
    EXPECT_EQ(gui.messages, handled) << "nothing of a stopped session reaches the GUI";
    stop_fake_server(server);
    server = nullptr;
    EXPECT_TRUE(closed_by_client->load()) << "the stop waited for the server to give up";
}

// ---- Roster pushes --------------------------------------------------------------------------------

// What a real server never sends: a roster push from someone else. It is dropped with a line and not
// answered; the server's own push (no 'from', or the bare JID) arrives.
TEST_F(SessionTest, ARosterPushFromAForeignSenderIsIgnored)
{
    log_in([](FakeConnection* c) {
        if (!fake_serve_login(c, FakeLogin())) return;
        fake_send(c, "<iq type='set' id='evil1' from='mallory@localhost/x' to='alice@localhost/tessel'>"
                     "<query xmlns='jabber:iq:roster'><item jid='mallory@localhost' subscription='both'/></query></iq>"
                     "<iq type='set' id='push1' to='alice@localhost/tessel'><query xmlns='jabber:iq:roster'>"
                     "<item jid='bob@localhost' subscription='to'/></query></iq>"
                     "<iq type='set' id='push2' from='alice@localhost'><query xmlns='jabber:iq:roster'>"
                     "<item jid='bob@localhost' subscription='both'/></query></iq>");
        fake_drop(c);
    });
    ASSERT_TRUE(wait_for_end());
    std::string received = finish();
    EXPECT_EQ(log.take(),
              "login-success; roster-push push1 [bob@localhost '' to]; roster-push push2 [bob@localhost '' both]; "
              "disconnect");
    EXPECT_NE(get_console_text().find("Warning: Dropped a roster push from 'mallory@localhost/x', which isn't our "
                                      "server.\n"),
              std::string::npos);
    EXPECT_EQ(received.find("evil1"), std::string::npos) << "no answer goes to the stranger";
}
