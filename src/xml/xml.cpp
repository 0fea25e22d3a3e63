// XML tokens, the two-pass element tree over caller memory, lookups, escaping and printing.
#include "xml/xml.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/tessel.h"

const char* XML_TOKEN_TYPE_STRINGS[12] = {
    "UNKNOWN", "TAG_START",           "TAG_END",           "VOID_TAG_END",
    "CLOSING_TAG_START", "IDENTIFIER", "EQUALS",            "STRING",
    "UNTERMINATED_STRING", "DOCTYPE_TAG_START", "DOCTYPE_TAG_END", "INNER_TEXT",
};

// ---- Tokens -------------------------------------------------------------------------------------

enum : u8 {
    CHAR_ALPHA = 1,
    CHAR_IDENTIFIER = 2,
};

struct CharClasses {
    u8 of[256];
    constexpr CharClasses() : of()
    {
        for (int c = 0; c < 256; c++) {
            bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            bool identifier = alpha || (c >= '0' && c <= '9') || c == ':' || c == '-';
            of[c] = (u8)((alpha ? CHAR_ALPHA : 0) | (identifier ? CHAR_IDENTIFIER : 0));
        }
    }
};

static constexpr CharClasses CHAR_CLASSES;

static inline u8 char_class(char c)
{
    return CHAR_CLASSES.of[(u8)c];
}

bool is_ascii_alpha_char(char c)
{
    return char_class(c) & CHAR_ALPHA;
}

bool is_xml_identifier_char(char c)
{
    return char_class(c) & CHAR_IDENTIFIER;
}

// Reads one token from [p, end) and returns where the rest starts. Shared by get_token and the
// parser's first pass, which works on pointers to stay out of String bookkeeping per byte.
static inline const char* read_token(const char* p, const char* end, XMLToken* token)
{
    while (p < end && *p == ' ') p++;
    if (p == end) {
        token->text = String{nullptr, 0};
        token->type = XML_TOKEN_UNKNOWN;
        return p;
    }
    const char* start = p;
    bool has_next = p + 1 < end;
    XMLTokenType type = XML_TOKEN_UNKNOWN;
    u64 size = 1;
    switch (*p) {
    case '<':
        if (has_next && p[1] == '/') {
            type = XML_TOKEN_CLOSING_TAG_START;
            size = 2;
        } else if (has_next && p[1] == '?') {
            type = XML_TOKEN_DOCTYPE_TAG_START;
            size = 2;
        } else {
            type = XML_TOKEN_TAG_START;
        }
        break;
    case '/':
        if (has_next && p[1] == '>') {
            type = XML_TOKEN_VOID_TAG_END;
            size = 2;
        }
        break;
    case '?':
        if (has_next && p[1] == '>') {
            type = XML_TOKEN_DOCTYPE_TAG_END;
            size = 2;
        }
        break;
    case '>':
        type = XML_TOKEN_TAG_END;
        break;
    case '=':
        type = XML_TOKEN_EQUALS;
        break;
    case '\'':
    case '"': {
        const char* value = p + 1;
        const char* quote = (const char*)memchr(value, *p, (size_t)(end - value));
        if (!quote) {
            token->text = String{(char*)value, (u64)(end - value)};
            token->type = XML_TOKEN_UNTERMINATED_STRING;
            return end;
        }
        token->text = String{(char*)value, (u64)(quote - value)};
        token->type = XML_TOKEN_STRING;
        return quote + 1;
    }
    default:
        if (char_class(*p) & CHAR_ALPHA) {
            const char* q = p + 1;
            while (q < end && (char_class(*q) & CHAR_IDENTIFIER)) q++;
            token->text = String{(char*)start, (u64)(q - start)};
            token->type = XML_TOKEN_IDENTIFIER;
            return q;
        }
        break;
    }
    if (type == XML_TOKEN_UNKNOWN) fputs("->>>>>XML_TOKEN_UNKNOWN\n", stdout);
    token->text = String{(char*)start, size};
    token->type = type;
    return start + size;
}

String get_token(String text, XMLToken* token_out)
{
    if (!token_out) abort();
    const char* end = text.data + text.size;
    const char* rest = read_token(text.data, end, token_out);
    return String{(char*)rest, (u64)(end - rest)};
}

