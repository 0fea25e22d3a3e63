// The XML reader: verdicts and console lines, text kept, namespaces, context, memory, hostile input, framing.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/tessel.h"
#include "xml/xml.h"

namespace {

// Filled by collect_console for as long as a fixture is set up. Text piles up across parses, so a
// test that compares the whole of it clears it just before the call it looks at.
std::string console_text;
// A tree points into its text: a temporary text is kept until the test ends.
std::deque<std::string> kept_texts;

// The console calls this as a plain function with no user pointer, which is why the text it
// gathers lives in a global. Appending by size keeps a NUL byte that a line may carry.
void collect_console(String text)
{
    console_text.append(text.data, text.size);
}

// Catches the console's lines for one test and lends it one block of memory. The XmlEscaping and
// XmlFraming tests do without it, so nothing they might print lands in console_text.
struct XmlTest : ::testing::Test {
    // A default member initializer cannot use parentheses, and braces would mean a list of chars
    // rather than a size, hence the form with '='. The block is 1 MiB, zeroed anew for each test.
    std::vector<char> memory = std::vector<char>(1 << 20);
    void SetUp() override
    {
        console_text.clear();
        console_set_sink(collect_console);
    }
    void TearDown() override
    {
        console_set_sink(nullptr);
        // From here on, trees built from temporary texts point at freed bytes, so none may be kept
        // past the end of a test.
        kept_texts.clear();
    }
    // Hands out the same block from its start on each call. A second parse therefore overwrites
    // the tree of the first: describe or copy what is needed from a tree before parsing again.
    Buffer scratch() { return Buffer{memory.data(), memory.size()}; }
};

// Borrows the bytes, so the string must outlive the String and any tree parsed from it. The cast
// drops const because String holds a plain char pointer.
String view(const std::string& s)
{
    return String{(char*)s.data(), s.size()};
}

// Copies by size, so text with NUL bytes in it survives and the result stays valid once the parse
// memory is reused.
std::string str(String s)
{
    return std::string(s.data, s.size);
}

const char STREAMS[] = "http://etherx.jabber.org/streams";
const char CLIENT[] = "jabber:client";

// Takes a named string, which the caller keeps alive as long as the tree. A document starts with
// no bindings from outside, so the context is null.
XMLParse parse_document(Buffer memory, const std::string& xml)
{
    return parse_xml(memory, view(xml), XMLParseOptions{XML_MODE_DOCUMENT, nullptr});
}

// Overload resolution sends temporaries here. They are moved into kept_texts, a deque because its
// push_back leaves existing elements where they are: in a vector, growth would move short strings,
// whose bytes may lie inside the string object, and leave earlier trees dangling.
XMLParse parse_document(Buffer memory, std::string&& xml)
{
    kept_texts.push_back(std::move(xml));
    // back() is an lvalue, so this calls the overload above and not itself.
    return parse_document(memory, kept_texts.back());
}

// A null context means the start of a stream, where the header itself is in the text; later reads
// pass the context taken from that header. As with documents, the named string has to outlive the
// tree.
XMLParse parse_stream(Buffer memory, const std::string& xml, const XMLNamespaceContext* context)
{
    return parse_xml(memory, view(xml), XMLParseOptions{XML_MODE_STREAM, context});
}

// Keeps a temporary text alive in the same way as the document overload for temporaries.
XMLParse parse_stream(Buffer memory, std::string&& xml, const XMLNamespaceContext* context)
{
    kept_texts.push_back(std::move(xml));
    return parse_stream(memory, kept_texts.back(), context);
}

// A tree as XML means it, one line: {namespace}local, attributes with their resolved values (the
// namespace declarations left out), text nodes quoted.
std::string expanded_name(String ns, String local)
{
    // A name in no namespace comes out bare, so "a" and "{urn:a}a" are told apart in the expected
    // trees. Prefixes are left out, since two prefixes bound to one namespace mean the same.
    return ns.size ? "{" + str(ns) + "}" + str(local) : str(local);
}

// Goes along siblings in a loop and into children by recursion, so its stack use grows with the
// depth of the tree: keep it away from the deep nesting test. For example <a>x<b/></a> gives
// <a>"x"<b></></>, the same as with <b></b>.
std::string describe(XMLElement* node)
{
    std::string out;
    for (; node; node = node->next) {
        // Text is neither escaped nor trimmed, so white space and resolved references show exactly
        // as the parser left them.
        if (is_xml_text(node)) {
            out += "\"" + str(node->resolved_text) + "\"";
            continue;
        }
        out += "<" + expanded_name(node->namespace_uri, node->local_name);
        for (XMLAttribute* a = node->attributes; a; a = a->next) {
            if (str(a->namespace_uri) == XML_XMLNS_NAMESPACE) continue;
            out += " " + expanded_name(a->namespace_uri, a->local_name) + "=" + str(a->resolved_value);
        }
        out += ">" + describe(node->child) + "</>";
    }
    return out;
}

// Everything the console shows for one legacy parse without out-parameters and a print of its result.
std::string parse_and_print(Buffer memory, const std::string& xml)
{
    console_text.clear();
    // With both out-parameters null the parser has nowhere to hand open or unopened elements, so
    // it warns about them on the console. A failed or empty parse gives a null root, which prints
    // as "(null)".
    XMLElement* root = parse_xml_tree(memory, view(xml), nullptr, nullptr);
    print_xml_tree(root, 0);
    return console_text;
}

// Reads in binary so that line ends arrive as recorded, which matters to tests that cut at every
// byte. A file that cannot be opened gives an empty string and no error.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// The name labels failures, and one test picks the stream header by it.
struct Fixture {
    std::string name;
    std::string text;
};

// Gives an empty list when the folder cannot be opened, and a loop over no fixtures passes, so a
// test that depends on them has to check the count or what it found.
std::vector<Fixture> read_fixtures(const std::string& folder)
{
    // TESSEL_TEST_DATA has to be set to the data folder before these tests run.
    std::string dir = std::string(getenv("TESSEL_TEST_DATA")) + "/" + folder;
    std::vector<Fixture> fixtures;
    DIR* d = opendir(dir.c_str());
    if (!d) return fixtures;
    while (dirent* entry = readdir(d)) {
        std::string name = entry->d_name;
        // Asking for more than four characters leaves out ".", ".." and a file called just ".xml",
        // and keeps the position given to compare within the name.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".xml") == 0) {
            fixtures.push_back({name, read_file(dir + "/" + name)});
        }
    }
    closedir(d);
    // readdir promises no order. Sorting by name makes the long stream that is joined from these
    // fixtures the same on every machine, so a reported offset can be found again.
    std::sort(fixtures.begin(), fixtures.end(),
              [](const Fixture& a, const Fixture& b) { return a.name < b.name; });
    return fixtures;
}

// The header a server sends, parsed once; its context is what later reads of the stream are parsed
// under, as the session does.
struct StreamStart {
    // Has its own copy of the bindings, so it stays usable after the header's text and parse
    // memory are gone.
    XMLNamespaceContext context = {};
    // Stays false until a header has been parsed and recorded, so a test that never finds its
    // header fails on this flag.
    bool ok = false;
};

StreamStart open_stream(Buffer memory, const std::string& header)
{
    StreamStart start;
    XMLParse parse = parse_stream(memory, header, nullptr);
    // The root is checked before it is passed on, as a parse can succeed with no element at all.
    // Recording can fail too, when the declarations do not fit.
    start.ok = parse.fault == XML_FAULT_NONE && parse.root && set_xml_namespace_context(&start.context, parse.root);
    return start;
}

// ---- The restricted profile: verdicts, kinds, offsets -------------------------------------------

const char* fault_name(XMLFault fault)
{
    // There is no default, so a compiler that warns about unhandled enumerators points here when a
    // kind of fault is added. The return after the switch covers values outside the enum.
    switch (fault) {
    case XML_FAULT_NONE: return "accept";
    case XML_FAULT_NOT_WELL_FORMED: return "not-wf";
    case XML_FAULT_RESTRICTED: return "restricted";
    case XML_FAULT_UNSUPPORTED_ENCODING: return "encoding";
    case XML_FAULT_NO_MEMORY: return "memory";
    }
    return "?";
}

