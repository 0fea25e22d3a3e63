// The login page: account and password, validated while typing; its owner logs in and reports the outcome.
#pragma once

#include <gtk/gtk.h>

#include "base/buffers.h"

// Signals:
//   "log-in" (gchararray bare_jid, gchararray password): Login was clicked with an account that is a
//       bare JID and a non-empty password. The page has only cleared its status; the handler starts
//       the log-in and shows it with login_page_set_busy, or says why not with login_page_set_status.
//   "register" (no parameters): Register was clicked.
//   "cancel" (no parameters): Cancel was clicked while the page was busy; the handler stops the log-in
//       and returns the page to idle.
struct LoginPage;
GType login_page_get_type();
void login_page_set_bare_jid(LoginPage* page, const char* text);
void login_page_set_password(LoginPage* page, const char* text);
GtkWidget* login_page_get_login_button(LoginPage* page);
GtkWidget* login_page_get_cancel_button(LoginPage* page);
void login_page_set_status(LoginPage* page, const char* text);
void login_page_focus_password(LoginPage* page);
// Holds the page in the logging-in state (controls insensitive, spinner running), or returns it to idle.
void login_page_set_busy(LoginPage* page, bool busy);
// The log-in succeeded: back to idle with the password entry and the status emptied.
void login_page_show_success(LoginPage* page);
// The log-in failed: back to idle showing why, the focus on Login so that Enter tries again.
void login_page_show_failure(LoginPage* page, const char* text);

// "Remember password": whether the password goes to the desktop's keyring after a successful log-in.
bool login_page_get_remember_password(LoginPage* page);
void login_page_set_remember_password(LoginPage* page, bool remember);
// Fills in the password the keyring holds for the account, with "Remember password" checked; without
// one (or without a keyring: a console line says so) the page stays as it is and the user types it.
void login_page_fill_remembered_password(LoginPage* page, String bare_jid);
// Without an account from .tesselrc: fills in the account whose password the keyring stored last, and
// its password, as login_page_fill_remembered_password does.
void login_page_fill_remembered_account(LoginPage* page);
// After a successful log-in: stores the password in the keyring when "Remember password" is checked,
// and removes a remembered one when the box was unchecked. Without a keyring the status says so.
void login_page_keep_password(LoginPage* page, String bare_jid, String password);
