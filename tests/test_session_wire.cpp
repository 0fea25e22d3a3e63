// The negotiation elements on the wire as other clients meet them, through the test Prosody: a plain
// slixmpp client (tests/plain_peer.py) reads each step a session sends as a readable body beside
// the element, and a step over the server's stanza limit is refused before it is sent.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "fake_xmpp_server.h"
#include "xmpp/network.h"

// Two ends of a conversation are driven here: a real session logged in as alice, and a Python
// child process logged in as bob whose printed lines are the evidence. The fixture logs alice in
// before a test body runs; the peer is then started and must report ready before the first send.
// Test data lives in one negotiation object that hands out stanzas pointing back into it, so it
// has to outlive the sends. Bob's lines are read in sending order, and his exit status is checked
// last.
static const u64 BUFFER_SIZE = 0x7fffff;  // the window's

static String S(const std::string& text)
{
    // Borrows the characters without copying, so the string passed in must stay alive and
    // unchanged while the result is in use; a temporary would leave it dangling.
    return String{(char*)text.data(), text.size()};
}

// The plain client, logged in as account and waiting for count messages; its lines as it prints them.
struct PlainPeer {
    FILE* pipe = nullptr;

    bool start(const char* account, u32 count)
    {
        const char* source = getenv("TESSEL_SOURCE_DIR");
        std::string command = std::string("/usr/bin/python3 ") + (source ? source : ".") + "/tests/plain_peer.py " +
                              account + " " + std::to_string(count);
        pipe = popen(command.c_str(), "r");
        // Blocks until the child prints its first line. Sending before "ready" could reach the
        // server while bob is still offline.
        return pipe && read_line() == "ready";
    }
    std::string read_line()
    {
        char* line = nullptr;
        size_t capacity = 0;
        ssize_t size = pipe ? getline(&line, &capacity, pipe) : -1;
        // getline counts the newline, so "ready\n" gives size 6 and keeps 5 characters. End of
        // output, or a pipe that did not open, gives "(end)", which makes a missing message show
        // up as a mismatch.
        std::string text = size > 0 ? std::string(line, (size_t)size - (line[size - 1] == '\n')) : "(end)";
        free(line);
        return text;
    }
    int finish()
    {
        // pclose waits for the child to exit and returns its status. Clearing the pointer lets the
        // destructor call this again after a test has already done so, without closing the pipe
        // twice.
        int status = pipe ? pclose(pipe) : -1;
        pipe = nullptr;
        return status;
    }
    ~PlainPeer() { finish(); }
};

struct SessionWireTest : ::testing::Test {
    static gnutls_certificate_credentials_t credentials;
    // The session's events record into this log by address; TearDown deallocates the session while
    // the log still exists.
    EventLog log;
    Session* alice = nullptr;

    static void SetUpTestSuite()
    {
        install_console_collector();
        credentials = init_tls_global();
    }
    static void TearDownTestSuite() { deinit_tls_global(credentials); }
    void SetUp() override
    {
        clear_console();
        ASSERT_NE(getenv("TESSEL_TEST_PASSWORD"), nullptr) << "run through tests/with_prosody.sh";
        alice = alloc_session(credentials, make_recording_events(&log), BUFFER_SIZE);
        ASSERT_TRUE(session_log_in(alice, STRING_LITERAL("alice@localhost"), to_string(getenv("TESSEL_TEST_PASSWORD"))));
        // A true return from session_log_in does not mean logged in: success is reported later as
        // an event, and the tests may send once it has come.
        ASSERT_TRUE(wait_for_event(log, "login-success", 1, 15)) << log.take();
    }
    void TearDown() override
    {
        dealloc_session(alice);
        drain_main_context();
    }
};
gnutls_certificate_credentials_t SessionWireTest::credentials = nullptr;

