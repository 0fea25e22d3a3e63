// The login page: account and password, validated while typing; its owner logs in and reports the outcome.
#include "ui/login_page.h"

#include "app/keyring.h"
#include "base/buffers.h"
#include "base/tessel.h"
#include "ui/i18n.h"
#include "ui/account_check.h"
#include "xmpp/xmpp.h"

// Shows a log-in form built from a GTK template and turns it into three signals, leaving the
// log-in itself to whoever handles them. A change of either entry updates that entry's validity
// flag and the status, and Login becomes sensitive when both flags hold. A log-in goes from the
// log-in signal through login_page_set_busy to login_page_show_success or login_page_show_failure,
// which make the form usable again. The keyring functions at the end fill the entries before a
// log-in and store or remove the password after it.
struct LoginPage {
    GtkBox parent;
    // Both flags start false, since GObject zeroes a new instance, and change only in the two
    // entry handlers.
    bool is_bare_jid_valid;
    bool is_password_valid;
    // "Remember password" was checked at some time on this page: unchecking it then forgets the
    // stored password. A page never checked asks no keyring at all.
    bool was_remember_checked;
    // The template's children: null until login_page_init has run, and not for the page to free.
    GtkEntry* bare_jid_entry;
    GtkEntry* password_entry;
    GtkCheckButton* remember_check;
    GtkButton* login_button;
    GtkSpinner* spinner;
    GtkButton* cancel_button;
    GtkButton* register_button;
    GtkLabel* status_label;
};
struct LoginPageClass {
    GtkBoxClass parent_class;
};

// Generates login_page_get_type and refers to login_page_class_init and login_page_init by exactly
// these names.
G_DEFINE_TYPE(LoginPage, login_page, GTK_TYPE_BOX)

enum { LOGIN_PAGE_LOG_IN, LOGIN_PAGE_REGISTER, LOGIN_PAGE_CANCEL, LOGIN_PAGE_N_SIGNALS };
// Signal ids indexed by the enum above; they are 0 until login_page_class_init registers the
// signals, which happens before the first page is built.
static guint login_page_signals[LOGIN_PAGE_N_SIGNALS];

static void login_page_validate_fields(LoginPage* page)
{
    gtk_widget_set_sensitive(GTK_WIDGET(page->login_button), page->is_bare_jid_valid && page->is_password_valid);
}

// Connected by the template, which passes the page as the user data. Each change of the form
// replaces the last outcome ("Unable to authorize" belongs to the input it was for) with what is
// wrong with the account as typed, if anything: Login is insensitive then, and this says why.
static void login_page_bare_jid_entry_changed_handle(GtkEditable* entry, LoginPage* page)
{
    const char* bare_jid = gtk_entry_get_text(page->bare_jid_entry);
    page->is_bare_jid_valid = is_bare_jid(to_string(bare_jid));
    gtk_label_set_text(page->status_label, get_account_problem(bare_jid));
    login_page_validate_fields(page);
}

// Any non-empty password counts as valid, even a single space. The status is worked out again from
// the account, not just emptied, so a problem with the account stays visible while the password is
// typed.
static void login_page_password_entry_changed_handle(GtkEditable* entry, LoginPage* page)
{
    page->is_password_valid = gtk_entry_get_text(page->password_entry)[0] != 0;
    gtk_label_set_text(page->status_label, get_account_problem(gtk_entry_get_text(page->bare_jid_entry)));
    login_page_validate_fields(page);
}

// Switches Login on without looking at the validity flags, so a caller that returns to idle has to
// see to them afterwards, as login_page_set_busy does.
static void login_page_set_controls_sensitive(LoginPage* page, bool sensitive)
{
    gtk_widget_set_sensitive(GTK_WIDGET(page->bare_jid_entry), sensitive);
    gtk_widget_set_sensitive(GTK_WIDGET(page->password_entry), sensitive);
    gtk_widget_set_sensitive(GTK_WIDGET(page->remember_check), sensitive);
    gtk_widget_set_sensitive(GTK_WIDGET(page->login_button), sensitive);
    gtk_widget_set_sensitive(GTK_WIDGET(page->register_button), sensitive);
    // Cancel is there only while a log-in runs.
    gtk_widget_set_visible(GTK_WIDGET(page->cancel_button), !sensitive);
}