TEST_F(XmlTest, DocumentVerdictsWithTheFaultAndItsOffset)
{
    // Cases that must keep NUL bytes are built with an explicit length, because converting a
    // literal to std::string stops at its first NUL.
    struct Case {
        std::string xml;
        // One of the words fault_name returns. Text that breaks XML itself is "not-wf"; text that
        // XML allows but this profile forbids, such as a comment, is "restricted".
        const char* verdict;
        // Counted in bytes from 0. In "<a>x & y</a>" the tag takes bytes 0 to 2, 'x' is 3 and the
        // space 4, so the '&' is at 5. Accepted cases write 0, which is not compared.
        u64 offset;            // of the fault
        // Accepted cases leave this empty; for them the check is that the console stayed silent.
        const char* message;   // a part of the console line
    } cases[] = {
        // White space wherever XML allows it: before the root, after the declaration, in tags.
        {"\n<a/>", "accept", 0, ""},
        {"<?xml version='1.0'?>\r\n\t <a/>\n\n", "accept", 0, ""},
        {"<a\nb='1'\r\nc\t=\t'2'\n/>", "accept", 0, ""},
        {"<a></a\n>", "accept", 0, ""},
        {"<?xml version = \"1.0\" encoding='UTF-8' standalone='yes' ?><a/>", "accept", 0, ""},
        {"\xEF\xBB\xBF<a/>", "accept", 0, ""},  // a byte order mark before the document
        // Name characters beyond letters and digits.
        {"<_a.b-c\xC3\xA9\xE4\xB8\xAD\xF0\x90\x80\x80 x\xCC\x80='1'/>", "accept", 0, ""},
        {"<a>&#x10FFFF;&#9;&#xD7FF;&#57344;</a>", "accept", 0, ""},
        {"<a><![CDATA[<not a tag> & ]]]]><![CDATA[>]]></a>", "accept", 0, ""},
        {"<a>\x7F\xC2\x80\xEF\xBF\xBD</a>", "accept", 0, ""},
        // References.
        {"<a>&amp</a>", "not-wf", 3, "an entity reference without its ';'"},
        {"<a>x & y</a>", "not-wf", 5, "an '&' that begins no reference"},
        {"<a b='&'/>", "not-wf", 6, "an '&' that begins no reference"},
        {"<a>&nbsp;</a>", "not-wf", 3, "a reference to an undefined entity"},
        {"<a>&#A;</a>", "not-wf", 3, "a malformed character reference"},
        {"<a>&#x;</a>", "not-wf", 3, "a malformed character reference"},
        {"<a>&#5;</a>", "not-wf", 3, "a character reference to a character XML does not allow"},
        {"<a>&#xD800;</a>", "not-wf", 3, "a character reference to a character XML does not allow"},
        {"<a>&#xFFFE;</a>", "not-wf", 3, "a character reference to a character XML does not allow"},
        {"<a>&#x110000;</a>", "not-wf", 3, "a character reference to a character XML does not allow"},
        {"<a>&#99999999999999999999;</a>", "not-wf", 3, "a character reference to a character XML does not allow"},
        // Content outside the root.
        {"<a/><b/>", "not-wf", 4, "a second root element"},
        {"<a/>x", "not-wf", 4, "content after the root element"},
        {"x<a/>", "not-wf", 0, "character data outside the root element"},
        {"<a/>&amp;", "not-wf", 4, "content after the root element"},
        {"", "not-wf", 0, "no root element"},
        {"<a><b></b>", "not-wf", 10, "the root element is not closed"},
        {"</a>", "not-wf", 0, "an end tag with no element open"},
        {"<![CDATA[x]]><a/>", "not-wf", 0, "a CDATA section outside the root element"},
        // Illegal raw characters.
        {"<a>\x0C</a>", "not-wf", 3, "a control character"},
        {"<a>\x1B</a>", "not-wf", 3, "a control character"},
        {std::string("<a>\0</a>", 8), "not-wf", 3, "a control character"},
        {"<a>\xEF\xBF\xBF</a>", "not-wf", 3, "U+FFFE or U+FFFF"},
        {"<a b='\x01'/>", "not-wf", 6, "a control character"},
        {"\x0C<a/>", "not-wf", 0, "character data outside the root element"},
        // Character data with "]]>".
        {"<a>]]></a>", "not-wf", 3, "a ']]>' in character data"},
        {"<a>x]]]>y</a>", "not-wf", 5, "a ']]>' in character data"},
        // Invalid UTF-8, in text, in a value and in a name.
        {"<a>\xED\xA0\x80</a>", "not-wf", 3, "an encoded surrogate"},
        {"<a>\xF4\x90\x80\x80</a>", "not-wf", 3, "a code point past U+10FFFF"},
        {"<a>\xC0\xAF</a>", "not-wf", 3, "an overlong sequence"},
        {"<a>\xE0\x80\xAF</a>", "not-wf", 3, "an overlong sequence"},
        {"<a>\xF0\x80\x80\xAF</a>", "not-wf", 3, "an overlong sequence"},
        {"<a>\xE4\xB8</a>", "not-wf", 3, "a sequence cut short"},
        {"<a>\x80</a>", "not-wf", 3, "a continuation byte without a lead byte"},
        {"<a>\xFF</a>", "not-wf", 3, "a byte UTF-8 never uses"},
        {"<a b='\xC3'/>", "not-wf", 6, "a sequence cut short"},
        {"<a\xC3\xA9\xC3/>", "not-wf", 4, "a sequence cut short"},
        // Tags.
        {"< a/>", "not-wf", 1, "a '<' that begins no tag"},
        {"<a></ a>", "not-wf", 5, "a '</' not followed by a name"},
        {"<1a/>", "not-wf", 1, "a '<' that begins no tag"},
        {"<a b='1' b='2'/>", "not-wf", 9, "the attribute 'b' repeats 'b'"},
        {"<a b='<'/>", "not-wf", 6, "a '<' in an attribute value"},
        {"<a b=\"x<y\"/>", "not-wf", 7, "a '<' in an attribute value"},
        {"<a b='1'c='2'/>", "not-wf", 8, "attributes without white space between them"},
        {"<a b=1/>", "not-wf", 5, "an attribute value not in quotes"},
        {"<a b/>", "not-wf", 4, "an attribute name without '='"},
        {"<a/ >", "not-wf", 2, "a '/' in a tag not followed by '>'"},
        {"<a></b>", "not-wf", 3, "the end tag </b> does not match the start tag <a>"},
        {"<a></aa>", "not-wf", 3, "the end tag </aa> does not match the start tag <a>"},
        {"<a></a b>", "not-wf", 7, "an end tag with more than its name"},
        {"<a b='x", "not-wf", 7, "the text ends inside an attribute value"},
        {"<a", "not-wf", 2, "the text ends inside markup"},
        {"<a><![CDATA[x</a>", "not-wf", 3, "a CDATA section without its end"},
        // The XML declaration.
        {" <?xml version='1.0'?><a/>", "not-wf", 1, "an XML declaration that is not at the start"},
        {"<?xml?><a/>", "not-wf", 5, "a malformed XML declaration"},
        {"<?xml encoding='UTF-8'?><a/>", "not-wf", 6, "a malformed XML declaration"},
        {"<?xml version='2.0'?><a/>", "not-wf", 15, "an XML version other than 1.x"},
        {"<?xml version='1.0' standalone='maybe'?><a/>", "not-wf", 32, "a standalone declaration other than yes or no"},
        {"<?xml version='1.0' encoding='utf:8'?><a/>", "not-wf", 30, "a malformed encoding name"},
        // What RFC 6120 §11 forbids, told apart from what XML forbids.
        {"<!DOCTYPE a><a/>", "restricted", 0, "a document type declaration"},
        {"<a><!-- note --></a>", "restricted", 3, "a comment"},
        {"<!-- note --><a/>", "restricted", 0, "a comment"},
        {"<a><?php x?></a>", "restricted", 3, "a processing instruction"},
        {"<?xml-stylesheet href='x'?><a/>", "restricted", 0, "a processing instruction"},
        {"<?xml version='1.0' encoding='ISO-8859-1'?><a/>", "encoding", 30, "an encoding other than UTF-8"},
        {"\xFF\xFE<\0a\0/\0>\0", "encoding", 0, "a UTF-16 byte order mark"},
        {std::string("<\0a\0/\0>\0", 8), "encoding", 0, "a text in UTF-16 or UTF-32"},
        {std::string("\0<\0a\0/\0>", 8), "encoding", 0, "a text in UTF-16 or UTF-32"},
    };
    for (const Case& c : cases) {
        // Cleared per case, so the count of one line below covers this parse alone.
        console_text.clear();
        XMLParse parse = parse_document(scratch(), c.xml);
        std::string label = "input: " + c.xml;
        EXPECT_STREQ(fault_name(parse.fault), c.verdict) << label;
        if (parse.fault == XML_FAULT_NONE) {
            EXPECT_EQ(console_text, "") << label;
            ASSERT_NE(parse.root, nullptr) << label;
            EXPECT_EQ(parse.nodes == nullptr, false) << label;
            // The checks below are about faults and do not apply to an accepted text.
            continue;
        }
        // A fault gives no partial tree: callers may not expect the elements read before it.
        EXPECT_EQ(parse.nodes, nullptr) << label;
        EXPECT_EQ(parse.fault_offset, c.offset) << label;
        ASSERT_NE(parse.fault_message, nullptr) << label;
        // One console line naming the fault and its offset.
        EXPECT_EQ(std::count(console_text.begin(), console_text.end(), '\n'), 1) << label << console_text;
        // The words around the number matter: searching for "4" alone would also accept byte 14 or
        // 40.
        EXPECT_NE(console_text.find(" at byte " + std::to_string(c.offset) + ": "), std::string::npos) << label << console_text;
        // Searches the console line rather than fault_message, as the line can name what it found.
        // For a repeated attribute the line says "the attribute 'b' repeats 'b'", while
        // fault_message is the fixed "a repeated attribute".
        EXPECT_NE(console_text.find(c.message), std::string::npos) << label << console_text;
    }
}

TEST_F(XmlTest, ConsoleLinesNameTheKind)
{
    struct Case {
        std::string xml;
        // Compared whole, with the kind that opens it, the full stop and the newline. For a
        // namespace fault the byte is that of the name, so in "<p:a/>" it is 1, just after the
        // '<'.
        std::string line;
    } cases[] = {
        {"<a>&#5;</a>", "Warning: Not well-formed XML at byte 3: a character reference to a character XML does not allow.\n"},
        {"<a><!-- x --></a>", "Warning: Restricted XML at byte 3: a comment.\n"},
        {"<?xml version='1.0' encoding='latin1'?><a/>", "Warning: Unsupported XML encoding at byte 30: an encoding other than UTF-8.\n"},
        {"<p:a/>", "Warning: Not well-formed XML at byte 1: the prefix 'p' of 'p:a' is not bound to a namespace.\n"},
    };
    for (const Case& c : cases) {
        console_text.clear();
        // The result is dropped: this test is about the console, and the next round reuses the
        // memory.
        parse_document(scratch(), c.xml);
        EXPECT_EQ(console_text, c.line);
    }
}

// The console copies its lines to standard output: they are all that is written there.
TEST_F(XmlTest, NothingButConsoleLinesOnStandardOutput)
{
    // Sends out whatever is still waiting from earlier, which would otherwise land in the capture
    // and break the comparison.
    console_flush();
    testing::internal::CaptureStdout();
    parse_xml_tree(scratch(), STRING_LITERAL("<a>\x01<"), nullptr, nullptr);
    parse_xml_tree(scratch(), STRING_LITERAL("<a b='1'/><c>\x7Fok</c>"), nullptr, nullptr);
    // Without this, lines still held by the console would be missing from the captured text.
    console_flush();
    std::string out = testing::internal::GetCapturedStdout();
    // console_text got the same lines through the sink and has been empty since SetUp, so one
    // extra byte on standard output makes the two differ.
    EXPECT_EQ(out, console_text);
    EXPECT_EQ(out.find("XML_TOKEN"), std::string::npos);
}

