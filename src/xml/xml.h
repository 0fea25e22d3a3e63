// XML: the checked, namespace-aware element tree over caller memory, lookups, escaping, printing, framing.
#pragma once

#include "base/buffers.h"

// ---- The tree -----------------------------------------------------------------------------------
// Every String of a tree points into the parsed text, into the memory the tree was built in, or
// (inherited namespaces) into the namespace context it was parsed with.
// Names and the *_uri/local_name views are as XML means them; `text` and `value` keep the bytes as
// received, which is what the printer writes and what alloc_unescape_xml_text expects.

struct XMLAttribute {
    String name;   // as written: "to", "xml:lang", "xmlns:stream"
    String value;  // as received between the quotes: references unresolved
    XMLAttribute* next;
    String local_name;      // the name after its prefix: "lang", "stream"; "xmlns" for xmlns itself
    String namespace_uri;   // empty: no namespace, as for every unprefixed attribute; namespace
                            // declarations (xmlns, xmlns:p) are in XML_XMLNS_NAMESPACE
    String resolved_value;  // the value XML means: references resolved, tab, CR and LF as spaces
};

// One record per element and per run of character data (a text node: empty name, no attributes).
struct XMLElement {
    String name;    // as written, prefix included: "stream:features"; empty for a text node
    u8 is_doctype;  // the XML declaration <?xml ...?>, with its pseudo-attributes as attributes
    u8 is_void;     // written as an empty-element tag, <a/>
    String text;    // text node: the bytes as received, from the end of one tag to the start of the
                    // next (references unresolved, CDATA sections with their markup)
    XMLAttribute* attributes;
    XMLElement* child;
    XMLElement* parent;  // null at the top level; text nodes have theirs too
    XMLElement* next;
    String local_name;     // the name after its prefix
    String namespace_uri;  // empty: no namespace
    String resolved_text;  // text node: the character data, byte for byte as sent, except that
                           // references are resolved, CDATA sections unwrapped and CR LF or a lone
                           // CR read as LF (XML's end-of-line handling)
};

extern const char XML_XML_NAMESPACE[];    // "http://www.w3.org/XML/1998/namespace", bound to xml
extern const char XML_XMLNS_NAMESPACE[];  // "http://www.w3.org/2000/xmlns/"

// ---- Reading ------------------------------------------------------------------------------------
// One reader, two modes, the same rules otherwise: XML 1.0 and Namespaces in XML 1.0, restricted
// as RFC 6120 §11 restricts XMPP (UTF-8 only; no document type declaration, comment or processing
// instruction, but the XML declaration at the start). Character data inside elements is kept whole,
// white space included; only white space between top-level units is dropped.
//
// XML_MODE_DOCUMENT: a whole document. One root element, complete; before and after it only white
// space (and the XML declaration at the start, after an optional byte order mark).
//
// XML_MODE_STREAM: the text the session received, as a run of top-level units: the XML declaration
// (at the start of a stream only), the stream's start tag (left open: it is handed out as `root`
// and `unclosed`), complete stanzas, white space between them (dropped) and, under a context, the
// stream's end tag (an end tag with nothing open, which must repeat the root's name, with nothing
// after it: handed out as `unopened`). The single-root and nothing-after-the-root rules of a
// document apply to each stanza, not to the stream. Other character data between stanzas is kept
// as a top-level text node, for the caller to refuse. A U+FEFF at the start is a character there
// (RFC 6120 §11.6), not a byte order mark.

enum XMLMode : u32 {
    XML_MODE_DOCUMENT = 0,
    XML_MODE_STREAM,
};

// What went wrong, for the caller to choose its answer (RFC 6120 §4.9.3 stream errors in brackets).
enum XMLFault : u32 {
    XML_FAULT_NONE = 0,
    XML_FAULT_NOT_WELL_FORMED,       // breaks XML 1.0 or Namespaces in XML [not-well-formed]
    XML_FAULT_RESTRICTED,            // a DTD, a comment or a processing instruction [restricted-xml]
    XML_FAULT_UNSUPPORTED_ENCODING,  // declared or marked as other than UTF-8 [unsupported-encoding]
    XML_FAULT_NO_MEMORY,             // the memory given is too small (or the text over 4 GiB)
};

// The namespace declarations in scope at a stream's root, copied out of the parse into a record the
// caller keeps (no pointers: it may be copied, stored in the session, or reset with `= {}`). Later
// stream-mode parses of the same stream take it, so their stanzas see the root's prefixes and default
// namespace. Filled by set_xml_namespace_context.
enum : u32 {
    XML_NAMESPACE_CONTEXT_BINDINGS = 16,
    XML_NAMESPACE_CONTEXT_STORAGE = 2048,
};

struct XMLNamespaceContextBinding {
    u32 prefix_at, prefix_size;  // in storage; an empty prefix is the default namespace
    u32 uri_at, uri_size;        // in storage; empty: no default namespace (xmlns='')
};

struct XMLNamespaceContext {
    u32 binding_count;
    u32 storage_used;
    u32 root_name_at, root_name_size;  // the root's prefixed name, which its end tag must repeat
    XMLNamespaceContextBinding bindings[XML_NAMESPACE_CONTEXT_BINDINGS];
    char storage[XML_NAMESPACE_CONTEXT_STORAGE];
};

