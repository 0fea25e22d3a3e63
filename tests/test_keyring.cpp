// The keyring against a private Secret Service (tests/with_keyring.sh), and without any (no bus).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <glib.h>

#include "app/keyring.h"

static bool has_private_keyring()
{
    return getenv("TESSEL_TEST_KEYRING") != nullptr;
}

// The password the keyring holds for the account; "(none)" when none, "(error: ...)" on failure.
static std::string lookup(const char* bare_jid)
{
    char* error = nullptr;
    char* password = keyring_lookup_password(to_string(bare_jid), &error);
    std::string result = password ? password : error ? std::string("(error: ") + error + ")" : "(none)";
    keyring_free_password(password);
    g_free(error);
    return result;
}

static bool store(const char* bare_jid, const char* password)
{
    char* error = nullptr;
    bool stored = keyring_store_password(to_string(bare_jid), to_string(password), &error);
    EXPECT_EQ(error, nullptr) << error;
    g_free(error);
    return stored;
}

static bool clear(const char* bare_jid)
{
    char* error = nullptr;
    bool cleared = keyring_clear_password(to_string(bare_jid), &error);
    EXPECT_EQ(error, nullptr) << error;
    g_free(error);
    return cleared;
}

TEST(KeyringTest, StoresLooksUpReplacesAndClearsOnePasswordPerAccount)
{
    if (!has_private_keyring()) GTEST_SKIP() << "needs tests/with_keyring.sh";
    EXPECT_EQ(lookup("alice@localhost"), "(none)");
    ASSERT_TRUE(store("alice@localhost", "first secret"));
    ASSERT_TRUE(store("bob@localhost", "bob's"));
    EXPECT_EQ(lookup("alice@localhost"), "first secret");
    // Another store replaces the item rather than adding a second one.
    ASSERT_TRUE(store("alice@localhost", "pässwörd \"quoted\" = with spaces"));
    EXPECT_EQ(lookup("alice@localhost"), "pässwörd \"quoted\" = with spaces");
    // Accounts that differ only in a part of the JID are items of their own.
    EXPECT_EQ(lookup("alice@localhos"), "(none)");
    EXPECT_EQ(lookup("alice@localhost/tessel"), "(none)");
    EXPECT_EQ(lookup("bob@localhost"), "bob's");

    ASSERT_TRUE(clear("alice@localhost"));
    EXPECT_EQ(lookup("alice@localhost"), "(none)");
    EXPECT_EQ(lookup("bob@localhost"), "bob's");
    // Clearing what is not there is no failure.
    EXPECT_TRUE(clear("alice@localhost"));
    EXPECT_TRUE(clear("nobody@localhost"));
    ASSERT_TRUE(clear("bob@localhost"));
}

static std::string last_account()
{
    char* error = nullptr;
    char* bare_jid = keyring_find_last_account(&error);
    std::string result = bare_jid ? bare_jid : error ? std::string("(error: ") + error + ")" : "(none)";
    g_free(bare_jid);
    g_free(error);
    return result;
}

TEST(KeyringTest, TheLastAccountIsTheOneStoredLast)
{
    if (!has_private_keyring()) GTEST_SKIP() << "needs tests/with_keyring.sh";
    EXPECT_EQ(last_account(), "(none)");
    ASSERT_TRUE(store("alice@localhost", "a"));
    EXPECT_EQ(last_account(), "alice@localhost");
    // The Secret Service stamps items in whole seconds.
    g_usleep(1100 * 1000);
    ASSERT_TRUE(store("bob@localhost", "b"));
    EXPECT_EQ(last_account(), "bob@localhost");
    g_usleep(1100 * 1000);
    ASSERT_TRUE(store("alice@localhost", "a2"));
    EXPECT_EQ(last_account(), "alice@localhost");
    ASSERT_TRUE(clear("alice@localhost"));
    EXPECT_EQ(last_account(), "bob@localhost");
    ASSERT_TRUE(clear("bob@localhost"));
    EXPECT_EQ(last_account(), "(none)");
}

// Every file of the private keyring's folder, as one text.
static std::string read_keyring_files()
{
    std::string all;
    char* dir_path = g_build_filename(g_get_user_data_dir(), "keyrings", nullptr);
    GDir* dir = g_dir_open(dir_path, 0, nullptr);
    for (const char* name = dir ? g_dir_read_name(dir) : nullptr; name; name = g_dir_read_name(dir)) {
        char* path = g_build_filename(dir_path, name, nullptr);
        char* text = nullptr;
        gsize size = 0;
        if (g_file_get_contents(path, &text, &size, nullptr)) all.append(text, size);
        g_free(text);
        g_free(path);
    }
    if (dir) g_dir_close(dir);
    g_free(dir_path);
    return all;
}

TEST(KeyringTest, ALongPasswordRoundTripsAndIsNotWrittenInPlainText)
{
    if (!has_private_keyring()) GTEST_SKIP() << "needs tests/with_keyring.sh";
    std::string long_password = "carol-" + std::string(4096, 'x') + "-end";
    ASSERT_TRUE(store("carol@localhost", long_password.c_str()));
    EXPECT_EQ(lookup("carol@localhost"), long_password);
    // The daemon wrote its keyring file; the password is not in it as such.
    std::string files = read_keyring_files();
    EXPECT_FALSE(files.empty());
    EXPECT_EQ(files.find("carol-xxxx"), std::string::npos);
    ASSERT_TRUE(clear("carol@localhost"));
}

TEST(KeyringTest, WithoutASecretServiceEveryCallFailsWithAReason)
{
    const char* bus = getenv("DBUS_SESSION_BUS_ADDRESS");
    if (has_private_keyring() || !bus || strcmp(bus, "disabled:") != 0)
        GTEST_SKIP() << "needs DBUS_SESSION_BUS_ADDRESS=disabled: (no bus)";
    char* error = nullptr;
    EXPECT_FALSE(keyring_store_password(STRING_LITERAL("alice@localhost"), STRING_LITERAL("pw"), &error));
    ASSERT_NE(error, nullptr);
    EXPECT_NE(error[0], 0);
    g_clear_pointer(&error, g_free);

    EXPECT_EQ(keyring_lookup_password(STRING_LITERAL("alice@localhost"), &error), nullptr);
    ASSERT_NE(error, nullptr);
    g_clear_pointer(&error, g_free);

    EXPECT_FALSE(keyring_clear_password(STRING_LITERAL("alice@localhost"), &error));
    ASSERT_NE(error, nullptr);
    g_clear_pointer(&error, g_free);

    EXPECT_EQ(keyring_find_last_account(&error), nullptr);
    ASSERT_NE(error, nullptr);
    g_clear_pointer(&error, g_free);
    // A caller that does not want the reason may pass none.
    EXPECT_FALSE(keyring_store_password(STRING_LITERAL("alice@localhost"), STRING_LITERAL("pw"), nullptr));
}
