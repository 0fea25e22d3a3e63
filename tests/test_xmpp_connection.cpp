// Account, JID helpers, the session owner offline and the dispatch of received stanzas, on parsed
// stanza texts.
#include <gtest/gtest.h>
#include <string.h>

#include "fake_xmpp_server.h"
#include "xml/xml.h"
#include "xmpp/caps.h"

// Turns a C literal into the String type the library takes, so calls and tables can be written
// with plain literals. Nothing in these tests releases its result.
static String S(const char* text)
{
    return to_string(text);
}

// Copies a String into a std::string by pointer and size, so EXPECT_EQ compares the bytes and
// prints them on failure, and no terminator is needed after the data. A String with null data
// becomes "", but its size is passed on as it is, so null data has to come with size 0.
static std::string str(String s)
{
    return std::string(s.data ? s.data : "", s.size);
}

// Tests that read the console derive from this fixture. Console text is shared by the whole
// process, so it is emptied on both sides of each test. Tests that never look at it, such as Jid
// and IqAnswers, use plain TEST.
struct ConsoleTest : ::testing::Test {
    void SetUp() override
    {
        // The collector goes in first, so that whatever it holds from earlier is emptied by the
        // next call. SetUp runs before each test of the fixture, so this call is repeated many
        // times in one process.
        install_console_collector();
        clear_console();
    }
    // GoogleTest runs TearDown after a fatal assertion too, so a test that stops half way still
    // leaves no console text to the next one.
    void TearDown() override { clear_console(); }
};

// ---- Account and JIDs ---------------------------------------------------------------------------

TEST_F(ConsoleTest, AccountBuildsEveryFieldInOneBlockAndCopiesWhole)
{
    // The login string has to be split as well as joined: 'u@h' gives the username 'u' and the
    // host 'h', and with the resource it also gives the full JID 'u@h/tessel'. The checks below
    // cover each of these parts.
    XMPPAccount account = alloc_xmpp_account(S("u@h"), S("pw"), S("tessel"));
    ASSERT_NE(account.memory, nullptr);
    EXPECT_EQ(str(account.full_jid), "u@h/tessel");
    EXPECT_EQ(str(account.bare_jid), "u@h");
    EXPECT_EQ(str(account.resource), "tessel");
    EXPECT_EQ(str(account.username), "u");
    EXPECT_EQ(str(account.host), "h");
    EXPECT_EQ(str(account.password), "pw");
    // The block has no separator or terminator between its two parts: 'u@h/tessel' takes bytes 0
    // to 9 and 'pw' bytes 10 and 11, 12 in all. That is why the password is expected at offset 10,
    // and why the fields must be read by size and not as C strings.
    EXPECT_EQ(std::string(account.memory, 12), "u@h/tesselpw");
    EXPECT_EQ(account.full_jid.data, account.memory);
    EXPECT_EQ(account.password.data, account.memory + 10);

    // A copy owns a block of its own: it outlives the original.
    XMPPAccount copy = copy_xmpp_account(account);
    // The first account is freed before the copy is read. If a field of the copy still pointed
    // into the first block, the reads below would touch freed memory, which the address sanitizer
    // reports even when the bytes happen to look right.
    dealloc_xmpp_account(account);
    ASSERT_NE(copy.memory, nullptr);
    EXPECT_EQ(std::string(copy.memory, 12), "u@h/tesselpw");
    EXPECT_EQ(str(copy.full_jid), "u@h/tessel");
    EXPECT_EQ(str(copy.host), "h");
    dealloc_xmpp_account(copy);
    // Copying an account that holds nothing gives one that holds nothing: its memory stays null,
    // so there is no block to release here. The console check after it also shows that building,
    // copying and freeing print nothing.
    EXPECT_EQ(copy_xmpp_account(XMPPAccount{}).memory, nullptr);
    EXPECT_EQ(get_console_text(), "");
}

TEST_F(ConsoleTest, AccountRefusesWithTheMatchingMessage)
{
    // Two kinds of refusal are told apart. A login with text in the wrong shape (no '@', two of
    // them, or an empty side) prints one error naming the login as typed. An empty JID, password
    // or resource is refused without a line, and the empty console strings below check that
    // silence.
    struct Case {
        const char* bare_jid;
        const char* password;
        const char* resource;
        const char* console;
    } cases[] = {
        {"@h", "pw", "tessel", "Error: Login account '@h' is missing the username part.\n"},
        {"u@", "pw", "tessel", "Error: Login account 'u@' is missing the hostname part.\n"},
        {"u", "pw", "tessel", "Error: Login account 'u' is missing an '@' symbol.\n"},
        {"u@h@x", "pw", "tessel", "Error: Login account 'u@h@x' has more than one '@' symbol.\n"},
        {"u@h", "pw", "", ""},
        {"u@h", "", "tessel", ""},
        {"", "pw", "tessel", ""},
    };
    for (Case c : cases) {
        // Without this, the line printed for '@h' would still be there when 'u@' is checked, and
        // the exact comparison below would fail.
        clear_console();
        XMPPAccount account = alloc_xmpp_account(S(c.bare_jid), S(c.password), S(c.resource));
        EXPECT_EQ(account.memory, nullptr) << c.bare_jid;
        // One sum covers three fields: it is zero when the full JID, the bare JID and the password
        // are all empty, so a refused account leaves no half-filled strings behind.
        EXPECT_EQ(account.full_jid.size + account.bare_jid.size + account.password.size, 0u);
        EXPECT_EQ(get_console_text(), c.console) << c.bare_jid;
    }
}

TEST(Jid, BareJidAndBarePart)
{
    // A bare JID here has exactly one '@' with text on both sides and no '/'. The rows break one
    // condition at a time: 'u@' and '@h' an empty side, 'u@h/r' a resource, 'u@h@x' a second '@',
    // 'uh' none at all. Dots are allowed on either side.
    struct Case {
        const char* text;
        bool is_bare;
    } cases[] = {
        {"", false},      {"u@", false}, {"@h", false}, {"u@h/r", false},
        {"u@h@x", false}, {"uh", false}, {"u@h", true}, {"u.v@h.example", true},
    };
    for (Case c : cases) EXPECT_EQ(is_bare_jid(S(c.text)), c.is_bare) << c.text;

    // The cut is at the first '/', since a resource may itself contain one: 'u@h/r/s' gives 'u@h',
    // not 'u@h/r'. Text without a slash comes back whole, and an empty resource after a slash is
    // dropped together with the slash.
    EXPECT_EQ(str(get_bare_jid_from_full_jid(S("u@h/r/s"))), "u@h");
    EXPECT_EQ(str(get_bare_jid_from_full_jid(S("u@h"))), "u@h");
    EXPECT_EQ(str(get_bare_jid_from_full_jid(S("u@h/"))), "u@h");
}

// ---- The session owner, offline -----------------------------------------------------------------

TEST_F(ConsoleTest, SessionIdsRefusalsAndStopsWhileOffline)
{
    // The log is declared before the session because the session's events are made from its
    // address. It has to last until the main context has been drained at the end of the test.
    EventLog log;
    Session* session = alloc_session(nullptr, make_recording_events(&log), 4096);
    // Ids count up from 1, which leaves 0 for session_send to return when it refuses a stanza. The
    // next id taken after the refused chat is 3, so ids are used up only by stanzas that get as
    // far as being built.
    EXPECT_EQ(session_take_id(session), 1u);
    EXPECT_EQ(session_take_id(session), 2u);
    EXPECT_FALSE(session_is_online(session));
    EXPECT_FALSE(session_can_send(session));
    EXPECT_EQ(session_get_thread_kind(session), SESSION_THREAD_NONE);
    EXPECT_EQ(session_get_account(session).full_jid.size, 0u);

    // Offline: refused with a warning, nothing built (no id taken), nothing sent.
    OutgoingStanza chat = {};
    chat.kind = STANZA_CHAT;
    chat.to = S("bob@localhost");
    chat.text = S("hi");
    EXPECT_EQ(session_send(session, chat), 0u);
    // Compared as a whole, so the refusal has to print exactly one line, and the earlier calls on
    // the idle session none.
    EXPECT_EQ(get_console_text(), "Warning: Not connected, the stanza was not sent.\n");
    EXPECT_EQ(session_take_id(session), 3u);

    // A malformed account starts no thread; the console says why.
    clear_console();
    EXPECT_FALSE(session_log_in(session, S("alice"), S("pw")));
    EXPECT_FALSE(session_register(session, S("@localhost"), S("pw")));
    EXPECT_EQ(session_get_thread_kind(session), SESSION_THREAD_NONE);
    EXPECT_EQ(get_console_text(),
              "Error: Login account 'alice' is missing an '@' symbol.\n"
              "Error: Login account '@localhost' is missing the username part.\n");

    // Stopping what never ran, twice, is harmless; so is closing a closed connection record.
    session_stop(session);
    session_stop(session);
    XMPPConnection connection = {};
    // Zero-initialising the record leaves the socket at 0, which is a valid descriptor (standard
    // input). Setting it to -1 marks that there is no socket; otherwise closing the record could
    // act on the test's own input.
    connection.socket = -1;
    xmpp_close_connection(&connection);
    xmpp_close_connection(&connection);
    EXPECT_FALSE(connection.opened_socket || connection.opened_tls || connection.opened_stream);
    dealloc_session(session);
    // The drain comes after the session is released, so the count below takes in anything that was
    // still queued for the main context as well as direct calls. Neither the refused logins nor
    // the stops may have raised an event.
    drain_main_context();
    EXPECT_EQ(log.calls, 0u);
}

