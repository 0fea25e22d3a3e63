// Parse throughput of the XML reader, stanza by stanza as the receive loop parses, beside libexpat
// and pugixml over the same generated corpus, each doing what it does by default to hand out text:
//   tessel   stream mode under the stream header's namespace context: every byte checked (UTF-8,
//            characters, references, names, the restricted profile), references resolved, line ends
//            and attribute white space normalized, namespaces resolved, duplicate attributes
//            refused; records in the caller's memory, text kept as views where nothing changed.
//   expat    namespace-aware, the same checks and resolution, a tree built from its callbacks with
//            one allocation per node and string (what a tree over expat costs).
//   pugixml  load_buffer_inplace, parse_default: references and line ends resolved in place, no
//            UTF-8 or character check, no namespaces, no duplicate check, white-space-only text
//            dropped; parse_minimal (no resolution at all) is shown as well.
#include <expat.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "bench_support.h"
#include "xml/xml.h"

static const u64 CORPUS_MIN_SIZE = 6 << 20;
static const int ROUNDS = 7;

// ---- The corpus ---------------------------------------------------------------------------------

static u64 random_state = 0x9e3779b97f4a7c15ull;

static u64 next_random()
{
    random_state ^= random_state << 13;
    random_state ^= random_state >> 7;
    random_state ^= random_state << 17;
    return random_state;
}

static u64 random_below(u64 n)
{
    return next_random() % n;
}

// Text of about the given size: words, punctuation, line feeds and the entities a peer escapes.
static std::string make_text(u64 size)
{
    static const char* words[] = {"the", "price", "delivery", "clause", "agreed", "boat", "trailer",
                                  "June", "payment", "within", "days", "of", "signature", "party"};
    static const char* marks[] = {" ", " ", " ", " ", ", ", ". ", "\n", " &amp; ", " &lt;", "&gt; ",
                                  "&apos;", " &quot;"};
    std::string text;
    while (text.size() < size) {
        text += words[random_below(sizeof(words) / sizeof(words[0]))];
        text += marks[random_below(sizeof(marks) / sizeof(marks[0]))];
    }
    text.resize(size);
    // Never end inside an entity.
    size_t amp = text.rfind('&');
    if (amp != std::string::npos && text.find(';', amp) == std::string::npos) text.resize(amp);
    if (text.empty() || text[0] == ' ') text.insert(0, "A");
    return text;
}

// Sizes from 10 B to 64 KiB, most of them short as in a real negotiation; the markup-heavy corpus
// caps them lower.
static u64 text_size_cap = 65536;

static u64 random_text_size()
{
    u64 exponent = random_below(100) < 80 ? random_below(8) : 8 + random_below(9);  // 2^0 .. 2^16
    u64 low = 1ull << exponent;
    u64 size = low + random_below(low);
    if (size < 10) size = 10;
    if (size > text_size_cap) size = text_size_cap;
    return size;
}

static std::string jid_of(u64 n)
{
    static const char* names[] = {"alice", "bob", "carol", "dave"};
    return std::string(names[n % 4]) + "@localhost";
}

static std::string make_stanza(u64 id)
{
    std::string from = jid_of(random_below(4)), to = jid_of(random_below(4));
    std::string t = std::to_string(1700000000 + random_below(10000000));
    std::string ids = std::to_string(id);
    std::string envelope = "<message type='chat' id='" + ids + "' from='" + from + "/tessel' to='" + to +
                           "'><body>";
    std::string procedure = "procedure='" + from + ":" + t + "'";
    std::string clause = " clause='" + from + ":" + t + "'";
    switch (random_below(10)) {
    case 0:
        return "<message type='chat' to='" + to + "' from='" + from + "/tessel' id='" + ids +
               "' xml:lang='en'><body>" + make_text(random_text_size()) + "</body></message>";
    case 1:
        return "<presence from='" + from + "/tessel' to='" + to + "/tessel' xml:lang='en'><show>chat</show>"
               "<status>" + make_text(20) + "</status><priority>5</priority></presence>";
    case 2:
        return "<presence type='" + std::string(random_below(2) ? "subscribe" : "unavailable") + "' to='" +
               to + "' from='" + from + "'/>";
    case 3:
        return "<iq type='result' to='" + to + "/tessel' id='" + ids + "'><query xmlns='jabber:iq:roster' "
               "ver='3'><item subscription='both' jid='" + from + "'/><item subscription='to' jid='carol@"
               "localhost' name='Carol'/></query></iq>";
    case 4:
        return "<iq type='result' to='" + to + "/tessel' from='" + from + "' id='" + ids + "'><vcard "
               "xmlns='urn:ietf:params:xml:ns:vcard-4.0'><fn><text>Bob Builder</text></fn><n><surname>"
               "Builder</surname><given>Bob</given></n><nickname><text>bob</text></nickname><bday><date>"
               "1990-04-01</date></bday><email><text>bob@example.org</text></email><tel><uri>tel:+1-555-"
               "0100</uri></tel><note><text>" + make_text(random_text_size() / 4 + 10) +
               "</text></note></vcard></iq>";
    case 5:
        return envelope + "<x-procedure " + procedure + ">" + make_text(random_below(60) + 10) +
               "</x-procedure></body></message>";
    case 6:
        return envelope + "<x-clause " + procedure + clause + "></x-clause></body></message>";
    case 7:
        return envelope + "<x-revision " + procedure + clause + " revision='" + from + ":" + t + "'>" +
               make_text(random_text_size()) + "</x-revision></body></message>";
    case 8:
        return envelope + "<x-clause-message " + procedure + clause + " message='" +
               from.substr(0, from.find('@')) + ":" + t + "'>" + make_text(random_text_size()) +
               "</x-clause-message></body></message>";
    default:
        return envelope + "<x-clause-decision " + procedure + clause + " revision='" + from + ":" + t +
               "' decision='" + to + ":" + t + "'>" + (random_below(2) ? "AGREE" : "DISAGREE") +
               "</x-clause-decision></body></message>";
    }
}

