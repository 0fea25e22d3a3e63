// xml: stand-in definitions until the unit is written.
#include "xml.h"

// Gives each XML function a body that reads none of its arguments and returns a zero value: false,
// 0, a null pointer, or an empty String or Buffer. The append and print functions leave the tree
// untouched and write nothing.
bool is_ascii_alpha_char(char c) { return {}; }
bool is_xml_identifier_char(char c) { return {}; }
String get_token(String text, XMLToken* token_out) { return {}; }
XMLElement* parse_xml_tree(Buffer memory, String text, XMLElement** unclosed_elements, XMLElement** unopened_elements) { return {}; }
void xml_append_element(XMLElement* parent, XMLElement* element) {}
void xml_append_attribute(XMLElement* element, XMLAttribute* attribute) {}
String get_xml_attribute(XMLElement* element, String name) { return {}; }
String get_xml_attribute(XMLElement* element, const char* name) { return {}; }
XMLElement* get_xml_child_by_name(XMLElement* element, const char* name) { return {}; }
XMLElement* get_xml_next_sibling_by_name(XMLElement* element, const char* name) { return {}; }
// The Buffer that comes back is empty, not the one passed in.
Buffer buffer_append_escaped_xml(Buffer buffer, String text) { return {}; }
String alloc_unescape_xml_text(String text) { return {}; }
void print_xml_tree(XMLElement* element, u32 depth) {}
u64 get_complete_xml_size(String text) { return {}; }
const char* XML_TOKEN_TYPE_STRINGS[12] = {};
