// SASL PLAIN: the message of RFC 4616 and the authentication request.
#pragma once

#include <gnutls/gnutls.h>

#include "base/buffers.h"
#include "xmpp/xmpp.h"

String get_plain_auth(Buffer buffer, String username, String password);
XMPPError xmpp_send_auth_request(gnutls_session_t session, Buffer buffer, String username, String password,
                                 const XMLNamespaceContext* context = nullptr, XMPPWait* wait = nullptr);
