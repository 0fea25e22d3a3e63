// Who may change what: the rules the window applies to received steps and subscription requests,
// and the steps of an invitation kept until the user accepts it.
#pragma once

#include "model/contacts.h"
#include "model/invitation.h"
#include "model/procedure.h"
#include "xmpp/xmpp_connection.h"

// An account in the roster with a presence subscription both ways: its procedures appear at once;
// anyone else's are invitations.
bool is_mutual_contact(const ContactStack* contacts, String bare_jid);

// A subscription request is approved without asking only from an account the user added or accepted
// (it is in the roster), or asked in this session; never because it sent a procedure.
bool is_subscription_auto_approved(const ContactStack* contacts, String bare_jid, bool was_requested);

// What to do with a received element whose id may already be known.
enum StepVerdict : u32 {
    STEP_APPLY = 0,   // new: store and show it
    STEP_DUPLICATE,   // the same id with the same content: a resend, ignored
    STEP_CONFLICT,    // the same id with other content: refused
    STEP_REFUSED,     // not allowed (a decision on one's own revision)
};

StepVerdict check_received_procedure(ProceduresStack* procedures, String initiator, s64 time, String title);
StepVerdict check_received_clause(Procedure* procedure, String initiator, s64 time);
StepVerdict check_received_revision(Clause* clause, String author, s64 time, String text);
StepVerdict check_received_message(Clause* clause, String author, s64 time, String text);
// A party decides only on the other party's revisions; a decision repeated unchanged is a duplicate.
StepVerdict check_received_decision(ClauseRevision* revision, String decision_author, DecisionStatus status);

// The id the step belongs to: which procedure it names.
struct StepProcedureId {
    String initiator;
    s64 time;
};
StepProcedureId get_step_procedure_id(XMPPEventKind kind, void* record);

// The step of a received clause, revision, message or decision, for an invitation; its texts are
// borrowed from the record. False for any other kind.
bool make_invitation_step(XMPPEventKind kind, void* record, InvitationStep* step);
// A received record rebuilt from a kept step, for the window to apply as if it came now; the caller
// owns it (dealloc_xmpp_event) and the kind. Null when the step is malformed.
void* alloc_event_from_invitation_step(Invitation* invitation, InvitationStep step, XMPPEventKind* kind);
