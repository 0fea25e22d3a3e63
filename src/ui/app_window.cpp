// The main window: its settings file, pages, lists and console, and what it does with the session's events,
// the roster, invitations and received steps.
#include "ui/app_window.h"

#include <stdlib.h>
#include <string.h>

#include "app/gui_poster.h"
#include "base/array.h"
#include "base/os_gnulinux.h"
#include "base/tessel.h"
#include "app/reconnect.h"
#include "app/trust.h"
#include "store/db.h"
#include "ui/clause_chat_page.h"
#include "ui/clause_view.h"
#include "ui/console_view.h"
#include "ui/contacts_toolbar.h"
#include "ui/contact_chat_page.h"
#include "ui/contact_list_item.h"
#include "ui/i18n.h"
#include "ui/login_page.h"
#include "ui/procedure_creation_page.h"
#include "ui/procedure_list_item.h"
#include "ui/procedure_view.h"
#include "ui/registration_page.h"
#include "ui/i18n.h"
#include "ui/vcard_page.h"

// The compiled-in templates register themselves when their object is linked; the program refers to
// the bundle here so that the linker keeps it out of the static library.
extern "C" GResource* tessel_get_resource(void);

// ---- Configuration ------------------------------------------------------------------------------

Config read_config_file(const char* path)
{
    // Zeroing leaves config.text null, and it stays null when the file can't be read.
    // dealloc_config returns on that null, so a caller can release the result the same way whether
    // or not there was a file.
    Config config = {};
    config.bare_jid = STRING_LITERAL("");
    config.password = STRING_LITERAL("");
    // The text stays allocated: both views point into it.
    char* text = os_alloc_read_file_as_cstr(path);
    if (!text) return config;
    config.text = text;
    // strtok works in place: it writes NULs into the buffer and keeps its position between calls.
    // A key ends at a space or '=', a value also at a line feed. With "bare_jid =
    // ann@host\npassword = x\n" the first pass takes "bare_jid" and "ann@host", and the next key
    // starts right after that line feed. The NUL it leaves behind each value is what lets
    // app_window_new pass bare_jid.data on as a C string.
    char* key = strtok(text, " =");
    while (key) {
        char* value = strtok(nullptr, " =\n");
        // A key with no value behind it ends the parse; what was read before it is kept. Unknown
        // keys fall through the two comparisons and are skipped together with their value.
        if (!value) break;
        if (strcmp(key, "bare_jid") == 0) config.bare_jid = to_string(value);
        else if (strcmp(key, "password") == 0) config.password = to_string(value);
        key = strtok(nullptr, " =");
    }
    return config;
}

// Releases the one allocation behind a Config. It is passed by value, so the caller's copy keeps
// its bare_jid and password views, which point into freed memory afterwards and must not be read
// again.
void dealloc_config(Config config)
{
    if (!config.text) return;
    explicit_bzero(config.text, strlen(config.text));
    free(config.text);
}

// ---- The main window ----------------------------------------------------------------------------

G_DEFINE_TYPE(AppWindow, app_window, GTK_TYPE_APPLICATION_WINDOW)

// What the window tells the parts attached to it (the header bar, the Contacts tab, the unread
// state): they connect to these, so the window itself calls none of them.
enum AppWindowSignal : u32 {
    SIGNAL_ACCOUNT_CHANGED,           // logged in, disconnected or logged out: the header follows
    SIGNAL_ACCOUNT_LOADED,            // the account's records are loaded, before their views are made
    SIGNAL_ACCOUNT_SHOWN,             // the views of the loaded account are made
    SIGNAL_CONTACT_MESSAGE_RECEIVED,  // (Contact*, ContactMessage*), stored and shown
    SIGNAL_CLAUSE_MESSAGE_RECEIVED,   // (Procedure*, Clause*, ClauseMessage*)
    SIGNAL_REVISION_RECEIVED,         // (Procedure*, ClauseRevision*)
    SIGNAL_DECISION_RECEIVED,         // (Procedure*, ClauseRevisionDecision*)
    SIGNAL_RECORD_REMOVED,            // (void*): a contact or procedure that is gone
    SIGNAL_IQ_ERROR,                  // (XMPPIQErrorSignal*) -> handled
    SIGNAL_IQ_RESULT,                 // (XMPPIQResultSignal*) -> handled
    SIGNAL_OUTBOX_CHANGED,            // the offline queue grew or shrank
    SIGNAL_SEND_QUEUED_ROSTER_CHANGE, // (const OutboxItem*, OutboxSendResult* result) -> handled
    SIGNALS_COUNT,
};
// Signal ids indexed by AppWindowSignal, filled once at class initialisation. A new signal needs
// both an enum value before SIGNALS_COUNT and a g_signal_new call below, since an id left at 0
// names no signal.
static guint app_window_signals[SIGNALS_COUNT];

// Creates the window's signals on its class. Records travel as G_TYPE_POINTER, which GObject
// neither copies nor references, so a handler may count on them during the emission and has to
// copy whatever it wants to keep.
static void add_app_window_signals(GObjectClass* object_class)
{
    GType type = G_OBJECT_CLASS_TYPE(object_class);
    const GSignalFlags flags = G_SIGNAL_RUN_LAST;
    app_window_signals[SIGNAL_ACCOUNT_CHANGED] =
        g_signal_new("account-changed", type, flags, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 0);
    app_window_signals[SIGNAL_ACCOUNT_LOADED] =
        g_signal_new("account-loaded", type, flags, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 0);
    app_window_signals[SIGNAL_ACCOUNT_SHOWN] =
        g_signal_new("account-shown", type, flags, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 0);
    app_window_signals[SIGNAL_CONTACT_MESSAGE_RECEIVED] = g_signal_new(
        "contact-message-received", type, flags, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 2, G_TYPE_POINTER, G_TYPE_POINTER);
    app_window_signals[SIGNAL_CLAUSE_MESSAGE_RECEIVED] =
        g_signal_new("clause-message-received", type, flags, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 3, G_TYPE_POINTER,
                     G_TYPE_POINTER, G_TYPE_POINTER);
    app_window_signals[SIGNAL_REVISION_RECEIVED] = g_signal_new(
        "revision-received", type, flags, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 2, G_TYPE_POINTER, G_TYPE_POINTER);
    app_window_signals[SIGNAL_DECISION_RECEIVED] = g_signal_new(
        "decision-received", type, flags, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 2, G_TYPE_POINTER, G_TYPE_POINTER);
    app_window_signals[SIGNAL_RECORD_REMOVED] =
        g_signal_new("record-removed", type, flags, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 1, G_TYPE_POINTER);
    // An answer is handled by the first part that knows its id.
    app_window_signals[SIGNAL_IQ_ERROR] = g_signal_new("iq-error", type, flags, 0, g_signal_accumulator_true_handled,
                                                       nullptr, nullptr, G_TYPE_BOOLEAN, 1, G_TYPE_POINTER);
    app_window_signals[SIGNAL_IQ_RESULT] = g_signal_new("iq-result", type, flags, 0, g_signal_accumulator_true_handled,
                                                        nullptr, nullptr, G_TYPE_BOOLEAN, 1, G_TYPE_POINTER);
    app_window_signals[SIGNAL_OUTBOX_CHANGED] =
        g_signal_new("outbox-changed", type, flags, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 0);
    // The accumulator stops at the first handler that returns TRUE, so one part takes the item.
    // That return value says who handled it; the outcome of the send goes through the second
    // pointer, which app_window_send_queued presets to a failure in case nobody answers.
    app_window_signals[SIGNAL_SEND_QUEUED_ROSTER_CHANGE] =
        g_signal_new("send-queued-roster-change", type, flags, 0, g_signal_accumulator_true_handled, nullptr, nullptr,
                     G_TYPE_BOOLEAN, 2, G_TYPE_POINTER, G_TYPE_POINTER);
}

static void emit_account_changed(AppWindow* window)
{
    g_signal_emit(window, app_window_signals[SIGNAL_ACCOUNT_CHANGED], 0);
}

// The last height of the shown console, shared by all windows.
static gint last_console_height = 200;

static String get_own_bare_jid(AppWindow* window)
{
    return session_get_account(window->session).bare_jid;
}

static bool is_online(AppWindow* window)
{
    return session_is_online(window->session);
}

// Sends a stanza that needs no more than a kind and an address. The result is the request's id,
// which the callers keep to recognise the answer, or 0 when nothing was sent; the same 0 stands
// for "no request under way" in the window's id fields.
static u64 send_to(AppWindow* window, StanzaKind kind, String to)
{
    OutgoingStanza stanza = {};
    stanza.kind = kind;
    stanza.to = to;
    return session_send(window->session, stanza);
}

static void app_window_show_invitation(AppWindow* window, Invitation* invitation);
static bool is_procedure_party(Procedure* procedure, String bare_jid);
static void app_window_refresh_saved_state(AppWindow* window);

static gboolean app_window_key_press_handle(GtkWidget* widget, GdkEventKey* event, AppWindow* window)
{
    if (event->type != GDK_KEY_PRESS) return FALSE;
    if (event->keyval != GDK_KEY_grave || !(event->state & GDK_MOD1_MASK)) return FALSE;
    // The divider's position is itself the state: 0 means the console is hidden. A console dragged
    // to 260 is stored as 260 when hidden and comes back at 260. As the stored height is shared, a
    // second window opens its console at that height too, and the first one ever shown gets 200.
    gint position = gtk_paned_get_position(window->console_paned);
    if (position != 0) {
        last_console_height = position;
        gtk_widget_hide(GTK_WIDGET(window->console));
        gtk_paned_set_position(window->console_paned, 0);
        // A text view lays out all it holds, even hidden: the hidden console holds nothing.
        console_view_set_active(window->console, false);
    } else {
        // The text is given back before the widget is shown, the reverse of hiding, where the
        // widget goes first and its text after it.
        console_view_set_active(window->console, true);
        gtk_widget_show(GTK_WIDGET(window->console));
        gtk_paned_set_position(window->console_paned, last_console_height);
    }
    // TRUE ends the handling of the key here, so the grave accent typed with the modifier doesn't
    // reach the entry or text view that has the focus.
    return TRUE;
}

// A stanza typed in the console goes through the one send path, once the reader finds it well-formed.
static void app_window_console_send_stanza_handle(ConsoleView* view, const char* text, AppWindow* window)
{
    String stanza_text = to_string(text);
    RawStanzaCheck check = check_raw_stanza(stanza_text);
    if (check == RAW_STANZA_NOT_WELL_FORMED) {
        console_view_set_send_status(view, _("Not sent: the text isn't well-formed XML."));
        return;
    }
    if (check == RAW_STANZA_NOT_A_STANZA) {
        console_view_set_send_status(view, _("Not sent: only a <message>, <presence> or <iq> can be sent."));
        return;
    }
    // Checked apart from session_send so that being offline gets its own words. The send below can
    // still refuse, and then the session's own reason is shown. On each refusal the typed text
    // stays in the entry to be corrected; it is cleared after a successful send.
    if (!is_online(window)) {
        console_view_set_send_status(view, _("Not sent: you are offline."));
        return;
    }
    OutgoingStanza stanza = {};
    stanza.kind = STANZA_RAW;
    stanza.text = stanza_text;
    if (!session_send(window->session, stanza)) {
        char* status = g_strdup_printf(_("Not sent: %s"), session_get_last_send_error_text(window->session));
        console_view_set_send_status(view, status);
        g_free(status);
        return;
    }
    console_view_set_send_status(view, _("Sent."));
    console_view_clear_stanza_entry(view);
}

void app_window_show_own_profile(AppWindow* window)
{
    if (!window->is_account_loaded) return;
    if (!is_online(window)) {
        console_put("Warning: Offline: the request for your public profile was not sent.\n");
        return;
    }
    // The form is kept beside the id because an error answer names the id but not the form that
    // was asked for. app_window_receive_iq_error reads it to choose the next form, and
    // app_window_receive_vcard shows the page when the answer comes.
    window->get_own_vcard_form = VCARD_FORM_PEP;
    window->get_own_vcard_id = send_to(window, get_vcard_get_kind(VCARD_FORM_PEP), get_own_bare_jid(window));
}

void app_window_show_procedure_creation(AppWindow* window)
{
    // Nothing to create before the account is loaded: the page gets the user's own JID in
    // app_window_load_account, and a new procedure needs the account's row.
    if (!window->is_account_loaded) return;
    gtk_stack_set_visible_child(window->main_page_stack, GTK_WIDGET(window->procedure_creation_page));
    gtk_widget_grab_focus(GTK_WIDGET(window->procedure_creation_page->title_entry));
}

static void app_window_procedures_list_box_row_activated_handle(GtkListBox* box, GtkListBoxRow* row,
                                                                AppWindow* window)
{
    // A GtkListBox wraps what is added to it in a GtkListBoxRow, so the list item is the row's
    // child. The same holds for the contacts list below.
    ProcedureListItem* item = TESSEL_PROCEDURE_LIST_ITEM(gtk_bin_get_child(GTK_BIN(row)));
    if (!item || !item->procedure) return;
    app_window_show_procedure(window, item->procedure);
}

static void app_window_contacts_list_box_row_activated_handle(GtkListBox* box, GtkListBoxRow* row,
                                                              AppWindow* window)
{
    ContactListItem* item = TESSEL_CONTACT_LIST_ITEM(gtk_bin_get_child(GTK_BIN(row)));
    if (!item || !item->contact) return;
    // The chat page may be built by this call, on the first opening. It is null when no account is
    // loaded or the contact has no item in the list, and then the visible page stays as it is.
    ContactChatPage* page = app_window_get_contact_chat_page(window, item->contact);
    if (page) gtk_stack_set_visible_child(window->main_page_stack, GTK_WIDGET(page));
}

// ---- The pages' requests ------------------------------------------------------------------------

static void app_window_login_page_log_in_handle(LoginPage* page, const char* bare_jid, const char* password,
                                                AppWindow* window)
{
    // A registration left with Cancel still uses the session until its outcome.
    if (session_get_thread_kind(window->session) == SESSION_THREAD_REGISTRATION) {
        login_page_set_status(page, _("A registration is still under way"));
        return;
    }
    // Success here means that the connection thread has started, not that the log-in worked. The
    // outcome arrives later through app_window_handle_logged_in or app_window_handle_login_failed,
    // so the page is left busy until then.
    if (!session_log_in(window->session, to_string(bare_jid), to_string(password))) {
        login_page_set_status(page, _("Can't start the connection thread"));
        return;
    }
    login_page_set_busy(page, true);
}

static void app_window_login_page_cancel_handle(LoginPage* page, AppWindow* window)
{
    // The session is stopped before the page is released, so that the user can't begin a second
    // log-in while the first still has its thread.
    session_stop(window->session);
    login_page_set_busy(page, false);
    login_page_set_status(page, _("Log-in cancelled."));
}

static void app_window_login_page_register_handle(LoginPage* page, AppWindow* window)
{
    app_window_goto_registration_page(window);
}

static void app_window_registration_page_register_handle(RegistrationPage* page, const char* bare_jid,
                                                         const char* password, AppWindow* window)
{
    // As with a log-in, true says no more than that the thread runs; app_window_handle_registered
    // or app_window_handle_registration_failed brings the result.
    if (!session_register(window->session, to_string(bare_jid), to_string(password))) {
        registration_page_set_status(page, _("Can't start the connection thread"));
        return;
    }
    registration_page_set_busy(page, true);
}

static void app_window_registration_page_cancel_handle(RegistrationPage* page, AppWindow* window)
{
    // Going back doesn't stop the session: a registration under way runs on. That is why the
    // log-in handler tests for a registration thread first. The null JID leaves the log-in page's
    // entries as they were.
    app_window_goto_login_page(window, nullptr);
}

static void app_window_creation_page_begin_handle(ProcedureCreationPage* page, const char* title,
                                                  const char* contractor, AppWindow* window)
{
    app_window_create_new_procedure(window, to_string(title), to_string(contractor));
}

static void app_window_creation_page_add_contact_handle(ProcedureCreationPage* page, const char* contractor,
                                                        AppWindow* window)
{
    // Offline the request waits in the queue.
    app_window_request_subscription(window, to_string(contractor));
}

// Asks for somebody else's profile. The answer is matched by get_vcard_id, and a new request
// replaces that id, so the answer to an earlier one is no longer taken. Returns false, with
// nothing changed, when offline.
bool app_window_show_profile(AppWindow* window, String bare_jid)
{
    if (!is_online(window)) {
        console_put("Warning: Offline: the profile request was not sent.\n");
        return false;
    }
    // The old copy is freed before the new one is made, so bare_jid must not be a view into
    // get_vcard_jid. The copy is needed because the caller's text may be gone when a server's
    // refusal makes app_window_receive_iq_error ask again in another form.
    g_free(window->get_vcard_jid);
    window->get_vcard_jid = g_strndup(bare_jid.data, bare_jid.size);
    window->get_vcard_form = VCARD_FORM_PEP;
    window->get_vcard_id = send_to(window, get_vcard_get_kind(VCARD_FORM_PEP), bare_jid);
    return true;
}

static void app_window_creation_page_show_profile_handle(ProcedureCreationPage* page, const char* contractor,
                                                         AppWindow* window)
{
    app_window_show_profile(window, to_string(contractor));
}

// Publishes the page's profile in the given form; the request's id, or 0 when it wasn't sent.
static u64 send_own_vcard(AppWindow* window, VCardForm form)
{
    // The fields are read from the page at each attempt, so a retry in another form publishes what
    // the page holds at that moment. The form is noted for the error handler, which needs it to
    // pick the next one.
    OutgoingStanza stanza = {};
    stanza.kind = get_vcard_set_kind(form);
    stanza.vcard = vcard_page_get_vcard(window->vcard_page);
    window->set_own_vcard_form = form;
    return session_send(window->session, stanza);
}

