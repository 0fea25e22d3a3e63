// Byte strings, bounded write buffers, appends, the formatter, number conversions and base64.
#include "base/buffers.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Handles text as pairs of pointer and size that need no ending NUL, so parts can be cut out
// without copying, and writes text into fixed buffers. Each append returns the unused rest of the
// buffer, which is passed to the next append; when room runs out, the text is cut short.
// buffer_written then turns the first buffer and the last rest into the text between them. The
// formatter is built on these appends, while base64 relies on the caller to bring enough room.
Buffer alloc(u64 size)
{
    // malloc(0) may return null, so an empty buffer still asks for one byte, though its size stays
    // 0.
    return Buffer{(char*)malloc(size ? size : 1), size};
}

// Takes the buffer as alloc returned it. One moved on by an append or an advance no longer points
// at the start of the block and cannot be freed.
void dealloc(Buffer buffer)
{
    free(buffer.data);
}

String alloc_string(String text)
{
    String result = {(char*)malloc(text.size ? text.size : 1), text.size};
    if (text.size) memcpy(result.data, text.data, text.size);
    return result;
}

String alloc_string(const char* text)
{
    return alloc_string(to_string(text));
}

void dealloc_string(String text)
{
    free(text.data);
}

char* alloc_cstr(String text)
{
    char* result = (char*)malloc(text.size + 1);
    if (text.size) memcpy(result, text.data, text.size);
    result[text.size] = 0;
    return result;
}

void dealloc_cstr(char* text)
{
    free(text);
}

// Borrows the text without copying it, so the String lasts only as long as the text. Null becomes
// an empty String with a null pointer, which is why other functions test the size before touching
// the data.
String to_string(const char* text)
{
    return String{(char*)text, text ? strlen(text) : 0};
}

bool operator==(String a, String b)
{
    if (a.size != b.size) return false;
    return a.size == 0 || memcmp(a.data, b.data, a.size) == 0;
}

bool operator!=(String a, String b)
{
    return !(a == b);
}

bool operator==(String a, const char* b)
{
    // Null equals an empty String, matching what to_string makes of it.
    if (!b) return a.size == 0;
    for (u64 i = 0; i < a.size; i++) {
        // A NUL inside the String meets the C text's end (or a mismatch) first.
        if (b[i] == 0 || b[i] != a.data[i]) return false;
    }
    // All of the String has matched by now, so they are equal only if the C text ends here too:
    // "ab" against "abc" fails at this point.
    return b[a.size] == 0;
}

bool operator!=(String a, const char* b)
{
    return !(a == b);
}

// The result runs from the first match to the end of the text, not just over the one character.
// When nothing matches it is empty but points at the end, so callers test its size and not its
// pointer.
String find_char(String text, char c)
{
    for (u64 i = 0; i < text.size; i++) {
        if (text.data[i] == c) return String{text.data + i, text.size - i};
    }
    return String{text.data + text.size, 0};
}

String string_advance(String text, u64 n)
{
    // Clamping keeps the subtraction below from wrapping round: advancing 5 bytes in a text of 3
    // gives an empty String at its end.
    if (n > text.size) n = text.size;
    return String{text.data + n, text.size - n};
}

Buffer buffer_advance(Buffer buffer, u64 n)
{
    if (n > buffer.size) n = buffer.size;
    return Buffer{buffer.data + n, buffer.size - n};
}

Buffer buffer_advance_zeroed(Buffer buffer, u64 n)
{
    if (n > buffer.size) n = buffer.size;
    memset(buffer.data, 0, n);
    return Buffer{buffer.data + n, buffer.size - n};
}

bool cstr_has_non_whitespace(const char* text)
{
    for (; *text; text++) {
        if (*text != ' ' && *text != '\n' && *text != '\r' && *text != '\t') return true;
    }
    return false;
}

bool string_has_only_digits(String text)
{
    for (u64 i = 0; i < text.size; i++) {
        if (text.data[i] < '0' || text.data[i] > '9') return false;
    }
    // An empty text also gets here and counts as all digits, whereas string_to_u64 refuses it.
    return true;
}

// The rest must come from appends or advances on this same start. With a start of 100 bytes and a
// rest of 88, the first 12 bytes are the text; they are borrowed and have no ending NUL.
String buffer_written(Buffer start, Buffer rest)
{
    return String{start.data, start.size - rest.size};
}

Buffer buffer_append_string(Buffer buffer, String text)
{
    u64 n = text.size < buffer.size ? text.size : buffer.size;
    if (n) memcpy(buffer.data, text.data, n);
    return Buffer{buffer.data + n, buffer.size - n};
}

Buffer buffer_append_char(Buffer buffer, char c)
{
    if (buffer.size == 0) return buffer;
    buffer.data[0] = c;
    return Buffer{buffer.data + 1, buffer.size - 1};
}

Buffer buffer_append_cstr(Buffer buffer, const char* text)
{
    while (*text && buffer.size) {
        *buffer.data++ = *text++;
        buffer.size--;
    }
    return buffer;
}