// ---- Tree ---------------------------------------------------------------------------------------

static const u64 RECORD_ALIGNMENT = alignof(XMLElement) > alignof(XMLToken) ? alignof(XMLElement)
                                                                             : alignof(XMLToken);
static_assert(alignof(XMLAttribute) <= RECORD_ALIGNMENT, "attributes share the element alignment");

// Records carved one after the other from the caller's memory.
struct RecordSpace {
    char* base;
    u64 used;
    u64 size;
};

static inline void* carve_record(RecordSpace* space, u64 size)
{
    u64 at = (space->used + RECORD_ALIGNMENT - 1) & ~(RECORD_ALIGNMENT - 1);
    if (at > space->size || space->size - at < size) return nullptr;
    space->used = at + size;
    return space->base + at;
}

static XMLElement* carve_element(RecordSpace* space)
{
    XMLElement* element = (XMLElement*)carve_record(space, sizeof(XMLElement));
    if (element) *element = XMLElement{};
    return element;
}

static XMLAttribute* carve_attribute(RecordSpace* space)
{
    XMLAttribute* attribute = (XMLAttribute*)carve_record(space, sizeof(XMLAttribute));
    if (attribute) *attribute = XMLAttribute{};
    return attribute;
}

static XMLElement* fail_no_memory()
{
    console_log("Warning: No memory in buffer for parsing XML.\n");
    return nullptr;
}

// Logs the warning, naming the token's type, and fails (a macro so that the format is checked).
#define fail_with_type(format, type) (console_log(format, XML_TOKEN_TYPE_STRINGS[type]), (XMLElement*)nullptr)

// One console line: the prefix, then "</name>" for each element along a list, then a line feed.
static void log_element_names(const char* prefix, XMLElement* first, bool along_parents)
{
    u64 prefix_size = strlen(prefix);
    u64 size = prefix_size + 1;
    for (XMLElement* e = first; e; e = along_parents ? e->parent : e->next) size += e->name.size + 3;
    Buffer block = alloc(size);
    Buffer rest = buffer_append_string(block, String{(char*)prefix, prefix_size});
    for (XMLElement* e = first; e; e = along_parents ? e->parent : e->next) {
        rest = buffer_append_cstr(rest, "</");
        rest = buffer_append_string(rest, e->name);
        rest = buffer_append_char(rest, '>');
    }
    rest = buffer_append_char(rest, '\n');
    _console_put(buffer_written(block, rest));
}

