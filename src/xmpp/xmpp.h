// Stanza text: stream set-up, presence, roster, vCard, chat, negotiation elements and registration.
#pragma once

#include <gnutls/gnutls.h>

#include "base/buffers.h"
#include "base/os_gnulinux.h"
#include "model/procedure.h"

struct AppWindow;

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
void xmpp_send_presence(gnutls_session_t session, Buffer buffer, String from);
void xmpp_send_end_stream(gnutls_session_t session);

// Roster, presence, vCard and chat (GUI thread after log-in; the roster request during it).
u64 xmpp_iq_get_roster(AppWindow* window);
u64 xmpp_presence_subscribe(AppWindow* window, String to);
u64 xmpp_presence_subscribed(AppWindow* window, String to);
u64 xmpp_presence_unsubscribed(AppWindow* window, String to);
u64 xmpp_iq_get_vcard4(AppWindow* window, String to);
u64 xmpp_iq_set_vcard4(AppWindow* window, VCard vcard);
Buffer buffer_append_vcard4(Buffer buffer, VCard vcard);
void xmpp_send_message(AppWindow* window, String to, String text);

// Negotiation elements.
void xmpp_send_procedure(gnutls_session_t session, Buffer buffer, u64 id, String from, Procedure* procedure);
void xmpp_send_clause(gnutls_session_t session, Buffer buffer, u64 id, String from, Procedure* procedure,
                      Clause* clause);
void xmpp_send_clause_revision(gnutls_session_t session, Buffer buffer, u64 id, String from,
                               Procedure* procedure, Clause* clause, ClauseRevision* revision);
u64 xmpp_send_clause_message(AppWindow* window, Procedure* procedure, Clause* clause, ClauseMessage* message);
u64 xmpp_send_clause_revision_decision(AppWindow* window, Procedure* procedure, Clause* clause,
                                       ClauseRevision* revision, ClauseRevisionDecision* decision);

// In-band registration.
XMPPError xmpp_iq_get_register(gnutls_session_t session, Buffer buffer, u64 id);
u64 xmpp_iq_set_register(gnutls_session_t session, Buffer buffer, u64 id, String username, String password);

// Answers to iq requests from others: a result (ping) or a service-unavailable error.
void xmpp_send_iq_result(AppWindow* window, String to, String id);
void xmpp_send_iq_error_service_unavailable(AppWindow* window, String to, String id, String type);
