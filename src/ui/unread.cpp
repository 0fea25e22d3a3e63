// Unread state: counting a place's unread steps, seeing the place shown in a focused window, the
// badges, and what a received step does to them.
#include "ui/unread.h"

#include <stdlib.h>
#include <string.h>

#include "base/tessel.h"
#include "store/db_seen.h"
#include "store/db_statement.h"
#include "ui/app_window.h"
#include "ui/app_window_shell.h"
#include "ui/chat_view.h"
#include "ui/clause_chat_page.h"
#include "ui/clause_view.h"
#include "ui/contact_chat_page.h"
#include "ui/contact_list_item.h"
#include "ui/i18n.h"
#include "ui/notifications.h"
#include "ui/procedure_list_item.h"
#include "ui/procedure_view.h"
#include "ui/widgets.h"

// ---- Counting -----------------------------------------------------------------------------------

u32 count_contact_unread(const Contact* contact)
{
    // The comparison is strict, so a message at exactly the seen time counts as seen. With a seen
    // time of 100, the contact's messages at 90, 100 and 105 give a count of 1.
    u32 count = 0;
    for (u32 i = 0; i < contact->messages_count; i++) {
        ContactMessage* message = contact->messages[i];
        // The contact's own words only: what the user sent is never unread.
        if (message->author == contact->bare_jid && message->time > contact->last_seen_time) count++;
    }
    return count;
}

// Counts revisions and their decisions but no chat messages: each clause's chat has a seen time of
// its own, and viewing the procedure must not clear it.
static u32 count_procedure_steps_unread(const Procedure* procedure, String own_jid)
{
    u32 count = 0;
    s64 seen = procedure->last_seen_time;
    for (u32 i = 0; i < procedure->clauses_count; i++) {
        Clause* clause = procedure->clauses[i];
        for (u32 k = 0; k < clause->revisions_count; k++) {
            ClauseRevision* revision = clause->revisions[k];
            // A revision that is not committed adds nothing itself, but its decisions are still
            // counted below.
            if (revision->status == REVISION_COMMITTED && is_step_unread(revision->author, revision->time, own_jid, seen))
                count++;
            for (u32 d = 0; d < revision->decisions_count; d++) {
                ClauseRevisionDecision* decision = revision->decisions[d];
                if (is_step_unread(decision->author, decision->time, own_jid, seen)) count++;
            }
        }
    }
    return count;
}

u32 count_procedure_unread(const Procedure* procedure, String own_jid)
{
    // The number on the procedure's row joins both kinds: 2 unread steps, 1 unread message in one
    // clause's chat and 3 in another give 6.
    u32 count = count_procedure_steps_unread(procedure, own_jid);
    for (u32 i = 0; i < procedure->clauses_count; i++) count += count_clause_chat_unread(procedure->clauses[i], own_jid);
    return count;
}

static String get_own_jid(AppWindow* window)
{
    return session_get_account(window->session).bare_jid;
}

// The counts shown, per contact and per procedure, and their sum: a received step recounts its own
// place only, not the whole history.
struct UnreadTotals {
    // The keys are plain addresses that the table does not own. A removed record has to be
    // forgotten, or a new one allocated at the same address would inherit its count. A record
    // without an entry has count 0.
    GHashTable* counts;  // Contact* or Procedure* -> count
    // Equals the sum of the values in counts; set_count keeps the two in step, so change neither
    // elsewhere.
    u32 total;
};

// Runs as the destroy notify of the window's object data, so the totals live as long as the window
// and nobody else frees them.
static void dealloc_unread_totals(void* data)
{
    UnreadTotals* totals = (UnreadTotals*)data;
    g_hash_table_destroy(totals->counts);
    g_free(totals);
}

