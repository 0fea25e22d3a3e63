// The transport and the synchronous log-in steps against the test Prosody (run by with_prosody.sh).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <stdlib.h>
#include <string.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <string>

#include "base/tessel.h"
#include "test_support.h"
#include "xmpp/caps.h"
#include "xmpp/network.h"
#include "xmpp/sasl.h"
#include "xmpp/xmpp.h"

// Brings up real client connections to a local XMPP server and checks both the return codes and
// the console output of each step. The suite set-up makes the TLS credentials and reads the
// password that the tests share, while each Client holds its own socket, TLS session and buffer.
// The steps follow the protocol's order: plain stream, STARTTLS, handshake, stream over TLS, then
// either registration or authentication, a new stream, resource binding and presence. Console text
// is drained between steps, so that a check sees the output of the step before it and not older
// lines.
static bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Set once for the suite and released in TearDownTestSuite. Each Client's handshake uses it, so no
// Client may be opened before the set-up or live past the tear-down.
static gnutls_certificate_credentials_t credentials;
static std::string password;

class Prosody : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Must come before init_tls_global, whose start-up lines are checked below.
        install_console_collector();
        const char* ca_file = getenv("TESSEL_CA_FILE");
        const char* test_password = getenv("TESSEL_TEST_PASSWORD");
        // Checked before the assignment below, because building a std::string from a null pointer
        // is undefined.
        ASSERT_TRUE(ca_file && test_password) << "run through tests/with_prosody.sh";
        password = test_password;
        credentials = init_tls_global();
        ASSERT_NE(credentials, nullptr);
        std::string console = take_console();
        EXPECT_TRUE(contains(console, "GnuTLS init...\n")) << console;
        // The CA file must hold exactly one certificate; a bundle of two would fail here.
        EXPECT_TRUE(contains(console, "tessel_ca_file_certs_count: 1 (s32)\n")) << console;
    }
    static void TearDownTestSuite() { deinit_tls_global(credentials); }
    // Drops what earlier steps printed, so that one test's lines can't satisfy or spoil the next
    // test's searches.
    void SetUp() override { take_console(); }
};

// One client connection, brought up step by step.
struct Client {
    // -1 means there is no connection; the destructor relies on it to know whether there is a
    // socket to close.
    SocketDescriptor socket = -1;
    gnutls_session_t session = nullptr;
    char* hostname = nullptr;
    // One buffer of 8,388,607 bytes serves all the steps of this connection, so text that must
    // outlast a step is better copied out, as log_in does with the JID.
    Buffer buffer = alloc(0x7fffff);

    // Runs on each way out of a test, including a failed ASSERT, so it must cope with a half-built
    // client: after a refused connection, session and hostname are still null here.
    ~Client()
    {
        if (socket != -1) os_close_connection(socket);
        deinit_tls_session(session, hostname);
        dealloc(buffer);
    }
    // Up to the stream over TLS; false at the first step that fails. The certificate is checked
    // against tls_host, which a test may set apart from the stream's host.
    bool open(const char* host, const char* tls_host = nullptr)
    {
        String name = to_string(host);
        if (os_connect(name, "5222", &socket) != 0) return false;
        // A failing server must not hang the suite: reads give up after a while.
        struct timeval timeout = {20, 0};
        // Set before the first read, so the limit of 20 seconds also covers the plain stream and
        // the TLS handshake.
        setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        // The order is fixed by XMPP: STARTTLS can only be asked for inside an open stream, the
        // handshake may start once the server has agreed, and the stream must then begin afresh
        // over TLS.
        if (xmpp_begin_unencypted_stream(socket, buffer, name) != 0) return false;
        if (xmpp_request_starttls(socket, buffer) != 0) return false;
        String tls_name = tls_host ? to_string(tls_host) : name;
        // A failed handshake can still leave a session behind in the member, which the destructor
        // then releases.
        if (init_tls_session(credentials, socket, tls_name, &session, &hostname) != 0) return false;
        return xmpp_begin_stream(session, buffer, name) == 0;
    }
    // Authenticates and binds the resource "tessel"; returns the bound JID, empty on failure.
    std::string log_in(const char* user, const std::string& secret)
    {
        if (!open("localhost")) return "";
        if (xmpp_send_auth_request(session, buffer, to_string(user), String{(char*)secret.data(), secret.size()}) !=
            XMPP_ERROR_NONE)
            return "";
        // A successful authentication ends the old stream's use; XMPP requires a new one, and
        // resource binding belongs to that new stream.
        if (xmpp_begin_stream(session, buffer, STRING_LITERAL("localhost")) != 0) return "";
        String jid = xmpp_iq_set_bind_resource(session, buffer, 1, STRING_LITERAL("tessel"));
        // Copies the JID, so that the result depends neither on the buffer, which the presence
        // below uses again, nor on this Client. The null check keeps a null pointer away from the
        // std::string constructor.
        std::string bound(jid.data ? jid.data : "", jid.size);
        // Announces the resource as available, which makes sense only once it is bound; an empty
        // JID goes back to the caller as the sign of failure.
        if (!bound.empty()) xmpp_send_presence(session, buffer, String{(char*)bound.data(), bound.size()});
        return bound;
    }
};

