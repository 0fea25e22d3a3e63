// The XML reader's first pass: every byte checked, tokens and resolved copies into caller memory.
#include "xml/xml_scan.h"

#include <stdint.h>
#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The scanner's steps run once per tag or name: inlined into the one loop, as a call each costs more
// than most of them do.
#define ALWAYS_INLINE inline __attribute__((always_inline))

// ---- Characters ---------------------------------------------------------------------------------

enum : u8 {
    CHAR_NAME_START = 1,  // ASCII letters and '_' (the colon is read apart, for namespaces)
    CHAR_NAME = 2,        // name starts, digits, '-' and '.'
    CHAR_SPACE = 4,       // space, tab, CR, LF
    CHAR_TEXT = 8,        // plain in character data: not '<', '&', ']', a control or non-ASCII
    CHAR_VALUE = 16,      // plain in an attribute value, but for its quote: not '<', '&', a control
                          // (tab, CR and LF become spaces) or non-ASCII
};

struct CharClasses {
    u8 of[256];
    constexpr CharClasses() : of()
    {
        for (int c = 0; c < 128; c++) {
            bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            bool start = letter || c == '_';
            bool name = start || (c >= '0' && c <= '9') || c == '-' || c == '.';
            bool space = c == ' ' || c == '\t' || c == '\r' || c == '\n';
            bool text = c >= 0x20 && c != '<' && c != '&' && c != ']';
            bool value = c >= 0x20 && c != '<' && c != '&';
            of[c] = (u8)((start ? CHAR_NAME_START : 0) | (name ? CHAR_NAME : 0) | (space ? CHAR_SPACE : 0) |
                         (text ? CHAR_TEXT : 0) | (value ? CHAR_VALUE : 0));
        }
    }
};

static constexpr CharClasses CHAR_CLASSES;

static inline bool has_class(char c, u8 classes)
{
    return CHAR_CLASSES.of[(u8)c] & classes;
}

