// The process entry point: TLS credentials, the store, the application, and shut-down in reverse.
#include <gtk/gtk.h>

#include "ui/app_window.h"
#include "ui/i18n.h"
#include "store/db.h"
#include "xmpp/network.h"
#include "base/tessel.h"

int main(int argc, char** argv)
{
    init_translation();
    gnutls_certificate_credentials_t credentials = init_tls_global();
    if (!credentials) return EXIT_FAILURE;

    sqlite3* db = db_connect(".tessel.db");
    if (!db) {
        console_put("Error: Can't open the database .tessel.db.\n");
        fflush(stdout);
        deinit_tls_global(credentials);
        return EXIT_FAILURE;
    }

    App* app = app_new(credentials, db);
    int status = g_application_run(G_APPLICATION(app), argc, argv);
    g_object_unref(app);

    db_close(db);
    deinit_tls_global(credentials);
    return status;
}
