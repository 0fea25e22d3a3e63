// The XML reader's first pass: the text checked byte by byte and cut into tokens (internal to xml/).
#pragma once

#include "xml/xml.h"

enum XMLScanKind : u32 {
    XML_SCAN_DECLARATION,      // "<?xml": its pseudo-attributes follow as attribute tokens
    XML_SCAN_DECLARATION_END,  // "?>"
    XML_SCAN_START_TAG,        // the name; its attributes follow
    XML_SCAN_ATTRIBUTE_NAME,   // the name
    XML_SCAN_ATTRIBUTE_VALUE,  // the value between the quotes
    XML_SCAN_END_TAG,          // the name, already checked against its start tag's if that is open
    XML_SCAN_TEXT,             // a run of character data, CDATA sections included
};

enum : u32 {
    XML_SCAN_EMPTY = 1,   // start tag: written as an empty-element tag
    XML_SCAN_COPIED = 2,  // value or text: its resolved form is the next `aux` bytes of the copies
};

// A prefix end too large for the token: the reader looks for the colon again.
static const u32 XML_SCAN_PREFIX_UNKNOWN = 0xFFFFFF;
static const u32 XML_SCAN_NO_PARENT = 0xFFFFFFFF;

// 16 bytes, all u32: a store through an unsigned char field may alias anything, and the scanner's
// state would be reloaded after every token. info: the kind (4 bits), the flags (4 bits) and, for
// names, the prefix's size + 1 (0 without a prefix). aux: values and texts, the resolved size (the
// size itself when nothing needed resolving); start tags, the index of the enclosing start tag.
struct XMLScanToken {
    u32 at;
    u32 size;
    u32 aux;
    u32 info;
};

static inline u32 get_scan_kind(const XMLScanToken* token)
{
    return token->info & 15;
}

static inline u32 get_scan_flags(const XMLScanToken* token)
{
    return (token->info >> 4) & 15;
}

static inline u32 get_scan_prefix_end(const XMLScanToken* token)
{
    return token->info >> 8;
}

struct XMLScan {
    // Token i is top[-1 - i]: tokens are written downwards from the end of the memory, the resolved
    // copies upwards from its start, so both grow in one pass without knowing their sizes.
    XMLScanToken* top;
    u64 token_count;
    char* copies;
    u64 copies_size;
    u64 prefix_declarations;  // xmlns:p attributes, to size the binding table
    XMLFault fault;
    u64 fault_offset;
    const char* fault_message;
    String fault_names[2];  // for a mismatched end tag: its name and the start tag's
};

extern const char XML_SCAN_END_TAG_MISMATCH[];

// allow_declaration: the XML declaration may open the text.
XMLScan scan_xml(Buffer memory, String text, XMLMode mode, bool allow_declaration);
