// Test harness for the window: GTK under Xvfb, the App in a fresh working directory, widget drivers.
#include "gui_harness.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/tessel.h"
#include "store/db.h"
#include "ui/app_window_parts.h"
#include "ui/clause_revision_list_item.h"
#include "xmpp/network.h"
#include "xmpp/xmpp.h"

// GTK keeps many allocations until exit; the leak report would only show those.
extern "C" const char* __asan_default_options()
{
    return "detect_leaks=0";
}

// One App serves the whole process. A non-null value means harness_init has run to its end; code
// that can run earlier, such as print_console_tail, has to test it.
static App* harness_app = nullptr;
static sqlite3* harness_db = nullptr;  // the store of the windows harness_new_window makes
// Empty until harness_init has made the directory; the exit handler takes empty as nothing to
// remove.
static std::string harness_dir;
// Zero while this process has no Xvfb of its own to stop.
static pid_t xvfb_pid = 0;

// Runs at exit. Resetting the pid turns a second call into a no-op, and waitpid makes the exit
// wait until the server is really gone.
static void stop_xvfb()
{
    if (xvfb_pid > 0) {
        kill(xvfb_pid, SIGTERM);
        waitpid(xvfb_pid, nullptr, 0);
        xvfb_pid = 0;
    }
}

// Starts a private Xvfb on a free display number (it writes the number to a pipe) and sets DISPLAY.
static bool start_xvfb()
{
    // Xvfb inherits the write end fds[1] across exec and reports its display number there; the
    // parent reads it from fds[0].
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid_t pid = fork();
    if (pid == 0) {
        // Xvfb ends with the test, and keeps none of the test's output pipes open.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        close(fds[0]);
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        char fd_text[16];
        snprintf(fd_text, sizeof(fd_text), "%d", fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd_text, "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
               (char*)nullptr);
        // Reached only when exec failed. _exit skips the exit handlers copied from the parent,
        // which belong to the parent's run.
        _exit(127);
    }
    // The parent has to give up its copy of the write end: with it open, the read below would
    // never see end of file if Xvfb died without writing a number.
    close(fds[1]);
    if (pid < 0) return false;
    xvfb_pid = pid;
    atexit(stop_xvfb);
    char number[32] = {};
    ssize_t count = 0, got;
    // Reads byte by byte up to the newline and keeps one place for the final zero, so at most 31
    // characters. For "99\n" count ends at 2 and DISPLAY becomes ":99".
    while (count < (ssize_t)sizeof(number) - 1 && (got = read(fds[0], number + count, 1)) == 1) {
        if (number[count] == '\n') break;
        count++;
    }
    close(fds[0]);
    number[count] = 0;
    // The pipe closed without a number: Xvfb couldn't be run or gave up.
    if (count == 0) return false;
    std::string display = std::string(":") + number;
    // Overwrites an existing value, which harness_init needs when DISPLAY was set but names a
    // display that can't be opened.
    setenv("DISPLAY", display.c_str(), 1);
    return true;
}

// A passing run leaves nothing behind; a failing one keeps its working directory (store, console copy,
// screenshots) for a person to look at, and so does any run with TESSEL_KEEP_TEST_DIRS set.
static void remove_workdir_after_passing_run()
{
    if (harness_dir.empty() || getenv("TESSEL_KEEP_TEST_DIRS")) return;
    if (!::testing::UnitTest::GetInstance()->Passed()) {
        fprintf(stderr, "the test's working directory is kept: %s\n", harness_dir.c_str());
        return;
    }
    // The process still stands inside the directory, so it steps out before removing it.
    if (chdir("/") != 0) return;
    std::string command = "rm -rf '" + harness_dir + "'";
    if (system(command.c_str()) != 0) fprintf(stderr, "could not remove %s\n", harness_dir.c_str());
}

static void install_screenshot_listener();