TEST_F(Prosody, ConnectionFailuresAreReported)
{
    SocketDescriptor socket = -1;
    // Nothing listens on 127.0.0.2: refused.
    EXPECT_EQ(os_connect(STRING_LITERAL("127.0.0.2"), "5222", &socket), -1);
    std::string console = take_console();
    // Two lines are expected: one for the address that refused and one for the host as a whole,
    // once no address is left.
    EXPECT_TRUE(contains(console, "Error: connect: 127.0.0.2: Connection refused\n")) << console;
    EXPECT_TRUE(contains(console, "Error: Can't connect to host: 127.0.0.2\n")) << console;

    // A refusal moves on to the next address: one line for each address localhost has here.
    struct addrinfo hints = {};
    // Without a socket type, getaddrinfo may list the same address once per type, and the count
    // would exceed the number of connection attempts.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    struct addrinfo* addresses = nullptr;
    ASSERT_EQ(getaddrinfo("localhost", "5223", &hints, &addresses), 0);
    size_t address_count = 0;
    for (struct addrinfo* a = addresses; a; a = a->ai_next) address_count++;
    freeaddrinfo(addresses);
    EXPECT_EQ(os_connect(STRING_LITERAL("localhost"), "5223", &socket), -1);
    console = take_console();
    size_t refusals = 0;
    const std::string refusal = "Error: connect: localhost: Connection refused\n";
    // Each search starts one past the last match, so a line is counted once.
    for (size_t at = console.find(refusal); at != std::string::npos; at = console.find(refusal, at + 1)) refusals++;
    EXPECT_EQ(refusals, address_count) << console;
    EXPECT_TRUE(contains(console, "Error: Can't connect to host: localhost\n")) << console;

    // The .invalid domain is reserved and never resolves, so this fails at the lookup, before any
    // connection. The reason after the host name comes from the system, so just the start of the
    // line is compared.
    EXPECT_EQ(os_connect(STRING_LITERAL("no-such-host.invalid"), "5222", &socket), -1);
    console = take_console();
    EXPECT_TRUE(contains(console, "Error: getaddrinfo: no-such-host.invalid: ")) << console;
    // None of the three failures may leave a descriptor behind: callers such as Client take
    // anything but -1 for an open socket.
    EXPECT_EQ(socket, -1);
}

