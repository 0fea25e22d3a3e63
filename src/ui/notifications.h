// Desktop notifications for steps received while the window is not focused, and the application
// action that opens the place a notification names.
#pragma once

#include <gtk/gtk.h>

#include "ui/unread.h"

// What a notification says and where its click leads, as plain texts (GNotification has no getters).
struct DesktopNotice {
    const char* id;      // one per place: a newer notification of the place replaces the older
    const char* title;
    const char* body;
    const char* action;  // "app.open-place"
    const char* folder;  // the account's folder, "" for a window not opened on one
    const char* place;   // alloc_place_name
    u32 window_id;       // gtk_application_window_get_id, for a window not opened on a folder
};

// The test seam: every notification goes out through this pointer, which calls
// g_application_send_notification. A test replaces it with a function of its own to see each notice
// (and may activate notice->action with the notification's target); the notice's texts are valid
// during the call only.
extern void (*send_desktop_notification)(GApplication* app, GNotification* notification, const DesktopNotice* notice);

// Adds "open-place" to the application once; its target is (folder, place, window id).
void add_notification_actions(GApplication* app);
// Sends the notification of a received step in the place.
void send_place_notification(AppWindow* window, Place place, const char* title, const char* body);
