// Procedures, clauses, revisions, decisions and clause messages, with their status words.
#include "model/procedure.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

const char* REVISION_STATUS_STRINGS[3] = {"INVALID", "COMMITTED", "DRAFT"};
const char* DECISION_STATUS_STRINGS[3] = {"INVALID", "AGREE", "DISAGREE"};

// A broken invariant of the program's own arrays; nothing a peer sends reaches these.
static void check_precondition(bool holds, const char* what)
{
    if (holds) return;
    fprintf(stderr, "Programming error: %s\n", what);
    abort();
}

// Appends to a pointer array of capacity *max and count *count, doubling it when full.
template <typename T>
static void append_pointer(T*** items, u32* max, u32* count, T* item, const char* what)
{
    check_precondition(*max != 0, what);
    check_precondition(*count <= *max, what);
    if (*count == *max) {
        check_precondition(*max <= UINT32_MAX / 2, what);
        *max *= 2;
        *items = (T**)realloc(*items, sizeof(T*) * *max);
    }
    (*items)[(*count)++] = item;
}

template <typename T>
static void remove_pointer(T** items, u32* count, u32 index, const char* what)
{
    check_precondition(index < *count, what);
    memmove(items + index, items + index + 1, sizeof(T*) * (*count - index - 1));
    (*count)--;
}

template <typename T>
static T** alloc_pointers(u32 max)
{
    return (T**)malloc(sizeof(T*) * max);
}

// ---- Making and freeing -------------------------------------------------------------------------

Procedure* alloc_procedure(u64 db_id, u64 account_db_id, s64 time, String title, String initiator,
                           String contractor)
{
    Procedure* procedure = (Procedure*)calloc(1, sizeof(Procedure));
    procedure->db_id = db_id;
    procedure->account_db_id = account_db_id;
    procedure->time = time;
    procedure->title = alloc_string(title);
    procedure->initiator = alloc_string(initiator);
    procedure->contractor = alloc_string(contractor);
    procedure->clauses_max = 64;
    procedure->clauses = alloc_pointers<Clause>(procedure->clauses_max);
    return procedure;
}

void dealloc_procedure(Procedure* procedure)
{
    dealloc_string(procedure->title);
    dealloc_string(procedure->initiator);
    dealloc_string(procedure->contractor);
    for (u32 i = 0; i < procedure->clauses_count; i++) dealloc_clause(procedure->clauses[i]);
    free(procedure->clauses);
    free(procedure);
}

Clause* alloc_clause(u64 db_id, u64 procedure_db_id, s64 time, String initiator, u64 position)
{
    Clause* clause = (Clause*)calloc(1, sizeof(Clause));
    clause->db_id = db_id;
    clause->procedure_db_id = procedure_db_id;
    clause->time = time;
    clause->initiator = alloc_string(initiator);
    clause->position = position;
    clause->messages_max = 32;
    clause->messages = alloc_pointers<ClauseMessage>(clause->messages_max);
    clause->revisions_max = 32;
    clause->revisions = alloc_pointers<ClauseRevision>(clause->revisions_max);
    return clause;
}

void dealloc_clause(Clause* clause)
{
    dealloc_string(clause->initiator);
    for (u32 i = 0; i < clause->messages_count; i++) dealloc_clause_message(clause->messages[i]);
    for (u32 i = 0; i < clause->revisions_count; i++) dealloc_clause_revision(clause->revisions[i]);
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
    revision->status = status;
    revision->text = alloc_string(text);
    revision->decisions_max = 32;
    revision->decisions = alloc_pointers<ClauseRevisionDecision>(revision->decisions_max);
    return revision;
}

