// SASL: the mechanisms a server offers and the one chosen, SASLprep, SCRAM (RFC 5802, RFC 7677),
// PLAIN (RFC 4616), and the exchange of either over an XMPP stream (RFC 6120 §6).
#include "xmpp/sasl.h"

#include <glib.h>
#include <gnutls/crypto.h>
#include <stdlib.h>
#include <string.h>

#include "base/tessel.h"
#include "xml/xml.h"
#include "xmpp/network.h"

// Reasons are told apart by address, not by text: refuse and run_scram compare the pointer with
// this array. Code that reports a refusal has to hand on the array itself, since a copy with the
// same words would count as another reason.
const char SASL_REASON_REFUSED[] = "Unable to authorize";
const char SASL_REASON_NO_MECHANISM[] =
    "The server offers no way to log in that this client supports (SCRAM-SHA-256, SCRAM-SHA-1 or PLAIN)";
const char SASL_REASON_BAD_PASSWORD_TEXT[] =
    "The user name or the password holds a character that SASLprep doesn't allow";
const char SCRAM_REASON_SERVER_NOT_PROVEN[] = "The server couldn't prove it knows the password";
const char SCRAM_REASON_BAD_BASE64[] = "The server's SCRAM message isn't valid base64";
const char SCRAM_REASON_MISSING_FIELDS[] =
    "The server's SCRAM message is missing a field or has a malformed one";
const char SCRAM_REASON_EXTENSION[] =
    "The server's SCRAM message asks for an extension this client doesn't know";
const char SCRAM_REASON_WRONG_NONCE[] = "The server's SCRAM nonce doesn't start with the client's";
const char SCRAM_REASON_LONG_NONCE[] = "The server's SCRAM nonce is too long";
const char SCRAM_REASON_FEW_ITERATIONS[] = "The server's SCRAM iteration count is below 4096";
// The limits in this text and the one before it are written out by hand, so a change to
// SCRAM_MIN_ITERATIONS or SCRAM_MAX_ITERATIONS has to be repeated here.
const char SCRAM_REASON_MANY_ITERATIONS[] = "The server's SCRAM iteration count is above 10000000";
const char SCRAM_REASON_SERVER_ERROR[] = "The server ended the SCRAM exchange with an error";
const char SCRAM_REASON_UNEXPECTED[] = "The server answered the SCRAM exchange out of turn";

// ---- Mechanisms ------------------------------------------------------------------------------------

struct MechanismName {
    // Used as a bit in the mask of offered mechanisms, so no two entries may share bits.
    SASLMechanism mechanism;
    const char* name;
};

// Strongest first.
static const MechanismName MECHANISM_NAMES[] = {
    {SASL_MECHANISM_SCRAM_SHA_256, "SCRAM-SHA-256"},
    {SASL_MECHANISM_SCRAM_SHA_1, "SCRAM-SHA-1"},
    {SASL_MECHANISM_PLAIN, "PLAIN"},
};

// Returns the known mechanisms as a mask. Names missing from the table add nothing, a name offered
// twice sets the same bit again, and absent features or an absent <mechanisms> give 0, which
// choose_sasl_mechanism turns into SASL_MECHANISM_NONE.
u32 get_sasl_mechanisms(XMLElement* features)
{
    XMLElement* mechanisms = features ? get_xml_child(features, XMPP_NS_SASL, "mechanisms") : nullptr;
    if (!mechanisms) return 0;
    u32 offered = 0;
    for (XMLElement* child = get_xml_child(mechanisms, XMPP_NS_SASL, "mechanism"); child;
         child = get_xml_next_sibling(child, XMPP_NS_SASL, "mechanism")) {
        String name = get_xml_text(child);
        for (const MechanismName& known : MECHANISM_NAMES) {
            if (name == known.name) offered |= known.mechanism;
        }
    }
    return offered;
}

SASLMechanism choose_sasl_mechanism(u32 offered)
{
    // The first match wins, so the order of the table is the order of preference: a server
    // offering PLAIN and SCRAM-SHA-1 gets SCRAM-SHA-1, in whatever order it listed them.
    for (const MechanismName& known : MECHANISM_NAMES) {
        if (offered & known.mechanism) return known.mechanism;
    }
    return SASL_MECHANISM_NONE;
}

const char* get_sasl_mechanism_name(SASLMechanism mechanism)
{
    for (const MechanismName& known : MECHANISM_NAMES) {
        if (known.mechanism == mechanism) return known.name;
    }
    // An empty string instead of null, so that the result can go straight into a %s.
    return "";
}

// ---- SASLprep -------------------------------------------------------------------------------------

struct CodeRange {
    // Both ends belong to the range; a single code point has first equal to last.
    gunichar first;
    gunichar last;
};

static bool is_in_ranges(gunichar c, const CodeRange* ranges, u64 count)
{
    for (u64 i = 0; i < count; i++) {
        if (c >= ranges[i].first && c <= ranges[i].last) return true;
    }
    return false;
}

// RFC 3454 C.1.2: mapped to U+0020.
static const CodeRange NON_ASCII_SPACES[] = {
    {0x00A0, 0x00A0}, {0x1680, 0x1680}, {0x2000, 0x200B},
    {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},
};
// RFC 3454 B.1: mapped to nothing.
static const CodeRange MAPPED_TO_NOTHING[] = {
    {0x00AD, 0x00AD}, {0x034F, 0x034F}, {0x1806, 0x1806}, {0x180B, 0x180D},
    {0x200B, 0x200D}, {0x2060, 0x2060}, {0xFE00, 0xFE0F}, {0xFEFF, 0xFEFF},
};
// RFC 4013 §2.3: C.1.2 (mapped away before), C.2.1, C.2.2, C.3, C.4 (the FDD0 block; the last two
// code points of each plane are checked apart), C.5, C.6, C.7, C.8, C.9.
static const CodeRange PROHIBITED[] = {
    {0x0000, 0x001F}, {0x007F, 0x009F},   {0x0340, 0x0341},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x180E, 0x180E}, {0x200C, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x2063},   {0x206A, 0x206F},
    {0x2FF0, 0x2FFB}, {0xD800, 0xDFFF},   {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFD}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

