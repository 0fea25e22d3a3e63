// The chat display the clause and contact chat pages share: the conversation, the entry and Send.
#pragma once

#include <gtk/gtk.h>

#include "base/buffers.h"

// What a text would cost: the bytes of the stanza it would go out in, of the same stanza with an
// empty text (the message's overhead), and the most the server takes (0: no limit known).
struct ChatSize {
    u64 bytes;
    u64 empty_bytes;
    u64 limit;
};
// The page knows which stanza its texts go in.
typedef ChatSize (*ChatMeasure)(void* context, String text);

// Signals:
//   "send" (gchararray text): Send was clicked (or Enter pressed) with a text that is not only white
//       space and within the limit. The handler sends it (offline: queues it) and calls
//       chat_view_clear_entry.
//   "close" (no parameters): Close was clicked.
//
// The conversation only ever grows at its end: a message is appended, never the whole buffer laid
// out again; the few edits inside it (a mark that goes, the divider that moves) touch their own line.
// Times, day headings and the "New messages" divider carry the tag CHAT_VIEW_META_TAG, so that the
// messages alone can be read back.
struct ChatView {
    GtkBox parent;
    GtkTextTag* meta_tag;
    GtkTextTag* time_tag;
    GtkTextTag* heading_tag;
    GtkTextTag* divider_tag;
    GtkTextTag* name_tag;
    GtkTextTag* mark_tag;
    GtkTextMark* end_mark;        // at the end of the conversation: the scroll's target
    GtkTextMark* divider_start;   // the "New messages" line, or null
    GtkTextMark* divider_end;
    bool is_divider_stale;        // the place was seen after the divider was put: the next unread moves it
    bool is_following;            // at the bottom, or not scrolled away by the user: a new message scrolls into view
    s32 last_day;                 // the local day of the last message shown (y * 10000 + m * 100 + d), 0: none
    ChatMeasure measure;
    void* measure_context;
    bool is_over_limit;
    GtkButton* close_button;
    GtkLabel* title_label;
    GtkScrolledWindow* chat_scrolled_window;
    GtkTextView* chat_text_view;
    GtkButton* new_messages_button;
    GtkLabel* limit_label;
    GtkTextView* chat_entry;
    GtkButton* send_button;
};
struct ChatViewClass {
    GtkBoxClass parent_class;
};

#define CHAT_VIEW_META_TAG "chat-meta"

GType chat_view_get_type();
// Appends one message: its time (HH:MM, after a day heading when the day changed), the author's name
// in small bold, then the text as plain text (repaired when it is not UTF-8; the record keeps its
// bytes), then, while its record is not in the store, a small italic mark after it (null: none):
// "(not saved)", "(not sent)". An unread message (from the other party, received after the place was
// last seen) gets the "New messages" divider before it when it is the first one. While the view is at
// the bottom it follows the new message; scrolled up, it stays and shows the "new messages" button.
// Returns a mark at the start of the message's mark text when it has one (the view owns it; pass it
// to chat_view_set_message_mark), else null. An empty mark shows nothing and keeps the place, for a
// mark that may come later.
GtkTextMark* chat_view_append_message(ChatView* view, s64 time, String name, String text, const char* mark,
                                      bool is_unread);
// Replaces the mark text of a message shown with one (null: removes it; the text mark is then freed;
// empty: shows nothing and keeps the place).
// Returns the mark to keep, or null once it is removed.
GtkTextMark* chat_view_set_message_mark(ChatView* view, GtkTextMark* at, const char* mark);
// The place was seen: the divider stays for now, and the next unread message moves it.
void chat_view_mark_seen(ChatView* view);
// Empties the entry after a send and scrolls to the newest message.
void chat_view_clear_entry(ChatView* view);
// The entry's text (g_free it).
char* chat_view_get_entry_text(ChatView* view);
// The heading beside Close (the contact, or the clause a clause chat is about).
void chat_view_set_title(ChatView* view, const char* title);
// How the page measures a text's stanza, asked at each change of the entry.
void chat_view_set_measure(ChatView* view, ChatMeasure measure, void* context);
// Scrolls to the newest message and follows again, as the "new messages" button does.
void chat_view_scroll_to_newest(ChatView* view);
