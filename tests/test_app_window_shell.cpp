// The window's shell in real windows against the test Prosody: the header bar's title and subtitle,
// the primary menu (About, Log Out and logging in again), every key of the window sent as a key event,
// the shortcuts window against the keys the application sets, the search over the procedures list,
// the icon-only buttons' tooltips and accessible names, and the screenshots a failed test leaves.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <set>
#include <string>
#include <utility>

#include "app/pending_writes.h"
#include "gui_harness.h"
#include "ui/app_window.h"
#include "ui/app_window_shell.h"
#include "ui/procedure_creation_page.h"
#include "ui/procedure_list_item.h"
#include "xmpp/caps.h"

static std::string str(String s)
{
    return std::string(s.data, s.size);
}

static bool prosody_ctl(const char* action)
{
    const char* ctl = getenv("TESSEL_PROSODY_CTL");
    if (!ctl) return false;
    return system((std::string("'") + ctl + "' " + action).c_str()) == 0;
}

static std::string title_of(AppWindow* window)
{
    const char* title = gtk_window_get_title(GTK_WINDOW(window));
    return title ? title : "(null)";
}

static std::string subtitle_of(AppWindow* window)
{
    const char* subtitle = gtk_header_bar_get_subtitle(window->header_bar);
    return subtitle ? subtitle : "(null)";
}

static Procedure* find_procedure(AppWindow* window, const char* title)
{
    for (u32 i = 0; i < window->procedures.count; i++)
        if (str(window->procedures.procedures[i]->title) == title) return window->procedures.procedures[i];
    return nullptr;
}

static Procedure* begin_procedure(AppWindow* window, const char* title, const char* contractor)
{
    ProcedureCreationPage* creation = window->procedure_creation_page;
    set_entry_text(GTK_WIDGET(creation->title_entry), title);
    set_entry_text(GTK_WIDGET(creation->contractor_entry), contractor);
    EXPECT_TRUE(click_button(GTK_WIDGET(creation->begin_button)));
    return find_procedure(window, title);
}

// The titles of the procedure rows the list shows (the filter hides the others).
static std::set<std::string> shown_procedures(AppWindow* window)
{
    std::set<std::string> titles;
    GList* rows = gtk_container_get_children(GTK_CONTAINER(window->procedures_list_box));
    for (GList* item = rows; item; item = item->next) {
        GtkWidget* row = GTK_WIDGET(item->data);
        if (!gtk_widget_get_child_visible(row)) continue;
        ProcedureListItem* list_item = TESSEL_PROCEDURE_LIST_ITEM(gtk_bin_get_child(GTK_BIN(row)));
        titles.insert(str(list_item->procedure->title));
    }
    g_list_free(rows);
    return titles;
}

static GtkWidget* shown_page(AppWindow* window)
{
    return gtk_stack_get_visible_child(window->main_page_stack);
}

// The toplevels of a type that are shown now.
static std::vector<GtkWidget*> shown_toplevels(GType type)
{
    pump_pending();
    std::vector<GtkWidget*> found;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next)
        if (G_TYPE_CHECK_INSTANCE_TYPE(item->data, type) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
            found.push_back(GTK_WIDGET(item->data));
    g_list_free(toplevels);
    return found;
}

static void destroy_toplevels(GType type)
{
    for (GtkWidget* widget : shown_toplevels(type)) gtk_widget_destroy(widget);
    pump_pending();
}

// The primary menu opened by a click on its button, and the item with the label clicked.
static bool click_menu_item(AppWindow* window, const char* label)
{
    if (!click_button(GTK_WIDGET(window->primary_menu_button))) return false;
    GtkPopover* popover = gtk_menu_button_get_popover(window->primary_menu_button);
    if (!popover || !pump_until([&] { return gtk_widget_get_visible(GTK_WIDGET(popover)); }, 5)) return false;
    for (GtkWidget* button : find_widgets(GTK_WIDGET(popover), GTK_TYPE_BUTTON)) {
        gchar* text = nullptr;
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(button), "text")) g_object_get(button, "text", &text, nullptr);
        bool is_it = text && std::string(text) == label;
        g_free(text);
        if (is_it && gtk_widget_is_sensitive(button)) {
            gtk_button_clicked(GTK_BUTTON(button));
            pump_pending();
            return true;
        }
    }
    return false;
}

class ShellTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        harness_init();
        if (!have_test_server()) GTEST_SKIP() << "needs tests/with_prosody.sh";
    }
};

TEST_F(ShellTest, TheTitleAndSubtitleNameTheAccountItsPresenceAndTheUnreadCount)
{
    setenv("TESSEL_RECONNECT_SCALE", "0.05", 1);
    AppWindow* window = harness_new_window();
    EXPECT_EQ(gtk_window_get_titlebar(GTK_WINDOW(window)), GTK_WIDGET(window->header_bar));
    // Before the log-in, just the program's name, and nothing of an account to act on.
    EXPECT_EQ(title_of(window), "Tessel");
    EXPECT_EQ(subtitle_of(window), "(null)");
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window->add_procedure_button)));
    EXPECT_FALSE(g_action_group_get_action_enabled(G_ACTION_GROUP(window), "log-out"));
    set_app_window_unread_count(window, 2);
    EXPECT_EQ(title_of(window), "Tessel");

    // The log-in counts the account's own unread steps (none here) in place of the number set before.
    ASSERT_TRUE(login_window(window, "alice"));
    EXPECT_EQ(title_of(window), "Tessel — alice@localhost");
    EXPECT_STREQ(gtk_header_bar_get_title(window->header_bar), "Tessel — alice@localhost");
    EXPECT_EQ(subtitle_of(window), "alice@localhost · Available");
    set_app_window_unread_count(window, 3);
    EXPECT_EQ(title_of(window), "Tessel — alice@localhost (3)");
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window->add_procedure_button)));

    // The server goes away and comes back: the subtitle follows.
    ASSERT_TRUE(prosody_ctl("stop"));
    EXPECT_TRUE(pump_until([&] { return subtitle_of(window) == "alice@localhost · Offline"; }, 20)) << subtitle_of(window);
    EXPECT_EQ(title_of(window), "Tessel — alice@localhost (3)");
    ASSERT_TRUE(prosody_ctl("start"));
    EXPECT_TRUE(pump_until([&] { return subtitle_of(window) == "alice@localhost · Available"; }, 40)) << subtitle_of(window);
    quit_user_window(window);
    unsetenv("TESSEL_RECONNECT_SCALE");
}

TEST_F(ShellTest, LogOutReturnsToTheLoginPageAndLoggingInAgainReloadsTheStore)
{
    sqlite3* db = open_user_db("alice-logout");
    AppWindow* window = open_user_window("alice", db);
    ASSERT_TRUE(is_main_page_shown(window));
    ASSERT_TRUE(begin_procedure(window, "Lease", "bob@localhost"));
    ASSERT_TRUE(begin_procedure(window, "Sale", "carol@localhost"));
    set_app_window_unread_count(window, 4);

    ASSERT_TRUE(click_menu_item(window, "Log Out"));
    EXPECT_EQ(gtk_stack_get_visible_child(window->stack), GTK_WIDGET(window->login_page));
    EXPECT_FALSE(is_window_online(window));
    EXPECT_EQ(get_entry_text(login_entry(window, 0)), "alice@localhost");
    EXPECT_EQ(get_entry_text(login_entry(window, 1)), "");
    EXPECT_EQ(title_of(window), "Tessel");
    EXPECT_EQ(subtitle_of(window), "(null)");
    EXPECT_EQ(list_rows(window->procedures_list_box), 0);
    EXPECT_EQ(window->procedures.count, 0u);
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window->show_vcard_button)));
    EXPECT_TRUE(wait_console_contains("Info: Logged out of 'alice@localhost'.\n"));
    // Nothing of the account is reachable by key while logged out.
    press_key(GTK_WIDGET(window), GDK_KEY_n, GDK_CONTROL_MASK);
    EXPECT_EQ(gtk_stack_get_visible_child(window->stack), GTK_WIDGET(window->login_page));

    // The same window logs in again (the server saw the first session end) and reloads the store.
    ASSERT_TRUE(login_window(window, "alice"));
    EXPECT_EQ(title_of(window), "Tessel — alice@localhost");
    EXPECT_EQ(subtitle_of(window), "alice@localhost · Available");
    EXPECT_EQ(shown_procedures(window), (std::set<std::string>{"Lease", "Sale"}));
    EXPECT_EQ(list_rows(window->procedures_list_box), 2);
    // Another account after that: none of alice's records stay.
    ASSERT_TRUE(click_menu_item(window, "Log Out"));
    ASSERT_TRUE(login_window(window, "bob"));
    EXPECT_EQ(title_of(window), "Tessel — bob@localhost");
    EXPECT_EQ(list_rows(window->procedures_list_box), 0);
    quit_user_window(window);
    sqlite3_close(db);
}