// Created on first use, so callers need no setup order and never get null.
static UnreadTotals* get_totals(AppWindow* window)
{
    UnreadTotals* totals = (UnreadTotals*)g_object_get_data(G_OBJECT(window), "tessel-unread-totals");
    if (totals) return totals;
    totals = g_new0(UnreadTotals, 1);
    totals->counts = g_hash_table_new(g_direct_hash, g_direct_equal);
    g_object_set_data_full(G_OBJECT(window), "tessel-unread-totals", totals, dealloc_unread_totals);
    return totals;
}

static void set_count(AppWindow* window, void* record, u32 count)
{
    UnreadTotals* totals = get_totals(window);
    // A missing key gives a null pointer, which reads as 0, so the first count of a record needs
    // no special case.
    u32 old = GPOINTER_TO_UINT(g_hash_table_lookup(totals->counts, record));
    // The old count is part of the total, so subtracting it first cannot go below zero: a total of
    // 7 with this record going from 3 to 1 becomes 7 - 3 + 1 = 5.
    totals->total = totals->total - old + count;
    if (count) g_hash_table_insert(totals->counts, record, GUINT_TO_POINTER(count));
    else g_hash_table_remove(totals->counts, record);
}

u32 count_app_window_unread(AppWindow* window)
{
    return get_totals(window)->total;
}

void forget_unread_record(AppWindow* window, void* record)
{
    // The record serves as a key and is not dereferenced, so a contact and a procedure are handled
    // alike. Setting 0 takes its share out of the total and drops the key.
    set_count(window, record, 0);
}

// ---- Badges -------------------------------------------------------------------------------------

static void update_contact_row(AppWindow* window, Contact* contact)
{
    u32 count = count_contact_unread(contact);
    // Stored before the row is looked up, so the total is right even when the contact has no row.
    set_count(window, contact, count);
    ContactListItem* item = app_window_get_contact_list_item(window, contact);
    if (item) contact_list_item_set_unread(item, count);
}

static void update_procedure_row(AppWindow* window, Procedure* procedure)
{
    u32 count = count_procedure_unread(procedure, get_own_jid(window));
    set_count(window, procedure, count);
    GtkListBoxRow* row = app_window_get_procedure_row(window, procedure);
    // The list box row is a wrapper; the widget with the badge is its child.
    GtkWidget* item = row ? gtk_bin_get_child(GTK_BIN(row)) : nullptr;
    if (item) procedure_list_item_set_unread(TESSEL_PROCEDURE_LIST_ITEM(item), count);
    // Each clause's chat button counts its own chat; a page not built yet counts them when it is.
    ProcedureView* view = app_window_get_procedure_view(window, procedure);
    if (!view) return;
    String own = get_own_jid(window);
    for (u32 i = 0; i < procedure->clauses_count; i++) {
        ClauseView* clause_view = procedure_view_get_clause_view(view, procedure->clauses[i]);
        if (clause_view) clause_view_set_chat_unread(clause_view, count_clause_chat_unread(procedure->clauses[i], own));
    }
}

// The window's title shows the total, so it follows every change of a row's count.
static void update_place_rows(AppWindow* window, Place place)
{
    // A clause chat carries its procedure too, so it takes the second branch and its messages show
    // in the procedure's row as well as on the clause's button. An empty place updates no row.
    if (place.kind == PLACE_CONTACT) update_contact_row(window, place.contact);
    else if (place.procedure) update_procedure_row(window, place.procedure);
    set_app_window_unread_count(window, count_app_window_unread(window));
}

// The full recount, for when the records as a whole have changed; single steps go through
// update_place_rows. The title is set once, after the last row.
void app_window_update_unread(AppWindow* window)
{
    for (u32 i = 0; i < window->contacts.count; i++) update_contact_row(window, window->contacts.contacts[i]);
    for (u32 i = 0; i < window->procedures.count; i++) update_procedure_row(window, window->procedures.procedures[i]);
    set_app_window_unread_count(window, count_app_window_unread(window));
}

// ---- The notifications' action ----------------------------------------------------------------

