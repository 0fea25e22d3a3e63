// The application object: launches and their command lines, a window and a store per folder, the
// console text and its bounds, the signals that end the program, and the shut-down.
#include "ui/app.h"

#include <atomic>
#include <errno.h>
#include <glib-unix.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "app/gui_poster.h"
#include "base/tessel.h"
#include "store/db.h"
#include "ui/app_window.h"
#include "ui/app_window_parts.h"
#include "ui/app_window_shell.h"
#include "ui/i18n.h"
#include "ui/notifications.h"
#include "ui/options.h"
#include "xmpp/caps.h"
#include "xmpp/network.h"

// The compiled-in templates register themselves when their object is linked; the program refers to
// the bundle here so that the linker keeps it out of the static library.
extern "C" GResource* tessel_get_resource(void);

G_DEFINE_TYPE(App, app, GTK_TYPE_APPLICATION)

// ---- The console --------------------------------------------------------------------------------
// Each logged text is copied in the logging thread, already bounded, and appended to the buffer on
// the GUI thread, which then drops the oldest lines beyond the bound. A text view lays out a whole
// line at once: a stanza dumped whole (hundreds of KiB) would hold the window for minutes.

static GtkTextBuffer* console_text_buffer = nullptr;

// The line still open at the buffer's end (texts need not end in a line feed): how much of it is
// shown and how much was cut. Only the sink touches them, and it runs under the console's lock.
static u64 open_line_shown = 0;
static u64 open_line_cut = 0;

// Appends one piece of a line (no line feed in it), cut at the bound on a UTF-8 boundary.
static Buffer append_bounded_piece(Buffer out, String piece)
{
    u64 room = open_line_shown < APP_CONSOLE_MAX_LINE_SIZE ? APP_CONSOLE_MAX_LINE_SIZE - open_line_shown : 0;
    if (piece.size <= room) {
        open_line_shown += piece.size;
        return buffer_append_string(out, piece);
    }
    u64 taken = room;
    while (taken > 0 && ((u8)piece.data[taken] & 0xC0) == 0x80) taken--;
    out = buffer_append_string(out, String{piece.data, taken});
    open_line_cut += piece.size - taken;
    // Nothing more of this line is shown, not even a piece that would fit after a backed-off cut.
    open_line_shown = APP_CONSOLE_MAX_LINE_SIZE;
    return out;
}

static String alloc_bounded_console_text(String text)
{
    u64 line_feeds = 0;
    for (u64 i = 0; i < text.size; i++)
        if (text.data[i] == '\n') line_feeds++;
    Buffer block = alloc(text.size + line_feeds * 32 + 1);
    Buffer rest = block;
    u64 start = 0;
    for (u64 i = 0; i <= text.size; i++) {
        if (i < text.size && text.data[i] != '\n') continue;
        rest = append_bounded_piece(rest, String{text.data + start, i - start});
        if (i < text.size) {
            if (open_line_cut) rest = buffer_append_format(rest, " (%lu more bytes)", open_line_cut);
            rest = buffer_append_cstr(rest, "\n");
            open_line_shown = 0;
            open_line_cut = 0;
        }
        start = i + 1;
    }
    return buffer_written(block, rest);
}

static void trim_console_lines(GtkTextBuffer* buffer)
{
    // The line after the last line feed counts as one: it is the open line.
    gint excess = gtk_text_buffer_get_line_count(buffer) - 1 - (gint)APP_CONSOLE_MAX_LINES;
    if (excess <= 0) return;
    GtkTextIter start, end;
    gtk_text_buffer_get_start_iter(buffer, &start);
    gtk_text_buffer_get_iter_at_line(buffer, &end, excess);
    gtk_text_buffer_delete(buffer, &start, &end);
}

// The console's texts wait here for the GUI thread, which takes all that came meanwhile in one
// insertion: a received chat message logs some seven texts, and an insertion each cost more than the
// text (a burst of 2,000 messages made 14,000 of them).
static pthread_mutex_t pending_console_lock = PTHREAD_MUTEX_INITIALIZER;
static char* pending_console;
static u64 pending_console_size;
static u64 pending_console_capacity;
static bool is_console_insert_posted;

