// The agreement as Markdown and as PDF (cairo + pango), labels translated.
#include "ui/agreement_export.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <errno.h>
#include <fcntl.h>
#include <glib/gstdio.h>
#include <pango/pangocairo.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "model/agreement.h"
#include "ui/i18n.h"

// ---- What the document says ----------------------------------------------------------------------

// The fingerprint is a label and the digits: one line in the Markdown, two in the PDF, whose width
// would break the digits.
enum BlockKind : u32 { BLOCK_TITLE, BLOCK_LINE, BLOCK_HEADING, BLOCK_TEXT, BLOCK_NOTE, BLOCK_LABEL, BLOCK_FINGERPRINT };

// One piece of the document, the same for both files.
struct Block {
    BlockKind kind;
    char* text;  // g_free
};

// Filled by make_document and then only read by the two writers, so both files say the same. It
// must start zeroed, as free_document looks at blocks even when nothing was built.
struct Document {
    bool draft;
    GArray* blocks;  // of Block
};

// Takes ownership of text, which free_document later releases. The local variable is needed
// because g_array_append_val takes the address of its argument.
static void add_block(Document* document, BlockKind kind, char* text)
{
    Block block = {kind, text};
    g_array_append_val(document->blocks, block);
}

// Returns a string for g_free in every case; a time GLib cannot turn into a date reads as "?".
static char* format_local_time(s64 time)
{
    GDateTime* local = g_date_time_new_from_unix_local(time);
    if (!local) return g_strdup("?");
    char* text = g_date_time_format(local, "%Y-%m-%d %H:%M");
    g_date_time_unref(local);
    return text ? text : g_strdup("?");
}

// A String carries its size, while the printf-style calls here need a terminated copy.
static char* dup_string(String text)
{
    return g_strndup(text.data, text.size);
}

// The text as the canonical form holds it: CRLF and lone CR as LF.
static char* dup_normalized(String text)
{
    GString* out = g_string_sized_new(text.size);
    for (u64 i = 0; i < text.size; i++) {
        char c = text.data[i];
        if (c == '\r') {
            // The CR of a CRLF pair is dropped and its LF is copied on the next pass; another CR
            // becomes LF itself. "a\r\nb\rc" thus gives "a\nb\nc", with no doubled break.
            if (i + 1 < text.size && text.data[i + 1] == '\n') continue;
            c = '\n';
        }
        g_string_append_c(out, c);
    }
    // FALSE frees the GString but hands its characters to the caller.
    return g_string_free(out, FALSE);
}

// What became of the clause's exported revision, in one sentence.
static char* describe_clause(const ClauseRevision* latest)
{
    // Null means that the clause has no committed revision; make_document passes it on as it is.
    if (!latest) return g_strdup(_("No text has been committed."));
    char* author = dup_string(latest->author);
    char* proposed = format_local_time(latest->time);
    const ClauseRevisionDecision* settling = find_settling_decision(latest);
    char* text;
    if (!settling) {
        text = g_strdup_printf(_("Proposed by %s on %s; not decided yet."), author, proposed);
    } else {
        char* decider = dup_string(settling->author);
        char* decided = format_local_time(settling->time);
        // A settling decision with a status other than DECISION_AGREE is worded as a disagreement.
        if (settling->status == DECISION_AGREE)
            text = g_strdup_printf(_("Proposed by %s on %s; agreed by %s on %s."), author, proposed, decider, decided);
        else
            text = g_strdup_printf(_("Proposed by %s on %s; disagreed by %s on %s."), author, proposed, decider,
                                   decided);
        g_free(decider);
        g_free(decided);
    }
    g_free(author);
    g_free(proposed);
    return text;
}

