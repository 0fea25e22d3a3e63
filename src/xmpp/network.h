// TLS: the process-wide credentials and client sessions over the program's own socket.
#pragma once

#include <gnutls/gnutls.h>

#include "base/buffers.h"
#include "base/os_gnulinux.h"

// Initialises GnuTLS and loads the system trust store, plus the PEM file named by TESSEL_CA_FILE when
// it is set. A fatal failure returns null credentials, on which start-up stops with a failure status.
gnutls_certificate_credentials_t init_tls_global();
void deinit_tls_global(gnutls_certificate_credentials_t credentials);

int init_tls_session(gnutls_certificate_credentials_t credentials, SocketDescriptor socket, String host,
                     gnutls_session_t* out_session, char** out_hostname);
void deinit_tls_session(gnutls_session_t session, char* hostname);
// One record send of as much of the data as one record holds; 0 after 64 failed calls.
u64 send_tls_data(gnutls_session_t session, String data);
u64 send_all_tls_data(gnutls_session_t session, String data);
Buffer recv_tls_data(gnutls_session_t session, Buffer buffer);