static int insert_console_text(void*)
{
    pthread_mutex_lock(&pending_console_lock);
    String text = {pending_console, pending_console_size};
    pending_console = nullptr;
    pending_console_size = pending_console_capacity = 0;
    is_console_insert_posted = false;
    pthread_mutex_unlock(&pending_console_lock);
    if (console_text_buffer && text.size) {
        GtkTextIter end;
        gtk_text_buffer_get_end_iter(console_text_buffer, &end);
        ValidText shown = make_valid_text(text);
        gtk_text_buffer_insert(console_text_buffer, &end, shown.data, shown.size);
        dealloc_valid_text(shown);
        trim_console_lines(console_text_buffer);
    }
    free(text.data);
    return G_SOURCE_REMOVE;
}

// Standard output's buffered lines go out once the GUI thread has nothing else to do (one write for
// a burst of lines, yet each line out within the moment it was logged in).
static std::atomic<bool> is_console_flush_scheduled{false};

static gboolean flush_console_at_idle(gpointer)
{
    is_console_flush_scheduled.store(false);
    console_flush();
    return G_SOURCE_REMOVE;
}

static void post_console_text(String text)
{
    String bounded = alloc_bounded_console_text(text);
    pthread_mutex_lock(&pending_console_lock);
    if (pending_console_size + bounded.size > pending_console_capacity) {
        u64 capacity = pending_console_capacity ? pending_console_capacity : 4096;
        while (capacity < pending_console_size + bounded.size) capacity *= 2;
        char* grown = (char*)realloc(pending_console, capacity);
        // Without memory the lines are dropped from the pane; standard output keeps them.
        if (grown) {
            pending_console = grown;
            pending_console_capacity = capacity;
        }
    }
    if (pending_console_size + bounded.size <= pending_console_capacity) {
        memcpy(pending_console + pending_console_size, bounded.data, bounded.size);
        pending_console_size += bounded.size;
    }
    bool is_post_needed = !is_console_insert_posted;
    is_console_insert_posted = true;
    pthread_mutex_unlock(&pending_console_lock);
    dealloc_string(bounded);
    if (is_post_needed) post_to_gui(insert_console_text, nullptr);
    if (!is_console_flush_scheduled.exchange(true)) g_idle_add_full(G_PRIORITY_LOW, flush_console_at_idle, nullptr, nullptr);
}

// ---- Folders and their windows ------------------------------------------------------------------

struct AppFolder {
    App* app;
    char* path;  // canonical; the key in app->folders
    sqlite3* db;
    AppWindow* window;  // null once it has gone
};

static void dealloc_folder(void* data)
{
    AppFolder* folder = (AppFolder*)data;
    g_free(folder->path);
    g_free(folder);
}

// Runs at the end of the window's dispose: its session was stopped (and its thread joined) at the
// start of it, so nothing uses the store any more.
static void app_folder_window_gone(gpointer data, GObject* where_the_window_was)
{
    AppFolder* folder = (AppFolder*)data;
    folder->window = nullptr;
    db_close(folder->db);
    folder->db = nullptr;
    console_log("Info: Closed the database of %s.\n", folder->path);
    g_hash_table_remove(folder->app->folders, folder->path);
}

// What the console and the dialog call the store: as typed in the folder the program runs in, the
// full path elsewhere.
static char* alloc_shown_store_path(const char* folder)
{
    char* cwd = g_get_current_dir();
    char* canonical_cwd = realpath(cwd, nullptr);
    bool is_here = canonical_cwd && strcmp(canonical_cwd, folder) == 0;
    free(canonical_cwd);
    g_free(cwd);
    return is_here ? g_strdup(".tessel.db") : alloc_store_path(folder);
}

