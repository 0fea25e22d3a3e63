// The XMPP session's steps: account and connection records, the log-in, the receive loop, the
// registration exchange, and the dispatch of received stanzas into typed events.
#include "xmpp/xmpp_connection.h"

#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "base/tessel.h"
#include "xmpp/caps.h"
#include "xmpp/network.h"
#include "xmpp/sasl.h"

// ---- Account, JIDs, ids and thread messages ------------------------------------------------------

XMPPAccount alloc_xmpp_account(String bare_jid, String password, String resource)
{
    // An account needs all three parts. The refusal value is a zeroed account, so a null memory
    // pointer tells a failed account from a good one.
    if (bare_jid.size == 0 || password.size == 0 || resource.size == 0) return {};

    String at = find_char(bare_jid, '@');
    const char* refusal = nullptr;
    if (at.size == 0) {
        refusal = "' is missing an '@' symbol.\n";
    } else if (at.data == bare_jid.data) {
        refusal = "' is missing the username part.\n";
    } else if (at.size == 1) {
        refusal = "' is missing the hostname part.\n";
    } else if (find_char(string_advance(at, 1), '@').size != 0) {
        refusal = "' has more than one '@' symbol.\n";
    }
    // The refusal texts open with the closing quote, because the three writes here form one line
    // around the JID.
    if (refusal) {
        console_put("Error: Login account '");
        console_put(bare_jid);
        console_put(refusal);
        return {};
    }

    u64 at_index = (u64)(at.data - bare_jid.data);
    u64 size = bare_jid.size + 1 + resource.size + password.size;
    XMPPAccount account = {};
    account.memory = (char*)malloc(size);
    char* memory = account.memory;
    memcpy(memory, bare_jid.data, bare_jid.size);
    memory[bare_jid.size] = '/';
    memcpy(memory + bare_jid.size + 1, resource.data, resource.size);
    memcpy(memory + bare_jid.size + 1 + resource.size, password.data, password.size);

    // The six fields are views into the one block and overlap on purpose. In the 21-byte example
    // the full JID is bytes 0 to 14, the bare JID 0 to 11, the username 0 to 2, the host 4 to 11,
    // the resource 13 to 14 and the password 15 to 20. None of them may be freed on its own.
    account.full_jid = String{memory, bare_jid.size + 1 + resource.size};
    account.bare_jid = String{memory, bare_jid.size};
    account.resource = String{memory + bare_jid.size + 1, resource.size};
    account.username = String{memory, at_index};
    account.host = String{memory + at_index + 1, bare_jid.size - at_index - 1};
    account.password = String{memory + bare_jid.size + 1 + resource.size, password.size};
    return account;
}

XMPPAccount copy_xmpp_account(XMPPAccount account)
{
    if (!account.memory) return {};
    // Building the account again from its parts gives the copy its own block. Copying the struct
    // alone would leave two accounts pointing at one block, and it would be freed twice.
    return alloc_xmpp_account(account.bare_jid, account.password, account.resource);
}

void dealloc_xmpp_account(XMPPAccount account)
{
    // The password is wiped before the block goes back to the heap. explicit_bzero is used because
    // a compiler may drop a plain memset on memory that is about to be freed.
    if (account.password.size) explicit_bzero(account.password.data, account.password.size);
    // Accounts are passed by value, so the caller's copy still holds the old pointers after this
    // and must not be used again. An empty account is fine here, since free accepts null.
    free(account.memory);
}

// ---- Connection ----------------------------------------------------------------------------------

const char* get_xmpp_stage_timeout_reason(XMPPStage stage)
{
    // Indexed by the stage's number, so the order of these lines must follow the order of the
    // XMPPStage values. A stage added in the middle of the enum needs its line at the same place
    // here.
    static const char* const reasons[] = {
        "The server didn't answer in time (waiting for the connection)",
        "The server didn't answer in time (waiting for the stream header)",
        "The server didn't answer in time (waiting for the STARTTLS proceed)",
        "The server didn't answer in time (waiting for the TLS handshake)",
        "The server didn't answer in time (waiting for the encrypted stream header)",
        "The server didn't answer in time (waiting for the SASL result)",
        "The server didn't answer in time (waiting for the stream header after authentication)",
        "The server didn't answer in time (waiting for the resource binding)",
        "The server didn't answer in time (waiting for the registration form)",
        "The server didn't answer in time (waiting for the registration result)",
        "The server didn't answer in time (waiting for stream management)",
    };
    return stage < sizeof(reasons) / sizeof(reasons[0]) ? reasons[stage] : "The server didn't answer in time";
}

// Enters a stage: its wait gets the whole limit.
static XMPPWait begin_stage(XMPPConnection* connection, XMPPStage stage)
{
    // The stage stays set after a failure. That is how the failure texts can name the step that
    // was running, so a step must enter its stage before it starts to wait.
    connection->stage = stage;
    return XMPPWait{connection->stage_timeout_ms, false};
}

// Ends the current stage in failure.
static int fail_stage(XMPPConnection* connection, XMPPWait wait)
{
    // Only records and logs the failure; nothing is closed. The fixed -1 lets
    // start_xmpp_connection return straight through this call, while the log-in and the
    // registration ignore it and build their own text.
    connection->is_timed_out = wait.is_timed_out;
    if (wait.is_timed_out) console_log("Warning: %s.\n", get_xmpp_stage_timeout_reason(connection->stage));
    return -1;
}

int start_xmpp_connection(Buffer buffer, String host, const char* service,
                          gnutls_certificate_credentials_t credentials, XMPPConnection* connection,
                          SocketHook hook, void* hook_context, u32 stage_timeout_ms)
{
    // Everything is reset before the first step that can fail, so that xmpp_close_connection finds
    // cleared flags and touches no stale handle if the connect itself fails.
    connection->opened_stream = false;
    connection->opened_socket = false;
    connection->opened_tls = false;
    connection->socket = -1;
    connection->tls_session = nullptr;
    connection->tls_hostname = nullptr;
    connection->sasl_mechanisms = 0;
    connection->is_timed_out = false;
    connection->stage_timeout_ms = stage_timeout_ms;
    connection->connect_result = SERVER_FAILED;

    XMPPWait wait = begin_stage(connection, XMPP_STAGE_CONNECT);
    u64 fallback_port = 5222;
    // The service must be a port from 1 to 65535. Text that isn't a number, "0" or "70000" all end
    // as 5222. The range check has to come before the cast to 16 bits, which would turn 70000 into
    // 4464.
    if (!string_to_u64(to_string(service), &fallback_port) || fallback_port == 0 || fallback_port > 0xffff)
        fallback_port = 5222;
    connection->connect_result =
        connect_xmpp_server(host, (u16)fallback_port, stage_timeout_ms, &connection->socket, hook, hook_context);
    if (connection->connect_result != SERVER_CONNECTED) {
        // Connecting reports a timeout through its result and not through the wait, so the flag is
        // carried over here for fail_stage.
        wait.is_timed_out = connection->connect_result == SERVER_TIMED_OUT;
        return fail_stage(connection, wait);
    }
    // Set only once there is a connected socket. From here on, xmpp_close_connection is what
    // closes it, also when a later step fails.
    connection->opened_socket = true;

    // The steps follow the order XMPP prescribes: a plain stream, the STARTTLS request, the
    // handshake, then a new stream inside TLS. Each begins a new stage and so gets the full time
    // limit again; the limit is per step, not for the whole connection.
    wait = begin_stage(connection, XMPP_STAGE_STREAM_HEADER);
    if (xmpp_begin_unencypted_stream(connection->socket, buffer, host, &connection->stream_context, &wait) != 0)
        return fail_stage(connection, wait);
    connection->opened_stream = true;
    wait = begin_stage(connection, XMPP_STAGE_STARTTLS);
    if (xmpp_request_starttls(connection->socket, buffer, &connection->stream_context, &wait) != 0)
        return fail_stage(connection, wait);
    wait = begin_stage(connection, XMPP_STAGE_TLS_HANDSHAKE);
    int handshake = init_tls_session(credentials, connection->socket, host, &connection->tls_session,
                                     &connection->tls_hostname, stage_timeout_ms, &wait.is_timed_out);
    // Set before the handshake's result is looked at, so that a failed handshake also has its
    // session and host name released by xmpp_close_connection.
    connection->opened_tls = true;
    if (handshake != 0) return fail_stage(connection, wait);
    // The stream starts over once TLS is up. What the server offered on the plain stream could
    // have been altered on the way, so the log-in mechanisms are taken from the encrypted stream's
    // features only.
    wait = begin_stage(connection, XMPP_STAGE_TLS_STREAM_HEADER);
    XMLElement* features = nullptr;
    if (xmpp_begin_stream(connection->tls_session, buffer, host, &connection->stream_context, &wait, &features) != 0)
        return fail_stage(connection, wait);
    connection->sasl_mechanisms = get_sasl_mechanisms(features);
    return 0;
}

const char* get_xmpp_connection_failure(const XMPPConnection* connection)
{
    // A timeout comes first because it names the stage that was waiting. After it, only the
    // connect stage has reasons of its own, and those may be null, in which case the general text
    // is used.
    if (connection->is_timed_out) return get_xmpp_stage_timeout_reason(connection->stage);
    if (connection->stage == XMPP_STAGE_CONNECT) {
        const char* reason = get_server_connect_failure_reason(connection->connect_result);
        if (reason) return reason;
    }
    return "Can't connect to server";
}

void xmpp_close_connection(XMPPConnection* connection)
{
    // Each flag is cleared along with what it guards, so a second call does nothing. That lets a
    // caller close after a failure at whatever stage without knowing how far the connection got.
    connection->opened_stream = false;
    if (connection->opened_socket) {
        os_close_connection(connection->socket);
        connection->socket = -1;
        connection->opened_socket = false;
    }
    if (connection->opened_tls) {
        deinit_tls_session(connection->tls_session, connection->tls_hostname);
        connection->tls_session = nullptr;
        connection->tls_hostname = nullptr;
        connection->opened_tls = false;
    }
}

// ---- Framing of the receive buffer ---------------------------------------------------------------
// A stanza may arrive over several reads. The bytes of a stanza still arriving stay at the start of
// the buffer and the next read lands after them; only the complete prefix is parsed, in the free
// space after all kept bytes.

// Finds the end of one top-level unit across reads, for a unit too large to keep.
struct UnitScanner {
    // True between a '<' and its '>'. Characters outside tags are skipped, so quotes and '>' in
    // character data have no effect. The fields carry over from one read to the next, so a tag may
    // be split anywhere.
    bool is_in_tag;
    // The next character is the first one after '<', which decides between an opening, a closing
    // and a special tag.
    bool is_tag_start;
    bool is_closing_tag;
    bool is_special_tag;  // <? or <!: never opens a level
    // The quote that opened the current attribute value, or 0 outside values. A '>' inside a value
    // doesn't end the tag.
    char quote;
    // The last character of the tag outside attribute values; a '/' here when '>' arrives means an
    // empty element.
    char last;
    // Elements open at this point. The unit is over when a tag ends with this at 0.
    u64 depth;
};

// True when the unit ends within text; *end is then the offset just after it.
static bool scan_unit_end(UnitScanner* scanner, String text, u64* end)
{
    // Trace for <a b="x>y"><c/></a>: the '>' in the value is skipped, the tag's own '>' raises the
    // depth to 1, <c/> leaves it at 1, and </a> brings it to 0. The unit ends with *end at 19, the
    // length of the text.
    for (u64 i = 0; i < text.size; i++) {
        char c = text.data[i];
        if (scanner->quote) {
            if (c == scanner->quote) scanner->quote = 0;
            continue;
        }
        if (!scanner->is_in_tag) {
            if (c == '<') {
                scanner->is_in_tag = true;
                scanner->is_tag_start = true;
                scanner->is_closing_tag = false;
                scanner->is_special_tag = false;
                // Cleared for each tag, so that the '/' of an earlier empty element can't make
                // this one look empty.
                scanner->last = 0;
            }
            continue;
        }
        if (scanner->is_tag_start) {
            scanner->is_tag_start = false;
            if (c == '/') scanner->is_closing_tag = true;
            if (c == '?' || c == '!') scanner->is_special_tag = true;
        }
        if (c == '"' || c == '\'') {
            scanner->quote = c;
            // The value's own characters aren't recorded, only its opening quote. So in <a b="/">
            // the slash of the value isn't taken for the end of an empty element.
            scanner->last = c;
            continue;
        }
        if (c == '>') {
            scanner->is_in_tag = false;
            if (scanner->is_closing_tag) {
                // The depth is unsigned, so a closing tag with nothing open leaves it at 0. Such a
                // tag, like the </stream:stream> whose opening came long before, is then a unit of
                // its own.
                if (scanner->depth) scanner->depth -= 1;
            } else if (scanner->last != '/' && !scanner->is_special_tag) {
                scanner->depth += 1;
            }
            if (scanner->depth == 0) {
                *end = i + 1;
                return true;
            }
            continue;
        }
        scanner->last = c;
    }
    // The end isn't in this text. The scanner keeps its state, and the next call must pass the
    // bytes that follow directly.
    return false;
}

