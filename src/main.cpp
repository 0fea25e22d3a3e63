// The process entry point: the command line, the TLS credentials, the application, and shut-down in
// reverse. The application opens each launch's folder (its store and .tesselrc) in a window of its own.
#include <gtk/gtk.h>
#include <stdio.h>

#include "base/tessel.h"
#include "ui/app.h"
#include "ui/options.h"
#include "xmpp/network.h"

int main(int argc, char** argv)
{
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

    gnutls_certificate_credentials_t credentials = init_tls_global();
    if (!credentials) return EXIT_FAILURE;

    // A launch while another process has the application id hands its command line to that process
    // and ends with the status it reports; the first one runs until its last window goes or a
    // signal ends it (the stores close with their windows).
    App* app = app_new(credentials);
    int status = g_application_run(G_APPLICATION(app), argc, argv);
    g_object_unref(app);

    deinit_tls_global(credentials);
    return status;
}
