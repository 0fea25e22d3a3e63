// The application object, the main window with its console, and the window's session and negotiation handlers.
#include "ui/app_window.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "ui/clause_chat_page.h"
#include "ui/clause_view.h"
#include "ui/contact_chat_page.h"
#include "ui/contact_list_item.h"
#include "store/db.h"
#include "ui/login_page.h"
#include "base/os_gnulinux.h"
#include "ui/procedure_creation_page.h"
#include "ui/procedure_list_item.h"
#include "ui/procedure_view.h"
#include "ui/registration_page.h"
#include "ui/vcard_page.h"
#include "xmpp/xmpp.h"

// The compiled-in templates register themselves when their object is linked; the program refers to
// the bundle here so that the linker keeps it out of the static library.
extern "C" GResource* tessel_get_resource(void);

// ---- The application ----------------------------------------------------------------------------

G_DEFINE_TYPE(App, app, GTK_TYPE_APPLICATION)

static void app_activate(GApplication* application)
{
    App* app = TESSEL_APP(application);
    GtkApplicationWindow* window = app_window_new(app, app->tls_credentials, app->db, app->console_buffer);
    gtk_window_present(GTK_WINDOW(window));
}

static gint app_handle_location_options(GApplication* application, GVariantDict* options)
{
    return -1;
}

static void app_class_init(AppClass* klass)
{
    tessel_get_resource();
    G_APPLICATION_CLASS(klass)->activate = app_activate;
    G_APPLICATION_CLASS(klass)->handle_local_options = app_handle_location_options;
}

static void app_init(App* app) {}

App* app_new(gnutls_certificate_credentials_t credentials, sqlite3* db)
{
    App* app = (App*)g_object_new(app_get_type(), "application-id", "org.mornix.tessel", "flags",
                                  G_APPLICATION_HANDLES_OPEN, nullptr);
    GtkTextTagTable* tags = gtk_text_tag_table_new();
    app->console_buffer = gtk_text_buffer_new(tags);
    g_object_unref(tags);
    app->tls_credentials = credentials;
    app->db = db;
    _console_text_buffer = app->console_buffer;
    return app;
}

// ---- Configuration ------------------------------------------------------------------------------

Config read_config_file(const char* path)
{
    Config config = {};
    config.bare_jid = STRING_LITERAL("");
    config.password = STRING_LITERAL("");
    // The text stays allocated: both views point into it.
    char* text = os_alloc_read_file_as_cstr(path);
    if (!text) return config;
    char* key = strtok(text, " =");
    while (key) {
        char* value = strtok(nullptr, " =\n");
        if (!value) break;
        if (strcmp(key, "bare_jid") == 0) config.bare_jid = to_string(value);
        else if (strcmp(key, "password") == 0) config.password = to_string(value);
        key = strtok(nullptr, " =");
    }
    return config;
}

// ---- The main window ----------------------------------------------------------------------------

G_DEFINE_TYPE(AppWindow, app_window, GTK_TYPE_APPLICATION_WINDOW)

// The last height of the shown console, shared by all windows.
static gint last_console_height = 200;

// A text view lays out every line inserted into its buffer, even while hidden; with the console's
// traffic that would cost more than everything else a log-in does. The hidden console therefore
// holds an empty buffer of its own and is given the shared one when it is shown.
static void app_window_detach_console(AppWindow* window)
{
    GtkTextBuffer* empty = gtk_text_buffer_new(nullptr);
    gtk_text_view_set_buffer(window->console, empty);
    g_object_unref(empty);
}

gboolean handle_app_window_key_press(GtkWidget* widget, GdkEventKey* event, gpointer user_data)
{
    if (event->type != GDK_KEY_PRESS) return FALSE;
    if (event->keyval != GDK_KEY_grave || !(event->state & GDK_MOD1_MASK)) return FALSE;
    AppWindow* window = TESSEL_APP_WINDOW(user_data);
    gint position = gtk_paned_get_position(window->console_paned);
    if (position != 0) {
        last_console_height = position;
        gtk_widget_hide(GTK_WIDGET(window->console));
        gtk_paned_set_position(window->console_paned, 0);
        app_window_detach_console(window);
    } else {
        gtk_text_view_set_buffer(window->console, window->console_buffer);
        gtk_widget_show(GTK_WIDGET(window->console));
        gtk_paned_set_position(window->console_paned, last_console_height);
    }
    return TRUE;
}

static void app_window_show_vcard_button_handle(GtkButton* button, gpointer user_data)
{
    AppWindow* window = TESSEL_APP_WINDOW(user_data);
    if (!window->is_online) {
        console_put("Warning: Offline: the request for your public profile was not sent.\n");
        return;
    }
    window->get_own_vcard_id = xmpp_iq_get_vcard4(window, window->account.bare_jid);
}

static void app_window_add_procedure_button_handle(GtkButton* button, gpointer user_data)
{
    AppWindow* window = TESSEL_APP_WINDOW(user_data);
    gtk_stack_set_visible_child(window->main_page_stack, GTK_WIDGET(window->procedure_creation_page));
}

