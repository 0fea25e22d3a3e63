// The clock that stamps the account's own negotiation elements, so that no two get the same id.
#include "model/element_clock.h"

// Keeps one running maximum, last_time, so that a time handed out is later than those handed out
// or observed before it on the same clock. Observing the account's loaded elements first raises
// the maximum to the latest id in use. Taking a time then returns now, or last_time + 1 when now
// is not later: with last_time = 100, calls at now = 100, 100 and 105 give 101, 102 and 105.
s64 take_element_time(ElementClock* clock, s64 now)
{
    s64 time = now > clock->last_time ? now : clock->last_time + 1;
    clock->last_time = time;
    return time;
}

static void observe(ElementClock* clock, s64 time)
{
    if (time > clock->last_time) clock->last_time = time;
}

static void observe_revision(ElementClock* clock, ClauseRevision* revision, String own)
{
    if (revision->author == own) observe(clock, revision->time);
    for (u32 i = 0; i < revision->decisions_count; i++) {
        ClauseRevisionDecision* decision = revision->decisions[i];
        if (decision->author == own) observe(clock, decision->time);
    }
}

void observe_element_times(ElementClock* clock, ProceduresStack* procedures, String own_bare_jid)
{
    // The size of the part from '@' on is subtracted to get the local part: 8 - 5 = 3 for
    // "ann@host".
    String at = find_char(own_bare_jid, '@');
    String own_username = String{own_bare_jid.data, own_bare_jid.size - at.size};
    for (u32 i = 0; i < procedures->count; i++) {
        Procedure* procedure = procedures->procedures[i];
        if (procedure->initiator == own_bare_jid) observe(clock, procedure->time);
        for (u32 j = 0; j < procedure->clauses_count; j++) {
            Clause* clause = procedure->clauses[j];
            if (clause->initiator == own_bare_jid) observe(clock, clause->time);
            for (u32 k = 0; k < clause->revisions_count; k++) observe_revision(clock, clause->revisions[k], own_bare_jid);
            if (clause->draft) observe_revision(clock, clause->draft, own_bare_jid);
            for (u32 k = 0; k < clause->messages_count; k++) {
                ClauseMessage* message = clause->messages[k];
                // The size test keeps an empty local part from claiming messages whose author is
                // empty.
                if (message->author == own_bare_jid || (own_username.size && message->author == own_username))
                    observe(clock, message->time);
            }
        }
    }
}
