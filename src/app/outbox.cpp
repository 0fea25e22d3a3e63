// The offline queue: actions taken while offline, kept in the store and sent in order once back.
#include "app/outbox.h"

#include <stdlib.h>

#include "base/array.h"
#include "base/tessel.h"
#include "store/db.h"

// Holds one account's unsent actions in memory, in order, with matching rows in the database. Rows
// loaded at start and newly queued actions become owned items at the end of the list, and a flush
// hands the head to the caller's send function until one fails. Separately, a ring remembers
// actions already sent by stanza id, so that one returned as an error can re-enter the queue with
// its bounce count. Actions sent at once bypass the list: their row is written before the send and
// deleted after it. An item's row id ties the two sides together, and zero means there is no row
// to delete.
static OutboxItem* alloc_outbox_item(OutboxRow row)
{
    OutboxItem* item = (OutboxItem*)calloc(1, sizeof(OutboxItem));
    if (!item) return nullptr;
    item->db_id = row.db_id;
    item->kind = row.kind;
    item->to = alloc_string(row.to);
    item->text = alloc_string(row.text);
    item->record_db_id = row.record_db_id;
    item->created_time = row.created_time;
    return item;
}

static void dealloc_outbox_item(OutboxItem* item)
{
    dealloc_string(item->to);
    dealloc_string(item->text);
    free(item);
}

static void notify_changed(Outbox* outbox)
{
    if (outbox->changed) outbox->changed(outbox->context);
}

// Takes ownership of the item whatever happens: when the list cannot grow, the item is freed here,
// so a caller must not touch it after false.
static bool push_item(Outbox* outbox, OutboxItem* item)
{
    if (array_push_pointer(&outbox->items, &outbox->max, &outbox->count, item)) return true;
    dealloc_outbox_item(item);
    return false;
}

// The row's id is carried into the item, which is what lets a later flush delete that same row.
static void take_loaded_row(void* context, OutboxRow row)
{
    Outbox* outbox = (Outbox*)context;
    OutboxItem* item = alloc_outbox_item(row);
    if (!item || !push_item(outbox, item))
        console_put("Error: Out of memory: an action of the offline queue was not loaded.\n");
}

Outbox* alloc_outbox(sqlite3* db, u64 account_db_id, void (*changed)(void* context), void* context)
{
    Outbox* outbox = (Outbox*)calloc(1, sizeof(Outbox));
    outbox->db = db;
    outbox->account_db_id = account_db_id;
    outbox->changed = changed;
    outbox->context = context;
    // Without a connection or an account id the queue starts empty. Loading goes through push_item
    // alone, so the changed callback does not run for loaded rows.
    if (db && account_db_id) db_load_outbox(db, account_db_id, take_loaded_row, outbox);
    return outbox;
}

// Resetting the place sets its stanza id to 0, which marks it empty for the lookups. It is also
// called on places that were never used.
static void clear_sent(OutboxSent* sent)
{
    dealloc_string(sent->item.to);
    dealloc_string(sent->item.text);
    *sent = {};
}

void dealloc_outbox(Outbox* outbox)
{
    if (!outbox) return;
    for (u32 i = 0; i < outbox->count; i++) dealloc_outbox_item(outbox->items[i]);
    free(outbox->items);
    // The ring exists only once something has been remembered.
    if (outbox->sent) {
        for (u32 i = 0; i < OUTBOX_SENT_KEPT; i++) clear_sent(&outbox->sent[i]);
        free(outbox->sent);
    }
    free(outbox);
}

bool enqueue_outbox_item(Outbox* outbox, u32 kind, String to, String text, u64 record_db_id, s64 created_time)
{
    // The row starts with id 0; the insert below fills in the real one, which is then copied to
    // the item.
    OutboxRow row = {0, kind, to, text, record_db_id, created_time};
    OutboxItem* item = alloc_outbox_item(row);
    if (!item || !push_item(outbox, item)) {
        console_put("Error: Out of memory: the action was not queued.\n");
        return false;
    }
    // Memory comes before the database: a failed insert still leaves an item to send, and an item
    // that could not be kept leaves no row behind.
    bool is_stored = outbox->db && db_insert_outbox_item(outbox->db, outbox->account_db_id, &row);
    if (is_stored) item->db_id = row.db_id;
    else console_put("Warning: The queued action was not stored: it is sent once back online, unless the window is closed first.\n");
    notify_changed(outbox);
    return is_stored;
}