// ---- Dispatch -------------------------------------------------------------------------------------

struct DispatchCase {
    // One complete stanza. Its root name decides which parser gets it, and it can leave out the
    // stream's namespace: the vCard rows show that a child without an xmlns is then read as
    // 'jabber:client'.
    const char* stanza;
    // Compared as a whole and in order, so an extra event fails as surely as a lost one. Empty
    // text means that nothing may be delivered.
    const char* delivered;  // the events delivered, described and joined with "; "
    // Searched for within the console text, so a row may give just part of a line, and other lines
    // may stand beside it. A row can name both an event and a warning, for elements that are
    // delivered with a complaint.
    const char* warning;  // a line the console must hold; null: no warning at all
};

// The receiver is alice's, as her session thread would make it.
static XMPPReceiver make_alice_receiver(EventLog* log)
{
    // Both forms of alice's JID are needed. A presence with a TO is compared with the bare one,
    // and a presence without a TO is taken only when it comes from the full one, as the warnings
    // expected in the presence tests show.
    return make_recording_receiver(log, S("alice@localhost"), S("alice@localhost/tessel"));
}

// Each case goes the same way: a new log and receiver, the text parsed into a tree, the parser for
// the root's name, then the events and the console compared. It returns void because ASSERT_NE
// needs that, and a failed ASSERT_NE leaves this function alone, so a caller that loops goes on to
// its next case.
static void run_dispatch_cases(const DispatchCase* cases, size_t count)
{
    // One buffer of 1 MiB serves all the cases and is handed afresh to each parse. A tree must
    // therefore be finished with before the next case starts, and log.take() in each pass sees to
    // that for the events.
    Buffer memory = alloc(1 << 20);
    for (size_t i = 0; i < count; i++) {
        const DispatchCase& c = cases[i];
        // A log of its own for each case keeps events from adding up: the text compared below
        // belongs to this stanza alone.
        EventLog log;
        XMPPReceiver receiver = make_alice_receiver(&log);
        // String holds a non-const pointer, so the literal is copied into storage that may be
        // written. The copy lives to the end of the pass, which is longer than the tree and the
        // events made from it are used.
        std::string text = c.stanza;
        XMLElement* element =
            parse_xml_tree(memory, String{(char*)text.data(), text.size()}, nullptr, nullptr);
        ASSERT_NE(element, nullptr) << c.stanza;
        clear_console();  // the parser's own lines are not the dispatcher's
        // At most one of these three lines applies, since a root has one name. A stanza with any
        // other root reaches no parser and delivers nothing, so a misspelt root in a row that
        // expects nothing and no warning would pass unnoticed.
        if (element->name == "message") parse_xmpp_message(&receiver, element);
        if (element->name == "presence") parse_xmpp_presence(&receiver, element);
        if (element->name == "iq") parse_xmpp_iq(&receiver, element);

        // Each event was freed as it was described: the leak check sees any field left behind.
        EXPECT_EQ(log.take(), c.delivered) << c.stanza;
        // Kept in a variable so that the search and the failure message show the same text.
        std::string console = get_console_text();
        if (c.warning) {
            EXPECT_NE(console.find(c.warning), std::string::npos) << c.stanza << "\nconsole: " << console;
        } else {
            // Only the word 'Warning' is ruled out, not all output: accepted negotiation elements
            // print the JIDs of their identities, and those lines must not fail a case.
            EXPECT_EQ(console.find("Warning"), std::string::npos) << c.stanza << "\nconsole: " << console;
        }
    }
    dealloc(memory);
}

// FROM is looked at before BODY: a message with neither gets the warning about FROM. An empty body
// is still a message, delivered as '', while an absent one is a warning. For type 'error' the
// content is never delivered, just the id, the sender and the condition; an id that is not a
// number, such as 'x7', becomes 0.
TEST_F(ConsoleTest, Messages)
{
    // In the mixed body, 'one', the clause, 'two' and 'three' give four events in that order. The
    // unknown element <other> gives none, and its text 'ignored' does not join the runs on either
    // side. Entities are decoded once, so '&lt;/body&gt;' arrives as the characters '</body>' and
    // ends nothing.
    static const DispatchCase cases[] = {
        {"<message from='bob@localhost/r' to='alice@localhost' type='chat'><body>a &amp; b "
         "&lt;c&gt;</body></message>",
         "message bob@localhost/r 'a & b <c>'", nullptr},
        {"<message to='alice@localhost'><body>x</body></message>", "",
         "Warning: Received a <message> without a FROM attribute.\n"},
        {"<message><subject>s</subject></message>", "",
         "Warning: Received a <message> without a FROM attribute.\n"},
        {"<message from='bob@localhost/r'><subject>s</subject></message>", "",
         "Warning: Received a <message> without a BODY.\n"},
        {"<message from='bob@localhost/r'><body/></message>", "message bob@localhost/r ''", nullptr},
        {"<message from='bob@localhost/r'><body></body></message>", "message bob@localhost/r ''", nullptr},
        // Text and elements mixed: one record per text run and per element, in document order.
        {"<message from='bob@localhost/r'><body>one<x-clause procedure='alice@localhost:10' "
         "clause='bob@localhost:20'></x-clause>two<other>ignored</other>three</body></message>",
         "message bob@localhost/r 'one'; clause alice@localhost:10 bob@localhost:20 at 1; message bob@localhost/r "
         "'two'; "
         "message bob@localhost/r 'three'",
         nullptr},
        // Hostile text travels as text.
        {"<message from='bob@localhost/r'><body>'); DROP TABLE procedures; -- &lt;/body&gt;</body></message>",
         "message bob@localhost/r ''); DROP TABLE procedures; -- </body>'", nullptr},
        // One of ours come back undelivered, with our content: an error, never their words or steps.
        {"<message type='error' id='42' from='bob@localhost'><body>hello</body><error type='cancel'>"
         "<service-unavailable xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></message>",
         "message-error 42 bob@localhost service-unavailable", nullptr},
        {"<message type='error' id='43' from='bob@elsewhere'><x-clause xmlns='urn:x-tessel:negotiation:1' "
         "procedure='alice@localhost:10' clause='alice@localhost:20'/><body>A step</body><error type='wait'>"
         "<remote-server-timeout xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></message>",
         "message-error 43 bob@elsewhere remote-server-timeout", nullptr},
        // An id that isn't one of ours, and an error without a condition.
        {"<message type='error' id='x7' from='bob@localhost'><body>hello</body></message>",
         "message-error 0 bob@localhost", nullptr},
    };
    // The count comes from the table itself, so a row can be added without changing a number. This
    // works only while cases is an array in this scope; through a pointer, sizeof would give the
    // pointer's size.
    run_dispatch_cases(cases, sizeof(cases) / sizeof(cases[0]));
}