static void app_window_vcard_page_save_handle(VCardPage* page, AppWindow* window)
{
    if (!is_online(window)) {
        // Save stays sensitive so that the profile can be published once online again.
        console_put("Warning: Offline: the public profile was not sent.\n");
        return;
    }
    // Save goes insensitive before the send, so that a second click can't start a second request
    // and overwrite the id of the first. It is given back below when nothing was sent, and in
    // app_window_receive_iq_error when the server refuses every form.
    vcard_page_set_save_sensitive(page, false);
    window->set_own_vcard_id = send_own_vcard(window, VCARD_FORM_PEP);
    if (window->set_own_vcard_id) {
        vcard_page_set_status(page, _("Saving your profile…"));
    } else {
        vcard_page_set_save_sensitive(page, true);
        vcard_page_set_status(page, _("Your profile wasn't sent."));
    }
}

static void app_window_vcard_page_close_handle(VCardPage* page, AppWindow* window)
{
    app_window_goto_prev_main_page(window);
}

// ---- Session events -----------------------------------------------------------------------------

static void app_window_show_disconnect_bar(AppWindow* window, const char* text);
static void app_window_end_reconnection(AppWindow* window);
static void app_window_schedule_reconnect(AppWindow* window);
static void app_window_show_presences_unknown(AppWindow* window);
static void app_window_show_final_disconnection(AppWindow* window, const char* text);
static void app_window_flush_outbox(AppWindow* window);
static void app_window_send_written_step(void* context, PendingRecordKind kind, void* record, void* parent);

static void app_window_begin_archive_catch_up(AppWindow* window);

// Runs both for a first log-in and for a reconnection, told apart by is_account_loaded. The first
// one loads the account and builds its lists; the second finds them in place and just ends the
// countdown and hides the bar. Loading can fail, which stops the session and leaves the flag
// false, so the steps that follow test the flag again instead of relying on the branch taken.
static void app_window_handle_logged_in(void* context)
{
    AppWindow* window = TESSEL_APP_WINDOW(context);
    if (window->is_account_loaded) {
        // A reconnection: the lists are already there.
        app_window_end_reconnection(window);
        if (window->disconnect_bar) gtk_widget_hide(GTK_WIDGET(window->disconnect_bar));
        console_put("Info: Reconnected.\n");
    } else {
        login_page_show_success(window->login_page);
        XMPPAccount account = session_get_account(window->session);
        // The password is kept after the server has accepted it, so a mistyped one doesn't replace
        // what was remembered.
        login_page_keep_password(window->login_page, account.bare_jid, account.password);
        app_window_load_account(window);
    }
    // The roster says whom the user deals with; it may have changed on another device meanwhile.
    if (window->is_account_loaded) send_to(window, STANZA_ROSTER_GET, String{});
    // What arrived while the window was gone or offline, from the server's archive.
    if (window->is_account_loaded) app_window_begin_archive_catch_up(window);
    // The queue goes out after the roster and archive requests. Steps sent here are built from
    // records, which is why an account has to be loaded first.
    if (window->is_account_loaded) app_window_flush_outbox(window);
    // Emitted last, when the account, the bar and the queue have their new state, so that the
    // header reads the result and not a state in between.
    emit_account_changed(window);
}

// A failed attempt means different things before and after the account is loaded: on the log-in
// page the reason is shown there, while a failed reconnection is either tried again or, with
// refused credentials, ended with the reason in the bar.
static void app_window_handle_login_failed(void* context, const char* reason)
{
    AppWindow* window = TESSEL_APP_WINDOW(context);
    if (window->is_account_loaded) {
        // Refused credentials fail the same way each time; a network failure may pass.
        if (!session_is_login_refused(window->session)) {
            console_log("Info: The reconnection failed: %s.\n", reason);
            app_window_schedule_reconnect(window);
            return;
        }
        char* text = g_strdup_printf(_("Disconnected: %s"), reason);
        app_window_show_final_disconnection(window, text);
        g_free(text);
        return;
    }
    login_page_show_failure(window->login_page, reason);
}

static void app_window_handle_disconnected(void* context)
{
    AppWindow* window = TESSEL_APP_WINDOW(context);
    // Commits what the last read stored before the stream ended; no later event of that connection
    // would do it.
    end_pending_batch(window->pending);
    emit_account_changed(window);
    // Without a loaded account the stream ended during or right after a log-in attempt: there are
    // no lists to update and no reconnection to plan, so the log-in page is just made usable
    // again.
    if (!window->is_account_loaded) {
        login_page_set_busy(window->login_page, false);
        return;
    }
    app_window_show_presences_unknown(window);
    const char* condition = session_get_last_stream_error(window->session);
    const char* host = session_get_last_see_other_host(window->session);
    // is_final_stream_error decides between the two ways on: a passing failure gets the countdown,
    // a final one the bar with the manual button.
    if (!is_final_stream_error(condition, host)) {
        app_window_schedule_reconnect(window);
        return;
    }
    // Retrying would take the resource back from the other device, which would do the same.
    const char* text = _("Disconnected: the server moved this account elsewhere.");
    // The two named conditions replace the text set above; any other final error, such as a
    // redirection to another host, keeps the "moved elsewhere" wording. The console line gives the
    // raw condition in each case.
    if (!strcmp(condition, "conflict")) text = _("Disconnected: another device logged in with this account and resource.");
    if (!strcmp(condition, "not-authorized")) text = _("Disconnected: the server no longer accepts this account's credentials.");
    console_log("Info: No automatic reconnection after the stream error '%s'.\n", condition);
    app_window_show_final_disconnection(window, text);
}

static void app_window_handle_registered(void* context)
{
    AppWindow* window = TESSEL_APP_WINDOW(context);
    char* bare_jid = registration_page_show_success(window->registration_page);
    // Fills in the new JID, empties the password and puts the focus on it, so the user goes
    // straight on to log in. The string came from the registration page and is freed here once
    // used.
    app_window_goto_login_page(window, bare_jid);
    g_free(bare_jid);
    // After the entries were filled in, which clears the status.
    login_page_set_status(window->login_page, _("Account created: log in"));
}

static void app_window_handle_registration_failed(void* context, const char* reason)
{
    registration_page_show_failure(TESSEL_APP_WINDOW(context)->registration_page, reason);
}

// Entry point for everything the session receives. It is called once per record, so one read can
// pass here several times while its batch is still open; app_window_end_pending_batch closes the
// batch.
static void app_window_handle_received(void* context, XMPPEventKind kind, void* record)
{
    AppWindow* window = TESSEL_APP_WINDOW(context);
    // What one read brings is stored in one transaction, committed when the read's events are done
    // (or before anything is sent meanwhile).
    begin_pending_batch(window->pending, window->db);
    app_window_handle_xmpp_event(window, kind, record);
}

// Registered for two session events, the end of a read and the moment before a send. The second
// makes sure that a reply caused by a received step doesn't leave before the step itself is
// committed.
static void app_window_end_pending_batch(void* context)
{
    end_pending_batch(TESSEL_APP_WINDOW(context)->pending);
}

// ---- Life of the window -------------------------------------------------------------------------

static void app_window_dispose(GObject* object)
{
    // GObject may run dispose more than once, so each thing released here is nulled or zeroed and
    // tested first. Memory that the widgets still point to while they are destroyed is left to
    // finalize.
    AppWindow* window = TESSEL_APP_WINDOW(object);
    // The focused view hears its focus go now, while the session is still there: a clause view
    // keeps its draft on focus-out, and the window's own dispose would move the focus after the
    // session was freed.
    gtk_window_set_focus(GTK_WINDOW(window), nullptr);
    // The thread goes first: nothing of this window may be reached from it once the widgets go.
    if (window->session) {
        dealloc_session(window->session);
        window->session = nullptr;
    }
    // Has to come before the parent's dispose: that is where the weak reference taken by
    // app_open_folder fires, and its callback closes the database this batch would be committed
    // to.
    if (window->pending) end_pending_batch(window->pending);
    // Both timers carry a bare window pointer, so one that fired after the window is gone would
    // read freed memory.
    if (window->pending_retry_source) g_source_remove(window->pending_retry_source);
    window->pending_retry_source = 0;
    if (window->reconnect_source) g_source_remove(window->reconnect_source);
    window->reconnect_source = 0;
    G_OBJECT_CLASS(app_window_parent_class)->dispose(object);
}

static void app_window_finalize(GObject* object)
{
    // By now the folder's database is closed, so nothing here may touch window->db; this is the
    // release of memory and no more.
    AppWindow* window = TESSEL_APP_WINDOW(object);
    g_free(window->folder_path);
    // The widgets that showed the records are gone by now.
    g_hash_table_destroy(window->procedure_views);
    g_hash_table_destroy(window->procedure_rows);
    g_hash_table_destroy(window->contact_pages);
    g_hash_table_destroy(window->contact_items);
    g_hash_table_destroy(window->invitation_bars);
    g_hash_table_destroy(window->archive_ids_seen);
    g_free(window->archive_id_unsaved);
    g_free(window->undelivered_to);
    dealloc_invitation_stack(&window->invitations);
    // The pending writes refer to records by pointer, so they go before the procedures and
    // contacts that own those records.
    dealloc_pending_writes(window->pending);
    dealloc_outbox(window->outbox);
    dealloc_procedure_stack(&window->procedures);
    dealloc_contact_stack(&window->contacts);
    for (u32 i = 0; i < window->subscription_requests_count; i++) dealloc_string(window->subscription_requests[i]);
    free(window->subscription_requests);
    g_free(window->get_vcard_jid);
    dealloc_config(window->config);
    G_OBJECT_CLASS(app_window_parent_class)->finalize(object);
}

// ---- The search over the procedures list --------------------------------------------------------

static char* alloc_folded(String text)
{
    // A title or JID may come from the other party and needn't be valid UTF-8, which
    // g_utf8_casefold requires; it is made valid first. The caller frees the result with g_free.
    ValidText valid = make_valid_text(text);
    char* folded = g_utf8_casefold(valid.data, valid.size);
    dealloc_valid_text(valid);
    return folded;
}

// The needle has to be case-folded already; just the searched text is folded here. A search for
// "OFF" is folded to "off" by the caller and is then found in "Offer", folded to "offer".
static bool contains_folded(String text, const char* needle)
{
    char* folded = alloc_folded(text);
    bool found = strstr(folded, needle) != nullptr;
    g_free(folded);
    return found;
}

// A row stays when its title or either party holds the search text, whatever the case.
static gboolean filter_procedure_row(GtkListBoxRow* row, gpointer user_data)
{
    AppWindow* window = TESSEL_APP_WINDOW(user_data);
    // A closed search bar or an empty entry lets each row through, so rows can't stay hidden by a
    // text the user no longer sees. A child of another type, or one without a procedure, stays
    // visible as well.
    if (!gtk_search_bar_get_search_mode(window->procedures_search_bar)) return TRUE;
    const char* text = gtk_entry_get_text(GTK_ENTRY(window->procedures_search_entry));
    if (!text[0]) return TRUE;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(row));
    if (!child || !G_TYPE_CHECK_INSTANCE_TYPE(child, procedure_list_item_get_type())) return TRUE;
    Procedure* procedure = TESSEL_PROCEDURE_LIST_ITEM(child)->procedure;
    if (!procedure) return TRUE;
    // Folded once here and compared with up to three texts; the first match ends the comparison.
    char* needle = g_utf8_casefold(text, -1);
    bool found = contains_folded(procedure->title, needle) || contains_folded(procedure->initiator, needle) ||
                 contains_folded(procedure->contractor, needle);
    g_free(needle);
    return found;
}

static void app_window_procedures_search_entry_search_changed_handle(GtkSearchEntry* entry, AppWindow* window)
{
    gtk_list_box_invalidate_filter(window->procedures_list_box);
}

// Ending the search shows every row at once, before the emptied entry reports its change.
static void app_window_procedures_search_mode_changed_handle(GObject* bar, GParamSpec* pspec, AppWindow* window)
{
    gtk_list_box_invalidate_filter(window->procedures_list_box);
}

static void app_window_class_init(AppWindowClass* klass)
{
    // dispose drops the session, timers and widgets; finalize frees the records those widgets
    // pointed into. Moving a release from one to the other breaks that order.
    G_OBJECT_CLASS(klass)->dispose = app_window_dispose;
    G_OBJECT_CLASS(klass)->finalize = app_window_finalize;
    GtkWidgetClass* widget_class = GTK_WIDGET_CLASS(klass);
    tessel_get_resource();
    // The template's own widget types must be known before it is parsed.
    login_page_get_type();
    registration_page_get_type();
    vcard_page_get_type();
    procedure_creation_page_get_type();
    console_view_get_type();
    contacts_toolbar_get_type();
    // The bindings below tie this class to the template by name: each bound child must be both a
    // field of AppWindow and an id in the .ui resource.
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
    gtk_widget_class_bind_template_child(widget_class, AppWindow, contacts_toolbar);
    gtk_widget_class_bind_template_child(widget_class, AppWindow, procedures_list_box);
    // Callbacks are registered under the C function's own name, and the template looks them up by
    // that name. Renaming one of these handlers needs the same change in the .ui resource, and a
    // mismatch shows at run time, not when compiling.
    gtk_widget_class_bind_template_callback(widget_class, app_window_key_press_handle);
    gtk_widget_class_bind_template_callback(widget_class, app_window_console_send_stanza_handle);
    gtk_widget_class_bind_template_callback(widget_class, app_window_login_page_log_in_handle);
    gtk_widget_class_bind_template_callback(widget_class, app_window_login_page_cancel_handle);
    gtk_widget_class_bind_template_callback(widget_class, app_window_login_page_register_handle);
    gtk_widget_class_bind_template_callback(widget_class, app_window_registration_page_register_handle);
    gtk_widget_class_bind_template_callback(widget_class, app_window_registration_page_cancel_handle);
    gtk_widget_class_bind_template_callback(widget_class, app_window_procedures_list_box_row_activated_handle);
    gtk_widget_class_bind_template_callback(widget_class, app_window_contacts_list_box_row_activated_handle);
    gtk_widget_class_bind_template_callback(widget_class, app_window_creation_page_begin_handle);
    gtk_widget_class_bind_template_callback(widget_class, app_window_creation_page_add_contact_handle);
    gtk_widget_class_bind_template_callback(widget_class, app_window_creation_page_show_profile_handle);
    gtk_widget_class_bind_template_callback(widget_class, app_window_vcard_page_save_handle);
    gtk_widget_class_bind_template_callback(widget_class, app_window_vcard_page_close_handle);
    gtk_widget_class_bind_template_child(widget_class, AppWindow, header_bar);
    gtk_widget_class_bind_template_child(widget_class, AppWindow, search_button);
    gtk_widget_class_bind_template_child(widget_class, AppWindow, primary_menu_button);
    gtk_widget_class_bind_template_child(widget_class, AppWindow, lists_stack);
    gtk_widget_class_bind_template_child(widget_class, AppWindow, procedures_search_bar);
    gtk_widget_class_bind_template_child(widget_class, AppWindow, procedures_search_entry);
    gtk_widget_class_bind_template_callback(widget_class, app_window_procedures_search_entry_search_changed_handle);
    gtk_widget_class_bind_template_callback(widget_class, app_window_procedures_search_mode_changed_handle);
    // Done at class initialisation, so that the signals exist before the first window does and
    // parts can connect as soon as they have one.
    add_app_window_signals(G_OBJECT_CLASS(klass));
}

static void app_window_init(AppWindow* window)
{
    // Has to be first: until the template is built, the bound child fields used further down are
    // null.
    gtk_widget_init_template(GTK_WIDGET(window));
    // Keyed by the record's address, with neither side owned. An entry must therefore leave the
    // table before its record is freed, or a later record at the same address would find a dead
    // widget.
    window->procedure_views = g_hash_table_new(g_direct_hash, g_direct_equal);
    // Owns its keys: app_window_receive_archive_id hands the string over when it adds one. It is
    // emptied at log-out, since archive ids belong to one account's archive.
    window->archive_ids_seen = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
    window->procedure_rows = g_hash_table_new(g_direct_hash, g_direct_equal);
    window->contact_pages = g_hash_table_new(g_direct_hash, g_direct_equal);
    window->contact_items = g_hash_table_new(g_direct_hash, g_direct_equal);
    window->invitation_bars = g_hash_table_new(g_direct_hash, g_direct_equal);
    window->invitations = alloc_invitation_stack();
    window->reconnect_scale = 1;
    // A factor on the reconnection delays. With 0.01 a delay of 1000 ms becomes 10 ms. A missing,
    // empty, non-numeric, zero or negative value leaves the factor at 1. g_ascii_strtod reads a
    // decimal point whatever the locale.
    const char* scale = getenv("TESSEL_RECONNECT_SCALE");
    if (scale && scale[0] && g_ascii_strtod(scale, nullptr) > 0) window->reconnect_scale = g_ascii_strtod(scale, nullptr);

    // The notices (disconnection, subscription requests) sit above the pages.
    GtkWidget* stack = GTK_WIDGET(window->stack);
    // Removing a widget drops its container's reference, which could be the last one and would
    // destroy the stack. This extra reference keeps it alive until it is packed into the new box.
    g_object_ref(stack);
    gtk_container_remove(GTK_CONTAINER(window->console_paned), stack);
    GtkWidget* pages_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    window->notices_box = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
    gtk_box_pack_start(GTK_BOX(pages_box), GTK_WIDGET(window->notices_box), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(pages_box), stack, TRUE, TRUE, 0);
    g_object_unref(stack);
    gtk_widget_show_all(pages_box);
    gtk_paned_pack2(window->console_paned, pages_box, TRUE, FALSE);
    gtk_search_bar_connect_entry(window->procedures_search_bar, GTK_ENTRY(window->procedures_search_entry));
    // Bound both ways: the button opens the bar, and a search ended from the keyboard also
    // releases the button. The initial sync copies the button's state to the bar.
    g_object_bind_property(window->search_button, "active", window->procedures_search_bar, "search-mode-enabled",
                           (GBindingFlags)(G_BINDING_BIDIRECTIONAL | G_BINDING_SYNC_CREATE));
    // The list box can't tell that the search text or mode has changed, so the two handlers above
    // must invalidate the filter for this function to run again.
    gtk_list_box_set_filter_func(window->procedures_list_box, filter_procedure_row, window, nullptr);
}

