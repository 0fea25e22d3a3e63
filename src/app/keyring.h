// The account passwords kept in the desktop's keyring (the Secret Service, through libsecret).
#pragma once

#include "base/buffers.h"

// One item per account under the schema "org.mornix.tessel", whose attribute "bare_jid" is the
// account. Each call blocks until the Secret Service answers. On failure (no Secret Service on the
// bus, a locked keyring the user would not open) the call returns false or null and sets *error to a
// text for the console (g_free it); error may be null.
bool keyring_store_password(String bare_jid, String password, char** error);
// The stored password (free it with keyring_free_password), or null: none stored (error untouched)
// or the keyring could not be asked (error set).
char* keyring_lookup_password(String bare_jid, char** error);
// Removes the stored password; true also when there was none.
bool keyring_clear_password(String bare_jid, char** error);
// The account whose password was stored last (g_free it), or null: none stored (error untouched) or
// the keyring could not be asked (error set). Lets a start without .tesselrc fill in the login page.
char* keyring_find_last_account(char** error);
// Wipes and frees a password from keyring_lookup_password (null is fine).
void keyring_free_password(char* password);