XMLElement* parse_xml_tree(Buffer memory, String text, XMLElement** unclosed_elements,
                           XMLElement** unopened_elements)
{
    if (unclosed_elements) *unclosed_elements = nullptr;
    if (unopened_elements) *unopened_elements = nullptr;

    // Pass 1: the token array at the (aligned) start of the memory.
    u64 padding = (RECORD_ALIGNMENT - ((uintptr_t)memory.data & (RECORD_ALIGNMENT - 1))) &
                  (RECORD_ALIGNMENT - 1);
    u64 usable = memory.data && memory.size > padding ? memory.size - padding : 0;
    XMLToken* tokens = usable ? (XMLToken*)(memory.data + padding) : nullptr;
    u64 capacity = usable / sizeof(XMLToken);
    u64 count = 0;

    const char* p = text.data;
    const char* end = text.data + text.size;
    for (;;) {
        XMLToken token;
        p = read_token(p, end, &token);
        if (token.type == XML_TOKEN_UNKNOWN) {
            if (token.text.size == 0) break;
            console_log("Warning: Unknown XML token '%.*s'.\n", (int)token.text.size, token.text.data);
            return nullptr;
        }
        if (token.type == XML_TOKEN_UNTERMINATED_STRING) {
            if (token.text.size <= 16) {
                console_log("Warning: Unterminated string token: \"%.*s\"\n", (int)token.text.size,
                            token.text.data);
            } else {
                console_log("Warning: Unterminated string token: \"%.*s\" ...\n", 16, token.text.data);
            }
            return nullptr;
        }
        if (count == capacity) return fail_no_memory();
        tokens[count++] = token;
        if (token.type == XML_TOKEN_TAG_END || token.type == XML_TOKEN_VOID_TAG_END) {
            // Character data is looked for only right after the end of a tag.
            while (p < end && *p == ' ') p++;
            if (p < end && *p != '<') {
                const char* next_tag = (const char*)memchr(p, '<', (size_t)(end - p));
                if (!next_tag) next_tag = end;
                if (count == capacity) return fail_no_memory();
                tokens[count++] = XMLToken{String{(char*)p, (u64)(next_tag - p)}, XML_TOKEN_INNER_TEXT};
                p = next_tag;
            }
        }
    }

    // Pass 2: node records carved from the memory after the tokens actually stored.
    RecordSpace space = {(char*)(tokens + count), 0, usable - count * sizeof(XMLToken)};
    if (!tokens) space = RecordSpace{nullptr, 0, 0};

    XMLElement document = {};
    XMLElement* current = &document;
    XMLElement* last_child = nullptr;  // the last child of current, so appending stays O(1)
    XMLElement* unopened_first = nullptr;
    XMLElement* unopened_last = nullptr;

    u64 i = 0;
    while (i < count) {
        XMLToken* token = &tokens[i++];
        switch (token->type) {
        case XML_TOKEN_TAG_START:
        case XML_TOKEN_DOCTYPE_TAG_START: {
            XMLElement* element = carve_element(&space);
            if (!element) return fail_no_memory();
            element->is_doctype = token->type == XML_TOKEN_DOCTYPE_TAG_START;
            if (i == count) {
                console_log("Warning: Unpexpected end of text after beginning of an opening tag.\n");
                return nullptr;
            }
            token = &tokens[i++];
            if (token->type != XML_TOKEN_IDENTIFIER) {
                return fail_with_type("Warning: Expected tag name, but got %s instead.\n", token->type);
            }
            element->name = token->text;
            element->parent = current;
            XMLAttribute* last_attribute = nullptr;
            bool complete = false;
            while (!complete) {
                if (i == count) {
                    console_log("Warning: Unpexpected end before an opening/void tag was closed.\n");
                    return nullptr;
                }
                token = &tokens[i++];
                switch (token->type) {
                case XML_TOKEN_TAG_END:
                    if (element->is_doctype) {
                        console_log("Warning: Unexpected normal tag end '>' in a tag which began with "
                                    "'<?'.\n");
                        return nullptr;
                    }
                    complete = true;
                    break;
                case XML_TOKEN_VOID_TAG_END:
                    if (element->is_doctype) {
                        console_log("Warning: Unexpected '/>' in a tag which began with '<?'.\n");
                        return nullptr;
                    }
                    element->is_void = 1;
                    complete = true;
                    break;
                case XML_TOKEN_DOCTYPE_TAG_END:
                    if (!element->is_doctype) {
                        console_log("Warning: Unexpected '?>' in a tag which didn't began with '<?'.\n");
                        return nullptr;
                    }
                    complete = true;
                    break;
                case XML_TOKEN_IDENTIFIER: {
                    XMLAttribute* attribute = carve_attribute(&space);
                    if (!attribute) return fail_no_memory();
                    attribute->name = token->text;
                    if (i == count) {
                        console_log("Warning: Unpexpected end of text after an attribute name.\n");
                        return nullptr;
                    }
                    token = &tokens[i++];
                    if (token->type != XML_TOKEN_EQUALS) {
                        return fail_with_type(
                            "Warning: Expected '=' after an attribute name, but got %s instead.\n",
                            token->type);
                    }
                    if (i == count) {
                        console_log("Warning: Unpexpected end of text before an attribute value.\n");
                        return nullptr;
                    }
                    token = &tokens[i++];
                    if (token->type != XML_TOKEN_STRING) {
                        return fail_with_type("Warning: Expected attribute value, but got %s instead.\n",
                                              token->type);
                    }
                    attribute->value = token->text;
                    if (last_attribute) {
                        last_attribute->next = attribute;
                    } else {
                        element->attributes = attribute;
                    }
                    last_attribute = attribute;
                    break;
                }
                default:
                    return fail_with_type(
                        "Warning: Expected attribute name or end of tag, but got %s instead.\n",
                        token->type);
                }
            }
            if (last_child) {
                last_child->next = element;
            } else {
                current->child = element;
            }
            last_child = element;
            if (!element->is_void && !element->is_doctype) {
                current = element;
                last_child = nullptr;
            }
            break;
        }
        case XML_TOKEN_INNER_TEXT: {
            XMLElement* node = carve_element(&space);
            if (!node) return fail_no_memory();
            node->text = token->text;
            if (last_child) {
                last_child->next = node;
            } else {
                current->child = node;
            }
            last_child = node;
            break;
        }
        case XML_TOKEN_CLOSING_TAG_START: {
            if (i == count) {
                console_log("Warning: Unpexpected end of text after the begining of a closing tag.\n");
                return nullptr;
            }
            token = &tokens[i++];
            if (token->type != XML_TOKEN_IDENTIFIER) {
                return fail_with_type(
                    "Warning: Expected indentifier after beginning of closing tag, but got %s instead.\n",
                    token->type);
            }
            if (current->parent) {
                if (token->text != current->name) {
                    console_log("Warning: Trying to close XML element \"%.*s\", but \"%.*s\" should "
                                "close now.\n",
                                (int)token->text.size, token->text.data, (int)current->name.size,
                                current->name.data);
                    return nullptr;
                }
                // The element just closed is the last child of its parent.
                last_child = current;
                current = current->parent;
            } else {
                XMLElement* node = carve_element(&space);
                if (!node) return fail_no_memory();
                node->name = token->text;
                if (unopened_last) {
                    unopened_last->next = node;
                } else {
                    unopened_first = node;
                }
                unopened_last = node;
            }
            if (i == count) {
                console_log("Warning: Unpexpected end before the end of a closing tag.\n");
                return nullptr;
            }
            token = &tokens[i++];
            if (token->type != XML_TOKEN_TAG_END) {
                return fail_with_type("Warning: Expected the '>' of a closing tag, but got %s instead.\n",
                                      token->type);
            }
            break;
        }
        default:
            return fail_with_type("Warning: Unexpected token %s.\n", token->type);
        }
    }

    // The document record does not outlive the call: top-level nodes get no parent.
    for (XMLElement* node = document.child; node; node = node->next) node->parent = nullptr;

    if (current != &document) {
        if (unclosed_elements) {
            *unclosed_elements = current;
        } else {
            log_element_names("Warning: Unclosed XML elements: ", current, true);
        }
    }
    if (unopened_elements) {
        *unopened_elements = unopened_first;
    } else if (unopened_first) {
        log_element_names("Warning: Close XML elements which have never opened: ", unopened_first,
                          false);
    }
    return document.child;
}

