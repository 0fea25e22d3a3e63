// The records whose write to the store failed, kept in order for a retry.
#include "app/pending_writes.h"

#include <stdlib.h>
#include <string.h>

#include "base/array.h"
#include "base/tessel.h"
#include "store/db.h"

struct PendingRecord {
    PendingRecordKind kind;
    void* record;
    void* parent;
    bool is_send_held;  // its send waits until it is written: `written` runs then
};

struct PendingWrites {
    void (*changed)(void* context);
    void* context;
    u32 count;
    u32 max;
    PendingRecord* records;
    char* reason;  // owned, or null
    // The open batch: its connection (null: none) and the records written in it, kept until its
    // commit so that a rollback can queue them again.
    sqlite3* batch_db;
    u32 batch_count;
    u32 batch_max;
    PendingRecord* batch;
    u64 batches_committed;
    PendingWritten written;
};

PendingWrites* alloc_pending_writes(void (*changed)(void* context), void* context)
{
    PendingWrites* pending = (PendingWrites*)calloc(1, sizeof(PendingWrites));
    pending->changed = changed;
    pending->context = context;
    return pending;
}

void dealloc_pending_writes(PendingWrites* pending)
{
    if (!pending) return;
    free(pending->records);
    free(pending->reason);
    free(pending->batch);
    free(pending);
}

static void notify(PendingWrites* pending)
{
    if (pending->changed) pending->changed(pending->context);
}

static void set_reason(PendingWrites* pending, const char* reason)
{
    free(pending->reason);
    pending->reason = reason ? strdup(reason) : nullptr;
}

// The db id of a record of the given kind (0: not stored).
static u64 get_record_db_id(PendingRecordKind kind, void* record)
{
    switch (kind) {
    case PENDING_PROCEDURE: return ((Procedure*)record)->db_id;
    case PENDING_CLAUSE: return ((Clause*)record)->db_id;
    case PENDING_REVISION:
    case PENDING_DRAFT_TEXT: return ((ClauseRevision*)record)->db_id;
    case PENDING_CLAUSE_MESSAGE: return ((ClauseMessage*)record)->db_id;
    case PENDING_DECISION:
    case PENDING_DECISION_STATUS: return ((ClauseRevisionDecision*)record)->db_id;
    case PENDING_CONTACT: return ((Contact*)record)->db_id;
    case PENDING_CONTACT_MESSAGE: return ((ContactMessage*)record)->db_id;
    }
    return 0;
}

// Forgets a row that a rollback took back: the record is not stored.
static void clear_record_db_id(PendingRecordKind kind, void* record)
{
    switch (kind) {
    case PENDING_PROCEDURE: ((Procedure*)record)->db_id = 0; break;
    case PENDING_CLAUSE: ((Clause*)record)->db_id = 0; break;
    case PENDING_REVISION: ((ClauseRevision*)record)->db_id = 0; break;
    case PENDING_CLAUSE_MESSAGE: ((ClauseMessage*)record)->db_id = 0; break;
    case PENDING_DECISION: ((ClauseRevisionDecision*)record)->db_id = 0; break;
    case PENDING_CONTACT: ((Contact*)record)->db_id = 0; break;
    case PENDING_CONTACT_MESSAGE: ((ContactMessage*)record)->db_id = 0; break;
    case PENDING_DRAFT_TEXT:
    case PENDING_DECISION_STATUS: break;  // the row was stored before; only the change goes again
    }
}

// The parent's db id, or 0 when it has none yet. Only the kinds with a parent record reach here.
static u64 get_parent_db_id(PendingRecordKind kind, void* parent)
{
    switch (kind) {
    case PENDING_CLAUSE: return ((Procedure*)parent)->db_id;
    case PENDING_REVISION:
    case PENDING_CLAUSE_MESSAGE: return ((Clause*)parent)->db_id;
    case PENDING_DECISION: return ((ClauseRevision*)parent)->db_id;
    case PENDING_CONTACT_MESSAGE: return ((Contact*)parent)->db_id;
    default: return 1;
    }
}

