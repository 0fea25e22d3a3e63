// The agreement's export: the Markdown by its text, the PDF through pdftotext and pdfinfo (a draft
// says "Draft: not agreed" on every page, a long clause flows across pages), and failed exports that
// leave no file behind: a read-only folder and a full one, in a mount namespace of the test's own.
#include <gtest/gtest.h>
#include <dirent.h>
#include <glib.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "model/agreement.h"
#include "ui/agreement_export.h"

namespace {

const char* ALICE = "alice@localhost";
const char* BOB = "bob@localhost";

String S(const char* text)
{
    return to_string(text);
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::string run(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) out.append(chunk, n);
    pclose(pipe);
    return out;
}

std::set<std::string> list_folder(const std::string& folder)
{
    std::set<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return names;
    while (dirent* entry = readdir(dir))
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.insert(entry->d_name);
    closedir(dir);
    return names;
}

u32 count_pdf_pages(const std::string& path)
{
    std::string info = run("pdfinfo '" + path + "'");
    size_t at = info.find("Pages:");
    return at == std::string::npos ? 0 : (u32)atoi(info.c_str() + at + 6);
}

std::string pdf_page_text(const std::string& path, u32 page)
{
    std::string n = std::to_string(page);
    return run("pdftotext -layout -f " + n + " -l " + n + " '" + path + "' -");
}

// A clause whose revision by `author` the other party agreed with (or, with agreed false, left open).
void add_clause(Procedure* procedure, u64 id, u64 position, const char* author, const char* text, s64 time,
                bool agreed)
{
    Clause* clause = alloc_clause(id, procedure->db_id, time, S(author), position);
    procedure_add_clause(procedure, clause);
    ClauseRevision* revision = alloc_clause_revision(id * 10, id, time, S(author), REVISION_COMMITTED, S(text));
    clause_add_revision(clause, revision);
    if (agreed)
        clause_revision_add_decision(revision, alloc_clause_revision_decision(id * 10 + 1, id * 10, time + 600,
                                                                              S(author == ALICE ? BOB : ALICE),
                                                                              DECISION_AGREE));
}

class Export : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override
    {
        char pattern[] = "/tmp/test_agreement_export.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override
    {
        std::string command = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }
};

// The whole Markdown of an agreed lease: markup in the title escaped, a clause that looks like
// Markdown fenced (by more backticks than it holds), the clauses in shown order, who agreed when
// (TZ is UTC in this test), the fingerprint the model computes; no draft line.
TEST_F(Export, AgreedMarkdownAndPdf)
{
    Procedure* lease = alloc_procedure(1, 1, 1797600000, S("Lease <b>*flat*</b>"), S(ALICE), S(BOB));
    add_clause(lease, 2, 2, BOB, "# Not a heading\n```\nRent: 850 EUR\r\n", 1797603000, true);
    add_clause(lease, 3, 1, ALICE, "Two years.", 1797600000, true);
    ASSERT_TRUE(summarize_agreement(lease, S(ALICE)).agreed_by_both);
    char hex[65], reading[80];
    ASSERT_TRUE(compute_agreement_fingerprint(lease, hex));
    format_fingerprint_for_reading(hex, reading);

    std::string md = dir + "/lease.md", pdf = dir + "/lease.pdf";
    ExportResult result = export_agreement(lease, S(BOB), md.c_str(), pdf.c_str());
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.error, nullptr);
    std::string expected = "# Lease \\<b\\>\\*flat\\*\\</b\\>\n\n"
                           "Initiator: alice@localhost  \n"
                           "Contractor: bob@localhost  \n"
                           "Agreed by both\n\n"
                           "## Clause 1\n\n"
                           "```\nTwo years.\n```\n\n"
                           "Proposed by alice@localhost on 2026-12-18 13:20; agreed by bob@localhost on 2026-12-18 13:30.\n\n"
                           "## Clause 2\n\n"
                           "````\n# Not a heading\n```\nRent: 850 EUR\n````\n\n"
                           "Proposed by bob@localhost on 2026-12-18 14:10; agreed by alice@localhost on 2026-12-18 14:20.\n\n"
                           "Fingerprint (SHA-256): " +
                           std::string(reading) + "\n\n";
    EXPECT_EQ(read_file(md), expected);

