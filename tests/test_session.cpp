// The session and registration threads against a scripted server on 127.0.0.1:5222.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include "fake_xmpp_server.h"
#include "ui/login_page.h"
#include "xmpp/network.h"
#include "ui/registration_page.h"

static const char* PASSWORD = "s3cret-pw";
static gnutls_certificate_credentials_t client_credentials = nullptr;

struct Session {
    AppWindow* window;
    pthread_t thread;
    FakeServer* server;
};

struct SessionTest : ::testing::Test {
    AppWindow* window = nullptr;
    Session active = {};  // a session the test did not finish (it failed early)

    static void SetUpTestSuite()
    {
        install_collector();
        ASSERT_FALSE(make_test_certificates().empty());
        client_credentials = init_tls_global();
    }
    void SetUp() override
    {
        install_collector();
        clear_collected();
        window = make_window(STREAM_BUFFER_SIZE);
    }
    void TearDown() override
    {
        if (active.server) {
            // Wake both sides wherever they wait, then release what is left.
            if (window->connection.opened_socket) shutdown(window->connection.socket, SHUT_RDWR);
            if (active.server->connection.socket >= 0) shutdown(active.server->connection.socket, SHUT_RDWR);
            wait_for_posted(app_window_handle_disconnect, 1, 10);
            finish(&active);
        }
        clear_collected();
        dealloc_test_window(window);
    }
    AppWindow* make_window(u64 buffer_size)
    {
        AppWindow* made = alloc_test_window("alice@localhost", PASSWORD, buffer_size);
        made->tls_credentials = client_credentials;
        return made;
    }
    // A new attempt for the same window, as the login page makes it after a close.
    void renew_account()
    {
        dealloc_xmpp_account(window->account);
        window->account = alloc_xmpp_account(STRING_LITERAL("alice@localhost"), to_string(PASSWORD),
                                             STRING_LITERAL("tessel"));
    }
    Session start(FakeScript script, void* (*thread)(void*) = start_xmpp_connection_thread)
    {
        Session session = {window, {}, start_fake_server(script)};
        pthread_create(&session.thread, nullptr, thread, window);
        active = session;
        return session;
    }
    // After the thread's last post: close as the GUI does, then collect what the server received.
    std::string finish(Session* session)
    {
        xmpp_close_connection(session->window);
        pthread_join(session->thread, nullptr);
        active = {};
        return stop_fake_server(session->server);
    }
};

// Describes what was posted and releases it.
static std::string take_description()
{
    std::vector<Posted> posted = take_posted();
    std::string description = describe_all(posted);
    for (Posted p : posted) release_posted(p);
    return description;
}

static std::string first_text(GuiHandler handler)
{
    for (Posted posted : take_posted()) {
        std::string text = posted.handler == handler ? ((XMPPThreadMessage*)posted.record)->text : "";
        release_posted(posted);
        if (!text.empty()) return text;
    }
    return "";
}

// ---- Log-in failures --------------------------------------------------------------------------

TEST_F(SessionTest, NoStartTLSOfferSendsNoCredentials)
{
    Session session = start([](FakeConnection* c) {
        if (!fake_expect(c, "version='1.0'>")) return;
        fake_send(c, std::string(FAKE_STREAM_HEADER) +
                         "<stream:features><mechanisms "
                         "xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><mechanism>PLAIN</mechanism></mechanisms>"
                         "</stream:features>");
        fake_wait_for_close(c);
    });
    ASSERT_TRUE(wait_for_posted(login_page_handle_login_failure, 1, 10));
    std::string received = finish(&session);
    EXPECT_EQ(first_text(login_page_handle_login_failure), "Can't connect to server");
    EXPECT_NE(get_console_text().find("Warning: Stream features doesn't have <starttls>.\n"),
              std::string::npos);
    EXPECT_EQ(received.find("starttls"), std::string::npos);
    EXPECT_EQ(received.find("auth"), std::string::npos);
    EXPECT_EQ(received.find(PASSWORD), std::string::npos);
    EXPECT_EQ(received.rfind("<?xml version='1.0'?><stream:stream ", 0), 0u);
}

TEST_F(SessionTest, ProceedThatIsNotVoidFails)
{
    Session session = start([](FakeConnection* c) {
        if (!fake_expect(c, "version='1.0'>")) return;
        fake_send(c, std::string(FAKE_STREAM_HEADER) + FAKE_FEATURES_STARTTLS);
        if (!fake_expect(c, "<starttls")) return;
        fake_send(c, "<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'></proceed>");
        fake_wait_for_close(c);
    });
    ASSERT_TRUE(wait_for_posted(login_page_handle_login_failure, 1, 10));
    std::string received = finish(&session);
    EXPECT_EQ(first_text(login_page_handle_login_failure), "Can't connect to server");
    EXPECT_EQ(received.find(PASSWORD), std::string::npos);
}

