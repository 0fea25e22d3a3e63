// The command line: which folder holds the store and .tesselrc, --version and --help.
#include "ui/options.h"

#include <errno.h>
#include <glib.h>
#include <string.h>
#include <sys/stat.h>

#include "ui/i18n.h"

#ifndef TESSEL_VERSION
#error "TESSEL_VERSION comes from the project's version in CMakeLists.txt"
#endif

// Turns argv into one Options value that tells the launch either to run on a folder or to print a
// text and exit. parse_options first scans the arguments, then answers help or version, and only
// after that touches the file system to make or check the folder. Failures are built by make_error
// and printed answers by make_text, so the strings in a result are allocated and dealloc_options
// can free them. The last two functions name the store and the settings inside the chosen folder.
static const char USAGE[] =
    // TRANSLATORS: the option names (--dir, --data-home, --version, --help), DIR, the file names and
    // the paths stay as they are.
    N_("Usage: tessel [--dir DIR | --data-home]\n"
       "\n"
       "Negotiate agreements over XMPP. Each folder holds its own store (.tessel.db) and its own\n"
       "settings (.tesselrc); a second launch in another folder opens a second window on that folder's\n"
       "store, and a launch in a folder that has a window shows that window.\n"
       "\n"
       "Options:\n"
       "  --dir DIR      use the folder DIR instead of the working directory\n"
       "  --data-home    use $XDG_DATA_HOME/tessel (~/.local/share/tessel), made if missing\n"
       "  --version      print the version and exit\n"
       "  --help         print this help and exit\n");

// Takes over message and frees it once it is formatted into the text, so callers pass a fresh
// allocation and never a literal.
static Options make_error(char* message)
{
    Options options = {};
    options.action = OPTIONS_ERROR;
    options.text = g_strdup_printf(_("Error: %s\nTry 'tessel --help'.\n"), message);
    g_free(message);
    return options;
}

// Copies text, because dealloc_options frees the result's text and a literal or a translation must
// not be freed.
static Options make_text(OptionsAction action, const char* text)
{
    Options options = {};
    options.action = action;
    options.text = g_strdup(text);
    return options;
}

Options parse_options(int argc, const char* const* argv, const char* cwd, const char* data_home)
{
    const char* dir = nullptr;
    bool use_data_home = false;
    bool wants_version = false;
    bool wants_help = false;
    for (int i = 1; i < argc; i++) {
        const char* argument = argv[i];
        if (strcmp(argument, "--version") == 0) {
            wants_version = true;
        } else if (strcmp(argument, "--help") == 0 || strcmp(argument, "-h") == 0) {
            wants_help = true;
        } else if (strcmp(argument, "--data-home") == 0) {
            if (dir) return make_error(g_strdup(_("--dir and --data-home can't be given together.")));
            use_data_home = true;
        } else if (strcmp(argument, "--dir") == 0 || strncmp(argument, "--dir=", 6) == 0) {
            if (use_data_home) return make_error(g_strdup(_("--dir and --data-home can't be given together.")));
            if (dir) return make_error(g_strdup(_("--dir was given twice.")));
            // The test above lets only two forms through, so index 5 is either the terminating
            // zero or '='. For "--dir=work" the folder starts at index 6, "work".
            if (argument[5] == '=') {
                dir = argument + 6;
            } else if (i + 1 < argc) {
                // The next argument is taken as it is and skipped by the loop, so "--dir --help"
                // names a folder called "--help".
                dir = argv[++i];
            } else {
                return make_error(g_strdup(_("--dir needs a folder.")));
            }
            // Covers "--dir=" as well as an empty next argument, which would otherwise resolve to
            // the working directory.
            if (!dir[0]) return make_error(g_strdup(_("--dir needs a folder.")));
        } else if (argument[0] == '-') {
            return make_error(g_strdup_printf(_("Unknown option '%s'."), argument));
        } else {
            return make_error(g_strdup_printf(_("Unexpected argument '%s'."), argument));
        }
    }
    // Asking for help or the version is answered whatever else the line holds.
    if (wants_help) return make_text(OPTIONS_HELP, _(USAGE));
    if (wants_version) return make_text(OPTIONS_VERSION, "tessel " TESSEL_VERSION "\n");

    char* folder = nullptr;
    if (use_data_home) {
        if (!data_home || !data_home[0]) return make_error(g_strdup(_("--data-home: no user data folder is known.")));
        folder = g_build_filename(data_home, "tessel", nullptr);
        // A folder that exists already counts as success; the mode applies only to folders made
        // here.
        if (g_mkdir_with_parents(folder, 0700) != 0) {
            // Saved at once, because the translation and allocation calls below may overwrite
            // errno.
            int error = errno;
            Options options = make_error(g_strdup_printf(_("--data-home: can't make the folder %s: %s."), folder,
                                                         g_strerror(error)));
            g_free(folder);
            return options;
        }
    } else if (dir) {
        folder = g_path_is_absolute(dir) ? g_strdup(dir) : g_build_filename(cwd, dir, nullptr);
    } else {
        folder = g_strdup(cwd);
    }
    struct stat status;
    const char* problem = nullptr;
    if (stat(folder, &status) != 0) problem = g_strerror(errno);
    else if (!S_ISDIR(status.st_mode)) problem = _("Not a directory");
    // All three sources of the folder pass this check. The message quotes --dir as typed, and it
    // is built before folder is freed because it may quote folder itself.
    if (problem) {
        Options options =
            make_error(g_strdup_printf(_("The folder '%s' can't be used: %s."), dir ? dir : folder, problem));
        g_free(folder);
        return options;
    }
    Options options = {};
    options.action = OPTIONS_RUN;
    options.folder = folder;
    return options;
}

// g_free ignores null, so this fits every action, whichever of the two strings it left unset.
void dealloc_options(Options options)
{
    g_free(options.folder);
    g_free(options.text);
}

char* alloc_store_path(const char* folder)
{
    return g_build_filename(folder, ".tessel.db", nullptr);
}

char* alloc_config_path(const char* folder)
{
    return g_build_filename(folder, ".tesselrc", nullptr);
}