TEST_F(ShellTest, LogOutIsRefusedWhileAChangeWaitsForTheStoreAndWorksOnceItIsSaved)
{
    sqlite3* db = open_user_db("alice-logout-locked");
    AppWindow* window = open_user_window("alice", db);
    ASSERT_TRUE(is_main_page_shown(window));
    sqlite3* locker = nullptr;
    ASSERT_EQ(sqlite3_open((harness_workdir() + "/alice-logout-locked/.tessel.db").c_str(), &locker), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(locker, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
    // Each write meets the lock at once instead of holding the window for the store's 5 s wait.
    sqlite3_busy_timeout(db, 0);
    Procedure* procedure = begin_procedure(window, "Kept", "bob@localhost");
    ASSERT_TRUE(procedure);
    ASSERT_TRUE(pump_until([&] { return get_pending_writes_count(window->pending) > 0; }, 20));

    ASSERT_TRUE(click_menu_item(window, "Log Out"));
    EXPECT_TRUE(is_main_page_shown(window));
    EXPECT_TRUE(is_window_online(window));
    std::vector<GtkWidget*> dialogs = shown_toplevels(GTK_TYPE_MESSAGE_DIALOG);
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_TRUE(find_label_containing(dialogs[0], "Can't log out while changes wait to be saved."));
    destroy_toplevels(GTK_TYPE_MESSAGE_DIALOG);
    EXPECT_EQ(find_procedure(window, "Kept"), procedure);

    ASSERT_EQ(sqlite3_exec(locker, "ROLLBACK;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(locker);
    sqlite3_busy_timeout(db, 5000);
    ASSERT_TRUE(pump_until([&] { return get_pending_writes_count(window->pending) == 0; }, 30));
    ASSERT_TRUE(click_menu_item(window, "Log Out"));
    EXPECT_EQ(gtk_stack_get_visible_child(window->stack), GTK_WIDGET(window->login_page));
    EXPECT_EQ(query_count(db, "SELECT COUNT(*) FROM procedures WHERE title = 'Kept';"), 1);
    quit_user_window(window);
    sqlite3_close(db);
}

TEST_F(ShellTest, EveryKeyDoesWhatTheShortcutsWindowSays)
{
    AppWindow* window = harness_new_window();
    // Ctrl+W on the registration page: back to the login page.
    ASSERT_TRUE(click_button(find_button(GTK_WIDGET(window->login_page), "_Register")));
    ASSERT_EQ(gtk_stack_get_visible_child(window->stack), GTK_WIDGET(window->registration_page));
    press_key(GTK_WIDGET(window), GDK_KEY_w, GDK_CONTROL_MASK);
    EXPECT_EQ(gtk_stack_get_visible_child(window->stack), GTK_WIDGET(window->login_page));

    ASSERT_TRUE(login_window(window, "carol"));
    ASSERT_TRUE(begin_procedure(window, "Lease of the flat", "bob@localhost"));
    ASSERT_TRUE(begin_procedure(window, "Sale", "mallory@localhost"));
    ASSERT_NE(shown_page(window), GTK_WIDGET(window->procedure_creation_page));

    // Ctrl+W: back to the lists, the new-procedure page beside them.
    press_key(GTK_WIDGET(window), GDK_KEY_w, GDK_CONTROL_MASK);
    EXPECT_EQ(shown_page(window), GTK_WIDGET(window->procedure_creation_page));

    // Ctrl+N from a procedure's page: the new-procedure page, its title entry focused.
    app_window_show_procedure(window, find_procedure(window, "Sale"));
    ASSERT_NE(shown_page(window), GTK_WIDGET(window->procedure_creation_page));
    press_key(GTK_WIDGET(window), GDK_KEY_n, GDK_CONTROL_MASK);
    EXPECT_EQ(shown_page(window), GTK_WIDGET(window->procedure_creation_page));
    EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(window)), GTK_WIDGET(window->procedure_creation_page->title_entry));

    // Ctrl+F from the Contacts tab: the procedures, the search entry focused, filtering by title and
    // by party whatever the case; Escape in the entry ends the search and shows every row again.
    gtk_stack_set_visible_child_name(window->lists_stack, "contacts");
    press_key(GTK_WIDGET(window), GDK_KEY_f, GDK_CONTROL_MASK);
    EXPECT_STREQ(gtk_stack_get_visible_child_name(window->lists_stack), "procedures");
    EXPECT_TRUE(gtk_search_bar_get_search_mode(window->procedures_search_bar));
    EXPECT_TRUE(gtk_toggle_button_get_active(window->search_button));
    EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(window)), GTK_WIDGET(window->procedures_search_entry));
    const std::pair<const char*, std::set<std::string>> searches[] = {
        {"FLAT", {"Lease of the flat"}},
        {"mallory", {"Sale"}},
        {"carol@", {"Lease of the flat", "Sale"}},  // the user is a party of both
        {"nothing like it", {}},
        {"", {"Lease of the flat", "Sale"}},
    };
    for (const auto& search : searches) {
        set_entry_text(GTK_WIDGET(window->procedures_search_entry), search.first);
        // The entry reports a change after a short pause, as typing does.
        EXPECT_TRUE(pump_until([&] { return shown_procedures(window) == search.second; }, 5)) << search.first;
    }
    set_entry_text(GTK_WIDGET(window->procedures_search_entry), "sale");
    ASSERT_TRUE(pump_until([&] { return shown_procedures(window).size() == 1; }, 5));
    press_key(GTK_WIDGET(window), GDK_KEY_Escape);
    EXPECT_FALSE(gtk_search_bar_get_search_mode(window->procedures_search_bar));
    EXPECT_EQ(shown_procedures(window), (std::set<std::string>{"Lease of the flat", "Sale"}));

    // Escape closes the open menu.
    ASSERT_TRUE(click_button(GTK_WIDGET(window->primary_menu_button)));
    GtkWidget* popover = GTK_WIDGET(gtk_menu_button_get_popover(window->primary_menu_button));
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_visible(popover); }, 5));
    press_key(GTK_WIDGET(window), GDK_KEY_Escape);
    EXPECT_TRUE(pump_until([&] { return !gtk_widget_get_visible(popover); }, 5));

    // Ctrl+? and F1 both show the shortcuts window.
    for (std::pair<guint, GdkModifierType> key : {std::make_pair((guint)GDK_KEY_question,
                                                                 (GdkModifierType)(GDK_CONTROL_MASK | GDK_SHIFT_MASK)),
                                                  std::make_pair((guint)GDK_KEY_F1, (GdkModifierType)0)}) {
        press_key(GTK_WIDGET(window), key.first, key.second);
        std::vector<GtkWidget*> shown = shown_toplevels(GTK_TYPE_SHORTCUTS_WINDOW);
        ASSERT_EQ(shown.size(), 1u) << gdk_keyval_name(key.first);
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(shown[0])), GTK_WINDOW(window));
        gtk_widget_hide(shown[0]);
    }

    // Ctrl+Q: the window goes (its session ends first), as the program does.
    GtkWidget* gone = GTK_WIDGET(window);
    g_object_add_weak_pointer(G_OBJECT(gone), (gpointer*)&gone);
    press_key(GTK_WIDGET(window), GDK_KEY_q, GDK_CONTROL_MASK);
    EXPECT_TRUE(pump_until([&] { return gone == nullptr; }, 10));
    if (gone) quit_user_window(TESSEL_APP_WINDOW(gone));
}

