// The XMPP session's steps: the account and connection records, the log-in, the receive loop, the
// registration exchange, and the dispatch of received stanzas into typed events.
#pragma once

#include <gnutls/gnutls.h>

#include "base/buffers.h"
#include "base/os_gnulinux.h"
#include "model/procedure.h"
#include "xml/xml.h"
#include "xmpp/srv.h"
#include "xmpp/stream_management.h"
#include "xmpp/xmpp.h"

// Every text lives in the one block `memory`: bare JID, "/", resource, password.
struct XMPPAccount {
    char* memory;
    String full_jid;
    String bare_jid;
    String resource;
    String username;
    String host;
    String password;
};

// The steps of a log-in or a registration that wait for the server: each gets the stage time limit.
enum XMPPStage : u32 {
    XMPP_STAGE_CONNECT = 0,
    XMPP_STAGE_STREAM_HEADER,         // the stream header and features
    XMPP_STAGE_STARTTLS,              // the STARTTLS proceed
    XMPP_STAGE_TLS_HANDSHAKE,
    XMPP_STAGE_TLS_STREAM_HEADER,     // the encrypted stream's header and features
    XMPP_STAGE_SASL,                  // the SASL result
    XMPP_STAGE_SASL_STREAM_HEADER,    // the authenticated stream's header and features
    XMPP_STAGE_BIND,                  // the resource binding
    XMPP_STAGE_REGISTRATION_FORM,
    XMPP_STAGE_REGISTRATION_RESULT,
    XMPP_STAGE_STREAM_MANAGEMENT,     // the answer to <enable/> or <resume/>
};
// The reason shown when the server didn't answer a stage in time: "The server didn't answer in time
// (waiting for the SASL result)".
const char* get_xmpp_stage_timeout_reason(XMPPStage stage);

// The time limit of each stage unless the caller gives another.
static const u32 XMPP_STAGE_TIMEOUT_MS = 15000;

struct XMPPConnection {
    bool opened_stream;
    bool opened_socket;
    bool opened_tls;
    SocketDescriptor socket;
    gnutls_session_t tls_session;
    char* tls_hostname;
    XMLNamespaceContext stream_context;  // the declarations of the stream's root, for its replies
    u32 sasl_mechanisms;                 // the SASL_MECHANISM_* bits the encrypted stream offers
    // The log-in's or registration's progress: the stage it is in (or failed in), whether the stage's
    // time ran out, and the limit of each stage (0: none).
    XMPPStage stage;
    bool is_timed_out;
    u32 stage_timeout_ms;
    ServerConnectResult connect_result;  // how finding and connecting to the server ended
    // The largest stanza the server announced in the features of the authenticated stream (XEP-0478),
    // set by the log-in; 0 when it announced none (XMPP_DEFAULT_MAX_STANZA_BYTES then holds).
    u64 max_stanza_bytes;
    // Set by the log-in when the server refused the credentials (SASL failure): trying again with the
    // same ones fails the same way, unlike a connection that failed or a stage that timed out.
    bool is_refused;
    // After a resume: the bytes the server sent after <resumed/> in the same read (the stanzas it
    // resends), kept at the start of the log-in's buffer for the receive loop.
    u64 resumed_rest_size;
};

XMPPAccount alloc_xmpp_account(String bare_jid, String password, String resource);
XMPPAccount copy_xmpp_account(XMPPAccount account);
void dealloc_xmpp_account(XMPPAccount account);

// Connects, begins the stream, runs STARTTLS and begins the encrypted stream, each stage within
// stage_timeout_ms (0: no limit); connection->stage and is_timed_out then tell where it failed. The
// connect stage finds the server of host by its SRV records (connect_xmpp_server, service being the
// fallback port) and its limit bounds that whole walk, lookups included; the stream and the
// certificate check name host itself, never the SRV target (RFC 6125, RFC 7590). The hook sees each
// socket as soon as it exists, so that another thread can shut it down to end a blocked step.
int start_xmpp_connection(Buffer buffer, String host, const char* service,
                          gnutls_certificate_credentials_t credentials, XMPPConnection* connection,
                          SocketHook hook, void* hook_context, u32 stage_timeout_ms = XMPP_STAGE_TIMEOUT_MS);
