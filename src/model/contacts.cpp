// Contacts with their presence word and one-to-one chat, and the contact list.
#include "model/contacts.h"

#include <stdio.h>
#include <stdlib.h>

// A broken invariant of the program's own arrays; nothing a peer sends reaches these.
static void check_precondition(bool holds, const char* what)
{
    if (holds) return;
    fprintf(stderr, "Programming error: %s\n", what);
    abort();
}

ContactStack alloc_contact_stack(u32 max)
{
    check_precondition(max != 0, "alloc_contact_stack: capacity 0");
    ContactStack stack = {};
    stack.max = max;
    stack.contacts = (Contact**)malloc(sizeof(Contact*) * max);
    return stack;
}

void contact_stack_push(ContactStack* stack, Contact* contact)
{
    check_precondition(stack->max != 0 && stack->count <= stack->max, "contact_stack_push: broken capacity");
    if (stack->count == stack->max) {
        check_precondition(stack->max <= UINT32_MAX / 2, "contact_stack_push: capacity overflow");
        stack->max *= 2;
        stack->contacts = (Contact**)realloc(stack->contacts, sizeof(Contact*) * stack->max);
    }
    stack->contacts[stack->count++] = contact;
}

Contact* contact_stack_get_by_bare_jid(ContactStack stack, String bare_jid)
{
    for (u32 i = 0; i < stack.count; i++) {
        if (stack.contacts[i]->bare_jid == bare_jid) return stack.contacts[i];
    }
    return nullptr;
}

Contact* alloc_contact(u64 db_id, u64 account_db_id, String bare_jid, String status)
{
    Contact* contact = (Contact*)calloc(1, sizeof(Contact));
    contact->db_id = db_id;
    contact->account_db_id = account_db_id;
    contact->bare_jid = alloc_string(bare_jid);
    contact->status = alloc_string(status);
    contact->messages_max = 64;
    contact->messages = (ContactMessage**)malloc(sizeof(ContactMessage*) * contact->messages_max);
    return contact;
}

void contact_add_message(Contact* contact, ContactMessage* message)
{
    check_precondition(contact->messages_max != 0 && contact->messages_count <= contact->messages_max,
                       "contact_add_message: broken capacity");
    if (contact->messages_count == contact->messages_max) {
        check_precondition(contact->messages_max <= UINT32_MAX / 2, "contact_add_message: capacity overflow");
        contact->messages_max *= 2;
        contact->messages =
            (ContactMessage**)realloc(contact->messages, sizeof(ContactMessage*) * contact->messages_max);
    }
    contact->messages[contact->messages_count++] = message;
}

ContactMessage* alloc_contact_message(u64 db_id, u64 contact_db_id, s64 time, String author, String body)
{
    ContactMessage* message = (ContactMessage*)calloc(1, sizeof(ContactMessage));
    message->db_id = db_id;
    message->contact_db_id = contact_db_id;
    message->time = time;
    message->author = alloc_string(author);
    message->body = alloc_string(body);
    return message;
}

void dealloc_contact_message(ContactMessage* message)
{
    dealloc_string(message->author);
    dealloc_string(message->body);
    free(message);
}

void dealloc_contact(Contact* contact)
{
    dealloc_string(contact->bare_jid);
    dealloc_string(contact->status);
    for (u32 i = 0; i < contact->messages_count; i++) dealloc_contact_message(contact->messages[i]);
    free(contact->messages);
    free(contact);
}

void dealloc_contact_stack(ContactStack* stack)
{
    for (u32 i = 0; i < stack->count; i++) dealloc_contact(stack->contacts[i]);
    free(stack->contacts);
    *stack = ContactStack{};
}
