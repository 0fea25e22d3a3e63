// Test support for the session code: event collectors, waiting on the GUI thread, the test
// certificates and the scripted server.
#include "fake_xmpp_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <glib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "xmpp/network.h"

// ---- Events -------------------------------------------------------------------------------------

static std::string str(String s)
{
    return std::string(s.data ? s.data : "", s.size);
}

static std::string id_text(String jid, s64 time)
{
    return str(jid) + ":" + std::to_string(time);
}

static void describe_field(std::string* out, const char* name, const char* value)
{
    if (value) *out += std::string(" ") + name + "='" + value + "'";
}

std::string describe_event(XMPPEventKind kind, void* r)
{
    switch (kind) {
    case XMPP_EVENT_MESSAGE: {
        XMPPMessageSignal* s = (XMPPMessageSignal*)r;
        return "message " + str(s->from) + " '" + str(s->text) + "'";
    }
    case XMPP_EVENT_PRESENCE_CONFIRM: return "confirm " + str(((XMPPPresenceSignal*)r)->from);
    case XMPP_EVENT_PRESENCE_AVAILABLE: return "available " + str(((XMPPPresenceSignal*)r)->from);
    case XMPP_EVENT_PRESENCE_UNAVAILABLE: return "unavailable " + str(((XMPPPresenceSignal*)r)->from);
    case XMPP_EVENT_PRESENCE_SUBSCRIBE: return "subscribe " + str(((XMPPPresenceSignal*)r)->from);
    case XMPP_EVENT_PRESENCE_SUBSCRIBED: return "subscribed " + str(((XMPPPresenceSignal*)r)->from);
    case XMPP_EVENT_PRESENCE_UNSUBSCRIBE: return "unsubscribe " + str(((XMPPPresenceSignal*)r)->from);
    case XMPP_EVENT_PRESENCE_UNSUBSCRIBED: return "unsubscribed " + str(((XMPPPresenceSignal*)r)->from);
    case XMPP_EVENT_ROSTER: {
        XMPPRoster* roster = (XMPPRoster*)r;
        std::string out = std::string(roster->is_push ? "roster-push " : "roster ") + str(roster->id);
        for (u32 i = 0; i < roster->count; i++) {
            XMPPRosterItem item = roster->items[i];
            out += " [" + str(item.jid) + " '" + str(item.name) + "' " + str(item.subscription) +
                   (item.is_ask_subscribe ? " ask" : "") + "]";
        }
        return out;
    }
    case XMPP_EVENT_IQ_ERROR: {
        XMPPIQErrorSignal* e = (XMPPIQErrorSignal*)r;
        return "iq-error " + std::to_string(e->id) + (e->condition.size ? " " + str(e->condition) : "");
    }
    case XMPP_EVENT_IQ_RESULT: return "iq-result " + std::to_string(((XMPPIQResultSignal*)r)->id);
    case XMPP_EVENT_MESSAGE_ERROR: {
        XMPPMessageErrorSignal* e = (XMPPMessageErrorSignal*)r;
        return "message-error " + std::to_string(e->id) + " " + str(e->from) + (e->condition.size ? " " + str(e->condition) : "");
    }
    case XMPP_EVENT_ARCHIVE_FIN: {
        XMPPArchiveFin* fin = (XMPPArchiveFin*)r;
        return "archive-fin " + std::to_string(fin->id) + (fin->is_complete ? " complete" : "") + " last '" +
               str(fin->last) + "'";
    }
    case XMPP_EVENT_ARCHIVE_ID: {
        XMPPArchiveId* a = (XMPPArchiveId*)r;
        return std::string(a->is_end ? "archive-id-end " : "archive-id ") + str(a->id) +
               (a->is_archived ? " archived" : "");
    }
    case XMPP_EVENT_VCARD: {
        VCardMessage* m = (VCardMessage*)r;
        std::string out = "vcard " + std::to_string(m->id) + " from '" + str(m->from) + "'";
        if (m->form != VCARD_FORM_IQ) out += std::string(" (") + get_vcard_form_name(m->form) + ")";
        describe_field(&out, "fn", m->vcard.fullname);
        describe_field(&out, "role", m->vcard.role);
        describe_field(&out, "email", m->vcard.email);
        describe_field(&out, "tel", m->vcard.telephone);
        describe_field(&out, "url", m->vcard.url);
        describe_field(&out, "org", m->vcard.organization);
        describe_field(&out, "adr", m->vcard.work_street);
        describe_field(&out, "key", m->vcard.key);
        return out;
    }
    case XMPP_EVENT_IQ_REQUEST: {
        XMPPIQRequestSignal* s = (XMPPIQRequestSignal*)r;
        static const char* const queries[] = {"", " ping", " disco#info", " version", " time"};
        return "request " + str(s->from) + " " + str(s->id) + " " + str(s->type) + queries[s->query] +
               (s->node.size ? " node '" + str(s->node) + "'" : "");
    }
    case XMPP_EVENT_PROCEDURE: {
        XMPPProcedure* p = (XMPPProcedure*)r;
        return "procedure '" + str(p->title) + "' " + id_text(p->procedure_initiator, p->procedure_time);
    }
    case XMPP_EVENT_CLAUSE: {
        XMPPClause* c = (XMPPClause*)r;
        return "clause " + id_text(c->procedure_initiator, c->procedure_time) + " " +
               id_text(c->clause_initiator, c->clause_time) + " at " + std::to_string(c->position);
    }
    case XMPP_EVENT_CLAUSE_REVISION: {
        XMPPClauseRevision* c = (XMPPClauseRevision*)r;
        return "revision '" + str(c->text) + "' " + id_text(c->procedure_initiator, c->procedure_time) + " " +
               id_text(c->clause_initiator, c->clause_time) + " " + id_text(c->revision_author, c->revision_time);
    }
    case XMPP_EVENT_CLAUSE_MESSAGE: {
        XMPPClauseMessage* c = (XMPPClauseMessage*)r;
        return "clause-message '" + str(c->text) + "' " + id_text(c->procedure_initiator, c->procedure_time) +
               " " + id_text(c->clause_initiator, c->clause_time) + " " +
               id_text(c->message_author, c->message_time) + (c->is_local_part_author ? " local-part" : "") +
               " sender " + str(c->sender);
    }
    case XMPP_EVENT_CLAUSE_DECISION: {
        XMPPClauseRevisionDecisionSignal* d = (XMPPClauseRevisionDecisionSignal*)r;
        return std::string("decision ") +
               (d->status == DECISION_AGREE      ? "AGREE"
                : d->status == DECISION_DISAGREE ? "DISAGREE"
                                                 : "?") +
               " " + id_text(d->procedure_initiator, d->procedure_time) + " " +
               id_text(d->clause_initiator, d->clause_time) + " " +
               id_text(d->revision_author, d->revision_time) + " " +
               id_text(d->decision_author, d->decision_time);
    }
    }
    return std::string("unknown ") + get_xmpp_event_name(kind);
}

