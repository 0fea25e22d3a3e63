// The registration page: in-band registration of a new account.
#include "ui/registration_page.h"

#include <string.h>

#include "ui/app_window.h"

struct RegistrationPage {
    GtkBox parent;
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

G_DEFINE_TYPE(RegistrationPage, registration_page, GTK_TYPE_BOX)

static AppWindow* registration_page_get_window(RegistrationPage* page)
{
    return TESSEL_APP_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(page)));
}

static void registration_page_validate_fields(RegistrationPage* page)
{
    gtk_widget_set_sensitive(GTK_WIDGET(page->register_button), page->is_bare_jid_valid && page->is_password_valid);
}

static void registration_page_handle_bare_jid_entry_changed(GtkEditable* entry, gpointer user_data)
{
    RegistrationPage* page = TESSEL_REGISTRATION_PAGE(user_data);
    page->is_bare_jid_valid = is_bare_jid(to_string(gtk_entry_get_text(page->bare_jid_entry)));
    registration_page_validate_fields(page);
}

static void registration_page_handle_password_entry_changed(GtkEditable* entry, gpointer user_data)
{
    RegistrationPage* page = TESSEL_REGISTRATION_PAGE(user_data);
    const char* password1 = gtk_entry_get_text(page->password1_entry);
    const char* password2 = gtk_entry_get_text(page->password2_entry);
    page->is_password_valid = password1[0] && password2[0] && strcmp(password1, password2) == 0;
    registration_page_validate_fields(page);
}

static void registration_page_set_controls_sensitive(RegistrationPage* page, bool sensitive)
{
    gtk_widget_set_sensitive(GTK_WIDGET(page->bare_jid_entry), sensitive);
    gtk_widget_set_sensitive(GTK_WIDGET(page->password1_entry), sensitive);
    gtk_widget_set_sensitive(GTK_WIDGET(page->password2_entry), sensitive);
    gtk_widget_set_sensitive(GTK_WIDGET(page->register_button), sensitive);
}

static void registration_page_handle_register_button(GtkButton* button, gpointer user_data)
{
    RegistrationPage* page = TESSEL_REGISTRATION_PAGE(user_data);
    String bare_jid = to_string(gtk_entry_get_text(page->bare_jid_entry));
    String password = to_string(gtk_entry_get_text(page->password1_entry));
    AppWindow* window = registration_page_get_window(page);
    dealloc_xmpp_account(window->account);
    window->account = alloc_xmpp_account(bare_jid, password, STRING_LITERAL("tessel"));
    if (window->account.bare_jid.size == 0) {
        gtk_label_set_text(page->status_label, "Incorrect account format");
        dealloc_xmpp_account(window->account);
        window->account = {};
        return;
    }
    gtk_label_set_text(page->status_label, "");
    registration_page_set_controls_sensitive(page, false);
    gtk_spinner_start(page->status_spinner);
    console_put("Registering...\n");
    int error = pthread_create(&window->xmpp_thread, nullptr, start_xmpp_register_thread, window);
    window->is_registering = error == 0;
    if (error) {
        console_log("Error: pthread_create: %s\n", strerror(error));
        gtk_label_set_text(page->status_label, "Can't start the connection thread");
        gtk_spinner_stop(page->status_spinner);
        registration_page_set_controls_sensitive(page, true);
        registration_page_validate_fields(page);
    }
}

static void registration_page_handle_cancel_button(GtkButton* button, gpointer user_data)
{
    app_window_goto_login_page(registration_page_get_window(TESSEL_REGISTRATION_PAGE(user_data)), nullptr);
}

static gboolean registration_page_handle_key_press(GtkWidget* widget, GdkEventKey* event, gpointer user_data)
{
    if (event->keyval != GDK_KEY_Escape) return FALSE;
    app_window_goto_login_page(registration_page_get_window(TESSEL_REGISTRATION_PAGE(user_data)), nullptr);
    return TRUE;
}

static void registration_page_class_init(RegistrationPageClass* klass)
{
    GtkWidgetClass* widget_class = GTK_WIDGET_CLASS(klass);
    gtk_widget_class_set_template_from_resource(widget_class, "/org/mornix/tessel/registration_page.ui");
    gtk_widget_class_bind_template_child(widget_class, RegistrationPage, status_label);
    gtk_widget_class_bind_template_child(widget_class, RegistrationPage, status_spinner);
    gtk_widget_class_bind_template_child(widget_class, RegistrationPage, bare_jid_entry);
    gtk_widget_class_bind_template_child(widget_class, RegistrationPage, password1_entry);
    gtk_widget_class_bind_template_child(widget_class, RegistrationPage, password2_entry);
    gtk_widget_class_bind_template_child(widget_class, RegistrationPage, register_button);
    gtk_widget_class_bind_template_child(widget_class, RegistrationPage, cancel_button);
}

static void registration_page_init(RegistrationPage* page)
{
    gtk_widget_init_template(GTK_WIDGET(page));
    g_signal_connect(page, "key-press-event", G_CALLBACK(registration_page_handle_key_press), page);
    g_signal_connect(page->bare_jid_entry, "changed", G_CALLBACK(registration_page_handle_bare_jid_entry_changed),
                     page);
    g_signal_connect(page->password1_entry, "changed", G_CALLBACK(registration_page_handle_password_entry_changed),
                     page);
    g_signal_connect(page->password2_entry, "changed", G_CALLBACK(registration_page_handle_password_entry_changed),
                     page);
    g_signal_connect(page->register_button, "clicked", G_CALLBACK(registration_page_handle_register_button), page);
    g_signal_connect(page->cancel_button, "clicked", G_CALLBACK(registration_page_handle_cancel_button), page);
}

GtkWidget* registration_page_get_register_button(RegistrationPage* page)
{
    return GTK_WIDGET(page->register_button);
}

int registration_page_handle_success(void* record)
{
    XMPPThreadMessage* message = (XMPPThreadMessage*)record;
    AppWindow* window = message->window;
    RegistrationPage* page = window->registration_page;
    window->is_registering = false;
    xmpp_close_connection(window);
    gtk_label_set_text(page->status_label, "");
    registration_page_set_controls_sensitive(page, true);
    gtk_spinner_stop(page->status_spinner);
    char* bare_jid = g_strdup(gtk_entry_get_text(page->bare_jid_entry));
    app_window_goto_login_page(window, bare_jid);
    g_free(bare_jid);
    gtk_entry_set_text(page->bare_jid_entry, "");
    gtk_entry_set_text(page->password1_entry, "");
    gtk_entry_set_text(page->password2_entry, "");
    dealloc_thread_message(message);
    return G_SOURCE_REMOVE;
}

int registration_page_handle_failure(void* record)
{
    XMPPThreadMessage* message = (XMPPThreadMessage*)record;
    AppWindow* window = message->window;
    RegistrationPage* page = window->registration_page;
    window->is_registering = false;
    xmpp_close_connection(window);
    gtk_label_set_text(page->status_label, message->text);
    dealloc_thread_message(message);
    registration_page_set_controls_sensitive(page, true);
    gtk_spinner_stop(page->status_spinner);
    gtk_widget_grab_focus(GTK_WIDGET(page->register_button));
    return G_SOURCE_REMOVE;
}
