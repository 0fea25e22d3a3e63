// The procedure creation page: the user names a title and a contractor and begins the procedure.
#include "ui/procedure_creation_page.h"

#include "ui/app_window.h"
#include "xmpp/xmpp.h"

G_DEFINE_TYPE(ProcedureCreationPage, procedure_creation_page, GTK_TYPE_BOX)

static AppWindow* procedure_creation_page_get_window(ProcedureCreationPage* page)
{
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(page));
    if (!G_TYPE_CHECK_INSTANCE_TYPE(toplevel, app_window_get_type())) return nullptr;
    return TESSEL_APP_WINDOW(toplevel);
}

static void procedure_creation_page_update_begin_button(ProcedureCreationPage* page)
{
    gtk_widget_set_sensitive(GTK_WIDGET(page->begin_button), page->is_title_valid && page->is_contractor_valid);
}

static void procedure_creation_page_title_entry_changed_handle(GtkEditable* editable, gpointer user_data)
{
    ProcedureCreationPage* page = TESSEL_PROCEDURE_CREATION_PAGE(user_data);
    page->is_title_valid = cstr_has_non_whitespace(gtk_entry_get_text(page->title_entry));
    procedure_creation_page_update_begin_button(page);
}

static void procedure_creation_page_contractor_entry_changed_handle(GtkEditable* editable, gpointer user_data)
{
    ProcedureCreationPage* page = TESSEL_PROCEDURE_CREATION_PAGE(user_data);
    String contractor = to_string(gtk_entry_get_text(page->contractor_entry));
    AppWindow* window = procedure_creation_page_get_window(page);
    String own = window ? window->account.bare_jid : String{};
    page->is_contractor_valid = is_bare_jid(contractor) && contractor != own;
    gtk_widget_set_sensitive(GTK_WIDGET(page->contractor_add_button), page->is_contractor_valid);
    gtk_widget_set_sensitive(GTK_WIDGET(page->contractor_vcard_button), page->is_contractor_valid);
    procedure_creation_page_update_begin_button(page);
}

static void procedure_creation_page_contractor_add_button_handle(GtkButton* button, gpointer user_data)
{
    ProcedureCreationPage* page = TESSEL_PROCEDURE_CREATION_PAGE(user_data);
    AppWindow* window = procedure_creation_page_get_window(page);
    if (!window) return;
    // Offline nothing is sent, and no id is taken while a reconnection's thread may be taking ids.
    if (!window->is_online) {
        console_put("Warning: Offline: the subscription request was not sent.\n");
        return;
    }
    String contractor = to_string(gtk_entry_get_text(page->contractor_entry));
    // The contractor's own request, when it comes, is then approved without asking the user.
    app_window_remember_subscription_request(window, contractor);
    xmpp_presence_subscribe(window, contractor);
}

static void procedure_creation_page_contractor_vcard_button_handle(GtkButton* button, gpointer user_data)
{
    ProcedureCreationPage* page = TESSEL_PROCEDURE_CREATION_PAGE(user_data);
    AppWindow* window = procedure_creation_page_get_window(page);
    if (!window) return;
    if (!window->is_online) {
        console_put("Warning: Offline: the profile request was not sent.\n");
        return;
    }
    String contractor = to_string(gtk_entry_get_text(page->contractor_entry));
    window->get_vcard_id = xmpp_iq_get_vcard4(window, contractor);
}

static void procedure_creation_page_begin_button_handle(GtkButton* button, gpointer user_data)
{
    ProcedureCreationPage* page = TESSEL_PROCEDURE_CREATION_PAGE(user_data);
    AppWindow* window = procedure_creation_page_get_window(page);
    if (!window) return;
    gtk_label_set_text(page->status_label, "");
    String title = to_string(gtk_entry_get_text(page->title_entry));
    String contractor = to_string(gtk_entry_get_text(page->contractor_entry));
    app_window_create_new_procedure(window, title, contractor);
}

static void procedure_creation_page_class_init(ProcedureCreationPageClass* klass)
{
    GtkWidgetClass* widget_class = GTK_WIDGET_CLASS(klass);
    gtk_widget_class_set_template_from_resource(widget_class, "/org/mornix/tessel/procedure_creation_page.ui");
    gtk_widget_class_bind_template_child(widget_class, ProcedureCreationPage, title_entry);
    gtk_widget_class_bind_template_child(widget_class, ProcedureCreationPage, status_label);
    gtk_widget_class_bind_template_child(widget_class, ProcedureCreationPage, contractor_entry);
    gtk_widget_class_bind_template_child(widget_class, ProcedureCreationPage, contractor_add_button);
    gtk_widget_class_bind_template_child(widget_class, ProcedureCreationPage, contractor_vcard_button);
    gtk_widget_class_bind_template_child(widget_class, ProcedureCreationPage, begin_button);
}

static void procedure_creation_page_init(ProcedureCreationPage* page)
{
    gtk_widget_init_template(GTK_WIDGET(page));
    page->is_title_valid = false;
    page->is_contractor_valid = false;
    g_signal_connect(page->begin_button, "clicked", G_CALLBACK(procedure_creation_page_begin_button_handle), page);
    g_signal_connect(page->title_entry, "changed", G_CALLBACK(procedure_creation_page_title_entry_changed_handle),
                     page);
    g_signal_connect(page->contractor_entry, "changed",
                     G_CALLBACK(procedure_creation_page_contractor_entry_changed_handle), page);
    g_signal_connect(page->contractor_add_button, "clicked",
                     G_CALLBACK(procedure_creation_page_contractor_add_button_handle), page);
    g_signal_connect(page->contractor_vcard_button, "clicked",
                     G_CALLBACK(procedure_creation_page_contractor_vcard_button_handle), page);
}

GtkWidget* procedure_creation_page_get_contractor_vcard_button(ProcedureCreationPage* page)
{
    return GTK_WIDGET(page->contractor_vcard_button);
}
