// The account passwords kept in the desktop's keyring, through libsecret's simple password calls.
#include "app/keyring.h"

#include <libsecret/secret.h>

// Stores, reads, clears and searches passwords as Secret Service items, each through one blocking
// libsecret call. The functions share one schema, and the bare_jid attribute alone tells items
// apart, so storing again for the same account replaces its password. After a failed call the
// GError goes to take_keyring_error, which hands its text to the caller and frees it. A password
// that was looked up stays in libsecret's memory until keyring_free_password gives it back.
static const SecretSchema* get_keyring_schema()
{
    static const SecretSchema schema = {
        "org.mornix.tessel",
        SECRET_SCHEMA_NONE,
        {
            {"bare_jid", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
    };
    return &schema;
}

// Takes the GError's message into *error and frees the GError.
static void take_keyring_error(GError* gerror, char** error)
{
    // The message dies with the GError, so the caller gets its own copy; a caller that passed null
    // still has the GError freed below.
    if (error) *error = g_strdup(gerror->message);
    g_error_free(gerror);
}

bool keyring_store_password(String bare_jid, String password, char** error)
{
    char* jid = alloc_cstr(bare_jid);
    char* secret = alloc_cstr(password);
    char* label = g_strdup_printf("Tessel password for %s", jid);
    GError* gerror = nullptr;
    bool stored = secret_password_store_sync(get_keyring_schema(), SECRET_COLLECTION_DEFAULT, label, secret,
                                             nullptr, &gerror, "bare_jid", jid, nullptr);
    if (!stored) take_keyring_error(gerror, error);
    g_free(label);
    // Wipes the plain-text copy while it is still allocated. A memset just before a free may be
    // optimised away; explicit_bzero is not.
    explicit_bzero(secret, password.size);
    dealloc_cstr(secret);
    dealloc_cstr(jid);
    return stored;
}

char* keyring_lookup_password(String bare_jid, char** error)
{
    char* jid = alloc_cstr(bare_jid);
    GError* gerror = nullptr;
    // The non-pageable variant keeps the password out of swap. Null with gerror unset means no
    // item matched, and falls through to the last return.
    char* password = secret_password_lookup_nonpageable_sync(get_keyring_schema(), nullptr, &gerror, "bare_jid",
                                                             jid, nullptr);
    dealloc_cstr(jid);
    if (gerror) {
        take_keyring_error(gerror, error);
        secret_password_free(password);
        return nullptr;
    }
    return password;
}

bool keyring_clear_password(String bare_jid, char** error)
{
    char* jid = alloc_cstr(bare_jid);
    GError* gerror = nullptr;
    // False without an error means there was nothing to remove.
    secret_password_clear_sync(get_keyring_schema(), nullptr, &gerror, "bare_jid", jid, nullptr);
    dealloc_cstr(jid);
    if (gerror) {
        take_keyring_error(gerror, error);
        return false;
    }
    return true;
}

char* keyring_find_last_account(char** error)
{
    GError* gerror = nullptr;
    // No attributes: every item of the schema. The secrets stay in the service.
    GList* items = secret_password_search_sync(get_keyring_schema(), SECRET_SEARCH_ALL, nullptr, &gerror, nullptr);
    if (gerror) {
        take_keyring_error(gerror, error);
        return nullptr;
    }
    char* last = nullptr;
    guint64 last_modified = 0;
    for (GList* item = items; item; item = item->next) {
        SecretRetrievable* retrievable = SECRET_RETRIEVABLE(item->data);
        guint64 modified = secret_retrievable_get_modified(retrievable);
        GHashTable* attributes = secret_retrievable_get_attributes(retrievable);
        const char* bare_jid = (const char*)g_hash_table_lookup(attributes, "bare_jid");
        // Keeps the newest item seen so far; on a tie the later one in the list wins. With times
        // 100, 300, 300 the third account is returned. Items with a missing or empty bare_jid are
        // passed over.
        if (bare_jid && bare_jid[0] && (!last || modified >= last_modified)) {
            g_free(last);
            // The string belongs to the attributes table, so it is copied before the table is
            // released below.
            last = g_strdup(bare_jid);
            last_modified = modified;
        }
        g_hash_table_unref(attributes);
    }
    g_list_free_full(items, g_object_unref);
    return last;
}

void keyring_free_password(char* password)
{
    secret_password_free(password);
}
