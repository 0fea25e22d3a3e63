// The main window as a user meets it: title, console toggle, .tesselrc, page validation, start-up.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/tessel.h"
#include "gui_harness.h"
#include "ui/console_view.h"
#include "ui/procedure_creation_page.h"

// The text and its release.
static std::string take_text(char* text)
{
    // A null pointer becomes an empty string, since building a std::string from null is undefined.
    // The copy is made before g_free, which accepts null, so the caller gives up the pointer it
    // passed in.
    std::string taken = text ? text : "";
    g_free(text);
    return taken;
}

static void write_file(const std::string& path, const std::string& text)
{
    // Opening for output empties an existing file, so a later case replaces the text of an earlier
    // one. The stream closes on return, so a window or program started next reads the whole text.
    std::ofstream out(path, std::ios::binary);
    out << text;
}

static std::string read_file(const std::string& path)
{
    // A file that can't be opened gives an empty string instead of an error, so the caller's
    // comparison with the expected text is what fails.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

static void close_window(AppWindow* window)
{
    // The window pointer must not be used after this call.
    gtk_widget_destroy(GTK_WIDGET(window));
    pump_pending();
}

TEST(AppWindow, BuiltTitledWithHiddenConsoleAndTheLoginPage)
{
    AppWindow* window = harness_new_window();
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(window)), "Tessel");
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window->console)));
    EXPECT_EQ(gtk_paned_get_position(window->console_paned), 0);
    EXPECT_EQ(gtk_stack_get_visible_child(window->stack), GTK_WIDGET(window->login_page));
    // The page inside the main view is already chosen while the outer stack still shows the login
    // page.
    EXPECT_EQ(visible_main_page(window), GTK_WIDGET(window->procedure_creation_page));
    gint width = 0, height = 0;
    gtk_window_get_default_size(GTK_WINDOW(window), &width, &height);
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 640);
    // The login button is the default widget, so Enter in an entry logs in.
    EXPECT_EQ(gtk_window_get_default_widget(GTK_WINDOW(window)), login_button(window));
    // GTK gives the first focusable widget the focus: the account entry.
    EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(window)), login_entry(window, 0));
    close_window(window);
}

TEST(AppWindow, AltGraveTogglesTheConsoleWithTheHeightSharedByAllWindows)
{
    AppWindow* first = harness_new_window();
    press_key(GTK_WIDGET(first), GDK_KEY_grave, GDK_MOD1_MASK);
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(first->console)));
    // The height is shared between windows, so 200 holds only while no earlier test in this
    // process has moved the divider.
    EXPECT_EQ(gtk_paned_get_position(first->console_paned), 200);
    press_key(GTK_WIDGET(first), GDK_KEY_grave, GDK_MOD1_MASK);
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(first->console)));
    EXPECT_EQ(gtk_paned_get_position(first->console_paned), 0);

    // Alt with other modifiers still toggles; the divider dragged to 300 is remembered.
    press_key(GTK_WIDGET(first), GDK_KEY_grave, (GdkModifierType)(GDK_MOD1_MASK | GDK_CONTROL_MASK));
    EXPECT_EQ(gtk_paned_get_position(first->console_paned), 200);
    // Setting the position stands in for a drag. The next press closes the console at 300 and the
    // one after opens it again, so the 300 read then comes from the remembered height, not from
    // this call.
    gtk_paned_set_position(first->console_paned, 300);
    press_key(GTK_WIDGET(first), GDK_KEY_grave, GDK_MOD1_MASK);
    press_key(GTK_WIDGET(first), GDK_KEY_grave, GDK_MOD1_MASK);
    EXPECT_EQ(gtk_paned_get_position(first->console_paned), 300);
    // Leaves the first console closed, so that below just the second window's console is open.
    press_key(GTK_WIDGET(first), GDK_KEY_grave, GDK_MOD1_MASK);

    // This window's divider has never been moved, so opening at 300 shows that the height is not
    // kept per window.
    AppWindow* second = harness_new_window();
    press_key(GTK_WIDGET(second), GDK_KEY_grave, GDK_MOD1_MASK);
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(second->console)));
    EXPECT_EQ(gtk_paned_get_position(second->console_paned), 300);
    // Both windows show the one console text while their console is open; a hidden one holds none.
    EXPECT_FALSE(console_view_is_active(first->console));
    press_key(GTK_WIDGET(first), GDK_KEY_grave, GDK_MOD1_MASK);
    EXPECT_TRUE(console_view_is_active(first->console));
    console_put("Info: one console for both windows\n");
    // The line may reach the console text after console_put returns. Reading the views before it
    // has arrived could compare texts that lack it.
    ASSERT_TRUE(wait_console_contains("Info: one console for both windows\n"));
    std::string first_text = take_text(console_view_get_text(first->console));
    EXPECT_NE(first_text.find("Info: one console for both windows\n"), std::string::npos);
    // The whole texts are compared, not just the new line: the first console was opened again
    // after the second, so it must also have regained the earlier lines.
    EXPECT_EQ(take_text(console_view_get_text(second->console)), first_text);
    close_window(second);
    close_window(first);
}

