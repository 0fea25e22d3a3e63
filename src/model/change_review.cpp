// Grouping a word diff into changes, and the text a review of them makes.
#include "model/change_review.h"

#include <stdlib.h>
#include <string.h>

#include "base/array.h"

static bool push_change(ChangeReview* review, TextChange change)
{
    if (!array_reserve(&review->changes, &review->changes_max, review->changes_count + 1, sizeof(TextChange)))
        return false;
    review->changes[review->changes_count++] = change;
    return true;
}

static ChangeReview fail_review(ChangeReview* review)
{
    free(review->changes);
    ChangeReview failed = {};
    failed.failed = true;
    return failed;
}

ChangeReview alloc_change_review(const WordDiff* diff, String old_text, String new_text)
{
    ChangeReview review = {};
    if (diff->failed) return fail_review(&review);
    u32 i = 0;
    while (i < diff->spans_count) {
        const DiffSpan& span = diff->spans[i];
        if (span.kind == DIFF_SAME) {
            i++;
            continue;
        }
        TextChange change = {};
        change.old_offset = span.old_offset;
        change.new_offset = span.new_offset;
        if (span.kind == DIFF_DELETED) {
            change.old_length = span.length;
            // The insertion right after a deletion is what replaces it: one change.
            if (i + 1 < diff->spans_count && diff->spans[i + 1].kind == DIFF_INSERTED) {
                change.new_offset = diff->spans[i + 1].new_offset;
                change.new_length = diff->spans[i + 1].length;
                i++;
            }
        } else {
            change.new_length = span.length;
        }
        i++;
        // A change outside its texts would be a fault of the diff: nothing is built on it.
        if (change.old_offset > old_text.size || change.old_length > old_text.size - change.old_offset ||
            change.new_offset > new_text.size || change.new_length > new_text.size - change.new_offset)
            return fail_review(&review);
        // Changes come in reading order and never overlap in the later text: the text is built in one pass.
        if (review.changes_count > 0) {
            const TextChange& last = review.changes[review.changes_count - 1];
            if (change.new_offset < last.new_offset + last.new_length) return fail_review(&review);
        }
        if (!push_change(&review, change)) return fail_review(&review);
    }
    return review;
}

void dealloc_change_review(ChangeReview* review)
{
    free(review->changes);
    *review = {};
}

ChangeCounts count_changes(const ChangeReview* review)
{
    ChangeCounts counts = {};
    for (u32 i = 0; i < review->changes_count; i++) {
        switch (review->changes[i].state) {
        case CHANGE_OPEN: counts.open++; break;
        case CHANGE_ACCEPTED: counts.accepted++; break;
        case CHANGE_UNDONE: counts.undone++; break;
        }
    }
    return counts;
}

// Copies bytes at the end of what is written (an empty text may have no data at all).
static void append_bytes(char* data, u64* written, const char* bytes, u64 size)
{
    if (size == 0) return;
    memcpy(data + *written, bytes, size);
    *written += size;
}

String alloc_reviewed_text(const ChangeReview* review, String old_text, String new_text)
{
    u64 size = new_text.size;
    for (u32 i = 0; i < review->changes_count; i++) {
        const TextChange& change = review->changes[i];
        if (change.state == CHANGE_UNDONE) size = size - change.new_length + change.old_length;
    }
    char* data = (char*)malloc(size + 1);
    if (!data) return String{};
    u64 written = 0;
    u64 position = 0;  // in the later text
    for (u32 i = 0; i < review->changes_count; i++) {
        const TextChange& change = review->changes[i];
        if (change.state != CHANGE_UNDONE) continue;
        append_bytes(data, &written, new_text.data + position, change.new_offset - position);
        append_bytes(data, &written, old_text.data + change.old_offset, change.old_length);
        position = change.new_offset + change.new_length;
    }
    append_bytes(data, &written, new_text.data + position, new_text.size - position);
    data[written] = 0;
    return String{data, written};
}