// Runs for a click and for login_page_set_remember_password alike, so a password filled in from
// the keyring also sets the flag. Unchecking doesn't reset it: that is how
// login_page_keep_password tells "unchecked again" from "never checked".
static void login_page_remember_check_toggled_handle(GtkToggleButton* check, LoginPage* page)
{
    if (gtk_toggle_button_get_active(check)) page->was_remember_checked = true;
}

static void login_page_login_button_handle(GtkButton* button, LoginPage* page)
{
    // Both texts belong to the entries and are not freed here.
    const char* bare_jid = gtk_entry_get_text(page->bare_jid_entry);
    const char* password = gtk_entry_get_text(page->password_entry);
    // The button is insensitive for most bad input; these checks guard every other way of activating it.
    if (bare_jid[0] == 0) {
        gtk_label_set_text(page->status_label, _("Input an account"));
        return;
    }
    if (password[0] == 0) {
        gtk_label_set_text(page->status_label, _("Input a password"));
        return;
    }
    if (!is_bare_jid(to_string(bare_jid))) {
        gtk_label_set_text(page->status_label, get_account_problem(bare_jid));
        return;
    }
    // Emptied before the signal, because the handlers run inside g_signal_emit and may write a
    // status of their own, which has to stay.
    gtk_label_set_text(page->status_label, "");
    // GTK copies both texts for the handlers, so a handler may change the entries.
    g_signal_emit(page, login_page_signals[LOGIN_PAGE_LOG_IN], 0, bare_jid, password);
}

static void login_page_register_button_handle(GtkButton* button, LoginPage* page)
{
    g_signal_emit(page, login_page_signals[LOGIN_PAGE_REGISTER], 0);
}

// The page stays busy after this signal; it becomes idle when its owner calls login_page_set_busy
// with false or one of the two outcome functions.
static void login_page_cancel_button_handle(GtkButton* button, LoginPage* page)
{
    g_signal_emit(page, login_page_signals[LOGIN_PAGE_CANCEL], 0);
}

// The names given here must match the ids and handler names in the template, and the children must
// be fields of LoginPage, as GTK stores the pointers by field offset.
static void login_page_class_init(LoginPageClass* klass)
{
    GtkWidgetClass* widget_class = GTK_WIDGET_CLASS(klass);
    gtk_widget_class_set_template_from_resource(widget_class, "/org/mornix/tessel/login_page.ui");
    gtk_widget_class_bind_template_child(widget_class, LoginPage, bare_jid_entry);
    gtk_widget_class_bind_template_child(widget_class, LoginPage, password_entry);
    gtk_widget_class_bind_template_child(widget_class, LoginPage, remember_check);
    gtk_widget_class_bind_template_child(widget_class, LoginPage, login_button);
    gtk_widget_class_bind_template_child(widget_class, LoginPage, spinner);
    gtk_widget_class_bind_template_child(widget_class, LoginPage, cancel_button);
    gtk_widget_class_bind_template_child(widget_class, LoginPage, register_button);
    gtk_widget_class_bind_template_child(widget_class, LoginPage, status_label);
    gtk_widget_class_bind_template_callback(widget_class, login_page_bare_jid_entry_changed_handle);
    gtk_widget_class_bind_template_callback(widget_class, login_page_password_entry_changed_handle);
    gtk_widget_class_bind_template_callback(widget_class, login_page_login_button_handle);
    gtk_widget_class_bind_template_callback(widget_class, login_page_register_button_handle);
    gtk_widget_class_bind_template_callback(widget_class, login_page_cancel_button_handle);
    gtk_widget_class_bind_template_callback(widget_class, login_page_remember_check_toggled_handle);

    GType type = G_TYPE_FROM_CLASS(klass);
    // The two strings are the account and the password, in the order g_signal_emit passes them;
    // the compiler can't check those variable arguments against this list.
    login_page_signals[LOGIN_PAGE_LOG_IN] =
        g_signal_new("log-in", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 2,
                     G_TYPE_STRING, G_TYPE_STRING);
    login_page_signals[LOGIN_PAGE_REGISTER] =
        g_signal_new("register", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 0);
    login_page_signals[LOGIN_PAGE_CANCEL] =
        g_signal_new("cancel", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 0);
}

// Must come before any use of the children: this call creates them and connects the handlers.
static void login_page_init(LoginPage* page)
{
    gtk_widget_init_template(GTK_WIDGET(page));
}

// Setting a different text runs the entry's changed handler, so the flag, the status and Login
// follow as if it had been typed.
void login_page_set_bare_jid(LoginPage* page, const char* text)
{
    gtk_entry_set_text(page->bare_jid_entry, text);
}