static void app_window_procedures_list_box_row_activated_handle(GtkListBox* box, GtkListBoxRow* row,
                                                                gpointer user_data)
{
    AppWindow* window = TESSEL_APP_WINDOW(user_data);
    ProcedureListItem* item = TESSEL_PROCEDURE_LIST_ITEM(gtk_bin_get_child(GTK_BIN(row)));
    if (!item || !item->procedure) return;
    app_window_show_procedure(window, item->procedure);
}

static void app_window_contacts_list_box_row_activated_handle(GtkListBox* box, GtkListBoxRow* row,
                                                              gpointer user_data)
{
    AppWindow* window = TESSEL_APP_WINDOW(user_data);
    ContactListItem* item = TESSEL_CONTACT_LIST_ITEM(gtk_bin_get_child(GTK_BIN(row)));
    if (!item || !item->contact || !item->contact->chat_page) return;
    gtk_stack_set_visible_child(window->main_page_stack, GTK_WIDGET(item->contact->chat_page));
}

static void app_window_class_init(AppWindowClass* klass)
{
    GtkWidgetClass* widget_class = GTK_WIDGET_CLASS(klass);
    tessel_get_resource();
    gtk_widget_class_set_template_from_resource(widget_class, "/org/mornix/tessel/app_window.ui");
    gtk_widget_class_bind_template_child(widget_class, AppWindow, console_paned);
    gtk_widget_class_bind_template_child(widget_class, AppWindow, console);
    gtk_widget_class_bind_template_child(widget_class, AppWindow, stack);
    gtk_widget_class_bind_template_child(widget_class, AppWindow, login_page);
    gtk_widget_class_bind_template_child(widget_class, AppWindow, registration_page);
    gtk_widget_class_bind_template_child(widget_class, AppWindow, procedure_creation_page);
    gtk_widget_class_bind_template_child(widget_class, AppWindow, vcard_page);
    gtk_widget_class_bind_template_child(widget_class, AppWindow, main_page);
    gtk_widget_class_bind_template_child(widget_class, AppWindow, main_page_stack);
    gtk_widget_class_bind_template_child(widget_class, AppWindow, roster_tools_box);
    gtk_widget_class_bind_template_child(widget_class, AppWindow, show_vcard_button);
    gtk_widget_class_bind_template_child(widget_class, AppWindow, add_procedure_button);
    gtk_widget_class_bind_template_child(widget_class, AppWindow, contacts_list_box);
    gtk_widget_class_bind_template_child(widget_class, AppWindow, procedures_list_box);
}

static void app_window_init(AppWindow* window)
{
    login_page_get_type();
    registration_page_get_type();
    vcard_page_get_type();
    procedure_creation_page_get_type();
    gtk_widget_init_template(GTK_WIDGET(window));
    window->last_xmpp_id = 0;
    window->get_vcard_id = 0;
    window->get_own_vcard_id = 0;

    // The notices (disconnection, subscription requests) sit above the pages.
    GtkWidget* stack = GTK_WIDGET(window->stack);
    g_object_ref(stack);
    gtk_container_remove(GTK_CONTAINER(window->console_paned), stack);
    GtkWidget* pages_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    window->notices_box = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
    gtk_box_pack_start(GTK_BOX(pages_box), GTK_WIDGET(window->notices_box), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(pages_box), stack, TRUE, TRUE, 0);
    g_object_unref(stack);
    gtk_widget_show_all(pages_box);
    gtk_paned_pack2(window->console_paned, pages_box, TRUE, FALSE);
}

GtkApplicationWindow* app_window_new(App* app, gnutls_certificate_credentials_t credentials, sqlite3* db,
                                     GtkTextBuffer* console_buffer)
{
    AppWindow* window = TESSEL_APP_WINDOW(g_object_new(app_window_get_type(), "application", app, nullptr));
    window->console_buffer = console_buffer;
    app_window_detach_console(window);
    window->tls_credentials = credentials;
    window->db = db;
    window->account = {};
    pthread_mutex_init(&window->connection.send_lock, nullptr);
    window->contacts = alloc_contact_stack(8);
    window->procedures = alloc_procedure_stack();
    window->config = read_config_file(".tesselrc");
    window->input_stream_buffer = alloc(STREAM_BUFFER_SIZE);
    window->output_stream_buffer = alloc(STREAM_BUFFER_SIZE);

    if (window->config.bare_jid.size) {
        login_page_set_bare_jid(window->login_page, window->config.bare_jid.data);
        if (window->config.password.size) login_page_set_password(window->login_page, window->config.password.data);
    }
    gtk_window_set_default(GTK_WINDOW(window), login_page_get_login_button(window->login_page));
    gtk_window_set_default_size(GTK_WINDOW(window), 640, 640);

    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "* {font-size: 10px;}", -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window->console)),
                                   GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_USER);
    g_object_unref(css);

    g_signal_connect(window, "key-press-event", G_CALLBACK(handle_app_window_key_press), window);
    g_signal_connect(window->show_vcard_button, "clicked", G_CALLBACK(app_window_show_vcard_button_handle),
                     window);
    g_signal_connect(window->add_procedure_button, "clicked", G_CALLBACK(app_window_add_procedure_button_handle),
                     window);
    g_signal_connect(window->procedures_list_box, "row-activated",
                     G_CALLBACK(app_window_procedures_list_box_row_activated_handle), window);
    g_signal_connect(window->contacts_list_box, "row-activated",
                     G_CALLBACK(app_window_contacts_list_box_row_activated_handle), window);
    return GTK_APPLICATION_WINDOW(window);
}