static bool is_prohibited(gunichar c)
{
    // The mask drops the plane and the lowest bit, so one test covers both code points in every
    // plane: 0x1FFFF & 0xFFFE is 0xFFFE, and so is 0x1FFFE & 0xFFFE.
    if ((c & 0xFFFE) == 0xFFFE) return true;  // U+FFFE, U+FFFF and their like in every plane
    return is_in_ranges(c, PROHIBITED, sizeof(PROHIBITED) / sizeof(PROHIBITED[0]));
}

// The NUL after the copy isn't counted in the size. The memory comes from malloc, which is what
// lets dealloc_sasl_prepared release it with free.
static String alloc_copy(const char* data, u64 size)
{
    char* copy = (char*)malloc(size + 1);
    memcpy(copy, data, size);
    copy[size] = 0;
    return String{copy, size};
}

static void wipe_g_string(char* text)
{
    if (!text) return;
    // explicit_bzero because a plain memset just before the memory is freed may be optimised away.
    // The length comes from strlen, so this suits text only, not binary data that may contain a
    // NUL.
    explicit_bzero(text, strlen(text));
    g_free(text);
}

// Maps, normalises, then checks for prohibited characters, in that order. Null data in the result
// means the text was refused, which includes empty text; otherwise the caller releases the copy
// with dealloc_sasl_prepared.
String alloc_sasl_prepared(String text)
{
    bool is_ascii = true;
    for (u64 i = 0; i < text.size; i++) {
        u8 c = (u8)text.data[i];
        // Bytes of a multi-byte UTF-8 character are all 0x80 or above, so this test can't hit the
        // middle of one. It also rules out NUL, on which the strlen further down depends.
        if (c < 0x20 || c == 0x7F) return {};
        if (c >= 0x80) is_ascii = false;
    }
    if (text.size == 0) return {};
    // Neither the mapping tables nor NFKC change printable ASCII, and none of it is prohibited, so
    // a plain copy is already the prepared form.
    if (is_ascii) return alloc_copy(text.data, text.size);

    // The walk below trusts the lead byte of each character for its length; on malformed text it
    // could step past the end.
    if (!g_utf8_validate(text.data, (gssize)text.size, nullptr)) return {};
    // Mapping never grows the text: a space takes one byte, a removed character none.
    char* mapped = (char*)malloc(text.size + 1);
    u64 mapped_size = 0;
    for (const char* at = text.data; at < text.data + text.size; at = g_utf8_next_char(at)) {
        gunichar c = g_utf8_get_char(at);
        // The order of the two tests matters for U+200B, which is in both tables: it becomes a
        // space and isn't removed.
        if (is_in_ranges(c, NON_ASCII_SPACES, sizeof(NON_ASCII_SPACES) / sizeof(NON_ASCII_SPACES[0]))) {
            mapped[mapped_size++] = ' ';
        } else if (!is_in_ranges(c, MAPPED_TO_NOTHING,
                                 sizeof(MAPPED_TO_NOTHING) / sizeof(MAPPED_TO_NOTHING[0]))) {
            u64 size = (u64)(g_utf8_next_char(at) - at);
            memcpy(mapped + mapped_size, at, size);
            mapped_size += size;
        }
    }
    mapped[mapped_size] = 0;
    // Text made up only of removed characters, such as a lone U+00AD, has shrunk to nothing by now
    // and is refused just as empty input is.
    char* normalized =
        mapped_size ? g_utf8_normalize(mapped, (gssize)mapped_size, G_NORMALIZE_NFKC) : nullptr;
    // The mapped text may be a password. The whole allocation is cleared, not only the part in
    // use.
    explicit_bzero(mapped, text.size + 1);
    free(mapped);
    if (!normalized) return {};
    // The check runs on the normalised text because NFKC can replace characters, and its output is
    // what the exchange goes on to use.
    for (const char* at = normalized; *at; at = g_utf8_next_char(at)) {
        if (is_prohibited(g_utf8_get_char(at))) {
            wipe_g_string(normalized);
            return {};
        }
    }
    // Copied out of GLib's memory so that both this path and the ASCII one return memory that free
    // accepts.
    String prepared = alloc_copy(normalized, strlen(normalized));
    wipe_g_string(normalized);
    return prepared;
}

// Accepts the null result of a refused text, so xmpp_authenticate can call it for both strings
// whichever of them failed.
void dealloc_sasl_prepared(String prepared)
{
    if (!prepared.data) return;
    explicit_bzero(prepared.data, prepared.size);
    free(prepared.data);
}

// ---- SCRAM -----------------------------------------------------------------------------------------

static bool starts_with(String text, String prefix)
{
    // The sizes are compared first so that memcmp doesn't read past the end of a text shorter than
    // the prefix.
    return text.size >= prefix.size && memcmp(text.data, prefix.data, prefix.size) == 0;
}

// Strict base64 (RFC 4648 §4, padded): g_base64_decode skips what it doesn't know, so what it is
// given is checked first.
static bool is_base64(String text)
{
    // Empty text fails too, so a caller for whom missing data is legal has to test for it first,
    // as receive_sasl_reply does.
    if (text.size == 0 || text.size % 4) return false;
    for (u64 i = 0; i < text.size; i++) {
        char c = text.data[i];
        bool is_alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '+' || c == '/';
        if (is_alphabet) continue;
        // '=' may stand only in last place, or in second to last with another '=' after it: "QQ=="
        // passes, while "Q=Q=" and "QQ=A" fail.
        bool is_padding = c == '=' && (i == text.size - 1 || (i == text.size - 2 && text.data[i + 1] == '='));
        if (!is_padding) return false;
    }
    return true;
}

