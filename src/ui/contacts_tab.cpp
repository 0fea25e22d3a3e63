// The window's side of the Contacts tab: adding, renaming and removing contacts through the roster
// (RFC 6121 §2.3, §2.5), the contact menu's actions, and the server's answers to those requests.
#include "ui/contacts_tab.h"

#include "app/session.h"
#include "base/tessel.h"
#include "model/contacts.h"
#include "store/db.h"
#include "ui/app_window.h"
#include "ui/contact_list_item.h"
#include "ui/contacts_toolbar.h"
#include "ui/i18n.h"

// A roster request under way: what it asked, for the message should the server refuse it.
enum ContactRequestKind : u32 { CONTACT_REQUEST_ADD = 0, CONTACT_REQUEST_RENAME, CONTACT_REQUEST_REMOVE };
// What is remembered of a sent roster request until its answer comes. send_roster_request files it
// under the stanza id, and take_request hands it out once to the error or result handler. The kind
// picks the message shown on a refusal, and is_queued tells an add's result handler whether it
// still has to ask for the subscription. The record owns bare_jid.
struct ContactRequest {
    ContactRequestKind kind;
    char* bare_jid;
    bool is_queued;  // sent from the offline queue: an add's subscription request is queued after it
};

// The table's value destructor: it runs when an entry is removed or replaced, and for all that
// remain when the window's data is freed.
static void dealloc_contact_request(gpointer data)
{
    ContactRequest* request = (ContactRequest*)data;
    g_free(request->bare_jid);
    g_free(request);
}

static const char REQUESTS_KEY[] = "tessel-contact-requests";

// Request id -> ContactRequest*, kept with the window.
static GHashTable* get_requests(AppWindow* window)
{
    // The table is made on first use and attached to the window, so requests still unanswered when
    // the window goes are freed with it.
    GHashTable* requests = (GHashTable*)g_object_get_data(G_OBJECT(window), REQUESTS_KEY);
    if (!requests) {
        // g_int64_hash reads the key through a pointer, so each key is a gint64 allocated on its
        // own and freed by the table.
        requests = g_hash_table_new_full(g_int64_hash, g_int64_equal, g_free, dealloc_contact_request);
        g_object_set_data_full(G_OBJECT(window), REQUESTS_KEY, requests, (GDestroyNotify)g_hash_table_destroy);
    }
    return requests;
}

// Sends a roster set (with the name; "" sets none) or remove; false when it wasn't sent.
static bool send_roster_request(AppWindow* window, ContactRequestKind kind, const char* bare_jid, const char* name,
                                bool is_queued = false)
{
    OutgoingStanza stanza = {};
    // An add and a rename are the same stanza to the server, a roster set with a name; only the
    // kind kept in the request tells them apart when the answer comes.
    stanza.kind = kind == CONTACT_REQUEST_REMOVE ? STANZA_ROSTER_REMOVE : STANZA_ROSTER_SET;
    stanza.to = to_string(bare_jid);
    stanza.text = to_string(name ? name : "");
    u64 id = session_send(window->session, stanza);
    // An id of 0 means nothing was sent. No request is recorded then, since no answer would ever
    // remove it.
    if (!id) return false;
    ContactRequest* request = g_new0(ContactRequest, 1);
    request->kind = kind;
    // The request outlives this call, while the callers free or only borrow their string, so it
    // keeps its own copy.
    request->bare_jid = g_strdup(bare_jid);
    request->is_queued = is_queued;
    gint64* key = g_new(gint64, 1);
    *key = (gint64)id;
    g_hash_table_replace(get_requests(window), key, request);
    return true;
}

// ---- Changes made offline ------------------------------------------------------------------------

// Offline, or while older actions still wait: a change then goes after them, in the order made.
static bool must_queue(AppWindow* window)
{
    // Without an outbox nothing is queued, and the send itself reports being offline. With one,
    // being online isn't enough: if two older changes still wait, a new rename becomes the third
    // rather than overtaking them.
    return window->outbox && (!session_can_send(window->session) || get_outbox_count(window->outbox) > 0);
}

