// Stanza text: stream set-up, the stanzas of the user's actions, JIDs and registration.
#include "xmpp/xmpp.h"

#include <stdlib.h>
#include <string.h>

#include <time.h>

#include <gnutls/crypto.h>

#include "xmpp/caps.h"
#include "xmpp/network.h"
#include "xmpp/stream_management.h"
#include "base/tessel.h"
#include "xml/xml.h"

// These strings are compared whole with the namespace a parsed element resolves to, so one changed
// character stops every match. Several are also spelled out inside the stanza texts below (the
// TLS, bind, roster and vCard ones, for example), and a change has to be made in both places.
const char XMPP_NS_CLIENT[] = "jabber:client";
const char XMPP_NS_STREAMS[] = "http://etherx.jabber.org/streams";
const char XMPP_NS_STREAM_ERRORS[] = "urn:ietf:params:xml:ns:xmpp-streams";
const char XMPP_NS_TLS[] = "urn:ietf:params:xml:ns:xmpp-tls";
const char XMPP_NS_SASL[] = "urn:ietf:params:xml:ns:xmpp-sasl";
const char XMPP_NS_BIND[] = "urn:ietf:params:xml:ns:xmpp-bind";
const char XMPP_NS_STANZAS[] = "urn:ietf:params:xml:ns:xmpp-stanzas";
const char XMPP_NS_PING[] = "urn:xmpp:ping";
const char XMPP_NS_VCARD4[] = "urn:ietf:params:xml:ns:vcard-4.0";
const char XMPP_NS_ROSTER[] = "jabber:iq:roster";
// Stands both in the xmlns of a negotiation element and in the 'for' attribute of the <fallback/>
// beside it. The two must stay equal: that is how a client knowing the element learns that the
// body merely repeats it.
const char XMPP_NS_NEGOTIATION[] = "urn:x-tessel:negotiation:1";
const char XMPP_NS_FALLBACK[] = "urn:xmpp:fallback:0";
const char XMPP_NS_HINTS[] = "urn:xmpp:hints";
const char XMPP_NS_STREAM_LIMITS[] = "urn:xmpp:stream-limits:0";

// Breaks off inside the quotes of xmlns:stream. append_stream_header puts XMPP_NS_STREAMS next and
// closes the quote with the string after it, so neither piece is valid XML alone.
static const char STREAM_HEADER_START[] = "<?xml version='1.0'?><stream:stream xmlns='jabber:client' xmlns:stream='";

// ---- Receiving a whole reply ----------------------------------------------------------------------

static bool is_xml_space_text(String text)
{
    // An empty text passes, as the loop finds nothing to object to. get_only_child_element hands
    // in whole text nodes, read_announced_max_bytes one byte at a time to trim the end of a
    // number.
    for (u64 i = 0; i < text.size; i++) {
        char c = text.data[i];
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return false;
    }
    return true;
}

// Skips spaces and line feeds between top-level units.
static String skip_xml_space(String text)
{
    // A text of white space alone comes back empty. is_reply_complete relies on this to tell a
    // lone stream header, perhaps with a line feed after it, from a header followed by features.
    u64 i = 0;
    while (i < text.size && (text.data[i] == ' ' || text.data[i] == '\n' || text.data[i] == '\r' ||
                             text.data[i] == '\t'))
        i++;
    return string_advance(text, i);
}

// Skips one tag up to its '>', stepping over quoted attribute values; *is_empty tells "/>".
static String skip_xml_tag(String text, bool* is_empty)
{
    // Holds the quote character of the value being read, or 0 outside of values. A '>' is legal
    // inside a value: in <s a='b>c'> the one at index 7 is passed over and the tag ends with the
    // one at index 10. The other kind of quote inside a value doesn't end it either.
    char quote = 0;
    for (u64 i = 0; i < text.size; i++) {
        char c = text.data[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '>') {
            *is_empty = i > 0 && text.data[i - 1] == '/';
            // The rest begins just after the '>'. The slash is looked for in the byte right before
            // it, and the test of i keeps that look from falling in front of the text.
            return string_advance(text, i + 1);
        }
    }
    *is_empty = false;
    // A tag without its '>' uses up the whole text and counts as not empty.
    return string_advance(text, text.size);
}

static bool starts_with(String text, const char* prefix)
{
    // The sizes are compared first, so that memcmp never reads past a text shorter than the
    // prefix.
    u64 size = strlen(prefix);
    return text.size >= size && memcmp(text.data, prefix, size) == 0;
}

// Whether the bytes so far end on a unit boundary and hold something besides the XML declaration
// and (at a stream's start) the stream's opening tag, whatever its prefix: the stream header alone
// is not yet an answer.
static bool is_reply_complete(String text, bool is_stream_start)
{
    // The empty text is refused before the sizes are compared, since 0 whole bytes out of 0 would
    // otherwise pass for a reply. Bytes of a unit that has merely begun make the two sizes differ,
    // and the caller reads on.
    if (text.size == 0 || get_complete_xml_stream_size(text, is_stream_start) != text.size) return false;
    if (!is_stream_start) return true;
    bool is_empty = false;
    String rest = skip_xml_space(text);
    // What is_empty says about the declaration isn't used; the next call sets it again. With <?xml
    // version='1.0'?><stream:stream ...> both steps leave nothing and the answer is false; once
    // <stream:features> follows, it remains in rest and the answer is true.
    if (starts_with(rest, "<?")) rest = skip_xml_space(skip_xml_tag(rest, &is_empty));
    // A closing tag isn't skipped: a server that ends the stream at once has answered too, and the
    // tag left in rest makes the reply complete.
    if (starts_with(rest, "<") && !starts_with(rest, "</")) {
        rest = skip_xml_space(skip_xml_tag(rest, &is_empty));
        if (is_empty) return true;  // the whole stream in one tag
    }
    return rest.size != 0;
}

// One read that waits at most timeout_ms (0: no limit); *is_timed_out tells that the time ran out.
typedef Buffer (*ReceiveFunction)(void* channel, Buffer buffer, u32 timeout_ms, bool* is_timed_out);

static Buffer receive_plain(void* channel, Buffer buffer, u32 timeout_ms, bool* is_timed_out)
{
    // The channel is the address of a descriptor here, as xmpp_recv_plain_reply passes it, while
    // receive_tls gets the session handle itself. Cast and caller have to be changed together, as
    // void* hides a mismatch from the compiler.
    SocketDescriptor socket = *(SocketDescriptor*)channel;
    *is_timed_out = !wait_readable(socket, timeout_ms);
    // Nothing read with is_timed_out set means the time ran out; nothing read without it means the
    // stream ended or failed. receive_reply depends on the difference.
    if (*is_timed_out) return Buffer{buffer.data, 0};
    return os_recv(socket, buffer);
}

// The wait is left to the TLS layer instead of wait_readable: GnuTLS may already hold decrypted
// bytes, for which the socket doesn't turn readable again.
static Buffer receive_tls(void* channel, Buffer buffer, u32 timeout_ms, bool* is_timed_out)
{
    return recv_tls_data_within((gnutls_session_t)channel, buffer, timeout_ms, is_timed_out);
}

// Dumps a text under the given name with the text of every <password> element masked: a server may
// echo a refused registration whole, password included (ejabberd does), a raw stanza the user typed
// may carry one, and the console goes to the standard output.
static void dump_masked(String name, String response)
{
    static const String OPEN = STRING_LITERAL("<password>");
    static const String CLOSE = STRING_LITERAL("</password>");
    // A first pass looks for one opening tag, so that a text without any goes to the console
    // uncopied. The bound is written as a sum because response.size - OPEN.size would wrap around,
    // both being unsigned, for a text shorter than the tag.
    bool has_password = false;
    for (u64 i = 0; i + OPEN.size <= response.size && !has_password; i++)
        has_password = String{response.data + i, OPEN.size} == OPEN;
    if (!has_password) {
        _console_put(name, response);
        return;
    }
    // Each masked text becomes "***", whatever its length: at most 3 bytes more per element opening.
    Buffer masked = alloc(response.size + 3 * (response.size / OPEN.size + 1));
    // The write position, which drifts from the read position i as soon as a password is replaced.
    // For a response of 100 bytes the space is 133: no more than ten openings of 10 bytes fit into
    // it, and they could add 30 bytes at most.
    u64 size = 0;
    for (u64 i = 0; i < response.size;) {
        // <password>abc</password> comes out as <password>***</password>: the opening and the
        // asterisks are written, i moves past abc, and the closing tag is then copied byte by byte
        // in the branch for ordinary text.
        if (i + OPEN.size <= response.size && String{response.data + i, OPEN.size} == OPEN) {
            memcpy(masked.data + size, OPEN.data, OPEN.size);
            memcpy(masked.data + size + OPEN.size, "***", 3);
            size += OPEN.size + 3;
            i += OPEN.size;
            // Stops in front of the closing tag or, when a cut reply has none, at the end of the
            // text, so that half a password isn't shown either. The sum is tested first to keep
            // the comparison inside the response.
            while (i < response.size && !(i + CLOSE.size <= response.size &&
                                          String{response.data + i, CLOSE.size} == CLOSE))
                i++;
        } else {
            masked.data[size++] = response.data[i++];
        }
    }
    String shown = String{masked.data, size};
    _console_put(name, shown);
    dealloc(masked);
}

static void dump_reply(String response)
{
    dump_masked(STRING_LITERAL("response"), response);
}

