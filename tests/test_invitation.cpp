// Invitations in memory: owned copies of every step, the bounds on steps, bytes and invitations, the
// stack's lookup and removal.
#include <gtest/gtest.h>

#include <string>

#include "base/array.h"
#include "base/tessel.h"
#include "model/invitation.h"
#include "test_support.h"

namespace {

String S(const char* text)
{
    return to_string(text);
}

String S(const std::string& text)
{
    return String{(char*)text.data(), text.size()};
}

InvitationStep message_step(String text, s64 time)
{
    return InvitationStep{INVITATION_STEP_MESSAGE, S("bob@x"), 1, S("bob@x"), time, {}, 0,
                          DECISION_INVALID,        text};
}

TEST(Invitation, StepsAreCopiesThatOutliveTheirSource)
{
    Invitation* invitation = alloc_invitation(0, 1, S("bob@x"), 10, S("Lease"), 20);
    {
        std::string text = "The rent is due monthly.";
        std::string author = "carol@x";
        InvitationStep step = {INVITATION_STEP_DECISION, S(author), 11, S(author), 12, S(author), 13,
                               DECISION_AGREE,           S(text)};
        ASSERT_TRUE(invitation_add_step(invitation, step));
        text.assign(text.size(), '#');
        author.assign(author.size(), '#');
    }
    ASSERT_EQ(invitation->steps_count, 1u);
    InvitationStep kept = invitation->steps[0];
    EXPECT_EQ(std::string(kept.text.data, kept.text.size), "The rent is due monthly.");
    EXPECT_EQ(std::string(kept.revision_author.data, kept.revision_author.size), "carol@x");
    EXPECT_EQ(kept.status, DECISION_AGREE);
    EXPECT_EQ(invitation->steps_bytes, 3 * 7 + 24u);
    dealloc_invitation(invitation);
}

// Each bound refuses the step that would pass it and keeps everything before it; a step that fits
// exactly is taken.
TEST(Invitation, BoundsRefuseTheStepThatWouldPassThem)
{
    Invitation* by_count = alloc_invitation(0, 1, S("bob@x"), 10, S("t"), 20);
    for (u32 i = 0; i < INVITATION_STEPS_MAX; i++)
        ASSERT_TRUE(invitation_add_step(by_count, message_step(S(""), i)));
    EXPECT_FALSE(invitation_add_step(by_count, message_step(S(""), 9999)));
    EXPECT_EQ(by_count->steps_count, INVITATION_STEPS_MAX);
    EXPECT_EQ(by_count->steps[INVITATION_STEPS_MAX - 1].time, (s64)INVITATION_STEPS_MAX - 1);
    dealloc_invitation(by_count);

    Invitation* by_bytes = alloc_invitation(0, 1, S("bob@x"), 10, S("t"), 20);
    const u64 per_step = 10;  // the two "bob@x"
    std::string half(INVITATION_BYTES_MAX / 2 - per_step, 'a');
    ASSERT_TRUE(invitation_add_step(by_bytes, message_step(S(half), 1)));
    ASSERT_TRUE(invitation_add_step(by_bytes, message_step(S(half), 2)));
    EXPECT_EQ(by_bytes->steps_bytes, INVITATION_BYTES_MAX);
    EXPECT_FALSE(invitation_add_step(by_bytes, message_step(S(""), 3)));
    InvitationStep empty = {INVITATION_STEP_CLAUSE, {}, 1, {}, 1, {}, 0, DECISION_INVALID, {}};
    EXPECT_TRUE(invitation_add_step(by_bytes, empty));  // no text: nothing counted
    EXPECT_EQ(by_bytes->steps_count, 3u);
    dealloc_invitation(by_bytes);

    Invitation* huge = alloc_invitation(0, 1, S("bob@x"), 10, S("t"), 20);
    std::string too_big(INVITATION_BYTES_MAX, 'a');
    EXPECT_FALSE(invitation_add_step(huge, message_step(S(too_big), 1)));
    EXPECT_EQ(huge->steps_count, 0u);
    EXPECT_EQ(huge->steps_bytes, 0u);
    dealloc_invitation(huge);
}

void* refuse(void* items, u64 size)
{
    return nullptr;
}

TEST(Invitation, RefusedGrowthAddsNothingAndSaysSo)
{
    install_console_collector();
    clear_console();
    Invitation* invitation = alloc_invitation(7, 1, S("bob@x"), 10, S("t"), 20);
    ArrayRealloc system_realloc = array_realloc;
    array_realloc = refuse;
    EXPECT_FALSE(invitation_add_step(invitation, message_step(S("hi"), 1)));
    InvitationStack stack = alloc_invitation_stack();
    EXPECT_FALSE(invitation_stack_add(&stack, invitation));
    array_realloc = system_realloc;
    EXPECT_EQ(get_console_text(),
              "Error: Out of memory: couldn't keep a step of the invitation with db_id = 7.\n"
              "Error: Out of memory: couldn't add the invitation with db_id = 7.\n");
    EXPECT_EQ(invitation->steps_count, 0u);
    EXPECT_EQ(invitation->steps_bytes, 0u);
    EXPECT_EQ(stack.count, 0u);
    console_set_sink(nullptr);
    dealloc_invitation(invitation);
    dealloc_invitation_stack(&stack);
}

TEST(Invitation, StackFindsByInitiatorAndTimeAndStopsAtItsBound)
{
    InvitationStack stack = alloc_invitation_stack();
    for (u32 i = 0; i < INVITATIONS_MAX; i++) {
        ASSERT_TRUE(invitation_stack_add(&stack, alloc_invitation(i + 1, 1, S("bob@x"), i, S("t"), 0)));
    }
    Invitation* extra = alloc_invitation(0, 1, S("carol@x"), 5, S("t"), 0);
    EXPECT_FALSE(invitation_stack_add(&stack, extra));
    EXPECT_EQ(stack.count, INVITATIONS_MAX);

    Invitation* fifth = get_invitation_by_initiator_and_time(&stack, S("bob@x"), 5);
    ASSERT_NE(fifth, nullptr);
    EXPECT_EQ(fifth->db_id, 6u);
    EXPECT_EQ(get_invitation_by_initiator_and_time(&stack, S("carol@x"), 5), nullptr);
    EXPECT_EQ(get_invitation_by_initiator_and_time(&stack, S("bob@x"), -1), nullptr);

    // Removing one makes room; the removed one is the caller's to free.
    invitation_stack_remove(&stack, fifth);
    EXPECT_EQ(stack.count, INVITATIONS_MAX - 1);
    EXPECT_EQ(get_invitation_by_initiator_and_time(&stack, S("bob@x"), 5), nullptr);
    EXPECT_EQ(get_invitation_by_initiator_and_time(&stack, S("bob@x"), 6)->db_id, 7u);
    invitation_stack_remove(&stack, fifth);  // not there any more: nothing happens
    EXPECT_EQ(stack.count, INVITATIONS_MAX - 1);
    EXPECT_TRUE(invitation_stack_add(&stack, extra));
    dealloc_invitation(fifth);
    dealloc_invitation_stack(&stack);
    EXPECT_EQ(stack.count, 0u);
    EXPECT_EQ(stack.invitations, nullptr);
}

}  // namespace
