// The contact list and contact chats: order across growth, refused growth and the exact bare-JID lookup.
#include <gtest/gtest.h>

#include <string>

#include "base/array.h"
#include "base/tessel.h"
#include "model/contacts.h"
#include "test_support.h"

namespace {

// Grows contact stacks and a contact's message array through the replaceable array_realloc hook,
// and checks that order, counts and pointers hold whether the growth succeeds or is refused. The
// fixture saves the hook and gathers console output, so a test can swap in an allocator that gives
// nothing and compare the error text exactly. A successful add hands the contact or message over,
// so freeing the stack ends each test. Lookup compares whole JIDs and takes the first match.
String S(const char* text)
{
    return to_string(text);
}

// Gives nothing whatever the size and leaves items alone, so an array that must grow can't, while
// its old block stays usable.
void* refuse(void* items, u64 size)
{
    return nullptr;
}

// The hook and the console sink are global, so the hook is read when the fixture is built, before
// a test body can replace it.
class Contacts : public ::testing::Test {
protected:
    ArrayRealloc system_realloc = array_realloc;

    void SetUp() override
    {
        install_console_collector();
        clear_console();
    }

    // Runs even when an ASSERT ends a test early, so a refusing hook doesn't reach the next test.
    void TearDown() override
    {
        array_realloc = system_realloc;
        console_set_sink(nullptr);
    }
};

TEST_F(Contacts, StackAndMessagesKeepTheirOrderAcrossGrowth)
{
    ContactStack stack = alloc_contact_stack(8);
    for (u32 i = 0; i < 1000; i++) {
        std::string jid = "user" + std::to_string(i) + "@example.org";
        ASSERT_TRUE(contact_stack_push(&stack, alloc_contact(i + 1, 1, S(jid.c_str()), S("unavailable"), S("none"), S(""), false)));
    }
    ASSERT_EQ(stack.count, 1000u);
    for (u32 i = 0; i < 1000; i++) ASSERT_EQ(stack.contacts[i]->db_id, i + 1);

    Contact* contact = stack.contacts[0];
    for (u32 i = 0; i < 1000; i++) {
        // db_id is 0 for each of these messages, so time carries the index that the order check
        // reads.
        ASSERT_TRUE(contact_add_message(contact, alloc_contact_message(0, 1, i, S("a@x"), S("hi"))));
    }
    ASSERT_EQ(contact->messages_count, 1000u);
    for (u32 i = 0; i < 1000; i++) ASSERT_EQ(contact->messages[i]->time, (s64)i);
    EXPECT_EQ(get_console_text(), "");

    dealloc_contact_stack(&stack);
}

// Out of memory: a refused add says so and leaves the array as it was; a stack whose first capacity
// could not be had starts empty and grows once memory is back.
TEST_F(Contacts, RefusedGrowthLeavesTheArraysAndSaysWhy)
{
    array_realloc = refuse;
    ContactStack stack = alloc_contact_stack(8);
    EXPECT_EQ(get_console_text(), "Error: Out of memory: couldn't reserve the contact list.\n");
    EXPECT_EQ(stack.max, 0u);
    Contact* bob = alloc_contact(5, 1, S("bob@x"), S("available"), S("both"), S("Bob"), true);
    clear_console();
    EXPECT_FALSE(contact_stack_push(&stack, bob));
    EXPECT_EQ(get_console_text(), "Error: Out of memory: couldn't add the contact with db_id = 5.\n");
    EXPECT_EQ(stack.count, 0u);

    array_realloc = system_realloc;
    ASSERT_TRUE(contact_stack_push(&stack, bob));
    // With count and max both 0, count < max is false at once, so the first condition forces one
    // add. The loop ends with count equal to max, and the next add has to grow.
    for (u32 i = 0; bob->messages_count == 0 || bob->messages_count < bob->messages_max; i++) {
        ASSERT_TRUE(contact_add_message(bob, alloc_contact_message(i, 5, i, S("bob@x"), S("hi"))));
    }
    u32 full = bob->messages_count;
    ContactMessage** messages = bob->messages;
    array_realloc = refuse;
    // A refused message stays with the caller, which is why the same pointer can be added again
    // below.
    ContactMessage* refused = alloc_contact_message(77, 5, 77, S("bob@x"), S("lost?"));
    clear_console();
    EXPECT_FALSE(contact_add_message(bob, refused));
    EXPECT_EQ(get_console_text(), "Error: Out of memory: couldn't add the contact message with db_id = 77.\n");
    EXPECT_EQ(bob->messages_count, full);
    EXPECT_EQ(bob->messages, messages);
    for (u32 i = 0; i < full; i++) ASSERT_EQ(bob->messages[i]->time, (s64)i);

    array_realloc = system_realloc;
    ASSERT_TRUE(contact_add_message(bob, refused));
    EXPECT_EQ(bob->messages[full], refused);
    dealloc_contact_stack(&stack);
}

TEST_F(Contacts, LookupByBareJidIsExact)
{
    ContactStack stack = alloc_contact_stack(64);
    EXPECT_EQ(contact_stack_get_by_bare_jid(stack, S("bob@example.org")), nullptr);

    // Two contacts share one JID: the one pushed first must be found.
    Contact* bob = alloc_contact(1, 1, S("bob@example.org"), S("available"), S("none"), S(""), false);
    Contact* bob2 = alloc_contact(2, 1, S("bob@example.org"), S("available"), S("none"), S(""), false);
    contact_stack_push(&stack, bob);
    contact_stack_push(&stack, bob2);
    EXPECT_EQ(contact_stack_get_by_bare_jid(stack, S("bob@example.org")), bob);
    EXPECT_EQ(contact_stack_get_by_bare_jid(stack, S("Bob@example.org")), nullptr);
    EXPECT_EQ(contact_stack_get_by_bare_jid(stack, S("bob@example.org/tessel")), nullptr);
    EXPECT_EQ(contact_stack_get_by_bare_jid(stack, S("bob@example.or")), nullptr);
    EXPECT_EQ(contact_stack_get_by_bare_jid(stack, S("")), nullptr);

    dealloc_contact_stack(&stack);
}

}  // namespace
