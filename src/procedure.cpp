// procedure: stand-in definitions until the unit is written.
#include "procedure.h"

// Holds no state and does no work: the functions ignore their arguments and return at once. Those
// with a result give a zero value, which is a null pointer for the alloc and lookup functions, an
// empty struct for the stack, and 0 for the indexes and statuses.
Procedure* alloc_procedure(u64 db_id, u64 account_db_id, s64 time, String title, String initiator, String contractor) { return {}; }
// Frees nothing and doesn't read the pointer.
void dealloc_procedure(Procedure* procedure) {}
Clause* alloc_clause(u64 db_id, u64 procedure_db_id, s64 time, String initiator, u64 position) { return {}; }
void dealloc_clause(Clause* clause) {}
ClauseRevision* alloc_clause_revision(u64 db_id, u64 clause_db_id, s64 time, String author, RevisionStatus status, String text) { return {}; }
void dealloc_clause_revision(ClauseRevision* revision) {}
ClauseRevisionDecision* alloc_clause_revision_decision(u64 db_id, u64 clause_revision_db_id, s64 time, String author, DecisionStatus status) { return {}; }
void dealloc_clause_revision_decision(ClauseRevisionDecision* decision) {}
ClauseMessage* alloc_clause_message(u64 db_id, u64 clause_db_id, s64 time, String author, String text) { return {}; }
void dealloc_clause_message(ClauseMessage* message) {}
// The stack has no array and a count of 0, so a loop over it ends at once.
ProceduresStack alloc_procedure_stack() { return {}; }
// Leaves the stack unchanged and returns nothing, so ownership of the procedure doesn't move.
void procedures_stack_add_procedure(ProceduresStack* stack, Procedure* procedure) {}
void procedure_add_clause(Procedure* procedure, Clause* clause) {}
void clause_add_message(Clause* clause, ClauseMessage* message) {}
void clause_add_revision(Clause* clause, ClauseRevision* revision) {}
void clause_revision_add_decision(ClauseRevision* revision, ClauseRevisionDecision* decision) {}
void procedures_stack_remove_procedure(ProceduresStack* stack, u32 index) {}
void procedure_remove_clause(Procedure* procedure, u32 index) {}
// Gives 0 whatever the stack holds.
s32 procedures_stack_get_index(ProceduresStack* stack, Procedure* procedure) { return {}; }
s32 procedure_get_clause_index_reversed(Procedure* procedure, Clause* clause) { return {}; }
Procedure* get_procedure_by_initiator_and_time(ProceduresStack* stack, String initiator, s64 time) { return {}; }
Clause* get_clause_by_initiator_and_time(Procedure* procedure, String initiator, s64 time) { return {}; }
ClauseRevision* get_clause_revision_by_author_and_time(Clause* clause, String author, s64 time) { return {}; }
ClauseRevisionDecision* get_revision_decision_by_author(ClauseRevision* revision, String author) { return {}; }
RevisionStatus cstr_to_revision_status(const char* text) { return {}; }
DecisionStatus string_to_decision_status(String text) { return {}; }
DecisionStatus cstr_to_decision_status(const char* text) { return {}; }
// All three entries are null pointers, so indexing with a status gives null and not a word.
const char* REVISION_STATUS_STRINGS[3] = {};
const char* DECISION_STATUS_STRINGS[3] = {};
