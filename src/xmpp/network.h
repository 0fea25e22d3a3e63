// TLS: the process-wide credentials and client sessions over the program's own socket.
#pragma once

#include <gnutls/gnutls.h>

#include "base/buffers.h"
#include "base/os_gnulinux.h"

// Initialises GnuTLS and loads the system trust store, plus the PEM file named by TESSEL_CA_FILE when
// it is set. A fatal failure returns null credentials, on which start-up stops with a failure status.
gnutls_certificate_credentials_t init_tls_global();
void deinit_tls_global(gnutls_certificate_credentials_t credentials);

// The handshake waits at most timeout_ms for the server (0: GnuTLS's default); *is_timed_out (when
// given) tells a handshake that failed because that time ran out.
int init_tls_session(gnutls_certificate_credentials_t credentials, SocketDescriptor socket, String host,
                     gnutls_session_t* out_session, char** out_hostname, u32 timeout_ms = 0,
                     bool* is_timed_out = nullptr);
void deinit_tls_session(gnutls_session_t session, char* hostname);
// One record send of as much of the data as one record holds; 0 after 64 failed calls.
u64 send_tls_data(gnutls_session_t session, String data);
u64 send_all_tls_data(gnutls_session_t session, String data);
Buffer recv_tls_data(gnutls_session_t session, Buffer buffer);
// As recv_tls_data, waiting at most timeout_ms for data (0: no limit); when that time runs out the
// result is empty and *is_timed_out is set.
Buffer recv_tls_data_within(gnutls_session_t session, Buffer buffer, u32 timeout_ms, bool* is_timed_out);
// Waits at most timeout_ms for the socket to have something to read (or its end); false when the time
// ran out. 0 waits without a limit.
bool wait_readable(SocketDescriptor socket, u32 timeout_ms);
// Milliseconds of a monotonic clock: the deadlines of the log-in's waits.
u64 get_monotonic_ms();
