// Procedures, clauses, revisions, decisions and clause messages, with their status words.
#include "model/procedure.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/array.h"
#include "base/tessel.h"

// Builds and frees the tree stack, procedure, clause, then messages and revisions, then decisions,
// and searches it by identity or by author and time. Records are linked by pointers: an alloc
// function returns a detached record, an add function hands it to its owner, and freeing an owner
// frees everything below it. A failed add leaves the record with the caller, while a remove takes
// out the pointer without freeing the record. The status words at the end turn text into enum
// values, with INVALID for whatever is not recognised.
const char* REVISION_STATUS_STRINGS[3] = {"INVALID", "COMMITTED", "DRAFT"};
// Indexed by DecisionStatus, as the table above is by RevisionStatus, so the order must follow the
// enum values: DECISION_DISAGREE is 2 and picks "DISAGREE". string_to_decision_status compares
// against these same entries, so changing a word changes what is recognised too.
const char* DECISION_STATUS_STRINGS[3] = {"INVALID", "AGREE", "DISAGREE"};

// A broken invariant of the program's own arrays; nothing a peer sends reaches these.
static void check_precondition(bool holds, const char* what)
{
    if (holds) return;
    // abort() ends the process without the normal exit steps, so the console is flushed before the
    // message is written.
    console_flush();
    fprintf(stderr, "Programming error: %s\n", what);
    abort();
}

// An add that could not grow its array: the caller still owns the record it tried to add.
static bool report_not_added(const char* what, u64 db_id)
{
    console_log("Error: Out of memory: couldn't add the %s with db_id = %lu.\n", what, db_id);
    // The constant false becomes the result of the add functions, which call this on the right of
    // ||, so it runs only after a failed push.
    return false;
}

// ---- Making and freeing -------------------------------------------------------------------------

Procedure* alloc_procedure(u64 db_id, u64 account_db_id, s64 time, String title, String initiator,
                           String contractor)
{
    // calloc zeroes what is not set below: no clauses, a null array with no capacity, and
    // last_seen_time 0, which means never shown.
    Procedure* procedure = (Procedure*)calloc(1, sizeof(Procedure));
    procedure->db_id = db_id;
    procedure->account_db_id = account_db_id;
    procedure->time = time;
    procedure->title = alloc_string(title);
    procedure->initiator = alloc_string(initiator);
    procedure->contractor = alloc_string(contractor);
    return procedure;
}

void dealloc_procedure(Procedure* procedure)
{
    dealloc_string(procedure->title);
    dealloc_string(procedure->initiator);
    dealloc_string(procedure->contractor);
    // The clauses go before the array that holds their pointers. A clause taken out with
    // procedure_remove_clause is no longer reached here and must be freed by whoever removed it.
    for (u32 i = 0; i < procedure->clauses_count; i++) dealloc_clause(procedure->clauses[i]);
    free(procedure->clauses);
    free(procedure);
}

Clause* alloc_clause(u64 db_id, u64 procedure_db_id, s64 time, String initiator, u64 position)
{
    // The zeroed memory also gives a null draft, which dealloc_clause reads as having none. The
    // clause joins a procedure only through procedure_add_clause; procedure_db_id is merely
    // stored.
    Clause* clause = (Clause*)calloc(1, sizeof(Clause));
    clause->db_id = db_id;
    clause->procedure_db_id = procedure_db_id;
    clause->time = time;
    clause->initiator = alloc_string(initiator);
    clause->position = position;
    return clause;
}

void dealloc_clause(Clause* clause)
{
    dealloc_string(clause->initiator);
    for (u32 i = 0; i < clause->messages_count; i++) dealloc_clause_message(clause->messages[i]);
    for (u32 i = 0; i < clause->revisions_count; i++) dealloc_clause_revision(clause->revisions[i]);
    // The draft is held apart from the revisions array and freed on its own. One revision must
    // never be in both places, or it would be freed twice: when a draft moves into revisions,
    // clause->draft has to be cleared. The test is needed because dealloc_clause_revision reads
    // through its pointer.
    if (clause->draft) dealloc_clause_revision(clause->draft);
    free(clause->messages);
    free(clause->revisions);
    free(clause);
}