// Goes through all contacts rather than only the changed ones, so a mark is also cleared (null)
// once its change has left the queue. Contacts that have no row are skipped.
void show_queued_contact_changes(AppWindow* window)
{
    for (u32 i = 0; i < window->contacts.count; i++) {
        Contact* contact = window->contacts.contacts[i];
        ContactListItem* item = app_window_get_contact_list_item(window, contact);
        if (item) contact_list_item_set_pending(item, has_queued_roster_change(window->outbox, contact->bare_jid) ? _("(not sent)") : nullptr);
    }
}

// Keeps the name the user gave in the contact's row of the store; the server's push confirms it later.
static void keep_contact_name(AppWindow* window, Contact* contact, String name)
{
    // When set_contact_roster returns false, neither the store nor the row is touched.
    if (!set_contact_roster(contact, contact->subscription, name, true)) return;
    // A contact with a db_id of 0 has no row in the store to update. A failed write is only
    // logged; the list still shows the new name.
    if (contact->db_id && !db_update_contact_roster(window->db, contact))
        console_log("Warning: The name of '%.*s' couldn't be stored (%s).\n", (int)contact->bare_jid.size,
                    contact->bare_jid.data, db_get_last_error(window->db));
    app_window_update_contact_row(window, contact);
}

// An add made offline: the contact is listed at once (stored, with its name), then the roster set and
// the subscription request wait in the queue in that order, as the online path sends them.
static void queue_contact_add(AppWindow* window, const char* bare_jid, const char* name)
{
    String jid = to_string(bare_jid);
    String given = to_string(name ? name : "");
    Contact* contact = contact_stack_get_by_bare_jid(window->contacts, jid);
    if (!contact) {
        app_window_create_new_contact(window, jid, STRING_LITERAL("unknown"));
        // The contact is looked up again because the creating call's result isn't used here.
        // Should there still be none, the change is queued all the same.
        contact = contact_stack_get_by_bare_jid(window->contacts, jid);
    }
    if (contact) keep_contact_name(window, contact, given);
    enqueue_outbox_item(window->outbox, OUTBOX_ROSTER_SET, jid, given, 0, get_posix_time());
    app_window_request_subscription(window, jid);
    console_log("Info: Offline: adding '%s' waits to be sent.\n", bare_jid);
}

// Turns a queue item back into the request it stands for; a kind that is neither remove nor rename
// is sent as an add. The answer arrives later through the same table as for a direct request, so
// OUTBOX_SENT means handed to the session, not accepted by the server.
OutboxSendResult send_queued_contact_change(AppWindow* window, const OutboxItem* item)
{
    ContactRequestKind kind = item->kind == OUTBOX_ROSTER_REMOVE   ? CONTACT_REQUEST_REMOVE
                              : item->kind == OUTBOX_ROSTER_RENAME ? CONTACT_REQUEST_RENAME
                                                                   : CONTACT_REQUEST_ADD;
    char* bare_jid = alloc_cstr(item->to);
    char* name = alloc_cstr(item->text);
    // The last argument marks the request as queued. Only adds look at it: their result handler
    // must not ask for the subscription again, and their refusal must take the contact off the
    // list.
    bool is_sent = send_roster_request(window, kind, bare_jid, kind == CONTACT_REQUEST_REMOVE ? nullptr : name, true);
    dealloc_cstr(bare_jid);
    dealloc_cstr(name);
    return is_sent ? OUTBOX_SENT : OUTBOX_SEND_FAILED;
}

// The reason a typed address can't be added, or null.
static const char* get_address_refusal(AppWindow* window, const char* bare_jid)
{
    String jid = to_string(bare_jid);
    // The form is checked before the comparison with the user's own address, so a malformed
    // address gets the message about its form.
    if (!is_bare_jid(jid)) return _("That isn't an address of the form name@example.org.");
    if (jid == session_get_account(window->session).bare_jid) return _("That is your own address.");
    return nullptr;
}