void app_window_goto_login_page(AppWindow* window, const char* bare_jid)
{
    // The page is shown first: a hidden page can't take the focus, and hiding the page left behind
    // may unset a default widget set before.
    gtk_stack_set_visible_child(window->stack, GTK_WIDGET(window->login_page));
    if (bare_jid) {
        login_page_set_bare_jid(window->login_page, bare_jid);
        login_page_set_password(window->login_page, "");
        login_page_focus_password(window->login_page);
    }
    gtk_window_set_default(GTK_WINDOW(window), login_page_get_login_button(window->login_page));
}

void app_window_goto_registration_page(AppWindow* window)
{
    gtk_stack_set_visible_child(window->stack, GTK_WIDGET(window->registration_page));
    gtk_window_set_default(GTK_WINDOW(window), registration_page_get_register_button(window->registration_page));
}

void app_window_goto_prev_main_page(AppWindow* window)
{
    gtk_stack_set_visible_child(window->main_page_stack, GTK_WIDGET(window->procedure_creation_page));
}

// ---- Account and contacts -----------------------------------------------------------------------

void app_window_load_account(AppWindow* window)
{
    String bare_jid = window->account.bare_jid;
    window->account_db_id = db_get_account_db_id(window->db, bare_jid);
    if (window->account_db_id == 0) window->account_db_id = db_insert_account(window->db, bare_jid);
    if (window->account_db_id == 0) {
        // Nothing could be recorded without the account's row: end the session instead.
        console_log("Error: Can't open the account '%.*s' in the local database.\n", (int)bare_jid.size,
                    bare_jid.data);
        login_page_set_status(window->login_page, "Can't open the account in the local database");
        window->is_online = false;
        // The session thread still reads the connection: ending the socket ends its receive loop, and
        // the connection is closed when the thread posts the end of the session. Until then the page
        // stays busy, so that no second attempt shares the connection with it.
        login_page_set_busy(window->login_page, true);
        shutdown(window->connection.socket, SHUT_RDWR);
        return;
    }
    db_load_account(window->db, window->account_db_id, &window->contacts, &window->procedures);
    for (u32 i = 0; i < window->contacts.count; i++) app_window_add_contact(window, window->contacts.contacts[i]);
    for (u32 i = 0; i < window->procedures.count; i++)
        app_window_add_loaded_procedure(window, window->procedures.procedures[i]);
    window->is_account_loaded = true;
    gtk_stack_set_visible_child(window->stack, GTK_WIDGET(window->main_page));
    gtk_stack_set_visible_child(window->main_page_stack, GTK_WIDGET(window->procedure_creation_page));
}

void app_window_add_contact(AppWindow* window, Contact* contact)
{
    GtkWidget* chat_page = contact_chat_page_new(contact);
    GtkWidget* list_item = contact_list_item_new(contact);
    contact->chat_page = (ContactChatPage*)chat_page;
    contact->list_item = (ContactListItem*)list_item;
    gtk_widget_show(chat_page);
    gtk_widget_show(list_item);
    gtk_container_add(GTK_CONTAINER(window->main_page_stack), chat_page);
    gtk_container_add(GTK_CONTAINER(window->contacts_list_box), list_item);
}

void app_window_create_new_contact(AppWindow* window, String bare_jid, String status)
{
    Contact* contact = alloc_contact(0, window->account_db_id, bare_jid, status);
    db_insert_contact(window->db, contact);
    contact_stack_push(&window->contacts, contact);
    app_window_add_contact(window, contact);
}

void app_window_set_contact_status(AppWindow* window, Contact* contact, String status)
{
    String old = contact->status;
    contact->status = alloc_string(status);
    dealloc_string(old);
    contact_list_item_set_status(contact->list_item, contact->status);
}

void app_window_add_contact_message(AppWindow* window, Contact* contact, String text)
{
    ContactMessage* message = alloc_contact_message(0, contact->db_id, get_posix_time(), contact->bare_jid, text);
    db_insert_contact_message(window->db, message);
    contact_add_message(contact, message);
    contact_chat_page_add_message(contact->chat_page, message);
}

static bool is_own_bare_jid(AppWindow* window, String jid)
{
    return get_bare_jid_from_full_jid(jid) == window->account.bare_jid;
}

static void log_with_jid(const char* format, String jid)
{
    console_log(format, (int)jid.size, jid.data);
}

int app_window_get_xmpp_message_signal(void* record)
{
    XMPPMessageSignal* signal = (XMPPMessageSignal*)record;
    AppWindow* window = signal->window;
    log_with_jid("Received <message from='%.*s'>\n", signal->from);
    if (!is_own_bare_jid(window, signal->from)) {
        Contact* contact = contact_stack_get_by_bare_jid(window->contacts, get_bare_jid_from_full_jid(signal->from));
        if (contact) app_window_add_contact_message(window, contact, signal->text);
        else
            log_with_jid("Warning: Received a message from '%.*s', but that contact isn't in the contact list.\n",
                         signal->from);
    }
    dealloc_xmpp_message_signal(signal);
    return G_SOURCE_REMOVE;
}

