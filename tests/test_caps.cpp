// The entity capabilities' verification string (XEP-0115 §5), against the XEP's own example, and the
// client's own identity and features.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "xmpp/caps.h"

static std::string ver_of(const DiscoIdentity* identities, u32 identity_count, const char* const* features,
                          u32 feature_count, u64 buffer_size = 1024)
{
    std::string space(buffer_size, '\0');
    String ver = get_caps_ver(Buffer{&space[0], buffer_size}, identities, identity_count, features, feature_count);
    return std::string(ver.data ? ver.data : "", ver.size);
}

TEST(Caps, TheSimpleExampleOfTheXepGivesItsVerInAnyOrder)
{
    // XEP-0115 §5.2: S = "client/pc//Exodus 0.9.1<http://jabber.org/protocol/caps<...muc<".
    DiscoIdentity exodus = {"client", "pc", "", "Exodus 0.9.1"};
    const char* features[] = {"http://jabber.org/protocol/disco#info", "http://jabber.org/protocol/disco#items",
                              "http://jabber.org/protocol/muc", "http://jabber.org/protocol/caps"};
    EXPECT_EQ(ver_of(&exodus, 1, features, 4), "QgayPKawpkPSDYmwT/WM94uAlu0=");
    const char* reversed[] = {features[3], features[2], features[1], features[0]};
    EXPECT_EQ(ver_of(&exodus, 1, reversed, 4), "QgayPKawpkPSDYmwT/WM94uAlu0=");
}

TEST(Caps, IdentitiesSortByCategoryTypeAndLanguage)
{
    // XEP-0115 §5.3's identities (its extended form aside): S starts
    // "client/pc/el/Ψ 0.11<client/pc/en/Psi 0.11<", whatever order they come in.
    DiscoIdentity psi[] = {{"client", "pc", "en", "Psi 0.11"}, {"client", "pc", "el", "Ψ 0.11"}};
    DiscoIdentity swapped[] = {psi[1], psi[0]};
    const char* features[] = {"http://jabber.org/protocol/caps", "http://jabber.org/protocol/disco#info",
                              "http://jabber.org/protocol/disco#items", "http://jabber.org/protocol/muc"};
    // The SHA-1 of that S (its identities, then the four features), base64.
    std::string ver = ver_of(psi, 2, features, 4);
    EXPECT_EQ(ver, "2ZC2Fe8xb+Ln321QG0/AaqNEfBU=");
    EXPECT_EQ(ver_of(swapped, 2, features, 4), ver);
    DiscoIdentity one = psi[0];
    EXPECT_NE(ver_of(&one, 1, features, 4), ver);
}

TEST(Caps, ABufferTooSmallGivesNoVer)
{
    DiscoIdentity exodus = {"client", "pc", "", "Exodus 0.9.1"};
    const char* features[] = {"http://jabber.org/protocol/caps"};
    // S is 56 bytes; the digest's text needs 28 more after it.
    EXPECT_EQ(ver_of(&exodus, 1, features, 1, 56 + 28), "");
    EXPECT_EQ(ver_of(&exodus, 1, features, 1, 56 + 29).size(), 28u);
}

TEST(Caps, TheClientsOwnFeaturesAreSortedAndNamedOnce)
{
    DiscoIdentity identity = get_tessel_identity();
    EXPECT_STREQ(identity.category, "client");
    EXPECT_STREQ(identity.type, "pc");
    EXPECT_STREQ(identity.name, "Tessel");
    std::vector<std::string> features;
    for (u32 i = 0; i < get_tessel_feature_count(); i++) features.push_back(get_tessel_feature(i));
    EXPECT_EQ(features, (std::vector<std::string>{"http://jabber.org/protocol/caps",
                                                  "http://jabber.org/protocol/disco#info", "jabber:iq:version",
                                                  "urn:ietf:params:xml:ns:vcard-4.0", "urn:x-tessel:negotiation:1",
                                                  "urn:xmpp:ping", "urn:xmpp:time"}));
    EXPECT_EQ(get_tessel_feature(get_tessel_feature_count()), nullptr);

    // The same as computed from the lists, once and for all.
    const char* list[16];
    for (u32 i = 0; i < get_tessel_feature_count(); i++) list[i] = get_tessel_feature(i);
    String own = get_tessel_caps_ver();
    EXPECT_EQ(std::string(own.data, own.size), ver_of(&identity, 1, list, get_tessel_feature_count()));
    EXPECT_EQ(own.data, get_tessel_caps_ver().data);
}
