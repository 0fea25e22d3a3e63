// The XML reader: tokens, the tree builder and its warnings, lookups, escaping, printing, framing.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/tessel.h"
#include "xml/xml.h"

namespace {

std::string console_text;

void collect_console(String text)
{
    console_text.append(text.data, text.size);
}

struct XmlTest : ::testing::Test {
    std::vector<char> memory = std::vector<char>(1 << 20);
    void SetUp() override
    {
        console_text.clear();
        console_set_sink(collect_console);
    }
    void TearDown() override { console_set_sink(nullptr); }
    Buffer scratch() { return Buffer{memory.data(), memory.size()}; }
};

String view(const std::string& s)
{
    return String{(char*)s.data(), s.size()};
}

std::string str(String s)
{
    return std::string(s.data, s.size);
}

// Everything the console shows for one parse without out-parameters and a print of its result.
std::string parse_and_print(Buffer memory, const std::string& xml)
{
    console_text.clear();
    XMLElement* root = parse_xml_tree(memory, view(xml), nullptr, nullptr);
    print_xml_tree(root, 0);
    return console_text;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

struct Fixture {
    std::string name;
    std::string text;
};

std::vector<Fixture> read_stanzas()
{
    std::string dir = std::string(getenv("TESSEL_TEST_DATA")) + "/stanzas";
    std::vector<Fixture> fixtures;
    DIR* d = opendir(dir.c_str());
    if (!d) return fixtures;
    while (dirent* entry = readdir(d)) {
        std::string name = entry->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".xml") == 0) {
            fixtures.push_back({name, read_file(dir + "/" + name)});
        }
    }
    closedir(d);
    std::sort(fixtures.begin(), fixtures.end(),
              [](const Fixture& a, const Fixture& b) { return a.name < b.name; });
    return fixtures;
}

// ---- Tokens -------------------------------------------------------------------------------------

std::string tokenize(const std::string& text)
{
    std::string out;
    String rest = view(text);
    for (int guard = 0; guard < 100; guard++) {
        XMLToken token;
        rest = get_token(rest, &token);
        if (token.type == XML_TOKEN_UNKNOWN && token.text.size == 0) {
            EXPECT_EQ(token.text.data, nullptr);
            EXPECT_EQ(rest.size, 0u);
            return out + "END";
        }
        out += std::string(XML_TOKEN_TYPE_STRINGS[token.type]) + "(" + str(token.text) + ") ";
    }
    return out + "NO END";
}

TEST(XmlTokens, TableOfInputs)
{
    struct Case {
        std::string text;
        std::string tokens;
    } cases[] = {
        {"<a b='1'/>", "TAG_START(<) IDENTIFIER(a) IDENTIFIER(b) EQUALS(=) STRING(1) VOID_TAG_END(/>) END"},
        {"</stream:stream>", "CLOSING_TAG_START(</) IDENTIFIER(stream:stream) TAG_END(>) END"},
        {"<?xml version='1.0'?>",
         "DOCTYPE_TAG_START(<?) IDENTIFIER(xml) IDENTIFIER(version) EQUALS(=) STRING(1.0) "
         "DOCTYPE_TAG_END(?>) END"},
        {"\"it's\"", "STRING(it's) END"},
        {"'a\"b' ''", "STRING(a\"b) STRING() END"},
        {"'open", "UNTERMINATED_STRING(open) END"},
        {"<", "TAG_START(<) END"},
        {"/", "UNKNOWN(/) END"},
        {"?", "UNKNOWN(?) END"},
        {"a\nb", "IDENTIFIER(a) UNKNOWN(\n) IDENTIFIER(b) END"},
        {"a\tb", "IDENTIFIER(a) UNKNOWN(\t) IDENTIFIER(b) END"},
        {"x-clause-decision:2 _a 1a", "IDENTIFIER(x-clause-decision:2) UNKNOWN(_) IDENTIFIER(a) "
                                      "UNKNOWN(1) IDENTIFIER(a) END"},
        {"a.b", "IDENTIFIER(a) UNKNOWN(.) IDENTIFIER(b) END"},
        {"'&amp;apos;'", "STRING(&amp;apos;) END"},
        {"   ", "END"},
        {"", "END"},
    };
    for (const Case& c : cases) EXPECT_EQ(tokenize(c.text), c.tokens) << "input: " << c.text;
}