void dump_masked_request(String request)
{
    dump_masked(STRING_LITERAL("request"), request);
}

// Reads after read into the buffer until the reply is complete, the stream ends, the buffer is full or
// the wait's time, counted from the first read, runs out.
static Buffer receive_reply(ReceiveFunction receive, void* channel, Buffer buffer, bool is_stream_start,
                            XMPPWait* wait, bool is_dumped = true)
{
    // No wait at all and a limit of 0 mean the same: deadline stays 0, remaining stays 0 on each
    // turn, and the receive function takes 0 as no limit.
    u32 timeout_ms = wait ? wait->timeout_ms : 0;
    u64 deadline = timeout_ms ? get_monotonic_ms() + timeout_ms : 0;
    u64 received = 0;
    while (received < buffer.size) {
        u32 remaining = 0;
        if (deadline) {
            u64 now = get_monotonic_ms();
            // The time left is worked out anew before each read, so a server sending a few bytes
            // at a time can't stretch the whole wait: of a limit of 30000 ms, a read that begins
            // after 29000 gets 1000. A remainder of 0 has to end the loop here, because passed on
            // it would mean no limit.
            remaining = now < deadline ? (u32)(deadline - now) : 0;
            if (remaining == 0) {
                wait->is_timed_out = true;
                break;
            }
        }
        bool is_timed_out = false;
        Buffer read = receive(channel, buffer_advance(buffer, received), remaining, &is_timed_out);
        if (is_timed_out) {
            wait->is_timed_out = true;
            break;
        }
        // The stream ended or the read failed. What came before is still returned, whole or not,
        // and the parsing and the checks of the caller decide about it.
        if (read.size == 0) break;
        received += read.size;
        // The test covers everything received since the start, not just the last read, because the
        // network may split a unit anywhere, even in the middle of a tag name.
        if (is_reply_complete(String{buffer.data, received}, is_stream_start)) break;
    }
    // The dump comes before the size is set to 0 for a time-out, so the console still shows what
    // part of the answer had arrived, though the caller gets nothing.
    String response = String{buffer.data, received};
    if (is_dumped) dump_reply(response);
    // A reply cut short by the time limit is no reply.
    if (wait && wait->is_timed_out) received = 0;
    // Size 0 stands for a closed stream as well as for a time-out; wait->is_timed_out tells them
    // apart. The flag is set in this function but not reset, so a wait that has run out once makes
    // later replies empty until its owner clears it.
    return Buffer{buffer.data, received};
}

Buffer xmpp_recv_plain_reply(SocketDescriptor socket, Buffer buffer, bool is_stream_start, XMPPWait* wait)
{
    // The address of the parameter is enough, as receive_reply doesn't use the channel after it
    // returns.
    return receive_reply(receive_plain, &socket, buffer, is_stream_start, wait);
}

Buffer xmpp_recv_tls_reply(gnutls_session_t session, Buffer buffer, bool is_stream_start, XMPPWait* wait)
{
    return receive_reply(receive_tls, session, buffer, is_stream_start, wait);
}

// For replies that must not reach the console at all: the last argument turns the dump off, where
// the other two functions mask just the text of <password> elements. It is meant for the middle of
// a stream, as is_stream_start is fixed to false.
Buffer xmpp_recv_tls_secret_reply(gnutls_session_t session, Buffer buffer, XMPPWait* wait)
{
    return receive_reply(receive_tls, session, buffer, false, wait, false);
}

// The declarations of a client stream as servers write them, for the steps given no context.
const XMLNamespaceContext* get_client_stream_context()
{
    static XMLNamespaceContext context;
    static bool is_made = false;
    if (!is_made) {
        static const char header[] =
            "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>";
        char memory[4096] __attribute__((aligned(16)));
        // The options carry no context, since this very tag supplies the declarations. parse_xml
        // is called directly because xmpp_parse_reply falls back on this function when given no
        // context and would call it again without end.
        XMLParseOptions options = {XML_MODE_STREAM, nullptr};
        XMLParse parse = parse_xml(Buffer{memory, sizeof(memory)}, STRING_LITERAL(header), options);
        // Stays false when the header didn't parse or its declarations weren't taken, so the next
        // call tries again.
        is_made = parse.root && set_xml_namespace_context(&context, parse.root);
    }
    return &context;
}

// The reply must lie at the start of the buffer, where the receive functions leave it; the tree is
// built in the space behind it. Writing the next stanza into the same buffer destroys both, so
// what is needed longer has to be copied first. The result is the first top-level node, null when
// there is none, and its next leads to whatever else came in the same reply.
XMLElement* xmpp_parse_reply(Buffer buffer, Buffer reply, const XMLNamespaceContext* context)
{
    // The tree's records need aligned memory after the reply.
    Buffer memory = buffer_advance(buffer, reply.size);
    // The bytes up to the next multiple of 16: an address ending in hexadecimal 5 gives 16 - 5 =
    // 11. The outer mask turns the 16 of an aligned address into 0.
    u64 skip = (16 - ((uintptr_t)memory.data & 15)) & 15;
    // Limited to what is left, for a reply that fills the buffer to its last bytes: the parser
    // then gets an empty space instead of one that begins past the end.
    memory = buffer_advance(memory, skip < memory.size ? skip : memory.size);
    // Stanzas inside a stream rely on the declarations of its opening tag: a plain <iq> is in
    // jabber:client because the header said so. Read without a context, it would match none of the
    // namespace checks.
    XMLParseOptions options = {XML_MODE_STREAM, context ? context : get_client_stream_context()};
    XMLParse parse = parse_xml(memory, String{reply.data, reply.size}, options);
    print_xml_tree(parse.nodes, 0);
    return parse.nodes;
}

// Null stands for no child element, for more than one, and for text other than white space between
// them. <iq> with line feeds around a single <bind/> gives the bind; a second element beside it
// gives null, so a caller never works on the first of several by chance.
XMLElement* get_only_child_element(XMLElement* element)
{
    XMLElement* found = nullptr;
    for (XMLElement* child = element->child; child; child = child->next) {
        if (is_xml_text(child)) {
            if (!is_xml_space_text(child->text)) return nullptr;
            continue;
        }
        if (found) return nullptr;
        found = child;
    }
    return found;
}

// A stream header reply: the tree of the stream's start, read as a new stream.
static XMLElement* parse_stream_start(Buffer buffer, Buffer reply, XMLNamespaceContext* context)
{
    // The same layout as in xmpp_parse_reply: reply first, then the tree from the next multiple of
    // 16.
    Buffer memory = buffer_advance(buffer, reply.size);
    u64 skip = (16 - ((uintptr_t)memory.data & 15)) & 15;
    memory = buffer_advance(memory, skip < memory.size ? skip : memory.size);
    // A stream's opening tag has nothing around it to inherit from and must declare its own
    // namespaces, hence no context.
    XMLParseOptions options = {XML_MODE_STREAM, nullptr};
    XMLParse parse = parse_xml(memory, String{reply.data, reply.size}, options);
    print_xml_tree(parse.nodes, 0);
    if (!parse.nodes) return nullptr;
    // Compared by namespace and local name, so the prefix the server picked for its stream tag
    // doesn't matter.
    if (!parse.root || !is_xml_element(parse.root, XMPP_NS_STREAMS, "stream")) {
        console_put("Warning: No XMPP <stream:stream> found.\n");
        return nullptr;
    }
    // Keeps this stream's declarations for the replies that follow, which are parsed on their own
    // without the opening tag. A caller that passes null does without and gets the usual client
    // declarations later.
    if (context && !set_xml_namespace_context(context, parse.root)) return nullptr;
    return parse.root;
}

// ---- Building stanzas -----------------------------------------------------------------------------

// A stanza fits when at least one byte of the space is left over (appends cut silently at the end).
static bool stanza_fits(Buffer start, Buffer rest)
{
    // A space filled to its last byte can't be told from one where text was cut off, so it counts
    // as too small: 4096 bytes take a stanza of 4095 at most. The size in the warning is that of
    // the whole space, as the full length isn't known.
    if (rest.size > 0) return true;
    console_log("Warning: Stanza too large to send (%lu bytes or more), not sent.\n", start.size);
    return false;
}

// For values that may hold a quote, a '<' or an '&', which would otherwise end the attribute or
// the text they stand in. Fixed markup goes through buffer_append_cstr instead, as escaping would
// spoil it.
static Buffer append_escaped(Buffer buffer, String text)
{
    return buffer_append_escaped_xml(buffer, text);
}

static Buffer append_escaped(Buffer buffer, const char* text)
{
    return buffer_append_escaped_xml(buffer, to_string(text));
}

// An identity attribute value: the JID, a colon and the time.
static Buffer append_jid_time(Buffer buffer, String jid, s64 time)
{
    buffer = append_escaped(buffer, jid);
    buffer = buffer_append_char(buffer, ':');
    return buffer_append_s64(buffer, time);
}

// The <stream:stream> tag is left open on purpose: what is sent afterwards is its content, until
// xmpp_send_end_stream closes it.
static Buffer append_stream_header(Buffer buffer, String host)
{
    buffer = buffer_append_cstr(buffer, STREAM_HEADER_START);
    buffer = buffer_append_cstr(buffer, XMPP_NS_STREAMS);
    buffer = buffer_append_cstr(buffer, "' to='");
    buffer = append_escaped(buffer, host);
    return buffer_append_cstr(buffer, "' version='1.0'>");
}

