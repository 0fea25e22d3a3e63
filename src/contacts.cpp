// contacts: stand-in definitions until the unit is written.
#include "contacts.h"

// Allocations and lookups return zeroed or null results, and both adds do nothing, so a pushed
// contact is not kept and a later lookup by JID gives null.
ContactStack alloc_contact_stack(u32 max) { return {}; }
void contact_stack_push(ContactStack* stack, Contact* contact) {}
Contact* contact_stack_get_by_bare_jid(ContactStack stack, String bare_jid) { return {}; }
Contact* alloc_contact(u64 db_id, u64 account_db_id, String bare_jid, String status) { return {}; }
void contact_add_message(Contact* contact, ContactMessage* message) {}
ContactMessage* alloc_contact_message(u64 db_id, u64 contact_db_id, s64 time, String author, String body) { return {}; }