struct StreamReader {
    // One buffer serves three uses, front to back: the kept bytes, the bytes just read, and the
    // free space in which the read's tree is built.
    Buffer buffer;
    u64 kept;          // bytes of a unit still arriving, at the buffer's start
    bool is_dropping;  // discarding a unit larger than the buffer
    UnitScanner scanner;
    String rest;  // after a read: the bytes after its complete prefix
    u64 read_size;      // the bytes of the last read
    u64 deadline;       // when the reads give up (get_monotonic_ms); 0: never
    bool is_timed_out;  // the reads ended at the deadline
};

static StreamReader make_stream_reader(Buffer buffer)
{
    // Zeroed means no kept bytes, nothing being dropped and no deadline. A caller that wants a
    // limit sets the deadline afterwards, as xmpp_register does.
    StreamReader reader = {};
    reader.buffer = buffer;
    return reader;
}

static bool is_xml_space(String text)
{
    // Empty text counts as white space too, since the loop finds nothing against it.
    for (u64 i = 0; i < text.size; i++) {
        char c = text.data[i];
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return false;
    }
    return true;
}

// Receives one read after the kept bytes. False at the end of the stream. Otherwise *units holds the
// complete units received so far (possibly none) and *memory the free space for parsing them.
static bool receive_units(StreamReader* reader, gnutls_session_t session, String* units, Buffer* memory)
{
    Buffer buffer = reader->buffer;
    // The kept bytes fill the whole buffer and the unit still isn't complete, so it can't be
    // received here. It is thrown away, and the scanner looks for its end so that the stanzas
    // after it aren't lost.
    if (reader->kept == buffer.size) {
        console_log("Warning: Dropped a stanza larger than the receive buffer.\n");
        reader->is_dropping = true;
        // The kept bytes begin at the start of the unit, so the scan starts from a fresh state as
        // well. Later reads continue this same scan.
        reader->scanner = {};
        u64 end = 0;
        if (scan_unit_end(&reader->scanner, String{buffer.data, reader->kept}, &end)) {
            // The unit does end inside the buffer: what follows it moves to the front and is
            // treated as kept bytes.
            memmove(buffer.data, buffer.data + end, reader->kept - end);
            reader->kept -= end;
            reader->is_dropping = false;
        } else {
            // All bytes in the buffer belong to the dropped unit. Only the scanner's state remains
            // of them, and the whole buffer is free for the next read.
            reader->kept = 0;
        }
    }

    Buffer space = {buffer.data + reader->kept, buffer.size - reader->kept};
    Buffer received = {space.data, 0};
    // The deadline is a fixed point in time shared by all reads, so a server that sends a few
    // bytes at a time can't stretch the wait. With a deadline of 5000 and a clock at 4200, this
    // read may wait 800 ms.
    if (reader->deadline) {
        u64 now = get_monotonic_ms();
        // Tested before the subtraction below, which is unsigned and would give a huge wait once
        // the deadline has passed.
        if (now >= reader->deadline) {
            reader->is_timed_out = true;
            return false;
        }
        received = recv_tls_data_within(session, space, (u32)(reader->deadline - now), &reader->is_timed_out);
        if (reader->is_timed_out) return false;
    } else {
        received = recv_tls_data(session, space);
    }
    String data = {space.data, received.size};
    reader->read_size = received.size;
    console_dump(data);
    // No bytes means the stream is over. *units and *memory aren't set in this case, so callers
    // must not use them after a false.
    if (received.size == 0) return false;

    u64 used = reader->kept + received.size;
    String text = {buffer.data, used};
    *units = {};
    reader->rest = {};
    // While dropping, no bytes are kept, so the text is just the new read and the scan goes on
    // exactly where it stopped.
    if (reader->is_dropping) {
        u64 end = 0;
        // The end of the dropped unit is still to come. Units and rest are empty, which tells the
        // caller to parse nothing and read again; *memory isn't set either.
        if (!scan_unit_end(&reader->scanner, text, &end)) return true;
        reader->is_dropping = false;
        text = string_advance(text, end);
    }
    u64 complete = get_complete_xml_size(text);
    *units = String{text.data, complete};
    // The tail stays where it is for now, because the tree parsed from the units may still point
    // into the buffer. keep_incomplete_rest moves it afterwards.
    reader->rest = string_advance(text, complete);

    // The tree's records need aligned memory.
    u64 skip = (16 - ((uintptr_t)(buffer.data + used) & 15)) & 15;
    // The skip rounds the address up to a multiple of 16: an address ending in hexadecimal 5 needs
    // 11 bytes, one ending in 0 needs none. It is cut to what is left, since otherwise the size
    // below would wrap around when the buffer is almost full.
    if (skip > buffer.size - used) skip = buffer.size - used;
    *memory = Buffer{buffer.data + used + skip, buffer.size - used - skip};
    return true;
}

// Moves the bytes of the unit still arriving to the buffer's start (after the tree is done with).
static void keep_incomplete_rest(StreamReader* reader)
{
    // When the read completed no unit, the rest already lies at the start and nothing moves.
    // Source and target can overlap, hence memmove.
    if (reader->rest.size && reader->rest.data != reader->buffer.data) {
        memmove(reader->buffer.data, reader->rest.data, reader->rest.size);
    }
    // Runs for an empty rest as well, which sets the kept count to 0 and frees the whole buffer
    // for the next read. The receive loops must come through here before they read again.
    reader->kept = reader->rest.size;
    reader->rest = {};
}

// ---- Session thread ------------------------------------------------------------------------------

// Copies text into a fixed field, cut to fit, NUL-terminated.
static void copy_to_field(char* field, u64 field_size, String text)
{
    // One byte is reserved for the NUL. In a field of 8 bytes a text of 7 fits whole, and one of 8
    // is cut to 7.
    u64 size = text.size < field_size ? text.size : field_size - 1;
    if (size) memcpy(field, text.data, size);
    field[size] = 0;
}

// Keeps a stream error's condition (and see-other-host's text) for whoever ran the loop: a
// reconnection must not retry what the server refused for good.
static void keep_stream_error(XMPPReceiver* receiver, XMLElement* error)
{
    // Used when the error holds no element that names a condition.
    String condition = STRING_LITERAL("undefined-condition");
    String host = {};
    for (XMLElement* child = error->child; child; child = child->next) {
        // Leaves out white space, the human-readable <text/> and elements of other namespaces,
        // which carry application details and not the condition.
        if (is_xml_text(child) || child->namespace_uri != XMPP_NS_STREAM_ERRORS || child->local_name == "text") continue;
        condition = child->local_name;
        if (condition == "see-other-host") host = get_xml_text(child);
        break;
    }
    // Copied into the receiver because the strings found here belong to the parsed tree, which is
    // gone with the next read. An empty host clears the field.
    copy_to_field(receiver->stream_error, sizeof(receiver->stream_error), condition);
    copy_to_field(receiver->see_other_host, sizeof(receiver->see_other_host), host);
    console_log("Info: The server sent the stream error '%s'.\n", receiver->stream_error);
}

static void dispatch_stanzas(XMPPReceiver* receiver, XMLElement* tree)
{
    // The elements are handled in the order they arrived. The tree lives in the receive buffer, so
    // the parsers copy whatever they hand on.
    for (XMLElement* element = tree; element; element = element->next) {
        // XEP-0198 counts every stanza, handled or refused by its parser alike.
        if (is_xml_element(element, XMPP_NS_CLIENT, "message") || is_xml_element(element, XMPP_NS_CLIENT, "presence") ||
            is_xml_element(element, XMPP_NS_CLIENT, "iq"))
            receiver->read_stanzas++;
        // Stream errors and the stream management elements below aren't stanzas, so they stay out
        // of the count above. Counting them would make the number reported to the server too high.
        if (is_xml_element(element, XMPP_NS_STREAMS, "error")) {
            keep_stream_error(receiver, element);
        } else if (is_xml_element(element, XMPP_NS_CLIENT, "message")) {
            parse_xmpp_message(receiver, element);
        } else if (is_xml_element(element, XMPP_NS_CLIENT, "presence")) {
            parse_xmpp_presence(receiver, element);
        } else if (is_xml_element(element, XMPP_NS_CLIENT, "iq")) {
            parse_xmpp_iq(receiver, element);
        } else if (is_xml_element(element, XMPP_NS_SM, "r")) {
            // Only a flag is raised; no answer is sent from here. One answer with the current
            // count serves however many requests the read held.
            receiver->is_ack_requested = true;
        } else if (is_xml_element(element, XMPP_NS_SM, "a")) {
            String text = get_xml_attribute_ns(element, "", "h");
            u32 h = 0;
            // The count goes no further unless it reads as a 32-bit number, so a malformed one
            // can't be taken for 0.
            if (!read_sm_count(text, &h)) {
                console_log("Warning: The server's ack count '%.*s' isn't a number below 2^32; it was ignored.\n",
                            (int)text.size, text.data);
            } else if (receiver->ack_received) {
                receiver->ack_received(receiver->context, h);
            }
        } else if (is_xml_text(element) && is_xml_space(element->text)) {
            // Line feeds between stanzas, or a keep-alive.
        } else {
            console_log("Warning: Received unknown XML data.\n");
        }
    }
}

// Parses complete stanzas of the stream; null (the reader has named the fault) when they don't
// parse, or when the units held nothing but the stream's end.
static XMLElement* parse_stanzas(XMPPReceiver* receiver, Buffer memory, String units, bool* is_stream_end)
{
    // The stream's opening tag came during the log-in, so its namespace declarations aren't in
    // these bytes. The saved context supplies them; without it, unprefixed stanzas wouldn't be
    // found in the client namespace.
    XMLParseOptions options = {XML_MODE_STREAM, receiver->stream_context};
    if (!options.context) options.context = get_client_stream_context();
    XMLParse parse = parse_xml(memory, units, options);
    // Only ever raised here, not lowered, so that the mark outlasts this call and the receive loop
    // can act on it.
    if (parse.fault == XML_FAULT_RESTRICTED) receiver->is_restricted = true;
    *is_stream_end = false;
    // The unopened list holds closing tags without an opening in this text. The stream's own
    // closing tag is such a one, because its opening was read long before.
    for (XMLElement* end = parse.unopened; end; end = end->next)
        if (is_xml_element(end, XMPP_NS_STREAMS, "stream")) *is_stream_end = true;
    // The server closes the connection after its stream's end; the loop ends when it does.
    if (*is_stream_end) console_put("Info: The server ended the stream.\n");
    // Kept on the receiver so that whoever ran the loop can tell an orderly end from a connection
    // that just broke off.
    if (*is_stream_end) receiver->has_stream_ended = true;
    if (parse.nodes) print_xml_tree(parse.nodes, 0);
    // Null has two meanings, a failed parse or nothing but the stream's end; *is_stream_end tells
    // them apart for the caller.
    return parse.nodes;
}

static void parse_and_dispatch(XMPPReceiver* receiver, Buffer memory, String units)
{
    bool is_stream_end = false;
    XMLElement* tree = parse_stanzas(receiver, memory, units, &is_stream_end);
    if (!tree) {
        if (!is_stream_end) console_log("Warning: Received non-XML data.\n");
        return;
    }
    dispatch_stanzas(receiver, tree);
}

static String skip_xml_space(String text)
{
    // Goes one character at a time through is_xml_space, so both agree on what white space is. The
    // result is a view into the same bytes.
    u64 i = 0;
    while (i < text.size && is_xml_space(String{text.data + i, 1})) i++;
    return string_advance(text, i);
}