// The decoded bytes (g_free), or null when text isn't strict base64.
static u8* alloc_base64_decoded(String text, u64* size)
{
    if (!is_base64(text)) return nullptr;
    // GLib's decoder reads up to a NUL, whereas text is a view that need not have one after it.
    char* terminated = (char*)malloc(text.size + 1);
    memcpy(terminated, text.data, text.size);
    terminated[text.size] = 0;
    gsize decoded_size = 0;
    u8* decoded = g_base64_decode(terminated, &decoded_size);
    free(terminated);
    *size = decoded_size;
    return decoded;
}

static gnutls_mac_algorithm_t get_scram_mac(SASLMechanism mechanism)
{
    // Whatever isn't SHA-256 is taken as SHA-1; that holds because alloc_scram_client gives any
    // other mechanism an empty client.
    return mechanism == SASL_MECHANISM_SCRAM_SHA_256 ? GNUTLS_MAC_SHA256 : GNUTLS_MAC_SHA1;
}

static gnutls_digest_algorithm_t get_scram_digest(SASLMechanism mechanism)
{
    return mechanism == SASL_MECHANISM_SCRAM_SHA_256 ? GNUTLS_DIG_SHA256 : GNUTLS_DIG_SHA1;
}

// Builds the client-first-message without its header and keeps it, because
// answer_scram_server_first needs the same bytes again for the signatures. The strings in the
// result point into scram.memory, so copies of the struct share that memory and
// dealloc_scram_client must run for only one of them. A mechanism other than the two SCRAM ones
// gives a zeroed struct.
ScramClient alloc_scram_client(SASLMechanism mechanism, String prepared_username, String client_nonce)
{
    ScramClient scram = {};
    if (mechanism != SASL_MECHANISM_SCRAM_SHA_1 && mechanism != SASL_MECHANISM_SCRAM_SHA_256) return scram;
    scram.mechanism = mechanism;
    // The digest length in bytes, which is also the length of each key, signature and proof
    // derived later.
    scram.hash_size = mechanism == SASL_MECHANISM_SCRAM_SHA_256 ? 32 : 20;
    // "n=" NAME ",r=" NONCE, each byte of the name at most three ("=2C", "=3D").
    u64 size = 2 + prepared_username.size * 3 + 3 + client_nonce.size;
    // Sized for a name in which every byte is escaped, so none of the appends below can be cut.
    scram.memory = (char*)malloc(size);
    Buffer start = {scram.memory, size};
    Buffer rest = buffer_append_cstr(start, "n=");
    for (u64 i = 0; i < prepared_username.size; i++) {
        // A bare ',' would end the attribute and a bare '=' would read as an escape. The name
        // "a,b=c" becomes "n=a=2Cb=3Dc".
        char c = prepared_username.data[i];
        if (c == '=')
            rest = buffer_append_cstr(rest, "=3D");
        else if (c == ',')
            rest = buffer_append_cstr(rest, "=2C");
        else
            rest = buffer_append_char(rest, c);
    }
    rest = buffer_append_cstr(rest, ",r=");
    // Taken before the append, while rest.data still marks where the nonce is about to be written.
    // The view is thus of this struct's own copy, and the caller's nonce may go away afterwards.
    scram.client_nonce = String{rest.data, client_nonce.size};
    rest = buffer_append_string(rest, client_nonce);
    scram.client_first_bare = buffer_written(start, rest);
    return scram;
}

void dealloc_scram_client(ScramClient* scram)
{
    free(scram->memory);
    // Besides clearing the expected server signature, this sets the memory pointer to null, so a
    // second call frees nothing.
    explicit_bzero(scram, sizeof(*scram));
}

// The nonce is written into the caller's buffer, and the result is a view of it. It is empty when
// no random bytes could be had or when the buffer has fewer than 33 bytes.
String make_scram_nonce(Buffer buffer)
{
    u8 random[24];
    if (gnutls_rnd(GNUTLS_RND_NONCE, random, sizeof(random)) != 0) return {};
    // 24 bytes make 32 base64 characters without padding: printable, and never ','.
    gchar* nonce = g_base64_encode(random, sizeof(random));
    Buffer rest = buffer_append_cstr(buffer, nonce);
    g_free(nonce);
    // An append that fits exactly leaves the same empty rest as one that was cut, so a spare byte
    // is required and a full buffer counts as a failure.
    if (rest.size == 0) return {};  // cut short
    return buffer_written(buffer, rest);
}

String write_scram_client_first(Buffer buffer, ScramClient scram)
{
    // The header says that no channel binding is used and no other identity is asked for. The
    // "biws" in the client-final-message is the base64 of these three characters, so the two have
    // to change together.
    Buffer rest = buffer_append_cstr(buffer, "n,,");
    rest = buffer_append_string(rest, scram.client_first_bare);
    return buffer_written(buffer, rest);
}

// The next attribute of a SCRAM message: its letter and value, the rest after its ','.
struct ScramAttribute {
    // 0 for a malformed field and also when the message has run out, so comparing it with the
    // expected letter catches both.
    char name;
    String value;
    bool is_found;
};

// Cuts the first field off *message, so repeated calls walk through it. Only the '=' in second
// place separates the name from the value, which leaves base64 padding in the value untouched.
static ScramAttribute take_scram_attribute(String* message)
{
    if (message->size == 0) return {};
    // The result starts at the comma, or is empty without one, so its size gives the field's
    // length. In "r=abc,s=QQ==", 12 characters long, the part from the comma has 7, and the field
    // is the first 5.
    String comma = find_char(*message, ',');
    String field = {message->data, message->size - comma.size};
    *message = comma.size ? string_advance(comma, 1) : comma;
    if (field.size < 2 || field.data[1] != '=') return {0, {}, true};
    return {field.data[0], string_advance(field, 2), true};
}