TEST_F(Prosody, AliceLogsInStepByStep)
{
    Client alice;
    ASSERT_TRUE(alice.open("localhost"));
    std::string console = take_console();
    EXPECT_TRUE(contains(console, "Info: GnuTLS session: localhost: ")) << console;
    // Each stanza goes at once, not held for the server's acknowledgement of the one before.
    int nodelay = 0;
    socklen_t size = sizeof(nodelay);
    // Reads the option back from the kernel, which shows that it was really set on this socket.
    ASSERT_EQ(getsockopt(alice.socket, IPPROTO_TCP, TCP_NODELAY, &nodelay, &size), 0);
    EXPECT_EQ(nodelay, 1);

    XMPPError auth = xmpp_send_auth_request(alice.session, alice.buffer, STRING_LITERAL("alice"),
                                            String{(char*)password.data(), password.size()});
    EXPECT_EQ(auth, XMPP_ERROR_NONE);
    console = take_console();
    // The request is still logged, with its content masked as ***.
    EXPECT_TRUE(contains(console, "request: \"<auth xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\" "
                                  "mechanism=\"PLAIN\">***</auth>\" (String)\n")) << console;
    // The credentials in base64 (any alignment of them) and in the clear never reach the console.
    char block[256];
    // The length 7 counts both NUL bytes (1 + 5 + 1); without it the string would end at the first
    // NUL and be empty. SASL PLAIN joins an empty authorization identity, the user and the
    // password in this way.
    std::string plain = std::string("\0alice\0", 7) + password;
    String base64 = get_base64_string(Buffer{block, sizeof(block)}, String{(char*)plain.data(), plain.size()});
    EXPECT_FALSE(contains(console, std::string(base64.data, base64.size))) << console;
    EXPECT_FALSE(contains(console, password)) << console;
    EXPECT_TRUE(contains(console, "<success")) << console;

    ASSERT_EQ(xmpp_begin_stream(alice.session, alice.buffer, STRING_LITERAL("localhost")), 0);
    String jid = xmpp_iq_set_bind_resource(alice.session, alice.buffer, 7, STRING_LITERAL("tessel"));
    EXPECT_EQ(std::string(jid.data ? jid.data : "", jid.size), "alice@localhost/tessel");
    xmpp_send_presence(alice.session, alice.buffer, jid);
    console = take_console();
    // The initial presence carries the entity capabilities.
    String ver = get_tessel_caps_ver();
    // The hash is taken from the program itself, so a change to the advertised features doesn't
    // break this check, while a presence with a different hash does.
    EXPECT_TRUE(contains(console, "request: \"<presence from='alice@localhost/tessel'><priority>1</priority>"
                                  "<c xmlns='http://jabber.org/protocol/caps' hash='sha-1' "
                                  "node='https://github.com/mornix/tessel' ver='" +
                                      std::string(ver.data, ver.size) + "'/></presence>\" (String)\n"))
        << console;
    xmpp_send_end_stream(alice.session);
    EXPECT_TRUE(contains(take_console(), "request: \"</stream:stream>\" (char *)\n"));
}

TEST_F(Prosody, WrongPasswordIsAnAuthFailure)
{
    Client alice;
    ASSERT_TRUE(alice.open("localhost"));
    // Differs from the right password by one added character, so the request is well formed and it
    // is the server that turns it down.
    std::string wrong = password + "x";
    EXPECT_EQ(xmpp_send_auth_request(alice.session, alice.buffer, STRING_LITERAL("alice"),
                                     String{(char*)wrong.data(), wrong.size()}),
              XMPP_ERROR_AUTH_FAILURE);
}

TEST_F(Prosody, CertificateForAnotherNameFailsTheHandshake)
{
    // The stream names "localhost"; the TLS session expects 127.0.0.1, which the certificate does not
    // name.
    Client client;
    EXPECT_FALSE(client.open("localhost", "127.0.0.1"));
    // open leaves the session null when it fails before the TLS step, so this shows that the
    // connection got as far as the handshake.
    EXPECT_NE(client.session, nullptr);
    std::string console = take_console();
    EXPECT_TRUE(contains(console, "Warning: GnuTLS handshake error")) << console;
    EXPECT_TRUE(contains(console, "cert_type: X.509\n")) << console;
    EXPECT_TRUE(contains(console, "cert_verify_status: ")) << console;
    EXPECT_TRUE(contains(console, "\nstatus: ")) << console;
    // Neither the line of a completed session nor a log-in may appear: open stops at the
    // handshake, before anything is sent over TLS.
    EXPECT_FALSE(contains(console, "Info: GnuTLS session")) << console;
    EXPECT_FALSE(contains(console, "<auth")) << console;
}

