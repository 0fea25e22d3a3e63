// Byte strings, bounded write buffers, appends, the formatter, number conversions and base64.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;
typedef float r32;
typedef double r64;

// A view of bytes it does not own, unless an alloc_* function returned it.
struct String {
    char* data;
    u64 size;
};

// The free space still available for writing.
struct Buffer {
    char* data;
    u64 size;
};

// A String constant from a literal, its length known at compile time.
#define STRING_LITERAL(literal) (String{(char*)(literal), sizeof(literal) - 1})

Buffer alloc(u64 size);
void dealloc(Buffer buffer);
String alloc_string(String text);
String alloc_string(const char* text);
void dealloc_string(String text);
char* alloc_cstr(String text);
void dealloc_cstr(char* text);
String to_string(const char* text);

bool operator==(String a, String b);
bool operator!=(String a, String b);
bool operator==(String a, const char* b);
bool operator!=(String a, const char* b);

String find_char(String text, char c);
String string_advance(String text, u64 n);
Buffer buffer_advance(Buffer buffer, u64 n);
Buffer buffer_advance_zeroed(Buffer buffer, u64 n);
bool cstr_has_non_whitespace(const char* text);
bool string_has_only_digits(String text);

// The text written between a start buffer and what remains of it.
String buffer_written(Buffer start, Buffer rest);

Buffer buffer_append_string(Buffer buffer, String text);
Buffer buffer_append_char(Buffer buffer, char c);
Buffer buffer_append_cstr(Buffer buffer, const char* text);
Buffer buffer_append_u64(Buffer buffer, u64 value);
Buffer buffer_append_s64(Buffer buffer, s64 value);
Buffer buffer_append_addr(Buffer buffer, void* address);
Buffer buffer_append_r64(Buffer buffer, r64 value);
// The formatter takes a subset of printf's conversions (%d %u %ld %lu %lld %llu %f %p %s %.*s %%), so
// the compiler checks its calls as printf's.
Buffer buffer_append_format(Buffer buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));
Buffer buffer_append_format_valist(Buffer buffer, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));

String make_format_string(Buffer buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));
char* alloc_format_cstr(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Decimal digits only (a leading '-' for the signed one); false, with *value untouched, on empty text,
// any other byte, or a value past the type's range: received numbers are refused, never wrapped.
bool string_to_u64(String text, u64* value);
bool string_to_s64(String text, s64* value);
// The value, or 0 for text string_to_u64 (string_to_s64) refuses or a null pointer.
u64 cstr_dec_to_u64(const char* text);
s64 cstr_dec_to_s64(const char* text);

// Base64 (RFC 4648) used by SASL PLAIN.
char get_base64_char(u8 value);
String get_base64_string(Buffer buffer, String data);