// Builds the blocks in reading order. The title must come first, since write_pdf takes block 0 for
// the PDF's title, and the fingerprint must directly follow its label, since the Markdown joins
// the two on one line. Both failing returns come before blocks is allocated.
static bool make_document(const Procedure* procedure, String own_jid, Document* document)
{
    // A SHA-256 in hex is 64 digits, plus the terminating zero.
    char hex[65];
    if (!compute_agreement_fingerprint(procedure, hex)) return false;
    char reading[80];
    format_fingerprint_for_reading(hex, reading);
    // Asks for at least one element: g_try_malloc returns null for zero bytes, and a procedure
    // without clauses would then look like a failed allocation.
    u32* order = (u32*)g_try_malloc((procedure->clauses_count ? procedure->clauses_count : 1) * sizeof(u32));
    if (!order) return false;
    sort_clauses_for_showing(procedure, order);

    AgreementSummary summary = summarize_agreement(procedure, own_jid);
    // This one flag drives the banner in both files and the wording of the fingerprint's label.
    document->draft = !summary.agreed_by_both;
    document->blocks = g_array_new(FALSE, FALSE, sizeof(Block));
    add_block(document, BLOCK_TITLE, dup_normalized(procedure->title));
    char* initiator = dup_string(procedure->initiator);
    char* contractor = dup_string(procedure->contractor);
    add_block(document, BLOCK_LINE, g_strdup_printf(_("Initiator: %s"), initiator));
    add_block(document, BLOCK_LINE, g_strdup_printf(_("Contractor: %s"), contractor));
    g_free(initiator);
    g_free(contractor);
    if (summary.agreed_by_both) add_block(document, BLOCK_LINE, g_strdup(_("Agreed by both")));
    for (u32 n = 0; n < procedure->clauses_count; n++) {
        // The number shown is the place in the sorted order, not in the clauses array: with order
        // {2, 0, 1}, "Clause 1" is clauses[2].
        const Clause* clause = procedure->clauses[order[n]];
        const ClauseRevision* latest = find_latest_committed_revision(clause);
        add_block(document, BLOCK_HEADING, g_strdup_printf(_("Clause %u"), n + 1));
        // Without a committed revision the clause keeps its heading and number, followed only by
        // the note saying so.
        if (latest) add_block(document, BLOCK_TEXT, dup_normalized(latest->text));
        add_block(document, BLOCK_NOTE, describe_clause(latest));
    }
    add_block(document, BLOCK_LABEL,
              g_strdup(document->draft ? _("Draft fingerprint (SHA-256):") : _("Fingerprint (SHA-256):")));
    add_block(document, BLOCK_FINGERPRINT, g_strdup(reading));
    g_free(order);
    return true;
}

// The array does not own the strings inside its blocks, so they are freed first. Does nothing when
// make_document stopped before creating the array.
static void free_document(Document* document)
{
    if (!document->blocks) return;
    for (u32 i = 0; i < document->blocks->len; i++) g_free(g_array_index(document->blocks, Block, i).text);
    g_array_free(document->blocks, TRUE);
    document->blocks = nullptr;
}

// ---- Markdown ------------------------------------------------------------------------------------

// Inline text (the title, a line) that reads as written: Markdown's and HTML's active characters
// are escaped (and those that start a block, at the start), line breaks become spaces, so that a
// title cannot make a list, a link or markup.
static void append_inline(GString* out, const char* text)
{
    for (const char* p = text; *p; p++) {
        char c = *p;
        if (c == '\n') {
            g_string_append_c(out, ' ');
            continue;
        }
        bool starts = p == text;
        // The loop has ended before c could be zero, which strchr would find in either set. At the
        // start "#1 a*b" becomes "\#1 a\*b", while a later '#' is left alone.
        if (strchr("\\`*_[]<>|~&", c) || (starts && strchr("#+-!=", c))) g_string_append_c(out, '\\');
        g_string_append_c(out, c);
    }
}

// A clause text, exactly, in a fenced block longer than any run of backticks it holds, so that
// nothing in it is read as Markdown or HTML.
static void append_fenced(GString* out, const char* text)
{
    u32 longest = 0;
    u32 run = 0;
    for (const char* p = text; *p; p++) {
        run = *p == '`' ? run + 1 : 0;
        if (run > longest) longest = run;
    }
    // A fence is closed only by a run at least as long as its opening, so one backtick more than
    // the longest run is enough: a text holding "```" gets a fence of 4. Markdown's minimum of 3
    // serves shorter runs.
    u32 fence = longest >= 3 ? longest + 1 : 3;
    for (u32 i = 0; i < fence; i++) g_string_append_c(out, '`');
    g_string_append_c(out, '\n');
    g_string_append(out, text);
    // The closing fence has to start a line of its own. An empty text already stands after the
    // opening fence's line break, and one that ends in a line break needs no second.
    if (*text && text[strlen(text) - 1] != '\n') g_string_append_c(out, '\n');
    for (u32 i = 0; i < fence; i++) g_string_append_c(out, '`');
    g_string_append(out, "\n\n");
}

