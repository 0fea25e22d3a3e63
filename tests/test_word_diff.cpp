// The word diff: a table of edits, every diff rebuilding both texts, minimal edits against a
// dynamic-programming count, the paragraph fallback past the bound, and refused memory.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/array.h"
#include "model/word_diff.h"

namespace {

String S(const std::string& text)
{
    return String{(char*)text.data(), text.size()};
}

std::string piece(const std::string& text, u64 offset, u64 length)
{
    return text.substr(offset, length);
}

// The diff as "=same" "-deleted" "+inserted" pieces, after checking what every diff must hold:
// SAME + DELETED give the old text, SAME + INSERTED the new, in reading order, each run merged with
// no empty run and no two neighbours of one kind, DELETED before INSERTED.
std::vector<std::string> check_and_render(const std::string& old_text, const std::string& new_text,
                                          const WordDiff& diff)
{
    std::vector<std::string> out;
    std::string old_rebuilt, new_rebuilt;
    for (u32 i = 0; i < diff.spans_count; i++) {
        const DiffSpan& span = diff.spans[i];
        EXPECT_GT(span.length, 0u) << "span " << i;
        if (i > 0) {
            EXPECT_NE(diff.spans[i - 1].kind, span.kind) << "span " << i << " not merged";
            EXPECT_FALSE(diff.spans[i - 1].kind == DIFF_INSERTED && span.kind == DIFF_DELETED) << "span " << i;
        }
        switch (span.kind) {
        case DIFF_SAME:
            EXPECT_EQ(span.old_offset, old_rebuilt.size());
            EXPECT_EQ(span.new_offset, new_rebuilt.size());
            EXPECT_EQ(piece(old_text, span.old_offset, span.length), piece(new_text, span.new_offset, span.length));
            old_rebuilt += piece(old_text, span.old_offset, span.length);
            new_rebuilt += piece(new_text, span.new_offset, span.length);
            out.push_back("=" + piece(old_text, span.old_offset, span.length));
            break;
        case DIFF_DELETED:
            EXPECT_EQ(span.old_offset, old_rebuilt.size());
            EXPECT_EQ(span.new_offset, new_rebuilt.size());
            old_rebuilt += piece(old_text, span.old_offset, span.length);
            out.push_back("-" + piece(old_text, span.old_offset, span.length));
            break;
        case DIFF_INSERTED:
            EXPECT_EQ(span.old_offset, old_rebuilt.size());
            EXPECT_EQ(span.new_offset, new_rebuilt.size());
            new_rebuilt += piece(new_text, span.new_offset, span.length);
            out.push_back("+" + piece(new_text, span.new_offset, span.length));
            break;
        }
    }
    EXPECT_EQ(old_rebuilt, old_text);
    EXPECT_EQ(new_rebuilt, new_text);
    return out;
}

struct DiffCase {
    const char* name;
    const char* old_text;
    const char* new_text;
    std::vector<std::string> expected;
};

TEST(WordDiff, TableOfEdits)
{
    const DiffCase cases[] = {
        {"empty/empty", "", "", {}},
        {"empty/text", "", "Rent is due.", {"+Rent is due."}},
        {"text/empty", "Rent is due.", "", {"-Rent is due."}},
        {"identical", "Rent is due on the 5th.", "Rent is due on the 5th.", {"=Rent is due on the 5th."}},
        {"a replaced word", "Rent is due on the 5th.", "Rent is due on the 7th.",
         {"=Rent is due on the ", "-5th", "+7th", "=."}},
        // A word is a token: one letter changed replaces the whole word.
        {"one letter of a word", "the tenant pays", "the tenants pays", {"=the ", "-tenant", "+tenants", "= pays"}},
        {"moved words", "alice pays bob", "bob pays alice", {"-alice", "+bob", "= pays ", "-bob", "+alice"}},
        {"whitespace only", "Rent  is\tdue", "Rent is due", {"=Rent", "-  ", "+ ", "=is", "-\t", "+ ", "=due"}},
        {"a line break", "one two", "one\ntwo", {"=one", "- ", "+\n", "=two"}},
        {"punctuation", "Rent, due monthly.", "Rent; due monthly!", {"=Rent", "-,", "+;", "= due monthly", "-.", "+!"}},
        {"punctuation is single", "a...b", "a..b", {"=a..", "-.", "=b"}},
        {"multi-byte words", "Die Miete für März", "Die Miete für Mai",
         {"=Die Miete für ", "-März", "+Mai"}},
        {"other scripts", "Аренда платится ежемесячно", "Аренда платится ежегодно",
         {"=Аренда платится ", "-ежемесячно", "+ежегодно"}},
        {"CJK and an em dash", "租金—每月", "租金—每年", {"=租金—", "-每月", "+每年"}},
        {"a combining accent stays in its word", "cafe\u0301 open", "cafe open",
         {"-cafe\u0301", "+cafe", "= open"}},
        {"a change at the start", "Monthly rent is due.", "Weekly rent is due.", {"-Monthly", "+Weekly", "= rent is due."}},
        {"a change at the end", "Rent is due monthly", "Rent is due weekly", {"=Rent is due ", "-monthly", "+weekly"}},
        {"an insertion", "Rent is due.", "Rent is not due.", {"=Rent is ", "+not ", "=due."}},
        {"a deletion", "Rent is not due.", "Rent is due.", {"=Rent is ", "-not ", "=due."}},
        {"invalid UTF-8 bytes are single characters", "a\xff\xfe b", "a\xff b", {"=a\xff", "-\xfe", "= b"}},
    };
    for (const DiffCase& c : cases) {
        SCOPED_TRACE(c.name);
        WordDiff diff = alloc_word_diff(S(c.old_text), S(c.new_text));
        EXPECT_FALSE(diff.failed);
        EXPECT_FALSE(diff.by_paragraph);
        EXPECT_EQ(check_and_render(c.old_text, c.new_text, diff), c.expected);
        dealloc_word_diff(&diff);
    }
}

// Counting tokens as the diff does (ASCII only here), the fewest insertions and deletions by
// dynamic programming: the diff must reach it.
std::vector<std::string> ascii_tokens(const std::string& text)
{
    std::vector<std::string> out;
    auto kind = [](char c) { return isalnum((unsigned char)c) ? 0 : (isspace((unsigned char)c) ? 1 : 2); };
    for (u64 i = 0; i < text.size();) {
        u64 end = i + 1;
        if (kind(text[i]) != 2)
            while (end < text.size() && kind(text[end]) == kind(text[i])) end++;
        out.push_back(text.substr(i, end - i));
        i = end;
    }
    return out;
}

u64 minimal_edits(const std::vector<std::string>& a, const std::vector<std::string>& b)
{
    std::vector<std::vector<u32>> lcs(a.size() + 1, std::vector<u32>(b.size() + 1, 0));
    for (u64 i = 1; i <= a.size(); i++)
        for (u64 j = 1; j <= b.size(); j++)
            lcs[i][j] = a[i - 1] == b[j - 1] ? lcs[i - 1][j - 1] + 1 : std::max(lcs[i - 1][j], lcs[i][j - 1]);
    return a.size() + b.size() - 2 * lcs[a.size()][b.size()];
}

u64 diff_edits(const WordDiff& diff, const std::string& old_text, const std::string& new_text)
{
    u64 edits = 0;
    for (u32 i = 0; i < diff.spans_count; i++) {
        const DiffSpan& span = diff.spans[i];
        if (span.kind == DIFF_DELETED) edits += ascii_tokens(piece(old_text, span.old_offset, span.length)).size();
        if (span.kind == DIFF_INSERTED) edits += ascii_tokens(piece(new_text, span.new_offset, span.length)).size();
    }
    return edits;
}

// Random texts over a few words, so that repeats and partial matches abound: every diff rebuilds
// both texts and is as short as an edit script can be (the middle snake's halves joined right).
TEST(WordDiff, RandomEditsAreMinimal)
{
    std::mt19937 random(15);
    const char* words[] = {"a", "b", "c", " ", "  ", ",", "\n", "ab"};
    for (u32 round = 0; round < 400; round++) {
        std::string texts[2];
        for (std::string& text : texts) {
            u32 length = random() % 40;
            for (u32 i = 0; i < length; i++) text += words[random() % 8];
        }
        SCOPED_TRACE("old \"" + texts[0] + "\" new \"" + texts[1] + "\"");
        WordDiff diff = alloc_word_diff(S(texts[0]), S(texts[1]));
        ASSERT_FALSE(diff.failed);
        ASSERT_FALSE(diff.by_paragraph);
        check_and_render(texts[0], texts[1], diff);
        EXPECT_EQ(diff_edits(diff, texts[0], texts[1]), minimal_edits(ascii_tokens(texts[0]), ascii_tokens(texts[1])));
        dealloc_word_diff(&diff);
    }
}

// Random bytes, valid UTF-8 or not, cut anywhere: every diff still rebuilds both texts.
TEST(WordDiff, RandomBytesRebuild)
{
    std::mt19937 random(16);
    const char* pieces[] = {"a", "é", "\xe2\x80", "\x82", "\xff", " ", "\n\n", "\xcc\x81", "z", "."};
    for (u32 round = 0; round < 300; round++) {
        std::string texts[2];
        for (std::string& text : texts) {
            u32 length = random() % 60;
            for (u32 i = 0; i < length; i++) text += pieces[random() % 10];
        }
        WordDiff diff = alloc_word_diff(S(texts[0]), S(texts[1]));
        ASSERT_FALSE(diff.failed);
        check_and_render(texts[0], texts[1], diff);
        dealloc_word_diff(&diff);
    }
}

std::string numbered_words(u32 count, const char* prefix)
{
    std::string text;
    for (u32 i = 0; i < count; i++) {
        text += prefix + std::to_string(i);
        text += i % 50 == 49 ? "\n\n" : " ";
    }
    return text;
}

// Words drawn from a small vocabulary both texts share, a blank line after every 50: two such texts
// match in many places, so their edit distance is large but no token is unique to one of them.
std::string random_words(u32 count, u32 seed)
{
    std::mt19937 random(seed);
    std::string text;
    for (u32 i = 0; i < count; i++) {
        text += "w" + std::to_string(random() % 30);
        text += i % 50 == 49 ? "\n\n" : " ";
    }
    return text;
}

// Two unrelated texts need more edits than the bound allows: the diff marks whole paragraphs, still
// rebuilding both texts, and keeps the paragraphs they share (here the first and the last).
TEST(WordDiff, PastTheBoundWholeParagraphs)
{
    std::string shared_start = "Both parties sign.\n\n";
    std::string shared_end = "\n\nSigned in Berlin.";
    std::string old_text = shared_start + random_words(2 * WORD_DIFF_EDIT_DISTANCE_MAX, 1) + shared_end;
    std::string new_text = shared_start + random_words(2 * WORD_DIFF_EDIT_DISTANCE_MAX, 2) + shared_end;
    WordDiff diff = alloc_word_diff(S(old_text), S(new_text));
    ASSERT_FALSE(diff.failed);
    EXPECT_TRUE(diff.by_paragraph);
    std::vector<std::string> pieces = check_and_render(old_text, new_text, diff);
    ASSERT_GE(pieces.size(), 3u);
    EXPECT_EQ(pieces.front(), "=" + shared_start);
    EXPECT_EQ(pieces.back(), "=Signed in Berlin.");
    for (const std::string& p : pieces) {
        // Whole paragraphs: a changed run starts and ends where paragraphs do.
        if (p[0] != '=') {
            EXPECT_EQ(p[1], 'w');
            EXPECT_EQ(p.substr(p.size() - 2), "\n\n");
        }
    }
    dealloc_word_diff(&diff);

    // Words found in one text only cannot match and cost the search nothing: two texts of unrelated
    // words stay a diff by word, every word replaced, the spaces between them kept.
    std::string a = numbered_words(2 * WORD_DIFF_EDIT_DISTANCE_MAX, "x");
    std::string b = numbered_words(2 * WORD_DIFF_EDIT_DISTANCE_MAX, "y");
    diff = alloc_word_diff(S(a), S(b));
    EXPECT_FALSE(diff.by_paragraph);
    pieces = check_and_render(a, b, diff);
    EXPECT_EQ(std::vector<std::string>(pieces.begin(), pieces.begin() + 4),
              (std::vector<std::string>{"-x0", "+y0", "= ", "-x1"}));
    dealloc_word_diff(&diff);
}

// Texts that differ in more paragraphs than the bound allows are one change between the paragraphs
// they share; a text of only blank lines is one paragraph, not thousands of empty ones.
TEST(WordDiff, PastTheBoundAtParagraphLevel)
{
    std::mt19937 random(3);
    std::string a = "Preamble.\n\n", b = "Preamble.\n\n";
    for (u32 i = 0; i < 4 * WORD_DIFF_EDIT_DISTANCE_MAX; i++) {
        a += "p" + std::to_string(random() % 10) + "\n\n";
        b += "p" + std::to_string(random() % 10) + "\n\n";
    }
    a += "The end.";
    b += "The last.";
    WordDiff diff = alloc_word_diff(S(a), S(b));
    ASSERT_FALSE(diff.failed);
    EXPECT_TRUE(diff.by_paragraph);
    std::vector<std::string> pieces = check_and_render(a, b, diff);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].substr(0, 12), "=Preamble.\n\n");
    EXPECT_EQ(pieces[1][0], '-');
    EXPECT_EQ(pieces[2][0], '+');
    dealloc_word_diff(&diff);

    std::string blank(50000, '\n');
    std::string other = blank + "x";
    diff = alloc_word_diff(S(blank), S(other));
    EXPECT_FALSE(diff.failed);
    EXPECT_EQ(check_and_render(blank, other, diff), (std::vector<std::string>{"=" + blank, "+x"}));
    dealloc_word_diff(&diff);
}