GtkApplicationWindow* app_window_new(App* app, gnutls_certificate_credentials_t credentials, sqlite3* db,
                                     GtkTextBuffer* console_buffer, const char* config_path)
{
    // Builds the window and wires its parts; no connection is made and no account read until the
    // user logs in. The database and the console buffer stay the caller's, and the database has to
    // remain open until the window's dispose has run.
    AppWindow* window = TESSEL_APP_WINDOW(g_object_new(app_window_get_type(), "application", app, nullptr));
    window->console_buffer = console_buffer;
    console_view_set_source(window->console, console_buffer);
    window->db = db;
    SessionEvents events = {};
    // The session keeps this bare pointer and calls back through it, so it must be gone before the
    // window is; app_window_dispose sees to that.
    events.context = window;
    events.logged_in = app_window_handle_logged_in;
    events.login_failed = app_window_handle_login_failed;
    events.disconnected = app_window_handle_disconnected;
    events.registered = app_window_handle_registered;
    events.registration_failed = app_window_handle_registration_failed;
    events.received = app_window_handle_received;
    events.read_ended = app_window_end_pending_batch;
    events.sending = app_window_end_pending_batch;
    window->session = alloc_session(credentials, events, STREAM_BUFFER_SIZE);
    window->contacts = alloc_contact_stack(8);
    window->procedures = alloc_procedure_stack();
    window->config = read_config_file(config_path);
    window->pending = alloc_pending_writes(app_window_handle_pending_writes_changed, window);
    // The callback gets records that a retry finally stored, so that a step whose first write
    // failed can still be sent.
    set_pending_writes_written(window->pending, PendingWritten{app_window_send_written_step, window});
    // What the pages need from the window, handed to them by address, so this struct must stay in
    // place as long as they live. The clock and contacts are pointers into the window as well. The
    // outbox belongs to an account and is added in app_window_load_account.
    window->view_context = {window->session, db, window->pending, &window->clock, &window->contacts};

    // The settings file comes first: with a password in it, both entries are filled from the file;
    // with a JID alone, the password remembered for that JID is used; without a JID, the
    // remembered account fills the page.
    if (window->config.bare_jid.size) {
        login_page_set_bare_jid(window->login_page, window->config.bare_jid.data);
        if (window->config.password.size) login_page_set_password(window->login_page, window->config.password.data);
        else login_page_fill_remembered_password(window->login_page, window->config.bare_jid);
    } else {
        login_page_fill_remembered_account(window->login_page);
    }
    gtk_window_set_default(GTK_WINDOW(window), login_page_get_login_button(window->login_page));
    gtk_window_set_default_size(GTK_WINDOW(window), 640, 640);

    // Attached to the console's text view alone, so the small font doesn't spread to the rest of
    // the window. The style context takes its own reference, which is why ours is dropped right
    // away.
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "* {font-size: 10px;}", -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(console_view_get_text_view(window->console))),
                                   GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_USER);
    g_object_unref(css);
    return GTK_APPLICATION_WINDOW(window);
}

void app_window_goto_login_page(AppWindow* window, const char* bare_jid)
{
    // The page is shown first: a hidden page can't take the focus, and hiding the page left behind
    // may unset a default widget set before.
    gtk_stack_set_visible_child(window->stack, GTK_WIDGET(window->login_page));
    // With a JID the password is emptied and focused, which suits a fresh registration and a
    // log-out. With null, as after a cancelled registration, the entries are left untouched.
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

// Shows the procedure creation page whatever was visible before; no history of pages is kept.
void app_window_goto_prev_main_page(AppWindow* window)
{
    gtk_stack_set_visible_child(window->main_page_stack, GTK_WIDGET(window->procedure_creation_page));
}

// Null is an ordinary answer here: a procedure loaded from the store has no page until
// app_window_show_procedure builds it. Callers that update a page have to test for it, while those
// that open one build it first.
ProcedureView* app_window_get_procedure_view(AppWindow* window, Procedure* procedure)
{
    return (ProcedureView*)g_hash_table_lookup(window->procedure_views, procedure);
}

GtkListBoxRow* app_window_get_procedure_row(AppWindow* window, Procedure* procedure)
{
    return (GtkListBoxRow*)g_hash_table_lookup(window->procedure_rows, procedure);
}

// Looks up without building, for callers that want to update a page if it is there.
// app_window_get_contact_chat_page is the one that makes a missing page.
ContactChatPage* app_window_find_contact_chat_page(AppWindow* window, Contact* contact)
{
    return (ContactChatPage*)g_hash_table_lookup(window->contact_pages, contact);
}

static void app_window_contact_chat_close_handle(ContactChatPage* page, gpointer user_data);

ContactChatPage* app_window_get_contact_chat_page(AppWindow* window, Contact* contact)
{
    ContactChatPage* page = app_window_find_contact_chat_page(window, contact);
    if (page || !window->is_account_loaded) return page;
    // Only a contact of the loaded account has a row in the list: a stale pointer gets nothing.
    if (!app_window_get_contact_list_item(window, contact)) return nullptr;
    GtkWidget* chat_page = contact_chat_page_new(&window->view_context, contact);
    // Entered into the table at once, so that the next call returns this page instead of building
    // a second one for the same contact.
    g_hash_table_insert(window->contact_pages, contact, chat_page);
    g_signal_connect(chat_page, "close", G_CALLBACK(app_window_contact_chat_close_handle), window);
    // Shown before it is added, because a GtkStack won't make a hidden child its visible one.
    gtk_widget_show(chat_page);
    gtk_container_add(GTK_CONTAINER(window->main_page_stack), chat_page);
    return TESSEL_CONTACT_CHAT_PAGE(chat_page);
}

ContactListItem* app_window_get_contact_list_item(AppWindow* window, Contact* contact)
{
    return (ContactListItem*)g_hash_table_lookup(window->contact_items, contact);
}

// ---- Account and contacts -----------------------------------------------------------------------

void app_window_load_account(AppWindow* window)
{
    // Order matters throughout this function: the account's row, then its records, the queue, the
    // rows that display both, and the loaded flag near the end.
    String bare_jid = get_own_bare_jid(window);
    window->account_db_id = db_get_account_db_id(window->db, bare_jid);
    // An id of 0 means that there is no row: the first log-in with an account creates it, and a
    // second 0 means that the insertion failed.
    if (window->account_db_id == 0) window->account_db_id = db_insert_account(window->db, bare_jid);
    if (window->account_db_id == 0) {
        // Nothing could be recorded without the account's row: end the session instead.
        console_log("Error: Can't open the account '%.*s' in the local database.\n", (int)bare_jid.size,
                    bare_jid.data);
        session_stop(window->session);
        login_page_set_status(window->login_page, _("Can't open the account in the local database"));
        login_page_set_busy(window->login_page, false);
        return;
    }
    char* own = alloc_cstr(bare_jid);
    procedure_creation_page_set_own_jid(window->procedure_creation_page, own);
    dealloc_cstr(own);
    // Fills the window's empty stacks. After a log-out they were replaced by fresh ones, so the
    // records of two accounts don't mix.
    db_load_account(window->db, window->account_db_id, &window->contacts, &window->procedures);
    g_signal_emit(window, app_window_signals[SIGNAL_ACCOUNT_LOADED], 0);
    // Loaded before the views, so that they show what still waits "(not sent)".
    window->outbox = alloc_outbox(window->db, window->account_db_id, app_window_handle_outbox_changed, window);
    window->view_context.outbox = window->outbox;
    // An element is known to the other party by its author and time, so the clock gets to see the
    // times already in use before the user can create a new step with it.
    observe_element_times(&window->clock, &window->procedures, bare_jid);
    // Contacts come before procedures. Adding a contact also tries to rename its procedures' rows,
    // which don't exist yet; the lookups there return null and are skipped, and the procedure rows
    // then take the contact's name when they are made.
    for (u32 i = 0; i < window->contacts.count; i++) app_window_add_contact(window, window->contacts.contacts[i]);
    for (u32 i = 0; i < window->procedures.count; i++)
        app_window_add_loaded_procedure(window, window->procedures.procedures[i]);
    observe_element_times(&window->clock, &window->procedures, bare_jid);
    db_load_invitations(window->db, window->account_db_id, &window->invitations);
    for (u32 i = 0; i < window->invitations.count; i++)
        app_window_show_invitation(window, window->invitations.invitations[i]);
    // Set once the rows exist. Calls that came earlier, such as a change reported by the queue
    // while it was loading, were ignored by the functions that test this flag.
    window->is_account_loaded = true;
    // Called by hand because the callback does nothing before the flag is set: this is what shows
    // the bar for actions left over from an earlier run.
    app_window_handle_outbox_changed(window);
    g_signal_emit(window, app_window_signals[SIGNAL_ACCOUNT_SHOWN], 0);
    gtk_stack_set_visible_child(window->stack, GTK_WIDGET(window->main_page));
    gtk_stack_set_visible_child(window->main_page_stack, GTK_WIDGET(window->procedure_creation_page));
}


static void destroy_record_widgets(GHashTable* widgets)
{
    // Destroys the widgets while walking the table, which is allowed as long as no handler run by
    // the destruction adds or removes an entry in it. The entries are cleared in one go
    // afterwards, when they point to destroyed widgets.
    GHashTableIter iter;
    gpointer key, value;
    g_hash_table_iter_init(&iter, widgets);
    while (g_hash_table_iter_next(&iter, &key, &value)) gtk_widget_destroy(GTK_WIDGET(value));
    g_hash_table_remove_all(widgets);
}

// Takes the window back to its state before the log-in: the session stops first, then the widgets
// go, then the records they showed, and last the per-account fields are reset. Returns false, with
// the account untouched, when none is loaded or when steps still can't be saved. A new per-account
// field of AppWindow has to be reset here too, or the next account inherits it.
bool app_window_log_out(AppWindow* window)
{
    if (!window->is_account_loaded) return false;
    u32 unsaved = get_pending_writes_count(window->pending);
    // One more attempt is made before refusing: retry_pending_writes returns how many are still
    // unsaved, so 0 lets the log-out go on.
    if (unsaved && retry_pending_writes(window->pending, window->db) > 0) {
        // They exist only in this window's memory: letting the account go would lose them.
        GtkWidget* dialog = gtk_message_dialog_new(
            GTK_WINDOW(window), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING, GTK_BUTTONS_CLOSE, "%s",
            _("Can't log out while changes wait to be saved."));
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                                 _("They are written again every few seconds; log out once the "
                                                   "bar above the pages is gone."));
        g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
        gtk_window_present(GTK_WINDOW(dialog));
        console_put("Warning: Log out refused: changes still wait to be saved.\n");
        return false;
    }
    XMPPAccount account = session_get_account(window->session);
    // A copy, since the name is needed after the session has been stopped: for the log line and to
    // fill the log-in page.
    char* bare_jid = alloc_cstr(account.bare_jid);
    session_stop(window->session);
    app_window_end_reconnection(window);
    // Cleared before the widgets and the queue go, so that a callback set off by their destruction
    // finds no account and returns early.
    window->is_account_loaded = false;
    window->account_db_id = 0;

    // The widgets first: they point into the records.
    gtk_stack_set_visible_child(window->main_page_stack, GTK_WIDGET(window->procedure_creation_page));
    destroy_record_widgets(window->procedure_views);
    destroy_record_widgets(window->procedure_rows);
    destroy_record_widgets(window->contact_pages);
    destroy_record_widgets(window->contact_items);
    destroy_record_widgets(window->invitation_bars);
    // Several kinds of bar share the notices box. The subscription bars are recognised by their
    // "from" data and destroyed; the read-only notice has none and stays, as it concerns the
    // folder and not the account. The children come as a separate list, so destroying a bar
    // doesn't disturb the loop.
    GList* notices = gtk_container_get_children(GTK_CONTAINER(window->notices_box));
    for (GList* item = notices; item; item = item->next)
        if (g_object_get_data(G_OBJECT(item->data), "from")) gtk_widget_destroy(GTK_WIDGET(item->data));
    g_list_free(notices);
    // These three are built once per window and reused, so they are hidden and not destroyed; each
    // may still be null if it was never needed.
    GtkInfoBar* account_bars[] = {window->disconnect_bar, window->outbox_bar, window->unsaved_bar};
    for (GtkInfoBar* bar : account_bars)
        if (bar) gtk_widget_hide(GTK_WIDGET(bar));

    dealloc_invitation_stack(&window->invitations);
    window->invitations = alloc_invitation_stack();
    dealloc_procedure_stack(&window->procedures);
    window->procedures = alloc_procedure_stack();
    // The stack is replaced inside the same field, so the pointer to window->contacts that
    // view_context holds stays good.
    dealloc_contact_stack(&window->contacts);
    window->contacts = alloc_contact_stack(8);
    dealloc_outbox(window->outbox);
    window->outbox = nullptr;
    // The context has its own copy of the queue's pointer, which would dangle if only the window's
    // field were cleared.
    window->view_context.outbox = nullptr;
    g_free(window->undelivered_to);
    window->undelivered_to = nullptr;
    for (u32 i = 0; i < window->subscription_requests_count; i++) dealloc_string(window->subscription_requests[i]);
    // Setting the count to 0 is enough: the array itself is kept and reused by the next account.
    window->subscription_requests_count = 0;
    // With the ids at 0 an answer to the old account's requests can't match, because the handlers
    // refuse an id of 0.
    window->get_vcard_id = window->get_own_vcard_id = window->set_own_vcard_id = 0;
    window->archive_query_id = 0;
    window->is_archive_caught_up = false;
    window->is_archive_restarted = false;
    window->is_archived_message_skipped = false;
    g_hash_table_remove_all(window->archive_ids_seen);
    g_clear_pointer(&window->archive_id_unsaved, g_free);
    procedure_creation_page_set_own_jid(window->procedure_creation_page, nullptr);
    // A profile shown last is the account's or one it asked for.
    vcard_page_clear_vcard(window->vcard_page);
    vcard_page_set_status(window->vcard_page, "");
    window->unread_count = 0;
    emit_account_changed(window);

    console_log("Info: Logged out of '%s'.\n", bare_jid);
    app_window_goto_login_page(window, bare_jid);
    // After the switch of pages, which empties the password entry; the other way round the
    // remembered password would be wiped again.
    login_page_fill_remembered_password(window->login_page, to_string(bare_jid));
    dealloc_cstr(bare_jid);
    return true;
}

static void app_window_contact_chat_close_handle(ContactChatPage* page, gpointer user_data)
{
    app_window_goto_prev_main_page(TESSEL_APP_WINDOW(user_data));
}

// Its chat page waits until it is opened (app_window_get_contact_chat_page): a log-in with a long
// history builds a row per contact, not every conversation.
void app_window_add_contact(AppWindow* window, Contact* contact)
{
    GtkWidget* list_item = contact_list_item_new(contact);
    // The table entry and the list box's row must both exist before app_window_update_contact_row
    // runs: it finds the item through the table and the row as the item's parent.
    g_hash_table_insert(window->contact_items, contact, list_item);
    gtk_widget_show(list_item);
    gtk_container_add(GTK_CONTAINER(window->contacts_list_box), list_item);
    app_window_update_contact_row(window, contact);
}

void app_window_create_new_contact(AppWindow* window, String bare_jid, String status)
{
    // The id 0 marks a record without a row yet. The contact starts with subscription "none" and
    // no name, and counts as in the roster so that its row is visible.
    Contact* contact = alloc_contact(0, window->account_db_id, bare_jid, status, STRING_LITERAL("none"), String{}, true);
    store_record(window->pending, window->db, PENDING_CONTACT, contact, nullptr);
    // Refused only without memory; the store keeps the row for the next log-in.
    if (!contact_stack_push(&window->contacts, contact)) {
        dealloc_contact(contact);
        return;
    }
    app_window_add_contact(window, contact);
}

void app_window_set_contact_status(AppWindow* window, Contact* contact, String status)
{
    // The new text is copied before the old one is freed, so a caller may pass a view of the
    // contact's present status.
    String old = contact->status;
    contact->status = alloc_string(status);
    dealloc_string(old);
    ContactListItem* item = app_window_get_contact_list_item(window, contact);
    if (item) contact_list_item_set_status(item, contact->status);
}

void app_window_add_contact_message(AppWindow* window, Contact* contact, String text)
{
    // Stamped with the local time of receipt and with the contact as its author; db_id 0 is
    // replaced once the message has been stored.
    ContactMessage* message = alloc_contact_message(0, contact->db_id, get_posix_time(), contact->bare_jid, text);
    store_record(window->pending, window->db, PENDING_CONTACT_MESSAGE, message, contact);
    if (!contact_add_message(contact, message)) {
        // The pending list may hold a pointer to the message if its write failed, so it has to let
        // go before the message is freed.
        forget_pending_record(window->pending, message);
        dealloc_contact_message(message);
        return;
    }
    // An unopened page shows it from the record when it is built.
    ContactChatPage* page = app_window_find_contact_chat_page(window, contact);
    if (page) contact_chat_page_add_message(page, message);
    // Emitted after the message is in the record and on an open page, so a listener that counts
    // unread messages finds both up to date.
    g_signal_emit(window, app_window_signals[SIGNAL_CONTACT_MESSAGE_RECEIVED], 0, contact, message);
}