    EXPECT_EQ(count_pdf_pages(pdf), 1u);
    EXPECT_NE(run("pdfinfo '" + pdf + "'").find("Lease <b>*flat*</b>"), std::string::npos) << "the title";
    std::string text = pdf_page_text(pdf, 1);
    for (const char* line : {"Lease <b>*flat*</b>", "Initiator: alice@localhost", "Agreed by both", "Clause 1",
                             "Two years.", "Clause 2", "# Not a heading", "Rent: 850 EUR", "Fingerprint (SHA-256):"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_NE(text.find(reading), std::string::npos) << text;
    EXPECT_EQ(text.find("Draft"), std::string::npos) << text;
    // Clause 1 is the one of position 1, before clause 2.
    EXPECT_LT(text.find("Two years."), text.find("# Not a heading"));
    // Only the two files: the temporary ones are gone.
    EXPECT_EQ(list_folder(dir), (std::set<std::string>{"lease.md", "lease.pdf"}));
    dealloc_procedure(lease);
}

// A draft with a clause of 40,000 words: the PDF runs to several pages, each saying "Draft: not
// agreed", the clause's last words on a later page than its first; the Markdown says it first and
// labels the fingerprint as a draft's; an open clause and an empty one are said to be so. An
// existing export at the same names is replaced whole.
TEST_F(Export, DraftOnEveryPage)
{
    Procedure* draft = alloc_procedure(1, 1, 1797600000, S("Sale of a boat"), S(ALICE), S(BOB));
    std::string long_text = "Beginning of the inventory.";
    for (u32 i = 0; i < 40000; i++) long_text += i % 200 == 199 ? "\n" : " item" + std::to_string(i);
    long_text += " End of the inventory.";
    add_clause(draft, 2, 1, ALICE, long_text.c_str(), 1797600000, true);
    add_clause(draft, 3, 2, BOB, "Price: 12,000 EUR.", 1797603000, false);
    Clause* empty = alloc_clause(4, 1, 1797603000, S(ALICE), 3);
    procedure_add_clause(draft, empty);
    char hex[65], reading[80];
    ASSERT_TRUE(compute_agreement_fingerprint(draft, hex));
    format_fingerprint_for_reading(hex, reading);

    std::string md = dir + "/boat.md", pdf = dir + "/boat.pdf";
    write_file(md, "an older export");
    write_file(pdf, "an older export");
    ExportResult result = export_agreement(draft, S(ALICE), md.c_str(), pdf.c_str());
    ASSERT_TRUE(result.ok) << result.error;

    std::string markdown = read_file(md);
    EXPECT_EQ(markdown.substr(0, 23), "**Draft: not agreed**\n\n");
    EXPECT_NE(markdown.find(long_text + "\n"), std::string::npos);
    EXPECT_NE(markdown.find("Proposed by bob@localhost on 2026-12-18 14:10; not decided yet.\n"), std::string::npos);
    EXPECT_NE(markdown.find("## Clause 3\n\nNo text has been committed.\n"), std::string::npos);
    EXPECT_NE(markdown.find("Draft fingerprint (SHA-256): " + std::string(reading) + "\n"), std::string::npos);

    u32 pages = count_pdf_pages(pdf);
    EXPECT_GE(pages, 3u);
    u32 first_page = 0, last_page = 0;
    for (u32 page = 1; page <= pages; page++) {
        std::string text = pdf_page_text(pdf, page);
        EXPECT_NE(text.find("Draft: not agreed"), std::string::npos) << "page " << page;
        if (text.find("Beginning of the inventory.") != std::string::npos) first_page = page;
        if (text.find("End of the inventory.") != std::string::npos) last_page = page;
        if (page == pages) {
            EXPECT_NE(text.find("Draft fingerprint (SHA-256):"), std::string::npos);
            EXPECT_NE(text.find(reading), std::string::npos);
        }
    }
    EXPECT_EQ(first_page, 1u);
    EXPECT_GT(last_page, first_page);
    EXPECT_EQ(list_folder(dir), (std::set<std::string>{"boat.md", "boat.pdf"}));
    dealloc_procedure(draft);
}

// ---- Failed exports --------------------------------------------------------------------------------

Procedure* make_small_draft()
{
    Procedure* procedure = alloc_procedure(1, 1, 1797600000, S("Lease"), S(ALICE), S(BOB));
    std::string text;
    for (u32 i = 0; i < 300; i++) text += "word" + std::to_string(i) + " ";
    add_clause(procedure, 2, 1, ALICE, text.c_str(), 1797600000, false);
    return procedure;
}

// Run by FailedExportsLeaveNoFile inside its mount namespace: `ro` is mounted read-only, `full` is a
// tmpfs too small for the PDF that holds an older export.
TEST(FailedExportChild, ReadOnlyAndFullFolders)
{
    const char* dir = getenv("TESSEL_EXPORT_DIR");
    if (!dir) GTEST_SKIP() << "run by FailedExportsLeaveNoFile in its mount namespace";
    Procedure* procedure = make_small_draft();

    std::string ro = std::string(dir) + "/ro";
    std::string md = ro + "/lease.md";
    ExportResult result = export_agreement(procedure, S(ALICE), md.c_str(), (ro + "/lease.pdf").c_str());
    EXPECT_FALSE(result.ok);
    ASSERT_NE(result.error, nullptr);
    EXPECT_EQ(std::string(result.error),
              "The agreement could not be exported to " + md + ": Read-only file system.");
    g_free(result.error);
    EXPECT_TRUE(list_folder(ro).empty());

    std::string full = std::string(dir) + "/full";
    md = full + "/lease.md";
    std::string pdf = full + "/lease.pdf";
    result = export_agreement(procedure, S(ALICE), md.c_str(), pdf.c_str());
    EXPECT_FALSE(result.ok);
    ASSERT_NE(result.error, nullptr);
    EXPECT_EQ(std::string(result.error),
              "The agreement could not be exported to " + pdf + ": No space left on device.");
    g_free(result.error);
    // The older export stands as it was, the Markdown too, and no temporary file is left.
    EXPECT_EQ(read_file(md), "an older export");
    EXPECT_EQ(read_file(pdf), "an older export");
    EXPECT_EQ(list_folder(full), (std::set<std::string>{"lease.md", "lease.pdf"}));
    dealloc_procedure(procedure);
}

// Root ignores file modes, so the folders are a read-only bind mount and a 16 KiB tmpfs in a mount
// namespace of the test's own; the checks run in a second run of this program inside it.
TEST_F(Export, FailedExportsLeaveNoFile)
{
    ASSERT_EQ(mkdir((dir + "/ro").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/full").c_str(), 0755), 0);
    std::string output = dir + "/child.txt";
    std::string command =
        "TESSEL_EXPORT_DIR='" + dir +
        "' unshare -m --propagation private sh -c 'mount --bind -o ro \"$0/ro\" \"$0/ro\" && "
        "mount -t tmpfs -o size=16k tmpfs \"$0/full\" && printf \"an older export\" > \"$0/full/lease.md\" && "
        "printf \"an older export\" > \"$0/full/lease.pdf\" && "
        "exec \"$1\" --gtest_filter=FailedExportChild.*' '" +
        dir + "' /proc/" + std::to_string(getpid()) + "/exe > '" + output + "' 2>&1";
    int status = system(command.c_str());
    std::string child = read_file(output);
    EXPECT_EQ(status, 0) << child;
    EXPECT_NE(child.find("[  PASSED  ] 1 test."), std::string::npos) << child;
}

}  // namespace
