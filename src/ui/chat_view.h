// The chat display the clause and contact chat pages share: the conversation, the entry and Send.
#pragma once

#include <gtk/gtk.h>

#include "base/buffers.h"

// Signals:
//   "send" (gchararray text): Send was clicked (or Enter pressed) with a text that is not only white
//       space. The handler sends it (offline: queues it) and calls chat_view_clear_entry.
//   "close" (no parameters): Close was clicked.
struct ChatView {
    GtkBox parent;
    GtkButton* close_button;
    GtkScrolledWindow* chat_scrolled_window;
    GtkTextView* chat_text_view;
    GtkEntry* chat_entry;
    GtkButton* send_button;
};
struct ChatViewClass {
    GtkBoxClass parent_class;
};

GType chat_view_get_type();
// Appends one message: the author's name in small bold, then the text as plain text (repaired when
// it is not UTF-8; the record keeps its bytes), then, while its record is not in the store, a small
// italic mark after it (null: none): "(not saved)", "(not sent)".
void chat_view_append_message(ChatView* view, String name, String text, const char* mark);
// Empties the conversation, for a page that shows it again.
void chat_view_clear_messages(ChatView* view);
// Empties the entry after a send and scrolls to the last line.
void chat_view_clear_entry(ChatView* view);