static void app_show_error_dialog(App* app, const char* text, const char* reason)
{
    GtkWindow* parent = gtk_application_get_active_window(GTK_APPLICATION(app));
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_CLOSE, "%s", text);
    if (reason) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", reason);
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_window_present(GTK_WINDOW(dialog));
}

AppWindow* app_open_folder(App* app, const char* folder_path, char** error)
{
    char* canonical = realpath(folder_path, nullptr);
    if (!canonical) {
        int error_number = errno;
        console_log("Error: Can't use the folder %s: %s.\n", folder_path, strerror(error_number));
        if (error)
            *error = g_strdup_printf(_("Error: Can't use the folder %s: %s.\n"), folder_path, strerror(error_number));
        return nullptr;
    }
    AppFolder* existing = (AppFolder*)g_hash_table_lookup(app->folders, canonical);
    if (existing && existing->window) {
        free(canonical);
        gtk_window_present(GTK_WINDOW(existing->window));
        return existing->window;
    }

    char* store_path = alloc_store_path(canonical);
    char* shown_path = alloc_shown_store_path(canonical);
    DBOpen open = db_open(store_path);
    g_free(store_path);
    if (!open.db) {
        // The console's line stays English; the dialog and the launch's error output are the user's.
        console_log("Error: Can't open the database %s.\n", shown_path);
        char* text = g_strdup_printf(_("Can't open the database %s."), shown_path);
        if (open.error) console_log("Error: %s\n", open.error);
        if (gtk_application_get_windows(GTK_APPLICATION(app))) app_show_error_dialog(app, text, open.error);
        if (error)
            *error = open.error ? g_strdup_printf(_("Error: %s %s\n"), text, open.error)
                                : g_strdup_printf(_("Error: %s\n"), text);
        g_free(text);
        g_free(shown_path);
        free(canonical);
        dealloc_db_open(open);
        return nullptr;
    }

    AppFolder* folder = g_new0(AppFolder, 1);
    folder->app = app;
    folder->path = g_strdup(canonical);
    folder->db = open.db;
    free(canonical);
    g_hash_table_replace(app->folders, folder->path, folder);

    char* config_path = alloc_config_path(folder->path);
    GtkApplicationWindow* window = build_app_window(app, app->tls_credentials, open.db, app->console_buffer, config_path);
    g_free(config_path);
    folder->window = TESSEL_APP_WINDOW(window);
    folder->window->folder_path = g_strdup(folder->path);
    g_object_weak_ref(G_OBJECT(window), app_folder_window_gone, folder);
    console_log("Info: Opened the database %s.\n", shown_path);
    if (open.is_read_only) {
        // The file system says why when the store doesn't (a read-only mount, a file without write permission).
        const char* reason = open.error;
        char* store_file = alloc_store_path(folder->path);
        if (!reason && access(store_file, W_OK) != 0) reason = strerror(errno);
        g_free(store_file);
        console_log("Warning: The database %s is read-only: changes can't be saved%s%s.\n", shown_path,
                    reason ? ": " : "", reason ? reason : "");
        app_window_set_store_read_only(folder->window, reason);
    }
    g_free(shown_path);
    dealloc_db_open(open);
    gtk_window_present(GTK_WINDOW(window));
    return folder->window;
}

sqlite3* app_get_window_db(App* app, AppWindow* window)
{
    GHashTableIter iter;
    gpointer key, value;
    g_hash_table_iter_init(&iter, app->folders);
    while (g_hash_table_iter_next(&iter, &key, &value)) {
        AppFolder* folder = (AppFolder*)value;
        if (folder->window == window) return folder->db;
    }
    return nullptr;
}

// A notification's click on a folder's window that was closed opens the folder again.
static AppWindow* open_notified_folder(GApplication* application, const char* folder)
{
    if (!G_TYPE_CHECK_INSTANCE_TYPE(application, app_get_type())) return nullptr;
    return app_open_folder(TESSEL_APP(application), folder, nullptr);
}

// ---- Launches -----------------------------------------------------------------------------------