ClauseRevision* alloc_clause_revision(u64 db_id, u64 clause_db_id, s64 time, String author,
                                      RevisionStatus status, String text)
{
    ClauseRevision* revision = (ClauseRevision*)calloc(1, sizeof(ClauseRevision));
    revision->db_id = db_id;
    revision->clause_db_id = clause_db_id;
    revision->time = time;
    revision->author = alloc_string(author);
    // The status is stored as given and does not decide where the revision goes: the caller either
    // adds it to revisions or sets it as the clause's draft.
    revision->status = status;
    revision->text = alloc_string(text);
    return revision;
}

void dealloc_clause_revision(ClauseRevision* revision)
{
    dealloc_string(revision->author);
    dealloc_string(revision->text);
    for (u32 i = 0; i < revision->decisions_count; i++) {
        dealloc_clause_revision_decision(revision->decisions[i]);
    }
    // Null for a revision that never got a decision, which free accepts.
    free(revision->decisions);
    free(revision);
}

ClauseRevisionDecision* alloc_clause_revision_decision(u64 db_id, u64 clause_revision_db_id, s64 time,
                                                       String author, DecisionStatus status)
{
    ClauseRevisionDecision* decision = (ClauseRevisionDecision*)calloc(1, sizeof(ClauseRevisionDecision));
    decision->db_id = db_id;
    decision->clause_revision_db_id = clause_revision_db_id;
    decision->time = time;
    decision->author = alloc_string(author);
    decision->status = status;
    return decision;
}

void dealloc_clause_revision_decision(ClauseRevisionDecision* decision)
{
    dealloc_string(decision->author);
    free(decision);
}

ClauseMessage* alloc_clause_message(u64 db_id, u64 clause_db_id, s64 time, String author, String text)
{
    ClauseMessage* message = (ClauseMessage*)calloc(1, sizeof(ClauseMessage));
    message->db_id = db_id;
    message->clause_db_id = clause_db_id;
    message->time = time;
    message->author = alloc_string(author);
    message->text = alloc_string(text);
    return message;
}

void dealloc_clause_message(ClauseMessage* message)
{
    dealloc_string(message->author);
    dealloc_string(message->text);
    free(message);
}

// The arrays start empty and gain their memory with their first entry.
ProceduresStack alloc_procedure_stack()
{
    return ProceduresStack{};
}

void dealloc_procedure_stack(ProceduresStack* stack)
{
    // Pointers to these procedures, or to anything below them, are invalid afterwards. The stack
    // is then reset, so a second call finds a count of 0 and frees nothing.
    for (u32 i = 0; i < stack->count; i++) dealloc_procedure(stack->procedures[i]);
    free(stack->procedures);
    *stack = ProceduresStack{};
}

// ---- Adding and removing ------------------------------------------------------------------------

bool procedures_stack_add_procedure(ProceduresStack* stack, Procedure* procedure)
{
    // On success || stops at the push. On failure the record is still intact, so its db_id can be
    // read for the error message.
    return array_push_pointer(&stack->procedures, &stack->max, &stack->count, procedure) ||
           report_not_added("procedure", procedure->db_id);
}

bool procedure_add_clause(Procedure* procedure, Clause* clause)
{
    return array_push_pointer(&procedure->clauses, &procedure->clauses_max, &procedure->clauses_count, clause) ||
           report_not_added("clause", clause->db_id);
}

bool clause_add_message(Clause* clause, ClauseMessage* message)
{
    return array_push_pointer(&clause->messages, &clause->messages_max, &clause->messages_count, message) ||
           report_not_added("clause message", message->db_id);
}

bool clause_add_revision(Clause* clause, ClauseRevision* revision)
{
    return array_push_pointer(&clause->revisions, &clause->revisions_max, &clause->revisions_count, revision) ||
           report_not_added("clause revision", revision->db_id);
}

bool clause_revision_add_decision(ClauseRevision* revision, ClauseRevisionDecision* decision)
{
    return array_push_pointer(&revision->decisions, &revision->decisions_max, &revision->decisions_count,
                              decision) ||
           report_not_added("clause revision decision", decision->db_id);
}

void procedures_stack_remove_procedure(ProceduresStack* stack, u32 index)
{
    // The procedure itself is not freed, so a caller that wants it gone must keep its pointer
    // before removing it and call dealloc_procedure.
    bool removed = array_remove_pointer(&stack->procedures, &stack->count, index);
    check_precondition(removed, "procedures_stack_remove_procedure: index beyond the count");
}