// The window of the target: the one open on the folder (opened again if it was closed since), else
// the window by its id.
static void open_place_action_handle(GSimpleAction* action, GVariant* target, gpointer user_data)
{
    GApplication* application = G_APPLICATION(user_data);
    const char* folder = nullptr;
    const char* place_name = nullptr;
    guint32 window_id = 0;
    // The & in the format borrows both strings from the target instead of copying them: do not
    // free them, and do not keep them past this call. The layout has to match the "(ssu)" the
    // action is created with.
    g_variant_get(target, "(&s&su)", &folder, &place_name, &window_id);
    AppWindow* window = nullptr;
    // open_folder_window is a function pointer that may be unset. Without it, or with an empty
    // folder, the window id decides.
    if (folder[0] && open_folder_window) window = open_folder_window(application, folder);
    if (!window) {
        GtkWindow* by_id = gtk_application_get_window_by_id(GTK_APPLICATION(application), window_id);
        // The id can belong to some other kind of window of the application, so the type is
        // checked before the cast.
        if (by_id && G_TYPE_CHECK_INSTANCE_TYPE(by_id, app_window_get_type())) window = TESSEL_APP_WINDOW(by_id);
    }
    if (!window) return;
    gtk_window_present(GTK_WINDOW(window));
    // A name that no longer matches a record gives an empty place; the window has come to the
    // front anyway and stays on its page.
    Place place = find_place_by_name(window, place_name);
    if (place.kind != PLACE_NONE) app_window_open_place(window, place);
}

static void add_notification_actions(GApplication* app)
{
    // The action belongs to the application, which several windows can share, so the first window
    // adds it and later ones find it there.
    if (!app || g_action_map_lookup_action(G_ACTION_MAP(app), "open-place")) return;
    GSimpleAction* action = g_simple_action_new("open-place", G_VARIANT_TYPE("(ssu)"));
    g_signal_connect(action, "activate", G_CALLBACK(open_place_action_handle), app);
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
    // The action map holds its own reference, so ours is dropped.
    g_object_unref(action);
}

// ---- Seeing -------------------------------------------------------------------------------------

static bool is_instance_of(GtkWidget* widget, GType type)
{
    return widget && G_TYPE_CHECK_INSTANCE_TYPE(widget, type);
}

// One handler for the focus and for the stacks that decide what is shown. It ignores which one
// changed and works out the shown place afresh.
static void app_window_shown_place_changed_handle(GObject* object, GParamSpec* pspec, AppWindow* window)
{
    app_window_mark_shown_place_seen(window);
}

static Place get_shown_place(AppWindow* window)
{
    // Callers compare the kind with PLACE_NONE, so an empty-initialized Place has to mean "no
    // place".
    Place place = {};
    if (gtk_stack_get_visible_child(window->stack) != GTK_WIDGET(window->main_page)) return place;
    GtkWidget* shown = gtk_stack_get_visible_child(window->main_page_stack);
    if (is_instance_of(shown, contact_chat_page_get_type())) {
        place.kind = PLACE_CONTACT;
        place.contact = TESSEL_CONTACT_CHAT_PAGE(shown)->contact;
    } else if (is_instance_of(shown, procedure_view_get_type())) {
        ProcedureView* view = TESSEL_PROCEDURE_VIEW(shown);
        // Its clause chats are pages of its own stack: watched from the first time it is shown.
        if (!g_object_get_data(G_OBJECT(view->stack), "tessel-unread-watched")) {
            g_object_set_data(G_OBJECT(view->stack), "tessel-unread-watched", window);
            // g_signal_connect_object ends the connection when the window is finalized, so the
            // stack cannot call back with a dead window.
            g_signal_connect_object(view->stack, "notify::visible-child",
                                    G_CALLBACK(app_window_shown_place_changed_handle), window, (GConnectFlags)0);
        }
        GtkWidget* inner = gtk_stack_get_visible_child(view->stack);
        // Set for both kinds below, because app_window_note_received_step compares the procedure
        // of a clause chat too.
        place.procedure = view->procedure;
        if (is_instance_of(inner, clause_chat_page_get_type())) {
            place.kind = PLACE_CLAUSE_CHAT;
            place.clause = TESSEL_CLAUSE_CHAT_PAGE(inner)->clause;
        } else {
            place.kind = PLACE_PROCEDURE;
        }
    }
    return place;
}