// The types differ in how strict they are about TO. A presence without a type needs one unless it
// is our own coming back, which is reported as 'confirm'. 'unavailable' and 'subscribed' must have
// one that is ours. 'subscribe' is delivered even when it names carol, and 'unsubscribed' is
// delivered without one. FROM is required in each of the types that are delivered.
TEST_F(ConsoleTest, Presences)
{
    // A TO matches with or without a resource: 'alice@localhost/tessel' and 'alice@localhost' are
    // both accepted for bob's presence, while 'carol@localhost/x' is not. The comparison is by
    // exact bytes, so 'ALICE@localhost' is somebody else. 'probe' and 'error' are reported as
    // unhandled and deliver nothing.
    static const DispatchCase cases[] = {
        {"<presence from='bob@localhost/r' to='alice@localhost/tessel'/>", "available bob@localhost/r",
         nullptr},
        {"<presence from='bob@localhost/r' to='alice@localhost'><priority>1</priority></presence>",
         "available bob@localhost/r", nullptr},
        {"<presence from='bob@localhost/r' to='carol@localhost/x'/>", "",
         "Warning: Got a <presence> with a TO attribute 'carol@localhost/x', but we are "
         "'alice@localhost'.\n"},
        {"<presence from='alice@localhost/tessel'/>", "confirm alice@localhost/tessel", nullptr},
        {"<presence from='bob@localhost/r'/>", "",
         "Warning: Got a <presence> without a TO attribute and with FROM attribute 'bob@localhost/r', but we "
         "are "
         "'alice@localhost/tessel'.\n"},
        {"<presence to='alice@localhost'/>", "", "Warning: Got a <presence> without a FROM attribute.\n"},
        {"<presence type='unavailable' from='bob@localhost/r' to='alice@localhost/tessel'/>",
         "unavailable bob@localhost/r", nullptr},
        {"<presence type='unavailable' to='alice@localhost'/>", "",
         "Warning: Got <presence type='unavailable'> without a FROM attribute.\n"},
        {"<presence type='unavailable' from='bob@localhost/r'/>", "",
         "Warning: Got <presence type='unavailable'> without a TO attribute.\n"},
        {"<presence type='unavailable' from='bob@localhost/r' to='ALICE@localhost'/>", "",
         "Warning: Got <presence type='unavailable'> with a TO attribute 'ALICE@localhost', but we are "
         "'alice@localhost'.\n"},
        {"<presence type='subscribe' from='bob@localhost'/>", "subscribe bob@localhost", nullptr},
        {"<presence type='subscribe' from='bob@localhost' to='carol@localhost'/>", "subscribe bob@localhost",
         nullptr},
        {"<presence type='subscribe'/>", "",
         "Warning: Got <presence type='subscribe'> without a FROM attribute.\n"},
        {"<presence type='subscribed' from='bob@localhost' to='alice@localhost'/>",
         "subscribed bob@localhost", nullptr},
        {"<presence type='subscribed' to='alice@localhost'/>", "",
         "Warning: Got <presence type='subscribed'> without a FROM attribute.\n"},
        {"<presence type='subscribed' from='bob@localhost'/>", "",
         "Warning: Got <presence type='subscribed'> without a TO attribute.\n"},
        {"<presence type='subscribed' from='bob@localhost' to='carol@localhost'/>", "",
         "Warning: Got <presence type='subscribed'> with a TO attribute 'carol@localhost', but we are "
         "'alice@localhost'.\n"},
        {"<presence type='unsubscribe' from='bob@localhost' to='alice@localhost'/>", "unsubscribe bob@localhost",
         nullptr},
        {"<presence type='unsubscribed' from='bob@localhost'/>", "unsubscribed bob@localhost", nullptr},
        {"<presence type='unsubscribed' to='alice@localhost'/>", "",
         "Warning: Got <presence type='unsubscribed'> without a FROM attribute.\n"},
        {"<presence type='unsubscribe' from='bob@localhost' to='carol@localhost'/>", "",
         "Warning: Got <presence type='unsubscribe'> with a TO attribute 'carol@localhost', but we are "
         "'alice@localhost'.\n"},
        {"<presence type='probe' from='bob@localhost'/>", "",
         "Warning: Got unhandled a <presence> of TYPE 'probe'\n"},
        {"<presence type='error' from='bob@localhost'/>", "",
         "Warning: Got unhandled a <presence> of TYPE 'error'\n"},
    };
    run_dispatch_cases(cases, sizeof(cases) / sizeof(cases[0]));
}

// Expands to a string literal that the compiler joins to its neighbours, so it must stand between
// literals. The inner quotes are single to fit inside one, and the space before the attribute
// belongs to the literal in front.
#define VCARD_NS "xmlns='urn:ietf:params:xml:ns:vcard-4.0'"

// Ids sent by this side are numbers, so an answer whose id has other characters cannot be matched
// to a request. It draws a warning for errors and vCards, and is passed over in silence for a
// plain result such as 'x3'. An error without any id is ignored silently too. Requests from others
// keep their id as text, as 'p1' does.
TEST_F(ConsoleTest, IqsAndVCards)
{
    // A property without text is left out of the result: the vCard with id 7 has an <email> whose
    // text is empty, and no email appears among its fields. The unknown property is skipped
    // without a warning. A result may carry one element or none; two elements, or bare text, are
    // refused.
    static const DispatchCase cases[] = {
        // The condition is the element in the stanzas namespace; one in another namespace is none.
        {"<iq type='error' id='12' from='bob@localhost'><error type='cancel'><forbidden/></error></iq>",
         "iq-error 12", nullptr},
        {"<iq type='error' id='13'><error type='cancel'><text xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'>No</text>"
         "<service-unavailable xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>",
         "iq-error 13 service-unavailable", nullptr},
        {"<iq type='error' id='1x'/>", "",
         "Warning: Received a <iq> with an ID attribute '1x' which contains non-digits.\n"},
        {"<iq type='error'/>", "", nullptr},
        {"<iq type='result' id='7' from='bob@localhost'><vcard " VCARD_NS ">"
         "<fn><text>A &amp; B</text></fn>"
         "<tel><parameters><type><text>work</text></type></parameters><uri>tel:+1</uri></tel>"
         "<email><parameters><type><text>work</text></type></parameters><text></text></email>"
         "<adr><parameters><type><text>work</text></type></parameters><street>1 Road</street></adr>"
         "<url><uri>https://h</uri></url><unknown><text>x</text></unknown>"
         "</vcard></iq>",
         "vcard 7 from 'bob@localhost' fn='A & B' tel='tel:+1' url='https://h' adr='1 Road'", nullptr},
        // A later property of the same name replaces the earlier; no from gives an empty from.
        {"<iq type='result' id='8'><vcard " VCARD_NS "><fn><text>Old</text></fn><fn><text>New</text></fn>"
         "<role><text>Lead</text></role><org><text>Org</text></org><key><text>K</text></key></vcard></iq>",
         "vcard 8 from '' fn='New' role='Lead' org='Org' key='K'", nullptr},
        // A vcard with no xmlns of its own is in the stanza's namespace.
        {"<iq type='result' id='9'><vcard/></iq>", "",
         "Warning: Received a vcard in the namespace 'jabber:client', which isn't vCard 4's.\n"},
        {"<iq type='result' id='9'><vcard xmlns='vcard-temp'/></iq>", "",
         "Warning: Received a vcard in the namespace 'vcard-temp', which isn't vCard 4's.\n"},
        {"<iq type='result'><vcard " VCARD_NS "/></iq>", "",
         "Warning: Received a <iq> without and ID attribute.\n"},
        {"<iq type='result' id='v9'><vcard " VCARD_NS "/></iq>", "",
         "Warning: Received a <iq> with an ID attribute 'v9' which contains non-digits.\n"},
        // Requests from others are handed on to be answered, a vCard get included.
        {"<iq type='get' id='p1' from='bob@localhost/r' to='alice@localhost/tessel'><ping "
         "xmlns='urn:xmpp:ping'/></iq>",
         "request bob@localhost/r p1 get ping", nullptr},
        {"<iq type='get' id='v1' from='bob@localhost/r'><vcard " VCARD_NS "/></iq>",
         "request bob@localhost/r v1 get", nullptr},
        {"<iq type='get' id='p2' from='bob@localhost/r'><ping xmlns='urn:other'/></iq>",
         "request bob@localhost/r p2 get", nullptr},
        {"<iq type='get' id='p3' from='bob@localhost/r'/>", "request bob@localhost/r p3 get", nullptr},
        {"<iq type='get' from='bob@localhost/r'><ping xmlns='urn:xmpp:ping'/></iq>", "",
         "Warning: Received a <iq type='get'> without an ID or a FROM attribute, which can't be answered.\n"},
        {"<iq type='set' id='s2'><query/></iq>", "",
         "Warning: Received a <iq type='set'> without an ID or a FROM attribute, which can't be answered.\n"},
        // Other results answer a set of ours; an id we can't have sent is none of ours.
        {"<iq type='result' id='3'/>", "iq-result 3", nullptr},
        {"<iq type='result' id='x3'/>", "", nullptr},
        {"<iq type='result' id='3'><a/><b/></iq>", "",
         "Warning: Received a <iq> whose payload is not a single element.\n"},
        {"<iq type='result' id='3'>text</iq>", "",
         "Warning: Received a <iq> whose payload is not a single element.\n"},
    };
    run_dispatch_cases(cases, sizeof(cases) / sizeof(cases[0]));
}