void procedure_remove_clause(Procedure* procedure, u32 index)
{
    bool removed = array_remove_pointer(&procedure->clauses, &procedure->clauses_count, index);
    check_precondition(removed, "procedure_remove_clause: index beyond the count");
}

// ---- Lookups ------------------------------------------------------------------------------------

s32 procedures_stack_get_index(ProceduresStack* stack, Procedure* procedure)
{
    // Compares pointers, not initiator and time, so an equal copy is not found. Check for -1
    // before passing the result to procedures_stack_remove_procedure: as a u32 it becomes
    // 4294967295, an index beyond the count, which stops the program.
    for (u32 i = 0; i < stack->count; i++) {
        if (stack->procedures[i] == procedure) return (s32)i;
    }
    return -1;
}

s32 procedure_get_clause_index_reversed(Procedure* procedure, Clause* clause)
{
    // Searches from the end, but the result is the ordinary index from the front. i runs one above
    // the index because an unsigned i >= 0 would always hold: with 3 clauses, i is 3, 2, 1 and the
    // indices tried are 2, 1, 0.
    for (u32 i = procedure->clauses_count; i > 0; i--) {
        if (procedure->clauses[i - 1] == clause) return (s32)(i - 1);
    }
    return -1;
}

Procedure* get_procedure_by_initiator_and_time(ProceduresStack* stack, String initiator, s64 time)
{
    for (u32 i = 0; i < stack->count; i++) {
        Procedure* procedure = stack->procedures[i];
        // Both parts must match, since two parties can each start a procedure in the same second.
        // The integer is compared first, so the text comparison runs only when the times agree.
        // The result still belongs to the stack.
        if (procedure->time == time && procedure->initiator == initiator) return procedure;
    }
    return nullptr;
}

Clause* get_clause_by_initiator_and_time(Procedure* procedure, String initiator, s64 time)
{
    for (u32 i = 0; i < procedure->clauses_count; i++) {
        Clause* clause = procedure->clauses[i];
        if (clause->time == time && clause->initiator == initiator) return clause;
    }
    return nullptr;
}

ClauseRevision* get_clause_revision_by_author_and_time(Clause* clause, String author, s64 time)
{
    // Looks only through the revisions array; the revision in clause->draft is not considered.
    for (u32 i = 0; i < clause->revisions_count; i++) {
        ClauseRevision* revision = clause->revisions[i];
        if (revision->time == time && revision->author == author) return revision;
    }
    return nullptr;
}

ClauseMessage* get_clause_message_by_author_and_time(Clause* clause, String author, s64 time)
{
    for (u32 i = 0; i < clause->messages_count; i++) {
        ClauseMessage* message = clause->messages[i];
        if (message->time == time && message->author == author) return message;
    }
    return nullptr;
}

ClauseRevisionDecision* get_revision_decision_by_author(ClauseRevision* revision, String author)
{
    for (u32 i = 0; i < revision->decisions_count; i++) {
        ClauseRevisionDecision* decision = revision->decisions[i];
        // The first match in stored order wins and times are not compared: with decisions by one
        // author at times 10 and 20, stored in that order, the one at 10 is returned. For the
        // decision that settles a revision, use find_settling_decision, which goes by the latest
        // time.
        if (decision->author == author) return decision;
    }
    return nullptr;
}

// ---- Status words -------------------------------------------------------------------------------

RevisionStatus cstr_to_revision_status(const char* text)
{
    // strcmp must not be given null, so a missing text is answered first.
    if (!text) return REVISION_INVALID;
    if (strcmp(text, REVISION_STATUS_STRINGS[REVISION_COMMITTED]) == 0) return REVISION_COMMITTED;
    if (strcmp(text, REVISION_STATUS_STRINGS[REVISION_DRAFT]) == 0) return REVISION_DRAFT;
    // Words must match exactly, including case: "draft" ends here, as does "INVALID" itself.
    return REVISION_INVALID;
}

DecisionStatus string_to_decision_status(String text)
{
    if (text == DECISION_STATUS_STRINGS[DECISION_AGREE]) return DECISION_AGREE;
    if (text == DECISION_STATUS_STRINGS[DECISION_DISAGREE]) return DECISION_DISAGREE;
    return DECISION_INVALID;
}

DecisionStatus cstr_to_decision_status(const char* text)
{
    // Null is caught before to_string, so that string_to_decision_status holds the only list of
    // decision words.
    if (!text) return DECISION_INVALID;
    return string_to_decision_status(to_string(text));
}