int app_window_get_xmpp_presence_confirm_signal(void* record)
{
    XMPPPresenceConfirmSignal* signal = (XMPPPresenceConfirmSignal*)record;
    log_with_jid("Received <presence from='%.*s'>\n", signal->from);
    dealloc_xmpp_presence_confirm_signal(signal);
    return G_SOURCE_REMOVE;
}

static void app_window_apply_presence(AppWindow* window, String from, String status)
{
    String bare_jid = get_bare_jid_from_full_jid(from);
    Contact* contact = contact_stack_get_by_bare_jid(window->contacts, bare_jid);
    if (contact) app_window_set_contact_status(window, contact, status);
    else app_window_create_new_contact(window, bare_jid, status);
}

int app_window_get_xmpp_presence_available_signal(void* record)
{
    XMPPPresenceAvailableSignal* signal = (XMPPPresenceAvailableSignal*)record;
    AppWindow* window = signal->window;
    log_with_jid("Received <presence from='%.*s'>\n", signal->from);
    if (!is_own_bare_jid(window, signal->from) && window->account_db_id)
        app_window_apply_presence(window, signal->from, STRING_LITERAL("available"));
    dealloc_xmpp_presence_available_signal(signal);
    return G_SOURCE_REMOVE;
}

int app_window_get_xmpp_presence_unavailable_signal(void* record)
{
    XMPPPresenceUnavailableSignal* signal = (XMPPPresenceUnavailableSignal*)record;
    AppWindow* window = signal->window;
    log_with_jid("Received <presence type='unavailable' from='%.*s'>\n", signal->from);
    if (!is_own_bare_jid(window, signal->from) && window->account_db_id) {
        String contact_bare_jid = get_bare_jid_from_full_jid(signal->from);
        console_dump(contact_bare_jid);
        app_window_apply_presence(window, signal->from, STRING_LITERAL("unavailable"));
    }
    dealloc_xmpp_presence_unavailable_signal(signal);
    return G_SOURCE_REMOVE;
}

// ---- Subscription requests ----------------------------------------------------------------------

void app_window_remember_subscription_request(AppWindow* window, String bare_jid)
{
    bare_jid = get_bare_jid_from_full_jid(bare_jid);
    if (app_window_has_requested_subscription(window, bare_jid)) return;
    if (window->subscription_requests_count == window->subscription_requests_max) {
        window->subscription_requests_max = window->subscription_requests_max ? window->subscription_requests_max * 2 : 8;
        window->subscription_requests =
            (String*)realloc(window->subscription_requests, window->subscription_requests_max * sizeof(String));
    }
    window->subscription_requests[window->subscription_requests_count++] = alloc_string(bare_jid);
}

bool app_window_has_requested_subscription(AppWindow* window, String bare_jid)
{
    for (u32 i = 0; i < window->subscription_requests_count; i++)
        if (window->subscription_requests[i] == bare_jid) return true;
    return false;
}

bool app_window_is_known_account(AppWindow* window, String bare_jid)
{
    if (contact_stack_get_by_bare_jid(window->contacts, bare_jid)) return true;
    for (u32 i = 0; i < window->procedures.count; i++) {
        Procedure* procedure = window->procedures.procedures[i];
        if (procedure->initiator == bare_jid || procedure->contractor == bare_jid) return true;
    }
    return app_window_has_requested_subscription(window, bare_jid);
}

// Approves a request and asks for the requester's presence in return.
static void app_window_approve_subscription(AppWindow* window, String from)
{
    xmpp_presence_subscribed(window, from);
    xmpp_presence_subscribe(window, from);
    app_window_remember_subscription_request(window, from);
}

enum { SUBSCRIPTION_ALLOW = 1, SUBSCRIPTION_DENY = 2 };

static void app_window_subscription_bar_response_handle(GtkInfoBar* bar, gint response, gpointer user_data)
{
    AppWindow* window = TESSEL_APP_WINDOW(user_data);
    const char* from_text = (const char*)g_object_get_data(G_OBJECT(bar), "from");
    String from = to_string(from_text);
    if (response != SUBSCRIPTION_ALLOW && response != SUBSCRIPTION_DENY) return;
    if (!window->is_online) {
        log_with_jid("Warning: Offline: the answer to the subscription request from '%.*s' was not sent.\n", from);
        return;
    }
    if (response == SUBSCRIPTION_ALLOW) {
        app_window_approve_subscription(window, from);
        log_with_jid("Info: Allowed the subscription request from '%.*s'.\n", from);
    } else {
        xmpp_presence_unsubscribed(window, from);
        log_with_jid("Info: Denied the subscription request from '%.*s'.\n", from);
    }
    gtk_widget_destroy(GTK_WIDGET(bar));
}

