// SASL: the RFCs' SCRAM test vectors, malformed server messages, SASLprep, the mechanism chosen from
// the features, and the exchange and the whole log-in against a scripted server on 127.0.0.1:5222.
#include <glib.h>
#include <gnutls/crypto.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_xmpp_server.h"
#include "xmpp/network.h"
#include "xmpp/sasl.h"

// Checks the client's login code at three depths. Pure functions are fed fixed strings and their
// results compared, with a null reason or a null data pointer telling success from refusal. Then
// xmpp_authenticate and xmpp_log_in run against a fake server whose behaviour is a function passed
// in with the case: serve_to_sasl brings the connection to the encrypted features, and the case's
// own function plays the rest. The client closes its connection before stop_fake_server hands back
// what the server received, which is then searched along with the captured console. The fixture's
// tests share TLS credentials, and the console must be emptied before a case whose log lines
// matter.
static String S(const std::string& text)
{
    // The result points into text's own bytes, without a copy, so text must outlive it. A
    // temporary made from a literal, as in S("user"), lives until the end of the full expression,
    // which is enough for an argument but not for a String that is kept.
    return String{(char*)text.data(), text.size()};
}

static std::string str(String s)
{
    // A refused text comes back with a null data pointer. The "" takes its place, so that a failed
    // expectation can still print the value instead of building a std::string from null.
    return std::string(s.data ? s.data : "", s.size);
}

static bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

static std::string base64(const std::string& data)
{
    // GLib returns a NUL-terminated string that the caller must free. Base64 text holds no NUL, so
    // the assignment below copies it whole.
    gchar* encoded = g_base64_encode((const guchar*)data.data(), data.size());
    std::string result = encoded;
    g_free(encoded);
    return result;
}

static std::string unbase64(const std::string& text)
{
    // Decoded bytes may contain NULs, as PLAIN's message and raw signatures do, so the length GLib
    // reports is passed on rather than found by looking for a terminator.
    gsize size = 0;
    guchar* decoded = g_base64_decode(text.c_str(), &size);
    std::string result((const char*)decoded, size);
    g_free(decoded);
    return result;
}

// ---- The RFCs' vectors ------------------------------------------------------------------------------

struct ScramVector {
    const char* name;
    SASLMechanism mechanism;
    // Normally a nonce is random. Giving the client this fixed one makes its messages
    // reproducible, so they can be compared with the published ones byte for byte.
    const char* client_nonce;
    const char* client_first;
    const char* server_first;
    // Holds the proof computed from the password, salt, count and both nonces, so a match shows
    // that the whole key derivation is right.
    const char* client_final;
    const char* server_final;
};

// RFC 5802 §5 and RFC 7677 §3: user "user", password "pencil".
static const ScramVector VECTORS[] = {
    {"RFC 5802 SCRAM-SHA-1", SASL_MECHANISM_SCRAM_SHA_1, "fyko+d2lbbFgONRv9qkxdawL",
     "n,,n=user,r=fyko+d2lbbFgONRv9qkxdawL",
     "r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096",
     "c=biws,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,p=v0X8v3Bz2T0CJGbJQyF0X+HI4Ts=",
     "v=rmF9pqV8S7suAoZWja4dJRkFsKQ="},
    {"RFC 7677 SCRAM-SHA-256", SASL_MECHANISM_SCRAM_SHA_256, "rOprNGfwEbeRWgbNEkqO",
     "n,,n=user,r=rOprNGfwEbeRWgbNEkqO",
     "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
     "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=dHzbZapWIk4jUhN+"
     "Ute9ytag9zjfMHgsqmmiz7AndVQ=",
     "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="},
};

// Walks through a whole exchange without a network: first message, answer to the server's first
// message, check of its final one. The one buffer is written twice, which works because str()
// copies the first message before the second overwrites it.
TEST(Scram, TheRfcVectors)
{
    char memory[1024];
    Buffer buffer = {memory, sizeof(memory)};
    for (const ScramVector& v : VECTORS) {
        SCOPED_TRACE(v.name);
        ScramClient scram = alloc_scram_client(v.mechanism, S("user"), to_string(v.client_nonce));
        EXPECT_EQ(str(write_scram_client_first(buffer, scram)), v.client_first);
        // A marker rather than null, so that the check below shows a successful answer leaves the
        // reason unwritten.
        const char* reason = "(untouched)";
        String client_final =
            answer_scram_server_first(buffer, &scram, S("pencil"), to_string(v.server_first), &reason);
        EXPECT_EQ(str(client_final), v.client_final);
        EXPECT_STREQ(reason, "(untouched)");
        // Null means the server is proven. The call gets no password, so what it compares with
        // must have been left in scram by answer_scram_server_first, which therefore has to run
        // before it.
        EXPECT_EQ(check_scram_server_final(scram, to_string(v.server_final)), nullptr);
        dealloc_scram_client(&scram);
    }
}

// In a SCRAM message ',' separates attributes, so a raw one in the name would end it early. '='
// becomes "=3D" and ',' becomes "=2C": "a=b,c=," turns into a=3D, b=2C, c=3D and =2C, put together
// as "a=3Db=2Cc=3D=2C".
TEST(Scram, TheUserNameIsEscaped)
{
    char memory[256];
    ScramClient scram = alloc_scram_client(SASL_MECHANISM_SCRAM_SHA_1, S("a=b,c=,"), S("nonce"));
    EXPECT_EQ(str(write_scram_client_first(Buffer{memory, sizeof(memory)}, scram)),
              "n,,n=a=3Db=2Cc=3D=2C,r=nonce");
    dealloc_scram_client(&scram);
    // The nonce is printable, holds no ',' and differs each time.
    String first = make_scram_nonce(Buffer{memory, 64});
    // Written to the second half of the array, because the first nonce is still a view into the
    // first half and would otherwise be overwritten before the comparison.
    String second = make_scram_nonce(Buffer{memory + 64, 64});
    EXPECT_EQ(first.size, 32u);
    EXPECT_NE(str(first), str(second));
    // The bounds leave 0x21 to 0x7E, so a space and DEL are out too. A ',' would cut the r=
    // attribute short when the server parses it.
    for (u64 i = 0; i < first.size; i++)
        EXPECT_TRUE(first.data[i] > 0x20 && first.data[i] < 0x7F && first.data[i] != ',');
}