// Dumps and sends a stanza on a session whose send lock the caller holds.
static void send_session_stanza(gnutls_session_t session, Buffer start, Buffer rest)
{
    if (!stanza_fits(start, rest)) return;
    String request = buffer_written(start, rest);
    console_dump(request);
    send_all_tls_data(session, request);
}

// Whether a reply's id names the request: the same number, written in decimal digits.
static bool is_reply_id(String reply_id, u64 id)
{
    // The conversion has to succeed before the values are compared. value starts at 0, so a text
    // that isn't a number could otherwise pass for the id 0.
    u64 value = 0;
    return string_to_u64(reply_id, &value) && value == id;
}

// ---- Stream set-up --------------------------------------------------------------------------------

int xmpp_begin_unencypted_stream(SocketDescriptor socket, Buffer buffer, String host, XMLNamespaceContext* context,
                                 XMPPWait* wait)
{
    // One buffer serves for both directions: it holds the request until os_send is done, then the
    // reply and its tree. The send must therefore stay in front of the receive.
    Buffer rest = append_stream_header(buffer, host);
    String request = buffer_written(buffer, rest);
    console_dump(request);
    os_send(socket, request);

    Buffer reply = xmpp_recv_plain_reply(socket, buffer, true, wait);
    if (reply.size == 0) {
        console_put("Warning: The server sent no stream header.\n");
        return -1;
    }
    XMLElement* stream = parse_stream_start(buffer, reply, context);
    if (!stream) return -1;
    XMLElement* features = get_xml_child(stream, XMPP_NS_STREAMS, "features");
    if (!features) {
        console_put("Warning: Stream doesn't have <stream:features>.\n");
        return -1;
    }
    // A server that doesn't offer encryption is refused here, before anything but the stream
    // header has been sent on the plain socket. A result of 0 means that xmpp_request_starttls can
    // follow.
    if (!get_xml_child(features, XMPP_NS_TLS, "starttls")) {
        console_put("Warning: Stream features doesn't have <starttls>.\n");
        return -1;
    }
    return 0;
}

int xmpp_request_starttls(SocketDescriptor socket, Buffer buffer, const XMLNamespaceContext* context, XMPPWait* wait)
{
    os_send(socket, STRING_LITERAL("<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"));
    Buffer reply = xmpp_recv_plain_reply(socket, buffer, false, wait);
    if (reply.size == 0) {
        console_put("Warning: The server didn't answer the STARTTLS request.\n");
        return -1;
    }
    XMLElement* tree = xmpp_parse_reply(buffer, reply, context);
    // <proceed/> must stand alone and empty. The bytes after it belong to the TLS handshake, so
    // more plain XML in the same read means the two sides disagree about where encryption starts.
    if (!tree || !is_xml_element(tree, XMPP_NS_TLS, "proceed") || !tree->is_void || tree->next) {
        console_put("Warning: Expected a void <proceed/> alone in reply to <starttls/>.\n");
        return -1;
    }
    return 0;
}

// The largest stanza the stream's features announce (XEP-0478), or 0 when they announce none or a
// value that isn't a positive number.
static u64 read_announced_max_bytes(XMLElement* stream)
{
    // Any of the three nested elements may be missing, and each lookup is made just when the one
    // before succeeded. The result 0 then says that no limit was announced.
    XMLElement* features = get_xml_child(stream, XMPP_NS_STREAMS, "features");
    XMLElement* limits = features ? get_xml_child(features, XMPP_NS_STREAM_LIMITS, "limits") : nullptr;
    XMLElement* max_bytes = limits ? get_xml_child(limits, XMPP_NS_STREAM_LIMITS, "max-bytes") : nullptr;
    if (!max_bytes) return 0;
    // Trims both ends, as a server may put the number on a line of its own: a line feed, 262144
    // and two spaces become 262144.
    String text = skip_xml_space(get_xml_text(max_bytes));
    while (text.size && is_xml_space_text(String{text.data + text.size - 1, 1})) text.size--;
    u64 value = 0;
    // The test for digits keeps out signs and units before the conversion. A 0 is refused too,
    // since the caller reads 0 as no limit announced and not as a limit of no bytes.
    if (!string_has_only_digits(text) || !string_to_u64(text, &value) || value == 0) {
        console_log("Warning: The server announced the stanza limit '%.*s', which isn't a number of bytes; "
                    "it was ignored.\n",
                    (int)text.size, text.data);
        return 0;
    }
    console_log("Info: The server takes stanzas of at most %lu bytes.\n", value);
    return value;
}

int xmpp_begin_stream(gnutls_session_t session, Buffer buffer, String host, XMLNamespaceContext* context,
                      XMPPWait* wait, XMLElement** features, u64* max_stanza_bytes, bool* has_stream_management)
{
    // The same exchange as on the plain socket, now inside TLS. XMPP starts a stream anew after
    // authentication, with other features than before, so what this call reports holds for the
    // stream just opened and not for the next.
    Buffer rest = append_stream_header(buffer, host);
    String request = buffer_written(buffer, rest);
    console_dump(request);
    send_all_tls_data(session, request);

    Buffer reply = xmpp_recv_tls_reply(session, buffer, true, wait);
    if (reply.size == 0) {
        console_put("Warning: The server sent no stream header.\n");
        return -1;
    }
    XMLElement* stream = parse_stream_start(buffer, reply, context);
    if (!stream) {
        console_put("Warning: The server's stream header didn't parse.\n");
        return -1;
    }
    // Null when the server sent none, which isn't a failure here, unlike in the unencrypted
    // stream. The element lies in the caller's buffer and is lost with the next stanza written
    // there.
    if (features) *features = get_xml_child(stream, XMPP_NS_STREAMS, "features");
    if (max_stanza_bytes) *max_stanza_bytes = read_announced_max_bytes(stream);
    if (has_stream_management) {
        // Looked up again because features may be null: each of the three results is optional for
        // the caller, independently of the others.
        XMLElement* offered = get_xml_child(stream, XMPP_NS_STREAMS, "features");
        *has_stream_management = offered && get_xml_child(offered, XMPP_NS_SM, "sm");
    }
    return 0;
}

String xmpp_iq_set_bind_resource(gnutls_session_t session, Buffer buffer, u64 id, String resource,
                                 const XMLNamespaceContext* context, XMPPWait* wait)
{
    Buffer rest = buffer_append_cstr(buffer, "<iq type='set' id='");
    rest = buffer_append_u64(rest, id);
    rest = buffer_append_cstr(rest, "'>");
    // With no resource asked for, an empty <bind/> leaves the choice to the server.
    if (resource.size) {
        rest = buffer_append_cstr(rest, "<bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><resource>");
        rest = append_escaped(rest, resource);
        rest = buffer_append_cstr(rest, "</resource></bind>");
    } else {
        rest = buffer_append_cstr(rest, "<bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/>");
    }
    rest = buffer_append_cstr(rest, "</iq>");
    String request = buffer_written(buffer, rest);
    console_dump(request);
    send_all_tls_data(session, request);

    Buffer reply = xmpp_recv_tls_reply(session, buffer, false, wait);
    if (reply.size == 0) {
        console_put("Warning: The server didn't answer the bind request.\n");
        return String{};
    }
    XMLElement* iq = xmpp_parse_reply(buffer, reply, context);
    // One request is under way at this point and one answer is expected, so a second top-level
    // node in the reply is refused along with a missing or foreign one.
    if (!iq || !is_xml_element(iq, XMPP_NS_CLIENT, "iq") || iq->next) {
        console_put("Warning: Expected one <iq> in reply to the bind request.\n");
        return String{};
    }
    String reply_id = get_xml_attribute_ns(iq, "", "id");
    if (!is_reply_id(reply_id, id)) {
        console_log("Warning: The bind reply's id '%.*s' isn't the request's %lu.\n", (int)reply_id.size,
                    reply_id.data, id);
        return String{};
    }
    // An error and a missing type end up here alike, as just the exact word result means the
    // resource is bound.
    if (get_xml_attribute_ns(iq, "", "type") != "result") {
        console_put("Warning: The server refused to bind the resource.\n");
        return String{};
    }
    XMLElement* bind = get_only_child_element(iq);
    if (!bind || !is_xml_element(bind, XMPP_NS_BIND, "bind")) {
        console_put("Warning: Expected one <bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'> in the bind reply.\n");
        return String{};
    }
    XMLElement* jid = get_only_child_element(bind);
    if (!jid || !is_xml_element(jid, XMPP_NS_BIND, "jid")) {
        console_put("Warning: Expected one <jid> in the bind reply.\n");
        return String{};
    }
    // The JID must be the single child of <jid>, without markup around or behind it.
    XMLElement* text = jid->child;
    if (!text || !is_xml_text(text) || text->resolved_text.size == 0 || text->next) {
        console_put("Warning: Expected the bound JID as the text of <jid>.\n");
        return String{};
    }
    // The server may have changed or replaced the resource asked for, so this text and not the
    // request says which full JID the session has. It is the form with entities resolved; it lies
    // in the buffer and has to be copied before the buffer is used again.
    return text->resolved_text;
}

