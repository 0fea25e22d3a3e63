// Where a clause and a procedure stand, from the stored rows only; the agreement's canonical form
// and its SHA-256 fingerprint.
#pragma once

#include "base/buffers.h"
#include "model/procedure.h"

enum ClauseState : u32 {
    CLAUSE_STATE_EMPTY = 0,   // no committed revision and no draft
    CLAUSE_STATE_DRAFT,       // the user's own draft, not committed (local: the peer never sees it)
    CLAUSE_STATE_WAITING,     // the latest committed revision is the user's; the other party has not decided
    CLAUSE_STATE_TO_DECIDE,   // the latest committed revision is the other party's; the user has not decided
    CLAUSE_STATE_DISAGREED,   // the party who did not write the latest revision disagreed with it
    CLAUSE_STATE_AGREED,      // the party who did not write the latest revision agreed with it
};

// own_jid is the account's bare JID; authors in the rows are bare JIDs. A decision by a revision's own
// author does not settle it; the latest decision by the other party does.
// The latest committed revision is the one with the greatest time, then author (bytes), then stored
// index: the same one in both windows, whatever order the rows arrived in.
ClauseState get_clause_state(const Clause* clause, String own_jid);            // a draft makes it DRAFT
ClauseState get_committed_clause_state(const Clause* clause, String own_jid);  // ignores the draft

// What one committed revision (index into clause->revisions, in stored order) reached: WAITING or
// TO_DECIDE when undecided, AGREED or DISAGREED; superseded when a later committed revision exists.
// A revision that is not committed (or an index out of range) reaches DRAFT (EMPTY), never superseded.
struct RevisionState {
    ClauseState reached;
    bool superseded;
};
RevisionState get_revision_state(const Clause* clause, u32 revision_index, String own_jid);

// The latest committed revision (see above), or null when there is none.
const ClauseRevision* find_latest_committed_revision(const Clause* clause);

// The decision that settles a revision (the latest by the party who did not write it), or null.
// Latest: the greatest time, then the later in stored order.
const ClauseRevisionDecision* find_settling_decision(const ClauseRevision* revision);

// Counts by committed state: agreed + to_decide + waiting + disagreed + empty == clauses, so
// agreed == clauses exactly when agreed_by_both. drafts counts the clauses holding a draft, whatever
// their committed state.
struct AgreementSummary {
    u32 clauses;
    u32 agreed;
    u32 to_decide;
    u32 waiting;
    u32 disagreed;
    u32 drafts;
    u32 empty;
    bool agreed_by_both;  // at least one clause, and every clause's committed state is AGREED
};
AgreementSummary summarize_agreement(const Procedure* procedure, String own_jid);

// Whether a clause needs the user: TO_DECIDE, DRAFT, or DISAGREED with the user's own latest revision.
bool clause_needs_you(const Clause* clause, String own_jid);

// The index (into procedure->clauses, in their shown order: position, then time, then db_id) of the
// next clause after `after` (-1 for from the start), wrapping, that needs the user; -1 when none does.
// `after` itself comes last, so a clause that alone needs the user is found again.
s32 find_next_clause_needing_you(const Procedure* procedure, String own_jid, s32 after);

// The clauses in shown order (position, then time, then db_id), written into `order` (room for
// procedure->clauses_count indices). Clauses of equal position and time are ordered by their
// initiator (bytes) before db_id, so that both windows number them alike.
void sort_clauses_for_showing(const Procedure* procedure, u32* order);

// The canonical form and its fingerprint: the same bytes in both windows for the same agreement.
// Independent of anything local (times, db ids, roster names, the own JID, drafts). Each clause
// contributes its latest committed revision's text (the agreed one when agreed_by_both).
// Returns false when it does not fit (nothing written past out->size). *written is the size of the
// whole form, also when it did not fit, so that a caller can make room and call again.
// The form is described byte for byte in the README ("The agreement's canonical form").
bool write_agreement_canonical_form(const Procedure* procedure, Buffer* out, u64* written);
// SHA-256 of the canonical form (GnuTLS), as 64 lowercase hex digits and a NUL. False (hex "")
// without memory for the form.
bool compute_agreement_fingerprint(const Procedure* procedure, char hex[65]);
// For reading aloud: 16 groups of 4 hex digits, upper case, separated by spaces (79 characters + NUL).
void format_fingerprint_for_reading(const char hex[65], char out[80]);