static void set_parent_db_id(PendingRecordKind kind, void* record, u64 parent_db_id)
{
    switch (kind) {
    case PENDING_CLAUSE: ((Clause*)record)->procedure_db_id = parent_db_id; break;
    case PENDING_REVISION: ((ClauseRevision*)record)->clause_db_id = parent_db_id; break;
    case PENDING_CLAUSE_MESSAGE: ((ClauseMessage*)record)->clause_db_id = parent_db_id; break;
    case PENDING_DECISION: ((ClauseRevisionDecision*)record)->clause_revision_db_id = parent_db_id; break;
    case PENDING_CONTACT_MESSAGE: ((ContactMessage*)record)->contact_db_id = parent_db_id; break;
    default: break;
    }
}

static bool is_update(PendingRecordKind kind)
{
    return kind == PENDING_DRAFT_TEXT || kind == PENDING_DECISION_STATUS;
}

// One write, the record's current values. An insert of a record stored already writes nothing (the
// store refuses a second insert of it).
static bool write_record(sqlite3* db, PendingRecordKind kind, void* record)
{
    if (!is_update(kind) && get_record_db_id(kind, record) != 0) return true;
    switch (kind) {
    case PENDING_PROCEDURE: return db_insert_procedure(db, (Procedure*)record);
    case PENDING_CLAUSE: return db_insert_clause(db, (Clause*)record);
    case PENDING_REVISION: return db_insert_clause_revision(db, (ClauseRevision*)record);
    case PENDING_CLAUSE_MESSAGE: return db_insert_clause_message(db, (ClauseMessage*)record);
    case PENDING_DECISION: return db_insert_clause_revision_decision(db, (ClauseRevisionDecision*)record);
    case PENDING_CONTACT: return db_insert_contact(db, (Contact*)record);
    case PENDING_CONTACT_MESSAGE: return db_insert_contact_message(db, (ContactMessage*)record);
    case PENDING_DRAFT_TEXT: return db_update_clause_revision_text(db, (ClauseRevision*)record);
    case PENDING_DECISION_STATUS:
        return db_update_clause_revision_decision_time_and_status(db, (ClauseRevisionDecision*)record);
    }
    return false;
}

enum WriteOutcome : u32 { WRITE_DONE, WRITE_WAITING, WRITE_FAILED };

static void fail_batch(PendingWrites* pending, const char* reason);
static void commit_batch(PendingWrites* pending);

// A record written in the open batch is kept until the batch's commit. One that can't be kept
// (no memory) ends the batch at once, so that its row is committed.
static void keep_batch_record(PendingWrites* pending, PendingRecord entry)
{
    if (!pending->batch_db) return;
    if (!array_reserve(&pending->batch, &pending->batch_max, pending->batch_count + 1, sizeof(PendingRecord))) {
        commit_batch(pending);
        return;
    }
    pending->batch[pending->batch_count++] = entry;
}

// Tries the entry's write: done, waiting (its parent, or for an update the row itself, has no db id
// yet) or failed (the reason is kept).
static WriteOutcome try_write(PendingWrites* pending, sqlite3* db, PendingRecord entry)
{
    if (entry.parent) {
        u64 parent_db_id = get_parent_db_id(entry.kind, entry.parent);
        if (parent_db_id == 0) return WRITE_WAITING;
        set_parent_db_id(entry.kind, entry.record, parent_db_id);
    }
    if (is_update(entry.kind) && get_record_db_id(entry.kind, entry.record) == 0) return WRITE_WAITING;
    bool is_new = !is_update(entry.kind) && get_record_db_id(entry.kind, entry.record) == 0;
    if (write_record(db, entry.kind, entry.record)) {
        if (is_new || is_update(entry.kind)) keep_batch_record(pending, entry);
        return WRITE_DONE;
    }
    set_reason(pending, db_get_last_error(db));
    // Some failures (a full disk, an I/O error) roll the whole transaction back: what the batch
    // wrote before is gone with it.
    if (pending->batch_db == db && sqlite3_get_autocommit(db)) fail_batch(pending, db_get_last_error(db));
    return WRITE_FAILED;
}

bool is_record_pending(PendingWrites* pending, void* record)
{
    for (u32 i = 0; i < pending->count; i++)
        if (pending->records[i].record == record) return true;
    return false;
}

void set_pending_writes_written(PendingWrites* pending, PendingWritten written)
{
    pending->written = written;
}

