// Reviewing a revision change by change: the word diff's runs grouped into changes, and the text that
// results when some of them are undone (reverted to the earlier text).
#pragma once

#include "base/buffers.h"
#include "model/word_diff.h"

enum ChangeState : u32 { CHANGE_OPEN = 0, CHANGE_ACCEPTED = 1, CHANGE_UNDONE = 2 };

// One change: a DELETED run and the INSERTED run that replaces it, or a lone run of either kind. The
// old bytes are at old_offset in the earlier text (old_length 0 for an insertion), the new bytes at
// new_offset in the later text (new_length 0 for a deletion: new_offset is where they were taken out).
struct TextChange {
    u64 old_offset;
    u64 old_length;
    u64 new_offset;
    u64 new_length;
    ChangeState state;
};

struct ChangeReview {
    u32 changes_max;
    u32 changes_count;
    TextChange* changes;  // in reading order, every one CHANGE_OPEN at first
    bool failed;          // out of memory, or a span past the end of its text: changes_count is 0
};

// Groups the spans of a diff of old_text against new_text into changes.
ChangeReview alloc_change_review(const WordDiff* diff, String old_text, String new_text);
void dealloc_change_review(ChangeReview* review);

struct ChangeCounts {
    u32 open;
    u32 accepted;
    u32 undone;
};
ChangeCounts count_changes(const ChangeReview* review);

// The later text with every undone change reverted to the earlier text; open and accepted changes
// keep the later text. The result is allocated (dealloc_string); its data is null only without memory.
String alloc_reviewed_text(const ChangeReview* review, String old_text, String new_text);