// One malformed stanza must not take the good ones of the same read with it: when the read's
// complete units don't parse together, each is parsed on its own.
static void parse_and_dispatch_units(XMPPReceiver* receiver, Buffer memory, String units)
{
    // The usual case is one parse for the whole read. The slower way, unit by unit, is taken only
    // when that gives no tree; nothing has been dispatched by then, so no stanza is handled twice.
    bool is_stream_end = false;
    XMLElement* tree = parse_stanzas(receiver, memory, units, &is_stream_end);
    if (tree) {
        dispatch_stanzas(receiver, tree);
        return;
    }
    if (is_stream_end && !receiver->is_restricted) return;
    // Each unit on its own: the good ones before a forbidden one still count.
    receiver->is_restricted = false;
    UnitScanner scanner = {};
    u64 end = 0;
    String rest = skip_xml_space(units);
    if (!scan_unit_end(&scanner, rest, &end) || skip_xml_space(string_advance(rest, end)).size == 0) {
        console_log("Warning: Received non-XML data.\n");
        return;
    }
    // Every good unit is dispatched as it is reached, and the loop stops at the first forbidden
    // one. For a good stanza, a malformed one and another good one, the first and the third are
    // dispatched and the second is only logged.
    while (rest.size && !receiver->is_restricted) {
        scanner = {};
        // When the scan finds no end, the remaining bytes count as one last unit. This keeps the
        // loop from standing still.
        if (!scan_unit_end(&scanner, rest, &end)) end = rest.size;
        // The same memory serves each unit in turn. That works because the previous unit's tree
        // isn't needed once its stanzas are dispatched.
        parse_and_dispatch(receiver, memory, String{rest.data, end});
        rest = skip_xml_space(string_advance(rest, end));
    }
}

void xmpp_receive_stanzas(XMPPReceiver* receiver, gnutls_session_t session, Buffer buffer)
{
    // Runs until the stream ends or forbidden XML arrives, and returns no result; the reason is
    // left on the receiver. It closes nothing itself.
    StreamReader reader = make_stream_reader(buffer);
    String units = {};
    Buffer memory = {};
    // The bytes must lie at the very start of the buffer, which is where resume_stream moves what
    // followed its answer.
    if (receiver->initial_size && receiver->initial_size < buffer.size) {
        // What came with the log-in's last reply, dispatched before the first read.
        String text = {buffer.data, receiver->initial_size};
        u64 complete = get_complete_xml_size(text);
        // The same layout as after a read: text first, then up to 15 bytes of padding, then the
        // parser's memory.
        u64 skip = (16 - ((uintptr_t)(buffer.data + text.size) & 15)) & 15;
        if (skip > buffer.size - text.size) skip = buffer.size - text.size;
        memory = Buffer{buffer.data + text.size + skip, buffer.size - text.size - skip};
        units = String{text.data, complete};
        if (units.size && !is_xml_space(units)) parse_and_dispatch_units(receiver, memory, units);
        // Reported like a read, with the full number of bytes, after the stanzas in it were
        // dispatched. The callback thus sees up-to-date stanza counts and a raised ack request.
        if (receiver->read_done) receiver->read_done(receiver->context, text.size);
        reader.rest = string_advance(text, complete);
        // A stanza cut off at the end of the log-in's reply stays as kept bytes, and the first
        // read below completes it.
        keep_incomplete_rest(&reader);
        if (receiver->is_restricted) return;
    }
    while (receive_units(&reader, session, &units, &memory)) {
        // White space alone, such as a keep-alive, never reaches the parser, where it would be
        // reported as bad data.
        if (units.size && !is_xml_space(units)) parse_and_dispatch_units(receiver, memory, units);
        // Called for every read, also one that completed no stanza, so the callback learns of
        // keep-alives and of a long stanza still arriving.
        if (receiver->read_done) receiver->read_done(receiver->context, reader.read_size);
        if (receiver->is_restricted) {
            console_put("Warning: The stream carried XML that XMPP forbids; it is closed.\n");
            return;
        }
        // Must come after the dispatch. Moving the rest earlier would overwrite text that the tree
        // can still point to.
        keep_incomplete_rest(&reader);
    }
}

// The resource the server bound, when the bound JID belongs to the account; empty otherwise.
static String get_bound_resource(XMPPAccount account, String bound_jid)
{
    String bare = get_bare_jid_from_full_jid(bound_jid);
    if (bound_jid.size == 0 || bare.size == 0 || bare != account.bare_jid ||
        bare.size + 1 >= bound_jid.size) {
        if (bound_jid.size) {
            console_log("Warning: The server bound the JID '%.*s', which isn't the account's.\n",
                        (int)bound_jid.size, bound_jid.data);
        } else {
            console_log("Warning: The server bound no JID.\n");
        }
        return {};
    }
    // A view into the bound JID, with the slash skipped. It must be copied before the bytes behind
    // that JID are reused.
    return string_advance(bound_jid, bare.size + 1);
}

// ---- Stream management at log-in (XEP-0198) ------------------------------------------------------

enum SMStepOutcome : u32 {
    SM_STEP_DONE = 0,     // enabled, or resumed
    SM_STEP_REFUSED,      // <failed/>: go on without (enable) or bind anew (resume)
    // Ends the log-in, whether it was the enable or the resume that waited.
    SM_STEP_TIMED_OUT,
    SM_STEP_BROKEN,       // no answer or one that doesn't parse: the stream is no use
};

// Sends one SM element and reads the answer; *answer is its first element (null: none). *end is
// the offset in the buffer just after the answer's bytes that belong to that element.
static SMStepOutcome exchange_sm_element(XMPPConnection* connection, Buffer buffer, String request,
                                         XMLElement** answer, u64* end, u64* reply_size)
{
    *answer = nullptr;
    // An empty request means there is nothing to send, so it fails before waiting for an answer
    // that couldn't come.
    if (request.size == 0) return SM_STEP_BROKEN;
    console_dump(request);
    send_all_tls_data(connection->tls_session, request);
    XMPPWait wait = begin_stage(connection, XMPP_STAGE_STREAM_MANAGEMENT);
    Buffer reply = xmpp_recv_tls_reply(connection->tls_session, buffer, false, &wait);
    if (wait.is_timed_out) {
        fail_stage(connection, wait);
        return SM_STEP_TIMED_OUT;
    }
    if (reply.size == 0) return SM_STEP_BROKEN;
    *reply_size = reply.size;
    // The answer's own bytes: the first unit after any white space.
    String text = {reply.data, reply.size};
    // White space before the answer is passed over, because the offset handed back must count it
    // too.
    u64 start = 0;
    while (start < text.size && is_xml_space(String{text.data + start, 1})) start++;
    UnitScanner scanner = {};
    u64 unit_end = 0;
    // Only the first unit is the answer. For a line feed followed by <resumed/><iq/>, start is 1,
    // the unit is 10 bytes long and *end becomes 11, which is where <iq/> begins.
    if (!scan_unit_end(&scanner, string_advance(text, start), &unit_end)) return SM_STEP_BROKEN;
    *end = start + unit_end;
    // Parsed on its own, so that the stanzas after it stay bytes for the receive loop.
    Buffer memory = buffer_advance(buffer, reply.size);
    *answer = xmpp_parse_reply(memory, Buffer{reply.data + start, unit_end}, &connection->stream_context);
    // The answer lives in the buffer's memory, so callers must take what they need from its
    // attributes before the buffer is used again.
    return *answer ? SM_STEP_DONE : SM_STEP_BROKEN;
}

static void copy_sm_attribute(XMLElement* element, const char* name, char* field, u64 size)
{
    String value = get_xml_attribute_ns(element, "", name);
    if (value.size >= size) value.size = 0;  // an id too long to keep can't be resumed: none
    // Sizes here count the NUL: a field of 64 bytes keeps a value of up to 63. A value that is too
    // long is dropped whole, not cut, since a shortened id would name another session.
    if (value.size) memcpy(field, value.data, value.size);
    field[value.size] = 0;
}

static SMStepOutcome enable_stream_management(XMPPConnection* connection, Buffer buffer, StreamManagement* sm)
{
    char space[128];
    XMLElement* answer = nullptr;
    u64 end = 0, size = 0;
    SMStepOutcome outcome =
        exchange_sm_element(connection, buffer, write_sm_enable(Buffer{space, sizeof(space)}), &answer, &end, &size);
    // A timeout was already logged in the exchange, so only the other failure gets its warning
    // here.
    if (outcome != SM_STEP_DONE) {
        if (outcome == SM_STEP_BROKEN) console_put("Warning: The server didn't answer <enable/>; stream management is off.\n");
        return outcome;
    }
    // Whatever parsed but isn't <enabled/> counts as a refusal. The stream goes on without
    // acknowledgements.
    if (!is_xml_element(answer, XMPP_NS_SM, "enabled")) {
        console_put("Warning: The server refused stream management; it is off for this session.\n");
        return SM_STEP_REFUSED;
    }
    sm->is_enabled = true;
    String resume = get_xml_attribute_ns(answer, "", "resume");
    copy_sm_attribute(answer, "id", sm->id, sizeof(sm->id));
    copy_sm_attribute(answer, "location", sm->location, sizeof(sm->location));
    u32 max = 0;
    // 0 stands for no stated time, whether the attribute is absent or isn't a number.
    sm->max_seconds = read_sm_count(get_xml_attribute_ns(answer, "", "max"), &max) ? max : 0;
    // Both spellings of an XML boolean count. Without a stored id there is nothing to resume by,
    // so this has to come after the id was copied, where an overlong one became empty.
    sm->is_resumable = (resume == "true" || resume == "1") && sm->id[0];
    console_log("Info: Stream management enabled%s%s.\n", sm->is_resumable ? ", resumable" : "",
                sm->is_resumable && sm->max_seconds ? " (the server keeps the session for a while)" : "");
    return SM_STEP_DONE;
}

static SMStepOutcome resume_stream(XMPPConnection* connection, Buffer buffer, StreamManagement* sm)
{
    char space[512];
    XMLElement* answer = nullptr;
    u64 end = 0, size = 0;
    // The request carries the number of stanzas handled so far, from which the server works out
    // what to send again, and the id of the old session.
    String request = write_sm_resume(Buffer{space, sizeof(space)}, sm->inbound_handled, to_string(sm->id));
    console_log("Info: Resuming the previous stream (%u stanzas handled, %u unacknowledged).\n",
                sm->inbound_handled, sm->queue_count);
    SMStepOutcome outcome = exchange_sm_element(connection, buffer, request, &answer, &end, &size);
    // After a timeout or a broken answer the saved session data stays untouched, so another
    // connection can still try to resume it.
    if (outcome != SM_STEP_DONE) return outcome;
    String text = get_xml_attribute_ns(answer, "", "h");
    u32 h = 0;
    // Read before the answer's kind is known, since both a success and a refusal can carry the
    // count.
    bool has_h = read_sm_count(text, &h);
    // Without a readable count a <resumed/> isn't accepted, because it couldn't be told which
    // queued stanzas arrived. It then goes the way of a refusal.
    if (is_xml_element(answer, XMPP_NS_SM, "resumed") && has_h) {
        u32 dropped = 0;
        // The acknowledged stanzas leave the queue here, before it is sent again; otherwise the
        // other side would get them twice. A count that is too high gets a warning and doesn't
        // undo the resumption.
        if (apply_sm_ack(sm, h, &dropped) == SM_ACK_TOO_HIGH)
            console_put("Warning: The server acknowledged more stanzas than were sent.\n");
        sm->was_resumed = true;
        sm->is_enabled = true;
        console_log("Info: Stream resumed; %u stanzas to send again.\n", sm->queue_count);
        // The stanzas the server resends may have come in the same read: the receive loop takes them.
        memmove(buffer.data, buffer.data + end, size - end);
        // Tells how many bytes now lie at the buffer's start. For a reply of 300 bytes whose
        // answer ends at 40, 260 bytes were moved. The buffer must not be written to until the
        // receive loop takes them, and the answer's attributes are no longer valid.
        connection->resumed_rest_size = size - end;
        return SM_STEP_DONE;
    }
    // <failed/> (the session is gone); its h, when given, still tells what arrived.
    if (has_h) {
        u32 dropped = 0;
        apply_sm_ack(sm, h, &dropped);
    }
    // The old session is gone, so its id is cleared and no later log-in tries it again. The queue
    // stays: its stanzas are sent once a new resource is bound.
    sm->is_resumable = false;
    sm->id[0] = 0;
    console_log("Info: The stream couldn't be resumed; binding anew, %u stanzas to send again.\n", sm->queue_count);
    return SM_STEP_REFUSED;
}

