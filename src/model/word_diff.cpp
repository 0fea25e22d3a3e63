// A word-level diff: Myers' O(ND) algorithm in linear space (the middle snake, divide and conquer)
// over tokens, with a fallback to whole paragraphs past a bound on the edit distance.
#include "model/word_diff.h"

#include <glib.h>
#include <stdlib.h>
#include <string.h>

#include "base/array.h"

const u32 WORD_DIFF_EDIT_DISTANCE_MAX = 4000;
const u64 WORD_DIFF_WORK_MAX = 8000000;

// One token (or, in the fallback, one paragraph) of a text: its bytes and a hash of them, so that
// most unequal pairs are told apart by one comparison.
struct Token {
    u64 hash;
    u32 offset;
    u32 length;
};

struct Tokens {
    u32 max;
    u32 count;
    Token* items;
};

enum TokenClass : u32 { TOKEN_WORD, TOKEN_SPACE, TOKEN_OTHER };

static u64 hash_bytes(const char* bytes, u64 size)
{
    u64 hash = 14695981039346656037ull;  // FNV-1a
    for (u64 i = 0; i < size; i++) {
        hash ^= (u8)bytes[i];
        hash *= 1099511628211ull;
    }
    return hash;
}

// The class of the character at text[i] and its length in bytes. Bytes that are not UTF-8 are
// single other characters. Marks (accents, vowel signs) count as word characters, so that a word
// written with combining characters stays one word.
static TokenClass classify_char(String text, u64 i, u32* length)
{
    u8 c = (u8)text.data[i];
    if (c < 0x80) {
        *length = 1;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return TOKEN_WORD;
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') return TOKEN_SPACE;
        return TOKEN_OTHER;
    }
    u64 left = text.size - i;
    gunichar u = g_utf8_get_char_validated(text.data + i, left > 6 ? 6 : (gssize)left);
    if (u == (gunichar)-1 || u == (gunichar)-2) {
        *length = 1;
        return TOKEN_OTHER;
    }
    *length = (u32)(g_utf8_next_char(text.data + i) - (text.data + i));
    if (g_unichar_isalnum(u) || g_unichar_ismark(u)) return TOKEN_WORD;
    if (g_unichar_isspace(u)) return TOKEN_SPACE;
    return TOKEN_OTHER;
}

static bool push_token(Tokens* tokens, String text, u64 start, u64 end)
{
    if (!array_reserve(&tokens->items, &tokens->max, tokens->count + 1, sizeof(Token))) return false;
    Token* token = &tokens->items[tokens->count++];
    token->offset = (u32)start;
    token->length = (u32)(end - start);
    token->hash = hash_bytes(text.data + start, end - start);
    return true;
}

// Runs of word characters, runs of whitespace, single other characters.
static bool split_into_words(String text, Tokens* tokens)
{
    u64 i = 0;
    while (i < text.size) {
        u32 length;
        TokenClass kind = classify_char(text, i, &length);
        u64 end = i + length;
        if (kind != TOKEN_OTHER) {
            while (end < text.size) {
                u32 next_length;
                if (classify_char(text, end, &next_length) != kind) break;
                end += next_length;
            }
        }
        if (!push_token(tokens, text, i, end)) return false;
        i = end;
    }
    return true;
}

static bool is_ascii_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Paragraphs end after a run of whitespace holding two line feeds or more (a blank line), which
// stays with the paragraph before it.
static bool split_into_paragraphs(String text, Tokens* tokens)
{
    u64 start = 0;
    u64 i = 0;
    while (i < text.size) {
        if (text.data[i] != '\n') {
            i++;
            continue;
        }
        u64 end = i;
        u32 line_feeds = 0;
        while (end < text.size && is_ascii_space(text.data[end])) {
            if (text.data[end] == '\n') line_feeds++;
            end++;
        }
        if (line_feeds >= 2) {
            if (!push_token(tokens, text, start, end)) return false;
            start = end;
        }
        i = end;
    }
    if (start < text.size && !push_token(tokens, text, start, text.size)) return false;
    return true;
}

// ---- Interning ----------------------------------------------------------------------------------

