// The application: a window and a store per folder, stores that can't be opened or are read-only, the
// bounded console view, a 1 MB stanza with the console open (suite Application, in-process under Xvfb, in a
// private mount and network namespace); and the built program under one session bus against the test
// server: second launches handed to the first process, log-ins into each folder's own store, and the
// signals that end a run cleanly (suite Launch).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ui/console_view.h"
#include "base/tessel.h"
#include "fake_xmpp_server.h"
#include "gui_harness.h"
#include "store/db.h"
#include "ui/app.h"

namespace {

const char SHUT_DOWN_LINE[] = "Info: Shut down: every session has ended and every database is closed.\n";
const char READ_ONLY_TEXT[] = "Changes can't be saved: the local database is read-only.";

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::string make_dir(const std::string& path)
{
    mkdir(path.c_str(), 0700);
    return path;
}

std::string make_temp_dir(const char* prefix)
{
    std::string name = std::string("/tmp/") + prefix + ".XXXXXX";
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back(0);
    const char* dir = mkdtemp(buffer.data());
    return dir ? dir : "";
}

// How many of this process's descriptors are open on the file.
int count_open_descriptors(const std::string& path)
{
    int count = 0;
    for (int fd = 0; fd < 1024; fd++) {
        char link[64], target[4096];
        snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
        ssize_t size = readlink(link, target, sizeof(target) - 1);
        if (size <= 0) continue;
        target[size] = 0;
        if (path == target) count++;
    }
    return count;
}

std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<GtkWidget*> message_dialogs()
{
    std::vector<GtkWidget*> dialogs;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next)
        if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
            dialogs.push_back(GTK_WIDGET(item->data));
    g_list_free(toplevels);
    return dialogs;
}

// ---- In-process: the App ------------------------------------------------------------------------

class Application : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        // The fake server's CA is trusted only when named before the App loads its credentials.
        ASSERT_FALSE(make_test_certificates().empty());
        harness_init();
    }
    ::App* app() { return harness_init(); }
    std::string folder(const char* name) { return make_dir(harness_workdir() + "/" + name); }
};

TEST_F(Application, EachFolderHasItsOwnWindowStoreAndSettingsWhichCloseTogether)
{
    std::string a = folder("a"), b = folder("b");
    write_file(a + "/.tesselrc", "bare_jid = alice@localhost\n");
    write_file(b + "/.tesselrc", "bare_jid = bob@localhost\n");
    ASSERT_EQ(symlink(a.c_str(), (harness_workdir() + "/link-to-a").c_str()), 0);

    AppWindow* window_a = app_open_folder(app(), a.c_str(), nullptr);
    AppWindow* window_b = app_open_folder(app(), b.c_str(), nullptr);
    ASSERT_NE(window_a, nullptr);
    ASSERT_NE(window_b, nullptr);
    EXPECT_NE(window_a, window_b);
    pump_pending();
    EXPECT_EQ(get_entry_text(login_entry(window_a, 0)), "alice@localhost");
    EXPECT_EQ(get_entry_text(login_entry(window_b, 0)), "bob@localhost");
    sqlite3* db_a = app_get_window_db(app(), window_a);
    sqlite3* db_b = app_get_window_db(app(), window_b);
    ASSERT_NE(db_a, nullptr);
    ASSERT_NE(db_b, nullptr);
    EXPECT_EQ(window_a->db, db_a);
    EXPECT_EQ(window_b->db, db_b);
    EXPECT_STREQ(sqlite3_db_filename(db_a, "main"), (a + "/.tessel.db").c_str());
    EXPECT_STREQ(sqlite3_db_filename(db_b, "main"), (b + "/.tessel.db").c_str());
    EXPECT_EQ(find_label_containing(GTK_WIDGET(window_a->notices_box), READ_ONLY_TEXT), nullptr);

    // The same folder, however it is named, is the one window.
    EXPECT_EQ(app_open_folder(app(), (a + "/../a/.").c_str(), nullptr), window_a);
    EXPECT_EQ(app_open_folder(app(), (harness_workdir() + "/link-to-a").c_str(), nullptr), window_a);
    EXPECT_EQ(count_open_descriptors(a + "/.tessel.db"), 1);

    // Closing a window closes its store, and only its own.
    gtk_widget_destroy(GTK_WIDGET(window_a));
    pump_pending();
    EXPECT_EQ(count_open_descriptors(a + "/.tessel.db"), 0);
    EXPECT_EQ(count_open_descriptors(b + "/.tessel.db"), 1);
    EXPECT_TRUE(console_contains("Info: Closed the database of " + a + ".\n"));

    // The folder opens again in a new window.
    AppWindow* again = app_open_folder(app(), a.c_str(), nullptr);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(count_open_descriptors(a + "/.tessel.db"), 1);
    gtk_widget_destroy(GTK_WIDGET(again));
    gtk_widget_destroy(GTK_WIDGET(window_b));
    pump_pending();
    EXPECT_EQ(count_open_descriptors(b + "/.tessel.db"), 0);
}

