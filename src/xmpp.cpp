// xmpp: stand-in definitions until the unit is written.
#include "xmpp.h"

// Defines the XMPP calls with bodies that touch none of their arguments: the void functions do
// nothing, and the others return a value-initialized result. Nothing is sent on a socket or
// session, no buffer is written and no state links one call to another, so their order has no
// effect here.
void dealloc_vcard(VCard vcard) {}
// The int result is 0 whatever the socket or host, so a caller learns nothing about the connection
// from it.
int xmpp_begin_unencypted_stream(SocketDescriptor socket, Buffer buffer, String host) { return {}; }
int xmpp_request_starttls(SocketDescriptor socket, Buffer buffer) { return {}; }
int xmpp_begin_stream(gnutls_session_t session, Buffer buffer, String host) { return {}; }
// The returned String is value-initialized and doesn't refer to the buffer passed in.
String xmpp_iq_set_bind_resource(gnutls_session_t session, Buffer buffer, u64 id, String resource) { return {}; }
void xmpp_send_presence(gnutls_session_t session, Buffer buffer, String from) {}
void xmpp_send_end_stream(gnutls_session_t session) {}
u64 xmpp_iq_get_roster(AppWindow* window) { return {}; }
u64 xmpp_presence_subscribe(AppWindow* window, String to) { return {}; }
u64 xmpp_presence_subscribed(AppWindow* window, String to) { return {}; }
u64 xmpp_presence_unsubscribed(AppWindow* window, String to) { return {}; }
u64 xmpp_iq_get_vcard4(AppWindow* window, String to) { return {}; }
u64 xmpp_iq_set_vcard4(AppWindow* window, VCard vcard) { return {}; }
// The result is an empty Buffer, not the one passed in, so a chain of appends can't go on from it.
Buffer buffer_append_vcard4(Buffer buffer, VCard vcard) { return {}; }
void xmpp_send_message(AppWindow* window, String to, String text) {}
void xmpp_send_procedure(gnutls_session_t session, Buffer buffer, u64 id, String from, Procedure* procedure) {}
void xmpp_send_clause(gnutls_session_t session, Buffer buffer, u64 id, String from, Procedure* procedure, Clause* clause) {}
void xmpp_send_clause_revision(gnutls_session_t session, Buffer buffer, u64 id, String from, Procedure* procedure, Clause* clause, ClauseRevision* revision) {}
u64 xmpp_send_clause_message(AppWindow* window, Procedure* procedure, Clause* clause, ClauseMessage* message) { return {}; }
u64 xmpp_send_clause_revision_decision(AppWindow* window, Procedure* procedure, Clause* clause, ClauseRevision* revision, ClauseRevisionDecision* decision) { return {}; }
// The result is XMPPError's value-initialized state, with no request made.
XMPPError xmpp_iq_get_register(gnutls_session_t session, Buffer buffer, u64 id) { return {}; }
u64 xmpp_iq_set_register(gnutls_session_t session, Buffer buffer, u64 id, String username, String password) { return {}; }
void xmpp_send_iq_result(AppWindow* window, String to, String id) {}
void xmpp_send_iq_error_service_unavailable(AppWindow* window, String to, String id, String type) {}