// alice's procedure with bob, her clause at position 2 with her revision, as the window holds them.
struct AliceNegotiation {
    // Holds a two-byte character and XML's special characters, so a mistake in escaping or in
    // counting bytes changes what bob prints. It is 18 bytes but 17 characters, and the expected
    // line says 18.
    std::string title = "Lease \xc3\xbc & <terms>";
    std::string text = "Rent is due on the 5th.\nAll of it.";
    Procedure procedure = {};
    Clause clause = {};
    ClauseRevision revision = {};
    ClauseRevision bobs_revision = {};
    ClauseMessage message = {};
    ClauseRevisionDecision decision = {};
    AliceNegotiation()
    {
        procedure.initiator = STRING_LITERAL("alice@localhost");
        procedure.contractor = STRING_LITERAL("bob@localhost");
        procedure.time = 1700000000;
        procedure.title = S(title);
        clause.initiator = STRING_LITERAL("alice@localhost");
        clause.time = 1700000010;
        clause.position = 2;
        revision.author = STRING_LITERAL("alice@localhost");
        revision.time = 1700000020;
        revision.text = S(text);
        bobs_revision.author = STRING_LITERAL("bob@localhost");
        bobs_revision.time = 1700000030;
        message.time = 1700000040;
        message.text = STRING_LITERAL("Why the 5th?");
        decision.author = STRING_LITERAL("alice@localhost");
        decision.time = 1700000050;
        decision.status = DECISION_AGREE;
    }
    OutgoingStanza make(StanzaKind kind)
    {
        // The stanza carries pointers to this object's members, so later edits to a revision are
        // seen by the next make, and a stanza must not outlive the object.
        OutgoingStanza stanza = {};
        stanza.kind = kind;
        stanza.procedure = &procedure;
        stanza.clause = &clause;
        // Alice's decision is about bob's revision, told apart by author and time (1700000030);
        // the other kinds carry her own, 1700000020.
        stanza.revision = kind == STANZA_CLAUSE_DECISION ? &bobs_revision : &revision;
        stanza.message = &message;
        stanza.decision = &decision;
        return stanza;
    }
};

TEST_F(SessionWireTest, APlainClientReadsEveryStepAsText)
{
    PlainPeer bob;
    ASSERT_TRUE(bob.start("bob@localhost", 5));
    AliceNegotiation n;
    for (StanzaKind kind : {STANZA_PROCEDURE, STANZA_CLAUSE, STANZA_CLAUSE_REVISION, STANZA_CLAUSE_MESSAGE,
                            STANZA_CLAUSE_DECISION})
        ASSERT_NE(session_send(alice, n.make(kind)), 0u) << get_console_text();

    const std::string ns = "{urn:x-tessel:negotiation:1}";
    const std::string procedure = " procedure=alice@localhost:1700000000";
    const std::string clause = " clause=alice@localhost:1700000010";
    const std::string hints =
        " | {urn:xmpp:fallback:0}fallback for=urn:x-tessel:negotiation:1 text 0 | {urn:xmpp:hints}store text 0";
    // One printed line per stanza, with " | " between its child elements and the text's newline
    // shown as a backslash and n. The number after "text" is the element's length in bytes: 34 for
    // the revision, 5 for "agree". The order must match that of the sends above.
    const std::string expected[] = {
        "body [Tessel] alice@localhost invites you to negotiate \"Lease \xc3\xbc & <terms>\". | " + ns + "x-procedure" +
            procedure + " text 18" + hints,
        "body [Tessel] alice@localhost adds clause 2 to \"Lease \xc3\xbc & <terms>\". | " + ns + "x-clause" + clause +
            " position=2" + procedure + " text 0" + hints,
        "body [Tessel] alice@localhost proposes clause 2 of \"Lease \xc3\xbc & <terms>\": Rent is due on the 5th.\\nAll "
        "of it. | " + ns + "x-revision" + clause + procedure + " revision=alice@localhost:1700000020 text 34" + hints,
        "body [Tessel] alice@localhost on clause 2 of \"Lease \xc3\xbc & <terms>\": Why the 5th? | " + ns +
            "x-clause-message author=alice@localhost" + clause + " message=alice:1700000040" + procedure + " text 12" +
            hints,
        "body [Tessel] alice@localhost agrees to bob@localhost's revision of clause 2 of \"Lease \xc3\xbc & <terms>\". | " +
            ns + "x-clause-decision" + clause + " decision=alice@localhost:1700000050" + procedure +
            " revision=bob@localhost:1700000030 text 5" + hints,
    };
    for (const std::string& line : expected) EXPECT_EQ(bob.read_line(), line);
    EXPECT_EQ(bob.finish(), 0);
}