u32 EventLog::count(const char* prefix) const
{
    u32 n = 0;
    for (const std::string& line : lines) n += line.rfind(prefix, 0) == 0;
    return n;
}

std::string EventLog::take()
{
    std::string out;
    for (const std::string& line : lines) {
        if (!out.empty()) out += "; ";
        out += line;
    }
    lines.clear();
    return out;
}

static void record_line(void* context, std::string line)
{
    EventLog* log = (EventLog*)context;
    log->calls++;
    log->lines.push_back(line);
}

SessionEvents make_recording_events(EventLog* log)
{
    SessionEvents events = {};
    events.context = log;
    events.logged_in = [](void* context) { record_line(context, "login-success"); };
    events.login_failed = [](void* context, const char* reason) {
        record_line(context, std::string("login-failure '") + reason + "'");
    };
    events.disconnected = [](void* context) { record_line(context, "disconnect"); };
    events.registered = [](void* context) { record_line(context, "registration-success"); };
    events.registration_failed = [](void* context, const char* reason) {
        record_line(context, std::string("registration-failure '") + reason + "'");
    };
    // The record is the session's: it frees it after the call.
    events.received = [](void* context, XMPPEventKind kind, void* record) {
        record_line(context, describe_event(kind, record));
    };
    return events;
}

