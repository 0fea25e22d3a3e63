// Invitations: procedures offered by a peer and not accepted yet, with the steps received for them.
#include "model/invitation.h"

#include <stdlib.h>

#include "base/array.h"
#include "base/tessel.h"

// Holds peers' offers in memory within fixed bounds. An invitation owns copies of its own strings
// and of its steps' strings, and a stack owns the invitations added to it until they are removed.
// Steps are appended in the order they come, with a running total of their bytes. An add that
// returns false leaves the caller owning what it passed. An invitation is identified by its
// initiator and time together.
Invitation* alloc_invitation(u64 db_id, u64 account_db_id, String initiator, s64 time, String title, s64 received_time)
{
    Invitation* invitation = (Invitation*)calloc(1, sizeof(Invitation));
    invitation->db_id = db_id;
    invitation->account_db_id = account_db_id;
    invitation->initiator = alloc_string(initiator);
    invitation->time = time;
    invitation->title = alloc_string(title);
    invitation->received_time = received_time;
    return invitation;
}

// Frees the strings but not the struct, which lives in the invitation's array or, for a copy that
// failed, on the stack of invitation_add_step.
static void dealloc_invitation_step(InvitationStep* step)
{
    dealloc_string(step->clause_initiator);
    dealloc_string(step->author);
    dealloc_string(step->revision_author);
    dealloc_string(step->text);
}

void dealloc_invitation(Invitation* invitation)
{
    dealloc_string(invitation->initiator);
    dealloc_string(invitation->title);
    for (u32 i = 0; i < invitation->steps_count; i++) dealloc_invitation_step(&invitation->steps[i]);
    free(invitation->steps);
    free(invitation);
}

static u64 get_step_bytes(InvitationStep step)
{
    return step.clause_initiator.size + step.author.size + step.revision_author.size + step.text.size;
}

// Count and byte total change last, after all four copies succeeded. A failure may leave the array
// with more room, but with the same steps in it.
bool invitation_add_step(Invitation* invitation, InvitationStep step)
{
    u64 bytes = get_step_bytes(step);
    if (invitation->steps_count >= INVITATION_STEPS_MAX) return false;
    // Written as a subtraction so that a huge size can't overflow the sum; steps_bytes stays
    // within the bound, so the difference can't wrap. With 4194000 of the 4194304 bytes used, a
    // step of 304 bytes fits and one of 305 doesn't.
    if (bytes > INVITATION_BYTES_MAX - invitation->steps_bytes) return false;
    if (!array_reserve(&invitation->steps, &invitation->steps_max, invitation->steps_count + 1,
                       sizeof(InvitationStep))) {
        console_log("Error: Out of memory: couldn't keep a step of the invitation with db_id = %lu.\n",
                    invitation->db_id);
        return false;
    }
    InvitationStep copy = step;
    copy.clause_initiator = alloc_string(step.clause_initiator);
    copy.author = alloc_string(step.author);
    copy.revision_author = alloc_string(step.revision_author);
    copy.text = alloc_string(step.text);
    if (!copy.clause_initiator.data || !copy.author.data || !copy.revision_author.data || !copy.text.data) {
        dealloc_invitation_step(&copy);
        console_log("Error: Out of memory: couldn't keep a step of the invitation with db_id = %lu.\n",
                    invitation->db_id);
        return false;
    }
    invitation->steps[invitation->steps_count++] = copy;
    invitation->steps_bytes += bytes;
    return true;
}

// The array starts empty and gains its memory with its first entry.
InvitationStack alloc_invitation_stack()
{
    return InvitationStack{};
}

bool invitation_stack_add(InvitationStack* stack, Invitation* invitation)
{
    if (stack->count >= INVITATIONS_MAX) return false;
    if (!array_push_pointer(&stack->invitations, &stack->max, &stack->count, invitation)) {
        console_log("Error: Out of memory: couldn't add the invitation with db_id = %lu.\n", invitation->db_id);
        return false;
    }
    return true;
}

// Matches by address, and does nothing when the invitation isn't on the stack.
void invitation_stack_remove(InvitationStack* stack, Invitation* invitation)
{
    for (u32 i = 0; i < stack->count; i++) {
        if (stack->invitations[i] == invitation) {
            array_remove_pointer(&stack->invitations, &stack->count, i);
            return;
        }
    }
}

// The result still belongs to the stack: the caller must not free it while it is listed there.
Invitation* get_invitation_by_initiator_and_time(InvitationStack* stack, String initiator, s64 time)
{
    for (u32 i = 0; i < stack->count; i++) {
        Invitation* invitation = stack->invitations[i];
        if (invitation->time == time && invitation->initiator == initiator) return invitation;
    }
    return nullptr;
}

void dealloc_invitation_stack(InvitationStack* stack)
{
    for (u32 i = 0; i < stack->count; i++) dealloc_invitation(stack->invitations[i]);
    free(stack->invitations);
    *stack = InvitationStack{};
}
