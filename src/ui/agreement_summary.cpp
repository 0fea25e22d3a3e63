// The summary line of a procedure's agreement state, in the user's language.
#include "ui/agreement_summary.h"

#include "ui/i18n.h"

static const char SEPARATOR[] = " \u00b7 ";

char* format_agreement_summary(AgreementSummary summary)
{
    if (summary.clauses == 0) return g_strdup(_("No clauses yet"));
    if (summary.agreed_by_both) return g_strdup(_("Agreed by both"));
    GString* text = g_string_new(nullptr);
    g_string_append_printf(text, ngettext("%u of %u agreed", "%u of %u agreed", summary.clauses),
                           summary.agreed, summary.clauses);
    // What needs the user comes first, what needs the other party last. Each format stands where it is
    // used, so that the compiler checks it and xgettext finds it.
    if (summary.to_decide) {
        g_string_append(text, SEPARATOR);
        g_string_append_printf(text, ngettext("%u to decide", "%u to decide", summary.to_decide),
                               summary.to_decide);
    }
    if (summary.disagreed) {
        g_string_append(text, SEPARATOR);
        g_string_append_printf(text, ngettext("%u disagreed", "%u disagreed", summary.disagreed),
                               summary.disagreed);
    }
    if (summary.drafts) {
        g_string_append(text, SEPARATOR);
        g_string_append_printf(text, ngettext("%u draft", "%u drafts", summary.drafts), summary.drafts);
    }
    if (summary.waiting) {
        g_string_append(text, SEPARATOR);
        g_string_append_printf(text, ngettext("%u waiting", "%u waiting", summary.waiting), summary.waiting);
    }
    return g_string_free(text, FALSE);
}