XMPPReceiver make_recording_receiver(EventLog* log, String bare_jid, String full_jid)
{
    XMPPReceiver receiver = {bare_jid, full_jid, nullptr, log};
    receiver.deliver = [](void* context, XMPPEventKind kind, void* record) {
        record_line(context, describe_event(kind, record));
        dealloc_xmpp_event(kind, record);
    };
    return receiver;
}

// ---- Waiting on the GUI thread ------------------------------------------------------------------

static double get_seconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

bool wait_until(const std::function<bool()>& condition, double seconds)
{
    double deadline = get_seconds() + seconds;
    while (!condition()) {
        if (get_seconds() > deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) usleep(1000);
    }
    return true;
}

bool wait_for_event(const EventLog& log, const char* prefix, u32 count, double seconds)
{
    return wait_until([&] { return log.count(prefix) >= count; }, seconds);
}

bool wait_for_console(const char* text, double seconds)
{
    return wait_until([text] { return get_console_text().find(text) != std::string::npos; }, seconds);
}

void drain_main_context()
{
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

static std::string certificate_dir;

static void remove_certificate_dir()
{
    if (certificate_dir.empty()) return;
    std::string command = "rm -rf '" + certificate_dir + "'";
    if (system(command.c_str()) != 0) fprintf(stderr, "could not remove %s\n", certificate_dir.c_str());
}

std::string make_test_certificates()
{
    if (!certificate_dir.empty()) return certificate_dir;
    char dir[] = "/tmp/tessel-session-XXXXXX";
    if (!mkdtemp(dir)) return "";
    certificate_dir = dir;
    atexit(remove_certificate_dir);
    const char* source = getenv("TESSEL_SOURCE_DIR");
    std::string command = std::string(source ? source : ".") + "/tests/prosody/make_certs.sh '" + dir + "'";
    if (system(command.c_str()) != 0) return "";
    setenv("TESSEL_CA_FILE", (certificate_dir + "/ca.pem").c_str(), 1);
    return certificate_dir;
}

// ---- Scripted server ----------------------------------------------------------------------------

const char* FAKE_STREAM_HEADER =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' "
    "id='fake-1' from='localhost' version='1.0' xml:lang='en'>";
const char* FAKE_FEATURES_STARTTLS =
    "<stream:features><starttls "
    "xmlns='urn:ietf:params:xml:ns:xmpp-tls'><required/></starttls></stream:features>";
const char* FAKE_FEATURES_SASL =
    "<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><mechanism>PLAIN</mechanism>"
    "</mechanisms><register xmlns='http://jabber.org/features/iq-register'/></stream:features>";
const char* FAKE_FEATURES_BIND =
    "<stream:features><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/></stream:features>";

static gnutls_certificate_credentials_t server_credentials = nullptr;

static gnutls_certificate_credentials_t get_server_credentials()
{
    if (server_credentials) return server_credentials;
    std::string dir = make_test_certificates();
    gnutls_certificate_allocate_credentials(&server_credentials);
    int result = gnutls_certificate_set_x509_key_file(server_credentials, (dir + "/server.pem").c_str(),
                                                      (dir + "/server.key").c_str(), GNUTLS_X509_FMT_PEM);
    if (result < 0) fprintf(stderr, "fake server: key file: %s\n", gnutls_strerror(result));
    return server_credentials;
}

static void* run_fake_server(void* argument)
{
    FakeServer* server = (FakeServer*)argument;
    int socket = accept(server->listener, nullptr, nullptr);
    if (socket >= 0) {
        timeval timeout = {10, 0};
        setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        int one = 1;
        setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        server->connection.socket = socket;
        server->script(&server->connection);
    }
    server->is_done = true;
    return nullptr;
}

FakeServer* start_fake_server(FakeScript script)
{
    get_server_credentials();
    FakeServer* server = new FakeServer();
    server->script = script;
    server->connection.socket = -1;
    server->listener = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(server->listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(5222);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(server->listener, (sockaddr*)&address, sizeof(address)) != 0 ||
        listen(server->listener, 4) != 0) {
        perror("fake server: bind/listen");
    }
    pthread_create(&server->thread, nullptr, run_fake_server, server);
    return server;
}

std::string stop_fake_server(FakeServer* server)
{
    // Wakes an accept that never got a connection.
    shutdown(server->listener, SHUT_RDWR);
    pthread_join(server->thread, nullptr);
    close(server->listener);
    FakeConnection* connection = &server->connection;
    if (connection->tls) gnutls_deinit(connection->tls);
    if (connection->socket >= 0) close(connection->socket);
    std::string received = connection->received;
    delete server;
    return received;
}

static bool fake_receive_more(FakeConnection* connection)
{
    if (connection->is_closed) return false;
    char chunk[65536];
    ssize_t count;
    // The client writes many small records; a delayed acknowledgement would hold each of them back.
    int one = 1;
    setsockopt(connection->socket, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof(one));
    if (connection->tls) {
        do {
            count = gnutls_record_recv(connection->tls, chunk, sizeof(chunk));
        } while (count == GNUTLS_E_INTERRUPTED);
    } else {
        count = recv(connection->socket, chunk, sizeof(chunk), 0);
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) count = GNUTLS_E_AGAIN;
    }
    if (count <= 0) {
        // The receive timeout ran out: the client said nothing for 10 s but did not close.
        if (count == GNUTLS_E_AGAIN) connection->is_timed_out = true;
        connection->is_closed = true;
        return false;
    }
    connection->received.append(chunk, (size_t)count);
    return true;
}

