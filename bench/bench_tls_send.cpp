// Sending a 1 MiB stanza over TLS on loopback with send_all_tls_data, against raw 16 KiB record sends
// of the same bytes and against 10-byte records. Run through tests/with_prosody.sh for the
// certificates (see bench/net.cmake).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "base/tessel.h"
#include "bench_support.h"
#include "xmpp/network.h"

// Times a stanza sent by the main thread through one TLS session to a server thread in the same
// process. Each run ends when the server's count of decrypted bytes has grown by the stanza's
// size, so receiving is part of the figure. That atomic counter is what the two threads share
// while timing; the listener and the server credentials are plain globals, and must be ready
// before the thread starts. Standard output is discarded throughout, so results and errors go to
// the saved descriptor.
static const u64 STANZA_SIZE = 1 << 20;
static std::atomic<u64> server_received{0};
static gnutls_certificate_credentials_t server_credentials;
static int listener = -1;

// Accepts one client, then reads and discards until it goes.
static void* run_server(void*)
{
    int client = accept(listener, nullptr, nullptr);
    gnutls_session_t session;
    gnutls_init(&session, GNUTLS_SERVER | GNUTLS_NO_SIGNAL);
    gnutls_set_default_priority(session);
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, server_credentials);
    gnutls_transport_set_int(session, client);
    int result;
    // Non-fatal results, such as an interrupted call, are retried; a fatal one leaves result
    // negative, which skips the read loop and goes straight to the cleanup.
    do result = gnutls_handshake(session);
    while (result < 0 && !gnutls_error_is_fatal(result));
    std::vector<char> block(1 << 16);
    while (result >= 0) {
        ssize_t count = gnutls_record_recv(session, block.data(), block.size());
        // Zero means the peer closed the session and a negative count is an error; either ends the
        // thread's reading.
        if (count <= 0) break;
        server_received += (u64)count;
    }
    gnutls_deinit(session);
    close(client);
    return nullptr;
}

typedef void (*Sender)(gnutls_session_t session, String data);

static void send_with_program(gnutls_session_t session, String data)
{
    send_all_tls_data(session, data);
}

// Raw gnutls_record_send calls of at most RECORD bytes each.
template <u64 RECORD>
static void send_raw_records(gnutls_session_t session, String data)
{
    // Advances by what GnuTLS accepted, which may be less than asked. For the 1048576-byte stanza,
    // 16384-byte records make 64 calls, while 10-byte records make 104858, the last carrying 6
    // bytes.
    for (u64 at = 0; at < data.size;) {
        u64 size = std::min<u64>(RECORD, data.size - at);
        ssize_t sent = gnutls_record_send(session, data.data + at, size);
        if (sent < 0) return;
        at += (u64)sent;
    }
}

// The median time of the runs, each until the server has received the whole stanza.
static double measure(gnutls_session_t session, String data, Sender sender, int runs)
{
    std::vector<double> times;
    for (int i = 0; i < runs; i++) {
        // The counter is never reset, so the goal is relative to it. This holds because the
        // previous run waited for all its bytes: the second run starts at 1048576 and waits for
        // 2097152.
        u64 target = server_received + data.size;
        double start = now_seconds();
        // The sender can return while bytes are still in socket buffers or undecrypted, hence the
        // wait on the counter before the time is taken.
        sender(session, data);
        while (server_received < target) sched_yield();
        times.push_back(now_seconds() - start);
    }
    return median(times);
}