// A refused address or a failed send leaves the popover open with the reason in it, so the typed
// text can be corrected. Queuing or sending closes it, and a later refusal by the server appears
// in the bar instead. The address is checked before the queue is considered, so a refused one is
// never queued.
void app_window_contacts_toolbar_add_contact_handle(ContactsToolbar* toolbar, const char* bare_jid, const char* name,
                                                    AppWindow* window)
{
    const char* refusal = get_address_refusal(window, bare_jid);
    if (refusal) {
        contacts_toolbar_set_edit_error(toolbar, refusal);
        return;
    }
    if (must_queue(window)) {
        queue_contact_add(window, bare_jid, name);
        // Null takes away the message of an earlier refusal.
        contacts_toolbar_show_error(toolbar, nullptr);
        contacts_toolbar_close_edit(toolbar);
        return;
    }
    if (!send_roster_request(window, CONTACT_REQUEST_ADD, bare_jid, name)) {
        contacts_toolbar_set_edit_error(toolbar, session_get_last_send_error_text(window->session));
        return;
    }
    // The roster item with its name first; once the server took it, the subscription asks to see
    // the contact's presence (receive_contact_request_result).
    console_log("Info: Asked the server to add '%s' to the roster.\n", bare_jid);
    contacts_toolbar_show_error(toolbar, nullptr);
    contacts_toolbar_close_edit(toolbar);
}

// Follows the add's path but without the address check, as the address comes from the contact the
// rename was begun for. Queued, the new name is shown and stored at once; sent directly, the
// contact isn't changed here.
void app_window_contacts_toolbar_rename_contact_handle(ContactsToolbar* toolbar, const char* bare_jid,
                                                       const char* name, AppWindow* window)
{
    if (must_queue(window)) {
        String jid = to_string(bare_jid);
        String given = to_string(name ? name : "");
        Contact* contact = contact_stack_get_by_bare_jid(window->contacts, jid);
        // The rename is queued even if the contact isn't in the list; there is just no row to
        // update then.
        if (contact) keep_contact_name(window, contact, given);
        enqueue_outbox_item(window->outbox, OUTBOX_ROSTER_RENAME, jid, given, 0, get_posix_time());
        contacts_toolbar_show_error(toolbar, nullptr);
        contacts_toolbar_close_edit(toolbar);
        return;
    }
    if (!send_roster_request(window, CONTACT_REQUEST_RENAME, bare_jid, name)) {
        contacts_toolbar_set_edit_error(toolbar, session_get_last_send_error_text(window->session));
        return;
    }
    contacts_toolbar_show_error(toolbar, nullptr);
    contacts_toolbar_close_edit(toolbar);
}

// ---- The contact menu's actions -----------------------------------------------------------------

static void show_profile_activate_handle(GSimpleAction* action, GVariant* parameter, gpointer user_data)
{
    AppWindow* window = TESSEL_APP_WINDOW(user_data);
    const char* bare_jid = g_variant_get_string(parameter, nullptr);
    if (!app_window_show_profile(window, to_string(bare_jid)))
        contacts_toolbar_show_error(window->contacts_toolbar, _("You are offline: the profile can't be fetched."));
}

static void rename_contact_activate_handle(GSimpleAction* action, GVariant* parameter, gpointer user_data)
{
    AppWindow* window = TESSEL_APP_WINDOW(user_data);
    String bare_jid = to_string(g_variant_get_string(parameter, nullptr));
    Contact* contact = contact_stack_get_by_bare_jid(window->contacts, bare_jid);
    // A JID that isn't among the contacts starts the rename with an empty name.
    contacts_toolbar_begin_rename(window->contacts_toolbar, bare_jid, contact ? contact->name : String{});
}

