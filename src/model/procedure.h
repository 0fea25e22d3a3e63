// Procedures, clauses, revisions, decisions and clause messages, with their status words.
#pragma once

#include "base/buffers.h"

// Describes a negotiation as plain structs linked by owning pointers: procedures hold clauses,
// clauses hold messages, revisions and an optional draft, and revisions hold decisions. Each
// record carries its own row id and that of its parent, which the store uses to write and reload
// the tree. Records are made by the alloc functions, handed over by the add functions, and freed
// from the top down. The enum values also index the word arrays, so the two must change together.
enum RevisionStatus : u32 { REVISION_INVALID = 0, REVISION_COMMITTED = 1, REVISION_DRAFT = 2 };
enum DecisionStatus : u32 { DECISION_INVALID = 0, DECISION_AGREE = 1, DECISION_DISAGREE = 2 };

extern const char* REVISION_STATUS_STRINGS[3];
extern const char* DECISION_STATUS_STRINGS[3];

// One author's answer to one revision. Its time and status can change in the store after it was
// inserted; its author is not part of that update.
struct ClauseRevisionDecision {
    // 0 until the row is stored; a successful insert sets it.
    u64 db_id;
    // Must hold the stored revision's id before the decision is inserted, or the row is not found
    // again under its parent.
    u64 clause_revision_db_id;
    s64 time;
    String author;
    DecisionStatus status;
};

struct ClauseRevision {
    u64 db_id;
    u64 clause_db_id;
    s64 time;
    String author;
    RevisionStatus status;
    String text;
    // Room in the array, counted in pointers; just the first decisions_count of them are valid.
    u32 decisions_max;
    u32 decisions_count;
    ClauseRevisionDecision** decisions;
};

struct ClauseMessage {
    u64 db_id;
    u64 clause_db_id;
    s64 time;
    String author;
    String text;
};

struct Clause {
    u64 db_id;
    u64 procedure_db_id;
    s64 time;
    String initiator;
    u64 position;
    u32 messages_max;
    u32 messages_count;
    ClauseMessage** messages;
    u32 revisions_max;
    u32 revisions_count;
    ClauseRevision** revisions;
    ClauseRevision* draft;
    s64 chat_last_seen_time;  // when its chat was last shown in a focused window (0: never)
};

struct Procedure {
    u64 db_id;
    u64 account_db_id;
    s64 time;
    String title;
    String initiator;
    String contractor;
    s64 last_seen_time;  // when the procedure was last shown in a focused window (0: never)
    u32 clauses_max;
    u32 clauses_count;
    Clause** clauses;
};

struct ProceduresStack {
    u32 max;
    u32 count;
    Procedure** procedures;
};

// The strings are copied, so the caller keeps its own.
Procedure* alloc_procedure(u64 db_id, u64 account_db_id, s64 time, String title, String initiator,
                           String contractor);
void dealloc_procedure(Procedure* procedure);
Clause* alloc_clause(u64 db_id, u64 procedure_db_id, s64 time, String initiator, u64 position);
void dealloc_clause(Clause* clause);
ClauseRevision* alloc_clause_revision(u64 db_id, u64 clause_db_id, s64 time, String author,
                                      RevisionStatus status, String text);
void dealloc_clause_revision(ClauseRevision* revision);
ClauseRevisionDecision* alloc_clause_revision_decision(u64 db_id, u64 clause_revision_db_id, s64 time,
                                                       String author, DecisionStatus status);
void dealloc_clause_revision_decision(ClauseRevisionDecision* decision);
ClauseMessage* alloc_clause_message(u64 db_id, u64 clause_db_id, s64 time, String author, String text);
void dealloc_clause_message(ClauseMessage* message);
ProceduresStack alloc_procedure_stack();

// Each add appends the record, which the owner then frees with itself. When the array cannot grow it
// writes an out-of-memory error and returns false: the record was not added and the caller keeps it.
bool procedures_stack_add_procedure(ProceduresStack* stack, Procedure* procedure);
bool procedure_add_clause(Procedure* procedure, Clause* clause);
bool clause_add_message(Clause* clause, ClauseMessage* message);
bool clause_add_revision(Clause* clause, ClauseRevision* revision);
bool clause_revision_add_decision(ClauseRevision* revision, ClauseRevisionDecision* decision);

// The removed record isn't freed, and an index beyond the count ends the program.
void procedures_stack_remove_procedure(ProceduresStack* stack, u32 index);
void procedure_remove_clause(Procedure* procedure, u32 index);

// The index, or -1 when the pointer isn't listed.
s32 procedures_stack_get_index(ProceduresStack* stack, Procedure* procedure);
s32 procedure_get_clause_index_reversed(Procedure* procedure, Clause* clause);

// These return null when nothing matches; otherwise the record stays owned by its parent.
Procedure* get_procedure_by_initiator_and_time(ProceduresStack* stack, String initiator, s64 time);
Clause* get_clause_by_initiator_and_time(Procedure* procedure, String initiator, s64 time);
ClauseRevision* get_clause_revision_by_author_and_time(Clause* clause, String author, s64 time);
ClauseMessage* get_clause_message_by_author_and_time(Clause* clause, String author, s64 time);
ClauseRevisionDecision* get_revision_decision_by_author(ClauseRevision* revision, String author);

RevisionStatus cstr_to_revision_status(const char* text);
DecisionStatus string_to_decision_status(String text);
DecisionStatus cstr_to_decision_status(const char* text);

// Frees every procedure of the stack and its array; the stack is left empty with no array.
void dealloc_procedure_stack(ProceduresStack* stack);