// Every token gets a number shared by all its equal copies in both texts, so that the search
// compares numbers; tokens found in one text only cannot match and are left out of the search (its
// result stays minimal: they are in no common subsequence), as GNU diff leaves out lines.
struct Interned {
    u32 ids_max;
    u32* ids;        // the id of each old token, then of each new token
    u32 first_max;
    u32* first;      // per id, its first token (an index as in ids)
    u32 seen_max;
    u8* seen;        // per id: 1 seen in the old text, 2 in the new
    u32 slots_max;
    u32* slots;      // open addressing, an id + 1 per slot, 0 for empty
    u32 id_count;
};

struct TextTokens {
    String text;
    const Tokens* tokens;
};

static const Token* get_token(const TextTokens* texts, u32 a_count, u32 index, String* text)
{
    if (index < a_count) {
        *text = texts[0].text;
        return &texts[0].tokens->items[index];
    }
    *text = texts[1].text;
    return &texts[1].tokens->items[index - a_count];
}

static bool intern_tokens(const TextTokens* texts, Interned* interned)
{
    u32 a_count = texts[0].tokens->count;
    u32 total = a_count + texts[1].tokens->count;
    u32 slot_count = 16;
    while (slot_count < 2 * (u64)total) slot_count *= 2;
    if (!array_reserve(&interned->ids, &interned->ids_max, total ? total : 1, sizeof(u32)) ||
        !array_reserve(&interned->first, &interned->first_max, total ? total : 1, sizeof(u32)) ||
        !array_reserve(&interned->seen, &interned->seen_max, total ? total : 1, sizeof(u8)) ||
        !array_reserve(&interned->slots, &interned->slots_max, slot_count, sizeof(u32)))
        return false;
    memset(interned->slots, 0, slot_count * sizeof(u32));
    interned->id_count = 0;
    for (u32 index = 0; index < total; index++) {
        String text;
        const Token* token = get_token(texts, a_count, index, &text);
        u32 slot = (u32)(token->hash ^ (token->hash >> 32)) & (slot_count - 1);
        u32 id;
        for (;;) {
            u32 held = interned->slots[slot];
            if (held == 0) {
                id = interned->id_count++;
                interned->slots[slot] = id + 1;
                interned->first[id] = index;
                interned->seen[id] = 0;
                break;
            }
            String other_text;
            const Token* other = get_token(texts, a_count, interned->first[held - 1], &other_text);
            if (other->hash == token->hash && other->length == token->length &&
                memcmp(other_text.data + other->offset, text.data + token->offset, token->length) == 0) {
                id = held - 1;
                break;
            }
            slot = (slot + 1) & (slot_count - 1);
        }
        interned->ids[index] = id;
        interned->seen[id] |= index < a_count ? 1 : 2;
    }
    return true;
}

static void free_interned(Interned* interned)
{
    free(interned->ids);
    free(interned->first);
    free(interned->seen);
    free(interned->slots);
    *interned = Interned{};
}

// ---- Myers ---------------------------------------------------------------------------------------

struct Myers {
    String old_text;
    String new_text;
    const Token* old_tokens;
    const Token* new_tokens;
    u32 old_count;
    u32 new_count;
    // The searched sequences: ids of the tokens found in both texts, and their token indices.
    u32 a_max, b_max, a_map_max, b_map_max;
    u32* a;
    u32* b;
    u32* a_map;
    u32* b_map;
    u32 a_count;
    u32 b_count;
    // The furthest points reached, forward (x) and backward (y), by diagonal, offset by v_offset.
    u32 vf_max, vb_max;
    s64* vf;
    s64* vb;
    s64 v_offset;
    s64 d_half_max;  // a middle snake further than this from both corners passes the bound
    u64 work;
    u64 work_max;
    bool over;       // past a bound: the caller falls back
    bool no_memory;
    // The spans being built: the next old and new token not yet in a span.
    WordDiff* diff;
    u32 i;
    u32 j;
};

static u64 old_token_offset(Myers* m, u32 index)
{
    return index < m->old_count ? m->old_tokens[index].offset : m->old_text.size;
}