// Does the setup once and returns the same App afterwards. The order matters: the environment is
// set before GTK starts, the listener is installed before the working directory changes, and the
// store is opened after that change. Without any display the process aborts, since no window test
// could run.
App* harness_init()
{
    if (harness_app) return harness_app;
    // No session bus for the application: registering then stays local and spawns nothing.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tessel-test-bus", 1);
    // Settings are kept in memory, so a test neither reads nor changes those of the person running
    // it.
    setenv("GSETTINGS_BACKEND", "memory", 1);
    // Keeps GTK from starting the accessibility bridge, which would want a bus.
    setenv("NO_AT_BRIDGE", "1", 1);
    // A display named by the environment is used as it is; a private Xvfb is started only when
    // there is none.
    if (!getenv("DISPLAY") && !start_xvfb()) {
        ADD_FAILURE() << "no X display and Xvfb could not be started";
        abort();
    }
    // gtk_init_check returns false where gtk_init would end the process, which leaves room for a
    // second try on a private Xvfb when DISPLAY names a dead display.
    if (!gtk_init_check(nullptr, nullptr)) {
        if (!start_xvfb() || !gtk_init_check(nullptr, nullptr)) {
            ADD_FAILURE() << "no X display and Xvfb could not be started";
            abort();
        }
    }
    // Has to come before the chdir below, because it records the starting directory as the base of
    // the artefacts folder.
    install_screenshot_listener();
    char dir_template[] = "/tmp/tessel-gui.XXXXXX";
    char* dir = mkdtemp(dir_template);
    // From here on relative names such as "console.log", ".tessel.db" and ".tesselrc" land in the
    // fresh directory, so no run sees another run's store.
    if (!dir || chdir(dir) != 0) abort();
    harness_dir = dir;
    atexit(remove_workdir_after_passing_run);
    // The console's thousands of lines go to a file beside the store: the test's own report stays
    // short enough to read, and a failure prints the last of them.
    int console_fd = open("console.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // When the log can't be opened the run goes on, with the console's output left where it was.
    if (console_fd >= 0) {
        console_set_output_fd(console_fd);
        printf("The console's lines go to %s/console.log\n", dir);
        fflush(stdout);
    }

    gnutls_certificate_credentials_t credentials = init_tls_global();
    harness_db = db_connect(".tessel.db");
    harness_app = app_new(credentials);
    GError* error = nullptr;
    // Registering runs the application's startup without entering g_application_run, as the tests
    // iterate the main loop themselves. A failure is recorded against the test, but the App is
    // still returned.
    if (!g_application_register(G_APPLICATION(harness_app), nullptr, &error)) {
        ADD_FAILURE() << "g_application_register: " << (error ? error->message : "?");
        g_clear_error(&error);
    }
    return harness_app;
}

const std::string& harness_workdir()
{
    return harness_dir;
}

// Every window made here shares the App's credentials and console buffer and the one harness
// store; open_user_window swaps the store for tests that need one per user. The wait for mapping
// lasts at most 5 s, and the window is returned either way.
AppWindow* harness_new_window()
{
    App* app = harness_init();
    GtkApplicationWindow* window = build_app_window(app, app->tls_credentials, harness_db, app->console_buffer, ".tesselrc");
    gtk_widget_show(GTK_WIDGET(window));
    gtk_window_present(GTK_WINDOW(window));
    pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }, 5);
    pump_pending();
    return TESSEL_APP_WINDOW(window);
}

// Handles events until none is waiting and never blocks. Signal handlers, timeouts and idle
// callbacks run inside this call, so a widget may be gone when it returns.
void pump_pending()
{
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

// Each round handles events first and then tests the condition, so the condition is tested at
// least once even with a time of 0. The deadline is looked at between rounds only: a slow handler
// can stretch the wait past it.
bool pump_until(const std::function<bool()>& condition, double seconds)
{
    // The monotonic clock counts microseconds and doesn't jump when the system time is changed;
    // 0.5 s adds 500000.
    gint64 deadline = g_get_monotonic_time() + (gint64)(seconds * G_USEC_PER_SEC);
    for (;;) {
        pump_pending();
        if (condition()) return true;
        if (g_get_monotonic_time() >= deadline) return false;
        // Wait for the next event or a short while, whichever comes first.
        g_usleep(2000);
    }
}

// Replaces the whole content of either kind of input widget, then lets the work that the change
// queued run. The -1 tells GTK that the text ends at its zero byte.
void set_entry_text(GtkWidget* entry, const char* text)
{
    if (GTK_IS_TEXT_VIEW(entry)) gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(entry)), text, -1);
    else gtk_entry_set_text(GTK_ENTRY(entry), text);
    pump_pending();
}

// Adds text at the cursor and keeps what is there, as typing would; set_entry_text replaces it.
void insert_entry_text(GtkWidget* entry, const char* text)
{
    if (GTK_IS_TEXT_VIEW(entry)) {
        gtk_text_buffer_insert_at_cursor(gtk_text_view_get_buffer(GTK_TEXT_VIEW(entry)), text, -1);
        pump_pending();
        return;
    }
    // The insertion moves only this local position, so the cursor is set from it afterwards. With
    // the cursor at 3 in "abc", inserting "de" gives 5, and a second insert continues behind the
    // first.
    gint position = gtk_editable_get_position(GTK_EDITABLE(entry));
    gtk_editable_insert_text(GTK_EDITABLE(entry), text, -1, &position);
    gtk_editable_set_position(GTK_EDITABLE(entry), position);
    pump_pending();
}