// Available presence, as there is no type attribute. The ver is a hash over the identity and
// features which append_disco_info lists (XEP-0115); if the two drift apart, clients that verify
// it ignore the announced features. An empty result means it didn't fit.
String write_presence(Buffer buffer, String from)
{
    Buffer rest = buffer_append_cstr(buffer, "<presence from='");
    rest = append_escaped(rest, from);
    rest = buffer_append_cstr(rest, "'><priority>1</priority><c xmlns='http://jabber.org/protocol/caps' hash='sha-1' node='");
    rest = append_escaped(rest, TESSEL_CAPS_NODE);
    rest = buffer_append_cstr(rest, "' ver='");
    rest = append_escaped(rest, get_tessel_caps_ver());
    rest = buffer_append_cstr(rest, "'/></presence>");
    if (!stanza_fits(buffer, rest)) return {};
    return buffer_written(buffer, rest);
}

void xmpp_send_presence(gnutls_session_t session, Buffer buffer, String from)
{
    String request = write_presence(buffer, from);
    // Too large for the buffer; stanza_fits has already logged it.
    if (request.size == 0) return;
    console_dump(request);
    send_all_tls_data(session, request);
}

// ---- Stream management (XEP-0198) -----------------------------------------------------------------

static String finish_sm_element(Buffer start, Buffer rest)
{
    // start is the whole space and rest what the last append left of it. An empty result tells the
    // callers of the four writers below that nothing may be sent.
    if (!stanza_fits(start, rest)) return {};
    return buffer_written(start, rest);
}

// This and the next three write stream-level elements, not stanzas: they have no id, and neither
// side includes them in its h. With resume='true' the server is asked for an id, which a later
// <resume/> hands back as previd.
String write_sm_enable(Buffer buffer)
{
    return finish_sm_element(buffer, buffer_append_cstr(buffer, "<enable xmlns='urn:xmpp:sm:3' resume='true'/>"));
}

// h is the number of the server's stanzas handled on the old stream, and the server resends what
// lies beyond it. It must therefore be read after the last stanza of that stream has been counted,
// or some arrive twice.
String write_sm_resume(Buffer buffer, u32 h, String previd)
{
    Buffer rest = buffer_append_cstr(buffer, "<resume xmlns='urn:xmpp:sm:3' h='");
    rest = buffer_append_u64(rest, h);
    rest = buffer_append_cstr(rest, "' previd='");
    rest = append_escaped(rest, previd);
    rest = buffer_append_cstr(rest, "'/>");
    return finish_sm_element(buffer, rest);
}

// Confirms everything up to h at once, not a single stanza, so a later count makes up for an
// answer that wasn't sent.
String write_sm_ack(Buffer buffer, u32 h)
{
    Buffer rest = buffer_append_cstr(buffer, "<a xmlns='urn:xmpp:sm:3' h='");
    rest = buffer_append_u64(rest, h);
    rest = buffer_append_cstr(rest, "'/>");
    return finish_sm_element(buffer, rest);
}

String write_sm_request(Buffer buffer)
{
    return finish_sm_element(buffer, buffer_append_cstr(buffer, "<r xmlns='urn:xmpp:sm:3'/>"));
}

void xmpp_send_stream_error(gnutls_session_t session, String condition)
{
    // The fixed markup takes 76 bytes and one must remain free, which leaves 179 for the
    // condition. The condition becomes an element name and goes in unescaped, so it has to be one
    // of the standard's names, such as not-well-formed.
    char space[256];
    Buffer start = {space, sizeof(space)};
    Buffer rest = buffer_append_cstr(start, "<stream:error><");
    rest = buffer_append_string(rest, condition);
    rest = buffer_append_cstr(rest, " xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error>");
    send_session_stanza(session, start, rest);
}

// Closes the tag that append_stream_header left open. No stanza can follow on this stream.
void xmpp_send_end_stream(gnutls_session_t session)
{
    const char* request = "</stream:stream>";
    console_dump(request);
    send_all_tls_data(session, to_string(request));
}

// ---- Roster, presence, vCard and chat -------------------------------------------------------------

// "<NAME type='TYPE' id='ID' from='FROM'": the opening every window stanza shares.
static Buffer append_stanza_opening(Buffer buffer, const char* name, const char* type, u64 id, String from)
{
    // The tag stays open, without its '>', so that callers can add a 'to' or go straight to the
    // content. name and type are written unescaped and must be fixed words of the protocol.
    buffer = buffer_append_char(buffer, '<');
    buffer = buffer_append_cstr(buffer, name);
    buffer = buffer_append_cstr(buffer, " type='");
    buffer = buffer_append_cstr(buffer, type);
    buffer = buffer_append_cstr(buffer, "' id='");
    buffer = buffer_append_u64(buffer, id);
    buffer = buffer_append_cstr(buffer, "' from='");
    buffer = append_escaped(buffer, from);
    return buffer_append_char(buffer, '\'');
}

static Buffer append_to(Buffer buffer, String to)
{
    buffer = buffer_append_cstr(buffer, " to='");
    buffer = append_escaped(buffer, to);
    return buffer_append_char(buffer, '\'');
}

// The markup around one profile value. Whatever elements the opening leaves open the closing has
// to close in reverse order; the type elements inside it are already complete.
struct VCardProperty {
    const char* opening;
    const char* closing;
};

Buffer buffer_append_vcard4(Buffer buffer, VCard vcard)
{
    // The order on the wire, which puts email before role.
    const char* texts[8] = {vcard.fullname, vcard.email, vcard.role, vcard.telephone,
                            vcard.url, vcard.organization, vcard.work_street, vcard.key};
    // Entry i belongs to texts[i] above, so the two lists must be reordered or extended together,
    // along with the 8 in the loop.
    static const VCardProperty properties[8] = {
        {"<fn><text>", "</text></fn>"},
        {"<email><parameters><type><text>work</text></type></parameters><text>", "</text></email>"},
        {"<role><parameters><type><text>work</text></type></parameters><text>", "</text></role>"},
        {"<tel><parameters><type><text>work</text></type></parameters><uri>", "</uri></tel>"},
        {"<url><uri>", "</uri></url>"},
        {"<org><parameters><type><text>work</text></type></parameters><text>", "</text></org>"},
        {"<adr><parameters><type><text>work</text></type></parameters><street>", "</street></adr>"},
        {"<key><text>", "</text></key>"},
    };
    buffer = buffer_append_cstr(buffer, "<vcard xmlns='urn:ietf:params:xml:ns:vcard-4.0'>");
    for (u32 i = 0; i < 8; i++) {
        // A field that is null or empty leaves out its whole element, so a profile with just a
        // name becomes a <vcard> holding a single <fn>.
        if (!texts[i] || !texts[i][0]) continue;
        buffer = buffer_append_cstr(buffer, properties[i].opening);
        buffer = append_escaped(buffer, texts[i]);
        buffer = buffer_append_cstr(buffer, properties[i].closing);
    }
    return buffer_append_cstr(buffer, "</vcard>");
}

Buffer buffer_append_vcard_temp(Buffer buffer, VCard vcard)
{
    // In the order of XEP-0054's DTD; the type elements say which of several the field is.
    const char* texts[8] = {vcard.fullname, vcard.work_street, vcard.telephone, vcard.email,
                            vcard.role, vcard.organization, vcard.url, vcard.key};
    // Paired by index with the texts above, like the vCard 4 table but in another order: the
    // telephone is entry 2 here and entry 3 there, so neither list can serve for both formats.
    static const VCardProperty properties[8] = {
        {"<FN>", "</FN>"},
        {"<ADR><WORK/><STREET>", "</STREET></ADR>"},
        {"<TEL><WORK/><VOICE/><NUMBER>", "</NUMBER></TEL>"},
        {"<EMAIL><WORK/><INTERNET/><USERID>", "</USERID></EMAIL>"},
        {"<ROLE>", "</ROLE>"},
        {"<ORG><ORGNAME>", "</ORGNAME></ORG>"},
        {"<URL>", "</URL>"},
        {"<KEY><CRED>", "</CRED></KEY>"},
    };
    buffer = buffer_append_cstr(buffer, "<vCard xmlns='vcard-temp'>");
    for (u32 i = 0; i < 8; i++) {
        if (!texts[i] || !texts[i][0]) continue;
        buffer = buffer_append_cstr(buffer, properties[i].opening);
        buffer = append_escaped(buffer, texts[i]);
        buffer = buffer_append_cstr(buffer, properties[i].closing);
    }
    return buffer_append_cstr(buffer, "</vCard>");
}

VCardForm get_vcard_fallback(VCardForm form, String condition)
{
    // Just these two conditions mean that the other side doesn't know the form. Any other, such as
    // item-not-found or forbidden, is an answer about the profile itself, and asking in an older
    // form isn't tried.
    bool is_missing = condition == "service-unavailable" || condition == "feature-not-implemented";
    if (!is_missing || form >= VCARD_FORM_TEMP) return VCARD_FORM_NONE;
    // Relies on the forms being numbered from newest to oldest without gaps: a refused PEP request
    // leads to the vCard 4 iq, that to vcard-temp, and that to none, so a chain of refusals ends
    // after three requests.
    return (VCardForm)(form + 1);
}

const char* get_vcard_form_name(VCardForm form)
{
    // Indexed by the form's number, so the order must follow the enum. Values from VCARD_FORM_NONE
    // up don't reach the array.
    static const char* const names[] = {"PEP", "vCard 4 iq", "vcard-temp"};
    return form < VCARD_FORM_NONE ? names[form] : "none";
}