static u64 new_token_offset(Myers* m, u32 index)
{
    return index < m->new_count ? m->new_tokens[index].offset : m->new_text.size;
}

static void push_span(Myers* m, DiffKind kind, u64 old_offset, u64 new_offset, u64 length)
{
    if (length == 0 || m->no_memory) return;
    WordDiff* diff = m->diff;
    if (diff->spans_count > 0) {
        DiffSpan* last = &diff->spans[diff->spans_count - 1];
        if (last->kind == kind) {
            last->length += length;
            return;
        }
    }
    if (!array_reserve(&diff->spans, &diff->spans_max, diff->spans_count + 1, sizeof(DiffSpan))) {
        m->no_memory = true;
        return;
    }
    diff->spans[diff->spans_count++] = DiffSpan{kind, old_offset, new_offset, length};
}

// Everything before old token i and new token j that is not yet in a span: deleted, then inserted.
static void write_change_up_to(Myers* m, u32 i, u32 j)
{
    u64 old_from = old_token_offset(m, m->i);
    u64 old_to = old_token_offset(m, i);
    u64 new_from = new_token_offset(m, m->j);
    u64 new_to = new_token_offset(m, j);
    push_span(m, DIFF_DELETED, old_from, new_from, old_to - old_from);
    push_span(m, DIFF_INSERTED, old_to, new_from, new_to - new_from);
    m->i = i;
    m->j = j;
}

// `count` matches from (x, y) of the searched sequences, in reading order.
static void write_matches(Myers* m, s64 x, s64 y, s64 count)
{
    for (s64 n = 0; n < count; n++) {
        u32 i = m->a_map[x + n];
        u32 j = m->b_map[y + n];
        write_change_up_to(m, i, j);
        u64 old_from = old_token_offset(m, i);
        u64 new_from = new_token_offset(m, j);
        push_span(m, DIFF_SAME, old_from, new_from, old_token_offset(m, i + 1) - old_from);
        m->i = i + 1;
        m->j = j + 1;
    }
}

// The path from (x1, y1) to (x2, y2), a snake: matches, at most one step right or down, matches.
static void write_snake(Myers* m, s64 x1, s64 y1, s64 x2, s64 y2)
{
    s64 same = 0;
    while (x1 + same < x2 && y1 + same < y2 && m->a[x1 + same] == m->b[y1 + same]) same++;
    write_matches(m, x1, y1, same);
    x1 += same;
    y1 += same;
    if (x2 - x1 > y2 - y1) x1++;
    else if (y2 - y1 > x2 - x1) y1++;
    write_matches(m, x1, y1, x2 - x1);
}

struct Snake {
    s64 x1, y1, x2, y2;
};

// Finds the middle snake of the box [left, right) × [top, bottom) (x in the old sequence, y in the
// new): the forward and backward searches for the shortest edit script meet on it. False when the
// meeting point lies past the bound, or the work does.
static bool find_middle_snake(Myers* m, s64 left, s64 top, s64 right, s64 bottom, Snake* snake)
{
    const u32* a = m->a;
    const u32* b = m->b;
    s64 width = right - left;
    s64 height = bottom - top;
    s64 delta = width - height;
    bool odd = (delta & 1) != 0;
    s64 d_max = (width + height + 1) / 2;
    s64* vf = m->vf + m->v_offset;
    s64* vb = m->vb + m->v_offset;
    vf[1] = left;
    vb[1] = bottom;
    for (s64 d = 0; d <= d_max; d++) {
        if (d > m->d_half_max || m->work > m->work_max) {
            m->over = true;
            return false;
        }
        m->work += (u64)(2 * d + 1);
        for (s64 k = d; k >= -d; k -= 2) {
            s64 x, px;
            if (k == -d || (k != d && vf[k - 1] < vf[k + 1])) {
                px = x = vf[k + 1];
            } else {
                px = vf[k - 1];
                x = px + 1;
            }
            s64 y = top + (x - left) - k;
            s64 py = (d == 0 || x != px) ? y : y - 1;
            s64 x0 = x;
            while (x < right && y < bottom && a[x] == b[y]) {
                x++;
                y++;
            }
            m->work += (u64)(x - x0);
            if (m->work > m->work_max) {
                m->over = true;
                return false;
            }
            vf[k] = x;
            s64 c = k - delta;
            if (odd && c >= -(d - 1) && c <= d - 1 && y >= vb[c]) {
                *snake = Snake{px, py, x, y};
                return true;
            }
        }
        for (s64 c = d; c >= -d; c -= 2) {
            s64 y, py;
            if (c == -d || (c != d && vb[c - 1] > vb[c + 1])) {
                py = y = vb[c + 1];
            } else {
                py = vb[c - 1];
                y = py - 1;
            }
            s64 k = c + delta;
            s64 x = left + (y - top) + k;
            s64 px = (d == 0 || y != py) ? x : x + 1;
            s64 y0 = y;
            while (x > left && y > top && a[x - 1] == b[y - 1]) {
                x--;
                y--;
            }
            m->work += (u64)(y0 - y);
            if (m->work > m->work_max) {
                m->over = true;
                return false;
            }
            vb[c] = y;
            if (!odd && k >= -d && k <= d && x <= vf[k]) {
                *snake = Snake{x, y, px, py};
                return true;
            }
        }
    }
    // Not reached: the searches meet by d_max.
    m->over = true;
    return false;
}