TEST_F(Application, AStoreThatCantBeOpenedOpensNoWindowAndSaysWhy)
{
    std::string text_db = folder("text-db");
    const std::string text = "This is not a database, just text.\n";
    write_file(text_db + "/.tessel.db", text);
    guint windows_before = g_list_length(gtk_application_get_windows(GTK_APPLICATION(app())));

    // With no window open, the launch's standard error is told.
    char* error = nullptr;
    EXPECT_EQ(app_open_folder(app(), text_db.c_str(), &error), nullptr);
    ASSERT_NE(error, nullptr);
    std::string expected = "Error: Can't open the database " + text_db + "/.tessel.db.";
    // The store's reason follows ("file is not a database", or the store's own words for it).
    std::string told = error;
    g_free(error);
    EXPECT_EQ(told.compare(0, expected.size() + 1, expected + " "), 0) << told;
    EXPECT_GT(told.size(), expected.size() + 2);
    EXPECT_EQ(told.back(), '\n');
    std::string reason = told.substr(expected.size() + 1, told.size() - expected.size() - 2);
    EXPECT_TRUE(wait_console_contains(expected + "\nError: " + reason + "\n"));
    EXPECT_TRUE(message_dialogs().empty());
    EXPECT_EQ(g_list_length(gtk_application_get_windows(GTK_APPLICATION(app()))), windows_before);
    EXPECT_EQ(read_file(text_db + "/.tessel.db"), text);

    // With a window open, a dialog says it too.
    AppWindow* window = app_open_folder(app(), folder("fine").c_str(), nullptr);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(app_open_folder(app(), text_db.c_str(), nullptr), nullptr);
    pump_pending();
    std::vector<GtkWidget*> dialogs = message_dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_NE(find_label_containing(dialogs[0], expected.substr(strlen("Error: ")).c_str()), nullptr);
    EXPECT_NE(find_label_containing(dialogs[0], reason.c_str()), nullptr);
    ASSERT_TRUE(click_button(find_button(dialogs[0], "_Close")));
    EXPECT_TRUE(message_dialogs().empty());
    EXPECT_EQ(read_file(text_db + "/.tessel.db"), text);

    // A folder that is gone (removed after the launch was read) is named.
    error = nullptr;
    EXPECT_EQ(app_open_folder(app(), (harness_workdir() + "/gone").c_str(), &error), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(std::string(error),
              "Error: Can't use the folder " + harness_workdir() + "/gone: No such file or directory.\n");
    g_free(error);
    gtk_widget_destroy(GTK_WIDGET(window));
    pump_pending();
}

// The suite runs in a mount namespace of its own (tests/app.cmake), so the mount stays private to it.
TEST_F(Application, AReadOnlyStoreOpensWithAWarningAboveThePages)
{
    std::string dir = folder("read-only");
    sqlite3* db = db_connect((dir + "/.tessel.db").c_str());
    ASSERT_NE(db, nullptr);
    db_insert_account(db, STRING_LITERAL("alice@localhost"));
    db_close(db);
    std::string before = read_file(dir + "/.tessel.db");
    std::string mount = "mount --bind '" + dir + "' '" + dir + "' && mount -o remount,bind,ro '" + dir + "'";
    ASSERT_EQ(system(mount.c_str()), 0);

    AppWindow* window = app_open_folder(app(), dir.c_str(), nullptr);
    ASSERT_NE(window, nullptr);
    pump_pending();
    GtkWidget* label = find_label_containing(GTK_WIDGET(window->notices_box), READ_ONLY_TEXT);
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(get_label_text(label), std::string(READ_ONLY_TEXT) + "\nRead-only file system");
    EXPECT_TRUE(gtk_widget_is_visible(label));
    GtkWidget* bar = gtk_widget_get_ancestor(label, GTK_TYPE_INFO_BAR);
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(gtk_info_bar_get_message_type(GTK_INFO_BAR(bar)), GTK_MESSAGE_WARNING);
    EXPECT_TRUE(wait_console_contains("is read-only: changes can't be saved: Read-only file system.\n"));
    // What the store holds still loads.
    EXPECT_EQ(db_get_account_db_id(window->db, STRING_LITERAL("alice@localhost")), 1u);

    gtk_widget_destroy(GTK_WIDGET(window));
    pump_pending();
    EXPECT_EQ(system(("umount '" + dir + "'").c_str()), 0);
    EXPECT_EQ(read_file(dir + "/.tessel.db"), before);

    // Without a reason the bar has one line.
    window = app_open_folder(app(), folder("writable").c_str(), nullptr);
    ASSERT_NE(window, nullptr);
    app_window_set_store_read_only(window, nullptr);
    label = find_label_containing(GTK_WIDGET(window->notices_box), READ_ONLY_TEXT);
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(get_label_text(label), READ_ONLY_TEXT);
    gtk_widget_destroy(GTK_WIDGET(window));
    pump_pending();
}

std::string repeat(char c, size_t n)
{
    return std::string(n, c);
}

TEST_F(Application, TheConsoleViewCutsLongLinesAndKeepsTheNewestWhileStandardOutputKeepsEveryByte)
{
    harness_init();
    pump_pending();
    std::string path = harness_workdir() + "/stdout.txt";
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    s32 saved = console_set_output_fd(file);

    std::string logged;
    auto put = [&](const std::string& text) {
        console_put(String{(char*)text.data(), text.size()});
        logged += text;
    };
    put("Info: bounded lines follow\n");
    put(repeat('x', 10000) + "\n");
    // The cut falls inside a two-byte character: it moves back before it.
    put(repeat('a', 3999) + "\xc3\xa9" + repeat('b', 100) + "\n");
    // One line from three texts.
    put(repeat('c', 2500));
    put(repeat('d', 2500));
    put("e\n");
    put(repeat('f', 4000) + "\n");
    // Several lines in one text.
    put("g1\n" + repeat('h', 5000) + "\nk\n");
    put("Info: bounded lines end\n");
    // Nothing was lost: once flushed (as the window does at idle), the output holds every byte.
    console_flush();
    console_set_output_fd(saved);
    close(file);
    EXPECT_EQ(read_file(path), logged);

    std::string shown = "Info: bounded lines follow\n" + repeat('x', 4000) + " (6000 more bytes)\n" +
                        repeat('a', 3999) + " (102 more bytes)\n" + repeat('c', 2500) + repeat('d', 1500) +
                        " (1001 more bytes)\n" + repeat('f', 4000) + "\ng1\n" + repeat('h', 4000) +
                        " (1000 more bytes)\nk\nInfo: bounded lines end\n";
    ASSERT_TRUE(wait_console_contains("Info: bounded lines end\n"));
    std::string text = console_text();
    EXPECT_NE(text.find(shown), std::string::npos);

    // The view keeps the newest 5,000 lines.
    for (int i = 0; i < 6000; i++) console_log("n %d\n", i);
    ASSERT_TRUE(wait_console_contains("n 5999\n"));
    GtkTextBuffer* buffer = app()->console_buffer;
    EXPECT_EQ(gtk_text_buffer_get_line_count(buffer), (gint)APP_CONSOLE_MAX_LINES + 1);
    std::vector<std::string> lines = split_lines(console_text());
    ASSERT_EQ(lines.size(), APP_CONSOLE_MAX_LINES);
    EXPECT_EQ(lines.front(), "n 1000");
    EXPECT_EQ(lines.back(), "n 5999");
}

// Prosody ends a client's stream at 256 KiB; a server of its own may send far more. With the console
// open, 1 MB of one stanza must not hold the window: the ping after it is answered, and the view
// holds the stanza's lines cut to their bound (a whole megabyte laid out in one line is what froze
// it). How long the answer took is printed, not asserted: a timing is a benchmark's.
TEST_F(Application, AMegabyteStanzaWithTheConsoleOpenLeavesTheWindowResponsive)
{
    const std::string filler = repeat('A', 1024 * 1024);
    auto ping_seconds = std::make_shared<std::atomic<double>>(-1);
    FakeServer* server = start_fake_server([&filler, ping_seconds](FakeConnection* c) {
        if (!fake_serve_login(c, FakeLogin())) return;
        fake_send(c, "<message from='localhost' to='alice@localhost/tessel'><x xmlns='urn:example:filler'>" +
                         filler + "</x></message>");
        // The ping comes while the window is still busy with the stanza's console lines, as the
        // next stanza of a real stream would.
        usleep(300000);
        auto start = std::chrono::steady_clock::now();
        fake_send(c, "<iq type='get' id='ping-after-filler' from='localhost' to='alice@localhost/tessel'>"
                     "<ping xmlns='urn:xmpp:ping'/></iq>");
        if (fake_expect(c, "ping-after-filler")) {
            *ping_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        fake_wait_for_close(c);
    });
    AppWindow* window = harness_new_window();
    press_key(GTK_WIDGET(window), GDK_KEY_grave, GDK_MOD1_MASK);
    ASSERT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window->console)));
    ASSERT_TRUE(console_view_is_active(window->console));
    set_entry_text(login_entry(window, 0), "alice@localhost");
    set_entry_text(login_entry(window, 1), "s3cret-pw");
    ASSERT_TRUE(click_button(login_button(window)));
    ASSERT_TRUE(pump_until([&] { return is_main_page_shown(window); }, 10));
    ASSERT_TRUE(pump_until([&] { return ping_seconds->load() >= 0; }, 30)) << "the ping was not answered";
    printf("the ping after the stanza was answered in %.3f s\n", ping_seconds->load());
    ASSERT_TRUE(wait_console_contains("Received <iq type='get' from='localhost'>"));
    // Let the view lay out what it shows, as a redraw would.
    pump_pending();

    std::string text = console_text();
    size_t longest = 0;
    bool has_cut_dump = false;
    for (const std::string& line : split_lines(text)) {
        longest = std::max(longest, line.size());
        if (line.rfind("data: \"", 0) == 0 && line.find(filler.substr(0, 100)) != std::string::npos &&
            line.find(" more bytes)") != std::string::npos)
            has_cut_dump = true;
    }
    EXPECT_TRUE(has_cut_dump) << "no cut dump of the stanza's reads";
    EXPECT_LE(longest, APP_CONSOLE_MAX_LINE_SIZE + strlen(" (18446744073709551615 more bytes)"));
    gtk_widget_destroy(GTK_WIDGET(window));
    stop_fake_server(server);
    pump_pending();
}