StanzaKind get_vcard_get_kind(VCardForm form)
{
    // The plain vCard 4 request is what remains after the two tests, for VCARD_FORM_NONE as well,
    // so a caller has to stop at none before it asks for a kind. get_vcard_set_kind works the same
    // way.
    if (form == VCARD_FORM_PEP) return STANZA_VCARD_PEP_GET;
    if (form == VCARD_FORM_TEMP) return STANZA_VCARD_TEMP_GET;
    return STANZA_VCARD_GET;
}

StanzaKind get_vcard_set_kind(VCardForm form)
{
    if (form == VCARD_FORM_PEP) return STANZA_VCARD_PEP_SET;
    if (form == VCARD_FORM_TEMP) return STANZA_VCARD_TEMP_SET;
    return STANZA_VCARD_SET;
}

void dealloc_vcard(VCard vcard)
{
    // The profile owns its eight texts, each allocated by itself, and a null one is skipped. The
    // struct came by value, so the caller's pointers keep their old values and must not be used or
    // freed again.
    char* fields[8] = {vcard.fullname, vcard.role, vcard.email, vcard.telephone,
                       vcard.url, vcard.organization, vcard.work_street, vcard.key};
    for (char* field : fields) {
        if (field) dealloc_cstr(field);
    }
}

// The namespaces of the standard queries and of the other profile forms.
const char XMPP_NS_DISCO_INFO[] = "http://jabber.org/protocol/disco#info";
const char XMPP_NS_CAPS[] = "http://jabber.org/protocol/caps";
const char XMPP_NS_VERSION[] = "jabber:iq:version";
const char XMPP_NS_TIME[] = "urn:xmpp:time";
const char XMPP_NS_MAM[] = "urn:xmpp:mam:2";
const char XMPP_NS_FORWARD[] = "urn:xmpp:forward:0";
const char XMPP_NS_RSM[] = "http://jabber.org/protocol/rsm";
const char XMPP_NS_STANZA_ID[] = "urn:xmpp:sid:0";
const char XMPP_NS_PUBSUB[] = "http://jabber.org/protocol/pubsub";
const char XMPP_NS_VCARD_TEMP[] = "vcard-temp";
// The name of a PEP node, not of an XML namespace. The two PEP stanzas in write_stanza spell it
// out and have to agree with it.
const char XMPP_NODE_VCARD4[] = "urn:xmpp:vcard4";

// ---- Answers to requests from others --------------------------------------------------------------

// A received value, as the reader resolved it, written escaped again.
static Buffer append_received_value(Buffer buffer, String value)
{
    return append_escaped(buffer, value);
}

static Buffer append_iq_answer_opening(Buffer buffer, const char* type, String request_id, String from,
                                       String to)
{
    // The id is the requester's own text, echoed because the requester finds its request by it; it
    // needn't be a number like the ids of our own requests. The tag is left open for the caller to
    // finish.
    buffer = buffer_append_cstr(buffer, "<iq type='");
    buffer = buffer_append_cstr(buffer, type);
    buffer = buffer_append_cstr(buffer, "' id='");
    buffer = append_received_value(buffer, request_id);
    buffer = buffer_append_cstr(buffer, "' from='");
    buffer = append_escaped(buffer, from);
    buffer = buffer_append_char(buffer, '\'');
    // A request without a sender came from the server on behalf of the account, and the answer
    // goes back the same way, without a 'to'.
    return to.size ? append_to(buffer, to) : buffer;
}

// XEP-0030: the identity and every feature, and the node asked for echoed (a caps node#ver query).
static Buffer append_disco_info(Buffer buffer, String node)
{
    buffer = buffer_append_cstr(buffer, "<query xmlns='http://jabber.org/protocol/disco#info'");
    if (node.size) {
        buffer = buffer_append_cstr(buffer, " node='");
        buffer = append_received_value(buffer, node);
        buffer = buffer_append_char(buffer, '\'');
    }
    DiscoIdentity identity = get_tessel_identity();
    buffer = buffer_append_cstr(buffer, "><identity category='");
    buffer = append_escaped(buffer, identity.category);
    buffer = buffer_append_cstr(buffer, "' type='");
    buffer = append_escaped(buffer, identity.type);
    buffer = buffer_append_cstr(buffer, "' name='");
    buffer = append_escaped(buffer, identity.name);
    buffer = buffer_append_cstr(buffer, "'/>");
    // The list has to be the one the caps ver in our presence was computed from. Its order is
    // free, since XEP-0115 sorts the features before hashing.
    for (u32 i = 0; i < get_tessel_feature_count(); i++) {
        buffer = buffer_append_cstr(buffer, "<feature var='");
        buffer = append_escaped(buffer, get_tessel_feature(i));
        buffer = buffer_append_cstr(buffer, "'/>");
    }
    return buffer_append_cstr(buffer, "</query>");
}

static Buffer append_version(Buffer buffer)
{
    buffer = buffer_append_cstr(buffer, "<query xmlns='jabber:iq:version'><name>");
    buffer = append_escaped(buffer, TESSEL_SOFTWARE_NAME);
    buffer = buffer_append_cstr(buffer, "</name><version>");
    buffer = append_escaped(buffer, TESSEL_SOFTWARE_VERSION);
    return buffer_append_cstr(buffer, "</version></query>");
}

static Buffer append_two_digits(Buffer buffer, s64 value)
{
    // 7 gives 07 and 45 gives 45. Higher digits are dropped, and a negative value would yield
    // characters that aren't digits, so callers pass 0 to 99.
    buffer = buffer_append_char(buffer, (char)('0' + value / 10 % 10));
    return buffer_append_char(buffer, (char)('0' + value % 10));
}

// XEP-0202: the offset as XEP-0082's TZD (+hh:mm) and the time in UTC (CCYY-MM-DDThh:mm:ssZ).
static Buffer append_time(Buffer buffer, XMPPTime time)
{
    // The sign is written separately and the division done on the amount, because / and % of a
    // negative number give negative parts. An offset of -210 minutes gives 210 / 60 = 3 and 210 %
    // 60 = 30, thus -03:30.
    s32 offset = time.tzo_minutes < 0 ? -time.tzo_minutes : time.tzo_minutes;
    buffer = buffer_append_cstr(buffer, "<time xmlns='urn:xmpp:time'><tzo>");
    buffer = buffer_append_char(buffer, time.tzo_minutes < 0 ? '-' : '+');
    buffer = append_two_digits(buffer, offset / 60);
    buffer = buffer_append_char(buffer, ':');
    buffer = append_two_digits(buffer, offset % 60);
    buffer = buffer_append_cstr(buffer, "</tzo><utc>");
    time_t seconds = (time_t)time.utc_seconds;
    tm utc = {};
    gmtime_r(&seconds, &utc);
    // tm_year counts from 1900 and tm_mon from 0, hence the additions. For 2025, tm_year is 125,
    // and the year goes out as the pairs 20 and 25.
    s64 year = (s64)utc.tm_year + 1900;
    buffer = append_two_digits(buffer, year / 100);
    buffer = append_two_digits(buffer, year % 100);
    buffer = buffer_append_char(buffer, '-');
    buffer = append_two_digits(buffer, utc.tm_mon + 1);
    buffer = buffer_append_char(buffer, '-');
    buffer = append_two_digits(buffer, utc.tm_mday);
    buffer = buffer_append_char(buffer, 'T');
    buffer = append_two_digits(buffer, utc.tm_hour);
    buffer = buffer_append_char(buffer, ':');
    buffer = append_two_digits(buffer, utc.tm_min);
    buffer = buffer_append_char(buffer, ':');
    buffer = append_two_digits(buffer, utc.tm_sec);
    return buffer_append_cstr(buffer, "Z</utc></time>");
}

XMPPTime get_xmpp_time_now()
{
    time_t now = (time_t)get_posix_time();
    tm local = {};
    localtime_r(&now, &local);
    // tm_gmtoff is in seconds east of UTC with daylight saving included: 7200 becomes 120 minutes,
    // which append_time writes as +02:00. The offset belongs to this moment and shouldn't be kept
    // for later answers.
    return XMPPTime{(s64)now, (s32)(local.tm_gmtoff / 60)};
}

static Buffer append_stanza_error(Buffer buffer, const char* condition)
{
    // Finishes what append_iq_answer_opening began: it starts with the '>' of the open tag and
    // ends with </iq>, so callers add nothing after it. The type cancel tells the requester that
    // repeating the request won't help.
    buffer = buffer_append_cstr(buffer, "><error type='cancel'><");
    buffer = buffer_append_cstr(buffer, condition);
    return buffer_append_cstr(buffer, " xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>");
}

// ---- Negotiation elements -------------------------------------------------------------------------

// The other party of the procedure, seen from the given party.
static String get_other_party(Procedure* procedure, String party)
{
    // A party that matches neither side also gets the initiator. The comparison is by exact text,
    // so the party must be given in the form the procedure stores, without a resource.
    return party == procedure->initiator ? procedure->contractor : procedure->initiator;
}

// "<NAME xmlns='NS'": the opening of a negotiation element, in the project's own namespace.
static Buffer append_element_opening(Buffer buffer, const char* name)
{
    buffer = buffer_append_char(buffer, '<');
    buffer = buffer_append_cstr(buffer, name);
    buffer = buffer_append_cstr(buffer, " xmlns='");
    buffer = buffer_append_cstr(buffer, XMPP_NS_NEGOTIATION);
    return buffer_append_char(buffer, '\'');
}