// The cases sit on both sides of the limits: 4096 and 10000000 iterations pass, 4095 and 10000001
// don't. The count 184467440737095516160 is ten times 2^64, which wrapping arithmetic would read
// as 0; expecting the "many" reason rather than the "few" one shows that overflow is caught. The
// server's nonce must begin with the client's and add something to it, so the client's nonce alone
// is refused as well.
TEST(Scram, MalformedServerFirstMessagesAreRefusedWithTheirReason)
{
    const std::string nonce = "fyko+d2lbbFgONRv9qkxdawL";
    // The nonce attribute with its "r=", 44 characters: 2 for the prefix, 24 for the client's part
    // and 18 for the server's. The two length cases subtract this size when they compute their
    // padding.
    const std::string r = "r=" + nonce + "3rfcNHYJY1ZVvWVs7j";
    struct Case {
        const char* name;
        std::string server_first;
        const char* reason;  // null: accepted
    } cases[] = {
        {"extensions after the count are skipped", r + ",s=QSXCR+Q6sek8bf92,i=4096,x=later", nullptr},
        {"the largest count allowed", r + ",s=QSXCR+Q6sek8bf92,i=10000000", nullptr},
        {"a nonce of another client", "r=Xyko+d2lbbFgONRv9qkxdawL3rfc,s=QSXCR+Q6sek8bf92,i=4096",
         SCRAM_REASON_WRONG_NONCE},
        {"the client's nonce alone", "r=" + nonce + ",s=QSXCR+Q6sek8bf92,i=4096", SCRAM_REASON_WRONG_NONCE},
        {"a part of the client's nonce", "r=fyko+d2lb,s=QSXCR+Q6sek8bf92,i=4096", SCRAM_REASON_WRONG_NONCE},
        {"a nonce longest that fits",
         r + std::string(1024 - 9 - r.size() + 2 - 3 - 28 - 1, 'x') + ",s=QSXCR+Q6sek8bf92,i=4096", nullptr},
        {"a nonce too long for the message",
         r + std::string(1024 - 9 - r.size() + 2 - 3 - 28, 'x') + ",s=QSXCR+Q6sek8bf92,i=4096",
         SCRAM_REASON_LONG_NONCE},
        {"a nonce with a control character", r + "\x01,s=QSXCR+Q6sek8bf92,i=4096",
         SCRAM_REASON_MISSING_FIELDS},
        {"a count below 4096", r + ",s=QSXCR+Q6sek8bf92,i=4095", SCRAM_REASON_FEW_ITERATIONS},
        {"a count of 0", r + ",s=QSXCR+Q6sek8bf92,i=0", SCRAM_REASON_FEW_ITERATIONS},
        {"a count above the limit", r + ",s=QSXCR+Q6sek8bf92,i=10000001", SCRAM_REASON_MANY_ITERATIONS},
        {"a count past 64 bits", r + ",s=QSXCR+Q6sek8bf92,i=184467440737095516160",
         SCRAM_REASON_MANY_ITERATIONS},
        {"a negative count", r + ",s=QSXCR+Q6sek8bf92,i=-4096", SCRAM_REASON_MISSING_FIELDS},
        {"a count that is no number", r + ",s=QSXCR+Q6sek8bf92,i=4096x", SCRAM_REASON_MISSING_FIELDS},
        {"an empty count", r + ",s=QSXCR+Q6sek8bf92,i=", SCRAM_REASON_MISSING_FIELDS},
        {"a salt cut short", r + ",s=QSXCR+Q6sek8bf9,i=4096", SCRAM_REASON_BAD_BASE64},
        {"a salt outside the alphabet", r + ",s=QSXC*+Q6sek8bf92,i=4096", SCRAM_REASON_BAD_BASE64},
        {"padding inside the salt", r + ",s=QS==R+Q6sek8bf92,i=4096", SCRAM_REASON_BAD_BASE64},
        {"an empty salt", r + ",s=,i=4096", SCRAM_REASON_BAD_BASE64},
        {"no salt", r + ",i=4096", SCRAM_REASON_MISSING_FIELDS},
        {"no count", r + ",s=QSXCR+Q6sek8bf92", SCRAM_REASON_MISSING_FIELDS},
        {"no nonce", "s=QSXCR+Q6sek8bf92,i=4096", SCRAM_REASON_MISSING_FIELDS},
        {"the fields out of order", "s=QSXCR+Q6sek8bf92," + r + ",i=4096", SCRAM_REASON_MISSING_FIELDS},
        {"an attribute without '='", r + ",sQSXCR+Q6sek8bf92,i=4096", SCRAM_REASON_MISSING_FIELDS},
        {"empty", "", SCRAM_REASON_MISSING_FIELDS},
        {"a mandatory extension", "m=ext," + r + ",s=QSXCR+Q6sek8bf92,i=4096", SCRAM_REASON_EXTENSION},
    };
    // The length cases are computed from this size, so the two must change together. "c=biws,r="
    // takes 9 characters, ",p=" 3 and the base64 of a 20-byte SHA-1 proof 28. With 941 characters
    // of padding the nonce has 983, and the message 9 + 983 + 3 + 28 = 1023, which fits. One more
    // makes 1024, which is refused although it equals the buffer's size.
    char memory[1024];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScramClient scram = alloc_scram_client(SASL_MECHANISM_SCRAM_SHA_1, S("user"), S(nonce));
        // Starts as null, so an accepted case also shows that nothing wrote a reason.
        const char* reason = nullptr;
        String client_final = answer_scram_server_first(Buffer{memory, sizeof(memory)}, &scram, S("pencil"),
                                                        S(c.server_first), &reason);
        if (c.reason) {
            EXPECT_EQ(client_final.size, 0u) << str(client_final);
            EXPECT_STREQ(reason, c.reason);
        } else {
            // Keeps the "r=" in front, so it can be placed straight after "c=biws," below. The
            // client has to send the full nonce back, the server's part included.
            std::string server_nonce = c.server_first.substr(0, c.server_first.find(",s="));
            // rfind with position 0 can match at the start alone, so this is a prefix test. The
            // proof after ",p=" isn't compared, since these altered nonces and counts have no
            // published result.
            EXPECT_EQ(str(client_final).rfind("c=biws," + server_nonce + ",p=", 0), 0u) << str(client_final);
            EXPECT_EQ(reason, nullptr);
        }
        dealloc_scram_client(&scram);
    }
}

