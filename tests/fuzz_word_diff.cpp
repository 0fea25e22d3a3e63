// libFuzzer target: the word diff over any two byte strings must rebuild both (SAME + DELETED the
// old text, SAME + INSERTED the new), with its runs merged, in reading order, DELETED before INSERTED.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "model/word_diff.h"

static void check(bool holds, const char* what)
{
    if (holds) return;
    fprintf(stderr, "fuzz_word_diff: %s\n", what);
    abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    // The first byte says where the old text ends and the new one begins.
    size_t split = 1 + (size - 1) * data[0] / 255;
    String old_text = {(char*)data + 1, split - 1};
    String new_text = {(char*)data + split, size - split};
    WordDiff diff = alloc_word_diff(old_text, new_text);
    check(!diff.failed, "failed without a memory shortage");
    u64 old_at = 0, new_at = 0;
    for (u32 i = 0; i < diff.spans_count; i++) {
        const DiffSpan& span = diff.spans[i];
        check(span.length > 0, "an empty run");
        check(span.old_offset == old_at && span.new_offset == new_at, "a run out of reading order");
        if (i > 0) {
            check(diff.spans[i - 1].kind != span.kind, "neighbouring runs of one kind");
            check(!(diff.spans[i - 1].kind == DIFF_INSERTED && span.kind == DIFF_DELETED), "inserted before deleted");
        }
        if (span.kind != DIFF_INSERTED) check(old_at + span.length <= old_text.size, "past the old text");
        if (span.kind != DIFF_DELETED) check(new_at + span.length <= new_text.size, "past the new text");
        if (span.kind == DIFF_SAME)
            check(memcmp(old_text.data + old_at, new_text.data + new_at, span.length) == 0, "unequal SAME run");
        if (span.kind != DIFF_INSERTED) old_at += span.length;
        if (span.kind != DIFF_DELETED) new_at += span.length;
    }
    check(old_at == old_text.size && new_at == new_text.size, "a text not covered");
    dealloc_word_diff(&diff);
    return 0;
}