// ---- Character data, byte for byte --------------------------------------------------------------

TEST_F(XmlTest, TextAndValuesAsXmlMeansThem)
{
    // Line ends are made one here: CR LF and a lone CR both become LF, so "a\r\nb\rc\n\rd" reads
    // as a, b, c, an empty line, d. A CR written as &#13; stays a CR. In an attribute value a raw
    // tab or line end becomes a space, CR LF a single one, while &#9; and &#10; keep their
    // characters.
    struct Case {
        std::string xml;
        // In the form describe gives. Text and CDATA sections next to each other form one text
        // node, and an empty CDATA section still makes a node with empty text.
        std::string tree;
    } cases[] = {
        // Leading and trailing spaces of a title, a revision or a message are its own.
        {"<t>   The price</t>", "<t>\"   The price\"</>"},
        {"<t>  \n  two lines  \n</t>", "<t>\"  \n  two lines  \n\"</>"},
        {"<a>   <b/>   </a>", "<a>\"   \"<b></>\"   \"</>"},
        {"<a>x &amp; y &lt;&gt;&apos;&quot; &#65;&#x42;&#x20AC;&#128512;</a>", "<a>\"x & y <>'\" AB\xE2\x82\xAC\xF0\x9F\x98\x80\"</>"},
        {"<a>a\r\nb\rc\n\rd</a>", "<a>\"a\nb\nc\n\nd\"</>"},
        {"<a>&#13;&#10;\r\n</a>", "<a>\"\r\n\n\"</>"},
        {"<a> <![CDATA[ <b>&amp;\r\n ]]> </a>", "<a>\"  <b>&amp;\n  \"</>"},
        {"<a><![CDATA[]]></a>", "<a>\"\"</>"},
        {"<a v=' a\tb\nc\r\nd\re  '/>", "<a v= a b c d e  ></>"},
        {"<a v='&#9;&#10;&#13;&lt;\"'/>", "<a v=\t\n\r<\"></>"},
        {"<a v=\"it's\" w=''/>", "<a v=it's w=></>"},
    };
    for (const Case& c : cases) {
        XMLParse parse = parse_document(scratch(), c.xml);
        ASSERT_EQ(parse.fault, XML_FAULT_NONE) << c.xml;
        EXPECT_EQ(describe(parse.nodes), c.tree) << c.xml;
    }
    // The bytes as received stay beside the resolved ones, for printing and for the former callers.
    std::string xml = "<m v='a&amp;b'>  x &lt; y<![CDATA[!]]></m>";
    XMLParse parse = parse_document(scratch(), xml);
    ASSERT_NE(parse.root, nullptr);
    // The raw run covers the CDATA section with its markers, since text and section became one
    // node.
    EXPECT_EQ(str(parse.root->child->text), "  x &lt; y<![CDATA[!]]>");
    EXPECT_EQ(str(parse.root->child->resolved_text), "  x < y!");
    // The lookup by written name gives the value as received, the one by namespace gives it
    // resolved. Moving a caller from one to the other changes what it sees: here "a&amp;b" turns
    // into "a&b".
    EXPECT_EQ(str(get_xml_attribute(parse.root, "v")), "a&amp;b");
    EXPECT_EQ(str(get_xml_attribute_ns(parse.root, "", "v")), "a&b");
    EXPECT_EQ(str(get_xml_text(parse.root)), "  x < y!");
    // Nothing to resolve: the text is the received bytes themselves, not a copy.
    std::string plain = "<m>  plain text</m>";
    parse = parse_document(scratch(), plain);
    // Comparing two char pointers compares addresses: the text starts 3 bytes into plain, after
    // "<m>". It follows that plain must live as long as the tree.
    EXPECT_EQ(parse.root->child->resolved_text.data, plain.data() + 3);
}

// ---- Namespaces ---------------------------------------------------------------------------------

TEST_F(XmlTest, NamespacesResolvedWhileBuilding)
{
    // Bindings follow the nesting: a declaration holds for its own element and what is inside, and
    // the outer one is back after the end tag. That is why <iq/> after </q> is in jabber:client
    // again, and why p is unbound beside the element that declared it.
    struct Case {
        std::string xml;
        std::string tree;  // or the fault's message
    } cases[] = {
        // Prefixes other than "stream", and the default namespace redeclared on a child.
        {"<s:stream xmlns:s='urn:x:streams' xmlns='jabber:client'><s:features/><message/>"
         "<q xmlns='urn:other'><item/></q><iq/></s:stream>",
         "<{urn:x:streams}stream><{urn:x:streams}features></><{jabber:client}message></>"
         "<{urn:other}q><{urn:other}item></></><{jabber:client}iq></></>"},
        {"<a xmlns='urn:a'><b xmlns=''><c/></b><d/></a>", "<{urn:a}a><b><c></></><{urn:a}d></></>"},
        {"<p:a xmlns:p='urn:1'><p:b xmlns:p='urn:2'/><p:c/></p:a>", "<{urn:1}a><{urn:2}b></><{urn:1}c></></>"},
        {"<a xmlns:p='urn:p' xmlns='urn:d' p:x='1' y='2'/>", "<{urn:d}a {urn:p}x=1 y=2></>"},
        {"<a xml:lang='en' xmlns:xml='http://www.w3.org/XML/1998/namespace'/>",
         "<a {http://www.w3.org/XML/1998/namespace}lang=en></>"},
        {"<a xmlns:p='urn:a&amp;b'><p:b/></a>", "<a><{urn:a&b}b></></>"},
        // An unbound prefix, on an element, an attribute or an end tag out of scope.
        {"<p:a/>", "an unbound prefix"},
        {"<a p:x='1'/>", "an unbound prefix"},
        {"<a><p:b xmlns:p='urn:p'/><p:c/></a>", "an unbound prefix"},
        // Attributes repeated once their prefixes are expanded.
        {"<a xmlns:p='urn:x' xmlns:q='urn:x' p:n='1' q:n='2'/>", "a repeated attribute"},
        {"<a xmlns:p='urn:x' p:n='1' n='2'/>", "<a {urn:x}n=1 n=2></>"},
        {"<a xmlns:p='urn:x' xmlns:q='urn:y' p:n='1' q:n='2'/>", "<a {urn:x}n=1 {urn:y}n=2></>"},
        {"<a xmlns:p='urn:x' xmlns:p='urn:y'/>", "a repeated attribute"},
        // What Namespaces in XML reserves.
        {"<a xmlns:p=''/>", "a prefix declared with an empty namespace name"},
        {"<a xmlns:xml='urn:other'/>", "the prefix xml bound to a namespace not its own"},
        {"<a xmlns:x='http://www.w3.org/XML/1998/namespace'/>", "the XML namespace bound to a prefix other than xml"},
        {"<a xmlns='http://www.w3.org/XML/1998/namespace'/>", "the XML namespace declared as the default namespace"},
        {"<a xmlns:xmlns='urn:x'/>", "a declaration of the prefix xmlns"},
        {"<a xmlns:x='http://www.w3.org/2000/xmlns/'/>", "a declaration of the xmlns namespace"},
        {"<xmlns:a/>", "an element name with the prefix xmlns"},
        {"<a:b:c xmlns:a='urn:a'/>", "a name with more than one colon"},
        {"<:a/>", "a name that begins with a colon"},
        {"<a: xmlns:a='urn:a'/>", "a name whose part after its colon is not a name"},
        {"<a xmlns:='urn:a'/>", "a name whose part after its colon is not a name"},
    };
    // Which form a case expects follows from the outcome. A case that is wrongly accepted fails as
    // well, since no described tree equals a fault message, and the same holds the other way
    // round.
    for (const Case& c : cases) {
        console_text.clear();
        XMLParse parse = parse_document(scratch(), c.xml);
        if (parse.fault == XML_FAULT_NONE) {
            EXPECT_EQ(describe(parse.nodes), c.tree) << c.xml;
        } else {
            // Namespace faults share the kind of ordinary XML faults, so callers cannot tell them
            // apart by the kind.
            EXPECT_EQ(parse.fault, XML_FAULT_NOT_WELL_FORMED) << c.xml;
            // This is the fixed message without the names of the prefix or attribute; the console
            // text is added to the failure to show those.
            EXPECT_STREQ(parse.fault_message, c.tree.c_str()) << c.xml << "\n" << console_text;
        }
    }
}

