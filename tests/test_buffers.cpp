// Strings, buffers, appends, the formatter, number conversions, base64, the file reader and the console lines.
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "base/buffers.h"
#include "base/os_gnulinux.h"
#include "base/tessel.h"

namespace {

// Filled by collect_console and emptied when a ConsoleCapture starts, so a test reads what was
// logged since then. It stays filled after the capture ends.
std::string console_text;

// Appends by size, since a String carries its length and its bytes need no NUL at the end.
void collect_console(String text)
{
    console_text.append(text.data, text.size);
}

// Holds the sink for the length of a scope. The sink belongs to the whole console, so the
// destructor takes it away even when a failed ASSERT leaves the test early; otherwise later tests
// would go on filling console_text.
struct ConsoleCapture {
    ConsoleCapture()
    {
        console_text.clear();
        console_set_sink(collect_console);
    }
    ~ConsoleCapture() { console_set_sink(nullptr); }
};

// Copies by size, so a NUL inside the text survives into the comparison.
std::string str(String s)
{
    return std::string(s.data, s.size);
}

// The cases use the formatter's own conversions (%I64d, a lone '%'), which printf's checks would
// refuse, so the format is deliberately not a checked literal.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
std::string format(const char* fmt, ...)
{
    // Results are cut at 256 bytes, so a case with a longer expected text would fail here for lack
    // of space.
    char space[256];
    va_list args;
    va_start(args, fmt);
    Buffer start = {space, sizeof(space)};
    // An append returns the space still free; the text written is what lies between the start and
    // that rest, which is why both are kept.
    Buffer rest = buffer_append_format_valist(start, fmt, args);
    va_end(args);
    return str(buffer_written(start, rest));
}
#pragma GCC diagnostic pop

TEST(Buffers, AppendsCutAtTheEndOfTheSpace)
{
    char space[3];
    Buffer start = {space, 3};
    // Five bytes into three: "hel" is kept, the rest has size 0, and no error is reported. A
    // caller learns of the cut only from the size.
    Buffer rest = buffer_append_cstr(start, "hello");
    EXPECT_EQ(rest.size, 0u);
    EXPECT_EQ(str(buffer_written(start, rest)), "hel");
    // Appending to a full buffer hands back the same position and size, so a chain of appends can
    // run on without a check after each.
    Buffer after = buffer_append_char(rest, 'x');
    EXPECT_EQ(after.data, rest.data);
    EXPECT_EQ(after.size, 0u);
}

TEST(Buffers, FormatterConversions)
{
    struct Case {
        std::string expected;
        std::string actual;
    };
    // With %.*s the given count decides, not the NUL: all five bytes must come out, the two after
    // the NUL included.
    const char nul_text[] = {'a', 'b', 0, 'c', 'd'};
    // A conversion the formatter doesn't know is copied as it stands and takes no argument: in "%c
    // %x %5d %lx %d" the 7 is still there for the last %d. A format that ends in the middle of a
    // conversion is copied out in the same way.
    Case cases[] = {
        {"-1|4294967295|-9223372036854775808|18446744073709551615",
         format("%d|%u|%ld|%lu", -1, 4294967295u, (s64)INT64_MIN, (u64)UINT64_MAX)},
        {"-5|7|-6|8", format("%lld|%llu|%I64d|%I64u", (s64)-5, (u64)7, (s64)-6, (u64)8)},
        {"(nil)", format("%p", (void*)nullptr)},
        {"0xff", format("%p", (void*)0xff)},
        {"(null)", format("%s", (const char*)nullptr)},
        {"(null)", format("%.*s", 3, (const char*)nullptr)},
        {std::string(nul_text, 5), format("%.*s", 5, nul_text)},
        {"1.500000", format("%f", 1.5)},
        {"100%", format("100%%")},
        {"%c %x %5d %lx 7", format("%c %x %5d %lx %d", 7)},
        {"%.5s %.*d %I6x %I64x 3", format("%.5s %.*d %I6x %I64x %u", 3u)},
        {"end%", format("end%")},
        {"end%l", format("end%l")},
        {"end%ll", format("end%ll")},
        {"end%.*", format("end%.*")},
        {"end%I64", format("end%I64")},
        {"0", format("%u", 0u)},
    };
    for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST(Buffers, FormatterCutAtEveryPosition)
{
    // The whole text is "a-42btextc123456789z", 20 bytes, so the sizes 0 to 20 put the cut inside
    // literal text, the sign, the digits and the string in turn, and last at an exact fit.
    const std::string whole = format("a%db%sc%luz", -42, "text", (u64)123456789);
    for (u64 size = 0; size <= whole.size(); size++) {
        char space[64];
        // The filler makes a write past the given size visible: space[size] must still be '#', so
        // not even a closing NUL may be put there.
        memset(space, '#', sizeof(space));
        Buffer start = {space, size};
        Buffer rest = buffer_append_format(start, "a%db%sc%luz", -42, "text", (u64)123456789);
        EXPECT_EQ(str(buffer_written(start, rest)), whole.substr(0, size)) << size;
        EXPECT_EQ(space[size], '#') << "wrote past the space at " << size;
    }
}

TEST(Buffers, AllocFormatCstrKeeps4095Bytes)
{
    // The largest text that fits: it must come back whole and without the warning.
    std::string exact(4095, 'x');
    testing::internal::CaptureStderr();
    char* text = alloc_format_cstr("%s", exact.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(std::string(text), exact);
    dealloc_cstr(text);

    // One that doesn't fit still gives a usable string, its first 4095 bytes, and the warning goes
    // to standard error. The caller frees it as usual.
    std::string longer(5000, 'y');
    testing::internal::CaptureStderr();
    text = alloc_format_cstr("%s", longer.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: Alloc formated buffer has exceeded.\n");
    EXPECT_EQ(std::string(text), longer.substr(0, 4095));
    dealloc_cstr(text);
}

// Received numbers are refused past their type's range, never wrapped.
TEST(Buffers, DecimalConversionsRefuseWhatDoesNotFit)
{
    struct Case {
        const char* text;
        bool is_u64;  // string_to_u64 accepts it
        u64 u;
        bool is_s64;  // string_to_s64 accepts it
        s64 s;
    } cases[] = {
        {"0", true, 0, true, 0},
        {"007", true, 7, true, 7},
        {"1000", true, 1000, true, 1000},
        {"9223372036854775807", true, 9223372036854775807u, true, INT64_MAX},
        {"9223372036854775808", true, 9223372036854775808u, false, 0},
        {"-9223372036854775808", false, 0, true, INT64_MIN},
        {"-9223372036854775809", false, 0, false, 0},
        {"-12", false, 0, true, -12},
        {"18446744073709551615", true, UINT64_MAX, false, 0},
        {"18446744073709551616", false, 0, false, 0},
        // The time that once wrapped to 1000 and aliased another procedure.
        {"18446744073709552616", false, 0, false, 0},
        {"99999999999999999999999", false, 0, false, 0},
        {"", false, 0, false, 0},
        {"-", false, 0, false, 0},
        {"--1", false, 0, false, 0},
        {"+1", false, 0, false, 0},
        {" 1", false, 0, false, 0},
        {"1 ", false, 0, false, 0},
        {"12a", false, 0, false, 0},
        {"1.5", false, 0, false, 0},
        {"\xd9\xa3", false, 0, false, 0},  // a non-ASCII digit (ARABIC-INDIC THREE)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A value found in no case, so that a refusal which wrote 0 to the result would be
        // noticed.
        u64 u = 12345;
        s64 s = 12345;
        EXPECT_EQ(string_to_u64(to_string(c.text), &u), c.is_u64);
        EXPECT_EQ(u, c.is_u64 ? c.u : 12345u) << "a refusal leaves the value alone";
        EXPECT_EQ(string_to_s64(to_string(c.text), &s), c.is_s64);
        EXPECT_EQ(s, c.is_s64 ? c.s : 12345);
        // The cstr versions have no way to report a refusal: "12a" and "0" both read as 0. Where
        // that difference matters, the string versions are the ones to call.
        EXPECT_EQ(cstr_dec_to_u64(c.text), c.is_u64 ? c.u : 0u) << "the store reads 0 for bad text";
        EXPECT_EQ(cstr_dec_to_s64(c.text), c.is_s64 ? c.s : 0);
    }
    // The size counts, not the NUL: these three bytes must be refused as a whole, not read as 1.
    char embedded[] = {'1', 0, '2'};
    u64 u = 0;
    EXPECT_FALSE(string_to_u64(String{embedded, 3}, &u));
    EXPECT_EQ(cstr_dec_to_u64(nullptr), 0u);
}

TEST(Buffers, NumbersAndComparisons)
{
    EXPECT_EQ(cstr_dec_to_u64("42"), 42u);
    // Empty text passes as having only digits, though string_to_u64 refuses it; a caller that
    // needs a number must not rely on this check alone.
    EXPECT_TRUE(string_has_only_digits(STRING_LITERAL("")));
    EXPECT_FALSE(string_has_only_digits(STRING_LITERAL("1x")));

    EXPECT_FALSE(STRING_LITERAL("ab") == "abc");
    EXPECT_TRUE((String{nullptr, 0}) == "");
    char with_nul[] = {'a', 0};
    // The lengths must agree too: two bytes, 'a' and NUL, aren't equal to "a", though strcmp would
    // find them so.
    EXPECT_FALSE((String{with_nul, 2}) == "a");
    EXPECT_TRUE(STRING_LITERAL("ab") == STRING_LITERAL("ab"));

    // The tail starts at the character found, not after it; when there is none, the result is
    // empty.
    String tail = find_char(STRING_LITERAL("user@host"), '@');
    EXPECT_EQ(str(tail), "@host");
    EXPECT_EQ(find_char(STRING_LITERAL("user"), '@').size, 0u);
    // Advancing past the end stops at an empty string; a plain 2 - 5 on an unsigned size would
    // wrap to a huge one.
    EXPECT_EQ(string_advance(STRING_LITERAL("ab"), 5).size, 0u);
    EXPECT_FALSE(cstr_has_non_whitespace(" \t\r\n"));
    EXPECT_TRUE(cstr_has_non_whitespace("  a"));
}

TEST(Buffers, Base64MatchesTheStandardEncoding)
{
    // One, two and three bytes cover both paddings and none. The case with NULs gives its length,
    // 10, because a std::string made from the bare literal would end at the first NUL. The last
    // has bytes above 0x7F, which go wrong if they are shifted as signed chars.
    struct Case {
        std::string data;
        std::string expected;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {std::string("\0alice\0pwd", 10), "AGFsaWNlAHB3ZA=="},
        {"\xc3\xa9\xff", "w6n/"},
    };
    for (const Case& c : cases) {
        char space[64];
        String encoded =
            get_base64_string(Buffer{space, sizeof(space)}, String{(char*)c.data.data(), c.data.size()});
        EXPECT_EQ(str(encoded), c.expected);
    }
}

TEST(Buffers, ReadingFiles)
{
    ConsoleCapture capture;
    // A writable array, since mkdtemp puts the real name in place of the X's.
    char dir[] = "/tmp/tessel-buffers-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string empty = std::string(dir) + "/empty";
    std::string full = std::string(dir) + "/full";
    FILE* f = fopen(empty.c_str(), "w");
    fclose(f);
    f = fopen(full.c_str(), "w");
    fputs("bare_jid=a@b\n", f);
    fclose(f);

    // An empty file gives null just as a missing one does, but without an error line; the console
    // is what tells the two apart.
    EXPECT_EQ(os_alloc_read_file_as_cstr(empty.c_str()), nullptr);
    EXPECT_EQ(console_text, "");
    char* text = os_alloc_read_file_as_cstr(full.c_str());
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "bare_jid=a@b\n");
    free(text);
    std::string missing = std::string(dir) + "/missing";
    EXPECT_EQ(os_alloc_read_file_as_cstr(missing.c_str()), nullptr);
    EXPECT_EQ(console_text, "Error: open: " + missing + ": No such file or directory\n");
    unlink(empty.c_str());
    unlink(full.c_str());
    rmdir(dir);
}

TEST(Console, DumperLinesAndTheLogLineCut)
{
    ConsoleCapture capture;
    u64 id = 7;
    s32 tls_certs_count = -3;
    String request = STRING_LITERAL("<iq/>");
    // console_dump takes the line's label from the variable's own name, so renaming one of these
    // locals changes the expected text.
    console_dump(id);
    console_dump(tls_certs_count);
    console_dump(request);
    _console_put(STRING_LITERAL("sql"), "SELECT 1;");
    _console_put(STRING_LITERAL("p"), (void*)nullptr);
    _console_put(STRING_LITERAL("n"), (u32)4);
    console_put_repeat("  ", 3);
    console_put('\n');
    EXPECT_EQ(console_text,
              "id: 7 (u64)\n"
              "tls_certs_count: -3 (s32)\n"
              "request: \"<iq/>\" (String)\n"
              "sql: \"SELECT 1;\" (char *)\n"
              "p: (nil) (void *)\n"
              "n: 4 (u32)\n"
              "      \n");

    // Drops the lines checked above, so that the comparison below sees the long one alone.
    console_text.clear();
    std::string huge(9000, 'z');
    testing::internal::CaptureStderr();
    // Of the 9000 bytes the sink gets the first 8192; the warning goes to standard error, so it
    // doesn't mix with the console's text.
    console_log("%s", huge.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\nWarning: Print buffer probably has exceeded.\n");
    EXPECT_EQ(console_text, huge.substr(0, 8192));
}

// Each line reaches standard output and the sink in the thread that logs it, with the same text; the
// lines of several threads reach the sink whole, none lost or doubled.
TEST(Console, StandardOutputAndTheSinkInTheCallingThread)
{
    struct Line {
        std::string text;
        pthread_t thread;
    };
    // Static so that the sink below can reach it without a capture. It has no lock of its own: the
    // test counts on the console calling the sink for one line at a time.
    static std::vector<Line> lines;
    lines.clear();
    console_set_sink([](String text) { lines.push_back(Line{std::string(text.data, text.size), pthread_self()}); });
    // Lines still buffered from earlier tests would otherwise land in the captured output and
    // spoil the comparison.
    console_flush();
    testing::internal::CaptureStdout();
    pthread_t logger = {};
    // Joined before the other threads start, so its line is surely lines[0].
    std::thread([&logger] {
        logger = pthread_self();
        console_log("from %s\n", "a thread");
    }).join();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([t] {
            for (int n = 0; n < 200; n++) console_log("thread %d line %d\n", t, n);
        });
    }
    for (std::thread& thread : threads) thread.join();
    fflush(stdout);
    // Must come before the capture ends: lines still buffered would go to the real standard output
    // and be missing from out.
    console_flush();
    std::string out = testing::internal::GetCapturedStdout();
    console_set_sink(nullptr);

    ASSERT_EQ(lines.size(), 1u + 4 * 200);
    EXPECT_EQ(lines[0].text, "from a thread\n");
    EXPECT_TRUE(pthread_equal(lines[0].thread, logger));
    std::string sunk;
    int next[4] = {0, 0, 0, 0};
    for (size_t i = 1; i < lines.size(); i++) {
        int t = -1, n = -1;
        ASSERT_EQ(sscanf(lines[i].text.c_str(), "thread %d line %d", &t, &n), 2) << lines[i].text;
        ASSERT_TRUE(t >= 0 && t < 4);
        EXPECT_EQ(n, next[t]++) << "thread " << t;
    }
    // Standard output has the same lines, each whole (the two may order two threads' lines apart).
    std::vector<std::string> out_lines, sunk_lines;
    // Keeps the newline with its line, as the sink's texts have it. Bytes after the last newline
    // aren't collected.
    for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
        out_lines.push_back(out.substr(at, end + 1 - at));
    for (const Line& line : lines) sunk_lines.push_back(line.text);
    std::sort(out_lines.begin(), out_lines.end());
    std::sort(sunk_lines.begin(), sunk_lines.end());
    EXPECT_EQ(out_lines, sunk_lines);
}

// Standard output is buffered: what a child process logged must reach its file however the child
// ends (exit, abort, a fault), and a fork must neither lose nor repeat what the parent had buffered.
std::string read_whole_file(const std::string& path)
{
    std::string text;
    FILE* file = fopen(path.c_str(), "rb");
    if (!file) return text;
    char chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof(chunk), file)) > 0;) text.append(chunk, n);
    fclose(file);
    return text;
}

