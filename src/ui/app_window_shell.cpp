// The window's shell: the header bar, the window's actions and their keys and the shortcuts window.
#include "ui/app_window_shell.h"

#include <string.h>

#include "ui/i18n.h"
#include "ui/login_page.h"
#include "ui/procedure_list_item.h"
#include "ui/registration_page.h"
#include "ui/widgets.h"

// ---- The window's actions -----------------------------------------------------------------------

static void activate_new_procedure(GSimpleAction* action, GVariant* parameter, gpointer user_data)
{
    app_window_show_procedure_creation(TESSEL_APP_WINDOW(user_data));
}

static void activate_search(GSimpleAction* action, GVariant* parameter, gpointer user_data)
{
    AppWindow* window = TESSEL_APP_WINDOW(user_data);
    // The action's enabled flag only follows the account when the header is updated, so the
    // account itself is checked here too; without one, Ctrl+F does nothing.
    if (!window->is_account_loaded) return;
    // The order matters to the user: the procedures list is brought forward and its bar opened
    // before the entry takes the focus, so that typing goes into a field that can be seen.
    gtk_stack_set_visible_child_name(window->lists_stack, "procedures");
    gtk_search_bar_set_search_mode(window->procedures_search_bar, TRUE);
    gtk_widget_grab_focus(GTK_WIDGET(window->procedures_search_entry));
}

// Back to the lists: the page beside them returns to its first one (the new-procedure page); the
// registration page returns to the login page. The login page itself has nothing to close.
static void activate_close_page(GSimpleAction* action, GVariant* parameter, gpointer user_data)
{
    AppWindow* window = TESSEL_APP_WINDOW(user_data);
    GtkWidget* page = gtk_stack_get_visible_child(window->stack);
    if (page == GTK_WIDGET(window->registration_page)) app_window_goto_login_page(window, nullptr);
    else if (page == GTK_WIDGET(window->main_page)) app_window_goto_prev_main_page(window);
}

static void activate_profile(GSimpleAction* action, GVariant* parameter, gpointer user_data)
{
    app_window_show_own_profile(TESSEL_APP_WINDOW(user_data));
}

static void activate_log_out(GSimpleAction* action, GVariant* parameter, gpointer user_data)
{
    // The result can be dropped: when the log-out is refused, app_window_log_out has already told
    // the user why in a dialog.
    app_window_log_out(TESSEL_APP_WINDOW(user_data));
}

// F1, help: Tessel has no manual, so help is the shortcuts window, which lists every key.
static void activate_help(GSimpleAction* action, GVariant* parameter, gpointer user_data)
{
    // GTK adds this action to the window when the help overlay is set in init_app_window_shell. It
    // is looked up on the window itself, hence no "win." prefix, unlike the names in
    // set_app_accels.
    g_action_group_activate_action(G_ACTION_GROUP(user_data), "show-help-overlay", nullptr);
}

// Each entry takes no parameter and keeps no state. The names are repeated in ACCOUNT_ACTIONS and,
// with "win." in front, in set_app_accels; a name changed here must change there too, since the
// lookup in update_app_window_header passes over an unknown one silently.
static const GActionEntry APP_WINDOW_ACTIONS[] = {
    {"new-procedure", activate_new_procedure, nullptr, nullptr, nullptr, {}},
    {"search", activate_search, nullptr, nullptr, nullptr, {}},
    {"close-page", activate_close_page, nullptr, nullptr, nullptr, {}},
    {"profile", activate_profile, nullptr, nullptr, nullptr, {}},
    {"log-out", activate_log_out, nullptr, nullptr, nullptr, {}},
    {"help", activate_help, nullptr, nullptr, nullptr, {}},
};

// The actions that need a loaded account.
static const char* const ACCOUNT_ACTIONS[] = {"new-procedure", "search", "profile", "log-out"};

void set_app_accels(GtkApplication* app)
{
    struct Accel {
        const char* action;
        // GTK reads the keys up to a null, so there is room for one key and its terminator; a
        // second key for an action needs a larger array.
        const char* keys[2];
    };
    static const Accel ACCELS[] = {
        {"win.new-procedure", {"<Primary>n", nullptr}},
        {"win.search", {"<Primary>f", nullptr}},
        {"win.close-page", {"<Primary>w", nullptr}},
        {"win.show-help-overlay", {"<Primary>question", nullptr}},
        {"win.help", {"F1", nullptr}},
        {"app.quit", {"<Primary>q", nullptr}},
    };
    for (const Accel& accel : ACCELS) gtk_application_set_accels_for_action(app, accel.action, accel.keys);
}

