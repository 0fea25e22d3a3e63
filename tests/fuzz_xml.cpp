// libFuzzer target: the XML reader in both modes cross-checked against libexpat, and the rest of xml/.
//
// Against expat: the same verdict on what the restricted profile allows, the same tree where both
// accept. Then the former entry point, the printer, unescaping and framing, for crashes. The
// conformance test runs it over the W3C suite too.
#include <expat.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/tessel.h"
#include "xml/xml.h"

namespace {

// ---- One canonical form for both trees ----------------------------------------------------------
// Elements as "(uri|local|prefix", their attributes sorted (namespace declarations left out, as expat
// reports them apart), then the content; character data as "'text", merged where adjacent.

std::string canonical_name(String ns, String local, String prefix)
{
    return std::string(ns.data, ns.size) + "|" + std::string(local.data, local.size) + "|" +
           std::string(prefix.data, prefix.size);
}

void append_tessel_tree(std::string* out, XMLElement* node)
{
    for (; node; node = node->next) {
        if (is_xml_text(node)) {
            if (node->resolved_text.size == 0) continue;  // an empty CDATA section: expat reports nothing
            if (!out->empty() && out->back() == '\x02') out->pop_back();  // merge with the text before
            out->append("'");
            out->append(node->resolved_text.data, node->resolved_text.size);
            out->append("\x02");
            continue;
        }
        String prefix = {node->name.data, node->local_name.data == node->name.data
                                              ? 0
                                              : node->name.size - node->local_name.size - 1};
        out->append("(" + canonical_name(node->namespace_uri, node->local_name, prefix));
        std::vector<std::string> attributes;
        for (XMLAttribute* a = node->attributes; a; a = a->next) {
            if (a->namespace_uri == XML_XMLNS_NAMESPACE) continue;
            String attribute_prefix = {
                a->name.data, a->local_name.data == a->name.data ? 0 : a->name.size - a->local_name.size - 1};
            attributes.push_back(canonical_name(a->namespace_uri, a->local_name, attribute_prefix) + "=" +
                                 std::string(a->resolved_value.data, a->resolved_value.size));
        }
        std::sort(attributes.begin(), attributes.end());
        for (const std::string& a : attributes) out->append(" " + a);
        out->append(">");
        append_tessel_tree(out, node->child);
        out->append(")");
    }
}

// Expat, namespace-aware, returns names as "uri\x01local\x01prefix" (or "local" without a namespace).
std::string canonical_expat_name(const XML_Char* name)
{
    std::string s = name;
    size_t first = s.find('\x01');
    if (first == std::string::npos) return "|" + s + "|";
    size_t second = s.find('\x01', first + 1);
    std::string uri = s.substr(0, first);
    std::string local =
        s.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    std::string prefix = second == std::string::npos ? "" : s.substr(second + 1);
    return uri + "|" + local + "|" + prefix;
}

struct ExpatTree {
    std::string text;
};

void XMLCALL expat_start(void* data, const XML_Char* name, const XML_Char** attributes)
{
    std::string* out = &((ExpatTree*)data)->text;
    out->append("(" + canonical_expat_name(name));
    std::vector<std::string> sorted;
    for (int i = 0; attributes[i]; i += 2)
        sorted.push_back(canonical_expat_name(attributes[i]) + "=" + attributes[i + 1]);
    std::sort(sorted.begin(), sorted.end());
    for (const std::string& a : sorted) out->append(" " + a);
    out->append(">");
}

void XMLCALL expat_end(void* data, const XML_Char* name)
{
    ((ExpatTree*)data)->text.append(")");
}

void XMLCALL expat_text(void* data, const XML_Char* text, int size)
{
    std::string* out = &((ExpatTree*)data)->text;
    if (!out->empty() && out->back() == '\x02') {
        out->pop_back();
    } else {
        out->append("'");
    }
    out->append(text, (size_t)size);
    out->append("\x02");
}

bool parse_with_expat(const char* data, size_t size, std::string* tree)
{
    XML_Parser parser = XML_ParserCreateNS("UTF-8", '\x01');
    XML_SetReturnNSTriplet(parser, 1);
    ExpatTree collected;
    XML_SetUserData(parser, &collected);
    XML_SetElementHandler(parser, expat_start, expat_end);
    XML_SetCharacterDataHandler(parser, expat_text);
    bool ok = XML_Parse(parser, data, (int)size, 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    *tree = collected.text;
    return ok;
}

bool has_non_ascii_name(XMLElement* node)
{
    for (; node; node = node->next) {
        for (u64 i = 0; i < node->name.size; i++) {
            if ((u8)node->name.data[i] >= 0x80) return true;
        }
        for (XMLAttribute* a = node->attributes; a; a = a->next) {
            for (u64 i = 0; i < a->name.size; i++) {
                if ((u8)a->name.data[i] >= 0x80) return true;
            }
        }
        if (has_non_ascii_name(node->child)) return true;
    }
    return false;
}

[[noreturn]] void report_mismatch(const char* what, const char* data, size_t size, const std::string& ours,
                                  const std::string& theirs)
{
    fprintf(stderr, "fuzz_xml: %s\n  input (%zu bytes): ", what, size);
    for (size_t i = 0; i < size && i < 400; i++) {
        unsigned char c = (unsigned char)data[i];
        if (c >= 0x20 && c < 0x7F) {
            fputc(c, stderr);
        } else {
            fprintf(stderr, "\\x%02X", c);
        }
    }
    fprintf(stderr, "\n  tessel: %s\n  expat:  %s\n", ours.substr(0, 400).c_str(),
            theirs.substr(0, 400).c_str());
    abort();
}

// The deliberate differences from expat, where a verdict is not compared: what RFC 6120 forbids
// (expat reads DTDs, comments, instructions and other encodings), XML versions expat takes past
// 1.x, and the fifth edition's name characters beyond expat's older tables.
void cross_check_with_expat(const char* data, size_t size, XMLParse parse)
{
    if (parse.fault == XML_FAULT_RESTRICTED || parse.fault == XML_FAULT_UNSUPPORTED_ENCODING ||
        parse.fault == XML_FAULT_NO_MEMORY) {
        return;
    }
    if (parse.fault && strcmp(parse.fault_message, "an XML version other than 1.x") == 0) return;
    std::string theirs;
    bool expat_accepts = parse_with_expat(data, size, &theirs);
    bool accepts = parse.fault == XML_FAULT_NONE;
    if (accepts && !expat_accepts && has_non_ascii_name(parse.nodes)) return;
    std::string ours;
    if (accepts) append_tessel_tree(&ours, parse.root);
    if (accepts != expat_accepts) {
        report_mismatch(accepts ? "accepted, expat rejects" : "rejected, expat accepts", data, size,
                        accepts ? ours : parse.fault_message, theirs);
    }
    if (accepts && ours != theirs) report_mismatch("trees differ", data, size, ours, theirs);
}

// Memory for any input, grown as needed: dense markup takes about 30 bytes of records per byte.
Buffer get_memory(size_t size)
{
    static Buffer memory = {};
    u64 wanted = (u64)size * 48 + 4096;
    if (memory.size < wanted) {
        dealloc(memory);
        memory = alloc(wanted);
    }
    return memory;
}

const XMLNamespaceContext* get_stream_context()
{
    static XMLNamespaceContext context;
    static bool ready = false;
    if (!ready) {
        static const char header[] =
            "<?xml version='1.0'?><s:stream xmlns='jabber:client' "
            "xmlns:s='http://etherx.jabber.org/streams' xmlns:db='jabber:server:dialback'>";
        static char memory[8192];
        XMLParse parse = parse_xml(Buffer{memory, sizeof(memory)}, STRING_LITERAL(header),
                                   XMLParseOptions{XML_MODE_STREAM, nullptr});
        if (!parse.root || !set_xml_namespace_context(&context, parse.root)) abort();
        ready = true;
    }
    return &context;
}

std::string describe_stream_parse(XMLParse parse)
{
    std::string out;
    append_tessel_tree(&out, parse.nodes);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // The console copies every warning to standard output; the fuzzer's own lines go to stderr.
    if (!freopen("/dev/null", "w", stdout)) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A copy of exactly the input, so that any read past its end is caught.
    char* copy = (char*)malloc(size ? size : 1);
    if (size) memcpy(copy, data, size);
    String text = {copy, size};
    Buffer memory = get_memory(size);

    XMLParse document = parse_xml(memory, text, XMLParseOptions{XML_MODE_DOCUMENT, nullptr});
    if (document.fault == XML_FAULT_NONE && (!document.root || document.unclosed || document.unopened))
        abort();
    if (document.fault != XML_FAULT_NONE &&
        (document.nodes || !document.fault_message || document.fault_offset > size))
        abort();
    cross_check_with_expat(copy, size, document);
    std::string document_tree;
    if (document.fault == XML_FAULT_NONE) append_tessel_tree(&document_tree, document.nodes);

    // A whole document is also a stream's start: the same tree, but for a byte order mark, which a
    // stream reads as a character.
    XMLParse stream = parse_xml(memory, text, XMLParseOptions{XML_MODE_STREAM, nullptr});
    if (document.fault == XML_FAULT_NONE && !(size >= 3 && memcmp(copy, "\xEF\xBB\xBF", 3) == 0)) {
        if (stream.fault != XML_FAULT_NONE || describe_stream_parse(stream) != document_tree) {
            report_mismatch("stream mode differs from document mode", copy, size,
                            describe_stream_parse(stream), document_tree);
        }
    }
    for (XMLElement* e = stream.unclosed; e; e = e->parent) {
        if (e->name.size == 0) abort();  // open elements always have a name
    }
    parse_xml(memory, text, XMLParseOptions{XML_MODE_STREAM, get_stream_context()});

    XMLElement* unclosed = nullptr;
    XMLElement* unopened = nullptr;
    XMLElement* root = parse_xml_tree(memory, text, &unclosed, &unopened);
    print_xml_tree(root, 0);
    print_xml_tree(unopened, 0);
    static char small[4096];
    root = parse_xml_tree(Buffer{small, sizeof(small)}, text, nullptr, nullptr);
    print_xml_tree(root, 0);

    String unescaped = alloc_unescape_xml_text(text);
    if (unescaped.size > text.size) abort();
    dealloc_string(unescaped);

    if (get_complete_xml_size(text) > size) abort();
    if (get_complete_xml_stream_size(text, true) > size || get_complete_xml_stream_size(text, false) > size)
        abort();

    free(copy);
    return 0;
}