TEST(XmlTokens, UnknownByteWritesItsLineToStandardOutput)
{
    testing::internal::CaptureStdout();
    XMLToken token;
    std::string text = "\x01<";
    String rest = get_token(view(text), &token);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "->>>>>XML_TOKEN_UNKNOWN\n");
    EXPECT_EQ(token.type, XML_TOKEN_UNKNOWN);
    EXPECT_EQ(str(token.text), "\x01");
    EXPECT_EQ(str(rest), "<");
}

TEST(XmlTokens, UnterminatedStringLeavesNothing)
{
    XMLToken token;
    std::string text = "  \"abc<d e='f'>";
    String rest = get_token(view(text), &token);
    EXPECT_EQ(token.type, XML_TOKEN_UNTERMINATED_STRING);
    EXPECT_EQ(str(token.text), "abc<d e='f'>");
    EXPECT_EQ(rest.size, 0u);
}

TEST(XmlTokens, CharacterClasses)
{
    for (int c = 0; c < 256; c++) {
        bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool identifier = alpha || (c >= '0' && c <= '9') || c == ':' || c == '-';
        EXPECT_EQ(is_ascii_alpha_char((char)c), alpha) << c;
        EXPECT_EQ(is_xml_identifier_char((char)c), identifier) << c;
    }
}

// ---- Tree and warnings --------------------------------------------------------------------------