void xml_append_element(XMLElement* parent, XMLElement* element)
{
    if (!parent->child) {
        parent->child = element;
        return;
    }
    XMLElement* last = parent->child;
    while (last->next) last = last->next;
    last->next = element;
}

void xml_append_attribute(XMLElement* element, XMLAttribute* attribute)
{
    if (!element->attributes) {
        element->attributes = attribute;
        return;
    }
    XMLAttribute* last = element->attributes;
    while (last->next) last = last->next;
    last->next = attribute;
}

// ---- Lookups ------------------------------------------------------------------------------------

String get_xml_attribute(XMLElement* element, String name)
{
    for (XMLAttribute* attribute = element->attributes; attribute; attribute = attribute->next) {
        if (attribute->name == name) return attribute->value;
    }
    return String{nullptr, 0};
}

String get_xml_attribute(XMLElement* element, const char* name)
{
    return get_xml_attribute(element, to_string(name));
}

XMLElement* get_xml_child_by_name(XMLElement* element, const char* name)
{
    for (XMLElement* child = element->child; child; child = child->next) {
        if (child->name == name) return child;
    }
    return nullptr;
}

XMLElement* get_xml_next_sibling_by_name(XMLElement* element, const char* name)
{
    for (XMLElement* sibling = element->next; sibling; sibling = sibling->next) {
        if (sibling->name == name) return sibling;
    }
    return nullptr;
}

// ---- Escaping -----------------------------------------------------------------------------------

