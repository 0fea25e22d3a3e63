// The login page: account and password, validated while typing; its owner logs in and reports the outcome.
#include "ui/login_page.h"

#include "base/buffers.h"
#include "xmpp/xmpp.h"

struct LoginPage {
    GtkBox parent;
    bool is_bare_jid_valid;
    bool is_password_valid;
    GtkEntry* bare_jid_entry;
    GtkEntry* password_entry;
    GtkButton* login_button;
    GtkButton* register_button;
    GtkLabel* status_label;
    GtkSpinner* spinner;
};
struct LoginPageClass {
    GtkBoxClass parent_class;
};

G_DEFINE_TYPE(LoginPage, login_page, GTK_TYPE_BOX)

enum { LOGIN_PAGE_LOG_IN, LOGIN_PAGE_REGISTER, LOGIN_PAGE_N_SIGNALS };
static guint login_page_signals[LOGIN_PAGE_N_SIGNALS];

static void login_page_validate_fields(LoginPage* page)
{
    gtk_widget_set_sensitive(GTK_WIDGET(page->login_button), page->is_bare_jid_valid && page->is_password_valid);
}

// Connected by the template, which passes the page as the user data.
static void login_page_bare_jid_entry_changed_handle(GtkEditable* entry, LoginPage* page)
{
    page->is_bare_jid_valid = is_bare_jid(to_string(gtk_entry_get_text(page->bare_jid_entry)));
    login_page_validate_fields(page);
}

static void login_page_password_entry_changed_handle(GtkEditable* entry, LoginPage* page)
{
    page->is_password_valid = gtk_entry_get_text(page->password_entry)[0] != 0;
    login_page_validate_fields(page);
}

static void login_page_set_controls_sensitive(LoginPage* page, bool sensitive)
{
    gtk_widget_set_sensitive(GTK_WIDGET(page->bare_jid_entry), sensitive);
    gtk_widget_set_sensitive(GTK_WIDGET(page->password_entry), sensitive);
    gtk_widget_set_sensitive(GTK_WIDGET(page->login_button), sensitive);
    gtk_widget_set_sensitive(GTK_WIDGET(page->register_button), sensitive);
}

static void login_page_login_button_handle(GtkButton* button, LoginPage* page)
{
    const char* bare_jid = gtk_entry_get_text(page->bare_jid_entry);
    const char* password = gtk_entry_get_text(page->password_entry);
    // The button is insensitive for most bad input; these checks guard every other way of activating it.
    if (bare_jid[0] == 0) {
        gtk_label_set_text(page->status_label, "Input an account");
        return;
    }
    if (password[0] == 0) {
        gtk_label_set_text(page->status_label, "Input a password");
        return;
    }
    if (!is_bare_jid(to_string(bare_jid))) {
        gtk_label_set_text(page->status_label, "Incorrect account format");
        return;
    }
    gtk_label_set_text(page->status_label, "");
    // GTK copies both texts for the handlers, so a handler may change the entries.
    g_signal_emit(page, login_page_signals[LOGIN_PAGE_LOG_IN], 0, bare_jid, password);
}

static void login_page_register_button_handle(GtkButton* button, LoginPage* page)
{
    g_signal_emit(page, login_page_signals[LOGIN_PAGE_REGISTER], 0);
}

static void login_page_class_init(LoginPageClass* klass)
{
    GtkWidgetClass* widget_class = GTK_WIDGET_CLASS(klass);
    gtk_widget_class_set_template_from_resource(widget_class, "/org/mornix/tessel/login_page.ui");
    gtk_widget_class_bind_template_child(widget_class, LoginPage, bare_jid_entry);
    gtk_widget_class_bind_template_child(widget_class, LoginPage, password_entry);
    gtk_widget_class_bind_template_child(widget_class, LoginPage, login_button);
    gtk_widget_class_bind_template_child(widget_class, LoginPage, register_button);
    gtk_widget_class_bind_template_child(widget_class, LoginPage, status_label);
    gtk_widget_class_bind_template_child(widget_class, LoginPage, spinner);
    gtk_widget_class_bind_template_callback(widget_class, login_page_bare_jid_entry_changed_handle);
    gtk_widget_class_bind_template_callback(widget_class, login_page_password_entry_changed_handle);
    gtk_widget_class_bind_template_callback(widget_class, login_page_login_button_handle);
    gtk_widget_class_bind_template_callback(widget_class, login_page_register_button_handle);

    GType type = G_TYPE_FROM_CLASS(klass);
    login_page_signals[LOGIN_PAGE_LOG_IN] =
        g_signal_new("log-in", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 2,
                     G_TYPE_STRING, G_TYPE_STRING);
    login_page_signals[LOGIN_PAGE_REGISTER] =
        g_signal_new("register", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 0);
}

static void login_page_init(LoginPage* page)
{
    gtk_widget_init_template(GTK_WIDGET(page));
}

void login_page_set_bare_jid(LoginPage* page, const char* text)
{
    gtk_entry_set_text(page->bare_jid_entry, text);
}

void login_page_set_password(LoginPage* page, const char* text)
{
    gtk_entry_set_text(page->password_entry, text);
}

void login_page_set_status(LoginPage* page, const char* text)
{
    gtk_label_set_text(page->status_label, text);
}

void login_page_focus_password(LoginPage* page)
{
    gtk_widget_grab_focus(GTK_WIDGET(page->password_entry));
}

void login_page_set_busy(LoginPage* page, bool busy)
{
    login_page_set_controls_sensitive(page, !busy);
    if (busy) {
        gtk_spinner_start(page->spinner);
    } else {
        gtk_spinner_stop(page->spinner);
        login_page_validate_fields(page);
    }
}

GtkWidget* login_page_get_login_button(LoginPage* page)
{
    return GTK_WIDGET(page->login_button);
}

void login_page_show_success(LoginPage* page)
{
    login_page_set_controls_sensitive(page, true);
    // The account stays for the next log-in; the password is not kept on screen.
    gtk_entry_set_text(page->password_entry, "");
    gtk_label_set_text(page->status_label, "");
    gtk_spinner_stop(page->spinner);
}

void login_page_show_failure(LoginPage* page, const char* text)
{
    login_page_set_controls_sensitive(page, true);
    gtk_label_set_text(page->status_label, text);
    gtk_spinner_stop(page->spinner);
    gtk_widget_grab_focus(GTK_WIDGET(page->login_button));
}