static bool is_own_bare_jid(AppWindow* window, String jid)
{
    return get_bare_jid_from_full_jid(jid) == get_own_bare_jid(window);
}

// Logs a line naming a JID (a macro so that the format is checked).
#define log_with_jid(format, jid) console_log(format, (int)(jid).size, (jid).data)

static void app_window_receive_message(AppWindow* window, XMPPMessageSignal* signal)
{
    log_with_jid("Received <message from='%.*s'>\n", signal->from);
    // A chat message from the user's own account is logged and goes no further. One from an
    // address without a contact is dropped with a warning, since there is no conversation to put
    // it in.
    if (!is_own_bare_jid(window, signal->from)) {
        Contact* contact = contact_stack_get_by_bare_jid(window->contacts, get_bare_jid_from_full_jid(signal->from));
        if (contact) app_window_add_contact_message(window, contact, signal->text);
        else
            log_with_jid("Warning: Received a message from '%.*s', but that contact isn't in the contact list.\n",
                         signal->from);
    }
}

static void app_window_receive_presence_confirm(AppWindow* window, XMPPPresenceSignal* signal)
{
    log_with_jid("Received <presence from='%.*s'>\n", signal->from);
}

// A presence changes a known contact's word only: one from a stranger (a directed presence, say)
// makes no contact.
static void app_window_apply_presence(AppWindow* window, String from, String status)
{
    // Contacts are kept by bare JID, so the resource is cut off first. The roster flag is tested
    // as well because a contact that left the roster still has its record.
    String bare_jid = get_bare_jid_from_full_jid(from);
    Contact* contact = contact_stack_get_by_bare_jid(window->contacts, bare_jid);
    if (contact && contact->is_in_roster) app_window_set_contact_status(window, contact, status);
    else log_with_jid("Info: A presence from '%.*s', who isn't in the roster, was ignored.\n", bare_jid);
}

static void app_window_receive_presence_available(AppWindow* window, XMPPPresenceSignal* signal)
{
    log_with_jid("Received <presence from='%.*s'>\n", signal->from);
    // account_db_id is 0 until an account is loaded, and then there is neither a contact list nor
    // a queue to consult.
    if (!is_own_bare_jid(window, signal->from) && window->account_db_id) {
        app_window_apply_presence(window, signal->from, STRING_LITERAL("available"));
        // What came back undelivered for them goes now that they are there.
        if (has_queued_item_to(window->outbox, get_bare_jid_from_full_jid(signal->from)) &&
            session_can_send(window->session))
            app_window_flush_outbox(window);
    }
}

// A message of ours that came back: the server could not deliver it (the recipient's session ended
// as it was routed there, their server is unreachable, or refuses it). Its content is ours, never
// read as theirs. A chat message or step sent this session is queued again: at once after its first
// return, then when the recipient comes online or at the next log-in.
static void app_window_receive_message_error(AppWindow* window, XMPPMessageErrorSignal* error)
{
    String to = get_bare_jid_from_full_jid(error->from);
    String condition = error->condition.size ? error->condition : STRING_LITERAL("no condition given");
    // The queue finds the item by the stanza id noted when it was sent. The result counts its
    // returns: 0 for a message it doesn't know, 1 for a first return, more for later ones. The log
    // line and the steps below depend on which it is.
    u32 bounces = requeue_bounced_outbox_item(window->outbox, error->id, to);
    console_log("Warning: A message to '%.*s' came back undelivered (%.*s)%s.\n", (int)to.size, to.data,
                (int)condition.size, condition.data,
                bounces == 0 ? "" : bounces == 1 ? "; it is sent again" : "; it is sent again once they are online");
    if (bounces == 0) return;
    g_free(window->undelivered_to);
    window->undelivered_to = g_strndup(to.data, to.size);
    // Just the first return is sent again at once. Doing so each time would loop for as long as
    // the recipient can't be reached: sent, returned, sent again.
    if (bounces == 1 && session_can_send(window->session)) app_window_flush_outbox(window);
    // The bar's wording depends on undelivered_to, which has just changed, so it is refreshed here
    // by hand.
    app_window_handle_outbox_changed(window);
}

static void app_window_receive_presence_unavailable(AppWindow* window, XMPPPresenceSignal* signal)
{
    log_with_jid("Received <presence type='unavailable' from='%.*s'>\n", signal->from);
    // Another of the user's own clients going offline says nothing about a contact, so the own JID
    // is left out, as it is for an available presence.
    if (!is_own_bare_jid(window, signal->from) && window->account_db_id) {
        String contact_bare_jid = get_bare_jid_from_full_jid(signal->from);
        console_dump(contact_bare_jid);
        app_window_apply_presence(window, signal->from, STRING_LITERAL("unavailable"));
    }
}

// ---- Subscription requests ----------------------------------------------------------------------

void app_window_remember_subscription_request(AppWindow* window, String bare_jid)
{
    // Remembered by bare JID and once per account, so that an answer from whichever device
    // matches. The list lives in memory and is emptied at log-out; app_window_send_queued adds an
    // entry again for a request that waited in the queue across a restart.
    bare_jid = get_bare_jid_from_full_jid(bare_jid);
    if (app_window_has_requested_subscription(window, bare_jid)) return;
    if (!array_reserve(&window->subscription_requests, &window->subscription_requests_max,
                       window->subscription_requests_count + 1, sizeof(String))) {
        console_put("Error: Out of memory: the subscription request is not remembered.\n");
        return;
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
    // Combines the contact list with the requests made in this session; the result decides whether
    // a request is approved unasked or shown as a question.
    return is_subscription_auto_approved(&window->contacts, bare_jid,
                                         app_window_has_requested_subscription(window, bare_jid));
}

void app_window_request_subscription(AppWindow* window, String bare_jid)
{
    // The account's own request, when it comes, is then approved without asking the user.
    app_window_remember_subscription_request(window, bare_jid);
    // A request has no stored record, so it is queued with record id 0; its kind and address are
    // enough to build the stanza again in app_window_send_queued.
    OutgoingStanza stanza = {};
    stanza.kind = STANZA_SUBSCRIBE;
    stanza.to = bare_jid;
    // Offline it waits in the queue and goes at the next log-in.
    send_or_queue(&window->view_context, stanza, OUTBOX_SUBSCRIBE, 0);
}

// Approves a request and asks for the requester's presence in return.
static void app_window_approve_subscription(AppWindow* window, String from)
{
    // Nothing is queued here, so the caller must have checked that the window is online, as both
    // callers do. Remembering the account afterwards means that a further request from it is
    // approved without a question.
    send_to(window, STANZA_SUBSCRIBED, from);
    send_to(window, STANZA_SUBSCRIBE, from);
    app_window_remember_subscription_request(window, from);
}

// Positive values, because GTK's own responses such as "close" are negative: a bar dismissed in
// another way can't be taken for an answer.
enum { SUBSCRIPTION_ALLOW = 1, SUBSCRIPTION_DENY = 2 };

static void app_window_subscription_bar_response_handle(GtkInfoBar* bar, gint response, gpointer user_data)
{
    AppWindow* window = TESSEL_APP_WINDOW(user_data);
    const char* from_text = (const char*)g_object_get_data(G_OBJECT(bar), "from");
    // A view into the string attached to the bar, which is freed with it. The bar is therefore
    // destroyed at the very end, after the last use of the address.
    String from = to_string(from_text);
    if (response != SUBSCRIPTION_ALLOW && response != SUBSCRIPTION_DENY) return;
    // The bar stays when the answer can't be sent, so the user can give it again once online.
    if (!is_online(window)) {
        log_with_jid("Warning: Offline: the answer to the subscription request from '%.*s' was not sent.\n", from);
        return;
    }
    if (response == SUBSCRIPTION_ALLOW) {
        app_window_approve_subscription(window, from);
        log_with_jid("Info: Allowed the subscription request from '%.*s'.\n", from);
    } else {
        send_to(window, STANZA_UNSUBSCRIBED, from);
        log_with_jid("Info: Denied the subscription request from '%.*s'.\n", from);
    }
    gtk_widget_destroy(GTK_WIDGET(bar));
}

static GtkInfoBar* find_subscription_bar(AppWindow* window, String from)
{
    // The bars themselves are the record of open questions: each carries its requester as "from"
    // data, and other notices without that data are passed over. The list's nodes are freed, the
    // widgets in it belong to the box.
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
    // A request repeated before it is answered adds no second bar.
    if (find_subscription_bar(window, from)) return;
    GtkWidget* bar =
        gtk_info_bar_new_with_buttons(_("_Allow"), SUBSCRIPTION_ALLOW, _("_Deny"), SUBSCRIPTION_DENY, nullptr);
    gtk_info_bar_set_message_type(GTK_INFO_BAR(bar), GTK_MESSAGE_QUESTION);
    // Copied, because the received record doesn't outlive the event while the bar waits for the
    // user; g_free runs when the bar is destroyed.
    g_object_set_data_full(G_OBJECT(bar), "from", g_strndup(from.data, from.size), g_free);
    char* text = g_strdup_printf(_("%.*s asks to see your presence."), (int)from.size, from.data);
    GtkWidget* label = gtk_label_new(text);
    g_free(text);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(bar))), label);
    g_signal_connect(bar, "response", G_CALLBACK(app_window_subscription_bar_response_handle), window);
    gtk_box_pack_start(window->notices_box, bar, FALSE, FALSE, 0);
    gtk_widget_show_all(bar);
}

static void app_window_receive_presence_subscribe(AppWindow* window, XMPPPresenceSignal* signal)
{
    String from = signal->from;
    log_with_jid("Received <presence type='subscribe' from='%.*s'>\n", from);
    // Only accounts the user already deals with see the user's presence unasked.
    if (app_window_is_known_account(window, get_bare_jid_from_full_jid(from))) {
        // Approval is not queued: if the connection is already gone, just a warning is logged.
        if (is_online(window)) app_window_approve_subscription(window, from);
        else log_with_jid("Warning: Offline: the approval of the subscription of '%.*s' was not sent.\n", from);
    } else {
        app_window_show_subscription_request(window, from);
        log_with_jid("Info: Subscription request from '%.*s' awaits an answer.\n", from);
    }
}

static void app_window_receive_presence_subscribed(AppWindow* window, XMPPPresenceSignal* signal)
{
    log_with_jid("Received <presence type='subscribed' from='%.*s'>\n", signal->from);
}

// ---- The roster ---------------------------------------------------------------------------------

// The contact list shows the roster: a contact the roster dropped keeps its row in the store (and
// its chat) but leaves the list.
void app_window_update_contact_row(AppWindow* window, Contact* contact)
{
    ContactListItem* item = app_window_get_contact_list_item(window, contact);
    // The list box's row is the item's parent, and that is what gets hidden: hiding the item alone
    // would leave an empty row in the list.
    GtkWidget* row = item ? gtk_widget_get_parent(GTK_WIDGET(item)) : nullptr;
    if (row) gtk_widget_set_visible(row, contact->is_in_roster);
    String name = get_contact_display_name(&window->contacts, contact->bare_jid);
    if (item) contact_list_item_set_name(item, name);
    ContactChatPage* chat_page = app_window_find_contact_chat_page(window, contact);
    if (chat_page) contact_chat_page_update_title(chat_page);
    // The procedures with the contact name the other party the same way.
    for (u32 i = 0; i < window->procedures.count; i++) {
        Procedure* procedure = window->procedures.procedures[i];
        if (!is_procedure_party(procedure, contact->bare_jid)) continue;
        // A null row or view is normal here: while the account loads there are no rows yet, and an
        // unopened procedure has no page. Such a page takes the name when it is built.
        GtkListBoxRow* row = app_window_get_procedure_row(window, procedure);
        ProcedureListItem* shown = row ? TESSEL_PROCEDURE_LIST_ITEM(gtk_bin_get_child(GTK_BIN(row))) : nullptr;
        if (shown) set_label_string(shown->contact_label, name);
        ProcedureView* view = app_window_get_procedure_view(window, procedure);
        if (view) procedure_view_update_party(view);
    }
}

static void app_window_apply_roster_item(AppWindow* window, XMPPRosterItem item)
{
    String bare_jid = get_bare_jid_from_full_jid(item.jid);
    // An entry that isn't a bare JID can't name a contact, and the user's own account isn't listed
    // among the contacts.
    if (!is_bare_jid(bare_jid) || bare_jid == get_own_bare_jid(window)) return;
    bool is_removed = item.subscription == "remove";
    // A removal is turned into subscription "none" together with is_in_roster false. Any value
    // other than the four known ones is treated as "none" too, so the record holds one of "none",
    // "to", "from" and "both".
    String subscription = is_removed ? STRING_LITERAL("none") : item.subscription;
    if (subscription != "none" && subscription != "to" && subscription != "from" && subscription != "both")
        subscription = STRING_LITERAL("none");
    Contact* contact = contact_stack_get_by_bare_jid(window->contacts, bare_jid);
    if (!contact) {
        // The removal of somebody unknown leaves nothing to do; going on would create a contact
        // just to hide it.
        if (is_removed) return;
        // Starts as unavailable; a presence from the contact changes that later.
        contact = alloc_contact(0, window->account_db_id, bare_jid, STRING_LITERAL("unavailable"), subscription,
                                item.name, true);
        store_record(window->pending, window->db, PENDING_CONTACT, contact, nullptr);
        if (!contact_stack_push(&window->contacts, contact)) {
            forget_pending_record(window->pending, contact);
            dealloc_contact(contact);
            return;
        }
        app_window_add_contact(window, contact);
        return;
    }
    // The contact keeps its record and its chat when it is removed; it loses its roster name, and
    // the flag takes it out of the list.
    set_contact_roster(contact, subscription, is_removed ? String{} : item.name, !is_removed);
    // db_id is 0 while the contact's own first write still waits, and then there is no row to
    // update.
    if (contact->db_id && !db_update_contact_roster(window->db, contact))
        log_with_jid("Warning: The roster entry of '%.*s' couldn't be stored.\n", bare_jid);
    app_window_update_contact_row(window, contact);
}

static void app_window_receive_roster(AppWindow* window, XMPPRoster* roster)
{
    if (!window->account_db_id) return;
    // A push names just what has changed, so absence from it means nothing. The full roster is
    // complete: with Ann and Bob stored and only Ann listed, Bob is run through the same path as a
    // removal sent by the server.
    if (!roster->is_push) {
        // The whole roster: a stored contact it no longer names has left it.
        for (u32 i = 0; i < window->contacts.count; i++) {
            Contact* contact = window->contacts.contacts[i];
            bool is_listed = false;
            for (u32 j = 0; j < roster->count && !is_listed; j++)
                is_listed = get_bare_jid_from_full_jid(roster->items[j].jid) == contact->bare_jid;
            // A contact with a roster change still queued is left alone: the server doesn't know
            // of that change yet, so its list would undo what the user did while offline.
            if (is_listed || !contact->is_in_roster || has_queued_roster_change(window->outbox, contact->bare_jid)) continue;
            XMPPRosterItem removed = {};
            removed.jid = contact->bare_jid;
            removed.subscription = STRING_LITERAL("remove");
            app_window_apply_roster_item(window, removed);
        }
    }
    for (u32 i = 0; i < roster->count; i++) app_window_apply_roster_item(window, roster->items[i]);
    // A push is a request and wants a result carrying the same id; it is answered after the items
    // have been applied.
    if (roster->is_push) {
        OutgoingStanza answer = {};
        answer.kind = STANZA_IQ_RESULT;
        answer.request_id = roster->id;
        session_send(window->session, answer);
    }
}

// ---- Replies: errors, vCards and requests from others -------------------------------------------

// Whether a profile's eight fields are all empty: nothing was published.
static bool is_vcard_empty(VCard vcard)
{
    const char* fields[8] = {vcard.fullname, vcard.role,         vcard.email,       vcard.telephone,
                             vcard.url,      vcard.organization, vcard.work_street, vcard.key};
    for (const char* field : fields)
        if (field && field[0]) return false;
    return true;
}

// The page's line for a load or a save of the own profile that failed for good, in the given form.
static char* alloc_vcard_failure(bool is_load, VCardForm form, String condition)
{
    // The checks go from the particular to the general. Asking for the fallback of the PEP form
    // tells whether the condition means an unsupported form; combined with vcard-temp being the
    // form that failed, this says that no form is left. Anything else is reported by its condition
    // name. The caller frees the text with g_free.
    if (is_load && condition == "item-not-found") return g_strdup(_("You haven't published a profile yet."));
    if (form == VCARD_FORM_TEMP && get_vcard_fallback(VCARD_FORM_PEP, condition) != VCARD_FORM_NONE)
        return g_strdup(_("The server keeps no profiles: it offers neither PEP, nor vCard 4, nor vcard-temp."));
    char* reason = alloc_cstr(condition.size ? condition : STRING_LITERAL("undefined-condition"));
    char* failure = g_strdup_printf(is_load ? _("Your profile couldn't be loaded (%s).") : _("Your profile wasn't saved (%s)."),
                                    reason);
    dealloc_cstr(reason);
    return failure;
}

static void app_window_show_own_vcard_page(AppWindow* window)
{
    // The same page also shows other people's profiles, read-only and under their address, so
    // title and editability are set anew each time the own profile is shown.
    vcard_page_set_title(window->vcard_page, to_string(_("Your Public Profile")));
    vcard_page_set_editable(window->vcard_page, true);
    gtk_stack_set_visible_child(window->main_page_stack, GTK_WIDGET(window->vcard_page));
}