// Only the accept button removes; Cancel, Escape or closing the dialog just ends it.
static void remove_dialog_response_handle(GtkDialog* dialog, gint response, gpointer user_data)
{
    AppWindow* window = TESSEL_APP_WINDOW(user_data);
    const char* bare_jid = (const char*)g_object_get_data(G_OBJECT(dialog), "bare-jid");
    if (response == GTK_RESPONSE_ACCEPT) {
        // Offline the contact stays listed, marked, until the server's push removes it.
        if (must_queue(window))
            enqueue_outbox_item(window->outbox, OUTBOX_ROSTER_REMOVE, to_string(bare_jid), String{}, 0,
                                get_posix_time());
        else if (!send_roster_request(window, CONTACT_REQUEST_REMOVE, bare_jid, nullptr))
            contacts_toolbar_show_error(window->contacts_toolbar, session_get_last_send_error_text(window->session));
    }
    // Comes last: destroying the dialog also frees the JID attached to it, which bare_jid points
    // to.
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Removing ends both subscriptions on the server (RFC 6121 §2.5.2): the user confirms it first. The
// chat and the procedures with the contact stay in the store.
static void remove_contact_activate_handle(GSimpleAction* action, GVariant* parameter, gpointer user_data)
{
    AppWindow* window = TESSEL_APP_WINDOW(user_data);
    const char* bare_jid = g_variant_get_string(parameter, nullptr);
    // The dialog is destroyed with its parent window, which the response handler uses as its user
    // data.
    GtkWidget* dialog = gtk_message_dialog_new(
        GTK_WINDOW(window), (GtkDialogFlags)(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), GTK_MESSAGE_QUESTION,
        GTK_BUTTONS_NONE, _("Remove %s from your contacts?"), bare_jid);
    // The translated text goes in as an argument of "%s", so a percent sign in a translation isn't
    // read as a format.
    gtk_message_dialog_format_secondary_text(
        GTK_MESSAGE_DIALOG(dialog), "%s",
        _("You and the contact no longer see each other's presence. Your chats and procedures stay."));
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), _("_Cancel"), GTK_RESPONSE_CANCEL, _("Re_move"), GTK_RESPONSE_ACCEPT,
                           nullptr);
    // Enter cancels, so a contact isn't removed by a stray key press.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    // gtk_widget_show doesn't wait for the answer, and the parameter's string belongs to the
    // variant, so the dialog carries its own copy.
    g_object_set_data_full(G_OBJECT(dialog), "bare-jid", g_strdup(bare_jid), g_free);
    g_signal_connect(dialog, "response", G_CALLBACK(remove_dialog_response_handle), window);
    gtk_widget_show(dialog);
}

// TRUE means the id was one of the tab's requests and has been dealt with; FALSE leaves the answer
// to others.
static gboolean app_window_iq_error_handle(AppWindow* window, XMPPIQErrorSignal* error, gpointer user_data)
{
    return receive_contact_request_error(window, error);
}

static gboolean app_window_iq_result_handle(AppWindow* window, XMPPIQResultSignal* result, gpointer user_data)
{
    return receive_contact_request_result(window, result);
}

static gboolean app_window_send_queued_roster_change_handle(AppWindow* window, const OutboxItem* item,
                                                            OutboxSendResult* result, gpointer user_data)
{
    *result = send_queued_contact_change(window, item);
    // TRUE says only that the change was handled here. Whether it was sent travels in the result.
    return TRUE;
}

// Call it once per window, after its toolbar exists. A second call would connect the handlers
// again, and each add would then be sent or queued twice.
void install_contact_actions(AppWindow* window)
{
    static const GActionEntry entries[] = {
        {"show-profile", show_profile_activate_handle, "s", nullptr, nullptr, {}},
        {"rename-contact", rename_contact_activate_handle, "s", nullptr, nullptr, {}},
        {"remove-contact", remove_contact_activate_handle, "s", nullptr, nullptr, {}},
    };
    // The "s" makes each action take a string, which the handlers read without checking the type.
    // The window is passed as their user data.
    g_action_map_add_action_entries(G_ACTION_MAP(window), entries, G_N_ELEMENTS(entries), window);
    // Connected here, not in the window's template: the window knows nothing of the tab's code.
    g_signal_connect(window->contacts_toolbar, "add-contact", G_CALLBACK(app_window_contacts_toolbar_add_contact_handle),
                     window);
    g_signal_connect(window->contacts_toolbar, "rename-contact",
                     G_CALLBACK(app_window_contacts_toolbar_rename_contact_handle), window);
    g_signal_connect(window, "iq-error", G_CALLBACK(app_window_iq_error_handle), nullptr);
    g_signal_connect(window, "iq-result", G_CALLBACK(app_window_iq_result_handle), nullptr);
    g_signal_connect(window, "outbox-changed", G_CALLBACK(show_queued_contact_changes), nullptr);
    g_signal_connect(window, "send-queued-roster-change", G_CALLBACK(app_window_send_queued_roster_change_handle),
                     nullptr);
}