// Removes the first item, its row with it. A row that cannot be deleted would be sent again after
// a restart; the receiver ignores a repeated negotiation step, so only a warning is said.
static void remove_first_item(Outbox* outbox)
{
    // The head must exist: flush_outbox checks the count before calling this. The item is unlinked
    // before it is freed, so the list does not point at freed memory.
    OutboxItem* item = outbox->items[0];
    if (item->db_id && outbox->db && !db_delete_outbox_item(outbox->db, item->db_id))
        console_put("Warning: A sent action could not be removed from the stored queue.\n");
    array_remove_pointer(&outbox->items, &outbox->count, 0);
    dealloc_outbox_item(item);
}

// The send callback gets a pointer that is valid only until it returns, since the item is freed
// right after a send. With three items where the first is sent, the second's record is gone and
// the third fails, the result is 1, one item stays, and the flush itself notifies once.
u32 flush_outbox(Outbox* outbox, OutboxSend send, void* context)
{
    u32 sent = 0;
    u32 count_before = outbox->count;
    while (outbox->count > 0) {
        OutboxSendResult result = send(context, outbox->items[0]);
        if (result == OUTBOX_SEND_FAILED) break;
        if (result == OUTBOX_RECORD_GONE)
            console_put("Info: A queued step whose record is gone was dropped from the offline queue.\n");
        else sent++;
        remove_first_item(outbox);
    }
    if (outbox->count != count_before) notify_changed(outbox);
    return sent;
}

u32 get_outbox_count(const Outbox* outbox)
{
    return outbox ? outbox->count : 0;
}

bool is_in_outbox(const Outbox* outbox, u32 kind, u64 record_db_id)
{
    // Id 0 means the action names no record, as with a chat message, so it cannot identify one
    // here.
    if (!outbox || record_db_id == 0) return false;
    for (u32 i = 0; i < outbox->count; i++) {
        if (outbox->items[i]->kind == kind && outbox->items[i]->record_db_id == record_db_id) return true;
    }
    return false;
}

// The in-memory list and its count stay as they are and the changed callback does not run; the row
// is seen as a queued item only when alloc_outbox next loads the account.
u64 record_outbox_send(Outbox* outbox, u32 kind, String to, String text, u64 record_db_id, s64 created_time)
{
    if (!outbox || !outbox->db) return 0;
    OutboxRow row = {0, kind, to, text, record_db_id, created_time};
    if (db_insert_outbox_item(outbox->db, outbox->account_db_id, &row)) return row.db_id;
    console_put("Warning: The action to send was not written to the stored queue: if the program ends before it "
                "goes, it is not sent again.\n");
    return 0;
}

void finish_outbox_send(Outbox* outbox, u64 row_db_id)
{
    // Accepts the 0 that record_outbox_send gives when nothing was written, so its result can be
    // passed on unchecked.
    if (!row_db_id || !outbox || !outbox->db) return;
    // One left behind is sent again after a restart; the receiver ignores a repeated negotiation step.
    if (!db_delete_outbox_item(outbox->db, row_db_id))
        console_put("Warning: A sent action could not be removed from the stored queue.\n");
}

// The remembered send of the same action: a resend takes its count of bounces over.
static OutboxSent* find_sent_action(Outbox* outbox, u32 kind, String to, String text, u64 record_db_id)
{
    // The ring must be allocated already; remember_outbox_sent sees to that before calling.
    for (u32 i = 0; i < OUTBOX_SENT_KEPT; i++) {
        OutboxSent* sent = &outbox->sent[i];
        if (!sent->stanza_id || sent->item.kind != kind || sent->item.record_db_id != record_db_id) continue;
        // A record id settles the match alone; without one, both recipient and text must be equal.
        if (record_db_id || (sent->item.to == to && sent->item.text == text)) return sent;
    }
    return nullptr;
}