void xmpp_close_connection(XMPPConnection* connection);
// The log-in's or registration's text for a failed start_xmpp_connection: the stage's timeout reason,
// what failed in the connect stage, or "Can't connect to server".
const char* get_xmpp_connection_failure(const XMPPConnection* connection);

// The log-in on a new connection: connection, SASL, the new stream and the resource binding, each
// stage within stage_timeout_ms (each reply of the SASL exchange gets the whole limit). SASL takes
// the strongest mechanism offered (xmpp_authenticate). On success the account holds the JID the
// server bound. Returns null, or the reason shown to the user (naming the stage when the server
// didn't answer in time, or why the SASL exchange was refused).
// With sm given and offered by the server (XEP-0198), the log-in owns *sm while it runs: when it is
// resumable it asks to resume that stream instead of binding (on <resumed/> the account stays as
// it is, sm->was_resumed is set and the queue holds what the server did not acknowledge, to resend);
// otherwise, or when the resume failed, it binds and enables stream management.
const char* xmpp_log_in(Buffer buffer, gnutls_certificate_credentials_t credentials, XMPPConnection* connection,
                        XMPPAccount* account, u64 bind_id, SocketHook hook, void* hook_context,
                        u32 stage_timeout_ms = XMPP_STAGE_TIMEOUT_MS, StreamManagement* sm = nullptr);

// ---- Typed events ----------------------------------------------------------------------------------
// Records made on the session thread from received stanzas; whoever receives one owns it and frees it
// with dealloc_xmpp_event.

enum XMPPEventKind : u32 {
    XMPP_EVENT_MESSAGE = 0,          // XMPPMessageSignal
    XMPP_EVENT_PRESENCE_CONFIRM,     // XMPPPresenceSignal
    XMPP_EVENT_PRESENCE_AVAILABLE,   // XMPPPresenceSignal
    XMPP_EVENT_PRESENCE_UNAVAILABLE, // XMPPPresenceSignal
    XMPP_EVENT_PRESENCE_SUBSCRIBE,   // XMPPPresenceSignal
    XMPP_EVENT_PRESENCE_SUBSCRIBED,  // XMPPPresenceSignal
    XMPP_EVENT_IQ_ERROR,             // XMPPIQErrorSignal
    XMPP_EVENT_VCARD,                // VCardMessage
    XMPP_EVENT_IQ_REQUEST,           // XMPPIQRequestSignal
    XMPP_EVENT_PROCEDURE,            // XMPPProcedure
    XMPP_EVENT_CLAUSE,               // XMPPClause
    XMPP_EVENT_CLAUSE_REVISION,      // XMPPClauseRevision
    XMPP_EVENT_CLAUSE_MESSAGE,       // XMPPClauseMessage
    XMPP_EVENT_CLAUSE_DECISION,      // XMPPClauseRevisionDecisionSignal
    XMPP_EVENT_ROSTER,               // XMPPRoster
    XMPP_EVENT_PRESENCE_UNSUBSCRIBE,    // XMPPPresenceSignal
    XMPP_EVENT_PRESENCE_UNSUBSCRIBED,   // XMPPPresenceSignal
    XMPP_EVENT_IQ_RESULT,               // XMPPIQResultSignal
    XMPP_EVENT_ARCHIVE_FIN,             // XMPPArchiveFin
    XMPP_EVENT_ARCHIVE_ID,              // XMPPArchiveId
    XMPP_EVENT_MESSAGE_ERROR,           // XMPPMessageErrorSignal
};

struct XMPPMessageSignal { String from; String text; };
struct XMPPPresenceSignal { String from; };
// condition: the local name of the error's condition element ("service-unavailable"); empty when the
// error names none.
struct XMPPIQErrorSignal { u64 id; String condition; };
// A message of ours that came back as an error (RFC 6120 §8.3): a server that could not deliver it
// returns it, often with its content. from: whom it was for; id: the id we sent it under (0 when the
// id is not one of ours); condition as an iq error's.
struct XMPPMessageErrorSignal { u64 id; String from; String condition; };
// A result to one of our requests that carries nothing the reader makes a record of (a set's answer).
struct XMPPIQResultSignal { u64 id; };
// The end of a page of the archive (the <fin/> of the query with this iq id): whether it was the
// last, and the archive id of the page's last message (empty when the page held none).
struct XMPPArchiveFin { u64 id; bool is_complete; String last; };
// The archive id of a message, around the message's own events: a live (or offline-kept) one's
// stanza-id by the own bare JID (XEP-0359), or an archive result's id. Delivered once before
// (is_end false) and once after (is_end true), so that the window can drop a message it had under
// the same id already (one kept offline and archived comes both ways) and keep a live id as the place
// a later catch-up begins.
struct XMPPArchiveId { String id; bool is_archived; bool is_end; };
// form: the form the profile came in.
struct VCardMessage { u64 id; String from; VCard vcard; VCardForm form; };

