// Desktop notifications for steps received while the window is not focused, and the test seam
// they go out through.
#pragma once

#include <gtk/gtk.h>

#include "ui/app_window.h"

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

// How the click reaches a window opened on a folder, even one closed since: the App sets it (to
// open the folder's window again); without it only a window still open by its id is found.
extern AppWindow* (*open_folder_window)(GApplication* app, const char* folder);

// Sends the notification of a received step in the place named place_name (alloc_place_name); its
// click runs "app.open-place" with (folder, place, window id).
void send_place_notification(AppWindow* window, const char* place_name, const char* title, const char* body);
