// Asking where the agreement is exported to: the save dialog, and the seam tests pass a name through.
#pragma once

#include <gtk/gtk.h>

#include "base/buffers.h"

// The base path chosen for the export (the files are BASE.md and BASE.pdf), or null when the user
// cancelled (g_free). The dialog suggests the title; a chosen name ending in ".md" or ".pdf" loses
// that ending. While a name is set for tests, no dialog is shown and that name is taken as chosen.
char* choose_export_base_path(GtkWidget* parent, String title);
// The test seam: a window test sets the name Export takes instead of showing the dialog (a path
// without ending; null shows the dialog again). The string is copied.
void set_export_file_name_for_tests(const char* base_path);
// The base path of a chosen file name: a trailing ".md" or ".pdf" (any case) removed (g_free).
char* get_export_base_path(const char* chosen);