bool fake_expect(FakeConnection* connection, const char* text)
{
    for (;;) {
        size_t at = connection->received.find(text, connection->expect_from);
        if (at != std::string::npos) {
            connection->expect_from = at + strlen(text);
            return true;
        }
        if (!fake_receive_more(connection)) return false;
    }
}

void fake_send(FakeConnection* connection, const std::string& text, u64 piece)
{
    if (piece == 0) piece = text.size() ? text.size() : 1;
    for (u64 at = 0; at < text.size(); at += piece) {
        u64 size = text.size() - at < piece ? text.size() - at : piece;
        if (connection->tls) {
            // A record carries at most 16 KiB: send what is left of the piece in as many as it takes.
            for (u64 sent = 0; sent < size;) {
                ssize_t count = gnutls_record_send(connection->tls, text.data() + at + sent, size - sent);
                if (count == GNUTLS_E_AGAIN || count == GNUTLS_E_INTERRUPTED) continue;
                if (count <= 0) return;
                sent += (u64)count;
            }
        } else {
            send(connection->socket, text.data() + at, size, MSG_NOSIGNAL);
            if (size < text.size()) usleep(2000);
        }
    }
}

bool fake_starttls(FakeConnection* connection)
{
    gnutls_init(&connection->tls, GNUTLS_SERVER);
    gnutls_set_default_priority(connection->tls);
    gnutls_credentials_set(connection->tls, GNUTLS_CRD_CERTIFICATE, get_server_credentials());
    gnutls_certificate_server_set_request(connection->tls, GNUTLS_CERT_IGNORE);
    gnutls_transport_set_int(connection->tls, connection->socket);
    int result;
    do {
        result = gnutls_handshake(connection->tls);
    } while (result < 0 && !gnutls_error_is_fatal(result));
    if (result < 0) {
        fprintf(stderr, "fake server: handshake: %s\n", gnutls_strerror(result));
        connection->is_closed = true;
        return false;
    }
    return true;
}

void fake_drop(FakeConnection* connection)
{
    shutdown(connection->socket, SHUT_RDWR);
    connection->is_closed = true;
}

void fake_wait_for_close(FakeConnection* connection)
{
    while (fake_receive_more(connection)) {
    }
}

std::string fake_last_attribute(FakeConnection* connection, const char* tag_start, const char* name)
{
    const std::string& text = connection->received;
    size_t tag = text.rfind(tag_start);
    if (tag == std::string::npos) return "";
    size_t tag_end = text.find('>', tag);
    std::string pattern = std::string(" ") + name + "=";
    size_t at = text.find(pattern, tag);
    if (at == std::string::npos || at > tag_end) return "";
    at += pattern.size();
    char quote = text[at];
    size_t end = text.find(quote, at + 1);
    return text.substr(at + 1, end - at - 1);
}

static u64 piece_for(const FakeLogin& login, u64 piece)
{
    return login.all_piece ? login.all_piece : piece;
}