TEST_F(XmlTest, ManyPrefixesAndAttributesStayLinear)
{
    // Past a few, prefixes are found through a table and duplicates through another: the same
    // answers, the unbound prefix and the repeated attribute among thousands still found.
    std::string declarations, uses;
    // Element i uses prefix p<i> for its name and p<i % 7> for its attribute, so lookups reach
    // both the far end of the declarations and a few at the start again and again.
    for (int i = 0; i < 3000; i++) {
        declarations += " xmlns:p" + std::to_string(i) + "='urn:" + std::to_string(i) + "'";
        uses += "<p" + std::to_string(i) + ":e p" + std::to_string(i % 7) + ":a='" + std::to_string(i) + "'/>";
    }
    std::string xml = "<r" + declarations + ">" + uses + "</r>";
    std::vector<char> big(16 << 20);
    // Hides the fixture's member of the same name: the parses below use this 16 MiB block, and one
    // tree replaces the last.
    Buffer memory = {big.data(), big.size()};
    XMLParse parse = parse_document(memory, xml);
    ASSERT_EQ(parse.fault, XML_FAULT_NONE) << console_text;
    XMLElement* last = parse.root->child;
    while (last->next) last = last->next;
    EXPECT_EQ(str(last->namespace_uri), "urn:2999");
    // The last element has i = 2999, and 2999 % 7 is 3, as 428 times 7 is 2996. Its attribute is
    // therefore p3:a, in "urn:3", with the value 2999.
    EXPECT_EQ(str(get_xml_attribute_ns(last, "urn:3", "a")), "2999");
    EXPECT_NE(get_xml_child(parse.root, "urn:1234", "e"), nullptr);

    // The declarations run from p0 to p2999, so p3000 is the first prefix that is not bound. It
    // comes after all the good uses, so the parser has to get through those first.
    std::string unbound = "<r" + declarations + ">" + uses + "<p3000:e/></r>";
    EXPECT_STREQ(parse_document(memory, unbound).fault_message, "an unbound prefix");

    std::string attributes;
    for (int i = 0; i < 2000; i++) attributes += " a" + std::to_string(i) + "='" + std::to_string(i) + "'";
    std::string many = "<r" + attributes + "/>";  // the tree points into it
    parse = parse_document(memory, many);
    ASSERT_EQ(parse.fault, XML_FAULT_NONE);
    EXPECT_EQ(str(get_xml_attribute_ns(parse.root, nullptr, "a1999")), "1999");
    // p:a7 does not clash with the plain a7, because an attribute without a prefix is in no
    // namespace. q:a7 clashes with p:a7, as both prefixes stand for urn:p. The declaration of q
    // comes before its use here, though the order within a tag does not matter.
    parse = parse_document(memory, "<r" + attributes + " xmlns:p='urn:p' p:a7='x' xmlns:q='urn:p' q:a7='y'/>");
    EXPECT_STREQ(parse.fault_message, "a repeated attribute");
    // Here the same written name comes back, so no namespace is needed to find the repeat.
    parse = parse_document(memory, "<r" + attributes + " a1000='again'/>");
    EXPECT_STREQ(parse.fault_message, "a repeated attribute");
}

// ---- Stream mode and its context ----------------------------------------------------------------

TEST_F(XmlTest, StanzasOfLaterReadsInheritTheStreamsDeclarations)
{
    // A server may bind the streams namespace to any prefix and declare others.
    StreamStart start = open_stream(scratch(), "<?xml version='1.0'?><x:stream xmlns='jabber:client' "
                                               "xmlns:x='http://etherx.jabber.org/streams' xmlns:db='jabber:server:dialback' "
                                               "xml:lang='en' version='1.0'>");
    ASSERT_TRUE(start.ok) << console_text;
    EXPECT_EQ(str(get_xml_namespace_context_uri(&start.context, STRING_LITERAL("x"))), STREAMS);
    // An empty prefix asks for the default namespace.
    EXPECT_EQ(str(get_xml_namespace_context_uri(&start.context, String{nullptr, 0})), CLIENT);
    // A prefix that is not bound gives null data, so it can be told from an empty namespace name.
    EXPECT_EQ(get_xml_namespace_context_uri(&start.context, STRING_LITERAL("stream")).data, nullptr);

    // Held by value, as the session holds it; the header's memory is reused by then.
    XMLNamespaceContext held = start.context;
    // Wipes the header's tree. The header's text was a temporary of the open_stream call and is
    // gone as well, so the names found below can come from nowhere but the context.
    std::fill(memory.begin(), memory.end(), 0);
    std::string read = "<x:features><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/></x:features>\n"
                       "<message from='b@x'><body>  hi</body><db:result/></message> <x:error/>";
    XMLParse parse = parse_stream(scratch(), read, &held);
    ASSERT_EQ(parse.fault, XML_FAULT_NONE) << console_text;
    EXPECT_EQ(describe(parse.nodes),
              "<{http://etherx.jabber.org/streams}features><{urn:ietf:params:xml:ns:xmpp-bind}bind></></>"
              "<{jabber:client}message from=b@x><{jabber:client}body>\"  hi\"</>"
              "<{jabber:server:dialback}result></></><{http://etherx.jabber.org/streams}error></>");
    EXPECT_TRUE(is_xml_element(parse.nodes, STREAMS, "features"));
    // Elements read under a context are stanzas at the top level, and none of them is the root.
    // All were closed, so there is no open element either.
    EXPECT_EQ(parse.root, nullptr);
    EXPECT_EQ(parse.unclosed, nullptr);

    // "stream:" means nothing on this stream; the end tag must repeat the root's name.
    EXPECT_STREQ(parse_stream(scratch(), "<stream:error/>", &held).fault_message, "an unbound prefix");
    // The stream's start tag came in an earlier read, so its end tag closes nothing in this one.
    // It is handed out through unopened, with the namespace its prefix has in the context.
    parse = parse_stream(scratch(), "</x:stream>", &held);
    ASSERT_EQ(parse.fault, XML_FAULT_NONE);
    ASSERT_NE(parse.unopened, nullptr);
    EXPECT_TRUE(is_xml_element(parse.unopened, STREAMS, "stream"));
    // The fault is the mismatch and not the unbound prefix: an end tag is compared with the name
    // of the root as written, so another spelling cannot end the stream.
    EXPECT_STREQ(parse_stream(scratch(), "</stream:stream>", &held).fault_message,
                 "an end tag that does not match its start tag");
    EXPECT_STREQ(parse_stream(scratch(), "</x:stream><message/>", &held).fault_message,
                 "content after the stream's end tag");
    // White space may still follow the end of the stream; an element, as above, may not.
    EXPECT_EQ(parse_stream(scratch(), "</x:stream>\n ", &held).fault, XML_FAULT_NONE);
}

TEST_F(XmlTest, StreamModeRules)
{
    StreamStart start = open_stream(scratch(), "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>");
    ASSERT_TRUE(start.ok);
    const XMLNamespaceContext* context = &start.context;
    struct Case {
        std::string xml;
        // False stands for the first read of a stream, when no root has been recorded yet.
        bool with_context;
        const char* verdict;
        std::string tree;  // or the fault's message
    } cases[] = {
        // Many stanzas in one read, with white space between them dropped.
        {"<a/>\n<b/>  <c>x</c>", true, "accept", "<{jabber:client}a></><{jabber:client}b></><{jabber:client}c>\"x\"</>"},
        {"", true, "accept", ""},
        {" \r\n\t", true, "accept", ""},
        // Each stanza is still a document's element.
        {"<a><b></a>", true, "not-wf", "an end tag that does not match its start tag"},
        {"<a>&bad;</a>", true, "not-wf", "a reference to an undefined entity (only lt, gt, amp, apos and quot are defined)"},
        {"<a><!--x--></a>", true, "restricted", "a comment"},
        {"<?xml version='1.0'?><a/>", true, "not-wf", "an XML declaration that is not at the start"},
        {"<?pi?>", true, "restricted", "a processing instruction"},
        {"<!DOCTYPE x>", true, "restricted", "a document type declaration"},
        // The start of a stream: the declaration, then the root left open.
        {"<?xml version='1.0'?><s xmlns='urn:s'><f/>", false, "accept", "<?xml version='1.0'?><{urn:s}s><{urn:s}f></></>"},
        // Without a context, nothing is open to end.
        {"</stream:stream>", false, "not-wf", "an end tag with no element open"},
        // U+FEFF is a character in a stream, not a byte order mark.
        {"\xEF\xBB\xBF<?xml version='1.0'?><s>", false, "not-wf", "an XML declaration that is not at the start"},
    };
    for (const Case& c : cases) {
        console_text.clear();
        XMLParse parse = parse_stream(scratch(), c.xml, c.with_context ? context : nullptr);
        EXPECT_STREQ(fault_name(parse.fault), c.verdict) << c.xml << "\n" << console_text;
        // Works as a test for a fault only while XML_FAULT_NONE is 0.
        if (parse.fault) {
            EXPECT_STREQ(parse.fault_message, c.tree.c_str()) << c.xml;
        } else if (!c.tree.empty() && c.tree[0] == '<' && c.tree[1] == '?') {
            ASSERT_NE(parse.nodes, nullptr);
            // Despite its name, the flag marks the XML declaration here; a document type
            // declaration is refused as restricted.
            EXPECT_TRUE(parse.nodes->is_doctype);
            // describe would render the declaration like an element, so its text is put in by hand
            // and the rest is described from the next node on.
            EXPECT_EQ("<?xml version='1.0'?>" + describe(parse.nodes->next), c.tree) << c.xml;
            EXPECT_EQ(parse.root, parse.nodes->next);
            // The root of a stream's first read is both the root and the innermost open element,
            // as its child has been closed.
            EXPECT_EQ(parse.unclosed, parse.root);
        } else {
            EXPECT_EQ(describe(parse.nodes), c.tree) << c.xml;
        }
    }
}

