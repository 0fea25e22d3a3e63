// What the negotiation and chat views need from their window, in one record.
#pragma once

#include <sqlite3.h>

#include "app/outbox.h"
#include "app/pending_writes.h"
#include "app/session.h"
#include "model/contacts.h"
#include "model/element_clock.h"
#include "ui/chat_view.h"

// Owned by the window, which outlives its views; the views keep a pointer to it.
struct ViewContext {
    Session* session;
    sqlite3* db;
    PendingWrites* pending;  // every step a view makes is written through it
    ElementClock* clock;     // every element a view makes takes its time from it
    const ContactStack* contacts;  // for the names shown
    Outbox* outbox;                // what was done offline; null until the account is loaded
};

// Sends the stanza; offline, or when the write fails, queues the action for the next log-in
// instead (kind and record_db_id name the item; a chat's or a request's `to` and text come from
// the stanza). Nothing is sent that is not stored: a step or chat message whose record is still
// pending waits, and goes once a retry stores it; one sent at once has a queue row until it is out,
// so that a kill before the send leaves it for the next log-in. False when it was not sent now
// (queued, held, or refused: a console line says why).
bool send_or_queue(ViewContext* context, OutgoingStanza stanza, u32 outbox_kind, u64 record_db_id);
// Whether a negotiation step's or a chat message's record waits in the queue: "(not sent)".
bool is_record_queued(ViewContext* context, u32 outbox_kind, u64 record_db_id);
// The mark after a record shown: "(not saved)" while the store lacks it, "(not sent)" while it
// waits in the queue, or null.
const char* get_record_mark(bool is_saved, bool is_queued);
// The same for a chat line, and "" (no text, its place kept) for one sent lately that its
// recipient's server may still return, so that its "(not sent)" can come.
const char* get_chat_record_mark(ViewContext* context, bool is_saved, u32 outbox_kind, u64 record_db_id);
// What a chat text costs as the stanza it would go out in (stanza), against the same stanza with an
// empty text (empty) and the server's limit: for the entry to show the limit before sending.
ChatSize measure_outgoing_stanza(ViewContext* context, OutgoingStanza stanza, OutgoingStanza empty);