// Printable ASCII except ',' (RFC 5802 §7, "printable").
static bool is_printable_nonce(String nonce)
{
    for (u64 i = 0; i < nonce.size; i++) {
        char c = nonce.data[i];
        // Bytes from 0x80 up are refused whether char is signed or not: they are either negative,
        // and so below 0x21, or above 0x7E.
        if (c < 0x21 || c > 0x7E || c == ',') return false;
    }
    return nonce.size > 0;
}

static bool is_equal_in_constant_time(const u8* a, const u8* b, u64 size)
{
    u8 difference = 0;
    // Differences are gathered over the full length without an early exit, which would let the
    // time taken tell how many leading bytes matched.
    for (u64 i = 0; i < size; i++) difference |= (u8)(a[i] ^ b[i]);
    return difference == 0;
}

// Checks the server's message, writes the client-final-message into buffer and leaves the
// signature the server has to show in scram->server_signature, so it must run before
// check_scram_server_final. An empty result comes with *reason set. The buffer is written before
// server_first is read for the last time, so the two must not overlap.
String answer_scram_server_first(Buffer buffer, ScramClient* scram, String prepared_password,
                                 String server_first, const char** reason)
{
    String rest = server_first;
    ScramAttribute nonce = take_scram_attribute(&rest);
    // An 'm' in first place marks an extension the client is obliged to understand. It is tested
    // first so that it isn't reported as a missing field.
    if (nonce.name == 'm') {
        *reason = SCRAM_REASON_EXTENSION;
        return {};
    }
    ScramAttribute salt = take_scram_attribute(&rest);
    ScramAttribute iterations = take_scram_attribute(&rest);
    // The three attributes have to come in this order. Anything after the iteration count isn't
    // looked at, but it still enters the signatures, which cover the server's message as a whole.
    if (nonce.name != 'r' || salt.name != 's' || iterations.name != 'i' || !is_printable_nonce(nonce.value)) {
        *reason = SCRAM_REASON_MISSING_FIELDS;
        return {};
    }
    // The client's nonce at the start ties the answer to this exchange and not to a recorded one.
    // Equal sizes mean that the server added nothing of its own, which is refused as well.
    if (!starts_with(nonce.value, scram->client_nonce) || nonce.value.size == scram->client_nonce.size) {
        *reason = SCRAM_REASON_WRONG_NONCE;
        return {};
    }
    // The client-final-message must fit: "c=biws,r=", the nonce, ",p=" and the proof in base64.
    if (9 + nonce.value.size + 3 + (scram->hash_size + 2) / 3 * 4 >= buffer.size) {
        *reason = SCRAM_REASON_LONG_NONCE;
        return {};
    }
    u64 iteration_count = 0;
    if (!string_to_u64(iterations.value, &iteration_count)) {
        // Digits past u64's range are a count above the limit as well.
        bool is_digits = iterations.value.size > 0 && string_has_only_digits(iterations.value);
        *reason = is_digits ? SCRAM_REASON_MANY_ITERATIONS : SCRAM_REASON_MISSING_FIELDS;
        return {};
    }
    // The iteration count is what makes each guess of the password costly, so a server can't talk
    // the client down to a cheap one.
    if (iteration_count < SCRAM_MIN_ITERATIONS) {
        *reason = SCRAM_REASON_FEW_ITERATIONS;
        return {};
    }
    // The server picks the number of rounds that PBKDF2 runs below; the upper limit bounds how
    // long it can keep this client computing.
    if (iteration_count > SCRAM_MAX_ITERATIONS) {
        *reason = SCRAM_REASON_MANY_ITERATIONS;
        return {};
    }
    u64 salt_size = 0;
    u8* salt_bytes = alloc_base64_decoded(salt.value, &salt_size);
    if (!salt_bytes || salt_size == 0) {
        g_free(salt_bytes);
        *reason = SCRAM_REASON_BAD_BASE64;
        return {};
    }

    // The client-final-message without its proof: the channel binding of "n,," and the nonce.
    Buffer start = buffer;
    Buffer out = buffer_append_cstr(start, "c=biws,r=");
    out = buffer_append_string(out, nonce.value);
    // A view of what stands in buffer so far. The same bytes are signed below and then, with the
    // proof appended behind them, sent.
    String without_proof = buffer_written(start, out);

    // Exactly the three parts and the two commas between them, so the appends fill the memory
    // without being cut.
    u64 auth_size = scram->client_first_bare.size + 1 + server_first.size + 1 + without_proof.size;
    char* auth_message = (char*)malloc(auth_size);
    Buffer auth_rest = buffer_append_string(Buffer{auth_message, auth_size}, scram->client_first_bare);
    auth_rest = buffer_append_char(auth_rest, ',');
    // The server's message goes in exactly as received: the server signs its own bytes, and text
    // put together again from the parsed values could differ from them.
    auth_rest = buffer_append_string(auth_rest, server_first);
    auth_rest = buffer_append_char(auth_rest, ',');
    buffer_append_string(auth_rest, without_proof);

    gnutls_mac_algorithm_t mac = get_scram_mac(scram->mechanism);
    u32 size = scram->hash_size;
    u8 salted_password[SCRAM_MAX_HASH_SIZE];
    u8 client_key[SCRAM_MAX_HASH_SIZE];
    u8 stored_key[SCRAM_MAX_HASH_SIZE];
    u8 client_signature[SCRAM_MAX_HASH_SIZE];
    u8 server_key[SCRAM_MAX_HASH_SIZE];
    gnutls_datum_t key = {(unsigned char*)prepared_password.data, (unsigned int)prepared_password.size};
    gnutls_datum_t salt_datum = {salt_bytes, (unsigned int)salt_size};
    // Each step feeds on earlier ones, and && stops at the first failure, so no later value is
    // computed from an unset key. The 10 is the length of "Client Key" and of "Server Key" without
    // the NUL.
    bool is_computed =
        gnutls_pbkdf2(mac, &key, &salt_datum, (unsigned)iteration_count, salted_password, size) == 0 &&
        gnutls_hmac_fast(mac, salted_password, size, "Client Key", 10, client_key) == 0 &&
        gnutls_hash_fast(get_scram_digest(scram->mechanism), client_key, size, stored_key) == 0 &&
        gnutls_hmac_fast(mac, stored_key, size, auth_message, auth_size, client_signature) == 0 &&
        gnutls_hmac_fast(mac, salted_password, size, "Server Key", 10, server_key) == 0 &&
        gnutls_hmac_fast(mac, server_key, size, auth_message, auth_size, scram->server_signature) == 0;
    g_free(salt_bytes);
    explicit_bzero(auth_message, auth_size);
    free(auth_message);

    String result = {};
    if (is_computed) {
        u8 proof[SCRAM_MAX_HASH_SIZE];
        // The server can compute the signature from the stored key, XOR it away and hash what
        // remains to check it, so the client key itself never travels in the open. In one byte:
        // 0x5A ^ 0x0F gives 0x55, and 0x55 ^ 0x0F gives 0x5A back.
        for (u32 i = 0; i < size; i++) proof[i] = (u8)(client_key[i] ^ client_signature[i]);
        out = buffer_append_cstr(out, ",p=");
        // A proof of 32 bytes makes 44 characters and one of 20 makes 28, the same lengths the
        // size check near the top reckons with.
        gchar* proof_text = g_base64_encode(proof, size);
        out = buffer_append_cstr(out, proof_text);
        wipe_g_string(proof_text);
        // One byte left over: the whole message fitted (appends cut at the end).
        if (out.size > 0) result = buffer_written(start, out);
        explicit_bzero(proof, sizeof(proof));
    }
    // Covers both a failed computation and a message that didn't fit, so an empty result never
    // leaves *reason unset.
    if (!result.data) *reason = SCRAM_REASON_UNEXPECTED;
    // Reached on success and on failure alike. The salted password or the client key would be
    // enough to log in without knowing the password.
    explicit_bzero(salted_password, sizeof(salted_password));
    explicit_bzero(client_key, sizeof(client_key));
    explicit_bzero(stored_key, sizeof(stored_key));
    explicit_bzero(client_signature, sizeof(client_signature));
    explicit_bzero(server_key, sizeof(server_key));
    return result;
}

