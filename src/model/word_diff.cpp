// A word-level diff: Myers' O(ND) algorithm in linear space (the middle snake, divide and conquer)
// over tokens, with a fallback to whole paragraphs past a bound on the edit distance.
#include "model/word_diff.h"

#include <glib.h>
#include <stdlib.h>
#include <string.h>

#include "base/array.h"

const u32 WORD_DIFF_EDIT_DISTANCE_MAX = 16000;
const u64 WORD_DIFF_WORK_MAX = 60000000;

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

// ---- Myers ---------------------------------------------------------------------------------------

struct Myers {
    String old_text;
    String new_text;
    const Token* a;  // old
    const Token* b;  // new
    u32 a_count;
    u32 b_count;
    // The furthest points reached, forward (x) and backward (y), by diagonal, offset by v_offset.
    s64* vf;
    s64* vb;
    s64 v_offset;
    s64 d_half_max;  // a middle snake further than this from both corners passes the bound
    u64 work;
    bool over;   // past a bound: the caller falls back
    bool no_memory;
    // The spans being built, and the change not yet written (between two SAME runs).
    WordDiff* diff;
    u32 i;  // next old token
    u32 j;  // next new token
    u32 deleted_from, inserted_from;
    bool pending;
};

static bool tokens_equal(Myers* m, s64 x, s64 y)
{
    const Token* p = &m->a[x];
    const Token* q = &m->b[y];
    return p->hash == q->hash && p->length == q->length &&
           memcmp(m->old_text.data + p->offset, m->new_text.data + q->offset, p->length) == 0;
}

static u64 old_token_offset(Myers* m, u32 index)
{
    return index < m->a_count ? m->a[index].offset : m->old_text.size;
}