static GtkInfoBar* find_subscription_bar(AppWindow* window, String from)
{
    GList* children = gtk_container_get_children(GTK_CONTAINER(window->notices_box));
    GtkInfoBar* found = nullptr;
    for (GList* item = children; item && !found; item = item->next) {
        const char* bar_from = (const char*)g_object_get_data(G_OBJECT(item->data), "from");
        if (bar_from && to_string(bar_from) == from) found = GTK_INFO_BAR(item->data);
    }
    g_list_free(children);
    return found;
}

static void app_window_show_subscription_request(AppWindow* window, String from)
{
    if (find_subscription_bar(window, from)) return;
    GtkWidget* bar = gtk_info_bar_new_with_buttons("_Allow", SUBSCRIPTION_ALLOW, "_Deny", SUBSCRIPTION_DENY, nullptr);
    gtk_info_bar_set_message_type(GTK_INFO_BAR(bar), GTK_MESSAGE_QUESTION);
    g_object_set_data_full(G_OBJECT(bar), "from", g_strndup(from.data, from.size), g_free);
    char* text = g_strdup_printf("%.*s asks to see your presence.", (int)from.size, from.data);
    GtkWidget* label = gtk_label_new(text);
    g_free(text);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(bar))), label);
    g_signal_connect(bar, "response", G_CALLBACK(app_window_subscription_bar_response_handle), window);
    gtk_box_pack_start(window->notices_box, bar, FALSE, FALSE, 0);
    gtk_widget_show_all(bar);
}

int app_window_get_xmpp_presence_subscribe_signal(void* record)
{
    XMPPPresenceSubscribeSignal* signal = (XMPPPresenceSubscribeSignal*)record;
    AppWindow* window = signal->window;
    String from = signal->from;
    log_with_jid("Received <presence type='subscribe' from='%.*s'>\n", from);
    // Only accounts the user already deals with see the user's presence unasked.
    if (app_window_is_known_account(window, get_bare_jid_from_full_jid(from))) {
        if (window->is_online) app_window_approve_subscription(window, from);
        else log_with_jid("Warning: Offline: the approval of the subscription of '%.*s' was not sent.\n", from);
    } else {
        app_window_show_subscription_request(window, from);
        log_with_jid("Info: Subscription request from '%.*s' awaits an answer.\n", from);
    }
    dealloc_xmpp_presence_subscribe_signal(signal);
    return G_SOURCE_REMOVE;
}

int app_window_get_xmpp_presence_subscribed_signal(void* record)
{
    XMPPPresenceSubscribedSignal* signal = (XMPPPresenceSubscribedSignal*)record;
    log_with_jid("Received <presence type='subscribed' from='%.*s'>\n", signal->from);
    dealloc_xmpp_presence_subscribed_signal(signal);
    return G_SOURCE_REMOVE;
}

// ---- Replies: errors, vCards and requests from others -------------------------------------------

int app_window_get_iq_error_message(void* record)
{
    XMPPIQErrorSignal* message = (XMPPIQErrorSignal*)record;
    AppWindow* self = message->window;
    console_dump(message->id);
    console_dump(self->get_vcard_id);
    console_dump(self->get_own_vcard_id);
    // Ids start at 1: an error with id 0 answers no request, even while none is outstanding.
    if (message->id != 0 && message->id == self->get_vcard_id) {
        self->get_vcard_id = 0;
        gtk_widget_set_sensitive(procedure_creation_page_get_contractor_vcard_button(self->procedure_creation_page),
                                 FALSE);
    } else if (message->id != 0 && message->id == self->get_own_vcard_id) {
        self->get_own_vcard_id = 0;
        vcard_page_set_title(self->vcard_page, STRING_LITERAL("Your Public Profile"));
        vcard_page_clear_vcard(self->vcard_page);
        vcard_page_set_editable(self->vcard_page, true);
        gtk_stack_set_visible_child(self->main_page_stack, GTK_WIDGET(self->vcard_page));
    } else {
        console_log("Warning: Got an IQ an ID %lu which doesn't correspond to any requested.\n", message->id);
    }
    dealloc_xmpp_iq_error_signal(message);
    return G_SOURCE_REMOVE;
}

int app_window_get_vcard_message(void* record)
{
    VCardMessage* message = (VCardMessage*)record;
    AppWindow* self = message->window;
    console_dump(message->id);
    console_dump(self->get_vcard_id);
    console_dump(self->get_own_vcard_id);
    if (message->id != 0 && message->id == self->get_vcard_id) {
        vcard_page_set_title(self->vcard_page, message->from);
        vcard_page_set_vcard(self->vcard_page, message->vcard);
        vcard_page_set_editable(self->vcard_page, false);
        gtk_stack_set_visible_child(self->main_page_stack, GTK_WIDGET(self->vcard_page));
    } else if (message->id != 0 && message->id == self->get_own_vcard_id) {
        if (message->from.size && get_bare_jid_from_full_jid(message->from) != self->account.bare_jid) {
            console_put("Warning: Expected a VCard from own account, but got a VCard from someone else.\n");
        } else {
            vcard_page_set_title(self->vcard_page, STRING_LITERAL("Your Public Profile"));
            vcard_page_set_vcard(self->vcard_page, message->vcard);
            vcard_page_set_editable(self->vcard_page, true);
            gtk_stack_set_visible_child(self->main_page_stack, GTK_WIDGET(self->vcard_page));
        }
    } else {
        console_log("Warning: Got a VCard with an ID %lu which doesn't correspond to any requested.\n", message->id);
    }
    dealloc_vcard_message(message);
    return G_SOURCE_REMOVE;
}