const char* xmpp_log_in(Buffer buffer, gnutls_certificate_credentials_t credentials, XMPPConnection* connection,
                        XMPPAccount* account, u64 bind_id, SocketHook hook, void* hook_context, u32 stage_timeout_ms,
                        StreamManagement* sm)
{
    const char* cannot_connect = "Can't connect to server";
    // Null means logged in; otherwise the text is a reason to show, which the caller doesn't free.
    // No failure in this function closes the connection, so xmpp_close_connection remains the
    // caller's task.
    if (start_xmpp_connection(buffer, account->host, "5222", credentials, connection, hook, hook_context,
                              stage_timeout_ms) != 0) {
        return get_xmpp_connection_failure(connection);
    }
    gnutls_session_t session = connection->tls_session;
    XMLNamespaceContext* context = &connection->stream_context;
    XMPPWait wait = begin_stage(connection, XMPP_STAGE_SASL);
    SASLOutcome sasl = xmpp_authenticate(session, buffer, account->username, account->password,
                                         connection->sasl_mechanisms, context, &wait);
    if (sasl.error != XMPP_ERROR_NONE) {
        fail_stage(connection, wait);
        // Marks a log-in that the server turned down, as opposed to a slow or broken connection.
        // Trying again with the same password would only fail again.
        connection->is_refused = sasl.error == XMPP_ERROR_AUTH_FAILURE && !wait.is_timed_out;
        return wait.is_timed_out ? get_xmpp_stage_timeout_reason(connection->stage) : sasl.reason;
    }
    // XMPP starts the stream anew after authentication, and only this last stream offers binding
    // and stream management.
    wait = begin_stage(connection, XMPP_STAGE_SASL_STREAM_HEADER);
    // The limit that holds for the session is the one the authenticated stream announces.
    connection->max_stanza_bytes = 0;
    // Zero unless a resumption brings extra bytes, so a count from an earlier connection can't be
    // taken for data in this buffer.
    connection->resumed_rest_size = 0;
    bool has_sm = false;
    if (xmpp_begin_stream(session, buffer, account->host, context, &wait, nullptr, &connection->max_stanza_bytes,
                          &has_sm) != 0) {
        fail_stage(connection, wait);
        return wait.is_timed_out ? get_xmpp_stage_timeout_reason(connection->stage) : cannot_connect;
    }
    // These two flags describe this connection only and start out false. is_resumable comes from
    // the previous connection and is kept, unless this server offers no stream management.
    if (sm) {
        sm->was_resumed = false;
        sm->is_enabled = false;
        if (!has_sm) sm->is_resumable = false;
    }
    // Resuming takes the place of binding, so it is tried first. On success the old resource is
    // still bound and the log-in is done; a refusal falls through to a normal binding.
    if (sm && has_sm && sm->is_resumable) {
        SMStepOutcome resume = resume_stream(connection, buffer, sm);
        if (resume == SM_STEP_TIMED_OUT) return get_xmpp_stage_timeout_reason(connection->stage);
        if (resume == SM_STEP_BROKEN) return cannot_connect;
        if (resume == SM_STEP_DONE) return nullptr;
    }

    wait = begin_stage(connection, XMPP_STAGE_BIND);
    String bound_jid = xmpp_iq_set_bind_resource(session, buffer, bind_id, account->resource, context, &wait);
    if (wait.is_timed_out) {
        fail_stage(connection, wait);
        return get_xmpp_stage_timeout_reason(connection->stage);
    }
    // An empty result covers a failed binding as well as a JID that isn't the account's. Going on
    // without a known resource would leave the full JID wrong.
    String bound_resource = get_bound_resource(*account, bound_jid);
    if (bound_resource.size == 0) return "Can't connect to server";
    // The server may pick another resource than the one asked for. The account has to follow,
    // because the session's own presence is recognised by the full JID.
    if (bound_resource != account->resource) {
        // The bound JID lives in the receive buffer; the new account copies it.
        XMPPAccount bound = alloc_xmpp_account(get_bare_jid_from_full_jid(bound_jid), account->password,
                                               bound_resource);
        // The old account is released only now, because the new one had to copy the password out
        // of it.
        dealloc_xmpp_account(*account);
        *account = bound;
        console_dump(account->resource);
    }
    // Comes after the binding, as XEP-0198 requires for enabling. Only a timeout fails the log-in
    // here; after a refusal it still succeeds, with stream management off.
    if (sm && has_sm && enable_stream_management(connection, buffer, sm) == SM_STEP_TIMED_OUT)
        return get_xmpp_stage_timeout_reason(connection->stage);
    return nullptr;
}

// ---- Registration -------------------------------------------------------------------------------

enum StreamErrorCondition : u32 {
    // Just fine enough to choose the text shown when a registration ends in a stream error.
    STREAM_ERROR_NONE = 0,
    STREAM_ERROR_NOT_WELL_FORMED,
    STREAM_ERROR_OTHER,
};

static StreamErrorCondition get_stream_error_condition(XMLElement* stream_error)
{
    if (get_xml_child(stream_error, XMPP_NS_STREAM_ERRORS, "not-well-formed")) return STREAM_ERROR_NOT_WELL_FORMED;
    return STREAM_ERROR_OTHER;
}

// The outcome of one registration answer: false when the element decides nothing; otherwise *failure
// is null on success or the reason (allocated).
static bool read_registration_answer(XMLElement* iq, u64 registration_id, char** failure)
{
    // Only the iq that carries the registration's own id decides. Answers to something else are
    // logged, and the caller goes on reading.
    String id = get_xml_attribute_ns(iq, "", "id");
    if (id.size == 0) {
        console_log("Warning: Received a <iq> without and ID attribute.\n");
        return false;
    }
    u64 id_value = 0;
    if (!string_to_u64(id, &id_value) || id_value != registration_id) {
        console_log("Warning: Got an IQ an ID %.*s which doesn't correspond to any requested.\n", (int)id.size,
                    id.data);
        return false;
    }
    String type = get_xml_attribute_ns(iq, "", "type");
    if (type == "result") {
        *failure = nullptr;
        return true;
    }
    if (type == "error") {
        XMLElement* error = get_xml_child(iq, XMPP_NS_CLIENT, "error");
        XMLElement* text = error ? get_xml_child(error, XMPP_NS_STANZAS, "text") : nullptr;
        String shown = text ? get_xml_text(text) : String{};
        // The server's own words are shown only for an error of type "cancel" that has a text, for
        // example that the name is taken. The other errors get the general wording below.
        if (error && get_xml_attribute_ns(error, "", "type") == "cancel" && shown.size) {
            *failure = alloc_cstr(shown);
            return true;
        }
    }
    *failure = alloc_cstr(STRING_LITERAL("Unhandled error"));
    // Still true: the question is decided, though as a failure. The same applies to an iq with
    // this id whose type is neither "result" nor "error".
    return true;
}

static char* alloc_failure(const char* text)
{
    // xmpp_register returns allocated text that its caller frees, so the fixed texts have to be
    // copied as well.
    return alloc_cstr(to_string(text));
}

char* xmpp_register(Buffer buffer, gnutls_certificate_credentials_t credentials, XMPPConnection* connection,
                    XMPPAccount account, u64 form_id, u64 registration_id, SocketHook hook, void* hook_context,
                    u32 stage_timeout_ms)
{
    // Registration uses a connection of its own up to the encrypted stream and doesn't
    // authenticate, as there is no account yet. It returns null on success, and the caller closes
    // the connection either way.
    if (start_xmpp_connection(buffer, account.host, "5222", credentials, connection, hook, hook_context,
                              stage_timeout_ms) != 0) {
        return alloc_failure(get_xmpp_connection_failure(connection));
    }
    gnutls_session_t session = connection->tls_session;

    XMPPWait wait = begin_stage(connection, XMPP_STAGE_REGISTRATION_FORM);
    // The form's content isn't used; this step only makes sure that the server takes registrations
    // at all before the password is sent.
    if (xmpp_iq_get_register(session, buffer, form_id, &connection->stream_context, &wait) != XMPP_ERROR_NONE) {
        fail_stage(connection, wait);
        if (wait.is_timed_out) return alloc_failure(get_xmpp_stage_timeout_reason(connection->stage));
        return alloc_failure("Registration unavailable");
    }
    xmpp_iq_set_register(session, buffer, registration_id, account.username, account.password);

    // A stream error may come in an earlier read than the stream's end.
    StreamErrorCondition stream_error = STREAM_ERROR_NONE;
    // Starts with nothing kept, so the first read overwrites the replies of the earlier steps.
    StreamReader reader = make_stream_reader(buffer);
    // The returned wait isn't needed, since the reader works with a deadline. The call still
    // matters, because the timeout text is chosen by the stage.
    begin_stage(connection, XMPP_STAGE_REGISTRATION_RESULT);
    // A limit of 0 leaves the deadline at 0, and the reads then wait without end.
    if (stage_timeout_ms) reader.deadline = get_monotonic_ms() + stage_timeout_ms;
    String units = {};
    Buffer memory = {};
    while (receive_units(&reader, session, &units, &memory)) {
        // Nothing complete has arrived yet. The partial bytes are kept, and the deadline goes on
        // running.
        if (units.size == 0 || is_xml_space(units)) {
            keep_incomplete_rest(&reader);
            continue;
        }
        XMLParseOptions options = {XML_MODE_STREAM, &connection->stream_context};
        XMLParse parse = parse_xml(memory, units, options);
        XMLElement* tree = parse.nodes;
        if (tree) print_xml_tree(tree, 0);
        // Looked for before the stream's end is handled, because the error and the closing tag
        // often come in one read and the error gives the better reason.
        for (XMLElement* element = tree; element; element = element->next) {
            if (is_xml_element(element, XMPP_NS_STREAMS, "error")) stream_error = get_stream_error_condition(element);
        }

        bool is_stream_end = false;
        for (XMLElement* element = parse.unopened; element; element = element->next) {
            if (is_xml_element(element, XMPP_NS_STREAMS, "stream")) is_stream_end = true;
        }
        if (is_stream_end) {
            // The text for a stream that closed without an error; a stream error seen in this read
            // or an earlier one replaces it.
            const char* text = "Server disconnected for unknown reason by closing the XMPP stream";
            if (stream_error == STREAM_ERROR_NOT_WELL_FORMED) text = "Stream error: not-well-formated";
            if (stream_error == STREAM_ERROR_OTHER) text = "Unhandled error";
            return alloc_failure(text);
        }
        // Neither elements nor the stream's end: the units didn't parse. They are skipped, and the
        // answer may still come in a later read.
        if (!tree) {
            console_log("Warning: Received non-XML data.\n");
            keep_incomplete_rest(&reader);
            continue;
        }
        for (XMLElement* element = tree; element; element = element->next) {
            if (!is_xml_element(element, XMPP_NS_CLIENT, "iq")) continue;
            char* failure = nullptr;
            // On success the failure is null, and so is what is returned. An iq that decides
            // nothing leaves the loop running.
            if (read_registration_answer(element, registration_id, &failure)) return failure;
        }
        keep_incomplete_rest(&reader);
    }
    // The reads end in two ways that look the same to the loop, the deadline or a closed socket.
    // This flag tells them apart.
    if (reader.is_timed_out) {
        // A wait made up for the purpose, so that the timeout is logged and recorded in the same
        // way as in the other steps.
        fail_stage(connection, XMPPWait{stage_timeout_ms, true});
        return alloc_failure(get_xmpp_stage_timeout_reason(connection->stage));
    }
    return alloc_failure("Server disconnected for unknown reason by closing the socket");
}

// ---- Typed events -----------------------------------------------------------------------------------

