// The offline queue: actions taken while offline, kept in the store and sent in order once back.
#pragma once

#include <sqlite3.h>

#include "base/buffers.h"

// What an item is. A chat message and a contact request carry their recipient and text; a
// negotiation step names its stored record (by kind and db id), resolved when it is sent.
enum OutboxKind : u32 {
    OUTBOX_CHAT = 1,           // to, text
    OUTBOX_SUBSCRIBE,          // to
    OUTBOX_PROCEDURE,          // record_db_id: the procedure
    OUTBOX_CLAUSE,             // record_db_id: the clause
    OUTBOX_CLAUSE_REVISION,    // record_db_id: the revision
    OUTBOX_CLAUSE_MESSAGE,     // record_db_id: the clause message
    OUTBOX_CLAUSE_DECISION,    // record_db_id: the decision
    // Roster changes made offline (RFC 6121 §2.3, §2.5): to is the contact's bare JID.
    OUTBOX_ROSTER_SET,         // to, text: the name ("" none); a contact added (its subscription request follows)
    OUTBOX_ROSTER_REMOVE,      // to
    OUTBOX_ROSTER_RENAME,      // to, text: the new name; a roster set as OUTBOX_ROSTER_SET, told apart for the words of a refusal
};

struct OutboxItem {
    u64 db_id;  // 0 while its row is not stored (the write failed): then it lasts until quit only
    u32 kind;
    String to;
    String text;
    u64 record_db_id;
    s64 created_time;
};

// What went out under a stanza id, kept for a while in case it comes back as an error.
struct OutboxSent {
    u64 stanza_id;  // 0: an empty place
    OutboxItem item;
    u32 bounces;  // how often the action came back this session, its earlier sends counted
};
const u32 OUTBOX_SENT_KEPT = 512;

// The queue of one account, in the order the actions were taken. GUI thread only.
struct Outbox {
    sqlite3* db;
    u64 account_db_id;
    OutboxItem** items;
    u32 count;
    u32 max;
    void (*changed)(void* context);  // may be null; runs whenever the queue grew or shrank
    void* context;
    OutboxSent* sent;  // the last OUTBOX_SENT_KEPT chat messages and steps sent, a ring
    u32 sent_next;
};

// What a send of one item gave: written, failed (the flush stops, the item and the rest stay), or
// its record is gone (the item is dropped: nothing is left to send).
enum OutboxSendResult : u32 {
    OUTBOX_SENT = 0,
    OUTBOX_SEND_FAILED,
    OUTBOX_RECORD_GONE,
};
typedef OutboxSendResult (*OutboxSend)(void* context, const OutboxItem* item);

// Loads the account's queue from the store.
Outbox* alloc_outbox(sqlite3* db, u64 account_db_id, void (*changed)(void* context), void* context);
void dealloc_outbox(Outbox* outbox);

// Queues the action at the end and writes its row. False when the row could not be written: the
// item is still queued (sent once back, but lost at quit), and a console line says why. An item
// that could not even be kept in memory returns false too, with nothing queued.
bool enqueue_outbox_item(Outbox* outbox, u32 kind, String to, String text, u64 record_db_id, s64 created_time);
// Sends the items in order, removing each (row and all) once sent; stops at the first that fails.
// Returns how many were sent.
u32 flush_outbox(Outbox* outbox, OutboxSend send, void* context);
u32 get_outbox_count(const Outbox* outbox);
// An action sent at once is written to the queue's table first, not to the queue: a process killed
// before its send leaves it queued for the next log-in. Returns the row's id (0: not written, with a
// console line); finish_outbox_send removes the row once the action was sent (or queued instead).
u64 record_outbox_send(Outbox* outbox, u32 kind, String to, String text, u64 record_db_id, s64 created_time);
void finish_outbox_send(Outbox* outbox, u64 row_db_id);
// Whether a negotiation step's record waits in the queue.
bool is_in_outbox(const Outbox* outbox, u32 kind, u64 record_db_id);

// A chat message or negotiation step that went out under stanza_id (the queue's sends and those sent
// at once alike), remembered until OUTBOX_SENT_KEPT later ones: a server that can't deliver it
// returns it as an error, maybe long after its acknowledgement.
void remember_outbox_sent(Outbox* outbox, u64 stanza_id, u32 kind, String to, String text, u64 record_db_id);
// A message of ours came back as an error. Queues its action again when it is one remembered, and
// says how often it has come back this session (0: not one of ours, or forgotten; nothing queued).
// The caller sends the queue at once after a first bounce (the recipient may be reachable another
// way by now, as when the server ended the session it was routed to), and after later ones only when
// the recipient comes online or at the next log-in, so that a recipient who can't be reached costs
// no loop.
// recipient: whom it was for (the bare JID the error came from): an error from anyone else than the
// one it was sent to is not for this send (ids start again with each run of the program); kept as the
// queued item's `to` when the action had none (a step names its recipient through its record).
u32 requeue_bounced_outbox_item(Outbox* outbox, u64 stanza_id, String recipient);
// Whether a send of the record is remembered (it may yet come back).
bool is_outbox_sent_remembered(const Outbox* outbox, u32 kind, u64 record_db_id);
// Whether an action to bare_jid waits in the queue. With or_unnamed, one whose recipient the queue
// does not name (a step queued by its record alone) counts too.
bool has_queued_item_to(const Outbox* outbox, String bare_jid, bool or_unnamed = false);

// Whether a roster change (add, rename, remove) of bare_jid waits in the queue.
bool has_queued_roster_change(const Outbox* outbox, String bare_jid);
