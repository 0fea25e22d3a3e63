// What the negotiation and chat views need from their window: the send that queues when offline.
#include "ui/view_context.h"

#include <signal.h>
#include <stdlib.h>

#include "base/tessel.h"
#include "ui/i18n.h"

// The stored record a step's stanza names (a chat message's: its pending record, or null once
// stored), whose write the send waits for.
static void* get_step_record(ViewContext* context, OutgoingStanza stanza, u32 outbox_kind)
{
    switch (outbox_kind) {
    case OUTBOX_PROCEDURE: return stanza.procedure;
    case OUTBOX_CLAUSE: return stanza.clause;
    case OUTBOX_CLAUSE_REVISION: return stanza.revision;
    case OUTBOX_CLAUSE_MESSAGE: return stanza.message;
    case OUTBOX_CLAUSE_DECISION: return stanza.decision;
    case OUTBOX_CHAT: return context->pending ? find_pending_contact_message(context->pending, stanza.text.data) : nullptr;
    }
    return nullptr;
}

// TESSEL_TEST_KILL_BEFORE_SEND in the environment: the process kills itself after a step is stored
// and before it is sent, as a crash there would (the tests' seam).
static void kill_if_asked()
{
    if (getenv("TESSEL_TEST_KILL_BEFORE_SEND")) raise(SIGKILL);
}

// Whom the stanza goes to, as a bare JID: its `to`, or a step's other party.
static String get_stanza_recipient(ViewContext* context, OutgoingStanza stanza)
{
    if (stanza.to.size || !stanza.procedure) return get_bare_jid_from_full_jid(stanza.to);
    String own = session_get_account(context->session).bare_jid;
    return stanza.procedure->initiator == own ? stanza.procedure->contractor : stanza.procedure->initiator;
}

bool send_or_queue(ViewContext* context, OutgoingStanza stanza, u32 outbox_kind, u64 record_db_id)
{
    // Nothing is sent that is not stored: the peer would hold a step its author lacks. What a read
    // wrote meanwhile is committed first; a record still pending is sent once a retry stores it.
    bool has_record = outbox_kind != OUTBOX_SUBSCRIBE;
    if (has_record && context->pending) {
        end_pending_batch(context->pending);
        void* record = get_step_record(context, stanza, outbox_kind);
        bool is_pending = record && is_record_pending(context->pending, record);
        if (record_db_id == 0 || is_pending) {
            if (is_pending && hold_pending_send(context->pending, record)) {
                console_put("Info: The step is sent once it is stored.\n");
            } else {
                console_put("Warning: The step is not stored, so it was not sent.\n");
            }
            return false;
        }
    }
    // Behind actions still queued for the same person (a flush stopped by a failed write, or one
    // their server returned) a new one queues too, so that the order they see holds; the next flush
    // sends them all. Others' actions don't wait behind them.
    String recipient = get_stanza_recipient(context, stanza);
    if (session_can_send(context->session) && !has_queued_item_to(context->outbox, recipient, true)) {
        // Stored, then written to the queue's table, then sent: killed between the two, the next
        // log-in sends it.
        u64 row = has_record ? record_outbox_send(context->outbox, outbox_kind, stanza.to, stanza.text, record_db_id,
                                                  get_posix_time())
                             : 0;
        if (has_record) kill_if_asked();
        u64 stanza_id = session_send(context->session, stanza);
        finish_outbox_send(context->outbox, row);
        if (stanza_id != 0) {
            remember_outbox_sent(context->outbox, stanza_id, outbox_kind, recipient, stanza.text, record_db_id);
            return true;
        }
        // The views refuse one too large before they store it; one still too large never goes.
        if (session_get_last_send_error(context->session).failure == SESSION_SEND_TOO_LARGE) return false;
    }
    // A negotiation step is resolved from its stored record when it is sent; without a row there
    // is nothing to name (the pending writes keep the record and say so).
    bool is_step = outbox_kind != OUTBOX_CHAT && outbox_kind != OUTBOX_SUBSCRIBE;
    if (!context->outbox || (is_step && record_db_id == 0)) {
        console_put("Warning: Offline: the step was not sent, and could not be queued as it is not stored.\n");
        return false;
    }
    if (is_record_queued(context, outbox_kind, record_db_id)) return false;  // its one item sends it as it is then
    enqueue_outbox_item(context->outbox, outbox_kind, recipient, stanza.text, record_db_id, get_posix_time());
    return false;
}

bool is_record_queued(ViewContext* context, u32 outbox_kind, u64 record_db_id)
{
    return is_in_outbox(context->outbox, outbox_kind, record_db_id);
}

const char* get_record_mark(bool is_saved, bool is_queued)
{
    if (!is_saved) return _("(not saved)");
    // TRANSLATORS: after a step or message taken offline, until it is sent.
    if (is_queued) return _("(not sent)");
    return nullptr;
}

const char* get_chat_record_mark(ViewContext* context, bool is_saved, u32 outbox_kind, u64 record_db_id)
{
    const char* mark = get_record_mark(is_saved, is_record_queued(context, outbox_kind, record_db_id));
    if (!mark && is_outbox_sent_remembered(context->outbox, outbox_kind, record_db_id)) return "";
    return mark;
}

// Written into a scratch buffer that always holds it (every byte escaped at most six times over),
// with the largest id, as session_check_stanza_size measures it.
static u64 measure_stanza(ViewContext* context, OutgoingStanza stanza, u64 text_size)
{
    Buffer scratch = alloc(65536 + 12 * text_size);
    String full_jid = session_get_account(context->session).full_jid;
    u64 size = write_stanza(scratch, UINT64_MAX, full_jid, stanza).size;
    dealloc(scratch);
    return size;
}

ChatSize measure_outgoing_stanza(ViewContext* context, OutgoingStanza stanza, OutgoingStanza empty)
{
    ChatSize size = {};
    size.bytes = measure_stanza(context, stanza, stanza.text.size + (stanza.message ? stanza.message->text.size : 0));
    size.empty_bytes = measure_stanza(context, empty, 0);
    size.limit = session_get_max_stanza_bytes(context->session);
    return size;
}