// The queries of others that the client answers; everything else gets service-unavailable.
enum XMPPIQQuery : u32 {
    XMPP_IQ_QUERY_OTHER = 0,
    XMPP_IQ_QUERY_PING,        // urn:xmpp:ping
    XMPP_IQ_QUERY_DISCO_INFO,  // http://jabber.org/protocol/disco#info (node: the node asked for)
    XMPP_IQ_QUERY_VERSION,     // jabber:iq:version
    XMPP_IQ_QUERY_TIME,        // urn:xmpp:time
};
// An iq get or set from someone else that must be answered. A ping counts in either type (as before);
// the other queries only as a get, a set of them is OTHER. is_ping stays for the callers that only
// tell a ping from the rest.
struct XMPPIQRequestSignal { String from; String id; String type; bool is_ping; XMPPIQQuery query; String node; };
// The answer to a request: the result of a query the client answers, service-unavailable for anything
// else, item-not-found for a disco#info of a node the client doesn't have (one other than its caps
// node#ver). Borrows the request's texts; time is the moment a time query is answered with.
OutgoingStanza get_iq_request_answer(const XMPPIQRequestSignal* request, XMPPTime time);
// The roster (RFC 6121 §2): the result of the roster get, or a push of the server's, which the window
// answers with STANZA_IQ_RESULT (request_id = id, to empty). Only the server speaks for the account's
// roster: a result or push whose 'from' is neither absent nor the account's bare JID is dropped.
struct XMPPRosterItem { String jid; String name; String subscription; bool is_ask_subscribe; };  // subscription: none|to|from|both|remove; jid bare
struct XMPPRoster { bool is_push; String id; u32 count; XMPPRosterItem* items; };  // id: a push's, for the result that answers it

struct XMPPProcedure {
    String title;
    String procedure_initiator;
    s64 procedure_time;
};
// position: the clause's place as its initiator numbered it, 1 or more (1 when the element has none,
// as the first version wrote it).
struct XMPPClause {
    String procedure_initiator;
    String clause_initiator;
    s64 procedure_time;
    s64 clause_time;
    u64 position;
};
struct XMPPClauseRevision {
    String text;
    String procedure_initiator;
    String clause_initiator;
    String revision_author;
    s64 procedure_time;
    s64 clause_time;
    s64 revision_time;
};
// A clause message names its author by bare JID (the 'author' attribute beside the message id) or, as
// the first version wrote it, by the local part alone in the id: is_local_part_author then tells that
// message_author is only a local part, which the parser checked against the sender's; sender is the
// sender's bare JID, which the local part then stands for.
struct XMPPClauseMessage {
    String text;
    String procedure_initiator;
    String clause_initiator;
    String message_author;
    s64 procedure_time;
    s64 clause_time;
    s64 message_time;
    bool is_local_part_author;
    String sender;
};
struct XMPPClauseRevisionDecisionSignal {
    DecisionStatus status;
    String procedure_initiator;
    String clause_initiator;
    String revision_author;
    String decision_author;
    s64 procedure_time;
    s64 clause_time;
    s64 revision_time;
    s64 decision_time;
};

void dealloc_xmpp_event(XMPPEventKind kind, void* record);
const char* get_xmpp_event_name(XMPPEventKind kind);

// ---- Dispatch of received stanzas (session thread) -----------------------------------------------