static inline const char* get_xml_escape(char c)
{
    switch (c) {
    case '"': return "&quot;";
    case '&': return "&amp;";
    case '\'': return "&apos;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    default: return nullptr;
    }
}

Buffer buffer_append_escaped_xml(Buffer buffer, String text)
{
    u64 run_start = 0;
    for (u64 i = 0; i < text.size && buffer.size; i++) {
        const char* escape = get_xml_escape(text.data[i]);
        if (!escape) continue;
        buffer = buffer_append_string(buffer, String{text.data + run_start, i - run_start});
        buffer = buffer_append_cstr(buffer, escape);
        run_start = i + 1;
    }
    if (run_start < text.size) {
        buffer = buffer_append_string(buffer, String{text.data + run_start, text.size - run_start});
    }
    return buffer;
}

// Unknown entities, numeric references and an '&' without a ';' close by are kept as written, so
// the result is never longer than the input.
String alloc_unescape_xml_text(String text)
{
    String result = {(char*)malloc(text.size ? text.size : 1), 0};
    u64 i = 0;
    while (i < text.size) {
        char c = text.data[i];
        if (c == '&') {
            u64 limit = text.size - i - 1 < 5 ? text.size - i - 1 : 5;
            u64 semicolon = 0;
            for (u64 k = 1; k <= limit; k++) {
                if (text.data[i + k] == ';') {
                    semicolon = k;
                    break;
                }
            }
            if (semicolon) {
                String entity = {text.data + i + 1, semicolon - 1};
                char resolved = 0;
                if (entity == "quot") {
                    resolved = '"';
                } else if (entity == "apos") {
                    resolved = '\'';
                } else if (entity == "amp") {
                    resolved = '&';
                } else if (entity == "lt") {
                    resolved = '<';
                } else if (entity == "gt") {
                    resolved = '>';
                }
                if (resolved) {
                    result.data[result.size++] = resolved;
                    i += semicolon + 1;
                    continue;
                }
            }
        }
        result.data[result.size++] = c;
        i++;
    }
    return result;
}

// ---- Printing -----------------------------------------------------------------------------------

// Indentation stops growing past this depth, so a hostile deep tree prints in linear space.
static const u32 PRINT_MAX_INDENT_DEPTH = 64;

static void print_indented_line(u32 depth, String a, String b, const char* tail)
{
    u32 indent = depth < PRINT_MAX_INDENT_DEPTH ? depth : PRINT_MAX_INDENT_DEPTH;
    u64 size = 2 * (u64)indent + a.size + b.size + strlen(tail);
    Buffer block = alloc(size);
    Buffer rest = block;
    for (u32 k = 0; k < indent; k++) rest = buffer_append_cstr(rest, "  ");
    rest = buffer_append_string(rest, a);
    rest = buffer_append_string(rest, b);
    rest = buffer_append_cstr(rest, tail);
    _console_put(buffer_written(block, rest));
}

static bool has_printed_children(XMLElement* element)
{
    return element->text.size == 0 && !element->is_void && !element->is_doctype && element->child;
}

static void print_xml_node(XMLElement* node, u32 depth)
{
    if (node->text.size) {
        print_indented_line(depth, node->text, String{nullptr, 0}, "\n");
        return;
    }
    u32 indent = depth < PRINT_MAX_INDENT_DEPTH ? depth : PRINT_MAX_INDENT_DEPTH;
    u64 size = 2 * (u64)indent + 2 + node->name.size + 3;
    for (XMLAttribute* a = node->attributes; a; a = a->next) size += a->name.size + a->value.size + 4;
    bool children = has_printed_children(node);
    if (!node->is_void && !node->is_doctype && !children) size += node->name.size + 3;
    Buffer block = alloc(size);
    Buffer rest = block;
    for (u32 k = 0; k < indent; k++) rest = buffer_append_cstr(rest, "  ");
    rest = buffer_append_char(rest, '<');
    if (node->is_doctype) rest = buffer_append_char(rest, '?');
    rest = buffer_append_string(rest, node->name);
    for (XMLAttribute* a = node->attributes; a; a = a->next) {
        rest = buffer_append_char(rest, ' ');
        rest = buffer_append_string(rest, a->name);
        rest = buffer_append_cstr(rest, "='");
        rest = buffer_append_string(rest, a->value);
        rest = buffer_append_char(rest, '\'');
    }
    if (node->is_void) {
        rest = buffer_append_cstr(rest, "/>\n");
    } else if (node->is_doctype) {
        rest = buffer_append_cstr(rest, "?>\n");
    } else if (children) {
        rest = buffer_append_cstr(rest, ">\n");
    } else {
        rest = buffer_append_cstr(rest, "></");
        rest = buffer_append_string(rest, node->name);
        rest = buffer_append_cstr(rest, ">\n");
    }
    _console_put(buffer_written(block, rest));
}

