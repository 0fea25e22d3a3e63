// Log-ins to servers found through the DNS: SRV targets, their order and addresses, the fallback, and
// the certificate checked against the account's domain (run by tests/with_dns.sh).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "base/tessel.h"
#include "test_support.h"
#include "xmpp/network.h"
#include "xmpp/xmpp_connection.h"

static gnutls_certificate_credentials_t credentials;
static std::string password;

class DNS : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        install_console_collector();
        const char* ca_file = getenv("TESSEL_CA_FILE");
        const char* test_password = getenv("TESSEL_TEST_PASSWORD");
        ASSERT_TRUE(ca_file && test_password && getenv("TESSEL_DNS_DIR")) << "run through tests/with_dns.sh";
        password = test_password;
        credentials = init_tls_global();
        ASSERT_NE(credentials, nullptr);
    }
    static void TearDownTestSuite() { deinit_tls_global(credentials); }
    void SetUp() override { take_console(); }
};

// Each part appears in the text after the one before it; the first part missing, or "" when all are there.
static std::string find_missing_in_order(const std::string& text, const std::vector<std::string>& parts)
{
    size_t at = 0;
    for (const std::string& part : parts) {
        size_t found = text.find(part, at);
        if (found == std::string::npos) return part;
        at = found + part.size();
    }
    return "";
}

TEST_F(DNS, LogInsFindTheServerOrSayWhatFailed)
{
    struct Case {
        const char* jid;
        u32 stage_timeout_ms;
        const char* failure;               // null: the log-in succeeds
        std::vector<std::string> console;  // in this order
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        // The limit bounds the lookups too: a name server that never answers ends the log-in in time.
        {"user@slow.test", 500, "The server didn't answer in time (waiting for the connection)",
         {"Info: Looking up _xmpp-client._tcp.slow.test\n", "Error: A name lookup did not end in time\n",
          "Error: Can't connect to host: slow.test\n",
          "Warning: The server didn't answer in time (waiting for the connection).\n"},
         {"Connecting to"}},
        {"user@c.test", XMPP_STAGE_TIMEOUT_MS, nullptr,
         {"Info: SRV _xmpp-client._tcp.c.test: 1 target(s)\n",
          "Info: Target 1 of 1: xmpp.c.test port 5223 (priority 0, weight 0)\n",
          "Info: Connecting to xmpp.c.test (127.0.0.2) port 5223\n",
          "Info: Connected to xmpp.c.test (127.0.0.2) port 5223\n",
          // The stream and the certificate name the account's domain, not the SRV target.
          "to='c.test'", "Info: GnuTLS session: c.test: "},
         {"Connecting to c.test"}},
        // A target with no route, then one whose first address (IPv6) never answers: the IPv4 one
        // is tried in what time is left.
        {"user@e.test", 4000, nullptr,
         {"Info: SRV _xmpp-client._tcp.e.test: 2 target(s)\n",
          "Info: Connecting to dead.e.test (10.66.0.1) port 5222\n",
          "Error: connect: dead.e.test: Network is unreachable (10.66.0.1 port 5222)\n",
          "Info: Connecting to mixed.e.test (fd00::2) port 5222\n",
          "Error: connect: mixed.e.test: No answer within ",
          "Info: Connecting to mixed.e.test (127.0.0.2) port 5222\n",
          "Info: Connected to mixed.e.test (127.0.0.2) port 5222\n", "Info: GnuTLS session: e.test: "},
         {}},
        // No SRV record: the domain itself on 5222.
        {"user@g.test", XMPP_STAGE_TIMEOUT_MS, nullptr,
         {"Info: No SRV record for _xmpp-client._tcp.g.test (", "): connecting to g.test port 5222\n",
          "Info: Connecting to g.test (127.0.0.2) port 5222\n", "Info: GnuTLS session: g.test: "},
         {}},
        // "." says there is no service: the domain's own address is not tried.
        {"user@f.test", XMPP_STAGE_TIMEOUT_MS, "Can't connect to server: the domain offers no XMPP service",
         {"Error: _xmpp-client._tcp.f.test names no host: f.test offers no XMPP service\n",
          "Error: Can't connect to host: f.test\n"},
         {"Connecting to", "<stream:stream"}},
        // The certificate names the SRV target only: refused, and no credentials leave.
        {"user@d.test", XMPP_STAGE_TIMEOUT_MS, "Can't connect to server",
         {"Info: Connected to xmpp.d.test (127.0.0.2) port 5222\n", "Warning: GnuTLS handshake error",
          "cert_type: X.509\n", "cert_verify_status: "},
         {"Info: GnuTLS session", "<auth"}},
        {"user@nowhere.test", XMPP_STAGE_TIMEOUT_MS, "Can't connect to server: the server's name was not found",
         {"Info: No SRV record for _xmpp-client._tcp.nowhere.test (", "Error: No address for nowhere.test: ",
          "Error: Can't connect to host: nowhere.test\n"},
         {"Connecting to"}},
        // The connect stage's limit bounds the walk: an address that never answers ends it in time.
        {"user@h.test", 600, "The server didn't answer in time (waiting for the connection)",
         {"Info: Connecting to void.h.test (fd00::2) port 5222\n", "Error: connect: void.h.test: No answer within ",
          "Warning: The server didn't answer in time (waiting for the connection).\n"},
         {"<stream:stream"}},
    };
    Buffer buffer = alloc(0x100000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.jid);
        XMPPAccount account = alloc_xmpp_account(to_string(c.jid), String{(char*)password.data(), password.size()},
                                                 STRING_LITERAL("tessel"));
        XMPPConnection connection = {};
        const char* failure = xmpp_log_in(buffer, credentials, &connection, &account, 1, nullptr, nullptr,
                                          c.stage_timeout_ms);
        std::string console = take_console();
        if (c.failure) {
            EXPECT_STREQ(failure, c.failure) << console;
        } else {
            EXPECT_EQ(failure, nullptr) << failure << "\n" << console;
            EXPECT_EQ(std::string(account.full_jid.data, account.full_jid.size), std::string(c.jid) + "/tessel");
            if (!failure) xmpp_send_end_stream(connection.tls_session);
        }
        EXPECT_EQ(find_missing_in_order(console, c.console), "") << console;
        for (const std::string& part : c.absent)
            EXPECT_EQ(console.find(part), std::string::npos) << part << "\n" << console;
        xmpp_close_connection(&connection);
        dealloc_xmpp_account(account);
    }
    dealloc(buffer);
}

static bool stop_at_once(void* context, SocketDescriptor socket)
{
    (*(u32*)context)++;
    return false;
}

// A stop asked for while the names are looked up ends the walk before any connect.
TEST_F(DNS, AStopDuringTheLookupEndsTheWalk)
{
    u32 asked = 0;
    SocketDescriptor socket = -1;
    EXPECT_EQ(connect_xmpp_server(STRING_LITERAL("c.test"), 5222, 0, &socket, stop_at_once, &asked), SERVER_STOPPED);
    EXPECT_EQ(socket, -1);
    EXPECT_GE(asked, 1u);
    std::string console = take_console();
    EXPECT_EQ(console.find("Connecting to"), std::string::npos) << console;
}