TEST_F(SessionTest, BoundJidChecks)
{
    struct Case {
        const char* bound_jid;
        const char* bind_id;
        const char* outcome;
    } cases[] = {
        {"alice@localhost/tessel", "999", "Can't connect to server"},  // a reply to another request
        {"Alice@localhost/tessel", "", "Can't connect to server"},     // the bare part in other letter case
        {"bob@localhost/tessel", "", "Can't connect to server"},
        {"alice@localhost/", "", "Can't connect to server"},  // no resource bound
    };
    for (Case c : cases) {
        renew_account();
        clear_collected();
        FakeLogin login;
        login.bound_jid = c.bound_jid;
        login.bind_id = c.bind_id;
        Session session = start([login](FakeConnection* connection) {
            fake_serve_login(connection, login);
            fake_wait_for_close(connection);
        });
        ASSERT_TRUE(wait_for_posted(login_page_handle_login_failure, 1, 10)) << c.bound_jid;
        std::string received = finish(&session);
        EXPECT_EQ(first_text(login_page_handle_login_failure), c.outcome) << c.bound_jid;
        EXPECT_EQ(received.find("<presence"), std::string::npos) << c.bound_jid;
    }
}

TEST_F(SessionTest, AuthFailureIsUnableToAuthorize)
{
    Session session = start([](FakeConnection* c) {
        if (!fake_expect(c, "version='1.0'>")) return;
        fake_send(c, std::string(FAKE_STREAM_HEADER) + FAKE_FEATURES_STARTTLS);
        if (!fake_expect(c, "<starttls")) return;
        fake_send(c, "<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
        if (!fake_starttls(c) || !fake_expect(c, "version='1.0'>")) return;
        fake_send(c, std::string(FAKE_STREAM_HEADER) + FAKE_FEATURES_SASL);
        if (!fake_expect(c, "</auth>")) return;
        fake_send(c, "<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><not-authorized/></failure>");
        fake_wait_for_close(c);
    });
    ASSERT_TRUE(wait_for_posted(login_page_handle_login_failure, 1, 10));
    finish(&session);
    EXPECT_EQ(first_text(login_page_handle_login_failure), "Unable to authorize");
}

// ---- Log-in success ---------------------------------------------------------------------------

TEST_F(SessionTest, AnotherBoundResourceRebuildsTheAccount)
{
    FakeLogin login;
    login.bound_jid = "alice@localhost/other-7";
    Session session = start([login](FakeConnection* c) {
        if (!fake_serve_login(c, login)) return;
        fake_drop(c);
    });
    ASSERT_TRUE(wait_for_posted(app_window_handle_disconnect, 1, 10));
    // Read before the close releases the account.
    EXPECT_EQ(std::string(window->account.full_jid.data, window->account.full_jid.size),
              "alice@localhost/other-7");
    EXPECT_EQ(std::string(window->account.password.data, window->account.password.size), PASSWORD);
    std::string received = finish(&session);
    EXPECT_EQ(take_description(), "login-success; disconnect");
    std::string console = get_console_text();
    EXPECT_NE(console.find("window->account.resource: \"other-7\" (String)\n"), std::string::npos);
    EXPECT_NE(received.find("<presence from='alice@localhost/other-7'>"), std::string::npos) << received;
    EXPECT_EQ(received.find(PASSWORD), std::string::npos);  // only inside TLS, and there base64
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
        renew_account();
        clear_collected();
        FakeLogin login;
        login.features_split = split.features;
        login.bind_split = split.bind;
        Session session = start([login](FakeConnection* c) {
            if (!fake_serve_login(c, login)) return;
            fake_drop(c);
        });
        // The same window logs in again and again: nothing of a run is needed by the next.
        bool ended = wait_for_posted(app_window_handle_disconnect, 1, 10) ||
                     wait_for_posted(login_page_handle_login_failure, 1, 1);
        ASSERT_TRUE(ended);
        finish(&session);
        std::string outcome = take_description();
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
    Session session = start([login](FakeConnection* c) {
        if (!fake_serve_login(c, login)) return;
        fake_send(c, "<message from='bob@localhost/r'><body>hi</body></message>", 1);
        fake_drop(c);
    });
    ASSERT_TRUE(wait_for_posted(app_window_handle_disconnect, 1, 30));
    finish(&session);
    EXPECT_EQ(take_description(), "login-success; message bob@localhost/r 'hi'; disconnect");
    EXPECT_EQ(get_console_text().find("Warning: Received non-XML data."), std::string::npos);
}

// ---- Receive loop -----------------------------------------------------------------------------

TEST_F(SessionTest, DroppedMidStanzaEndsTheSession)
{
    Session session = start([](FakeConnection* c) {
        if (!fake_serve_login(c, FakeLogin())) return;
        fake_send(c, "<message from='bob@localhost/r'><body>hal");
        fake_drop(c);
    });
    ASSERT_TRUE(wait_for_posted(app_window_handle_disconnect, 1, 10));
    std::string console = get_console_text();
    finish(&session);
    EXPECT_EQ(take_description(), "login-success; disconnect");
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

    Session session = start([stanzas, shared](FakeConnection* c) {
        if (!fake_serve_login(c, FakeLogin())) return;
        for (u64 k = 1; k < stanzas.size(); k++) {
            // Wait until the client has dispatched the previous pair.
            if (!wait_for_step(shared.lock, shared.done, shared.step, k)) return;
            fake_send(c, stanzas.substr(0, k));
            fake_send(c, stanzas.substr(k));
        }
        if (wait_for_step(shared.lock, shared.done, shared.step, stanzas.size())) fake_drop(c);
    });
    ASSERT_TRUE(wait_for_posted(login_page_handle_login_success, 1, 10));
    clear_collected();
    for (u64 k = 1; k < stanzas.size(); k++) {
        pthread_mutex_lock(&step_lock);
        step = k;
        pthread_cond_broadcast(&step_done);
        pthread_mutex_unlock(&step_lock);
        bool arrived = wait_for_posted(app_window_get_xmpp_presence_available_signal, 1, 10);
        std::vector<Posted> posted = take_posted();
        EXPECT_TRUE(arrived) << "split at " << k;
        EXPECT_EQ(describe_all(posted), expected) << "split at " << k;
        for (Posted p : posted) release_posted(p);
        if (!arrived) break;
    }
    pthread_mutex_lock(&step_lock);
    step = stanzas.size();
    pthread_cond_broadcast(&step_done);
    pthread_mutex_unlock(&step_lock);
    ASSERT_TRUE(wait_for_posted(app_window_handle_disconnect, 1, 10));
    finish(&session);
    // Only the dropped connection is warned about (by the transport).
    std::string console = get_console_text();
    size_t warning = console.find("Warning");
    EXPECT_TRUE(warning == std::string::npos || console.compare(warning, 23, "Warning: GnuTLS recv er") == 0)
        << console.substr(warning, 200);
}

TEST_F(SessionTest, OneReadDispatchesInOrderAndStreamEndWaitsForTheConnection)
{
    Session session = start([](FakeConnection* c) {
        if (!fake_serve_login(c, FakeLogin())) return;
        fake_send(c,
                  "<message from='bob@localhost/r'><body>first</body></message><unknown/>\n"
                  "<presence type='subscribe' from='bob@localhost'/>");
        fake_send(
            c, "<message from='bob@localhost/r'><body>lost</wrong></message>");  // malformed: dropped alone
        fake_send(c, "<message from='bob@localhost/r'><body>kept</body></message>");
        fake_send(c, "<r");  // a stanza that begins in this read and ends in the next
        fake_send(c, "/></stream:stream>");
        fake_send(c, "</stream:stream>");
        fake_drop(c);
    });
    ASSERT_TRUE(wait_for_posted(app_window_handle_disconnect, 1, 10));
    finish(&session);
    EXPECT_EQ(take_description(),
              "login-success; message bob@localhost/r 'first'; subscribe bob@localhost; "
              "message bob@localhost/r 'kept'; disconnect");
    std::string console = get_console_text();
    size_t unknown = console.find("Warning: Received unknown XML data.\n");
    ASSERT_NE(unknown, std::string::npos);
    // <unknown/> and <r/>; the line feed between stanzas is not reported.
    EXPECT_NE(console.find("Warning: Received unknown XML data.\n", unknown + 1), std::string::npos);
    EXPECT_NE(console.find("Warning: Close XML elements which have never opened: </stream:stream>"),
              std::string::npos);
    EXPECT_NE(
        console.find("Warning: Trying to close XML element \"wrong\", but \"body\" should close now.\n"),
        std::string::npos);
    // Once for the malformed stanza, once for the lone stream end.
    size_t non_xml = console.find("Warning: Received non-XML data.\n");
    ASSERT_NE(non_xml, std::string::npos);
    EXPECT_NE(console.find("Warning: Received non-XML data.\n", non_xml + 1), std::string::npos);
    EXPECT_NE(console.find("Disconnected.\n"), std::string::npos);
}

TEST_F(SessionTest, MalformedStanzaDoesNotTakeTheGoodOnesOfItsReadWithIt)
{
    Session session = start([](FakeConnection* c) {
        if (!fake_serve_login(c, FakeLogin())) return;
        fake_send(c,
                  "<message from='bob@localhost/r'><body>before</body></message>\n"
                  "<message from='bob@localhost/r'><body>lost</wrong></message>"
                  "<message from='bob@localhost/r'><x_y/><body>odd name</body></message>"
                  "<message from='bob@localhost/r'><body>after</body></message>");
        fake_drop(c);
    });
    ASSERT_TRUE(wait_for_posted(app_window_handle_disconnect, 1, 10));
    finish(&session);
    EXPECT_EQ(take_description(),
              "login-success; message bob@localhost/r 'before'; message bob@localhost/r 'after'; disconnect");
    std::string console = get_console_text();
    EXPECT_NE(
        console.find("Warning: Trying to close XML element \"wrong\", but \"body\" should close now.\n"),
        std::string::npos);
    EXPECT_NE(console.find("Warning: Unknown XML token '_'.\n"), std::string::npos);
}

TEST_F(SessionTest, StanzaLargerThanTheBufferIsDroppedAndTheSessionGoesOn)
{
    dealloc_test_window(window);
    window = make_window(64 * 1024);
    std::string big = "<message from='bob@localhost/r' note='x>y \"q\"'><body>" +
                      std::string(200 * 1024, 'a') + "<b attr='>'>inner</b>" + std::string(1000, 'c') +
                      "</body></message>";
    Session session = start([big](FakeConnection* c) {
        if (!fake_serve_login(c, FakeLogin())) return;
        fake_send(c, "<message from='bob@localhost/r'><body>before</body></message>");
        fake_send(c, big.substr(0, 100 * 1024));
        fake_send(c, big.substr(100 * 1024) + "<message from='bob@localhost/r'><body>after</body></message>");
        fake_drop(c);
    });
    ASSERT_TRUE(wait_for_posted(app_window_handle_disconnect, 1, 10));
    finish(&session);
    EXPECT_EQ(take_description(),
              "login-success; message bob@localhost/r 'before'; message bob@localhost/r 'after'; disconnect");
    std::string console = get_console_text();
    size_t dropped = console.find("Warning: Dropped a stanza larger than the receive buffer.\n");
    EXPECT_NE(dropped, std::string::npos);
    EXPECT_EQ(console.find("Warning: Dropped", dropped + 1), std::string::npos);
    EXPECT_EQ(console.find("Warning: Received non-XML data."), std::string::npos);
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
        {"success", {"<iq type='result' id='{id}'/>"}, false, "registration-success 'result'"},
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
         {std::string("<iq type='error' id='{id}'><error type='cancel'><conflict ") + condition_ns +
          "/><text " + condition_ns + ">The user&apos;s name exists.</text></error></iq>"},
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
         "registration-success 'result'"},
        {"unknown answer type",
         {"<iq type='weird' id='{id}'/>"},
         false,
         "registration-failure 'Unhandled error'"},
    };
    for (const RegistrationCase& c : cases) {
        dealloc_xmpp_account(window->account);
        window->account = alloc_xmpp_account(STRING_LITERAL("newuser@localhost"), STRING_LITERAL("p<&w"),
                                             STRING_LITERAL("tessel"));
        clear_collected();
        Session session = start(
            [c](FakeConnection* connection) {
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
                    // After an outcome no further read is made: this stream end posts nothing.
                    fake_send(connection, "</stream:stream>");
                    fake_wait_for_close(connection);
                }
            },
            start_xmpp_register_thread);
        // The thread ends right after its one outcome.
        pthread_join(session.thread, nullptr);
        std::vector<Posted> posted = take_posted();
        EXPECT_EQ(describe_all(posted), c.outcome) << c.name;
        for (Posted p : posted) release_posted(p);
        xmpp_close_connection(window);
        active = {};
        stop_fake_server(session.server);
        if (std::string(c.name) == "answer split over reads, after one for another id") {
            EXPECT_NE(get_console_text().find(
                          "Warning: Got an IQ an ID 77 which doesn't correspond to any requested.\n"),
                      std::string::npos);
        }
    }
}
