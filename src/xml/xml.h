// XML tokens, the two-pass element tree over caller memory, lookups, escaping and printing.
#pragma once

#include "base/buffers.h"

enum XMLTokenType : u32 {
    XML_TOKEN_UNKNOWN = 0,
    XML_TOKEN_TAG_START,
    XML_TOKEN_TAG_END,
    XML_TOKEN_VOID_TAG_END,
    XML_TOKEN_CLOSING_TAG_START,
    XML_TOKEN_IDENTIFIER,
    XML_TOKEN_EQUALS,
    XML_TOKEN_STRING,
    XML_TOKEN_UNTERMINATED_STRING,
    XML_TOKEN_DOCTYPE_TAG_START,
    XML_TOKEN_DOCTYPE_TAG_END,
    XML_TOKEN_INNER_TEXT,
};

extern const char* XML_TOKEN_TYPE_STRINGS[12];

struct XMLToken {
    String text;
    XMLTokenType type;
};

struct XMLAttribute {
    String name;
    String value;
    XMLAttribute* next;
};

struct XMLElement {
    String name;
    u8 is_doctype;
    u8 is_void;
    String text;
    XMLAttribute* attributes;
    XMLElement* child;
    XMLElement* parent;
    XMLElement* next;
};

bool is_ascii_alpha_char(char c);
bool is_xml_identifier_char(char c);
String get_token(String text, XMLToken* token_out);

XMLElement* parse_xml_tree(Buffer memory, String text, XMLElement** unclosed_elements,
                           XMLElement** unopened_elements);
void xml_append_element(XMLElement* parent, XMLElement* element);
void xml_append_attribute(XMLElement* element, XMLAttribute* attribute);
String get_xml_attribute(XMLElement* element, String name);
String get_xml_attribute(XMLElement* element, const char* name);
XMLElement* get_xml_child_by_name(XMLElement* element, const char* name);
XMLElement* get_xml_next_sibling_by_name(XMLElement* element, const char* name);
Buffer buffer_append_escaped_xml(Buffer buffer, String text);
String alloc_unescape_xml_text(String text);
void print_xml_tree(XMLElement* element, u32 depth);

// Stream framing: the size of the longest prefix of text that ends between whole top-level units
// (the stream's own opening and closing tags, a processing instruction, a complete stanza, or the
// spaces and line feeds between them). Bytes after it belong to a unit still arriving.
u64 get_complete_xml_size(String text);