static u64 new_token_offset(Myers* m, u32 index)
{
    return index < m->b_count ? m->b[index].offset : m->new_text.size;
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

// The change since the last SAME run: its deleted bytes, then its inserted ones.
static void flush_change(Myers* m)
{
    if (!m->pending) return;
    m->pending = false;
    u64 old_from = old_token_offset(m, m->deleted_from);
    u64 old_to = old_token_offset(m, m->i);
    u64 new_from = new_token_offset(m, m->inserted_from);
    u64 new_to = new_token_offset(m, m->j);
    push_span(m, DIFF_DELETED, old_from, new_from, old_to - old_from);
    push_span(m, DIFF_INSERTED, old_to, new_from, new_to - new_from);
}

static void begin_change(Myers* m)
{
    if (m->pending) return;
    m->pending = true;
    m->deleted_from = m->i;
    m->inserted_from = m->j;
}

static void emit_same(Myers* m, u32 count)
{
    if (count == 0) return;
    flush_change(m);
    u64 old_from = old_token_offset(m, m->i);
    u64 new_from = new_token_offset(m, m->j);
    m->i += count;
    m->j += count;
    push_span(m, DIFF_SAME, old_from, new_from, old_token_offset(m, m->i) - old_from);
}

static void emit_deleted(Myers* m, u32 count)
{
    if (count == 0) return;
    begin_change(m);
    m->i += count;
}

static void emit_inserted(Myers* m, u32 count)
{
    if (count == 0) return;
    begin_change(m);
    m->j += count;
}

// The path from (x1, y1) to (x2, y2), a snake: matches, at most one step right or down, matches.
static void emit_snake(Myers* m, s64 x1, s64 y1, s64 x2, s64 y2)
{
    u32 same = 0;
    while (x1 < x2 && y1 < y2 && tokens_equal(m, x1, y1)) {
        x1++;
        y1++;
        same++;
    }
    emit_same(m, same);
    if (x2 - x1 > y2 - y1) {
        emit_deleted(m, 1);
        x1++;
    } else if (y2 - y1 > x2 - x1) {
        emit_inserted(m, 1);
        y1++;
    }
    emit_same(m, (u32)(x2 - x1));
}

struct Snake {
    s64 x1, y1, x2, y2;
};

// Finds the middle snake of the box [left, right) × [top, bottom) (x in the old tokens, y in the
// new): the forward and backward searches for the shortest edit script meet on it. False when the
// meeting point lies past the bound, or the work does.
static bool find_middle_snake(Myers* m, s64 left, s64 top, s64 right, s64 bottom, Snake* snake)
{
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
        if (d > m->d_half_max || m->work > WORD_DIFF_WORK_MAX) {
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
            while (x < right && y < bottom && tokens_equal(m, x, y)) {
                x++;
                y++;
            }
            m->work += (u64)(x - x0);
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
            while (x > left && y > top && tokens_equal(m, x - 1, y - 1)) {
                x--;
                y--;
            }
            m->work += (u64)(y0 - y);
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
    while (left + prefix < right && top + prefix < bottom && tokens_equal(m, left + prefix, top + prefix))
        prefix++;
    emit_same(m, (u32)prefix);
    left += prefix;
    top += prefix;
    s64 suffix = 0;
    while (right - suffix > left && bottom - suffix > top &&
           tokens_equal(m, right - suffix - 1, bottom - suffix - 1))
        suffix++;
    right -= suffix;
    bottom -= suffix;
    if (left == right) {
        emit_inserted(m, (u32)(bottom - top));
    } else if (top == bottom) {
        emit_deleted(m, (u32)(right - left));
    } else {
        Snake snake;
        if (!find_middle_snake(m, left, top, right, bottom, &snake)) return false;
        if (!diff_box(m, left, top, snake.x1, snake.y1)) return false;
        emit_snake(m, snake.x1, snake.y1, snake.x2, snake.y2);
        if (!diff_box(m, snake.x2, snake.y2, right, bottom)) return false;
    }
    emit_same(m, (u32)suffix);
    return true;
}

// The shortest edit script between two token lists, written as spans into diff. False when it
// passed a bound or memory ran out (m->over, m->no_memory say which); the spans are then partial.
static bool diff_tokens(Myers* m, String old_text, String new_text, const Tokens* a, const Tokens* b,
                        WordDiff* diff)
{
    m->old_text = old_text;
    m->new_text = new_text;
    m->a = a->items;
    m->b = b->items;
    m->a_count = a->count;
    m->b_count = b->count;
    m->diff = diff;
    if (!diff_box(m, 0, 0, a->count, b->count)) return false;
    flush_change(m);
    return !m->no_memory;
}

static void reset_spans(WordDiff* diff)
{
    diff->spans_count = 0;
}

WordDiff alloc_word_diff(String old_text, String new_text)
{
    WordDiff diff = {};
    if (old_text.size > UINT32_MAX || new_text.size > UINT32_MAX) {
        diff.failed = true;
        return diff;
    }
    Myers m = {};
    m.d_half_max = WORD_DIFF_EDIT_DISTANCE_MAX / 2 + 1;
    Tokens a = {}, b = {};
    u32 v_max = 0;
    u32 vb_max = 0;
    u32 v_size = (u32)(2 * (m.d_half_max + 2) + 1);
    bool ok = split_into_words(old_text, &a) && split_into_words(new_text, &b) &&
              array_reserve(&m.vf, &v_max, v_size, sizeof(s64)) &&
              array_reserve(&m.vb, &vb_max, v_size, sizeof(s64));
    m.v_offset = m.d_half_max + 2;
    if (ok && !diff_tokens(&m, old_text, new_text, &a, &b, &diff) && m.over && !m.no_memory) {
        // Past the bound: the same search over paragraphs, and when even that passes it, one change
        // from the first paragraph that differs to the last.
        reset_spans(&diff);
        diff.by_paragraph = true;
        a.count = 0;
        b.count = 0;
        ok = split_into_paragraphs(old_text, &a) && split_into_paragraphs(new_text, &b);
        if (ok) {
            Myers p = m;
            p.work = 0;
            p.over = false;
            p.i = p.j = 0;
            p.pending = false;
            if (!diff_tokens(&p, old_text, new_text, &a, &b, &diff) && p.over && !p.no_memory) {
                reset_spans(&diff);
                Myers q = p;
                q.i = q.j = 0;
                q.pending = false;
                u32 prefix = 0;
                while (prefix < a.count && prefix < b.count && tokens_equal(&q, prefix, prefix)) prefix++;
                u32 suffix = 0;
                while (suffix < a.count - prefix && suffix < b.count - prefix &&
                       tokens_equal(&q, a.count - suffix - 1, b.count - suffix - 1))
                    suffix++;
                emit_same(&q, prefix);
                emit_deleted(&q, a.count - prefix - suffix);
                emit_inserted(&q, b.count - prefix - suffix);
                emit_same(&q, suffix);
                flush_change(&q);
                p.no_memory = q.no_memory;
            }
            ok = !p.no_memory;
        }
    } else if (ok) {
        ok = !m.no_memory;
    }
    free(a.items);
    free(b.items);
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