// Every key the application binds is in the shortcuts window, and so are the keys the pages handle
// themselves (committing a clause, the console).
TEST_F(ShellTest, TheShortcutsWindowListsEveryKeyTheApplicationBinds)
{
    AppWindow* window = harness_new_window();
    ASSERT_TRUE(click_menu_item(window, "Keyboard Shortcuts"));
    std::vector<GtkWidget*> shown = shown_toplevels(GTK_TYPE_SHORTCUTS_WINDOW);
    ASSERT_EQ(shown.size(), 1u);
    std::set<std::pair<guint, guint>> listed;
    for (GtkWidget* shortcut : find_widgets(shown[0], GTK_TYPE_SHORTCUTS_SHORTCUT)) {
        gchar* accelerator = nullptr;
        g_object_get(shortcut, "accelerator", &accelerator, nullptr);
        guint key = 0;
        GdkModifierType mods = (GdkModifierType)0;
        gtk_accelerator_parse(accelerator, &key, &mods);
        listed.insert({key, (guint)mods});
        g_free(accelerator);
    }
    gtk_widget_hide(shown[0]);

    GtkApplication* app = GTK_APPLICATION(harness_init());
    gchar** actions = gtk_application_list_action_descriptions(app);
    int bound = 0;
    for (gchar** action = actions; *action; action++) {
        gchar** accels = gtk_application_get_accels_for_action(app, *action);
        for (gchar** accel = accels; *accel; accel++) {
            guint key = 0;
            GdkModifierType mods = (GdkModifierType)0;
            gtk_accelerator_parse(*accel, &key, &mods);
            EXPECT_TRUE(listed.count({key, (guint)mods})) << *action << " " << *accel << " is not listed";
            bound++;
        }
        g_strfreev(accels);
    }
    g_strfreev(actions);
    EXPECT_GE(bound, 6);
    EXPECT_TRUE(listed.count({GDK_KEY_Return, GDK_CONTROL_MASK}));
    EXPECT_TRUE(listed.count({GDK_KEY_grave, GDK_MOD1_MASK}));
    EXPECT_TRUE(listed.count({GDK_KEY_Escape, 0}));
    quit_user_window(window);
}