// Turns the blocks into one string, which the caller frees. The blank line after a block ends its
// paragraph; without it Markdown would join it with the next.
static GString* make_markdown(const Document* document)
{
    GString* out = g_string_new(nullptr);
    if (document->draft) g_string_append_printf(out, "**%s**\n\n", _("Draft: not agreed"));
    for (u32 i = 0; i < document->blocks->len; i++) {
        const Block* block = &g_array_index(document->blocks, Block, i);
        switch (block->kind) {
        case BLOCK_TITLE:
            g_string_append(out, "# ");
            append_inline(out, block->text);
            g_string_append(out, "\n\n");
            break;
        case BLOCK_HEADING:
            g_string_append(out, "## ");
            append_inline(out, block->text);
            g_string_append(out, "\n\n");
            break;
        case BLOCK_TEXT: append_fenced(out, block->text); break;
        case BLOCK_LINE:
            append_inline(out, block->text);
            // Two spaces: a line break, the parties on lines of their own.
            g_string_append(out, i + 1 < document->blocks->len &&
                                         g_array_index(document->blocks, Block, i + 1).kind == BLOCK_LINE
                                     ? "  \n"
                                     : "\n\n");
            break;
        // Ends in a space instead of a blank line, so the fingerprint block that follows continues
        // the same line.
        case BLOCK_LABEL:
            append_inline(out, block->text);
            g_string_append_c(out, ' ');
            break;
        case BLOCK_NOTE:
        case BLOCK_FINGERPRINT:
            append_inline(out, block->text);
            g_string_append(out, "\n\n");
            break;
        }
    }
    return out;
}

// ---- PDF -----------------------------------------------------------------------------------------

static const double PAGE_WIDTH = 595.28;   // A4 in points
static const double PAGE_HEIGHT = 841.89;
static const double MARGIN = 56.7;         // 2 cm

// The drawing state that draw_block and begin_page share: y carries on from one block to the next
// and goes back to the margin with each new page.
struct Pages {
    cairo_t* cr;
    PangoContext* context;  // at 72 dpi, so that a font's points are the page's
    bool draft;
    double y;  // where the next line's top goes
    PangoFontDescription* banner_font;
};

// Prepares a page that is already current: write_pdf calls it for the first one, draw_block after
// each cairo_show_page. It must run before text is placed there, as it resets y.
static void begin_page(Pages* pages)
{
    pages->y = MARGIN;
    if (!pages->draft) return;
    PangoLayout* layout = pango_layout_new(pages->context);
    pango_layout_set_font_description(layout, pages->banner_font);
    pango_layout_set_text(layout, _("Draft: not agreed"), -1);
    // A page can begin in the middle of a block, so the block's colour has to come back after the
    // red banner.
    cairo_save(pages->cr);
    cairo_set_source_rgb(pages->cr, 0.75, 0.1, 0.1);
    // The banner sits inside the top margin, 28 points above the text area, so y need not move and
    // draft pages break where others do.
    cairo_move_to(pages->cr, MARGIN, MARGIN - 28);
    pango_cairo_show_layout(pages->cr, layout);
    cairo_restore(pages->cr);
    g_object_unref(layout);
}

// Lays the text out at the page's width and draws it line by line, starting a page whenever the
// next line would pass the bottom margin: a long clause flows across pages. keep_lines: the room,
// in lines, the block wants below it on the same page (a heading stays with its text).
static void draw_block(Pages* pages, const char* text, const char* font, double space_before, u32 keep_lines)
{
    PangoLayout* layout = pango_layout_new(pages->context);
    PangoFontDescription* description = pango_font_description_from_string(font);
    pango_layout_set_font_description(layout, description);
    pango_font_description_free(description);
    // Pango measures in units of 1/PANGO_SCALE point; the text is 595.28 - 2 * 56.7 = 481.88
    // points wide.
    pango_layout_set_width(layout, (int)((PAGE_WIDTH - 2 * MARGIN) * PANGO_SCALE));
    // Breaks between words, but inside a word too long for a line, so that it does not run past
    // the right margin.
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    // Pango stops at the first byte that is not UTF-8; such a byte is drawn as U+FFFD instead.
    char* valid = g_utf8_make_valid(text, -1);
    pango_layout_set_text(layout, valid, -1);
    g_free(valid);

    double bottom = PAGE_HEIGHT - MARGIN;
    // The gap is left out at the top of a page, where there is nothing above to separate from.
    if (pages->y > MARGIN) pages->y += space_before;
    PangoLayoutIter* iter = pango_layout_get_iter(layout);
    bool first = true;
    // A layout has at least one line even for an empty text, so the body can run before the first
    // check.
    do {
        PangoRectangle logical;
        pango_layout_iter_get_line_extents(iter, nullptr, &logical);
        double height = (double)logical.height / PANGO_SCALE;
        // Pango gives the baseline from the top of the layout. Less the line's own top it becomes
        // an offset within the line, which stays right after a page break: a line at 40 with its
        // baseline at 51 gives 11.
        double baseline = (double)(pango_layout_iter_get_baseline(iter) - logical.y) / PANGO_SCALE;
        // Only the first line asks for the extra room. With a line height of 20 and keep_lines 2
        // it wants 60 points: at y 740 that reaches 800, past the bottom at 785.19, so the block
        // moves to the next page.
        double wanted = first ? height * (1 + keep_lines) : height;
        // The second condition keeps a line that is too tall even for a fresh page from leaving an
        // empty page before it.
        if (pages->y + wanted > bottom && pages->y > MARGIN) {
            cairo_show_page(pages->cr);
            begin_page(pages);
        }
        first = false;
        // pango_cairo_show_layout_line draws from the baseline at the current point, not from the
        // line's top.
        cairo_move_to(pages->cr, MARGIN + (double)logical.x / PANGO_SCALE, pages->y + baseline);
        pango_cairo_show_layout_line(pages->cr, pango_layout_iter_get_line_readonly(iter));
        pages->y += height;
    } while (pango_layout_iter_next_line(iter));
    pango_layout_iter_free(iter);
    g_object_unref(layout);
}