// Returns null when the server has proven itself, otherwise the reason. It compares with the
// signature that answer_scram_server_first left in the struct, so a client that hasn't been
// through that step has nothing valid to compare with.
const char* check_scram_server_final(ScramClient scram, String server_final)
{
    String rest = server_final;
    ScramAttribute first = take_scram_attribute(&rest);
    if (first.name == 'e') {
        console_log("Warning: The server ended the SCRAM exchange with the error '%.*s'.\n",
                    (int)first.value.size, first.value.data);
        // A wrong password or an unknown user is what a <failure> says too.
        if (first.value == "invalid-proof" || first.value == "unknown-user") return SASL_REASON_REFUSED;
        return SCRAM_REASON_SERVER_ERROR;
    }
    // This also catches an empty message and a malformed field, whose name is 0.
    if (first.name != 'v') return SCRAM_REASON_SERVER_NOT_PROVEN;
    u64 size = 0;
    u8* signature = alloc_base64_decoded(first.value, &size);
    if (!signature) return SCRAM_REASON_BAD_BASE64;
    // The size is compared before the bytes, which keeps the comparison inside both arrays. The
    // test for a hash size above 0 keeps a zeroed ScramClient from counting as proven.
    bool is_proven = size == scram.hash_size && scram.hash_size > 0 &&
                     is_equal_in_constant_time(signature, scram.server_signature, size);
    g_free(signature);
    return is_proven ? nullptr : SCRAM_REASON_SERVER_NOT_PROVEN;
}

// ---- PLAIN -----------------------------------------------------------------------------------------

static const char AUTH_OPENING[] = "<auth xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\" mechanism=\"PLAIN\">";
static const char AUTH_CLOSING[] = "</auth>";

// The first NUL follows an empty authorisation identity. The user name "ann" with the password
// "pw" makes 7 bytes: NUL, "ann", NUL, "pw".
String get_plain_auth(Buffer buffer, String username, String password)
{
    Buffer rest = buffer_append_char(buffer, 0);
    rest = buffer_append_string(rest, username);
    rest = buffer_append_char(rest, 0);
    rest = buffer_append_string(rest, password);
    return buffer_written(buffer, rest);
}