// The launch's own user data folder: the one its environment names (the primary instance may have
// been started with another).
static char* alloc_launch_data_home(GApplicationCommandLine* command_line)
{
    const char* xdg = g_application_command_line_getenv(command_line, "XDG_DATA_HOME");
    if (xdg && g_path_is_absolute(xdg)) return g_strdup(xdg);
    const char* home = g_application_command_line_getenv(command_line, "HOME");
    if (home && g_path_is_absolute(home)) return g_build_filename(home, ".local", "share", nullptr);
    return g_strdup(g_get_user_data_dir());
}

// Every launch's command line reaches the primary instance here, with the launch's working directory
// and environment; what it returns is that launch's exit status.
static int app_command_line(GApplication* application, GApplicationCommandLine* command_line)
{
    App* app = TESSEL_APP(application);
    gint argc = 0;
    gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
    const char* launch_cwd = g_application_command_line_get_cwd(command_line);
    char* cwd = launch_cwd ? g_strdup(launch_cwd) : g_get_current_dir();
    char* data_home = alloc_launch_data_home(command_line);
    Options options = parse_options(argc, argv, cwd, data_home);
    g_free(data_home);
    g_free(cwd);
    g_strfreev(argv);

    int status = 0;
    if (options.action == OPTIONS_ERROR) {
        g_application_command_line_printerr(command_line, "%s", options.text);
        status = OPTIONS_ERROR_STATUS;
    } else if (options.action != OPTIONS_RUN) {
        g_application_command_line_print(command_line, "%s", options.text);
    } else if (!app->tls_credentials) {
        // init_tls_global has said why on the console.
        g_application_command_line_printerr(command_line, "%s", _("Error: TLS can't be set up; no window opens.\n"));
        status = EXIT_FAILURE;
    } else {
        char* error = nullptr;
        if (!app_open_folder(app, options.folder, &error)) {
            g_application_command_line_printerr(command_line, "%s", error ? error : "");
            status = EXIT_FAILURE;
        }
        g_free(error);
    }
    dealloc_options(options);
    return status;
}

// An activation without a command line (D-Bus, a notification): the window in front, or the user's
// data folder's when none is open.
static void app_activate(GApplication* application)
{
    GtkWindow* window = gtk_application_get_active_window(GTK_APPLICATION(application));
    if (window) {
        gtk_window_present(window);
        return;
    }
    if (!TESSEL_APP(application)->tls_credentials) return;
    const char* argv[] = {"tessel", "--data-home"};
    char* cwd = g_get_current_dir();
    Options options = parse_options(2, argv, cwd, g_get_user_data_dir());
    g_free(cwd);
    if (options.action == OPTIONS_RUN) app_open_folder(TESSEL_APP(application), options.folder, nullptr);
    else console_put(options.text);
    dealloc_options(options);
}

// ---- Signals and shut-down ----------------------------------------------------------------------

// The source is removed, so a second signal of the kind ends the program at once should the clean
// shut-down hang.
static gboolean app_handle_signal(gpointer name)
{
    console_log("Info: Got %s: shutting down.\n", (const char*)name);
    g_application_quit(g_application_get_default());
    return G_SOURCE_REMOVE;
}

// ---- The application's actions ------------------------------------------------------------------

static void app_activate_about(GSimpleAction* action, GVariant* parameter, gpointer user_data)
{
    GtkWindow* parent = gtk_application_get_active_window(GTK_APPLICATION(user_data));
    gtk_show_about_dialog(parent, "program-name", _("Tessel"), "version", TESSEL_SOFTWARE_VERSION, "comments",
                          _("Negotiate an agreement, clause by clause, over XMPP."), "license-type",
                          GTK_LICENSE_GPL_3_0, "logo-icon-name", "org.mornix.tessel",
                          "website", "https://github.com/mornix/tessel", nullptr);
}

