// The archive catch-up's wire (XEP-0313): the query written, and which result messages and page
// ends are taken, on parsed stanza texts.
#include <gtest/gtest.h>

#include "fake_xmpp_server.h"
#include "xml/xml.h"

static String S(const char* text)
{
    return to_string(text);
}

static std::string str(String s)
{
    return std::string(s.data ? s.data : "", s.size);
}

// Replaces every "QID" with the session's queryid.
static std::string with_query_id(std::string text)
{
    std::string id = str(get_archive_query_id());
    for (size_t at = text.find("QID"); at != std::string::npos; at = text.find("QID", at + id.size()))
        text.replace(at, 3, id);
    return text;
}

struct ArchiveCase {
    const char* stanza;     // "QID" stands for the session's queryid
    const char* delivered;  // the events, described and joined with "; "
    const char* warning;    // a line the console must hold; null: no warning at all
};

struct ArchiveTest : ::testing::Test {
    Buffer memory = alloc(1 << 20);
    void SetUp() override
    {
        install_console_collector();
        clear_console();
    }
    void TearDown() override
    {
        dealloc(memory);
        clear_console();
    }
    void run(const ArchiveCase* cases, size_t count)
    {
        for (size_t i = 0; i < count; i++) {
            const ArchiveCase& c = cases[i];
            EventLog log;
            XMPPReceiver receiver = make_recording_receiver(&log, S("alice@localhost"), S("alice@localhost/tessel"));
            std::string text = with_query_id(c.stanza);
            XMLElement* element = parse_xml_tree(memory, String{(char*)text.data(), text.size()}, nullptr, nullptr);
            ASSERT_NE(element, nullptr) << c.stanza;
            clear_console();
            if (element->name == "message") parse_xmpp_message(&receiver, element);
            if (element->name == "iq") parse_xmpp_iq(&receiver, element);
            EXPECT_EQ(log.take(), c.delivered) << c.stanza;
            std::string console = get_console_text();
            if (c.warning) EXPECT_NE(console.find(c.warning), std::string::npos) << c.stanza << "\n" << console;
            else EXPECT_EQ(console.find("Warning"), std::string::npos) << c.stanza << "\n" << console;
        }
    }
};

TEST_F(ArchiveTest, QueryIdIsRandomLookingAndStable)
{
    String id = get_archive_query_id();
    EXPECT_EQ(id.size, 32u);
    EXPECT_EQ(str(id), str(get_archive_query_id()));
    EXPECT_NE(str(id), std::string(32, '0'));
}

TEST_F(ArchiveTest, QueryAsksTheOwnArchiveFromTheStartOrAfterTheLastId)
{
    OutgoingStanza stanza = {};
    stanza.kind = STANZA_ARCHIVE_QUERY;
    stanza.time.utc_seconds = 1700000000;
    std::string first = str(write_stanza(memory, 7, S("alice@localhost/tessel"), stanza));
    EXPECT_EQ(first, with_query_id("<iq type='set' id='7' from='alice@localhost/tessel'><query xmlns='urn:xmpp:mam:2' "
                                   "queryid='QID'><x xmlns='jabber:x:data' type='submit'><field var='FORM_TYPE' "
                                   "type='hidden'><value>urn:xmpp:mam:2</value></field><field var='start'><value>"
                                   "2023-11-14T22:13:20Z</value></field></x><set "
                                   "xmlns='http://jabber.org/protocol/rsm'><max>100</max></set></query></iq>"));
    // A later page: after the last id (escaped), without a start.
    stanza.text = S("a'b<c");
    std::string later = str(write_stanza(memory, 8, S("alice@localhost/tessel"), stanza));
    EXPECT_NE(later.find("<max>100</max><after>a&apos;b&lt;c</after></set>"), std::string::npos) << later;
    EXPECT_EQ(later.find("start"), std::string::npos) << later;
    // No 'to': the query goes to the account's own archive.
    EXPECT_EQ(later.find(" to="), std::string::npos) << later;
}

#define RESULT(outer, qid, inner)                                                                          \
    "<message " outer " to='alice@localhost/tessel'><result xmlns='urn:xmpp:mam:2' queryid='" qid          \
    "' id='A1'><forwarded xmlns='urn:xmpp:forward:0'><delay xmlns='urn:xmpp:delay' "                      \
    "stamp='2026-12-18T10:00:00Z'/><message xmlns='jabber:client' " inner "</message></forwarded></result>" \
    "</message>"
#define FROM_BOB "from='bob@localhost/r' to='alice@localhost' type='chat'>"