// Carries the errno past cairo, whose callback can return only a status of its own.
struct StreamFile {
    int fd;
    int error;  // errno of the first failed write
};

static cairo_status_t write_to_stream(void* closure, const unsigned char* data, unsigned int length)
{
    StreamFile* file = (StreamFile*)closure;
    // write may take fewer bytes than asked, so the rest is offered again until nothing is left.
    while (length > 0) {
        ssize_t n = write(file->fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Keeps the first failure's errno should cairo call again. A write that takes no bytes
            // sets no errno and is reported as a full disk.
            if (!file->error) file->error = n < 0 ? errno : ENOSPC;
            return CAIRO_STATUS_WRITE_ERROR;
        }
        data += n;
        length -= (unsigned int)n;
    }
    return CAIRO_STATUS_SUCCESS;
}

// Draws the document into fd. 0, or the errno of the failure.
static int write_pdf(const Document* document, int fd)
{
    StreamFile file = {fd, 0};
    cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(write_to_stream, &file, PAGE_WIDTH, PAGE_HEIGHT);
    const Block* title = &g_array_index(document->blocks, Block, 0);
    // Titles are not checked for UTF-8 before this point, and the metadata has to be UTF-8.
    char* valid_title = g_utf8_make_valid(title->text, -1);
    cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_TITLE, valid_title);
    g_free(valid_title);
    cairo_t* cr = cairo_create(surface);
    PangoContext* context = pango_cairo_create_context(cr);
    pango_cairo_context_set_resolution(context, 72);
    Pages pages = {cr, context, document->draft, MARGIN, pango_font_description_from_string("Sans Bold 12")};
    begin_page(&pages);
    for (u32 i = 0; i < document->blocks->len; i++) {
        const Block* block = &g_array_index(document->blocks, Block, i);
        // Set for each block, because a note leaves the colour grey.
        cairo_set_source_rgb(cr, 0, 0, 0);
        switch (block->kind) {
        case BLOCK_TITLE: draw_block(&pages, block->text, "Sans Bold 18", 0, 1); break;
        case BLOCK_LINE: draw_block(&pages, block->text, "Sans 11", 4, 0); break;
        // Wants room for two more lines, so that a heading does not end a page without its text.
        case BLOCK_HEADING: draw_block(&pages, block->text, "Sans Bold 13", 18, 2); break;
        case BLOCK_TEXT: draw_block(&pages, block->text, "Serif 11", 6, 0); break;
        case BLOCK_NOTE:
            cairo_set_source_rgb(cr, 0.3, 0.3, 0.3);
            draw_block(&pages, block->text, "Sans Italic 9", 6, 0);
            break;
        // Keeps a line free below, so that the label and the fingerprint's first line share a
        // page.
        case BLOCK_LABEL: draw_block(&pages, block->text, "Sans Bold 10", 24, 1); break;
        case BLOCK_FINGERPRINT: draw_block(&pages, block->text, "Monospace 9", 2, 0); break;
        }
    }
    pango_font_description_free(pages.banner_font);
    g_object_unref(context);
    cairo_destroy(cr);
    // Finishing pushes the rest of the PDF through write_to_stream. It must therefore come before
    // the status and file.error are read, and while file and its descriptor are still open.
    cairo_surface_finish(surface);
    cairo_status_t status = cairo_surface_status(surface);
    cairo_surface_destroy(surface);
    // The errno of a failed write says more than cairo's general write error, so it goes first; a
    // failure inside cairo itself becomes EIO.
    if (file.error) return file.error;
    return status == CAIRO_STATUS_SUCCESS ? 0 : EIO;
}