TEST(AppWindow, PlainGraveAndAltWithAnotherKeyReachTheFocusedEntry)
{
    AppWindow* window = harness_new_window();
    GtkWidget* account = login_entry(window, 0);
    // The key presses below are sent to the window, which has to pass on what it does not use
    // itself. The entry's text shows whether it did.
    gtk_widget_grab_focus(account);
    press_key(GTK_WIDGET(window), GDK_KEY_grave);
    EXPECT_EQ(get_entry_text(account), "`");
    EXPECT_EQ(gtk_paned_get_position(window->console_paned), 0);
    press_key(GTK_WIDGET(window), GDK_KEY_a);
    EXPECT_EQ(get_entry_text(account), "`a");
    // Alt+a is not the console key: the console stays hidden.
    press_key(GTK_WIDGET(window), GDK_KEY_a, GDK_MOD1_MASK);
    EXPECT_EQ(gtk_paned_get_position(window->console_paned), 0);
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window->console)));
    close_window(window);
}

TEST(AppWindow, LinesLoggedBeforeTheWindowReachTheConsole)
{
    harness_new_window();
    EXPECT_TRUE(wait_console_contains("GnuTLS init...\n"));
    // Just the prefix is matched, because the test does not fix the number that follows.
    EXPECT_TRUE(wait_console_contains("tls_certs_count: "));
}

TEST(AppWindow, ConsoleAndStandardOutputShowTheSameLines)
{
    harness_init();
    std::string path = harness_workdir() + "/stdout.txt";
    FILE* file = fopen(path.c_str(), "w");
    // The previous descriptor is kept and put back before fclose, so that no later console line is
    // written to a closed descriptor.
    s32 saved = console_set_output_fd(fileno(file));
    console_log("Info: one %d\n", 1);
    // These characters are special in markup; both outputs must show them as they are, unescaped.
    console_put("Warning: two <&'\">\n");
    console_set_output_fd(saved);
    fclose(file);
    std::string expected = "Info: one 1\nWarning: two <&'\">\n";
    // The file must match exactly, as it receives just what was logged between the two descriptor
    // changes. The console is searched instead, because it may hold earlier lines too.
    EXPECT_EQ(read_file(path), expected);
    EXPECT_TRUE(wait_console_contains(expected));
}

