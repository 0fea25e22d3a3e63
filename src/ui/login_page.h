// The login page: account and password, validation while typing, the log-in and its outcome.
#pragma once

#include <gtk/gtk.h>

struct LoginPage;
GType login_page_get_type();
void login_page_set_bare_jid(LoginPage* page, const char* text);
void login_page_set_password(LoginPage* page, const char* text);
GtkWidget* login_page_get_login_button(LoginPage* page);
// Idle handlers posted by the session thread: the window, and an XMPPThreadMessage.
int login_page_handle_login_success(void* window);
int login_page_handle_login_failure(void* message);
void login_page_set_status(LoginPage* page, const char* text);
void login_page_focus_password(LoginPage* page);
// Holds the page in the logging-in state (controls insensitive, spinner running), or returns it to idle.
void login_page_set_busy(LoginPage* page, bool busy);
