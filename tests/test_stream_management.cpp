// The counts of stream management (XEP-0198) mod 2^32, the queue of unacknowledged stanzas, and the
// SM elements the client writes.
#include <gtest/gtest.h>

#include <string>

#include "xmpp/stream_management.h"
#include "xmpp/xmpp.h"

// Drives a StreamManagement by hand, with no server: stanzas are pushed, acks applied, and the
// remaining queue and counts compared. Other tests parse a count and compare the written elements
// byte for byte. A queue still inside the struct is released with clear_stream_management, one
// taken out of it with dealloc_sm_queue.
static std::string str(String s)
{
    return std::string(s.data ? s.data : "", s.size);
}

TEST(StreamManagement, CountsAreReadWithinTheirRangeOnly)
{
    struct Case { const char* text; bool ok; u32 value; };
    const Case cases[] = {
        {"0", true, 0},          {"42", true, 42},        {"4294967295", true, 4294967295u},
        {"4294967296", false, 0}, {"99999999999", false, 0}, {"", false, 0},
        {"-1", false, 0},        {"+1", false, 0},        {" 1", false, 0},
        {"1a", false, 0},        {"0x10", false, 0},
    };
    for (const Case& c : cases) {
        // 7 is no row's expected value, so a call that returns true without storing anything fails
        // even where 0 is expected.
        u32 value = 7;
        EXPECT_EQ(read_sm_count(to_string(c.text), &value), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

TEST(StreamManagement, AcksDropTheQueueFrontAcrossTheWrap)
{
    StreamManagement sm = {};
    // Counts near 2^32: the next ones wrap to 0, 1, ...
    sm.outbound_sent = sm.outbound_acked = 0xfffffffeu;
    for (const char* text : {"a", "b", "c", "d"}) ASSERT_TRUE(push_sm_stanza(&sm, to_string(text)));
    // 0xfffffffe + 4 is 2 mod 2^32, so sent is now numerically below acked. Only the wrapped
    // difference, 2 - 0xfffffffe = 4, still gives the queue's length.
    EXPECT_EQ(sm.outbound_sent, 2u);
    EXPECT_EQ(get_sm_count_distance(sm.outbound_acked, sm.outbound_sent), 4u);

    u32 dropped = 0;
    EXPECT_EQ(apply_sm_ack(&sm, 0xffffffffu, &dropped), SM_ACK_OK);
    EXPECT_EQ(dropped, 1u);
    ASSERT_EQ(sm.queue_count, 3u);
    EXPECT_EQ(str(sm.queue[0]->text), "b");
    // The same h again, as an answer to a second <r/>: nothing more goes.
    EXPECT_EQ(apply_sm_ack(&sm, 0xffffffffu, &dropped), SM_ACK_OK);
    EXPECT_EQ(dropped, 0u);
    // h is a running total, not a number of stanzas to drop: 1 - 0xffffffff is 2 mod 2^32, so "b"
    // and "c" go and "d" stays.
    EXPECT_EQ(apply_sm_ack(&sm, 1, &dropped), SM_ACK_OK);  // past the wrap
    EXPECT_EQ(dropped, 2u);
    ASSERT_EQ(sm.queue_count, 1u);
    EXPECT_EQ(str(sm.queue[0]->text), "d");
    clear_stream_management(&sm);
    EXPECT_EQ(sm.queue, nullptr);
}

TEST(StreamManagement, AnAckOfMoreThanWasSentEmptiesTheQueueAndFollowsTheServer)
{
    StreamManagement sm = {};
    ASSERT_TRUE(push_sm_stanza(&sm, to_string("a")));
    ASSERT_TRUE(push_sm_stanza(&sm, to_string("b")));
    u32 dropped = 0;
    // Two stanzas are outstanding but h claims five. The result reports the mismatch, yet both
    // entries are dropped.
    EXPECT_EQ(apply_sm_ack(&sm, 5, &dropped), SM_ACK_TOO_HIGH);
    EXPECT_EQ(dropped, 2u);
    EXPECT_EQ(sm.queue_count, 0u);
    // Counted on from the server's h: the next stanza is the 6th.
    ASSERT_TRUE(push_sm_stanza(&sm, to_string("c")));
    EXPECT_EQ(apply_sm_ack(&sm, 6, &dropped), SM_ACK_OK);
    EXPECT_EQ(dropped, 1u);
    clear_stream_management(&sm);
}

TEST(StreamManagement, ANewStreamHandsTheQueueOverWithCountsAtZero)
{
    StreamManagement sm = {};
    // Set to a nonzero value so that the check for 0 below proves a reset.
    sm.inbound_handled = 9;
    for (const char* text : {"<message id='1'/>", "<message id='2'/>"}) ASSERT_TRUE(push_sm_stanza(&sm, to_string(text)));
    SMStanza** queue = nullptr;
    u32 count = 0;
    // The entries now belong to the caller, which frees them with the count it was given; sm keeps
    // none.
    take_sm_queue(&sm, &queue, &count);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(str(queue[1]->text), "<message id='2'/>");
    EXPECT_EQ(sm.queue_count, 0u);
    EXPECT_EQ(sm.inbound_handled, 0u);
    EXPECT_EQ(sm.outbound_sent, 0u);
    EXPECT_EQ(sm.outbound_acked, 0u);
    dealloc_sm_queue(queue, count);
}

TEST(StreamManagement, TheElementsOnTheWire)
{
    char space[256];
    Buffer buffer = {space, sizeof(space)};
    EXPECT_EQ(str(write_sm_enable(buffer)), "<enable xmlns='urn:xmpp:sm:3' resume='true'/>");
    EXPECT_EQ(str(write_sm_request(buffer)), "<r xmlns='urn:xmpp:sm:3'/>");
    EXPECT_EQ(str(write_sm_ack(buffer, 4294967295u)), "<a xmlns='urn:xmpp:sm:3' h='4294967295'/>");
    // The id stands between apostrophes, so an unescaped one would end the attribute early.
    EXPECT_EQ(str(write_sm_resume(buffer, 3, to_string("id<'&"))),
              "<resume xmlns='urn:xmpp:sm:3' h='3' previd='id&lt;&apos;&amp;'/>");
    // Too small a space writes nothing.
    EXPECT_EQ(write_sm_resume(Buffer{space, 20}, 3, to_string("x")).size, 0u);
}