// Digits are produced lowest first into scratch, then appended in reading order.
static Buffer append_digits(Buffer buffer, u64 value, u32 base)
{
    // The largest 64-bit value has 20 decimal digits, and base 16 needs at most 16. A base below
    // 10 could need more room than this.
    char scratch[20];
    u32 count = 0;
    // The test comes after the body so that zero still produces one digit.
    do {
        u32 digit = (u32)(value % base);
        scratch[count++] = (char)(digit < 10 ? '0' + digit : 'a' + digit - 10);
        value /= base;
    } while (value);
    while (count && buffer.size) {
        *buffer.data++ = scratch[--count];
        buffer.size--;
    }
    return buffer;
}

Buffer buffer_append_u64(Buffer buffer, u64 value)
{
    return append_digits(buffer, value, 10);
}

Buffer buffer_append_s64(Buffer buffer, s64 value)
{
    if (value < 0) {
        buffer = buffer_append_char(buffer, '-');
        // Negate in unsigned arithmetic so the most negative value has its magnitude.
        return append_digits(buffer, 0 - (u64)value, 10);
    }
    return append_digits(buffer, (u64)value, 10);
}

Buffer buffer_append_addr(Buffer buffer, void* address)
{
    if (!address) return buffer_append_cstr(buffer, "(nil)");
    buffer = buffer_append_cstr(buffer, "0x");
    return append_digits(buffer, (u64)(uintptr_t)address, 16);
}

Buffer buffer_append_r64(Buffer buffer, r64 value)
{
    // The largest double has 309 digits before the point, so with a sign, the point and six
    // decimals it fits.
    char scratch[512];
    int n = snprintf(scratch, sizeof(scratch), "%f", value);
    if (n < 0) return buffer;
    if ((u64)n >= sizeof(scratch)) n = sizeof(scratch) - 1;
    return buffer_append_string(buffer, String{scratch, (u64)n});
}

Buffer buffer_append_format(Buffer buffer, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    buffer = buffer_append_format_valist(buffer, format, args);
    va_end(args);
    return buffer;
}

// Copies the bytes of an unknown sequence (from its '%' to p inclusive) as written.
static Buffer append_sequence(Buffer buffer, const char* start, const char* end)
{
    return buffer_append_string(buffer, String{(char*)start, (u64)(end - start)});
}

// Supports a small set of printf conversions and copies unknown ones as written, without consuming
// an argument for them. Formatting stops as soon as the buffer is full, leaving later arguments
// unread. The va_list is used up by the call, so the caller may only end it afterwards.
Buffer buffer_append_format_valist(Buffer buffer, const char* format, va_list args)
{
    const char* p = format;
    while (*p && buffer.size) {
        if (*p != '%') {
            buffer = buffer_append_char(buffer, *p++);
            continue;
        }
        const char* start = p++;
        switch (*p) {
        case 0:
            // A lone '%' ends the format. The end passed is p itself, so the NUL is not copied and
            // the loop does not step past it.
            return append_sequence(buffer, start, p);
        case 'd':
            buffer = buffer_append_s64(buffer, (s64)va_arg(args, int));
            p++;
            break;
        case 'u':
            buffer = buffer_append_u64(buffer, (u64)va_arg(args, unsigned int));
            p++;
            break;
        case 'f':
            buffer = buffer_append_r64(buffer, va_arg(args, double));
            p++;
            break;
        case 'p':
            buffer = buffer_append_addr(buffer, va_arg(args, void*));
            p++;
            break;
        case 's': {
            const char* text = va_arg(args, const char*);
            buffer = buffer_append_cstr(buffer, text ? text : "(null)");
            p++;
            break;
        }
        case '%':
            buffer = buffer_append_char(buffer, '%');
            p++;
            break;
        case '*':
            // The program never writes %*; meeting it is a programming error.
            abort();
        case 'l': {
            p++;
            bool is_long_long = false;
            if (*p == 'l') {
                is_long_long = true;
                p++;
            }
            (void)is_long_long;
            // One l or two makes no difference: the argument is read as long long, so the caller
            // must pass a 64-bit value.
            if (*p == 'd') {
                buffer = buffer_append_s64(buffer, (s64)va_arg(args, long long));
                p++;
            } else if (*p == 'u') {
                buffer = buffer_append_u64(buffer, (u64)va_arg(args, unsigned long long));
                p++;
            } else if (*p == 0) {
                return append_sequence(buffer, start, p);
            } else {
                buffer = append_sequence(buffer, start, p + 1);
                p++;
            }
            break;
        }
        case 'I': {
            p++;
            // The characters of I64d and I64u are matched one at a time, and a mismatch leaves p
            // on the offending one. For %I6x that is the x, so the code after these tests copies
            // all of "%I6x".
            if (*p == '6') {
                p++;
                if (*p == '4') {
                    p++;
                    if (*p == 'd') {
                        buffer = buffer_append_s64(buffer, (s64)va_arg(args, long long));
                        p++;
                        break;
                    }
                    if (*p == 'u') {
                        buffer = buffer_append_u64(buffer, (u64)va_arg(args, unsigned long long));
                        p++;
                        break;
                    }
                }
            }
            if (*p == 0) return append_sequence(buffer, start, p);
            buffer = append_sequence(buffer, start, p + 1);
            p++;
            break;
        }
        case '.': {
            p++;
            if (*p == '*') {
                p++;
                if (*p == 's') {
                    int length = va_arg(args, int);
                    const char* text = va_arg(args, const char*);
                    if (!text) {
                        buffer = buffer_append_cstr(buffer, "(null)");
                    } else if (length > 0) {
                        buffer = buffer_append_string(buffer, String{(char*)text, (u64)length});
                    }
                    p++;
                    break;
                }
            }
            if (*p == 0) return append_sequence(buffer, start, p);
            buffer = append_sequence(buffer, start, p + 1);
            p++;
            break;
        }
        default:
            buffer = append_sequence(buffer, start, p + 1);
            p++;
            break;
        }
    }
    return buffer;
}

