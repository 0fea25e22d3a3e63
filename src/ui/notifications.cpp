// Desktop notifications for received steps, through the test seam.
#include "ui/notifications.h"

#include "ui/app_window.h"
#include "ui/widgets.h"

// Builds a GNotification for a place and a DesktopNotice with the same texts, then hands both to
// the function pointer below, which by default leads here and on to GApplication. The notice's id
// is what makes a later notification replace an earlier one.
static void send_through_application(GApplication* app, GNotification* notification, const DesktopNotice* notice)
{
    g_application_send_notification(app, notice->id, notification);
}

void (*send_desktop_notification)(GApplication* app, GNotification* notification,
                                  const DesktopNotice* notice) = send_through_application;

AppWindow* (*open_folder_window)(GApplication* app, const char* folder) = nullptr;

void send_place_notification(AppWindow* window, const char* place_name, const char* title, const char* body)
{
    GtkApplication* application = gtk_window_get_application(GTK_WINDOW(window));
    // A window that belongs to no application has nothing to send through, so the notification is
    // dropped.
    if (!application) return;
    const char* folder = window->folder_path;
    u32 window_id = gtk_application_window_get_id(GTK_APPLICATION_WINDOW(window));
    // Window 3 and place "x" give "3-x", so the same place in two windows keeps two notifications.
    char* id = g_strdup_printf("%u-%s", window_id, place_name);
    GNotification* notification = g_notification_new(title);
    g_notification_set_body(notification, body);
    g_notification_set_category(notification, "im.received");
    // The reference is floating and the notification takes it over, so it isn't released here.
    GVariant* target = g_variant_new("(ssu)", folder ? folder : "", place_name, window_id);
    g_notification_set_default_action_and_target_value(notification, "app.open-place", target);
    DesktopNotice notice = {id, title, body, "app.open-place", folder ? folder : "", place_name, window_id};
    send_desktop_notification(G_APPLICATION(application), notification, &notice);
    g_object_unref(notification);
    g_free(id);
}