TEST(Console, BufferedLinesReachTheOutputHoweverTheProcessEnds)
{
    struct Case {
        const char* name;
        void (*end)();
        bool is_signalled;
    };
    const Case cases[] = {
        {"exit", [] { exit(0); }, false},
        {"abort", [] { abort(); }, true},
        {"fault", [] { raise(SIGSEGV); }, true},
    };
    char folder[] = "/tmp/tessel-console-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = std::string(folder) + "/" + c.name;
        // The child gets a copy of whatever is buffered at the fork and would write it to its own
        // file ahead of the expected line.
        console_flush();
        fflush(stdout);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // _exit skips the exit handlers and buffers copied from the parent. 90 and 91 differ
            // from 0, so the "exit" case can't pass on a failed setup or an end() that returned.
            if (file < 0 || dup2(file, 1) < 0) _exit(90);
            // A sanitizer's report of the fault is expected here: kept out of the test's log.
            int null = open("/dev/null", O_WRONLY);
            if (null >= 0) dup2(null, 2);
            // Called in the child, so the parent's own handling of crashes stays as it was.
            console_flush_on_crash();
            // Left unflushed on purpose: only the way the process ends can bring this line to the
            // file.
            console_put("Info: the last words\n");
            c.end();
            _exit(91);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // A sanitizer's handler, when one was there before, ends a fault with a report and a status.
        if (c.is_signalled) EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        else EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(read_whole_file(path), "Info: the last words\n");
        unlink(path.c_str());
    }

    // Buffered in the parent before the fork: written once, not once more by the child's flush.
    std::string path = std::string(folder) + "/fork";
    console_flush();
    fflush(stdout);
    // Keeps the real standard output, to be put back once the file has taken its place as
    // descriptor 1.
    int saved = dup(1);
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    dup2(file, 1);
    close(file);
    // Still buffered at the fork, so the child starts with the same buffer; written by both, the
    // line would be in the file twice.
    console_put("Info: before the fork\n");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        console_put("Info: the child\n");
        console_flush();
        _exit(0);
    }
    int status = 0;
    // Waiting here fixes the order: the child's line is in the file before the parent logs its
    // next one. Both share one file offset, so neither overwrites the other.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    console_put("Info: after the fork\n");
    // Before descriptor 1 is put back, or the last line would go to the real output.
    console_flush();
    dup2(saved, 1);
    close(saved);
    EXPECT_EQ(read_whole_file(path), "Info: before the fork\nInfo: the child\nInfo: after the fork\n");
    unlink(path.c_str());
    rmdir(folder);
}

}  // namespace