TEST_F(XmlTest, TableOfTreesAndWarnings)
{
    struct Case {
        std::string xml;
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
        {"<body>  hi  </body>", "<body>\n  hi  \n</body>\n"},
        {"<a>   <b/>   </a>", "<a>\n  <b/>\n</a>\n"},
        {"<a><b/>\n<c></c></a>", "<a>\n  <b/>\n  \n\n  <c></c>\n</a>\n"},
        {"<a t='&lt;&amp;'>&quot;&apos;&gt;</a>", "<a t='&lt;&amp;'>\n  &quot;&apos;&gt;\n</a>\n"},
        {"<a b=\"it's\" c=''/>", "<a b='it's' c=''/>\n"},
        {"<x-clause procedure='p:1' clause='c:2'></x-clause>",
         "<x-clause procedure='p:1' clause='c:2'></x-clause>\n"},
        {"<a/>tail", "<a/>\ntail\n"},
        {"<a><b>text", "Warning: Unclosed XML elements: </b></a>\n<a>\n  <b>\n    text\n  </b>\n</a>\n"},
        {"<a></a></stream:stream>",
         "Warning: Close XML elements which have never opened: </stream:stream>\n<a></a>\n"},
        {"", "(null)\n"},
        {"    ", "(null)\n"},
        // Character data takes every byte but '<'.
        {std::string("<a>\x01\xff>\"'&\0z</a>", 15), std::string("<a>\n  \x01\xff>\"'&\0z\n</a>\n", 20)},
        // Failures: exactly one warning and no tree.
        {"<a><!-- note --></a>", "Warning: Unknown XML token '!'.\n(null)\n"},
        {"<a><![CDATA[x]]></a>", "Warning: Unknown XML token '!'.\n(null)\n"},
        {"<?xml version='1.0'?>\n<a/>", "Warning: Unknown XML token '\n'.\n(null)\n"},
        {"<a\tb='1'/>", "Warning: Unknown XML token '\t'.\n(null)\n"},
        {"<a><b></a>",
         "Warning: Trying to close XML element \"a\", but \"b\" should close now.\n(null)\n"},
        {"<a b='xyz", "Warning: Unterminated string token: \"xyz\"\n(null)\n"},
        {"<a b='0123456789abcdef", "Warning: Unterminated string token: \"0123456789abcdef\"\n(null)\n"},
        {"<a b='0123456789abcdefX",
         "Warning: Unterminated string token: \"0123456789abcdef\" ...\n(null)\n"},
        {"<", "Warning: Unpexpected end of text after beginning of an opening tag.\n(null)\n"},
        {"<>", "Warning: Expected tag name, but got TAG_END instead.\n(null)\n"},
        {"<a", "Warning: Unpexpected end before an opening/void tag was closed.\n(null)\n"},
        {"<?xml>",
         "Warning: Unexpected normal tag end '>' in a tag which began with '<?'.\n(null)\n"},
        {"<?xml/>", "Warning: Unexpected '/>' in a tag which began with '<?'.\n(null)\n"},
        {"<a?>", "Warning: Unexpected '?>' in a tag which didn't began with '<?'.\n(null)\n"},
        {"<a b", "Warning: Unpexpected end of text after an attribute name.\n(null)\n"},
        {"<a b>", "Warning: Expected '=' after an attribute name, but got TAG_END instead.\n(null)\n"},
        {"<a b=", "Warning: Unpexpected end of text before an attribute value.\n(null)\n"},
        {"<a b=c>", "Warning: Expected attribute value, but got IDENTIFIER instead.\n(null)\n"},
        {"<a ='1'>",
         "Warning: Expected attribute name or end of tag, but got EQUALS instead.\n(null)\n"},
        {"</", "Warning: Unpexpected end of text after the begining of a closing tag.\n(null)\n"},
        {"</>",
         "Warning: Expected indentifier after beginning of closing tag, but got TAG_END instead.\n"
         "(null)\n"},
        {"<a></a", "Warning: Unpexpected end before the end of a closing tag.\n(null)\n"},
        {"</a b>", "Warning: Expected the '>' of a closing tag, but got IDENTIFIER instead.\n(null)\n"},
        {">", "Warning: Unexpected token TAG_END.\n(null)\n"},
        {"hello", "Warning: Unexpected token IDENTIFIER.\n(null)\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_and_print(scratch(), c.xml), c.console) << "input: " << c.xml;
    }
}

TEST_F(XmlTest, StreamHeaderHandsOutTheOpenStream)
{
    std::string xml = "<?xml version='1.0'?><stream:stream xmlns='jabber:client'><stream:features>"
                      "<bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/></stream:features>";
    XMLElement* unclosed = (XMLElement*)1;
    XMLElement* unopened = (XMLElement*)1;
    XMLElement* root = parse_xml_tree(scratch(), view(xml), &unclosed, &unopened);
    EXPECT_EQ(console_text, "");
    ASSERT_NE(root, nullptr);
    EXPECT_TRUE(root->is_doctype);
    EXPECT_EQ(str(root->name), "xml");
    EXPECT_EQ(root->parent, nullptr);
    XMLElement* stream = root->next;
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->next, nullptr);
    EXPECT_EQ(str(stream->name), "stream:stream");
    EXPECT_EQ(stream->parent, nullptr);
    EXPECT_EQ(unclosed, stream);
    EXPECT_EQ(unopened, nullptr);
    XMLElement* features = get_xml_child_by_name(stream, "stream:features");
    ASSERT_NE(features, nullptr);
    EXPECT_EQ(features->parent, stream);
    EXPECT_EQ(get_xml_child_by_name(stream, "features"), nullptr);
    XMLElement* bind = get_xml_child_by_name(features, "bind");
    ASSERT_NE(bind, nullptr);
    EXPECT_TRUE(bind->is_void);
    EXPECT_EQ(str(get_xml_attribute(bind, "xmlns")), "urn:ietf:params:xml:ns:xmpp-bind");
    // The text and the records all lie where they were given.
    EXPECT_GE((char*)stream, memory.data());
    EXPECT_LT((char*)stream, memory.data() + memory.size());
    EXPECT_EQ(stream->name.data, xml.data() + xml.find("stream:stream"));
}

