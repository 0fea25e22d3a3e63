// TLS: the process-wide certificate credentials and the client session over the program's socket.
#include "xmpp/network.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <time.h>

#include "base/tessel.h"

// How often one record send or receive is retried before the operation reports 0 bytes.
static const u32 TLS_ATTEMPTS = 64;

// Builds the credentials that each init_tls_session call takes, and is undone by deinit_tls_global
// once the sessions using them are gone. The steps are global init, allocation, then trust
// anchors, and a failure releases what the earlier steps acquired. A null result therefore leaves
// nothing for the caller to free.
gnutls_certificate_credentials_t init_tls_global()
{
    console_put("GnuTLS init...\n");
    int result = gnutls_global_init();
    if (result < 0) {
        console_log("Error: GnuTLS global init: %s\n", gnutls_strerror(result));
        return nullptr;
    }
    gnutls_certificate_credentials_t credentials = nullptr;
    result = gnutls_certificate_allocate_credentials(&credentials);
    if (result < 0) {
        console_log("Error: GnuTLS allocate credentials: %s\n", gnutls_strerror(result));
        gnutls_global_deinit();
        return nullptr;
    }
    // The result is a count when it is not negative, so 0 is no error: startup goes on with a
    // warning, and TESSEL_CA_FILE may still supply anchors.
    s32 tls_certs_count = gnutls_certificate_set_x509_system_trust(credentials);
    console_dump(tls_certs_count);
    if (tls_certs_count < 0) {
        console_log("Error: GnuTLS set certificates: %s\n", gnutls_strerror(tls_certs_count));
        gnutls_certificate_free_credentials(credentials);
        gnutls_global_deinit();
        return nullptr;
    }
    if (tls_certs_count == 0) console_put("Warning: GnuTLS didn't find any certificates\n");

    // Trust anchors of a private server (a self-hosted one, or the test server) beside the system's.
    const char* ca_file = getenv("TESSEL_CA_FILE");
    // An unset or empty variable is skipped. The file's anchors join those already in the
    // credentials, so a file that can't be read costs only a warning.
    if (ca_file && ca_file[0]) {
        s32 tessel_ca_file_certs_count =
            gnutls_certificate_set_x509_trust_file(credentials, ca_file, GNUTLS_X509_FMT_PEM);
        console_dump(tessel_ca_file_certs_count);
        if (tessel_ca_file_certs_count < 0) {
            console_log("Warning: Can't read trust anchors from TESSEL_CA_FILE '%s': %s\n", ca_file,
                        gnutls_strerror(tessel_ca_file_certs_count));
        }
    }
    return credentials;
}

// Sessions refer to the credentials without copying them, so each session must be closed first.
void deinit_tls_global(gnutls_certificate_credentials_t credentials)
{
    if (credentials) gnutls_certificate_free_credentials(credentials);
    gnutls_global_deinit();
}

// Explains a handshake that failed on the certificate. The status is a set of bits, which GnuTLS
// can turn into text for X.509; that text is allocated by the library and freed here.
static void log_verification_failure(gnutls_session_t session)
{
    gnutls_certificate_type_t type = gnutls_certificate_type_get(session);
    console_log("cert_type: %s\n", gnutls_certificate_type_get_name(type));
    u32 cert_verify_status = gnutls_session_get_verify_cert_status(session);
    console_dump(cert_verify_status);
    if (type != GNUTLS_CRT_X509) return;
    gnutls_datum_t text = {nullptr, 0};
    if (gnutls_certificate_verification_status_print(cert_verify_status, type, &text, 0) < 0) return;
    console_log("status: %s\n", (const char*)text.data);
    gnutls_free(text.data);
}