TEST_F(ArchiveTest, ResultMessagesOnlyFromTheOwnArchiveWithTheQueryId)
{
    static const ArchiveCase cases[] = {
        // No 'from', and the own bare JID: the inner message as if live, with its own sender.
        {RESULT("", "QID", FROM_BOB "<body>hi</body>"),
         "archive-id A1 archived; message bob@localhost/r 'hi'; archive-id-end A1 archived", nullptr},
        {RESULT("from='alice@localhost'", "QID", FROM_BOB "<body>hi</body>"),
         "archive-id A1 archived; message bob@localhost/r 'hi'; archive-id-end A1 archived", nullptr},
        // A negotiation step in its namespace, with the inner sender as its author.
        {RESULT("", "QID",
                FROM_BOB "<body>fallback</body><x-clause xmlns='urn:x-tessel:negotiation:1' "
                         "procedure='alice@localhost:10' clause='bob@localhost:20'/>"),
         "archive-id A1 archived; clause alice@localhost:10 bob@localhost:20 at 1; archive-id-end A1 archived",
         nullptr},
        // Anyone else speaking for the archive, even with the right queryid, or the own full JID.
        {RESULT("from='mallory@localhost/x'", "QID", FROM_BOB "<body>forged</body>"), "",
         "Warning: Refused a forged archive result (from 'mallory@localhost/x'"},
        {RESULT("from='bob@localhost'", "QID", FROM_BOB "<body>forged</body>"), "",
         "Warning: Refused a forged archive result (from 'bob@localhost'"},
        {RESULT("from='alice@localhost/other'", "QID", FROM_BOB "<body>forged</body>"), "",
         "Warning: Refused a forged archive result (from 'alice@localhost/other'"},
        {RESULT("from='localhost'", "QID", FROM_BOB "<body>forged</body>"), "",
         "Warning: Refused a forged archive result (from 'localhost'"},
        // The own archive, but not an answer to this session's query.
        {RESULT("", "guessed", FROM_BOB "<body>x</body>"), "",
         "Warning: Refused a forged archive result (from '', queryid 'guessed')"},
        {"<message><result xmlns='urn:xmpp:mam:2' id='A1'/></message>", "",
         "Warning: Refused a forged archive result"},
        // The inner sender goes through the parsers' author checks: a stranger can't claim a step
        // of bob's.
        {RESULT("", "QID",
                "from='mallory@localhost/m'><x-revision xmlns='urn:x-tessel:negotiation:1' "
                "procedure='alice@localhost:10' clause='alice@localhost:20' revision='bob@localhost:30'>t</x-revision>"),
         "archive-id A1 archived; archive-id-end A1 archived",
         "Warning: Received <x-revision> from 'mallory@localhost/m', who isn't its author 'bob@localhost'."},
        // A stranger's own step arrives as from that stranger (the window's stranger rules apply).
        {RESULT("", "QID",
                "from='mallory@localhost/m'><x-procedure xmlns='urn:x-tessel:negotiation:1' "
                "procedure='mallory@localhost:100'>T</x-procedure>"),
         "archive-id A1 archived; procedure 'T' mallory@localhost:100; archive-id-end A1 archived", nullptr},
        // What the account sent itself is skipped, from any of its resources.
        {RESULT("", "QID", "from='alice@localhost/tessel' to='bob@localhost'><body>mine</body>"), "", nullptr},
        {RESULT("", "QID", "from='alice@localhost/phone' to='bob@localhost'><body>mine</body>"), "", nullptr},
        // Malformed: nothing forwarded, or an inner message without a sender.
        {"<message><result xmlns='urn:xmpp:mam:2' queryid='QID' id='A1'/></message>", "",
         "Warning: Received an archive result without a forwarded <message>"},
        {RESULT("", "QID", "to='alice@localhost'><body>x</body>"), "archive-id A1 archived; archive-id-end A1 archived",
         "Warning: Received a <message> without a FROM attribute."},
        // A result nested in the archived message is not taken as one, nor its stanza-id.
        {RESULT("", "QID",
                FROM_BOB "<body>outer</body><stanza-id xmlns='urn:xmpp:sid:0' by='alice@localhost' id='Z'/>"),
         "archive-id A1 archived; message bob@localhost/r 'outer'; archive-id-end A1 archived", nullptr},
    };
    run(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST_F(ArchiveTest, LiveStanzaIdsOnlyByTheOwnAccount)
{
    static const ArchiveCase cases[] = {
        {"<message " FROM_BOB "<body>hi</body><stanza-id xmlns='urn:xmpp:sid:0' by='alice@localhost' id='L1'/></message>",
         "archive-id L1; message bob@localhost/r 'hi'; archive-id-end L1", nullptr},
        // Another's archive id is no place in the account's archive.
        {"<message " FROM_BOB "<body>hi</body><stanza-id xmlns='urn:xmpp:sid:0' by='bob@localhost' id='L1'/></message>",
         "message bob@localhost/r 'hi'", nullptr},
    };
    run(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST_F(ArchiveTest, PageEndsOnlyFromTheOwnAccount)
{
    static const ArchiveCase cases[] = {
        {"<iq type='result' id='5'><fin xmlns='urn:xmpp:mam:2'><set xmlns='http://jabber.org/protocol/rsm'>"
         "<first>A1</first><last>A9</last></set></fin></iq>",
         "archive-fin 5 last 'A9'", nullptr},
        {"<iq type='result' id='6' from='alice@localhost'><fin xmlns='urn:xmpp:mam:2' complete='true'>"
         "<set xmlns='http://jabber.org/protocol/rsm'><count>0</count></set></fin></iq>",
         "archive-fin 6 complete last ''", nullptr},
        {"<iq type='result' id='6' from='mallory@localhost'><fin xmlns='urn:xmpp:mam:2' complete='true'/></iq>", "",
         "Warning: Refused a forged archive result (a <fin/> from 'mallory@localhost')."},
        {"<iq type='error' id='7'><query xmlns='urn:xmpp:mam:2'/><error type='cancel'><service-unavailable "
         "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>",
         "iq-error 7 service-unavailable", nullptr},
    };
    run(cases, sizeof(cases) / sizeof(cases[0]));
}