TEST_F(Prosody, ALargeMessageArrivesWhole)
{
    Client alice, bob;
    ASSERT_EQ(alice.log_in("alice", password), "alice@localhost/tessel");
    ASSERT_EQ(bob.log_in("bob", password), "bob@localhost/tessel");

    // 204,800 letters exceed the 16,384 bytes one TLS record can carry, so at least 13 records are
    // needed. The letters run a to z and start over (index 25 is z, 26 is a), so most lost or
    // misplaced pieces break the pattern.
    std::string text(200 * 1024, ' ');
    for (size_t i = 0; i < text.size(); i++) text[i] = (char)('a' + i % 26);
    text += "<&>";
    std::string stanza = "<message type='chat' id='big' from='alice@localhost/tessel' to='bob@localhost/tessel'>"
                         "<body>" + text.substr(0, text.size() - 3) + "&lt;&amp;&gt;</body></message>";
    // The count must cover the whole stanza; a send that stopped after the first records would
    // return less.
    EXPECT_EQ(send_all_tls_data(alice.session, String{(char*)stanza.data(), stanza.size()}), stanza.size());

    // bob reads until the body has come whole.
    std::string received;
    std::string marker = "&lt;&amp;&gt;</body>";
    // The stanza may be split anywhere and other stanzas may come first, so the search runs over
    // all that has been gathered. An empty read ends the loop, and the assertion below then fails
    // instead of the test hanging.
    while (!contains(received, marker)) {
        Buffer read = recv_tls_data(bob.session, bob.buffer);
        if (read.size == 0) break;
        received.append(read.data, read.size);
    }
    ASSERT_TRUE(contains(received, marker));
    EXPECT_TRUE(contains(received, text.substr(0, text.size() - 3)));
}

TEST_F(Prosody, InBandRegistrationRequests)
{
    struct Case {
        const char* user;
        const char* answer;  // a part of the server's answer to the set request
    };
    // dave must not exist yet and alice must, so the first request creates an account and the
    // second is refused. A second run against the same accounts would fail on dave.
    const Case cases[] = {
        {"dave", "type='result'"},
        {"alice", "The requested username already exists."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        Client client;
        // Registration takes place on the TLS stream before any authentication, hence open and not
        // log_in.
        ASSERT_TRUE(client.open("localhost"));
        EXPECT_EQ(xmpp_iq_get_register(client.session, client.buffer, 1), XMPP_ERROR_NONE);
        // Holds all five characters that XML escapes, so a missed or doubled escape would store a
        // different password.
        const std::string secret = "p<&>'\"w";
        take_console();
        // The return value is the request's id, the 2 passed in.
        EXPECT_EQ(xmpp_iq_set_register(client.session, client.buffer, 2, to_string(c.user),
                                       String{(char*)secret.data(), secret.size()}),
                  2u);
        EXPECT_TRUE(contains(take_console(), "<password>***</password>"));
        std::string received;
        // The answer may end in a closing tag or, when it has no content, close itself, so either
        // one stops the reading.
        while (!contains(received, "</iq>") && !contains(received, "/>")) {
            Buffer read = recv_tls_data(client.session, client.buffer);
            if (read.size == 0) break;
            received.append(read.data, read.size);
        }
        EXPECT_TRUE(contains(received, c.answer)) << received;
    }
    // The new account logs in with the password as it was typed, escapes and all.
    Client dave;
    EXPECT_EQ(dave.log_in("dave", "p<&>'\"w"), "dave@localhost/tessel");
}
