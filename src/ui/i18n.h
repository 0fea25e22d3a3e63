// Translations: the gettext domain "tessel" and the _() and N_() markers for user-visible text.
#pragma once

#include <glib/gi18n.h>

// Sets the locale from the environment and binds the domain to its catalogues: TESSEL_LOCALEDIR when
// set, the build's own locale tree when the program runs from its build folder, else the installed
// share/locale. Templates are translated through the same domain. Call once, before any window.
void init_translation();
// The folder the domain was bound to (for the console and for tests).
const char* get_translation_dir();