// ---- Files ---------------------------------------------------------------------------------------

static int write_all(int fd, const char* data, u64 size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : ENOSPC;
        data += n;
        size -= (u64)n;
    }
    return 0;
}

// A file under a temporary name beside its target, renamed into place only when complete.
struct PendingFile {
    const char* target;
    char* temporary;  // g_free; null once renamed or removed
    int fd;
};

// Creates the temporary file in the target's own folder, so that the later rename stays within one
// file system. For "out/a.pdf" the pattern is "out/.a.pdf.XXXXXX", whose X's g_mkstemp_full
// replaces in place.
static int open_pending(PendingFile* file, const char* target)
{
    file->target = target;
    char* folder = g_path_get_dirname(target);
    char* name = g_path_get_basename(target);
    char* pattern = g_strdup_printf(".%s.XXXXXX", name);
    file->temporary = g_build_filename(folder, pattern, nullptr);
    g_free(folder);
    g_free(name);
    g_free(pattern);
    // 0666 is narrowed by the umask, giving the export the permissions of an ordinary new file
    // instead of the private ones of mkstemp.
    file->fd = g_mkstemp_full(file->temporary, O_RDWR | O_CLOEXEC, 0666);
    if (file->fd >= 0) return 0;
    // Saved before the cleanup, which could change errno. The name is then cleared, so that
    // remove_pending does not unlink a file that was not created here.
    int error = errno;
    g_clear_pointer(&file->temporary, g_free);
    return error ? error : EIO;
}

// Syncs and closes the file. 0, or the errno.
static int close_pending(PendingFile* file)
{
    if (file->fd < 0) return 0;
    int error = fsync(file->fd) == 0 ? 0 : errno;
    // An fsync error takes precedence over one from close. The descriptor is given up even when
    // close fails, so remove_pending will not close it a second time.
    if (close(file->fd) != 0 && !error) error = errno;
    file->fd = -1;
    return error;
}

// Fits whatever state the file was left in: not opened, still open, closed, or already renamed,
// when both fields are cleared and nothing happens.
static void remove_pending(PendingFile* file)
{
    if (file->fd >= 0) close(file->fd);
    file->fd = -1;
    if (file->temporary) g_unlink(file->temporary);
    g_clear_pointer(&file->temporary, g_free);
}

static ExportResult fail_on(const char* path, int error)
{
    // A path need not be UTF-8, but the message must be, so a displayable form of the name goes
    // into it.
    char* shown = g_filename_display_name(path);
    ExportResult result = {false, g_strdup_printf(_("The agreement could not be exported to %s: %s."), shown,
                                                   g_strerror(error))};
    g_free(shown);
    return result;
}

ExportResult export_agreement(const Procedure* procedure, String own_jid, const char* markdown_path,
                              const char* pdf_path)
{
    Document document = {};
    if (!make_document(procedure, own_jid, &document)) {
        free_document(&document);
        return ExportResult{false, g_strdup(_("The agreement could not be exported: out of memory."))};
    }
    GString* markdown = make_markdown(&document);
    // The descriptors start at -1 and the names at null, so the cleanup can take both entries even
    // if the PDF was not reached.
    PendingFile files[2] = {{markdown_path, nullptr, -1}, {pdf_path, nullptr, -1}};
    ExportResult result = {true, nullptr};
    int error = open_pending(&files[0], markdown_path);
    if (!error) error = write_all(files[0].fd, markdown->str, markdown->len);
    // Synced and closed before the renames, so errors that surface only then still stop the export
    // while the targets are untouched.
    if (!error) error = close_pending(&files[0]);
    if (error) result = fail_on(markdown_path, error);
    if (result.ok) {
        error = open_pending(&files[1], pdf_path);
        if (!error) error = write_pdf(&document, files[1].fd);
        if (!error) error = close_pending(&files[1]);
        if (error) result = fail_on(pdf_path, error);
    }
    // Renaming begins only once both files are complete: a PDF that fails to draw leaves an
    // earlier Markdown export as it was.
    for (u32 i = 0; i < 2 && result.ok; i++) {
        if (g_rename(files[i].temporary, files[i].target) != 0) {
            result = fail_on(files[i].target, errno);
            break;
        }
        // The temporary name no longer exists after the rename; clearing it tells remove_pending
        // that nothing is left to unlink.
        g_clear_pointer(&files[i].temporary, g_free);
    }
    // Runs on success and failure alike, removing whatever was not renamed.
    for (u32 i = 0; i < 2; i++) remove_pending(&files[i]);
    g_string_free(markdown, TRUE);
    free_document(&document);
    return result;
}