// Covers the same kinds of step that the place's seen time governs: for a procedure, revisions and
// decisions but not chat messages. Gives 0 when the place holds nothing.
static s64 get_newest_time(Place place)
{
    s64 newest = 0;
    if (place.kind == PLACE_CONTACT) {
        for (u32 i = 0; i < place.contact->messages_count; i++)
            if (place.contact->messages[i]->time > newest) newest = place.contact->messages[i]->time;
    } else if (place.kind == PLACE_CLAUSE_CHAT) {
        for (u32 i = 0; i < place.clause->messages_count; i++)
            if (place.clause->messages[i]->time > newest) newest = place.clause->messages[i]->time;
    } else if (place.kind == PLACE_PROCEDURE) {
        for (u32 i = 0; i < place.procedure->clauses_count; i++) {
            Clause* clause = place.procedure->clauses[i];
            for (u32 k = 0; k < clause->revisions_count; k++) {
                ClauseRevision* revision = clause->revisions[k];
                if (revision->time > newest) newest = revision->time;
                for (u32 d = 0; d < revision->decisions_count; d++)
                    if (revision->decisions[d]->time > newest) newest = revision->decisions[d]->time;
            }
        }
    }
    return newest;
}

static ChatView* get_place_chat_view(AppWindow* window, Place place)
{
    if (place.kind == PLACE_CONTACT) {
        ContactChatPage* page = app_window_get_contact_chat_page(window, place.contact);
        return page ? page->chat_view : nullptr;
    }
    if (place.kind == PLACE_CLAUSE_CHAT) {
        ProcedureView* view = app_window_get_procedure_view(window, place.procedure);
        // Builds the clause's chat page if it does not exist yet, so asking for the view can
        // create widgets.
        ClauseChatPage* page = view ? procedure_view_get_clause_chat_page(view, place.clause) : nullptr;
        return page ? page->chat_view : nullptr;
    }
    return nullptr;
}

// The place is seen: its time moves to now, or to its newest step when that is later (a peer's
// clock ahead of ours), so that nothing shown stays unread. Written only when something was unread.
static void mark_place_seen(AppWindow* window, Place place)
{
    ChatView* chat_view = get_place_chat_view(window, place);
    // Done before the early return below, so the chat view is told even when the count is already
    // 0.
    if (chat_view) chat_view_mark_seen(chat_view);
    String own = get_own_jid(window);
    // For a procedure the steps alone are counted. With count_procedure_unread instead, an unread
    // chat message would keep the number above 0 and cause a write at each visit.
    u32 unread = place.kind == PLACE_CONTACT       ? count_contact_unread(place.contact)
                 : place.kind == PLACE_CLAUSE_CHAT ? count_clause_chat_unread(place.clause, own)
                                                   : count_procedure_steps_unread(place.procedure, own);
    if (unread == 0) return;
    s64 seen = get_posix_time();
    s64 newest = get_newest_time(place);
    // With our clock at 1000 and the newest step at 1030, the seen time becomes 1030; at 1000 that
    // step would still compare as later and stay unread.
    if (newest > seen) seen = newest;
    bool ok = true;
    if (place.kind == PLACE_CONTACT) {
        place.contact->last_seen_time = seen;
        // A db_id of 0 means the record has no row to update, so the time is kept in memory and
        // this does not count as a failure.
        ok = place.contact->db_id == 0 || db_update_contact_last_seen_time(window->db, place.contact);
    } else if (place.kind == PLACE_CLAUSE_CHAT) {
        place.clause->chat_last_seen_time = seen;
        ok = place.clause->db_id == 0 || db_update_clause_chat_last_seen_time(window->db, place.clause);
    } else {
        place.procedure->last_seen_time = seen;
        ok = place.procedure->db_id == 0 || db_update_procedure_last_seen_time(window->db, place.procedure);
    }
    // Only the badges of the next start are at stake: the steps themselves are stored.
    if (!ok)
        console_log("Warning: Couldn't store that a place was seen (%s); it may show as unread again after a "
                    "restart.\n",
                    db_get_last_error(window->db));
    // Runs even if the write failed: the time in memory has moved, so the badges of this session
    // follow it.
    update_place_rows(window, place);
}