TEST(AppWindow, TesselrcPreFillsTheLoginPage)
{
    harness_init();
    // The rows fix how lines are read: spaces around "=" are optional, a last line needs no
    // newline, a repeated bare_jid takes the later value, and an unknown line before it is
    // skipped. The password counts when it directly follows the account line: a password with no
    // account before it, a blank line between them or a space after the account leaves it empty.
    struct Case {
        const char* text;
        const char* account;
        const char* password;
    } cases[] = {
        {"bare_jid=a@b.c\npassword = secret\n", "a@b.c", "secret"},
        {"bare_jid = a@b.c\npassword=secret", "a@b.c", "secret"},
        {"password = secret\n", "", ""},
        {"bare_jid = a@b.c\n\npassword = secret\n", "a@b.c", ""},
        {"bare_jid = a@b.c \npassword = secret\n", "a@b.c", ""},
        {"bare_jid = x@y\nbare_jid = a@b.c\n", "a@b.c", ""},
        {"other = 1\nbare_jid = a@b.c\npassword = pw\n", "a@b.c", "pw"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The file has to be in place before the window is made, since the entries are checked
        // straight after creation. That is why each case builds a window of its own.
        write_file(".tesselrc", c.text);
        AppWindow* window = harness_new_window();
        EXPECT_EQ(get_entry_text(login_entry(window, 0)), c.account);
        EXPECT_EQ(get_entry_text(login_entry(window, 1)), c.password);
        // An empty string has a zero first character, so the button is expected to work just when
        // both texts are present. The filled accounts in this table are all well formed, so their
        // format plays no part here.
        EXPECT_EQ(gtk_widget_is_sensitive(login_button(window)), c.account[0] && c.password[0]);
        close_window(window);
    }
    // A missing file is not fatal: the window still opens with an empty account, and the error
    // goes to the console.
    unlink(".tesselrc");
    AppWindow* window = harness_new_window();
    EXPECT_TRUE(wait_console_contains("Error: open: .tesselrc: No such file or directory\n"));
    EXPECT_EQ(get_entry_text(login_entry(window, 0)), "");
    close_window(window);
}

TEST(LoginPage, ValidationWhileTypingAndTheRefusalTexts)
{
    AppWindow* window = harness_new_window();
    GtkWidget* account = login_entry(window, 0);
    GtkWidget* password = login_entry(window, 1);
    GtkWidget* button = login_button(window);
    EXPECT_FALSE(gtk_widget_is_sensitive(button));
    // A valid account has text on both sides of exactly one "@" and no "/". So "a@b" passes, while
    // "a@b/res" fails for its slash and "a@b@c" for its second "@".
    struct Case {
        const char* account;
        bool valid;
    } cases[] = {
        {"a@b", true},          {"alice@localhost", true}, {"a@b/res", false}, {"@b", false},
        {"a@", false},          {"a@b@c", false},          {"/a@b", false},    {"ab", false},
        {"", false},
    };
    // With a password already present, the button's state in the loop depends on the account
    // alone.
    set_entry_text(password, "pw");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.account);
        set_entry_text(account, c.account);
        EXPECT_EQ(gtk_widget_is_sensitive(button), c.valid);
    }
    set_entry_text(account, "a@b");
    set_entry_text(password, "");
    EXPECT_FALSE(gtk_widget_is_sensitive(button));

    // The handler still guards every activation path (emitted directly, as an insensitive button
    // cannot be clicked): the account is tested first, then the password, then the format.
    struct Refusal {
        const char* account;
        const char* password;
        const char* status;
    } refusals[] = {
        {"", "", "Input an account"},
        {"", "pw", "Input an account"},
        {"a@b", "", "Input a password"},
        {"a@", "pw", "Incorrect account format"},
        {"a@b/r", "pw", "Incorrect account format"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.status);
        set_entry_text(account, r.account);
        set_entry_text(password, r.password);
        // The console text is captured before each click, so that any line added by a refused
        // attempt shows as a difference.
        std::string before = console_text();
        gtk_button_clicked(GTK_BUTTON(button));
        pump_pending();
        EXPECT_EQ(login_status(window), r.status);
        // The account entry stays editable after a refusal, so the user can correct it at once.
        EXPECT_TRUE(gtk_widget_is_sensitive(account));
        EXPECT_EQ(console_text(), before);  // no thread, no console line
    }
    // A registration left with Cancel still runs on the window's connection: no log-in starts meanwhile.
    // As while a registration thread runs (none is started here).
    window->session->thread_kind = SESSION_THREAD_REGISTRATION;
    set_entry_text(account, "a@b");
    set_entry_text(password, "pw");
    std::string before = console_text();
    // Both fields are valid, so the button can be clicked here, unlike in the refusals above. The
    // registration check therefore has to happen in the handler.
    ASSERT_TRUE(click_button(button));
    pump_pending();
    EXPECT_EQ(login_status(window), "A registration is still under way");
    EXPECT_TRUE(gtk_widget_is_sensitive(account));
    EXPECT_EQ(console_text(), before);
    // Put back before the window closes, because no registration thread exists to match the value.
    window->session->thread_kind = SESSION_THREAD_NONE;
    close_window(window);
}

