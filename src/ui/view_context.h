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