String make_format_string(Buffer buffer, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Buffer rest = buffer_append_format_valist(buffer, format, args);
    va_end(args);
    return buffer_written(buffer, rest);
}

char* alloc_format_cstr(const char* format, ...)
{
    const u64 size = 4096;
    Buffer block = alloc(size);
    va_list args;
    va_start(args, format);
    Buffer rest = buffer_append_format_valist(block, format, args);
    va_end(args);
    // A full block leaves no byte for the NUL, so the last character gives way to it. At most 4095
    // characters survive, and a text of exactly 4096 is already cut and reported.
    if (rest.size == 0) {
        block.data[size - 1] = 0;
        fputs("Warning: Alloc formated buffer has exceeded.\n", stderr);
    } else {
        rest.data[0] = 0;
    }
    return block.data;
}

bool string_to_u64(String text, u64* value)
{
    if (text.size == 0) return false;
    u64 result = 0;
    for (u64 i = 0; i < text.size; i++) {
        char c = text.data[i];
        if (c < '0' || c > '9') return false;
        u64 digit = (u64)(c - '0');
        // Tests for overflow before multiplying. With 1844674407370955161 read so far, a next
        // digit 5 gives the largest u64 and passes, while for 6 the limit drops to
        // 1844674407370955160 and the text is refused.
        if (result > (UINT64_MAX - digit) / 10) return false;
        result = result * 10 + digit;
    }
    *value = result;
    return true;
}

bool string_to_s64(String text, s64* value)
{
    bool is_negative = text.size && text.data[0] == '-';
    u64 magnitude = 0;
    // Only one leading minus is removed, so "-" leaves an empty text and "--5" a non-digit, and
    // both are refused, as is a leading plus.
    if (!string_to_u64(is_negative ? string_advance(text, 1) : text, &magnitude)) return false;
    // The most negative value has a magnitude one past the largest positive one.
    if (magnitude > (u64)INT64_MAX + (is_negative ? 1 : 0)) return false;
    *value = is_negative ? (s64)(0 - magnitude) : (s64)magnitude;
    return true;
}

// Null, empty, malformed and overflowing texts all give 0, the same as a real "0"; callers that
// must tell them apart need string_to_u64.
u64 cstr_dec_to_u64(const char* text)
{
    u64 value = 0;
    return string_to_u64(to_string(text), &value) ? value : 0;
}

s64 cstr_dec_to_s64(const char* text)
{
    s64 value = 0;
    return string_to_s64(to_string(text), &value) ? value : 0;
}

char get_base64_char(u8 value)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The mask keeps the low six bits, so callers can pass a shifted group without clearing the
    // higher bits.
    return alphabet[value & 63];
}

// The buffer must have room for 4 characters per started group of 3 bytes: 5 bytes of data need 8.
// No NUL is added, and the result points into the buffer.
String get_base64_string(Buffer buffer, String data)
{
    char* out = buffer.data;
    const u8* in = (const u8*)data.data;
    u64 i = 0;
    for (; i + 3 <= data.size; i += 3) {
        u32 group = ((u32)in[i] << 16) | ((u32)in[i + 1] << 8) | in[i + 2];
        *out++ = get_base64_char((u8)(group >> 18));
        *out++ = get_base64_char((u8)(group >> 12));
        *out++ = get_base64_char((u8)(group >> 6));
        *out++ = get_base64_char((u8)group);
    }
    u64 left = data.size - i;
    // Leftover bytes are placed at the top of the group with zeros below, and '=' fills the places
    // that carry no data. For the two bytes "Ma" the group is 0x4D6100, whose six-bit parts 19, 22
    // and 4 give "TWE=".
    if (left == 1) {
        u32 group = (u32)in[i] << 16;
        *out++ = get_base64_char((u8)(group >> 18));
        *out++ = get_base64_char((u8)(group >> 12));
        *out++ = '=';
        *out++ = '=';
    } else if (left == 2) {
        u32 group = ((u32)in[i] << 16) | ((u32)in[i + 1] << 8);
        *out++ = get_base64_char((u8)(group >> 18));
        *out++ = get_base64_char((u8)(group >> 12));
        *out++ = get_base64_char((u8)(group >> 6));
        *out++ = '=';
    }
    return String{buffer.data, (u64)(out - buffer.data)};
}