static void log_vcard_fallback(String condition, VCardForm from, VCardForm to)
{
    console_log("Info: The server answered %.*s to the profile in the %s form; trying the %s form.\n",
                (int)condition.size, condition.data, get_vcard_form_name(from), get_vcard_form_name(to));
}

// ---- Catch-up from the archive (XEP-0313) -------------------------------------------------------

// How far back the first catch-up of an account reaches, when no place to begin from is stored: a
// new store asks for the last week, not the account's whole history.
static const s64 ARCHIVE_FIRST_CATCH_UP_SECONDS = 7 * 24 * 60 * 60;

// Asks for the page after the given archive id (empty: the first page of the last week).
static void app_window_query_archive(AppWindow* window, String after)
{
    // The start time is filled in for each query, 604,800 seconds before now, next to the archive
    // id, which is empty when there is no place to go on from.
    OutgoingStanza stanza = {};
    stanza.kind = STANZA_ARCHIVE_QUERY;
    stanza.text = after;
    stanza.time.utc_seconds = get_posix_time() - ARCHIVE_FIRST_CATCH_UP_SECONDS;
    // Remembered so that the page's end or an error can be recognised. A failed send stores 0,
    // which both of those handlers treat as no query under way.
    window->archive_query_id = session_send(window->session, stanza);
    if (window->archive_query_id == 0) console_put("Warning: The archive query could not be sent.\n");
}

static void app_window_begin_archive_catch_up(AppWindow* window)
{
    // Until the last page is in, live messages must not move the stored place. Otherwise a
    // connection lost halfway would leave it beyond pages that were never fetched, and the next
    // log-in would skip them.
    window->is_archive_caught_up = false;
    window->is_archive_restarted = false;
    // Where the previous catch-up ended. The string is allocated by the store, so it is freed
    // after the query has been sent.
    char* last = db_load_last_archive_id(window->db, window->account_db_id);
    app_window_query_archive(window, to_string(last));
    dealloc_cstr(last);
}

// Stores where the catch-up got to, once every step before it is stored: while some wait for the
// store, the place is kept in memory and stored when the last of them is.
static void app_window_save_archive_id(AppWindow* window, String archive_id)
{
    // The newest place replaces one still waiting. The waiting string is freed first, so
    // archive_id must not be a view into it; app_window_save_unsaved_archive_id detaches the
    // string before calling here for that reason.
    g_free(window->archive_id_unsaved);
    window->archive_id_unsaved = nullptr;
    // A pending step exists in memory only. If the place after it were stored and the program then
    // ended, the step would be neither in the store nor fetched again.
    if (get_pending_writes_count(window->pending) > 0) {
        window->archive_id_unsaved = g_strndup(archive_id.data, archive_id.size);
        return;
    }
    if (!db_save_last_archive_id(window->db, window->account_db_id, archive_id))
        console_log("Warning: Can't store where the archive catch-up left off (%s); the next log-in fetches "
                    "these messages again.\n", db_get_last_error(window->db));
}

// Every step is stored now: so is where the catch-up got to.
static void app_window_save_unsaved_archive_id(AppWindow* window)
{
    if (!window->archive_id_unsaved || !window->account_db_id) return;
    // Taken out of the window before the call, which frees whatever archive_id_unsaved holds and
    // may set it again if a write is pending after all.
    char* archive_id = window->archive_id_unsaved;
    window->archive_id_unsaved = nullptr;
    app_window_save_archive_id(window, to_string(archive_id));
    g_free(archive_id);
}

// A page's end: its messages came before it on the stream and were handled, so the place after
// them is stored before the next page is asked for.
static void app_window_receive_archive_fin(AppWindow* window, XMPPArchiveFin* fin)
{
    // Pages are asked for one at a time, so an end with another id belongs to a query that was
    // given up or replaced.
    if (fin->id == 0 || fin->id != window->archive_query_id) {
        console_log("Warning: Got an archive page's end for a query %lu which isn't under way.\n", fin->id);
        return;
    }
    window->archive_query_id = 0;
    if (fin->last.size) app_window_save_archive_id(window, fin->last);
    // The pages form a chain. An incomplete page ending at A stores A and asks for what follows
    // it; a complete one ending at B stores B and finishes. An incomplete page without a last id
    // ends the chain as well, since asking with an empty id would begin at the first page again.
    if (!fin->is_complete && fin->last.size) {
        app_window_query_archive(window, fin->last);
        return;
    }
    // From here on live messages move the stored place themselves, in
    // app_window_receive_archive_id.
    window->is_archive_caught_up = true;
    console_put("Info: Caught up from the archive.\n");
}

// Before a message: one handled under the same archive id this session is dropped (a message kept
// offline by the server comes again from the archive; chat lines have no id of their own). After a
// live message: once caught up, the next catch-up begins after it, so that it isn't fetched again.
static void app_window_receive_archive_id(AppWindow* window, XMPPArchiveId* archive_id)
{
    // This event comes twice around a message: before its content with is_end false, and after it
    // with is_end true. The flag set in the first call makes app_window_handle_xmpp_event drop
    // what lies between the two.
    if (!archive_id->is_end) {
        char* key = g_strndup(archive_id->id.data, archive_id->id.size);
        window->is_archived_message_skipped = g_hash_table_contains(window->archive_ids_seen, key);
        if (window->is_archived_message_skipped) {
            console_log("Info: The message with archive id '%s' came again; it was ignored.\n", key);
            g_free(key);
        } else {
            // The table takes over the key, so it is freed in the other branch alone.
            g_hash_table_add(window->archive_ids_seen, key);
        }
        return;
    }
    // Cleared for each end mark, before the early return below, so that the next message isn't
    // dropped along with a repeated one.
    window->is_archived_message_skipped = false;
    // An archived message is covered by the place stored at its page's end. A live one that comes
    // before the catch-up is done must not be stored as the place, for older pages are still to be
    // fetched.
    if (archive_id->is_archived || !window->is_archive_caught_up || !window->account_db_id) return;
    app_window_save_archive_id(window, archive_id->id);
}

// True when the error answers the archive query: a server without an archive ends the catch-up; a
// stored place the archive no longer has (expired, or another server) begins it again, once.
static bool app_window_receive_archive_error(AppWindow* window, XMPPIQErrorSignal* error)
{
    // An id of 0 must not match while no query is under way, as archive_query_id is 0 then too.
    if (error->id == 0 || error->id != window->archive_query_id) return false;
    window->archive_query_id = 0;
    String condition = error->condition;
    // The flag allows one restart per catch-up: if the query without a place is refused in the
    // same way, the error is logged and the catch-up ends instead of repeating forever.
    if (condition == "item-not-found" && !window->is_archive_restarted) {
        console_put("Info: The archive no longer holds where the last catch-up left off; catching up on the "
                    "last week.\n");
        window->is_archive_restarted = true;
        app_window_query_archive(window, String{});
        return true;
    }
    if (condition == "service-unavailable" || condition == "feature-not-implemented")
        console_put("Info: The server keeps no archive; nothing to catch up on.\n");
    else
        console_log("Warning: The archive query failed (%.*s).\n", (int)condition.size, condition.data);
    // The error is used up whatever the condition. After a failure is_archive_caught_up stays
    // false, so live messages leave the stored place alone and the next log-in asks from there
    // again.
    return true;
}

static void app_window_receive_iq_error(AppWindow* window, XMPPIQErrorSignal* message)
{
    console_dump(message->id);
    console_dump(window->get_vcard_id);
    console_dump(window->get_own_vcard_id);
    // An error is offered in turn to the archive query, to the parts connected to "iq-error", and
    // to the three profile requests below; the first to recognise the id takes it.
    if (app_window_receive_archive_error(window, message)) return;
    gboolean handled = FALSE;
    g_signal_emit(window, app_window_signals[SIGNAL_IQ_ERROR], 0, message, &handled);
    if (handled) return;
    // A form the server lacks: the same request in the next form.
    u64 id = message->id;
    String condition = message->condition;
    // Ids start at 1: an error with id 0 answers no request, even while none is outstanding.
    if (id != 0 && id == window->get_vcard_id) {
        // The forms are tried one after the other: get_vcard_fallback names the next one when the
        // condition suggests that this form is missing, and VCARD_FORM_NONE when another form
        // wouldn't help or none is left. Each attempt has a new id, so a late answer to an earlier
        // one no longer matches.
        VCardForm next = get_vcard_fallback(window->get_vcard_form, condition);
        if (next != VCARD_FORM_NONE && window->get_vcard_jid) {
            log_vcard_fallback(condition, window->get_vcard_form, next);
            window->get_vcard_form = next;
            window->get_vcard_id = send_to(window, get_vcard_get_kind(next), to_string(window->get_vcard_jid));
            return;
        }
        // Closed before the page is filled: the request has failed for good, and a further answer
        // under this id would be unexpected.
        window->get_vcard_id = 0;
        // The page says why there is nothing to show, instead of a button that silently greys out.
        char* status = nullptr;
        if (condition == "item-not-found") {
            status = g_strdup(_("No profile was published."));
        } else {
            char* reason = alloc_cstr(condition.size ? condition : STRING_LITERAL("undefined-condition"));
            status = g_strdup_printf(_("The profile couldn't be loaded (%s)."), reason);
            dealloc_cstr(reason);
        }
        vcard_page_set_title(window->vcard_page, to_string(window->get_vcard_jid ? window->get_vcard_jid : ""));
        // The page may still show the profile looked at before, so it is emptied; otherwise that
        // profile would stand under the new address.
        vcard_page_clear_vcard(window->vcard_page);
        vcard_page_set_editable(window->vcard_page, false);
        vcard_page_set_status(window->vcard_page, status);
        g_free(status);
        gtk_stack_set_visible_child(window->main_page_stack, GTK_WIDGET(window->vcard_page));
    } else if (id != 0 && id == window->get_own_vcard_id) {
        VCardForm next = get_vcard_fallback(window->get_own_vcard_form, condition);
        if (next != VCARD_FORM_NONE) {
            log_vcard_fallback(condition, window->get_own_vcard_form, next);
            window->get_own_vcard_form = next;
            window->get_own_vcard_id = send_to(window, get_vcard_get_kind(next), get_own_bare_jid(window));
            // When the next form couldn't even be sent, the id is 0 and control falls through to
            // the failure text, so that the page doesn't wait for an answer that can't come.
            if (window->get_own_vcard_id) return;
        }
        window->get_own_vcard_id = 0;
        char* status = alloc_vcard_failure(true, window->get_own_vcard_form, condition);
        vcard_page_clear_vcard(window->vcard_page);
        vcard_page_set_status(window->vcard_page, status);
        g_free(status);
        app_window_show_own_vcard_page(window);
    } else if (id != 0 && id == window->set_own_vcard_id) {
        VCardForm next = get_vcard_fallback(window->set_own_vcard_form, condition);
        if (next != VCARD_FORM_NONE) {
            log_vcard_fallback(condition, window->set_own_vcard_form, next);
            // Sends the page's present content and records the new form itself. As with loading,
            // an id of 0 falls through to the failure text.
            window->set_own_vcard_id = send_own_vcard(window, next);
            if (window->set_own_vcard_id) return;
        }
        window->set_own_vcard_id = 0;
        char* status = alloc_vcard_failure(false, window->set_own_vcard_form, condition);
        vcard_page_set_status(window->vcard_page, status);
        g_free(status);
        // Save was made insensitive when the request went out; without this the user couldn't try
        // again.
        vcard_page_set_save_sensitive(window->vcard_page, true);
    } else {
        console_log("Warning: Got an IQ an ID %lu which doesn't correspond to any requested.\n", message->id);
    }
}

// The answer to a set of ours: a profile saved.
static void app_window_receive_iq_result(AppWindow* window, XMPPIQResultSignal* result)
{
    gboolean handled = FALSE;
    // Parts with requests of their own look at the result first; what remains is compared with the
    // one set request the window makes itself.
    g_signal_emit(window, app_window_signals[SIGNAL_IQ_RESULT], 0, result, &handled);
    if (handled) return;
    // A result that nobody claims is passed over silently, unlike an error, which is logged.
    if (result->id == 0 || result->id != window->set_own_vcard_id) return;
    window->set_own_vcard_id = 0;
    vcard_page_set_status(window->vcard_page, _("Your profile was saved."));
}

static void app_window_receive_vcard(AppWindow* window, VCardMessage* message)
{
    console_dump(message->id);
    console_dump(window->get_vcard_id);
    console_dump(window->get_own_vcard_id);
    // The id decides whose profile this is, and so whether the page may be edited. The id is
    // cleared once it has been used, so a repeated answer falls through to the warning.
    if (message->id != 0 && message->id == window->get_vcard_id) {
        window->get_vcard_id = 0;
        vcard_page_set_title(window->vcard_page, message->from);
        vcard_page_set_vcard(window->vcard_page, message->vcard);
        vcard_page_set_editable(window->vcard_page, false);
        vcard_page_set_status(window->vcard_page, is_vcard_empty(message->vcard) ? _("No profile was published.") : "");
        gtk_stack_set_visible_child(window->main_page_stack, GTK_WIDGET(window->vcard_page));
    } else if (message->id != 0 && message->id == window->get_own_vcard_id) {
        // The user's own profile comes either without a sender or from the own account. Another
        // sender is logged and leaves the request open, so the real answer can still be accepted.
        if (message->from.size && get_bare_jid_from_full_jid(message->from) != get_own_bare_jid(window)) {
            console_put("Warning: Expected a VCard from own account, but got a VCard from someone else.\n");
        } else {
            window->get_own_vcard_id = 0;
            vcard_page_set_vcard(window->vcard_page, message->vcard);
            vcard_page_set_status(window->vcard_page,
                                  is_vcard_empty(message->vcard) ? _("You haven't published a profile yet.") : "");
            app_window_show_own_vcard_page(window);
        }
    } else {
        console_log("Warning: Got a VCard with an ID %lu which doesn't correspond to any requested.\n", message->id);
    }
}

// Ping, disco#info (with the caps node), version and time are answered; anything else gets
// service-unavailable.
static void app_window_receive_iq_request(AppWindow* window, XMPPIQRequestSignal* request)
{
    console_log("Received <iq type='%.*s' from='%.*s'>\n", (int)request->type.size, request->type.data,
                (int)request->from.size, request->from.data);
    session_send(window->session, get_iq_request_answer(request, get_xmpp_time_now()));
}

// ---- Disconnection and reconnection -------------------------------------------------------------

static void app_window_disconnect_bar_response_handle(GtkInfoBar* bar, gint response, gpointer user_data)
{
    if (response == GTK_RESPONSE_OK) app_window_reconnect(TESSEL_APP_WINDOW(user_data));
}

static void app_window_show_disconnect_bar(AppWindow* window, const char* text)
{
    // Built on first need and reused for the life of the window, its text changing with the state.
    // It is moved to the top of the notices, above questions that may already be waiting there.
    if (!window->disconnect_bar) {
        GtkWidget* bar = gtk_info_bar_new();
        gtk_info_bar_set_message_type(GTK_INFO_BAR(bar), GTK_MESSAGE_WARNING);
        window->reconnect_button = gtk_info_bar_add_button(GTK_INFO_BAR(bar), _("_Reconnect"), GTK_RESPONSE_OK);
        window->disconnect_label = GTK_LABEL(gtk_label_new(""));
        gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(bar))),
                          GTK_WIDGET(window->disconnect_label));
        g_signal_connect(bar, "response", G_CALLBACK(app_window_disconnect_bar_response_handle), window);
        gtk_box_pack_start(window->notices_box, bar, FALSE, FALSE, 0);
        gtk_box_reorder_child(window->notices_box, bar, 0);
        window->disconnect_bar = GTK_INFO_BAR(bar);
    }
    gtk_label_set_text(window->disconnect_label, text);
    // The button was disabled if an attempt was under way; a new text means a new state, so it is
    // enabled again. A caller that wants it disabled has to do so after this call.
    gtk_widget_set_sensitive(window->reconnect_button, TRUE);
    gtk_widget_show_all(GTK_WIDGET(window->disconnect_bar));
}

// While offline nobody's presence is known: the list says so, and the presences the server sends
// after the reconnection replace it. The contacts keep their last status word.
static void app_window_show_presences_unknown(AppWindow* window)
{
    for (u32 i = 0; i < window->contacts.count; i++) {
        ContactListItem* item = app_window_get_contact_list_item(window, window->contacts.contacts[i]);
        if (item) contact_list_item_set_status(item, STRING_LITERAL("unknown"));
    }
}

static void app_window_end_reconnection(AppWindow* window)
{
    if (window->reconnect_source) g_source_remove(window->reconnect_source);
    window->reconnect_source = 0;
    // Back to 0, so that the next drop begins with the shortest delay and not where the last
    // series stopped.
    window->reconnect_attempt = 0;
}

// The bar for an end that retrying would not mend: the reason, and the manual Reconnect only.
static void app_window_show_final_disconnection(AppWindow* window, const char* text)
{
    app_window_end_reconnection(window);
    app_window_show_disconnect_bar(window, text);
    // The label has to be set back, since a countdown shown earlier changed it to "Reconnect now".
    gtk_button_set_label(GTK_BUTTON(window->reconnect_button), _("_Reconnect"));
}

static int app_window_reconnect_tick(void* user_data);

