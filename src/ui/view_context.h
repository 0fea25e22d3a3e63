// What the negotiation and chat views need from their window, in one record.
#pragma once

#include <sqlite3.h>

#include "app/pending_writes.h"
#include "app/session.h"
#include "model/contacts.h"
#include "model/element_clock.h"

// Owned by the window, which outlives its views; the views keep a pointer to it.
struct ViewContext {
    Session* session;
    sqlite3* db;
    PendingWrites* pending;  // every step a view makes is written through it
    ElementClock* clock;     // every element a view makes takes its time from it
    const ContactStack* contacts;  // for the names shown
};

// TEMPORARY, replaced at merge by get_contact_display_name of model/contacts (the roster name the
// user gave, else the bare JID): until then the bare JID, never the local part alone.
static inline String get_contact_display_name(const ContactStack* contacts, String bare_jid)
{
    (void)contacts;
    return bare_jid;
}