TEST_F(XmlTest, ContextRecordsWhatFitsAndSaysWhenNot)
{
    // These sixteen, with the default namespace added further down, make seventeen declarations.
    std::string declarations;
    for (int i = 0; i < 16; i++) declarations += " xmlns:p" + std::to_string(i) + "='urn:" + std::to_string(i) + "'";
    // The root's own declaration hides its parent's; xml is predeclared and not recorded.
    XMLParse parse = parse_stream(scratch(), "<o xmlns:a='urn:outer' xmlns='urn:d'><r xmlns:a='urn:inner' xml:lang='en'>", nullptr);
    ASSERT_NE(parse.unclosed, nullptr);
    XMLNamespaceContext context = {};
    // Given the inner open element <r>, not the root <o>. The context takes what is in scope
    // there: a is "urn:inner", which hides "urn:outer", and the default "urn:d" comes from <o>.
    // That makes the two bindings counted below.
    ASSERT_TRUE(set_xml_namespace_context(&context, parse.unclosed));
    EXPECT_EQ(context.binding_count, 2u);
    EXPECT_EQ(str(get_xml_namespace_context_uri(&context, STRING_LITERAL("a"))), "urn:inner");
    EXPECT_EQ(str(get_xml_namespace_context_uri(&context, String{nullptr, 0})), "urn:d");
    // </r> is accepted because the context also recorded the name of the element it was made from,
    // and that was r.
    XMLParse later = parse_stream(scratch(), "<a:x/></r>", &context);
    EXPECT_EQ(later.fault, XML_FAULT_NONE);
    EXPECT_EQ(str(later.nodes->namespace_uri), "urn:inner");

    parse = parse_stream(scratch(), "<r xmlns='urn:d'" + declarations + ">", nullptr);
    console_text.clear();
    // Starts as a copy of a good context, so the check after the refusal can show that a failed
    // call leaves the old bindings in place.
    XMLNamespaceContext too_many = context;
    EXPECT_FALSE(set_xml_namespace_context(&too_many, parse.root));
    EXPECT_EQ(console_text, "Warning: The stream's namespace declarations do not fit the namespace context.\n");
    EXPECT_EQ(too_many.binding_count, context.binding_count);  // unchanged
    // A single declaration can be refused for its length alone: this name is as long as the whole
    // storage.
    std::string long_uri(XML_NAMESPACE_CONTEXT_STORAGE, 'u');
    parse = parse_stream(scratch(), "<r xmlns='" + long_uri + "'>", nullptr);
    EXPECT_FALSE(set_xml_namespace_context(&too_many, parse.root));
}

// ---- The former entry point ---------------------------------------------------------------------