TEST_F(XmlTest, LoneStreamEndGoesOnTheUnopenedList)
{
    std::string xml = "</stream:stream>";
    XMLElement* unclosed = (XMLElement*)1;
    XMLElement* unopened = nullptr;
    XMLElement* root = parse_xml_tree(scratch(), view(xml), &unclosed, &unopened);
    EXPECT_EQ(root, nullptr);
    EXPECT_EQ(unclosed, nullptr);
    ASSERT_NE(unopened, nullptr);
    EXPECT_EQ(str(unopened->name), "stream:stream");
    EXPECT_EQ(unopened->parent, nullptr);
    EXPECT_EQ(unopened->next, nullptr);
    EXPECT_EQ(console_text, "");
}

TEST_F(XmlTest, UnclosedChainRunsInnermostOutward)
{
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

TEST_F(XmlTest, TextNodesHaveNoParent)
{
    std::string xml = "<message><body>hi</body></message>";
    XMLElement* message = parse_xml_tree(scratch(), view(xml), nullptr, nullptr);
    XMLElement* body = get_xml_child_by_name(message, "body");
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->parent, message);
    ASSERT_NE(body->child, nullptr);
    EXPECT_EQ(str(body->child->text), "hi");
    EXPECT_EQ(body->child->name.size, 0u);
    EXPECT_EQ(body->child->parent, nullptr);
    EXPECT_EQ(body->child->next, nullptr);
}

TEST_F(XmlTest, MemoryTooSmall)
{
    // 16 tokens, then three nodes and one attribute.
    std::string xml = "<message to='a'><body>hi</body></message>";
    const u64 tokens = sizeof(XMLToken) * 16;
    struct Case {
        u64 size;
        bool parses;
    } cases[] = {
        {0, false},
        {tokens - 1, false},
        {tokens, false},
        {tokens + sizeof(XMLElement) * 2 + sizeof(XMLAttribute), false},
        {tokens + sizeof(XMLElement) * 3 + sizeof(XMLAttribute), true},
    };
    for (const Case& c : cases) {
        // An aligned block, so the sizes count records exactly.
        std::vector<u64> block(c.size / 8 + 1);
        std::string out = parse_and_print(Buffer{(char*)block.data(), c.size}, xml);
        if (c.parses) {
            EXPECT_EQ(out, "<message to='a'>\n  <body>\n    hi\n  </body>\n</message>\n");
        } else {
            EXPECT_EQ(out, "Warning: No memory in buffer for parsing XML.\n(null)\n") << c.size;
        }
    }
    EXPECT_EQ(parse_and_print(Buffer{nullptr, 0}, xml),
              "Warning: No memory in buffer for parsing XML.\n(null)\n");
}

TEST_F(XmlTest, RecordsAreAlignedInUnalignedMemory)
{
    std::string xml = "<a x='1' y='2'><b/>text<c z='3'/></a>";
    for (u64 offset = 0; offset < 16; offset++) {
        XMLElement* a = parse_xml_tree(Buffer{memory.data() + offset, 4096}, view(xml), nullptr, nullptr);
        ASSERT_NE(a, nullptr);
        for (XMLElement* e = a; e; e = e == a ? a->child : e->next) {
            EXPECT_EQ((uintptr_t)e % alignof(XMLElement), 0u);
            EXPECT_LT((char*)e, memory.data() + offset + 4096);
            for (XMLAttribute* at = e->attributes; at; at = at->next) {
                EXPECT_EQ((uintptr_t)at % alignof(XMLAttribute), 0u);
            }
        }
        EXPECT_EQ(str(get_xml_attribute(a, "y")), "2");
        EXPECT_EQ(str(get_xml_attribute(get_xml_child_by_name(a, "c"), "z")), "3");
    }
}

