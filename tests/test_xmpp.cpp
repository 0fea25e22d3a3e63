// Stanza text byte for byte, and the synchronous steps against scripted servers on socket pairs.
#include <gtest/gtest.h>

#include <gnutls/gnutls.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "base/tessel.h"
#include "test_support.h"
#include "xmpp/caps.h"
#include "xmpp/network.h"
#include "xmpp/sasl.h"
#include "xmpp/xmpp.h"

// Builds the line that the console shows for a sent request, so that tests can look for the sent
// or masked text within whatever else was logged.
static std::string request_line(const std::string& stanza)
{
    return "request: \"" + stanza + "\" (String)\n";
}

// The result points into the given string and copies nothing, so the string must outlive it and
// stay unmodified. A temporary, as in S("localhost") passed straight to a call, lives until that
// call is over. The cast is needed because String holds a plain char pointer.
static String S(const std::string& text)
{
    return String{(char*)text.data(), text.size()};
}

// ---- Stanzas written into a buffer ----------------------------------------------------------------

class Stanzas : public ::testing::Test {
protected:
    // The collector goes in first; then what is already in the console is taken and dropped, so
    // that a test which expects an empty console isn't failed by the output of an earlier one.
    void SetUp() override
    {
        install_console_collector();
        take_console();
    }
    void TearDown() override { take_console(); }
};

// The stanza's text, written into a buffer of exactly the given size; empty when it did not fit.
static std::string write(u64 id, const char* full_jid, OutgoingStanza stanza, u64 buffer_size = 65536)
{
    // The buffer has exactly the size asked for, which lets a test put the limit one byte to
    // either side of a stanza's length.
    std::vector<char> space(buffer_size);
    String text = write_stanza(Buffer{space.data(), buffer_size}, id, to_string(full_jid), stanza);
    // An empty result is how write_stanza reports that the stanza did not fit. Otherwise the text
    // has to start at the buffer's first byte, since the callers read it as a view into their own
    // buffer.
    EXPECT_TRUE(text.size == 0 || text.data == space.data()) << "written at the buffer's start";
    // The text lies in space, which goes away on return, so it is copied out here. An empty result
    // may have no data pointer, and a std::string must not be built from a null one.
    return std::string(text.data ? text.data : "", text.size);
}

// Fields that the caller doesn't set afterwards stay zero: empty strings and null pointers. The
// tests rely on this where an empty text or request id has to leave an attribute out.
static OutgoingStanza to(StanzaKind kind, const char* jid)
{
    OutgoingStanza stanza = {};
    stanza.kind = kind;
    stanza.to = to_string(jid);
    return stanza;
}

static const char ALICE[] = "alice@localhost/tessel";

// Runs a table of stanzas through write() and compares whole strings, so attribute order, quoting
// and escaping are all fixed. A deliberate change to the wire text has to be made in this table
// too.
TEST_F(Stanzas, EveryKindIsExactAndCarriesTheCallersId)
{
    // The stanza is made by a function pointer, which a lambda converts to only when it captures
    // nothing. That keeps the table static, with each stanza built when its turn comes.
    struct Case {
        const char* name;
        u64 id;
        OutgoingStanza (*make)();
        const char* stanza;
    };
    // In the subscription cases the form of the sender follows the form of the recipient. A
    // request to 'bob@localhost' leaves from 'alice@localhost', while an answer to
    // 'bob@localhost/phone' leaves from 'alice@localhost/tessel', though write() gets the same
    // full JID for both.
    static const Case cases[] = {
        {"roster", 1, [] { return OutgoingStanza{STANZA_ROSTER_GET}; },
         "<iq type='get' id='1' from='alice@localhost/tessel'><query xmlns='jabber:iq:roster'/></iq>"},
        {"subscribe, from the bare JID", 2, [] { return to(STANZA_SUBSCRIBE, "bob@localhost"); },
         "<presence type='subscribe' id='2' from='alice@localhost' to='bob@localhost'/>"},
        {"subscribed to a full JID, from the full JID", 3,
         [] { return to(STANZA_SUBSCRIBED, "bob@localhost/phone"); },
         "<presence type='subscribed' id='3' from='alice@localhost/tessel' to='bob@localhost/phone'/>"},
        {"unsubscribed", 4, [] { return to(STANZA_UNSUBSCRIBED, "eve@localhost"); },
         "<presence type='unsubscribed' id='4' from='alice@localhost' to='eve@localhost'/>"},
        {"vcard get", 5, [] { return to(STANZA_VCARD_GET, "alice@localhost"); },
         "<iq type='get' id='5' from='alice@localhost/tessel' to='alice@localhost'>"
         "<vcard xmlns='urn:ietf:params:xml:ns:vcard-4.0'/></iq>"},
        {"hostile JID escaped", 6, [] { return to(STANZA_VCARD_GET, "a'b\"c@x<y>&z"); },
         "<iq type='get' id='6' from='alice@localhost/tessel' to='a&apos;b&quot;c@x&lt;y&gt;&amp;z'>"
         "<vcard xmlns='urn:ietf:params:xml:ns:vcard-4.0'/></iq>"},
        {"vcard set, name and telephone", 7,
         [] {
             OutgoingStanza stanza = {};
             stanza.kind = STANZA_VCARD_SET;
             // The values go by position: name, role, email, telephone, URL, organization,
             // address, key. The fourth, "+1 555", therefore comes out as <tel>, and the six empty
             // ones leave no element behind.
             stanza.vcard = {(char*)"Alice A", (char*)"", (char*)"", (char*)"+1 555",
                             (char*)"", (char*)"", (char*)"", (char*)""};
             return stanza;
         },
         "<iq type='set' id='7' from='alice@localhost/tessel'><vcard xmlns='urn:ietf:params:xml:ns:vcard-4.0'>"
         "<fn><text>Alice A</text></fn>"
         "<tel><parameters><type><text>work</text></type></parameters><uri>+1 555</uri></tel></vcard></iq>"},
        {"chat message, escaped", 18446744073709551615u,
         [] {
             // The id of this case is 2^64 - 1, the largest a u64 holds. Formatted as a signed
             // number it would come out as -1, so the case holds the writer to the whole unsigned
             // range. The text has all five characters that XML escapes.
             OutgoingStanza stanza = to(STANZA_CHAT, "bob@localhost");
             stanza.text = to_string("a<b>&'\"c");
             return stanza;
         },
         "<message type='chat' id='18446744073709551615' from='alice@localhost/tessel' to='bob@localhost'>"
         "<body>a&lt;b&gt;&amp;&apos;&quot;c</body></message>"},
        // Answers echo the request's id as the reader resolved it, escaped once.
        {"iq result", 9,
         [] {
             // The caller's id, 9 here, doesn't appear in the expected text. An answer takes its
             // id from request_id, because the peer matches it with the request it sent. "ping&1"
             // comes out as 'ping&amp;1'.
             OutgoingStanza stanza = to(STANZA_IQ_RESULT, "localhost");
             stanza.request_id = to_string("ping&1");
             return stanza;
         },
         "<iq type='result' id='ping&amp;1' from='alice@localhost/tessel' to='localhost'/>"},
        {"service unavailable", 10,
         [] {
             OutgoingStanza stanza = to(STANZA_IQ_SERVICE_UNAVAILABLE, "bob@localhost/x");
             stanza.request_id = to_string("q'7");
             return stanza;
         },
         "<iq type='error' id='q&apos;7' from='alice@localhost/tessel' to='bob@localhost/x'><error "
         "type='cancel'><service-unavailable xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"},
        // The answer to a roster push goes to the account's server: no 'to' at all, not an empty one.
        {"iq result to the server", 11,
         [] {
             OutgoingStanza stanza = to(STANZA_IQ_RESULT, "");
             stanza.request_id = to_string("push1");
             return stanza;
         },
         "<iq type='result' id='push1' from='alice@localhost/tessel'/>"},
        {"roster set with a name", 12,
         [] {
             OutgoingStanza stanza = to(STANZA_ROSTER_SET, "bob@localhost");
             // A roster set uses the text field as the contact's name, inside an attribute, so the
             // quotes have to be escaped as well as the angle brackets. With an empty text, as in
             // the next case, the name attribute is left out altogether.
             stanza.text = to_string("Bob <B> & 'co'");
             return stanza;
         },
         "<iq type='set' id='12' from='alice@localhost/tessel'><query xmlns='jabber:iq:roster'>"
         "<item jid='bob@localhost' name='Bob &lt;B&gt; &amp; &apos;co&apos;'/></query></iq>"},
        {"roster set without a name", 13, [] { return to(STANZA_ROSTER_SET, "bob@localhost"); },
         "<iq type='set' id='13' from='alice@localhost/tessel'><query xmlns='jabber:iq:roster'>"
         "<item jid='bob@localhost'/></query></iq>"},
        {"roster remove", 14,
         [] {
             OutgoingStanza stanza = to(STANZA_ROSTER_REMOVE, "b'ob@localhost");
             // Text is set on purpose: a removal carries only the JID and subscription='remove',
             // so a name left over in the stanza must not reach the wire.
             stanza.text = to_string("ignored");
             return stanza;
         },
         "<iq type='set' id='14' from='alice@localhost/tessel'><query xmlns='jabber:iq:roster'>"
         "<item jid='b&apos;ob@localhost' subscription='remove'/></query></iq>"},
    };
    for (const Case& c : cases) {
        // The trace adds the case's name to a failure, which would otherwise point to the same
        // line for every row of the table.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(write(c.id, ALICE, c.make()), c.stanza);
        EXPECT_EQ(take_console(), "") << "writing sends nothing and dumps nothing";
    }
}

