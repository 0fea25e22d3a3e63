// Invitations: procedures offered by a peer and not accepted yet, with the steps received for them.
#pragma once

#include "base/buffers.h"
#include "model/procedure.h"

// A step received for a procedure not accepted yet, kept to be applied on Accept.
enum InvitationStepKind : u32 {
    INVITATION_STEP_CLAUSE = 1,
    INVITATION_STEP_REVISION = 2,
    INVITATION_STEP_MESSAGE = 3,
    INVITATION_STEP_DECISION = 4
};

struct InvitationStep {
    InvitationStepKind kind;
    String clause_initiator;
    s64 clause_time;
    String author;           // the clause's, revision's, message's or decision's author (bare JID)
    s64 time;                // the element's own time (a clause's: its clause_time)
    String revision_author;  // decisions only
    s64 revision_time;       // decisions; a clause step's position
    DecisionStatus status;   // decisions only
    String text;             // revisions and messages
};

struct Invitation {
    u64 db_id;
    u64 account_db_id;
    String initiator;
    s64 time;
    String title;
    s64 received_time;
    u32 steps_count;
    u32 steps_max;
    InvitationStep* steps;  // owned copies of every text
    u64 steps_bytes;        // the texts' total size
};

struct InvitationStack {
    u32 count;
    u32 max;
    Invitation** invitations;
};

// Bounds on what one peer's offers may hold in memory and in the store before anyone accepted them.
static const u32 INVITATION_STEPS_MAX = 1000;
static const u64 INVITATION_BYTES_MAX = 4 << 20;
static const u32 INVITATIONS_MAX = 100;

Invitation* alloc_invitation(u64 db_id, u64 account_db_id, String initiator, s64 time, String title,
                             s64 received_time);
void dealloc_invitation(Invitation* invitation);
// Copies the step; false (nothing added) when a bound would be passed or memory ran out.
bool invitation_add_step(Invitation* invitation, InvitationStep step);

InvitationStack alloc_invitation_stack();
bool invitation_stack_add(InvitationStack* stack, Invitation* invitation);     // false past INVITATIONS_MAX
void invitation_stack_remove(InvitationStack* stack, Invitation* invitation);  // does not free it
Invitation* get_invitation_by_initiator_and_time(InvitationStack* stack, String initiator, s64 time);
// Frees every invitation of the stack and its array; the stack is left empty with no array.
void dealloc_invitation_stack(InvitationStack* stack);