// As the shut-down does: every window ends its session and closes its store, then the run ends.
static void app_activate_quit(GSimpleAction* action, GVariant* parameter, gpointer user_data)
{
    GList* windows = g_list_copy(gtk_application_get_windows(GTK_APPLICATION(user_data)));
    for (GList* item = windows; item; item = item->next) gtk_widget_destroy(GTK_WIDGET(item->data));
    g_list_free(windows);
    g_application_quit(G_APPLICATION(user_data));
}

static const GActionEntry APP_ACTIONS[] = {
    {"about", app_activate_about, nullptr, nullptr, nullptr, {}},
    {"quit", app_activate_quit, nullptr, nullptr, nullptr, {}},
};

static void app_startup(GApplication* application)
{
    G_APPLICATION_CLASS(app_parent_class)->startup(application);
    App* app = TESSEL_APP(application);
    if (!app->tls_credentials) {
        app->tls_credentials = init_tls_global();
        app->owns_tls_credentials = app->tls_credentials != nullptr;
    }
    console_flush_on_crash();
    g_unix_signal_add(SIGTERM, app_handle_signal, (gpointer) "SIGTERM");
    g_unix_signal_add(SIGINT, app_handle_signal, (gpointer) "SIGINT");
    g_unix_signal_add(SIGHUP, app_handle_signal, (gpointer) "SIGHUP");
    g_action_map_add_action_entries(G_ACTION_MAP(app), APP_ACTIONS, G_N_ELEMENTS(APP_ACTIONS), app);
    set_app_accels(GTK_APPLICATION(app));
    open_folder_window = open_notified_folder;
}

// The windows go before the application returns from its run: each stops its session (joining its
// thread) and then its folder's store closes; the credentials the sessions used go after them.
static void app_shutdown(GApplication* application)
{
    GList* windows = g_list_copy(gtk_application_get_windows(GTK_APPLICATION(application)));
    for (GList* item = windows; item; item = item->next) gtk_widget_destroy(GTK_WIDGET(item->data));
    g_list_free(windows);
    App* app = TESSEL_APP(application);
    if (app->owns_tls_credentials) {
        deinit_tls_global(app->tls_credentials);
        app->tls_credentials = nullptr;
        app->owns_tls_credentials = false;
    }
    console_put("Info: Shut down: every session has ended and every database is closed.\n");
    console_flush();
    G_APPLICATION_CLASS(app_parent_class)->shutdown(application);
}

static void app_finalize(GObject* object)
{
    App* app = TESSEL_APP(object);
    if (console_text_buffer == app->console_buffer) {
        console_set_sink(nullptr);
        console_text_buffer = nullptr;
    }
    g_clear_object(&app->console_buffer);
    // Windows still open (an App that never ran) keep their stores; a window gone closed its own.
    g_hash_table_destroy(app->folders);
    G_OBJECT_CLASS(app_parent_class)->finalize(object);
}

static void app_class_init(AppClass* klass)
{
    tessel_get_resource();
    G_OBJECT_CLASS(klass)->finalize = app_finalize;
    G_APPLICATION_CLASS(klass)->startup = app_startup;
    G_APPLICATION_CLASS(klass)->activate = app_activate;
    G_APPLICATION_CLASS(klass)->command_line = app_command_line;
    G_APPLICATION_CLASS(klass)->shutdown = app_shutdown;
}

static void app_init(App* app)
{
    app->folders = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, dealloc_folder);
}

App* app_new(gnutls_certificate_credentials_t credentials)
{
    // One id for every launch (notifications and the desktop entry name it); the environment comes
    // along so that --data-home means the launch's own data folder.
    App* app = (App*)g_object_new(app_get_type(), "application-id", "org.mornix.tessel", "flags",
                                  G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_SEND_ENVIRONMENT, nullptr);
    GtkTextTagTable* tags = gtk_text_tag_table_new();
    app->console_buffer = gtk_text_buffer_new(tags);
    g_object_unref(tags);
    app->tls_credentials = credentials;
    console_text_buffer = app->console_buffer;
    console_set_sink(post_console_text);
    return app;
}