void app_window_mark_shown_place_seen(AppWindow* window)
{
    // A window without the focus leaves its place unread; the is-active handler calls this again
    // when the focus comes back.
    if (!window->is_account_loaded || !gtk_window_is_active(GTK_WINDOW(window))) return;
    Place place = get_shown_place(window);
    if (place.kind != PLACE_NONE) mark_place_seen(window, place);
}

void app_window_start_unread(AppWindow* window)
{
    // Loaded each time an account is loaded, while the connections below are made once per window.
    db_load_last_seen_times(window->db, window->account_db_id, &window->contacts, &window->procedures);
    // The stored value is a mark and is not read as a pointer. Without it, a second load would
    // connect the handlers twice.
    if (!g_object_get_data(G_OBJECT(window), "tessel-unread-watched")) {
        g_object_set_data(G_OBJECT(window), "tessel-unread-watched", window);
        g_signal_connect(window, "notify::is-active", G_CALLBACK(app_window_shown_place_changed_handle), window);
        // Both stacks matter: this one chooses the contact or procedure, the outer one whether the
        // main page is visible at all.
        g_signal_connect(window->main_page_stack, "notify::visible-child",
                         G_CALLBACK(app_window_shown_place_changed_handle), window);
        g_signal_connect(window->stack, "notify::visible-child", G_CALLBACK(app_window_shown_place_changed_handle),
                         window);
        add_notification_actions(G_APPLICATION(gtk_window_get_application(GTK_WINDOW(window))));
    }
}

// The step must already be in the records when this is called, because the badges are recounted
// from them and not increased by one.
void app_window_note_received_step(AppWindow* window, Place place, const char* title, const char* body)
{
    Place shown = get_shown_place(window);
    bool is_active = gtk_window_is_active(GTK_WINDOW(window));
    // All four fields have to match. With clause A's chat open, a message in clause B's chat has
    // the same kind and procedure but another clause, so it gets a badge instead of being marked
    // seen.
    bool is_shown = shown.kind == place.kind && shown.contact == place.contact && shown.procedure == place.procedure &&
                    shown.clause == place.clause;
    // mark_place_seen refreshes the rows itself once it has moved the seen time.
    if (is_shown && is_active) mark_place_seen(window, place);
    else update_place_rows(window, place);
    // The focus alone decides about the notification. In an active window showing another place,
    // the badge is the whole notice; in an inactive one, even the shown place sends a
    // notification.
    if (!is_active) {
        char* place_name = alloc_place_name(place);
        send_place_notification(window, place_name, title, body);
        g_free(place_name);
    }
}

// ---- Places by name -----------------------------------------------------------------------------

char* alloc_place_name(Place place)
{
    // The name uses the database id, as in "contact/7", because a notification can outlive the
    // records' addresses when its window is closed and opened again. An empty place gives "",
    // which find_place_by_name turns back into an empty place.
    switch (place.kind) {
    case PLACE_CONTACT: return g_strdup_printf("contact/%lu", (unsigned long)place.contact->db_id);
    case PLACE_PROCEDURE: return g_strdup_printf("procedure/%lu", (unsigned long)place.procedure->db_id);
    case PLACE_CLAUSE_CHAT: return g_strdup_printf("clause/%lu", (unsigned long)place.clause->db_id);
    default: return g_strdup("");
    }
}