TEST(RegistrationPage, ValidationEscapeAndCancel)
{
    AppWindow* window = harness_new_window();
    click_button(find_button(GTK_WIDGET(window->login_page), "_Register"));
    EXPECT_EQ(gtk_stack_get_visible_child(window->stack), GTK_WIDGET(window->registration_page));
    // Both pages have a button labelled "_Register", so the search starts from the page and not
    // from the window.
    GtkWidget* register_button = find_button(GTK_WIDGET(window->registration_page), "_Register");
    EXPECT_EQ(gtk_window_get_default_widget(GTK_WINDOW(window)), register_button);
    GtkWidget* account = registration_entry(window, 0);
    GtkWidget* password1 = registration_entry(window, 1);
    GtkWidget* password2 = registration_entry(window, 2);
    // The passwords must be equal and not empty: "secret" and "secreT" differ in case, "secret1"
    // merely begins with the first password, and two empty ones match but are still refused.
    struct Case {
        const char* account;
        const char* password1;
        const char* password2;
        bool valid;
    } cases[] = {
        {"new@localhost", "secret", "secret", true},
        {"new@localhost", "secret", "secreT", false},
        {"new@localhost", "secret", "secret1", false},
        {"new@localhost", "", "", false},
        {"new@localhost", "x", "", false},
        {"new@", "secret", "secret", false},
        {"new@localhost/r", "secret", "secret", false},
        {"", "secret", "secret", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.account) + " " + c.password1 + " " + c.password2);
        set_entry_text(account, c.account);
        set_entry_text(password1, c.password1);
        set_entry_text(password2, c.password2);
        EXPECT_EQ(gtk_widget_is_sensitive(register_button), c.valid);
    }

    // Escape goes back to the login page, leaving its fields as they were.
    set_entry_text(login_entry(window, 0), "kept@localhost");
    // The focus is inside an entry, so Escape must work while the user is typing.
    gtk_widget_grab_focus(password1);
    press_key(GTK_WIDGET(window), GDK_KEY_Escape);
    EXPECT_EQ(gtk_stack_get_visible_child(window->stack), GTK_WIDGET(window->login_page));
    EXPECT_EQ(get_entry_text(login_entry(window, 0)), "kept@localhost");
    // The default widget has to follow the page, or Enter on the login page would still activate
    // the registration button.
    EXPECT_EQ(gtk_window_get_default_widget(GTK_WINDOW(window)), login_button(window));

    click_button(find_button(GTK_WIDGET(window->login_page), "_Register"));
    click_button(find_button(GTK_WIDGET(window->registration_page), "_Cancel"));
    EXPECT_EQ(gtk_stack_get_visible_child(window->stack), GTK_WIDGET(window->login_page));
    close_window(window);
}