// Shows the seconds left and wakes at the next whole second, or at the deadline.
static void app_window_show_countdown(AppWindow* window)
{
    // Seconds are rounded up and the first wait cuts off the fraction, so later ticks fall on
    // whole seconds. With 2500 ms left it shows 3 and waits 500 ms, then shows 2 and waits 1000
    // ms, then 1, and the next tick meets the deadline. Counting from the deadline keeps late
    // ticks from adding up.
    s64 left_ms = (window->reconnect_deadline_us - g_get_monotonic_time()) / 1000;
    if (left_ms < 0) left_ms = 0;
    u32 seconds = (u32)((left_ms + 999) / 1000);
    char* text = g_strdup_printf(_("Reconnecting in %u s…"), seconds);
    app_window_show_disconnect_bar(window, text);
    g_free(text);
    gtk_button_set_label(GTK_BUTTON(window->reconnect_button), _("Reconnect _now"));
    u32 wait_ms = left_ms % 1000 ? (u32)(left_ms % 1000) : (left_ms ? 1000 : 0);
    // Overwrites the stored id, so no timer may be running at this point:
    // app_window_schedule_reconnect removes it beforehand, and the tick zeroes the id of the one
    // that has just fired.
    window->reconnect_source = g_timeout_add(wait_ms, app_window_reconnect_tick, window);
}

static int app_window_reconnect_tick(void* user_data)
{
    AppWindow* window = TESSEL_APP_WINDOW(user_data);
    // This source ends with the return below. Its id is forgotten first, or app_window_reconnect
    // would try to remove the source that is running, and app_window_show_countdown may store a
    // new id that must survive.
    window->reconnect_source = 0;
    if (g_get_monotonic_time() >= window->reconnect_deadline_us) app_window_reconnect(window);
    else app_window_show_countdown(window);
    return G_SOURCE_REMOVE;
}

// The next automatic attempt: 1 s after the drop, doubling to 60 s, with ±20 % jitter so that the
// clients of a restarted server don't all come back at the same moment.
static void app_window_schedule_reconnect(AppWindow* window)
{
    // At most one countdown runs: a second drop or failure replaces the one before.
    if (window->reconnect_source) g_source_remove(window->reconnect_source);
    window->reconnect_source = 0;
    u32 delay_ms = get_reconnect_delay_ms(window->reconnect_attempt, g_random_double_range(-0.2, 0.2));
    // The count chooses the next delay; it stops at the largest value, as wrapping to 0 would
    // bring back the shortest delay.
    if (window->reconnect_attempt < UINT32_MAX) window->reconnect_attempt++;
    // The deadline is in microseconds of the monotonic clock, so a change of the system time
    // doesn't move it. A delay of 2000 ms at scale 0.5 gives 2000 * 0.5 * 1000 = 1,000,000 µs, one
    // second.
    window->reconnect_deadline_us = g_get_monotonic_time() + (s64)(delay_ms * window->reconnect_scale * 1000);
    app_window_show_countdown(window);
}

bool app_window_is_reconnect_scheduled(AppWindow* window)
{
    return window->reconnect_source != 0;
}

// Called by the bar's button and by the countdown's end. It does nothing when already online, when
// no account was logged in before, or when the session's thread is busy with another task. The
// credentials are those the session still holds from the last log-in.
void app_window_reconnect(AppWindow* window)
{
    XMPPAccount account = session_get_account(window->session);
    if (is_online(window) || !account.bare_jid.size) return;
    if (session_get_thread_kind(window->session) != SESSION_THREAD_NONE) return;
    if (window->reconnect_source) g_source_remove(window->reconnect_source);
    window->reconnect_source = 0;
    // The bar is shown first, because showing it enables the button; it is then disabled for the
    // length of the attempt.
    app_window_show_disconnect_bar(window, _("Reconnecting…"));
    gtk_widget_set_sensitive(window->reconnect_button, FALSE);
    // As in the log-in handler, true means started. The outcome comes through the same two
    // callbacks, which see the loaded account and treat it as a reconnection.
    if (!session_log_in(window->session, account.bare_jid, account.password))
        app_window_show_final_disconnection(window, _("Can't start the connection thread"));
}

// ---- Procedures in the window -------------------------------------------------------------------

static void app_window_procedure_delete_handle(ProcedureView* view, gpointer user_data)
{
    app_window_remove_procedure(TESSEL_APP_WINDOW(user_data), view->procedure);
}

// Where the procedure's agreement stands, in its row and on its page, after a step made or received.
static void app_window_refresh_procedure_agreement(AppWindow* window, Procedure* procedure)
{
    // The row and the page each may be missing, and each is updated on its own. The summary needs
    // the user's own JID because "to decide" and "waiting" depend on whose side is looking.
    GtkListBoxRow* row = app_window_get_procedure_row(window, procedure);
    GtkWidget* item = row ? gtk_bin_get_child(GTK_BIN(row)) : nullptr;
    if (item) procedure_list_item_show_summary(TESSEL_PROCEDURE_LIST_ITEM(item), get_own_bare_jid(window));
    ProcedureView* view = app_window_get_procedure_view(window, procedure);
    if (view) procedure_view_refresh_agreement(view);
}

static void app_window_procedure_agreement_changed_handle(ProcedureView* view, gpointer user_data)
{
    app_window_refresh_procedure_agreement(TESSEL_APP_WINDOW(user_data), view->procedure);
}

static void app_window_make_procedure_view(AppWindow* window, Procedure* procedure)
{
    // The page keeps a bare pointer to its procedure, so app_window_remove_procedure and
    // app_window_log_out destroy it before the record is freed.
    GtkWidget* view = procedure_view_new(&window->view_context, procedure);
    g_hash_table_insert(window->procedure_views, procedure, view);
    g_signal_connect(view, "delete", G_CALLBACK(app_window_procedure_delete_handle), window);
    g_signal_connect(view, "agreement-changed", G_CALLBACK(app_window_procedure_agreement_changed_handle), window);
    gtk_widget_show(view);
    gtk_container_add(GTK_CONTAINER(window->main_page_stack), view);
}

void app_window_add_loaded_procedure(AppWindow* window, Procedure* procedure)
{
    String own = get_own_bare_jid(window);
    // The user may be on either side: with the own JID as contractor the other party is the
    // initiator, otherwise the contractor.
    String other_party = procedure->contractor == own ? procedure->initiator : procedure->contractor;
    GtkWidget* item = procedure_list_item_new(procedure, get_contact_display_name(&window->contacts, other_party));
    procedure_list_item_set_saved(TESSEL_PROCEDURE_LIST_ITEM(item), !is_record_pending(window->pending, procedure));
    procedure_list_item_show_summary(TESSEL_PROCEDURE_LIST_ITEM(item), own);
    gtk_widget_show(item);
    // Added at the top, so the procedure added last is listed first.
    gtk_list_box_prepend(window->procedures_list_box, item);
    // The table keeps the row and not the item. The list box creates that row while adding, so it
    // can be asked for only after the line above.
    g_hash_table_insert(window->procedure_rows, procedure, gtk_widget_get_parent(item));
}

void app_window_add_procedure(AppWindow* window, Procedure* procedure)
{
    // For a procedure that has just been made or received, whose page is wanted at once. One
    // loaded from the store gets just its row, and its page on first opening.
    app_window_make_procedure_view(window, procedure);
    app_window_add_loaded_procedure(window, procedure);
}

void app_window_show_procedure(AppWindow* window, Procedure* procedure)
{
    // The lookup is repeated below because the page may have been built by this very line.
    if (!app_window_get_procedure_view(window, procedure)) app_window_make_procedure_view(window, procedure);
    gtk_stack_set_visible_child(window->main_page_stack, GTK_WIDGET(app_window_get_procedure_view(window, procedure)));
}

void app_window_remove_procedure(AppWindow* window, Procedure* procedure)
{
    s32 index = procedures_stack_get_index(&window->procedures, procedure);
    if (index < 0) {
        console_put("Warning: The procedure to remove isn't in the list.\n");
        return;
    }
    // The procedure leaves the stack first, so code run by the signal or by the widgets'
    // destruction no longer finds it in the list. The record itself stays valid until the end of
    // the function, since the widgets and listeners still refer to it.
    procedures_stack_remove_procedure(&window->procedures, (u32)index);
    g_signal_emit(window, app_window_signals[SIGNAL_RECORD_REMOVED], 0, procedure);
    // Both widgets are looked up before their entries are removed, and the entries go before the
    // destruction, so nothing can fetch a half-destroyed widget from the tables.
    GtkListBoxRow* row = app_window_get_procedure_row(window, procedure);
    ProcedureView* view = app_window_get_procedure_view(window, procedure);
    g_hash_table_remove(window->procedure_rows, procedure);
    g_hash_table_remove(window->procedure_views, procedure);
    if (row) gtk_widget_destroy(GTK_WIDGET(row));
    if (view) gtk_widget_destroy(GTK_WIDGET(view));
    // Covers the procedure and the steps in it that still wait to be written; a later retry would
    // otherwise write from freed records. Steps left in the offline queue need no such call, as
    // app_window_send_queued reports a record it can't find as gone.
    forget_pending_procedure(window->pending, procedure);
    // A procedure that was never stored has db_id 0 and no row to delete. If the deletion fails,
    // the procedure goes from the window all the same and just a warning is logged.
    if (procedure->db_id && !db_delete_procedure(window->db, procedure))
        console_log("Warning: The deleted procedure couldn't be removed from the store (%s).\n",
                    db_get_last_error(window->db));
    dealloc_procedure(procedure);
}

void app_window_create_new_procedure(AppWindow* window, String title, String contractor)
{
    if (!window->account_db_id) {
        console_put("Warning: No account is loaded: the new procedure was not created or sent.\n");
        return;
    }
    // The initiator and this time identify the procedure for both parties, so it is taken from the
    // window's clock, which has seen the times in use, and not straight from the system.
    s64 time = take_element_time(&window->clock, get_posix_time());
    Procedure* procedure = alloc_procedure(0, window->account_db_id, time, title, get_own_bare_jid(window), contractor);
    OutgoingStanza stanza = {};
    stanza.kind = STANZA_PROCEDURE;
    stanza.procedure = procedure;
    // One the server would refuse is neither stored nor sent.
    if (!session_check_stanza_size(window->session, stanza)) {
        show_send_refusal(GTK_WIDGET(window), "The procedure was not begun.",
                          session_get_last_send_error_text(window->session));
        dealloc_procedure(procedure);
        return;
    }
    // Stored before it is sent, because the offline queue names it by its row. If the write fails,
    // db_id stays 0 and app_window_send_written_step takes care of the sending once a retry
    // succeeds.
    store_record(window->pending, window->db, PENDING_PROCEDURE, procedure, nullptr);
    if (!procedures_stack_add_procedure(&window->procedures, procedure)) {
        forget_pending_record(window->pending, procedure);
        dealloc_procedure(procedure);
        return;
    }
    // Page and row are both made here, so the selection and the switch of pages below can count on
    // finding them.
    app_window_add_procedure(window, procedure);
    gtk_list_box_select_row(window->procedures_list_box, app_window_get_procedure_row(window, procedure));
    gtk_stack_set_visible_child(window->main_page_stack, GTK_WIDGET(app_window_get_procedure_view(window, procedure)));
    // Offline it waits in the queue, its title marked "(not sent)".
    if (!send_or_queue(&window->view_context, stanza, OUTBOX_PROCEDURE, procedure->db_id))
        app_window_refresh_saved_state(window);
}

// ---- Received negotiation events ----------------------------------------------------------------

// A loaded procedure not opened yet has no page: it is built from the records when opened.
static ClauseView* get_clause_view(AppWindow* window, Procedure* procedure, Clause* clause)
{
    ProcedureView* view = app_window_get_procedure_view(window, procedure);
    return view ? procedure_view_get_clause_view(view, clause) : nullptr;
}

// Parties are whole bare JIDs (user@domain): bob@evil.localhost is not bob@localhost.
static bool is_procedure_party(Procedure* procedure, String bare_jid)
{
    return procedure->initiator == bare_jid || procedure->contractor == bare_jid;
}

static String get_username(String bare_jid)
{
    // find_char gives the rest of the text from the '@' on, so the difference in size is the local
    // part: for "bob@localhost" that is 13 - 10 = 3, "bob".
    String at = find_char(bare_jid, '@');
    return String{bare_jid.data, bare_jid.size - at.size};
}

static void warn_not_party(const char* what, String who)
{
    console_log("Warning: A %s came from '%.*s', who isn't a party of the procedure; it was dropped.\n", what,
                (int)who.size, who.data);
}

// Logs what became of a received element whose id was known already; true when it is to be applied.
static bool accept_verdict(StepVerdict verdict, const char* what, String author, s64 time)
{
    // The check functions compare, and this one reports. Repeats are ordinary, as the archive and
    // a resend from the other party's queue both bring elements again, so they are logged as
    // information; conflicts and refusals are warnings. The caller goes on with STEP_APPLY alone.
    switch (verdict) {
    case STEP_APPLY: return true;
    case STEP_DUPLICATE:
        console_log("Info: A %s of '%.*s' at %ld came again with the same content; it was ignored.\n", what,
                    (int)author.size, author.data, time);
        return false;
    case STEP_CONFLICT:
        console_log("Warning: A %s of '%.*s' at %ld came again with other content; it was refused, and the "
                    "stored one kept.\n",
                    what, (int)author.size, author.data, time);
        return false;
    case STEP_REFUSED:
        console_log("Warning: A %s of '%.*s' at %ld is not allowed; it was refused.\n", what, (int)author.size,
                    author.data, time);
        return false;
    }
    return false;
}

static void app_window_add_procedure_record(AppWindow* window, Procedure* procedure)
{
    store_record(window->pending, window->db, PENDING_PROCEDURE, procedure, nullptr);
    if (procedures_stack_add_procedure(&window->procedures, procedure)) app_window_add_procedure(window, procedure);
    else dealloc_procedure(procedure);
}

static void app_window_receive_procedure(AppWindow* window, XMPPProcedure* received)
{
    // Records need the account's row id, so a procedure can't be kept before the account has been
    // loaded.
    if (!window->account_db_id) {
        console_put("Warning: A procedure came before the account was loaded; it was dropped.\n");
        return;
    }
    String initiator = received->procedure_initiator;
    s64 time = received->procedure_time;
    // A procedure already in the list is judged first, whoever sent it, so a repeat from somebody
    // who has since left the roster doesn't come back as an invitation.
    StepVerdict verdict = check_received_procedure(&window->procedures, initiator, time, received->title);
    if (!accept_verdict(verdict, "procedure", initiator, time)) return;
    // A contact subscribed both ways may add to the list directly. The initiator comes from the
    // message, and the user takes the contractor's place.
    if (is_mutual_contact(&window->contacts, initiator)) {
        Procedure* procedure =
            alloc_procedure(0, window->account_db_id, time, received->title, initiator, get_own_bare_jid(window));
        app_window_add_procedure_record(window, procedure);
        return;
    }
    // From outside the roster: an invitation, which nothing reaches the procedures before Accept.
    Invitation* known = get_invitation_by_initiator_and_time(&window->invitations, initiator, time);
    // A waiting invitation isn't among the procedures, so the repeat is judged here by the same
    // rule: an equal title is a duplicate, another one a conflict, and in both cases the first
    // stays.
    if (known) {
        accept_verdict(known->title == received->title ? STEP_DUPLICATE : STEP_CONFLICT, "invitation", initiator,
                       time);
        return;
    }
    Invitation* invitation =
        alloc_invitation(0, window->account_db_id, initiator, time, received->title, get_posix_time());
    // The stack limits how many may wait, so strangers can't fill memory and the window with bars.
    // It doesn't take over an invitation it refuses, which is therefore freed here.
    if (!invitation_stack_add(&window->invitations, invitation)) {
        log_with_jid("Warning: Too many invitations wait for an answer; the one from '%.*s' was dropped.\n",
                     initiator);
        dealloc_invitation(invitation);
        return;
    }
    // Unlike a step, an invitation isn't put among the pending writes: if the store refuses it, it
    // can still be answered while the window is open, and no retry follows.
    if (!db_insert_invitation(window->db, invitation))
        console_log("Warning: The invitation couldn't be stored (%s); it is kept until the window closes.\n",
                    db_get_last_error(window->db));
    log_with_jid("Info: '%.*s', who isn't a contact both ways, sent a procedure: it waits as an invitation.\n",
                 initiator);
    app_window_show_invitation(window, invitation);
}

// A step for a procedure not accepted yet is kept with its invitation, bounded in number and size.
// True when the step belonged to an invitation (kept or dropped).
static bool app_window_keep_invitation_step(AppWindow* window, XMPPEventKind kind, void* record)
{
    StepProcedureId id = get_step_procedure_id(kind, record);
    Invitation* invitation = get_invitation_by_initiator_and_time(&window->invitations, id.initiator, id.time);
    if (!invitation) return false;
    InvitationStep step = {};
    // The step belongs to an invitation but is of a kind that isn't kept, so it counts as dealt
    // with. Returning false would make the caller warn about a missing procedure.
    if (!make_invitation_step(kind, record, &step)) return true;
    // The parser checked that the sender is the step's author; only the invitation's sender is a party.
    if (step.author != invitation->initiator) {
        warn_not_party(get_xmpp_event_name(kind), step.author);
        return true;
    }
    if (!invitation_add_step(invitation, step)) {
        log_with_jid("Warning: The invitation from '%.*s' holds all the steps it may; a step was dropped.\n",
                     invitation->initiator);
        return true;
    }
    // The step was appended just above, so its index is the count less one. A step that can't be
    // stored remains in memory and is still used if the user accepts before the window closes.
    if (!db_insert_invitation_step(window->db, invitation, invitation->steps_count - 1))
        console_log("Warning: A step of an invitation couldn't be stored (%s).\n", db_get_last_error(window->db));
    return true;
}