// Used like VCARD_NS, as an attribute joined between literals. The stanzas that use both
// namespaces put each on its own element, so the vCard inside does not take on the pubsub one.
#define PUBSUB_NS "xmlns='http://jabber.org/protocol/pubsub'"

// The queries answered (disco#info, version, time, ping) are told apart from everything else, and the
// profile comes in any of its three forms.
TEST_F(ConsoleTest, StandardQueriesAndProfileForms)
{
    // A query is recognised by its type, its element name and its namespace together: <query> in
    // 'urn:xmpp:time' is none, and neither is a 'set' of a version query. A prefix makes no
    // difference and neither do spaces around the payload. Of the three <EMAIL> entries in the
    // vcard-temp case, work@x replaces home@x because it is marked WORK, and later@x does not
    // replace work@x. The telephone has no WORK mark and is taken as the only one.
    static const DispatchCase cases[] = {
        {"<iq type='get' id='d1' from='bob@localhost/r'><query xmlns='http://jabber.org/protocol/disco#info'/></iq>",
         "request bob@localhost/r d1 get disco#info", nullptr},
        {"<iq type='get' id='d2' from='bob@localhost/r'><q:query xmlns:q='http://jabber.org/protocol/disco#info' "
         "node='https://github.com/mornix/tessel#x'/></iq>",
         "request bob@localhost/r d2 get disco#info node 'https://github.com/mornix/tessel#x'", nullptr},
        {"<iq type='get' id='v1' from='bob@localhost/r'> <query xmlns='jabber:iq:version'/> </iq>",
         "request bob@localhost/r v1 get version", nullptr},
        {"<iq type='get' id='t1' from='bob@localhost/r'><time xmlns='urn:xmpp:time'/></iq>",
         "request bob@localhost/r t1 get time", nullptr},
        // Not answered with a result: jabber:iq:last, disco#items, a set of a query, two payloads.
        {"<iq type='get' id='l1' from='bob@localhost/r'><query xmlns='jabber:iq:last'/></iq>",
         "request bob@localhost/r l1 get", nullptr},
        {"<iq type='get' id='i1' from='bob@localhost/r'><query xmlns='http://jabber.org/protocol/disco#items'/></iq>",
         "request bob@localhost/r i1 get", nullptr},
        {"<iq type='set' id='s1' from='bob@localhost/r'><query xmlns='jabber:iq:version'/></iq>",
         "request bob@localhost/r s1 set", nullptr},
        {"<iq type='get' id='t2' from='bob@localhost/r'><time xmlns='urn:xmpp:time'/><ping xmlns='urn:xmpp:ping'/></iq>",
         "request bob@localhost/r t2 get", nullptr},
        {"<iq type='get' id='t3' from='bob@localhost/r'><query xmlns='urn:xmpp:time'/></iq>",
         "request bob@localhost/r t3 get", nullptr},

        // PEP (XEP-0292): the first item's vCard; a node with no item is an empty profile.
        {"<iq type='result' id='20' from='bob@localhost'><pubsub " PUBSUB_NS "><items node='urn:xmpp:vcard4'>"
         "<item id='current'><vcard " VCARD_NS "><fn><text>Bob</text></fn><adr><street>1 Road</street></adr>"
         "</vcard></item><item id='old'><vcard " VCARD_NS "><fn><text>Old</text></fn></vcard></item>"
         "</items></pubsub></iq>",
         "vcard 20 from 'bob@localhost' (PEP) fn='Bob' adr='1 Road'", nullptr},
        {"<iq type='result' id='21'><pubsub " PUBSUB_NS "><items node='urn:xmpp:vcard4'/></pubsub></iq>",
         "vcard 21 from '' (PEP)", nullptr},
        // As ejabberd answers: a result set (XEP-0059) before the items.
        {"<iq type='result' id='25' from='alice@localhost'><pubsub " PUBSUB_NS "><set "
         "xmlns='http://jabber.org/protocol/rsm'><count>1</count></set><items node='urn:xmpp:vcard4'>"
         "<item id='current'><vcard " VCARD_NS "><org><text>Mornix</text></org></vcard></item></items></pubsub></iq>",
         "vcard 25 from 'alice@localhost' (PEP) org='Mornix'", nullptr},
        // A publish's answer, or the items of another node, are plain results.
        {"<iq type='result' id='22'><pubsub " PUBSUB_NS "><publish node='urn:xmpp:vcard4'><item id='current'/>"
         "</publish></pubsub></iq>",
         "iq-result 22", nullptr},
        {"<iq type='result' id='23'><pubsub " PUBSUB_NS "><items node='urn:xmpp:avatar:data'><item id='a'>"
         "<vcard " VCARD_NS "><fn><text>X</text></fn></vcard></item></items></pubsub></iq>",
         "iq-result 23", nullptr},
        {"<iq type='result' id='24'><pubsub " PUBSUB_NS "><items node='urn:xmpp:vcard4'><item id='current'>"
         "<vcard xmlns='vcard-temp'/></item></items></pubsub></iq>",
         "", "Warning: Received a vcard in the namespace 'vcard-temp', which isn't vCard 4's.\n"},

        // vcard-temp (XEP-0054): the same eight fields; a WORK one wins over another of its name.
        {"<iq type='result' id='30' from='bob@localhost'><vCard xmlns='vcard-temp'><FN>B &amp; B</FN>"
         "<ROLE>Lead</ROLE><TITLE>Boss</TITLE><EMAIL><HOME/><USERID>home@x</USERID></EMAIL>"
         "<EMAIL><WORK/><INTERNET/><USERID>work@x</USERID></EMAIL><EMAIL><WORK/><USERID>later@x</USERID></EMAIL>"
         "<TEL><VOICE/><NUMBER>+1 5</NUMBER></TEL><URL>https://b</URL><ORG><ORGNAME>Org</ORGNAME>"
         "<ORGUNIT>U</ORGUNIT></ORG><ADR><HOME/><STREET>Home St</STREET></ADR><ADR><WORK/><STREET>Work St</STREET>"
         "</ADR><KEY><TYPE>x</TYPE><CRED>K</CRED></KEY></vCard></iq>",
         "vcard 30 from 'bob@localhost' (vcard-temp) fn='B & B' role='Lead' email='work@x' tel='+1 5' "
         "url='https://b' org='Org' adr='Work St' key='K'",
         nullptr},
        {"<iq type='result' id='31'><vCard xmlns='vcard-temp'/></iq>", "vcard 31 from '' (vcard-temp)", nullptr},
        {"<iq type='result' id='32'><vCard xmlns='vcard-temp'><FN/><EMAIL><USERID/></EMAIL></vCard></iq>",
         "vcard 32 from '' (vcard-temp)", nullptr},
    };
    run_dispatch_cases(cases, sizeof(cases) / sizeof(cases[0]));
}