void set_text_view_text(GtkWidget* view, const char* text)
{
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), text, -1);
    pump_pending();
}

// The cursor ends up behind the new text, so repeated calls append in order. Selected text isn't
// replaced, unlike with real typing.
void insert_text_view_text(GtkWidget* view, const char* text)
{
    gtk_text_buffer_insert_at_cursor(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), text, -1);
    pump_pending();
}

std::string get_entry_text(GtkWidget* entry)
{
    if (GTK_IS_TEXT_VIEW(entry)) return get_text_view_text(entry);
    return gtk_entry_get_text(GTK_ENTRY(entry));
}

// Returns the chat's text without the stretches that carry the meta tag. The walk goes from one
// toggle of the tag to the next: in "aaBBcc" with BB tagged the stretches are aa, BB and cc, and
// the result is "aacc".
std::string get_chat_text(GtkTextView* view)
{
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
    GtkTextTag* meta = gtk_text_tag_table_lookup(gtk_text_buffer_get_tag_table(buffer), CHAT_VIEW_META_TAG);
    std::string result;
    GtkTextIter iter, next;
    gtk_text_buffer_get_start_iter(buffer, &iter);
    while (!gtk_text_iter_is_end(&iter)) {
        next = iter;
        // False means no further toggle, so the last stretch runs to the end of the buffer and the
        // loop stops. If the tag isn't in the table, meta is null and stretches end at toggles of
        // any tag.
        if (!gtk_text_iter_forward_to_tag_toggle(&next, meta)) gtk_text_buffer_get_end_iter(buffer, &next);
        // Testing the first character is enough, since the tag can't change within a stretch.
        // Without a meta tag every stretch is kept.
        if (!meta || !gtk_text_iter_has_tag(&iter, meta)) {
            char* text = gtk_text_iter_get_text(&iter, &next);
            result += text;
            g_free(text);
        }
        iter = next;
    }
    return result;
}

std::string get_text_view_text(GtkWidget* view)
{
    char* text = gtk_text_buffer_get_all_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)));
    std::string result = text;
    g_free(text);
    return result;
}

// This is the text as shown, without markup and without the underscores of mnemonics.
std::string get_label_text(GtkWidget* label)
{
    return gtk_label_get_text(GTK_LABEL(label));
}

// gtk_button_clicked emits the signal even on a button that no user could press, so the state is
// checked first and a refusal is recorded as a test failure. Null is accepted, which lets the
// result of find_button be passed straight in.
bool click_button(GtkWidget* button)
{
    if (!button) {
        ADD_FAILURE() << "no button to click";
        return false;
    }
    if (!gtk_widget_is_sensitive(button)) {
        ADD_FAILURE() << "button '" << (gtk_button_get_label(GTK_BUTTON(button)) ?: "") << "' is insensitive";
        return false;
    }
    // Takes the ancestors into account too: a visible button in a hidden box counts as hidden.
    if (!gtk_widget_is_visible(button)) {
        ADD_FAILURE() << "button '" << (gtk_button_get_label(GTK_BUTTON(button)) ?: "") << "' is hidden";
        return false;
    }
    gtk_button_clicked(GTK_BUTTON(button));
    pump_pending();
    return true;
}

// Tells whether the widget can be used in effect: an insensitive ancestor makes it false as well.
// The void pointer spares callers the cast from their own widget types.
bool is_sensitive(void* widget)
{
    return gtk_widget_is_sensitive(GTK_WIDGET(widget));
}