// The procedure of a received step, or null (with a console line) when it isn't there or the step
// went to an invitation.
static Procedure* find_step_procedure(AppWindow* window, XMPPEventKind kind, void* record, const char* what)
{
    StepProcedureId id = get_step_procedure_id(kind, record);
    Procedure* procedure = get_procedure_by_initiator_and_time(&window->procedures, id.initiator, id.time);
    // One line for two outcomes: the procedure when it is known, or null when the step went to an
    // invitation, which has already logged what there was to say. To the callers null means stop,
    // whatever the reason.
    if (procedure || app_window_keep_invitation_step(window, kind, record)) return procedure;
    console_log("Warning: A %s came, but we don't have the procedure to attach it to.\n", what);
    return nullptr;
}

static void app_window_receive_clause(AppWindow* window, XMPPClause* received)
{
    // The received steps below share this course: find the procedure, check that the author is a
    // party, find the parent element, ask for a verdict, then store, attach to the record, update
    // an open page and refresh the summary. The checks come before the allocation, so a refused
    // step leaves nothing to undo.
    Procedure* procedure = find_step_procedure(window, XMPP_EVENT_CLAUSE, received, "clause");
    if (!procedure) return;
    if (!is_procedure_party(procedure, received->clause_initiator)) {
        warn_not_party("clause", received->clause_initiator);
        return;
    }
    StepVerdict verdict = check_received_clause(procedure, received->clause_initiator, received->clause_time);
    if (!accept_verdict(verdict, "clause", received->clause_initiator, received->clause_time)) return;
    // procedure->db_id can still be 0 when the procedure's own write is waiting, so the parent
    // record is passed to store_record along with the clause.
    Clause* clause = alloc_clause(0, procedure->db_id, received->clause_time, received->clause_initiator, received->position);
    store_record(window->pending, window->db, PENDING_CLAUSE, clause, procedure);
    // Attaching hands the clause to the procedure. If that fails, the clause is still ours, and
    // the pending list must forget it before it is freed.
    if (!procedure_add_clause(procedure, clause)) {
        forget_pending_record(window->pending, clause);
        dealloc_clause(clause);
        return;
    }
    // A loaded procedure not opened yet has no page: it is built from the records when opened.
    ProcedureView* view = app_window_get_procedure_view(window, procedure);
    if (view) {
        procedure_view_add_clause(view, clause);
        // The clause is on both sides already, so its chat can be opened at once.
        clause_view_enable_chat(procedure_view_get_clause_view(view, clause));
    }
    app_window_refresh_procedure_agreement(window, procedure);
}

static void app_window_receive_clause_revision(AppWindow* window, XMPPClauseRevision* received)
{
    Procedure* procedure = find_step_procedure(window, XMPP_EVENT_CLAUSE_REVISION, received, "clause revision");
    Clause* clause = nullptr;
    if (!procedure) return;
    if (!is_procedure_party(procedure, received->revision_author)) {
        warn_not_party("clause revision", received->revision_author);
        return;
    }
    // A clause is named on the wire by its initiator and time. A revision that arrives without its
    // clause is dropped and not kept for later.
    if (!(clause = get_clause_by_initiator_and_time(procedure, received->clause_initiator, received->clause_time))) {
        console_put("Warning: A clause revision came, but we don't have the clause to attach it to.\n");
        return;
    }
    // The text goes into the check, since the same author and time with another text is a conflict
    // and not a repeat.
    StepVerdict verdict =
        check_received_revision(clause, received->revision_author, received->revision_time, received->text);
    if (!accept_verdict(verdict, "clause revision", received->revision_author, received->revision_time)) return;
    // Taken as committed, because drafts stay with the party that writes them and aren't sent.
    ClauseRevision* revision = alloc_clause_revision(0, clause->db_id, received->revision_time,
                                                     received->revision_author, REVISION_COMMITTED, received->text);
    store_record(window->pending, window->db, PENDING_REVISION, revision, clause);
    if (!clause_add_revision(clause, revision)) {
        forget_pending_record(window->pending, revision);
        dealloc_clause_revision(revision);
        return;
    }
    ClauseView* view = get_clause_view(window, procedure, clause);
    // Typing in the clause view stays there, kept as the draft; the view says the revision came.
    if (view) clause_view_receive_revision(view, revision);
    app_window_refresh_procedure_agreement(window, procedure);
    // Emitted once the record, the page and the summary agree, so a notification made from it can
    // lead straight to the revision.
    g_signal_emit(window, app_window_signals[SIGNAL_REVISION_RECEIVED], 0, procedure, revision);
}

static void app_window_receive_clause_message(AppWindow* window, XMPPClauseMessage* received)
{
    Procedure* procedure = find_step_procedure(window, XMPP_EVENT_CLAUSE_MESSAGE, received, "clause message");
    Clause* clause = nullptr;
    if (!procedure) return;
    String author = received->message_author;
    if (received->is_local_part_author) {
        // The older form names its author by local part only: it is taken from a party alone, and
        // stands for the sender's whole bare JID, which the party check compares.
        if (get_username(received->sender) != author) {
            warn_not_party("clause message", received->sender);
            return;
        }
        author = received->sender;
    }
    if (!is_procedure_party(procedure, author)) {
        warn_not_party("clause message", author);
        return;
    }
    if (!(clause = get_clause_by_initiator_and_time(procedure, received->clause_initiator, received->clause_time))) {
        console_put("Warning: A clause message came, but we don't have the clause to attach it to.\n");
        return;
    }
    StepVerdict verdict = check_received_message(clause, author, received->message_time, received->text);
    if (!accept_verdict(verdict, "clause message", author, received->message_time)) return;
    ClauseMessage* message = alloc_clause_message(0, clause->db_id, received->message_time, author, received->text);
    store_record(window->pending, window->db, PENDING_CLAUSE_MESSAGE, message, clause);
    if (!clause_add_message(clause, message)) {
        forget_pending_record(window->pending, message);
        dealloc_clause_message(message);
        return;
    }
    ProcedureView* view = app_window_get_procedure_view(window, procedure);
    // An unopened page shows it from the record when it is built.
    ClauseChatPage* page = view ? procedure_view_find_clause_chat_page(view, clause) : nullptr;
    // The page may be missing on two levels: the procedure not opened, or its clause's chat not
    // opened. In either case the message is in the record already.
    if (page) clause_chat_page_add_message(page, message);
    g_signal_emit(window, app_window_signals[SIGNAL_CLAUSE_MESSAGE_RECEIVED], 0, procedure, clause, message);
}

static void app_window_receive_clause_decision(AppWindow* window, XMPPClauseRevisionDecisionSignal* received)
{
    Procedure* procedure =
        find_step_procedure(window, XMPP_EVENT_CLAUSE_DECISION, received, "clause revision decision");
    Clause* clause = nullptr;
    ClauseRevision* revision = nullptr;
    if (!procedure) return;
    if (!is_procedure_party(procedure, received->decision_author)) {
        warn_not_party("clause revision decision", received->decision_author);
        return;
    }
    if (!(clause = get_clause_by_initiator_and_time(procedure, received->clause_initiator, received->clause_time))) {
        console_put("Warning: A clause revision decision came, but we don't have the clause to attach it to.\n");
        return;
    }
    // A decision points to a revision by author and time, inside a clause found in the same way;
    // each missing level drops the decision with a line of its own.
    if (!(revision = get_clause_revision_by_author_and_time(clause, received->revision_author,
                                                            received->revision_time))) {
        console_put("Warning: A clause revision decision came, but we don't have the revision to attach it to.\n");
        return;
    }
    StepVerdict verdict = check_received_decision(revision, received->decision_author, received->status);
    if (!accept_verdict(verdict, "decision on a revision", received->decision_author, received->decision_time))
        return;
    ClauseRevisionDecision* decision = get_revision_decision_by_author(revision, received->decision_author);
    // An author has one decision per revision. A change of mind is written into the existing
    // record, so the pointers held by pages stay good, and a new record is made for a first
    // decision alone.
    if (decision) {
        decision->time = received->decision_time;
        decision->status = received->status;
        // With db_id 0 the decision's first write hasn't succeeded yet and there is no row to
        // update.
        if (decision->db_id && !db_update_clause_revision_decision_time_and_status(window->db, decision))
            console_log("Warning: The changed decision couldn't be stored (%s).\n", db_get_last_error(window->db));
    } else {
        decision = alloc_clause_revision_decision(0, revision->db_id, received->decision_time,
                                                  received->decision_author, received->status);
        store_record(window->pending, window->db, PENDING_DECISION, decision, revision);
        if (!clause_revision_add_decision(revision, decision)) {
            forget_pending_record(window->pending, decision);
            dealloc_clause_revision_decision(decision);
            // Null marks that nothing was attached, so the page and the signal below are passed
            // over and the freed record isn't used.
            decision = nullptr;
        }
    }
    ClauseView* view = get_clause_view(window, procedure, clause);
    if (view && decision) clause_view_set_others_revision_decision(view, revision, decision);
    app_window_refresh_procedure_agreement(window, procedure);
    if (decision) g_signal_emit(window, app_window_signals[SIGNAL_DECISION_RECEIVED], 0, procedure, decision);
}

// ---- Invitations --------------------------------------------------------------------------------

enum { INVITATION_ACCEPT = 1, INVITATION_DECLINE = 2 };

GtkInfoBar* app_window_get_invitation_bar(AppWindow* window, Invitation* invitation)
{
    return (GtkInfoBar*)g_hash_table_lookup(window->invitation_bars, invitation);
}

static void app_window_invitation_bar_response_handle(GtkInfoBar* bar, gint response, gpointer user_data)
{
    AppWindow* window = TESSEL_APP_WINDOW(user_data);
    // The pointer belongs to the invitation stack, not to the bar. Both answers end in
    // app_window_forget_invitation, which destroys the bar and frees the invitation, so neither
    // may be used after the call.
    Invitation* invitation = (Invitation*)g_object_get_data(G_OBJECT(bar), "invitation");
    if (!invitation) return;
    if (response == INVITATION_ACCEPT) app_window_accept_invitation(window, invitation);
    else if (response == INVITATION_DECLINE) app_window_decline_invitation(window, invitation);
}

static void app_window_show_invitation(AppWindow* window, Invitation* invitation)
{
    GtkWidget* bar =
        gtk_info_bar_new_with_buttons(_("_Accept"), INVITATION_ACCEPT, _("_Decline"), INVITATION_DECLINE, nullptr);
    gtk_info_bar_set_message_type(GTK_INFO_BAR(bar), GTK_MESSAGE_QUESTION);
    g_object_set_data(G_OBJECT(bar), "invitation", invitation);
    // Address and title come from a stranger and needn't be valid UTF-8, which a GTK label
    // requires. The valid copies are released once the text has been put together.
    ValidText initiator = make_valid_text(invitation->initiator);
    ValidText title = make_valid_text(invitation->title);
    char* text = g_strdup_printf(_("%.*s invites you to negotiate \"%.*s\""), (int)initiator.size, initiator.data,
                                 (int)title.size, title.data);
    dealloc_valid_text(initiator);
    dealloc_valid_text(title);
    GtkWidget* label = gtk_label_new(text);
    g_free(text);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(bar))), label);
    g_signal_connect(bar, "response", G_CALLBACK(app_window_invitation_bar_response_handle), window);
    gtk_box_pack_start(window->notices_box, bar, FALSE, FALSE, 0);
    gtk_widget_show_all(bar);
    // Gives app_window_forget_invitation and the log-out a way from the invitation to its bar.
    g_hash_table_insert(window->invitation_bars, invitation, bar);
}

// Drops the invitation from the window, the store and memory.
static void app_window_forget_invitation(AppWindow* window, Invitation* invitation)
{
    GtkInfoBar* bar = app_window_get_invitation_bar(window, invitation);
    // The bar holds a pointer to the invitation, so it leaves the table and is destroyed before
    // the record is freed. This may run inside the bar's own response handler; the emission holds
    // a reference to the bar until it returns.
    g_hash_table_remove(window->invitation_bars, invitation);
    if (bar) gtk_widget_destroy(GTK_WIDGET(bar));
    if (invitation->db_id && !db_delete_invitation(window->db, invitation))
        console_log("Warning: The answered invitation couldn't be removed from the store (%s).\n",
                    db_get_last_error(window->db));
    // Removing takes it off the stack without freeing it, so the next line does that. Whatever the
    // caller read from the invitation as a view is invalid from there on.
    invitation_stack_remove(&window->invitations, invitation);
    dealloc_invitation(invitation);
}

void app_window_accept_invitation(AppWindow* window, Invitation* invitation)
{
    // The procedure can be there already, for instance when it came again after its sender had
    // become a mutual contact. Accepting then just clears the invitation away.
    if (get_procedure_by_initiator_and_time(&window->procedures, invitation->initiator, invitation->time)) {
        app_window_forget_invitation(window, invitation);
        return;
    }
    Procedure* procedure = alloc_procedure(0, window->account_db_id, invitation->time, invitation->title,
                                           invitation->initiator, get_own_bare_jid(window));
    // Has to happen before the steps are replayed: find_step_procedure looks among the procedures
    // first, and without this one it would put each step back with the invitation.
    app_window_add_procedure_record(window, procedure);
    // The kept steps go through the same checks as if they came now, in the order they came.
    for (u32 i = 0; i < invitation->steps_count; i++) {
        XMPPEventKind kind = XMPP_EVENT_MESSAGE;
        // Builds the event as the parser would have delivered it and sets its kind. The record is
        // owned here and freed after the dispatch; a step that can't be rebuilt is skipped and the
        // others still go through.
        void* record = alloc_event_from_invitation_step(invitation, invitation->steps[i], &kind);
        if (!record) continue;
        app_window_handle_xmpp_event(window, kind, record);
        dealloc_xmpp_event(kind, record);
    }
    log_with_jid("Info: Accepted the invitation from '%.*s'.\n", invitation->initiator);
    // A view into the invitation, so the subscription request is made before the invitation is
    // forgotten.
    String initiator = invitation->initiator;
    // Offline the request waits in the queue.
    app_window_request_subscription(window, initiator);
    app_window_forget_invitation(window, invitation);
}

void app_window_decline_invitation(AppWindow* window, Invitation* invitation)
{
    // Nothing is sent to the inviter. Once the invitation is gone, further steps for it find
    // neither a procedure nor an invitation and are dropped with a warning.
    log_with_jid("Info: Declined the invitation from '%.*s'.\n", invitation->initiator);
    app_window_forget_invitation(window, invitation);
}

// ---- Dispatch of received events ----------------------------------------------------------------

void app_window_handle_xmpp_event(AppWindow* window, XMPPEventKind kind, void* record)
{
    // The events of a message handled already under its archive id.
    if (window->is_archived_message_skipped && kind != XMPP_EVENT_ARCHIVE_ID) return;
    // The kind fixes the type behind the void pointer, so a case with the wrong cast would compile
    // and misread the record. The record stays the caller's, which is why the handlers copy
    // whatever they keep.
    switch (kind) {
    case XMPP_EVENT_MESSAGE: app_window_receive_message(window, (XMPPMessageSignal*)record); break;
    case XMPP_EVENT_PRESENCE_CONFIRM: app_window_receive_presence_confirm(window, (XMPPPresenceSignal*)record); break;
    case XMPP_EVENT_PRESENCE_AVAILABLE: app_window_receive_presence_available(window, (XMPPPresenceSignal*)record); break;
    case XMPP_EVENT_PRESENCE_UNAVAILABLE:
        app_window_receive_presence_unavailable(window, (XMPPPresenceSignal*)record);
        break;
    case XMPP_EVENT_PRESENCE_SUBSCRIBE: app_window_receive_presence_subscribe(window, (XMPPPresenceSignal*)record); break;
    case XMPP_EVENT_PRESENCE_SUBSCRIBED:
        app_window_receive_presence_subscribed(window, (XMPPPresenceSignal*)record);
        break;
    case XMPP_EVENT_PRESENCE_UNSUBSCRIBE:
        // The two "un" presences are logged and change nothing: a contact's subscription follows
        // the roster items handled in app_window_apply_roster_item.
        log_with_jid("Received <presence type='unsubscribe' from='%.*s'>\n", ((XMPPPresenceSignal*)record)->from);
        break;
    case XMPP_EVENT_PRESENCE_UNSUBSCRIBED:
        log_with_jid("Received <presence type='unsubscribed' from='%.*s'>\n", ((XMPPPresenceSignal*)record)->from);
        break;
    case XMPP_EVENT_ROSTER: app_window_receive_roster(window, (XMPPRoster*)record); break;
    case XMPP_EVENT_IQ_ERROR: app_window_receive_iq_error(window, (XMPPIQErrorSignal*)record); break;
    case XMPP_EVENT_MESSAGE_ERROR: app_window_receive_message_error(window, (XMPPMessageErrorSignal*)record); break;
    case XMPP_EVENT_IQ_RESULT: app_window_receive_iq_result(window, (XMPPIQResultSignal*)record); break;
    case XMPP_EVENT_ARCHIVE_FIN: app_window_receive_archive_fin(window, (XMPPArchiveFin*)record); break;
    case XMPP_EVENT_ARCHIVE_ID: app_window_receive_archive_id(window, (XMPPArchiveId*)record); break;
    case XMPP_EVENT_VCARD: app_window_receive_vcard(window, (VCardMessage*)record); break;
    case XMPP_EVENT_IQ_REQUEST: app_window_receive_iq_request(window, (XMPPIQRequestSignal*)record); break;
    case XMPP_EVENT_PROCEDURE: app_window_receive_procedure(window, (XMPPProcedure*)record); break;
    case XMPP_EVENT_CLAUSE: app_window_receive_clause(window, (XMPPClause*)record); break;
    case XMPP_EVENT_CLAUSE_REVISION: app_window_receive_clause_revision(window, (XMPPClauseRevision*)record); break;
    case XMPP_EVENT_CLAUSE_MESSAGE: app_window_receive_clause_message(window, (XMPPClauseMessage*)record); break;
    case XMPP_EVENT_CLAUSE_DECISION:
        app_window_receive_clause_decision(window, (XMPPClauseRevisionDecisionSignal*)record);
        break;
    }
}