// Each query gets its answer, the caps node#ver included; anything else service-unavailable.
TEST(IqAnswers, EachQueryGetsItsAnswer)
{
    // Asked for at run time and not written out, so the test keeps holding when the list of
    // features behind the value changes.
    String ver = get_tessel_caps_ver();
    std::string caps_node = std::string(TESSEL_CAPS_NODE) + "#" + str(ver);
    // Dropping the first character gives a value one shorter than the real one, so it can never
    // equal it, whatever the real one is. The value must not be empty, since substr(1) throws on
    // an empty string.
    std::string other_ver = std::string(TESSEL_CAPS_NODE) + "#" + str(ver).substr(1);
    struct Case {
        XMPPIQQuery query;
        // A std::string because some nodes are put together at run time. The request below only
        // points into it, so the table has to live as long as the requests made from it.
        std::string node;
        StanzaKind kind;
    };
    // A disco#info query is answered when it has no node or exactly our caps node. One character
    // less, one character more or a node of another protocol all give item-not-found, so a match
    // by prefix would fail here.
    const Case cases[] = {
        {XMPP_IQ_QUERY_PING, "", STANZA_IQ_RESULT},
        {XMPP_IQ_QUERY_DISCO_INFO, "", STANZA_DISCO_INFO_RESULT},
        {XMPP_IQ_QUERY_DISCO_INFO, caps_node, STANZA_DISCO_INFO_RESULT},
        {XMPP_IQ_QUERY_DISCO_INFO, other_ver, STANZA_IQ_ITEM_NOT_FOUND},
        {XMPP_IQ_QUERY_DISCO_INFO, caps_node + "x", STANZA_IQ_ITEM_NOT_FOUND},
        {XMPP_IQ_QUERY_DISCO_INFO, "http://jabber.org/protocol/commands", STANZA_IQ_ITEM_NOT_FOUND},
        {XMPP_IQ_QUERY_VERSION, "", STANZA_VERSION_RESULT},
        {XMPP_IQ_QUERY_TIME, "", STANZA_TIME_RESULT},
        {XMPP_IQ_QUERY_OTHER, "", STANZA_IQ_SERVICE_UNAVAILABLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.query) + " '" + c.node + "'");
        // The members are filled by position, so a change in their order in XMPPIQRequestSignal
        // has to be followed here. The sender and the id are the two values the answer must carry
        // back, and they are checked for each kind, refusals included.
        XMPPIQRequestSignal request = {S("bob@localhost/r"), S("q1"), S("get"), false, c.query,
                                       String{(char*)c.node.data(), c.node.size()}};
        // The time is handed in and not read from the clock, which makes the answer the same on
        // each run: the 1000 given here is what the time result must hold below.
        OutgoingStanza answer = get_iq_request_answer(&request, XMPPTime{1000, 60});
        EXPECT_EQ(answer.kind, c.kind);
        EXPECT_EQ(str(answer.to), "bob@localhost/r");
        EXPECT_EQ(str(answer.request_id), "q1");
        // The answer repeats the node that was asked for, so an empty node gives an empty text and
        // the caps node comes back in full. Other kinds are not checked for this.
        if (c.kind == STANZA_DISCO_INFO_RESULT) {
            EXPECT_EQ(str(answer.text), c.node);
        }
        if (c.kind == STANZA_TIME_RESULT) {
            EXPECT_EQ(answer.time.utc_seconds, 1000);
        }
    }
}

// Only the opening tag, so each use has to close it with '</query>'. The row with an empty,
// self-closing query writes the element out for that reason.
#define ROSTER_QUERY "<query xmlns='jabber:iq:roster'>"

// RFC 6121 §2.1.6: the roster result and pushes are taken from the account's server alone (no 'from',
// as Prosody writes them, or the bare JID, as ejabberd does); a foreign one is ignored, unanswered.
TEST_F(ConsoleTest, RosterResultsAndPushes)
{
    // Absent attributes have defaults: carol's item has no name and no subscription and reads as
    // '' and 'none', with 'ask' set by ask='subscribe'. A result drops its bad items one by one,
    // so in the answer with id 5 three of four go and dave stays. A push must hold exactly one
    // item, and with two nothing of it is used. The line break between items in the first case is
    // not an item.
    static const DispatchCase cases[] = {
        {"<iq type='result' id='3' to='alice@localhost/tessel'>" ROSTER_QUERY
         "<item jid='bob@localhost' name='Bob &amp; co' subscription='both'/>"
         "<item jid='carol@localhost' ask='subscribe'/>\n"
         "<item jid='dave@localhost' subscription='from'><group>Friends</group></item>"
         "<item jid='eve@localhost' subscription='to' name=''/></query></iq>",
         "roster 3 [bob@localhost 'Bob & co' both] [carol@localhost '' none ask] [dave@localhost '' from] "
         "[eve@localhost '' to]",
         nullptr},
        {"<iq type='result' id='3' from='alice@localhost'>" ROSTER_QUERY "</query></iq>", "roster 3", nullptr},
        {"<iq type='result' id='3'><query xmlns='jabber:iq:roster'/></iq>", "roster 3", nullptr},
        {"<iq type='result' id='3' from='mallory@localhost/x'>" ROSTER_QUERY "<item jid='bob@localhost'/></query></iq>",
         "", "Warning: Dropped a roster result from 'mallory@localhost/x', which isn't our server.\n"},
        // Pushes: Prosody's without 'from', ejabberd's from the bare JID.
        {"<iq type='set' id='push1'>" ROSTER_QUERY "<item jid='bob@localhost' subscription='remove'/></query></iq>",
         "roster-push push1 [bob@localhost '' remove]", nullptr},
        {"<iq type='set' id='push2' from='alice@localhost' to='alice@localhost/tessel'>" ROSTER_QUERY
         "<item jid='bob@localhost' name='B' subscription='to' ask='subscribe'/></query></iq>",
         "roster-push push2 [bob@localhost 'B' to ask]", nullptr},
        {"<iq type='set' id='s1' from='localhost'>" ROSTER_QUERY "<item jid='x@y'/></query></iq>", "",
         "Warning: Dropped a roster push from 'localhost', which isn't our server.\n"},
        {"<iq type='set' id='s1' from='alice@localhost/other'>" ROSTER_QUERY "<item jid='x@y'/></query></iq>", "",
         "Warning: Dropped a roster push from 'alice@localhost/other', which isn't our server.\n"},
        {"<iq type='set' id='s1' from='bob@evil.localhost'>" ROSTER_QUERY "<item jid='x@y'/></query></iq>", "",
         "Warning: Dropped a roster push from 'bob@evil.localhost', which isn't our server.\n"},
        {"<iq type='set'>" ROSTER_QUERY "<item jid='x@y'/></query></iq>", "",
         "Warning: Dropped a roster push without an ID attribute, which can't be answered.\n"},
        {"<iq type='set' id='s3'>" ROSTER_QUERY "<item jid='x@y'/><item jid='z@y'/></query></iq>", "",
         "Warning: Dropped a roster push with 2 items instead of one.\n"},
        {"<iq type='set' id='s4'>" ROSTER_QUERY "</query></iq>", "",
         "Warning: Dropped a roster push with 0 items instead of one.\n"},
        // Items that can't be contacts are left out, with a line; a push of nothing else is dropped.
        {"<iq type='result' id='5'>" ROSTER_QUERY "<item jid='bob@localhost/r'/><item subscription='both'/>"
         "<item jid='carol@localhost' subscription='maybe'/><item jid='dave@localhost'/></query></iq>",
         "roster 5 [dave@localhost '' none]",
         "Warning: Dropped a roster item with the JID 'carol@localhost' and the subscription 'maybe'.\n"},
        {"<iq type='set' id='s5'>" ROSTER_QUERY "<item jid='bob@localhost/r'/></query></iq>", "",
         "Warning: Dropped a roster item with the JID 'bob@localhost/r' and the subscription 'none'.\n"},
        // A get of the roster (or a query in another namespace) is an ordinary request.
        {"<iq type='get' id='g1' from='bob@localhost/r'>" ROSTER_QUERY "</query></iq>",
         "request bob@localhost/r g1 get", nullptr},
    };
    run_dispatch_cases(cases, sizeof(cases) / sizeof(cases[0]));
}

// Wraps one element in the older form, inside the body. The argument must be a string literal, as
// it is joined to the text around it. The sender is fixed as bob@localhost/r, so an element passes
// the author check when the JID it names as its author is bob@localhost.
#define BODY(element) \
    "<message from='bob@localhost/r' to='alice@localhost'><body>" element "</body></message>"

