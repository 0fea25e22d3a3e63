// sasl: stand-in definitions until the unit is written.
#include "sasl.h"

String get_plain_auth(Buffer buffer, String username, String password) { return {}; }
XMPPError xmpp_send_auth_request(gnutls_session_t session, Buffer buffer, String username, String password) { return {}; }