void dealloc_xmpp_event(XMPPEventKind kind, void* record)
{
    // The record comes without its type, so the kind must be the one it was delivered with.
    // Another kind would free the wrong fields. A new string in an event's record has to be added
    // here too.
    switch (kind) {
    case XMPP_EVENT_MESSAGE: {
        XMPPMessageSignal* signal = (XMPPMessageSignal*)record;
        dealloc_string(signal->from);
        dealloc_string(signal->text);
        break;
    }
    case XMPP_EVENT_PRESENCE_CONFIRM:
    case XMPP_EVENT_PRESENCE_AVAILABLE:
    case XMPP_EVENT_PRESENCE_UNAVAILABLE:
    case XMPP_EVENT_PRESENCE_SUBSCRIBE:
    case XMPP_EVENT_PRESENCE_SUBSCRIBED:
    case XMPP_EVENT_PRESENCE_UNSUBSCRIBE:
    // All the presence kinds share one record, since they differ only in the kind itself.
    case XMPP_EVENT_PRESENCE_UNSUBSCRIBED: dealloc_string(((XMPPPresenceSignal*)record)->from); break;
    case XMPP_EVENT_ROSTER: {
        XMPPRoster* roster = (XMPPRoster*)record;
        dealloc_string(roster->id);
        // Only the first count items are filled; the array may be longer when items were dropped
        // during parsing.
        for (u32 i = 0; i < roster->count; i++) {
            dealloc_string(roster->items[i].jid);
            dealloc_string(roster->items[i].name);
            dealloc_string(roster->items[i].subscription);
        }
        free(roster->items);
        break;
    }
    case XMPP_EVENT_IQ_ERROR: dealloc_string(((XMPPIQErrorSignal*)record)->condition); break;
    case XMPP_EVENT_IQ_RESULT: break;
    case XMPP_EVENT_ARCHIVE_FIN: dealloc_string(((XMPPArchiveFin*)record)->last); break;
    case XMPP_EVENT_ARCHIVE_ID: dealloc_string(((XMPPArchiveId*)record)->id); break;
    case XMPP_EVENT_MESSAGE_ERROR:
        dealloc_string(((XMPPMessageErrorSignal*)record)->from);
        dealloc_string(((XMPPMessageErrorSignal*)record)->condition);
        break;
    case XMPP_EVENT_VCARD: {
        VCardMessage* message = (VCardMessage*)record;
        // A vCard answer without a sender has an empty name that was never allocated.
        if (message->from.data) dealloc_string(message->from);
        dealloc_vcard(message->vcard);
        break;
    }
    case XMPP_EVENT_IQ_REQUEST: {
        XMPPIQRequestSignal* signal = (XMPPIQRequestSignal*)record;
        dealloc_string(signal->from);
        dealloc_string(signal->id);
        dealloc_string(signal->type);
        dealloc_string(signal->node);
        break;
    }
    case XMPP_EVENT_PROCEDURE: {
        XMPPProcedure* received = (XMPPProcedure*)record;
        dealloc_string(received->title);
        dealloc_string(received->procedure_initiator);
        break;
    }
    case XMPP_EVENT_CLAUSE: {
        XMPPClause* received = (XMPPClause*)record;
        dealloc_string(received->procedure_initiator);
        dealloc_string(received->clause_initiator);
        break;
    }
    case XMPP_EVENT_CLAUSE_REVISION: {
        XMPPClauseRevision* received = (XMPPClauseRevision*)record;
        dealloc_string(received->text);
        dealloc_string(received->procedure_initiator);
        dealloc_string(received->clause_initiator);
        dealloc_string(received->revision_author);
        break;
    }
    case XMPP_EVENT_CLAUSE_MESSAGE: {
        XMPPClauseMessage* received = (XMPPClauseMessage*)record;
        dealloc_string(received->text);
        dealloc_string(received->procedure_initiator);
        dealloc_string(received->clause_initiator);
        dealloc_string(received->message_author);
        dealloc_string(received->sender);
        break;
    }
    case XMPP_EVENT_CLAUSE_DECISION: {
        XMPPClauseRevisionDecisionSignal* received = (XMPPClauseRevisionDecisionSignal*)record;
        dealloc_string(received->procedure_initiator);
        dealloc_string(received->clause_initiator);
        dealloc_string(received->revision_author);
        dealloc_string(received->decision_author);
        break;
    }
    }
    // Every case ends in a break and comes here, so the record itself is freed once, after its
    // strings.
    free(record);
}

const char* get_xmpp_event_name(XMPPEventKind kind)
{
    // Indexed by the event's number, so the order must match XMPPEventKind. New kinds are added at
    // the matching place.
    static const char* const names[] = {
        "message",  "presence",  "available", "unavailable", "subscribe",        "subscribed",     "iq-error",
        "vcard",    "iq-request", "procedure", "clause",      "clause-revision", "clause-message", "clause-decision",
        "roster",   "unsubscribe", "unsubscribed", "iq-result", "archive-fin", "archive-id",
        "message-error",
    };
    return kind < sizeof(names) / sizeof(names[0]) ? names[kind] : "unknown";
}

static void deliver(XMPPReceiver* receiver, XMPPEventKind kind, void* record)
{
    // Hands the record over: the parsers don't touch it afterwards, and whoever takes it frees it
    // with dealloc_xmpp_event.
    receiver->deliver(receiver->context, kind, record);
}

// ---- Dispatch of received stanzas ----------------------------------------------------------------

// The negotiation elements by local name, in either of their two forms.
struct NegotiationParser {
    // The local name only. The namespace is a parameter of the lookup, so one table serves both
    // the extension form and the older one inside the body.
    const char* name;
    void (*parse)(XMPPReceiver* receiver, XMLElement* element, String from);
};
static const NegotiationParser NEGOTIATION_PARSERS[] = {
    {"x-procedure", parse_xmpp_procedure},           {"x-clause", parse_xmpp_clause},
    {"x-revision", parse_xmpp_clause_revision},      {"x-clause-message", parse_xmpp_clause_message},
    {"x-clause-decision", parse_xmpp_clause_decision},
};

// Parses element when it is a negotiation element in namespace ns; false when it is none.
static bool parse_negotiation_element(XMPPReceiver* receiver, XMLElement* element, const char* ns, String from)
{
    // True means the name was known, not that an event came out of it. A parser that drops a
    // malformed element still makes this return true.
    for (const NegotiationParser& parser : NEGOTIATION_PARSERS) {
        if (!is_xml_element(element, ns, parser.name)) continue;
        parser.parse(receiver, element, from);
        return true;
    }
    return false;
}

static void parse_message_content(XMPPReceiver* receiver, XMLElement* message);

static void deliver_archive_id(XMPPReceiver* receiver, String id, bool is_archived, bool is_end)
{
    // Sent in pairs around the events of one message, first with is_end false, then true. The
    // receiver can so tell which archive id those events belong to and when they are complete.
    XMPPArchiveId* signal = (XMPPArchiveId*)calloc(1, sizeof(XMPPArchiveId));
    signal->id = alloc_string(id);
    signal->is_archived = is_archived;
    signal->is_end = is_end;
    deliver(receiver, XMPP_EVENT_ARCHIVE_ID, signal);
}

// Whether 'from' speaks for the account itself: absent (the server on its behalf) or its bare JID.
static bool is_own_account_source(XMPPReceiver* receiver, String from)
{
    return from.size == 0 || from == receiver->bare_jid;
}

void parse_xmpp_archive_result(XMPPReceiver* receiver, XMLElement* message, XMLElement* result)
{
    String from = get_xml_attribute_ns(message, "", "from");
    String query_id = get_xml_attribute_ns(result, "", "queryid");
    // Anybody can send a message that looks like an archive result. It has to come from the
    // account's own side and carry the id of our query; otherwise a stranger could put words into
    // other people's mouths.
    if (!is_own_account_source(receiver, from) || query_id != get_archive_query_id()) {
        // An absent attribute may have a null pointer, which the warning shouldn't hand to "%.*s".
        // The empty literal takes its place.
        if (!from.data) from = STRING_LITERAL("");
        if (!query_id.data) query_id = STRING_LITERAL("");
        console_log("Warning: Refused a forged archive result (from '%.*s', queryid '%.*s').\n", (int)from.size,
                    from.data, (int)query_id.size, query_id.data);
        return;
    }
    // The archived message lies two levels down, in result, forwarded and message. Its own 'from'
    // names the real sender, while the outer one is only the archive.
    XMLElement* forwarded = get_xml_child(result, XMPP_NS_FORWARD, "forwarded");
    XMLElement* inner = forwarded ? get_xml_child(forwarded, XMPP_NS_CLIENT, "message") : nullptr;
    if (!inner) {
        console_log("Warning: Received an archive result without a forwarded <message>; it was ignored.\n");
        return;
    }
    String inner_from = get_xml_attribute_ns(inner, "", "from");
    // What the account sent itself is in the store already (or was sent from another device, which
    // this window doesn't show).
    if (get_bare_jid_from_full_jid(inner_from) == receiver->bare_jid) return;
    // The live parse without the archive's steps: a result nested in the archived message is no
    // result of ours, and its stanza-id is no place to begin from.
    String archive_id = get_xml_attribute_ns(result, "", "id");
    // The id is optional. Without it the content is still parsed, but no markers are sent around
    // it.
    if (archive_id.size) deliver_archive_id(receiver, archive_id, true, false);
    parse_message_content(receiver, inner);
    if (archive_id.size) deliver_archive_id(receiver, archive_id, true, true);
}

// The archive id the account's own server stamped on a live message; its server strips any other
// that claims to be by the account (XEP-0359 §6).
static String get_own_stanza_id(XMPPReceiver* receiver, XMLElement* message)
{
    for (XMLElement* child = message->child; child; child = child->next) {
        // Several stanza-ids can be present, stamped by other services along the way. Only the one
        // whose 'by' is our bare JID refers to our archive.
        if (is_xml_text(child) || !is_xml_element(child, XMPP_NS_STANZA_ID, "stanza-id")) continue;
        if (get_xml_attribute_ns(child, "", "by") == receiver->bare_jid) return get_xml_attribute_ns(child, "", "id");
    }
    return {};
}

static void parse_message_content(XMPPReceiver* receiver, XMLElement* message);

static String get_error_condition(XMLElement* stanza);

// An error in place of a message we sent: never read for content, which is our own coming back (a
// bounced chat line would otherwise read as the other party's words).
static void parse_message_error(XMPPReceiver* receiver, XMLElement* message)
{
    XMPPMessageErrorSignal* signal = (XMPPMessageErrorSignal*)calloc(1, sizeof(XMPPMessageErrorSignal));
    String id = get_xml_attribute_ns(message, "", "id");
    // Our own ids are plain numbers, so "42" gives 42, while "a7", an absent id or one too large
    // gives 0. The event is sent in each case, as the sender and the condition are still of use.
    if (!id.size || !string_has_only_digits(id) || !string_to_u64(id, &signal->id)) signal->id = 0;
    signal->from = alloc_string(get_xml_attribute_ns(message, "", "from"));
    signal->condition = alloc_string(get_error_condition(message));
    deliver(receiver, XMPP_EVENT_MESSAGE_ERROR, signal);
}

void parse_xmpp_message(XMPPReceiver* receiver, XMLElement* message)
{
    // Errors are taken out first, since they may carry the original content. Archive results come
    // next, because their content lies one message deeper; what is left is a live message.
    if (get_xml_attribute_ns(message, "", "type") == "error") {
        parse_message_error(receiver, message);
        return;
    }
    XMLElement* result = get_xml_child(message, XMPP_NS_MAM, "result");
    if (result) {
        parse_xmpp_archive_result(receiver, message, result);
        return;
    }
    String archive_id = get_own_stanza_id(receiver, message);
    // The first marker goes out before the content and the second after it. Messages that come to
    // nothing still send both, so the archive position moves past them.
    if (archive_id.size) deliver_archive_id(receiver, archive_id, false, false);
    parse_message_content(receiver, message);
    if (archive_id.size) deliver_archive_id(receiver, archive_id, false, true);
}

// A message's negotiation elements or chat text, with its own 'from'.
static void parse_message_content(XMPPReceiver* receiver, XMLElement* message)
{
    String from = get_xml_attribute_ns(message, "", "from");
    if (from.size == 0) {
        console_log("Warning: Received a <message> without a FROM attribute.\n");
        return;
    }
    // The extension form. Its body is the fallback for people on other clients: never a chat line,
    // and never read for the old form, so that a message holding both forms is applied once.
    bool is_negotiation = false;
    // A message may carry several of these elements; each known one is handed to its parser in the
    // order written.
    for (XMLElement* child = message->child; child; child = child->next) {
        if (is_xml_text(child) || child->namespace_uri != XMPP_NS_NEGOTIATION) continue;
        if (parse_negotiation_element(receiver, child, XMPP_NS_NEGOTIATION, from)) {
            // Set even if the parser then refused the element. The body is then still not shown,
            // since it only describes that element.
            is_negotiation = true;
        } else {
            console_log("Warning: Received an unknown negotiation element <%.*s>; it was ignored.\n",
                        (int)child->name.size, child->name.data);
        }
    }
    if (is_negotiation) return;

    XMLElement* body = get_xml_child(message, XMPP_NS_CLIENT, "body");
    if (!body) {
        console_log("Warning: Received a <message> without a BODY.\n");
        return;
    }
    // A body without content is a chat message with empty text. It needs a case of its own,
    // because the loop below would find nothing to deliver.
    if (!body->child) {
        XMPPMessageSignal* signal = (XMPPMessageSignal*)calloc(1, sizeof(XMPPMessageSignal));
        signal->from = alloc_string(from);
        signal->text = alloc_string(String{});
        deliver(receiver, XMPP_EVENT_MESSAGE, signal);
        return;
    }
    // The first version's form: the elements inside the body, in the client namespace.
    for (XMLElement* child = body->child; child; child = child->next) {
        // Text and elements can be mixed in the body. Each piece of text becomes a message event
        // of its own; an element with an unknown name is passed over.
        if (is_xml_text(child)) {
            XMPPMessageSignal* signal = (XMPPMessageSignal*)calloc(1, sizeof(XMPPMessageSignal));
            signal->from = alloc_string(from);
            signal->text = alloc_string(child->resolved_text);
            deliver(receiver, XMPP_EVENT_MESSAGE, signal);
        } else {
            parse_negotiation_element(receiver, child, XMPP_NS_CLIENT, from);
        }
    }
}