Place find_place_by_name(AppWindow* window, const char* name)
{
    Place place = {};
    const char* slash = strchr(name, '/');
    if (!slash) return place;
    char* end = nullptr;
    u64 db_id = strtoull(slash + 1, &end, 10);
    // "clause/12" passes. "clause/" gives 0 and "clause/12x" stops at the x, so both are refused.
    // Refusing 0 also keeps a name from matching a record that is not stored yet.
    if (db_id == 0 || !end || *end) return place;
    // A view into name up to the slash, not a terminated copy: compare it by size and do not keep
    // it longer than name.
    String kind = {(char*)name, (u64)(slash - name)};
    if (kind == "contact") {
        for (u32 i = 0; i < window->contacts.count; i++)
            if (window->contacts.contacts[i]->db_id == db_id) return Place{PLACE_CONTACT, window->contacts.contacts[i]};
        return place;
    }
    for (u32 i = 0; i < window->procedures.count; i++) {
        Procedure* procedure = window->procedures.procedures[i];
        if (kind == "procedure" && procedure->db_id == db_id) return Place{PLACE_PROCEDURE, nullptr, procedure};
        // An unknown kind is skipped for every procedure and ends as an empty place.
        if (!(kind == "clause")) continue;
        // The name holds the clause's id alone, so the clauses of each procedure are searched and
        // the procedure is filled in from where the clause is found.
        for (u32 k = 0; k < procedure->clauses_count; k++)
            if (procedure->clauses[k]->db_id == db_id)
                return Place{PLACE_CLAUSE_CHAT, nullptr, procedure, procedure->clauses[k]};
    }
    return place;
}

static void show_procedure_inner_page(AppWindow* window, Place place)
{
    ProcedureView* view = app_window_get_procedure_view(window, place.procedure);
    // Before the procedure's page is built there is nothing to set, which is why
    // app_window_open_place calls this a second time.
    if (!view) return;
    ClauseChatPage* page =
        place.kind == PLACE_CLAUSE_CHAT ? procedure_view_get_clause_chat_page(view, place.clause) : nullptr;
    if (page) procedure_view_show_clause_chat_page(view, page);
    else procedure_view_show_clause(view);
}

void app_window_open_place(AppWindow* window, Place place)
{
    if (!window->is_account_loaded) return;
    if (place.kind == PLACE_CONTACT) {
        ContactChatPage* page = app_window_get_contact_chat_page(window, place.contact);
        if (page) gtk_stack_set_visible_child(window->main_page_stack, GTK_WIDGET(page));
    } else if (place.kind == PLACE_PROCEDURE || place.kind == PLACE_CLAUSE_CHAT) {
        // The inner page first, so that the page the procedure showed last is not passed through
        // (and seen) on the way; a page made just now gets it after.
        show_procedure_inner_page(window, place);
        app_window_show_procedure(window, place.procedure);
        show_procedure_inner_page(window, place);
    }
    // If the place was already visible no stack changes and no handler runs, so the place is
    // marked here directly.
    app_window_mark_shown_place_seen(window);
}

// ---- Received steps -----------------------------------------------------------------------------

// A notification shows the start of a long text.
static const glong NOTICE_BODY_CHARS = 200;

static char* alloc_shown_text(String text)
{
    ValidText valid = make_valid_text(text);
    // A negative size marks a null-terminated text; otherwise the size is the length to copy. The
    // copy is made before the valid text is released.
    char* whole = valid.size < 0 ? g_strdup(valid.data) : g_strndup(valid.data, valid.size);
    dealloc_valid_text(valid);
    // The limit counts characters, not bytes, so a cut cannot split a character. A text of 200
    // characters stays whole; one of 250 becomes its first 200 and an ellipsis.
    if (g_utf8_strlen(whole, -1) <= NOTICE_BODY_CHARS) return whole;
    char* start = g_utf8_substring(whole, 0, NOTICE_BODY_CHARS);
    char* shown = g_strconcat(start, "\u2026", nullptr);
    g_free(start);
    g_free(whole);
    return shown;
}