// The signatures are compared as decoded bytes. "sKA=" in place of "sKQ=" turns the last byte from
// 0xA4 into 0xA0, a single bit. The one cut short is valid base64, 24 characters for 18 bytes
// instead of 20, so it fails as unproven, while 27 characters without padding fail as bad base64.
// The error invalid-proof means a wrong password and gets the same reason as a refused log-in;
// no-resources gets the general server error.
TEST(Scram, TheServerFinalMessageMustProveTheServer)
{
    install_console_collector();
    // The cases' signatures belong to this SHA-1 vector, so it must stay first in the table.
    const ScramVector& v = VECTORS[0];
    struct Case {
        const char* name;
        const char* server_final;
        const char* reason;
        const char* console;  // a line the console must show, or null
    } cases[] = {
        {"the right signature", "v=rmF9pqV8S7suAoZWja4dJRkFsKQ=", nullptr, nullptr},
        {"extensions after it", "v=rmF9pqV8S7suAoZWja4dJRkFsKQ=,x=y", nullptr, nullptr},
        {"one byte off", "v=rmF9pqV8S7suAoZWja4dJRkFsKA=", SCRAM_REASON_SERVER_NOT_PROVEN, nullptr},
        {"the SHA-256 vector's",
         "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=", SCRAM_REASON_SERVER_NOT_PROVEN, nullptr},
        {"cut short", "v=rmF9pqV8S7suAoZWja4dJRkF", SCRAM_REASON_SERVER_NOT_PROVEN, nullptr},
        {"not base64", "v=rmF9pqV8S7suAoZWja4dJRkFsKQ", SCRAM_REASON_BAD_BASE64, nullptr},
        {"no signature", "x=rmF9pqV8S7suAoZWja4dJRkFsKQ=", SCRAM_REASON_SERVER_NOT_PROVEN, nullptr},
        {"empty", "", SCRAM_REASON_SERVER_NOT_PROVEN, nullptr},
        {"a wrong proof", "e=invalid-proof", SASL_REASON_REFUSED,
         "Warning: The server ended the SCRAM exchange with the error 'invalid-proof'.\n"},
        {"another error", "e=no-resources", SCRAM_REASON_SERVER_ERROR,
         "Warning: The server ended the SCRAM exchange with the error 'no-resources'.\n"},
    };
    char memory[1024];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops what earlier cases logged, so that a line found below comes from this case.
        take_console();
        ScramClient scram = alloc_scram_client(v.mechanism, S("user"), to_string(v.client_nonce));
        const char* reason = nullptr;
        // The answer itself isn't needed here. The call is made because it prepares the state in
        // scram that the signature is checked against.
        answer_scram_server_first(Buffer{memory, sizeof(memory)}, &scram, S("pencil"),
                                  to_string(v.server_first), &reason);
        // EXPECT_STREQ takes two null pointers as equal, so accepted and refused cases can share
        // this line.
        EXPECT_STREQ(check_scram_server_final(scram, to_string(c.server_final)), c.reason);
        if (c.console) {
            EXPECT_TRUE(contains(take_console(), c.console));
        }
        dealloc_scram_client(&scram);
    }
}

// ---- SASLprep ------------------------------------------------------------------------------------