static bool diff_box(Myers* m, s64 left, s64 top, s64 right, s64 bottom)
{
    // Matches at either end cost no search.
    s64 prefix = 0;
    while (left + prefix < right && top + prefix < bottom && m->a[left + prefix] == m->b[top + prefix]) prefix++;
    write_matches(m, left, top, prefix);
    left += prefix;
    top += prefix;
    s64 suffix = 0;
    while (right - suffix > left && bottom - suffix > top && m->a[right - suffix - 1] == m->b[bottom - suffix - 1])
        suffix++;
    right -= suffix;
    bottom -= suffix;
    // A box with no width or height is all insertions or deletions: no matches to write.
    if (left < right && top < bottom) {
        Snake snake;
        if (!find_middle_snake(m, left, top, right, bottom, &snake)) return false;
        if (!diff_box(m, left, top, snake.x1, snake.y1)) return false;
        write_snake(m, snake.x1, snake.y1, snake.x2, snake.y2);
        if (!diff_box(m, snake.x2, snake.y2, right, bottom)) return false;
    }
    write_matches(m, right, bottom, suffix);
    return true;
}

// The sequences searched: the ids of the tokens that occur in both texts.
static bool make_sequences(Myers* m, const Interned* interned)
{
    u32 a_total = m->old_count;
    u32 b_total = m->new_count;
    if (!array_reserve(&m->a, &m->a_max, a_total ? a_total : 1, sizeof(u32)) ||
        !array_reserve(&m->a_map, &m->a_map_max, a_total ? a_total : 1, sizeof(u32)) ||
        !array_reserve(&m->b, &m->b_max, b_total ? b_total : 1, sizeof(u32)) ||
        !array_reserve(&m->b_map, &m->b_map_max, b_total ? b_total : 1, sizeof(u32)))
        return false;
    m->a_count = 0;
    m->b_count = 0;
    for (u32 i = 0; i < a_total; i++) {
        u32 id = interned->ids[i];
        if (interned->seen[id] != 3) continue;
        m->a[m->a_count] = id;
        m->a_map[m->a_count++] = i;
    }
    for (u32 j = 0; j < b_total; j++) {
        u32 id = interned->ids[a_total + j];
        if (interned->seen[id] != 3) continue;
        m->b[m->b_count] = id;
        m->b_map[m->b_count++] = j;
    }
    return true;
}

