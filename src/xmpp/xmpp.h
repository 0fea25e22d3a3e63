// Stanza text: stream set-up, the stanzas of the user's actions, JIDs and registration.
#pragma once

#include <gnutls/gnutls.h>

#include "base/buffers.h"
#include "base/os_gnulinux.h"
#include "model/procedure.h"
#include "xml/xml.h"

// The namespaces the client reads; elements are matched by (namespace, local name), never by the
// prefixed name, since a server may bind any prefix.
extern const char XMPP_NS_CLIENT[];         // jabber:client
extern const char XMPP_NS_STREAMS[];        // http://etherx.jabber.org/streams
extern const char XMPP_NS_STREAM_ERRORS[];  // urn:ietf:params:xml:ns:xmpp-streams
extern const char XMPP_NS_TLS[];            // urn:ietf:params:xml:ns:xmpp-tls
extern const char XMPP_NS_SASL[];           // urn:ietf:params:xml:ns:xmpp-sasl
extern const char XMPP_NS_BIND[];           // urn:ietf:params:xml:ns:xmpp-bind
extern const char XMPP_NS_STANZAS[];        // urn:ietf:params:xml:ns:xmpp-stanzas
extern const char XMPP_NS_PING[];           // urn:xmpp:ping
extern const char XMPP_NS_VCARD4[];         // urn:ietf:params:xml:ns:vcard-4.0
extern const char XMPP_NS_ROSTER[];         // jabber:iq:roster
// The negotiation elements' own namespace: x-procedure, x-clause, x-revision, x-clause-message and
// x-clause-decision travel as children of <message> in it (the README shows each on the wire).
extern const char XMPP_NS_NEGOTIATION[];       // urn:x-tessel:negotiation:1
extern const char XMPP_NS_FALLBACK[];          // urn:xmpp:fallback:0 (XEP-0428)
extern const char XMPP_NS_HINTS[];             // urn:xmpp:hints (XEP-0334)
extern const char XMPP_NS_STREAM_LIMITS[];     // urn:xmpp:stream-limits:0 (XEP-0478)

// The largest stanza a server takes from a client unless its stream features announce another
// (Prosody's c2s_stanza_size_limit; it closes the stream for a larger one).
static const u64 XMPP_DEFAULT_MAX_STANZA_BYTES = 256 * 1024;
// The most bytes of a step's text the readable body of a negotiation message repeats, so that the
// body never doubles a stanza's size; a title named beside another step's text gets fewer.
static const u64 XMPP_BODY_EXCERPT_BYTES = 1024;
static const u64 XMPP_BODY_TITLE_BYTES = 128;

enum XMPPError : u32 {
    XMPP_ERROR_NONE = 0,
    XMPP_ERROR_UNEXPECTED_RESPONSE = 1,
    XMPP_ERROR_AUTH_FAILURE = 2,
};

// The standard queries the client answers, and the other profile forms.
extern const char XMPP_NS_DISCO_INFO[];     // http://jabber.org/protocol/disco#info
extern const char XMPP_NS_CAPS[];           // http://jabber.org/protocol/caps
extern const char XMPP_NS_VERSION[];        // jabber:iq:version
extern const char XMPP_NS_TIME[];           // urn:xmpp:time
extern const char XMPP_NS_PUBSUB[];         // http://jabber.org/protocol/pubsub
extern const char XMPP_NS_VCARD_TEMP[];     // vcard-temp
extern const char XMPP_NODE_VCARD4[];       // urn:xmpp:vcard4, the PEP node of the profile
extern const char XMPP_NS_MAM[];            // urn:xmpp:mam:2 (XEP-0313, the server's archive)
extern const char XMPP_NS_FORWARD[];        // urn:xmpp:forward:0 (XEP-0297)
extern const char XMPP_NS_RSM[];            // http://jabber.org/protocol/rsm (XEP-0059)
extern const char XMPP_NS_STANZA_ID[];      // urn:xmpp:sid:0 (XEP-0359)

// A profile: eight NUL-terminated texts (null or empty where absent).
struct VCard {
    char* fullname;
    char* role;
    char* email;
    char* telephone;
    char* url;
    char* organization;
    char* work_street;
    char* key;
};
void dealloc_vcard(VCard vcard);

// The three forms a profile is stored and fetched in, in the order they are tried: vCard 4 over PEP
// (XEP-0292: the urn:xmpp:vcard4 node), vCard 4 in an iq of its own, vcard-temp (XEP-0054).
enum VCardForm : u32 {
    VCARD_FORM_PEP = 0,
    VCARD_FORM_IQ,
    VCARD_FORM_TEMP,
    VCARD_FORM_NONE,  // every form was tried
};
// The form to try after an error with the given condition (the local name of the stanza error's
// condition element): the next one when the condition says the server lacks this form
// (service-unavailable, feature-not-implemented), VCARD_FORM_NONE otherwise, or after the last.
VCardForm get_vcard_fallback(VCardForm form, String condition);
const char* get_vcard_form_name(VCardForm form);  // "PEP", "vCard 4 iq", "vcard-temp"

