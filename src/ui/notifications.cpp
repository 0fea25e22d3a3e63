// Desktop notifications for received steps, and the "open-place" action their click runs.
#include "ui/notifications.h"

#include "ui/app.h"
#include "ui/app_window.h"
#include "ui/widgets.h"

static void send_through_application(GApplication* app, GNotification* notification, const DesktopNotice* notice)
{
    g_application_send_notification(app, notice->id, notification);
}

void (*send_desktop_notification)(GApplication* app, GNotification* notification,
                                  const DesktopNotice* notice) = send_through_application;

// The window of the target: the one open on the folder (opened again if it was closed since), else
// the window by its id.
static void open_place_action_handle(GSimpleAction* action, GVariant* target, gpointer user_data)
{
    GApplication* application = G_APPLICATION(user_data);
    const char* folder = nullptr;
    const char* place_name = nullptr;
    guint32 window_id = 0;
    g_variant_get(target, "(&s&su)", &folder, &place_name, &window_id);
    AppWindow* window = nullptr;
    if (folder[0] && G_TYPE_CHECK_INSTANCE_TYPE(application, app_get_type()))
        window = app_open_folder(TESSEL_APP(application), folder, nullptr);
    if (!window) {
        GtkWindow* by_id = gtk_application_get_window_by_id(GTK_APPLICATION(application), window_id);
        if (by_id && G_TYPE_CHECK_INSTANCE_TYPE(by_id, app_window_get_type())) window = TESSEL_APP_WINDOW(by_id);
    }
    if (!window) return;
    gtk_window_present(GTK_WINDOW(window));
    Place place = find_place_by_name(window, place_name);
    if (place.kind != PLACE_NONE) app_window_open_place(window, place);
}

void add_notification_actions(GApplication* app)
{
    if (!app || g_action_map_lookup_action(G_ACTION_MAP(app), "open-place")) return;
    GSimpleAction* action = g_simple_action_new("open-place", G_VARIANT_TYPE("(ssu)"));
    g_signal_connect(action, "activate", G_CALLBACK(open_place_action_handle), app);
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
    g_object_unref(action);
}

void send_place_notification(AppWindow* window, Place place, const char* title, const char* body)
{
    GtkApplication* application = gtk_window_get_application(GTK_WINDOW(window));
    if (!application) return;
    const char* folder = app_get_window_folder(TESSEL_APP(application), window);
    char* place_name = alloc_place_name(place);
    u32 window_id = gtk_application_window_get_id(GTK_APPLICATION_WINDOW(window));
    char* id = g_strdup_printf("%u-%s", window_id, place_name);
    GNotification* notification = g_notification_new(title);
    g_notification_set_body(notification, body);
    g_notification_set_category(notification, "im.received");
    GVariant* target = g_variant_new("(ssu)", folder ? folder : "", place_name, window_id);
    g_notification_set_default_action_and_target_value(notification, "app.open-place", target);
    DesktopNotice notice = {id, title, body, "app.open-place", folder ? folder : "", place_name, window_id};
    send_desktop_notification(G_APPLICATION(application), notification, &notice);
    g_object_unref(notification);
    g_free(id);
    g_free(place_name);
}
