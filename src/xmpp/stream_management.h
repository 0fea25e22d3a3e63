// Stream management (XEP-0198): the handled counts of both directions, with their mod 2^32
// arithmetic, and the queue of sent stanzas the server has not acknowledged yet.
#pragma once

#include "base/buffers.h"

extern const char XMPP_NS_SM[];  // urn:xmpp:sm:3

// One sent stanza kept for resending; its text lives in the same allocation.
struct SMStanza {
    String text;
};

// The state of one account's stream management. The session says which thread owns which field.
struct StreamManagement {
    bool is_enabled;         // the current stream has it (the server answered <enabled/>)
    bool is_resumable;       // a later log-in may resume the stream named by id
    bool was_resumed;        // the last log-in resumed the stream instead of binding anew
    char id[256];            // the <enabled/> id (NUL-terminated; empty: none)
    char location[256];      // where the server asks to be reached for the resume (empty: anywhere)
    u32 max_seconds;         // how long the server keeps the stream for a resume (0: not said)
    u32 inbound_handled;     // h: the server's stanzas handled on this stream
    u32 outbound_sent;       // the stanzas sent on this stream
    u32 outbound_acked;      // the last h the server acknowledged
    u32 since_request;       // stanzas sent since the last <r/>
    u32 acks_received;       // the <a/> received (the console shows every so many)
    SMStanza** queue;        // sent and not acknowledged, oldest first
    u32 queue_count;
    u32 queue_max;
};

// Reads an h attribute: decimal digits of a value below 2^32, refused past that range, never wrapped.
bool read_sm_count(String text, u32* value);
// How many stanzas lie between two counts, mod 2^32 (XEP-0198 §4: h wraps to 0 after 2^32 - 1).
u32 get_sm_count_distance(u32 from, u32 to);

// Keeps a copy of a stanza just sent and counts it. False (nothing kept, nothing counted) when memory
// ran out.
bool push_sm_stanza(StreamManagement* sm, String text);

enum SMAckOutcome : u32 {
    SM_ACK_OK = 0,
    SM_ACK_TOO_HIGH,  // the server acknowledged more than was sent: everything is taken as acknowledged
};
// Applies the server's h: drops the stanzas it covers from the queue's front. *dropped tells how many.
SMAckOutcome apply_sm_ack(StreamManagement* sm, u32 h, u32* dropped);

// A new stream (after a failed resume or a fresh enable): both counts start at 0 and the queue is
// handed to the caller (to resend), the state keeping none.
void take_sm_queue(StreamManagement* sm, SMStanza*** queue, u32* count);
void dealloc_sm_queue(SMStanza** queue, u32 count);
// Forgets everything: counts, id and queue.
void clear_stream_management(StreamManagement* sm);
