// A word-level diff (Myers, over tokens that are runs of word characters, runs of whitespace, or
// single punctuation characters), falling back to whole paragraphs past a bound.
#pragma once

#include "base/buffers.h"

enum DiffKind : u32 { DIFF_SAME = 0, DIFF_DELETED = 1, DIFF_INSERTED = 2 };

// One run, in reading order. SAME: `length` bytes at old_offset in the old text (equal to those at
// new_offset in the new). DELETED: bytes at old_offset of the old text. INSERTED: bytes at new_offset
// of the new text. Adjacent runs of one kind are merged; a DELETED run comes before the INSERTED run
// that replaces it. The offset of the other text is where the run sits in it (DELETED: the place in
// the new text where the bytes were taken out; INSERTED: the place in the old text where they go in).
struct DiffSpan {
    DiffKind kind;
    u64 old_offset;
    u64 new_offset;
    u64 length;
};

struct WordDiff {
    u32 spans_max;
    u32 spans_count;
    DiffSpan* spans;
    bool by_paragraph;  // the edit distance passed the bound: whole changed paragraphs are marked
    bool failed;        // out of memory: spans_count is 0
};

// The bound on the edit distance, in tokens inserted plus tokens deleted, past which the diff marks
// whole changed paragraphs instead. Chosen by measurement (bench_diff, Release): a 200 KiB text with
// 5% of its words changed (about 2,700 edits) diffs by word in under 20 ms; giving up on two unrelated
// 200 KiB texts and comparing their paragraphs takes about 25 ms.
extern const u32 WORD_DIFF_EDIT_DISTANCE_MAX;
// A second bound, on the search's steps (diagonals tried plus tokens compared), for texts whose
// repetitions make long runs of matches on many diagonals: the worst pair found, two 200 KiB texts of
// two words each, gives up in about 55 ms.
extern const u64 WORD_DIFF_WORK_MAX;

WordDiff alloc_word_diff(String old_text, String new_text);
void dealloc_word_diff(WordDiff* diff);