// Sends a press and a release through GTK's normal event handling. The widget only selects the
// toplevel: the key goes to whatever has the focus there, so a test has to focus its target first.
// The toplevel must be realized, as its GdkWindow goes into the event.
void press_key(GtkWidget* widget, guint keyval, GdkModifierType state)
{
    GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
    GdkWindow* gdk_window = gtk_widget_get_window(toplevel);
    GdkDisplay* display = gtk_widget_get_display(toplevel);
    GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
    guint16 keycode = 0;
    GdkKeymapKey* keys = nullptr;
    gint n_keys = 0;
    // A keyval that the current layout lacks leaves the hardware code at 0; the event still
    // carries the keyval itself.
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n_keys) && n_keys)
        keycode = (guint16)keys[0].keycode;
    g_free(keys);
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        // gdk_event_free drops a reference to the window, so the event needs one of its own.
        event->key.window = GDK_WINDOW(g_object_ref(gdk_window));
        event->key.send_event = TRUE;
        event->key.time = GDK_CURRENT_TIME;
        event->key.state = state;
        event->key.keyval = keyval;
        event->key.hardware_keycode = keycode;
        gunichar c = gdk_keyval_to_unicode(keyval);
        // g_unichar_to_utf8 writes at most 6 bytes and no final zero; the zeroed array supplies
        // it. The letter a gives "a" with length 1, an arrow key gives "" with length 0.
        char utf8[8] = {};
        if (c) g_unichar_to_utf8(c, utf8);
        // The event owns this string and gdk_event_free releases it, hence the copy.
        event->key.string = g_strdup(utf8);
        event->key.length = (gint)strlen(utf8);
        // GTK looks at the event's device when it checks for grabs, so the event is given the
        // seat's keyboard.
        gdk_event_set_device(event, keyboard);
        gtk_main_do_event(event);
        gdk_event_free(event);
    }
    pump_pending();
}

// Hands the event to the widget directly, so its focus handlers run even where no window manager
// gives windows the focus. The widget must be realized, and the toplevel's choice of focus widget
// isn't changed.
void send_focus_change(GtkWidget* widget, bool in)
{
    GdkEvent* event = gdk_event_new(GDK_FOCUS_CHANGE);
    event->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
    event->focus_change.in = in;
    gtk_widget_send_focus_change(widget, event);
    gdk_event_free(event);
    pump_pending();
}

// When cut_text holds data the editor shows only part of its text. The button is then pressed once
// to show everything and once more to put the view back, so the caller finds it as it was.
std::string whole_editor_text(ClauseView* view)
{
    if (!view->cut_text.data) return get_text_view_text(GTK_WIDGET(view->text_view));
    click_button(GTK_WIDGET(view->show_all_button));
    std::string text = get_text_view_text(GTK_WIDGET(view->text_view));
    click_button(GTK_WIDGET(view->show_all_button));
    return text;
}

// Returns everything the console has received, including lines of earlier tests in the same
// process. A search can therefore match an old line unless the text is unique.
std::string console_text()
{
    pump_pending();
    App* app = harness_init();
    char* text = gtk_text_buffer_get_all_text(app->console_buffer);
    std::string result = text;
    g_free(text);
    return result;
}

bool console_contains(const std::string& text)
{
    return console_text().find(text) != std::string::npos;
}

// Copies and searches the whole console in every round, so a text that came before the call
// succeeds at once.
bool wait_console_contains(const std::string& text, double seconds)
{
    return pump_until([&] { return console_contains(text); }, seconds);
}

// Goes depth first, a container before its children and the children in container order. Callers
// that pick the first match or an index depend on this order. Instances of derived types match
// too.
static void collect_widgets(GtkWidget* widget, GType type, std::vector<GtkWidget*>* found)
{
    if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type)) found->push_back(widget);
    if (GTK_IS_CONTAINER(widget)) {
        GList* children = nullptr;
        // forall also visits internal children, which foreach leaves out, so the parts of
        // composite widgets are found as well.
        gtk_container_forall(
            GTK_CONTAINER(widget), [](GtkWidget* child, gpointer list) { *(GList**)list = g_list_append(*(GList**)list, child); },
            &children);
        for (GList* item = children; item; item = item->next) collect_widgets(GTK_WIDGET(item->data), type, found);
        g_list_free(children);
    }
}

// A null root gives an empty list, so lookups can be chained without a check. The pointers are
// borrowed and last only as long as the widgets.
std::vector<GtkWidget*> find_widgets(GtkWidget* root, GType type)
{
    std::vector<GtkWidget*> found;
    if (root) collect_widgets(root, type, &found);
    return found;
}

// Drops the mnemonic marks from a label: "_Login" becomes "Login". Null gives an empty string.
static std::string without_underscores(const char* text)
{
    std::string result;
    for (const char* c = text; c && *c; c++)
        if (*c != '_') result += *c;
    return result;
}

// Compares whole labels with the underscores left out on both sides, so "_Login" and "Login" find
// the same button. The first match wins even if hidden; buttons without a label are passed over.
GtkWidget* find_button(GtkWidget* root, const char* label)
{
    std::string wanted = without_underscores(label);
    for (GtkWidget* button : find_widgets(root, GTK_TYPE_BUTTON)) {
        const char* text = gtk_button_get_label(GTK_BUTTON(button));
        if (text && without_underscores(text) == wanted) return button;
    }
    return nullptr;
}