TEST_F(Stanzas, VCardKeepsItsWireOrderAndEscapesEveryField)
{
    char buffer[2048];
    // The struct's order and the wire order differ: role is the second field here but is written
    // third, after email. Each value has one letter of its own and most have a character to
    // escape, so two swapped fields would show in the comparison.
    VCard card = {(char*)"F&", (char*)"R<", (char*)"E>", (char*)"T'", (char*)"U\"", (char*)"O", (char*)"W", (char*)"K"};
    Buffer start = {buffer, sizeof(buffer)};
    // The append returns what is left of the buffer, and buffer_written gets the text from the
    // difference between the start and that rest. Both values are needed, so start must stay as it
    // was.
    Buffer rest = buffer_append_vcard4(start, card);
    String written = buffer_written(start, rest);
    EXPECT_EQ(std::string(written.data, written.size),
              "<vcard xmlns='urn:ietf:params:xml:ns:vcard-4.0'>"
              "<fn><text>F&amp;</text></fn>"
              "<email><parameters><type><text>work</text></type></parameters><text>E&gt;</text></email>"
              "<role><parameters><type><text>work</text></type></parameters><text>R&lt;</text></role>"
              "<tel><parameters><type><text>work</text></type></parameters><uri>T&apos;</uri></tel>"
              "<url><uri>U&quot;</uri></url>"
              "<org><parameters><type><text>work</text></type></parameters><text>O</text></org>"
              "<adr><parameters><type><text>work</text></type></parameters><street>W</street></adr>"
              "<key><text>K</text></key></vcard>");

    VCard empty = {(char*)"", (char*)"", (char*)"", (char*)"", (char*)"", (char*)"", (char*)"", (char*)""};
    // Writing begins at start again and overwrites the first card, which has been compared by now.
    // With all eight fields empty the result is a start tag and an end tag, not the void form that
    // the get requests use.
    rest = buffer_append_vcard4(start, empty);
    written = buffer_written(start, rest);
    EXPECT_EQ(std::string(written.data, written.size), "<vcard xmlns='urn:ietf:params:xml:ns:vcard-4.0'></vcard>");

    // Allocated and null fields are mixed because dealloc_vcard has to cope with both. The cards
    // above are made of string literals, which were never allocated and so must not be passed to
    // it.
    VCard owned = {alloc_cstr(STRING_LITERAL("x")), nullptr, alloc_cstr(STRING_LITERAL("y")), nullptr,
                   nullptr, nullptr, nullptr, alloc_cstr(STRING_LITERAL("z"))};
    dealloc_vcard(owned);  // the leak check sees anything left behind
}

// Makes the reply to a peer's query: to() sets the kind and the recipient, and request_id is the
// id that the reply echoes in place of the caller's own number.
static OutgoingStanza answer(StanzaKind kind, const char* to_jid, const char* request_id)
{
    OutgoingStanza stanza = to(kind, to_jid);
    stanza.request_id = to_string(request_id);
    return stanza;
}

// The text runs on to the closing query and iq tags, so the two cases that use it differ only in
// their opening part, with or without a node. The features stand in byte order, from 'http:'
// through 'jabber:' to 'urn:xmpp:time', the order in which XEP-0115 has them hashed.
#define DISCO_INFO_BODY                                                                                      \
    "<identity category='client' type='pc' name='Tessel'/>"                                                  \
    "<feature var='http://jabber.org/protocol/caps'/><feature var='http://jabber.org/protocol/disco#info'/>" \
    "<feature var='jabber:iq:version'/><feature var='urn:ietf:params:xml:ns:vcard-4.0'/>"                    \
    "<feature var='urn:x-tessel:negotiation:1'/><feature var='urn:xmpp:ping'/><feature var='urn:xmpp:time'/>" \
    "</query></iq>"

