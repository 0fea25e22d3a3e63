// Who made a negotiation step and when, in the reader's terms: "You, 14:03", "Bob, yesterday 09:12".
#pragma once

#include "base/buffers.h"
#include "model/contacts.h"

// The person as the reader knows them: "You" for the own bare JID, else the roster name, else the
// bare JID (g_free).
char* format_person_name(const ContactStack* contacts, String bare_jid, String own_bare_jid);
// "NAME, HH:MM" on the reader's day of `now`, "NAME, yesterday HH:MM" the day before, "NAME, YYYY-MM-DD
// HH:MM" otherwise (a time on a later day too), in local time (g_free).
char* format_step_label(const ContactStack* contacts, String author, String own_bare_jid, s64 time, s64 now);
// The element's full id, "bob@example.org:1760000000", for a tooltip (g_free).
char* format_step_id(String author, s64 time);