// ---- The built program: launches under one session bus, signals --------------------------------

class Launch : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_NE(getenv("TESSEL_BINARY"), nullptr);
        ASSERT_NE(getenv("DISPLAY"), nullptr) << "the launches need an X display";
        ASSERT_NE(getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session (tests/app.cmake)";
        ASSERT_TRUE(have_test_server());
        dir = make_temp_dir("tessel-launch");
        ASSERT_FALSE(dir.empty());
        // The first launch's own user data folder; later launches may bring another.
        setenv("XDG_DATA_HOME", make_dir(dir + "/xdg-first").c_str(), 1);
        ASSERT_EQ(count_windows(), 0) << "a window of an earlier run is still open";
    }
    void TearDown() override
    {
        // A failed test may leave its program running: it must not hold the bus name for the next.
        for (pid_t pid : spawned) {
            if (waitpid(pid, nullptr, WNOHANG) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
        if (!HasFailure() && !getenv("TESSEL_KEEP_TEST_DIRS")) {
            EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
        } else {
            fprintf(stderr, "the test's folder is kept: %s\n", dir.c_str());
        }
    }

    std::string folder(const char* name, const char* user)
    {
        std::string path = make_dir(dir + "/" + name);
        if (user)
            write_file(path + "/.tesselrc", "bare_jid = " + test_jid(user) + "\npassword = " + test_password() + "\n");
        return path;
    }

    // Starts the program in a folder with its output in files of the test's folder.
    pid_t spawn(const std::string& cwd, const std::vector<std::string>& arguments, const std::string& name,
                const std::vector<std::string>& environment = {})
    {
        pid_t pid = fork();
        if (pid == 0) {
            if (chdir(cwd.c_str()) != 0) _exit(126);
            int out = open((dir + "/" + name + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = open((dir + "/" + name + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(err, 2);
            setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
            setenv("NO_AT_BRIDGE", "1", 1);
            setenv("GSETTINGS_BACKEND", "memory", 1);
            for (const std::string& variable : environment) putenv(strdup(variable.c_str()));
            std::vector<char*> argv = {(char*)getenv("TESSEL_BINARY")};
            for (const std::string& a : arguments) argv.push_back((char*)a.c_str());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        if (pid > 0) spawned.push_back(pid);
        return pid;
    }
    std::string output(const std::string& name) { return read_file(dir + "/" + name + ".out"); }
    std::string errors(const std::string& name) { return read_file(dir + "/" + name + ".err"); }

    // The exit status, or -1 (and the process killed) when it did not end in time.
    static int wait_exit(pid_t pid, double seconds)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            int status = 0;
            pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                return -1;
            }
            usleep(20000);
        }
    }

    int run(const std::string& cwd, const std::vector<std::string>& arguments, const std::string& name,
            const std::vector<std::string>& environment = {})
    {
        return wait_exit(spawn(cwd, arguments, name, environment), 30);
    }

    // The program's mapped main windows on the display (GTK's leader window is never mapped).
    static std::vector<std::string> windows()
    {
        // A window is titled "Tessel" before its log-in and "Tessel — <account>" after it.
        FILE* pipe = popen("xdotool search --onlyvisible --name '^Tessel( — .*)?$' 2>/dev/null", "r");
        std::vector<std::string> ids;
        char line[64];
        while (pipe && fgets(line, sizeof(line), pipe)) ids.push_back(std::string(line, strcspn(line, "\n")));
        if (pipe) pclose(pipe);
        return ids;
    }
    static int count_windows() { return (int)windows().size(); }

    static bool wait_for(const std::function<bool()>& condition, double seconds)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            usleep(50000);
        }
        return true;
    }

    // The window count stays as it is for a while (a window that would come has had time to map).
    static bool stays_at(int count, double seconds)
    {
        return !wait_for([&] { return count_windows() != count; }, seconds);
    }

    // Presses Enter in the window, as a user does on the filled-in login page, until the program logs
    // that it connects: GTK may not yet have taken the focus the X server already gave (no window
    // manager here), and then the key reaches no widget.
    bool log_in_with_enter(const std::string& window, const std::string& name)
    {
        size_t before = count(output(name), "Connecting...\n");
        for (int attempt = 0; attempt < 5; attempt++) {
            std::string command = "xdotool windowfocus --sync " + window + " key Return";
            if (system(command.c_str()) != 0) return false;
            if (wait_for([&] { return count(output(name), "Connecting...\n") > before; }, 2)) return true;
        }
        return false;
    }
    // The window shows the account's own presence coming back: its log-in, and the loading of the
    // account that comes before (the window handles the session's events in order), are done.
    bool wait_online(const std::string& name, const char* user)
    {
        std::string line = "Received <presence from='" + test_jid(user) + "/";
        return wait_for([&] { return output(name).find(line) != std::string::npos; }, 30);
    }
    static size_t count(const std::string& text, const std::string& part)
    {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
        return n;
    }

    static s64 count_rows(const std::string& db_path, const std::string& sql)
    {
        sqlite3* db = nullptr;
        s64 count = -1;
        if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(db, 2000);
            count = query_count(db, sql.c_str());
        }
        sqlite3_close(db);
        return count;
    }
    static s64 count_account(const std::string& folder, const char* user)
    {
        return count_rows(folder + "/.tessel.db",
                          "SELECT count(*) FROM accounts WHERE bare_jid = '" + test_jid(user) + "';");
    }
    static std::string integrity(const std::string& db_path)
    {
        sqlite3* db = nullptr;
        std::string result = "unreadable";
        if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* statement = nullptr;
            if (sqlite3_prepare_v2(db, "PRAGMA integrity_check;", -1, &statement, nullptr) == SQLITE_OK &&
                sqlite3_step(statement) == SQLITE_ROW)
                result = (const char*)sqlite3_column_text(statement, 0);
            sqlite3_finalize(statement);
        }
        sqlite3_close(db);
        return result;
    }

    static bool ends_with(const std::string& text, const std::string& end)
    {
        return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
    }
    static size_t find_after(const std::string& text, const std::string& part, size_t from)
    {
        return from == std::string::npos ? std::string::npos : text.find(part, from);
    }

    std::string dir;
    std::vector<pid_t> spawned;
};

