// The window's shell: the header bar, the window's actions and their keys, the search over the
// procedures list and the shortcuts window.
#include "ui/app_window_shell.h"

#include <string.h>

#include "ui/i18n.h"
#include "ui/login_page.h"
#include "ui/procedure_list_item.h"
#include "ui/registration_page.h"
#include "ui/widgets.h"

// ---- The search over the procedures list --------------------------------------------------------

static char* alloc_folded(String text)
{
    ValidText valid = make_valid_text(text);
    char* folded = g_utf8_casefold(valid.data, valid.size);
    dealloc_valid_text(valid);
    return folded;
}

static bool contains_folded(String text, const char* needle)
{
    char* folded = alloc_folded(text);
    bool found = strstr(folded, needle) != nullptr;
    g_free(folded);
    return found;
}

// A row stays when its title or either party holds the search text, whatever the case.
static gboolean filter_procedure_row(GtkListBoxRow* row, gpointer user_data)
{
    AppWindow* window = TESSEL_APP_WINDOW(user_data);
    if (!gtk_search_bar_get_search_mode(window->procedures_search_bar)) return TRUE;
    const char* text = gtk_entry_get_text(GTK_ENTRY(window->procedures_search_entry));
    if (!text[0]) return TRUE;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(row));
    if (!child || !G_TYPE_CHECK_INSTANCE_TYPE(child, procedure_list_item_get_type())) return TRUE;
    Procedure* procedure = TESSEL_PROCEDURE_LIST_ITEM(child)->procedure;
    if (!procedure) return TRUE;
    char* needle = g_utf8_casefold(text, -1);
    bool found = contains_folded(procedure->title, needle) || contains_folded(procedure->initiator, needle) ||
                 contains_folded(procedure->contractor, needle);
    g_free(needle);
    return found;
}

static void app_window_procedures_search_entry_search_changed_handle(GtkSearchEntry* entry, AppWindow* window)
{
    gtk_list_box_invalidate_filter(window->procedures_list_box);
}

// Ending the search shows every row at once, before the emptied entry reports its change.
static void app_window_procedures_search_mode_changed_handle(GObject* bar, GParamSpec* pspec, AppWindow* window)
{
    gtk_list_box_invalidate_filter(window->procedures_list_box);
}

// ---- The window's actions -----------------------------------------------------------------------

static void activate_new_procedure(GSimpleAction* action, GVariant* parameter, gpointer user_data)
{
    app_window_show_procedure_creation(TESSEL_APP_WINDOW(user_data));
}

static void activate_search(GSimpleAction* action, GVariant* parameter, gpointer user_data)
{
    AppWindow* window = TESSEL_APP_WINDOW(user_data);
    if (!window->is_account_loaded) return;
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
    app_window_log_out(TESSEL_APP_WINDOW(user_data));
}

// F1, help: Tessel has no manual, so help is the shortcuts window, which lists every key.
static void activate_help(GSimpleAction* action, GVariant* parameter, gpointer user_data)
{
    g_action_group_activate_action(G_ACTION_GROUP(user_data), "show-help-overlay", nullptr);
}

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
    for (const char* name : ACCOUNT_ACTIONS) {
        GAction* action = g_action_map_lookup_action(G_ACTION_MAP(window), name);
        if (action) g_simple_action_set_enabled(G_SIMPLE_ACTION(action), loaded);
    }
    gtk_widget_set_visible(GTK_WIDGET(window->add_procedure_button), loaded);
    gtk_widget_set_visible(GTK_WIDGET(window->show_vcard_button), loaded);
    gtk_widget_set_visible(GTK_WIDGET(window->search_button), loaded);
    if (!loaded) {
        gtk_search_bar_set_search_mode(window->procedures_search_bar, FALSE);
        gtk_window_set_title(GTK_WINDOW(window), _("Tessel"));
        gtk_header_bar_set_title(window->header_bar, _("Tessel"));
        gtk_header_bar_set_subtitle(window->header_bar, nullptr);
        return;
    }
    String jid = session_get_account(window->session).bare_jid;
    ValidText shown = make_valid_text(jid);
    int size = shown.size < 0 ? (int)strlen(shown.data) : shown.size;
    char* title = window->unread_count
                      ? g_strdup_printf(_("Tessel — %.*s (%u)"), size, shown.data, window->unread_count)
                      : g_strdup_printf(_("Tessel — %.*s"), size, shown.data);
    const char* presence = session_is_online(window->session) ? _("Available") : _("Offline");
    char* subtitle = g_strdup_printf(_("%.*s · %s"), size, shown.data, presence);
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
    update_app_window_header(window);
}

// ---- Set-up -------------------------------------------------------------------------------------

void bind_app_window_shell_template(GtkWidgetClass* widget_class)
{
    gtk_widget_class_bind_template_child(widget_class, AppWindow, header_bar);
    gtk_widget_class_bind_template_child(widget_class, AppWindow, search_button);
    gtk_widget_class_bind_template_child(widget_class, AppWindow, primary_menu_button);
    gtk_widget_class_bind_template_child(widget_class, AppWindow, lists_stack);
    gtk_widget_class_bind_template_child(widget_class, AppWindow, procedures_search_bar);
    gtk_widget_class_bind_template_child(widget_class, AppWindow, procedures_search_entry);
    gtk_widget_class_bind_template_callback(widget_class, app_window_procedures_search_entry_search_changed_handle);
    gtk_widget_class_bind_template_callback(widget_class, app_window_procedures_search_mode_changed_handle);
}

void init_app_window_shell(AppWindow* window)
{
    g_action_map_add_action_entries(G_ACTION_MAP(window), APP_WINDOW_ACTIONS, G_N_ELEMENTS(APP_WINDOW_ACTIONS),
                                    window);
    gtk_search_bar_connect_entry(window->procedures_search_bar, GTK_ENTRY(window->procedures_search_entry));
    g_object_bind_property(window->search_button, "active", window->procedures_search_bar, "search-mode-enabled",
                           (GBindingFlags)(G_BINDING_BIDIRECTIONAL | G_BINDING_SYNC_CREATE));
    gtk_list_box_set_filter_func(window->procedures_list_box, filter_procedure_row, window, nullptr);

    GtkBuilder* builder = gtk_builder_new_from_resource("/org/mornix/tessel/shortcuts_window.ui");
    GtkShortcutsWindow* shortcuts = GTK_SHORTCUTS_WINDOW(gtk_builder_get_object(builder, "shortcuts_window"));
    gtk_application_window_set_help_overlay(GTK_APPLICATION_WINDOW(window), shortcuts);
    g_object_unref(builder);
    update_app_window_header(window);
}