// How long a synchronous step waits for the server's whole reply, from its first read; set when that
// time ran out. A null XMPPWait, or a timeout of 0, waits without a limit.
struct XMPPWait {
    u32 timeout_ms;
    bool is_timed_out;
};

// Stream set-up (synchronous steps on the network thread).
// Receive a reply into the buffer, read after read, until the bytes end on a unit boundary and hold a
// complete element besides the XML declaration and (when is_stream_start) the stream's opening tag.
// The result is the bytes received at the buffer's start: size 0 when the stream ended before
// anything came; what came so far when it ended midway or the buffer filled. The reply is dumped as
// "response".
Buffer xmpp_recv_plain_reply(SocketDescriptor socket, Buffer buffer, bool is_stream_start = false,
                             XMPPWait* wait = nullptr);
Buffer xmpp_recv_tls_reply(gnutls_session_t session, Buffer buffer, bool is_stream_start = false,
                           XMPPWait* wait = nullptr);
// The same without the dump, for a SASL reply that carries what the console must not show: the
// caller shows it masked.
Buffer xmpp_recv_tls_secret_reply(gnutls_session_t session, Buffer buffer, XMPPWait* wait = nullptr);
// The stream's own declarations: the steps that begin a stream fill `context` from the server's
// stream header (when given), and the later steps of the same stream read their replies with it.
// Without one, a reply is read as on a client stream that binds the default namespace to
// jabber:client and the prefix "stream" to the streams namespace.
int xmpp_begin_unencypted_stream(SocketDescriptor socket, Buffer buffer, String host,
                                 XMLNamespaceContext* context = nullptr, XMPPWait* wait = nullptr);
int xmpp_request_starttls(SocketDescriptor socket, Buffer buffer, const XMLNamespaceContext* context = nullptr,
                          XMPPWait* wait = nullptr);
// features (when given): the new stream's <stream:features>, in the buffer's memory until the buffer
// is used again (the SASL step reads its mechanisms from it). When
// max_stanza_bytes is given, it is set to the largest stanza the features announce (XEP-0478
// <limits><max-bytes>), or 0 when they announce none.
// When has_stream_management is given, it tells whether the features offer <sm xmlns='urn:xmpp:sm:3'/>.
int xmpp_begin_stream(gnutls_session_t session, Buffer buffer, String host, XMLNamespaceContext* context = nullptr,
                      XMPPWait* wait = nullptr, XMLElement** features = nullptr, u64* max_stanza_bytes = nullptr,
                      bool* has_stream_management = nullptr);
String xmpp_iq_set_bind_resource(gnutls_session_t session, Buffer buffer, u64 id, String resource,
                                 const XMLNamespaceContext* context = nullptr, XMPPWait* wait = nullptr);
// Parses a reply of the stream in the rest of the buffer after it, and prints the tree; null (and a
// console line naming the fault) when it does not parse.
XMLElement* xmpp_parse_reply(Buffer buffer, Buffer reply, const XMLNamespaceContext* context);
// The one element child of element, white space around it aside; null when there is none, more
// than one, or character data beside it.
XMLElement* get_only_child_element(XMLElement* element);
// The declarations of a client stream as servers write them (xmlns='jabber:client', the prefix
// "stream" for the streams namespace): what a parse given no context reads with.
const XMLNamespaceContext* get_client_stream_context();
// The initial presence, with the entity capabilities (XEP-0115), on a session whose send lock the
// caller holds.
void xmpp_send_presence(gnutls_session_t session, Buffer buffer, String from);
// The same presence's text, written into the buffer (size 0 when it did not fit).
String write_presence(Buffer buffer, String from);
// Stream management (XEP-0198): the elements the client sends, written into the buffer.
String write_sm_enable(Buffer buffer);                           // <enable resume='true'/>
String write_sm_resume(Buffer buffer, u32 h, String previd);     // <resume h='' previd=''/>
String write_sm_ack(Buffer buffer, u32 h);                       // <a h=''/>
String write_sm_request(Buffer buffer);                          // <r/>
void xmpp_send_end_stream(gnutls_session_t session);
// A stream error of the given condition (RFC 6120 §4.9.3), before the stream's end.
void xmpp_send_stream_error(gnutls_session_t session, String condition);

