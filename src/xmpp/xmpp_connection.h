// The XMPP session: account and connection records, the session and registration threads, dispatch.
#pragma once

#include <gnutls/gnutls.h>
#include <pthread.h>

#include "base/buffers.h"
#include "base/os_gnulinux.h"
#include "model/procedure.h"
#include "xml/xml.h"
#include "xmpp/xmpp.h"

struct AppWindow;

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

struct XMPPConnection {
    bool opened_stream;
    bool opened_socket;
    bool opened_tls;
    SocketDescriptor socket;
    gnutls_session_t tls_session;
    char* tls_hostname;
    pthread_mutex_t send_lock;  // initialised once per window, kept across connections
};

struct XMPPThreadMessage {
    AppWindow* window;
    char* text;
};

XMPPAccount alloc_xmpp_account(String bare_jid, String password, String resource);
void dealloc_xmpp_account(XMPPAccount account);
String get_bare_jid_from_full_jid(String jid);
bool is_bare_jid(String text);
u64 generate_xmpp_id(AppWindow* window);
XMPPThreadMessage* alloc_thread_message(AppWindow* window, String text);
void dealloc_thread_message(XMPPThreadMessage* message);

int start_xmpp_connection(Buffer buffer, String host, const char* service,
                          gnutls_certificate_credentials_t credentials, XMPPConnection* connection);
void xmpp_close_connection(AppWindow* window);
void* start_xmpp_connection_thread(void* window);
void* start_xmpp_register_thread(void* window);

// Sends one whole stanza from the GUI thread under the send lock; refused with a warning while the
// window is offline. Returns whether it went out.
bool xmpp_send_window_stanza(AppWindow* window, String stanza);

// ---- Records posted to the GUI thread ------------------------------------------------------------

struct XMPPMessageSignal { AppWindow* window; String from; String text; };
struct XMPPPresenceConfirmSignal { AppWindow* window; String from; };
struct XMPPPresenceAvailableSignal { AppWindow* window; String from; };
struct XMPPPresenceUnavailableSignal { AppWindow* window; String from; };
struct XMPPPresenceSubscribeSignal { AppWindow* window; String from; };
struct XMPPPresenceSubscribedSignal { AppWindow* window; String from; };
struct XMPPIQErrorSignal { AppWindow* window; u64 id; };
struct VCardMessage { AppWindow* window; u64 id; String from; VCard vcard; };
// An iq get or set from someone else that must be answered (ping or anything else).
struct XMPPIQRequestSignal { AppWindow* window; String from; String id; String type; bool is_ping; };

void dealloc_xmpp_message_signal(XMPPMessageSignal* signal);
void dealloc_xmpp_presence_confirm_signal(XMPPPresenceConfirmSignal* signal);
void dealloc_xmpp_presence_available_signal(XMPPPresenceAvailableSignal* signal);
void dealloc_xmpp_presence_unavailable_signal(XMPPPresenceUnavailableSignal* signal);
void dealloc_xmpp_presence_subscribe_signal(XMPPPresenceSubscribeSignal* signal);
void dealloc_xmpp_presence_subscribed_signal(XMPPPresenceSubscribedSignal* signal);
XMPPIQErrorSignal* alloc_xmpp_iq_error_signal(AppWindow* window, u64 id);
void dealloc_xmpp_iq_error_signal(XMPPIQErrorSignal* signal);
void dealloc_vcard_message(VCardMessage* message);
void dealloc_xmpp_iq_request_signal(XMPPIQRequestSignal* signal);

struct XMPPProcedure {
    AppWindow* window;
    String title;
    String procedure_initiator;
    s64 procedure_time;
};
struct XMPPClause {
    AppWindow* window;
    String procedure_initiator;
    String clause_initiator;
    s64 procedure_time;
    s64 clause_time;
};
struct XMPPClauseRevision {
    AppWindow* window;
    String text;
    String procedure_initiator;
    String clause_initiator;
    String revision_author;
    s64 procedure_time;
    s64 clause_time;
    s64 revision_time;
};
struct XMPPClauseMessage {
    AppWindow* window;
    String text;
    String procedure_initiator;
    String clause_initiator;
    String message_author;
    s64 procedure_time;
    s64 clause_time;
    s64 message_time;
};
struct XMPPClauseRevisionDecisionSignal {
    AppWindow* window;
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

void dealloc_xmpp_procedure(XMPPProcedure* record);
void dealloc_xmpp_clause(XMPPClause* record);
void dealloc_xmpp_clause_revision(XMPPClauseRevision* record);
void dealloc_xmpp_clause_message(XMPPClauseMessage* record);
void dealloc_xmpp_clause_revision_decision_signal(XMPPClauseRevisionDecisionSignal* record);

// ---- Dispatch of received stanzas (session thread) -----------------------------------------------

void parse_xmpp_message(AppWindow* window, XMLElement* message);
void parse_xmpp_presence(AppWindow* window, XMLElement* presence);
void parse_xmpp_iq(AppWindow* window, XMLElement* iq);
void parse_xmpp_vcard4(AppWindow* window, u64 id, String from, XMLElement* vcard);
char* alloc_get_vcard4_field_text_by_name(XMLElement* property, const char* name);

void parse_xmpp_procedure(AppWindow* window, XMLElement* element, String from);
void parse_xmpp_clause(AppWindow* window, XMLElement* element, String from);
void parse_xmpp_clause_revision(AppWindow* window, XMLElement* element, String from);
void parse_xmpp_clause_message(AppWindow* window, XMLElement* element, String from);
void parse_xmpp_clause_decision(AppWindow* window, XMLElement* element, String from);
