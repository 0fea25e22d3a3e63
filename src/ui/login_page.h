// The login page: account and password, validated while typing; its owner logs in and reports the outcome.
#pragma once

#include <gtk/gtk.h>

// Signals:
//   "log-in" (gchararray bare_jid, gchararray password): Login was clicked with an account that is a
//       bare JID and a non-empty password. The page has only cleared its status; the handler starts
//       the log-in and shows it with login_page_set_busy, or says why not with login_page_set_status.
//   "register" (no parameters): Register was clicked.
struct LoginPage;
GType login_page_get_type();
void login_page_set_bare_jid(LoginPage* page, const char* text);
void login_page_set_password(LoginPage* page, const char* text);
GtkWidget* login_page_get_login_button(LoginPage* page);
void login_page_set_status(LoginPage* page, const char* text);
void login_page_focus_password(LoginPage* page);
// Holds the page in the logging-in state (controls insensitive, spinner running), or returns it to idle.
void login_page_set_busy(LoginPage* page, bool busy);
// The log-in succeeded: back to idle with the password entry and the status emptied.
void login_page_show_success(LoginPage* page);
// The log-in failed: back to idle showing why, the focus on Login so that Enter tries again.
void login_page_show_failure(LoginPage* page, const char* text);