// Iterative: each level of the explicit stack holds the node being visited at that depth.
void print_xml_tree(XMLElement* element, u32 depth)
{
    if (!element) {
        console_put("(null)\n");
        return;
    }
    u32 capacity = 64;
    XMLElement** stack = (XMLElement**)malloc(capacity * sizeof(XMLElement*));
    u32 level = 0;
    stack[0] = element;
    for (;;) {
        XMLElement* node = stack[level];
        if (!node) {
            if (level == 0) break;
            level--;
            XMLElement* parent = stack[level];
            print_indented_line(depth + level, STRING_LITERAL("</"), parent->name, ">\n");
            stack[level] = parent->next;
            continue;
        }
        print_xml_node(node, depth + level);
        if (has_printed_children(node)) {
            if (level + 1 == capacity) {
                capacity *= 2;
                stack = (XMLElement**)realloc(stack, capacity * sizeof(XMLElement*));
            }
            stack[++level] = node->child;
        } else {
            stack[level] = node->next;
        }
    }
    free(stack);
}

// ---- Stream framing -----------------------------------------------------------------------------

static bool is_xml_space(char c)
{
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// Whether the start tag whose name begins at p (spaces allowed before it, as the tokenizer skips
// them) is the stream's own "stream:stream".
static bool is_stream_start_tag(const char* p, const char* end)
{
    while (p < end && *p == ' ') p++;
    static const char name[] = "stream:stream";
    u64 size = sizeof(name) - 1;
    if ((u64)(end - p) < size || memcmp(p, name, size) != 0) return false;
    return (u64)(end - p) == size || !is_xml_identifier_char(p[size]);
}

// One linear scan. Top-level units end at depth 0: a processing instruction, the stream's start tag
// (never closed, so it opens no depth), an end tag with nothing open (the stream's end), a void
// element or a start tag with everything up to its matching end. Bytes the scan cannot make sense
// of (a "<!", a "<" before a byte no tag begins with, character data outside any element) are not
// waited on: the whole text counts as complete, so the parser sees it and warns instead of the
// receive loop keeping the bytes for ever.
u64 get_complete_xml_size(String text)
{
    const char* s = text.data;
    u64 n = text.size;
    u64 i = 0;
    u64 complete = 0;
    u64 depth = 0;
    while (i < n) {
        char c = s[i];
        if (c != '<') {
            if (depth == 0) {
                if (!is_xml_space(c)) return n;
                complete = ++i;
                continue;
            }
            const char* next_tag = (const char*)memchr(s + i, '<', (size_t)(n - i));
            if (!next_tag) return complete;
            i = (u64)(next_tag - s);
            continue;
        }
        if (i + 1 >= n) return complete;
        char kind = s[i + 1];
        if (kind != '/' && kind != '?' && kind != ' ' && !is_ascii_alpha_char(kind)) return n;

        // The tag runs to the first '>' outside quotes.
        u64 j = i + 1;
        char quote = 0;
        for (; j < n; j++) {
            char b = s[j];
            if (quote) {
                if (b == quote) quote = 0;
            } else if (b == '\'' || b == '"') {
                quote = b;
            } else if (b == '>') {
                break;
            }
        }
        if (j == n) return complete;

        if (kind == '/') {
            if (depth > 0) depth--;
        } else if (kind != '?') {
            bool is_void = s[j - 1] == '/' && j - 1 > i;
            if (!is_void && !(depth == 0 && is_stream_start_tag(s + i + 1, s + j))) depth++;
        }
        i = j + 1;
        if (depth == 0) complete = i;
    }
    return complete;
}