// Matches any part of the label, case included, and finds hidden labels too.
GtkWidget* find_label_containing(GtkWidget* root, const char* text)
{
    for (GtkWidget* label : find_widgets(root, GTK_TYPE_LABEL))
        if (strstr(gtk_label_get_text(GTK_LABEL(label)), text)) return label;
    return nullptr;
}

// Counts hidden rows as well. The list is a copy to free; the rows stay with the list box.
int list_rows(GtkListBox* list_box)
{
    GList* children = gtk_container_get_children(GTK_CONTAINER(list_box));
    int count = (int)g_list_length(children);
    g_list_free(children);
    return count;
}

// Expects the child of each row to be a revision list item, and gives "(none)" when no row is
// selected.
std::string selected_revision_label(ClauseView* view)
{
    GtkListBoxRow* row = gtk_list_box_get_selected_row(view->revision_select_list_box);
    if (!row) return "(none)";
    return gtk_label_get_text(TESSEL_CLAUSE_REVISION_LIST_ITEM(gtk_bin_get_child(GTK_BIN(row)))->label);
}

// Entries are numbered in the order of the widget tree; login_window uses 0 for the JID and 1 for
// the password. An index past the last entry gives null.
GtkWidget* login_entry(AppWindow* window, int index)
{
    std::vector<GtkWidget*> entries = find_widgets(GTK_WIDGET(window->login_page), GTK_TYPE_ENTRY);
    return index < (int)entries.size() ? entries[index] : nullptr;
}

GtkWidget* login_button(AppWindow* window)
{
    return find_button(GTK_WIDGET(window->login_page), "_Login");
}

// The status label is the first label of a page.
static std::string page_status(GtkWidget* page)
{
    std::vector<GtkWidget*> labels = find_widgets(page, GTK_TYPE_LABEL);
    for (GtkWidget* label : labels) {
        // The text of a button is a label inside it, so labels directly under a button are
        // skipped: they would otherwise pass for the status.
        GtkWidget* parent = gtk_widget_get_parent(label);
        if (!GTK_IS_BUTTON(parent)) return gtk_label_get_text(GTK_LABEL(label));
    }
    return "";
}

std::string login_status(AppWindow* window)
{
    return page_status(GTK_WIDGET(window->login_page));
}

GtkWidget* registration_entry(AppWindow* window, int index)
{
    std::vector<GtkWidget*> entries = find_widgets(GTK_WIDGET(window->registration_page), GTK_TYPE_ENTRY);
    return index < (int)entries.size() ? entries[index] : nullptr;
}

std::string registration_status(AppWindow* window)
{
    return page_status(GTK_WIDGET(window->registration_page));
}

bool is_main_page_shown(AppWindow* window)
{
    return gtk_stack_get_visible_child(window->stack) == GTK_WIDGET(window->main_page);
}

GtkWidget* visible_main_page(AppWindow* window)
{
    return gtk_stack_get_visible_child(window->main_page_stack);
}

// Builds a text of at least 200 * 1024 = 204800 bytes, plus "end" to show that the tail is there.
// With "A" and " x\n" it begins "ALine 0 x\nLine 1 x\n"; a line break has to come from rest.
std::string long_text(const char* start, const char* rest)
{
    std::string text = start;
    for (int line = 0; text.size() < 200 * 1024; line++) text += "Line " + std::to_string(line) + rest;
    return text + "end";
}

// Turns "alice" into "alice@localhost".
std::string test_jid(const char* user)
{
    // A whole JID names an account of another domain of the test server (bob@evil.localhost).
    if (strchr(user, '@')) return user;
    return std::string(user) + "@localhost";
}

std::string test_password()
{
    const char* password = getenv("TESSEL_TEST_PASSWORD");
    return password ? password : "";
}

// Looks only at whether both variables are set; it doesn't contact the server.
bool have_test_server()
{
    return getenv("TESSEL_TEST_PASSWORD") && getenv("TESSEL_CA_FILE");
}