void dealloc_clause_revision(ClauseRevision* revision)
{
    dealloc_string(revision->author);
    dealloc_string(revision->text);
    for (u32 i = 0; i < revision->decisions_count; i++) {
        dealloc_clause_revision_decision(revision->decisions[i]);
    }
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

ProceduresStack alloc_procedure_stack()
{
    ProceduresStack stack = {};
    stack.max = 64;
    stack.procedures = alloc_pointers<Procedure>(stack.max);
    return stack;
}

void dealloc_procedure_stack(ProceduresStack* stack)
{
    for (u32 i = 0; i < stack->count; i++) dealloc_procedure(stack->procedures[i]);
    free(stack->procedures);
    *stack = ProceduresStack{};
}

// ---- Adding and removing ------------------------------------------------------------------------

void procedures_stack_add_procedure(ProceduresStack* stack, Procedure* procedure)
{
    append_pointer(&stack->procedures, &stack->max, &stack->count, procedure,
                   "procedures_stack_add_procedure: broken capacity");
}

void procedure_add_clause(Procedure* procedure, Clause* clause)
{
    append_pointer(&procedure->clauses, &procedure->clauses_max, &procedure->clauses_count, clause,
                   "procedure_add_clause: broken capacity");
}

void clause_add_message(Clause* clause, ClauseMessage* message)
{
    append_pointer(&clause->messages, &clause->messages_max, &clause->messages_count, message,
                   "clause_add_message: broken capacity");
}

void clause_add_revision(Clause* clause, ClauseRevision* revision)
{
    append_pointer(&clause->revisions, &clause->revisions_max, &clause->revisions_count, revision,
                   "clause_add_revision: broken capacity");
}

void clause_revision_add_decision(ClauseRevision* revision, ClauseRevisionDecision* decision)
{
    append_pointer(&revision->decisions, &revision->decisions_max, &revision->decisions_count, decision,
                   "clause_revision_add_decision: broken capacity");
}

void procedures_stack_remove_procedure(ProceduresStack* stack, u32 index)
{
    remove_pointer(stack->procedures, &stack->count, index,
                   "procedures_stack_remove_procedure: index beyond the count");
}

void procedure_remove_clause(Procedure* procedure, u32 index)
{
    remove_pointer(procedure->clauses, &procedure->clauses_count, index,
                   "procedure_remove_clause: index beyond the count");
}

// ---- Lookups ------------------------------------------------------------------------------------

s32 procedures_stack_get_index(ProceduresStack* stack, Procedure* procedure)
{
    for (u32 i = 0; i < stack->count; i++) {
        if (stack->procedures[i] == procedure) return (s32)i;
    }
    return -1;
}

s32 procedure_get_clause_index_reversed(Procedure* procedure, Clause* clause)
{
    for (u32 i = procedure->clauses_count; i > 0; i--) {
        if (procedure->clauses[i - 1] == clause) return (s32)(i - 1);
    }
    return -1;
}

Procedure* get_procedure_by_initiator_and_time(ProceduresStack* stack, String initiator, s64 time)
{
    for (u32 i = 0; i < stack->count; i++) {
        Procedure* procedure = stack->procedures[i];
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
    for (u32 i = 0; i < clause->revisions_count; i++) {
        ClauseRevision* revision = clause->revisions[i];
        if (revision->time == time && revision->author == author) return revision;
    }
    return nullptr;
}

ClauseRevisionDecision* get_revision_decision_by_author(ClauseRevision* revision, String author)
{
    for (u32 i = 0; i < revision->decisions_count; i++) {
        ClauseRevisionDecision* decision = revision->decisions[i];
        if (decision->author == author) return decision;
    }
    return nullptr;
}

// ---- Status words -------------------------------------------------------------------------------

RevisionStatus cstr_to_revision_status(const char* text)
{
    if (!text) return REVISION_INVALID;
    if (strcmp(text, REVISION_STATUS_STRINGS[REVISION_COMMITTED]) == 0) return REVISION_COMMITTED;
    if (strcmp(text, REVISION_STATUS_STRINGS[REVISION_DRAFT]) == 0) return REVISION_DRAFT;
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
    if (!text) return DECISION_INVALID;
    return string_to_decision_status(to_string(text));
}