// "bob@localhost in “Lease”": who, and in which procedure.
static char* alloc_step_title(AppWindow* window, Procedure* procedure, String author)
{
    // Name and title are shortened separately, so a very long name cannot push the procedure's
    // title out.
    char* name = alloc_shown_text(get_contact_display_name(&window->contacts, author));
    char* title = alloc_shown_text(procedure->title);
    char* text = g_strdup_printf(_("%s in \u201c%s\u201d"), name, title);
    g_free(title);
    g_free(name);
    return text;
}

void note_received_contact_message(AppWindow* window, Contact* contact, ContactMessage* message)
{
    char* title = alloc_shown_text(get_contact_display_name(&window->contacts, contact->bare_jid));
    char* body = alloc_shown_text(message->body);
    // The fields not named here become null, which the comparison with the shown place relies on.
    app_window_note_received_step(window, Place{PLACE_CONTACT, contact}, title, body);
    g_free(body);
    g_free(title);
}

void note_received_clause_message(AppWindow* window, Procedure* procedure, Clause* clause, ClauseMessage* message)
{
    char* title = alloc_step_title(window, procedure, message->author);
    char* body = alloc_shown_text(message->text);
    // The procedure is given along with the clause: the row to update is found through it.
    app_window_note_received_step(window, Place{PLACE_CLAUSE_CHAT, nullptr, procedure, clause}, title, body);
    g_free(body);
    g_free(title);
}

void note_received_revision(AppWindow* window, Procedure* procedure, ClauseRevision* revision)
{
    char* title = alloc_step_title(window, procedure, revision->author);
    char* text = alloc_shown_text(revision->text);
    // The text was shortened before it is put in, so the words in front of it are never cut.
    char* body = g_strdup_printf(_("Revised a clause: %s"), text);
    app_window_note_received_step(window, Place{PLACE_PROCEDURE, nullptr, procedure}, title, body);
    g_free(body);
    g_free(text);
    g_free(title);
}

void note_received_decision(AppWindow* window, Procedure* procedure, ClauseRevisionDecision* decision)
{
    char* title = alloc_step_title(window, procedure, decision->author);
    // Any status other than DECISION_AGREE is worded as a disagreement. Both texts are borrowed,
    // so body is not freed, unlike in the functions above.
    const char* body = decision->status == DECISION_AGREE ? _("Agreed to a revision.") : _("Disagreed with a revision.");
    app_window_note_received_step(window, Place{PLACE_PROCEDURE, nullptr, procedure}, title, body);
    g_free(title);
}

void attach_unread(AppWindow* window)
{
    // This handler loads the seen times that the next one counts with, so "account-loaded" has to
    // be emitted before "account-shown".
    g_signal_connect(window, "account-loaded", G_CALLBACK(app_window_start_unread), nullptr);
    g_signal_connect(window, "account-shown", G_CALLBACK(app_window_update_unread), nullptr);
    // G_CALLBACK casts away the parameter types, so the compiler does not notice when a signal's
    // parameters and its handler differ; change them together.
    g_signal_connect(window, "contact-message-received", G_CALLBACK(note_received_contact_message), nullptr);
    g_signal_connect(window, "clause-message-received", G_CALLBACK(note_received_clause_message), nullptr);
    g_signal_connect(window, "revision-received", G_CALLBACK(note_received_revision), nullptr);
    g_signal_connect(window, "decision-received", G_CALLBACK(note_received_decision), nullptr);
    // Drops the record's count, so that the total does not keep unread steps of a record that is
    // gone.
    g_signal_connect(window, "record-removed", G_CALLBACK(forget_unread_record), nullptr);
}
