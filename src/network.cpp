// network: stand-in definitions until the unit is written.
#include "network.h"

// No TLS work is done here: the functions ignore their arguments and return at once, with a zero
// or empty value where they have a result.
gnutls_certificate_credentials_t init_tls_global() { return {}; }
void deinit_tls_global(gnutls_certificate_credentials_t credentials) {}
// Returns 0 and writes neither out parameter.
int init_tls_session(gnutls_certificate_credentials_t credentials, SocketDescriptor socket, String host, gnutls_session_t* out_session, char** out_hostname) { return {}; }
void deinit_tls_session(gnutls_session_t session, char* hostname) {}
u64 send_tls_data(gnutls_session_t session, String data) { return {}; }
u64 send_all_tls_data(gnutls_session_t session, String data) { return {}; }
Buffer recv_tls_data(gnutls_session_t session, Buffer buffer) { return {}; }
