// SASL against the test Prosody (with_prosody.sh; ejabberd too, with_ejabberd.sh): the log-in by
// SCRAM, a wrong password, and a password SASLprep maps, registered in one form and typed in another.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "base/tessel.h"
#include "test_support.h"
#include "xmpp/network.h"
#include "xmpp/sasl.h"
#include "xmpp/xmpp_connection.h"

static bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

static String S(const std::string& text)
{
    return String{(char*)text.data(), text.size()};
}

static gnutls_certificate_credentials_t credentials;
static std::string password;

class ProsodySasl : public ::testing::Test {
   protected:
    static void SetUpTestSuite()
    {
        install_console_collector();
        const char* test_password = getenv("TESSEL_TEST_PASSWORD");
        ASSERT_TRUE(getenv("TESSEL_CA_FILE") && test_password) << "run through tests/with_prosody.sh";
        password = test_password;
        credentials = init_tls_global();
        ASSERT_NE(credentials, nullptr);
    }
    static void TearDownTestSuite()
    {
        deinit_tls_global(credentials);
    }
    void SetUp() override
    {
        take_console();
    }

    // A whole log-in; null on success, else the reason. *offered: the mechanisms the server offered.
    static const char* log_in(const char* bare_jid, const std::string& secret, u32* offered = nullptr)
    {
        XMPPAccount account = alloc_xmpp_account(to_string(bare_jid), S(secret), STRING_LITERAL("tessel"));
        XMPPConnection connection = {};
        Buffer buffer = alloc(0x7fffff);
        const char* failure =
            xmpp_log_in(buffer, credentials, &connection, &account, 1, nullptr, nullptr, 10000);
        if (offered) *offered = connection.sasl_mechanisms;
        if (!failure) xmpp_send_end_stream(connection.tls_session);
        xmpp_close_connection(&connection);
        dealloc(buffer);
        dealloc_xmpp_account(account);
        return failure;
    }
};

// The server's store decides what it offers: SCRAM-SHA-1 from its hashed store, SCRAM-SHA-256 as well
// from plain-text passwords (PROSODY_AUTHENTICATION=internal_plain). The strongest is taken.
static u32 get_expected_offer()
{
    const char* store = getenv("PROSODY_AUTHENTICATION");
    bool is_plain_store = store && std::string(store) == "internal_plain";
    return SASL_MECHANISM_PLAIN | SASL_MECHANISM_SCRAM_SHA_1 |
           (is_plain_store ? (u32)SASL_MECHANISM_SCRAM_SHA_256 : 0u);
}

TEST_F(ProsodySasl, AliceLogsInByTheStrongestScramOffered)
{
    u32 offered = 0;
    EXPECT_EQ(log_in("alice@localhost", password, &offered), nullptr) << get_console_text();
    EXPECT_EQ(offered, get_expected_offer());
    std::string console = take_console();
    std::string mechanism = get_sasl_mechanism_name(choose_sasl_mechanism(get_expected_offer()));
    EXPECT_TRUE(contains(console, "Info: SASL mechanism: " + mechanism + "\n")) << console;
    EXPECT_TRUE(contains(console, "request: \"<auth xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\" mechanism=\"" +
                                      mechanism + "\">biws"))
        << console;  // "n,,": no channel binding
    // The proof and the server's signature are masked; the password never shows.
    EXPECT_TRUE(
        contains(console, "request: \"<response xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\">***</response>\""))
        << console;
    EXPECT_TRUE(
        contains(console, "response: \"<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>***</success>\""))
        << console;
    EXPECT_FALSE(contains(console, "xmpp-sasl'>dj0")) << console;    // base64 of "v="
    EXPECT_FALSE(contains(console, "xmpp-sasl\">Yz1i")) << console;  // base64 of "c=b"
    EXPECT_FALSE(contains(console, password)) << console;
    EXPECT_TRUE(contains(console, "<jid>alice@localhost/tessel</jid>")) << console;
}

TEST_F(ProsodySasl, AWrongPasswordIsUnableToAuthorize)
{
    EXPECT_STREQ(log_in("alice@localhost", password + "x"), "Unable to authorize");
    std::string console = take_console();
    EXPECT_TRUE(contains(console, "<not-authorized/>")) << console;
    EXPECT_FALSE(contains(console, "xmpp-bind")) << console;
    EXPECT_STREQ(log_in("nobody@localhost", password), "Unable to authorize");
}

// Prosody SASLpreps the password it stores and the one it checks; the client's SASLprep must agree
// with it for SCRAM, which only ever sends a proof.
TEST_F(ProsodySasl, APasswordSaslPrepMapsLogsInInEitherForm)
{
    const std::string decomposed =
        "pa\xcc\x88ss\xc2\xa0wo\xc2\xadrt\xef\xac\x81";  // a + U+0308, U+00A0, U+00AD, U+FB01
    const std::string prepared = "p\xc3\xa4ss wortfi";
    XMPPAccount account =
        alloc_xmpp_account(STRING_LITERAL("umlaut@localhost"), S(decomposed), STRING_LITERAL("tessel"));
    XMPPConnection connection = {};
    Buffer buffer = alloc(0x7fffff);
    char* failure = xmpp_register(buffer, credentials, &connection, account, 1, 2, nullptr, nullptr, 10000);
    EXPECT_EQ(failure, nullptr) << failure;
    dealloc_cstr(failure);
    xmpp_close_connection(&connection);
    dealloc(buffer);
    dealloc_xmpp_account(account);

    EXPECT_EQ(log_in("umlaut@localhost", decomposed), nullptr) << get_console_text();
    EXPECT_EQ(log_in("umlaut@localhost", prepared), nullptr) << get_console_text();
    EXPECT_STREQ(log_in("umlaut@localhost", "p\xc3\xa4sswortfi"), "Unable to authorize");
    std::string console = take_console();
    EXPECT_FALSE(contains(console, prepared)) << console;
    EXPECT_FALSE(contains(console, decomposed)) << console;
}