// ---- The server's answers -----------------------------------------------------------------------

static ContactRequest* take_request(AppWindow* window, u64 id, ContactRequest* copy)
{
    // A stanza that wasn't sent has id 0, and no request is ever filed under it.
    if (id == 0) return nullptr;
    gint64 key = (gint64)id;
    GHashTable* requests = get_requests(window);
    ContactRequest* request = (ContactRequest*)g_hash_table_lookup(requests, &key);
    if (!request) return nullptr;
    *copy = *request;
    // Removing the entry frees the stored request together with its JID, so the copy needs a JID
    // of its own first. The caller frees it.
    copy->bare_jid = g_strdup(request->bare_jid);
    // Each request is answered once: a second answer with the same id finds nothing, and the
    // receivers return false.
    g_hash_table_remove(requests, &key);
    return copy;
}

// Takes the request out of the table, words the refusal by its kind and shows it in the toolbar's
// bar. For an add sent from the queue it also undoes the early listing. False means the id wasn't
// the tab's and nothing was done.
bool receive_contact_request_error(AppWindow* window, XMPPIQErrorSignal* error)
{
    ContactRequest request = {};
    if (!take_request(window, error->id, &request)) return false;
    // An error without a condition is reported as "undefined-condition", so the brackets in the
    // message are never empty.
    char* condition = alloc_cstr(error->condition.size ? error->condition : STRING_LITERAL("undefined-condition"));
    char* text = nullptr;
    switch (request.kind) {
    case CONTACT_REQUEST_ADD:
        text = g_strdup_printf(_("The server refused to add %s (%s)."), request.bare_jid, condition);
        break;
    case CONTACT_REQUEST_RENAME:
        text = g_strdup_printf(_("The server refused to rename %s (%s)."), request.bare_jid, condition);
        break;
    case CONTACT_REQUEST_REMOVE:
        text = g_strdup_printf(_("The server refused to remove %s (%s)."), request.bare_jid, condition);
        break;
    }
    console_log("Warning: The server refused the roster request for '%s' (%s).\n", request.bare_jid, condition);
    // An add made offline listed its contact at once: refused, it leaves the list as online it never came.
    Contact* contact = request.kind == CONTACT_REQUEST_ADD && request.is_queued
                           ? contact_stack_get_by_bare_jid(window->contacts, to_string(request.bare_jid))
                           : nullptr;
    // Clears the name and the roster flag that keep_contact_name had set, stores that if the
    // contact has a row in the store, and refreshes the list. Renames, removals and adds sent
    // directly leave contact null and skip this.
    if (contact && set_contact_roster(contact, contact->subscription, String{}, false)) {
        if (contact->db_id && !db_update_contact_roster(window->db, contact))
            console_log("Warning: The roster entry of '%s' couldn't be stored.\n", request.bare_jid);
        app_window_update_contact_row(window, contact);
    }
    // Shown in the bar rather than in the form, because the popover was closed when the request
    // was sent or queued.
    contacts_toolbar_show_error(window->contacts_toolbar, text);
    g_free(text);
    dealloc_cstr(condition);
    g_free(request.bare_jid);
    return true;
}

bool receive_contact_request_result(AppWindow* window, XMPPIQResultSignal* result)
{
    ContactRequest request = {};
    if (!take_request(window, result->id, &request)) return false;
    // Only an add sent directly goes on to the subscription here. A queued add has its
    // subscription request waiting behind it in the queue, so asking here would ask twice. For
    // renames and removals, taking the request out is all there is to do.
    if (request.kind == CONTACT_REQUEST_ADD && !request.is_queued) app_window_request_subscription(window, to_string(request.bare_jid));
    g_free(request.bare_jid);
    return true;
}