struct Corpus {
    std::string text;
    std::vector<u64> starts;  // stanza i is [starts[i], starts[i + 1])
};

static Corpus make_corpus()
{
    Corpus corpus;
    for (u64 id = 1; corpus.text.size() < CORPUS_MIN_SIZE; id++) {
        corpus.starts.push_back(corpus.text.size());
        corpus.text += make_stanza(id);
    }
    corpus.starts.push_back(corpus.text.size());
    return corpus;
}

// ---- libexpat building a tree of its own ------------------------------------------------------

struct ExpatAttribute {
    char* name;
    char* value;
    ExpatAttribute* next;
};

struct ExpatNode {
    char* name;
    char* text;
    size_t text_size;
    ExpatAttribute* attributes;
    ExpatNode* child;
    ExpatNode* last_child;
    ExpatNode* parent;
    ExpatNode* next;
};

struct ExpatTree {
    ExpatNode document;
    ExpatNode* current;
    u64 nodes;
};

static ExpatNode* expat_append(ExpatTree* tree)
{
    ExpatNode* node = (ExpatNode*)calloc(1, sizeof(ExpatNode));
    ExpatNode* parent = tree->current;
    if (parent->last_child) {
        parent->last_child->next = node;
    } else {
        parent->child = node;
    }
    parent->last_child = node;
    node->parent = parent;
    tree->nodes++;
    return node;
}

static void XMLCALL expat_start(void* data, const XML_Char* name, const XML_Char** attributes)
{
    ExpatTree* tree = (ExpatTree*)data;
    ExpatNode* node = expat_append(tree);
    node->name = strdup(name);
    ExpatAttribute** link = &node->attributes;
    for (int i = 0; attributes[i]; i += 2) {
        ExpatAttribute* attribute = (ExpatAttribute*)calloc(1, sizeof(ExpatAttribute));
        attribute->name = strdup(attributes[i]);
        attribute->value = strdup(attributes[i + 1]);
        *link = attribute;
        link = &attribute->next;
    }
    tree->current = node;
}

static void XMLCALL expat_end(void* data, const XML_Char* name)
{
    ExpatTree* tree = (ExpatTree*)data;
    tree->current = tree->current->parent;
}

static void XMLCALL expat_text(void* data, const XML_Char* text, int size)
{
    // Expat hands character data in pieces; consecutive pieces make one text node.
    ExpatTree* tree = (ExpatTree*)data;
    ExpatNode* last = tree->current->last_child;
    if (!last || last->name) last = expat_append(tree);
    last->text = (char*)realloc(last->text, last->text_size + size);
    memcpy(last->text + last->text_size, text, size);
    last->text_size += size;
}

static void free_expat_nodes(ExpatNode* node)
{
    while (node) {
        free_expat_nodes(node->child);
        for (ExpatAttribute* a = node->attributes; a;) {
            ExpatAttribute* next = a->next;
            free(a->name);
            free(a->value);
            free(a);
            a = next;
        }
        ExpatNode* next = node->next;
        free(node->name);
        free(node->text);
        free(node);
        node = next;
    }
}

// ---- Runs ---------------------------------------------------------------------------------------

static double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The session's way: the stream header parsed once, its namespace context kept, then each stanza
// parsed in stream mode under it (references resolved, every byte checked, namespaces resolved).
static double run_tessel(const Corpus& corpus, Buffer memory, const XMLNamespaceContext* context, u64* failures)
{
    XMLParseOptions options = {XML_MODE_STREAM, context};
    auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i + 1 < corpus.starts.size(); i++) {
        String stanza = {(char*)corpus.text.data() + corpus.starts[i], corpus.starts[i + 1] - corpus.starts[i]};
        XMLParse parse = parse_xml(memory, stanza, options);
        if (parse.fault || !parse.nodes || parse.unclosed) (*failures)++;
    }
    return seconds_since(start);
}

