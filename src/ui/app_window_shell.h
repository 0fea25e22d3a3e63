// The window's shell: the header bar (title, account and presence, primary menu, buttons), the
// window's actions and their keys and the shortcuts window.
#pragma once

#include <gtk/gtk.h>

#include "ui/app_window.h"

// The window's actions, the shortcuts window and the header that follows the account: attached to a
// new window (app_window_parts).
void init_app_window_shell(AppWindow* window);
// The title ("Tessel — alice@example.org", with " (N)" while N places are unread), the header bar's
// subtitle (the account and its presence; nothing before log-in), and which of the account's
// actions and buttons are there: call it whenever the account, the session or the count changes.
void update_app_window_header(AppWindow* window);
// The unread count the title shows (0: none); the chat views compute it.
void set_app_window_unread_count(AppWindow* window, u32 count);
// The keys of the window's and the application's actions (the App sets them at start-up).
void set_app_accels(GtkApplication* app);