TEST_F(Launch, LaunchesInOtherFoldersOpenWindowsOnTheirOwnStoresInTheFirstProcess)
{
    std::string a = folder("a", "alice");
    std::string b = folder("b", "bob");
    pid_t first = spawn(a, {}, "first");
    ASSERT_TRUE(wait_for([] { return count_windows() == 1; }, 30)) << output("first") << errors("first");

    // The second launch hands its folder to the first process and ends.
    ASSERT_EQ(run(b, {}, "second"), 0) << errors("second");
    EXPECT_TRUE(wait_for([] { return count_windows() == 2; }, 10));
    // Standard output is written when the first process is next idle, which may be after its window shows.
    EXPECT_TRUE(wait_for([&] { return output("first").find("Info: Opened the database " + b + "/.tessel.db.\n") != std::string::npos; }, 10))
        << output("first");
    EXPECT_EQ(output("second").find("Info: Opened the database"), std::string::npos);
    EXPECT_EQ(waitpid(first, nullptr, WNOHANG), 0) << "the first process ended";

    // Launches in the first folder, by its working directory or by --dir, show the window it has.
    ASSERT_EQ(run(a, {}, "third"), 0) << errors("third");
    ASSERT_EQ(run(dir, {"--dir", "a"}, "fourth"), 0) << errors("fourth");
    EXPECT_TRUE(stays_at(2, 1.5));

    // Each window logs in with its folder's .tesselrc (the stores are read once the program has ended:
    // a reader's lock must not meet the program's writes).
    std::vector<std::string> shown = windows();
    ASSERT_EQ(shown.size(), 2u);
    for (const std::string& window : shown) EXPECT_TRUE(log_in_with_enter(window, "first"));
    EXPECT_TRUE(wait_online("first", "alice") && wait_online("first", "bob")) << output("first");

    // --data-home means the launch's own user data folder, not the first process's.
    std::string xdg = make_dir(dir + "/xdg-fifth");
    ASSERT_EQ(run(b, {"--data-home"}, "fifth", {"XDG_DATA_HOME=" + xdg}), 0) << errors("fifth");
    EXPECT_TRUE(wait_for([] { return count_windows() == 3; }, 10));
    struct stat status;
    EXPECT_EQ(stat((xdg + "/tessel/.tessel.db").c_str(), &status), 0);
    EXPECT_NE(stat((dir + "/xdg-first/tessel").c_str(), &status), 0);

    // A folder whose store can't be opened: that launch fails and says why; the others stay.
    std::string broken = folder("broken", nullptr);
    write_file(broken + "/.tessel.db", "not a database\n");
    EXPECT_EQ(run(broken, {}, "sixth"), 1);
    EXPECT_NE(errors("sixth").find("Error: Can't open the database " + broken + "/.tessel.db."), std::string::npos)
        << errors("sixth");
    EXPECT_EQ(read_file(broken + "/.tessel.db"), "not a database\n");
    // And a mistake on the command line is the launch's own.
    EXPECT_EQ(run(b, {"--dir", "nowhere"}, "seventh"), 2);
    EXPECT_EQ(errors("seventh"), "Error: The folder 'nowhere' can't be used: No such file or directory.\nTry 'tessel --help'.\n");

    // SIGTERM: the sessions end, then every store closes, and the output is whole to its last line.
    ASSERT_EQ(kill(first, SIGTERM), 0);
    EXPECT_EQ(wait_exit(first, 30), 0);
    std::string out = output("first");
    EXPECT_TRUE(ends_with(out, SHUT_DOWN_LINE)) << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
    // Each window's session thread ends (its last line) before that window's store closes.
    size_t got = out.find("Info: Got SIGTERM: shutting down.\n");
    ASSERT_NE(got, std::string::npos);
    EXPECT_NE(find_after(out, "Disconnected.\nInfo: Closed the database of " + a + ".\n", got), std::string::npos);
    EXPECT_NE(find_after(out, "Disconnected.\nInfo: Closed the database of " + b + ".\n", got), std::string::npos);
    EXPECT_NE(find_after(out, "Info: Closed the database of " + xdg + "/tessel.\n", got), std::string::npos);
    EXPECT_EQ(integrity(a + "/.tessel.db"), "ok");
    EXPECT_EQ(integrity(b + "/.tessel.db"), "ok");
    // Each log-in went into its own folder's store alone.
    EXPECT_EQ(count_account(a, "alice"), 1);
    EXPECT_EQ(count_account(b, "bob"), 1);
    EXPECT_EQ(count_account(a, "bob"), 0);
    EXPECT_EQ(count_account(b, "alice"), 0);
    EXPECT_EQ(count_windows(), 0);
}