// Sends text split once at offset split (0: whole).
static void send_split(FakeConnection* connection, const std::string& text, u64 split, u64 piece)
{
    if (split == 0 || split >= text.size()) {
        fake_send(connection, text, piece);
        return;
    }
    fake_send(connection, text.substr(0, split));
    fake_send(connection, text.substr(split));
}

static bool serve_stream_start(FakeConnection* connection, u64 plain_piece, u64 features_split,
                               u64 features_piece, const char* features)
{
    if (!fake_expect(connection, "version='1.0'>")) return false;
    fake_send(connection, std::string(FAKE_STREAM_HEADER) + FAKE_FEATURES_STARTTLS, plain_piece);
    if (!fake_expect(connection, "<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>")) return false;
    fake_send(connection, "<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>", plain_piece);
    if (!fake_starttls(connection)) return false;
    if (!fake_expect(connection, "version='1.0'>")) return false;
    send_split(connection, std::string(FAKE_STREAM_HEADER) + features, features_split, features_piece);
    return true;
}

bool fake_serve_login(FakeConnection* connection, const FakeLogin& login)
{
    if (!serve_stream_start(connection, piece_for(login, login.plain_piece), login.features_split,
                            piece_for(login, 0), FAKE_FEATURES_SASL)) {
        return false;
    }
    u64 piece = piece_for(login, 0);
    if (!fake_expect(connection, "</auth>")) return false;
    fake_send(connection, "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>", piece);
    if (!fake_expect(connection, "version='1.0'>")) return false;
    fake_send(connection,
              std::string(FAKE_STREAM_HEADER) + (login.bind_features.empty() ? FAKE_FEATURES_BIND : login.bind_features),
              piece);
    if (!fake_expect(connection, "urn:ietf:params:xml:ns:xmpp-bind") || !fake_expect(connection, "</iq>")) {
        return false;
    }
    std::string id = login.bind_id.empty() ? fake_last_attribute(connection, "<iq", "id") : login.bind_id;
    std::string reply = "<iq type='result' id='" + id +
                        "'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><jid>" + login.bound_jid +
                        "</jid></bind></iq>";
    send_split(connection, reply, login.bind_split, piece_for(login, 0));
    if (!fake_expect(connection, "jabber:iq:roster")) return false;
    return fake_expect(connection, "</presence>");
}

bool fake_serve_registration_start(FakeConnection* connection)
{
    if (!serve_stream_start(connection, 0, 0, 0, FAKE_FEATURES_SASL)) return false;
    if (!fake_expect(connection, "jabber:iq:register") || !fake_expect(connection, "</iq>")) return false;
    std::string id = fake_last_attribute(connection, "<iq", "id");
    fake_send(connection, "<iq type='result' id='" + id +
                              "'><query xmlns='jabber:iq:register'><instructions>Choose</instructions>"
                              "<username/><password/></query></iq>");
    return fake_expect(connection, "<password>") && fake_expect(connection, "</iq>");
}

// ---- Sessions of a test against a real server ------------------------------------------------

// The window's: a test session reads and writes what a window's would.
static const u64 TEST_CLIENT_BUFFER_SIZE = 0x7fffff;

TestClient* add_test_client(TestClients* clients, gnutls_certificate_credentials_t credentials)
{
    TestClient* client = new TestClient();
    client->session = alloc_session(credentials, make_recording_events(&client->log), TEST_CLIENT_BUFFER_SIZE);
    clients->clients.push_back(client);
    return client;
}

TestClient* log_in_test_client(TestClients* clients, gnutls_certificate_credentials_t credentials,
                               const char* bare_jid, const char* password, TestClient* again, double seconds)
{
    TestClient* client = again ? again : add_test_client(clients, credentials);
    u32 outcomes = client->log.count("login-");
    u32 successes = client->log.count("login-success");
    if (!session_log_in(client->session, to_string(bare_jid), to_string(password))) return nullptr;
    if (!wait_until([&] { return client->log.count("login-") > outcomes; }, seconds)) return nullptr;
    return client->log.count("login-success") > successes ? client : nullptr;
}

void release_test_clients(TestClients* clients)
{
    for (TestClient* client : clients->clients) dealloc_session(client->session);
    drain_main_context();
    for (TestClient* client : clients->clients) delete client;
    clients->clients.clear();
}