// Lays the plain credentials, their base64 and the finished request side by side in buffer, sends
// the last, clears all three and then reuses the buffer for the reply.
XMPPError xmpp_send_auth_request(gnutls_session_t session, Buffer buffer, String username, String password,
                                 const XMLNamespaceContext* context, XMPPWait* wait)
{
    u64 plain_size = username.size + password.size + 2;
    // Every started group of three bytes becomes four characters: 7 bytes give (7 + 2) / 3 * 4 =
    // 12.
    u64 base64_size = (plain_size + 2) / 3 * 4;
    u64 request_size = sizeof(AUTH_OPENING) - 1 + base64_size + sizeof(AUTH_CLOSING) - 1;
    // All three pieces are in the buffer at the same time, so it is their sum that has to fit.
    // Checking beforehand matters because an append that is cut short would send credentials other
    // than the user's.
    if (plain_size + base64_size + request_size > buffer.size) {
        console_put("Warning: The credentials are too long for the authentication request.\n");
        return XMPP_ERROR_UNEXPECTED_RESPONSE;
    }
    String plain = get_plain_auth(buffer, username, password);
    // Encoded behind the plain text, so that source and destination don't overlap.
    String base64 = get_base64_string(buffer_advance(buffer, plain.size), plain);
    Buffer start = buffer_advance(buffer, plain.size + base64.size);
    Buffer rest = buffer_append_cstr(start, AUTH_OPENING);
    rest = buffer_append_string(rest, base64);
    rest = buffer_append_cstr(rest, AUTH_CLOSING);

    // The console never sees the credentials, not even in base64.
    String request =
        STRING_LITERAL("<auth xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\" mechanism=\"PLAIN\">***</auth>");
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
    // Only an explicit <failure> is reported as refused credentials. A missing, unreadable or
    // different reply is an unexpected response, which says nothing about the password.
    if (is_xml_element(tree, XMPP_NS_SASL, "failure")) return XMPP_ERROR_AUTH_FAILURE;
    console_log(
        "Warning: Expected <success> or <failure> in reply to the authentication request, got <%.*s>.\n",
        (int)tree->name.size, tree->name.data);
    return XMPP_ERROR_UNEXPECTED_RESPONSE;
}

// ---- The SCRAM exchange over the stream ----------------------------------------------------------

// One SASL element of the server's: its kind and its data decoded from base64 (g_free).
enum SASLReplyKind : u32 {
    SASL_REPLY_NONE = 0,  // nothing came, or it didn't parse
    SASL_REPLY_CHALLENGE,
    SASL_REPLY_SUCCESS,
    SASL_REPLY_FAILURE,
    SASL_REPLY_OTHER,
};

struct SASLReply {
    SASLReplyKind kind;
    char* data;  // NUL after it; null when the element carried none
    // The number of decoded bytes, without the NUL after them.
    u64 size;
    // Tells data that couldn't be decoded from an element without data; in both cases data is
    // null.
    bool is_bad_base64;
};

// Wipes the data and resets the struct, so the variable can take the next reply, as run_scram
// does. The release is g_free because the bytes come from GLib's decoder.
static void dealloc_sasl_reply(SASLReply* reply)
{
    if (reply->data) {
        explicit_bzero(reply->data, reply->size);
        g_free(reply->data);
    }
    *reply = {};
}

// Receives and reads one reply. Its bytes go to the console as they came, unless is_masked: a
// <challenge> or <success> then shows "***" for its data, which would let a reader of the console
// test guesses of the password (the server signature).
static SASLReply receive_sasl_reply(gnutls_session_t session, Buffer buffer,
                                    const XMLNamespaceContext* context, XMPPWait* wait, bool is_masked)
{
    // A zeroed result has the kind SASL_REPLY_NONE, which is what remains when nothing arrives or
    // the parse fails.
    SASLReply result = {};
    Buffer reply = xmpp_recv_tls_secret_reply(session, buffer, wait);
    if (reply.size == 0) {
        console_put("Warning: The server didn't answer the authentication step.\n");
        return result;
    }
    // The reply stays at the front of the buffer while the tree is built in the space behind it.
    Buffer memory = buffer_advance(buffer, reply.size);
    // Moves the parser's memory up to a multiple of 16: an address ending in hexadecimal 5 skips
    // 11 bytes, while an aligned one gives 16, which the outer mask turns into 0.
    u64 skip = (16 - ((uintptr_t)memory.data & 15)) & 15;
    // With fewer bytes left than the skip, the memory becomes empty instead of starting past the
    // end of the buffer.
    memory = buffer_advance(memory, skip < memory.size ? skip : memory.size);
    XMLParseOptions options = {XML_MODE_STREAM, context ? context : get_client_stream_context()};
    XMLElement* tree = parse_xml(memory, String{reply.data, reply.size}, options).nodes;
    bool is_secret = tree && (is_xml_element(tree, XMPP_NS_SASL, "challenge") ||
                              is_xml_element(tree, XMPP_NS_SASL, "success"));
    // An element without text has nothing to hide and is shown as it came, as are a <failure> and
    // a reply that didn't parse.
    if (is_masked && is_secret && get_xml_text(tree).size) {
        const char* name = is_xml_element(tree, XMPP_NS_SASL, "success") ? "success" : "challenge";
        char shown[96];
        String response =
            make_format_string(Buffer{shown, sizeof(shown)},
                               "<%s xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>***</%s>", name, name);
        console_dump(response);
    } else {
        String response = String{reply.data, reply.size};
        console_dump(response);
    }
    if (!tree) {
        console_put("Warning: The authentication reply didn't parse.\n");
    } else if (is_xml_element(tree, XMPP_NS_SASL, "failure")) {
        result.kind = SASL_REPLY_FAILURE;
    } else if (is_secret) {
        result.kind =
            is_xml_element(tree, XMPP_NS_SASL, "success") ? SASL_REPLY_SUCCESS : SASL_REPLY_CHALLENGE;
        String text = get_xml_text(tree);
        // "=" stands for data of size 0 (RFC 6120 §6.4.2), as does no text at all.
        if (text.size && text != "=") {
            // The decoded bytes are in memory of their own, so they outlast the wipe below and the
            // next use of the buffer.
            result.data = (char*)alloc_base64_decoded(text, &result.size);
            result.is_bad_base64 = !result.data;
        }
    } else {
        result.kind = SASL_REPLY_OTHER;
        console_log("Warning: Expected a SASL <challenge>, <success> or <failure>, got <%.*s>.\n",
                    (int)tree->name.size, tree->name.data);
    }
    // Comes after the last logging, which still shows views of these bytes. What the caller needs
    // is already in result.
    explicit_bzero(buffer.data, reply.size);
    return result;
}

