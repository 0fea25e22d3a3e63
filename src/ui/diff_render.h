// A word diff written into a text buffer: insertions and deletions marked by the shared text tags.
#pragma once

#include <gtk/gtk.h>

#include "base/buffers.h"
#include "model/word_diff.h"

// The tags every diff buffer uses, in one table for the whole application: "inserted" (underlined,
// green) and "deleted" (struck through, red), readable without their colours.
GtkTextTagTable* get_diff_tag_table();
#define DIFF_INSERTED_TAG "inserted"
#define DIFF_DELETED_TAG "deleted"
// The change a review row stands for, while that row has the focus: bold on a yellow ground.
#define DIFF_FOCUS_TAG "change-focus"

struct DiffRendering {
    u32 inserted;      // runs marked inserted
    u32 deleted;       // runs marked deleted
    bool by_paragraph; // the edit distance passed the bound: whole paragraphs were marked
    bool failed;       // out of memory: the new text was written unmarked
};
// Replaces the buffer's text (its table must be get_diff_tag_table()) with the new text, the old
// text's deleted runs in their places before the runs that replace them.
DiffRendering render_word_diff(GtkTextBuffer* buffer, String old_text, String new_text);
// The bounds of the index-th change of a marked buffer: each change is one stretch of marked text (a
// deletion and the insertion replacing it touch; two changes have unmarked text between them).
bool find_marked_change(GtkTextBuffer* buffer, u32 index, GtkTextIter* start, GtkTextIter* end);
// The same for a diff already worked out (the change review shares it).
DiffRendering render_word_diff_spans(GtkTextBuffer* buffer, const WordDiff* diff, String old_text, String new_text);
