// Log-in time against the test server, with a slixmpp client to session start as reference: the
// synchronous steps alone (connect to bind and presence), and the session owner from session_log_in
// to its success callback on the GUI thread (roster request included).
// Run through tests/with_prosody.sh (see bench/net.cmake).
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <glib.h>

#include "app/session.h"
#include "base/tessel.h"
#include "bench_support.h"
#include "xmpp/network.h"
#include "xmpp/sasl.h"
#include "xmpp/xmpp.h"
#include "xmpp/xmpp_connection.h"

static const int RUNS = 20;
static const u64 BUFFER_SIZE = 0x7fffff;  // the window's

// What the session tells its user, seen by the benchmark instead of a window.
struct Outcome {
    bool is_logged_in, is_failed, is_ended;
    double logged_in_at;
};

// One log-in with the synchronous steps; the time until the presence is sent, or -1.
static double log_in_once(gnutls_certificate_credentials_t credentials, Buffer buffer, String password)
{
    String host = STRING_LITERAL("localhost");
    double start = now_seconds();
    SocketDescriptor socket = -1;
    gnutls_session_t session = nullptr;
    char* hostname = nullptr;
    double elapsed = -1;
    if (os_connect(host, "5222", &socket) != 0) return -1;
    if (xmpp_begin_unencypted_stream(socket, buffer, host) == 0 && xmpp_request_starttls(socket, buffer) == 0 &&
        init_tls_session(credentials, socket, host, &session, &hostname) == 0 &&
        xmpp_begin_stream(session, buffer, host) == 0 &&
        xmpp_send_auth_request(session, buffer, STRING_LITERAL("alice"), password) == XMPP_ERROR_NONE &&
        xmpp_begin_stream(session, buffer, host) == 0) {
        String jid = xmpp_iq_set_bind_resource(session, buffer, 1, STRING_LITERAL("tessel"));
        if (jid.size) {
            std::string full(jid.data, jid.size);
            xmpp_send_presence(session, buffer, String{(char*)full.data(), full.size()});
            elapsed = now_seconds() - start;
            xmpp_send_end_stream(session);
        }
    }
    os_close_connection(socket);
    deinit_tls_session(session, hostname);
    return elapsed;
}

// One log-in through the session owner, as the window starts it; the time from session_log_in to the
// success callback on this (the GUI) thread, or -1. The success is posted once the roster request and
// the presence are sent, and runs when the main context is next iterated.
static double log_in_with_session_thread(gnutls_certificate_credentials_t credentials, String password)
{
    Outcome outcome = {};
    SessionEvents events = {};
    events.context = &outcome;
    events.logged_in = [](void* context) {
        Outcome* o = (Outcome*)context;
        o->logged_in_at = now_seconds();
        o->is_logged_in = true;
    };
    events.login_failed = [](void* context, const char*) { ((Outcome*)context)->is_failed = true; };
    events.disconnected = [](void* context) { ((Outcome*)context)->is_ended = true; };
    // Presence echoes and the like are dropped unread: the benchmark has no window to show them.
    Session* session = alloc_session(credentials, events, BUFFER_SIZE);

    double start = now_seconds();
    if (!session_log_in(session, STRING_LITERAL("alice@localhost"), password)) {
        dealloc_session(session);
        return -1;
    }
    while (!outcome.is_logged_in && !outcome.is_failed) g_main_context_iteration(nullptr, TRUE);
    double elapsed = outcome.is_logged_in ? outcome.logged_in_at - start : -1;
    // What closing the window does: the stream ends and the thread is joined.
    dealloc_session(session);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return elapsed;
}

int main()
{
    const char* password_text = getenv("TESSEL_TEST_PASSWORD");
    if (!password_text || !getenv("TESSEL_CA_FILE")) {
        fprintf(stderr, "bench_login: run it through tests/with_prosody.sh\n");
        return 2;
    }
    // The console's standard-output copy goes to /dev/null; the figures go to the real output.
    int out = redirect_stdout("/dev/null");

    gnutls_certificate_credentials_t credentials = init_tls_global();
    if (!credentials) return 1;
    Buffer buffer = alloc(0x7fffff);
    std::vector<double> times;
    for (int i = 0; i < RUNS; i++) {
        double t = log_in_once(credentials, buffer, to_string(password_text));
        if (t < 0) {
            fflush(stdout);
            dprintf(out, "bench_login: log-in %d failed\n", i + 1);
            return 1;
        }
        times.push_back(t);
    }
    std::vector<double> thread_times;
    for (int i = 0; i < RUNS; i++) {
        double t = log_in_with_session_thread(credentials, to_string(password_text));
        if (t < 0) {
            fflush(stdout);
            dprintf(out, "bench_login: log-in %d through the session thread failed\n", i + 1);
            return 1;
        }
        thread_times.push_back(t);
    }
    dealloc(buffer);
    deinit_tls_global(credentials);
    double login_median = median(times);
    double thread_median = median(thread_times);
    fflush(stdout);

    std::string command = std::string("/usr/bin/python3 ") + TESSEL_SOURCE_DIR + "/bench/slixmpp_login.py " +
                          std::to_string(RUNS);
    FILE* reference = popen(command.c_str(), "r");
    double slixmpp = -1;
    if (!reference || fscanf(reference, "%lf", &slixmpp) != 1) slixmpp = -1;
    if (reference) pclose(reference);

    dprintf(out, "log-in, connect to bind and presence, median of %d:\n", RUNS);
    dprintf(out, "  tessel:  %8.2f ms\n", login_median * 1000);
    dprintf(out, "  tessel, session_log_in to the success callback (roster request included): %8.2f ms\n",
            thread_median * 1000);
    if (slixmpp > 0) {
        dprintf(out, "  slixmpp: %8.2f ms (reference, same server, same run)\n", slixmpp * 1000);
        dprintf(out, "  ratio tessel/slixmpp: %.2f\n", login_median / slixmpp);
        dprintf(out, "  ratio tessel session thread/slixmpp: %.2f\n", thread_median / slixmpp);
        print_table_row("Log-in, connect to bind and presence (kept)", login_median * 1000, slixmpp * 1000, "ms",
                        "slixmpp", 1, out);
    } else {
        dprintf(out, "  slixmpp: failed to run %s\n", command.c_str());
    }
    return 0;
}