// Runs the built program in a directory of its own; returns its exit status and output.
static int run_program(const std::string& dir, const char* timeout_seconds, std::string* output)
{
    // Without the variable the result is -1 and output is left untouched, so callers assert that
    // it is set first.
    const char* binary = getenv("TESSEL_BINARY");
    if (!binary) return -1;
    // Changing directory first makes relative names such as .tessel.db and out.txt land in dir,
    // and "&&" keeps the program from running elsewhere if that fails. Leak detection is off so
    // that leaks found at exit in a sanitizer build can't change the exit status.
    std::string command = "cd '" + dir + "' && ASAN_OPTIONS=detect_leaks=0 ";
    // The timeout command exits with 124 when it had to stop the program, and otherwise passes on
    // the program's own status. A null limit lets the program run until it ends by itself.
    if (timeout_seconds) command += std::string("timeout -s TERM ") + timeout_seconds + " ";
    // A relative binary path would be looked up from dir, because the shell has already moved
    // there. Standard error joins standard output in the file, so messages from either can be
    // searched.
    command += std::string("'") + binary + "' > out.txt 2>&1";
    int status = system(command.c_str());
    *output = read_file(dir + "/out.txt");
    // system() returns an encoded wait status, which must be unpacked. An end by signal gives -1,
    // which no exit status can equal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An error reply naming id 0 answers no request: it must not open the own profile for editing (where
// Save would publish an empty profile) nor touch the contractor's button.
TEST(AppWindow, AnIqErrorWithIdZeroAnswersNoRequest)
{
    AppWindow* window = harness_new_window();
    GtkWidget* vcard_button = procedure_creation_page_get_contractor_vcard_button(window->procedure_creation_page);
    // Enabled beforehand, so that a handler which wrongly changed the button would be noticed at
    // the end.
    gtk_widget_set_sensitive(vcard_button, TRUE);
    window->get_vcard_id = 5;
    // Zero here means that no own profile request is pending, yet it equals the id in the error. A
    // plain comparison of the two would match, so the handler must rule out zero.
    window->get_own_vcard_id = 0;
    XMPPIQErrorSignal error = {0};
    app_window_handle_xmpp_event(window, XMPP_EVENT_IQ_ERROR, &error);
    EXPECT_TRUE(wait_console_contains("Warning: Got an IQ an ID 0 which doesn't correspond to any requested.\n"));
    EXPECT_EQ(visible_main_page(window), GTK_WIDGET(window->procedure_creation_page));
    // The request with id 5 is still waiting for its answer and must not be cleared by an
    // unrelated error.
    EXPECT_EQ(window->get_vcard_id, 5u);
    EXPECT_TRUE(gtk_widget_get_sensitive(vcard_button));
    close_window(window);
}

static std::string make_dir(const char* name)
{
    std::string dir = harness_workdir() + "/" + name;
    // An existing directory is kept with its contents, so each test passes a name of its own.
    mkdir(dir.c_str(), 0700);
    return dir;
}

TEST(Program, TextFileAsDatabaseEndsStartUpWithFailure)
{
    harness_init();
    ASSERT_TRUE(getenv("TESSEL_BINARY"));
    std::string dir = make_dir("textdb");
    write_file(dir + "/.tessel.db", "This is not a database, just text.\n");
    std::string output;
    // The limit of 20 seconds is just a bound: the program should end by itself with 1, and had it
    // kept running the status would be 124.
    int status = run_program(dir, "20", &output);
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find("Error: Can't open the database .tessel.db.\n"), std::string::npos) << output;
    // The refused file must keep its content, so a user's file is not overwritten by a new
    // database.
    EXPECT_EQ(read_file(dir + "/.tessel.db"), "This is not a database, just text.\n");
}

// Builds a text from row counts and table names, to compare two states of a database. Table a with
// 2 rows and b with none gives "2\na 0\nb ", as the callback adds the count before the name is
// appended.
static std::string describe_database(const std::string& path)
{
    sqlite3* db = nullptr;
    std::string description;
    // Read-only mode does not create a missing file, so looking at the database can't bring it
    // into being.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return "unreadable";
    std::vector<std::string> tables;
    // SQLite takes a plain function pointer, so the lambda captures nothing and gets its target
    // through the void pointer. Sorting by name keeps the text independent of the order in which
    // tables were created.
    sqlite3_exec(
        db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;",
        [](void* list, int, char** values, char**) {
            ((std::vector<std::string>*)list)->push_back(values[0]);
            // Zero tells SQLite to go on with the next row; any other value would abort the query.
            return 0;
        },
        &tables, nullptr);
    for (const std::string& table : tables) {
        std::string sql = "SELECT count(*) FROM " + table + ";";
        sqlite3_exec(
            db, sql.c_str(),
            [](void* text, int, char** values, char**) {
                *(std::string*)text += std::string(values[0]) + "\n";
                return 0;
            },
            &description, nullptr);
        description = description + table + " ";
    }
    sqlite3_close(db);
    return description;
}

TEST(Program, FirstStartCreatesTheDatabaseAndASecondAddsNothing)
{
    harness_init();
    ASSERT_TRUE(getenv("TESSEL_BINARY"));
    std::string dir = make_dir("fresh");
    std::string output;
    // The program runs until it is stopped; the window opening is enough.
    int status = run_program(dir, "4", &output);
    EXPECT_EQ(status, 124) << output;  // still running when stopped
    std::string first = describe_database(dir + "/.tessel.db");
    // Also guards the last comparison: two results of "unreadable", or two empty ones, would be
    // equal without proving anything.
    EXPECT_NE(first.find("app_info"), std::string::npos) << first;
    run_program(dir, "4", &output);
    // Equal texts mean the same tables with the same row counts. A value changed within an
    // existing row would not show.
    EXPECT_EQ(describe_database(dir + "/.tessel.db"), first);
}
