// The words for where a procedure stands: its summary line, shown in the procedures list and on its page.
#pragma once

#include "model/agreement.h"

// "3 of 5 agreed · 1 to decide · 1 waiting", the parts after the first only when not zero; "Agreed by
// both" once every clause is agreed; "No clauses yet" for none. Translated, with plural forms (g_free).
char* format_agreement_summary(AgreementSummary summary);