// Where dispatch delivers its events, and who the account is (its JIDs stay valid while it runs).
typedef void (*XMPPEventSink)(void* context, XMPPEventKind kind, void* record);
struct XMPPReceiver {
    String bare_jid;
    String full_jid;
    XMPPEventSink deliver;
    void* context;
    // The stream's root declarations; null: read as a client stream with the usual prefixes.
    const XMLNamespaceContext* stream_context;
    // Set when the stream carried XML that RFC 6120 forbids (a DTD, a comment, a processing
    // instruction): the receive loop then stops, and the stream is to be closed with restricted-xml.
    bool is_restricted;
    // Called (when set) after the stanzas of each read were dispatched and before the next read, with
    // the size of the read: the session waits there until what it delivered was handled.
    void (*read_done)(void* context, u64 read_size);
    // The condition of a stream error the server sent (the local name, "conflict"; empty: none), and
    // the text of a see-other-host: where the account moved. Set by the receive loop, which then ends.
    char stream_error[48];
    char see_other_host[256];
    // Stream management (XEP-0198), counted by the dispatch: the stanzas (message, presence, iq)
    // of the current read, for the owner to count as handled once they were; whether the server
    // asked for an ack (<r/>) in it; and the owner's hook for an ack of the server's (<a h=''/>).
    u32 read_stanzas;
    bool is_ack_requested;
    void (*ack_received)(void* context, u32 h);
    // Set when the server ended its stream (after a stream error, or a clean end).
    bool has_stream_ended;
    // The bytes already at the buffer's start when the loop begins (XMPPConnection::resumed_rest_size).
    u64 initial_size;
};

// Reads and dispatches stanzas until the stream ends, or until it carries restricted XML.
void xmpp_receive_stanzas(XMPPReceiver* receiver, gnutls_session_t session, Buffer buffer);

// A negotiation element travels as a child of <message> in XMPP_NS_NEGOTIATION, its <body> the
// readable fallback; the first version's form, the element in jabber:client inside <body>, is read
// too. A message holding both is applied once: the body is ignored when the message carries a known
// negotiation element.
void parse_xmpp_message(XMPPReceiver* receiver, XMLElement* message);
// A <message> holding an archive <result/> (XEP-0313): taken only from the account's own archive
// (no 'from', or the own bare JID) and with this process's queryid; anything else is refused with a
// console line. The forwarded message then goes through parse_xmpp_message with its own 'from', so
// that every check of a live message holds; one the account sent itself is skipped.
void parse_xmpp_archive_result(XMPPReceiver* receiver, XMLElement* message, XMLElement* result);
void parse_xmpp_presence(XMPPReceiver* receiver, XMLElement* presence);
void parse_xmpp_iq(XMPPReceiver* receiver, XMLElement* iq);
void parse_xmpp_roster(XMPPReceiver* receiver, XMLElement* iq, XMLElement* query);
// The <fin/> that ends a page of the archive query: only from the account itself (as the roster).
void parse_xmpp_archive_fin(XMPPReceiver* receiver, XMLElement* iq, XMLElement* fin);
void parse_xmpp_vcard4(XMPPReceiver* receiver, u64 id, String from, XMLElement* vcard,
                       VCardForm form = VCARD_FORM_IQ);
// A PEP items result of the urn:xmpp:vcard4 node: the vCard of its first item, or an empty one when
// the node holds none.
void parse_xmpp_vcard4_items(XMPPReceiver* receiver, u64 id, String from, XMLElement* items);
void parse_xmpp_vcard_temp(XMPPReceiver* receiver, u64 id, String from, XMLElement* vcard);
char* alloc_get_vcard4_field_text_by_name(XMLElement* property, const char* name);

void parse_xmpp_procedure(XMPPReceiver* receiver, XMLElement* element, String from);
void parse_xmpp_clause(XMPPReceiver* receiver, XMLElement* element, String from);
void parse_xmpp_clause_revision(XMPPReceiver* receiver, XMLElement* element, String from);
void parse_xmpp_clause_message(XMPPReceiver* receiver, XMLElement* element, String from);
void parse_xmpp_clause_decision(XMPPReceiver* receiver, XMLElement* element, String from);

// ---- Registration (registration thread) ----------------------------------------------------------

// Asks for the form and sends the registration on a new connection, then waits for the answer.
// Returns null on success, or the reason shown to the user (allocated: free with dealloc_cstr).
// Each stage has the log-in's time limit.
char* xmpp_register(Buffer buffer, gnutls_certificate_credentials_t credentials, XMPPConnection* connection,
                    XMPPAccount account, u64 form_id, u64 registration_id, SocketHook hook, void* hook_context,
                    u32 stage_timeout_ms = XMPP_STAGE_TIMEOUT_MS);
