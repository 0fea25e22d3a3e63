// Who may change what: roster trust, the idempotence of received ids, and invitation steps.
#include "app/trust.h"

#include <stdlib.h>

#include "base/tessel.h"

// Judges received elements and contacts, and converts steps between received records and the form
// an invitation keeps. The check functions look for an element already held under the same key and
// return a verdict, leaving it to the caller to act on it. make_invitation_step and
// alloc_event_from_invitation_step run in opposite directions: the first leaves out the procedure
// id and borrows the record's strings, the second takes that id back from the invitation and
// copies the strings into a new record.
bool is_mutual_contact(const ContactStack* contacts, String bare_jid)
{
    Contact* contact = contact_stack_get_by_bare_jid(*contacts, bare_jid);
    // The null test comes first, so an account that is not found counts as a stranger. A one-way
    // subscription such as "to" or "from" is not enough, even for an account in the roster.
    return contact && contact->is_in_roster && contact->subscription == "both";
}

bool is_subscription_auto_approved(const ContactStack* contacts, String bare_jid, bool was_requested)
{
    // Our own earlier request settles the matter before the lookup, so it holds even for an
    // account that has no contact entry yet.
    if (was_requested) return true;
    Contact* contact = contact_stack_get_by_bare_jid(*contacts, bare_jid);
    return contact && contact->is_in_roster;
}

// The initiator and time form the id, and the title is the content compared under it. If a
// procedure titled "Lease" is known, the same id with "Lease" again is a duplicate, while the same
// id with "Sale" is a conflict and must not overwrite the first.
StepVerdict check_received_procedure(ProceduresStack* procedures, String initiator, s64 time, String title)
{
    Procedure* known = get_procedure_by_initiator_and_time(procedures, initiator, time);
    if (!known) return STEP_APPLY;
    return known->title == title ? STEP_DUPLICATE : STEP_CONFLICT;
}

StepVerdict check_received_clause(Procedure* procedure, String initiator, s64 time)
{
    // A clause has no content besides its id.
    return get_clause_by_initiator_and_time(procedure, initiator, time) ? STEP_DUPLICATE : STEP_APPLY;
}

// The id is looked up within this clause only, so the caller must first find the clause that the
// revision names. A known id with a different text is a conflict, which keeps a revision's text
// fixed once it is stored.
StepVerdict check_received_revision(Clause* clause, String author, s64 time, String text)
{
    ClauseRevision* known = get_clause_revision_by_author_and_time(clause, author, time);
    if (!known) return STEP_APPLY;
    return known->text == text ? STEP_DUPLICATE : STEP_CONFLICT;
}

StepVerdict check_received_message(Clause* clause, String author, s64 time, String text)
{
    ClauseMessage* known = get_clause_message_by_author_and_time(clause, author, time);
    if (!known) return STEP_APPLY;
    return known->text == text ? STEP_DUPLICATE : STEP_CONFLICT;
}

// Unlike the other checks this one never reports a conflict: an author who agreed and now
// disagrees gets STEP_APPLY, so a changed decision goes through. The lookup uses the author alone,
// as the decision's time plays no part in the verdict.
StepVerdict check_received_decision(ClauseRevision* revision, String decision_author, DecisionStatus status)
{
    // This must precede the lookup, so that a decision on one's own revision is refused whatever
    // is already stored.
    if (revision->author == decision_author) return STEP_REFUSED;
    ClauseRevisionDecision* known = get_revision_decision_by_author(revision, decision_author);
    return known && known->status == status ? STEP_DUPLICATE : STEP_APPLY;
}

// The kind alone selects the cast, so it must be the one the record was made with. The returned
// initiator points into the record and lasts no longer than the record's string does.
StepProcedureId get_step_procedure_id(XMPPEventKind kind, void* record)
{
    switch (kind) {
    case XMPP_EVENT_PROCEDURE: {
        XMPPProcedure* step = (XMPPProcedure*)record;
        return StepProcedureId{step->procedure_initiator, step->procedure_time};
    }
    case XMPP_EVENT_CLAUSE: {
        XMPPClause* step = (XMPPClause*)record;
        return StepProcedureId{step->procedure_initiator, step->procedure_time};
    }
    case XMPP_EVENT_CLAUSE_REVISION: {
        XMPPClauseRevision* step = (XMPPClauseRevision*)record;
        return StepProcedureId{step->procedure_initiator, step->procedure_time};
    }
    case XMPP_EVENT_CLAUSE_MESSAGE: {
        XMPPClauseMessage* step = (XMPPClauseMessage*)record;
        return StepProcedureId{step->procedure_initiator, step->procedure_time};
    }
    case XMPP_EVENT_CLAUSE_DECISION: {
        XMPPClauseRevisionDecisionSignal* step = (XMPPClauseRevisionDecisionSignal*)record;
        return StepProcedureId{step->procedure_initiator, step->procedure_time};
    }
    // Other kinds name no procedure here and get an empty initiator with time 0.
    default: return StepProcedureId{};
    }
}

