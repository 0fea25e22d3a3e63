// Test support for the session code: collectors of session events (and the console collector of
// test_support.h), waiting on the GUI thread, the test certificates, and a scripted XMPP server on
// 127.0.0.1:5222 (plain TCP, then GnuTLS server side).
#pragma once

#include <gnutls/gnutls.h>
#include <pthread.h>

#include <functional>
#include <string>
#include <vector>

#include "app/session.h"
#include "base/tessel.h"
#include "test_support.h"
#include "xmpp/xmpp_connection.h"

// ---- Events -------------------------------------------------------------------------------------

// One line per received event: "message FROM 'TEXT'", "available FROM", "iq-error ID", ...
std::string describe_event(XMPPEventKind kind, void* record);

// What a session told its user, one line per callback in order: "login-success",
// "login-failure 'TEXT'", "disconnect", "registration-success", "registration-failure 'TEXT'", and
// describe_event's line for each received event. Written by the callbacks on the GUI thread and read
// by the test on the same thread, so it needs no lock.
struct EventLog {
    std::vector<std::string> lines;
    u32 calls = 0;  // every callback, counted before anything else is done

    u32 count(const char* prefix) const;  // lines starting with prefix
    std::string take();                   // the lines joined with "; ", then none
};
SessionEvents make_recording_events(EventLog* log);

// A receiver whose deliver describes each event into the log and frees it: the dispatch alone,
// without a session. The log is written in the calling thread.
XMPPReceiver make_recording_receiver(EventLog* log, String bare_jid, String full_jid);

// ---- Waiting on the GUI thread ------------------------------------------------------------------
// Session callbacks run when the default main context is iterated by the thread that made the
// session: these iterate it in their poll loop.

bool wait_until(const std::function<bool()>& condition, double seconds);
bool wait_for_event(const EventLog& log, const char* prefix, u32 count, double seconds);
bool wait_for_console(const char* text, double seconds);
// Runs what the main context has ready until nothing is.
void drain_main_context();

// Makes a throwaway CA and localhost certificate (tests/prosody/make_certs.sh) in a temp dir once per
// process and names the CA in TESSEL_CA_FILE; returns that dir.
std::string make_test_certificates();

// ---- Sessions of a test against a real server ------------------------------------------------

// A session with the log of what it told its user.
struct TestClient {
    EventLog log;
    Session* session = nullptr;
};
// The sessions a test opened; release_test_clients stops and frees them all, as closing the windows
// would (an online session ends its stream, every thread is joined).
struct TestClients {
    std::vector<TestClient*> clients;
};
// A new session with the window's buffer size, not logged in.
TestClient* add_test_client(TestClients* clients, gnutls_certificate_credentials_t credentials);
// Logs the account in on a new session, or again on the one given, and waits for the outcome; null
// when the log-in failed or didn't end within the time.
TestClient* log_in_test_client(TestClients* clients, gnutls_certificate_credentials_t credentials,
                               const char* bare_jid, const char* password, TestClient* again = nullptr,
                               double seconds = 20);
void release_test_clients(TestClients* clients);

// ---- Scripted server ----------------------------------------------------------------------------

struct FakeConnection {
    int socket;
    gnutls_session_t tls;  // null before STARTTLS
    std::string received;  // every byte received, decrypted, in order
    u64 expect_from;       // where the next expect starts looking in received
    bool is_closed;
    bool is_timed_out;  // a read gave up after 10 s of silence from the client
};

typedef std::function<void(FakeConnection*)> FakeScript;

struct FakeServer {
    int listener;
    pthread_t thread;
    FakeScript script;
    FakeConnection connection;
    bool is_done;
};

// Listens on 127.0.0.1:5222 and runs the script on the first connection accepted, in its own thread.
FakeServer* start_fake_server(FakeScript script);
// Waits for the script to end, closes everything and returns what the server received.
std::string stop_fake_server(FakeServer* server);

// Reads until text appears in what was received since the last expect; false at end or after 10 s.
bool fake_expect(FakeConnection* connection, const char* text);
// Sends text in writes (TLS records once STARTTLS ran) of at most piece bytes (0: all at once).
// A plain-TCP piece is followed by a short pause so that the client's reads see it on its own.
void fake_send(FakeConnection* connection, const std::string& text, u64 piece = 0);
// The server side of the TLS handshake, with the certificate of make_test_certificates.
bool fake_starttls(FakeConnection* connection);
// Closes the connection without a TLS close alert (a dropped connection).
void fake_drop(FakeConnection* connection);
// Waits until the client closes its side (or 10 s pass without a byte: is_timed_out tells).
void fake_wait_for_close(FakeConnection* connection);
// The value of attribute name in the last tag received that starts with tag_start.
std::string fake_last_attribute(FakeConnection* connection, const char* tag_start, const char* name);

extern const char* FAKE_STREAM_HEADER;
extern const char* FAKE_FEATURES_STARTTLS;
extern const char* FAKE_FEATURES_SASL;
extern const char* FAKE_FEATURES_BIND;

struct FakeLogin {
    std::string bound_jid = "alice@localhost/tessel";
    std::string bind_id;     // empty: the id of the request
    u64 features_split = 0;  // offset at which the encrypted stream features reply is split (0: none)
    u64 bind_split = 0;      // offset at which the bind reply is split (0: none)
    u64 plain_piece = 0;     // piece size for the unencrypted replies
    u64 all_piece = 0;       // piece size for every reply
    std::string bind_features;  // the features after authentication (empty: FAKE_FEATURES_BIND)
};

// Runs the server side of a whole log-in up to the client's presence; false when the client
// stopped earlier.
bool fake_serve_login(FakeConnection* connection, const FakeLogin& login);

// Runs the server side of a registration up to the client's set request; false when it stopped.
bool fake_serve_registration_start(FakeConnection* connection);
