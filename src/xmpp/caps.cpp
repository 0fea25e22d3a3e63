// What the client says about itself: its disco identity and features, its version and its caps.
#include "xmpp/caps.h"

#include <gnutls/crypto.h>
#include <stdlib.h>
#include <string.h>

#ifndef TESSEL_VERSION
// Holds the client's fixed identity and feature list and derives the caps verification string from
// such lists. The general routine sorts copies of its input, joins them into one string in the
// caller's buffer, hashes it and leaves the base64 at the buffer's start. The client's own string
// comes from the same routine, run once over the fixed lists and then kept in static storage.
#define TESSEL_VERSION "0.0.0"
#endif

const char TESSEL_SOFTWARE_NAME[] = "Tessel";
const char TESSEL_SOFTWARE_VERSION[] = TESSEL_VERSION;
const char TESSEL_CAPS_NODE[] = "https://github.com/mornix/tessel";

DiscoIdentity get_tessel_identity()
{
    return DiscoIdentity{"client", "pc", "", TESSEL_SOFTWARE_NAME};
}

// Sorted in byte order, as the verification string and the disco#info answer list them.
static const char* const FEATURES[] = {
    "http://jabber.org/protocol/caps",
    "http://jabber.org/protocol/disco#info",
    "jabber:iq:version",
    "urn:ietf:params:xml:ns:vcard-4.0",
    "urn:x-tessel:negotiation:1",
    "urn:xmpp:ping",
    "urn:xmpp:time",
};

u32 get_tessel_feature_count()
{
    return sizeof(FEATURES) / sizeof(FEATURES[0]);
}

const char* get_tessel_feature(u32 index)
{
    // An index past the end gives null, so a caller can also walk the list until null.
    return index < get_tessel_feature_count() ? FEATURES[index] : nullptr;
}

static int compare_identities(const void* a, const void* b)
{
    const DiscoIdentity* x = (const DiscoIdentity*)a;
    const DiscoIdentity* y = (const DiscoIdentity*)b;
    int order = strcmp(x->category, y->category);
    if (order == 0) order = strcmp(x->type, y->type);
    // A null lang sorts as an empty one, matching how it is written into S.
    if (order == 0) order = strcmp(x->lang ? x->lang : "", y->lang ? y->lang : "");
    return order;
}

static int compare_features(const void* a, const void* b)
{
    // qsort passes pointers to the elements, which are themselves char pointers, hence the extra
    // dereference.
    return strcmp(*(const char* const*)a, *(const char* const*)b);
}

String get_caps_ver(Buffer buffer, const DiscoIdentity* identities, u32 identity_count,
                    const char* const* features, u32 feature_count)
{
    // The caller's arrays are const, so copies are sorted. A count of 0 still allocates one
    // element, since calloc of zero bytes may return null.
    DiscoIdentity* sorted_identities = (DiscoIdentity*)calloc(identity_count ? identity_count : 1, sizeof(DiscoIdentity));
    const char** sorted_features = (const char**)calloc(feature_count ? feature_count : 1, sizeof(char*));
    memcpy(sorted_identities, identities, identity_count * sizeof(DiscoIdentity));
    memcpy(sorted_features, features, feature_count * sizeof(char*));
    qsort(sorted_identities, identity_count, sizeof(DiscoIdentity), compare_identities);
    qsort(sorted_features, feature_count, sizeof(char*), compare_features);

    // S of §5.1: "category/type/lang/name<" per identity, then "feature<" per feature.
    Buffer rest = buffer;
    for (u32 i = 0; i < identity_count; i++) {
        DiscoIdentity identity = sorted_identities[i];
        rest = buffer_append_cstr(rest, identity.category);
        rest = buffer_append_char(rest, '/');
        rest = buffer_append_cstr(rest, identity.type);
        rest = buffer_append_char(rest, '/');
        // An empty lang keeps its slash: the client's own identity becomes "client/pc//Tessel<",
        // 18 bytes.
        rest = buffer_append_cstr(rest, identity.lang ? identity.lang : "");
        rest = buffer_append_char(rest, '/');
        rest = buffer_append_cstr(rest, identity.name ? identity.name : "");
        rest = buffer_append_char(rest, '<');
    }
    for (u32 i = 0; i < feature_count; i++) {
        rest = buffer_append_cstr(rest, sorted_features[i]);
        rest = buffer_append_char(rest, '<');
    }
    free(sorted_identities);
    free(sorted_features);
    // The base64 of a SHA-1 digest is 28 bytes; S must fit with that after it.
    if (rest.size <= 28) return {};
    String text = buffer_written(buffer, rest);
    u8 digest[20];
    if (gnutls_hash_fast(GNUTLS_DIG_SHA1, text.data, text.size, digest) != 0) return {};
    String ver = get_base64_string(rest, String{(char*)digest, sizeof(digest)});
    // The digest's base64 goes to the buffer's start, over S.
    memmove(buffer.data, ver.data, ver.size);
    return String{buffer.data, ver.size};
}

String get_tessel_caps_ver()
{
    struct Ver {
        char text[32];
        u64 size;
    };
    // A function-local static is made once, whichever thread asks first.
    static const Ver ver = [] {
        Ver made = {};
        char space[1024];
        DiscoIdentity identity = get_tessel_identity();
        // S takes 194 bytes here, 18 for the identity and 176 for the features, so it and the 28
        // after it fit in 1024.
        String text = get_caps_ver(Buffer{space, sizeof(space)}, &identity, 1, FEATURES, get_tessel_feature_count());
        memcpy(made.text, text.data, text.size);
        made.size = text.size;
        return made;
    }();
    // The String points into the static, so it stays valid after the call but must not be written
    // through.
    return String{(char*)ver.text, ver.size};
}
