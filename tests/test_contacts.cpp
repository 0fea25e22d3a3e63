// The contact list and contact chats: growth, order and the exact bare-JID lookup.
#include <gtest/gtest.h>

#include <string>

#include "model/contacts.h"

namespace {

String S(const char* text)
{
    return to_string(text);
}

TEST(Contacts, StackAndMessagesDoubleWhenFullAndKeepOrder)
{
    ContactStack stack = alloc_contact_stack(64);
    EXPECT_EQ(stack.max, 64u);
    std::string jids[65];
    for (u32 i = 0; i < 65; i++) {
        jids[i] = "user" + std::to_string(i) + "@example.org";
        contact_stack_push(&stack, alloc_contact(i + 1, 1, S(jids[i].c_str()), S("unavailable")));
    }
    EXPECT_EQ(stack.count, 65u);
    EXPECT_EQ(stack.max, 128u);
    for (u32 i = 0; i < 65; i++) ASSERT_EQ(stack.contacts[i]->db_id, i + 1);

    Contact* contact = stack.contacts[0];
    EXPECT_EQ(contact->messages_max, 64u);
    EXPECT_EQ(contact->chat_page, nullptr);
    EXPECT_EQ(contact->list_item, nullptr);
    for (u32 i = 0; i < 65; i++) contact_add_message(contact, alloc_contact_message(0, 1, i, S("a@x"), S("hi")));
    EXPECT_EQ(contact->messages_count, 65u);
    EXPECT_EQ(contact->messages_max, 128u);
    for (u32 i = 0; i < 65; i++) ASSERT_EQ(contact->messages[i]->time, (s64)i);

    dealloc_contact_stack(&stack);
}

TEST(Contacts, LookupByBareJidIsExact)
{
    ContactStack stack = alloc_contact_stack(64);
    EXPECT_EQ(contact_stack_get_by_bare_jid(stack, S("bob@example.org")), nullptr);

    Contact* bob = alloc_contact(1, 1, S("bob@example.org"), S("available"));
    Contact* bob2 = alloc_contact(2, 1, S("bob@example.org"), S("available"));
    contact_stack_push(&stack, bob);
    contact_stack_push(&stack, bob2);
    EXPECT_EQ(contact_stack_get_by_bare_jid(stack, S("bob@example.org")), bob);
    EXPECT_EQ(contact_stack_get_by_bare_jid(stack, S("Bob@example.org")), nullptr);
    EXPECT_EQ(contact_stack_get_by_bare_jid(stack, S("bob@example.org/tessel")), nullptr);
    EXPECT_EQ(contact_stack_get_by_bare_jid(stack, S("bob@example.or")), nullptr);
    EXPECT_EQ(contact_stack_get_by_bare_jid(stack, S("")), nullptr);

    dealloc_contact_stack(&stack);
}

TEST(ContactsDeathTest, ZeroCapacityStopsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(alloc_contact_stack(0), "capacity 0");
    Contact* contact = alloc_contact(1, 1, S("a@x"), S("available"));
    contact->messages_max = 0;
    EXPECT_DEATH(contact_add_message(contact, nullptr), "broken capacity");
    contact->messages_max = 64;
    dealloc_contact(contact);
}

}  // namespace