TEST_F(ConsoleTest, NegotiationElements)
{
    // The author checked is that of the thing the element adds: bob may send a revision of alice's
    // clause in alice's procedure, but not a revision marked as alice's own. Emptiness is judged
    // by kind: a procedure without a title and a decision without a word are dropped, whereas an
    // empty revision or clause message is delivered as '' with a warning. A decision is exactly
    // AGREE or DISAGREE, so 'agree' is refused.
    static const DispatchCase cases[] = {
        {BODY("<x-procedure procedure='bob@localhost:100'>Title &lt;1&gt; &amp; co  </x-procedure>"),
         "procedure 'Title <1> & co  ' bob@localhost:100", nullptr},
        {BODY("<x-procedure procedure='bob@localhost:100'></x-procedure>"), "",
         "Warning: Received a void procedure.\n"},
        {BODY("<x-procedure procedure='bob@localhost:100'><b/></x-procedure>"), "",
         "Warning: Received a procedure without a title.\n"},
        {BODY("<x-procedure procedure='carol@localhost:100'>T</x-procedure>"), "",
         "Warning: Received <x-procedure> from 'bob@localhost/r', who isn't its author 'carol@localhost'.\n"},
        {BODY("<x-clause procedure='alice@localhost:10' clause='bob@localhost:20'></x-clause>"),
         "clause alice@localhost:10 bob@localhost:20 at 1", nullptr},
        {BODY("<x-clause procedure='alice@localhost:10' clause='alice@localhost:20'></x-clause>"), "",
         "Warning: Received <x-clause> from 'bob@localhost/r', who isn't its author 'alice@localhost'.\n"},
        {BODY("<x-revision procedure='alice@localhost:10' clause='alice@localhost:20' "
              "revision='bob@localhost:30'>New &quot;text&quot;</x-revision>"),
         "revision 'New \"text\"' alice@localhost:10 alice@localhost:20 bob@localhost:30", nullptr},
        {BODY("<x-revision procedure='alice@localhost:10' clause='alice@localhost:20' "
              "revision='bob@localhost:30'></x-revision>"),
         "revision '' alice@localhost:10 alice@localhost:20 bob@localhost:30",
         "Warning: Received a void clause revision.\n"},
        {BODY("<x-revision procedure='alice@localhost:10' clause='alice@localhost:20' "
              "revision='bob@localhost:30'><i/></x-revision>"),
         "revision '' alice@localhost:10 alice@localhost:20 bob@localhost:30",
         "Warning: Received a clause revision with no text.\n"},
        {BODY("<x-revision procedure='alice@localhost:10' clause='alice@localhost:20' "
              "revision='alice@localhost:30'>t</x-revision>"),
         "",
         "Warning: Received <x-revision> from 'bob@localhost/r', who isn't its author 'alice@localhost'.\n"},
        {BODY("<x-clause-message procedure='alice@localhost:10' clause='alice@localhost:20' "
              "message='bob:40'></x-clause-message>"),
         "clause-message '' alice@localhost:10 alice@localhost:20 bob:40 local-part sender bob@localhost",
         "Warning: Received a void clause message.\n"},
        {BODY("<x-clause-decision procedure='alice@localhost:10' clause='alice@localhost:20' "
              "revision='alice@localhost:30' decision='bob@localhost:50'>AGREE</x-clause-decision>"),
         "decision AGREE alice@localhost:10 alice@localhost:20 alice@localhost:30 bob@localhost:50", nullptr},
        {BODY("<x-clause-decision procedure='alice@localhost:10' clause='alice@localhost:20' "
              "revision='alice@localhost:30' decision='bob@localhost:50'>DISAGREE</x-clause-decision>"),
         "decision DISAGREE alice@localhost:10 alice@localhost:20 alice@localhost:30 bob@localhost:50",
         nullptr},
        {BODY("<x-clause-decision procedure='alice@localhost:10' clause='alice@localhost:20' "
              "revision='alice@localhost:30' decision='bob@localhost:50'>agree</x-clause-decision>"),
         "", "Warning: Received an invalid clause decision 'agree'\n"},
        {BODY("<x-clause-decision procedure='alice@localhost:10' clause='alice@localhost:20' "
              "revision='alice@localhost:30' decision='bob@localhost:50'></x-clause-decision>"),
         "", "Warning: Received a void clause decision.\n"},
        {BODY("<x-clause-decision procedure='alice@localhost:10' clause='alice@localhost:20' "
              "revision='alice@localhost:30' decision='bob@localhost:50'><b/></x-clause-decision>"),
         "", "Warning: Received a clause decision not text.\n"},
        {BODY("<x-clause-decision procedure='alice@localhost:10' clause='alice@localhost:20' "
              "revision='alice@localhost:30' decision='alice@localhost:50'>AGREE</x-clause-decision>"),
         "",
         "Warning: Received <x-clause-decision> from 'bob@localhost/r', who isn't its author "
         "'alice@localhost'.\n"},
        // One bad element drops only itself.
        {BODY("<x-clause procedure='alice@localhost' clause='bob@localhost:20'></x-clause>after"),
         "message bob@localhost/r 'after'",
         "Warning: Received <x-clause> with a malformed procedure attribute 'alice@localhost'.\n"},
    };
    run_dispatch_cases(cases, sizeof(cases) / sizeof(cases[0]));
}

// ---- The extension form ------------------------------------------------------------------------

#define NS_NEGOTIATION "urn:x-tessel:negotiation:1"
// A message as this version writes it: the readable body, the element, the fallback marker and the
// store hint.
#define EXTENSION(element)                                                                         \
    "<message from='bob@localhost/r' to='alice@localhost' type='chat'><body>[Tessel] bob@localhost " \
    "proposes clause 1 of &quot;Lease&quot;: text</body>" element                                   \
    "<fallback xmlns='urn:xmpp:fallback:0' for='" NS_NEGOTIATION "'/><store xmlns='urn:xmpp:hints'/></message>"

TEST_F(ConsoleTest, NegotiationElementsInTheirNamespaceAndTheirFallbackBody)
{
    // The body is held back as soon as an element of a known name stands in the namespace, even
    // when that element turns out to be malformed and nothing is delivered. With an unknown name,
    // or with just the fallback marker, the body is delivered as chat. In the message with both
    // forms the same revision appears twice and must give one event, not two.
    static const DispatchCase cases[] = {
        // Each element alone: its body is never a chat line.
        {EXTENSION("<x-procedure xmlns='" NS_NEGOTIATION "' procedure='bob@localhost:100'>Lease</x-procedure>"),
         "procedure 'Lease' bob@localhost:100", nullptr},
        {EXTENSION("<x-clause xmlns='" NS_NEGOTIATION "' procedure='alice@localhost:10' clause='bob@localhost:20' "
                   "position='3'></x-clause>"),
         "clause alice@localhost:10 bob@localhost:20 at 3", nullptr},
        {EXTENSION("<x-revision xmlns='" NS_NEGOTIATION "' procedure='alice@localhost:10' clause='alice@localhost:20' "
                   "revision='bob@localhost:30'>New &lt;text&gt;</x-revision>"),
         "revision 'New <text>' alice@localhost:10 alice@localhost:20 bob@localhost:30", nullptr},
        {EXTENSION("<x-clause-message xmlns='" NS_NEGOTIATION "' procedure='alice@localhost:10' "
                   "clause='alice@localhost:20' message='bob:40' author='bob@localhost'>hi</x-clause-message>"),
         "clause-message 'hi' alice@localhost:10 alice@localhost:20 bob@localhost:40 sender bob@localhost", nullptr},
        {EXTENSION("<x-clause-decision xmlns='" NS_NEGOTIATION "' procedure='alice@localhost:10' "
                   "clause='alice@localhost:20' revision='alice@localhost:30' "
                   "decision='bob@localhost:50'>AGREE</x-clause-decision>"),
         "decision AGREE alice@localhost:10 alice@localhost:20 alice@localhost:30 bob@localhost:50", nullptr},
        // Matched by namespace, whatever the prefix; no body is needed.
        {"<message from='bob@localhost/r'><t:x-clause xmlns:t='" NS_NEGOTIATION "' procedure='alice@localhost:10' "
         "clause='bob@localhost:20' position='2'/></message>",
         "clause alice@localhost:10 bob@localhost:20 at 2", nullptr},
        // Both forms in one message (an old element in the body beside the extension): applied once.
        {"<message from='bob@localhost/r'><body><x-revision procedure='alice@localhost:10' clause='alice@localhost:20' "
         "revision='bob@localhost:30'>t</x-revision></body><x-revision xmlns='" NS_NEGOTIATION "' "
         "procedure='alice@localhost:10' clause='alice@localhost:20' revision='bob@localhost:30'>t</x-revision></message>",
         "revision 't' alice@localhost:10 alice@localhost:20 bob@localhost:30", nullptr},
        // A malformed element is dropped, and its fallback still isn't chat.
        {EXTENSION("<x-clause xmlns='" NS_NEGOTIATION "' procedure='alice@localhost' clause='bob@localhost:20'/>"),
         "", "Warning: Received <x-clause> with a malformed procedure attribute 'alice@localhost'.\n"},
        // An element of a later version: the body is all this one can show.
        {EXTENSION("<x-amendment xmlns='" NS_NEGOTIATION "' procedure='alice@localhost:10'/>"),
         "message bob@localhost/r '[Tessel] bob@localhost proposes clause 1 of \"Lease\": text'",
         "Warning: Received an unknown negotiation element <x-amendment>; it was ignored.\n"},
        // The old names outside the body and outside the namespace are no negotiation elements.
        {"<message from='bob@localhost/r'><body>plain</body><x-clause procedure='alice@localhost:10' "
         "clause='bob@localhost:20'/></message>",
         "message bob@localhost/r 'plain'", nullptr},
        // A fallback marker whose element is missing: the body is shown rather than lost.
        {"<message from='bob@localhost/r'><body>[Tessel] text</body><fallback xmlns='urn:xmpp:fallback:0' for='"
         NS_NEGOTIATION "'/></message>",
         "message bob@localhost/r '[Tessel] text'", nullptr},
    };
    run_dispatch_cases(cases, sizeof(cases) / sizeof(cases[0]));
}