int app_window_get_iq_request(void* record)
{
    XMPPIQRequestSignal* request = (XMPPIQRequestSignal*)record;
    AppWindow* window = request->window;
    console_log("Received <iq type='%.*s' from='%.*s'>\n", (int)request->type.size, request->type.data,
                (int)request->from.size, request->from.data);
    if (request->type == "get" || request->type == "set") {
        if (request->is_ping) xmpp_send_iq_result(window, request->from, request->id);
        else xmpp_send_iq_error_service_unavailable(window, request->from, request->id, request->type);
    }
    dealloc_xmpp_iq_request_signal(request);
    return G_SOURCE_REMOVE;
}

// ---- Disconnection and reconnection -------------------------------------------------------------

static void app_window_disconnect_bar_response_handle(GtkInfoBar* bar, gint response, gpointer user_data)
{
    if (response == GTK_RESPONSE_OK) app_window_reconnect(TESSEL_APP_WINDOW(user_data));
}

static void app_window_show_disconnect_bar(AppWindow* window, const char* text)
{
    if (!window->disconnect_bar) {
        GtkWidget* bar = gtk_info_bar_new();
        gtk_info_bar_set_message_type(GTK_INFO_BAR(bar), GTK_MESSAGE_WARNING);
        window->reconnect_button = gtk_info_bar_add_button(GTK_INFO_BAR(bar), "_Reconnect", GTK_RESPONSE_OK);
        window->disconnect_label = GTK_LABEL(gtk_label_new(""));
        gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(bar))),
                          GTK_WIDGET(window->disconnect_label));
        g_signal_connect(bar, "response", G_CALLBACK(app_window_disconnect_bar_response_handle), window);
        gtk_box_pack_start(window->notices_box, bar, FALSE, FALSE, 0);
        gtk_box_reorder_child(window->notices_box, bar, 0);
        window->disconnect_bar = GTK_INFO_BAR(bar);
    }
    gtk_label_set_text(window->disconnect_label, text);
    gtk_widget_set_sensitive(window->reconnect_button, TRUE);
    gtk_widget_show_all(GTK_WIDGET(window->disconnect_bar));
}

// Closing the connection clears the account; offline, the window still acts as the account that
// logged in (drafts, new clauses and the own decisions shown are the user's), until Reconnect.
static void app_window_keep_offline_account(AppWindow* window)
{
    if (!window->reconnect_bare_jid.size || window->account.bare_jid.size) return;
    window->account = alloc_xmpp_account(window->reconnect_bare_jid, window->reconnect_password,
                                         STRING_LITERAL("tessel"));
}

int app_window_handle_disconnect(void* record)
{
    AppWindow* window = TESSEL_APP_WINDOW(record);
    xmpp_close_connection(window);
    window->is_online = false;
    if (!window->is_account_loaded) {
        // The account could not be opened; the login page already says so and takes a new attempt.
        login_page_set_busy(window->login_page, false);
        return G_SOURCE_REMOVE;
    }
    app_window_keep_offline_account(window);
    app_window_show_disconnect_bar(window, "Disconnected");
    return G_SOURCE_REMOVE;
}

void app_window_remember_credentials(AppWindow* window)
{
    if (window->reconnect_password.size) explicit_bzero(window->reconnect_password.data, window->reconnect_password.size);
    dealloc_string(window->reconnect_password);
    dealloc_string(window->reconnect_bare_jid);
    window->reconnect_bare_jid = alloc_string(window->account.bare_jid);
    window->reconnect_password = alloc_string(window->account.password);
}

void app_window_reconnect(AppWindow* window)
{
    if (window->is_online || !window->reconnect_bare_jid.size) return;
    dealloc_xmpp_account(window->account);
    window->account = alloc_xmpp_account(window->reconnect_bare_jid, window->reconnect_password, STRING_LITERAL("tessel"));
    gtk_label_set_text(window->disconnect_label, "Reconnecting...");
    gtk_widget_set_sensitive(window->reconnect_button, FALSE);
    console_put("Connecting...\n");
    int error = pthread_create(&window->xmpp_thread, nullptr, start_xmpp_connection_thread, window);
    if (error) {
        console_log("Error: pthread_create: %s\n", strerror(error));
        app_window_show_disconnect_bar(window, "Can't start the connection thread");
    }
}

void app_window_handle_reconnect_failure(AppWindow* window, const char* reason)
{
    app_window_keep_offline_account(window);
    char* text = g_strdup_printf("Disconnected: %s", reason);
    app_window_show_disconnect_bar(window, text);
    g_free(text);
}

// Called by the login page's success handler for a log-in after a disconnection.
void app_window_handle_reconnected(AppWindow* window)
{
    window->is_online = true;
    app_window_remember_credentials(window);
    if (window->disconnect_bar) gtk_widget_hide(GTK_WIDGET(window->disconnect_bar));
    console_put("Info: Reconnected.\n");
}

// ---- Procedures in the window -------------------------------------------------------------------

