// The command line: a table of argument lists through parse_options, and the built program answering
// --version, --help and mistakes with no display and no session bus.
#include <glib.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ui/options.h"

// A file that can't be opened reads as an empty string, so a missing output file looks the same as
// an empty one.
static std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Returns a new folder that the caller removes, or "" on failure, which callers assert against
// before they use the path. The name is a local array because mkdtemp replaces the X's in place;
// the returned string is a copy of it.
static std::string make_temp_dir()
{
    char name[] = "/tmp/tessel-options.XXXXXX";
    const char* dir = mkdtemp(name);
    return dir ? dir : "";
}

TEST(Options, ArgumentListsAndWhatTheyMean)
{
    // Handed to parse_options as the current folder. The test never changes its own, so relative
    // folders in the table must be resolved against this argument.
    std::string cwd = make_temp_dir();
    ASSERT_FALSE(cwd.empty());
    ASSERT_EQ(mkdir((cwd + "/sub").c_str(), 0700), 0);
    // The unnamed stream is closed at the end of the statement, so the file is complete before the
    // table uses it.
    std::ofstream(cwd + "/file") << "not a folder\n";
    std::string data_home = cwd + "/share/deeper";  // made with its parents by --data-home
    std::string version = std::string("tessel ") + TESSEL_VERSION + "\n";

    // One command line without the program name, and its outcome. A folder has to match in full:
    // "--dir ." gives cwd + "/.", so the path is joined but not tidied. A text only has to contain
    // the given part, which lets a row check just the first line of a message.
    struct Case {
        std::vector<std::string> arguments;
        OptionsAction action;
        std::string folder_or_text;  // the folder for OPTIONS_RUN, a part of the text otherwise
    } cases[] = {
        {{}, OPTIONS_RUN, cwd},
        {{"--dir", "sub"}, OPTIONS_RUN, cwd + "/sub"},
        {{"--dir=sub"}, OPTIONS_RUN, cwd + "/sub"},
        {{"--dir", cwd + "/sub"}, OPTIONS_RUN, cwd + "/sub"},
        {{"--dir", "."}, OPTIONS_RUN, cwd + "/."},
        {{"--data-home"}, OPTIONS_RUN, data_home + "/tessel"},
        {{"--version"}, OPTIONS_VERSION, version},
        {{"--dir", "sub", "--version"}, OPTIONS_VERSION, version},
        {{"--help"}, OPTIONS_HELP, "Usage: tessel [--dir DIR | --data-home]\n"},
        {{"-h"}, OPTIONS_HELP, "--data-home"},
        {{"--version", "--help"}, OPTIONS_HELP, "--dir DIR"},
        // A folder that is missing does not matter when only help is wanted.
        {{"--dir", "missing", "--help"}, OPTIONS_HELP, "Usage: "},
        {{"--dir"}, OPTIONS_ERROR, "Error: --dir needs a folder.\nTry 'tessel --help'.\n"},
        {{"--dir", ""}, OPTIONS_ERROR, "Error: --dir needs a folder.\n"},
        {{"--dir="}, OPTIONS_ERROR, "Error: --dir needs a folder.\n"},
        {{"--dir", "missing"}, OPTIONS_ERROR, "Error: The folder 'missing' can't be used: No such file or directory.\n"},
        {{"--dir", "file"}, OPTIONS_ERROR, "Error: The folder 'file' can't be used: Not a directory.\n"},
        {{"--dir", "sub", "--dir", "sub"}, OPTIONS_ERROR, "Error: --dir was given twice.\n"},
        {{"--dir", "sub", "--data-home"}, OPTIONS_ERROR, "Error: --dir and --data-home can't be given together.\n"},
        {{"--data-home", "--dir", "sub"}, OPTIONS_ERROR, "Error: --dir and --data-home can't be given together.\n"},
        {{"--bogus"}, OPTIONS_ERROR, "Error: Unknown option '--bogus'.\nTry 'tessel --help'.\n"},
        {{"--Dir", "sub"}, OPTIONS_ERROR, "Error: Unknown option '--Dir'.\n"},
        {{"-d"}, OPTIONS_ERROR, "Error: Unknown option '-d'.\n"},
        {{"sub"}, OPTIONS_ERROR, "Error: Unexpected argument 'sub'.\n"},
        {{"--bogus", "--help"}, OPTIONS_ERROR, "Unknown option '--bogus'"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.arguments) line += a + " ";
        SCOPED_TRACE(line);
        // The pointers refer to strings inside the table, which outlives the call. The list has no
        // closing null, so the parser must go by the count.
        std::vector<const char*> argv = {"tessel"};
        for (const std::string& a : c.arguments) argv.push_back(a.c_str());
        Options options = parse_options((int)argv.size(), argv.data(), cwd.c_str(), data_home.c_str());
        EXPECT_EQ(options.action, c.action);
        if (c.action == OPTIONS_RUN) {
            ASSERT_NE(options.folder, nullptr);
            EXPECT_EQ(options.folder, c.folder_or_text);
            struct stat status;
            // For --data-home this shows that the folder was really made: share, deeper and tessel
            // were all missing when the test began.
            EXPECT_TRUE(stat(options.folder, &status) == 0 && S_ISDIR(status.st_mode));
        } else {
            ASSERT_NE(options.text, nullptr);
            EXPECT_NE(std::string(options.text).find(c.folder_or_text), std::string::npos) << options.text;
            // Folder and text exclude each other: only OPTIONS_RUN carries a folder, the other
            // actions carry a text to print.
            EXPECT_EQ(options.folder, nullptr);
        }
        dealloc_options(options);
    }

    // --data-home on a user data folder that can't hold one says so.
    const char* argv[] = {"tessel", "--data-home"};
    // A plain file stands where the user data folder should be, so no folder can be made under it.
    // The check ends at the colon and leaves the system's reason open.
    std::string file_as_home = cwd + "/file";
    Options options = parse_options(2, argv, cwd.c_str(), file_as_home.c_str());
    EXPECT_EQ(options.action, OPTIONS_ERROR);
    EXPECT_NE(std::string(options.text).find("Error: --data-home: can't make the folder " + file_as_home + "/tessel: "),
              std::string::npos)
        << options.text;
    dealloc_options(options);

    // Only the names are checked here, so the folder need not exist. Both strings belong to the
    // caller, who frees them with g_free.
    char* store = alloc_store_path("/a/b");
    char* config = alloc_config_path("/a/b");
    EXPECT_STREQ(store, "/a/b/.tessel.db");
    EXPECT_STREQ(config, "/a/b/.tesselrc");
    g_free(store);
    g_free(config);
    EXPECT_EQ(system(("rm -rf '" + cwd + "'").c_str()), 0);
}

