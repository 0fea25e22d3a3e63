// The clock that stamps the account's own negotiation elements, so that no two get the same id.
#pragma once

#include "base/buffers.h"
#include "model/procedure.h"

// An element is known everywhere by its author and its time in seconds: two elements the account
// made within one second would share an id. The clock hands out times that only ever grow.
struct ElementClock {
    s64 last_time;  // the latest time handed out or observed
};

// max(now, last_time + 1), remembered as the latest.
s64 take_element_time(ElementClock* clock, s64 now);
// Raises last_time to the latest time among the account's own loaded elements: procedures it
// initiated, clauses it initiated, revisions and drafts, clause messages and decisions it authored.
// Clause messages stored by older versions name their author by the local part of the JID alone.
void observe_element_times(ElementClock* clock, ProceduresStack* procedures, String own_bare_jid);