static double run_expat(const Corpus& corpus, u64* failures)
{
    XML_Parser parser = XML_ParserCreateNS(nullptr, '\x01');
    auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i + 1 < corpus.starts.size(); i++) {
        ExpatTree tree = {};
        tree.current = &tree.document;
        XML_ParserReset(parser, nullptr);
        XML_SetUserData(parser, &tree);
        XML_SetElementHandler(parser, expat_start, expat_end);
        XML_SetCharacterDataHandler(parser, expat_text);
        const char* stanza = corpus.text.data() + corpus.starts[i];
        int size = (int)(corpus.starts[i + 1] - corpus.starts[i]);
        if (XML_Parse(parser, stanza, size, 1) != XML_STATUS_OK) (*failures)++;
        free_expat_nodes(tree.document.child);
    }
    double elapsed = seconds_since(start);
    XML_ParserFree(parser);
    return elapsed;
}

// pugixml parses in place and so spoils its input: each round gets a fresh copy, made untimed.
static double run_pugixml(const Corpus& corpus, std::string* scratch, unsigned options, u64* failures)
{
    pugi::xml_document document;
    *scratch = corpus.text;
    auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i + 1 < corpus.starts.size(); i++) {
        char* stanza = &(*scratch)[corpus.starts[i]];
        size_t size = corpus.starts[i + 1] - corpus.starts[i];
        if (!document.load_buffer_inplace(stanza, size, options, pugi::encoding_utf8)) (*failures)++;
    }
    return seconds_since(start);
}

static int run_corpus(u64 cap)
{
    text_size_cap = cap;
    Corpus corpus = make_corpus();
    u64 stanzas = corpus.starts.size() - 1;
    double megabytes = (double)corpus.text.size() / (1 << 20);
    printf("corpus: %llu stanzas, %.2f MiB, texts of 10 B to %llu B\n", (unsigned long long)stanzas,
           megabytes, (unsigned long long)cap);

    // The receive loop parses into the free tail of its 8,388,607-byte buffer.
    Buffer memory = alloc(8388607);
    static const char header[] = "<?xml version='1.0'?><stream:stream xmlns='jabber:client' xml:lang='en' "
                                 "xmlns:stream='http://etherx.jabber.org/streams' from='localhost' version='1.0'>";
    XMLParse stream = parse_xml(memory, STRING_LITERAL(header), XMLParseOptions{XML_MODE_STREAM, nullptr});
    static XMLNamespaceContext context;
    if (!stream.root || !set_xml_namespace_context(&context, stream.root)) {
        printf("the stream header did not parse\n");
        return 1;
    }
    std::string scratch;
    double best_tessel = 1e9, best_expat = 1e9, best_pugi = 1e9, best_pugi_minimal = 1e9;
    u64 failures[4] = {};
    for (int round = 0; round < ROUNDS; round++) {
        double t = run_tessel(corpus, memory, &context, &failures[0]);
        if (t < best_tessel) best_tessel = t;
        t = run_expat(corpus, &failures[1]);
        if (t < best_expat) best_expat = t;
        t = run_pugixml(corpus, &scratch, pugi::parse_default, &failures[2]);
        if (t < best_pugi) best_pugi = t;
        t = run_pugixml(corpus, &scratch, pugi::parse_minimal, &failures[3]);
        if (t < best_pugi_minimal) best_pugi_minimal = t;
    }
    dealloc(memory);
    if (failures[0] || failures[1] || failures[2] || failures[3]) {
        printf("parse failures: tessel %llu, expat %llu, pugixml %llu, pugixml minimal %llu\n",
               (unsigned long long)failures[0], (unsigned long long)failures[1],
               (unsigned long long)failures[2], (unsigned long long)failures[3]);
        return 1;
    }

    double tessel = megabytes / best_tessel, expat = megabytes / best_expat;
    double pugi = megabytes / best_pugi, pugi_minimal = megabytes / best_pugi_minimal;
    printf("best of %d rounds, MB/s (MiB per second):\n", ROUNDS);
    printf("  parse_xml, stream mode          %8.1f\n", tessel);
    printf("  libexpat with namespaces, tree  %8.1f\n", expat);
    printf("  pugixml in place, default       %8.1f\n", pugi);
    printf("  pugixml in place, minimal       %8.1f\n", pugi_minimal);
    printf("ratio parse_xml / libexpat:         %.2f\n", tessel / expat);
    printf("ratio parse_xml / pugixml default:  %.2f\n", tessel / pugi);
    printf("ratio parse_xml / pugixml minimal:  %.2f\n", tessel / pugi_minimal);
    printf("ratio pugixml default / libexpat:   %.2f\n\n", pugi / expat);
    std::string figure = std::string("XML reader, ") + (cap > 64 ? "negotiation" : "markup-heavy") +
                         " corpus, best of " + std::to_string(ROUNDS) + " rounds";
    print_table_row_rate(figure.c_str(), tessel, pugi, "MB/s", "pugixml in place, default", 1.0);
    return 0;
}

int main()
{
    // The negotiation corpus, then one of short stanzas where markup outweighs text.
    int status = run_corpus(65536);
    if (status == 0) status = run_corpus(64);
    return status;
}
