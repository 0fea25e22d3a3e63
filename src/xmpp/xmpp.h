// Stanza text: stream set-up, the stanzas of the user's actions, JIDs and registration.
#pragma once

#include <gnutls/gnutls.h>

#include "base/buffers.h"
#include "base/os_gnulinux.h"
#include "model/procedure.h"

enum XMPPError : u32 {
    XMPP_ERROR_NONE = 0,
    XMPP_ERROR_UNEXPECTED_RESPONSE = 1,
    XMPP_ERROR_AUTH_FAILURE = 2,
};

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

// Stream set-up (synchronous steps on the network thread).
// Receive a reply into the buffer, read after read, until the bytes end on a unit boundary and hold a
// complete element besides the XML declaration and the stream's opening tag. The result is the bytes
// received at the buffer's start: size 0 when the stream ended before anything came; what came so far
// when it ended midway or the buffer filled. The reply is dumped as "response".
Buffer xmpp_recv_plain_reply(SocketDescriptor socket, Buffer buffer);
Buffer xmpp_recv_tls_reply(gnutls_session_t session, Buffer buffer);
int xmpp_begin_unencypted_stream(SocketDescriptor socket, Buffer buffer, String host);
int xmpp_request_starttls(SocketDescriptor socket, Buffer buffer);
int xmpp_begin_stream(gnutls_session_t session, Buffer buffer, String host);
String xmpp_iq_set_bind_resource(gnutls_session_t session, Buffer buffer, u64 id, String resource);
// The initial presence, on a session whose send lock the caller holds.
void xmpp_send_presence(gnutls_session_t session, Buffer buffer, String from);
void xmpp_send_end_stream(gnutls_session_t session);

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
};

struct OutgoingStanza {
    StanzaKind kind;
    String to;
    String text;
    String request_id;  // an iq request's id as received (entities unresolved)
    VCard vcard;
    Procedure* procedure;
    Clause* clause;
    ClauseRevision* revision;
    ClauseMessage* message;
    ClauseRevisionDecision* decision;
};

// Writes the stanza with the given id, sent by the account with the given full JID, into the
// buffer. The result is the stanza's text, or size 0 (with a warning) when it did not fit.
String write_stanza(Buffer buffer, u64 id, String full_jid, OutgoingStanza stanza);
Buffer buffer_append_vcard4(Buffer buffer, VCard vcard);

// JIDs.
String get_bare_jid_from_full_jid(String jid);
bool is_bare_jid(String text);

// In-band registration.
XMPPError xmpp_iq_get_register(gnutls_session_t session, Buffer buffer, u64 id);
u64 xmpp_iq_set_register(gnutls_session_t session, Buffer buffer, u64 id, String username, String password);
