// The word diff on a 200 KiB revision whose words change by 5% (insertions, deletions and
// replacements spread through it), against GNU diff over the same two texts written one token per
// line, measured in the same run without its process start-up. Also the pairs that test the bound:
// two unrelated 200 KiB texts (the fallback to paragraphs) and texts whose edit distance is just
// inside the bound.
//   bench_diff [--runs N]
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_support.h"
#include "model/word_diff.h"

extern char** environ;

static const u64 TEXT_SIZE = 200 * 1024;

static u64 random_state = 0x2545f4914f6cdd1dull;

static u64 random_below(u64 n)
{
    random_state ^= random_state << 13;
    random_state ^= random_state >> 7;
    random_state ^= random_state << 17;
    return random_state % n;
}

// Words made of syllables, so that the vocabulary is large (a contract repeats words, but not a
// handful of them), with punctuation, line breaks and a blank line between paragraphs.
static std::string make_word()
{
    static const char* syllables[] = {"ten", "ant", "pay", "ment", "lease", "hold", "er", "the", "of",
                                      "con", "tract", "du", "ty", "ren", "tal", "fee", "deposit",
                                      "in", "a", "land", "lord", "with", "in", "days", "no", "tice"};
    std::string word;
    u64 count = 1 + random_below(3);
    for (u64 i = 0; i < count; i++) word += syllables[random_below(sizeof(syllables) / sizeof(syllables[0]))];
    return word;
}

// A word with what follows it: a space mostly, a comma now and then, the end of a sentence and a blank
// line between paragraphs.
static std::string make_unit()
{
    u64 r = random_below(100);
    const char* after = r < 85 ? " " : (r < 94 ? ", " : (r < 99 ? ". " : ".\n\n"));
    return make_word() + after;
}

static std::vector<std::string> make_units(u64 size)
{
    std::vector<std::string> units;
    u64 total = 0;
    while (total < size) {
        units.push_back(make_unit());
        total += units.back().size();
    }
    return units;
}

static std::string join(const std::vector<std::string>& units)
{
    std::string text;
    for (const std::string& unit : units) text += unit;
    return text;
}

// Changes `share` of the words, a third each inserted, deleted and replaced (keeping what follows
// the word), at random places.
static std::vector<std::string> change_words(std::vector<std::string> units, double share)
{
    u64 changes = (u64)(units.size() * share);
    for (u64 n = 0; n < changes; n++) {
        u64 at = random_below(units.size());
        switch (n % 3) {
        case 0: units.insert(units.begin() + at, make_word() + " "); break;
        case 1: units.erase(units.begin() + at); break;
        default: {
            std::string& unit = units[at];
            u64 end = 0;
            while (end < unit.size() && isalpha((unsigned char)unit[end])) end++;
            unit = make_word() + unit.substr(end);
            break;
        }
        }
    }
    return units;
}

// Texts of two words only: matches on every diagonal, the most work per step of the search. With
// a blank line after each word, the paragraphs are as many and as alike, for the fallback too.
static std::string make_repetitive(u64 size, const char* after)
{
    std::string text;
    while (text.size() < size) text += std::string(random_below(2) ? "a" : "b") + after;
    return text;
}

// ---- GNU diff ------------------------------------------------------------------------------------

// One token a line (runs of letters or digits, runs of white space, single other characters), line
// feeds inside a token written as \n so that a token stays one line.
static std::string tokens_per_line(const std::string& text)
{
    std::string out;
    auto kind = [](char c) { return isalnum((unsigned char)c) ? 0 : (isspace((unsigned char)c) ? 1 : 2); };
    for (u64 i = 0; i < text.size();) {
        u64 end = i + 1;
        if (kind(text[i]) != 2)
            while (end < text.size() && kind(text[end]) == kind(text[i])) end++;
        for (u64 k = i; k < end; k++) out += text[k] == '\n' ? std::string("\\n") : std::string(1, text[k]);
        out += '\n';
        i = end;
    }
    return out;
}

static void write_file(const std::string& path, const std::string& text)
{
    FILE* file = fopen(path.c_str(), "wb");
    if (!file || fwrite(text.data(), 1, text.size(), file) != text.size() || fclose(file) != 0) {
        fprintf(stderr, "bench_diff: cannot write %s\n", path.c_str());
        exit(1);
    }
}

// Seconds for one `diff a b` with its output thrown away.
static double time_gnu_diff(const std::string& a, const std::string& b)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char* argv[] = {(char*)"diff", (char*)a.c_str(), (char*)b.c_str(), nullptr};
    double start = now_seconds();
    pid_t pid;
    if (posix_spawnp(&pid, "diff", &actions, nullptr, argv, environ) != 0) {
        fprintf(stderr, "bench_diff: cannot run diff (diffutils)\n");
        exit(1);
    }
    int status;
    waitpid(pid, &status, 0);
    double seconds = now_seconds() - start;
    posix_spawn_file_actions_destroy(&actions);
    return seconds;
}

// ---- Tessel's diff -------------------------------------------------------------------------------

struct Measured {
    double seconds;
    bool by_paragraph;
    u64 changed_bytes;
};

