// XML: the reader's second pass (records, namespaces), context, lookups, escaping, printing, framing.
#include "xml/xml.h"

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/tessel.h"
#include "xml/xml_scan.h"

// Turns the tokens of scan_xml into a tree with resolved namespaces, and holds the lookups,
// escaping, printing and framing around it. parse_xml and parse_xml_tree both go through
// parse_with, which scans first and then lets build_tree read the tokens. One Builder carries the
// caller's memory, the namespace declarations in scope and the result through that pass; the first
// fault ends it and leaves no tree. Nodes point into the text and the memory given, so both must
// outlive the tree. The framing functions work on raw text and need no parse.
const char XML_XML_NAMESPACE[] = "http://www.w3.org/XML/1998/namespace";
const char XML_XMLNS_NAMESPACE[] = "http://www.w3.org/2000/xmlns/";

static const String XML_URI = {(char*)XML_XML_NAMESPACE, sizeof(XML_XML_NAMESPACE) - 1};
static const String XMLNS_URI = {(char*)XML_XMLNS_NAMESPACE, sizeof(XML_XMLNS_NAMESPACE) - 1};

// ---- Errors -------------------------------------------------------------------------------------

static const char* const ERROR_KIND_NAMES[] = {"", "Not well-formed XML", "Restricted XML",
                                               "Unsupported XML encoding", "No memory"};

// kind indexes ERROR_KIND_NAMES, so that table must follow the order of XMLFault. A lack of memory
// lies in the caller's buffer and not in the text, so its line gives no offset.
static void log_xml_error(XMLFault kind, u64 offset, const char* message)
{
    if (kind == XML_FAULT_NO_MEMORY) {
        console_log("Warning: No memory in buffer for parsing XML.\n");
        return;
    }
    console_log("Warning: %s at byte %lu: %s.\n", ERROR_KIND_NAMES[kind], offset, message);
}

// ---- Second pass: records and namespaces -------------------------------------------------------

static const u64 RECORD_ALIGNMENT = 8;
// carve hands out records back to back. One whose size is no multiple of 8 would leave the next
// misaligned, so the build stops here instead.
static_assert(alignof(XMLElement) <= RECORD_ALIGNMENT && alignof(XMLAttribute) <= RECORD_ALIGNMENT,
              "records");
static_assert(sizeof(XMLElement) % RECORD_ALIGNMENT == 0 && sizeof(XMLAttribute) % RECORD_ALIGNMENT == 0,
              "records");

// One namespace declaration in scope.
struct Binding {
    String prefix;       // empty: a default namespace declaration
    String uri;          // {nullptr, 0}: no namespace (xmlns='')
    Binding* previous;   // the one declared before it, of any prefix
    Binding* slot_next;  // the next one in its slot of the prefix table
    XMLElement* owner;   // whose start tag declared it; null for the context's
};

// Past this many prefix declarations in one parse, prefixes are found through a table, so that a
// hostile text cannot make every lookup walk thousands of them.
static const u64 PREFIX_TABLE_THRESHOLD = 8;
// Past this many attributes on one element, duplicates are found through a table.
static const u32 ATTRIBUTE_TABLE_THRESHOLD = 16;

// The state of one build_tree run. Space is only taken and never given back, so a Binding stays in
// memory after its element ends and merely drops out of the chains. default_uri repeats the uri of
// the innermost default declaration, or context_default without one; push_binding and pop_bindings
// keep it in step.
struct Builder {
    const char* text;
    char* space;
    u64 used;
    u64 size;
    const char* copies;  // the next resolved copy, in token order
    Binding* prefixes;   // the innermost prefix declaration
    Binding* defaults;   // the innermost default namespace declaration
    Binding** table;     // prefix hash -> innermost binding of the slot, when there are many
    u64 table_mask;
    const XMLNamespaceContext* context;  // the open stream's declarations, under every element
    String context_default;              // its default namespace
    String default_uri;                  // the default namespace in scope
    XMLParse* parse;
};

// Every record's size is a multiple of the alignment, so the space stays aligned without rounding.
static inline void* carve(Builder* b, u64 size)
{
    // used never passes the capacity, so the subtraction cannot wrap, while a sum of used and size
    // could. Null means that the caller's memory is full.
    if (b->size - b->used < size) return nullptr;
    void* record = b->space + b->used;
    b->used += size;
    return record;
}

// Records the first fault and ignores later ones. Only the pointer to message is kept, and it
// leaves with the XMLParse, so pass a string literal.
static void fail_build(Builder* b, XMLFault kind, u64 offset, const char* message)
{
    if (b->parse->fault) return;
    b->parse->fault = kind;
    b->parse->fault_offset = offset;
    b->parse->fault_message = message;
    log_xml_error(kind, offset, message);
}