// Sends a SASL element with data in base64 (none when data is empty); the console shows it, or
// "***" in place of the data when is_masked.
static void send_sasl_element(gnutls_session_t session, Buffer buffer, String opening, String closing,
                              String data, bool is_masked)
{
    // Without data nothing stands between the opening and the closing, which is how run_scram
    // sends its empty <response>.
    gchar* base64 = data.size ? g_base64_encode((const guchar*)data.data, data.size) : nullptr;
    Buffer rest = buffer_append_string(buffer, opening);
    if (base64) rest = buffer_append_cstr(rest, base64);
    rest = buffer_append_string(rest, closing);
    String request = buffer_written(buffer, rest);
    if (is_masked) {
        char shown[160];
        Buffer shown_rest = buffer_append_string(Buffer{shown, sizeof(shown)}, opening);
        shown_rest = buffer_append_cstr(shown_rest, "***");
        shown_rest = buffer_append_string(shown_rest, closing);
        String masked = buffer_written(Buffer{shown, sizeof(shown)}, shown_rest);
        _console_put(STRING_LITERAL("request"), masked);
    } else {
        console_dump(request);
    }
    send_all_tls_data(session, request);
    // The request starts at the front of the buffer, so its size covers all that was written. The
    // separate base64 text holds the same data and is wiped as well.
    explicit_bzero(buffer.data, request.size);
    if (base64) wipe_g_string(base64);
}

static const String SASL_RESPONSE_OPENING =
    STRING_LITERAL("<response xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\">");
static const String SASL_RESPONSE_CLOSING = STRING_LITERAL("</response>");

static SASLOutcome refuse(XMPPError error, const char* reason)
{
    // Compares addresses. A plain refusal adds no line of its own; any other reason is logged
    // here, so callers needn't do it.
    if (reason != SASL_REASON_REFUSED) console_log("Warning: %s.\n", reason);
    return SASLOutcome{error, reason};
}

// The outcome of a reply that is no step forward.
static SASLOutcome refuse_reply(SASLReply reply)
{
    if (reply.kind == SASL_REPLY_FAILURE) return refuse(XMPP_ERROR_AUTH_FAILURE, SASL_REASON_REFUSED);
    // No warning here, since receive_sasl_reply has already logged why there is no usable reply.
    if (reply.kind == SASL_REPLY_NONE)
        return SASLOutcome{XMPP_ERROR_UNEXPECTED_RESPONSE, SASL_REASON_REFUSED};
    if (reply.is_bad_base64) return refuse(XMPP_ERROR_UNEXPECTED_RESPONSE, SCRAM_REASON_BAD_BASE64);
    // What remains is an element that isn't part of SASL or a well-formed step at the wrong
    // moment, such as a further <challenge> after the empty response.
    return refuse(XMPP_ERROR_UNEXPECTED_RESPONSE, SCRAM_REASON_UNEXPECTED);
}