// ---- The header bar -----------------------------------------------------------------------------

void update_app_window_header(AppWindow* window)
{
    bool loaded = window->is_account_loaded;
    // Disabling an action also disables its key. "close-page" and "help" are not in the list, so
    // they keep working on the login and registration pages.
    for (const char* name : ACCOUNT_ACTIONS) {
        GAction* action = g_action_map_lookup_action(G_ACTION_MAP(window), name);
        if (action) g_simple_action_set_enabled(G_SIMPLE_ACTION(action), loaded);
    }
    gtk_widget_set_visible(GTK_WIDGET(window->add_procedure_button), loaded);
    gtk_widget_set_visible(GTK_WIDGET(window->show_vcard_button), loaded);
    gtk_widget_set_visible(GTK_WIDGET(window->search_button), loaded);
    // Without an account the session is not asked for anything: the search is closed, the title is
    // the bare name, and the null subtitle removes the line left by the previous account.
    if (!loaded) {
        gtk_search_bar_set_search_mode(window->procedures_search_bar, FALSE);
        gtk_window_set_title(GTK_WINDOW(window), _("Tessel"));
        gtk_header_bar_set_title(window->header_bar, _("Tessel"));
        gtk_header_bar_set_subtitle(window->header_bar, nullptr);
        return;
    }
    String jid = session_get_account(window->session).bare_jid;
    // GTK takes only valid UTF-8, so the account goes through make_valid_text before it is shown.
    ValidText shown = make_valid_text(jid);
    // A negative size marks text that ends at its NUL and is measured here; "%.*s" needs the
    // length as an int, in bytes.
    int size = shown.size < 0 ? (int)strlen(shown.data) : shown.size;
    char* title = window->unread_count
                      ? g_strdup_printf(_("Tessel — %.*s (%u)"), size, shown.data, window->unread_count)
                      : g_strdup_printf(_("Tessel — %.*s"), size, shown.data);
    const char* presence = session_is_online(window->session) ? _("Available") : _("Offline");
    char* subtitle = g_strdup_printf(_("%.*s · %s"), size, shown.data, presence);
    // Released only now because both strings above are formatted from it; they are copies of their
    // own.
    dealloc_valid_text(shown);
    gtk_window_set_title(GTK_WINDOW(window), title);
    gtk_header_bar_set_title(window->header_bar, title);
    gtk_header_bar_set_subtitle(window->header_bar, subtitle);
    g_free(title);
    g_free(subtitle);
}

void set_app_window_unread_count(AppWindow* window, u32 count)
{
    if (window->unread_count == count) return;
    window->unread_count = count;
    g_signal_connect(window, "account-changed", G_CALLBACK(update_app_window_header), nullptr);
    update_app_window_header(window);
}

// ---- Set-up -------------------------------------------------------------------------------------

void init_app_window_shell(AppWindow* window)
{
    // The actions come before the first header update, which looks them up by name: a new action
    // starts enabled, so those that need an account would otherwise be usable before log-in. The
    // last argument is what each handler receives as user_data.
    g_action_map_add_action_entries(G_ACTION_MAP(window), APP_WINDOW_ACTIONS, G_N_ELEMENTS(APP_WINDOW_ACTIONS),
                                    window);

    GtkBuilder* builder = gtk_builder_new_from_resource("/org/mornix/tessel/shortcuts_window.ui");
    GtkShortcutsWindow* shortcuts = GTK_SHORTCUTS_WINDOW(gtk_builder_get_object(builder, "shortcuts_window"));
    gtk_application_window_set_help_overlay(GTK_APPLICATION_WINDOW(window), shortcuts);
    // The window holds its own reference to the shortcuts window by now, so the builder can go.
    g_object_unref(builder);
    g_signal_connect(window, "account-changed", G_CALLBACK(update_app_window_header), nullptr);
    // No signal has announced the account's state yet, so the logged-out look is set once by hand.
    update_app_window_header(window);
}