// A clause's position: 1 or more, 1 when absent (the first version's form); anything else drops the
// clause rather than store a position the store can't keep.
TEST_F(ConsoleTest, ClausePositions)
{
    // The accepted range is 1 to 9223372036854775807, the largest signed 64-bit number. The next
    // number up is refused, and so is 18446744073709551616, which is 2 to the power 64 and would
    // come out as 0 if it wrapped in 64 bits. An empty attribute is not the same as an absent one:
    // position='' is dropped, while no attribute gives 1.
    struct Case {
        // Pasted straight behind the closing quote of the clause attribute, so it starts with a
        // space of its own. Empty text leaves the attribute out altogether.
        const char* attribute;
        const char* delivered;
        const char* warning;
    } cases[] = {
        {"", "clause alice@localhost:10 bob@localhost:20 at 1", nullptr},
        {" position='1'", "clause alice@localhost:10 bob@localhost:20 at 1", nullptr},
        {" position='42'", "clause alice@localhost:10 bob@localhost:20 at 42", nullptr},
        {" position='9223372036854775807'", "clause alice@localhost:10 bob@localhost:20 at 9223372036854775807", nullptr},
        {" position='0'", "", "Warning: Received <x-clause> with the position '0', which isn't a whole number from 1; it was dropped.\n"},
        {" position=''", "", "Warning: Received <x-clause> with the position '', which isn't a whole number from 1"},
        {" position='-1'", "", "with the position '-1', which isn't a whole number from 1"},
        {" position='2x'", "", "with the position '2x', which isn't a whole number from 1"},
        {" position='9223372036854775808'", "", "with the position '9223372036854775808', which isn't a whole number"},
        {" position='18446744073709551616'", "", "with the position '18446744073709551616', which isn't a whole number"},
    };
    for (Case c : cases) {
        // The first two literals and the namespace are joined by the compiler before the
        // std::string is made; from there on '+' works on strings. The element stands in the
        // message itself and in the namespace, because position belongs to that form.
        std::string stanza = std::string("<message from='bob@localhost/r'><x-clause xmlns='" NS_NEGOTIATION
                                         "' procedure='alice@localhost:10' clause='bob@localhost:20'") +
                             c.attribute + "/></message>";
        // Holds a pointer into stanza and no copy of it, so stanza must stay unchanged until the
        // call below has returned.
        DispatchCase one = {stanza.c_str(), c.delivered, c.warning};
        run_dispatch_cases(&one, 1);
    }
}
#undef EXTENSION

// The author of a clause message: by bare JID in the 'author' attribute (as this version writes it) or
// in the id, or by the local part alone (the first version's form), which is flagged so that the
// window maps it to the sender: bob@evil.localhost is then not bob@localhost.
TEST_F(ConsoleTest, ClauseMessageAuthors)
{
// Unlike BODY, this lets a row choose the sender, which is what decides most of these cases. Both
// arguments must be string literals, and the attributes are set between the clause attribute and
// the end of the tag.
#define CLAUSE_MESSAGE(from, attributes)                                                           \
    "<message from='" from "' to='alice@localhost'><body><x-clause-message "                      \
    "procedure='alice@localhost:10' clause='alice@localhost:20' " attributes ">hi &amp; bye</x-clause-message>" \
    "</body></message>"
    static const DispatchCase cases[] = {
        {CLAUSE_MESSAGE("bob@localhost/r", "message='bob:40' author='bob@localhost'"),
         "clause-message 'hi & bye' alice@localhost:10 alice@localhost:20 bob@localhost:40 sender bob@localhost",
         nullptr},
        {CLAUSE_MESSAGE("bob@localhost/r", "message='bob@localhost:40'"),
         "clause-message 'hi & bye' alice@localhost:10 alice@localhost:20 bob@localhost:40 sender bob@localhost",
         nullptr},
        {CLAUSE_MESSAGE("bob@localhost/r", "message='bob:40'"),
         "clause-message 'hi & bye' alice@localhost:10 alice@localhost:20 bob:40 local-part sender bob@localhost",
         nullptr},
        // The old form from a stranger of the same local part: the sender tells them apart.
        {CLAUSE_MESSAGE("bob@evil.localhost/r", "message='bob:40'"),
         "clause-message 'hi & bye' alice@localhost:10 alice@localhost:20 bob:40 local-part sender "
         "bob@evil.localhost",
         nullptr},
        // The new forms from the stranger claiming bob@localhost are refused here already.
        {CLAUSE_MESSAGE("bob@evil.localhost/r", "message='bob:40' author='bob@localhost'"), "",
         "Warning: Received <x-clause-message> from 'bob@evil.localhost/r', who isn't its author 'bob@localhost'.\n"},
        {CLAUSE_MESSAGE("bob@evil.localhost/r", "message='bob@localhost:40'"), "",
         "Warning: Received <x-clause-message> from 'bob@evil.localhost/r', who isn't its author 'bob@localhost'.\n"},
        {CLAUSE_MESSAGE("carol@localhost/r", "message='bob:40'"), "",
         "Warning: Received <x-clause-message> from 'carol@localhost/r', who isn't its author 'bob'.\n"},
        // An author attribute that disagrees with the id, or isn't a bare JID, is no author.
        {CLAUSE_MESSAGE("bob@localhost/r", "message='carol:40' author='bob@localhost'"), "",
         "Warning: Received <x-clause-message> whose author attribute 'bob@localhost' doesn't match its message "
         "attribute; it was dropped.\n"},
        {CLAUSE_MESSAGE("bob@localhost/r", "message='bob:40' author='bob@localhost/r'"), "",
         "Warning: Received <x-clause-message> whose author attribute 'bob@localhost/r' doesn't match"},
        {CLAUSE_MESSAGE("bob@localhost/r", "message='bob:40' author='bob'"), "",
         "Warning: Received <x-clause-message> whose author attribute 'bob' doesn't match"},
        {CLAUSE_MESSAGE("bob@localhost/r", "message='bob:18446744073709552616' author='bob@localhost'"), "",
         "Warning: Received <x-clause-message> whose message attribute has the time '18446744073709552616', which is "
         "out of range; it was dropped.\n"},
    };
#undef CLAUSE_MESSAGE
    run_dispatch_cases(cases, sizeof(cases) / sizeof(cases[0]));
}