// The program itself, with neither a display nor a bus: the answers come before either is looked for.
TEST(Options, TheProgramAnswersWithoutDisplayOrBus)
{
    // Has to be an absolute path, because the command changes into the temporary folder before it
    // starts the program.
    const char* binary = getenv("TESSEL_BINARY");
    ASSERT_NE(binary, nullptr);
    std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    // What is expected on each stream and as exit status: 0 for an answer, 2 for a mistake.
    // is_exact applies to standard output only; standard error is compared in full in every row.
    struct Case {
        const char* arguments;
        int status;
        std::string out;  // exactly, or the start of it
        std::string err;
        bool is_exact;
    } cases[] = {
        {"--version", 0, std::string("tessel ") + TESSEL_VERSION + "\n", "", true},
        {"--help", 0, "Usage: tessel [--dir DIR | --data-home]\n", "", false},
        {"--dir", 2, "", "Error: --dir needs a folder.\nTry 'tessel --help'.\n", true},
        {"--dir missing", 2, "", "Error: The folder 'missing' can't be used: No such file or directory.\nTry 'tessel --help'.\n", true},
        {"--frobnicate", 2, "", "Error: Unknown option '--frobnicate'.\nTry 'tessel --help'.\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        // The display variables are removed, but the bus address is set to a dead path, since with
        // none set a client may still look for a bus in its default place. Leak detection is off
        // because, in a build with AddressSanitizer, a leak report would change the exit status
        // and standard error. The arguments stay unquoted so that the shell splits "--dir missing"
        // in two.
        std::string command = "cd '" + dir + "' && env -u DISPLAY -u WAYLAND_DISPLAY " +
                              "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus ASAN_OPTIONS=detect_leaks=0 '" +
                              binary + "' " + c.arguments + " >out.txt 2>err.txt";
        // system() returns a wait status, not the exit code: on Linux an exit with 2 comes back as
        // 512, and WEXITSTATUS turns it into 2 again.
        int status = system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.status);
        // Both files are truncated by the redirections of each run, so nothing from the row before
        // is left in them.
        std::string out = read_file(dir + "/out.txt");
        std::string err = read_file(dir + "/err.txt");
        if (c.is_exact) {
            EXPECT_EQ(out, c.out);
        } else {
            // Compares only the first c.out.size() characters, so the help text may go on after
            // its usage line.
            EXPECT_EQ(out.compare(0, c.out.size(), c.out), 0) << out;
        }
        EXPECT_EQ(err, c.err);
    }
    EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}