int main()
{
    const char* ca_file = getenv("TESSEL_CA_FILE");
    if (!ca_file) {
        fprintf(stderr, "bench_tls_send: run it through tests/with_prosody.sh\n");
        return 2;
    }
    std::string certs = ca_file;
    // Keeps the directory of the CA file, where the server's certificate and key are expected too.
    certs = certs.substr(0, certs.rfind('/'));
    int out = redirect_stdout("/dev/null");

    gnutls_certificate_credentials_t credentials = init_tls_global();
    if (!credentials) return 1;
    gnutls_certificate_allocate_credentials(&server_credentials);
    if (gnutls_certificate_set_x509_key_file(server_credentials, (certs + "/server.pem").c_str(),
                                             (certs + "/server.key").c_str(), GNUTLS_X509_FMT_PEM) < 0) {
        dprintf(out, "bench_tls_send: can't load the server certificate from %s\n", certs.c_str());
        return 1;
    }
    listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    // The port stays 0, so the system picks a free one; getsockname then writes it back into
    // address for the client to use.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(listener, (sockaddr*)&address, sizeof(address)) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, (sockaddr*)&address, &length) != 0) {
        dprintf(out, "bench_tls_send: can't listen on loopback\n");
        return 1;
    }
    pthread_t server;
    // Started only once the socket listens and the credentials are loaded, since run_server uses
    // both without checking.
    pthread_create(&server, nullptr, run_server, nullptr);

    std::string port = std::to_string(ntohs(address.sin_port));
    SocketDescriptor socket = -1;
    gnutls_session_t session = nullptr;
    char* hostname = nullptr;
    if (os_connect(STRING_LITERAL("localhost"), port.c_str(), &socket) != 0 ||
        init_tls_session(credentials, socket, STRING_LITERAL("localhost"), &session, &hostname) != 0) {
        dprintf(out, "bench_tls_send: can't open the TLS session\n");
        return 1;
    }

    // The closing tags take 17 bytes, so filling up to STANZA_SIZE - 17 makes the finished stanza
    // exactly 1048576 bytes.
    std::string stanza = "<message type='chat' id='1' from='alice@localhost/tessel' to='bob@localhost'><body>";
    while (stanza.size() < STANZA_SIZE - 17) stanza += (char)('a' + stanza.size() % 26);
    stanza += "</body></message>";
    // Points into the stanza's own buffer, so the string must stay unchanged while data is in use.
    String data = {(char*)stanza.data(), stanza.size()};

    measure(session, data, send_raw_records<16384>, 3);  // warm-up
    double program = measure(session, data, send_with_program, 21);
    double raw = measure(session, data, send_raw_records<16384>, 21);
    // Fewer runs than the others, as each one makes over a hundred thousand record calls.
    double tiny = measure(session, data, send_raw_records<10>, 3);

    // The server thread leaves its read loop only when the connection ends, so joining before this
    // close would wait forever. Its credentials are freed after the join because its session
    // refers to them until then.
    os_close_connection(socket);
    pthread_join(server, nullptr);
    deinit_tls_session(session, hostname);
    deinit_tls_global(credentials);
    gnutls_certificate_free_credentials(server_credentials);
    fflush(stdout);

    // Decimal megabytes: 1048576 bytes count as 1.048576 MB, so a 2 ms median prints as 524.3
    // MB/s.
    double mb = stanza.size() / 1e6;
    dprintf(out, "sending a %lu-byte stanza over TLS on loopback (median):\n", (unsigned long)stanza.size());
    dprintf(out, "  send_all_tls_data:            %9.1f MB/s (%.3f ms)\n", mb / program, program * 1000);
    dprintf(out, "  raw 16 KiB gnutls_record_send: %9.1f MB/s (%.3f ms, reference)\n", mb / raw, raw * 1000);
    // A ratio of speeds, hence the times are swapped: 2.5 ms against a raw 2.0 ms prints 0.80
    // here, while the table row below, a ratio of times, shows 1.25x.
    dprintf(out, "  ratio send_all_tls_data/raw:  %9.2f\n", raw / program);
    // Descriptor 1 still leads to /dev/null, so the row needs the saved one.
    print_table_row("Sending a 1 MiB stanza over TLS (kept)", program * 1000, raw * 1000, "ms",
                    "raw 16 KiB gnutls_record_send", 1.05, out);
    dprintf(out, "  before, 10-byte records:      %9.1f MB/s (%.3f ms), %.0fx slower than now\n", mb / tiny,
            tiny * 1000, tiny / program);
    return 0;
}