TEST_F(Launch, InterruptAndHangUpEndALoggedInRunCleanly)
{
    for (int signal_number : {SIGINT, SIGHUP}) {
        const char* name = signal_number == SIGINT ? "SIGINT" : "SIGHUP";
        SCOPED_TRACE(name);
        std::string folder_path = folder(name, "carol");
        pid_t program = spawn(folder_path, {}, name);
        ASSERT_TRUE(wait_for([] { return count_windows() == 1; }, 30)) << output(name) << errors(name);
        ASSERT_TRUE(log_in_with_enter(windows().at(0), name));
        ASSERT_TRUE(wait_online(name, "carol")) << output(name);
        ASSERT_EQ(kill(program, signal_number), 0);
        EXPECT_EQ(wait_exit(program, 30), 0);
        std::string out = output(name);
        EXPECT_TRUE(ends_with(out, SHUT_DOWN_LINE)) << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
        size_t got = out.find(std::string("Info: Got ") + name + ": shutting down.\n");
        ASSERT_NE(got, std::string::npos);
        EXPECT_NE(find_after(out, "Disconnected.\nInfo: Closed the database of " + folder_path + ".\n", got),
                  std::string::npos);
        EXPECT_EQ(integrity(folder_path + "/.tessel.db"), "ok");
        EXPECT_EQ(count_account(folder_path, "carol"), 1);
        EXPECT_TRUE(wait_for([] { return count_windows() == 0; }, 10));
    }
}

// The console's lines are buffered, but written out whenever the window is idle: a run killed once it
// shows its window keeps what it said up to then.
TEST_F(Launch, ConsoleLinesReachARedirectedOutputAsTheyAreLogged)
{
    std::string here = folder("killed", nullptr);
    pid_t program = spawn(here, {}, "killed");
    EXPECT_TRUE(wait_for([&] { return output("killed").find("Info: Opened the database .tessel.db.\n") != std::string::npos; }, 30))
        << output("killed");
    ASSERT_TRUE(wait_for([] { return count_windows() == 1; }, 30));
    ASSERT_EQ(kill(program, SIGKILL), 0);
    EXPECT_EQ(wait_exit(program, 10), 128 + SIGKILL);
    std::string out = output("killed");
    EXPECT_TRUE(ends_with(out, "Info: Opened the database .tessel.db.\n")) << out;
    EXPECT_EQ(integrity(here + "/.tessel.db"), "ok");
    EXPECT_TRUE(wait_for([] { return count_windows() == 0; }, 10));
}

}  // namespace
