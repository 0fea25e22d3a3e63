// The registration page: a new account and its password typed twice, for in-band registration.
#include "ui/registration_page.h"

#include <string.h>

#include "base/buffers.h"
#include "ui/account_check.h"
#include "ui/i18n.h"
#include "xmpp/xmpp.h"

// Turns edits of three entries into two validity flags, and the flags into whether Register can be
// pressed. A press or Escape ends in a signal; no request is made here, so the code that listens
// does the registering. That code reports back through the public functions, which lock or unlock
// the controls and run the spinner. Form problems and reported outcomes share one status label,
// where the last writer wins, so the order of label and entry changes matters.
struct RegistrationPage {
    GtkBox parent;
    // Both flags are caches written by the entries' changed handlers. GObject zeroes a new
    // instance, so an untouched page counts as incomplete.
    bool is_bare_jid_valid;
    bool is_password_valid;
    GtkLabel* status_label;
    GtkSpinner* status_spinner;
    GtkEntry* bare_jid_entry;
    GtkEntry* password1_entry;
    GtkEntry* password2_entry;
    GtkButton* register_button;
    GtkButton* cancel_button;
};
struct RegistrationPageClass {
    GtkBoxClass parent_class;
};

// The macro refers to registration_page_init and registration_page_class_init by name, so renaming
// either breaks the build.
G_DEFINE_TYPE(RegistrationPage, registration_page, GTK_TYPE_BOX)

enum { REGISTRATION_PAGE_REGISTER, REGISTRATION_PAGE_CANCEL, REGISTRATION_PAGE_N_SIGNALS };
static guint registration_page_signals[REGISTRATION_PAGE_N_SIGNALS];

// Has to run after a flag changes, and after registration_page_set_controls_sensitive has enabled
// Register without looking at the flags.
static void registration_page_validate_fields(RegistrationPage* page)
{
    gtk_widget_set_sensitive(GTK_WIDGET(page->register_button), page->is_bare_jid_valid && page->is_password_valid);
}

// Register is insensitive while the form is not complete; the status says what is wrong with it
// (the account first), replacing the last outcome, which belonged to the input before the change.
static void registration_page_show_form_problem(RegistrationPage* page)
{
    // An empty string, not null, stands for "no problem" here, hence the test of problem[0] below.
    const char* problem = get_account_problem(gtk_entry_get_text(page->bare_jid_entry));
    const char* password1 = gtk_entry_get_text(page->password1_entry);
    const char* password2 = gtk_entry_get_text(page->password2_entry);
    // Said once the second entry holds something: while it is typed the passwords differ anyway.
    if (!problem[0] && password2[0] && strcmp(password1, password2) != 0) problem = _("Passwords differ");
    gtk_label_set_text(page->status_label, problem);
}

// Connected by the template, which passes the page as the user data.
static void registration_page_handle_bare_jid_entry_changed(GtkEditable* entry, RegistrationPage* page)
{
    page->is_bare_jid_valid = is_bare_jid(to_string(gtk_entry_get_text(page->bare_jid_entry)));
    registration_page_validate_fields(page);
    registration_page_show_form_problem(page);
}

static void registration_page_handle_password_entry_changed(GtkEditable* entry, RegistrationPage* page)
{
    const char* password1 = gtk_entry_get_text(page->password1_entry);
    const char* password2 = gtk_entry_get_text(page->password2_entry);
    // Two empty entries are equal but do not count: "" and "" give false, "abc" and "ab" give
    // false, "abc" and "abc" give true.
    page->is_password_valid = password1[0] && password2[0] && strcmp(password1, password2) == 0;
    registration_page_validate_fields(page);
    registration_page_show_form_problem(page);
}

// Cancel is left out on purpose of the set, so the page can be left while the rest is locked.
// Passing true enables Register whatever the flags say.
static void registration_page_set_controls_sensitive(RegistrationPage* page, bool sensitive)
{
    gtk_widget_set_sensitive(GTK_WIDGET(page->bare_jid_entry), sensitive);
    gtk_widget_set_sensitive(GTK_WIDGET(page->password1_entry), sensitive);
    gtk_widget_set_sensitive(GTK_WIDGET(page->password2_entry), sensitive);
    gtk_widget_set_sensitive(GTK_WIDGET(page->register_button), sensitive);
}

static void registration_page_handle_register_button(GtkButton* button, RegistrationPage* page)
{
    const char* bare_jid = gtk_entry_get_text(page->bare_jid_entry);
    const char* password = gtk_entry_get_text(page->password1_entry);
    // Register is insensitive for such input; this guards every other way of activating it.
    if (!is_bare_jid(to_string(bare_jid)) || password[0] == 0) {
        gtk_label_set_text(page->status_label, _("Incorrect account format"));
        return;
    }
    // Cleared before the emission, because a handler may set a new status while it runs and that
    // text has to stay.
    gtk_label_set_text(page->status_label, "");
    // GTK copies both texts for the handlers, so a handler may change the entries.
    g_signal_emit(page, registration_page_signals[REGISTRATION_PAGE_REGISTER], 0, bare_jid, password);
}