TEST_F(ShellTest, AboutNamesTheVersionTheLicenceAndTheIcon)
{
    AppWindow* window = harness_new_window();
    ASSERT_TRUE(click_menu_item(window, "About Tessel"));
    std::vector<GtkWidget*> shown = shown_toplevels(GTK_TYPE_ABOUT_DIALOG);
    ASSERT_EQ(shown.size(), 1u);
    GtkAboutDialog* about = GTK_ABOUT_DIALOG(shown[0]);
    EXPECT_STREQ(gtk_about_dialog_get_program_name(about), "Tessel");
    EXPECT_STREQ(gtk_about_dialog_get_version(about), TESSEL_SOFTWARE_VERSION);
    EXPECT_EQ(gtk_about_dialog_get_license_type(about), GTK_LICENSE_GPL_3_0);
    EXPECT_STREQ(gtk_about_dialog_get_logo_icon_name(about), "org.mornix.tessel");
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(about)), GTK_WINDOW(window));
    gtk_widget_destroy(shown[0]);
    quit_user_window(window);
}

// A button showing only an icon tells what it does by its tooltip and, to a screen reader, its name.
TEST_F(ShellTest, EveryIconOnlyButtonHasATooltipAndAnAccessibleName)
{
    AppWindow* window = harness_new_window();
    ASSERT_TRUE(login_window(window, "alice"));
    int checked = 0;
    for (GtkWidget* root : {GTK_WIDGET(window->header_bar), GTK_WIDGET(window->procedure_creation_page)}) {
        for (GtkWidget* button : find_widgets(root, GTK_TYPE_BUTTON)) {
            GtkWidget* child = gtk_bin_get_child(GTK_BIN(button));
            if (!child || !GTK_IS_IMAGE(child)) continue;
            // The window's own close button is GTK's.
            if (gtk_style_context_has_class(gtk_widget_get_style_context(button), "titlebutton")) continue;
            const gchar* icon = nullptr;
            gtk_image_get_icon_name(GTK_IMAGE(child), &icon, nullptr);
            std::string name = icon ? icon : "(no icon name)";
            gchar* tooltip = gtk_widget_get_tooltip_text(button);
            EXPECT_TRUE(tooltip && tooltip[0]) << name << " has no tooltip";
            g_free(tooltip);
            const char* accessible = atk_object_get_name(gtk_widget_get_accessible(button));
            EXPECT_TRUE(accessible && accessible[0]) << name << " has no accessible name";
            checked++;
        }
    }
    // New procedure, search, menu, profile; the contractor's add and profile buttons.
    EXPECT_EQ(checked, 6);
    quit_user_window(window);
}