// Delivers a presence event with the sender copied.
static void deliver_presence(XMPPReceiver* receiver, XMPPEventKind kind, String from)
{
    XMPPPresenceSignal* signal = (XMPPPresenceSignal*)calloc(1, sizeof(XMPPPresenceSignal));
    // Copied because the attribute belongs to the tree, which is overwritten by the next read.
    signal->from = alloc_string(from);
    deliver(receiver, kind, signal);
}

void parse_xmpp_presence(XMPPReceiver* receiver, XMLElement* presence)
{
    String type = get_xml_attribute_ns(presence, "", "type");
    String from = get_xml_attribute_ns(presence, "", "from");
    String to = get_xml_attribute_ns(presence, "", "to");
    String bare_jid = receiver->bare_jid;
    String full_jid = receiver->full_jid;

    // A presence without a type means available.
    if (type.size == 0) {
        if (from.size == 0) {
            console_log("Warning: Got a <presence> without a FROM attribute.\n");
            return;
        }
        if (to.size) {
            // 'to' may be the bare or a full JID, so it is cut down before comparing.
            if (get_bare_jid_from_full_jid(to) != bare_jid) {
                console_log("Warning: Got a <presence> with a TO attribute '%.*s', but we are '%.*s'.\n",
                            (int)to.size, to.data, (int)bare_jid.size, bare_jid.data);
                return;
            }
            deliver_presence(receiver, XMPP_EVENT_PRESENCE_AVAILABLE, from);
            return;
        }
        // Without a 'to' it can only be the echo of our own presence, and then 'from' must be our
        // full JID. That echo is reported as a confirmation and not as another person coming
        // online.
        if (from != full_jid) {
            console_log(
                "Warning: Got a <presence> without a TO attribute and with FROM attribute '%.*s', but we "
                "are '%.*s'.\n",
                (int)from.size, from.data, (int)full_jid.size, full_jid.data);
            return;
        }
        deliver_presence(receiver, XMPP_EVENT_PRESENCE_CONFIRM, from);
    } else if (type == "unavailable") {
        if (from.size == 0) {
            console_log("Warning: Got <presence type='unavailable'> without a FROM attribute.\n");
        } else if (to.size == 0) {
            console_log("Warning: Got <presence type='unavailable'> without a TO attribute.\n");
        } else if (get_bare_jid_from_full_jid(to) != bare_jid) {
            console_log(
                "Warning: Got <presence type='unavailable'> with a TO attribute '%.*s', but we are "
                "'%.*s'.\n",
                (int)to.size, to.data, (int)bare_jid.size, bare_jid.data);
        } else {
            deliver_presence(receiver, XMPP_EVENT_PRESENCE_UNAVAILABLE, from);
        }
    } else if (type == "subscribe") {
        // A request is let through without looking at 'to', unlike the answer to one below.
        if (from.size == 0) {
            console_log("Warning: Got <presence type='subscribe'> without a FROM attribute.\n");
        } else {
            deliver_presence(receiver, XMPP_EVENT_PRESENCE_SUBSCRIBE, from);
        }
    } else if (type == "subscribed") {
        if (from.size == 0) {
            console_log("Warning: Got <presence type='subscribed'> without a FROM attribute.\n");
        } else if (to.size == 0) {
            console_log("Warning: Got <presence type='subscribed'> without a TO attribute.\n");
        } else if (get_bare_jid_from_full_jid(to) != bare_jid) {
            console_log(
                "Warning: Got <presence type='subscribed'> with a TO attribute '%.*s', but we are "
                "'%.*s'.\n",
                (int)to.size, to.data, (int)bare_jid.size, bare_jid.data);
        } else {
            deliver_presence(receiver, XMPP_EVENT_PRESENCE_SUBSCRIBED, from);
        }
    } else if (type == "unsubscribe" || type == "unsubscribed") {
        if (from.size == 0) {
            console_log("Warning: Got <presence type='%.*s'> without a FROM attribute.\n", (int)type.size, type.data);
        } else if (to.size && get_bare_jid_from_full_jid(to) != bare_jid) {
            // Unlike "unavailable" and "subscribed", these two may lack a 'to'; it is only checked
            // when present.
            console_log("Warning: Got <presence type='%.*s'> with a TO attribute '%.*s', but we are '%.*s'.\n",
                        (int)type.size, type.data, (int)to.size, to.data, (int)bare_jid.size, bare_jid.data);
        } else {
            deliver_presence(receiver,
                             type == "unsubscribe" ? XMPP_EVENT_PRESENCE_UNSUBSCRIBE : XMPP_EVENT_PRESENCE_UNSUBSCRIBED,
                             from);
        }
    } else {
        // Types without a branch here, such as "error" or "probe", end with this warning and no
        // event.
        console_log("Warning: Got unhandled a <presence> of TYPE '%.*s'\n", (int)type.size, type.data);
    }
}

// Reads an iq's id as a number; false (with the warning) when it can't be one.
static bool read_iq_id(String id, u64* value)
{
    if (id.size == 0) {
        console_log("Warning: Received a <iq> without and ID attribute.\n");
        return false;
    }
    // Looked at before the conversion, so that signs or letters get their own warning and the
    // range warning below means just that.
    if (!string_has_only_digits(id)) {
        console_log("Warning: Received a <iq> with an ID attribute '%.*s' which contains non-digits.\n",
                    (int)id.size, id.data);
        return false;
    }
    if (!string_to_u64(id, value)) {
        console_log("Warning: Received a <iq> with an ID attribute '%.*s' past the range of ids.\n", (int)id.size,
                    id.data);
        return false;
    }
    return true;
}

// The condition of a stanza error: the local name of the <error/>'s element in the stanzas namespace
// other than <text/>.
static String get_error_condition(XMLElement* iq)
{
    XMLElement* error = get_xml_child(iq, XMPP_NS_CLIENT, "error");
    // Works for any stanza with an <error/> child; messages use it as well as iqs. An empty result
    // means that no condition was given.
    if (!error) return {};
    for (XMLElement* child = error->child; child; child = child->next) {
        if (is_xml_text(child) || child->namespace_uri != XMPP_NS_STANZAS || child->local_name == "text") continue;
        return child->local_name;
    }
    return {};
}

// What a get asks: a ping, or one of the queries the client answers.
static XMPPIQQuery get_iq_query(String type, XMLElement* payload)
{
    if (!payload) return XMPP_IQ_QUERY_OTHER;
    // Checked before the type, so a ping is recognised in a set as well as in a get. The other
    // queries count only as a get.
    if (is_xml_element(payload, XMPP_NS_PING, "ping")) return XMPP_IQ_QUERY_PING;
    if (type != "get") return XMPP_IQ_QUERY_OTHER;
    if (is_xml_element(payload, XMPP_NS_DISCO_INFO, "query")) return XMPP_IQ_QUERY_DISCO_INFO;
    if (is_xml_element(payload, XMPP_NS_VERSION, "query")) return XMPP_IQ_QUERY_VERSION;
    if (is_xml_element(payload, XMPP_NS_TIME, "time")) return XMPP_IQ_QUERY_TIME;
    return XMPP_IQ_QUERY_OTHER;
}

// Whether a disco#info node is the client's own: none, or its caps node#ver.
static bool is_own_disco_node(String node)
{
    // Asking without a node means the client itself.
    if (node.size == 0) return true;
    String caps_node = to_string(TESSEL_CAPS_NODE);
    String ver = get_tessel_caps_ver();
    // The lengths are compared first, so the reads after it stay inside the node. With a caps node
    // of 10 bytes and a version of 28, the node must have 39 bytes and the '#' at index 10.
    return node.size == caps_node.size + 1 + ver.size && memcmp(node.data, caps_node.data, caps_node.size) == 0 &&
           node.data[caps_node.size] == '#' && memcmp(node.data + caps_node.size + 1, ver.data, ver.size) == 0;
}

OutgoingStanza get_iq_request_answer(const XMPPIQRequestSignal* request, XMPPTime time)
{
    OutgoingStanza answer = {};
    // The answer borrows the request's strings and copies nothing, so the request must stay alive
    // until the answer is written out.
    answer.to = request->from;
    answer.request_id = request->id;
    switch (request->query) {
    case XMPP_IQ_QUERY_PING: answer.kind = STANZA_IQ_RESULT; break;
    case XMPP_IQ_QUERY_DISCO_INFO:
        // A node that isn't ours gets an item-not-found error, since answering with our features
        // would vouch for a node we don't know.
        answer.kind = is_own_disco_node(request->node) ? STANZA_DISCO_INFO_RESULT : STANZA_IQ_ITEM_NOT_FOUND;
        // The answer repeats the node that was asked for, as XEP-0030 expects.
        answer.text = request->node;
        break;
    case XMPP_IQ_QUERY_VERSION: answer.kind = STANZA_VERSION_RESULT; break;
    case XMPP_IQ_QUERY_TIME:
        answer.kind = STANZA_TIME_RESULT;
        answer.time = time;
        break;
    // XMPP asks for an error reply to a request that isn't understood; leaving it open would keep
    // the other side waiting.
    case XMPP_IQ_QUERY_OTHER: answer.kind = STANZA_IQ_SERVICE_UNAVAILABLE; break;
    }
    return answer;
}

void parse_xmpp_iq(XMPPReceiver* receiver, XMLElement* iq)
{
    String type = get_xml_attribute_ns(iq, "", "type");
    if (type == "error") {
        String id = get_xml_attribute_ns(iq, "", "id");
        // An error without an id can't be matched to a request, so it is dropped without a
        // warning.
        if (id.size == 0) return;
        u64 id_value = 0;
        if (!read_iq_id(id, &id_value)) return;
        XMPPIQErrorSignal* signal = (XMPPIQErrorSignal*)calloc(1, sizeof(XMPPIQErrorSignal));
        signal->id = id_value;
        signal->condition = alloc_string(get_error_condition(iq));
        deliver(receiver, XMPP_EVENT_IQ_ERROR, signal);
        return;
    }

    // The payload: the one element child (white space a server writes around it aside).
    XMLElement* payload = get_only_child_element(iq);
    // Must come before the general handling of a set, where a roster push would be taken for an
    // unknown request and answered with an error.
    if ((type == "set" || type == "result") && payload && is_xml_element(payload, XMPP_NS_ROSTER, "query")) {
        parse_xmpp_roster(receiver, iq, payload);
        return;
    }
    if (type == "get" || type == "set") {
        // Every request must be answered; the GUI thread does it.
        String id = get_xml_attribute_ns(iq, "", "id");
        String from = get_xml_attribute_ns(iq, "", "from");
        // The answer is sent to 'from' and must repeat the id, so both are needed.
        if (id.size == 0 || from.size == 0) {
            console_log(
                "Warning: Received a <iq type='%.*s'> without an ID or a FROM attribute, which can't be "
                "answered.\n",
                (int)type.size, type.data);
            return;
        }
        XMPPIQRequestSignal* signal = (XMPPIQRequestSignal*)calloc(1, sizeof(XMPPIQRequestSignal));
        signal->from = alloc_string(from);
        signal->id = alloc_string(id);
        // Kept because a get and a set with the same payload can be different requests; the query
        // below is already sorted by it.
        signal->type = alloc_string(type);
        signal->query = get_iq_query(type, payload);
        signal->is_ping = signal->query == XMPP_IQ_QUERY_PING;
        // In this branch the payload can't be null: the query kind was read from it. The other
        // kinds leave the node empty.
        if (signal->query == XMPP_IQ_QUERY_DISCO_INFO) signal->node = alloc_string(get_xml_attribute_ns(payload, "", "node"));
        deliver(receiver, XMPP_EVENT_IQ_REQUEST, signal);
        return;
    }
    if (type != "result") return;

    // The payload is null both for no element and for several. This flag separates the two: an
    // empty result is a normal acknowledgement, while several elements are refused.
    bool is_empty = true;
    for (XMLElement* child = iq->child; child; child = child->next)
        if (!is_xml_text(child) || !is_xml_space(child->text)) is_empty = false;
    if (!payload && !is_empty) {
        console_log("Warning: Received a <iq> whose payload is not a single element.\n");
        return;
    }
    String id = get_xml_attribute_ns(iq, "", "id");
    String from = get_xml_attribute_ns(iq, "", "from");
    // ejabberd puts a result set (XEP-0059) beside the items.
    XMLElement* items = payload && is_xml_element(payload, XMPP_NS_PUBSUB, "pubsub")
                            ? get_xml_child(payload, XMPP_NS_PUBSUB, "items")
                            : nullptr;
    // The items of another pubsub node aren't a profile, even if they arrive as the answer to a
    // request.
    if (items && get_xml_attribute_ns(items, "", "node") != XMPP_NODE_VCARD4) items = nullptr;
    // Three forms are taken: a direct vCard 4, one published in a pubsub node, and the older
    // vcard-temp. The first is matched by its name alone here; its parser checks the namespace and
    // warns if that is wrong.
    bool is_vcard = payload && (payload->local_name == "vcard" || items ||
                                is_xml_element(payload, XMPP_NS_VCARD_TEMP, "vCard"));
    u64 id_value = 0;
    if (is_vcard) {
        // The id ties the profile to the request that asked for it, so a vCard without a usable
        // one is dropped.
        if (!read_iq_id(id, &id_value)) return;
        if (items) parse_xmpp_vcard4_items(receiver, id_value, from, items);
        else if (payload->local_name == "vcard") parse_xmpp_vcard4(receiver, id_value, from, payload);
        else parse_xmpp_vcard_temp(receiver, id_value, from, payload);
        return;
    }
    if (payload && is_xml_element(payload, XMPP_NS_MAM, "fin")) {
        parse_xmpp_archive_fin(receiver, iq, payload);
        return;
    }
    // Any other result answers a request of ours that expects nothing back (a set); an id we can't
    // have sent is none of ours.
    if (id.size == 0 || !string_has_only_digits(id) || !string_to_u64(id, &id_value)) return;
    // Tells the requester that a set went through; the result carries nothing else.
    XMPPIQResultSignal* signal = (XMPPIQResultSignal*)calloc(1, sizeof(XMPPIQResultSignal));
    signal->id = id_value;
    deliver(receiver, XMPP_EVENT_IQ_RESULT, signal);
}