static Buffer append_identity(Buffer buffer, const char* name, String jid, s64 time)
{
    buffer = buffer_append_char(buffer, ' ');
    buffer = buffer_append_cstr(buffer, name);
    buffer = buffer_append_cstr(buffer, "='");
    buffer = append_jid_time(buffer, jid, time);
    return buffer_append_char(buffer, '\'');
}

static Buffer append_procedure_and_clause(Buffer buffer, Procedure* procedure, Clause* clause)
{
    buffer = append_identity(buffer, "procedure", procedure->initiator, procedure->time);
    return append_identity(buffer, "clause", clause->initiator, clause->time);
}

static Buffer append_procedure(Buffer rest, Procedure* procedure)
{
    rest = append_element_opening(rest, "x-procedure");
    rest = append_identity(rest, "procedure", procedure->initiator, procedure->time);
    rest = buffer_append_char(rest, '>');
    rest = append_escaped(rest, procedure->title);
    return buffer_append_cstr(rest, "</x-procedure>");
}

// The position is the clause's place in the procedure as its initiator numbered it (1 for the
// first). Two clauses the parties added at one position at about the same time both keep it; they
// are ordered by (position, clause time, initiator's bare JID).
static Buffer append_clause(Buffer rest, Procedure* procedure, Clause* clause)
{
    rest = append_element_opening(rest, "x-clause");
    rest = append_procedure_and_clause(rest, procedure, clause);
    rest = buffer_append_cstr(rest, " position='");
    rest = buffer_append_u64(rest, clause->position);
    return buffer_append_cstr(rest, "'></x-clause>");
}

static Buffer append_clause_revision(Buffer rest, Procedure* procedure, Clause* clause, ClauseRevision* revision)
{
    rest = append_element_opening(rest, "x-revision");
    rest = append_procedure_and_clause(rest, procedure, clause);
    rest = append_identity(rest, "revision", revision->author, revision->time);
    rest = buffer_append_char(rest, '>');
    rest = append_escaped(rest, revision->text);
    return buffer_append_cstr(rest, "</x-revision>");
}

// The sender is the author. The message id keeps the author's local part, as the first version reads
// it (a bare JID there would make it drop the message); the 'author' attribute beside it names the
// bare JID, so that bob@evil.example can't pass for bob@example.
static Buffer append_clause_message(Buffer rest, Procedure* procedure, Clause* clause, ClauseMessage* message,
                                    String own_bare_jid)
{
    String at = find_char(own_bare_jid, '@');
    String local_part = {own_bare_jid.data, own_bare_jid.size - at.size};
    rest = append_element_opening(rest, "x-clause-message");
    rest = append_procedure_and_clause(rest, procedure, clause);
    rest = append_identity(rest, "message", local_part, message->time);
    rest = buffer_append_cstr(rest, " author='");
    rest = append_escaped(rest, own_bare_jid);
    rest = buffer_append_cstr(rest, "'>");
    rest = append_escaped(rest, message->text);
    return buffer_append_cstr(rest, "</x-clause-message>");
}

static Buffer append_clause_decision(Buffer rest, Procedure* procedure, Clause* clause, ClauseRevision* revision,
                                     ClauseRevisionDecision* decision)
{
    // The status is an index into the table of words below; a value past DECISION_DISAGREE is sent
    // as invalid instead of being looked up.
    u32 status = decision->status <= DECISION_DISAGREE ? decision->status : DECISION_INVALID;
    rest = append_element_opening(rest, "x-clause-decision");
    rest = append_procedure_and_clause(rest, procedure, clause);
    // Two identities that mustn't be mixed up: the first says which revision is judged, by its
    // author and time, the second who judged it and when.
    rest = append_identity(rest, "revision", revision->author, revision->time);
    rest = append_identity(rest, "decision", decision->author, decision->time);
    rest = buffer_append_char(rest, '>');
    rest = buffer_append_cstr(rest, DECISION_STATUS_STRINGS[status]);
    return buffer_append_cstr(rest, "</x-clause-decision>");
}

String cut_utf8_excerpt(String text, u64 max)
{
    // Beyond this point the text is longer than max, so reading the byte at index max below stays
    // inside it. The result is a view into the text, not a copy.
    if (text.size <= max) return text;
    // Back to the start of the character the cut falls in (at most three continuation bytes).
    u64 size = max;
    // Looks at the first byte that would be left out: if it has the form 10xxxxxx, the cut would
    // split a character. For the bytes 61 C3 A9 and a max of 2, A9 moves the cut to 1, C3 starts a
    // character, and the excerpt is the single byte 61.
    for (u32 i = 0; i < 3 && size > 0 && ((u8)text.data[size] & 0xC0) == 0x80; i++) size--;
    if (((u8)text.data[size] & 0xC0) == 0x80) size = max;  // not UTF-8 there: cut where asked
    return String{text.data, size};
}

// An excerpt of at most max bytes, escaped, with an ellipsis when the text was longer.
static Buffer append_excerpt(Buffer buffer, String text, u64 max)
{
    // Cut before escaping, so that max counts bytes of the text and no entity such as &amp; is
    // split. The escaped excerpt may therefore be longer than max.
    String excerpt = cut_utf8_excerpt(text, max);
    buffer = append_escaped(buffer, excerpt);
    return excerpt.size < text.size ? buffer_append_cstr(buffer, "\xe2\x80\xa6") : buffer;
}

// "clause 2 of "Lease"": the clause as the people see it, the title cut short.
static Buffer append_clause_mention(Buffer buffer, const char* preposition, Procedure* procedure, Clause* clause)
{
    // The preposition brings its own spaces, as in " of ". The quotation marks need no escaping,
    // because the mention stands in element text and not in an attribute.
    buffer = buffer_append_cstr(buffer, "clause ");
    buffer = buffer_append_u64(buffer, clause->position);
    buffer = buffer_append_cstr(buffer, preposition);
    buffer = buffer_append_cstr(buffer, "\"");
    buffer = append_excerpt(buffer, procedure->title, XMPP_BODY_TITLE_BYTES);
    return buffer_append_cstr(buffer, "\"");
}

// The text of the readable body: what the step is, for a person on a client that doesn't know the
// element ("[Tessel] alice@example.org proposes clause 2 of "Lease": ...").
static Buffer append_readable_body(Buffer rest, OutgoingStanza stanza, String own)
{
    Procedure* procedure = stanza.procedure;
    Clause* clause = stanza.clause;
    rest = buffer_append_cstr(rest, "[Tessel] ");
    // Each kind reads just its own pointers: a procedure needs nothing else, while a clause, a
    // revision or a message must be set along with its procedure and, below the clause level, its
    // clause.
    switch (stanza.kind) {
    case STANZA_PROCEDURE:
        rest = append_escaped(rest, procedure->initiator);
        rest = buffer_append_cstr(rest, " invites you to negotiate \"");
        rest = append_excerpt(rest, procedure->title, XMPP_BODY_EXCERPT_BYTES);
        return buffer_append_cstr(rest, "\".");
    case STANZA_CLAUSE:
        rest = append_escaped(rest, clause->initiator);
        rest = buffer_append_cstr(rest, " adds ");
        rest = append_clause_mention(rest, " to ", procedure, clause);
        return buffer_append_char(rest, '.');
    case STANZA_CLAUSE_REVISION:
        rest = append_escaped(rest, stanza.revision->author);
        rest = buffer_append_cstr(rest, " proposes ");
        rest = append_clause_mention(rest, " of ", procedure, clause);
        rest = buffer_append_cstr(rest, ": ");
        return append_excerpt(rest, stanza.revision->text, XMPP_BODY_EXCERPT_BYTES);
    case STANZA_CLAUSE_MESSAGE:
        rest = append_escaped(rest, own);
        rest = buffer_append_cstr(rest, " on ");
        rest = append_clause_mention(rest, " of ", procedure, clause);
        rest = buffer_append_cstr(rest, ": ");
        return append_excerpt(rest, stanza.message->text, XMPP_BODY_EXCERPT_BYTES);
    // A decision, the last of the five kinds write_stanza passes on. It needs the revision as
    // well, to name whose text is judged.
    default: {
        bool is_agree = stanza.decision->status == DECISION_AGREE;
        rest = append_escaped(rest, stanza.decision->author);
        rest = buffer_append_cstr(rest, is_agree ? " agrees to " : " disagrees with ");
        rest = append_escaped(rest, stanza.revision->author);
        rest = buffer_append_cstr(rest, "'s revision of ");
        rest = append_clause_mention(rest, " of ", procedure, clause);
        return buffer_append_char(rest, '.');
    }
    }
}

static Buffer append_presence_of_type(Buffer buffer, const char* type, u64 id, String from, String to)
{
    buffer = append_stanza_opening(buffer, "presence", type, id, from);
    buffer = append_to(buffer, to);
    return buffer_append_cstr(buffer, "/>");
}

