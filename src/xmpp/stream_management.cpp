// Stream management (XEP-0198): counts mod 2^32 and the queue of unacknowledged stanzas.
#include "xmpp/stream_management.h"

#include <stdlib.h>
#include <string.h>

#include "base/array.h"

// Tracks sent stanzas until the server confirms them. push_sm_stanza queues a copy and raises
// outbound_sent; apply_sm_ack frees from the queue's front as many as h has moved past
// outbound_acked. take_sm_queue hands over what is left and zeroes the counts, and its caller ends
// with dealloc_sm_queue. Nothing here locks.
const char XMPP_NS_SM[] = "urn:xmpp:sm:3";

bool read_sm_count(String text, u32* value)
{
    // Ten digits hold 4294967295 and can't overflow the u64 sum.
    if (text.size == 0 || text.size > 10) return false;
    u64 result = 0;
    for (u64 i = 0; i < text.size; i++) {
        char c = text.data[i];
        if (c < '0' || c > '9') return false;
        result = result * 10 + (u64)(c - '0');
    }
    if (result > 0xffffffffull) return false;
    *value = (u32)result;
    return true;
}

u32 get_sm_count_distance(u32 from, u32 to)
{
    // From 4294967295 to 2 the result is 3.
    return to - from;  // unsigned arithmetic wraps exactly as h does
}

bool push_sm_stanza(StreamManagement* sm, String text)
{
    SMStanza* stanza = (SMStanza*)malloc(sizeof(SMStanza) + text.size);
    if (!stanza) return false;
    stanza->text = String{(char*)(stanza + 1), text.size};
    if (text.size) memcpy(stanza->text.data, text.data, text.size);
    if (!array_push_pointer(&sm->queue, &sm->queue_max, &sm->queue_count, stanza)) {
        free(stanza);
        return false;
    }
    sm->outbound_sent += 1;
    sm->since_request += 1;
    return true;
}

SMAckOutcome apply_sm_ack(StreamManagement* sm, u32 h, u32* dropped)
{
    // With outbound_acked at 5, h at 8 and four stanzas queued, the oldest three are freed and one
    // stays.
    u32 count = get_sm_count_distance(sm->outbound_acked, h);
    SMAckOutcome outcome = SM_ACK_OK;
    if (count > sm->queue_count) {
        outcome = SM_ACK_TOO_HIGH;
        count = sm->queue_count;
        // Our own count follows the server's from here on.
        sm->outbound_sent = h;
    }
    for (u32 i = 0; i < count; i++) free(sm->queue[i]);
    memmove(sm->queue, sm->queue + count, (sm->queue_count - count) * sizeof(SMStanza*));
    sm->queue_count -= count;
    sm->outbound_acked = h;
    *dropped = count;
    return outcome;
}

void take_sm_queue(StreamManagement* sm, SMStanza*** queue, u32* count)
{
    *queue = sm->queue;
    *count = sm->queue_count;
    // The array is the caller's now; keeping the pointer would free it twice.
    sm->queue = nullptr;
    sm->queue_count = 0;
    sm->queue_max = 0;
    sm->inbound_handled = 0;
    sm->outbound_sent = 0;
    sm->outbound_acked = 0;
    sm->since_request = 0;
}

void dealloc_sm_queue(SMStanza** queue, u32 count)
{
    for (u32 i = 0; i < count; i++) free(queue[i]);
    free(queue);
}

void clear_stream_management(StreamManagement* sm)
{
    // Frees before the reset below, which loses the pointer.
    dealloc_sm_queue(sm->queue, sm->queue_count);
    *sm = {};
}
