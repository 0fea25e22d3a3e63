// The agreement as Markdown and as PDF (cairo + pango), labels translated.
#pragma once

#include "base/buffers.h"
#include "model/procedure.h"

struct ExportResult {
    bool ok;
    char* error;  // a sentence for the user when !ok (g_free)
};

// Writes both files: the title, the parties (bare JIDs), each clause numbered in shown order with its
// exported text, who agreed and when (local time "YYYY-MM-DD HH:MM"), and the fingerprint. Unless
// agreed_by_both, every page (the Markdown's top, and each PDF page) says "Draft: not agreed", and the
// fingerprint is labelled as a draft's. Each file is written under a temporary name beside its target
// and renamed into place once complete, so a failed export leaves no half-written file.
ExportResult export_agreement(const Procedure* procedure, String own_jid, const char* markdown_path,
                              const char* pdf_path);
