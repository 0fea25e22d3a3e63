// Test support for the session code: a collector in front of the GUI queue, a test window, and a
// scripted XMPP server on 127.0.0.1:5222 (plain TCP, then GnuTLS server side).
#pragma once

#include <gnutls/gnutls.h>
#include <pthread.h>

#include <functional>
#include <string>
#include <vector>

#include "ui/app_window.h"
#include "base/tessel.h"
#include "xmpp/xmpp_connection.h"

// ---- Collector ----------------------------------------------------------------------------------
// Replaces gui_poster: console lines are appended to a text and released, every other record is kept
// with its handler until the test takes it.

struct Posted {
    GuiHandler handler;
    void* record;
};

void install_collector();
void clear_collected();  // releases every record still held and empties the console text
std::string get_console_text();
std::vector<Posted> take_posted();
u32 count_posted(GuiHandler handler);
// Polls until the collector holds a record for handler (or the deadline passes).
bool wait_for_posted(GuiHandler handler, u32 count, double seconds);
bool wait_for_console(const char* text, double seconds);
// Releases one record with the release of its kind (the window itself is never released).
void release_posted(Posted posted);
// One line per record: "message FROM 'TEXT'", "available FROM", "iq-error ID", ...
std::string describe_posted(Posted posted);
std::string describe_all(const std::vector<Posted>& posted);

// ---- Test window ----------------------------------------------------------------------------------
// A zeroed AppWindow with what the session code uses: account, stream buffers, send lock, credentials.
AppWindow* alloc_test_window(const char* bare_jid, const char* password, u64 buffer_size);
void dealloc_test_window(AppWindow* window);

// Makes a throwaway CA and localhost certificate (tests/prosody/make_certs.sh) in a temp dir once per
// process; returns that dir.
std::string make_test_certificates();

// ---- Scripted server ----------------------------------------------------------------------------

struct FakeConnection {
    int socket;
    gnutls_session_t tls;  // null before STARTTLS
    std::string received;  // every byte received, decrypted, in order
    u64 expect_from;       // where the next expect starts looking in received
    bool is_closed;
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
// Waits until the client closes its side (or 10 s pass).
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
};

// Runs the server side of a whole log-in up to the client's presence; false when the client
// stopped earlier.
bool fake_serve_login(FakeConnection* connection, const FakeLogin& login);

// Runs the server side of a registration up to the client's set request; false when it stopped.
bool fake_serve_registration_start(FakeConnection* connection);