// The new-procedure page keeps Begin and the contractor's buttons off for a contractor that can't
// be one, and says why.
TEST_F(ShellTest, TheNewProcedurePageSaysWhyTheContractorCantBeOne)
{
    AppWindow* window = harness_new_window();
    ASSERT_TRUE(login_window(window, "alice"));
    ProcedureCreationPage* page = window->procedure_creation_page;
    set_entry_text(GTK_WIDGET(page->title_entry), "Lease");
    struct Case {
        const char* contractor;
        const char* status;
        bool can_begin;
    };
    const Case cases[] = {
        {"bob", "The account needs an '@'", false},
        {"bob@", "Incorrect account format", false},
        {"alice@localhost", "The contractor is another person: this is your own account", false},
        {"", "", false},
        {"bob@localhost", "", true},
    };
    for (const Case& c : cases) {
        set_entry_text(GTK_WIDGET(page->contractor_entry), c.contractor);
        EXPECT_EQ(get_label_text(GTK_WIDGET(page->status_label)), c.status) << c.contractor;
        for (GtkButton* button : {page->begin_button, page->contractor_add_button, page->contractor_vcard_button})
            EXPECT_EQ(is_sensitive(button), c.can_begin) << c.contractor;
    }
    quit_user_window(window);
}

TEST(ShellScreenshots, OpenWindowsAreSavedAsPicturesOfTheirOwnSize)
{
    harness_init();
    AppWindow* window = harness_new_window();
    std::string dir = harness_workdir() + "/shots";
    std::vector<std::string> files = save_window_screenshots(dir);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(files[0].find("AppWindow"), std::string::npos) << files[0];
    GError* error = nullptr;
    GdkPixbuf* picture = gdk_pixbuf_new_from_file(files[0].c_str(), &error);
    ASSERT_TRUE(picture) << (error ? error->message : "?");
    EXPECT_EQ(gdk_pixbuf_get_width(picture), gtk_widget_get_allocated_width(GTK_WIDGET(window)));
    EXPECT_EQ(gdk_pixbuf_get_height(picture), gtk_widget_get_allocated_height(GTK_WIDGET(window)));
    // Drawn, not left black: the login page's light background is in the middle.
    const guchar* pixels = gdk_pixbuf_get_pixels(picture);
    int middle = gdk_pixbuf_get_rowstride(picture) * (gdk_pixbuf_get_height(picture) / 2) +
                 gdk_pixbuf_get_n_channels(picture) * (gdk_pixbuf_get_width(picture) / 2);
    EXPECT_GT(pixels[middle], 128);
    g_object_unref(picture);
    quit_user_window(window);
    EXPECT_TRUE(save_window_screenshots(dir + "-none").empty());
}