// The same with the names involved, in the console line only.
static void fail_build_detail(Builder* b, u64 offset, const char* message, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

static void fail_build_detail(Builder* b, u64 offset, const char* message, const char* format, ...)
{
    if (b->parse->fault) return;
    b->parse->fault = XML_FAULT_NOT_WELL_FORMED;
    b->parse->fault_offset = offset;
    // The parse gets the fixed message only: the detailed line lies in this stack frame and is
    // gone after the return.
    b->parse->fault_message = message;
    char line[400];
    va_list args;
    va_start(args, format);
    Buffer start = {line, sizeof(line) - 1};
    Buffer rest = buffer_append_format_valist(start, format, args);
    va_end(args);
    String detail = buffer_written(start, rest);
    console_log("Warning: Not well-formed XML at byte %lu: %.*s.\n", offset, (int)detail.size, detail.data);
}

// A name for a console line, cut at 120 bytes.
#define LOGGED_NAME(s) (int)((s).size > 120 ? 120 : (s).size), (s).data

// Names and namespaces are short: compared here, eight bytes at a time, rather than through a call.
static inline bool same_bytes(String a, String b)
{
    // With equal sizes the loops stay within both strings. Two empty Strings match whatever their
    // data pointers are, as the loops then do nothing.
    if (a.size != b.size) return false;
    if (a.data == b.data) return true;
    u64 n = a.size, i = 0;
    // memcpy allows eight-byte reads at any address. For 13 bytes, one round compares bytes 0 to 7
    // and the loop below takes the last five.
    for (; i + 8 <= n; i += 8) {
        u64 x, y;
        memcpy(&x, a.data + i, 8);
        memcpy(&y, b.data + i, 8);
        if (x != y) return false;
    }
    for (; i < n; i++) {
        if (a.data[i] != b.data[i]) return false;
    }
    return true;
}

// h is the starting value, so one call can go on from another: check_unique_attributes hashes the
// local name from HASH_SEED and feeds the result in with the namespace. The tables mask the hash,
// so their sizes must be powers of two.
static inline u64 hash_bytes(String s, u64 h)
{
    for (u64 i = 0; i < s.size; i++) h = (h ^ (u8)s.data[i]) * 0x100000001b3ull;
    return h;
}

static const u64 HASH_SEED = 0xcbf29ce484222325ull;

// Puts a declaration on top of its chain, where it hides an outer one for the same prefix. Default
// declarations have a chain of their own and stay out of the table, which serves prefixes only.
// False means no memory, and nothing has changed.
static bool push_binding(Builder* b, String prefix, String uri, XMLElement* owner)
{
    Binding* binding = (Binding*)carve(b, sizeof(Binding));
    if (!binding) return false;
    binding->prefix = prefix;
    // An empty uri becomes a null one, so that xmlns='' looks the same as no default declaration
    // at all.
    binding->uri = uri.size ? uri : String{nullptr, 0};
    binding->owner = owner;
    binding->slot_next = nullptr;
    if (prefix.size == 0) {
        binding->previous = b->defaults;
        b->defaults = binding;
        b->default_uri = binding->uri;
        return true;
    }
    binding->previous = b->prefixes;
    b->prefixes = binding;
    if (b->table) {
        // The new binding heads its slot, so a walk down the slot meets the innermost declaration
        // of a prefix first.
        Binding** slot = &b->table[hash_bytes(prefix, HASH_SEED) & b->table_mask];
        binding->slot_next = *slot;
        *slot = binding;
    }
    return true;
}

// Bindings are declared and dropped last in, first out, so an element's own are on top when it ends.
static inline void pop_bindings(Builder* b, XMLElement* owner)
{
    // An owner without a default declaration leaves default_uri alone. Otherwise it falls back to
    // the next outer declaration, or to the stream context's when none is left.
    if (b->defaults && b->defaults->owner == owner) {
        while (b->defaults && b->defaults->owner == owner) b->defaults = b->defaults->previous;
        b->default_uri = b->defaults ? b->defaults->uri : b->context_default;
    }
    while (b->prefixes && b->prefixes->owner == owner) {
        // The slot's head is this very binding, since all later ones are gone by now, and
        // slot_next uncovers the outer one. Dropping bindings in another order would cut live ones
        // out of the table.
        if (b->table)
            b->table[hash_bytes(b->prefixes->prefix, HASH_SEED) & b->table_mask] = b->prefixes->slot_next;
        b->prefixes = b->prefixes->previous;
    }
}

// Looks in three places, nearest first: the declarations of this text, the open stream's context,
// and the prefix xml, which needs no declaration. declare_namespace never pushes xml, so the last
// test is what finds it. On false, *uri is as it was.
static inline bool find_prefix(Builder* b, String prefix, String* uri)
{
    Binding* binding = b->table ? b->table[hash_bytes(prefix, HASH_SEED) & b->table_mask] : b->prefixes;
    for (; binding; binding = b->table ? binding->slot_next : binding->previous) {
        // Different prefixes can share a slot, so the names are compared in the table as well.
        if (same_bytes(binding->prefix, prefix)) {
            *uri = binding->uri;
            return true;
        }
    }
    if (b->context) {
        String found = get_xml_namespace_context_uri(b->context, prefix);
        if (found.data) {
            *uri = found;
            return true;
        }
    }
    if (prefix.size == 3 && memcmp(prefix.data, "xml", 3) == 0) {
        *uri = XML_URI;
        return true;
    }
    return false;
}

static inline String get_default_namespace(Builder* b)
{
    return b->default_uri;
}

static inline String token_text(Builder* b, const XMLScanToken* token)
{
    return String{(char*)b->text + token->at, token->size};
}

// The prefix's size + 1 of a name token, 0 without a prefix.
static inline u32 token_prefix_end(Builder* b, const XMLScanToken* token)
{
    // For stream:features the colon is at index 6 and the result is 7: the prefix is the first 7 -
    // 1 bytes, and the local name starts at 7. When the token does not carry the position, the
    // colon is searched for here.
    u32 prefix_end = get_scan_prefix_end(token);
    if (prefix_end != XML_SCAN_PREFIX_UNKNOWN) return prefix_end;
    const char* colon = (const char*)memchr(b->text + token->at, ':', token->size);
    return colon ? (u32)(colon - (b->text + token->at)) + 1 : 0;
}

// A value's or text's resolved form: the raw bytes, or the next copy.
static inline String token_resolved(Builder* b, const XMLScanToken* token)
{
    // Copies lie one after another with no marks between them, so each copied token must be
    // resolved exactly once and in token order. A repeated or skipped call would give every later
    // copied value the wrong bytes.
    if (!(get_scan_flags(token) & XML_SCAN_COPIED)) return token_text(b, token);
    String resolved = {(char*)b->copies, token->aux};
    b->copies += token->aux;
    return resolved;
}

static inline bool same_expanded_name(const XMLAttribute* a, const XMLAttribute* b)
{
    return same_bytes(a->local_name, b->local_name) && same_bytes(a->namespace_uri, b->namespace_uri);
}

static void fail_duplicate(Builder* b, const XMLAttribute* first, const XMLAttribute* second)
{
    u64 offset = (u64)(second->name.data - b->text);
    if (first->name == second->name) {
        fail_build_detail(b, offset, "a repeated attribute", "the attribute '%.*s' repeats '%.*s'",
                          LOGGED_NAME(second->name), LOGGED_NAME(first->name));
    } else {
        // Reached by names that differ as written, such as p:x and q:x with both prefixes bound to
        // one namespace.
        fail_build_detail(b, offset, "a repeated attribute",
                          "the attribute '%.*s' has the namespace and local name of '%.*s'",
                          LOGGED_NAME(second->name), LOGGED_NAME(first->name));
    }
}

// Attributes unique, after namespace expansion (an XML well-formedness rule): pairs for a few
// attributes, a table for many.
static bool check_unique_attributes(Builder* b, XMLAttribute* first, u32 count)
{
    // 16 attributes make at most 16 * 15 / 2 = 120 comparisons. Beyond that the pairs grow with
    // the square of the count, while the table keeps the work near linear.
    if (count <= ATTRIBUTE_TABLE_THRESHOLD) {
        for (XMLAttribute* a = first; a; a = a->next) {
            for (XMLAttribute* c = a->next; c; c = c->next) {
                if (same_expanded_name(a, c)) {
                    fail_duplicate(b, a, c);
                    return false;
                }
            }
        }
        return true;
    }
    // The smallest power of two that is at least twice count: 17 attributes give 64 slots. At most
    // half of them fill up, so the probing below always meets a null slot and ends.
    u64 slots = 1;
    while (slots < 2 * (u64)count) slots *= 2;
    // Scratch space past the records, given back at once.
    u64 at = (b->used + RECORD_ALIGNMENT - 1) & ~(RECORD_ALIGNMENT - 1);
    // at is tested first, since size - at would wrap otherwise. Dividing the room, instead of
    // multiplying slots, avoids an overflow.
    if (at > b->size || (b->size - at) / sizeof(XMLAttribute*) < slots) {
        fail_build(b, XML_FAULT_NO_MEMORY, (u64)(first->name.data - b->text),
                   "the memory given is too small");
        return false;
    }
    // used does not move, so the next record overwrites the table. Nothing may keep a pointer into
    // it.
    XMLAttribute** table = (XMLAttribute**)(b->space + at);
    memset(table, 0, slots * sizeof(XMLAttribute*));
    for (XMLAttribute* a = first; a; a = a->next) {
        u64 slot = hash_bytes(a->namespace_uri, hash_bytes(a->local_name, HASH_SEED)) & (slots - 1);
        while (table[slot]) {
            if (same_expanded_name(table[slot], a)) {
                fail_duplicate(b, table[slot], a);
                return false;
            }
            // The slot holds another name: try the next one, going back to 0 after the last.
            slot = (slot + 1) & (slots - 1);
        }
        table[slot] = a;
    }
    return true;
}

// A namespace declaration (xmlns or xmlns:p) on owner, as Namespaces in XML 1.0 §3 allows them.
static bool declare_namespace(Builder* b, String name, String uri, XMLElement* owner)
{
    u64 offset = (u64)(name.data - b->text);
    // The name is either xmlns, 5 bytes, or xmlns:p, whose prefix starts at byte 6. build_element
    // has checked this before the call.
    bool is_default = name.size == 5;
    String prefix = is_default ? String{nullptr, 0} : string_advance(name, 6);
    // Tested before the prefix, as this namespace may be declared neither under a prefix nor as
    // the default.
    if (same_bytes(uri, XMLNS_URI)) {
        fail_build(b, XML_FAULT_NOT_WELL_FORMED, offset, "a declaration of the xmlns namespace");
        return false;
    }
    if (is_default) {
        if (same_bytes(uri, XML_URI)) {
            fail_build(b, XML_FAULT_NOT_WELL_FORMED, offset,
                       "the XML namespace declared as the default namespace");
            return false;
        }
    } else if (prefix == "xml") {
        if (!same_bytes(uri, XML_URI)) {
            fail_build(b, XML_FAULT_NOT_WELL_FORMED, offset,
                       "the prefix xml bound to a namespace not its own");
            return false;
        }
        return true;  // predeclared already
    } else if (prefix == "xmlns") {
        fail_build(b, XML_FAULT_NOT_WELL_FORMED, offset, "a declaration of the prefix xmlns");
        return false;
    } else if (same_bytes(uri, XML_URI)) {
        fail_build(b, XML_FAULT_NOT_WELL_FORMED, offset,
                   "the XML namespace bound to a prefix other than xml");
        return false;
    } else if (uri.size == 0) {
        // xmlns='' passes, as it cancels an outer default, but xmlns:p='' is refused. A prefix
        // binding therefore never has an empty uri.
        fail_build(b, XML_FAULT_NOT_WELL_FORMED, offset, "a prefix declared with an empty namespace name");
        return false;
    }
    if (!push_binding(b, prefix, uri, owner)) {
        fail_build(b, XML_FAULT_NO_MEMORY, offset, "the memory given is too small");
        return false;
    }
    return true;
}

// The namespace of a prefixed name; fails the parse when the prefix is unbound. Returned by value: a
// String written through a pointer to a local would put it in memory, and reading it back whole
// from two 8-byte stores stalls.
static String resolve_prefix(Builder* b, String name, u32 prefix_end)
{
    String prefix = {name.data, prefix_end - 1};
    String uri = {nullptr, 0};
    if (find_prefix(b, prefix, &uri)) return uri;
    fail_build_detail(b, (u64)(name.data - b->text), "an unbound prefix",
                      "the prefix '%.*s' of '%.*s' is not bound to a namespace", LOGGED_NAME(prefix),
                      LOGGED_NAME(name));
    // The null uri alone does not tell a failure, so build_element looks at parse->fault after
    // each call.
    return String{nullptr, 0};
}

// Every field but the two flags written once, without a zeroing pass first (a `= {}` of the record
// compiles to a slow string store); the flags go last, as a byte store may alias anything.
static inline void set_node(XMLElement* node, String name, String local_name, String ns,
                            XMLAttribute* attributes, String text, String resolved_text, XMLElement* parent)
{
    // is_doctype and is_void are left to the caller. carve does not clear memory, so they hold
    // leftover bytes until set.
    node->name = name;
    node->text = text;
    node->attributes = attributes;
    node->child = nullptr;
    node->parent = parent;
    node->next = nullptr;
    node->local_name = local_name;
    node->namespace_uri = ns;
    node->resolved_text = resolved_text;
}

// A bit per local name, from its size and end bytes: attributes whose bits all differ cannot repeat
// one another, so most elements skip the pairwise check.
static inline u64 get_name_signature(String local_name)
{
    // id gives 2 * 7 + 105 + 100 * 3 = 419 and bit 419 & 63 = 35; to gives 463 and bit 15. Equal
    // names share a bit, so a real repeat is never missed, and a chance match costs only the full
    // check. local_name must not be empty, as its first and last bytes are read.
    u64 hash = local_name.size * 7 + (u8)local_name.data[0] + (u8)local_name.data[local_name.size - 1] * 3;
    return (u64)1 << (hash & 63);
}

// The start tag (or the XML declaration) at *cursor, with the attribute tokens after it. Every field
// is written once from locals: a record just written is not read back (a 16-byte load of two 8-byte
// stores cannot be forwarded and stalls).
static XMLElement* build_element(Builder* b, const XMLScanToken** cursor, const XMLScanToken* low,
                                 XMLElement* parent, bool* opens)
{
    // On entry *cursor is the tag's own token. On success it ends on the last token used, because
    // build_tree steps down before it reads; on failure the result is null and the fault is
    // recorded.
    const XMLScanToken* token = *cursor;
    const XMLScanToken* t = token;
    bool is_declaration = get_scan_kind(token) == XML_SCAN_DECLARATION;
    XMLElement* element = (XMLElement*)carve(b, sizeof(XMLElement));
    if (!element) {
        fail_build(b, XML_FAULT_NO_MEMORY, token->at, "the memory given is too small");
        return nullptr;
    }
    String element_name = token_text(b, token);

    XMLAttribute* first = nullptr;
    XMLAttribute* last = nullptr;
    u32 count = 0;
    bool has_prefixed = false;
    u64 signatures = 0;
    bool may_repeat = false;
    // Tokens are read downwards, and an attribute's name token lies just above its value token,
    // hence the two steps per round.
    while (t > low && get_scan_kind(t - 1) == XML_SCAN_ATTRIBUTE_NAME) {
        const XMLScanToken* name = --t;
        const XMLScanToken* value = --t;
        XMLAttribute* a = (XMLAttribute*)carve(b, sizeof(XMLAttribute));
        if (!a) {
            fail_build(b, XML_FAULT_NO_MEMORY, name->at, "the memory given is too small");
            return nullptr;
        }
        String attribute_name = token_text(b, name);
        // The XML declaration's values are resolved too, which keeps b->copies in step for the
        // tokens after it.
        String resolved = token_resolved(b, value);
        String local_name = attribute_name;
        String ns = {nullptr, 0};
        if (!is_declaration) {
            u32 prefix_end = token_prefix_end(b, name);
            if ((prefix_end == 0 && attribute_name.size == 5 &&
                 memcmp(attribute_name.data, "xmlns", 5) == 0) ||
                (prefix_end == 6 && memcmp(attribute_name.data, "xmlns", 5) == 0)) {
                // Declarations take effect at once, while the prefixes of the element and its
                // attributes are resolved only after the loop. So <p:a p:x='1' xmlns:p='u'> works
                // although p is declared last.
                if (!declare_namespace(b, attribute_name, resolved, element)) return nullptr;
                if (prefix_end) local_name = string_advance(attribute_name, 6);
                ns = XMLNS_URI;
            } else if (prefix_end) {
                local_name = string_advance(attribute_name, prefix_end);
                has_prefixed = true;
            }
            u64 signature = get_name_signature(local_name);
            // Local names are compared without prefixes, as p:id and q:id can have the same
            // expanded name. The namespaces of prefixed attributes are not known yet.
            may_repeat |= (signatures & signature) != 0;
            signatures |= signature;
        }
        a->name = attribute_name;
        a->value = token_text(b, value);
        a->next = nullptr;
        a->local_name = local_name;
        a->namespace_uri = ns;
        a->resolved_value = resolved;
        if (last) {
            last->next = a;
        } else {
            first = a;
        }
        last = a;
        count++;
    }
    String local_name = element_name;
    String ns = {nullptr, 0};
    if (is_declaration) {
        t--;  // the declaration's end
    } else {
        u32 prefix_end = token_prefix_end(b, token);
        if (prefix_end) {
            if (prefix_end == 6 && memcmp(element_name.data, "xmlns", 5) == 0) {
                fail_build(b, XML_FAULT_NOT_WELL_FORMED, token->at, "an element name with the prefix xmlns");
                return nullptr;
            }
            ns = resolve_prefix(b, element_name, prefix_end);
            if (b->parse->fault) return nullptr;
            local_name = string_advance(element_name, prefix_end);
        } else {
            // The default namespace covers elements only; an attribute without a prefix keeps the
            // null namespace it got above.
            ns = get_default_namespace(b);
        }
        if (has_prefixed) {
            for (XMLAttribute* a = first; a; a = a->next) {
                // Passes over attributes without a prefix, whose local name starts where the name
                // does, and namespace declarations, which have their namespace already.
                if (a->local_name.data == a->name.data || a->namespace_uri.data) continue;
                // The distance between the two pointers is the prefix with its colon: 2 for p:x.
                u32 attribute_prefix_end = (u32)(a->local_name.data - a->name.data);
                a->namespace_uri = resolve_prefix(b, a->name, attribute_prefix_end);
                if (b->parse->fault) return nullptr;
            }
        }
        // Repeats are judged by namespace and local name, so this has to follow the resolution
        // above.
        if (may_repeat && !check_unique_attributes(b, first, count)) return nullptr;
    }
    *cursor = t;
    bool is_empty = (get_scan_flags(token) & XML_SCAN_EMPTY) != 0;
    *opens = !is_declaration && !is_empty;
    set_node(element, element_name, local_name, ns, first, String{nullptr, 0}, String{nullptr, 0}, parent);
    // In this tree is_doctype marks the XML declaration.
    element->is_doctype = is_declaration;
    element->is_void = is_empty;
    return element;
}

// *last_child must be null exactly when parent has no child yet; a stale value would hang the node
// under another element.
static inline void append_node(XMLElement* parent, XMLElement** last_child, XMLElement* node)
{
    if (*last_child) {
        (*last_child)->next = node;
    } else {
        parent->child = node;
    }
    *last_child = node;
}

static XMLParse build_tree(String text, const XMLScan* scan, XMLMode mode, const XMLNamespaceContext* context,
                           bool is_legacy)
{
    XMLParse parse = {};
    Builder b = {};
    b.text = text.data;
    b.parse = &parse;
    b.copies = scan->copies;
    // Tokens fill the memory from the top downwards, the first one highest, so low is the address
    // of the last one.
    const XMLScanToken* low = scan->top - scan->token_count;
    if (scan->copies) {
        // Records go after the copies, aligned; the tokens' space is free again once they are read,
        // but the last ones are read last, so records stay below all of them.
        uintptr_t start =
            ((uintptr_t)(scan->copies + scan->copies_size) + RECORD_ALIGNMENT - 1) & ~(RECORD_ALIGNMENT - 1);
        // When the rounding passes low, size stays 0 and the first carve fails, which is reported
        // as a lack of memory.
        if (start <= (uintptr_t)low) {
            b.space = (char*)start;
            b.size = (u64)((uintptr_t)low - start);
        }
    }

    u64 prefix_count = scan->prefix_declarations;
    if (prefix_count > PREFIX_TABLE_THRESHOLD) {
        // 9 declarations need 18 slots and get 32. The table is taken from the same space as the
        // records, ahead of them.
        u64 slots = 16;
        while (slots < 2 * prefix_count) slots *= 2;
        b.table = (Binding**)carve(&b, slots * sizeof(Binding*));
        if (!b.table) {
            fail_build(&b, XML_FAULT_NO_MEMORY, 0, "the memory given is too small");
            return parse;
        }
        memset(b.table, 0, slots * sizeof(Binding*));
        b.table_mask = slots - 1;
    }
    if (context) {
        b.context = context;
        b.context_default = get_xml_namespace_context_uri(context, String{nullptr, 0});
        b.default_uri = b.context_default;
    }

    // Collects the top-level nodes as its children. It is gone after the return, so those nodes
    // get a null parent and not its address.
    XMLElement document = {};
    XMLElement* current = &document;
    XMLElement* parent = nullptr;      // current, as the new nodes' parent: null at the top level
    XMLElement* last_child = nullptr;  // the last child of current, so appending stays O(1)
    XMLElement* unopened_last = nullptr;

    const XMLScanToken* t = scan->top;
    while (t > low) {
        const XMLScanToken* token = --t;
        u32 kind = get_scan_kind(token);
        if (kind == XML_SCAN_START_TAG || kind == XML_SCAN_DECLARATION) {
            bool opens = false;
            XMLElement* element = build_element(&b, &t, low, parent, &opens);
            if (!element) return parse;
            append_node(current, &last_child, element);
            if (opens) {
                current = parent = element;
                last_child = nullptr;
            } else if (kind == XML_SCAN_START_TAG) {
                // An empty element has no end tag token, so its declarations go out of scope here;
                // its siblings would see them otherwise.
                pop_bindings(&b, element);
            }
        } else if (kind == XML_SCAN_TEXT) {
            XMLElement* node = (XMLElement*)carve(&b, sizeof(XMLElement));
            if (!node) {
                fail_build(&b, XML_FAULT_NO_MEMORY, token->at, "the memory given is too small");
                return parse;
            }
            String raw = token_text(&b, token);
            set_node(node, String{nullptr, 0}, String{nullptr, 0}, String{nullptr, 0}, nullptr, raw,
                     token_resolved(&b, token), parent);
            node->is_doctype = 0;
            node->is_void = 0;
            append_node(current, &last_child, node);
        } else if (parent) {
            // An end tag: the first pass compared the names.
            pop_bindings(&b, parent);
            // The element just closed is the last child of the one around it, and later nodes are
            // appended after it.
            last_child = parent;
            parent = parent->parent;
            current = parent ? parent : &document;
        } else {
            // An end tag with nothing open: the stream's end.
            String name = token_text(&b, token);
            // Without a context nothing earlier can have opened this element. With one, the end
            // tag may close the stream's root, whose name the context holds.
            if (!is_legacy && !context) {
                // The token starts at the name, so two bytes back is the opening of the end tag.
                fail_build(&b, XML_FAULT_NOT_WELL_FORMED, token->at - 2, "an end tag with no element open");
                return parse;
            }
            if (context && !is_legacy) {
                String root = {(char*)context->storage + context->root_name_at, context->root_name_size};
                // A name that would reach past the storage counts as empty, so the end tag does
                // not match it.
                if (context->root_name_at + (u64)context->root_name_size > XML_NAMESPACE_CONTEXT_STORAGE)
                    root = {};
                if (name != root) {
                    fail_build_detail(&b, token->at - 2, "an end tag that does not match its start tag",
                                      "the end tag </%.*s> does not match the stream's start tag <%.*s>",
                                      LOGGED_NAME(name), LOGGED_NAME(root));
                    return parse;
                }
                if (t > low) {
                    fail_build(&b, XML_FAULT_NOT_WELL_FORMED, (t - 1)->at,
                               "content after the stream's end tag");
                    return parse;
                }
            }
            XMLElement* node = (XMLElement*)carve(&b, sizeof(XMLElement));
            if (!node) {
                fail_build(&b, XML_FAULT_NO_MEMORY, token->at, "the memory given is too small");
                return parse;
            }
            set_node(node, name, name, String{nullptr, 0}, nullptr, String{nullptr, 0}, String{nullptr, 0},
                     nullptr);
            node->is_doctype = 0;
            node->is_void = 0;
            u32 prefix_end = token_prefix_end(&b, token);
            if (prefix_end) {
                node->local_name = string_advance(name, prefix_end);
                String prefix = {name.data, prefix_end - 1};
                // find_prefix fails silently, so resolve_prefix is called once more for its fault
                // and console line. With is_legacy the node is kept instead, with no namespace.
                if (!find_prefix(&b, prefix, &node->namespace_uri) && !is_legacy) {
                    resolve_prefix(&b, name, prefix_end);
                    return parse;
                }
            } else {
                node->namespace_uri = get_default_namespace(&b);
            }
            if (unopened_last) {
                unopened_last->next = node;
            } else {
                parse.unopened = node;
            }
            unopened_last = node;
        }
    }

    parse.nodes = document.child;
    // current is the innermost element still open; the other open ones are reached through parent.
    if (current != &document) parse.unclosed = current;
    if (mode == XML_MODE_DOCUMENT) {
        for (XMLElement* node = parse.nodes; node; node = node->next) {
            // Text nodes have no name, and the XML declaration is flagged, so the first element
            // proper is taken.
            if (node->name.size && !node->is_doctype) {
                parse.root = node;
                break;
            }
        }
    } else if (parse.unclosed) {
        // An open stream's root is the outermost ancestor of the innermost open element. When
        // every element is closed, as in a text of whole stanzas, root stays null.
        XMLElement* root = parse.unclosed;
        while (root->parent) root = root->parent;
        parse.root = root;
    }
    return parse;
}

static XMLParse parse_with(Buffer memory, String text, XMLMode mode, const XMLNamespaceContext* context,
                           bool allow_declaration, bool is_legacy)
{
    XMLScan scan = scan_xml(memory, text, mode, allow_declaration);
    if (scan.fault) {
        // The message is compared by its address, so the scanner has to return this very constant.
        // fault_names holds the end tag's name first, then the start tag's.
        if (scan.fault_message == XML_SCAN_END_TAG_MISMATCH) {
            console_log(
                "Warning: Not well-formed XML at byte %lu: the end tag </%.*s> does not match the start tag "
                "<%.*s>.\n",
                scan.fault_offset, LOGGED_NAME(scan.fault_names[0]), LOGGED_NAME(scan.fault_names[1]));
        } else {
            log_xml_error(scan.fault, scan.fault_offset, scan.fault_message);
        }
        XMLParse parse = {};
        parse.fault = scan.fault;
        parse.fault_offset = scan.fault_offset;
        parse.fault_message = scan.fault_message;
        return parse;
    }
    XMLParse parse = build_tree(text, &scan, mode, context, is_legacy);
    // Drops whatever was built before the fault, so no caller sees half a tree. The initialiser
    // goes by position and must follow the field order of XMLParse.
    if (parse.fault)
        parse = XMLParse{
            nullptr, nullptr, nullptr, nullptr, parse.fault, parse.fault_offset, parse.fault_message};
    return parse;
}

XMLParse parse_xml(Buffer memory, String text, XMLParseOptions options)
{
    // A context counts in stream mode only. With one, the text continues an open stream, where an
    // XML declaration has no place, so it is allowed only without.
    const XMLNamespaceContext* context = options.mode == XML_MODE_STREAM ? options.context : nullptr;
    return parse_with(memory, text, options.mode, context, context == nullptr, false);
}

// ---- The namespace context ----------------------------------------------------------------------

static bool add_context_bytes(XMLNamespaceContext* context, String bytes, u32* at)
{
    // storage_used never passes the capacity, so the subtraction cannot wrap. Places are kept as
    // offsets and not as pointers, which lets a whole context be copied with memcpy.
    if (bytes.size > XML_NAMESPACE_CONTEXT_STORAGE - context->storage_used) return false;
    *at = context->storage_used;
    if (bytes.size) memcpy(context->storage + context->storage_used, bytes.data, bytes.size);
    context->storage_used += (u32)bytes.size;
    return true;
}

static bool add_context_binding(XMLNamespaceContext* context, String prefix, String uri)
{
    if (context->binding_count == XML_NAMESPACE_CONTEXT_BINDINGS) return false;
    XMLNamespaceContextBinding binding = {};
    // When the uri does not fit, the prefix's bytes stay in use but no binding is counted.
    if (!add_context_bytes(context, prefix, &binding.prefix_at) ||
        !add_context_bytes(context, uri, &binding.uri_at)) {
        return false;
    }
    binding.prefix_size = (u32)prefix.size;
    binding.uri_size = (u32)uri.size;
    context->bindings[context->binding_count++] = binding;
    return true;
}

static const XMLNamespaceContextBinding* find_context_binding(const XMLNamespaceContext* context,
                                                              String prefix)
{
    // The count and the offsets are checked against the fixed sizes, so an entry out of range is
    // passed over and not read.
    for (u32 i = 0; i < context->binding_count && i < XML_NAMESPACE_CONTEXT_BINDINGS; i++) {
        const XMLNamespaceContextBinding* binding = &context->bindings[i];
        if ((u64)binding->prefix_at + binding->prefix_size > XML_NAMESPACE_CONTEXT_STORAGE) continue;
        if (String{(char*)context->storage + binding->prefix_at, binding->prefix_size} == prefix)
            return binding;
    }
    return nullptr;
}

// Copies the declarations in scope at element, so that later texts can be parsed once the memory
// of this one is gone. The result is built in a local and copied at the end: on false, the
// caller's context keeps its earlier content. A null element gives false too.
bool set_xml_namespace_context(XMLNamespaceContext* context, XMLElement* element)
{
    XMLNamespaceContext filled = {};
    bool fits = element && add_context_bytes(&filled, element->name, &filled.root_name_at);
    filled.root_name_size = element ? (u32)element->name.size : 0;
    // Innermost first, so a declaration hides those of its ancestors for the same prefix.
    for (XMLElement* e = element; fits && e; e = e->parent) {
        for (XMLAttribute* a = e->attributes; fits && a; a = a->next) {
            if (!same_bytes(a->namespace_uri, XMLNS_URI)) continue;
            String prefix = a->name.size == 5 ? String{nullptr, 0} : a->local_name;
            if (prefix == "xml" || find_context_binding(&filled, prefix)) continue;
            // An inner xmlns='' is stored with a uri of size 0 and so still hides an outer
            // default. get_xml_namespace_context_uri then reports no namespace.
            fits = add_context_binding(&filled, prefix, a->resolved_value);
        }
    }
    if (!fits) {
        console_log("Warning: The stream's namespace declarations do not fit the namespace context.\n");
        return false;
    }
    memcpy(context, &filled, sizeof(filled));
    return true;
}

String get_xml_namespace_context_uri(const XMLNamespaceContext* context, String prefix)
{
    const XMLNamespaceContextBinding* binding = find_context_binding(context, prefix);
    if (!binding || binding->uri_size == 0 ||
        (u64)binding->uri_at + binding->uri_size > XML_NAMESPACE_CONTEXT_STORAGE) {
        return String{nullptr, 0};
    }
    return String{(char*)context->storage + binding->uri_at, binding->uri_size};
}

// ---- The former entry point ---------------------------------------------------------------------

static XMLNamespaceContext make_client_stream_context()
{
    // Lets parse_xml_tree read stanzas apart from their stream: an element without xmlns lands in
    // jabber:client, and the prefix stream is bound. 13 is the length of stream:stream.
    XMLNamespaceContext context = {};
    add_context_bytes(&context, STRING_LITERAL("stream:stream"), &context.root_name_at);
    context.root_name_size = 13;
    add_context_binding(&context, String{nullptr, 0}, STRING_LITERAL("jabber:client"));
    add_context_binding(&context, STRING_LITERAL("stream"),
                        STRING_LITERAL("http://etherx.jabber.org/streams"));
    return context;
}

// One console line: the prefix, then "</name>" for each element along a list, then a line feed.
static void log_element_names(const char* prefix, XMLElement* first, bool along_parents)
{
    // The list is walked twice: first to add up the bytes, each name plus 3 for its brackets and
    // slash, then to write them into one block of that size.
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

// Parses text as the content of a client stream, yet lets in an XML declaration and collects end
// tags that close nothing. A null out pointer sends its list to the console instead: <a><b> logs
// </b></a>, innermost first. Null comes back for a fault and also for a text without nodes; after
// a fault both lists are null.
XMLElement* parse_xml_tree(Buffer memory, String text, XMLElement** unclosed_elements,
                           XMLElement** unopened_elements)
{
    static const XMLNamespaceContext client_stream = make_client_stream_context();
    if (unclosed_elements) *unclosed_elements = nullptr;
    if (unopened_elements) *unopened_elements = nullptr;
    XMLParse parse = parse_with(memory, text, XML_MODE_STREAM, &client_stream, true, true);
    if (parse.fault) return nullptr;
    if (unclosed_elements) {
        *unclosed_elements = parse.unclosed;
    } else if (parse.unclosed) {
        log_element_names("Warning: Unclosed XML elements: ", parse.unclosed, true);
    }
    if (unopened_elements) {
        *unopened_elements = parse.unopened;
    } else if (parse.unopened) {
        log_element_names("Warning: Close XML elements which have never opened: ", parse.unopened, false);
    }
    return parse.nodes;
}

// ---- Lookups ------------------------------------------------------------------------------------

// A name to look for, measured once.
struct ExpandedName {
    String ns;
    String local_name;
};

// A null ns stands for no namespace and matches nodes whose namespace_uri is empty.
static inline ExpandedName make_expanded_name(const char* ns, const char* local_name)
{
    return ExpandedName{ns ? to_string(ns) : String{nullptr, 0},
                        local_name ? to_string(local_name) : String{nullptr, 0}};
}

static inline bool has_expanded_name(XMLElement* element, ExpandedName name)
{
    // Text nodes have no name and the XML declaration is flagged is_doctype, so neither can match.
    return element->name.size && !element->is_doctype && same_bytes(element->local_name, name.local_name) &&
           same_bytes(element->namespace_uri, name.ns);
}

bool is_xml_element(XMLElement* element, const char* ns, const char* local_name)
{
    return element && has_expanded_name(element, make_expanded_name(ns, local_name));
}

bool is_xml_text(XMLElement* node)
{
    return node && node->name.size == 0 && !node->is_doctype;
}

XMLElement* get_xml_child(XMLElement* element, const char* ns, const char* local_name)
{
    if (!element) return nullptr;
    ExpandedName name = make_expanded_name(ns, local_name);
    for (XMLElement* child = element->child; child; child = child->next) {
        if (has_expanded_name(child, name)) return child;
    }
    return nullptr;
}

XMLElement* get_xml_next_sibling(XMLElement* element, const char* ns, const char* local_name)
{
    if (!element) return nullptr;
    ExpandedName name = make_expanded_name(ns, local_name);
    // The search starts after element, so passing each hit back in walks through all matches.
    for (XMLElement* sibling = element->next; sibling; sibling = sibling->next) {
        if (has_expanded_name(sibling, name)) return sibling;
    }
    return nullptr;
}

// A null ns finds attributes without a prefix, whatever default namespace is in scope. Namespace
// declarations are found under the xmlns namespace.
XMLAttribute* get_xml_attribute_record(XMLElement* element, const char* ns, const char* local_name)
{
    if (!element) return nullptr;
    ExpandedName name = make_expanded_name(ns, local_name);
    for (XMLAttribute* attribute = element->attributes; attribute; attribute = attribute->next) {
        if (same_bytes(attribute->local_name, name.local_name) &&
            same_bytes(attribute->namespace_uri, name.ns)) {
            return attribute;
        }
    }
    return nullptr;
}

// Returns the resolved value, where get_xml_attribute returns the bytes as they stand in the text.
// A missing attribute gives a null String.
String get_xml_attribute_ns(XMLElement* element, const char* ns, const char* local_name)
{
    XMLAttribute* attribute = get_xml_attribute_record(element, ns, local_name);
    return attribute ? attribute->resolved_value : String{nullptr, 0};
}

String get_xml_text(XMLElement* element)
{
    // Exactly one child is needed, and it must be text. An empty element, one with child elements
    // and mixed content all give the same null String.
    if (!element || !is_xml_text(element->child) || element->child->next) return String{nullptr, 0};
    return element->child->resolved_text;
}

// Compares the name as written, prefix included, and returns the raw value. Unlike the namespace
// lookups above, it needs an element that is not null.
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

// Goes by the name as written: stream:features is not found when the text uses another prefix.
// element must not be null.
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

// Changes the list only: the parent and next of element stay as the caller set them. Each call
// walks to the end, so building a long list this way takes quadratic time.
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

// ---- Escaping -----------------------------------------------------------------------------------

static inline const char* get_xml_escape(char c)
{
    // Both quotes are escaped, so the result fits in text and in an attribute value with either
    // kind of quote.
    switch (c) {
    case '"': return "&quot;";
    case '&': return "&amp;";
    case '\'': return "&apos;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    // A raw CR would reach the reader as LF (XML's end-of-line handling): sent as a reference, the
    // text arrives byte for byte.
    case '\r': return "&#13;";
    default: return nullptr;
    }
}

// Copies plain runs whole and cuts them only at characters to escape: a<b appends a, then &lt;,
// and the last call appends b. The Buffer returned is the room left, and the loop ends once that
// is 0.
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

String alloc_unescape_xml_text(String text)
{
    // An entity shrinks to one byte and all else is copied, so text.size bytes are enough. At
    // least 1 is asked for, as malloc(0) may return null. The result has no NUL at the end and
    // belongs to the caller.
    String result = {(char*)malloc(text.size ? text.size : 1), 0};
    u64 i = 0;
    while (i < text.size) {
        char c = text.data[i];
        if (c == '&') {
            // quot and apos are the longest names, with the semicolon 5 bytes after the ampersand.
            // The limit also keeps the search inside the text.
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
                    // For &lt; the semicolon is at distance 3, the name has 2 bytes, and i moves
                    // on by 4. Output is not read again, so &amp;lt; becomes &lt; and no more.
                    i += semicolon + 1;
                    continue;
                }
            }
        }
        // A lone ampersand and other references, such as &#13;, are copied as they stand.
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
    // The indent cut to the maximum goes into both the size and the loop, two bytes a step, so
    // they agree.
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
    // print_xml_node leaves the tag open on this condition, and print_xml_tree descends and later
    // writes the closing tag on it. Both must use the same test, or tags would not pair up.
    return element->text.size == 0 && !element->is_void && !element->is_doctype && element->child;
}

static void print_xml_node(XMLElement* node, u32 depth)
{
    if (node->text.size) {
        print_indented_line(depth, node->text, String{nullptr, 0}, "\n");
        return;
    }
    u32 indent = depth < PRINT_MAX_INDENT_DEPTH ? depth : PRINT_MAX_INDENT_DEPTH;
    // Room for the opening bracket and a question mark, the name, and an ending of up to 3 bytes
    // such as /> with its line feed. Each attribute adds 4: a space, an equals sign and two
    // quotes.
    u64 size = 2 * (u64)indent + 2 + node->name.size + 3;
    for (XMLAttribute* a = node->attributes; a; a = a->next) size += a->name.size + a->value.size + 4;
    bool children = has_printed_children(node);
    // An element without children is closed on the same line, which takes its name a second time.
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
        // The list at this level is done, so the element above gets its closing tag and gives way
        // to its next sibling. At level 0 this ends the print, after the siblings that follow
        // element have been printed too.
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
            // The next write goes to level + 1, so the stack doubles before that index reaches
            // capacity.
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

static inline bool is_xml_space(char c)
{
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

static inline bool is_name_start_byte(char c)
{
    // Bytes from 0x80 on belong to multibyte UTF-8 characters and are accepted without being
    // decoded.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || (u8)c >= 0x80;
}

// Whether the start tag whose name begins at p is named "stream" after its prefix, if any.
static bool has_local_name_stream(const char* p, const char* end)
{
    // In stream:stream the walk back from the end of the name stops after the colon and leaves 6
    // bytes. A plain stream has no colon and matches as well.
    const char* name_end = p;
    while (name_end < end && !is_xml_space(*name_end) && *name_end != '/' && *name_end != '>') name_end++;
    const char* local = name_end;
    while (local > p && local[-1] != ':') local--;
    return name_end - local == 6 && memcmp(local, "stream", 6) == 0;
}

static const char* find_bytes(const char* p, const char* end, const char* literal, u64 size)
{
    while ((u64)(end - p) >= size) {
        // The range ends at the last place where the whole literal can still begin, so memcmp
        // stays in bounds.
        const char* first = (const char*)memchr(p, literal[0], (size_t)(end - p - size + 1));
        if (!first) return nullptr;
        if (memcmp(first, literal, size) == 0) return first;
        p = first + 1;
    }
    return nullptr;
}

// One linear scan. Top-level units end at depth 0: the XML declaration, the stream's start tag
// (never closed, so it opens no depth), an end tag with nothing open (the stream's end), an empty
// element, or a start tag with everything up to its matching end.
static u64 get_complete_units_size(String text, bool first_tag_is_root, bool stream_name_is_root)
{
    const char* s = text.data;
    const char* end = text.data + text.size;
    u64 n = text.size;
    u64 i = 0;
    // The end of the last whole unit, returned when the text stops midway: <a/><b> gives 4. Where
    // the scan meets something it does not handle, it returns n instead, so that the parser gets
    // the whole text and reports on it.
    u64 complete = 0;
    u64 depth = 0;
    bool has_root = false;
    while (i < n) {
        char c = s[i];
        if (c != '<') {
            if (depth == 0) {
                if (!is_xml_space(c)) return n;
                // Space between units counts as complete, so it does not hold anything back.
                complete = ++i;
                continue;
            }
            const char* next_tag = (const char*)memchr(s + i, '<', (size_t)(n - i));
            if (!next_tag) return complete;
            i = (u64)(next_tag - s);
            continue;
        }
        // A single opening bracket at the end does not yet tell what follows, so it waits for
        // more.
        if (i + 1 >= n) return complete;
        char kind = s[i + 1];
        if (kind == '!') {
            // A CDATA section inside a stanza is waited for; anything else with "<!" is for the parser.
            static const char cdata[] = "<![CDATA[";
            // Compares as many of the 9 bytes as have arrived: <![CD may still become a CDATA
            // section and is waited for, while <!DO cannot.
            u64 have = n - i < 9 ? n - i : 9;
            if (depth == 0 || memcmp(s + i, cdata, have) != 0) return n;
            if (have < 9) return complete;
            // The content is jumped over, since brackets inside it are plain text and must not
            // change depth.
            const char* section_end = find_bytes(s + i + 9, end, "]]>", 3);
            if (!section_end) return complete;
            i = (u64)(section_end - s) + 3;
            continue;
        }
        if (kind == '?') {
            const char* pi_end = find_bytes(s + i + 2, end, "?>", 2);
            if (!pi_end) return complete;
            i = (u64)(pi_end - s) + 2;
            // Inside an element a processing instruction is only a part of the unit around it.
            if (depth == 0) complete = i;
            continue;
        }
        if (kind != '/' && !is_name_start_byte(kind)) return n;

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
        // The tag is cut off. No state is kept between calls, so the unit has to be passed again
        // from its start once more bytes are there.
        if (j == n) return complete;

        if (kind == '/') {
            // An end tag at depth 0 closes the stream itself; depth stays 0, so the tag counts as
            // a unit.
            if (depth > 0) depth--;
        } else {
            // In <a/> the byte before the bracket is the slash. In <a b='/'> it is the quote, so a
            // slash in a value does not count.
            bool is_empty = s[j - 1] == '/';
            bool is_root = false;
            if (depth == 0 && !is_empty) {
                // first_tag_is_root takes the first tag at depth 0 under any name, and has_root
                // keeps a second one from being taken. The other way goes by the name alone.
                is_root = first_tag_is_root ? !has_root
                                            : stream_name_is_root && has_local_name_stream(s + i + 1, s + j);
            }
            if (depth == 0) has_root = true;
            // The root adds no depth, so the stanzas inside it end at depth 0 and count one by
            // one.
            if (!is_empty && !is_root) depth++;
        }
        i = j + 1;
        if (depth == 0) complete = i;
    }
    return complete;
}

// With is_stream_start the first start tag is the root and complete by itself. Without it no start
// tag is, and each element waits for its end tag.
u64 get_complete_xml_stream_size(String text, bool is_stream_start)
{
    return get_complete_units_size(text, is_stream_start, false);
}

// Has no word from the caller about where the text begins, so it knows the root by its local name:
// <stream:stream><a/> is complete with 19 bytes, <stream:stream><a> only up to byte 15.
u64 get_complete_xml_size(String text)
{
    return get_complete_units_size(text, false, true);
}