static void registration_page_handle_cancel_button(GtkButton* button, RegistrationPage* page)
{
    g_signal_emit(page, registration_page_signals[REGISTRATION_PAGE_CANCEL], 0);
}

static gboolean registration_page_handle_key_press(GtkWidget* widget, GdkEventKey* event,
                                                   RegistrationPage* page)
{
    // FALSE lets every other key travel on to the entries and buttons; TRUE below stops Escape
    // here.
    if (event->keyval != GDK_KEY_Escape) return FALSE;
    g_signal_emit(page, registration_page_signals[REGISTRATION_PAGE_CANCEL], 0);
    return TRUE;
}

static void registration_page_class_init(RegistrationPageClass* klass)
{
    GtkWidgetClass* widget_class = GTK_WIDGET_CLASS(klass);
    gtk_widget_class_set_template_from_resource(widget_class, "/org/mornix/tessel/registration_page.ui");
    // Each bound name must be a field of the struct and also the id of an object in the template.
    gtk_widget_class_bind_template_child(widget_class, RegistrationPage, status_label);
    gtk_widget_class_bind_template_child(widget_class, RegistrationPage, status_spinner);
    gtk_widget_class_bind_template_child(widget_class, RegistrationPage, bare_jid_entry);
    gtk_widget_class_bind_template_child(widget_class, RegistrationPage, password1_entry);
    gtk_widget_class_bind_template_child(widget_class, RegistrationPage, password2_entry);
    gtk_widget_class_bind_template_child(widget_class, RegistrationPage, register_button);
    gtk_widget_class_bind_template_child(widget_class, RegistrationPage, cancel_button);
    // The template names its handlers as text, so renaming one of these functions needs the same
    // change in the .ui resource.
    gtk_widget_class_bind_template_callback(widget_class, registration_page_handle_key_press);
    gtk_widget_class_bind_template_callback(widget_class, registration_page_handle_bare_jid_entry_changed);
    gtk_widget_class_bind_template_callback(widget_class, registration_page_handle_password_entry_changed);
    gtk_widget_class_bind_template_callback(widget_class, registration_page_handle_register_button);
    gtk_widget_class_bind_template_callback(widget_class, registration_page_handle_cancel_button);

    GType type = G_TYPE_FROM_CLASS(klass);
    // The two string types must match the arguments passed to g_signal_emit, which takes them as
    // varargs without a compile-time check.
    registration_page_signals[REGISTRATION_PAGE_REGISTER] =
        g_signal_new("register", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 2,
                     G_TYPE_STRING, G_TYPE_STRING);
    registration_page_signals[REGISTRATION_PAGE_CANCEL] =
        g_signal_new("cancel", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 0);
}

static void registration_page_init(RegistrationPage* page)
{
    // Fills the bound widget fields; until it has run they are null.
    gtk_widget_init_template(GTK_WIDGET(page));
}

GtkWidget* registration_page_get_register_button(RegistrationPage* page)
{
    return GTK_WIDGET(page->register_button);
}

void registration_page_set_status(RegistrationPage* page, const char* text)
{
    gtk_label_set_text(page->status_label, text);
}

void registration_page_set_busy(RegistrationPage* page, bool busy)
{
    registration_page_set_controls_sensitive(page, !busy);
    if (busy) {
        gtk_spinner_start(page->status_spinner);
    } else {
        gtk_spinner_stop(page->status_spinner);
        // The call above has just enabled Register. With an empty password, for example, this
        // switches it off again.
        registration_page_validate_fields(page);
    }
}

char* registration_page_show_success(RegistrationPage* page)
{
    gtk_label_set_text(page->status_label, "");
    registration_page_set_controls_sensitive(page, true);
    gtk_spinner_stop(page->status_spinner);
    // Copied before the entries are emptied, since the entry owns the text and changing it makes
    // the pointer invalid.
    char* bare_jid = g_strdup(gtk_entry_get_text(page->bare_jid_entry));
    // Emptying the entries also clears both flags, so Register is insensitive until new input.
    gtk_entry_set_text(page->bare_jid_entry, "");
    // Between this call and the next the entries hold "" and the old password, so the changed
    // handler can briefly report a difference. The next call runs the handler again with both
    // empty.
    gtk_entry_set_text(page->password1_entry, "");
    gtk_entry_set_text(page->password2_entry, "");
    return bare_jid;
}

void registration_page_show_failure(RegistrationPage* page, const char* text)
{
    gtk_label_set_text(page->status_label, text);
    // Unlocking comes before the focus is moved, because GTK does not give the focus to an
    // insensitive widget. None of these calls changes an entry, so the status set above stays.
    registration_page_set_controls_sensitive(page, true);
    gtk_spinner_stop(page->status_spinner);
    gtk_widget_grab_focus(GTK_WIDGET(page->register_button));
}