TEST(SaslPrep, MapsNormalizesAndRefuses)
{
    // The texts go through mapping, NFKC and the prohibited characters. For example, 'a' followed
    // by U+0308 (61 CC 88) is composed to U+00E4 (C3 A4), a no-break space becomes a plain one and
    // a soft hyphen vanishes. A text left empty by the mapping is refused just like one that was
    // empty from the start.
    struct Case {
        const char* name;
        // A std::string rather than a C string, because the NUL case needs its five bytes kept
        // whole, with the zero in the middle.
        std::string text;
        const char* prepared;  // null: refused
    } cases[] = {
        {"ASCII as it is", "I'm a p@ssw0rd~ ", "I'm a p@ssw0rd~ "},
        {"precomposed", "p\xc3\xa4ss", "p\xc3\xa4ss"},
        {"decomposed to NFKC", "pa\xcc\x88ss", "p\xc3\xa4ss"},
        {"a compatibility ligature", "\xef\xac\x81x", "fix"},                            // U+FB01
        {"a full-width letter and a Roman numeral", "\xef\xbc\xa1\xe2\x85\xa8", "AIX"},  // U+FF21 U+2168
        {"a no-break and an ideographic space", "x\xc2\xa0y\xe3\x80\x80z", "x y z"},
        {"a soft hyphen and a zero-width joiner", "x\xc2\xady\xe2\x80\x8dz", "xyz"},
        {"RFC 4013's I<U+00AD>X", "I\xc2\xadX", "IX"},
        {"RFC 4013's U+2168", "\xe2\x85\xa8", "IX"},
        {"RFC 4013's U+00AA", "\xc2\xaa", "a"},
        {"an ASCII control", "pass\x07", nullptr},
        {"a tab", "pa\tss", nullptr},
        {"DEL", "pa\x7fss", nullptr},
        {"a C1 control", "p\xc2\x85pass", nullptr},
        {"private use", "p\xee\x80\x80", nullptr},                  // U+E000
        {"a non-character", "p\xef\xbf\xbe", nullptr},              // U+FFFE
        {"a plane's non-character", "p\xf0\x9f\xbf\xbf", nullptr},  // U+1FFFF
        {"a left-to-right mark", "p\xe2\x80\x8e", nullptr},         // U+200E
        {"a language tag", "p\xf3\xa0\x80\x81", nullptr},           // U+E0001
        {"a NUL", std::string("pa\0ss", 5), nullptr},
        {"not UTF-8", "p\xc3", nullptr},
        {"an overlong encoding", "p\xc0\xaf", nullptr},
        {"empty", "", nullptr},
        {"nothing but what maps to nothing", "\xc2\xad\xef\xbb\xbf", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        String prepared = alloc_sasl_prepared(S(c.text));
        if (c.prepared) {
            EXPECT_EQ(str(prepared), c.prepared);
            // When the text was wrongly refused, the expectation above has already failed. The
            // guard keeps the next line from reading through a null pointer and ending the whole
            // run.
            if (prepared.data) {
                // An accepted result is also terminated by a NUL just past its size, which size
                // doesn't count.
                EXPECT_EQ(prepared.data[prepared.size], 0);
            }
        } else {
            // The pointer is tested, not the size, because null is what marks a refusal.
            EXPECT_EQ(prepared.data, nullptr) << str(prepared);
        }
        // Called for refused texts too, so it has to accept a String with null data.
        dealloc_sasl_prepared(prepared);
    }
}

// ---- Mechanisms ----------------------------------------------------------------------------------

TEST(Mechanisms, TheStrongestOfferedIsChosen)
{
    // The choice goes by strength, not by the order of the offer. Names must match exactly, so
    // "scram-sha-1" in lower case and " PLAIN" with a leading space count for nothing. The
    // namespace decides as well: a prefix such as m: bound to the SASL namespace is fine, while
    // the same element names under another namespace are ignored.
    struct Case {
        // The content of <stream:features>, not the element itself. An empty string therefore
        // tests features that are present but offer nothing.
        const char* features;
        SASLMechanism chosen;
    } cases[] = {
        {"<mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><mechanism>PLAIN</mechanism></mechanisms>",
         SASL_MECHANISM_PLAIN},
        {"<mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><mechanism>PLAIN</mechanism>"
         "<mechanism>SCRAM-SHA-1</mechanism></mechanisms>",
         SASL_MECHANISM_SCRAM_SHA_1},
        {"<mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><mechanism>SCRAM-SHA-1</mechanism>"
         "<mechanism>PLAIN</mechanism><mechanism>SCRAM-SHA-256</mechanism></mechanisms>",
         SASL_MECHANISM_SCRAM_SHA_256},
        // Channel binding is never used: the -PLUS variants alone leave nothing.
        {"<mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><mechanism>SCRAM-SHA-256-PLUS</mechanism>"
         "<mechanism>SCRAM-SHA-1-PLUS</mechanism><mechanism>DIGEST-MD5</mechanism></mechanisms>",
         SASL_MECHANISM_NONE},
        {"<mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><mechanism>SCRAM-SHA-1-PLUS</mechanism>"
         "<mechanism>SCRAM-SHA-1</mechanism></mechanisms>",
         SASL_MECHANISM_SCRAM_SHA_1},
        {"<m:mechanisms xmlns:m='urn:ietf:params:xml:ns:xmpp-sasl'><m:mechanism>SCRAM-SHA-1</m:mechanism>"
         "</m:mechanisms>",
         SASL_MECHANISM_SCRAM_SHA_1},
        {"<mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><mechanism>scram-sha-1</mechanism>"
         "<mechanism> PLAIN</mechanism></mechanisms>",
         SASL_MECHANISM_NONE},
        {"<mechanisms xmlns='urn:example'><mechanism>SCRAM-SHA-1</mechanism></mechanisms>",
         SASL_MECHANISM_NONE},
        {"<mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>", SASL_MECHANISM_NONE},
        {"", SASL_MECHANISM_NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.features);
        // The root <stream:stream> is left open, as it is on a live connection, which is why the
        // text is parsed with XML_MODE_STREAM below.
        std::string text =
            std::string(
                "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>"
                "<stream:features>") +
            c.features + "</stream:features>";
        alignas(16) char memory[8192];
        XMLParseOptions options = {XML_MODE_STREAM, nullptr};
        XMLParse parse = parse_xml(Buffer{memory, sizeof(memory)}, S(text), options);
        // An ASSERT, because the next line uses the root and couldn't go on without it.
        ASSERT_NE(parse.root, nullptr);
        XMLElement* features = get_xml_child(parse.root, XMPP_NS_STREAMS, "features");
        EXPECT_EQ(choose_sasl_mechanism(get_sasl_mechanisms(features)), c.chosen);
    }
    // A missing features element gives the empty set of mechanisms, the same as an element that
    // lists none.
    EXPECT_EQ(get_sasl_mechanisms(nullptr), 0u);
}

// ---- The scripted server --------------------------------------------------------------------------

static gnutls_certificate_credentials_t client_credentials = nullptr;

// The names are inserted without XML escaping, so they must not contain markup characters.
static std::string features_offering(const std::vector<std::string>& mechanisms)
{
    std::string features = "<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>";
    for (const std::string& m : mechanisms) features += "<mechanism>" + m + "</mechanism>";
    return features + "</mechanisms></stream:features>";
}

// Up to the encrypted stream's features, which offer the mechanisms.
static bool serve_to_sasl(FakeConnection* c, const std::vector<std::string>& mechanisms)
{
    // The steps follow XMPP's STARTTLS: the client's stream header, features offering TLS, the
    // request and <proceed/>, then the handshake. The order is fixed, since the client starts its
    // handshake on reading <proceed/>.
    if (!fake_expect(c, "version='1.0'>")) return false;
    fake_send(c, std::string(FAKE_STREAM_HEADER) + FAKE_FEATURES_STARTTLS);
    if (!fake_expect(c, "<starttls")) return false;
    fake_send(c, "<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
    // After the handshake the client opens a new stream, so a second header has to arrive before
    // the server sends its own. The mechanisms appear only in these encrypted features.
    if (!fake_starttls(c) || !fake_expect(c, "version='1.0'>")) return false;
    fake_send(c, std::string(FAKE_STREAM_HEADER) + features_offering(mechanisms));
    return true;
}

// The data of the element the client sent last under that name, decoded; false when it didn't come.
static bool expect_sasl_data(FakeConnection* c, const char* name, std::string* data)
{
    std::string closing = std::string("</") + name + ">";
    if (!fake_expect(c, closing.c_str())) return false;
    const std::string& received = c->received;
    // expect_from stands just past the closing tag that was matched, so end is the index of that
    // tag's '<'. With "<auth>YWJj</auth>" expect_from is 17 and end is 10; the search back from 9
    // finds '>' at 5, start is 6, and the four characters between decode to "abc". Base64 has no
    // '>', so the one found ends the opening tag. An element without content gives start equal to
    // end and empty data.
    size_t end = c->expect_from - closing.size();
    size_t start = received.rfind('>', end - 1) + 1;
    *data = unbase64(received.substr(start, end - start));
    return true;
}

// Takes the plain SCRAM message and encodes it here, so callers must not encode it first. Cases
// that need broken base64 write their element by hand.
static std::string sasl_element(const char* name, const std::string& data)
{
    return std::string("<") + name + " xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>" + base64(data) + "</" +
           name + ">";
}

// The server's side of SCRAM, written from RFC 5802 §3 apart from the client's code.
struct ScramServer {
    std::string mechanism = "SCRAM-SHA-1";
    // The same password as the one the log-in test gives its account. Change one without the other
    // and the cases using this default fail as refused log-ins.
    std::string password = "s3cret-pw";
    // The raw bytes: they go into PBKDF2 as they are and are base64-encoded for the message.
    std::string salt = "fake-salt";
    // The lowest count the client accepts, which keeps the key derivation short.
    unsigned iterations = 4096;
    // Chooses between the two ways to deliver the server's signature: inside <success>, or in a
    // further <challenge> that the client answers with an empty response before a bare <success/>.
    bool is_final_in_challenge = false;
    // Spoils the signature after the client's proof was accepted, which plays a server that lets
    // the client in without knowing the password.
    bool is_signature_wrong = false;
};

// The output is sized from the algorithm, 20 bytes for SHA-1 and 32 for SHA-256. Keys and results
// are raw bytes held in std::string, so a zero byte among them does no harm.
static std::string hmac(gnutls_mac_algorithm_t mac, const std::string& key, const std::string& text)
{
    std::string out(gnutls_hmac_get_len(mac), '\0');
    gnutls_hmac_fast(mac, key.data(), key.size(), text.data(), text.size(), &out[0]);
    return out;
}

// Runs the exchange; true once the client has authenticated (and the server said so).
static bool serve_scram(FakeConnection* c, const ScramServer& server)
{
    bool is_256 = server.mechanism == "SCRAM-SHA-256";
    gnutls_mac_algorithm_t mac = is_256 ? GNUTLS_MAC_SHA256 : GNUTLS_MAC_SHA1;
    std::string client_first;
    if (!expect_sasl_data(c, "auth", &client_first)) return false;
    // The message must begin with "n,,", the header of a client that doesn't use channel binding.
    // Otherwise the server gives up without a reply.
    if (fake_last_attribute(c, "<auth", "mechanism") != server.mechanism ||
        client_first.rfind("n,,", 0) != 0) {
        return false;
    }
    // Drops the three characters of "n,,". Both signatures cover the first message without that
    // header.
    std::string client_first_bare = client_first.substr(3);
    // From "n=alice,r=abc" this takes "abc" and gives "abc-server-part". Commas in the user name
    // are escaped, so the first ",r=" is the nonce's.
    std::string nonce = client_first_bare.substr(client_first_bare.find(",r=") + 3) + "-server-part";
    std::string server_first =
        "r=" + nonce + ",s=" + base64(server.salt) + ",i=" + std::to_string(server.iterations);
    fake_send(c, sasl_element("challenge", server_first));

    std::string client_final;
    if (!expect_sasl_data(c, "response", &client_final)) return false;
    size_t proof_at = client_final.find(",p=");
    // The final message up to but not including ",p=". It is part of the text being signed, which
    // can't contain the proof computed from it.
    std::string without_proof = client_final.substr(0, proof_at);
    std::string proof = unbase64(client_final.substr(proof_at + 3));
    // PBKDF2 is asked for exactly one hash length of output, as SCRAM defines the salted password.
    // The password goes in as it is, without SASLprep, which is equivalent as long as the tests
    // use plain ASCII here.
    std::string salted(gnutls_hmac_get_len(mac), '\0');
    gnutls_datum_t key = {(unsigned char*)server.password.data(), (unsigned)server.password.size()};
    gnutls_datum_t salt = {(unsigned char*)server.salt.data(), (unsigned)server.salt.size()};
    gnutls_pbkdf2(mac, &key, &salt, server.iterations, &salted[0], salted.size());
    std::string client_key = hmac(mac, salted, "Client Key");
    // A hash of the client key. SCRAM servers can keep this instead of the password, as it is
    // enough to check a proof but not to make one.
    std::string stored_key(salted.size(), '\0');
    gnutls_hash_fast(is_256 ? GNUTLS_DIG_SHA256 : GNUTLS_DIG_SHA1, client_key.data(), client_key.size(),
                     &stored_key[0]);
    // The three messages joined by commas in the order they were sent. Both sides must build it
    // from identical bytes, so a difference in one character makes the proof and the signature
    // fail.
    std::string auth_message = client_first_bare + "," + server_first + "," + without_proof;
    std::string client_signature = hmac(mac, stored_key, auth_message);
    // The proof is the client key XORed with the client signature, so XORing with the signature
    // again gives the key back. If its hash equals stored_key, the client knew the password.
    std::string recovered_key = proof;
    // Bounded by both lengths, since a proof of the wrong size could otherwise index past the
    // signature. The size itself is checked below.
    for (size_t i = 0; i < recovered_key.size() && i < client_signature.size(); i++)
        recovered_key[i] ^= client_signature[i];
    std::string recovered_stored(salted.size(), '\0');
    gnutls_hash_fast(is_256 ? GNUTLS_DIG_SHA256 : GNUTLS_DIG_SHA1, recovered_key.data(), recovered_key.size(),
                     &recovered_stored[0]);
    // "biws" is the base64 of "n,,", repeating the header of the first message, and the nonce must
    // come back with the server's part. The sizes are compared as well, because the loop above
    // ignores surplus bytes.
    if (without_proof != "c=biws,r=" + nonce || proof.size() != salted.size() ||
        recovered_stored != stored_key) {
        fake_send(c, "<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><not-authorized/></failure>");
        return false;
    }
    // The key comes from the same salted password but under another label, so the client's proof
    // can't be sent back as the server's signature.
    std::string server_signature = hmac(mac, hmac(mac, salted, "Server Key"), auth_message);
    // Flipping one bit keeps the length and the base64 valid, so the client can refuse it for its
    // value alone.
    if (server.is_signature_wrong) server_signature[0] ^= 1;
    std::string server_final = "v=" + base64(server_signature);
    if (!server.is_final_in_challenge) {
        fake_send(c, sasl_element("success", server_final));
        return true;
    }
    fake_send(c, sasl_element("challenge", server_final));
    // With the signature delivered in a challenge, the client has to verify it and reply with this
    // empty response before the success is sent.
    if (!fake_expect(c, "<response xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"></response>")) return false;
    fake_send(c, "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>");
    return true;
}

// The rest of a log-in after SASL: the new stream and the resource binding.
static void serve_after_sasl(FakeConnection* c)
{
    // Success in SASL restarts the stream, so the client sends a fresh header and gets new
    // features, this time offering the binding.
    if (!fake_expect(c, "version='1.0'>")) return;
    fake_send(c, std::string(FAKE_STREAM_HEADER) + FAKE_FEATURES_BIND);
    if (!fake_expect(c, "urn:ietf:params:xml:ns:xmpp-bind") || !fake_expect(c, "</iq>")) return;
    // The result repeats the id of the client's request, which is read from the received text
    // because the client picks it.
    fake_send(
        c,
        "<iq type='result' id='" + fake_last_attribute(c, "<iq", "id") +
            "'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><jid>alice@localhost/tessel</jid></bind></iq>");
    // Leaves the closing to the client, so the connection isn't dropped while the test still uses
    // it.
    fake_wait_for_close(c);
}

class ScriptedServer : public ::testing::Test {
   protected:
    static void SetUpTestSuite()
    {
        install_console_collector();
        // The certificates are made before the credentials are initialised, and a failure here is
        // fatal to the set-up, since the tests of this suite need TLS.
        ASSERT_FALSE(make_test_certificates().empty());
        client_credentials = init_tls_global();
    }
    static void TearDownTestSuite()
    {
        deinit_tls_global(client_credentials);
    }
    void SetUp() override
    {
        // Tests share one console collector, so lines left by the previous test are dropped first.
        take_console();
    }
};

// ---- The exchange, with the RFCs' nonces -----------------------------------------------------------

TEST_F(ScriptedServer, TheExchangeChecksEveryServerMessage)
{
    // The cases' lambdas hold this, challenge and failure by reference. That works because each
    // server is stopped inside the loop, before these locals go out of scope.
    const ScramVector& v = VECTORS[0];
    const std::string challenge = sasl_element("challenge", v.server_first);
    const std::string failure =
        "<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><not-authorized/></failure>";
    // What the server does after sending its features, the client's <auth> received.
    struct Case {
        const char* name;
        std::function<void(FakeConnection*)> serve;
        XMPPError error;
        const char* reason;
        // True where the client rejects a <challenge>, since the exchange is still open then and
        // has to be cancelled. After a <success> or <failure> it is over, and after a stanza that
        // isn't SASL the client just gives up, so no abort is expected.
        bool is_aborted;  // the client sent <abort/>
    } cases[] = {
        {"the final message with the success",
         [&](FakeConnection* c) {
             std::string data;
             fake_send(c, challenge);
             // The success depends on the exact published message. With a wrong proof the server
             // stays silent, and the client runs into its timeout and fails the case.
             if (expect_sasl_data(c, "response", &data) && data == v.client_final)
                 fake_send(c, sasl_element("success", v.server_final));
         },
         XMPP_ERROR_NONE, nullptr, false},
        {"the final message in a challenge",
         [&](FakeConnection* c) {
             std::string data;
             fake_send(c, challenge);
             if (!expect_sasl_data(c, "response", &data) || data != v.client_final) return;
             fake_send(c, sasl_element("challenge", v.server_final));
             // The client must confirm the signature with an empty response, and the success is
             // sent only after that. A client that waited for the success without answering would
             // time out.
             if (fake_expect(c, "<response xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"></response>"))
                 fake_send(c, "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>");
         },
         XMPP_ERROR_NONE, nullptr, false},
        {"a wrong server signature",
         [&](FakeConnection* c) {
             fake_send(c, challenge);
             if (fake_expect(c, "</response>"))
                 fake_send(c, sasl_element("success", "v=rmF9pqV8S7suAoZWja4dJRkFsKA="));
         },
         XMPP_ERROR_UNEXPECTED_RESPONSE, SCRAM_REASON_SERVER_NOT_PROVEN, false},
        {"a wrong server signature in a challenge",
         [&](FakeConnection* c) {
             fake_send(c, challenge);
             if (fake_expect(c, "</response>"))
                 fake_send(c, sasl_element("challenge", "v=rmF9pqV8S7suAoZWja4dJRkFsKA="));
         },
         XMPP_ERROR_UNEXPECTED_RESPONSE, SCRAM_REASON_SERVER_NOT_PROVEN, true},
        {"a success without the final message",
         [&](FakeConnection* c) {
             fake_send(c, challenge);
             // Even after a correct proof, a success without the signature must fail: the client
             // would otherwise trust a server that had shown nothing.
             if (fake_expect(c, "</response>"))
                 fake_send(c, "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>");
         },
         XMPP_ERROR_UNEXPECTED_RESPONSE, SCRAM_REASON_SERVER_NOT_PROVEN, false},
        {"a success before the proof",
         [&](FakeConnection* c) { fake_send(c, "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>"); },
         XMPP_ERROR_UNEXPECTED_RESPONSE, SCRAM_REASON_SERVER_NOT_PROVEN, false},
        {"an error in the final message",
         [&](FakeConnection* c) {
             fake_send(c, challenge);
             if (fake_expect(c, "</response>")) fake_send(c, sasl_element("challenge", "e=other-error"));
         },
         XMPP_ERROR_UNEXPECTED_RESPONSE, SCRAM_REASON_SERVER_ERROR, true},
        {"the proof refused",
         [&](FakeConnection* c) {
             fake_send(c, challenge);
             if (fake_expect(c, "</response>")) fake_send(c, failure);
         },
         XMPP_ERROR_AUTH_FAILURE, SASL_REASON_REFUSED, false},
        {"the user refused at once", [&](FakeConnection* c) { fake_send(c, failure); },
         XMPP_ERROR_AUTH_FAILURE, SASL_REASON_REFUSED, false},
        {"a challenge that isn't base64",
         [&](FakeConnection* c) {
             // '*' is outside the base64 alphabet, so the challenge has to fail at decoding,
             // before its fields are looked at.
             fake_send(c, "<challenge xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>cj1*</challenge>");
         },
         XMPP_ERROR_UNEXPECTED_RESPONSE, SCRAM_REASON_BAD_BASE64, true},
        {"an empty challenge",
         [&](FakeConnection* c) { fake_send(c, "<challenge xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>"); },
         XMPP_ERROR_UNEXPECTED_RESPONSE, SCRAM_REASON_MISSING_FIELDS, true},
        {"a challenge with another client's nonce",
         [&](FakeConnection* c) {
             fake_send(c,
                       sasl_element("challenge", "r=abcdefghijklmnopqrstuvwxyz,s=QSXCR+Q6sek8bf92,i=4096"));
         },
         XMPP_ERROR_UNEXPECTED_RESPONSE, SCRAM_REASON_WRONG_NONCE, true},
        {"a challenge with too few iterations",
         [&](FakeConnection* c) {
             // The nonce properly extends the client's and the salt is valid, so the count of 1 is
             // the one thing left to refuse.
             fake_send(c, sasl_element("challenge", "r=fyko+d2lbbFgONRv9qkxdawL3rfc,s=QSXCR+Q6sek8bf92,i=1"));
         },
         XMPP_ERROR_UNEXPECTED_RESPONSE, SCRAM_REASON_FEW_ITERATIONS, true},
        {"something else than SASL", [&](FakeConnection* c) { fake_send(c, "<iq type='get' id='x'/>"); },
         XMPP_ERROR_UNEXPECTED_RESPONSE, SCRAM_REASON_UNEXPECTED, false},
    };
    Buffer buffer = alloc(0x7fffff);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        take_console();
        // Copied into a local so that the server's function can hold its own copy while it runs
        // alongside the client.
        auto serve = c.serve;
        FakeServer* server = start_fake_server([serve](FakeConnection* connection) {
            // PLAIN is offered too, so the check of the <auth> element below also shows that SCRAM
            // was preferred to it. The case's function starts once the whole <auth> has arrived.
            if (!serve_to_sasl(connection, {"SCRAM-SHA-1", "PLAIN"}) || !fake_expect(connection, "</auth>"))
                return;
            serve(connection);
            fake_wait_for_close(connection);
        });
        XMPPConnection connection = {};
        ASSERT_EQ(start_xmpp_connection(buffer, S("localhost"), "5222", client_credentials, &connection,
                                        nullptr, nullptr, 5000),
                  0);
        XMPPWait wait = {5000, false};
        // Called directly rather than through xmpp_log_in, because this is where the nonce can be
        // given. With the vector's nonce, the published messages and signature apply to a live
        // exchange.
        SASLOutcome outcome = xmpp_authenticate(connection.tls_session, buffer, S("user"), S("pencil"),
                                                connection.sasl_mechanisms, &connection.stream_context, &wait,
                                                to_string(v.client_nonce));
        // The order matters: the server's function sits in fake_wait_for_close until the client
        // has closed, and it has to finish before its record of the traffic is taken.
        xmpp_close_connection(&connection);
        std::string received = stop_fake_server(server);
        // Makes sure that the outcome came from the server's message and not from five seconds of
        // silence.
        EXPECT_FALSE(wait.is_timed_out);
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_STREQ(outcome.reason, c.reason);
        // Compared with the flag, so an abort that shouldn't have been sent fails the case as much
        // as a missing one.
        EXPECT_EQ(contains(received, "<abort xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"/>"), c.is_aborted);
        EXPECT_TRUE(
            contains(received, "<auth xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\" mechanism=\"SCRAM-SHA-1\">" +
                                   base64(v.client_first) + "</auth>"));

        std::string console = take_console();
        EXPECT_TRUE(contains(console, "Info: SASL mechanism: SCRAM-SHA-1\n")) << console;
        if (c.reason && c.reason != SASL_REASON_REFUSED) {
            EXPECT_TRUE(contains(console, std::string("Warning: ") + c.reason + ".\n")) << console;
        }
        // Neither the proof nor the server's signature reaches the console, nor could a guess of the
        // password be tested against what does.
        EXPECT_FALSE(contains(console, "pencil")) << console;
        EXPECT_FALSE(contains(console, base64(v.client_final))) << console;
        // The start of the proof itself, in case the message was logged decoded. The check above
        // looks for the base64 form that goes over the wire.
        EXPECT_FALSE(contains(console, "v0X8v3Bz2T0CJGbJQyF0X")) << console;
        EXPECT_FALSE(contains(console, base64(v.server_final))) << console;
        // Cases that fail before the proof send no response, so there is no log line to look for.
        // Where one was sent, the console shows the request with *** in place of its content.
        if (contains(received, "</response>")) {
            EXPECT_TRUE(contains(console,
                                 "request: \"<response xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\">***"
                                 "</response>\" (String)\n"))
                << console;
        }
    }
    dealloc(buffer);
}

// ---- Whole log-ins ------------------------------------------------------------------------------

TEST_F(ScriptedServer, TheLogInTakesTheStrongestMechanismOffered)
{
    const char* password = "s3cret-pw";
    // These servers are captured by reference in the cases below, so they have to be declared
    // ahead of the table and live as long as it does.
    ScramServer wrong_signature;
    wrong_signature.is_signature_wrong = true;
    ScramServer final_in_challenge;
    final_in_challenge.mechanism = "SCRAM-SHA-256";
    final_in_challenge.is_final_in_challenge = true;
    ScramServer other_password;
    // The server derives its keys from a different password, so the client's proof doesn't match
    // and serve_scram answers with not-authorized.
    other_password.password = "another-pw";
    ScramServer sha_256;
    sha_256.mechanism = "SCRAM-SHA-256";
    sha_256.iterations = 10000;
    struct Case {
        const char* name;
        std::vector<std::string> offered;
        std::function<bool(FakeConnection*)> serve_sasl;  // true on success
        const char* mechanism;                            // the one logged, or null when none may be
        const char* failure;                              // the log-in's reason, null on success
    } cases[] = {
        {"PLAIN alone, over TLS",
         {"PLAIN"},
         [&](FakeConnection* c) {
             std::string data;
             if (!expect_sasl_data(c, "auth", &data) ||
                 fake_last_attribute(c, "<auth", "mechanism") != "PLAIN" ||
                 data != std::string("\0alice\0", 7) + password) {
                 return false;
             }
             fake_send(c, "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>");
             return true;
         },
         "PLAIN",
         nullptr},
        {"SCRAM-SHA-1 beside PLAIN",
         {"PLAIN", "SCRAM-SHA-1"},
         [](FakeConnection* c) { return serve_scram(c, ScramServer()); },
         "SCRAM-SHA-1",
         nullptr},
        {"SCRAM-SHA-256 beside all",
         {"SCRAM-SHA-1", "PLAIN", "SCRAM-SHA-256-PLUS", "SCRAM-SHA-256"},
         [&](FakeConnection* c) { return serve_scram(c, sha_256); },
         "SCRAM-SHA-256",
         nullptr},
        {"the final message in a challenge",
         {"SCRAM-SHA-256"},
         [&](FakeConnection* c) { return serve_scram(c, final_in_challenge); },
         "SCRAM-SHA-256",
         nullptr},
        {"a server that doesn't know the password",
         {"SCRAM-SHA-1", "PLAIN"},
         [&](FakeConnection* c) { return serve_scram(c, wrong_signature); },
         "SCRAM-SHA-1",
         "The server couldn't prove it knows the password"},
        {"a wrong password",
         {"SCRAM-SHA-1"},
         [&](FakeConnection* c) { return serve_scram(c, other_password); },
         "SCRAM-SHA-1",
         "Unable to authorize"},
        {"only mechanisms this client doesn't use",
         {"SCRAM-SHA-1-PLUS", "DIGEST-MD5", "X-OAUTH2"},
         [](FakeConnection*) { return false; },
         nullptr,
         "The server offers no way to log in that this client supports (SCRAM-SHA-256, SCRAM-SHA-1 or "
         "PLAIN)"},
    };
    Buffer buffer = alloc(0x7fffff);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        take_console();
        auto offered = c.offered;
        auto serve_sasl = c.serve_sasl;
        FakeServer* server = start_fake_server([offered, serve_sasl](FakeConnection* connection) {
            if (!serve_to_sasl(connection, offered)) return;
            // The binding is served after a successful exchange. Otherwise the server just holds
            // the connection until the client leaves, so that the client's own reason is reported
            // and not a lost connection.
            if (serve_sasl(connection))
                serve_after_sasl(connection);
            else
                fake_wait_for_close(connection);
        });
        XMPPAccount account = alloc_xmpp_account(S("alice@localhost"), to_string(password), S("tessel"));
        XMPPConnection connection = {};
        const char* failure =
            xmpp_log_in(buffer, client_credentials, &connection, &account, 1, nullptr, nullptr, 5000);
        xmpp_close_connection(&connection);
        std::string received = stop_fake_server(server);
        EXPECT_STREQ(failure, c.failure);
        std::string console = take_console();
        if (c.mechanism) {
            EXPECT_TRUE(contains(console, std::string("Info: SASL mechanism: ") + c.mechanism + "\n"))
                << console;
        } else {
            // With no usable mechanism the client must stop before <auth>, so neither a choice in
            // the log nor an element on the wire may appear.
            EXPECT_FALSE(contains(console, "Info: SASL mechanism:")) << console;
            EXPECT_FALSE(contains(received, "<auth")) << received;
            EXPECT_TRUE(contains(console, std::string("Warning: ") + c.failure + ".\n")) << console;
        }
        // A server that failed to prove itself gets nothing more: no binding.
        EXPECT_EQ(contains(received, "urn:ietf:params:xml:ns:xmpp-bind"), c.failure == nullptr);
        // This looks for the password as plain text. With PLAIN it does reach the server, but
        // within base64, so the received text passes too.
        EXPECT_FALSE(contains(console, password)) << console;
        EXPECT_FALSE(contains(received, password));
        dealloc_xmpp_account(account);
    }
    dealloc(buffer);
}

// The password ends in the control character 0x07, which SASLprep prohibits. The refusal has to
// come before the exchange starts, so the server merely offers its mechanism and waits, and the
// absence of <auth> in what it received is the proof.
TEST_F(ScriptedServer, APasswordSaslPrepRefusesIsNeverSent)
{
    FakeServer* server = start_fake_server([](FakeConnection* connection) {
        if (serve_to_sasl(connection, {"SCRAM-SHA-1"})) fake_wait_for_close(connection);
    });
    XMPPAccount account = alloc_xmpp_account(S("alice@localhost"), S("bell\x07"), S("tessel"));
    XMPPConnection connection = {};
    Buffer buffer = alloc(0x7fffff);
    const char* failure =
        xmpp_log_in(buffer, client_credentials, &connection, &account, 1, nullptr, nullptr, 5000);
    xmpp_close_connection(&connection);
    std::string received = stop_fake_server(server);
    // The log-in fails with a reason of its own, so the user can tell an unusable password from
    // one the server refused.
    EXPECT_STREQ(failure, SASL_REASON_BAD_PASSWORD_TEXT);
    EXPECT_FALSE(contains(received, "<auth"));
    dealloc_xmpp_account(account);
    dealloc(buffer);
}

// Each reply of the exchange has the stage's time: a server silent at any of them fails the log-in
// in time, naming the SASL step.
TEST_F(ScriptedServer, AServerSilentMidExchangeFailsInTime)
{
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table can't capture anything.
        bool (*serve)(FakeConnection* c);  // true once the client waits
    } cases[] = {
        {"after the client-first-message", [](FakeConnection* c) { return fake_expect(c, "</auth>"); }},
        {"after the proof",
         [](FakeConnection* c) {
             std::string data;
             if (!expect_sasl_data(c, "auth", &data)) return false;
             // The client's nonce is random here and has to be read from its first message. Adding
             // "x" makes it a valid server nonce, so the client goes on to send its proof and then
             // waits for the result.
             std::string nonce = data.substr(data.find(",r=") + 3);
             fake_send(c, sasl_element("challenge", "r=" + nonce + "x,s=QSXCR+Q6sek8bf92,i=4096"));
             return fake_expect(c, "</response>");
         }},
    };
    Buffer buffer = alloc(0x7fffff);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto serve = c.serve;
        FakeServer* server = start_fake_server([serve](FakeConnection* connection) {
            // Keeps the connection open while saying nothing. If it closed instead, the client
            // would notice a lost connection, which isn't the failure tested here.
            if (serve_to_sasl(connection, {"SCRAM-SHA-256"}) && serve(connection))
                fake_wait_for_close(connection);
        });
        XMPPAccount account = alloc_xmpp_account(S("alice@localhost"), S("s3cret-pw"), S("tessel"));
        XMPPConnection connection = {};
        const char* failure =
            xmpp_log_in(buffer, client_credentials, &connection, &account, 1, nullptr, nullptr, 300);
        xmpp_close_connection(&connection);
        stop_fake_server(server);
        EXPECT_STREQ(failure, "The server didn't answer in time (waiting for the SASL result)");
        // Read after xmpp_close_connection, so closing must leave this flag as it was.
        EXPECT_TRUE(connection.is_timed_out);
        dealloc_xmpp_account(account);
    }
    dealloc(buffer);
}
