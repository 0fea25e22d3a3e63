// The export's file name: a save dialog (and the question before replacing the other file it writes),
// or the name a test set.
#include "ui/procedure_export.h"

#include <string.h>

#include "ui/i18n.h"

static char* export_file_name_for_tests;  // GUI thread only

void set_export_file_name_for_tests(const char* base_path)
{
    g_free(export_file_name_for_tests);
    export_file_name_for_tests = g_strdup(base_path);
}

char* get_export_base_path(const char* chosen)
{
    size_t size = strlen(chosen);
    static const char* const endings[] = {".md", ".pdf"};
    for (const char* ending : endings) {
        size_t ending_size = strlen(ending);
        if (size > ending_size && g_ascii_strcasecmp(chosen + size - ending_size, ending) == 0)
            return g_strndup(chosen, size - ending_size);
    }
    return g_strdup(chosen);
}

// A title may hold a slash or start with a dot: the suggested name keeps neither.
static char* make_suggested_name(String title)
{
    char* name = title.size ? g_strndup(title.data, title.size) : g_strdup(_("Agreement"));
    g_strdelimit(name, "/\\", '-');
    while (name[0] == '.') name[0] = '_';
    char* with_ending = g_strconcat(name, ".pdf", nullptr);
    g_free(name);
    return with_ending;
}

// The chooser asked before replacing the file named in it; the export writes its partner too (NAME.md
// beside NAME.pdf), which is asked about here. True when nothing is in the way or the user agreed.
static bool confirm_replacing_partners(GtkWindow* parent, const char* chosen, const char* base)
{
    GString* existing = g_string_new(nullptr);
    static const char* const endings[] = {".md", ".pdf"};
    for (const char* ending : endings) {
        char* path = g_strconcat(base, ending, nullptr);
        if (strcmp(path, chosen) != 0 && g_file_test(path, G_FILE_TEST_EXISTS)) {
            if (existing->len) g_string_append(existing, "\n");
            g_string_append(existing, path);
        }
        g_free(path);
    }
    if (existing->len == 0) {
        g_string_free(existing, TRUE);
        return true;
    }
    GtkWidget* dialog = gtk_message_dialog_new(
        parent, (GtkDialogFlags)(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), GTK_MESSAGE_QUESTION,
        GTK_BUTTONS_NONE, "%s", _("The export writes over files that exist already. Replace them?"));
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", existing->str);
    g_string_free(existing, TRUE);
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), _("_Cancel"), GTK_RESPONSE_CANCEL, _("_Replace"),
                           GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    bool replace = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT;
    gtk_widget_destroy(dialog);
    return replace;
}

char* choose_export_base_path(GtkWidget* parent, String title)
{
    if (export_file_name_for_tests) return g_strdup(export_file_name_for_tests);
    GtkWidget* toplevel = parent ? gtk_widget_get_toplevel(parent) : nullptr;
    GtkWindow* window = GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        _("Export the agreement"), window, GTK_FILE_CHOOSER_ACTION_SAVE, _("_Export"), _("_Cancel"));
    GtkFileChooser* file_chooser = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_do_overwrite_confirmation(file_chooser, TRUE);
    char* suggested = make_suggested_name(title);
    gtk_file_chooser_set_current_name(file_chooser, suggested);
    g_free(suggested);
    char* base = nullptr;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
        char* chosen = gtk_file_chooser_get_filename(file_chooser);
        if (chosen) base = get_export_base_path(chosen);
        if (base && !confirm_replacing_partners(window, chosen, base)) g_clear_pointer(&base, g_free);
        g_free(chosen);
    }
    g_object_unref(chooser);
    return base;
}
