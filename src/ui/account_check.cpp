// What is wrong with an account as typed on the login and registration pages, in words.
#include "ui/account_check.h"

#include <string.h>

#include "base/buffers.h"
#include "ui/i18n.h"
#include "xmpp/xmpp.h"

const char* get_account_problem(const char* text)
{
    if (!text[0] || is_bare_jid(to_string(text))) return "";
    if (!strchr(text, '@')) return _("The account needs an '@'");
    return _("Incorrect account format");
}
