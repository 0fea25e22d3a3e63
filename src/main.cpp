// The process entry point: the command line, then the application, which opens each launch's folder
// (its store and .tesselrc) in a window of its own.
#include <gtk/gtk.h>
#include <stdio.h>

#include "ui/app.h"
#include "ui/i18n.h"
#include "ui/options.h"

int main(int argc, char** argv)
{
    init_translation();
    // --version, --help and mistakes are answered here, before a display or a bus is looked for.
    char* cwd = g_get_current_dir();
    Options options = parse_options(argc, argv, cwd, g_get_user_data_dir());
    g_free(cwd);
    if (options.action != OPTIONS_RUN) {
        bool is_error = options.action == OPTIONS_ERROR;
        fputs(options.text, is_error ? stderr : stdout);
        dealloc_options(options);
        return is_error ? OPTIONS_ERROR_STATUS : EXIT_SUCCESS;
    }
    dealloc_options(options);

    // A launch while another process has the application id hands its command line to that process
    // and ends with the status it reports; the first one loads the TLS credentials and runs until its
    // last window goes or a signal ends it (the stores close with their windows).
    App* app = app_new(nullptr);
    int status = g_application_run(G_APPLICATION(app), argc, argv);
    g_object_unref(app);
    return status;
}
