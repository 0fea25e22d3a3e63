// The records whose write to the store failed, kept in order for a retry.
#pragma once

#include <sqlite3.h>

#include "base/buffers.h"
#include "model/contacts.h"
#include "model/procedure.h"

// What a record is, and so which write stores it. The first seven insert a new row; the last two
// write the changed values of a row stored before (a draft's text, a decision's time and status).
enum PendingRecordKind : u32 {
    PENDING_PROCEDURE = 1,
    PENDING_CLAUSE,
    PENDING_REVISION,
    PENDING_CLAUSE_MESSAGE,
    PENDING_DECISION,
    PENDING_CONTACT,
    PENDING_CONTACT_MESSAGE,
    PENDING_DRAFT_TEXT,
    PENDING_DECISION_STATUS,
};

// A FIFO of records whose write failed, with the last failure's reason. GUI thread only.
struct PendingWrites;

// What runs for a record whose send was held until it was written (hold_pending_send), once a
// retry wrote it, in the order written; with the record's parent as store_record had it.
struct PendingWritten {
    void (*written)(void* context, PendingRecordKind kind, void* record, void* parent);
    void* context;
};

// changed (may be null) runs whenever the queue grew or shrank.
PendingWrites* alloc_pending_writes(void (*changed)(void* context), void* context);
void dealloc_pending_writes(PendingWrites* pending);

// Writes the record now; when that fails, keeps it for a retry and returns false. parent: the
// record's parent record (the procedure of a clause, the clause of a revision or a clause message,
// the revision of a decision, the contact of a contact message; null for a procedure, a contact and
// the two updates), whose db id the record takes when it is written. While the parent has no db id
// (it is itself pending) the record is kept without a try. A record already pending is not kept
// twice: its one entry writes its values as they are at the retry.
bool store_record(PendingWrites* pending, sqlite3* db, PendingRecordKind kind, void* record, void* parent);
// Writes what is pending in order, children after their parents; returns how many are still pending.
u32 retry_pending_writes(PendingWrites* pending, sqlite3* db);
u32 get_pending_writes_count(PendingWrites* pending);
bool is_record_pending(PendingWrites* pending, void* record);
// Drops the record's entries and those of its pending descendants; call it before the record (and
// so its children) is freed. A child pending under a parent that was stored is found only by the
// typed walks below, which forget every record of the tree.
void forget_pending_record(PendingWrites* pending, void* record);
void forget_pending_clause(PendingWrites* pending, Clause* clause);
void forget_pending_procedure(PendingWrites* pending, Procedure* procedure);
// Nothing is sent that is not stored: the send of a pending record waits until a retry writes it.
// False when the record is not pending. A record forgotten goes with its held send.
void set_pending_writes_written(PendingWrites* pending, PendingWritten written);
bool hold_pending_send(PendingWrites* pending, void* record);
// The pending contact message whose body is that text (the same bytes, not a copy), or null.
ContactMessage* find_pending_contact_message(PendingWrites* pending, const char* body);
// The last failure's reason (SQLite's text), or null; null again once nothing is pending.
const char* get_pending_writes_reason(PendingWrites* pending);

// The writes of one read of the socket in one transaction: begin opens it on db (nothing, false,
// when a transaction of another caller is open or the file is read-only), every store_record and
// retry until the end writes inside it, and end commits it. When the commit fails, or a failure
// midway rolled the transaction back, every record the batch wrote is kept for a retry as if its
// write had failed (its db id back to 0), with a console line: nothing of the read is lost. Anything
// sent must be committed first: end the batch before a send.
bool begin_pending_batch(PendingWrites* pending, sqlite3* db);
void end_pending_batch(PendingWrites* pending);
bool is_pending_batch_open(PendingWrites* pending);
// Batches committed so far (a seam for tests).
u64 get_pending_batches_committed(PendingWrites* pending);