static void app_window_make_procedure_view(AppWindow* window, Procedure* procedure)
{
    GtkWidget* view = procedure_view_new(procedure, window->account.bare_jid);
    procedure->view = (ProcedureView*)view;
    gtk_widget_show(view);
    gtk_container_add(GTK_CONTAINER(window->main_page_stack), view);
}

void app_window_add_loaded_procedure(AppWindow* window, Procedure* procedure)
{
    String own = window->account.bare_jid;
    String other_party = procedure->contractor == own ? procedure->initiator : procedure->contractor;
    GtkWidget* item = procedure_list_item_new(procedure, other_party);
    gtk_widget_show(item);
    gtk_list_box_prepend(window->procedures_list_box, item);
    procedure->list_box_row = GTK_LIST_BOX_ROW(gtk_widget_get_parent(item));
}

void app_window_add_procedure(AppWindow* window, Procedure* procedure)
{
    app_window_make_procedure_view(window, procedure);
    app_window_add_loaded_procedure(window, procedure);
}

void app_window_show_procedure(AppWindow* window, Procedure* procedure)
{
    if (!procedure->view) app_window_make_procedure_view(window, procedure);
    gtk_stack_set_visible_child(window->main_page_stack, GTK_WIDGET(procedure->view));
}

void app_window_remove_procedure(AppWindow* window, Procedure* procedure)
{
    s32 index = procedures_stack_get_index(&window->procedures, procedure);
    if (index < 0) {
        console_put("Warning: The procedure to remove isn't in the list.\n");
        return;
    }
    procedures_stack_remove_procedure(&window->procedures, (u32)index);
    if (procedure->list_box_row) gtk_widget_destroy(GTK_WIDGET(procedure->list_box_row));
    if (procedure->view) gtk_widget_destroy(GTK_WIDGET(procedure->view));
    procedure->list_box_row = nullptr;
    procedure->view = nullptr;
    db_delete_procedure(window->db, procedure);
    dealloc_procedure(procedure);
}

void app_window_create_new_procedure(AppWindow* window, String title, String contractor)
{
    if (!window->is_online || !window->account_db_id) {
        console_put("Warning: Offline: the new procedure was not created or sent.\n");
        return;
    }
    Procedure* procedure =
        alloc_procedure(0, window->account_db_id, get_posix_time(), title, window->account.bare_jid, contractor);
    db_insert_procedure(window->db, procedure);
    procedures_stack_add_procedure(&window->procedures, procedure);
    app_window_add_procedure(window, procedure);
    gtk_list_box_select_row(window->procedures_list_box, procedure->list_box_row);
    gtk_stack_set_visible_child(window->main_page_stack, GTK_WIDGET(procedure->view));
    // The sender writes to the TLS session directly, so the whole stanza goes out under the lock.
    pthread_mutex_lock(&window->connection.send_lock);
    xmpp_send_procedure(window->connection.tls_session, window->output_stream_buffer, generate_xmpp_id(window),
                        window->account.full_jid, procedure);
    pthread_mutex_unlock(&window->connection.send_lock);
}

// ---- Received negotiation events ----------------------------------------------------------------

static bool is_procedure_party(Procedure* procedure, String bare_jid)
{
    return procedure->initiator == bare_jid || procedure->contractor == bare_jid;
}

static String get_username(String bare_jid)
{
    String at = find_char(bare_jid, '@');
    return String{bare_jid.data, bare_jid.size - at.size};
}

static bool is_procedure_party_username(Procedure* procedure, String username)
{
    return get_username(procedure->initiator) == username || get_username(procedure->contractor) == username;
}

static void warn_not_party(const char* what, String who)
{
    console_log("Warning: A %s came from '%.*s', who isn't a party of the procedure; it was dropped.\n", what,
                (int)who.size, who.data);
}

int app_window_get_xmpp_procedure(void* record)
{
    XMPPProcedure* received = (XMPPProcedure*)record;
    AppWindow* window = received->window;
    if (!window->account_db_id) {
        console_put("Warning: A procedure came before the account was loaded; it was dropped.\n");
    } else {
        Procedure* procedure = alloc_procedure(0, window->account_db_id, received->procedure_time, received->title,
                                               received->procedure_initiator, window->account.bare_jid);
        db_insert_procedure(window->db, procedure);
        procedures_stack_add_procedure(&window->procedures, procedure);
        app_window_add_procedure(window, procedure);
    }
    dealloc_xmpp_procedure(received);
    return G_SOURCE_REMOVE;
}

int app_window_get_xmpp_clause(void* record)
{
    XMPPClause* received = (XMPPClause*)record;
    AppWindow* window = received->window;
    Procedure* procedure =
        get_procedure_by_initiator_and_time(&window->procedures, received->procedure_initiator, received->procedure_time);
    if (!procedure) {
        console_put("Warning: A clause came, but we don't have the procedure to attach it to.\n");
    } else if (!is_procedure_party(procedure, received->clause_initiator)) {
        warn_not_party("clause", received->clause_initiator);
    } else {
        Clause* clause = alloc_clause(0, procedure->db_id, received->clause_time, received->clause_initiator, 1);
        db_insert_clause(window->db, clause);
        procedure_add_clause(procedure, clause);
        // A loaded procedure not opened yet has no page: it is built from the records when opened.
        if (procedure->view) {
            procedure_view_add_clause(procedure->view, clause);
            clause_view_enable_chat(clause->view);
        }
    }
    dealloc_xmpp_clause(received);
    return G_SOURCE_REMOVE;
}