// Returns 0 once the handshake is done and -1 on failure. Each output is filled as soon as its
// resource exists, so after -1 they may be set or null; the caller passes both to
// deinit_tls_session in either case.
int init_tls_session(gnutls_certificate_credentials_t credentials, SocketDescriptor socket, String host,
                     gnutls_session_t* out_session, char** out_hostname, u32 timeout_ms, bool* is_timed_out)
{
    if (is_timed_out) *is_timed_out = false;
    *out_session = nullptr;
    *out_hostname = nullptr;
    gnutls_session_t session = nullptr;
    // No SIGPIPE when the server has dropped the connection: a failed send is logged and counted.
    int result = gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_NO_SIGNAL);
    if (result < 0) {
        console_log("Error: GnuTLS init: %s\n", gnutls_strerror(result));
        return -1;
    }
    *out_session = session;
    // The name travels in the client's first handshake message, so it has to be set before the
    // handshake starts.
    result = gnutls_server_name_set(session, GNUTLS_NAME_DNS, host.data, host.size);
    if (result < 0) {
        console_log("Error: GnuTLS server name: %s\n", gnutls_strerror(result));
        return -1;
    }
    result = gnutls_set_default_priority(session);
    if (result < 0) {
        console_log("Error: GnuTLS priority: %s\n", gnutls_strerror(result));
        return -1;
    }
    result = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials);
    if (result < 0) {
        console_log("Error: GnuTLS credentials: %s\n", gnutls_strerror(result));
        return -1;
    }
    char* hostname = alloc_cstr(host);
    *out_hostname = hostname;
    // Makes the handshake itself check the chain and the host name. GnuTLS keeps the pointer, not
    // a copy, which is why the string is handed out and must outlive the session.
    gnutls_session_set_verify_cert(session, hostname, 0);
    gnutls_transport_set_int2(session, socket, socket);
    // A timeout of 0 selects the library's default here, while in recv_tls_data_within it means no
    // deadline.
    gnutls_handshake_set_timeout(session, timeout_ms ? timeout_ms : GNUTLS_DEFAULT_HANDSHAKE_TIMEOUT);

    // Non-fatal results, such as an interruption or a warning alert, resume the same handshake. A
    // failed certificate check is fatal, so its details are logged before the return.
    for (;;) {
        result = gnutls_handshake(session);
        if (result >= 0) break;
        console_log("Warning: GnuTLS handshake error %d: %s\n", result, gnutls_strerror(result));
        if (result == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) log_verification_failure(session);
        if (result == GNUTLS_E_TIMEDOUT) {
            if (is_timed_out) *is_timed_out = true;
            return -1;
        }
        if (gnutls_error_is_fatal(result)) return -1;
    }
    char* description = gnutls_session_get_desc(session);
    if (description) {
        console_log("Info: GnuTLS session: %s: %s\n", hostname, description);
        gnutls_free(description);
    }
    return 0;
}

// The session goes first because it still points to the hostname. Either argument may be null
// after a failed init_tls_session.
void deinit_tls_session(gnutls_session_t session, char* hostname)
{
    if (session) gnutls_deinit(session);
    if (hostname) dealloc_cstr(hostname);
}

// Sends at most one record's worth and may return less than data.size; 0 means that all attempts
// failed or that data was empty.
u64 send_tls_data(gnutls_session_t session, String data)
{
    // As much as one record holds: a stanza leaves in as few records as the session allows.
    u64 record_size = gnutls_record_get_max_size(session);
    if (record_size == 0) record_size = 16384;
    u64 size = data.size < record_size ? data.size : record_size;
    for (u32 attempt = 0; attempt < TLS_ATTEMPTS; attempt++) {
        // A retry repeats the same pointer and size, as GnuTLS requires after an interrupted send.
        ssize_t count = gnutls_record_send(session, data.data, size);
        if (count >= 0) return (u64)count;
        console_log("Warning: GnuTLS send error %ld: %s\n", (s64)count, gnutls_strerror((int)count));
    }
    return 0;
}

// Repeats send_tls_data on what is left: with 16384-byte records sent whole, 40000 bytes leave as
// 16384, 16384 and 7232. A result below data.size tells the caller that sending stopped early.
u64 send_all_tls_data(gnutls_session_t session, String data)
{
    u64 sent = 0;
    while (sent < data.size) {
        u64 count = send_tls_data(session, string_advance(data, sent));
        // Without this stop, a failing session would keep the loop running forever.
        if (count == 0) break;
        sent += count;
    }
    if (sent < data.size) {
        console_log("Warning: Not all TLS data was sent - %ld/%ld bytes were sent.\n", (s64)sent,
                    (s64)data.size);
    }
    return sent;
}