// The step is cleared before the kind is examined, so a false return also wipes what it held.
// Fields that a kind does not use stay zero or empty, as the text of a clause or a decision does.
bool make_invitation_step(XMPPEventKind kind, void* record, InvitationStep* step)
{
    *step = InvitationStep{};
    switch (kind) {
    case XMPP_EVENT_CLAUSE: {
        XMPPClause* clause = (XMPPClause*)record;
        step->kind = INVITATION_STEP_CLAUSE;
        step->clause_initiator = clause->clause_initiator;
        step->clause_time = clause->clause_time;
        // A clause has no separate author field, so its initiator and time serve both as the
        // clause's id and as the step's author and time.
        step->author = clause->clause_initiator;
        step->time = clause->clause_time;
        // A clause step keeps its position where a decision keeps its revision's time.
        step->revision_time = (s64)clause->position;
        return true;
    }
    case XMPP_EVENT_CLAUSE_REVISION: {
        XMPPClauseRevision* revision = (XMPPClauseRevision*)record;
        step->kind = INVITATION_STEP_REVISION;
        step->clause_initiator = revision->clause_initiator;
        step->clause_time = revision->clause_time;
        step->author = revision->revision_author;
        step->time = revision->revision_time;
        step->text = revision->text;
        return true;
    }
    case XMPP_EVENT_CLAUSE_MESSAGE: {
        XMPPClauseMessage* message = (XMPPClauseMessage*)record;
        step->kind = INVITATION_STEP_MESSAGE;
        step->clause_initiator = message->clause_initiator;
        step->clause_time = message->clause_time;
        step->author = message->message_author;
        step->time = message->message_time;
        step->text = message->text;
        return true;
    }
    case XMPP_EVENT_CLAUSE_DECISION: {
        XMPPClauseRevisionDecisionSignal* decision = (XMPPClauseRevisionDecisionSignal*)record;
        step->kind = INVITATION_STEP_DECISION;
        step->clause_initiator = decision->clause_initiator;
        step->clause_time = decision->clause_time;
        step->author = decision->decision_author;
        step->time = decision->decision_time;
        // A decision needs three ids: the clause, the revision it judges, and its own author and
        // time. The revision's id goes into fields of its own because author and time already hold
        // the decision's.
        step->revision_author = decision->revision_author;
        step->revision_time = decision->revision_time;
        step->status = decision->status;
        return true;
    }
    default: return false;
    }
}

// The kind is written only on success, so the caller must test the result for null before reading
// it. Strings are copied because the record owns its own, which lets the invitation and the record
// be released independently.
void* alloc_event_from_invitation_step(Invitation* invitation, InvitationStep step, XMPPEventKind* kind)
{
    switch (step.kind) {
    case INVITATION_STEP_CLAUSE: {
        XMPPClause* clause = (XMPPClause*)calloc(1, sizeof(XMPPClause));
        clause->procedure_initiator = alloc_string(invitation->initiator);
        clause->procedure_time = invitation->time;
        clause->clause_initiator = alloc_string(step.clause_initiator);
        clause->clause_time = step.clause_time;
        // Steps kept before clauses had positions hold 0 there: the first version's 1.
        clause->position = step.revision_time > 0 ? (u64)step.revision_time : 1;
        *kind = XMPP_EVENT_CLAUSE;
        return clause;
    }
    case INVITATION_STEP_REVISION: {
        XMPPClauseRevision* revision = (XMPPClauseRevision*)calloc(1, sizeof(XMPPClauseRevision));
        revision->procedure_initiator = alloc_string(invitation->initiator);
        revision->procedure_time = invitation->time;
        revision->clause_initiator = alloc_string(step.clause_initiator);
        revision->clause_time = step.clause_time;
        revision->revision_author = alloc_string(step.author);
        revision->revision_time = step.time;
        revision->text = alloc_string(step.text);
        *kind = XMPP_EVENT_CLAUSE_REVISION;
        return revision;
    }
    case INVITATION_STEP_MESSAGE: {
        XMPPClauseMessage* message = (XMPPClauseMessage*)calloc(1, sizeof(XMPPClauseMessage));
        message->procedure_initiator = alloc_string(invitation->initiator);
        message->procedure_time = invitation->time;
        message->clause_initiator = alloc_string(step.clause_initiator);
        message->clause_time = step.clause_time;
        message->message_author = alloc_string(step.author);
        message->message_time = step.time;
        message->text = alloc_string(step.text);
        *kind = XMPP_EVENT_CLAUSE_MESSAGE;
        return message;
    }
    case INVITATION_STEP_DECISION: {
        // The status is tested before anything is allocated, so leaving the switch here has
        // nothing to free. Any other status ends in the warning below, as does a step kind with no
        // case.
        if (step.status != DECISION_AGREE && step.status != DECISION_DISAGREE) break;
        XMPPClauseRevisionDecisionSignal* decision =
            (XMPPClauseRevisionDecisionSignal*)calloc(1, sizeof(XMPPClauseRevisionDecisionSignal));
        decision->procedure_initiator = alloc_string(invitation->initiator);
        decision->procedure_time = invitation->time;
        decision->clause_initiator = alloc_string(step.clause_initiator);
        decision->clause_time = step.clause_time;
        decision->revision_author = alloc_string(step.revision_author);
        decision->revision_time = step.revision_time;
        decision->decision_author = alloc_string(step.author);
        decision->decision_time = step.time;
        decision->status = step.status;
        *kind = XMPP_EVENT_CLAUSE_DECISION;
        return decision;
    }
    }
    console_log("Warning: A kept step of the invitation '%.*s' is malformed; it was dropped.\n",
                (int)invitation->title.size, invitation->title.data);
    return nullptr;
}
