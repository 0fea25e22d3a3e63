// What the client says about itself: its disco identity and features (XEP-0030), its software version
// (XEP-0092) and its entity capabilities (XEP-0115).
#pragma once

#include "base/buffers.h"

// One disco identity; lang and name may be empty.
struct DiscoIdentity {
    const char* category;
    const char* type;
    const char* lang;
    const char* name;
};

// The software name and version that jabber:iq:version answers with.
extern const char TESSEL_SOFTWARE_NAME[];     // "Tessel"
extern const char TESSEL_SOFTWARE_VERSION[];  // the project's version
// The caps node: the URI that names the software.
extern const char TESSEL_CAPS_NODE[];

// The client's own identity (client/pc) and its features, sorted in byte order.
DiscoIdentity get_tessel_identity();
u32 get_tessel_feature_count();
const char* get_tessel_feature(u32 index);

// The verification string of XEP-0115 §5.1 (SHA-1, base64) for the given identities and features, in
// any order, written into the buffer; size 0 when the buffer is too small.
String get_caps_ver(Buffer buffer, const DiscoIdentity* identities, u32 identity_count,
                    const char* const* features, u32 feature_count);
// The client's own verification string, computed once (any thread).
String get_tessel_caps_ver();
