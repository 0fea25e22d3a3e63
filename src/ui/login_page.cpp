// The login page: account and password, validation while typing, the log-in and its outcome.
#include "ui/login_page.h"

#include <string.h>

#include "ui/app_window.h"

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

static void login_page_validate_fields(LoginPage* page)
{
    gtk_widget_set_sensitive(GTK_WIDGET(page->login_button), page->is_bare_jid_valid && page->is_password_valid);
}

static void login_page_bare_jid_entry_changed_handle(GtkEditable* entry, gpointer user_data)
{
    LoginPage* page = TESSEL_LOGIN_PAGE(user_data);
    page->is_bare_jid_valid = is_bare_jid(to_string(gtk_entry_get_text(page->bare_jid_entry)));
    login_page_validate_fields(page);
}

static void login_page_password_entry_changed_handle(GtkEditable* entry, gpointer user_data)
{
    LoginPage* page = TESSEL_LOGIN_PAGE(user_data);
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

static void login_page_login_button_handle(GtkButton* button, gpointer user_data)
{
    LoginPage* page = TESSEL_LOGIN_PAGE(user_data);
    String bare_jid = to_string(gtk_entry_get_text(page->bare_jid_entry));
    String password = to_string(gtk_entry_get_text(page->password_entry));
    if (bare_jid.size == 0) {
        gtk_label_set_text(page->status_label, "Input an account");
        return;
    }
    if (password.size == 0) {
        gtk_label_set_text(page->status_label, "Input a password");
        return;
    }
    if (!is_bare_jid(bare_jid)) {
        gtk_label_set_text(page->status_label, "Incorrect account format");
        return;
    }
    AppWindow* window = TESSEL_APP_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(page)));
    // A registration left with Cancel still uses the window's account and connection until its outcome.
    if (window->is_registering) {
        gtk_label_set_text(page->status_label, "A registration is still under way");
        return;
    }
    login_page_set_controls_sensitive(page, false);
    gtk_label_set_text(page->status_label, "");
    gtk_spinner_start(page->spinner);

    dealloc_xmpp_account(window->account);
    window->account = alloc_xmpp_account(bare_jid, password, STRING_LITERAL("tessel"));
    console_put("Connecting...\n");
    int error = pthread_create(&window->xmpp_thread, nullptr, start_xmpp_connection_thread, window);
    if (error) {
        console_log("Error: pthread_create: %s\n", strerror(error));
        gtk_label_set_text(page->status_label, "Can't start the connection thread");
        gtk_spinner_stop(page->spinner);
        login_page_set_controls_sensitive(page, true);
        login_page_validate_fields(page);
    }
}

static void login_page_register_button_handle(GtkButton* button, gpointer user_data)
{
    LoginPage* page = TESSEL_LOGIN_PAGE(user_data);
    app_window_goto_registration_page(TESSEL_APP_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(page))));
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
}

static void login_page_init(LoginPage* page)
{
    gtk_widget_init_template(GTK_WIDGET(page));
    g_signal_connect(page->bare_jid_entry, "changed", G_CALLBACK(login_page_bare_jid_entry_changed_handle), page);
    g_signal_connect(page->password_entry, "changed", G_CALLBACK(login_page_password_entry_changed_handle), page);
    g_signal_connect(page->login_button, "clicked", G_CALLBACK(login_page_login_button_handle), page);
    g_signal_connect(page->register_button, "clicked", G_CALLBACK(login_page_register_button_handle), page);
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

int login_page_handle_login_success(void* record)
{
    AppWindow* window = TESSEL_APP_WINDOW(record);
    if (window->is_account_loaded) {
        // A reconnection: the lists are already there.
        app_window_handle_reconnected(window);
        return G_SOURCE_REMOVE;
    }
    LoginPage* page = window->login_page;
    login_page_set_controls_sensitive(page, true);
    gtk_entry_set_text(page->password_entry, "");
    gtk_label_set_text(page->status_label, "");
    gtk_spinner_stop(page->spinner);
    window->is_online = true;
    app_window_remember_credentials(window);
    app_window_load_account(window);
    return G_SOURCE_REMOVE;
}

int login_page_handle_login_failure(void* record)
{
    XMPPThreadMessage* message = (XMPPThreadMessage*)record;
    AppWindow* window = message->window;
    xmpp_close_connection(window);
    if (window->is_account_loaded) {
        app_window_handle_reconnect_failure(window, message->text);
    } else {
        LoginPage* page = window->login_page;
        login_page_set_controls_sensitive(page, true);
        gtk_label_set_text(page->status_label, message->text);
        gtk_spinner_stop(page->spinner);
        gtk_widget_grab_focus(GTK_WIDGET(page->login_button));
    }
    dealloc_thread_message(message);
    return G_SOURCE_REMOVE;
}