// Tells the server that the client gives up, without waiting for an answer. run_scram sends it
// only after a <challenge>, when the server is waiting for the client's next step.
static void send_sasl_abort(gnutls_session_t session)
{
    String request = STRING_LITERAL("<abort xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"/>");
    console_dump(request);
    send_all_tls_data(session, request);
}

// Sends <auth>, answers the server's <challenge> with the proof and accepts the log-in only once
// check_scram_server_final has confirmed the server's signature, whether that came with <success>
// or in a second <challenge>. The password must already be prepared. The scram client stays the
// caller's, to be released on every outcome.
static SASLOutcome run_scram(gnutls_session_t session, Buffer buffer, ScramClient* scram, String password,
                             const XMLNamespaceContext* context, XMPPWait* wait)
{
    // The messages are small; the buffer's first part holds the one being written, the rest what is
    // sent and received.
    const u64 message_space = 4096;
    // The buffer needs at least 16384 bytes, and the first message may take up to 2048 of its
    // 4096. Escaping counts: a user name of 700 commas grows to 2100 bytes and is refused here.
    if (buffer.size < 4 * message_space || scram->client_first_bare.size > message_space / 2) {
        console_put("Warning: The credentials are too long for the authentication request.\n");
        return SASLOutcome{XMPP_ERROR_UNEXPECTED_RESPONSE, SASL_REASON_REFUSED};
    }
    // The two areas don't overlap, so what is sent or received in wire can't disturb the message
    // being composed.
    Buffer message_buffer = {buffer.data, message_space};
    Buffer wire = buffer_advance(buffer, message_space);

    char opening_memory[96];
    String opening = make_format_string(Buffer{opening_memory, sizeof(opening_memory)},
                                        "<auth xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\" mechanism=\"%s\">",
                                        get_sasl_mechanism_name(scram->mechanism));
    // The client-first-message holds the user name and the nonce: nothing secret.
    String client_first = write_scram_client_first(message_buffer, *scram);
    send_sasl_element(session, wire, opening, STRING_LITERAL("</auth>"), client_first, false);

    SASLReply reply = receive_sasl_reply(session, wire, context, wait, false);
    if (reply.kind == SASL_REPLY_SUCCESS) {
        // Success before the client proved anything: the server proved nothing either.
        dealloc_sasl_reply(&reply);
        return refuse(XMPP_ERROR_UNEXPECTED_RESPONSE, SCRAM_REASON_SERVER_NOT_PROVEN);
    }
    // A <challenge> without data can't hold the nonce, salt and iteration count, so it is reported
    // as missing fields; the other cases go through refuse_reply.
    if (reply.kind != SASL_REPLY_CHALLENGE || !reply.data) {
        SASLOutcome outcome = reply.kind == SASL_REPLY_CHALLENGE && !reply.is_bad_base64
                                  ? refuse(XMPP_ERROR_UNEXPECTED_RESPONSE, SCRAM_REASON_MISSING_FIELDS)
                                  : refuse_reply(reply);
        // After a <failure> the server has already ended the exchange, so there is nothing left to
        // abort.
        if (reply.kind == SASL_REPLY_CHALLENGE) send_sasl_abort(session);
        dealloc_sasl_reply(&reply);
        return outcome;
    }
    const char* reason = nullptr;
    String client_final =
        answer_scram_server_first(message_buffer, scram, password, String{reply.data, reply.size}, &reason);
    // The answer was written to message_buffer and doesn't point into the reply, which can
    // therefore go before the answer is sent.
    dealloc_sasl_reply(&reply);
    if (!client_final.data) {
        send_sasl_abort(session);
        return refuse(XMPP_ERROR_UNEXPECTED_RESPONSE, reason);
    }
    // The proof would let a reader of the console test guesses of the password.
    send_sasl_element(session, wire, SASL_RESPONSE_OPENING, SASL_RESPONSE_CLOSING, client_final, true);
    // The proof is no longer needed once it has been sent. client_final is a view of this memory
    // and mustn't be used from here on.
    explicit_bzero(message_buffer.data, message_buffer.size);

    reply = receive_sasl_reply(session, wire, context, wait, true);
    if (reply.kind != SASL_REPLY_SUCCESS && reply.kind != SASL_REPLY_CHALLENGE) {
        SASLOutcome outcome = refuse_reply(reply);
        dealloc_sasl_reply(&reply);
        return outcome;
    }
    // The server-final-message comes with the <success> (RFC 6120 §6.3.10) or, from older servers,
    // in a last <challenge> that an empty <response/> answers.
    bool is_challenge = reply.kind == SASL_REPLY_CHALLENGE;
    // Undecodable data also leaves data null, so it has to be tested first, or it would be
    // reported as a missing proof.
    reason = reply.is_bad_base64 ? SCRAM_REASON_BAD_BASE64
             : reply.data        ? check_scram_server_final(*scram, String{reply.data, reply.size})
                                 : SCRAM_REASON_SERVER_NOT_PROVEN;
    dealloc_sasl_reply(&reply);
    // This holds for a <success> too: the server's word alone doesn't count, and without a valid
    // signature the log-in is refused.
    if (reason) {
        if (is_challenge) send_sasl_abort(session);
        return refuse(
            reason == SASL_REASON_REFUSED ? XMPP_ERROR_AUTH_FAILURE : XMPP_ERROR_UNEXPECTED_RESPONSE, reason);
    }
    if (!is_challenge) return SASLOutcome{XMPP_ERROR_NONE, nullptr};

    send_sasl_element(session, wire, SASL_RESPONSE_OPENING, SASL_RESPONSE_CLOSING, String{}, false);
    // The signature has been verified by now, so a bare <success> is enough here and its data
    // isn't looked at.
    reply = receive_sasl_reply(session, wire, context, wait, true);
    SASLOutcome outcome =
        reply.kind == SASL_REPLY_SUCCESS ? SASLOutcome{XMPP_ERROR_NONE, nullptr} : refuse_reply(reply);
    dealloc_sasl_reply(&reply);
    return outcome;
}

// Chooses the mechanism and runs it. On success the outcome carries no reason. An empty
// client_nonce asks for a fresh random one; any other is used as it is given, and the server's
// nonce then has to start with it.
SASLOutcome xmpp_authenticate(gnutls_session_t session, Buffer buffer, String username, String password,
                              u32 offered, const XMLNamespaceContext* context, XMPPWait* wait,
                              String client_nonce)
{
    SASLMechanism mechanism = choose_sasl_mechanism(offered);
    if (mechanism == SASL_MECHANISM_NONE)
        return refuse(XMPP_ERROR_UNEXPECTED_RESPONSE, SASL_REASON_NO_MECHANISM);
    console_log("Info: SASL mechanism: %s\n", get_sasl_mechanism_name(mechanism));
    if (mechanism == SASL_MECHANISM_PLAIN) {
        // Only over TLS, which is all this runs over, and only when no SCRAM is offered.
        XMPPError error = xmpp_send_auth_request(session, buffer, username, password, context, wait);
        return SASLOutcome{error, error == XMPP_ERROR_NONE ? nullptr : SASL_REASON_REFUSED};
    }

    // Both are prepared before either is checked, and both are released at the end, so every way
    // through the SCRAM part wipes the password copy.
    String prepared_username = alloc_sasl_prepared(username);
    String prepared_password = alloc_sasl_prepared(password);
    SASLOutcome outcome = {};
    if (!prepared_username.data || !prepared_password.data) {
        outcome = refuse(XMPP_ERROR_UNEXPECTED_RESPONSE, SASL_REASON_BAD_PASSWORD_TEXT);
    } else {
        // Room for the 32 characters and the spare byte that make_scram_nonce requires.
        // alloc_scram_client makes its own copy, so this memory may end with the block.
        char nonce_memory[64];
        String nonce =
            client_nonce.size ? client_nonce : make_scram_nonce(Buffer{nonce_memory, sizeof(nonce_memory)});
        // Without random bytes the log-in is refused, instead of running an exchange whose client
        // part is empty.
        if (!nonce.size) {
            outcome = refuse(XMPP_ERROR_UNEXPECTED_RESPONSE, SASL_REASON_REFUSED);
        } else {
            ScramClient scram = alloc_scram_client(mechanism, prepared_username, nonce);
            // Passed by pointer because the expected server signature is stored in it midway and
            // read again for the final check.
            outcome = run_scram(session, buffer, &scram, prepared_password, context, wait);
            dealloc_scram_client(&scram);
        }
    }
    dealloc_sasl_prepared(prepared_username);
    dealloc_sasl_prepared(prepared_password);
    return outcome;
}