// What this version writes, the other party's parser reads back whole: every kind, once each (the
// body beside the element is no chat line), the clause message with the bare JID of its author.
TEST_F(ConsoleTest, EveryElementWrittenRoundTripsOnce)
{
    // The records start zeroed and just the fields named below are set. The three times 10, 20 and
    // 30 differ, so an identity written in the wrong attribute shows up in the expected text.
    Procedure procedure = {};
    procedure.initiator = S("alice@localhost");
    procedure.contractor = S("bob@localhost");
    procedure.time = 10;
    // Holds the characters that have to be escaped in XML text. If one were written raw, the parse
    // further down would fail or the title would come back changed.
    procedure.title = S("Lease <&> 'x'");
    Clause clause = {};
    clause.initiator = S("bob@localhost");
    clause.time = 20;
    // Any number but 1 will do. An absent position reads as 1, so with 1 here the test could not
    // tell a written position from a forgotten one.
    clause.position = 7;
    ClauseRevision revision = {};
    revision.author = S("bob@localhost");
    revision.time = 30;
    // Adds double quotes and a character of three UTF-8 bytes to the markup characters, so the
    // text shows that writing and reading keep bytes above 127 as they are.
    revision.text = S("Rent \"due\" < 5th & \xe2\x9c\x93");
    ClauseMessage message = {};
    message.author = S("bob");  // what the first version's window stored
    // The largest signed 64-bit number, the last time the reader accepts: one more would be
    // refused as out of range. It shows that the writer prints the number in full and without a
    // sign.
    message.time = 9223372036854775807;
    message.text = S("a <b> & 'c'");
    // A decision names the revision it is about, and here bob decides on one of alice's, so the
    // copy changes just the author. Its text and its time of 30 stay the same.
    ClauseRevision alice_revision = revision;
    alice_revision.author = S("alice@localhost");
    ClauseRevisionDecision decision = {};
    decision.author = S("bob@localhost");
    decision.time = 50;
    decision.status = DECISION_DISAGREE;
    // The receiver takes a procedure only from the person it names as its author. The stanzas
    // below are sent as bob, so this kind needs a procedure begun by bob, with alice on the other
    // side.
    Procedure bobs_procedure = procedure;
    bobs_procedure.initiator = S("bob@localhost");
    bobs_procedure.contractor = S("alice@localhost");

    // A row names only the records that change between kinds. The clause, the message and the
    // decision are the same ones throughout.
    struct Case {
        StanzaKind kind;
        Procedure* procedure;
        ClauseRevision* revision;
        const char* delivered;
    } cases[] = {
        {STANZA_PROCEDURE, &bobs_procedure, &revision, "procedure 'Lease <&> 'x'' bob@localhost:10"},
        {STANZA_CLAUSE, &procedure, &revision, "clause alice@localhost:10 bob@localhost:20 at 7"},
        {STANZA_CLAUSE_REVISION, &procedure, &revision,
         "revision 'Rent \"due\" < 5th & \xe2\x9c\x93' alice@localhost:10 bob@localhost:20 bob@localhost:30"},
        {STANZA_CLAUSE_MESSAGE, &procedure, &revision,
         "clause-message 'a <b> & 'c'' alice@localhost:10 bob@localhost:20 bob@localhost:9223372036854775807 "
         "sender bob@localhost"},
        {STANZA_CLAUSE_DECISION, &procedure, &alice_revision,
         "decision DISAGREE alice@localhost:10 bob@localhost:20 alice@localhost:30 bob@localhost:50"},
    };
    Buffer memory = alloc(1 << 16);
    for (const Case& c : cases) {
        // Each kind gets all five records, though the expected text shows only those it uses. A
        // writer that put in a record of another kind would be caught by the comparison with the
        // delivered text.
        OutgoingStanza stanza = {};
        stanza.kind = c.kind;
        stanza.procedure = c.procedure;
        stanza.clause = &clause;
        stanza.revision = c.revision;
        stanza.message = &message;
        stanza.decision = &decision;
        // Room for one stanza at a time. It lies inside the loop body and so lasts until the
        // checks at the end of the pass, after the parse and the events are done with the text.
        char space[4096];
        String written = write_stanza(Buffer{space, sizeof(space)}, 5, S("bob@localhost/tessel"), stanza);
        ASSERT_NE(written.size, 0u);

        // As the server delivers it: the same stanza with the sender's full JID in 'from'.
        EventLog log;
        XMPPReceiver receiver = make_alice_receiver(&log);
        XMLElement* element = parse_xml_tree(memory, written, nullptr, nullptr);
        ASSERT_NE(element, nullptr) << str(written);
        clear_console();
        // Called without a look at the root's name, because all five kinds are sent as <message>
        // elements. The console was cleared just before, so the warning check covers this call and
        // not the writing or the parsing.
        parse_xmpp_message(&receiver, element);
        EXPECT_EQ(log.take(), c.delivered) << str(written);
        EXPECT_EQ(get_console_text().find("Warning"), std::string::npos) << get_console_text();
    }
    dealloc(memory);
}

TEST_F(ConsoleTest, MalformedIdentityAttributes)
{
    // An identity is a name, a colon and a time in digits. The name ends at the first colon:
    // 'bob@localhost:1:2' has the time '1:2', which is no number. A sign, a letter or a leading
    // space also spoils the time. Anything without a name, a colon or a time is 'malformed',
    // except that an empty value counts as no attribute. The larger out-of-range time would wrap
    // to 1000, a time another clause could have.
    struct Case {
        const char* value;
        const char* warning;
    } cases[] = {
        {"bob@localhost",
         "Warning: Received <x-clause> with a malformed clause attribute 'bob@localhost'.\n"},
        {":20", "Warning: Received <x-clause> with a malformed clause attribute ':20'.\n"},
        {"bob@localhost:",
         "Warning: Received <x-clause> with a malformed clause attribute 'bob@localhost:'.\n"},
        {"", "Warning: Received <x-clause> without a clause attribute.\n"},
        {"bob@localhost:-5",
         "Warning: Received <x-clause> whose clause attribute has the time '-5', which isn't a number.\n"},
        {"bob@localhost:1a",
         "Warning: Received <x-clause> whose clause attribute has the time '1a', which isn't a number.\n"},
        {"bob@localhost:1:2",
         "Warning: Received <x-clause> whose clause attribute has the time '1:2', which isn't a number.\n"},
        {"bob@localhost: 2",
         "Warning: Received <x-clause> whose clause attribute has the time ' 2', which isn't a number.\n"},
        // Past the signed 64-bit range: refused, never wrapped onto another clause's time.
        {"bob@localhost:18446744073709552616",
         "Warning: Received <x-clause> whose clause attribute has the time '18446744073709552616', which is out of "
         "range; it was dropped.\n"},
        {"bob@localhost:9223372036854775808",
         "Warning: Received <x-clause> whose clause attribute has the time '9223372036854775808', which is out of "
         "range; it was dropped.\n"},
    };
    for (Case c : cases) {
        // The value lands in the clause attribute between single quotes, so a row must not hold a
        // single quote or a character that XML would need escaped. The procedure attribute is well
        // formed in each case, which leaves the clause attribute as the only reason to refuse.
        std::string stanza = std::string(
                                 "<message from='bob@localhost/r'><body><x-clause "
                                 "procedure='alice@localhost:10' clause='") +
                             c.value + "'></x-clause></body></message>";
        // No row may deliver an event, so the expected text is fixed as empty. The pointer into
        // stanza stays valid through the call on the next line.
        DispatchCase one = {stanza.c_str(), "", c.warning};
        run_dispatch_cases(&one, 1);
    }
    // A missing attribute reads as empty.
    DispatchCase missing = {BODY("<x-clause procedure='alice@localhost:10'></x-clause>"), "",
                            "Warning: Received <x-clause> without a clause attribute.\n"};
    // The warning is the same as for clause='' in the table above, so the two cases cannot be told
    // apart on the console.
    run_dispatch_cases(&missing, 1);
}

TEST_F(ConsoleTest, IdentityDumpsComeBeforeTheTimeCheck)
{
    // The first three identities are sound and the fourth has the time '5x', so the warning must
    // name the decision attribute. The value is cut off after '5x' because a row needs only a part
    // of the line.
    DispatchCase c = {
        BODY("<x-clause-decision procedure='alice@localhost:10' clause='alice@localhost:20' "
             "revision='alice@localhost:30' decision='bob@localhost:5x'>AGREE</x-clause-decision>"),
        "", "Warning: Received <x-clause-decision> whose decision attribute has the time '5x'"};
    run_dispatch_cases(&c, 1);
    // The second half does the steps of run_dispatch_cases by hand, since that function only
    // searches the console, and here the whole of it has to be compared.
    EventLog log;
    XMPPReceiver receiver = make_alice_receiver(&log);
    Buffer memory = alloc(1 << 16);
    std::string text = BODY(
        "<x-revision procedure='alice@localhost:10' clause='alice@localhost:20' "
        "revision='bob@localhost:30'>t</x-revision>");
    XMLElement* element = parse_xml_tree(memory, String{(char*)text.data(), text.size()}, nullptr, nullptr);
    clear_console();
    parse_xmpp_message(&receiver, element);
    // An accepted revision prints one line for each identity, in the order procedure, clause,
    // revision, with the JIDs but not the times. As the comparison is exact, an added, lost or
    // reordered line fails.
    EXPECT_EQ(get_console_text(),
              "procedure_initiator: \"alice@localhost\" (String)\n"
              "clause_initiator: \"alice@localhost\" (String)\n"
              "revision_author: \"bob@localhost\" (String)\n");
    // Taking the events also releases them, as in run_dispatch_cases, so this line is needed for
    // the leak check as well as for the comparison. It comes before the buffer that was handed to
    // the parser is freed.
    EXPECT_EQ(log.take(), "revision 't' alice@localhost:10 alice@localhost:20 bob@localhost:30");
    dealloc(memory);
}