// The negotiation message: the recipient is the other party of the procedure. The body comes first,
// for people on other clients; it is the element's fallback, so that a client knowing the element
// ignores it, and the store hint asks servers to archive the message although it isn't plain chat.
static Buffer append_negotiation_message(Buffer buffer, u64 id, String full_jid, OutgoingStanza stanza)
{
    Procedure* procedure = stanza.procedure;
    String own = get_bare_jid_from_full_jid(full_jid);
    String to = {};
    switch (stanza.kind) {
    case STANZA_PROCEDURE: to = procedure->contractor; break;
    case STANZA_CLAUSE: to = get_other_party(procedure, stanza.clause->initiator); break;
    case STANZA_CLAUSE_REVISION: to = get_other_party(procedure, stanza.revision->author); break;
    // Messages and decisions are sent by the person who made them, so the recipient is whoever
    // isn't this account.
    default: to = get_other_party(procedure, own); break;
    }
    Buffer rest = append_stanza_opening(buffer, "message", "chat", id, full_jid);
    rest = append_to(rest, to);
    rest = buffer_append_cstr(rest, "><body>");
    rest = append_readable_body(rest, stanza, own);
    rest = buffer_append_cstr(rest, "</body>");
    // Goes by the same kinds as the switch above and the one in append_readable_body. A new kind
    // needs a case in all three, or it is treated as a decision and the pointers of one are read.
    switch (stanza.kind) {
    case STANZA_PROCEDURE: rest = append_procedure(rest, procedure); break;
    case STANZA_CLAUSE: rest = append_clause(rest, procedure, stanza.clause); break;
    case STANZA_CLAUSE_REVISION: rest = append_clause_revision(rest, procedure, stanza.clause, stanza.revision); break;
    case STANZA_CLAUSE_MESSAGE: rest = append_clause_message(rest, procedure, stanza.clause, stanza.message, own); break;
    default: rest = append_clause_decision(rest, procedure, stanza.clause, stanza.revision, stanza.decision); break;
    }
    rest = buffer_append_cstr(rest, "<fallback xmlns='");
    rest = buffer_append_cstr(rest, XMPP_NS_FALLBACK);
    rest = buffer_append_cstr(rest, "' for='");
    rest = buffer_append_cstr(rest, XMPP_NS_NEGOTIATION);
    rest = buffer_append_cstr(rest, "'/><store xmlns='");
    rest = buffer_append_cstr(rest, XMPP_NS_HINTS);
    return buffer_append_cstr(rest, "'/></message>");
}

// ---- The archive query (XEP-0313) ----------------------------------------------------------------

String get_archive_query_id()
{
    // A C++ static is set up once, whichever thread asks first.
    static char text[33] = {};
    static bool is_made = [] {
        u8 bytes[16] = {};
        // A result other than 0 means that no random bytes were delivered.
        if (gnutls_rnd(GNUTLS_RND_NONCE, bytes, sizeof(bytes)) != 0) {
            // Without randomness the id is still this process's own; the outer checks still hold.
            for (u32 i = 0; i < sizeof(bytes); i++) bytes[i] = (u8)(rand() & 0xff);
        }
        static const char digits[] = "0123456789abcdef";
        for (u32 i = 0; i < sizeof(bytes); i++) {
            // Each byte becomes two hexadecimal digits, the high half first: A7 gives a and 7. The
            // 16 bytes fill places 0 to 31, and the last of the 33 stays the terminating zero.
            text[2 * i] = digits[bytes[i] >> 4];
            text[2 * i + 1] = digits[bytes[i] & 15];
        }
        return true;
    }();
    (void)is_made;
    // A view of static memory, valid until the process ends and the same on each call, so results
    // can be matched by comparing their queryid with it.
    return String{text, 32};
}

// <iq type='set'> to the account's own archive: the form's FORM_TYPE and, on the first page, the
// start; the result set's max and, on a later page, where the last page ended.
static Buffer append_archive_query(Buffer buffer, u64 id, String full_jid, OutgoingStanza stanza)
{
    buffer = append_stanza_opening(buffer, "iq", "set", id, full_jid);
    buffer = buffer_append_cstr(buffer, "><query xmlns='urn:xmpp:mam:2' queryid='");
    buffer = append_escaped(buffer, get_archive_query_id());
    buffer = buffer_append_cstr(buffer, "'><x xmlns='jabber:x:data' type='submit'><field var='FORM_TYPE' "
                                        "type='hidden'><value>urn:xmpp:mam:2</value></field>");
    // For this kind, text is the place in the archive where the last page ended; an empty one asks
    // for the first page. Later pages are placed by <after> alone.
    if (stanza.text.size == 0) {
        time_t seconds = (time_t)stanza.time.utc_seconds;
        tm utc = {};
        gmtime_r(&seconds, &utc);
        char stamp[32] = {};
        // Gives a form like 2025-01-31T08:05:00Z, 20 characters and the terminating zero, which
        // fits the 32 bytes. It holds nothing that needs escaping.
        strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%SZ", &utc);
        buffer = buffer_append_cstr(buffer, "<field var='start'><value>");
        buffer = buffer_append_cstr(buffer, stamp);
        buffer = buffer_append_cstr(buffer, "</value></field>");
    }
    buffer = buffer_append_cstr(buffer, "</x><set xmlns='http://jabber.org/protocol/rsm'><max>");
    buffer = buffer_append_u64(buffer, XMPP_ARCHIVE_PAGE_SIZE);
    buffer = buffer_append_cstr(buffer, "</max>");
    if (stanza.text.size) {
        buffer = buffer_append_cstr(buffer, "<after>");
        buffer = append_escaped(buffer, stanza.text);
        buffer = buffer_append_cstr(buffer, "</after>");
    }
    return buffer_append_cstr(buffer, "</set></query></iq>");
}

String write_stanza(Buffer buffer, u64 id, String full_jid, OutgoingStanza stanza)
{
    String bare_jid = get_bare_jid_from_full_jid(full_jid);
    // Starts with no space left, so a kind without a case below is refused by stanza_fits at the
    // end instead of being sent as whatever the buffer held before.
    Buffer rest = {};
    // id numbers the requests and messages started here. Answers carry stanza.request_id in its
    // place, and a raw stanza takes neither id nor sender.
    switch (stanza.kind) {
    case STANZA_ROSTER_GET:
        rest = append_stanza_opening(buffer, "iq", "get", id, full_jid);
        rest = buffer_append_cstr(rest, "><query xmlns='jabber:iq:roster'/></iq>");
        break;
    case STANZA_SUBSCRIBE: rest = append_presence_of_type(buffer, "subscribe", id, bare_jid, stanza.to); break;
    case STANZA_SUBSCRIBED: rest = append_presence_of_type(buffer, "subscribed", id, full_jid, stanza.to); break;
    case STANZA_UNSUBSCRIBED:
        rest = append_presence_of_type(buffer, "unsubscribed", id, bare_jid, stanza.to);
        break;
    case STANZA_VCARD_GET:
        rest = append_stanza_opening(buffer, "iq", "get", id, full_jid);
        rest = append_to(rest, stanza.to);
        rest = buffer_append_cstr(rest, "><vcard xmlns='urn:ietf:params:xml:ns:vcard-4.0'/></iq>");
        break;
    // The three requests that store a profile have no 'to': without one the server applies them to
    // the account itself.
    case STANZA_VCARD_SET:
        rest = append_stanza_opening(buffer, "iq", "set", id, full_jid);
        rest = buffer_append_char(rest, '>');
        rest = buffer_append_vcard4(rest, stanza.vcard);
        rest = buffer_append_cstr(rest, "</iq>");
        break;
    case STANZA_VCARD_PEP_GET:
        rest = append_stanza_opening(buffer, "iq", "get", id, full_jid);
        rest = append_to(rest, stanza.to);
        rest = buffer_append_cstr(rest, "><pubsub xmlns='http://jabber.org/protocol/pubsub'>"
                                        "<items node='urn:xmpp:vcard4' max_items='1'/></pubsub></iq>");
        break;
    case STANZA_VCARD_PEP_SET:
        // XEP-0292: the one item 'current' of the node.
        rest = append_stanza_opening(buffer, "iq", "set", id, full_jid);
        rest = buffer_append_cstr(rest, "><pubsub xmlns='http://jabber.org/protocol/pubsub'>"
                                        "<publish node='urn:xmpp:vcard4'><item id='current'>");
        rest = buffer_append_vcard4(rest, stanza.vcard);
        rest = buffer_append_cstr(rest, "</item></publish></pubsub></iq>");
        break;
    case STANZA_VCARD_TEMP_GET:
        rest = append_stanza_opening(buffer, "iq", "get", id, full_jid);
        rest = append_to(rest, stanza.to);
        rest = buffer_append_cstr(rest, "><vCard xmlns='vcard-temp'/></iq>");
        break;
    case STANZA_VCARD_TEMP_SET:
        rest = append_stanza_opening(buffer, "iq", "set", id, full_jid);
        rest = buffer_append_char(rest, '>');
        rest = buffer_append_vcard_temp(rest, stanza.vcard);
        rest = buffer_append_cstr(rest, "</iq>");
        break;
    case STANZA_CHAT:
        rest = append_stanza_opening(buffer, "message", "chat", id, full_jid);
        rest = append_to(rest, stanza.to);
        rest = buffer_append_cstr(rest, "><body>");
        rest = append_escaped(rest, stanza.text);
        rest = buffer_append_cstr(rest, "</body></message>");
        break;
    case STANZA_PROCEDURE:
    case STANZA_CLAUSE:
    case STANZA_CLAUSE_REVISION:
    case STANZA_CLAUSE_MESSAGE:
    case STANZA_CLAUSE_DECISION: rest = append_negotiation_message(buffer, id, full_jid, stanza); break;
    case STANZA_IQ_RESULT:
        rest = append_iq_answer_opening(buffer, "result", stanza.request_id, full_jid, stanza.to);
        rest = buffer_append_cstr(rest, "/>");
        break;
    case STANZA_IQ_SERVICE_UNAVAILABLE:
        rest = append_iq_answer_opening(buffer, "error", stanza.request_id, full_jid, stanza.to);
        rest = append_stanza_error(rest, "service-unavailable");
        break;
    case STANZA_IQ_ITEM_NOT_FOUND:
        rest = append_iq_answer_opening(buffer, "error", stanza.request_id, full_jid, stanza.to);
        rest = append_stanza_error(rest, "item-not-found");
        break;
    case STANZA_DISCO_INFO_RESULT:
        rest = append_iq_answer_opening(buffer, "result", stanza.request_id, full_jid, stanza.to);
        rest = buffer_append_char(rest, '>');
        // text is the node the requester asked about, empty when it named none.
        rest = append_disco_info(rest, stanza.text);
        rest = buffer_append_cstr(rest, "</iq>");
        break;
    case STANZA_VERSION_RESULT:
        rest = append_iq_answer_opening(buffer, "result", stanza.request_id, full_jid, stanza.to);
        rest = buffer_append_char(rest, '>');
        rest = append_version(rest);
        rest = buffer_append_cstr(rest, "</iq>");
        break;
    case STANZA_TIME_RESULT:
        rest = append_iq_answer_opening(buffer, "result", stanza.request_id, full_jid, stanza.to);
        rest = buffer_append_char(rest, '>');
        rest = append_time(rest, stanza.time);
        rest = buffer_append_cstr(rest, "</iq>");
        break;
    case STANZA_ARCHIVE_QUERY: rest = append_archive_query(buffer, id, full_jid, stanza); break;
    case STANZA_ROSTER_SET:
    case STANZA_ROSTER_REMOVE:
        rest = append_stanza_opening(buffer, "iq", "set", id, full_jid);
        rest = buffer_append_cstr(rest, "><query xmlns='jabber:iq:roster'><item jid='");
        rest = append_escaped(rest, stanza.to);
        rest = buffer_append_char(rest, '\'');
        // A removal is expressed by the subscription value alone, so a name given along with it is
        // ignored. When an item is set without a name, the attribute is left out instead of being
        // sent empty.
        if (stanza.kind == STANZA_ROSTER_REMOVE) {
            rest = buffer_append_cstr(rest, " subscription='remove'");
        } else if (stanza.text.size) {
            rest = buffer_append_cstr(rest, " name='");
            rest = append_escaped(rest, stanza.text);
            rest = buffer_append_char(rest, '\'');
        }
        rest = buffer_append_cstr(rest, "/></query></iq>");
        break;
    // Written unescaped, as the text is markup itself. check_raw_stanza is the test for it and
    // isn't repeated here.
    case STANZA_RAW: rest = buffer_append_string(buffer, stanza.text); break;
    }
    if (!stanza_fits(buffer, rest)) return {};
    return buffer_written(buffer, rest);
}