struct XMLParseOptions {
    XMLMode mode;
    // Stream mode only, may be null: the open stream's declarations. Without it, a stream-mode parse
    // is the start of a stream (the XML declaration allowed at its start). Namespaces the tree
    // inherits from it point into its storage: keep it unchanged while the tree is in use (the
    // session holds it for the stream's life).
    const XMLNamespaceContext* context;
};

struct XMLParse {
    XMLElement* nodes;     // the top-level nodes in order, along next (null on error)
    XMLElement* root;      // document mode: the root element; stream mode: the stream's root when
                           // its start tag is in the text (the top-level element left open)
    XMLElement* unclosed;  // stream mode: the innermost element left open, outward along parent
    XMLElement* unopened;  // stream mode: end tags with nothing open (the stream's end), along next
    XMLFault fault;
    u64 fault_offset;           // byte offset in the text where the fault was found
    const char* fault_message;  // static text naming the fault
};

// Builds the tree in two passes over the text, without allocating: pass one checks the text and
// writes its tokens and the resolved copies of texts and values with references or CRs into
// memory; pass two builds the records there and resolves namespaces. On error nothing is returned
// but the kind, the offset and the message, and one console line names the fault and the offset:
//   "Warning: Not well-formed XML at byte 5: an '&' that begins no reference."
//   "Warning: Restricted XML at byte 0: a comment."
//   "Warning: No memory in buffer for parsing XML."
// Memory: a 16-byte token per name, value, text run or end tag, a 120-byte record per element or
// text run, 88 per attribute, and the resolved copies (never longer than what they resolve). Dense
// markup takes up to about 45 bytes per byte of text ("<a>" makes a token and a record); long
// character data little more than its own size, and nothing when it holds no reference or CR.
XMLParse parse_xml(Buffer memory, String text, XMLParseOptions options);

// Fills the context from the declarations in scope at element (its own and its ancestors'; those the
// parse inherited from a context are not in the tree) and records its name for the end tag. False,
// with a console warning, when they do not fit the record.
bool set_xml_namespace_context(XMLNamespaceContext* context, XMLElement* element);
// The namespace bound to prefix in the context (empty prefix: the default), or {nullptr, 0}.
String get_xml_namespace_context_uri(const XMLNamespaceContext* context, String prefix);

// The former entry point, unchanged for its callers: stream mode, the XML declaration allowed at the
// start, and as if under a client stream root that declared xmlns='jabber:client' and
// xmlns:stream='http://etherx.jabber.org/streams' (so "stream:error" in a later read still has its
// namespace). Returns parse.nodes; with a null out-parameter, unclosed and unopened elements are
// logged instead of returned.
XMLElement* parse_xml_tree(Buffer memory, String text, XMLElement** unclosed_elements,
                           XMLElement** unopened_elements);

// ---- Lookups ------------------------------------------------------------------------------------
// By namespace and local name: ns is the namespace URI, "" (or null) for no namespace. Text nodes
// and the XML declaration are never matched; a null element matches nothing. The value returned by
// get_xml_attribute_ns is resolved_value, {nullptr, 0} when there is no such attribute.
bool is_xml_element(XMLElement* element, const char* ns, const char* local_name);
bool is_xml_text(XMLElement* node);
XMLElement* get_xml_child(XMLElement* element, const char* ns, const char* local_name);
XMLElement* get_xml_next_sibling(XMLElement* element, const char* ns, const char* local_name);
XMLAttribute* get_xml_attribute_record(XMLElement* element, const char* ns, const char* local_name);
String get_xml_attribute_ns(XMLElement* element, const char* ns, const char* local_name);
// The character data of an element whose content is text alone (resolved), empty otherwise.
String get_xml_text(XMLElement* element);

// By the name as written, prefix included; get_xml_attribute returns the value as received.
String get_xml_attribute(XMLElement* element, String name);
String get_xml_attribute(XMLElement* element, const char* name);
XMLElement* get_xml_child_by_name(XMLElement* element, const char* name);
XMLElement* get_xml_next_sibling_by_name(XMLElement* element, const char* name);

void xml_append_element(XMLElement* parent, XMLElement* element);
void xml_append_attribute(XMLElement* element, XMLAttribute* attribute);

// ---- Text ---------------------------------------------------------------------------------------
Buffer buffer_append_escaped_xml(Buffer buffer, String text);
// Resolves the five predefined entities of received text; anything else (numeric references, an
// '&' without a ';' close by) is kept as written, so the result is never longer than the input.
String alloc_unescape_xml_text(String text);
// Prints the tree as received (prefixed names, values and text as they came) to the console.
void print_xml_tree(XMLElement* element, u32 depth);

// ---- Stream framing -----------------------------------------------------------------------------
// The size of the longest prefix of text that ends between whole top-level units (the stream's own
// start and end tags, the XML declaration, a complete stanza, or the white space between them).
// Bytes after it belong to a unit still arriving. Bytes the scan cannot make sense of (a comment, a
// "<" no markup begins with, character data outside any stanza) are not waited on: the whole text
// counts as complete, so the parser sees it and reports it.
// A CDATA section inside a stanza is waited for like the rest of it.
//   get_complete_xml_stream_size: is_stream_start says the stream's root has not arrived yet (the
//   text begins the stream): its first top-level start tag is the root, complete once its '>' is in.
//   get_complete_xml_size: either; a top-level start tag whose local name is "stream" (any prefix)
//   is taken for the stream's root.
u64 get_complete_xml_stream_size(String text, bool is_stream_start);
u64 get_complete_xml_size(String text);
