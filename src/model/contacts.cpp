// Contacts with their presence word, roster entry and one-to-one chat, and the contact list.
#include "model/contacts.h"

#include <stdlib.h>

#include "base/array.h"
#include "base/tessel.h"

// An add that could not grow its array: the caller still owns the record it tried to add.
static bool report_not_added(const char* what, u64 db_id)
{
    console_log("Error: Out of memory: couldn't add the %s with db_id = %lu.\n", what, db_id);
    // The constant false lets the add functions chain this after ||, so it runs only when the push
    // failed and becomes their result.
    return false;
}

// Takes max as the first capacity; when that much cannot be had the stack starts empty and grows on
// its first push.
ContactStack alloc_contact_stack(u32 max)
{
    ContactStack stack = {};
    // Only capacity is reserved here; count stays 0 until the first push.
    if (!array_reserve(&stack.contacts, &stack.max, max, sizeof(Contact*))) {
        console_log("Error: Out of memory: couldn't reserve the contact list.\n");
    }
    return stack;
}

bool contact_stack_push(ContactStack* stack, Contact* contact)
{
    return array_push_pointer(&stack->contacts, &stack->max, &stack->count, contact) ||
           report_not_added("contact", contact->db_id);
}

// Linear search in push order, so the first of two equal JIDs wins. The stack is passed by value
// but shares its array, and the contact returned still belongs to the stack; null means no match.
Contact* contact_stack_get_by_bare_jid(ContactStack stack, String bare_jid)
{
    for (u32 i = 0; i < stack.count; i++) {
        if (stack.contacts[i]->bare_jid == bare_jid) return stack.contacts[i];
    }
    return nullptr;
}

Contact* alloc_contact(u64 db_id, u64 account_db_id, String bare_jid, String status, String subscription, String name,
                       bool is_in_roster)
{
    // The zeroed block gives the contact an empty message list, which contact_add_message grows
    // from nothing.
    Contact* contact = (Contact*)calloc(1, sizeof(Contact));
    contact->db_id = db_id;
    contact->account_db_id = account_db_id;
    contact->bare_jid = alloc_string(bare_jid);
    contact->status = alloc_string(status);
    contact->subscription = alloc_string(subscription);
    contact->name = alloc_string(name);
    contact->is_in_roster = is_in_roster;
    return contact;
}

bool set_contact_roster(Contact* contact, String subscription, String name, bool is_in_roster)
{
    // The new copies first: a caller may pass the contact's own texts.
    String new_subscription = alloc_string(subscription);
    String new_name = alloc_string(name);
    // Both copies are checked before the contact is touched, so a failure leaves the old
    // subscription and name in place together.
    if (!new_subscription.data || !new_name.data) {
        // One of the two copies may have succeeded, so both are released.
        dealloc_string(new_subscription);
        dealloc_string(new_name);
        console_log("Error: Out of memory: couldn't set the roster entry of the contact with db_id = %lu.\n",
                    contact->db_id);
        return false;
    }
    // Views of the old name, such as one from get_contact_display_name, end here and must be
    // fetched again.
    dealloc_string(contact->subscription);
    dealloc_string(contact->name);
    contact->subscription = new_subscription;
    contact->name = new_name;
    contact->is_in_roster = is_in_roster;
    return true;
}

String get_contact_display_name(const ContactStack* contacts, String bare_jid)
{
    Contact* contact = contact_stack_get_by_bare_jid(*contacts, bare_jid);
    // An unknown contact and an empty roster name both fall through to the caller's own bare_jid,
    // which then lives only as long as the caller's text.
    if (contact && contact->name.size > 0) return contact->name;
    return bare_jid;
}

bool contact_add_message(Contact* contact, ContactMessage* message)
{
    return array_push_pointer(&contact->messages, &contact->messages_max, &contact->messages_count, message) ||
           report_not_added("contact message", message->db_id);
}

// Copies author and body but only records contact_db_id; the message joins a chat when
// contact_add_message is called.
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
    dealloc_string(contact->subscription);
    dealloc_string(contact->name);
    // The contact owns its added messages, so they go before the array that points to them, and
    // nobody else may free them.
    for (u32 i = 0; i < contact->messages_count; i++) dealloc_contact_message(contact->messages[i]);
    free(contact->messages);
    free(contact);
}

void dealloc_contact_stack(ContactStack* stack)
{
    // Contacts and their messages are freed first, then the array. The stack is zeroed last, so a
    // second call finds count 0 and a null array and does nothing.
    for (u32 i = 0; i < stack->count; i++) dealloc_contact(stack->contacts[i]);
    free(stack->contacts);
    *stack = ContactStack{};
}
