// Where a clause and a procedure stand, from the stored rows only; the agreement's canonical form
// and its SHA-256 fingerprint.
#include "model/agreement.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <stdlib.h>
#include <string.h>

// ---- States --------------------------------------------------------------------------------------

static s32 compare_bytes(String a, String b)
{
    // Bytes compare as unsigned values over the shared length, and a text that is the start of
    // another sorts before it: "ab" comes before "abc". With n at 0 memcmp is skipped, as an empty
    // String may hold a null pointer.
    u64 n = a.size < b.size ? a.size : b.size;
    int c = n ? memcmp(a.data, b.data, n) : 0;
    if (c != 0) return c < 0 ? -1 : 1;
    if (a.size != b.size) return a.size < b.size ? -1 : 1;
    return 0;
}

// Whether revision a (at index ai) comes after revision b (at bi): by time, then author, so that both
// windows pick the same one whatever order the rows arrived in, then by stored order.
static bool is_later_revision(const ClauseRevision* a, u32 ai, const ClauseRevision* b, u32 bi)
{
    if (a->time != b->time) return a->time > b->time;
    s32 by_author = compare_bytes(a->author, b->author);
    if (by_author != 0) return by_author > 0;
    // The index settles what is left, so two different revisions never tie and exactly one
    // committed revision of a clause is the latest.
    return ai > bi;
}

// Accepts null, so callers may pass an empty slot of the revisions array.
static bool is_committed(const ClauseRevision* revision)
{
    return revision && revision->status == REVISION_COMMITTED;
}

static s32 find_latest_committed_index(const Clause* clause)
{
    // -1 stands for no committed revision yet; the test for it below also keeps it from being used
    // as an index.
    s32 latest = -1;
    for (u32 i = 0; i < clause->revisions_count; i++) {
        const ClauseRevision* revision = clause->revisions[i];
        if (!is_committed(revision)) continue;
        if (latest < 0 || is_later_revision(revision, i, clause->revisions[latest], (u32)latest)) latest = (s32)i;
    }
    return latest;
}

const ClauseRevision* find_latest_committed_revision(const Clause* clause)
{
    s32 latest = find_latest_committed_index(clause);
    return latest < 0 ? nullptr : clause->revisions[latest];
}

// The decision that counts for a revision, or null while nobody but its author has agreed or
// disagreed. The author's own decisions are skipped, so nobody settles their own text. The latest
// one wins: a disagreement at time 10 followed by an agreement at time 20 gives the agreement.
const ClauseRevisionDecision* find_settling_decision(const ClauseRevision* revision)
{
    const ClauseRevisionDecision* settling = nullptr;
    for (u32 i = 0; i < revision->decisions_count; i++) {
        const ClauseRevisionDecision* decision = revision->decisions[i];
        if (!decision || decision->author == revision->author) continue;
        if (decision->status != DECISION_AGREE && decision->status != DECISION_DISAGREE) continue;
        // With equal times the one stored later wins, because of the >=.
        if (!settling || decision->time >= settling->time) settling = decision;
    }
    return settling;
}

// What a committed revision reached, seen by own_jid.
static ClauseState get_reached_state(const ClauseRevision* revision, String own_jid)
{
    const ClauseRevisionDecision* settling = find_settling_decision(revision);
    if (settling) return settling->status == DECISION_AGREE ? CLAUSE_STATE_AGREED : CLAUSE_STATE_DISAGREED;
    // Without a settling decision the revision waits for the other side: its author sees WAITING,
    // and anyone else sees TO_DECIDE.
    return revision->author == own_jid ? CLAUSE_STATE_WAITING : CLAUSE_STATE_TO_DECIDE;
}

// Ignores an unsent draft, so a clause being rewritten still reports what its last committed
// revision reached. The summary relies on this.
ClauseState get_committed_clause_state(const Clause* clause, String own_jid)
{
    const ClauseRevision* latest = find_latest_committed_revision(clause);
    if (!latest) return CLAUSE_STATE_EMPTY;
    return get_reached_state(latest, own_jid);
}

ClauseState get_clause_state(const Clause* clause, String own_jid)
{
    // A draft hides the committed state, even an agreed one.
    if (clause->draft) return CLAUSE_STATE_DRAFT;
    return get_committed_clause_state(clause, own_jid);
}

