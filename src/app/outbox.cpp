// The offline queue: actions taken while offline, kept in the store and sent in order once back.
#include "app/outbox.h"

#include <stdlib.h>

#include "base/array.h"
#include "base/tessel.h"
#include "store/db.h"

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

static bool push_item(Outbox* outbox, OutboxItem* item)
{
    if (array_push_pointer(&outbox->items, &outbox->max, &outbox->count, item)) return true;
    dealloc_outbox_item(item);
    return false;
}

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
    if (db && account_db_id) db_load_outbox(db, account_db_id, take_loaded_row, outbox);
    return outbox;
}

void dealloc_outbox(Outbox* outbox)
{
    if (!outbox) return;
    for (u32 i = 0; i < outbox->count; i++) dealloc_outbox_item(outbox->items[i]);
    free(outbox->items);
    free(outbox);
}

bool enqueue_outbox_item(Outbox* outbox, u32 kind, String to, String text, u64 record_db_id, s64 created_time)
{
    OutboxRow row = {0, kind, to, text, record_db_id, created_time};
    OutboxItem* item = alloc_outbox_item(row);
    if (!item || !push_item(outbox, item)) {
        console_put("Error: Out of memory: the action was not queued.\n");
        return false;
    }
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
    OutboxItem* item = outbox->items[0];
    if (item->db_id && outbox->db && !db_delete_outbox_item(outbox->db, item->db_id))
        console_put("Warning: A sent action could not be removed from the stored queue.\n");
    array_remove_pointer(&outbox->items, &outbox->count, 0);
    dealloc_outbox_item(item);
}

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
    if (!outbox || record_db_id == 0) return false;
    for (u32 i = 0; i < outbox->count; i++) {
        if (outbox->items[i]->kind == kind && outbox->items[i]->record_db_id == record_db_id) return true;
    }
    return false;
}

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
    if (!row_db_id || !outbox || !outbox->db) return;
    // One left behind is sent again after a restart; the receiver ignores a repeated negotiation step.
    if (!db_delete_outbox_item(outbox->db, row_db_id))
        console_put("Warning: A sent action could not be removed from the stored queue.\n");
}

bool has_queued_roster_change(const Outbox* outbox, String bare_jid)
{
    if (!outbox) return false;
    for (u32 i = 0; i < outbox->count; i++) {
        const OutboxItem* item = outbox->items[i];
        if (item->kind >= OUTBOX_ROSTER_SET && item->kind <= OUTBOX_ROSTER_RENAME && item->to == bare_jid) return true;
    }
    return false;
}