RawStanzaCheck check_raw_stanza(String text)
{
    // The reader's tree takes up to about 45 bytes per byte of dense markup.
    u64 size = text.size * 48 + 4096;
    // An allocation of its own, because the need grows with the text: 100 bytes ask for 100 * 48 +
    // 4096 = 8896.
    Buffer memory = alloc(size);
    // Without memory the text can't be checked, and an unchecked one must not count as good.
    if (!memory.data) return RAW_STANZA_NOT_WELL_FORMED;
    // Aligned for the tree's records.
    u64 skip = (16 - ((uintptr_t)memory.data & 15)) & 15;
    Buffer aligned = {memory.data + skip, memory.size - skip};
    XMLParseOptions options = {};
    // By XML's rules a document has exactly one root element and it must be closed. A stray or
    // unclosed tag sent inside the stream would make the server end the whole connection, not just
    // refuse the stanza.
    options.mode = XML_MODE_DOCUMENT;
    XMLParse parse = parse_xml(aligned, text, options);
    RawStanzaCheck check = RAW_STANZA_OK;
    if (parse.fault != XML_FAULT_NONE || !parse.root) {
        check = RAW_STANZA_NOT_WELL_FORMED;
    } else {
        // The document's declaration would reach the server in the middle of the stream.
        for (XMLElement* node = parse.nodes; node; node = node->next)
            if (node->is_doctype) check = RAW_STANZA_NOT_WELL_FORMED;
        // Compared without a namespace: a stanza typed by hand usually has no xmlns and takes
        // jabber:client from the stream it is sent on.
        String name = parse.root->name;
        if (check == RAW_STANZA_OK && name != "message" && name != "presence" && name != "iq")
            check = RAW_STANZA_NOT_A_STANZA;
    }
    // Freed through the original buffer, not the aligned view, whose address may differ. The tree
    // and the root's name go with it, so the verdict has to be reached before.
    dealloc(memory);
    return check;
}

// ---- JIDs -----------------------------------------------------------------------------------------

String get_bare_jid_from_full_jid(String jid)
{
    String slash = find_char(jid, '/');
    return String{jid.data, jid.size - slash.size};
}

bool is_bare_jid(String text)
{
    if (text.size == 0) return false;
    if (find_char(text, '/').size != 0) return false;
    String at = find_char(text, '@');
    // An '@' at the very start means an empty local part. So @example.org is refused, as is a
    // plain example.org, although XMPP knows JIDs without a local part: accounts of people are
    // wanted here.
    if (at.size == 0 || at.data == text.data) return false;
    String host = string_advance(at, 1);
    // The host must not be empty or hold a second '@', which refuses alice@ and a@b@c. Whether it
    // is a valid domain name isn't checked.
    return host.size != 0 && find_char(host, '@').size == 0;
}

// ---- In-band registration -------------------------------------------------------------------------

XMPPError xmpp_iq_get_register(gnutls_session_t session, Buffer buffer, u64 id, const XMLNamespaceContext* context,
                               XMPPWait* wait)
{
    // No 'from' is written, as there is no account yet to name.
    Buffer rest = buffer_append_cstr(buffer, "<iq type='get' id='");
    rest = buffer_append_u64(rest, id);
    rest = buffer_append_cstr(rest, "'><query xmlns='jabber:iq:register'/></iq>");
    String request = buffer_written(buffer, rest);
    console_dump(request);
    send_all_tls_data(session, request);

    Buffer reply = xmpp_recv_tls_reply(session, buffer, false, wait);
    if (reply.size == 0) {
        console_put("Warning: The server didn't answer the registration form request.\n");
        return XMPP_ERROR_UNEXPECTED_RESPONSE;
    }
    XMLElement* iq = xmpp_parse_reply(buffer, reply, context);
    if (!iq || !is_xml_element(iq, XMPP_NS_CLIENT, "iq")) {
        console_put("Warning: Expected an <iq> in reply to the registration form request.\n");
        return XMPP_ERROR_UNEXPECTED_RESPONSE;
    }
    String reply_id = get_xml_attribute_ns(iq, "", "id");
    if (!is_reply_id(reply_id, id)) {
        console_log("Warning: The registration form reply's id '%.*s' isn't the request's %lu.\n",
                    (int)reply_id.size, reply_id.data, id);
        return XMPP_ERROR_UNEXPECTED_RESPONSE;
    }
    String type = get_xml_attribute_ns(iq, "", "type");
    // Leads to the same result as an error type; it is tested separately just for the warning.
    if (type.size == 0) {
        console_put("Warning: The registration form reply has no type.\n");
        return XMPP_ERROR_UNEXPECTED_RESPONSE;
    }
    // Tells whether the server offers registration at all. The fields it asks for in the form
    // aren't examined.
    return type == "result" ? XMPP_ERROR_NONE : XMPP_ERROR_UNEXPECTED_RESPONSE;
}

static Buffer append_register_set(Buffer buffer, u64 id, String username, String password, bool mask)
{
    buffer = buffer_append_cstr(buffer, "<iq type='set' id='");
    buffer = buffer_append_u64(buffer, id);
    buffer = buffer_append_cstr(buffer, "'><query xmlns='jabber:iq:register'><username>");
    buffer = append_escaped(buffer, username);
    buffer = buffer_append_cstr(buffer, "</username><password>");
    // The console copy and the real stanza come from the same code and differ in this value alone,
    // so what is shown matches what is sent.
    buffer = mask ? buffer_append_cstr(buffer, "***") : append_escaped(buffer, password);
    return buffer_append_cstr(buffer, "</password></query></iq>");
}

u64 xmpp_iq_set_register(gnutls_session_t session, Buffer buffer, u64 id, String username, String password)
{
    // The masked copy is dumped first; the real stanza then overwrites it.
    Buffer rest = append_register_set(buffer, id, username, password, true);
    if (!stanza_fits(buffer, rest)) return 0;
    String request = buffer_written(buffer, rest);
    console_dump(request);
    rest = append_register_set(buffer, id, username, password, false);
    // Tested again, because the real password may be longer than the three asterisks, and escaping
    // makes it grow: an & takes 5 bytes.
    if (!stanza_fits(buffer, rest)) return 0;
    String stanza = buffer_written(buffer, rest);
    send_all_tls_data(session, stanza);
    // The buffer belongs to the caller and outlives this call, so the password is wiped from it.
    // This has to wait until the send has returned, since stanza points to the bytes being sent.
    memset(stanza.data, 0, stanza.size);
    // The reply isn't read here: the caller receives it and recognizes it by this id. As 0 means
    // that nothing was sent, the id passed in must not be 0.
    return id;
}