bool hold_pending_send(PendingWrites* pending, void* record)
{
    for (u32 i = 0; i < pending->count; i++) {
        if (pending->records[i].record != record) continue;
        pending->records[i].is_send_held = true;
        return true;
    }
    return false;
}

ContactMessage* find_pending_contact_message(PendingWrites* pending, const char* body)
{
    for (u32 i = 0; i < pending->count; i++) {
        PendingRecord entry = pending->records[i];
        if (entry.kind == PENDING_CONTACT_MESSAGE && ((ContactMessage*)entry.record)->body.data == body)
            return (ContactMessage*)entry.record;
    }
    return nullptr;
}

bool store_record(PendingWrites* pending, sqlite3* db, PendingRecordKind kind, void* record, void* parent)
{
    if (is_record_pending(pending, record)) return false;
    // Room first: a record that could not be kept would be lost from the retries.
    if (!array_reserve(&pending->records, &pending->max, pending->count + 1, sizeof(PendingRecord))) {
        console_put("Error: Out of memory: a record is not written to the local database.\n");
        return false;
    }
    PendingRecord entry = {kind, record, parent, false};
    WriteOutcome outcome = try_write(pending, db, entry);
    if (outcome == WRITE_DONE) return true;
    // A batch rolled back by this failure has queued its records meanwhile: room again.
    if (!array_reserve(&pending->records, &pending->max, pending->count + 1, sizeof(PendingRecord))) {
        console_put("Error: Out of memory: a record is not written to the local database.\n");
        notify(pending);
        return false;
    }
    pending->records[pending->count++] = entry;
    if (outcome == WRITE_FAILED)
        console_log("Warning: Couldn't write to the local database (%s); the record is kept for a retry.\n",
                    pending->reason);
    notify(pending);
    return false;
}

u32 retry_pending_writes(PendingWrites* pending, sqlite3* db)
{
    // Retries go one transaction each: a batch still open is committed first (and what it loses
    // joins the queue before the pass).
    end_pending_batch(pending);
    u32 before = pending->count;
    u32 kept = 0;
    // In queue order: a parent is always queued before its children, so one pass writes a parent
    // and then the children that wait for its id.
    PendingRecord* held = nullptr;
    u32 held_count = 0;
    for (u32 i = 0; i < pending->count; i++) {
        PendingRecord entry = pending->records[i];
        if (try_write(pending, db, entry) != WRITE_DONE) {
            pending->records[kept++] = entry;
        } else if (entry.is_send_held && pending->written.written) {
            // Sent once the queue is consistent again, in the order written.
            if (!held) held = (PendingRecord*)calloc(pending->count, sizeof(PendingRecord));
            if (held) held[held_count++] = entry;
            else console_put("Error: Out of memory: a step stored late was not sent.\n");
        }
    }
    pending->count = kept;
    if (kept == 0) set_reason(pending, nullptr);
    for (u32 i = 0; i < held_count; i++)
        pending->written.written(pending->written.context, held[i].kind, held[i].record, held[i].parent);
    free(held);
    if (kept != before) notify(pending);
    return kept;
}

u32 get_pending_writes_count(PendingWrites* pending)
{
    return pending->count;
}

// Drops every entry of the record and, transitively, those of the children queued under it.
// Returns whether any went; says nothing to the owner (the callers below do, once).
static bool drop_record(PendingWrites* pending, void* record)
{
    bool dropped = false;
    u32 kept = 0;
    for (u32 i = 0; i < pending->count; i++) {
        if (pending->records[i].record == record) dropped = true;
        else pending->records[kept++] = pending->records[i];
    }
    pending->count = kept;
    kept = 0;
    for (u32 i = 0; i < pending->batch_count; i++) {
        if (pending->batch[i].record != record) pending->batch[kept++] = pending->batch[i];
    }
    pending->batch_count = kept;
    for (;;) {
        void* child = nullptr;
        for (u32 i = 0; i < pending->count && !child; i++)
            if (pending->records[i].parent == record) child = pending->records[i].record;
        for (u32 i = 0; i < pending->batch_count && !child; i++)
            if (pending->batch[i].parent == record) child = pending->batch[i].record;
        if (!child) break;
        drop_record(pending, child);
        dropped = true;
    }
    return dropped;
}

static void finish_forget(PendingWrites* pending, bool dropped)
{
    if (pending->count == 0) set_reason(pending, nullptr);
    if (dropped) notify(pending);
}