void login_page_set_password(LoginPage* page, const char* text)
{
    gtk_entry_set_text(page->password_entry, text);
}

// The text lasts until the next change of an entry, so fill in the entries first and set the
// status after.
void login_page_set_status(LoginPage* page, const char* text)
{
    gtk_label_set_text(page->status_label, text);
}

void login_page_focus_password(LoginPage* page)
{
    gtk_widget_grab_focus(GTK_WIDGET(page->password_entry));
}

// Leaves the status as it is in both directions.
void login_page_set_busy(LoginPage* page, bool busy)
{
    login_page_set_controls_sensitive(page, !busy);
    if (busy) {
        gtk_spinner_start(page->spinner);
    } else {
        gtk_spinner_stop(page->spinner);
        // The controls were all switched on above, Login included; this switches it off again if,
        // say, the password is empty.
        login_page_validate_fields(page);
    }
}

GtkWidget* login_page_get_login_button(LoginPage* page)
{
    return GTK_WIDGET(page->login_button);
}

GtkWidget* login_page_get_cancel_button(LoginPage* page)
{
    return GTK_WIDGET(page->cancel_button);
}

void login_page_show_success(LoginPage* page)
{
    // Comes before the password is emptied: that change runs the password handler, which switches
    // Login off again. In the other order Login would end up sensitive with no password.
    login_page_set_controls_sensitive(page, true);
    // The account stays for the next log-in; the password is not kept on screen.
    gtk_entry_set_text(page->password_entry, "");
    // Comes after the password is emptied, since the password handler writes to the status too.
    gtk_label_set_text(page->status_label, "");
    gtk_spinner_stop(page->spinner);
}

// Both entries keep their text, so the user can correct them or try again at once.
void login_page_show_failure(LoginPage* page, const char* text)
{
    login_page_set_controls_sensitive(page, true);
    gtk_label_set_text(page->status_label, text);
    gtk_spinner_stop(page->spinner);
    // GTK gives no focus to an insensitive widget, so this relies on the controls having been
    // switched on above.
    gtk_widget_grab_focus(GTK_WIDGET(page->login_button));
}

bool login_page_get_remember_password(LoginPage* page)
{
    return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(page->remember_check));
}

void login_page_set_remember_password(LoginPage* page, bool remember)
{
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(page->remember_check), remember);
}

// The lookup has three outcomes: an error (logged), null without an error (nothing stored for the
// account), or a password, which is released with keyring_free_password and not g_free.
void login_page_fill_remembered_password(LoginPage* page, String bare_jid)
{
    char* error = nullptr;
    char* password = keyring_lookup_password(bare_jid, &error);
    if (error) {
        console_log("Info: No keyring is available (%s); the password is typed on the login page.\n", error);
        g_free(error);
        return;
    }
    if (!password) return;
    gtk_entry_set_text(page->password_entry, password);
    keyring_free_password(password);
    // Also sets was_remember_checked through the toggled handler, so unchecking the box later
    // removes this stored password.
    login_page_set_remember_password(page, true);
}

void login_page_fill_remembered_account(LoginPage* page)
{
    char* error = nullptr;
    char* bare_jid = keyring_find_last_account(&error);
    if (error) {
        console_log("Info: No keyring is available (%s); the account is typed on the login page.\n", error);
        g_free(error);
        return;
    }
    if (!bare_jid) return;
    // The account goes in first, then its password; bare_jid is used for both and freed last.
    gtk_entry_set_text(page->bare_jid_entry, bare_jid);
    login_page_fill_remembered_password(page, to_string(bare_jid));
    g_free(bare_jid);
}

// Takes the account and password as arguments, since login_page_show_success empties the password
// entry. That function empties the status as well, so call this one after it, or the keyring
// message is lost.
void login_page_keep_password(LoginPage* page, String bare_jid, String password)
{
    char* error = nullptr;
    if (login_page_get_remember_password(page)) {
        if (keyring_store_password(bare_jid, password, &error)) return;
        console_log("Warning: No keyring is available; the password wasn't remembered (%s).\n", error);
        gtk_label_set_text(page->status_label, _("No keyring is available; the password wasn't remembered."));
    } else if (page->was_remember_checked) {
        if (keyring_clear_password(bare_jid, &error)) return;
        // Goes to the console only; the status is left alone here.
        console_log("Warning: The remembered password could not be removed from the keyring (%s).\n", error);
    }
    g_free(error);
}