// Fills in the page and presses the button as a user would. A failure is recorded with the page's
// status text, so callers need only stop.
bool login_window(AppWindow* window, const char* user, double seconds)
{
    set_entry_text(login_entry(window, 0), test_jid(user).c_str());
    set_entry_text(login_entry(window, 1), test_password().c_str());
    if (!click_button(login_button(window))) return false;
    // The wait ends on success, or as soon as the entry is usable again and a status is shown, so
    // a refused log-in doesn't use up the whole time.
    bool shown = pump_until(
        [&] { return is_main_page_shown(window) || (gtk_widget_is_sensitive(login_entry(window, 0)) && !login_status(window).empty()); },
        seconds);
    if (!shown || !is_main_page_shown(window)) {
        ADD_FAILURE() << "log-in of " << user << " failed: '" << login_status(window) << "'";
        return false;
    }
    return true;
}

// Captures the whole root window with ImageMagick's import. The path is put between single quotes
// in a shell command, so it can't contain one. A failure is only printed and doesn't fail the
// test.
void take_screenshot(const char* path)
{
    pump_pending();
    std::string command = std::string("import -window root '") + path + "' >/dev/null 2>&1";
    if (system(command.c_str()) != 0) fprintf(stderr, "screenshot %s failed\n", path);
}

// Returns the first column of the first row, or -1 when the statement can't be prepared or gives
// no row, so an error can be told from a count of 0.
s64 query_count(sqlite3* db, const char* sql)
{
    sqlite3_stmt* statement = nullptr;
    s64 count = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW)
        count = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return count;
}

// Gives each name a store of its own under the working directory, so harness_init must have run.
// An existing directory is used again, which lets a test reopen a user's store.
sqlite3* open_user_db(const std::string& name)
{
    std::string dir = harness_workdir() + "/" + name;
    mkdir(dir.c_str(), 0700);
    return db_connect((dir + "/.tessel.db").c_str());
}

AppWindow* open_user_window(const char* user, sqlite3* db)
{
    AppWindow* window = harness_new_window();
    // The window was built on the shared store. Both pointers are switched before the log-in, so
    // that the session's data goes to this user's store from the start.
    window->db = db;
    window->view_context.db = db;  // the views write where the window does
    // A failed log-in marks the test as failed, yet the window is still returned and has to be
    // closed.
    EXPECT_TRUE(login_window(window, user, 30));
    return window;
}

void quit_user_window(AppWindow* window)
{
    // As when the user closes the window: the session is stopped and its thread joined first.
    gtk_widget_destroy(GTK_WIDGET(window));
    pump_pending();
}

ProcedureView* procedure_view_of(AppWindow* window, Procedure* procedure)
{
    return app_window_get_procedure_view(window, procedure);
}

// Null when the procedure has no view, so a test can ask before anything was opened.
ClauseView* clause_view_of(AppWindow* window, Procedure* procedure, Clause* clause)
{
    ProcedureView* view = procedure_view_of(window, procedure);
    return view ? procedure_view_get_clause_view(view, clause) : nullptr;
}

ClauseChatPage* clause_chat_of(AppWindow* window, Procedure* procedure, Clause* clause)
{
    ProcedureView* view = procedure_view_of(window, procedure);
    return view ? procedure_view_get_clause_chat_page(view, clause) : nullptr;
}

ContactChatPage* contact_chat_of(AppWindow* window, Contact* contact)
{
    return app_window_get_contact_chat_page(window, contact);
}

ContactListItem* contact_item_of(AppWindow* window, Contact* contact)
{
    return app_window_get_contact_list_item(window, contact);
}

bool is_window_online(AppWindow* window)
{
    return session_is_online(window->session);
}

std::string window_jid(AppWindow* window)
{
    // The String carries its size and may have null data; the copy covers both and stays valid
    // after the session is gone.
    String jid = session_get_account(window->session).bare_jid;
    return std::string(jid.data ? jid.data : "", jid.size);
}

// Starts from a zeroed stanza, so the fields not set here stay empty, and passes on the result of
// session_send.
u64 send_from_window(AppWindow* window, StanzaKind kind, String to, String text)
{
    OutgoingStanza stanza = {};
    stanza.kind = kind;
    stanza.to = to;
    stanza.text = text;
    return session_send(window->session, stanza);
}

// Writes the bytes as they are, past session_send, for stanzas that the window itself wouldn't
// build. False means the session can't send or the write was incomplete.
bool send_raw_from_window(AppWindow* window, const std::string& stanza)
{
    Session* session = window->session;
    if (!session_can_send(session)) return false;
    // Holds the session's send lock for the whole write, so that these bytes can't land in the
    // middle of a stanza sent by another thread.
    pthread_mutex_lock(&session->send_lock);
    u64 sent = send_all_tls_data(session->connection.tls_session, String{(char*)stanza.data(), stanza.size()});
    pthread_mutex_unlock(&session->send_lock);
    return sent == stanza.size();
}