// ---- Stanzas sent after log-in ---------------------------------------------------------------------
// One record names any stanza the user's actions send; which fields a kind reads is said beside it.
// Everything it points to is borrowed for the call.
enum StanzaKind : u32 {
    STANZA_ROSTER_GET = 0,
    STANZA_SUBSCRIBE,                  // to
    STANZA_SUBSCRIBED,                 // to
    STANZA_UNSUBSCRIBED,               // to
    STANZA_VCARD_GET,                  // to
    STANZA_VCARD_SET,                  // vcard
    STANZA_CHAT,                       // to, text
    STANZA_PROCEDURE,                  // procedure
    STANZA_CLAUSE,                     // procedure, clause
    STANZA_CLAUSE_REVISION,            // procedure, clause, revision
    STANZA_CLAUSE_MESSAGE,             // procedure, clause, message
    STANZA_CLAUSE_DECISION,            // procedure, clause, revision, decision
    STANZA_IQ_RESULT,                  // to, request_id
    STANZA_IQ_SERVICE_UNAVAILABLE,     // to, request_id
    STANZA_ROSTER_SET,                 // to (the contact's bare JID), text (the name; empty: none)
    STANZA_ROSTER_REMOVE,              // to
    // Answers to the standard queries of others (to, request_id).
    STANZA_DISCO_INFO_RESULT,          // to, request_id, text (the node asked for; empty: none)
    STANZA_VERSION_RESULT,             // to, request_id
    STANZA_TIME_RESULT,                // to, request_id, time
    STANZA_IQ_ITEM_NOT_FOUND,          // to, request_id
    // The profile in its other forms (STANZA_VCARD_GET and _SET are the vCard 4 iq form).
    STANZA_VCARD_PEP_GET,              // to
    STANZA_VCARD_PEP_SET,              // vcard
    STANZA_VCARD_TEMP_GET,             // to
    STANZA_VCARD_TEMP_SET,             // vcard
    // A page of the account's own archive (XEP-0313) under the session's queryid: text, the archive
    // id to page on after; empty: from time.utc_seconds on.
    STANZA_ARCHIVE_QUERY,              // text, time
    // A stanza the user typed in the console, sent as it is: text (checked with check_raw_stanza).
    STANZA_RAW,                        // text
};

// Whether a typed text may go out as a raw stanza: well-formed XML (the project's reader), one
// <message>, <presence> or <iq>, no XML declaration.
enum RawStanzaCheck : u32 { RAW_STANZA_OK = 0, RAW_STANZA_NOT_WELL_FORMED, RAW_STANZA_NOT_A_STANZA };
RawStanzaCheck check_raw_stanza(String text);
// Dumps a sent text as "request" with every <password> element's text shown as "***".
void dump_masked_request(String request);

// The kinds that fetch and store a profile in a form.
StanzaKind get_vcard_get_kind(VCardForm form);
StanzaKind get_vcard_set_kind(VCardForm form);

// A moment for urn:xmpp:time (XEP-0202): seconds since the epoch, and the local offset from UTC.
struct XMPPTime {
    s64 utc_seconds;
    s32 tzo_minutes;
};
XMPPTime get_xmpp_time_now();

struct OutgoingStanza {
    StanzaKind kind;
    String to;
    String text;
    String request_id;  // an iq request's id, as the reader resolved it
    VCard vcard;
    Procedure* procedure;
    Clause* clause;
    ClauseRevision* revision;
    ClauseMessage* message;
    ClauseRevisionDecision* decision;
    XMPPTime time;
};

// Writes the stanza with the given id, sent by the account with the given full JID, into the
// buffer. A negotiation element goes as a child of <message> in XMPP_NS_NEGOTIATION, after a <body>
// a person on any client can read (marked as its fallback, XEP-0428) and before a store hint
// (XEP-0334); an x-clause carries the clause's position. An answer (STANZA_IQ_RESULT, STANZA_IQ_SERVICE_UNAVAILABLE) with an empty `to` has no 'to'
// attribute: it goes to the account's server, as the answer to a roster push must. The result is the stanza's text, or size 0 (with a warning) when it did not fit.
String write_stanza(Buffer buffer, u64 id, String full_jid, OutgoingStanza stanza);
Buffer buffer_append_vcard4(Buffer buffer, VCard vcard);
// The same eight fields as a vcard-temp <vCard/> (XEP-0054).
Buffer buffer_append_vcard_temp(Buffer buffer, VCard vcard);

// The longest start of text of at most max bytes that ends on a UTF-8 character boundary.
String cut_utf8_excerpt(String text, u64 max);

// The queryid of this process's archive queries: random, so that a stranger can't guess which
// results are the answer to ours. The same for every call.
String get_archive_query_id();
// The largest page asked of the archive.
static const u32 XMPP_ARCHIVE_PAGE_SIZE = 100;

// JIDs.
String get_bare_jid_from_full_jid(String jid);
bool is_bare_jid(String text);

// In-band registration.
XMPPError xmpp_iq_get_register(gnutls_session_t session, Buffer buffer, u64 id,
                               const XMLNamespaceContext* context = nullptr, XMPPWait* wait = nullptr);
u64 xmpp_iq_set_register(gnutls_session_t session, Buffer buffer, u64 id, String username, String password);