// Judges one revision by its own decisions, whether or not a later one replaced it. An index past
// the end gives EMPTY, and a revision that isn't committed gives DRAFT and is never superseded. Of
// three committed at times 10, 20 and 30, the first two are superseded.
RevisionState get_revision_state(const Clause* clause, u32 revision_index, String own_jid)
{
    if (revision_index >= clause->revisions_count) return RevisionState{CLAUSE_STATE_EMPTY, false};
    const ClauseRevision* revision = clause->revisions[revision_index];
    if (!is_committed(revision)) return RevisionState{CLAUSE_STATE_DRAFT, false};
    bool superseded = false;
    for (u32 i = 0; i < clause->revisions_count && !superseded; i++) {
        const ClauseRevision* other = clause->revisions[i];
        if (i != revision_index && is_committed(other) && is_later_revision(other, i, revision, revision_index))
            superseded = true;
    }
    return RevisionState{get_reached_state(revision, own_jid), superseded};
}

AgreementSummary summarize_agreement(const Procedure* procedure, String own_jid)
{
    AgreementSummary summary = {};
    summary.clauses = procedure->clauses_count;
    for (u32 i = 0; i < procedure->clauses_count; i++) {
        const Clause* clause = procedure->clauses[i];
        // Drafts are counted besides the committed state, so a clause can add to both. The other
        // five counts add up to the number of clauses.
        if (clause->draft) summary.drafts++;
        switch (get_committed_clause_state(clause, own_jid)) {
        case CLAUSE_STATE_AGREED: summary.agreed++; break;
        case CLAUSE_STATE_DISAGREED: summary.disagreed++; break;
        case CLAUSE_STATE_WAITING: summary.waiting++; break;
        case CLAUSE_STATE_TO_DECIDE: summary.to_decide++; break;
        default: summary.empty++; break;
        }
    }
    // A procedure without clauses is not agreed, though 0 equals 0. own_jid has no part in this:
    // it only divides the unsettled clauses between waiting and to_decide.
    summary.agreed_by_both = summary.clauses > 0 && summary.agreed == summary.clauses;
    return summary;
}

bool clause_needs_you(const Clause* clause, String own_jid)
{
    if (clause->draft) return true;
    const ClauseRevision* latest = find_latest_committed_revision(clause);
    if (!latest) return false;
    ClauseState state = get_reached_state(latest, own_jid);
    if (state == CLAUSE_STATE_TO_DECIDE) return true;
    // After a disagreement the next move is the author's, who has to propose another text; the one
    // who disagreed has nothing to do.
    return state == CLAUSE_STATE_DISAGREED && latest->author == own_jid;
}

// ---- Shown order ---------------------------------------------------------------------------------

static int compare_shown(const void* pa, const void* pb, void* context)
{
    const Procedure* procedure = (const Procedure*)context;
    u32 ia = *(const u32*)pa;
    u32 ib = *(const u32*)pb;
    const Clause* a = procedure->clauses[ia];
    const Clause* b = procedure->clauses[ib];
    if (a->position != b->position) return a->position < b->position ? -1 : 1;
    if (a->time != b->time) return a->time < b->time ? -1 : 1;
    s32 by_initiator = compare_bytes(a->initiator, b->initiator);
    if (by_initiator != 0) return by_initiator;
    if (a->db_id != b->db_id) return a->db_id < b->db_id ? -1 : 1;
    // The index is the last resort because qsort_r need not keep equal elements in their stored
    // order; with it the result is the same on every run.
    return ia < ib ? -1 : (ia > ib ? 1 : 0);
}

// The caller supplies room for clauses_count entries. They are filled with indexes into
// procedure->clauses and sorted, while the clauses themselves stay where they are.
void sort_clauses_for_showing(const Procedure* procedure, u32* order)
{
    for (u32 i = 0; i < procedure->clauses_count; i++) order[i] = i;
    qsort_r(order, procedure->clauses_count, sizeof(u32), compare_shown, (void*)procedure);
}