// Every growth goes through array_realloc: refusing the n-th one at each step reports failed, no
// spans and no leak (ASan), never a crash.
u32 allowed_growths;
ArrayRealloc system_realloc = array_realloc;
void* realloc_counted(void* items, u64 size)
{
    if (allowed_growths == 0) return nullptr;
    allowed_growths--;
    return system_realloc(items, size);
}

TEST(WordDiff, RefusedMemoryFails)
{
    std::string old_text = numbered_words(300, "w");
    std::string new_text = numbered_words(290, "w") + " added";
    u32 failures = 0;
    for (u32 n = 0; n < 40; n++) {
        allowed_growths = n;
        array_realloc = realloc_counted;
        WordDiff diff = alloc_word_diff(S(old_text), S(new_text));
        array_realloc = system_realloc;
        if (diff.failed) {
            failures++;
            EXPECT_EQ(diff.spans_count, 0u);
            EXPECT_EQ(diff.spans, nullptr);
        } else {
            check_and_render(old_text, new_text, diff);
        }
        dealloc_word_diff(&diff);
    }
    EXPECT_GT(failures, 5u);
    // Past the bound, a refusal in the paragraph fallback (the last growths of a diff are its
    // paragraph spans) fails as well.
    std::string a = random_words(2 * WORD_DIFF_EDIT_DISTANCE_MAX, 4);
    std::string b = random_words(2 * WORD_DIFF_EDIT_DISTANCE_MAX, 5);
    allowed_growths = 1000000;
    array_realloc = realloc_counted;
    WordDiff whole = alloc_word_diff(S(a), S(b));
    u32 growths = 1000000 - allowed_growths;
    EXPECT_TRUE(whole.by_paragraph);
    dealloc_word_diff(&whole);
    allowed_growths = growths - 1;
    WordDiff refused = alloc_word_diff(S(a), S(b));
    array_realloc = system_realloc;
    EXPECT_TRUE(refused.failed);
    EXPECT_EQ(refused.spans_count, 0u);
    dealloc_word_diff(&refused);
}

}  // namespace
