// SASL: the mechanisms a server offers and the one chosen, SASLprep, SCRAM (RFC 5802, RFC 7677),
// PLAIN (RFC 4616), and the exchange of either over an XMPP stream (RFC 6120 §6).
#pragma once

#include <gnutls/gnutls.h>

#include "base/buffers.h"
#include "xmpp/xmpp.h"

// ---- Mechanisms ------------------------------------------------------------------------------------
// Bits of a set of mechanisms. The -PLUS variants are never used: they need channel binding, and TLS
// 1.3 has no tls-unique.
enum SASLMechanism : u32 {
    SASL_MECHANISM_NONE = 0,
    SASL_MECHANISM_PLAIN = 1u << 0,
    SASL_MECHANISM_SCRAM_SHA_1 = 1u << 1,
    SASL_MECHANISM_SCRAM_SHA_256 = 1u << 2,
};

// The mechanisms of ours that <stream:features> offers in its <mechanisms> (matched by namespace);
// 0 when it offers none of them or features is null.
u32 get_sasl_mechanisms(XMLElement* features);
// The strongest of the offered: SCRAM-SHA-256, then SCRAM-SHA-1, then PLAIN; NONE when none is.
SASLMechanism choose_sasl_mechanism(u32 offered);
// "SCRAM-SHA-256", "SCRAM-SHA-1", "PLAIN"; "" for anything else.
const char* get_sasl_mechanism_name(SASLMechanism mechanism);

// ---- SASLprep -------------------------------------------------------------------------------------
// RFC 4013 for a query string (unassigned code points allowed): ASCII text is taken as it is, control
// characters refused; other UTF-8 text has the non-ASCII spaces mapped to U+0020, the characters
// "commonly mapped to nothing" removed and is normalised to NFKC (GLib), then refused when it holds a
// prohibited character (controls, private use, non-characters, surrogates, tagging and the like).
// The bidirectional rule of RFC 3454 §6 is not checked. The result is allocated (NUL after it), or
// null data on a refusal or on text that is not UTF-8; dealloc_sasl_prepared wipes it.
String alloc_sasl_prepared(String text);
void dealloc_sasl_prepared(String prepared);

// ---- SCRAM -----------------------------------------------------------------------------------------
static const u64 SCRAM_MIN_ITERATIONS = 4096;      // RFC 5802 §5.1
static const u64 SCRAM_MAX_ITERATIONS = 10000000;  // about a second of work here; more is a hostile server
static const u32 SCRAM_MAX_HASH_SIZE = 32;

// One client's side of an exchange. Everything in `memory`: the client-first-message-bare
// ("n=NAME,r=NONCE", the name escaped) in which client_nonce lies; the server signature the final
// message must carry once answer_scram_server_first has run.
struct ScramClient {
    SASLMechanism mechanism;
    char* memory;
    String client_first_bare;
    String client_nonce;
    u8 server_signature[SCRAM_MAX_HASH_SIZE];
    u32 hash_size;  // 20 or 32
};

// The client for a SASLprepared user name and a nonce (printable ASCII without ','); the memory is
// null for another mechanism.
ScramClient alloc_scram_client(SASLMechanism mechanism, String prepared_username, String client_nonce);
void dealloc_scram_client(ScramClient* scram);
// A fresh nonce from gnutls_rnd: 24 random bytes in base64, written into the buffer.
String make_scram_nonce(Buffer buffer);
// "n,," and the client-first-message-bare: no channel binding, no authorization identity.
String write_scram_client_first(Buffer buffer, ScramClient scram);
// Checks the server-first-message and writes the client-final-message (with its proof) into the
// buffer, for the SASLprepared password; remembers the server signature to expect. On a refusal the
// result is empty and *reason says why (one of the SCRAM_REASON texts).
String answer_scram_server_first(Buffer buffer, ScramClient* scram, String prepared_password,
                                 String server_first, const char** reason);
// Checks the server-final-message: null when it carries the expected signature, else the reason.
// An e= error is logged with its value.
const char* check_scram_server_final(ScramClient scram, String server_final);

// The reasons of a refused exchange, shown to the user as they are.
extern const char SASL_REASON_REFUSED[];  // "Unable to authorize": wrong name or password
extern const char SASL_REASON_NO_MECHANISM[];
extern const char SASL_REASON_BAD_PASSWORD_TEXT[];
extern const char SCRAM_REASON_SERVER_NOT_PROVEN[];  // a wrong or missing v=
extern const char SCRAM_REASON_BAD_BASE64[];
extern const char SCRAM_REASON_MISSING_FIELDS[];
extern const char SCRAM_REASON_EXTENSION[];
extern const char SCRAM_REASON_WRONG_NONCE[];
extern const char SCRAM_REASON_LONG_NONCE[];  // the client-final-message would not fit the buffer
extern const char SCRAM_REASON_FEW_ITERATIONS[];
extern const char SCRAM_REASON_MANY_ITERATIONS[];
extern const char SCRAM_REASON_SERVER_ERROR[];
extern const char SCRAM_REASON_UNEXPECTED[];

// ---- The exchange over the stream ----------------------------------------------------------------

// PLAIN: "\0username\0password".
String get_plain_auth(Buffer buffer, String username, String password);
// The PLAIN exchange alone: the <auth> (shown on the console as "***") and its <success> or <failure>.
XMPPError xmpp_send_auth_request(gnutls_session_t session, Buffer buffer, String username, String password,
                                 const XMLNamespaceContext* context = nullptr, XMPPWait* wait = nullptr);

struct SASLOutcome {
    XMPPError error;
    const char* reason;  // null on success; otherwise one of the reasons above
};

// Authenticates with the strongest mechanism of `offered` (get_sasl_mechanisms of the encrypted
// stream's features; PLAIN only when no SCRAM is offered, and this runs only over TLS). The choice
// goes to the console; the password, the SCRAM proof and the server signature never do. Each reply
// of the server gets the whole wait. client_nonce empty: a fresh one (tests give the RFCs' nonces).
SASLOutcome xmpp_authenticate(gnutls_session_t session, Buffer buffer, String username, String password,
                              u32 offered, const XMLNamespaceContext* context = nullptr,
                              XMPPWait* wait = nullptr, String client_nonce = {});