// Both after and the result are indexes into procedure->clauses, not places in the shown order.
// The search begins behind after, wraps round and looks at after itself last, so it can return the
// same clause. A negative or too large after starts at the top, and -1 means that no clause needs
// you.
s32 find_next_clause_needing_you(const Procedure* procedure, String own_jid, s32 after)
{
    u32 count = procedure->clauses_count;
    if (count == 0) return -1;
    u32* order = (u32*)malloc(count * sizeof(u32));
    if (!order) {
        // Without memory for the order, the stored order still finds a clause.
        for (u32 i = 0; i < count; i++)
            if (clause_needs_you(procedure->clauses[i], own_jid)) return (s32)i;
        return -1;
    }
    sort_clauses_for_showing(procedure, order);
    u32 start = 0;  // the place in the order to look at first
    if (after >= 0 && (u32)after < count) {
        for (u32 p = 0; p < count; p++) {
            if (order[p] == (u32)after) {
                start = p + 1;
                break;
            }
        }
    }
    s32 found = -1;
    for (u32 n = 0; n < count && found < 0; n++) {
        // With the order {2, 0, 1} and after 0, start is 2 and the clauses are tried as 1, 2, 0.
        // The remainder also handles a start equal to count, when after was the last one shown.
        u32 index = order[(start + n) % count];
        if (clause_needs_you(procedure->clauses[index], own_jid)) found = (s32)index;
    }
    free(order);
    return found;
}

// ---- The canonical form --------------------------------------------------------------------------

// Writes into a buffer while it has room and counts every byte, so that the size of the whole form
// is known even when it does not fit.
struct FormWriter {
    // May be null when size is 0, for a pass that only measures.
    char* data;
    u64 size;
    // Bytes of the form so far, including those that found no room, so it can exceed size.
    u64 at;
};

static void write_bytes(FormWriter* w, const char* bytes, u64 n)
{
    // A piece is copied whole or not at all. The first that doesn't fit moves at past size, which
    // stops all later copies, so the buffer holds an unbroken start of the form. Subtracting
    // instead of adding at and n keeps the test from overflowing.
    if (n && w->at <= w->size && n <= w->size - w->at) memcpy(w->data + w->at, bytes, n);
    w->at += n;
}

static void write_cstr(FormWriter* w, const char* text)
{
    write_bytes(w, text, strlen(text));
}

static void write_u64(FormWriter* w, u64 value)
{
    char digits[24];
    u32 n = 0;
    // Digits come out lowest first, 305 as 5, 0, 3, and are turned round below. The loop runs at
    // least once so that 0 is written as "0"; the largest u64 has 20 digits, which fit in 24.
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value);
    char text[24];
    for (u32 i = 0; i < n; i++) text[i] = digits[n - 1 - i];
    write_bytes(w, text, n);
}

// The text with CRLF and lone CR as LF.
static u64 get_normalized_size(String text)
{
    // Must count exactly what write_normalized writes, since the length goes out before the text.
    // Only the CR of a CRLF pair is left out: "a\r\nb\rc" has 6 bytes and counts 5.
    u64 size = 0;
    for (u64 i = 0; i < text.size; i++) {
        if (text.data[i] == '\r' && i + 1 < text.size && text.data[i + 1] == '\n') continue;
        size++;
    }
    return size;
}

static void write_normalized(FormWriter* w, String text)
{
    u64 run = 0;  // bytes copied as they are, since the last CR
    for (u64 i = 0; i < text.size; i++) {
        if (text.data[i] != '\r') continue;
        // For "a\r\nb\rc" the pieces are "a", then "\nb" and "\n" at the lone CR, and "c" after
        // the loop.
        write_bytes(w, text.data + run, i - run);
        if (i + 1 < text.size && text.data[i + 1] == '\n') {
            run = i + 1;  // the LF of the pair is copied with the next run
        } else {
            write_bytes(w, "\n", 1);
            run = i + 1;
        }
    }
    write_bytes(w, text.data + run, text.size - run);
}

// "NAME LENGTH\nBYTES\n"
static void write_text_field(FormWriter* w, const char* name, String text)
{
    write_cstr(w, name);
    write_cstr(w, " ");
    // The length in front makes the form unambiguous: a text holding line breaks or a line such as
    // "end" can't be taken for the form's own lines.
    write_u64(w, get_normalized_size(text));
    write_cstr(w, "\n");
    write_normalized(w, text);
    write_cstr(w, "\n");
}

// A JID with ASCII letters in lower case: both windows may hold one typed with another case.
static void write_jid_field(FormWriter* w, const char* name, String jid)
{
    write_cstr(w, name);
    write_cstr(w, " ");
    // Changing the case of ASCII letters keeps the byte count, so the size can be written first.
    // Other bytes pass unchanged.
    write_u64(w, jid.size);
    write_cstr(w, "\n");
    for (u64 i = 0; i < jid.size; i++) {
        char c = jid.data[i];
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
        write_bytes(w, &c, 1);
    }
    write_cstr(w, "\n");
}