// Sends a ping and waits until its answer shows in the console. The server answers on the same
// ordered stream, so whatever it sent before the answer has arrived by then.
bool settle_window_stream(AppWindow* window, double seconds)
{
    // Counts across the whole process, since the console keeps the answers of earlier calls. The
    // quotes in the search keep 'settle-1' from matching 'settle-10'.
    static int count = 0;
    std::string id = "settle-" + std::to_string(++count);
    std::string ping = "<iq type='get' id='" + id + "'><ping xmlns='urn:xmpp:ping'/></iq>";
    if (!send_raw_from_window(window, ping)) return false;
    // Only the answer is logged (a raw send isn't): its id is not one of the window's, which says so.
    return wait_console_contains("'" + id + "'", seconds);
}

bool wait_until_gone(AppWindow* window, const char* bare_jid, double seconds)
{
    return pump_until([&] {
        // Looked up anew in every round, as the contact may appear during the wait; an unknown
        // contact doesn't count as gone.
        Contact* contact = contact_stack_get_by_bare_jid(window->contacts, to_string(bare_jid));
        return contact && contact->status == "unavailable";
    }, seconds);
}

GtkInfoBar* find_notice_bar(AppWindow* window, const char* text)
{
    for (GtkWidget* bar : find_widgets(GTK_WIDGET(window->notices_box), GTK_TYPE_INFO_BAR)) {
        // Hidden bars are skipped, so a notice that is no longer shown can't match.
        if (gtk_widget_get_visible(bar) && find_label_containing(bar, text)) return GTK_INFO_BAR(bar);
    }
    return nullptr;
}

// Looks at the roster of one window only; make_mutual_contacts asks in both directions, since the
// two rosters are updated separately.
static bool is_contact_both_ways(AppWindow* window, AppWindow* other)
{
    std::string jid = window_jid(other);
    // The String borrows the bytes of jid, which has to outlive the lookup.
    Contact* contact = contact_stack_get_by_bare_jid(window->contacts, String{(char*)jid.data(), jid.size()});
    return contact && contact->is_in_roster && contact->subscription == "both";
}

// Window a asks, b presses Allow, and then both rosters have to reach "both" in time. The two
// waits each get the full time, so the call can take twice the seconds given.
bool make_mutual_contacts(AppWindow* a, AppWindow* b, double seconds)
{
    std::string b_jid = window_jid(b);
    std::string a_jid = window_jid(a);
    app_window_request_subscription(a, String{(char*)b_jid.data(), b_jid.size()});
    GtkInfoBar* request = nullptr;
    std::string asks = a_jid + " asks to see your presence";
    // Contacts already (an earlier test of the same server made them): the server's roster says so.
    auto is_mutual = [&] { return is_contact_both_ways(a, b) && is_contact_both_ways(b, a); };
    // The condition stores the bar it finds. If the wait succeeds with request still null, the two
    // were contacts already and there is nothing to allow.
    if (!pump_until([&] { return (request = find_notice_bar(b, asks.c_str())) != nullptr || is_mutual(); }, seconds))
        return false;
    if (!request) return true;
    if (!click_button(find_button(GTK_WIDGET(request), "Allow"))) return false;
    return pump_until(is_mutual, seconds);
}

// ---- Screenshots of a failed test ---------------------------------------------------------------

static std::string artefacts_base;  // where the process started: ctest runs it in the build folder

// An environment variable that is set but empty counts as unset, and the folder under the starting
// directory is used.
std::string test_artefacts_dir()
{
    const char* named = getenv("TESSEL_TEST_ARTEFACTS");
    return named && named[0] ? std::string(named) : artefacts_base + "/test-artefacts";
}