void parse_xmpp_archive_fin(XMPPReceiver* receiver, XMLElement* iq, XMLElement* fin)
{
    String from = get_xml_attribute_ns(iq, "", "from");
    u64 id = 0;
    // Only the account's own side may end an archive query. A forged end could stop the loading
    // early and hide messages.
    if (!is_own_account_source(receiver, from)) {
        console_log("Warning: Refused a forged archive result (a <fin/> from '%.*s').\n", (int)from.size, from.data);
        return;
    }
    if (!read_iq_id(get_xml_attribute_ns(iq, "", "id"), &id)) return;
    XMLElement* set = get_xml_child(fin, XMPP_NS_RSM, "set");
    // The id of the page's last message, from which the next page continues.
    XMLElement* last = set ? get_xml_child(set, XMPP_NS_RSM, "last") : nullptr;
    XMPPArchiveFin* signal = (XMPPArchiveFin*)calloc(1, sizeof(XMPPArchiveFin));
    signal->id = id;
    String complete = get_xml_attribute_ns(fin, "", "complete");
    signal->is_complete = complete == "true" || complete == "1";
    String text = {};
    // Taken only when the element holds exactly one piece of text. Otherwise the id stays empty
    // rather than being part of what was sent.
    if (last && last->child && is_xml_text(last->child) && !last->child->next) text = last->child->resolved_text;
    signal->last = alloc_string(text);
    deliver(receiver, XMPP_EVENT_ARCHIVE_FIN, signal);
}

// RFC 6121 §2.1.6: only the account's server speaks for its roster, with no 'from' or the account's
// bare JID (Prosody writes none, ejabberd the bare JID). Anything else is ignored, and not answered:
// an answer would tell a stranger that the account is online.
void parse_xmpp_roster(XMPPReceiver* receiver, XMLElement* iq, XMLElement* query)
{
    String type = get_xml_attribute_ns(iq, "", "type");
    String from = get_xml_attribute_ns(iq, "", "from");
    String id = get_xml_attribute_ns(iq, "", "id");
    bool is_push = type == "set";
    // Tested before everything else, so that nothing from another sender reaches the checks or the
    // list.
    if (from.size && from != receiver->bare_jid) {
        console_log("Warning: Dropped a roster %s from '%.*s', which isn't our server.\n", is_push ? "push" : "result",
                    (int)from.size, from.data);
        return;
    }
    if (is_push && id.size == 0) {
        console_put("Warning: Dropped a roster push without an ID attribute, which can't be answered.\n");
        return;
    }
    // Counts every item, including those dropped below, so the array made from it is large enough
    // in any case.
    u32 count = 0;
    for (XMLElement* child = query->child; child; child = child->next)
        if (is_xml_element(child, XMPP_NS_ROSTER, "item")) count++;
    // A push carries exactly one item (RFC 6121 §2.1.6).
    if (is_push && count != 1) {
        console_log("Warning: Dropped a roster push with %u items instead of one.\n", count);
        return;
    }
    XMPPRoster* roster = (XMPPRoster*)calloc(1, sizeof(XMPPRoster));
    roster->is_push = is_push;
    roster->id = alloc_string(id);
    // At least one slot, since calloc with a count of 0 may return null.
    roster->items = (XMPPRosterItem*)calloc(count ? count : 1, sizeof(XMPPRosterItem));
    for (XMLElement* child = query->child; child; child = child->next) {
        if (!is_xml_element(child, XMPP_NS_ROSTER, "item")) continue;
        String jid = get_xml_attribute_ns(child, "", "jid");
        String subscription = get_xml_attribute_ns(child, "", "subscription");
        // An absent subscription means "none" in RFC 6121.
        if (subscription.size == 0) subscription = STRING_LITERAL("none");
        bool is_known = subscription == "none" || subscription == "to" || subscription == "from" ||
                        subscription == "both" || subscription == "remove";
        // A roster lists people, not single devices, so a JID with a resource is refused along
        // with an unknown subscription.
        if (jid.size == 0 || find_char(jid, '/').size || !is_known) {
            console_log("Warning: Dropped a roster item with the JID '%.*s' and the subscription '%.*s'.\n",
                        (int)jid.size, jid.data, (int)subscription.size, subscription.data);
            continue;
        }
        // The count grows only for accepted items, so they lie without gaps. With three items of
        // which the second is dropped, the third takes slot 1 and the count ends at 2.
        XMPPRosterItem* item = &roster->items[roster->count++];
        item->jid = alloc_string(jid);
        item->name = alloc_string(get_xml_attribute_ns(child, "", "name"));
        item->subscription = alloc_string(subscription);
        item->is_ask_subscribe = get_xml_attribute_ns(child, "", "ask") == "subscribe";
    }
    // A push whose only item was dropped has nothing to tell. A result without items is still
    // delivered, since an empty roster is a valid answer.
    if (is_push && roster->count == 0) {
        dealloc_xmpp_event(XMPP_EVENT_ROSTER, roster);
        return;
    }
    deliver(receiver, XMPP_EVENT_ROSTER, roster);
}

char* alloc_get_vcard4_field_text_by_name(XMLElement* property, const char* name)
{
    XMLElement* value = get_xml_child(property, XMPP_NS_VCARD4, name);
    String text = value ? get_xml_text(value) : String{};
    // A missing element and an empty one give the same null, so a field is either null or real
    // text. The caller owns the text.
    if (text.size == 0) return nullptr;
    return alloc_cstr(text);
}

static void deliver_vcard(XMPPReceiver* receiver, u64 id, String from, VCard card, VCardForm form)
{
    VCardMessage* message = (VCardMessage*)calloc(1, sizeof(VCardMessage));
    message->id = id;
    message->from = from.size ? alloc_string(from) : String{};
    // The card is copied as a struct, so its strings now belong to the message. The parsers must
    // not free them after this call.
    message->vcard = card;
    message->form = form;
    deliver(receiver, XMPP_EVENT_VCARD, message);
}

void parse_xmpp_vcard4_items(XMPPReceiver* receiver, u64 id, String from, XMLElement* items)
{
    for (XMLElement* item = items->child; item; item = item->next) {
        if (!is_xml_element(item, XMPP_NS_PUBSUB, "item")) continue;
        XMLElement* vcard = get_only_child_element(item);
        // Items without a single vcard element are skipped, and the first with one decides. If
        // that vCard has the wrong namespace, its parser warns and no event is delivered.
        if (!vcard || vcard->local_name != "vcard") continue;
        parse_xmpp_vcard4(receiver, id, from, vcard, VCARD_FORM_PEP);
        return;
    }
    // The node holds no item: nothing published (or the profile was retracted).
    deliver_vcard(receiver, id, from, VCard{}, VCARD_FORM_PEP);
}

void parse_xmpp_vcard_temp(XMPPReceiver* receiver, u64 id, String from, XMLElement* vcard)
{
    VCard card = {};
    // Each field: its element, the child that holds the text (none: the element's own), and whether a
    // WORK one was found, which wins over the others.
    struct Property {
        const char* name;
        const char* value_name;
        // Points into the local card, so filling the table's fields fills the card that is
        // delivered at the end.
        char** field;
        bool is_work;
    };
    Property properties[] = {
        {"FN", nullptr, &card.fullname, false},      {"ROLE", nullptr, &card.role, false},
        {"EMAIL", "USERID", &card.email, false},     {"TEL", "NUMBER", &card.telephone, false},
        {"URL", nullptr, &card.url, false},          {"ORG", "ORGNAME", &card.organization, false},
        {"ADR", "STREET", &card.work_street, false}, {"KEY", "CRED", &card.key, false},
    };
    for (XMLElement* child = vcard->child; child; child = child->next) {
        if (is_xml_text(child)) continue;
        for (Property& property : properties) {
            if (!is_xml_element(child, XMPP_NS_VCARD_TEMP, property.name)) continue;
            bool is_work = get_xml_child(child, XMPP_NS_VCARD_TEMP, "WORK") != nullptr;
            // Trace for three TEL entries: a home 111 is stored first, a work 222 replaces it, and
            // a work 333 is skipped because a work number is already there. Among entries that
            // aren't marked WORK, the first one stays.
            if (*property.field && (property.is_work || !is_work)) break;
            XMLElement* value = property.value_name ? get_xml_child(child, XMPP_NS_VCARD_TEMP, property.value_name) : child;
            String text = value ? get_xml_text(value) : String{};
            // An empty entry is ignored, even a WORK one, so it can't push out a number that is
            // already there.
            if (text.size == 0) break;
            // The replaced text was allocated here; for a field still empty this frees null, which
            // does nothing.
            free(*property.field);
            *property.field = alloc_cstr(text);
            property.is_work = is_work;
            break;
        }
    }
    deliver_vcard(receiver, id, from, card, VCARD_FORM_TEMP);
}

void parse_xmpp_vcard4(XMPPReceiver* receiver, u64 id, String from, XMLElement* vcard, VCardForm form)
{
    String xmlns = vcard->namespace_uri;
    if (xmlns.size == 0) {
        console_log("Warning: Received a vcard which doesn't have an xmlns attribute value.\n");
        return;
    }
    // The name alone led here, so the namespace is checked before the fields are read.
    if (xmlns != XMPP_NS_VCARD4) {
        console_log("Warning: Received a vcard in the namespace '%.*s', which isn't vCard 4's.\n",
                    (int)xmlns.size, xmlns.data);
        return;
    }

    VCard card = {};
    struct Property {
        const char* name;
        const char* value_name;
        char** field;
    };
    // In vCard 4 the value sits in a child named after its type, so every line has one: <tel>
    // holds its number in <uri>, for example.
    Property properties[] = {
        {"fn", "text", &card.fullname},
        {"role", "text", &card.role},
        {"email", "text", &card.email},
        {"tel", "uri", &card.telephone},
        {"url", "uri", &card.url},
        {"org", "text", &card.organization},
        {"adr", "street", &card.work_street},
        {"key", "text", &card.key},
    };
    for (XMLElement* child = vcard->child; child; child = child->next) {
        if (is_xml_text(child)) continue;
        for (Property& property : properties) {
            if (!is_xml_element(child, XMPP_NS_VCARD4, property.name)) continue;
            // When a property comes twice, the later one replaces the earlier, so the earlier text
            // is freed first. This differs from the vcard-temp form, where the first one stays
            // unless a WORK entry follows.
            free(*property.field);
            *property.field = alloc_get_vcard4_field_text_by_name(child, property.value_name);
            break;
        }
    }

    deliver_vcard(receiver, id, from, card, form);
}