int app_window_get_xmpp_clause_revision(void* record)
{
    XMPPClauseRevision* received = (XMPPClauseRevision*)record;
    AppWindow* window = received->window;
    Procedure* procedure =
        get_procedure_by_initiator_and_time(&window->procedures, received->procedure_initiator, received->procedure_time);
    Clause* clause = nullptr;
    if (!procedure) {
        console_put("Warning: A clause revision came, but we don't have the procedure to attach it to.\n");
    } else if (!is_procedure_party(procedure, received->revision_author)) {
        warn_not_party("clause revision", received->revision_author);
    } else if (!(clause = get_clause_by_initiator_and_time(procedure, received->clause_initiator, received->clause_time))) {
        console_put("Warning: A clause revision came, but we don't have the clause to attach it to.\n");
    } else {
        ClauseRevision* revision = alloc_clause_revision(0, clause->db_id, received->revision_time,
                                                         received->revision_author, REVISION_COMMITTED, received->text);
        db_insert_clause_revision(window->db, revision);
        clause_add_revision(clause, revision);
        if (clause->view) {
            clause_view_add_revision(clause->view, revision);
            // Unsaved typing in the clause view is kept as the draft before the new revision replaces it.
            clause_view_store_draft(clause->view);
            clause_view_show_revision(clause->view, revision, window->account.bare_jid);
        }
    }
    dealloc_xmpp_clause_revision(received);
    return G_SOURCE_REMOVE;
}

int app_window_get_xmpp_clause_message(void* record)
{
    XMPPClauseMessage* xmpp_message = (XMPPClauseMessage*)record;
    AppWindow* self = xmpp_message->window;
    _console_put(STRING_LITERAL("xmpp_message"), (void*)xmpp_message);
    _console_put(STRING_LITERAL("self"), (void*)self);
    Procedure* procedure = get_procedure_by_initiator_and_time(&self->procedures, xmpp_message->procedure_initiator,
                                                               xmpp_message->procedure_time);
    Clause* clause = nullptr;
    if (!procedure) {
        console_put("Warning: A clause message came, but we don't have the procedure to attach it to.\n");
    } else if (!is_procedure_party_username(procedure, xmpp_message->message_author)) {
        warn_not_party("clause message", xmpp_message->message_author);
    } else if (!(clause = get_clause_by_initiator_and_time(procedure, xmpp_message->clause_initiator,
                                                           xmpp_message->clause_time))) {
        console_put("Warning: A clause message came, but we don't have the clause to attach it to.\n");
    } else {
        ClauseMessage* message = alloc_clause_message(0, clause->db_id, xmpp_message->message_time,
                                                      xmpp_message->message_author, xmpp_message->text);
        db_insert_clause_message(self->db, message);
        clause_add_message(clause, message);
        if (clause->chat_page) clause_chat_page_add_message(clause->chat_page, message);
    }
    dealloc_xmpp_clause_message(xmpp_message);
    return G_SOURCE_REMOVE;
}

int app_window_get_xmpp_clause_revision_decision_signal(void* record)
{
    XMPPClauseRevisionDecisionSignal* received = (XMPPClauseRevisionDecisionSignal*)record;
    AppWindow* window = received->window;
    Procedure* procedure =
        get_procedure_by_initiator_and_time(&window->procedures, received->procedure_initiator, received->procedure_time);
    Clause* clause = nullptr;
    ClauseRevision* revision = nullptr;
    if (!procedure) {
        console_put("Warning: A clause revision decision came, but we don't have the procedure to attach it to.\n");
    } else if (!is_procedure_party(procedure, received->decision_author)) {
        warn_not_party("clause revision decision", received->decision_author);
    } else if (!(clause = get_clause_by_initiator_and_time(procedure, received->clause_initiator, received->clause_time))) {
        console_put("Warning: A clause revision decision came, but we don't have the clause to attach it to.\n");
    } else if (!(revision = get_clause_revision_by_author_and_time(clause, received->revision_author,
                                                                   received->revision_time))) {
        console_put("Warning: A clause revision decision came, but we don't have the revision to attach it to.\n");
    } else {
        ClauseRevisionDecision* decision = get_revision_decision_by_author(revision, received->decision_author);
        if (decision) {
            decision->time = get_posix_time();
            decision->status = received->status;
            db_update_clause_revision_decision_time_and_status(window->db, decision);
        } else {
            decision = alloc_clause_revision_decision(0, revision->db_id, get_posix_time(), received->decision_author,
                                                      received->status);
            db_insert_clause_revision_decision(window->db, decision);
            clause_revision_add_decision(revision, decision);
        }
        if (clause->view) clause_view_set_others_revision_decision(clause->view, revision, decision);
    }
    dealloc_xmpp_clause_revision_decision_signal(received);
    return G_SOURCE_REMOVE;
}
