// What the views need of unread state: whether a step counts as unread, whether a widget is seen
// now, and the badge that shows a count. Nothing here knows the window.
#pragma once

#include <gtk/gtk.h>

#include "base/buffers.h"
#include "model/procedure.h"

// A step counts as unread when it is the other party's and came after the place was last seen.
// Seen times are this machine's clock; a step's time is its author's (a received chat message's is
// the time it arrived).
bool is_step_unread(String author, s64 time, String own_jid, s64 last_seen_time);
// The other party's clause messages since the clause's chat was last seen.
u32 count_clause_chat_unread(const Clause* clause, String own_jid);

// Whether a widget is shown now in a focused window: what makes its place seen.
bool is_widget_seen(GtkWidget* widget);

// A count as a badge beside the label (hidden at 0), the label in bold while there is one.
void set_unread_badge(GtkLabel* badge, GtkLabel* label, u32 count);
