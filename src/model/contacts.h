// Contacts with their presence word, roster entry and one-to-one chat, and the contact list.
#pragma once

#include "base/buffers.h"

struct ContactMessage {
    u64 db_id;
    u64 contact_db_id;
    s64 time;
    String author;
    String body;
};

struct Contact {
    u64 db_id;
    u64 account_db_id;
    String bare_jid;
    String status;
    String subscription;  // as the roster says it: none, to, from or both
    String name;          // the name the user gave in the roster, or empty
    bool is_in_roster;
    s64 last_seen_time;  // when its chat was last shown in a focused window (0: never)
    u32 messages_count;
    u32 messages_max;
    ContactMessage** messages;
};

struct ContactStack {
    u32 count;
    u32 max;
    Contact** contacts;
};

// max is the first capacity; the stack grows past it.
ContactStack alloc_contact_stack(u32 max);
// Each add appends the record, which the owner then frees with itself. When the array cannot grow it
// writes an out-of-memory error and returns false: the record was not added and the caller keeps it.
bool contact_stack_push(ContactStack* stack, Contact* contact);
Contact* contact_stack_get_by_bare_jid(ContactStack stack, String bare_jid);
// Copies every text.
Contact* alloc_contact(u64 db_id, u64 account_db_id, String bare_jid, String status, String subscription,
                       String name, bool is_in_roster);
// Replaces the roster fields with copies of the texts given; false, nothing changed, when memory ran out.
bool set_contact_roster(Contact* contact, String subscription, String name, bool is_in_roster);
// What the window calls a contact: the roster name the user gave when there is one, else the bare JID
// (never a name the peer chose for itself). A view into the contact, or the bare_jid given.
String get_contact_display_name(const ContactStack* contacts, String bare_jid);
bool contact_add_message(Contact* contact, ContactMessage* message);
ContactMessage* alloc_contact_message(u64 db_id, u64 contact_db_id, s64 time, String author, String body);

// Contacts live until the process ends; these release them where a caller (a test, a tool) must.
void dealloc_contact_message(ContactMessage* message);
void dealloc_contact(Contact* contact);
void dealloc_contact_stack(ContactStack* stack);