// The shortest edit script between two token lists, written as spans into diff. False when it
// passed a bound or memory ran out (m->over, m->no_memory say which); the spans are then partial.
static bool diff_tokens(Myers* m, String old_text, String new_text, const Tokens* old_tokens,
                        const Tokens* new_tokens, WordDiff* diff)
{
    m->old_text = old_text;
    m->new_text = new_text;
    m->old_tokens = old_tokens->items;
    m->new_tokens = new_tokens->items;
    m->old_count = old_tokens->count;
    m->new_count = new_tokens->count;
    m->diff = diff;
    m->i = 0;
    m->j = 0;
    m->over = false;
    diff->spans_count = 0;
    TextTokens texts[2] = {{old_text, old_tokens}, {new_text, new_tokens}};
    Interned interned = {};
    bool made = intern_tokens(texts, &interned) && make_sequences(m, &interned);
    free_interned(&interned);
    if (!made) {
        m->no_memory = true;
        return false;
    }
    if (!diff_box(m, 0, 0, m->a_count, m->b_count)) return false;
    write_change_up_to(m, m->old_count, m->new_count);
    return !m->no_memory;
}

// Past both bounds even by paragraphs: one change from the first paragraph that differs to the last.
static void write_one_change(Myers* m)
{
    m->diff->spans_count = 0;
    m->i = 0;
    m->j = 0;
    u32 prefix = 0;
    while (prefix < m->a_count && prefix < m->b_count && m->a_map[prefix] == prefix && m->b_map[prefix] == prefix &&
           m->a[prefix] == m->b[prefix])
        prefix++;
    write_matches(m, 0, 0, prefix);
    u32 suffix = 0;
    while (suffix < m->a_count - prefix && suffix < m->b_count - prefix &&
           m->a_map[m->a_count - 1 - suffix] == m->old_count - 1 - suffix &&
           m->b_map[m->b_count - 1 - suffix] == m->new_count - 1 - suffix &&
           m->a[m->a_count - 1 - suffix] == m->b[m->b_count - 1 - suffix])
        suffix++;
    write_matches(m, m->a_count - suffix, m->b_count - suffix, suffix);
    write_change_up_to(m, m->old_count, m->new_count);
}

WordDiff alloc_word_diff(String old_text, String new_text)
{
    WordDiff diff = {};
    if (old_text.size >= UINT32_MAX || new_text.size >= UINT32_MAX) {
        diff.failed = true;
        return diff;
    }
    Myers m = {};
    m.work_max = WORD_DIFF_WORK_MAX;
    m.d_half_max = WORD_DIFF_EDIT_DISTANCE_MAX / 2 + 1;
    u32 v_size = (u32)(2 * (m.d_half_max + 2) + 1);
    m.v_offset = m.d_half_max + 2;
    Tokens a = {}, b = {};
    bool ok = split_into_words(old_text, &a) && split_into_words(new_text, &b) &&
              array_reserve(&m.vf, &m.vf_max, v_size, sizeof(s64)) &&
              array_reserve(&m.vb, &m.vb_max, v_size, sizeof(s64));
    if (ok && !diff_tokens(&m, old_text, new_text, &a, &b, &diff) && !m.no_memory) {
        // Past the bound: the same search over paragraphs, and when even that passes it, one change.
        // The paragraphs get what the words left of the steps (an eighth at least), so that the two
        // searches together stay within about the one bound.
        diff.by_paragraph = true;
        m.work_max = m.work < WORD_DIFF_WORK_MAX - WORD_DIFF_WORK_MAX / 8 ? WORD_DIFF_WORK_MAX - m.work
                                                                           : WORD_DIFF_WORK_MAX / 8;
        m.work = 0;
        a.count = 0;
        b.count = 0;
        ok = split_into_paragraphs(old_text, &a) && split_into_paragraphs(new_text, &b);
        if (ok && !diff_tokens(&m, old_text, new_text, &a, &b, &diff) && !m.no_memory) write_one_change(&m);
    }
    ok = ok && !m.no_memory;
    free(a.items);
    free(b.items);
    free(m.a);
    free(m.b);
    free(m.a_map);
    free(m.b_map);
    free(m.vf);
    free(m.vb);
    if (!ok) {
        free(diff.spans);
        diff = WordDiff{};
        diff.failed = true;
    }
    return diff;
}

void dealloc_word_diff(WordDiff* diff)
{
    free(diff->spans);
    *diff = WordDiff{};
}