// XML 1.0 fifth edition, NameStartChar and NameChar beyond ASCII.
static bool is_name_start_code_point(u32 c)
{
    return (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
           (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) ||
           (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
           (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

static bool is_name_code_point(u32 c)
{
    return is_name_start_code_point(c) || c == 0xB7 || (c >= 0x300 && c <= 0x36F) ||
           (c >= 0x203F && c <= 0x2040);
}

// Char: #x9 | #xA | #xD | [#x20-#xD7FF] | [#xE000-#xFFFD] | [#x10000-#x10FFFF]
static bool is_xml_char(u32 c)
{
    if (c < 0x20) return c == 0x9 || c == 0xA || c == 0xD;
    return c <= 0xD7FF || (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// The length of the UTF-8 sequence at p (its lead byte 0x80 or above) with its code point in *c, or 0
// when it is not UTF-8: a stray continuation byte, an overlong form, an encoded surrogate, a code
// point past U+10FFFF, or a sequence cut short by the end.
static inline u32 decode_utf8(const char* at, const char* end, u32* c)
{
    const u8* p = (const u8*)at;
    u64 left = (u64)(end - at);
    u32 b0 = p[0];
    if (b0 < 0xC2) return 0;
    if (b0 < 0xE0) {
        if (left < 2 || (p[1] & 0xC0) != 0x80) return 0;
        *c = ((b0 & 0x1F) << 6) | (p[1] & 0x3F);
        return 2;
    }
    if (b0 < 0xF0) {
        if (left < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
        if (b0 == 0xE0 && p[1] < 0xA0) return 0;
        if (b0 == 0xED && p[1] >= 0xA0) return 0;
        *c = ((b0 & 0x0F) << 12) | ((u32)(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
        return 3;
    }
    if (b0 < 0xF5) {
        if (left < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0;
        if (b0 == 0xF0 && p[1] < 0x90) return 0;
        if (b0 == 0xF4 && p[1] >= 0x90) return 0;
        *c = ((b0 & 0x07) << 18) | ((u32)(p[1] & 0x3F) << 12) | ((u32)(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
        return 4;
    }
    return 0;
}

// Why the bytes at p are not UTF-8, for the console line.
static const char* describe_bad_utf8(const char* at, const char* end)
{
    const u8* p = (const u8*)at;
    u64 left = (u64)(end - at);
    u32 b0 = p[0];
    if (b0 < 0xC0) return "invalid UTF-8: a continuation byte without a lead byte";
    if (b0 < 0xC2 || b0 > 0xF4)
        return b0 < 0xC2 ? "invalid UTF-8: an overlong sequence" : "invalid UTF-8: a byte UTF-8 never uses";
    u32 length = b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    for (u32 k = 1; k < length; k++) {
        if (k >= left) return "invalid UTF-8: a sequence cut short by the end of the text";
        if ((p[k] & 0xC0) != 0x80) return "invalid UTF-8: a sequence cut short";
    }
    if ((b0 == 0xE0 && p[1] < 0xA0) || (b0 == 0xF0 && p[1] < 0x90))
        return "invalid UTF-8: an overlong sequence";
    if (b0 == 0xED) return "invalid UTF-8: an encoded surrogate";
    return "invalid UTF-8: a code point past U+10FFFF";
}

static u32 encode_utf8(u32 c, char* out)
{
    if (c < 0x80) {
        out[0] = (char)c;
        return 1;
    }
    if (c < 0x800) {
        out[0] = (char)(0xC0 | (c >> 6));
        out[1] = (char)(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = (char)(0xE0 | (c >> 12));
        out[1] = (char)(0x80 | ((c >> 6) & 0x3F));
        out[2] = (char)(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = (char)(0xF0 | (c >> 18));
    out[1] = (char)(0x80 | ((c >> 12) & 0x3F));
    out[2] = (char)(0x80 | ((c >> 6) & 0x3F));
    out[3] = (char)(0x80 | (c & 0x3F));
    return 4;
}

// The first byte at or after p that character data must look at (or end). Sixteen bytes at a time
// where SSE2 is there: a signed compare with 0x20 catches the controls and every non-ASCII byte.
static inline const char* skip_plain_text(const char* p, const char* end)
{
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(0x20), lt = _mm_set1_epi8('<'), amp = _mm_set1_epi8('&'),
                  bracket = _mm_set1_epi8(']');
    while (end - p >= 16) {
        __m128i v = _mm_loadu_si128((const __m128i*)p);
        __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, lt)),
                                       _mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, bracket)));
        u32 mask = (u32)_mm_movemask_epi8(special);
        if (mask) return p + __builtin_ctz(mask);
        p += 16;
    }
#endif
    while (p < end && has_class(*p, CHAR_TEXT)) p++;
    return p;
}

static inline const char* skip_plain_value(const char* p, const char* end, char quote)
{
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(0x20), lt = _mm_set1_epi8('<'), amp = _mm_set1_epi8('&'),
                  q = _mm_set1_epi8(quote);
    while (end - p >= 16) {
        __m128i v = _mm_loadu_si128((const __m128i*)p);
        __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, lt)),
                                       _mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, q)));
        u32 mask = (u32)_mm_movemask_epi8(special);
        if (mask) return p + __builtin_ctz(mask);
        p += 16;
    }
#endif
    while (p < end && has_class(*p, CHAR_VALUE) && *p != quote) p++;
    return p;
}

static inline const char* skip_space(const char* p, const char* end)
{
    while (p < end && (*p == ' ' || has_class(*p, CHAR_SPACE))) p++;
    return p;
}

static inline bool starts_with(const char* p, const char* end, const char* literal, u64 size)
{
    return (u64)(end - p) >= size && memcmp(p, literal, size) == 0;
}

#define STARTS_WITH(p, end, literal) starts_with(p, end, literal, sizeof(literal) - 1)

// ---- The scanner --------------------------------------------------------------------------------

static const char TRUNCATED[] = "the text ends inside markup";

struct Scanner {
    const char* text;
    const char* end;
    char* copy;          // the next free byte of the copies, which grow upwards
    XMLScanToken* low;   // the last token written; tokens grow downwards
    XMLScanToken* open;  // the innermost start tag still open, null at the top level
    XMLScanToken* top;   // just above token 0
    XMLScan* scan;
};

const char XML_SCAN_END_TAG_MISMATCH[] = "an end tag that does not match its start tag";

static const char* fail(Scanner* s, const char* at, XMLFault kind, const char* message)
{
    if (!s->scan->fault) {
        s->scan->fault = kind;
        s->scan->fault_offset = (u64)(at - s->text);
        s->scan->fault_message = message;
    }
    return nullptr;
}

static const char* fail(Scanner* s, const char* at, const char* message)
{
    return fail(s, at, XML_FAULT_NOT_WELL_FORMED, message);
}

static const char* fail_memory(Scanner* s, const char* at)
{
    return fail(s, at, XML_FAULT_NO_MEMORY, "the memory given is too small");
}

static inline u64 free_space(Scanner* s)
{
    return (u64)((uintptr_t)s->low - (uintptr_t)s->copy);
}

static inline XMLScanToken* push_token(Scanner* s, XMLScanKind kind, const char* at, u64 size, u32 aux,
                                       u32 flags, u32 prefix_end = 0)
{
    if (free_space(s) < sizeof(XMLScanToken)) return nullptr;
    XMLScanToken* token = --s->low;
    token->at = (u32)(at - s->text);
    token->size = (u32)size;
    token->aux = aux;
    token->info = (u32)kind | flags << 4 | prefix_end << 8;
    return token;
}

// Reads one NCName part of a name at p. Returns its end, or null after failing.
static ALWAYS_INLINE const char* scan_ncname(Scanner* s, const char* p, const char* start_message)
{
    const char* end = s->end;
    if (p == end) return fail(s, p, TRUNCATED);
    if ((u8)*p < 0x80) {
        if (!has_class(*p, CHAR_NAME_START)) return fail(s, p, start_message);
        p++;
    } else {
        u32 c = 0;
        u32 n = decode_utf8(p, end, &c);
        if (!n) return fail(s, p, describe_bad_utf8(p, end));
        if (!is_name_start_code_point(c)) return fail(s, p, start_message);
        p += n;
    }
    for (;;) {
        while (p < end && has_class(*p, CHAR_NAME)) p++;
        if (p == end || (u8)*p < 0x80) return p;
        u32 c = 0;
        u32 n = decode_utf8(p, end, &c);
        if (!n) return fail(s, p, describe_bad_utf8(p, end));
        if (!is_name_code_point(c)) return p;
        p += n;
    }
}

// Reads a name as Namespaces in XML wants it: an NCName, or two joined by one colon. *prefix_end gets
// the colon's offset + 1 (XML_SCAN_PREFIX_UNKNOWN past what a token holds), 0 without one. Returns
// the name's end, or null after failing.
static ALWAYS_INLINE const char* scan_qname(Scanner* s, const char* p, u32* prefix_end,
                                            const char* start_message)
{
    const char* start = p;
    if (p < s->end && *p == ':') return fail(s, p, "a name that begins with a colon");
    p = scan_ncname(s, p, start_message);
    if (!p) return nullptr;
    *prefix_end = 0;
    if (p < s->end && *p == ':') {
        u64 colon = (u64)(p - start) + 1;
        *prefix_end = colon < XML_SCAN_PREFIX_UNKNOWN ? (u32)colon : XML_SCAN_PREFIX_UNKNOWN;
        p++;
        if (p < s->end && *p == ':') return fail(s, p, "a name with more than one colon");
        p = scan_ncname(s, p, "a name whose part after its colon is not a name");
        if (!p) return nullptr;
        if (p < s->end && *p == ':') return fail(s, p, "a name with more than one colon");
    }
    return p;
}

// Reads the reference at p (its '&'), writes the character it stands for at out and returns the byte
// after its ';', or null after failing. Writes at most 4 bytes, never more than the reference's.
static const char* scan_reference(Scanner* s, const char* p, char* out, u32* written)
{
    const char* end = s->end;
    const char* q = p + 1;
    if (q < end && *q == '#') {
        q++;
        bool hex = q < end && *q == 'x';
        if (hex) q++;
        const char* digits = q;
        u32 value = 0;
        for (; q < end; q++) {
            u32 c = (u8)*q, digit;
            if (c >= '0' && c <= '9') {
                digit = c - '0';
            } else if (hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
                digit = (c | 0x20) - 'a' + 10;
            } else {
                break;
            }
            if (value <= 0x10FFFF) value = value * (hex ? 16 : 10) + digit;  // past it stays past it
        }
        if (q == digits || q == end || *q != ';') return fail(s, p, "a malformed character reference");
        if (!is_xml_char(value)) return fail(s, p, "a character reference to a character XML does not allow");
        *written = encode_utf8(value, out);
        return q + 1;
    }
    u64 left = (u64)(end - q);
    char c = 0;
    u64 size = 0;
    if (left >= 3 && q[2] == ';' && q[1] == 't' && (q[0] == 'l' || q[0] == 'g')) {
        c = q[0] == 'l' ? '<' : '>';
        size = 3;
    } else if (left >= 4 && memcmp(q, "amp;", 4) == 0) {
        c = '&';
        size = 4;
    } else if (left >= 5 && memcmp(q, "apos;", 5) == 0) {
        c = '\'';
        size = 5;
    } else if (left >= 5 && memcmp(q, "quot;", 5) == 0) {
        c = '"';
        size = 5;
    }
    if (size) {
        out[0] = c;
        *written = 1;
        return q + size;
    }
    // Not one of the five: tell an undefined entity from a malformed reference.
    const char* name = q;
    while (q < end && (has_class(*q, CHAR_NAME) || *q == ':' || (u8)*q >= 0x80)) q++;
    if (q == name || !(has_class(*name, CHAR_NAME_START) || *name == ':' || (u8)*name >= 0x80)) {
        return fail(s, p, "an '&' that begins no reference");
    }
    if (q == end || *q != ';') return fail(s, p, "an entity reference without its ';'");
    return fail(s, p, "a reference to an undefined entity (only lt, gt, amp, apos and quot are defined)");
}

// Where a value or a text is written once something in it needs resolving.
struct Copy {
    char* start;  // null until the first difference
    char* out;
    const char* pending;  // the first raw byte not yet copied
};

static inline bool copy_pending(Scanner* s, Copy* copy, const char* upto, u64 extra)
{
    if (!copy->start) copy->start = copy->out = s->copy;
    u64 n = (u64)(upto - copy->pending);
    u64 room = (u64)((uintptr_t)s->low - (uintptr_t)copy->out);
    if (room < n + extra) return false;
#if defined(__SSE2__)
    // Runs between references are short: one unaligned 16-byte move when both sides have the room.
    if (n <= 16 && room >= 16 && s->end - copy->pending >= 16) {
        _mm_storeu_si128((__m128i*)copy->out, _mm_loadu_si128((const __m128i*)copy->pending));
        copy->out += n;
        return true;
    }
#endif
    memcpy(copy->out, copy->pending, n);
    copy->out += n;
    return true;
}

// Reads a reference into the copy. Returns the byte after it, or null after failing. The five
// predefined entities are read here; the rest, with the errors, in scan_reference.
static inline const char* copy_reference(Scanner* s, Copy* copy, const char* p)
{
    if (!copy_pending(s, copy, p, 4)) return fail_memory(s, p);
    const char* q = p + 1;
    u64 left = (u64)(s->end - q);
    char c = 0;
    u32 size = 0;
    if (left >= 3 && q[2] == ';' && q[1] == 't' && (q[0] == 'l' || q[0] == 'g')) {
        c = q[0] == 'l' ? '<' : '>';
        size = 3;
    } else if (left >= 4 && q[0] == 'a' && q[1] == 'm' && q[2] == 'p' && q[3] == ';') {
        c = '&';
        size = 4;
    } else if (left >= 5 && q[4] == ';' &&
               ((q[0] == 'a' && q[1] == 'p' && q[2] == 'o' && q[3] == 's') ||
                (q[0] == 'q' && q[1] == 'u' && q[2] == 'o' && q[3] == 't'))) {
        c = q[0] == 'a' ? '\'' : '"';
        size = 5;
    }
    if (size) {
        *copy->out++ = c;
        copy->pending = q + size;
        return q + size;
    }
    u32 written = 0;
    const char* after = scan_reference(s, p, copy->out, &written);
    if (!after) return nullptr;
    copy->out += written;
    copy->pending = after;
    return after;
}

// Ends a value or text: its resolved size and flags, and the copies' new end. False when the copy
// does not fit.
static inline bool finish_copy(Scanner* s, Copy* copy, const char* end, const char* start, u32* resolved,
                               u32* flags)
{
    if (!copy->start) {
        *resolved = (u32)(end - start);
        return true;
    }
    if (!copy_pending(s, copy, end, 0)) return false;
    *resolved = (u32)(copy->out - copy->start);
    *flags |= XML_SCAN_COPIED;
    s->copy = copy->out;
    return true;
}

// Checks a run of non-ASCII characters at p. Returns its end, or null after failing.
static inline const char* scan_utf8_run(Scanner* s, const char* p)
{
    const char* end = s->end;
    while (p < end && (u8)*p >= 0x80) {
        u32 c = 0;
        u32 n = decode_utf8(p, end, &c);
        if (!n) return fail(s, p, describe_bad_utf8(p, end));
        if (c == 0xFFFE || c == 0xFFFF)
            return fail(s, p, "a character XML does not allow (U+FFFE or U+FFFF)");
        p += n;
    }
    return p;
}

static const char* fail_control(Scanner* s, const char* p)
{
    return fail(s, p, "a control character XML does not allow");
}

// Reads an attribute value after its opening quote. Returns the closing quote, or null after failing.
// Copies only when the value holds a reference, a tab, a CR or a LF (each read as a space, CR LF as
// one).
static const char* scan_value(Scanner* s, const char* p, char quote, u32* resolved, u32* flags)
{
    const char* start = p;
    const char* end = s->end;
    Copy copy = {nullptr, nullptr, p};
    for (;;) {
        p = skip_plain_value(p, end, quote);
        if (p == end) return fail(s, p, "the text ends inside an attribute value");
        char c = *p;
        if (c == quote) break;
        if (c == '&') {
            p = copy_reference(s, &copy, p);
            if (!p) return nullptr;
        } else if (c == '\t' || c == '\n' || c == '\r') {
            if (!copy_pending(s, &copy, p, 1)) return fail_memory(s, p);
            *copy.out++ = ' ';
            p++;
            if (c == '\r' && p < end && *p == '\n') p++;
            copy.pending = p;
        } else if (c == '<') {
            return fail(s, p, "a '<' in an attribute value");
        } else if ((u8)c >= 0x80) {
            p = scan_utf8_run(s, p);
            if (!p) return nullptr;
        } else if ((u8)c >= 0x20) {
            p++;  // the other quote
        } else {
            return fail_control(s, p);
        }
    }
    if (!finish_copy(s, &copy, p, start, resolved, flags)) return fail_memory(s, p);
    return p;
}

// Reads the CDATA section at p (its "<![CDATA[") into the copy. Returns the byte after its "]]>".
static const char* copy_cdata(Scanner* s, Copy* copy, const char* p)
{
    const char* end = s->end;
    if (!copy_pending(s, copy, p, 0)) return fail_memory(s, p);
    const char* section = p;
    p += 9;
    copy->pending = p;
    for (;;) {
        p = skip_plain_text(p, end);
        if (p == end) return fail(s, section, "a CDATA section without its end");
        char c = *p;
        if (c == ']' && end - p >= 3 && p[1] == ']' && p[2] == '>') break;
        if (c == '<' || c == '&' || c == ']' || c == '\t' || c == '\n') {
            p++;
        } else if (c == '\r') {
            if (!copy_pending(s, copy, p, 1)) return fail_memory(s, p);
            *copy->out++ = '\n';
            p++;
            if (p < end && *p == '\n') p++;
            copy->pending = p;
        } else if ((u8)c >= 0x80) {
            p = scan_utf8_run(s, p);
            if (!p) return nullptr;
        } else {
            return fail_control(s, p);
        }
    }
    if (!copy_pending(s, copy, p, 0)) return fail_memory(s, p);
    copy->pending = p + 3;
    return p + 3;
}

static const char CDATA_START[] = "<![CDATA[";

// Reads a run of character data at p up to the next tag (CDATA sections are part of it) and writes
// its token. Returns the run's end, or null after failing.
static ALWAYS_INLINE const char* scan_text(Scanner* s, const char* p)
{
    const char* start = p;
    const char* end = s->end;
    Copy copy = {nullptr, nullptr, p};
    for (;;) {
        p = skip_plain_text(p, end);
        if (p == end) break;
        char c = *p;
        if (c == '<') {
            if (end - p < 2 || p[1] != '!' || !STARTS_WITH(p, end, CDATA_START)) break;
            p = copy_cdata(s, &copy, p);
        } else if (c == '\n' || c == '\t') {
            p++;
            continue;
        } else if (c == '&') {
            p = copy_reference(s, &copy, p);
        } else if (c == '\r') {
            if (!copy_pending(s, &copy, p, 1)) return fail_memory(s, p);
            *copy.out++ = '\n';
            p++;
            if (p < end && *p == '\n') p++;
            copy.pending = p;
            continue;
        } else if (c == ']') {
            if (end - p >= 3 && p[1] == ']' && p[2] == '>') return fail(s, p, "a ']]>' in character data");
            p++;
            continue;
        } else if ((u8)c >= 0x80) {
            p = scan_utf8_run(s, p);
        } else {
            return fail_control(s, p);
        }
        if (!p) return nullptr;
    }
    u32 resolved = 0;
    u32 flags = 0;
    if (!finish_copy(s, &copy, p, start, &resolved, &flags)) return fail_memory(s, p);
    if (!push_token(s, XML_SCAN_TEXT, start, (u64)(p - start), resolved, flags)) return fail_memory(s, start);
    return p;
}

// Reads a start tag at p (its '<') with its attributes. Returns the byte after it, which follows "/>"
// for an empty-element tag.
static ALWAYS_INLINE const char* scan_start_tag(Scanner* s, const char* p)
{
    const char* end = s->end;
    const char* name = p + 1;
    u32 prefix_end = 0;
    p = scan_qname(s, name, &prefix_end, "a '<' that begins no tag");
    if (!p) return nullptr;
    // The tag's token is written once its end tells whether it is empty; its place is taken now,
    // before its attributes' (a read-modify-write of the token just stored stalls).
    if (free_space(s) < sizeof(XMLScanToken)) return fail_memory(s, name);
    XMLScanToken* tag = --s->low;
    u32 parent = s->open ? (u32)(s->top - 1 - s->open) : XML_SCAN_NO_PARENT;
    XMLScanToken token = {(u32)(name - s->text), (u32)(p - name), parent,
                          XML_SCAN_START_TAG | prefix_end << 8};
    for (;;) {
        const char* after_space = skip_space(p, end);
        bool spaced = after_space != p;
        p = after_space;
        if (p == end) return fail(s, p, TRUNCATED);
        char c = *p;
        if (c == '>') {
            *tag = token;
            s->open = tag;
            return p + 1;
        }
        if (c == '/') {
            if (p + 1 == end) return fail(s, p, TRUNCATED);
            if (p[1] != '>') return fail(s, p, "a '/' in a tag not followed by '>'");
            token.info |= XML_SCAN_EMPTY << 4;
            *tag = token;
            return p + 2;
        }
        if (!spaced) {
            bool name_start = has_class(c, CHAR_NAME_START) || c == ':' || (u8)c >= 0x80;
            return fail(s, p,
                        name_start ? "attributes without white space between them"
                                   : "a character that does not belong in a tag");
        }
        const char* attribute = p;
        p = scan_qname(s, p, &prefix_end, "a character that does not belong in a tag");
        if (!p) return nullptr;
        if (!push_token(s, XML_SCAN_ATTRIBUTE_NAME, attribute, (u64)(p - attribute), 0, 0, prefix_end)) {
            return fail_memory(s, attribute);
        }
        if (prefix_end == 6 && memcmp(attribute, "xmlns", 5) == 0) s->scan->prefix_declarations++;
        p = skip_space(p, end);
        if (p == end) return fail(s, p, TRUNCATED);
        if (*p != '=') return fail(s, p, "an attribute name without '=' after it");
        p = skip_space(p + 1, end);
        if (p == end) return fail(s, p, TRUNCATED);
        char quote = *p;
        if (quote != '\'' && quote != '"') return fail(s, p, "an attribute value not in quotes");
        const char* value = ++p;
        u32 resolved = 0;
        u32 flags = 0;
        p = scan_value(s, p, quote, &resolved, &flags);
        if (!p) return nullptr;
        if (!push_token(s, XML_SCAN_ATTRIBUTE_VALUE, value, (u64)(p - value), resolved, flags)) {
            return fail_memory(s, value);
        }
        p++;
    }
}

// Names are short: compared with a few overlapping loads rather than byte by byte or by a call.
static inline bool same_text(const char* a, const char* b, u64 n)
{
    if (n >= 8) {
        for (u64 i = 0; i + 8 <= n; i += 8) {
            u64 x, y;
            memcpy(&x, a + i, 8);
            memcpy(&y, b + i, 8);
            if (x != y) return false;
        }
        u64 x, y;
        memcpy(&x, a + n - 8, 8);
        memcpy(&y, b + n - 8, 8);
        return x == y;
    }
    if (n >= 4) {
        u32 x0, y0, x1, y1;
        memcpy(&x0, a, 4);
        memcpy(&y0, b, 4);
        memcpy(&x1, a + n - 4, 4);
        memcpy(&y1, b + n - 4, 4);
        return x0 == y0 && x1 == y1;
    }
    if (n >= 2) {
        u16 x0, y0, x1, y1;
        memcpy(&x0, a, 2);
        memcpy(&y0, b, 2);
        memcpy(&x1, a + n - 2, 2);
        memcpy(&y1, b + n - 2, 2);
        return x0 == y0 && x1 == y1;
    }
    return n == 0 || *a == *b;
}

// An end tag whose name is not simply the open start tag's, or with nothing open.
static const char* scan_other_end_tag(Scanner* s, const char* p)
{
    const char* end = s->end;
    const char* name = p + 2;
    XMLScanToken* open = s->open;
    u32 prefix_end = 0;
    const char* name_end = scan_qname(s, name, &prefix_end, "a '</' not followed by a name");
    if (!name_end) return nullptr;
    if (open) {
        if (name_end - name == open->size && same_text(name, s->text + open->at, open->size)) {
            const char* q = skip_space(name_end, end);
            return fail(s, q, q == end ? TRUNCATED : "an end tag with more than its name");
        }
        s->scan->fault_names[0] = String{(char*)name, (u64)(name_end - name)};
        s->scan->fault_names[1] = String{(char*)s->text + open->at, open->size};
        return fail(s, p, XML_SCAN_END_TAG_MISMATCH);
    }
    const char* q = skip_space(name_end, end);
    if (q == end) return fail(s, q, TRUNCATED);
    if (*q != '>') return fail(s, q, "an end tag with more than its name");
    if (!push_token(s, XML_SCAN_END_TAG, name, (u64)(name_end - name), 0, 0, prefix_end))
        return fail_memory(s, name);
    return q + 1;
}

// Reads an end tag at p (its "</"). With a start tag open, its name is compared with the start tag's,
// which was checked when it was read; the end tag takes its prefix. Returns the byte after the '>'.
static ALWAYS_INLINE const char* scan_end_tag(Scanner* s, const char* p)
{
    const char* end = s->end;
    const char* name = p + 2;
    XMLScanToken* open = s->open;
    if (open) {
        u64 size = open->size;
        const char* q = name + size;
        if ((u64)(end - name) > size && same_text(name, s->text + open->at, size)) {
            if (*q != '>') q = skip_space(q, end);
            if (q < end && *q == '>') {
                if (!push_token(s, XML_SCAN_END_TAG, name, size, 0, 0, get_scan_prefix_end(open))) {
                    return fail_memory(s, name);
                }
                s->open = open->aux == XML_SCAN_NO_PARENT ? nullptr : s->top - 1 - open->aux;
                return q + 1;
            }
        }
    }
    return scan_other_end_tag(s, p);
}

// Reads one pseudo-attribute of the XML declaration at p (white space before it already read),
// named `name`. Returns the byte after its closing quote; *value gets the value to check.
static const char* scan_pseudo_attribute(Scanner* s, const char* p, const char* name, String* value)
{
    const char* end = s->end;
    u64 size = strlen(name);
    if (!starts_with(p, end, name, size)) return fail(s, p, "a malformed XML declaration");
    if (!push_token(s, XML_SCAN_ATTRIBUTE_NAME, p, size, 0, 0)) return fail_memory(s, p);
    p = skip_space(p + size, end);
    if (p == end || *p != '=') return fail(s, p, "a malformed XML declaration");
    p = skip_space(p + 1, end);
    if (p == end || (*p != '\'' && *p != '"')) return fail(s, p, "a malformed XML declaration");
    char quote = *p++;
    const char* start = p;
    while (p < end && *p != quote && *p != '<' && *p != '>') p++;
    if (p == end || *p != quote) return fail(s, p, "a malformed XML declaration");
    *value = String{(char*)start, (u64)(p - start)};
    if (!push_token(s, XML_SCAN_ATTRIBUTE_VALUE, start, value->size, (u32)value->size, 0))
        return fail_memory(s, p);
    return p + 1;
}

static bool equals_ignoring_case(String a, const char* b)
{
    u64 size = strlen(b);
    if (a.size != size) return false;
    for (u64 i = 0; i < size; i++) {
        char c = a.data[i];
        if (c >= 'A' && c <= 'Z') c = (char)(c + 32);
        if (c != b[i]) return false;
    }
    return true;
}

// XMLDecl: '<?xml' VersionInfo EncodingDecl? SDDecl? S? '?>', at p.
static const char* scan_declaration(Scanner* s, const char* p)
{
    const char* end = s->end;
    if (!push_token(s, XML_SCAN_DECLARATION, p + 2, 3, 0, 0)) return fail_memory(s, p);
    p += 5;
    const char* after = skip_space(p, end);
    if (after == p) return fail(s, p, "a malformed XML declaration");
    String value = {};
    p = scan_pseudo_attribute(s, after, "version", &value);
    if (!p) return nullptr;
    bool version_1 = value.size >= 3 && value.data[0] == '1' && value.data[1] == '.';
    for (u64 i = 2; version_1 && i < value.size; i++)
        version_1 = value.data[i] >= '0' && value.data[i] <= '9';
    if (!version_1) return fail(s, value.data, "an XML version other than 1.x");

    after = skip_space(p, end);
    if (after != p && STARTS_WITH(after, end, "encoding")) {
        p = scan_pseudo_attribute(s, after, "encoding", &value);
        if (!p) return nullptr;
        // EncName: [A-Za-z] ([A-Za-z0-9._] | '-')*
        bool well_formed =
            value.size > 0 && has_class(value.data[0], CHAR_NAME_START) && value.data[0] != '_';
        for (u64 i = 1; well_formed && i < value.size; i++) {
            well_formed = has_class(value.data[i], CHAR_NAME) || value.data[i] == '_';
        }
        if (!well_formed) return fail(s, value.data, "a malformed encoding name");
        if (!equals_ignoring_case(value, "utf-8")) {
            return fail(s, value.data, XML_FAULT_UNSUPPORTED_ENCODING, "an encoding other than UTF-8");
        }
        after = skip_space(p, end);
    }
    if (after != p && STARTS_WITH(after, end, "standalone")) {
        p = scan_pseudo_attribute(s, after, "standalone", &value);
        if (!p) return nullptr;
        if (value != "yes" && value != "no")
            return fail(s, value.data, "a standalone declaration other than yes or no");
        after = skip_space(p, end);
    }
    if (!STARTS_WITH(after, end, "?>"))
        return fail(s, after, after == end ? TRUNCATED : "a malformed XML declaration");
    if (!push_token(s, XML_SCAN_DECLARATION_END, after, 2, 0, 0)) return fail_memory(s, after);
    return after + 2;
}

// Markup that begins with "<!" or "<?" and is not allowed where it is.
static const char* fail_markup(Scanner* s, const char* p)
{
    const char* end = s->end;
    if (p[1] == '?') {
        if (STARTS_WITH(p, end, "<?xml") && (end - p == 5 || has_class(p[5], CHAR_SPACE) || p[5] == '?')) {
            return fail(s, p, "an XML declaration that is not at the start");
        }
        return fail(s, p, XML_FAULT_RESTRICTED, "a processing instruction");
    }
    if (STARTS_WITH(p, end, "<!--")) return fail(s, p, XML_FAULT_RESTRICTED, "a comment");
    if (STARTS_WITH(p, end, "<!DOCTYPE"))
        return fail(s, p, XML_FAULT_RESTRICTED, "a document type declaration");
    if (STARTS_WITH(p, end, CDATA_START)) return fail(s, p, "a CDATA section outside the root element");
    static const char* const prefixes[] = {"<!--", "<!DOCTYPE", CDATA_START};
    for (const char* prefix : prefixes) {
        if (strncmp(p, prefix, (size_t)(end - p)) == 0 && (u64)(end - p) < strlen(prefix))
            return fail(s, p, TRUNCATED);
    }
    return fail(s, p, "a '<!' that begins no markup XML allows here");
}

XMLScan scan_xml(Buffer memory, String text, XMLMode mode, bool allow_declaration)
{
    XMLScan scan = {};
    Scanner s = {};
    s.text = text.data;
    s.end = text.data + text.size;
    s.scan = &scan;
    if (text.size >= ((u64)1 << 32)) {
        fail(&s, s.text, XML_FAULT_NO_MEMORY, "a text of 4 GiB or more");
        return scan;
    }
    // Tokens are written downwards from the (aligned) end, the copies upwards from the start.
    uintptr_t top =
        memory.data ? ((uintptr_t)memory.data + memory.size) & ~(uintptr_t)(alignof(XMLScanToken) - 1) : 0;
    if (!memory.data || top < (uintptr_t)memory.data) top = (uintptr_t)memory.data;
    scan.top = (XMLScanToken*)top;
    scan.copies = memory.data;
    s.copy = memory.data;
    s.low = scan.top;
    s.top = scan.top;

    const char* p = s.text;
    const char* end = s.end;
    bool is_document = mode == XML_MODE_DOCUMENT;
    if (text.size >= 2 &&
        (((u8)p[0] == 0xFE && (u8)p[1] == 0xFF) || ((u8)p[0] == 0xFF && (u8)p[1] == 0xFE))) {
        fail(&s, p, XML_FAULT_UNSUPPORTED_ENCODING, "a UTF-16 byte order mark");
        return scan;
    }
    // XML 1.0 Appendix F: a NUL first, or right after a first '<', is UTF-16 or UTF-32 text.
    if (text.size >= 2 && (p[0] == 0 || (p[0] == '<' && p[1] == 0))) {
        fail(&s, p, XML_FAULT_UNSUPPORTED_ENCODING, "a text in UTF-16 or UTF-32");
        return scan;
    }
    if (is_document && STARTS_WITH(p, end, "\xEF\xBB\xBF")) p += 3;
    if (allow_declaration && STARTS_WITH(p, end, "<?xml") &&
        (end - p == 5 || has_class(p[5], CHAR_SPACE) || p[5] == '?')) {
        p = scan_declaration(&s, p);
        if (!p) p = end;
    }

    u64 depth = 0;
    bool has_root = false;  // document mode: the root's start tag was read
    bool root_ended = false;
    while (p < end) {
        if (*p != '<') {
            if (depth == 0) {
                // Between top-level units only white space is dropped; stream mode keeps other text.
                const char* after = skip_space(p, end);
                if (after == end || *after == '<') {
                    p = after;
                    continue;
                }
                if (is_document) {
                    fail(&s, after,
                         root_ended ? "content after the root element"
                                    : "character data outside the root element");
                    break;
                }
            }
            p = scan_text(&s, p);
            if (!p) break;
            continue;
        }
        if (p + 1 == end) {
            fail(&s, p, TRUNCATED);
            break;
        }
        char c = p[1];
        if (c == '/') {
            const char* tag = p;
            p = scan_end_tag(&s, p);
            if (!p) break;
            if (depth > 0) {
                depth--;
                if (depth == 0) root_ended = true;
            } else if (is_document) {
                fail(&s, tag, "an end tag with no element open");
                break;
            }
        } else if (c == '!') {
            if ((depth > 0 || !is_document) && STARTS_WITH(p, end, CDATA_START)) {
                p = scan_text(&s, p);
                if (!p) break;
                continue;
            }
            fail_markup(&s, p);
            break;
        } else if (c == '?') {
            fail_markup(&s, p);
            break;
        } else {
            if (is_document && depth == 0 && has_root) {
                fail(&s, p, "a second root element");
                break;
            }
            has_root = true;
            p = scan_start_tag(&s, p);
            if (!p) break;
            if (p[-2] != '/') {
                depth++;
            } else if (depth == 0) {
                root_ended = true;
            }
        }
    }
    if (!scan.fault && is_document) {
        if (!has_root) {
            fail(&s, end, "no root element");
        } else if (depth > 0) {
            fail(&s, end, "the root element is not closed at the end of the text");
        }
    }
    scan.copies_size = (u64)(s.copy - scan.copies);
    scan.token_count = (u64)(scan.top - s.low);
    return scan;
}