// ---- Hostile input ------------------------------------------------------------------------------

TEST_F(XmlTest, DeepNestingParsesAndPrintsWithoutRecursion)
{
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
    for (XMLElement* e = unclosed; e; e = e->parent) chain++;
    EXPECT_EQ(chain, depth);

    console_text.clear();
    print_xml_tree(root, 0);
    // Two lines per element and one for the text; indentation stops growing after 64 levels.
    EXPECT_EQ(std::count(console_text.begin(), console_text.end(), '\n'), 2 * depth + 1);
    EXPECT_EQ(console_text.compare(0, 10, "<a>\n  <a>\n"), 0);
    std::string deepest(128, ' ');
    EXPECT_NE(console_text.find("\n" + deepest + "x\n"), std::string::npos);
    EXPECT_EQ(console_text.find("\n" + deepest + " "), std::string::npos);

    // Without the out-parameter the warning names every open element, innermost first.
    console_text.clear();
    parse_xml_tree(Buffer{big.data(), big.size()}, view(xml), nullptr, nullptr);
    std::string expected = "Warning: Unclosed XML elements: ";
    for (u32 i = 0; i < depth; i++) expected += "</a>";
    EXPECT_EQ(console_text, expected + "\n");
}

TEST_F(XmlTest, ManyAttributesAndHugeValues)
{
    std::string xml = "<a";
    for (int i = 0; i < 1000; i++) xml += " n" + std::to_string(i) + "='" + std::to_string(i) + "'";
    xml += "/>";
    XMLElement* a = parse_xml_tree(scratch(), view(xml), nullptr, nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(str(get_xml_attribute(a, "n999")), "999");
    EXPECT_EQ(str(get_xml_attribute(a, "n0")), "0");
    int count = 0;
    for (XMLAttribute* at = a->attributes; at; at = at->next) count++;
    EXPECT_EQ(count, 1000);

    // A 1 MiB value holding both angle brackets, then text.
    std::string value(1 << 20, 'v');
    value[12345] = '>';
    value[54321] = '<';
    std::string huge = "<a v='" + value + "'>" + std::string(1000, 't') + "</a>";
    std::vector<char> big(4 << 20);
    XMLElement* h = parse_xml_tree(Buffer{big.data(), big.size()}, view(huge), nullptr, nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_NE(h->child, nullptr);
    EXPECT_EQ(h->child->text.size, 1000u);
    EXPECT_EQ(get_xml_attribute(h, "v").size, value.size());
}

TEST_F(XmlTest, TruncatedStanzasAndEveryByte)
{
    std::string stanza = "<message type='chat' to='a@b'><body>x &amp; y</body><x-clause p='1:2'/>"
                         "</message>";
    for (size_t cut = 0; cut <= stanza.size(); cut++) {
        std::string part = stanza.substr(0, cut);
        XMLElement* unclosed = nullptr;
        parse_xml_tree(scratch(), view(part), &unclosed, nullptr);
        parse_xml_tree(Buffer{memory.data(), 200}, view(part), nullptr, nullptr);
    }
    for (int b = 0; b < 256; b++) {
        std::string inputs[] = {std::string(1, (char)b), "<a" + std::string(1, (char)b) + "/>",
                                "<a>" + std::string(1, (char)b) + "</a>",
                                "<a b='" + std::string(1, (char)b) + "'/>"};
        for (const std::string& input : inputs) {
            XMLElement* root = parse_xml_tree(scratch(), view(input), nullptr, nullptr);
            print_xml_tree(root, 0);
        }
    }
    // Character data and quoted values take any byte but their terminator.
    std::string all;
    for (int b = 0; b < 256; b++) {
        if (b != '<') all += (char)b;
    }
    std::string xml = "<a>" + all + "</a>";
    XMLElement* a = parse_xml_tree(scratch(), view(xml), nullptr, nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(a->child, nullptr);
    EXPECT_EQ(str(a->child->text), all);  // the first byte is 0x00, not a space
}

// ---- Lookups, appends ---------------------------------------------------------------------------

TEST_F(XmlTest, Lookups)
{
    std::string xml = "<iq id='1' type='' xmlns:x='n'><query/>t<item jid='a'/><stream:item/>"
                      "<item jid='b'/></iq>";
    XMLElement* iq = parse_xml_tree(scratch(), view(xml), nullptr, nullptr);
    ASSERT_NE(iq, nullptr);
    String absent = get_xml_attribute(iq, "to");
    EXPECT_EQ(absent.data, nullptr);
    EXPECT_EQ(absent.size, 0u);
    EXPECT_EQ(get_xml_attribute(iq, "type").size, 0u);
    EXPECT_EQ(str(get_xml_attribute(iq, STRING_LITERAL("id"))), "1");
    EXPECT_EQ(get_xml_attribute(iq, "x").size, 0u);
    EXPECT_EQ(str(get_xml_attribute(iq, "xmlns:x")), "n");

    XMLElement* item = get_xml_child_by_name(iq, "item");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(str(get_xml_attribute(item, "jid")), "a");
    XMLElement* second = get_xml_next_sibling_by_name(item, "item");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(str(get_xml_attribute(second, "jid")), "b");
    EXPECT_EQ(get_xml_next_sibling_by_name(second, "item"), nullptr);
    EXPECT_EQ(get_xml_child_by_name(iq, "stream"), nullptr);
    EXPECT_NE(get_xml_child_by_name(iq, "stream:item"), nullptr);
    EXPECT_EQ(get_xml_child_by_name(item, "item"), nullptr);
}

TEST_F(XmlTest, AppendsGoToTheEnd)
{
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
    EXPECT_EQ(console_text, "  <>\n    <a x='1' y='2'></a>\n    <b></b>\n    <c></c>\n  </>\n");
}

// ---- Escaping -----------------------------------------------------------------------------------

std::string escape(const std::string& text, u64 space_size)
{
    std::vector<char> space(space_size + 1, '#');
    Buffer start = {space.data(), space_size};
    Buffer rest = buffer_append_escaped_xml(start, view(text));
    EXPECT_EQ(space[space_size], '#');
    return str(buffer_written(start, rest));
}

std::string unescape(const std::string& text)
{
    String result = alloc_unescape_xml_text(view(text));
    EXPECT_LE(result.size, text.size());
    std::string out = str(result);
    dealloc_string(result);
    return out;
}

TEST(XmlEscaping, EscapeAndCut)
{
    EXPECT_EQ(escape("\"&'<>", 100), "&quot;&amp;&apos;&lt;&gt;");
    EXPECT_EQ(escape("a < b & c", 100), "a &lt; b &amp; c");
    EXPECT_EQ(escape("plain", 100), "plain");
    EXPECT_EQ(escape("", 100), "");
    EXPECT_EQ(escape("ab<cd", 4), "ab&l");
    EXPECT_EQ(escape("abcdef<", 3), "abc");
    EXPECT_EQ(escape("<", 0), "");
}

TEST(XmlEscaping, UnescapeTable)
{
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

// ---- Stream framing -----------------------------------------------------------------------------

TEST(XmlFraming, TableOfPrefixes)
{
    struct Case {
        std::string text;
        u64 complete;
    } cases[] = {
        {"", 0},
        {"  \n\r\t", 5},
        {"<?xml version='1.0'?>", 21},
        {"<?xml version='1.0'?><stream:stream xmlns='jabber:client'>", 58},
        {"<?xml version='1.0'?><stream:stream xmlns='jabber:client'", 21},
        {"<stream:stream><stream:features><bind/></stream:features>", 57},
        {"<stream:stream><stream:features><bind/>", 15},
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
        {"<", 0},
        {"<a/><", 4},
        // Bytes that make no sense count as complete, so the parser warns about them.
        {"<a/><!-- x", 10},
        {"<a><![CDATA[", 12},
        {"<a/>junk<b>", 11},
        {"<1>", 3},
        {"< a></a>", 8},
        {"</a><a>", 4},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(get_complete_xml_size(view(c.text)), c.complete) << "input: " << c.text;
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
        pending += piece;
        u64 complete = get_complete_xml_size(view(pending));
        EXPECT_LE(complete, pending.size());
        if (complete == 0) continue;
        XMLElement* unopened = nullptr;
        XMLElement* root =
            parse_xml_tree(memory, String{(char*)pending.data(), complete}, nullptr, &unopened);
        if (root) print_xml_tree(root, 0);
        for (XMLElement* e = unopened; e; e = e->next) console_text += "unopened " + str(e->name) + "\n";
        pending.erase(0, complete);
    }
    EXPECT_EQ(pending, "");
    return console_text;
}

TEST_F(XmlTest, RecordedStanzasCutAnywhereParseAsWhole)
{
    std::vector<Fixture> fixtures = read_stanzas();
    ASSERT_GE(fixtures.size(), 20u);
    std::string stream;  // what the receive loop sees after the stream is open
    for (const Fixture& f : fixtures) {
        if (f.text.find("<stream:stream") != std::string::npos) continue;
        std::string whole = deliver(scratch(), {f.text});
        EXPECT_EQ(whole.find("Warning: Unknown"), std::string::npos) << f.name;
        EXPECT_NE(whole, "") << f.name;
        for (size_t cut = 0; cut <= f.text.size(); cut++) {
            EXPECT_TRUE(deliver(scratch(), {f.text.substr(0, cut), f.text.substr(cut)}) == whole)
                << f.name << " cut at " << cut;
        }
        if (f.text != "</stream:stream>") stream += f.text;  // the stream's end comes last, below
    }

    // All of them back to back with a large message, in 8 KiB pieces and in odd small ones.
    std::string large = "<message type='chat' from='b@localhost/tessel'><body>" +
                        std::string(40000, 'z') + "</body></message>";
    stream = stream + large + stream + "</stream:stream>";
    std::string whole;
    {
        std::vector<std::string> units;
        for (const Fixture& f : fixtures) {
            if (f.text.find("stream:stream") == std::string::npos) units.push_back(f.text);
        }
        std::vector<std::string> all = units;
        all.push_back(large);
        all.insert(all.end(), units.begin(), units.end());
        all.push_back("</stream:stream>");
        whole = deliver(scratch(), all);
    }
    for (size_t piece : {size_t(8192), size_t(7), size_t(1000)}) {
        std::vector<std::string> pieces;
        for (size_t at = 0; at < stream.size(); at += piece) pieces.push_back(stream.substr(at, piece));
        std::string out = deliver(scratch(), pieces);
        size_t differ = std::mismatch(out.begin(), out.end(), whole.begin(), whole.end()).first - out.begin();
        EXPECT_TRUE(out == whole) << "pieces of " << piece << " differ at " << differ << ": "
                                  << out.substr(differ > 200 ? differ - 200 : 0, 400);
    }
}

TEST_F(XmlTest, StreamHeaderCutAnywhereEndsAtItsUnits)
{
    std::vector<Fixture> fixtures = read_stanzas();
    for (const Fixture& f : fixtures) {
        if (f.text.find("<stream:stream") == std::string::npos) continue;
        // The declaration, the stream's start tag and the features each end a unit.
        u64 declaration = f.text.find("?>") + 2;
        u64 stream_tag = f.text.find('>', f.text.find("<stream:stream")) + 1;
        for (size_t cut = 0; cut <= f.text.size(); cut++) {
            u64 expected = cut < declaration ? 0 : cut < stream_tag ? declaration
                           : cut < f.text.size() ? stream_tag : f.text.size();
            EXPECT_EQ(get_complete_xml_size(view(f.text.substr(0, cut))), expected)
                << f.name << " cut at " << cut;
        }
    }
}

}  // namespace
