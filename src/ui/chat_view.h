// The chat display shared by the clause and contact chat pages: messages appended to a text view.
#pragma once

#include <gtk/gtk.h>

#include "base/buffers.h"

// Appends one message: the author in small bold, then the text as plain text (repaired when it is
// not UTF-8; the record keeps its bytes).
void chat_view_append_message(GtkTextView* text_view, String author, String text);
// Scrolls the view to its last line.
void chat_view_scroll_to_end(GtkTextView* text_view);