// Returns false only when memory for the order runs out; a lack of room shows in w->at instead.
// Draft texts, times and earlier revisions are not written, though times do affect the order of
// the clauses and which revision is the latest.
static bool write_form(const Procedure* procedure, FormWriter* w)
{
    u32 count = procedure->clauses_count;
    // At least one element is asked for, because malloc(0) may return null and would look like a
    // failure.
    u32* order = (u32*)malloc((count ? count : 1) * sizeof(u32));
    if (!order) return false;
    sort_clauses_for_showing(procedure, order);
    AgreementSummary summary = summarize_agreement(procedure, STRING_LITERAL(""));
    write_cstr(w, "tessel-agreement 1\n");
    // "draft" here means that some clause is not agreed or that there are none; it says nothing
    // about unsent drafts.
    write_cstr(w, summary.agreed_by_both ? "agreed\n" : "draft\n");
    write_text_field(w, "title", procedure->title);
    write_jid_field(w, "initiator", procedure->initiator);
    write_jid_field(w, "contractor", procedure->contractor);
    write_cstr(w, "clauses ");
    write_u64(w, count);
    write_cstr(w, "\n");
    for (u32 n = 0; n < count; n++) {
        const Clause* clause = procedure->clauses[order[n]];
        const ClauseRevision* latest = find_latest_committed_revision(clause);
        // A clause with no committed revision keeps its place and number, with the state "none"
        // and an empty text.
        const char* state = "none";
        if (latest) {
            const ClauseRevisionDecision* settling = find_settling_decision(latest);
            state = !settling ? "open" : (settling->status == DECISION_AGREE ? "agreed" : "disagreed");
        }
        write_cstr(w, "clause ");
        write_u64(w, n + 1);
        write_cstr(w, " ");
        write_cstr(w, state);
        write_cstr(w, "\n");
        write_text_field(w, "text", latest ? latest->text : STRING_LITERAL(""));
    }
    write_cstr(w, "end\n");
    free(order);
    return true;
}

// On false, *written tells why: above out->size it is the room the whole form needs, and otherwise
// memory ran out. The form has no terminating zero.
bool write_agreement_canonical_form(const Procedure* procedure, Buffer* out, u64* written)
{
    FormWriter w = {out->data, out->size, 0};
    bool made = write_form(procedure, &w);
    *written = w.at;
    return made && w.at <= out->size;
}

// The form is written twice, first to measure and then into a block of that size, so the procedure
// must not change in between. On failure hex is an empty string.
bool compute_agreement_fingerprint(const Procedure* procedure, char hex[65])
{
    hex[0] = 0;
    FormWriter sizer = {nullptr, 0, 0};
    if (!write_form(procedure, &sizer)) return false;
    char* form = (char*)malloc(sizer.at ? sizer.at : 1);
    if (!form) return false;
    FormWriter w = {form, sizer.at, 0};
    bool made = write_form(procedure, &w);
    u8 digest[32];
    made = made && gnutls_hash_fast(GNUTLS_DIG_SHA256, form, w.at, digest) == 0;
    free(form);
    if (!made) return false;
    static const char DIGITS[] = "0123456789abcdef";
    for (u32 i = 0; i < 32; i++) {
        // Each byte gives two digits, the high half first: 167 is 10 * 16 + 7 and becomes "a7".
        hex[2 * i] = DIGITS[digest[i] >> 4];
        hex[2 * i + 1] = DIGITS[digest[i] & 15];
    }
    hex[64] = 0;
    return true;
}

// Capital letters in groups of four: "3fa8c0" becomes "3FA8 C0". A full fingerprint takes 64
// digits, 15 spaces and the terminator, exactly the 80 bytes of out. The empty string of a failed
// fingerprint gives an empty string.
void format_fingerprint_for_reading(const char hex[65], char out[80])
{
    u32 at = 0;
    for (u32 i = 0; i < 64 && hex[i]; i++) {
        if (i > 0 && i % 4 == 0) out[at++] = ' ';
        char c = hex[i];
        if (c >= 'a' && c <= 'f') c = (char)(c - 'a' + 'A');
        out[at++] = c;
    }
    out[at] = 0;
}
