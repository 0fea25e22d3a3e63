// SASL PLAIN: the message of RFC 4616 and the authentication request.
#include "xmpp/sasl.h"

#include <string.h>

#include "xmpp/network.h"
#include "base/tessel.h"
#include "xml/xml.h"

static const char AUTH_OPENING[] = "<auth xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\" mechanism=\"PLAIN\">";
static const char AUTH_CLOSING[] = "</auth>";

String get_plain_auth(Buffer buffer, String username, String password)
{
    Buffer rest = buffer_append_char(buffer, 0);
    rest = buffer_append_string(rest, username);
    rest = buffer_append_char(rest, 0);
    rest = buffer_append_string(rest, password);
    return buffer_written(buffer, rest);
}

XMPPError xmpp_send_auth_request(gnutls_session_t session, Buffer buffer, String username, String password,
                                 const XMLNamespaceContext* context, XMPPWait* wait)
{
    u64 plain_size = username.size + password.size + 2;
    u64 base64_size = (plain_size + 2) / 3 * 4;
    u64 request_size = sizeof(AUTH_OPENING) - 1 + base64_size + sizeof(AUTH_CLOSING) - 1;
    if (plain_size + base64_size + request_size > buffer.size) {
        console_put("Warning: The credentials are too long for the authentication request.\n");
        return XMPP_ERROR_UNEXPECTED_RESPONSE;
    }
    String plain = get_plain_auth(buffer, username, password);
    String base64 = get_base64_string(buffer_advance(buffer, plain.size), plain);
    Buffer start = buffer_advance(buffer, plain.size + base64.size);
    Buffer rest = buffer_append_cstr(start, AUTH_OPENING);
    rest = buffer_append_string(rest, base64);
    rest = buffer_append_cstr(rest, AUTH_CLOSING);

    // The console never sees the credentials, not even in base64.
    String request = STRING_LITERAL("<auth xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\" mechanism=\"PLAIN\">***</auth>");
    console_dump(request);
    String stanza = buffer_written(start, rest);
    send_all_tls_data(session, stanza);
    // Nor does anything read from the buffer later.
    memset(buffer.data, 0, plain.size + base64.size + stanza.size);

    Buffer reply = xmpp_recv_tls_reply(session, buffer, false, wait);
    if (reply.size == 0) {
        console_put("Warning: The server didn't answer the authentication request.\n");
        return XMPP_ERROR_UNEXPECTED_RESPONSE;
    }
    XMLElement* tree = xmpp_parse_reply(buffer, reply, context);
    if (!tree) {
        console_put("Warning: The authentication reply didn't parse.\n");
        return XMPP_ERROR_UNEXPECTED_RESPONSE;
    }
    if (is_xml_element(tree, XMPP_NS_SASL, "success")) return XMPP_ERROR_NONE;
    if (is_xml_element(tree, XMPP_NS_SASL, "failure")) return XMPP_ERROR_AUTH_FAILURE;
    console_log("Warning: Expected <success> or <failure> in reply to the authentication request, got <%.*s>.\n",
                (int)tree->name.size, tree->name.data);
    return XMPP_ERROR_UNEXPECTED_RESPONSE;
}