TEST_F(Stanzas, AnswersToTheStandardQueriesAreExact)
{
    struct Case {
        const char* name;
        OutgoingStanza (*make)();
        const char* stanza;
    };
    static const Case cases[] = {
        {"disco#info", [] { return answer(STANZA_DISCO_INFO_RESULT, "bob@localhost/p", "d1"); },
         "<iq type='result' id='d1' from='alice@localhost/tessel' to='bob@localhost/p'>"
         "<query xmlns='http://jabber.org/protocol/disco#info'>" DISCO_INFO_BODY},
        // The caps node#ver asked for is echoed, escaped again as received.
        {"disco#info of a node",
         [] {
             OutgoingStanza stanza = answer(STANZA_DISCO_INFO_RESULT, "bob@localhost/p", "d<2");
             // A disco#info answer uses the text field for the node. When it is empty, as in the
             // case above, the node attribute isn't written at all.
             stanza.text = to_string("https://github.com/mornix/tessel#a'b");
             return stanza;
         },
         "<iq type='result' id='d&lt;2' from='alice@localhost/tessel' to='bob@localhost/p'>"
         "<query xmlns='http://jabber.org/protocol/disco#info' node='https://github.com/mornix/tessel#a&apos;b'>"
         DISCO_INFO_BODY},
        {"version", [] { return answer(STANZA_VERSION_RESULT, "bob@localhost/p", "v1"); },
         "<iq type='result' id='v1' from='alice@localhost/tessel' to='bob@localhost/p'>"
         "<query xmlns='jabber:iq:version'><name>Tessel</name><version>@VERSION@</version></query></iq>"},
        // XEP-0202's own example: 17:58:35 UTC in a zone six hours behind.
        {"time behind UTC",
         [] {
             OutgoingStanza stanza = answer(STANZA_TIME_RESULT, "bob@localhost/p", "t1");
             // The offset is in minutes: -360 gives '-06:00'. It changes only the tzo element, and
             // the utc element stays at 17:58:35 whatever the zone.
             stanza.time = XMPPTime{1166551115, -360};
             return stanza;
         },
         "<iq type='result' id='t1' from='alice@localhost/tessel' to='bob@localhost/p'>"
         "<time xmlns='urn:xmpp:time'><tzo>-06:00</tzo><utc>2006-12-19T17:58:35Z</utc></time></iq>"},
        {"time ahead of UTC by a part of an hour, on a leap day",
         [] {
             OutgoingStanza stanza = answer(STANZA_TIME_RESULT, "bob@localhost/p", "t2");
             // 951782400 is midnight UTC at the start of 29 February 2000, which exists because
             // 2000 divides by 400, so a calendar that skips century years fails here. The 9 added
             // seconds show as 00:00:09, and 5 * 60 + 45 = 345 minutes as '+05:45'.
             stanza.time = XMPPTime{951782400 + 9, 5 * 60 + 45};
             return stanza;
         },
         "<iq type='result' id='t2' from='alice@localhost/tessel' to='bob@localhost/p'>"
         "<time xmlns='urn:xmpp:time'><tzo>+05:45</tzo><utc>2000-02-29T00:00:09Z</utc></time></iq>"},
        {"time in UTC at the epoch",
         [] {
             OutgoingStanza stanza = answer(STANZA_TIME_RESULT, "bob@localhost/p", "t3");
             // Both numbers at zero are a real time and a real offset, not a missing value: the
             // epoch is written out in full, and the offset as '+00:00'.
             stanza.time = XMPPTime{0, 0};
             return stanza;
         },
         "<iq type='result' id='t3' from='alice@localhost/tessel' to='bob@localhost/p'>"
         "<time xmlns='urn:xmpp:time'><tzo>+00:00</tzo><utc>1970-01-01T00:00:00Z</utc></time></iq>"},
        {"item not found", [] { return answer(STANZA_IQ_ITEM_NOT_FOUND, "bob@localhost/p", "d3"); },
         "<iq type='error' id='d3' from='alice@localhost/tessel' to='bob@localhost/p'><error type='cancel'>"
         "<item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"},
    };
    // The project's version, as CMakeLists.txt names it.
    const char* source_dir = getenv("TESSEL_SOURCE_DIR");
    // The comparison with the build file needs the source folder from the environment. Without
    // that variable it is skipped, and the stanza cases below still run.
    if (source_dir) {
        std::ifstream file(std::string(source_dir) + "/CMakeLists.txt");
        std::string cmake((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        u64 at = cmake.find("project(tessel VERSION ");
        // This has to stop the test: adding the prefix length to npos would wrap round to a small
        // number, and the text cut out there would be compared as if it were a version.
        ASSERT_NE(at, std::string::npos);
        at += strlen("project(tessel VERSION ");
        // The version is what stands between the prefix and the next space, so "project(tessel
        // VERSION 1.2 LANGUAGES" would give "1.2". The line in the build file has to keep a space
        // after the number.
        EXPECT_EQ(cmake.substr(at, cmake.find(' ', at) - at), TESSEL_SOFTWARE_VERSION);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string expected = c.stanza;
        u64 at = expected.find("@VERSION@");
        // Only the version answer has the mark @VERSION@, which is 9 characters long. The constant
        // goes in its place, so that a new release needs no change in the table.
        if (at != std::string::npos) expected.replace(at, 9, TESSEL_SOFTWARE_VERSION);
        // The id 40 appears in none of the expected texts, as these answers carry the id of the
        // request. If it showed up, the writer would have used the wrong one.
        EXPECT_EQ(write(40, ALICE, c.make()), expected);
    }
}

// The offset a time answer names is the local zone's at that moment.
TEST(XmppTime, TheOffsetIsTheLocalZones)
{
    struct Zone {
        const char* tz;
        s32 tzo_minutes;
    };
    // A POSIX TZ string counts the hours to add to reach UTC, so its sign is the opposite of the
    // XMPP offset. "EST+5" lies behind UTC and gives -300, while "NPT-05:45" lies ahead and gives
    // 5 * 60 + 45 = 345.
    static const Zone zones[] = {{"UTC0", 0}, {"NPT-05:45", 345}, {"EST+5", -300}};
    const char* saved = getenv("TZ");
    // The value is copied because setenv in the loop may invalidate the pointer that getenv
    // returned. After this line saved only tells whether the variable was set at all.
    std::string kept = saved ? saved : "";
    for (const Zone& zone : zones) {
        SCOPED_TRACE(zone.tz);
        setenv("TZ", zone.tz, 1);
        // The C library takes its zone from TZ when tzset is called, so the new value has to be
        // applied before the offset is read.
        tzset();
        // The clock may tick between two calls, so the time isn't compared with a single value but
        // has to lie between one reading taken before it and one taken after.
        s64 before = get_posix_time();
        XMPPTime now = get_xmpp_time_now();
        EXPECT_EQ(now.tzo_minutes, zone.tzo_minutes);
        EXPECT_GE(now.utc_seconds, before);
        EXPECT_LE(now.utc_seconds, get_posix_time());
    }
    // Set and unset are restored separately, as an empty TZ is not the same as none: it would
    // select UTC instead of the system's zone. The tzset after this applies the old zone again for
    // the tests that follow in this process.
    if (saved) setenv("TZ", kept.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

TEST_F(Stanzas, ProfileFormsAreExact)
{
    // The values go by position, as in the other cards: name, role, email, telephone, URL,
    // organization, address, key. The two that need escaping, the first and the last, check both
    // ends of each form.
    VCard card = {(char*)"A&B", (char*)"Lead", (char*)"a@x", (char*)"+1 5", (char*)"https://x", (char*)"Org",
                  (char*)"1 Road", (char*)"K<"};
    struct Case {
        const char* name;
        StanzaKind kind;
        const char* stanza;
    };
    const Case cases[] = {
        // XEP-0292: the urn:xmpp:vcard4 node, its one item 'current'.
        {"PEP get", STANZA_VCARD_PEP_GET,
         "<iq type='get' id='50' from='alice@localhost/tessel' to='bob@localhost'>"
         "<pubsub xmlns='http://jabber.org/protocol/pubsub'><items node='urn:xmpp:vcard4' max_items='1'/>"
         "</pubsub></iq>"},
        {"PEP publish", STANZA_VCARD_PEP_SET,
         "<iq type='set' id='50' from='alice@localhost/tessel'><pubsub xmlns='http://jabber.org/protocol/pubsub'>"
         "<publish node='urn:xmpp:vcard4'><item id='current'><vcard xmlns='urn:ietf:params:xml:ns:vcard-4.0'>"
         "<fn><text>A&amp;B</text></fn>"
         "<email><parameters><type><text>work</text></type></parameters><text>a@x</text></email>"
         "<role><parameters><type><text>work</text></type></parameters><text>Lead</text></role>"
         "<tel><parameters><type><text>work</text></type></parameters><uri>+1 5</uri></tel>"
         "<url><uri>https://x</uri></url>"
         "<org><parameters><type><text>work</text></type></parameters><text>Org</text></org>"
         "<adr><parameters><type><text>work</text></type></parameters><street>1 Road</street></adr>"
         "<key><text>K&lt;</text></key></vcard></item></publish></pubsub></iq>"},
        // XEP-0054: the same eight fields.
        {"vcard-temp get", STANZA_VCARD_TEMP_GET,
         "<iq type='get' id='50' from='alice@localhost/tessel' to='bob@localhost'><vCard xmlns='vcard-temp'/></iq>"},
        {"vcard-temp set", STANZA_VCARD_TEMP_SET,
         "<iq type='set' id='50' from='alice@localhost/tessel'><vCard xmlns='vcard-temp'><FN>A&amp;B</FN>"
         "<ADR><WORK/><STREET>1 Road</STREET></ADR><TEL><WORK/><VOICE/><NUMBER>+1 5</NUMBER></TEL>"
         "<EMAIL><WORK/><INTERNET/><USERID>a@x</USERID></EMAIL><ROLE>Lead</ROLE><ORG><ORGNAME>Org</ORGNAME></ORG>"
         "<URL>https://x</URL><KEY><CRED>K&lt;</CRED></KEY></vCard></iq>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every form gets the same recipient and the same card, and uses what it needs. The get
        // requests name bob and ignore the card, while the set requests carry the card and leave
        // 'to' out, since they are for the sender's own account.
        OutgoingStanza stanza = to(c.kind, "bob@localhost");
        stanza.vcard = card;
        EXPECT_EQ(write(50, ALICE, stanza), c.stanza);
    }
    // An empty field is left out in every form.
    OutgoingStanza only_name = {};
    only_name.kind = STANZA_VCARD_TEMP_SET;
    // The second field is an empty string and the third a null pointer, and the five not named are
    // null too. Both ways of having no value must leave the element out, so that only FN remains.
    only_name.vcard = VCard{(char*)"N", (char*)"", nullptr};
    EXPECT_EQ(write(51, ALICE, only_name),
              "<iq type='set' id='51' from='alice@localhost/tessel'><vCard xmlns='vcard-temp'><FN>N</FN></vCard></iq>");

    // The forms in the order they are tried, and what makes the next one go out.
    EXPECT_EQ(get_vcard_get_kind(VCARD_FORM_PEP), STANZA_VCARD_PEP_GET);
    EXPECT_EQ(get_vcard_get_kind(VCARD_FORM_IQ), STANZA_VCARD_GET);
    EXPECT_EQ(get_vcard_set_kind(VCARD_FORM_TEMP), STANZA_VCARD_TEMP_SET);
    struct Fallback {
        VCardForm form;
        const char* condition;
        VCardForm next;
    };
    // The chain goes from PEP to the vcard4 iq to vcard-temp and then ends. The next form is tried
    // after an error saying that the service isn't supported. An error about the item or the
    // permission means that the form works, and a missing condition is no reason to go on either.
    static const Fallback fallbacks[] = {
        {VCARD_FORM_PEP, "service-unavailable", VCARD_FORM_IQ},
        {VCARD_FORM_PEP, "feature-not-implemented", VCARD_FORM_IQ},
        {VCARD_FORM_IQ, "service-unavailable", VCARD_FORM_TEMP},
        {VCARD_FORM_TEMP, "service-unavailable", VCARD_FORM_NONE},
        // The form is there and said no: nothing to try next.
        {VCARD_FORM_PEP, "item-not-found", VCARD_FORM_NONE},
        {VCARD_FORM_PEP, "forbidden", VCARD_FORM_NONE},
        {VCARD_FORM_IQ, "", VCARD_FORM_NONE},
    };
    for (const Fallback& f : fallbacks) {
        SCOPED_TRACE(std::string(get_vcard_form_name(f.form)) + " " + f.condition);
        EXPECT_EQ(get_vcard_fallback(f.form, to_string(f.condition)), f.next);
    }
}

// The negotiation fixture: alice opened a procedure with bob; bob initiated the clause.
struct Negotiation {
    Procedure procedure = {};
    Clause clause = {};
    ClauseRevision revision = {};
    ClauseMessage message = {};
    ClauseRevisionDecision decision = {};
    Negotiation()
    {
        // The parties and times in this fixture are what the identifiers on the wire are made of:
        // party, colon, time. The procedure becomes 'alice@localhost:1700000000' and the clause
        // 'bob@localhost:1700000100'. The times differ, so a mixed-up identifier is noticed.
        procedure.initiator = STRING_LITERAL("alice@localhost");
        procedure.contractor = STRING_LITERAL("bob@localhost");
        procedure.time = 1700000000;
        // The title has an angle bracket, an ampersand and single quotes, and it appears in the
        // readable body as well as in the element, so escaping is checked in both places.
        procedure.title = STRING_LITERAL("Lease <2024> & 'terms'");
        clause.initiator = STRING_LITERAL("bob@localhost");
        clause.time = 1700000100;
        clause.position = 2;
        revision.author = STRING_LITERAL("bob@localhost");
        revision.time = 1700000200;
        revision.text = STRING_LITERAL("Rent is \"due\" < 5th");
        // Just the local part, unlike the other authors here. The expected texts show that the
        // writer goes by the sender's JID: the same message sent as bob carries 'bob:1700000300'
        // and author='bob@localhost'.
        message.author = STRING_LITERAL("alice");
        message.time = 1700000300;
        message.text = STRING_LITERAL("ok & fine");
        decision.author = STRING_LITERAL("alice@localhost");
        decision.time = 1700000400;
        decision.status = DECISION_DISAGREE;
    }
    // Sets all the pointers whatever the kind, and the writer uses those that the kind needs. They
    // point into this object, so it must outlive the stanza, and a change to one of its fields
    // after make() still shows when the stanza is written.
    OutgoingStanza make(StanzaKind kind)
    {
        OutgoingStanza stanza = {};
        stanza.kind = kind;
        stanza.procedure = &procedure;
        stanza.clause = &clause;
        stanza.revision = &revision;
        stanza.message = &message;
        stanza.decision = &decision;
        return stanza;
    }
};

// Each element: a readable body first (its fallback), the element in the project's namespace, the
// fallback marker and the store hint.
TEST_F(Stanzas, NegotiationElementsAreExactAndAddressTheOtherParty)
{
    Negotiation n;
    Clause own_clause = n.clause;
    // A copy of bob's clause with alice as its initiator. It turns the direction of the clause
    // stanza round, and it changes the clause identifier as well, to 'alice@localhost:1700000100'.
    own_clause.initiator = STRING_LITERAL("alice@localhost");
    // Begins with the quote that closes the id attribute, so a case puts its number right before
    // it. Sender and recipient are set together, in one string for each direction.
    const std::string to_bob = "' from='alice@localhost/tessel' to='bob@localhost'><body>[Tessel] ";
    const std::string to_alice = "' from='bob@localhost/tessel' to='alice@localhost'><body>[Tessel] ";
    const std::string title = "Lease &lt;2024&gt; &amp; &apos;terms&apos;";
    const std::string procedure_clause = " procedure='alice@localhost:1700000000' clause='bob@localhost:1700000100'";
    const std::string ns = " xmlns='urn:x-tessel:negotiation:1'";
    const std::string tail =
        "<fallback xmlns='urn:xmpp:fallback:0' for='urn:x-tessel:negotiation:1'/><store xmlns='urn:xmpp:hints'/>"
        "</message>";
    struct Case {
        const char* name;
        u64 id;
        const char* full_jid;
        OutgoingStanza stanza;
        std::string expected;
    };
    OutgoingStanza alice_clause = n.make(STANZA_CLAUSE);
    // The stanza keeps a pointer to own_clause, not a copy. The same goes for agree further down,
    // so both have to stay in scope until the loop has written the cases.
    alice_clause.clause = &own_clause;
    OutgoingStanza agreement = n.make(STANZA_CLAUSE_DECISION);
    ClauseRevisionDecision agree = n.decision;
    // The decision is copied before its status is changed. Changing n.decision itself would also
    // turn the disagreement case into an agreement, since its stanza points to that object.
    agree.status = DECISION_AGREE;
    agreement.decision = &agree;
    const Case cases[] = {
        {"procedure, to its contractor", 2, "alice@localhost/tessel", n.make(STANZA_PROCEDURE),
         "<message type='chat' id='2' from='alice@localhost/tessel' to='bob@localhost'>"
         "<body>[Tessel] alice@localhost invites you to negotiate \"Lease &lt;2024&gt; &amp; &apos;terms&apos;\"."
         "</body><x-procedure xmlns='urn:x-tessel:negotiation:1' procedure='alice@localhost:1700000000'>"
         "Lease &lt;2024&gt; &amp; &apos;terms&apos;</x-procedure>"
         "<fallback xmlns='urn:xmpp:fallback:0' for='urn:x-tessel:negotiation:1'/><store xmlns='urn:xmpp:hints'/>"
         "</message>"},
        // bob initiated the clause and wrote the revision: they go to the other party of their author.
        {"clause of bob's, with its position", 3, "bob@localhost/tessel", n.make(STANZA_CLAUSE),
         "<message type='chat' id='3" + to_alice + "bob@localhost adds clause 2 to \"" + title + "\".</body>" +
             "<x-clause" + ns + procedure_clause + " position='2'></x-clause>" + tail},
        {"revision of bob's", 4, "bob@localhost/tessel", n.make(STANZA_CLAUSE_REVISION),
         "<message type='chat' id='4" + to_alice + "bob@localhost proposes clause 2 of \"" + title +
             "\": Rent is &quot;due&quot; &lt; 5th</body><x-revision" + ns + procedure_clause +
             " revision='bob@localhost:1700000200'>Rent is &quot;due&quot; &lt; 5th</x-revision>" + tail},
        {"clause of alice's, to the contractor", 5, "alice@localhost/tessel", alice_clause,
         "<message type='chat' id='5" + to_bob + "alice@localhost adds clause 2 to \"" + title + "\".</body>" +
             "<x-clause" + ns + " procedure='alice@localhost:1700000000' clause='alice@localhost:1700000100' "
             "position='2'></x-clause>" + tail},
        // Messages and decisions go to the other party of the sender.
        // The id keeps the local part, which a first-version peer reads; 'author' names the bare JID.
        {"clause message from alice", 1, "alice@localhost/tessel", n.make(STANZA_CLAUSE_MESSAGE),
         "<message type='chat' id='1" + to_bob + "alice@localhost on clause 2 of \"" + title +
             "\": ok &amp; fine</body><x-clause-message" + ns + procedure_clause +
             " message='alice:1700000300' author='alice@localhost'>ok &amp; fine</x-clause-message>" + tail},
        {"clause message from bob, the contractor", 7, "bob@localhost/tessel", n.make(STANZA_CLAUSE_MESSAGE),
         "<message type='chat' id='7" + to_alice + "bob@localhost on clause 2 of \"" + title +
             "\": ok &amp; fine</body><x-clause-message" + ns + procedure_clause +
             " message='bob:1700000300' author='bob@localhost'>ok &amp; fine</x-clause-message>" + tail},
        {"disagreement from alice", 1, "alice@localhost/tessel", n.make(STANZA_CLAUSE_DECISION),
         "<message type='chat' id='1" + to_bob + "alice@localhost disagrees with bob@localhost's revision of clause 2 of \"" +
             title + "\".</body><x-clause-decision" + ns + procedure_clause +
             " revision='bob@localhost:1700000200' decision='alice@localhost:1700000400'>"
             "DISAGREE</x-clause-decision>" + tail},
        {"agreement from alice", 8, "alice@localhost/tessel", agreement,
         "<message type='chat' id='8" + to_bob + "alice@localhost agrees to bob@localhost's revision of clause 2 of \"" +
             title + "\".</body><x-clause-decision" + ns + procedure_clause +
             " revision='bob@localhost:1700000200' decision='alice@localhost:1700000400'>"
             "AGREE</x-clause-decision>" + tail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(write(c.id, c.full_jid, c.stanza), c.expected);
    }
    EXPECT_EQ(take_console(), "");
}

// The body repeats at most 1 KiB of a step's text, cut where a character begins, and marks the cut;
// a title named beside the text gets 128 bytes. The element always carries the whole text.
TEST_F(Stanzas, TheReadableBodyHoldsAnExcerptCutOnACharacterBoundary)
{
    // Both max and expected count bytes, not characters. The first is the room offered and the
    // second what a cut on a character boundary leaves of it.
    struct Cut {
        const char* name;
        std::string text;
        u64 max;
        u64 expected;
    };
    const std::string a1023(1023, 'a');
    // With 1023 letters before it, a two-byte character takes bytes 1023 and 1024, counted from
    // zero. A cut at 1024 would split it, so the excerpt ends at 1023. After 1022 letters the same
    // character ends exactly at the limit and is kept. A run of continuation bytes has no
    // beginning to go back to, so there the limit stands.
    const Cut cuts[] = {
        {"shorter", "abc", 1024, 3},
        {"exactly the size", std::string(1024, 'a'), 1024, 1024},
        {"one ASCII byte over", std::string(1025, 'a'), 1024, 1024},
        {"a two-byte character across the cut", a1023 + "\xc3\xa9" + "z", 1024, 1023},
        {"a two-byte character ending at the cut", std::string(1022, 'a') + "\xc3\xa9" + "z", 1024, 1024},
        {"a three-byte character across the cut", std::string(1022, 'a') + "\xe2\x9c\x93" + "z", 1024, 1022},
        {"a four-byte character across the cut", a1023 + "\xf0\x9f\x98\x80", 1024, 1023},
        {"a four-byte character, its last byte over", std::string(1021, 'a') + "\xf0\x9f\x98\x80", 1024, 1021},
        {"continuation bytes alone (not UTF-8): cut where asked", std::string(2000, '\x80'), 1024, 1024},
        {"empty", "", 1024, 0},
    };
    for (const Cut& c : cuts) {
        SCOPED_TRACE(c.name);
        String excerpt = cut_utf8_excerpt(S(c.text), c.max);
        // The excerpt is a view of the start of the input, not a copy, so it is valid only as long
        // as the text it was cut from.
        EXPECT_EQ(excerpt.data, c.text.data());
        EXPECT_EQ(excerpt.size, c.expected);
    }

    Negotiation n;
    n.clause.position = 3;
    // The two-byte character lies across the limit of 1024, so the excerpt has to end after the
    // 1023 letters. The ampersands behind it grow to five bytes each, which makes a second copy of
    // the text impossible to overlook.
    const std::string text = a1023 + "\xc3\xa9" + std::string(300 * 1024, '&');
    n.revision.text = S(text);
    // The title's limit is 128 bytes, and its two-byte character takes bytes 127 and 128, counted
    // from zero. The excerpt therefore stops after the 127 letters, and the ellipsis takes the
    // place of the rest.
    const std::string long_title = std::string(127, 'T') + "\xc3\xa9" + "rest of the title";
    n.procedure.title = S(long_title);
    // The default buffer is far too small here: 300 * 1024 ampersands at five bytes each make
    // 1,536,000 bytes. The 2 MiB given leave room for that and for the rest of the stanza.
    const std::string stanza = write(4, "bob@localhost/tessel", n.make(STANZA_CLAUSE_REVISION), 1 << 21);
    const std::string body = "<body>[Tessel] bob@localhost proposes clause 3 of \"" + std::string(127, 'T') +
                             "\xe2\x80\xa6\": " + a1023 + "\xe2\x80\xa6</body>";
    EXPECT_NE(stanza.find(body), std::string::npos) << stanza.substr(0, 1500);
    std::string escaped_text = a1023 + "\xc3\xa9";
    for (int i = 0; i < 300 * 1024; i++) escaped_text += "&amp;";
    EXPECT_NE(stanza.find(">" + escaped_text + "</x-revision>"), std::string::npos) << "the element keeps every byte";
    // The 1600 bytes cover the envelope, the excerpt of about 1 KiB and the shortened title.
    // Repeating the whole text in the body would exceed them by more than a megabyte.
    EXPECT_LT(stanza.size(), escaped_text.size() + 1600) << "the body adds a little, never the text again";

    // The procedure's own title is the step's text: up to 1 KiB of it.
    const std::string title(2000, 'x');
    n.procedure.title = S(title);
    const std::string procedure = write(2, ALICE, n.make(STANZA_PROCEDURE));
    EXPECT_NE(procedure.find("<body>[Tessel] alice@localhost invites you to negotiate \"" + std::string(1024, 'x') +
                             "\xe2\x80\xa6\".</body>"),
              std::string::npos)
        << procedure;
}

TEST_F(Stanzas, AStanzaTooLargeForItsBufferIsNotWritten)
{
    OutgoingStanza chat = to(STANZA_CHAT, "bob@localhost");
    chat.text = to_string("hello");
    // Written with ample room first, so that the limits below come from the stanza's real length
    // and needn't be changed when its format does.
    const std::string whole = write(1, ALICE, chat);
    // It fits when at least one byte of the buffer is left over.
    EXPECT_EQ(write(1, ALICE, chat, whole.size() + 1), whole);
    take_console();
    // A buffer of exactly the stanza's length counts as too small. The result is empty rather than
    // cut short, because a part of a stanza would break the XML stream for everything after it.
    EXPECT_EQ(write(1, ALICE, chat, whole.size()), "");
    EXPECT_NE(take_console().find("Warning: Stanza too large to send"), std::string::npos);

    // The text alone is as large as the buffer, so no envelope, however short, could make it fit.
    // The size named in the warning is that of the buffer.
    const u64 size = 65536;
    std::string text(size, 'a');
    chat.text = S(text);
    EXPECT_EQ(write(1, ALICE, chat, size), "");
    std::string console = take_console();
    EXPECT_NE(console.find("Warning: Stanza too large to send (65536 bytes or more), not sent.\n"), std::string::npos)
        << console;

    Negotiation n;
    // Leaves 200 bytes for everything else, which is less than the excerpt of up to 1 KiB that the
    // readable body takes from this text, even before any tags are counted.
    std::string long_text(size - 200, 'b');
    n.message.text = S(long_text);  // fits as text, not with its envelope
    EXPECT_EQ(write(1, ALICE, n.make(STANZA_CLAUSE_MESSAGE), size), "");
    EXPECT_NE(take_console().find("Warning: Stanza too large to send"), std::string::npos);
    EXPECT_EQ(write(1, ALICE, n.make(STANZA_PROCEDURE), 100), "");
    EXPECT_NE(take_console().find("Warning: Stanza too large to send"), std::string::npos);
}

// ---- Scripted servers on socket pairs ------------------------------------------------------------

// Waits until the peer has read everything written to it, so that the next write is a read of its own.
static void wait_until_read(int reader)
{
    // FIONREAD gives the number of bytes that still wait at the reading end. Up to 5000 rounds of
    // a millisecond make a limit of about five seconds, after which the script goes on rather than
    // hang. If the query itself fails, pending stays 0 and the wait ends at once.
    for (int i = 0; i < 5000; i++) {
        int pending = 0;
        ioctl(reader, FIONREAD, &pending);
        if (pending == 0) return;
        usleep(1000);
    }
}

// What the server thread and the test share. The client's descriptor is there only so that the
// thread can watch its queue, and received must not be read until the thread has been joined.
struct PlainScript {
    int server;
    int client;
    std::vector<std::string> pieces;  // written one read at a time
    std::string received;
};

// Plays the server for a single exchange: one read for the request, then the pieces, then the end
// of the stream. The client has to send first, as the read blocks until something arrives or the
// other end closes.
static void* run_plain_script(void* argument)
{
    PlainScript* script = (PlainScript*)argument;
    char block[4096];
    ssize_t count = read(script->server, block, sizeof(block));
    if (count > 0) script->received.assign(block, (size_t)count);
    for (const std::string& piece : script->pieces) {
        // MSG_NOSIGNAL turns a write to a closed client into an error that ends the loop. Without
        // it SIGPIPE would kill the whole test program.
        if (send(script->server, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) break;
        wait_until_read(script->client);
    }
    // Closes only the sending direction, so a client that wants more sees the end of the stream
    // instead of waiting forever. The descriptor itself is closed by the test after the join.
    shutdown(script->server, SHUT_WR);
    return nullptr;
}

// The stream element stays open, as it does for the life of a connection. The XML declaration in
// front takes 21 characters, and the case without a declaration cuts exactly that many, so the two
// have to change together.
static const char SERVER_HEADER[] =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' "
    "id='s1' from='localhost' version='1.0'>";
static const char TLS_FEATURES[] =
    "<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'><required/></starttls></stream:features>";

// Runs one plain step against a script; returns its result and leaves the bytes it sent in *sent.
static int run_plain_step(int (*step)(SocketDescriptor, Buffer), std::vector<std::string> pieces,
                          std::string* sent)
{
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    PlainScript script = {pair[0], pair[1], pieces, {}};
    pthread_t thread;
    pthread_create(&thread, nullptr, run_plain_script, &script);
    Buffer buffer = alloc(65536);
    int result = step(pair[1], buffer);
    // The join comes before the sockets are closed and before script is read: the thread uses both
    // descriptors, and it writes into a local variable of this function.
    pthread_join(thread, nullptr);
    dealloc(buffer);
    close(pair[0]);
    close(pair[1]);
    *sent = script.received;
    return result;
}

// Fixes the host name, so that the call has the two parameters that run_plain_step expects of a
// step.
static int begin_localhost(SocketDescriptor socket, Buffer buffer)
{
    return xmpp_begin_unencypted_stream(socket, buffer, STRING_LITERAL("localhost"));
}

TEST_F(Stanzas, UnencryptedStartSendsTheHeaderAndChecksTheFeatures)
{
    const std::string header = std::string("<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
                                           "xmlns:stream='http://etherx.jabber.org/streams' to='localhost' version='1.0'>");
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        int result;
        const char* warning;
    };
    // A null warning means that the console isn't searched for one, not that it has to be free of
    // them. In the case that closes at once, the thread still reads the header before it ends the
    // stream, so the check of what was sent holds there too.
    const Case cases[] = {
        {"header and features in one read", {std::string(SERVER_HEADER) + TLS_FEATURES}, 0, nullptr},
        {"features split across reads",
         {SERVER_HEADER, "<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'>",
          "<required/></starttls></stream:features>"},
         0, nullptr},
        // The XML declaration is optional.
        {"no declaration", {std::string(SERVER_HEADER).substr(21) + TLS_FEATURES}, 0, nullptr},
        // The streams namespace under another prefix, and the TLS feature under a prefix of its own.
        {"another prefix",
         {"<?xml version='1.0'?><s:stream xmlns='jabber:client' xmlns:s='http://etherx.jabber.org/streams' "
          "id='s1' from='localhost' version='1.0'><s:features><t:starttls "
          "xmlns:t='urn:ietf:params:xml:ns:xmpp-tls'><t:required/></t:starttls></s:features>"},
         0, nullptr},
        // The prefixed name alone is not the stream: its namespace is what counts.
        {"stream prefix in another namespace",
         {"<stream:stream xmlns='jabber:client' xmlns:stream='urn:example:not-streams' version='1.0'>"
          "<stream:features/>"},
         -1, "Warning: No XMPP <stream:stream> found.\n"},
        {"unbound prefix",
         {"<stream:stream xmlns='jabber:client' version='1.0'><stream:features/>"},
         -1, "Warning: Not well-formed XML at byte"},
        {"no features", {std::string(SERVER_HEADER) + "<message/>"}, -1, "Warning: Stream doesn't have <stream:features>.\n"},
        {"no starttls",
         {std::string(SERVER_HEADER) + "<stream:features><mechanisms/></stream:features>"},
         -1, "Warning: Stream features doesn't have <starttls>.\n"},
        {"closed at once", {}, -1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops what the case before has logged, as its warning could otherwise satisfy the search
        // in this one.
        take_console();
        std::string sent;
        EXPECT_EQ(run_plain_step(begin_localhost, c.pieces, &sent), c.result);
        EXPECT_EQ(sent, header);
        std::string console = take_console();
        EXPECT_NE(console.find(request_line(header)), std::string::npos) << console;
        if (c.warning) {
            EXPECT_NE(console.find(c.warning), std::string::npos) << console;
        }
    }
}

TEST_F(Stanzas, StarttlsNeedsAVoidProceedAlone)
{
    struct Case {
        std::vector<std::string> pieces;
        int result;
    };
    // Once the server agrees, the next bytes belong to the TLS handshake. The reply is therefore
    // accepted only as the single void element: a start tag and an end tag in two reads are
    // refused although they mean the same in XML, and so is anything that follows the element.
    const Case cases[] = {
        {{"<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"}, 0},
        {{"<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'>", "</proceed>"}, -1},
        {{"<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/><message/>"}, -1},
        {{"<failure xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"}, -1},
        {{}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pieces.empty() ? std::string("(closed)") : c.pieces[0]);
        std::string sent;
        // A lambda without captures converts to the plain function pointer that run_plain_step
        // takes.
        EXPECT_EQ(run_plain_step([](SocketDescriptor socket, Buffer buffer) { return xmpp_request_starttls(socket, buffer); },
                                 c.pieces, &sent),
                  c.result);
        EXPECT_EQ(sent, "<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
    }
}

TEST(TlsGlobal, AnUnreadableCaFileIsAWarning)
{
    install_console_collector();
    take_console();
    // The variable is set just for the one call that reads it and removed right after, so that
    // later tests don't look for a file that isn't there.
    setenv("TESSEL_CA_FILE", "/nonexistent/ca.pem", 1);
    gnutls_certificate_credentials_t credentials = init_tls_global();
    unsetenv("TESSEL_CA_FILE");
    // The credentials are returned although the file can't be read, so the failure costs only
    // those trust anchors. They still have to be released by the caller.
    EXPECT_NE(credentials, nullptr);
    deinit_tls_global(credentials);
    std::string console = take_console();
    EXPECT_NE(console.find("GnuTLS init...\ntls_certs_count: "), std::string::npos) << console;
    EXPECT_NE(console.find("Warning: Can't read trust anchors from TESSEL_CA_FILE '/nonexistent/ca.pem': "),
              std::string::npos) << console;
}

TEST(Sasl, PlainMessageAndBase64)
{
    char block[64];
    String plain = get_plain_auth(Buffer{block, sizeof(block)}, STRING_LITERAL("alice"), STRING_LITERAL("pw!"));
    // PLAIN is an empty authorization identity, a zero byte, the user name, a zero byte and the
    // password: 1 + 5 + 1 + 3 = 10 bytes. The length is given explicitly in the comparison below,
    // because a string made from the literal alone would end at its first zero byte.
    ASSERT_EQ(plain.size, 10u);
    EXPECT_EQ(std::string(plain.data, plain.size), std::string("\0alice\0pw!", 10));
    char out[64];
    String base64 = get_base64_string(Buffer{out, sizeof(out)}, plain);
    // Ten bytes make three groups of three and one byte over, so the result has 16 characters and
    // ends in two padding signs.
    EXPECT_EQ(std::string(base64.data, base64.size), "AGFsaWNlAHB3IQ==");
}

// ---- A scripted TLS server on a socket pair --------------------------------------------------------

static std::string cert_dir;
// Made once for the whole suite and shared by its tests. The server threads use server_credentials
// too, so the credentials may be freed only after the last thread has been joined.
static gnutls_certificate_credentials_t client_credentials;
static gnutls_certificate_credentials_t server_credentials;

class TlsSteps : public ::testing::Test {
protected:
    // Making keys and certificates takes a while, so it is done once for the suite. The script
    // writes a CA and a server certificate into a new folder; the client trusts that CA and
    // nothing else, which makes the handshakes independent of the system's certificates.
    static void SetUpTestSuite()
    {
        gnutls_global_init();
        // mkdtemp replaces the six X in place, so this has to be a writable array and not a
        // pointer to a literal.
        char dir[] = "/tmp/tessel-test-xmpp.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        cert_dir = dir;
        const char* source = getenv("TESSEL_SOURCE_DIR");
        std::string command = std::string(source ? source : ".") + "/tests/prosody/make_certs.sh " + cert_dir;
        ASSERT_EQ(system(command.c_str()), 0);
        gnutls_certificate_allocate_credentials(&client_credentials);
        // This call returns the number of certificates it has loaded, so success is 1, for the
        // single CA in the file. The key file call further down returns 0 on success.
        ASSERT_EQ(gnutls_certificate_set_x509_trust_file(client_credentials, (cert_dir + "/ca.pem").c_str(),
                                                         GNUTLS_X509_FMT_PEM), 1);
        gnutls_certificate_allocate_credentials(&server_credentials);
        ASSERT_EQ(gnutls_certificate_set_x509_key_file(server_credentials, (cert_dir + "/server.pem").c_str(),
                                                       (cert_dir + "/server.key").c_str(), GNUTLS_X509_FMT_PEM), 0);
    }
    static void TearDownTestSuite()
    {
        gnutls_certificate_free_credentials(client_credentials);
        gnutls_certificate_free_credentials(server_credentials);
        std::string command = "rm -rf " + cert_dir;
        if (system(command.c_str()) != 0) fprintf(stderr, "could not remove %s\n", cert_dir.c_str());
        // Comes last, after the credentials have been freed, as the library must not be used once
        // it has been shut down.
        gnutls_global_deinit();
    }
    void SetUp() override
    {
        install_console_collector();
        take_console();
    }
};

// The plan and the record of one connection. With expect_bytes at 0 the server replies right after
// the handshake; with 1 it replies to the first record that arrives, whatever its length. The
// received fields belong to the thread until it has been joined.
struct TlsScript {
    int socket;
    std::vector<std::string> records;  // the reply, one TLS record each
    std::string received;              // everything the client sent
    std::vector<size_t> record_sizes;  // the size of each record received
    size_t expect_bytes;               // read until this much came, then reply
};

// The server's side of a test: handshake, read until enough has come, send the replies, close. It
// checks nothing itself; what it received is judged by the test after the join.
static void* run_tls_script(void* argument)
{
    TlsScript* script = (TlsScript*)argument;
    gnutls_session_t session;
    // GNUTLS_NO_SIGNAL keeps a write to a client that has gone away from raising SIGPIPE, which
    // would end the test program.
    gnutls_init(&session, GNUTLS_SERVER | GNUTLS_NO_SIGNAL);
    gnutls_set_default_priority(session);
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, server_credentials);
    gnutls_transport_set_int(session, script->socket);
    int result;
    // A negative result isn't always the end: GnuTLS also returns non-fatal codes, such as for an
    // interrupted call, after which the handshake has to be called again.
    do result = gnutls_handshake(session);
    while (result < 0 && !gnutls_error_is_fatal(result));
    if (result < 0) {
        gnutls_deinit(session);
        // The client may still be waiting for the next handshake message, and shutting the socket
        // down in both directions lets it fail instead. The descriptor stays open, because
        // finish() closes it.
        shutdown(script->socket, SHUT_RDWR);
        return nullptr;
    }
    // One receive returns data from at most one TLS record, and a record holds at most 16 KiB.
    // With 128 KiB of room none is split, so each entry in record_sizes is the size of a whole
    // record.
    std::vector<char> block(1 << 17);
    while (script->received.size() < script->expect_bytes) {
        ssize_t count = gnutls_record_recv(session, block.data(), block.size());
        // Zero is an orderly close by the client and a negative value an error. Either one ends
        // the wait, so a client that sends less than expected can't block the thread after
        // finish() has shut the socket down.
        if (count <= 0) break;
        script->record_sizes.push_back((size_t)count);
        script->received.append(block.data(), (size_t)count);
    }
    // Every string goes out by a call of its own, which gives it a record of its own. That is how
    // the tests split an element between two receives of the client.
    for (const std::string& record : script->records) gnutls_record_send(session, record.data(), record.size());
    // Announces the close without waiting for the client's answer, so the thread can end while the
    // client still reads. The client sees this as an orderly end of the data.
    gnutls_bye(session, GNUTLS_SHUT_WR);
    gnutls_deinit(session);
    return nullptr;
}

// A client session to a scripted server on a socket pair.
struct TlsPair {
    int pair[2];
    TlsScript script;
    pthread_t thread;
    gnutls_session_t session = nullptr;
    char* hostname = nullptr;

    // Starts the server at once, so every object needs its finish(), or the same steps done by
    // hand, before it goes out of scope. The thread holds a pointer to script, so the object must
    // not be moved or copied, and script has to be filled in before the thread starts.
    TlsPair(size_t expect_bytes, std::vector<std::string> records)
    {
        socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
        script = {pair[0], records, {}, {}, expect_bytes};
        pthread_create(&thread, nullptr, run_tls_script, &script);
    }
    // Runs on the test's own thread while the server's half runs on the other. The session is set
    // even when this fails, so the cleanup is the same in both cases.
    int handshake(const char* host)
    {
        return init_tls_session(client_credentials, pair[1], to_string(host), &session, &hostname);
    }
    void finish()
    {
        // Data that the client has already sent can still be read by the server after this, so
        // nothing of it is lost from received.
        shutdown(pair[1], SHUT_RDWR);  // a server still waiting for the client stops
        pthread_join(thread, nullptr);
        // The session goes before its socket is closed, as it still holds the descriptor.
        deinit_tls_session(session, hostname);
        close(pair[0]);
        close(pair[1]);
    }
};

// Runs one step of the client on a session to a scripted server that reads expect_bytes, then sends
// the records; returns what the server received.
static std::string run_tls_step(size_t expect_bytes, std::vector<std::string> records,
                                const std::function<void(gnutls_session_t, Buffer)>& step)
{
    TlsPair pair(expect_bytes, records);
    Buffer buffer = alloc(65536);
    bool is_open = pair.handshake("localhost") == 0;
    // An ASSERT would return from here at once, which doesn't compile in a function with a result
    // and would also skip the cleanup below. So the failure is noted, the step is left out and the
    // server is still stopped.
    EXPECT_TRUE(is_open) << "the handshake failed";
    if (is_open) step(pair.session, buffer);
    pair.finish();
    dealloc(buffer);
    // Safe to read only after finish(), which has joined the thread that fills it.
    return pair.script.received;
}

TEST_F(TlsSteps, HandshakeVerifiesTheHostName)
{
    TlsPair good(0, {});
    EXPECT_EQ(good.handshake("localhost"), 0);
    good.finish();
    std::string console = take_console();
    EXPECT_NE(console.find("Info: GnuTLS session: localhost: "), std::string::npos) << console;

    TlsPair wrong(0, {});
    // The certificate comes from the trusted CA but isn't made out for this name, so the chain is
    // good and the host name alone makes the handshake fail.
    EXPECT_EQ(wrong.handshake("example.org"), -1);
    // A failed handshake still leaves a session behind, and finish() has to release it like any
    // other.
    EXPECT_NE(wrong.session, nullptr);
    wrong.finish();
    console = take_console();
    EXPECT_NE(console.find("Warning: GnuTLS handshake error"), std::string::npos) << console;
    EXPECT_NE(console.find("cert_type: X.509\n"), std::string::npos) << console;
    EXPECT_NE(console.find("cert_verify_status: "), std::string::npos) << console;
    EXPECT_NE(console.find("\nstatus: "), std::string::npos) << console;
}

TEST_F(TlsSteps, LargeDataLeavesInFullRecords)
{
    std::string data(100 * 1024 + 25, 'x');
    // The alphabet goes round every 26 bytes, and 16384 leaves a remainder of 4 when divided by
    // 26. Neighbouring records therefore begin with different letters, and a swapped or repeated
    // one would show in the comparison.
    for (size_t i = 0; i < data.size(); i++) data[i] = (char)('a' + i % 26);
    TlsPair pair(data.size(), {});
    ASSERT_EQ(pair.handshake("localhost"), 0);
    EXPECT_EQ(send_all_tls_data(pair.session, S(data)), data.size());
    pair.finish();
    EXPECT_EQ(pair.script.received, data);
    // 100 * 1024 + 25 = 102425 bytes. Six full records of 16384 take 98304 of them, and the
    // seventh has the remaining 4121.
    EXPECT_EQ(pair.script.record_sizes.size(), 7u);  // six of 16 KiB and the rest
    EXPECT_EQ(pair.script.record_sizes[0], 16384u);

    // A peer that closed cleanly: the receive is empty at once.
    TlsPair closing(0, {});
    ASSERT_EQ(closing.handshake("localhost"), 0);
    char block[64];
    EXPECT_EQ(recv_tls_data(closing.session, Buffer{block, sizeof(block)}).size, 0u);
    closing.finish();
}

TEST_F(TlsSteps, ADroppedPeerGivesUpAfter64AttemptsWithoutASignal)
{
    TlsPair pair(0, {});
    ASSERT_EQ(pair.handshake("localhost"), 0);
    // The thread is joined here and not by finish(), because the server's end has to be closed
    // while the client's stays open. It ends by itself: it expects no bytes, sends no records and
    // doesn't wait for an answer to its close.
    pthread_join(pair.thread, nullptr);
    close(pair.pair[0]);  // gone without a word, as a server that drops the connection
    take_console();
    // Each attempt fails because the other end is gone, and each logs one warning, so the count
    // below is the number of attempts. The stanza is 41 bytes long, of which none is reported as
    // sent. That the program still runs afterwards shows that no SIGPIPE was raised.
    EXPECT_EQ(send_all_tls_data(pair.session, STRING_LITERAL("<presence from='alice@localhost/tessel'/>")), 0u);
    std::string console = take_console();
    size_t warnings = 0;
    for (size_t at = console.find("Warning: GnuTLS send error "); at != std::string::npos;
         at = console.find("Warning: GnuTLS send error ", at + 1))
        warnings++;
    EXPECT_EQ(warnings, 64u) << console;
    EXPECT_NE(console.find("Warning: Not all TLS data was sent - 0/41 bytes were sent.\n"), std::string::npos) << console;
    char block[64];
    EXPECT_EQ(recv_tls_data(pair.session, Buffer{block, sizeof(block)}).size, 0u);
    // Cleans up by hand, since finish() would join the thread and close the server's descriptor a
    // second time.
    deinit_tls_session(pair.session, pair.hostname);
    close(pair.pair[1]);
}

// The id and the resource have to match the arguments of the bind call below. The length matters
// too: the server replies once that many bytes have come.
static const std::string BIND_REQUEST =
    "<iq type='set' id='5'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><resource>tessel</resource></bind></iq>";

// The stream's features may announce the largest stanza the server takes (XEP-0478); anything else
// there reads as no announcement, and the header still begins the stream.
TEST_F(TlsSteps, TheStreamHeaderReadsTheAnnouncedStanzaLimit)
{
    const std::string header =
        "<?xml version='1.0'?><stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' "
        "id='s1' from='localhost' version='1.0'>";
    struct Case {
        const char* name;
        std::string features;
        u64 expected;
        const char* warning;  // null: none
    };
    // A usable limit is a decimal number from 1 to 2^64 - 1, with white space allowed around it.
    // 18446744073709551616 is 2^64, one too many, and must not wrap round to 0 without a warning.
    // Limits in another namespace are passed over in silence, as they aren't this extension.
    const Case cases[] = {
        {"announced", "<limits xmlns='urn:xmpp:stream-limits:0'><max-bytes>10000</max-bytes>"
                      "<idle-seconds>600</idle-seconds></limits>", 10000, nullptr},
        {"white space around the number", "<limits xmlns='urn:xmpp:stream-limits:0'><max-bytes> 65536\n</max-bytes></limits>",
         65536, nullptr},
        {"none", "<bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/>", 0, nullptr},
        {"another namespace", "<limits xmlns='urn:example:limits'><max-bytes>10</max-bytes></limits>", 0, nullptr},
        {"zero", "<limits xmlns='urn:xmpp:stream-limits:0'><max-bytes>0</max-bytes></limits>", 0,
         "Warning: The server announced the stanza limit '0', which isn't a number of bytes; it was ignored.\n"},
        {"not a number", "<limits xmlns='urn:xmpp:stream-limits:0'><max-bytes>-5</max-bytes></limits>", 0,
         "Warning: The server announced the stanza limit '-5', which isn't a number of bytes; it was ignored.\n"},
        {"past the range", "<limits xmlns='urn:xmpp:stream-limits:0'><max-bytes>18446744073709551616</max-bytes></limits>",
         0, "which isn't a number of bytes; it was ignored.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        take_console();
        // Starts at a value that no case expects, so a 0 afterwards shows that the call has stored
        // it and not merely left the variable alone.
        u64 max_bytes = 7;
        int result = -1;
        std::string reply = header + "<stream:features>" + c.features + "</stream:features>";
        // One expected byte is enough: the server answers the first record of the client, and this
        // test leaves the request itself unchecked.
        run_tls_step(1, {reply}, [&](gnutls_session_t session, Buffer buffer) {
            result = xmpp_begin_stream(session, buffer, S("localhost"), nullptr, nullptr, nullptr, &max_bytes);
        });
        EXPECT_EQ(result, 0);
        EXPECT_EQ(max_bytes, c.expected);
        std::string console = take_console();
        // Here the console has to be free of warnings altogether, including those of the
        // handshake, since nothing was taken from it after the case began.
        if (c.warning) EXPECT_NE(console.find(c.warning), std::string::npos) << console;
        else EXPECT_EQ(console.find("Warning"), std::string::npos) << console;
    }
}

TEST_F(TlsSteps, BindAcceptsOnlyTheMatchingResult)
{
    const std::string good = "<iq type='result' id='5'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
                             "<jid>alice@localhost/tessel</jid></bind></iq>";
    struct Case {
        const char* name;
        std::vector<std::string> records;
        const char* jid;
    };
    // The reply has to be a result with the request's own id, hold a JID in the bind namespace and
    // be followed by nothing. Each refused case breaks just one of these rules, except for the one
    // where the server closes without a reply. The good reply cut into three records must be put
    // together again before it is judged.
    const Case cases[] = {
        {"good", {good}, "alice@localhost/tessel"},
        {"split across records", {good.substr(0, 30), good.substr(30, 40), good.substr(70)}, "alice@localhost/tessel"},
        {"another id", {"<iq type='result' id='6'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><jid>a@b/c</jid></bind></iq>"}, ""},
        {"error", {"<iq type='error' id='5'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><jid>a@b/c</jid></bind></iq>"}, ""},
        {"empty jid", {"<iq type='result' id='5'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><jid></jid></bind></iq>"}, ""},
        {"wrong namespace", {"<iq type='result' id='5'><bind xmlns='x'><jid>a@b/c</jid></bind></iq>"}, ""},
        {"something after", {good + "<message/>"}, ""},
        {"closed", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A refused bind gives an empty JID, so the variable starts with something else. A step
        // that never ran then can't pass for a refusal.
        std::string jid = "(not run)";
        std::string received = run_tls_step(BIND_REQUEST.size(), c.records, [&](gnutls_session_t session, Buffer buffer) {
            String bound = xmpp_iq_set_bind_resource(session, buffer, 5, STRING_LITERAL("tessel"));
            // The buffer is freed as soon as the step is over, so the JID is copied while the
            // buffer is still there.
            jid = std::string(bound.data ? bound.data : "", bound.size);
        });
        EXPECT_EQ(jid, c.jid);
        EXPECT_EQ(received, BIND_REQUEST);
    }
    // Without a resource the bind element is void.
    std::string received = run_tls_step(1, {}, [](gnutls_session_t session, Buffer buffer) {
        xmpp_iq_set_bind_resource(session, buffer, 9, String{});
    });
    EXPECT_EQ(received, "<iq type='set' id='9'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/></iq>");
}

TEST_F(TlsSteps, AuthSendsBase64AndShowsOnlyAMask)
{
    const std::string request = "<auth xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\" mechanism=\"PLAIN\">AGFsaWNlAHB3IQ==</auth>";
    struct Case {
        std::vector<std::string> records;
        XMPPError result;
    };
    // Success may arrive in two records, unlike the answer to STARTTLS, because the stream goes on
    // inside the same TLS session. Only an explicit failure counts as wrong credentials; a
    // challenge or a closed connection gets the other error, so that the user isn't told that the
    // password is wrong.
    const Case cases[] = {
        {{"<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>"}, XMPP_ERROR_NONE},
        {{"<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>", "</success>"}, XMPP_ERROR_NONE},
        {{"<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><not-authorized/></failure>"}, XMPP_ERROR_AUTH_FAILURE},
        {{"<challenge xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>=</challenge>"}, XMPP_ERROR_UNEXPECTED_RESPONSE},
        {{}, XMPP_ERROR_UNEXPECTED_RESPONSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.records.empty() ? std::string("(closed)") : c.records[0]);
        std::string received = run_tls_step(request.size(), c.records, [&](gnutls_session_t session, Buffer buffer) {
            EXPECT_EQ(xmpp_send_auth_request(session, buffer, STRING_LITERAL("alice"), STRING_LITERAL("pw!")), c.result);
        });
        EXPECT_EQ(received, request);
        std::string console = take_console();
        EXPECT_NE(console.find(request_line("<auth xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\" mechanism=\"PLAIN\">***</auth>")),
                  std::string::npos) << console;
        // The start of the encoded credentials must not appear anywhere in the console. The search
        // for the masked line above wouldn't notice if the real one had been logged as well.
        EXPECT_EQ(console.find("AGFsaWNl"), std::string::npos) << console;
    }
}

TEST_F(TlsSteps, RegistrationRequests)
{
    const std::string form = "<iq type='get' id='3'><query xmlns='jabber:iq:register'/></iq>";
    struct Case {
        std::vector<std::string> records;
        XMPPError result;
    };
    // Only a result with the request's id counts. The reply with id 4 and the one without a type
    // are refused just like the explicit error.
    const Case cases[] = {
        {{"<iq type='result' id='3'><query xmlns='jabber:iq:register'><username/><password/></query></iq>"}, XMPP_ERROR_NONE},
        {{"<iq type='error' id='3'><error type='cancel'><service-unavailable/></error></iq>"}, XMPP_ERROR_UNEXPECTED_RESPONSE},
        {{"<iq type='result' id='4'/>"}, XMPP_ERROR_UNEXPECTED_RESPONSE},
        {{"<iq id='3'/>"}, XMPP_ERROR_UNEXPECTED_RESPONSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.records[0]);
        std::string received = run_tls_step(form.size(), c.records, [&](gnutls_session_t session, Buffer buffer) {
            EXPECT_EQ(xmpp_iq_get_register(session, buffer, 3), c.result);
        });
        EXPECT_EQ(received, form);
    }

    const std::string set = "<iq type='set' id='4'><query xmlns='jabber:iq:register'><username>dave</username>"
                            "<password>a&lt;b&amp;c</password></query></iq>";
    // The server gets no records to send, because this call sends the request without waiting for
    // the reply and returns 4, the id it was given, for matching the reply later.
    std::string received = run_tls_step(set.size(), {}, [](gnutls_session_t session, Buffer buffer) {
        take_console();  // the handshake's lines
        EXPECT_EQ(xmpp_iq_set_register(session, buffer, 4, STRING_LITERAL("dave"), STRING_LITERAL("a<b&c")), 4u);
    });
    EXPECT_EQ(received, set);
    std::string console = take_console();
    EXPECT_NE(console.find(request_line("<iq type='set' id='4'><query xmlns='jabber:iq:register'><username>dave"
                                        "</username><password>***</password></query></iq>")),
              std::string::npos) << console;
    // Looks for the escaped form, since that is how the password would appear if the request had
    // been logged as it was sent.
    EXPECT_EQ(console.find("a&lt;b"), std::string::npos) << console;
}

// A server may echo a refused registration whole (ejabberd does): the console, which reaches the
// standard output, shows the reply with every password masked, and the caller still gets every byte.
TEST_F(Stanzas, AReplyEchoingAPasswordIsLoggedMasked)
{
    // Two stanzas in one read, each with a password, so masking just the first one isn't enough.
    // One password has a space in it and the other is a single letter, shorter than the mask, so
    // the logged text can be longer than the reply.
    const std::string reply =
        "<iq type='error' id='7'><query xmlns='jabber:iq:register'><username>bob</username><password>s3cret "
        "pass</password></query><error type='cancel'><conflict xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
        "</error></iq><iq type='error' id='8'><password>x</password></iq>";
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // The third argument is a size, so this is the system's write and not the helper of the same
    // name above. The reply is short enough for the socket's buffer, so it can be written before
    // anyone reads and no server thread is needed.
    ASSERT_EQ(write(pair[0], reply.data(), reply.size()), (ssize_t)reply.size());
    clear_console();
    Buffer buffer = alloc(65536);
    Buffer received = xmpp_recv_plain_reply(pair[1], buffer);
    // Masking must work on what is logged and not on the received bytes themselves. Registration
    // errors are parsed from this buffer, so it has to stay as the server sent it.
    EXPECT_EQ(std::string(received.data, received.size), reply);
    std::string console = get_console_text();
    EXPECT_EQ(console.find("s3cret"), std::string::npos) << console;
    EXPECT_EQ(console.find("<password>x<"), std::string::npos) << console;
    EXPECT_NE(console.find("<password>***</password></query>"), std::string::npos) << console;
    EXPECT_NE(console.find("<password>***</password></iq>"), std::string::npos) << console;
    dealloc(buffer);
    close(pair[0]);
    close(pair[1]);
}