// ---- Negotiation elements ------------------------------------------------------------------------

// One identity attribute, "JID:time".
struct WireIdentity {
    // The strings are views into the element's attribute; the parsers copy the JID into their
    // record.
    String jid;
    String time_text;
    s64 time;
};

// Splits the named attributes of an element; false (with one warning) when one is malformed.
static bool read_wire_identities(XMLElement* element, const char* const* names, const char* const* dump_names,
                                 WireIdentity* identities, u32 count)
{
    for (u32 i = 0; i < count; i++) {
        String value = get_xml_attribute_ns(element, "", names[i]);
        String colon = find_char(value, ':');
        String jid = {value.data, value.size - colon.size};
        String time_text = string_advance(colon, 1);
        if (value.size == 0) {
            console_log("Warning: Received <%.*s> without a %s attribute.\n", (int)element->name.size,
                        element->name.data, names[i]);
            return false;
        }
        if (colon.size == 0 || jid.size == 0 || time_text.size == 0) {
            console_log("Warning: Received <%.*s> with a malformed %s attribute '%.*s'.\n",
                        (int)element->name.size, element->name.data, names[i], (int)value.size, value.data);
            return false;
        }
        identities[i].jid = jid;
        identities[i].time_text = time_text;
    }
    // The JIDs are written to the log only after all attributes have passed the first check, and
    // before their times are read, so a bad time still shows whose it was.
    for (u32 i = 0; i < count; i++) _console_put(to_string(dump_names[i]), identities[i].jid);
    for (u32 i = 0; i < count; i++) {
        // Letting only digits through also keeps signs out, so a negative time can't get in.
        if (!string_has_only_digits(identities[i].time_text)) {
            console_log(
                "Warning: Received <%.*s> whose %s attribute has the time '%.*s', which isn't a number.\n",
                (int)element->name.size, element->name.data, names[i], (int)identities[i].time_text.size,
                identities[i].time_text.data);
            return false;
        }
        // Digits alone may still be too many for a signed 64-bit number. Such an element is
        // dropped, because a cut time would identify something else.
        if (!string_to_s64(identities[i].time_text, &identities[i].time)) {
            console_log("Warning: Received <%.*s> whose %s attribute has the time '%.*s', which is out of range; "
                        "it was dropped.\n",
                        (int)element->name.size, element->name.data, names[i], (int)identities[i].time_text.size,
                        identities[i].time_text.data);
            return false;
        }
    }
    return true;
}

// The sender must be the author the element names.
static bool is_sender_author(XMLElement* element, String from, String author)
{
    if (get_bare_jid_from_full_jid(from) == author) return true;
    console_log("Warning: Received <%.*s> from '%.*s', who isn't its author '%.*s'.\n",
                (int)element->name.size, element->name.data, (int)from.size, from.data, (int)author.size,
                author.data);
    return false;
}

// The element's character data (resolved), empty when it has none; *is_void tells an element with
// no content at all.
static String get_element_text(XMLElement* element, bool* is_void)
{
    *is_void = element->child == nullptr;
    // The text may be empty although the element isn't void, for example when it holds only other
    // elements. The callers word their warnings by this difference.
    return get_xml_text(element);
}

void parse_xmpp_procedure(XMPPReceiver* receiver, XMLElement* element, String from)
{
    bool is_void = false;
    String title = get_element_text(element, &is_void);
    // A procedure is nothing without its title, so both cases drop it here, before the identities
    // are read.
    if (is_void) {
        console_log("Warning: Received a void procedure.\n");
        return;
    }
    if (title.size == 0) {
        console_log("Warning: Received a procedure without a title.\n");
        return;
    }
    // The attribute names as sent, then the names used for the log. The two lists and the
    // identities go together by index.
    static const char* const names[] = {"procedure"};
    static const char* const dump_names[] = {"procedure_initiator"};
    WireIdentity ids[1] = {};
    if (!read_wire_identities(element, names, dump_names, ids, 1)) return;
    // The sender has to be the one who started the procedure.
    if (!is_sender_author(element, from, ids[0].jid)) return;

    XMPPProcedure* record = (XMPPProcedure*)calloc(1, sizeof(XMPPProcedure));
    record->title = alloc_string(title);
    record->procedure_initiator = alloc_string(ids[0].jid);
    record->procedure_time = ids[0].time;
    deliver(receiver, XMPP_EVENT_PROCEDURE, record);
}

void parse_xmpp_clause(XMPPReceiver* receiver, XMLElement* element, String from)
{
    static const char* const names[] = {"procedure", "clause"};
    static const char* const dump_names[] = {"procedure_initiator", "clause_initiator"};
    WireIdentity ids[2] = {};
    if (!read_wire_identities(element, names, dump_names, ids, 2)) return;
    // Compared with the clause's own initiator. The procedure may have been started by the other
    // party, so ids[0] isn't checked against the sender.
    if (!is_sender_author(element, from, ids[1].jid)) return;
    // Absent in the first version's form, which stored every received clause at 1. The store keeps
    // it as a signed 64-bit number.
    u64 position = 1;
    XMLAttribute* position_attribute = get_xml_attribute_record(element, "", "position");
    if (position_attribute) {
        String text = position_attribute->resolved_value;
        // "3" gives position 3, while "0", "-1" and "2x" are refused. The upper bound is the
        // largest signed 64-bit number, as a larger one would turn negative in the store.
        if (!string_has_only_digits(text) || !string_to_u64(text, &position) || position == 0 ||
            position > (u64)INT64_MAX) {
            console_log("Warning: Received <%.*s> with the position '%.*s', which isn't a whole number from 1; "
                        "it was dropped.\n",
                        (int)element->name.size, element->name.data, (int)text.size, text.data);
            return;
        }
    }

    XMPPClause* record = (XMPPClause*)calloc(1, sizeof(XMPPClause));
    record->position = position;
    record->procedure_initiator = alloc_string(ids[0].jid);
    record->clause_initiator = alloc_string(ids[1].jid);
    record->procedure_time = ids[0].time;
    record->clause_time = ids[1].time;
    deliver(receiver, XMPP_EVENT_CLAUSE, record);
}

void parse_xmpp_clause_revision(XMPPReceiver* receiver, XMLElement* element, String from)
{
    bool is_void = false;
    String text = get_element_text(element, &is_void);
    // Only warned about: unlike a procedure's title, the text may be empty, and the revision is
    // still delivered with empty text.
    if (is_void) {
        console_log("Warning: Received a void clause revision.\n");
    } else if (text.size == 0) {
        console_log("Warning: Received a clause revision with no text.\n");
    }
    static const char* const names[] = {"procedure", "clause", "revision"};
    static const char* const dump_names[] = {"procedure_initiator", "clause_initiator", "revision_author"};
    WireIdentity ids[3] = {};
    if (!read_wire_identities(element, names, dump_names, ids, 3)) return;
    // The reviser sends it, whoever started the clause or the procedure.
    if (!is_sender_author(element, from, ids[2].jid)) return;

    XMPPClauseRevision* record = (XMPPClauseRevision*)calloc(1, sizeof(XMPPClauseRevision));
    record->text = alloc_string(text);
    record->procedure_initiator = alloc_string(ids[0].jid);
    record->clause_initiator = alloc_string(ids[1].jid);
    record->revision_author = alloc_string(ids[2].jid);
    record->procedure_time = ids[0].time;
    record->clause_time = ids[1].time;
    record->revision_time = ids[2].time;
    deliver(receiver, XMPP_EVENT_CLAUSE_REVISION, record);
}

void parse_xmpp_clause_message(XMPPReceiver* receiver, XMLElement* element, String from)
{
    bool is_void = false;
    String text = get_element_text(element, &is_void);
    // As with a revision, empty text gives a warning and the message is still delivered.
    if (is_void) {
        console_log("Warning: Received a void clause message.\n");
    } else if (text.size == 0) {
        console_log("Warning: Received a clause message with no text.\n");
    }
    static const char* const names[] = {"procedure", "clause", "message"};
    static const char* const dump_names[] = {"procedure_initiator", "clause_initiator", "message_author"};
    WireIdentity ids[3] = {};
    if (!read_wire_identities(element, names, dump_names, ids, 3)) return;

    // The author: the bare JID of the 'author' attribute (whose local part the id repeats), or a bare
    // JID in the id, or (the first version's form) the local part alone in the id.
    String sender = get_bare_jid_from_full_jid(from);
    String id_author = ids[2].jid;
    String author = get_xml_attribute_ns(element, "", "author");
    bool is_local_part_author = false;
    if (author.size) {
        String at = find_char(author, '@');
        String local_part = {author.data, author.size - at.size};
        if (!is_bare_jid(author) || (id_author != local_part && id_author != author)) {
            console_log("Warning: Received <%.*s> whose author attribute '%.*s' doesn't match its message "
                        "attribute; it was dropped.\n",
                        (int)element->name.size, element->name.data, (int)author.size, author.data);
            return;
        }
        // The attribute can be written by anyone, so matching the id isn't enough; the sender has
        // to be that author too.
        if (!is_sender_author(element, from, author)) return;
    } else if (find_char(id_author, '@').size) {
        author = id_author;
        if (!is_sender_author(element, from, author)) return;
    } else {
        String at = find_char(sender, '@');
        // In the oldest form the id has only the local part. It is compared with the local part of
        // the sender, and a sender without an '@', such as a server, has none to match.
        String username = at.size ? String{sender.data, sender.size - at.size} : String{};
        if (username.size == 0 || username != id_author) {
            console_log("Warning: Received <%.*s> from '%.*s', who isn't its author '%.*s'.\n",
                        (int)element->name.size, element->name.data, (int)from.size, from.data,
                        (int)id_author.size, id_author.data);
            return;
        }
        author = id_author;
        // Tells the receiver that message_author is a bare name here and not a JID; two people on
        // different servers can share it.
        is_local_part_author = true;
    }

    XMPPClauseMessage* record = (XMPPClauseMessage*)calloc(1, sizeof(XMPPClauseMessage));
    record->text = alloc_string(text);
    record->procedure_initiator = alloc_string(ids[0].jid);
    record->clause_initiator = alloc_string(ids[1].jid);
    record->message_author = alloc_string(author);
    record->procedure_time = ids[0].time;
    record->clause_time = ids[1].time;
    record->message_time = ids[2].time;
    record->is_local_part_author = is_local_part_author;
    // Kept for every form, so the address of the author is known even when message_author is only
    // a local part.
    record->sender = alloc_string(sender);
    deliver(receiver, XMPP_EVENT_CLAUSE_MESSAGE, record);
}

void parse_xmpp_clause_decision(XMPPReceiver* receiver, XMLElement* element, String from)
{
    bool is_void = false;
    String word = get_element_text(element, &is_void);
    if (is_void) {
        console_log("Warning: Received a void clause decision.\n");
        return;
    }
    if (word.size == 0) {
        console_log("Warning: Received a clause decision not text.\n");
        return;
    }
    DecisionStatus status = string_to_decision_status(word);
    // The word may stand for other states that can't be sent as a decision. Only the two answers
    // are accepted, and the check comes before the identities are read.
    if (status != DECISION_AGREE && status != DECISION_DISAGREE) {
        console_log("Warning: Received an invalid clause decision '%.*s'\n", (int)word.size, word.data);
        return;
    }
    static const char* const names[] = {"procedure", "clause", "revision", "decision"};
    static const char* const dump_names[] = {"procedure_initiator", "clause_initiator", "revision_author",
                                             "decision_author"};
    WireIdentity ids[4] = {};
    if (!read_wire_identities(element, names, dump_names, ids, 4)) return;
    // The one who decides must be the sender. The revision's author is a separate identity,
    // ids[2], and isn't compared with the sender.
    if (!is_sender_author(element, from, ids[3].jid)) return;

    XMPPClauseRevisionDecisionSignal* record =
        (XMPPClauseRevisionDecisionSignal*)calloc(1, sizeof(XMPPClauseRevisionDecisionSignal));
    // The four identities together say which revision of which clause in which procedure was
    // decided, and by whom, so all of them and their times are handed on.
    record->status = status;
    record->procedure_initiator = alloc_string(ids[0].jid);
    record->clause_initiator = alloc_string(ids[1].jid);
    record->revision_author = alloc_string(ids[2].jid);
    record->decision_author = alloc_string(ids[3].jid);
    record->procedure_time = ids[0].time;
    record->clause_time = ids[1].time;
    record->revision_time = ids[2].time;
    record->decision_time = ids[3].time;
    deliver(receiver, XMPP_EVENT_CLAUSE_DECISION, record);
}
