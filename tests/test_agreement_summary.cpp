// The summary line of a procedure's agreement, and the export's base path, on tables of cases.
#include <gtest/gtest.h>

#include <string>

#include "ui/agreement_summary.h"
#include "ui/procedure_export.h"

TEST(AgreementSummary, SaysWhatIsAgreedThenOnlyTheCountsThatAreNotZero)
{
    struct Case {
        AgreementSummary summary;  // clauses, agreed, to_decide, waiting, disagreed, drafts, empty, by both
        const char* text;
    } cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, false}, "No clauses yet"},
        {{5, 5, 0, 0, 0, 0, 0, true}, "Agreed by both"},
        {{5, 3, 1, 1, 0, 0, 0, false}, "3 of 5 agreed \u00b7 1 to decide \u00b7 1 waiting"},
        {{1, 0, 0, 0, 0, 0, 1, false}, "0 of 1 agreed"},
        {{2, 0, 0, 0, 0, 2, 0, false}, "0 of 2 agreed \u00b7 2 drafts"},
        {{4, 1, 0, 1, 1, 1, 0, false}, "1 of 4 agreed \u00b7 1 disagreed \u00b7 1 draft \u00b7 1 waiting"},
        {{9, 0, 2, 3, 4, 0, 0, false}, "0 of 9 agreed \u00b7 2 to decide \u00b7 4 disagreed \u00b7 3 waiting"},
        // Every clause agreed in its own window but one not yet committed: not the conclusion.
        {{3, 2, 0, 0, 0, 0, 1, false}, "2 of 3 agreed"},
    };
    for (const Case& c : cases) {
        char* text = format_agreement_summary(c.summary);
        EXPECT_STREQ(text, c.text);
        g_free(text);
    }
}

TEST(ProcedureExport, TheBasePathLosesAnEndingTheExportAddsAndNothingElse)
{
    struct Case {
        const char* chosen;
        const char* base;
    } cases[] = {
        {"/home/a/lease.pdf", "/home/a/lease"},   {"/home/a/lease.md", "/home/a/lease"},
        {"/home/a/lease.PDF", "/home/a/lease"},   {"/home/a/lease", "/home/a/lease"},
        {"/home/a/lease.pdf.md", "/home/a/lease.pdf"}, {"/home/a/v1.2", "/home/a/v1.2"},
        {"/home/a/lease.txt", "/home/a/lease.txt"}, {".pdf", ".pdf"},
    };
    for (const Case& c : cases) {
        char* base = get_export_base_path(c.chosen);
        EXPECT_STREQ(base, c.base) << c.chosen;
        g_free(base);
    }
}