// ---- Steps not saved yet ------------------------------------------------------------------------

// A step whose write failed stays in memory, marked "not saved" where it is shown, and is written
// again every few seconds until the store takes it; the bar says why meanwhile.
static const guint PENDING_RETRY_INTERVAL_S = 2;

static void app_window_refresh_saved_state(AppWindow* window)
{
    GHashTableIter iter;
    gpointer key, value;
    // Just the pages that exist are visited; one built later reads the state then. The rows' table
    // is keyed by the procedure, which is why its key can be looked up among the pending records.
    g_hash_table_iter_init(&iter, window->procedure_views);
    while (g_hash_table_iter_next(&iter, &key, &value)) procedure_view_refresh_saved_state((ProcedureView*)value);
    g_hash_table_iter_init(&iter, window->procedure_rows);
    while (g_hash_table_iter_next(&iter, &key, &value)) {
        ProcedureListItem* item = TESSEL_PROCEDURE_LIST_ITEM(gtk_bin_get_child(GTK_BIN(value)));
        if (item) procedure_list_item_set_saved(item, !is_record_pending(window->pending, (Procedure*)key));
    }
    g_hash_table_iter_init(&iter, window->contact_pages);
    while (g_hash_table_iter_next(&iter, &key, &value)) contact_chat_page_refresh_saved_state((ContactChatPage*)value);
}

static gboolean app_window_retry_pending_writes(gpointer user_data)
{
    AppWindow* window = TESSEL_APP_WINDOW(user_data);
    // The result is the number still unsaved, so the timer runs on until everything is written.
    // The id is zeroed when it ends, since app_window_handle_pending_writes_changed starts a new
    // timer only when it finds 0.
    if (retry_pending_writes(window->pending, window->db) > 0) return G_SOURCE_CONTINUE;
    window->pending_retry_source = 0;
    return G_SOURCE_REMOVE;
}

void app_window_handle_pending_writes_changed(void* context)
{
    // The pending list calls this when its content changes, for a first failure as well as for the
    // last success. It is the one place that keeps the marks, the bar, the retry timer and the
    // waiting archive place in step with the count.
    AppWindow* window = TESSEL_APP_WINDOW(context);
    u32 count = get_pending_writes_count(window->pending);
    app_window_refresh_saved_state(window);
    if (count == 0) {
        if (window->unsaved_bar) gtk_widget_hide(GTK_WIDGET(window->unsaved_bar));
        if (window->pending_retry_source) g_source_remove(window->pending_retry_source);
        window->pending_retry_source = 0;
        console_put("Info: Every step is saved.\n");
        // With nothing left unsaved, the reason for holding back the archive place is gone.
        app_window_save_unsaved_archive_id(window);
        return;
    }
    // Created at the first failure and then reused; a count of 0 hides it. It goes to the top of
    // the notices, above the questions.
    if (!window->unsaved_bar) {
        window->unsaved_bar = GTK_INFO_BAR(gtk_info_bar_new());
        gtk_info_bar_set_message_type(window->unsaved_bar, GTK_MESSAGE_ERROR);
        window->unsaved_label = GTK_LABEL(gtk_label_new(""));
        gtk_label_set_line_wrap(window->unsaved_label, TRUE);
        gtk_label_set_xalign(window->unsaved_label, 0);
        gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(window->unsaved_bar)),
                          GTK_WIDGET(window->unsaved_label));
        gtk_box_pack_start(window->notices_box, GTK_WIDGET(window->unsaved_bar), FALSE, FALSE, 0);
        gtk_box_reorder_child(window->notices_box, GTK_WIDGET(window->unsaved_bar), 0);
    }
    const char* reason = get_pending_writes_reason(window->pending);
    // The translated format depends on the count: 1 gives "1 change is…", 3 gives "3 changes
    // are…". The reason falls back to a general phrase when the store gave none.
    char* text = g_strdup_printf(ngettext("%u change is not saved yet: %s. Retrying...",
                                          "%u changes are not saved yet: %s. Retrying...", count),
                                 count, reason ? reason : _("the local database refused it"));
    gtk_label_set_text(window->unsaved_label, text);
    g_free(text);
    // The console keeps its fixed English lines whatever the window's language.
    console_log("Warning: %u %s not saved yet: %s. Retrying...\n", count, count == 1 ? "change is" : "changes are",
                reason ? reason : "the local database refused it");
    gtk_widget_show_all(GTK_WIDGET(window->unsaved_bar));
    // The count may change several times while a timer is running; starting one each time would
    // multiply the retries.
    if (!window->pending_retry_source)
        window->pending_retry_source =
            g_timeout_add_seconds(PENDING_RETRY_INTERVAL_S, app_window_retry_pending_writes, window);
}

// ---- A read-only store --------------------------------------------------------------------------

void app_window_set_store_read_only(AppWindow* window, const char* reason)
{
    // Its window keeps no pointer to this bar and it has no button, so it stays for the window's
    // life, through a log-out as well. Each call would add another one; app_open_folder makes the
    // call once, when the window is created.
    GtkWidget* bar = gtk_info_bar_new();
    gtk_info_bar_set_message_type(GTK_INFO_BAR(bar), GTK_MESSAGE_WARNING);
    const char* notice = _("Changes can't be saved: the local database is read-only.");
    // The reason is put on a second line when there is one; null and an empty text are treated
    // alike.
    gchar* text = reason && reason[0] ? g_strdup_printf("%s\n%s", notice, reason) : g_strdup(notice);
    GtkWidget* label = gtk_label_new(text);
    g_free(text);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(bar))), label);
    gtk_box_pack_start(window->notices_box, bar, FALSE, FALSE, 0);
    gtk_widget_show_all(bar);
}

// ---- The offline queue --------------------------------------------------------------------------

// A queued step's records, found by the stored record's db id among the loaded procedures.
struct QueuedStep {
    // Filled from the top down as far as the kind needs. A queued decision sets procedure, clause,
    // revision and decision and leaves message null, so the stanza gets the elements it has to
    // name.
    Procedure* procedure;
    Clause* clause;
    ClauseRevision* revision;
    ClauseMessage* message;
    ClauseRevisionDecision* decision;
};

static bool find_in_clause(Clause* clause, u32 kind, u64 db_id, QueuedStep* step)
{
    // Set before the search, so on a miss it names the last clause looked at. The step therefore
    // means something only when the search returned true.
    step->clause = clause;
    if (kind == OUTBOX_CLAUSE) return clause->db_id == db_id;
    if (kind == OUTBOX_CLAUSE_MESSAGE) {
        for (u32 i = 0; i < clause->messages_count; i++) {
            if (clause->messages[i]->db_id != db_id) continue;
            step->message = clause->messages[i];
            return true;
        }
        return false;
    }
    for (u32 i = 0; i < clause->revisions_count; i++) {
        ClauseRevision* revision = clause->revisions[i];
        // Noted before the test, because a decision's stanza has to name its revision as well.
        // After a miss it is cleared at the end of the function.
        step->revision = revision;
        if (kind == OUTBOX_CLAUSE_REVISION && revision->db_id == db_id) return true;
        // For the other kinds the decisions needn't be looked through.
        if (kind != OUTBOX_CLAUSE_DECISION) continue;
        for (u32 j = 0; j < revision->decisions_count; j++) {
            if (revision->decisions[j]->db_id != db_id) continue;
            step->decision = revision->decisions[j];
            return true;
        }
    }
    step->revision = nullptr;
    return false;
}

static bool find_queued_step(AppWindow* window, u32 kind, u64 db_id, QueuedStep* step)
{
    for (u32 i = 0; i < window->procedures.count; i++) {
        Procedure* procedure = window->procedures.procedures[i];
        *step = QueuedStep{};
        // Starts from an empty step for each procedure, so nothing found on the way through the
        // one before is carried over. The search runs through the loaded records, so a deleted
        // procedure is simply not found.
        step->procedure = procedure;
        if (kind == OUTBOX_PROCEDURE) {
            if (procedure->db_id == db_id) return true;
            continue;
        }
        for (u32 j = 0; j < procedure->clauses_count; j++) {
            if (find_in_clause(procedure->clauses[j], kind, db_id, step)) return true;
        }
    }
    return false;
}

// Indexed by the queue's kind, so the entries must stay in the order of the OUTBOX_ constants.
// app_window_send_queued checks the range before it reads from here; a new kind of step needs an
// entry here and a look at that check.
static const StanzaKind QUEUED_STEP_STANZA_KINDS[] = {
    STANZA_CHAT,     STANZA_CHAT,           STANZA_SUBSCRIBE,      STANZA_PROCEDURE,
    STANZA_CLAUSE,   STANZA_CLAUSE_REVISION, STANZA_CLAUSE_MESSAGE, STANZA_CLAUSE_DECISION,
};

// Builds the item's stanza, from the record as it is now for a step (its id is the element's own
// author and time, so a resend after a failure is the same element to the receiver), and sends it.
static OutboxSendResult app_window_send_queued(void* context, const OutboxItem* item)
{
    AppWindow* window = TESSEL_APP_WINDOW(context);
    // The comparison relies on the roster kinds being consecutive constants. They are split off
    // first, as they lie outside the table of stanza kinds.
    if (item->kind >= OUTBOX_ROSTER_SET && item->kind <= OUTBOX_ROSTER_RENAME) {
        // The Contacts tab sends it; without the tab it stays queued.
        OutboxSendResult result = OUTBOX_SEND_FAILED;
        gboolean handled = FALSE;
        g_signal_emit(window, app_window_signals[SIGNAL_SEND_QUEUED_ROSTER_CHANGE], 0, item, &result, &handled);
        return result;
    }
    // Keeps the index into the table within bounds for a kind read from the store that this code
    // doesn't know; such an item is reported as gone, not as failed.
    if (item->kind < OUTBOX_CHAT || item->kind > OUTBOX_CLAUSE_DECISION) return OUTBOX_RECORD_GONE;
    OutgoingStanza stanza = {};
    stanza.kind = QUEUED_STEP_STANZA_KINDS[item->kind];
    stanza.to = item->to;
    stanza.text = item->text;
    // After a restart the window no longer remembers asking: the answer is then approved unasked.
    if (item->kind == OUTBOX_SUBSCRIBE && !app_window_has_requested_subscription(window, item->to))
        app_window_remember_subscription_request(window, item->to);
    // From this kind on an item refers to a record, while chat messages and subscription requests
    // carry their address and text in the item itself.
    if (item->kind >= OUTBOX_PROCEDURE) {
        QueuedStep step = {};
        // The record may have been deleted since it was queued, for example with its procedure.
        // "Gone" tells the queue that a retry has no point, in contrast to a failed send.
        if (!find_queued_step(window, item->kind, item->record_db_id, &step)) return OUTBOX_RECORD_GONE;
        stanza.procedure = step.procedure;
        stanza.clause = step.clause;
        stanza.revision = step.revision;
        stanza.message = step.message;
        stanza.decision = step.decision;
    }
    u64 stanza_id = session_send(window->session, stanza);
    if (stanza_id != 0) {
        // The stanza's id is what a returned message will carry, so
        // app_window_receive_message_error can find the item and queue it again.
        remember_outbox_sent(window->outbox, stanza_id, item->kind, item->to, item->text, item->record_db_id);
        return OUTBOX_SENT;
    }
    // One that grew past the server's limit would never go: dropped, as a refused step is.
    if (session_get_last_send_error(window->session).failure == SESSION_SEND_TOO_LARGE) return OUTBOX_RECORD_GONE;
    return OUTBOX_SEND_FAILED;
}

static void app_window_flush_outbox(AppWindow* window)
{
    // Taken before the flush, which shrinks the queue; the log line compares the two, as in "3 of
    // 5 queued actions sent".
    u32 count = get_outbox_count(window->outbox);
    if (count == 0) return;
    u32 sent = flush_outbox(window->outbox, app_window_send_queued, window);
    console_log("Info: %u of %u queued actions sent.\n", sent, count);
}

// A step held back because its write had failed, now stored by a retry: it goes through the queue,
// which names it by its row and keeps the order. A record the peer sent is never sent back.
static void app_window_send_written_step(void* context, PendingRecordKind kind, void* record, void* parent)
{
    AppWindow* window = TESSEL_APP_WINDOW(context);
    // Without an account there is no queue. The step is then not lost but already stored, which is
    // what brought control here.
    if (!window->outbox) return;
    OutboxItem item = {};
    String author = {};
    switch (kind) {
    // Each case picks the queue's kind, the row id and the author from its own record type; the
    // decision whether to send is made once, after the switch.
    case PENDING_PROCEDURE: {
        Procedure* procedure = (Procedure*)record;
        item = {0, OUTBOX_PROCEDURE, {}, {}, procedure->db_id, 0};
        author = procedure->initiator;
        break;
    }
    case PENDING_CLAUSE: {
        Clause* clause = (Clause*)record;
        item = {0, OUTBOX_CLAUSE, {}, {}, clause->db_id, 0};
        author = clause->initiator;
        break;
    }
    case PENDING_REVISION: {
        ClauseRevision* revision = (ClauseRevision*)record;
        if (revision->status != REVISION_COMMITTED) return;  // a draft is never sent
        item = {0, OUTBOX_CLAUSE_REVISION, {}, {}, revision->db_id, 0};
        author = revision->author;
        break;
    }
    case PENDING_CLAUSE_MESSAGE: {
        ClauseMessage* message = (ClauseMessage*)record;
        item = {0, OUTBOX_CLAUSE_MESSAGE, {}, {}, message->db_id, 0};
        author = message->author;
        break;
    }
    case PENDING_DECISION:
    case PENDING_DECISION_STATUS: {
        ClauseRevisionDecision* decision = (ClauseRevisionDecision*)record;
        item = {0, OUTBOX_CLAUSE_DECISION, {}, {}, decision->db_id, 0};
        author = decision->author;
        break;
    }
    case PENDING_CONTACT_MESSAGE: {
        ContactMessage* message = (ContactMessage*)record;
        // A chat message isn't looked up again when it is sent, so its address and text go into
        // the item. The address comes from the parent, the contact it was written to.
        item = {0, OUTBOX_CHAT, ((Contact*)parent)->bare_jid, message->body, message->db_id, 0};
        author = message->author;
        break;
    }
    // Other records, such as contacts, are stored but are not steps to be sent.
    default: return;
    }
    // The author decides between the user's own step and one received from the other party. An id
    // of 0 would give the queue nothing to find the record by.
    if (author != get_own_bare_jid(window) || item.record_db_id == 0) return;
    enqueue_outbox_item(window->outbox, item.kind, item.to, item.text, item.record_db_id, get_posix_time());
    // Sent through the queue even when online, so that it goes behind the items that were waiting
    // before it and doesn't overtake them.
    if (session_can_send(window->session)) app_window_flush_outbox(window);
}

void app_window_handle_outbox_changed(void* context)
{
    AppWindow* window = TESSEL_APP_WINDOW(context);
    // The queue can report changes while the account is still loading or being closed, when the
    // rows and pages it would refresh aren't complete. app_window_load_account calls this again
    // when they are.
    if (!window->is_account_loaded) return;
    // Comes before the early return for an empty queue, since that is just when the "not sent"
    // marks have to disappear.
    app_window_refresh_saved_state(window);
    g_signal_emit(window, app_window_signals[SIGNAL_OUTBOX_CHANGED], 0);
    u32 count = get_outbox_count(window->outbox);
    if (count == 0) {
        if (window->outbox_bar) gtk_widget_hide(GTK_WIDGET(window->outbox_bar));
        return;
    }
    if (!window->outbox_bar) {
        window->outbox_bar = GTK_INFO_BAR(gtk_info_bar_new());
        gtk_info_bar_set_message_type(window->outbox_bar, GTK_MESSAGE_INFO);
        window->outbox_label = GTK_LABEL(gtk_label_new(""));
        gtk_label_set_line_wrap(window->outbox_label, TRUE);
        gtk_label_set_xalign(window->outbox_label, 0);
        gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(window->outbox_bar)),
                          GTK_WIDGET(window->outbox_label));
        gtk_box_pack_start(window->notices_box, GTK_WIDGET(window->outbox_bar), FALSE, FALSE, 0);
    }
    char* text = nullptr;
    // Two reasons for waiting need different words. If the session can send and something came
    // back, the recipient is the obstacle and is named; otherwise the user is offline. When the
    // queue empties, undelivered_to may remain set, but the bar is hidden then.
    if (session_can_send(window->session) && window->undelivered_to) {
        String name = get_contact_display_name(&window->contacts, to_string(window->undelivered_to));
        // The name stands twice in the text, so its size and data are passed twice; a translation
        // must keep the arguments in this order.
        text = g_strdup_printf(ngettext("%u action waits to be sent: %.*s's server could not deliver it. It goes when "
                                        "%.*s comes online, or at the next log-in.",
                                        "%u actions wait to be sent: %.*s's server could not deliver one. They go "
                                        "when %.*s comes online, or at the next log-in.",
                                        count),
                               count, (int)name.size, name.data, (int)name.size, name.data);
    } else {
        text = g_strdup_printf(ngettext("%u action waits to be sent; it goes once you are back online.",
                                        "%u actions wait to be sent; they go once you are back online.", count),
                               count);
    }
    gtk_label_set_text(window->outbox_label, text);
    g_free(text);
    // Shows the bar and its label together, also when the bar was hidden by an earlier empty queue
    // or a log-out.
    gtk_widget_show_all(GTK_WIDGET(window->outbox_bar));
}
