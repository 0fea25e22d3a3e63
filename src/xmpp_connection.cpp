// xmpp_connection: stand-in definitions until the unit is written.
#include "app_window.h"
#include "xmpp_connection.h"

XMPPAccount alloc_xmpp_account(String bare_jid, String password, String resource) { return {}; }
void dealloc_xmpp_account(XMPPAccount account) {}
String get_bare_jid_from_full_jid(String jid) { return {}; }
bool is_bare_jid(String text) { return {}; }
u64 generate_xmpp_id(AppWindow* window) { return {}; }
XMPPThreadMessage* alloc_thread_message(AppWindow* window, String text) { return {}; }
void dealloc_thread_message(XMPPThreadMessage* message) {}
int start_xmpp_connection(Buffer buffer, String host, const char* service, gnutls_certificate_credentials_t credentials, XMPPConnection* connection) { return {}; }
void xmpp_close_connection(AppWindow* window) {}
void* start_xmpp_connection_thread(void* window) { return {}; }
void* start_xmpp_register_thread(void* window) { return {}; }
bool xmpp_send_window_stanza(AppWindow* window, String stanza) { return {}; }
void dealloc_xmpp_message_signal(XMPPMessageSignal* signal) {}
void dealloc_xmpp_presence_confirm_signal(XMPPPresenceConfirmSignal* signal) {}
void dealloc_xmpp_presence_available_signal(XMPPPresenceAvailableSignal* signal) {}
void dealloc_xmpp_presence_unavailable_signal(XMPPPresenceUnavailableSignal* signal) {}
void dealloc_xmpp_presence_subscribe_signal(XMPPPresenceSubscribeSignal* signal) {}
void dealloc_xmpp_presence_subscribed_signal(XMPPPresenceSubscribedSignal* signal) {}
XMPPIQErrorSignal* alloc_xmpp_iq_error_signal(AppWindow* window, u64 id) { return {}; }
void dealloc_xmpp_iq_error_signal(XMPPIQErrorSignal* signal) {}
void dealloc_vcard_message(VCardMessage* message) {}
void dealloc_xmpp_iq_request_signal(XMPPIQRequestSignal* signal) {}
void dealloc_xmpp_procedure(XMPPProcedure* record) {}
void dealloc_xmpp_clause(XMPPClause* record) {}
void dealloc_xmpp_clause_revision(XMPPClauseRevision* record) {}
void dealloc_xmpp_clause_message(XMPPClauseMessage* record) {}
void dealloc_xmpp_clause_revision_decision_signal(XMPPClauseRevisionDecisionSignal* record) {}
void parse_xmpp_message(AppWindow* window, XMLElement* message) {}
void parse_xmpp_presence(AppWindow* window, XMLElement* presence) {}
void parse_xmpp_iq(AppWindow* window, XMLElement* iq) {}
void parse_xmpp_vcard4(AppWindow* window, u64 id, String from, XMLElement* vcard) {}
char* alloc_get_vcard4_field_text_by_name(XMLElement* property, const char* name) { return {}; }
void parse_xmpp_procedure(AppWindow* window, XMLElement* element, String from) {}
void parse_xmpp_clause(AppWindow* window, XMLElement* element, String from) {}
void parse_xmpp_clause_revision(AppWindow* window, XMLElement* element, String from) {}
void parse_xmpp_clause_message(AppWindow* window, XMLElement* element, String from) {}
void parse_xmpp_clause_decision(AppWindow* window, XMLElement* element, String from) {}