// The size a stanza will have when the session sends it next.
static u64 size_with_next_id(Session* session, OutgoingStanza stanza)
{
    static std::vector<char> space(1 << 20);
    // The id is part of the stanza, so its digits count towards the size: going from 9 to 10 adds
    // a byte. Measuring with the id the send will use keeps the byte-exact checks below valid.
    return write_stanza(Buffer{space.data(), space.size()}, session->last_id.load() + 1,
                        session_get_account(session).full_jid, stanza)
        .size;
}

// Prosody announces no limit and closes the stream of a client that sends a stanza over 256 KiB. The
// session takes exactly that much: a revision one byte over is refused, the session stays up, and
// the steps before and after it arrive.
TEST_F(SessionWireTest, ARevisionOverTheServersLimitIsRefusedAndTheSessionStaysUp)
{
    EXPECT_EQ(session_get_max_stanza_bytes(alice), 262144u);
    PlainPeer bob;
    // Three revisions are sent but two are expected, as the middle one is refused.
    ASSERT_TRUE(bob.start("bob@localhost", 2));
    AliceNegotiation n;
    std::string text(250 * 1024, 'r');
    n.revision.text = S(text);
    // 256000 letters leave 6144 bytes for the markup and the rest. The letters need no escaping,
    // so the gap measured here is filled one byte per letter; the assertion below confirms it. The
    // subtraction is unsigned, so the starting text must stay under the limit.
    text.append(262144 - size_with_next_id(alice, n.make(STANZA_CLAUSE_REVISION)), 's');
    n.revision.text = S(text);
    ASSERT_EQ(size_with_next_id(alice, n.make(STANZA_CLAUSE_REVISION)), 262144u);
    EXPECT_NE(session_send(alice, n.make(STANZA_CLAUSE_REVISION)), 0u) << "the largest stanza the server takes";

    std::string over = text + "t";
    n.revision.text = S(over);
    // A new time with the same number of digits identifies this revision without changing its
    // size, so one more letter gives exactly 262145.
    n.revision.time += 1;
    EXPECT_FALSE(session_check_stanza_size(alice, n.make(STANZA_CLAUSE_REVISION)));
    clear_console();
    EXPECT_EQ(session_send(alice, n.make(STANZA_CLAUSE_REVISION)), 0u);
    SessionSendError error = session_get_last_send_error(alice);
    EXPECT_EQ(error.failure, SESSION_SEND_TOO_LARGE);
    EXPECT_EQ(error.size, 262145u);
    EXPECT_EQ(error.limit, 262144u);
    EXPECT_EQ(get_console_text(), "Warning: Too large to send: 262145 bytes, the server's limit is 262144 bytes. The "
                                  "stanza was not sent.\n");

    n.revision.text = STRING_LITERAL("Short again.");
    // Makes the time 1700000022. Bob's second line must show it, which proves that 1700000021 did
    // not reach him.
    n.revision.time += 1;
    EXPECT_NE(session_send(alice, n.make(STANZA_CLAUSE_REVISION)), 0u);
    const std::string first = bob.read_line();
    EXPECT_NE(first.find(" revision=alice@localhost:1700000020 text " + std::to_string(text.size())), std::string::npos)
        << first.substr(0, 300);
    const std::string second = bob.read_line();
    EXPECT_NE(second.find(": Short again. | "), std::string::npos) << second;
    EXPECT_NE(second.find(" revision=alice@localhost:1700000022 text 12"), std::string::npos) << second;
    EXPECT_EQ(bob.finish(), 0);
    // Still up: a server that closed the stream would have ended the session by now.
    drain_main_context();
    EXPECT_TRUE(session_is_online(alice));
    EXPECT_EQ(log.count("disconnect"), 0u);
    EXPECT_EQ(get_console_text().find("policy-violation"), std::string::npos);
}
