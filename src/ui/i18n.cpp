// Translations: binds the gettext domain to the installed catalogues or to the build's own.
#include "ui/i18n.h"

#include <locale.h>
#include <string.h>
#include <unistd.h>

static char translation_dir[4096];

// A program that runs from the build folder (build/tessel, the tests) reads the catalogues built
// beside it, so that a translation is seen before it is installed.
static bool is_run_from_build_dir()
{
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) return false;
    exe[n] = 0;
    char* slash = strrchr(exe, '/');
    if (!slash) return false;
    *slash = 0;
    return strcmp(exe, TESSEL_BUILD_DIR) == 0;
}

void init_translation()
{
    setlocale(LC_ALL, "");
    const char* dir = getenv("TESSEL_LOCALEDIR");
    if (!dir || !dir[0]) dir = is_run_from_build_dir() ? TESSEL_BUILD_LOCALEDIR : TESSEL_INSTALLED_LOCALEDIR;
    g_strlcpy(translation_dir, dir, sizeof(translation_dir));
    bindtextdomain(GETTEXT_PACKAGE, translation_dir);
    bind_textdomain_codeset(GETTEXT_PACKAGE, "UTF-8");
    textdomain(GETTEXT_PACKAGE);
}

const char* get_translation_dir()
{
    return translation_dir;
}