// The result is a view of the caller's buffer. Size 0 stands for both a closed connection and a
// failure.
Buffer recv_tls_data(gnutls_session_t session, Buffer buffer)
{
    for (u32 attempt = 0; attempt < TLS_ATTEMPTS; attempt++) {
        ssize_t count = gnutls_record_recv(session, buffer.data, buffer.size);
        if (count >= 0) return Buffer{buffer.data, (u64)count};
        console_log("Warning: GnuTLS recv error %ld: %s\n", (s64)count, gnutls_strerror((int)count));
        // After a fatal error the session is invalid: every further try fails the same way.
        if (gnutls_error_is_fatal((int)count)) break;
    }
    return Buffer{buffer.data, 0};
}

u64 get_monotonic_ms()
{
    return os_get_monotonic_ms();
}

// True means "go and read", not that data is certain; false means only that the time ran out. A
// timeout of 0 returns at once without polling.
bool wait_readable(SocketDescriptor socket, u32 timeout_ms)
{
    if (timeout_ms == 0) return true;
    u64 deadline = get_monotonic_ms() + timeout_ms;
    for (;;) {
        u64 now = get_monotonic_ms();
        if (now >= deadline) return false;
        pollfd entry = {socket, POLLIN, 0};
        // The time left is recomputed on each pass: with 1000 ms and a signal after 300, the next
        // poll gets 700. The check above keeps the difference at 1 or more.
        int ready = poll(&entry, 1, (int)(deadline - now));
        if (ready > 0) return true;
        if (ready == 0) return false;
        // Interrupted: wait out the rest. Any other failure is for the read to report.
        if (errno != EINTR) return true;
    }
}

// Size 0 with is_timed_out set means the deadline passed; size 0 without it means the connection
// closed or failed.
Buffer recv_tls_data_within(gnutls_session_t session, Buffer buffer, u32 timeout_ms, bool* is_timed_out)
{
    *is_timed_out = false;
    if (timeout_ms == 0) return recv_tls_data(session, buffer);
    u64 deadline = get_monotonic_ms() + timeout_ms;
    Buffer result = {buffer.data, 0};
    u32 failures = 0;
    while (failures < TLS_ATTEMPTS) {
        u64 now = get_monotonic_ms();
        // Clamped because the unsigned difference would wrap past the deadline. A 0 must end the
        // loop below, since both wait_readable and the record timeout would take it as no limit.
        u32 remaining = now < deadline ? (u32)(deadline - now) : 0;
        // Decrypted data already waiting needs no wait; a record that arrives only in part is bounded
        // by the record layer's own timeout.
        if (remaining == 0 || (gnutls_record_check_pending(session) == 0 &&
                               !wait_readable(gnutls_transport_get_int(session), remaining))) {
            *is_timed_out = true;
            break;
        }
        // Only the time left is granted: if a session ticket uses up 1200 of 5000 ms, the next
        // read gets 3800.
        gnutls_record_set_timeout(session, remaining);
        ssize_t count = gnutls_record_recv(session, buffer.data, buffer.size);
        if (count >= 0) {
            result.size = (u64)count;
            break;
        }
        if (count == GNUTLS_E_TIMEDOUT) {
            *is_timed_out = true;
            break;
        }
        // A record with no data for the caller (a TLS 1.3 session ticket): wait for the next one.
        if (count == GNUTLS_E_AGAIN || count == GNUTLS_E_INTERRUPTED) continue;
        console_log("Warning: GnuTLS recv error %ld: %s\n", (s64)count, gnutls_strerror((int)count));
        if (gnutls_error_is_fatal((int)count)) break;
        // Only logged, non-fatal errors count towards the limit; the retries above are bounded by
        // the deadline instead.
        failures++;
    }
    // The timeout stays with the session, so it is cleared on each way out of the loop; otherwise
    // a later recv_tls_data would inherit it.
    gnutls_record_set_timeout(session, 0);
    return result;
}