// Writes one image per open window and returns the paths that were really written; the list is
// empty if the folder can't be made.
std::vector<std::string> save_window_screenshots(const std::string& dir)
{
    std::vector<std::string> files;
    pump_pending();
    if (g_mkdir_with_parents(dir.c_str(), 0755) != 0) return files;
    GList* toplevels = gtk_window_list_toplevels();
    int index = 0;
    for (GList* item = toplevels; item; item = item->next) {
        GtkWidget* widget = GTK_WIDGET(item->data);
        // Leaves out unmapped windows and popups such as menus and tooltips.
        if (!gtk_widget_get_mapped(widget) || gtk_window_get_window_type(GTK_WINDOW(widget)) != GTK_WINDOW_TOPLEVEL)
            continue;
        // Drawn by the widgets themselves into an image: without a window manager the windows
        // overlap, and what the screen holds may belong to another one.
        int width = gtk_widget_get_allocated_width(widget), height = gtk_widget_get_allocated_height(widget);
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
        cairo_t* cr = cairo_create(surface);
        gtk_widget_draw(widget, cr);
        cairo_destroy(cr);
        // The number keeps two windows of the same type apart, as in "0-GtkWindow.png" and
        // "1-GtkWindow.png".
        std::string path = dir + "/" + std::to_string(index++) + "-" + G_OBJECT_TYPE_NAME(widget) + ".png";
        if (cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS) files.push_back(path);
        cairo_surface_destroy(surface);
    }
    g_list_free(toplevels);
    return files;
}

namespace {
// At a test's first failed assertion, while its windows still show what went wrong (a test closes
// its windows before it ends).
// The console's last lines, as they stood at a failure.
static void print_console_tail(size_t lines)
{
    // A failure can be reported while harness_init is still at work. Calling console_text here
    // would enter that setup again, so the buffer is read directly and only if the App exists.
    if (!harness_app) return;
    GtkTextBuffer* buffer = harness_app->console_buffer;
    GtkTextIter start, end;
    gtk_text_buffer_get_end_iter(buffer, &end);
    start = end;
    // Stops at the start of the buffer when there are fewer lines.
    gtk_text_iter_backward_lines(&start, (gint)lines);
    gtk_text_iter_set_line_offset(&start, 0);
    char* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    printf("The console's last %zu lines:\n%s\n", lines, text);
    fflush(stdout);
    g_free(text);
}

class ScreenshotListener : public ::testing::EmptyTestEventListener {
public:
    // The test under way: UnitTest::current_test_info() would wait for the lock that reporting the
    // failure holds.
    const ::testing::TestInfo* test = nullptr;
    // Set at the first failure and cleared when the next test starts, so one test saves its
    // windows once.
    bool is_saved = false;

private:
    void OnTestStart(const ::testing::TestInfo& info) override
    {
        test = &info;
        is_saved = false;
    }
    // Without a current test there is no name for the folder, so failures reported between tests
    // are ignored.
    void OnTestEnd(const ::testing::TestInfo&) override { test = nullptr; }
    void OnTestPartResult(const ::testing::TestPartResult& result) override
    {
        if (!result.failed() || is_saved || !test) return;
        // Set before the work, because saving handles pending events and those can run code that
        // fails another assertion.
        is_saved = true;
        print_console_tail(40);
        std::string dir = test_artefacts_dir() + "/" + test->test_suite_name() + "." + test->name();
        std::vector<std::string> files = save_window_screenshots(dir);
        printf("Screenshots of the %zu open windows: %s/\n", files.size(), dir.c_str());
        fflush(stdout);
    }
};
}  // namespace

static void install_screenshot_listener()
{
    char* cwd = g_get_current_dir();
    artefacts_base = cwd;
    g_free(cwd);
    // The listener list takes ownership when it is appended below, so it isn't deleted here.
    ScreenshotListener* listener = new ScreenshotListener;
    // Installed from within the first window test, after its start was announced.
    listener->test = ::testing::UnitTest::GetInstance()->current_test_info();
    ::testing::UnitTest::GetInstance()->listeners().Append(listener);
}

// Gives "TEXT / SECONDARY" for each visible message dialog; a missing part is empty, as in "TEXT /
// ".
std::vector<std::string> shown_dialogs()
{
    std::vector<std::string> texts;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
        if (!GTK_IS_MESSAGE_DIALOG(item->data) || !gtk_widget_get_visible(GTK_WIDGET(item->data))) continue;
        gchar* text = nullptr;
        gchar* secondary = nullptr;
        g_object_get(item->data, "text", &text, "secondary-text", &secondary, nullptr);
        texts.push_back(std::string(text ? text : "") + " / " + (secondary ? secondary : ""));
        g_free(text);
        g_free(secondary);
    }
    g_list_free(toplevels);
    return texts;
}

// Answers each message dialog with the close response, as its close button would; what happens
// then is up to the dialog's own handler, which the final pump lets finish.
void close_dialogs()
{
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next)
        if (GTK_IS_MESSAGE_DIALOG(item->data)) gtk_dialog_response(GTK_DIALOG(item->data), GTK_RESPONSE_CLOSE);
    g_list_free(toplevels);
    pump_pending();
}