static Measured time_word_diff(const std::string& a, const std::string& b, int runs)
{
    std::vector<double> times;
    Measured m = {};
    for (int r = 0; r < runs; r++) {
        double start = now_seconds();
        WordDiff diff = alloc_word_diff(String{(char*)a.data(), a.size()}, String{(char*)b.data(), b.size()});
        times.push_back(now_seconds() - start);
        if (diff.failed) {
            fprintf(stderr, "bench_diff: the diff ran out of memory\n");
            exit(1);
        }
        m.by_paragraph = diff.by_paragraph;
        m.changed_bytes = 0;
        for (u32 i = 0; i < diff.spans_count; i++)
            if (diff.spans[i].kind != DIFF_SAME) m.changed_bytes += diff.spans[i].length;
        dealloc_word_diff(&diff);
    }
    m.seconds = median(times);
    return m;
}

int main(int argc, char** argv)
{
    int runs = 9;
    for (int i = 1; i + 1 < argc; i++)
        if (strcmp(argv[i], "--runs") == 0) runs = atoi(argv[++i]);
    if (runs < 5) runs = 5;

    std::vector<std::string> words = make_units(TEXT_SIZE);
    std::string old_text = join(words);
    std::string new_text = join(change_words(words, 0.05));

    Measured five = time_word_diff(old_text, new_text, runs);

    char folder[] = "/tmp/bench_diff.XXXXXX";
    if (!mkdtemp(folder)) return 1;
    std::string a = std::string(folder) + "/old", b = std::string(folder) + "/new";
    std::string empty_a = std::string(folder) + "/empty_a", empty_b = std::string(folder) + "/empty_b";
    write_file(a, tokens_per_line(old_text));
    write_file(b, tokens_per_line(new_text));
    write_file(empty_a, "");
    write_file(empty_b, "");
    std::vector<double> gnu, startup;
    for (int r = 0; r < runs; r++) {
        gnu.push_back(time_gnu_diff(a, b));
        startup.push_back(time_gnu_diff(empty_a, empty_b));
    }
    double gnu_work = median(gnu) - median(startup);

    // The pairs at the bound: unrelated texts (the word search gives up, paragraphs are compared),
    // and texts with more changes, to see how the time grows toward the bound.
    std::string other_text = join(make_units(TEXT_SIZE));
    Measured unrelated = time_word_diff(old_text, other_text, runs);
    std::string changed_20 = join(change_words(words, 0.20));
    Measured twenty = time_word_diff(old_text, changed_20, runs);
    std::string changed_10 = join(change_words(words, 0.10));
    Measured ten = time_word_diff(old_text, changed_10, runs);
    Measured repetitive = time_word_diff(make_repetitive(TEXT_SIZE, " "), make_repetitive(TEXT_SIZE, " "), runs);
    Measured paragraphs =
        time_word_diff(make_repetitive(TEXT_SIZE, "\n\n"), make_repetitive(TEXT_SIZE, "\n\n"), runs);

    printf("bench_diff: %zu and %zu bytes, %zu words, 5%% of them changed; median of %d runs\n", old_text.size(),
           new_text.size(), words.size(), runs);
    printf("word diff, 5%% changed:     %8.2f ms (%s, %lu bytes marked)\n", five.seconds * 1e3,
           five.by_paragraph ? "by paragraph" : "by word", (unsigned long)five.changed_bytes);
    printf("GNU diff, one token a line: %8.2f ms (%.2f ms with its start-up of %.2f ms)\n", gnu_work * 1e3,
           median(gnu) * 1e3, median(startup) * 1e3);
    printf("ratio word diff / GNU diff: %8.2f\n", five.seconds / gnu_work);
    print_table_row_bounded("Word diff of a 200 KiB revision, 5% of its words changed", five.seconds * 1e3, gnu_work * 1e3,
                            "ms", "GNU diff, one token a line, less its start-up", 50);
    printf("word diff, 20%% changed:    %8.2f ms (%s)\n", twenty.seconds * 1e3,
           twenty.by_paragraph ? "by paragraph" : "by word");
    printf("word diff, 10%% changed:    %8.2f ms (%s)\n", ten.seconds * 1e3, ten.by_paragraph ? "by paragraph" : "by word");
    printf("word diff, two-word texts:  %8.2f ms (%s)\n", repetitive.seconds * 1e3,
           repetitive.by_paragraph ? "by paragraph" : "by word");
    printf("word diff, two-word paragraphs: %4.2f ms (%s)\n", paragraphs.seconds * 1e3,
           paragraphs.by_paragraph ? "by paragraph" : "by word");
    printf("word diff, unrelated texts: %8.2f ms (%s)\n", unrelated.seconds * 1e3,
           unrelated.by_paragraph ? "by paragraph" : "by word");
    printf("bound: %u edits, %lu steps of work\n", WORD_DIFF_EDIT_DISTANCE_MAX, (unsigned long)WORD_DIFF_WORK_MAX);
    unlink(a.c_str());
    unlink(b.c_str());
    unlink(empty_a.c_str());
    unlink(empty_b.c_str());
    rmdir(folder);
    return 0;
}