void remember_outbox_sent(Outbox* outbox, u64 stanza_id, u32 kind, String to, String text, u64 record_db_id)
{
    // The range relies on the order of OutboxKind: kinds 1 and 3 to 7 are remembered, while
    // contact requests (2) and roster changes (8 to 10) are not.
    if (!outbox || !stanza_id || kind < OUTBOX_CHAT || kind > OUTBOX_CLAUSE_DECISION || kind == OUTBOX_SUBSCRIBE) return;
    if (!outbox->sent) outbox->sent = (OutboxSent*)calloc(OUTBOX_SENT_KEPT, sizeof(OutboxSent));
    // Without the ring the send is simply not remembered, and a later bounce of it returns 0.
    if (!outbox->sent) return;
    u32 bounces = 0;
    OutboxSent* earlier = find_sent_action(outbox, kind, to, text, record_db_id);
    // The count moves to the new place and the old one is emptied, so an action bounced once and
    // sent again starts at 1, and its next bounce returns 2.
    if (earlier) {
        bounces = earlier->bounces;
        clear_sent(earlier);
    }
    OutboxSent* place = &outbox->sent[outbox->sent_next];
    // Wraps from 511 to 0, so the place about to be reused is the oldest written. A gap left by an
    // earlier send stays empty until the ring comes round to it.
    outbox->sent_next = (outbox->sent_next + 1) % OUTBOX_SENT_KEPT;
    clear_sent(place);
    place->stanza_id = stanza_id;
    place->item = {0, kind, alloc_string(to), alloc_string(text), record_db_id, 0};
    place->bounces = bounces;
}

u32 requeue_bounced_outbox_item(Outbox* outbox, u64 stanza_id, String recipient)
{
    if (!outbox || !outbox->sent || !stanza_id) return 0;
    for (u32 i = 0; i < OUTBOX_SENT_KEPT; i++) {
        OutboxSent* sent = &outbox->sent[i];
        if (sent->stanza_id != stanza_id) continue;
        // Returned by someone else's server: not this send (an id of an earlier run, say).
        if (sent->item.to.size && recipient.size && !(sent->item.to == recipient)) return 0;
        sent->bounces++;
        // Its id is spent: the same error twice queues it once.
        sent->stanza_id = UINT64_MAX;
        const OutboxItem* item = &sent->item;
        // A step already waiting is not queued twice, though its bounce is still counted. A chat
        // message has record id 0 and is queued each time.
        if (!is_in_outbox(outbox, item->kind, item->record_db_id) || item->record_db_id == 0)
            enqueue_outbox_item(outbox, item->kind, item->to.size ? item->to : recipient, item->text,
                                item->record_db_id, get_posix_time());
        return sent->bounces;
    }
    return 0;
}

bool is_outbox_sent_remembered(const Outbox* outbox, u32 kind, u64 record_db_id)
{
    if (!outbox || !outbox->sent || record_db_id == 0) return false;
    for (u32 i = 0; i < OUTBOX_SENT_KEPT; i++) {
        const OutboxSent* sent = &outbox->sent[i];
        if (sent->stanza_id && sent->item.kind == kind && sent->item.record_db_id == record_db_id) return true;
    }
    return false;
}

bool has_queued_item_to(const Outbox* outbox, String bare_jid, bool or_unnamed)
{
    if (!outbox) return false;
    for (u32 i = 0; i < outbox->count; i++) {
        String to = outbox->items[i]->to;
        // An empty recipient matches only on request, because such a step may be meant for anyone,
        // this contact included.
        if (to == bare_jid || (or_unnamed && to.size == 0)) return true;
    }
    return false;
}

bool has_queued_roster_change(const Outbox* outbox, String bare_jid)
{
    if (!outbox) return false;
    for (u32 i = 0; i < outbox->count; i++) {
        const OutboxItem* item = outbox->items[i];
        // Compares by range, so the three roster kinds must stay next to each other in OutboxKind.
        // A queued contact request (OUTBOX_SUBSCRIBE) lies outside it and does not count.
        if (item->kind >= OUTBOX_ROSTER_SET && item->kind <= OUTBOX_ROSTER_RENAME && item->to == bare_jid) return true;
    }
    return false;
}