void forget_pending_record(PendingWrites* pending, void* record)
{
    finish_forget(pending, drop_record(pending, record));
}

static bool drop_revision(PendingWrites* pending, ClauseRevision* revision)
{
    bool dropped = false;
    for (u32 i = 0; i < revision->decisions_count; i++) dropped |= drop_record(pending, revision->decisions[i]);
    return drop_record(pending, revision) || dropped;
}

static bool drop_clause(PendingWrites* pending, Clause* clause)
{
    bool dropped = false;
    for (u32 i = 0; i < clause->revisions_count; i++) dropped |= drop_revision(pending, clause->revisions[i]);
    if (clause->draft) dropped |= drop_revision(pending, clause->draft);
    for (u32 i = 0; i < clause->messages_count; i++) dropped |= drop_record(pending, clause->messages[i]);
    return drop_record(pending, clause) || dropped;
}

void forget_pending_clause(PendingWrites* pending, Clause* clause)
{
    finish_forget(pending, drop_clause(pending, clause));
}

void forget_pending_procedure(PendingWrites* pending, Procedure* procedure)
{
    bool dropped = false;
    for (u32 i = 0; i < procedure->clauses_count; i++) dropped |= drop_clause(pending, procedure->clauses[i]);
    dropped |= drop_record(pending, procedure);
    finish_forget(pending, dropped);
}

const char* get_pending_writes_reason(PendingWrites* pending)
{
    return pending->reason;
}

// ---- Batches: the records of one read in one transaction ------------------------------------------

bool begin_pending_batch(PendingWrites* pending, sqlite3* db)
{
    if (pending->batch_db == db) return true;
    if (pending->batch_db) end_pending_batch(pending);
    // Inside another transaction (a caller's own) the writes are that transaction's.
    if (!db || !sqlite3_get_autocommit(db) || db_is_read_only(db)) return false;
    if (!db_exec(db, "BEGIN;", nullptr, nullptr)) return false;
    pending->batch_db = db;
    pending->batch_count = 0;
    return true;
}

// The batch's rows are gone: each record it wrote waits again, in the order written (a parent before
// its children, whose parent ids wait for it), and is shown not saved.
static void fail_batch(PendingWrites* pending, const char* reason)
{
    sqlite3* db = pending->batch_db;
    pending->batch_db = nullptr;
    if (!sqlite3_get_autocommit(db)) db_exec_quiet(db, "ROLLBACK;", nullptr, nullptr);
    char* kept_reason = strdup(reason && reason[0] ? reason : "the transaction was rolled back");
    u32 requeued = 0;
    for (u32 i = 0; i < pending->batch_count; i++) {
        PendingRecord entry = pending->batch[i];
        clear_record_db_id(entry.kind, entry.record);
        if (is_record_pending(pending, entry.record)) continue;
        if (!array_reserve(&pending->records, &pending->max, pending->count + 1, sizeof(PendingRecord))) {
            console_put("Error: Out of memory: a record rolled back is not written to the local database.\n");
            continue;
        }
        // A child queued after it waits for its id, and the retries write it first.
        pending->records[pending->count++] = entry;
        requeued++;
    }
    pending->batch_count = 0;
    set_reason(pending, kept_reason);
    console_log("Warning: Couldn't commit to the local database (%s); %u records are kept for a retry.\n",
                kept_reason, requeued);
    free(kept_reason);
    notify(pending);
}

static void commit_batch(PendingWrites* pending)
{
    sqlite3* db = pending->batch_db;
    if (!db) return;
    if (sqlite3_get_autocommit(db)) {
        fail_batch(pending, "the transaction was rolled back");
        return;
    }
    if (!db_exec(db, "COMMIT;", nullptr, nullptr)) {
        fail_batch(pending, sqlite3_errmsg(db));
        return;
    }
    pending->batch_db = nullptr;
    pending->batch_count = 0;
    pending->batches_committed++;
}

void end_pending_batch(PendingWrites* pending)
{
    commit_batch(pending);
}

bool is_pending_batch_open(PendingWrites* pending)
{
    return pending->batch_db != nullptr;
}

u64 get_pending_batches_committed(PendingWrites* pending)
{
    return pending->batches_committed;
}
