// Reviewing change by change: which runs of a diff make one change, and the text a set of accepted,
// undone and open changes makes, on a table of cases; undoing every change gives back the earlier
// text on random pairs.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "model/change_review.h"

namespace {

// The result points into the given string's own bytes, with no copy, so that string must outlive
// every use of it. A temporary, as in S("a"), lasts only to the end of the full expression that
// makes it.
String S(const std::string& text)
{
    return String{(char*)text.data(), text.size()};
}

// One row of the table: two texts, the changes expected between them, and what the review makes of
// them once each change has its state.
struct Case {
    const char* name;
    std::string old_text;
    std::string new_text;
    std::vector<std::string> changes;  // "old→new" per change, in reading order
    // One letter per entry of changes, in the same order; if the number differs from the changes
    // found, the checks that use the letters are skipped.
    std::string states;                // per change: 'A' accepted, 'U' undone, 'O' open
    // An open change reads like an accepted one here, with the later text in place: in the first
    // case, "AUO" gives 650, first, transfer.
    std::string expected;              // the text the review makes
};

// Offsets and lengths count bytes, which is what substr takes, so words such as "Müller" come out
// whole. A pure insertion has nothing before the arrow, a pure deletion nothing after it.
std::string describe(const TextChange& change, const std::string& old_text, const std::string& new_text)
{
    return old_text.substr(change.old_offset, change.old_length) + "→" +
           new_text.substr(change.new_offset, change.new_length);
}

// Copies the allocated text into a std::string and releases it, so callers have nothing to free.
// Data must be non-null even when the result is empty, as when the insertion into an empty text is
// undone.
std::string reviewed(const ChangeReview& review, const std::string& old_text, const std::string& new_text)
{
    String text = alloc_reviewed_text(&review, S(old_text), S(new_text));
    EXPECT_NE(text.data, nullptr);
    // EXPECT_NE doesn't stop the test, so a null pointer still gets here and must not reach the
    // std::string constructor.
    std::string result(text.data ? text.data : "", text.size);
    dealloc_string(text);
    return result;
}

void set_all(ChangeReview* review, ChangeState state)
{
    for (u32 i = 0; i < review->changes_count; i++) review->changes[i].state = state;
}

TEST(ChangeReview, TableOfCases)
{
    const Case cases[] = {
        {"three places: one accepted, one undone, one open",
         "The rent is 500 euros a month, paid on the first day, by cheque.",
         "The rent is 650 euros a month, paid on the fifth day, by transfer.",
         {"500→650", "first→fifth", "cheque→transfer"},
         "AUO",
         "The rent is 650 euros a month, paid on the first day, by transfer."},
        {"a rewritten phrase is one change", "the quick brown fox", "a slow red fox", {"the quick brown→a slow red"},
         "U", "the quick brown fox"},
        {"an undone insertion goes", "Pets allowed.", "Pets allowed. Smoking allowed.", {"→ Smoking allowed."}, "U",
         "Pets allowed."},
        {"an undone deletion comes back", "Rent, heating and water included.", "Rent and water included.",
         {", heating → "}, "U", "Rent, heating and water included."},
        {"a deletion at the start, an insertion at the end", "Old clause one. Kept. ", "Kept. New end",
         {"Old clause one. →", " → New end"}, "UA", "Old clause one. Kept. New end"},
        {"from nothing", "", "A whole new text.", {"→A whole new text."}, "U", ""},
        {"to nothing", "All of it.", "", {"All of it.→"}, "U", "All of it."},
        {"no change", "Same text.", "Same text.", {}, "", "Same text."},
        {"multi-byte words", "Miete: 500 € für Müller.", "Miete: 600 € für Schäfer.", {"500→600", "Müller→Schäfer"},
         "OU", "Miete: 600 € für Müller."},
        {"lines: an undone line break", "one\ntwo", "one two", {"\n→ "}, "U", "one\ntwo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WordDiff diff = alloc_word_diff(S(c.old_text), S(c.new_text));
        ChangeReview review = alloc_change_review(&diff, S(c.old_text), S(c.new_text));
        ASSERT_FALSE(review.failed);
        std::vector<std::string> found;
        for (u32 i = 0; i < review.changes_count; i++) {
            EXPECT_EQ(review.changes[i].state, CHANGE_OPEN);
            found.push_back(describe(review.changes[i], c.old_text, c.new_text));
        }
        EXPECT_EQ(found, c.changes);
        // The letters are indexed by change below, so a differing count would read past the end of
        // states.
        if (found.size() == c.states.size()) {
            for (u32 i = 0; i < review.changes_count; i++)
                review.changes[i].state = c.states[i] == 'A' ? CHANGE_ACCEPTED
                                          : c.states[i] == 'U' ? CHANGE_UNDONE
                                                               : CHANGE_OPEN;
            EXPECT_EQ(reviewed(review, c.old_text, c.new_text), c.expected);
            ChangeCounts counts = count_changes(&review);
            EXPECT_EQ(counts.open + counts.accepted + counts.undone, review.changes_count);
            EXPECT_EQ(counts.undone, (u32)std::count(c.states.begin(), c.states.end(), 'U'));
        }
        // Accepting all keeps their text; undoing all gives back the earlier one.
        set_all(&review, CHANGE_ACCEPTED);
        // Also holds for identical texts, where there is no change to set.
        EXPECT_EQ(reviewed(review, c.old_text, c.new_text), c.new_text);
        set_all(&review, CHANGE_UNDONE);
        EXPECT_EQ(reviewed(review, c.old_text, c.new_text), c.old_text);
        dealloc_change_review(&review);
        dealloc_word_diff(&diff);
    }
}

// Undoing exactly one change changes the later text in that change's place only, and undoing all of
// them, on random edits (the paragraph fallback included), gives back the earlier text.
TEST(ChangeReview, RandomEditsRevertExactly)
{
    // The fixed seed and the plain use of % make the same texts on each run, so a round number in
    // a failure message can be reproduced.
    std::mt19937 random(15);
    const char* words[] = {"rent", "lease", "the", "tenant", "€", "500", ",", ".", "\n", "\n\n", "Müller"};
    for (int round = 0; round < 300; round++) {
        std::string old_text, new_text;
        int length = (int)(random() % 60);
        for (int i = 0; i < length; i++) {
            // 11 is the number of entries in words, here and in the replacement below; it has to
            // follow the array.
            std::string word = words[random() % 11];
            std::string sep = random() % 4 ? " " : "";
            // 1 puts the word in the later text only, 2 in the earlier only, and 3 draws a new
            // word for the later text, which may be the same one again. 0, 4 and 5 keep the word
            // in both.
            u32 edit = random() % 6;
            if (edit != 1) old_text += word + sep;
            if (edit != 2) new_text += (edit == 3 ? std::string(words[random() % 11]) : word) + sep;
        }
        WordDiff diff = alloc_word_diff(S(old_text), S(new_text));
        ChangeReview review = alloc_change_review(&diff, S(old_text), S(new_text));
        ASSERT_FALSE(review.failed);
        for (u32 i = 0; i < review.changes_count; i++) {
            review.changes[i].state = CHANGE_UNDONE;
            const TextChange& change = review.changes[i];
            // The later text with one run swapped back. For "one\ntwo" and "one two", the change
            // is one byte at offset 3 in both, giving "one" + "\n" + "two".
            std::string expected = new_text.substr(0, change.new_offset) +
                                   old_text.substr(change.old_offset, change.old_length) +
                                   new_text.substr(change.new_offset + change.new_length);
            EXPECT_EQ(reviewed(review, old_text, new_text), expected) << "round " << round << " change " << i;
            // Open again, so that the next pass has exactly one undone change.
            review.changes[i].state = CHANGE_OPEN;
        }
        set_all(&review, CHANGE_UNDONE);
        EXPECT_EQ(reviewed(review, old_text, new_text), old_text) << "round " << round;
        dealloc_change_review(&review);
        dealloc_word_diff(&diff);
    }
}

// A diff that failed, or one whose spans lie outside the texts, gives no changes to act on.
TEST(ChangeReview, FaultyDiffGivesNoChanges)
{
    WordDiff failed = {};
    failed.failed = true;
    ChangeReview review = alloc_change_review(&failed, S("a"), S("b"));
    EXPECT_TRUE(review.failed);
    EXPECT_EQ(review.changes_count, 0u);
    dealloc_change_review(&review);

    // The texts below are 3 bytes and 1 byte long, so the 9s reach past the end of either.
    DiffSpan outside[] = {{DIFF_DELETED, 0, 0, 9}, {DIFF_INSERTED, 9, 0, 1}};
    // Neither flag is set, so the failure has to come from checking the spans. They live in a
    // local array, which is why this diff isn't passed to dealloc_word_diff.
    WordDiff wrong = {2, 2, outside, false, false};
    review = alloc_change_review(&wrong, S("abc"), S("x"));
    EXPECT_TRUE(review.failed);
    EXPECT_EQ(review.changes_count, 0u);
    dealloc_change_review(&review);
}

}  // namespace