TEST_F(XmlTest, FormerEntryPointTreesAndWarnings)
{
    // This entry point is more lenient than document mode: several elements may stand at the top,
    // text may follow them and elements may be left open or closed without a start. White space
    // between top-level elements is dropped, but inside an element it is kept and printed as a
    // text line.
    struct Case {
        std::string xml;
        // Text is printed as received, after the indentation. <body>  hi  </body> gives four
        // spaces before "hi", two of them indentation and two its own. Values are put in single
        // quotes without escaping, so the print is for reading and cannot always be parsed again.
        std::string console;
    } cases[] = {
        // The server's stream header, in one read with its features.
        {"<?xml version='1.0'?><stream:stream xmlns='jabber:client' version='1.0'><stream:features>"
         "<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'><required/></starttls></stream:features>",
         "Warning: Unclosed XML elements: </stream:stream>\n"
         "<?xml version='1.0'?>\n"
         "<stream:stream xmlns='jabber:client' version='1.0'>\n"
         "  <stream:features>\n"
         "    <starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'>\n"
         "      <required/>\n"
         "    </starttls>\n"
         "  </stream:features>\n"
         "</stream:stream>\n"},
        {"</stream:stream>",
         "Warning: Close XML elements which have never opened: </stream:stream>\n(null)\n"},
        {"</b></a>", "Warning: Close XML elements which have never opened: </b></a>\n(null)\n"},
        {"<message><body>hi</body></message>", "<message>\n  <body>\n    hi\n  </body>\n</message>\n"},
        {"<body>  hi  </body>", "<body>\n    hi  \n</body>\n"},
        {"<a>   <b/>   </a>", "<a>\n     \n  <b/>\n     \n</a>\n"},
        {"<a><b/>\n<c></c></a>", "<a>\n  <b/>\n  \n\n  <c></c>\n</a>\n"},
        {"<a\nt='&lt;&amp;'\n>&quot;&apos;&gt;</a>", "<a t='&lt;&amp;'>\n  &quot;&apos;&gt;\n</a>\n"},
        {"<a b=\"it's\" c=''/>", "<a b='it's' c=''/>\n"},
        {"<x-clause procedure='p:1' clause='c:2'></x-clause>",
         "<x-clause procedure='p:1' clause='c:2'></x-clause>\n"},
        {"<x_y.z/>", "<x_y.z/>\n"},
        {"<a/>tail", "<a/>\ntail\n"},
        {"<a/>\n \n<b/>", "<a/>\n<b/>\n"},
        {"<a><b>text", "Warning: Unclosed XML elements: </b></a>\n<a>\n  <b>\n    text\n  </b>\n</a>\n"},
        {"<a></a></stream:stream>",
         "Warning: Close XML elements which have never opened: </stream:stream>\n<a></a>\n"},
        {"<stream:error><text>x</text></stream:error>", "<stream:error>\n  <text>\n    x\n  </text>\n</stream:error>\n"},
        {"", "(null)\n"},
        {"    ", "(null)\n"},
        // Failures: exactly one warning and no tree.
        {"<a><!-- note --></a>", "Warning: Restricted XML at byte 3: a comment.\n(null)\n"},
        {"<a><b></a>", "Warning: Not well-formed XML at byte 6: the end tag </a> does not match the start tag <b>.\n(null)\n"},
        {"<a b='xyz", "Warning: Not well-formed XML at byte 9: the text ends inside an attribute value.\n(null)\n"},
        {"<a>\x01</a>", "Warning: Not well-formed XML at byte 3: a control character XML does not allow.\n(null)\n"},
        {"<a>a & b</a>", "Warning: Not well-formed XML at byte 5: an '&' that begins no reference.\n(null)\n"},
        {"<foo:a/>", "Warning: Not well-formed XML at byte 1: the prefix 'foo' of 'foo:a' is not bound to a namespace.\n(null)\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_and_print(scratch(), c.xml), c.console) << "input: " << c.xml;
    }
}

TEST_F(XmlTest, FormerEntryPointHandsOutTheOpenStream)
{
    std::string xml = "<?xml version='1.0'?><stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>"
                      "<stream:features><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/></stream:features>";
    // 1 is a marker that is neither null nor a real element. It shows that the parser writes both
    // out-parameters, including the one with nothing to report.
    XMLElement* unclosed = (XMLElement*)1;
    XMLElement* unopened = (XMLElement*)1;
    XMLElement* root = parse_xml_tree(scratch(), view(xml), &unclosed, &unopened);
    // An open element that is handed out is not warned about, in contrast to the same text parsed
    // with null out-parameters.
    EXPECT_EQ(console_text, "");
    ASSERT_NE(root, nullptr);
    EXPECT_TRUE(root->is_doctype);
    EXPECT_EQ(str(root->name), "xml");
    EXPECT_EQ(str(get_xml_attribute(root, "version")), "1.0");
    XMLElement* stream = root->next;
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->next, nullptr);
    EXPECT_EQ(str(stream->name), "stream:stream");
    // The declaration and the stream are siblings at the top level; neither is the parent of the
    // other.
    EXPECT_EQ(stream->parent, nullptr);
    EXPECT_EQ(unclosed, stream);
    EXPECT_EQ(unopened, nullptr);
    XMLElement* features = get_xml_child_by_name(stream, "stream:features");
    ASSERT_NE(features, nullptr);
    EXPECT_EQ(features, get_xml_child(stream, STREAMS, "features"));
    // The lookup by name compares the name as written, prefix included, so the local name alone
    // finds nothing here.
    EXPECT_EQ(get_xml_child_by_name(stream, "features"), nullptr);
    XMLElement* bind = get_xml_child_by_name(features, "bind");
    ASSERT_NE(bind, nullptr);
    // Records that the element was written as <bind/>, which the printer repeats; <bind></bind>
    // has the same meaning but prints as a pair of tags.
    EXPECT_TRUE(bind->is_void);
    EXPECT_EQ(str(get_xml_attribute(bind, "xmlns")), "urn:ietf:params:xml:ns:xmpp-bind");
    EXPECT_TRUE(is_xml_element(bind, "urn:ietf:params:xml:ns:xmpp-bind", "bind"));
    // The text and the records all lie where they were given.
    EXPECT_GE((char*)stream, memory.data());
    EXPECT_LT((char*)stream, memory.data() + memory.size());
    // Names are not copied: this one points at the first "stream:stream" in xml, so xml must
    // outlive the tree.
    EXPECT_EQ(stream->name.data, xml.data() + xml.find("stream:stream"));

    // A later read, without the header: "stream:" still has the namespace of the client's stream.
    XMLElement* error = parse_xml_tree(scratch(), STRING_LITERAL("<stream:error><conflict/></stream:error>"), nullptr, nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(is_xml_element(error, STREAMS, "error"));
    // The default namespace is supplied as well, so a child without a prefix is in the client's
    // namespace though the text declares nothing.
    EXPECT_TRUE(is_xml_element(error->child, CLIENT, "conflict"));
}

TEST_F(XmlTest, UnclosedChainRunsInnermostOutward)
{
    // <c/> is already closed, so the chain of open elements is d, then b, then a, followed through
    // the parent pointers.
    std::string xml = "<a><b><c/><d>";
    XMLElement* unclosed = nullptr;
    XMLElement* root = parse_xml_tree(scratch(), view(xml), &unclosed, nullptr);
    ASSERT_NE(unclosed, nullptr);
    EXPECT_EQ(str(unclosed->name), "d");
    EXPECT_EQ(str(unclosed->parent->name), "b");
    EXPECT_EQ(unclosed->parent->parent, root);
    EXPECT_EQ(root->parent, nullptr);
    EXPECT_EQ(console_text, "");
}

// ---- Lookups, appends ---------------------------------------------------------------------------

TEST_F(XmlTest, Lookups)
{
    // The default namespace is declared last in the tag and still applies to iq itself:
    // declarations count for their whole tag, wherever they stand in it.
    std::string xml = "<iq id='1' type='' xmlns:x='n' x:id='2' xmlns='jabber:client'><query xmlns='q'/>t<item jid='a'/>"
                      "<x:item/><item jid='b'>  text &amp; more</item></iq>";
    XMLParse parse = parse_document(scratch(), xml);
    XMLElement* iq = parse.root;
    ASSERT_NE(iq, nullptr) << console_text;
    String absent = get_xml_attribute(iq, "to");
    // A missing attribute gives null data and size 0. An empty value has size 0 too, so code that
    // must tell the two apart asks for the record, as done for "type" below.
    EXPECT_EQ(absent.data, nullptr);
    EXPECT_EQ(absent.size, 0u);
    EXPECT_EQ(get_xml_attribute(iq, "type").size, 0u);
    EXPECT_NE(get_xml_attribute_record(iq, "", "type"), nullptr);
    EXPECT_EQ(str(get_xml_attribute(iq, STRING_LITERAL("id"))), "1");
    EXPECT_EQ(str(get_xml_attribute(iq, "xmlns:x")), "n");
    // Unprefixed attributes are in no namespace, whatever the default.
    EXPECT_EQ(str(get_xml_attribute_ns(iq, nullptr, "id")), "1");
    EXPECT_EQ(str(get_xml_attribute_ns(iq, "n", "id")), "2");
    EXPECT_EQ(get_xml_attribute_ns(iq, "jabber:client", "id").data, nullptr);

    EXPECT_TRUE(is_xml_element(iq, "jabber:client", "iq"));
    // A null namespace means "in no namespace" and not "in any", so it does not match an iq in
    // jabber:client.
    EXPECT_FALSE(is_xml_element(iq, nullptr, "iq"));
    // A null element is no match, so the result of a lookup can be passed on without a check of
    // its own.
    EXPECT_FALSE(is_xml_element(nullptr, "jabber:client", "iq"));
    EXPECT_NE(get_xml_child(iq, "q", "query"), nullptr);
    EXPECT_EQ(get_xml_child(iq, "jabber:client", "query"), nullptr);
    XMLElement* item = get_xml_child(iq, "jabber:client", "item");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(str(get_xml_attribute(item, "jid")), "a");
    XMLElement* second = get_xml_next_sibling(item, "jabber:client", "item");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(str(get_xml_attribute(second, "jid")), "b");
    EXPECT_EQ(get_xml_next_sibling(second, "jabber:client", "item"), nullptr);
    // Siblings that do not match are passed over, but here x:item stands directly after the first
    // item, so the result is item->next. The search for jabber:client above skipped that same
    // element.
    EXPECT_EQ(get_xml_next_sibling(item, "n", "item"), item->next);
    EXPECT_EQ(str(get_xml_text(second)), "  text & more");
    // Text between child elements is not gathered: with mixed content the result is empty, though
    // the text node "t" is there, as the next checks show.
    EXPECT_EQ(get_xml_text(iq).size, 0u);  // mixed content
    EXPECT_EQ(get_xml_text(item).size, 0u);
    EXPECT_TRUE(is_xml_text(iq->child->next));
    EXPECT_EQ(iq->child->next->parent, iq);

    // By the name as written.
    EXPECT_EQ(get_xml_next_sibling_by_name(item, "item"), second);
    EXPECT_EQ(get_xml_child_by_name(iq, "x"), nullptr);
    EXPECT_NE(get_xml_child_by_name(iq, "x:item"), nullptr);
    EXPECT_EQ(get_xml_child_by_name(item, "item"), nullptr);
}

TEST_F(XmlTest, AppendsGoToTheEnd)
{
    // Zeroed records on the stack are enough for the append functions, which link what they are
    // given and need no parse memory. The records must outlive the list.
    XMLElement parent = {}, a = {}, b = {}, c = {};
    a.name = STRING_LITERAL("a");
    b.name = STRING_LITERAL("b");
    c.name = STRING_LITERAL("c");
    xml_append_element(&parent, &a);
    xml_append_element(&parent, &b);
    xml_append_element(&parent, &c);
    EXPECT_EQ(parent.child, &a);
    EXPECT_EQ(a.next, &b);
    EXPECT_EQ(b.next, &c);
    XMLAttribute x = {STRING_LITERAL("x"), STRING_LITERAL("1"), nullptr};
    XMLAttribute y = {STRING_LITERAL("y"), STRING_LITERAL("2"), nullptr};
    xml_append_attribute(&a, &x);
    xml_append_attribute(&a, &y);
    EXPECT_EQ(str(get_xml_attribute(&a, "y")), "2");
    console_text.clear();
    print_xml_tree(&parent, 1);
    // The depth of 1 given to the printer indents the parent by two spaces. Its name is empty,
    // hence "<>", and is_void is false in zeroed records, hence <b></b> rather than <b/>.
    EXPECT_EQ(console_text, "  <>\n    <a x='1' y='2'></a>\n    <b></b>\n    <c></c>\n  </>\n");
}

// ---- Memory -------------------------------------------------------------------------------------

TEST_F(XmlTest, MemoryTooSmallFailsCleanlyAtEverySize)
{
    std::string xml = "<message to='a' xmlns='jabber:client' xmlns:p='urn:p' p:x='&lt;'><body>hi &amp; bye</body>"
                      "<p:y/></message>";
    // describe returns a string of its own, so the expected tree stays valid whatever happens to
    // the scratch memory.
    std::string expected = describe(parse_document(scratch(), xml).nodes);
    // Every size below the least that works fails with the one warning; from it on, the same tree.
    u64 least = 0;
    for (u64 size = 0; size < 4096; size++) {
        // Rounded up with one more word, the vector is never empty, so size 0 still comes with a
        // real pointer. A null buffer is tried separately at the end.
        std::vector<u64> block(size / 8 + 1);  // aligned, so the sizes count records exactly
        console_text.clear();
        XMLParse parse = parse_document(Buffer{(char*)block.data(), size}, xml);
        if (parse.fault == XML_FAULT_NONE) {
            // 0 doubles as "no size has worked yet", which holds because size 0 cannot hold a
            // tree.
            if (!least) least = size;
            EXPECT_EQ(describe(parse.nodes), expected) << size;
        } else {
            // Once a size has worked, no larger one may fail. This catches a need for memory that
            // depends on anything but the text.
            EXPECT_EQ(least, 0u) << "fails at " << size << " after working at " << least;
            EXPECT_EQ(parse.fault, XML_FAULT_NO_MEMORY) << size;
            EXPECT_EQ(console_text, "Warning: No memory in buffer for parsing XML.\n") << size;
        }
    }
    // Makes sure the loop reached sizes that work; otherwise the comparison of trees would never
    // have run.
    EXPECT_GT(least, 0u);
    EXPECT_EQ(parse_document(Buffer{nullptr, 0}, xml).fault, XML_FAULT_NO_MEMORY);
}

TEST_F(XmlTest, RecordsAreAlignedInUnalignedMemory)
{
    std::string xml = "<a x='1' y='&amp;'><b/>te&lt;xt<c z='3'/></a>";
    for (u64 offset = 0; offset < 16; offset++) {
        // The end stays at byte 4096 while the start moves, so the buffer has both an odd address
        // and an odd size at most offsets.
        XMLParse parse = parse_document(Buffer{memory.data() + offset, 4096 - offset}, xml);
        XMLElement* a = parse.root;
        ASSERT_NE(a, nullptr);
        // Visits a, then its first child and the siblings after it: a, b, the text and c. That
        // covers records made before and after the resolved text, whose odd length could put a
        // later record off its alignment.
        for (XMLElement* e = a; e; e = e == a ? a->child : e->next) {
            EXPECT_EQ((uintptr_t)e % alignof(XMLElement), 0u);
            EXPECT_LT((char*)e, memory.data() + 4096);
            for (XMLAttribute* at = e->attributes; at; at = at->next) {
                EXPECT_EQ((uintptr_t)at % alignof(XMLAttribute), 0u);
            }
        }
        EXPECT_EQ(str(get_xml_attribute_ns(a, "", "y")), "&");
        EXPECT_EQ(str(get_xml_attribute(get_xml_child_by_name(a, "c"), "z")), "3");
    }
}

// ---- Hostile input ------------------------------------------------------------------------------

TEST_F(XmlTest, DeepNestingParsesAndPrintsWithoutRecursion)
{
    // Deep enough that one stack frame per level would be likely to run out of stack, so this test
    // stays clear of describe, which recurses.
    const u32 depth = 100000;
    std::string xml;
    for (u32 i = 0; i < depth; i++) xml += "<a>";
    xml += "x";
    std::vector<char> big(64 << 20);
    XMLElement* unclosed = nullptr;
    XMLElement* root = parse_xml_tree(Buffer{big.data(), big.size()}, view(xml), &unclosed, nullptr);
    ASSERT_NE(root, nullptr);
    ASSERT_NE(unclosed, nullptr);
    u32 chain = 0;
    // The count equals the depth: each open element is on the chain once, and the text node is not
    // on it.
    for (XMLElement* e = unclosed; e; e = e->parent) chain++;
    EXPECT_EQ(chain, depth);

    console_text.clear();
    print_xml_tree(root, 0);
    // Two lines per element and one for the text; indentation stops growing after 64 levels.
    EXPECT_EQ(std::count(console_text.begin(), console_text.end(), '\n'), 2 * depth + 1);
    EXPECT_EQ(console_text.compare(0, 10, "<a>\n  <a>\n"), 0);
    // 64 levels of two spaces each. Unlimited indentation would make the output grow with the
    // square of the depth.
    std::string deepest(128, ' ');
    EXPECT_NE(console_text.find("\n" + deepest + "x\n"), std::string::npos);
    // One more space after the deepest indentation would show a line indented past the limit.
    EXPECT_EQ(console_text.find("\n" + deepest + " "), std::string::npos);

    // Without the out-parameter the warning names every open element, innermost first.
    console_text.clear();
    parse_xml_tree(Buffer{big.data(), big.size()}, view(xml), nullptr, nullptr);
    std::string expected = "Warning: Unclosed XML elements: ";
    for (u32 i = 0; i < depth; i++) expected += "</a>";
    EXPECT_EQ(console_text, expected + "\n");

    // Closed, as a document, with the end tags checked all the way up.
    for (u32 i = 0; i < depth; i++) xml += "</a>";
    EXPECT_EQ(parse_document(Buffer{big.data(), big.size()}, xml).fault, XML_FAULT_NONE);
    // The text ends in "</a>", so the second byte from the end is the name in the last end tag,
    // the one that closes the root. It becomes "</b>", and the mismatch shows up only after all
    // the inner elements have been closed.
    xml[xml.size() - 2] = 'b';
    EXPECT_STREQ(parse_document(Buffer{big.data(), big.size()}, xml).fault_message,
                 "an end tag that does not match its start tag");
}

TEST_F(XmlTest, HugeValuesTextsAndNames)
{
    // A 1 MiB value holding a '>', then 1 MB of text with references every few bytes.
    std::string value(1 << 20, 'v');
    // A '>' is allowed in a value, so the end of the tag must be found by the quotes and not by
    // the first '>'.
    value[12345] = '>';
    std::string text;
    while (text.size() < 1000000) text += "ab &amp; c&#x41;\r\n";
    // Longer than 65535, so a name's length kept in 16 bits would not hold it. It serves as the
    // prefix, both in the declaration and in the tags.
    std::string name(70000, 'n');
    std::string huge = "<" + name + ":a xmlns:" + name + "='urn:n' v='" + value + "'>" + text + "</" + name + ":a>";
    std::vector<char> big(8 << 20);
    XMLParse parse = parse_document(Buffer{big.data(), big.size()}, huge);
    ASSERT_EQ(parse.fault, XML_FAULT_NONE) << console_text;
    EXPECT_EQ(str(parse.root->namespace_uri), "urn:n");
    EXPECT_EQ(parse.root->local_name.size, 1u);
    EXPECT_EQ(get_xml_attribute_ns(parse.root, nullptr, "v").size, value.size());
    String resolved = get_xml_text(parse.root);
    // Each piece of text is 18 bytes and resolves to the 8 bytes "ab & cA\n": &amp; and &#x41;
    // become one byte each and CR LF becomes LF. The text is 55556 pieces, 1000008 bytes, and
    // resolves to 444448.
    EXPECT_EQ(resolved.size, text.size() / 18 * 8);
    EXPECT_EQ(str(String{resolved.data, 24}), "ab & cA\nab & cA\nab & cA\n");
}

TEST_F(XmlTest, TruncatedStanzasAndEveryByte)
{
    std::string stanza = "<message type='chat' to='a@b'><body>x &amp; y</body><x-clause p='1:2'/>"
                         "</message>";
    // Runs up to and including the full length, so the last round parses the whole stanza.
    for (size_t cut = 0; cut <= stanza.size(); cut++) {
        std::string part = stanza.substr(0, cut);
        XMLElement* unclosed = nullptr;
        parse_xml_tree(scratch(), view(part), &unclosed, nullptr);
        // A block of 200 bytes runs short at some point in the text. The result is not looked at:
        // the call has to return without touching memory outside the block, whatever the cut.
        parse_xml_tree(Buffer{memory.data(), 200}, view(part), nullptr, nullptr);
        XMLParse parse = parse_document(scratch(), part);
        // As a document, a proper prefix is always missing the root's end tag, so the whole stanza
        // is the one cut that may be accepted.
        EXPECT_EQ(parse.fault == XML_FAULT_NONE, cut == stanza.size()) << cut;
    }
    for (int b = 0; b < 256; b++) {
        // Puts the byte on its own, in a tag after the name, in character data and in a value.
        // Building the strings with a count keeps the NUL byte for b = 0.
        std::string inputs[] = {std::string(1, (char)b), "<a" + std::string(1, (char)b) + "/>",
                                "<a>" + std::string(1, (char)b) + "</a>",
                                "<a b='" + std::string(1, (char)b) + "'/>"};
        for (const std::string& input : inputs) {
            XMLElement* root = parse_xml_tree(scratch(), view(input), nullptr, nullptr);
            // Many of these parses fail, so this prints null roots as well as trees.
            print_xml_tree(root, 0);
        }
        // In character data every ASCII byte but the controls XML forbids, '<' and '&' is itself.
        bool allowed = b == '\t' || b == '\n' || b == '\r' || (b >= 0x20 && b < 0x80 && b != '<' && b != '&');
        // The text is a temporary and goes to the overload that keeps it until the test ends. A
        // byte from 0x80 up is never valid UTF-8 alone, hence the upper bound in allowed.
        XMLParse parse = parse_document(scratch(), "<a>" + std::string(1, (char)b) + "</a>");
        EXPECT_EQ(parse.fault == XML_FAULT_NONE, allowed) << b;
    }
}

// ---- Escaping -----------------------------------------------------------------------------------

std::string escape(const std::string& text, u64 space_size)
{
    // The extra byte at the end is a guard the function is not told about. It must still be '#'
    // afterwards, which shows that a cut text does not write past its space.
    std::vector<char> space(space_size + 1, '#');
    Buffer start = {space.data(), space_size};
    Buffer rest = buffer_append_escaped_xml(start, view(text));
    EXPECT_EQ(space[space_size], '#');
    // The written part lies between the start and the remaining buffer, so both are needed to read
    // it back.
    return str(buffer_written(start, rest));
}

std::string unescape(const std::string& text)
{
    String result = alloc_unescape_xml_text(view(text));
    // Resolving a reference makes the text shorter and anything else is kept as it is, so the
    // result is never longer than the input.
    EXPECT_LE(result.size, text.size());
    std::string out = str(result);
    // The result belongs to the caller and is released here, after the copy into out.
    dealloc_string(result);
    return out;
}

TEST(XmlEscaping, EscapeAndCut)
{
    EXPECT_EQ(escape("\"&'<>", 100), "&quot;&amp;&apos;&lt;&gt;");
    EXPECT_EQ(escape("a < b & c", 100), "a &lt; b &amp; c");
    EXPECT_EQ(escape("plain", 100), "plain");
    // A raw CR would be turned into LF by the reader, so it is sent as &#13;. LF comes back
    // unchanged and needs no escaping.
    EXPECT_EQ(escape("a\r\nb", 100), "a&#13;\nb");
    EXPECT_EQ(escape("", 100), "");
    // The cut is made at the byte and can split a reference: "ab&lt;cd" in 4 bytes leaves "ab&l",
    // which is not well-formed. A caller that sends the result must provide enough space.
    EXPECT_EQ(escape("ab<cd", 4), "ab&l");
    EXPECT_EQ(escape("abcdef<", 3), "abc");
    EXPECT_EQ(escape("<", 0), "");
}

TEST(XmlEscaping, UnescapeTable)
{
    // One pass over the five named entities, so "&amp;lt;" gives "&lt;" and not "<". Anything else
    // stays as written, including numeric references, which the parser does resolve. A reference
    // that fails does not swallow what follows: "&a&amp;" gives "&a&".
    struct Case {
        std::string in, out;
    } cases[] = {
        {"&quot;&amp;&apos;&lt;&gt;", "\"&'<>"},
        {"a &lt;b&gt; c", "a <b> c"},
        {"&amp;lt;", "&lt;"},
        {"&", "&"},
        {"&amp", "&amp"},
        {"&;", "&;"},
        {"x&", "x&"},
        {"&#39;", "&#39;"},
        {"&#x27;", "&#x27;"},
        {"&unknown;", "&unknown;"},
        {"&nbsp;", "&nbsp;"},
        {"&&lt;", "&<"},
        {"&a&amp;", "&a&"},
        {"&lt", "&lt"},
        {"tom &amp jerry;", "tom &amp jerry;"},
        {std::string("&\0;", 3), std::string("&\0;", 3)},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(unescape(c.in), c.out) << "input: " << c.in;
}

// Escaped text read back is the text: what is sent is what the other party receives.
TEST_F(XmlTest, EscapedTextReadsBackByteForByte)
{
    // Among these are the cases that raw text would lose: CR, which the reader changes, and "]]"
    // near a '>', which is not allowed in character data when the three stand together.
    std::string texts[] = {"  leading spaces", "a < b & c > d \"quoted\" 'apostrophes'", "tab\tand\nline",
                           "typed on another system\r\nwith CR LF\rand a lone CR",
                           "\xE2\x82\xAC 4,000 ]] > ]]", "&amp; typed by the user", ""};
    for (const std::string& text : texts) {
        std::vector<char> space(1024);
        Buffer start = {space.data(), space.size()};
        Buffer rest = buffer_append_cstr(start, "<x-revision>");
        // Each append returns the space that is left, which has to be passed to the next one;
        // using start again would overwrite the opening tag.
        rest = buffer_append_escaped_xml(rest, view(text));
        rest = buffer_append_cstr(rest, "</x-revision>");
        std::string xml = str(buffer_written(start, rest));
        XMLParse parse = parse_document(scratch(), xml);
        ASSERT_EQ(parse.fault, XML_FAULT_NONE) << xml;
        EXPECT_EQ(str(get_xml_text(parse.root)), text) << xml;
    }
}

// ---- Stream framing -----------------------------------------------------------------------------

TEST(XmlFraming, TableOfPrefixes)
{
    struct Case {
        std::string text;
        // How many bytes from the start form whole units. In "<a/><b>" the first element is whole
        // and <b> still waits for its end, so the answer is 4. A start tag with the local name
        // "stream" is a unit by itself: with the features still open,
        // "<stream:stream><stream:features><bind/>" gives 15, the length of that tag.
        // "<stream:streams>" is an ordinary open element and gives 0.
        u64 complete;
    } cases[] = {
        {"", 0},
        {"  \n\r\t", 5},
        {"<?xml version='1.0'?>", 21},
        {"<?xml version='1.0'?><stream:stream xmlns='jabber:client'>", 58},
        {"<?xml version='1.0'?><stream:stream xmlns='jabber:client'", 21},
        {"<stream:stream><stream:features><bind/></stream:features>", 57},
        {"<stream:stream><stream:features><bind/>", 15},
        {"<x:stream xmlns:x='http://etherx.jabber.org/streams'><x:features/>", 66},
        {"<stream\nxmlns='jabber:client'>", 30},
        {"<stream:streams>", 0},
        {"</stream:stream>", 16},
        {"</stream:stream", 0},
        {"<a/>", 4},
        {"<a/><b>", 4},
        {"<a>x</a> <b/>\n", 14},
        {"<a b='>'>", 0},
        {"<a b='>'/>", 10},
        {"<a b=\"'/>\"", 0},
        {"<a><b>text", 0},
        {"<a>text>more</a>", 16},
        {"<m><body>a</body></m><m><body>", 21},
        {"<a\nb='1'\n/>", 11},
        {"<", 0},
        {"<a/><", 4},
        // A CDATA section inside a stanza is waited for; a '<' or '>' in it is text.
        {"<a><![CDATA[", 0},
        {"<a><![CDA", 0},
        {"<a><![CDATA[</a>]]></a>", 23},
        {"<a><![CDATA[</a>]]", 0},
        // Bytes that make no sense, or that are not allowed, count as complete so the parser reports them.
        {"<a/><!-- x", 10},
        {"<![CDATA[x]]>", 13},
        {"<a/>junk<b>", 11},
        {"<1>", 3},
        {"< a></a>", 8},
        {"</a><a>", 4},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(get_complete_xml_size(view(c.text)), c.complete) << "input: " << c.text;
    }
}

// With this function the caller says whether a stream begins, and the root is then the first tag
// under any name. <s:root ...> counts as a unit when is_stream_start is true, which gives 21 + 24
// = 45 bytes. When it is false the tag is an element waiting for its end, and so is even
// <stream:stream>.
TEST(XmlFraming, TheStreamsRootIsItsFirstTag)
{
    struct Case {
        std::string text;
        bool is_stream_start;
        u64 complete;
    } cases[] = {
        {"<?xml version='1.0'?><s:root xmlns:s='urn:s'><s:f>", true, 45},
        {"<?xml version='1.0'?><s:root xmlns:s='urn:s'><s:f>", false, 21},
        {"<stream:stream><a/>", false, 0},
        {"<stream:stream><a/>", true, 19},
        {"\n<root>\n<a><b/></a>\n", true, 20},
        {"<a><b/></a></root>", false, 18},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(get_complete_xml_stream_size(view(c.text), c.is_stream_start), c.complete) << "input: " << c.text;
    }
}

// The receive loop: keep the incomplete remainder, append the next piece, parse only what is whole.
// Elements closed but never opened (the stream's end) are listed after the tree they came with, as
// the dispatch does, so the output does not depend on which reads they shared.
std::string deliver(Buffer memory, const std::vector<std::string>& pieces)
{
    console_text.clear();
    std::string pending;
    for (const std::string& piece : pieces) {
        // Pieces are joined before they are measured, so a tag or a character split between two
        // reads is whole again by the time it is parsed.
        pending += piece;
        u64 complete = get_complete_xml_size(view(pending));
        EXPECT_LE(complete, pending.size());
        // Nothing is whole yet; parsing now would report the unfinished element as unclosed.
        if (complete == 0) continue;
        XMLElement* unopened = nullptr;
        XMLElement* root =
            parse_xml_tree(memory, String{(char*)pending.data(), complete}, nullptr, &unopened);
        if (root) print_xml_tree(root, 0);
        for (XMLElement* e = unopened; e; e = e->next) console_text += "unopened " + str(e->name) + "\n";
        // Done only after printing, because the tree and the unopened elements point into pending.
        pending.erase(0, complete);
    }
    // By the last piece all bytes must have been used; a remainder means that a whole unit was not
    // recognised.
    EXPECT_EQ(pending, "");
    return console_text;
}

TEST_F(XmlTest, RecordedStanzasCutAnywhereParseAsWhole)
{
    std::vector<Fixture> fixtures = read_fixtures("stanzas");
    // Keeps the test from passing on an empty or missing folder, where the loops below would do
    // nothing.
    ASSERT_GE(fixtures.size(), 20u);
    std::string stream;  // what the receive loop sees after the stream is open
    for (const Fixture& f : fixtures) {
        // A stream header leaves its root open, so parsing it here would give the warning that the
        // check below forbids. It has its own test further down.
        if (f.text.find("<stream:stream") != std::string::npos) continue;
        std::string whole = deliver(scratch(), {f.text});
        EXPECT_EQ(whole.find("Warning"), std::string::npos) << f.name << whole;
        EXPECT_NE(whole, "") << f.name;
        // Both ends are included, so an empty first piece and an empty second piece are tried too.
        for (size_t cut = 0; cut <= f.text.size(); cut++) {
            EXPECT_TRUE(deliver(scratch(), {f.text.substr(0, cut), f.text.substr(cut)}) == whole)
                << f.name << " cut at " << cut;
        }
        if (f.text != "</stream:stream>") stream += f.text;  // the stream's end comes last, below
    }

    // All of them back to back with a large message, in 8 KiB pieces and in odd small ones.
    std::string large = "<message type='chat' from='b@localhost/tessel'><body>" +
                        std::string(40000, 'z') + "</body></message>";
    // The stanzas stand both before and after the large message, so framing must find its place
    // again after it. Its body of 40000 bytes does not fit into four pieces of 8192, so it stays
    // pending over several reads.
    stream = stream + large + stream + "</stream:stream>";
    std::string whole;
    {
        std::vector<std::string> units;
        for (const Fixture& f : fixtures) {
            // Leaves out both the header and the stream's end, so that the units are the same
            // stanzas, in the same order, as in stream.
            if (f.text.find("stream:stream") == std::string::npos) units.push_back(f.text);
        }
        std::vector<std::string> all = units;
        all.push_back(large);
        all.insert(all.end(), units.begin(), units.end());
        all.push_back("</stream:stream>");
        // The reference output: one unit per read, where no cut can go wrong. The streams cut into
        // pieces must print exactly this.
        whole = deliver(scratch(), all);
    }
    for (size_t piece : {size_t(8192), size_t(7), size_t(1000)}) {
        std::vector<std::string> pieces;
        for (size_t at = 0; at < stream.size(); at += piece) pieces.push_back(stream.substr(at, piece));
        std::string out = deliver(scratch(), pieces);
        // Gives the first byte at which the outputs differ, or the length of the shorter one. It
        // is used only in the message on failure.
        size_t differ = std::mismatch(out.begin(), out.end(), whole.begin(), whole.end()).first - out.begin();
        // EXPECT_TRUE on the comparison prints just the message, which shows up to 400 bytes from
        // 200 before the difference; EXPECT_EQ would print both long texts.
        EXPECT_TRUE(out == whole) << "pieces of " << piece << " differ at " << differ << ": "
                                  << out.substr(differ > 200 ? differ - 200 : 0, 400);
    }
}

TEST_F(XmlTest, StreamHeaderCutAnywhereEndsAtItsUnits)
{
    std::vector<Fixture> fixtures = read_fixtures("stanzas");
    for (const Fixture& f : fixtures) {
        if (f.text.find("<stream:stream") == std::string::npos) continue;
        // The declaration, the stream's start tag and the features each end a unit.
        u64 declaration = f.text.find("?>") + 2;
        // Takes the first '>' after the tag begins, so a header fixture must have no '>' inside an
        // attribute value of that tag.
        u64 stream_tag = f.text.find('>', f.text.find("<stream:stream")) + 1;
        for (size_t cut = 0; cut <= f.text.size(); cut++) {
            // The answer goes up in steps: 0, the end of the declaration, the end of the stream's
            // tag, then the full length. The last step comes with the final byte, so a header
            // fixture must end exactly where its features end, with no newline after them.
            u64 expected = cut < declaration ? 0 : cut < stream_tag ? declaration
                           : cut < f.text.size() ? stream_tag : f.text.size();
            EXPECT_EQ(get_complete_xml_size(view(f.text.substr(0, cut))), expected)
                << f.name << " cut at " << cut;
            // Both framing functions must agree on a real header, the one going by the name
            // "stream", the other by its being the first tag.
            EXPECT_EQ(get_complete_xml_stream_size(view(f.text.substr(0, cut)), true), expected)
                << f.name << " cut at " << cut;
        }
    }
}

// The recorded server replies through the session's path: header once, context kept, stanzas
// parsed under it, every one in the namespace the session will match it by.
TEST_F(XmlTest, RecordedStanzasUnderTheStreamsContext)
{
    std::vector<Fixture> fixtures = read_fixtures("stanzas");
    StreamStart start;
    for (const Fixture& f : fixtures) {
        // Parsed before the loop over the stanzas, since fixtures sorted by name before the header
        // would otherwise have no context. If the fixture is missing, ok stays false and the
        // assertion stops the test.
        if (f.name == "stream_header.xml") start = open_stream(scratch(), f.text);
    }
    ASSERT_TRUE(start.ok);
    for (const Fixture& f : fixtures) {
        if (f.text.find("<stream:stream") != std::string::npos) continue;
        console_text.clear();
        // Reuses the block that held the header's tree, which is possible because the context has
        // its own copy of the names.
        XMLParse parse = parse_stream(scratch(), f.text, &start.context);
        ASSERT_EQ(parse.fault, XML_FAULT_NONE) << f.name << console_text;
        // The fixture with the stream's end has no nodes, just an end tag for the recorded root,
        // so its element comes from unopened.
        XMLElement* unit = parse.nodes ? parse.nodes : parse.unopened;
        ASSERT_NE(unit, nullptr) << f.name;
        String local = unit->local_name;
        bool is_stream = str(unit->namespace_uri) == STREAMS;
        if (str(local) == "message" || str(local) == "presence" || str(local) == "iq") {
            EXPECT_EQ(str(unit->namespace_uri), CLIENT) << f.name;
        } else {
            // rfind with position 0 looks at the start of the string alone, so this is a test for
            // the beginning of the namespace name.
            EXPECT_TRUE(is_stream || str(unit->namespace_uri).rfind("urn:ietf:params:xml:ns:xmpp-", 0) == 0) << f.name;
        }
    }
}

}  // namespace
