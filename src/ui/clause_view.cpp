// The clause view: one clause of a procedure, its committed revisions, the own draft and the decisions.
#include "ui/clause_view.h"

#include "base/tessel.h"
#include "store/db.h"
#include "ui/clause_revision_list_item.h"
#include "ui/i18n.h"
#include "ui/widgets.h"

// Shows a clause's revisions and draft in one text view, and turns typing, commits and decisions
// into records that are stored and sent. Typing clears the shown revision and switches the view to
// draft mode; showing a revision switches it back. Typed text is at first only flagged as changed,
// and becomes a draft record on focus-out or when clause_view_store_draft is called. A committed
// revision or a decision is handed to the store first and then sent or queued under its row id.
// The marks in the menu and the status line are derived from the pending records and that queue.
G_DEFINE_TYPE(ClauseView, clause_view, GTK_TYPE_BOX)

static guint chat_signal;
static guint abandon_signal;

static String get_own_bare_jid(ClauseView* view)
{
    return session_get_account(view->context->session).bare_jid;
}

// Every element made here takes its time from the window's clock, so that no two share an id.
static s64 take_time(ClauseView* view)
{
    return take_element_time(view->context->clock, get_posix_time());
}

// A row id alone is not enough: a decision with row id 7 whose new status still waits to be
// written counts as not stored.
static bool is_stored(ClauseView* view, void* record, u64 db_id)
{
    return db_id != 0 && !is_record_pending(view->context->pending, record);
}

static void store(ClauseView* view, PendingRecordKind kind, void* record, void* parent)
{
    store_record(view->context->pending, view->context->db, kind, record, parent);
}

// The clause is stored before anything under it; while it is pending, it is not queued twice.
static void store_clause(ClauseView* view)
{
    if (view->clause->db_id == 0) store(view, PENDING_CLAUSE, view->clause, view->procedure);
}

// A kind that needs no revision or no decision passes null for it: a clause passes two nulls, a
// revision passes a null decision.
static OutgoingStanza make_element_stanza(ClauseView* view, StanzaKind kind, ClauseRevision* revision,
                                          ClauseRevisionDecision* decision)
{
    OutgoingStanza stanza = {};
    stanza.kind = kind;
    stanza.procedure = view->procedure;
    stanza.clause = view->clause;
    stanza.revision = revision;
    stanza.decision = decision;
    return stanza;
}

// Sends one negotiation element of this view's clause; offline it waits in the queue, named by its
// stored record, and is built again from that record when it goes.
static void clause_view_send(ClauseView* view, StanzaKind kind, ClauseRevision* revision,
                             ClauseRevisionDecision* decision)
{
    // These defaults serve STANZA_CLAUSE. The other kinds replace both values together, so that
    // the outbox kind and the row id name the same record; their revision or decision must not be
    // null.
    u32 outbox_kind = OUTBOX_CLAUSE;
    u64 record_db_id = view->clause->db_id;
    if (kind == STANZA_CLAUSE_REVISION) {
        outbox_kind = OUTBOX_CLAUSE_REVISION;
        record_db_id = revision->db_id;
    } else if (kind == STANZA_CLAUSE_DECISION) {
        outbox_kind = OUTBOX_CLAUSE_DECISION;
        record_db_id = decision->db_id;
    }
    // On a false result the marks are worked out again, since the rows and the status line depend
    // on what is in the queue.
    if (!send_or_queue(view->context, make_element_stanza(view, kind, revision, decision), outbox_kind, record_db_id))
        clause_view_refresh_saved_state(view);
}

static bool is_queued(ClauseView* view, u32 outbox_kind, u64 db_id)
{
    return is_record_queued(view->context, outbox_kind, db_id);
}

// Whether the revision fits the server's stanza limit; when it doesn't, a dialog says so.
static bool clause_view_check_revision_size(ClauseView* view, ClauseRevision* revision)
{
    Session* session = view->context->session;
    if (session_check_stanza_size(session, make_element_stanza(view, STANZA_CLAUSE_REVISION, revision, nullptr)))
        return true;
    show_send_refusal(GTK_WIDGET(view), "The revision was not sent.", session_get_last_send_error_text(session));
    return false;
}

// The caller's JID must be one of the two parties. With initiator A and contractor B, A gives B
// and B gives A, but a stranger would give B as well.
static String get_other_party(Procedure* procedure, String own_bare_jid)
{
    return own_bare_jid != procedure->contractor ? procedure->contractor : procedure->initiator;
}

static GtkTextBuffer* clause_view_get_buffer(ClauseView* view)
{
    return gtk_text_view_get_buffer(view->text_view);
}

// Stores the buffer text as the clause's draft when it was edited since it was last stored.
static void clause_view_store_changed_text(ClauseView* view)
{
    // Focus-out comes often without any typing. Without this test each one would give the draft a
    // new time and write it again.
    if (!view->is_text_changed) return;
    char* text = gtk_text_buffer_get_all_text(clause_view_get_buffer(view));
    Clause* clause = view->clause;
    ClauseRevision* draft = clause->draft;
    if (draft && draft->status == REVISION_DRAFT) {
        // The draft is changed in place rather than replaced, so a pending entry for it still
        // refers to the same record.
        draft->time = take_time(view);
        dealloc_string(draft->text);
        draft->text = alloc_string(text);
        // A draft whose row is still pending gets its new text with that row.
        if (draft->db_id) store(view, PENDING_DRAFT_TEXT, draft, nullptr);
        else store(view, PENDING_REVISION, draft, clause);
    } else if (draft) {
        console_put("Warning: The clause's draft is not a draft; the typing was not stored.\n");
    } else {
        // The clause goes first because the draft is stored under it. Its row id is read on the
        // next line, after this call, so that an id given here reaches the draft.
        store_clause(view);
        clause->draft = alloc_clause_revision(0, clause->db_id, take_time(view), get_own_bare_jid(view),
                                              REVISION_DRAFT, to_string(text));
        store(view, PENDING_REVISION, clause->draft, clause);
    }
    g_free(text);
    view->is_text_changed = false;
    clause_view_refresh_saved_state(view);
}

// Deletes and frees the clause's draft, if it has one.
static void clause_view_drop_draft(ClauseView* view)
{
    Clause* clause = view->clause;
    if (!clause->draft) return;
    // Pending entries are looked up by the record's address, so this one must go before the record
    // is freed.
    forget_pending_record(view->context->pending, clause->draft);
    // A draft without a row id has no row to delete. The call needs the record, so it comes before
    // the record is freed.
    if (clause->draft->db_id) db_delete_clause_revision(view->context->db, clause->draft);
    dealloc_clause_revision(clause->draft);
    // The rest of the view takes a null draft to mean that there is none, and the next typing then
    // allocates a new one.
    clause->draft = nullptr;
}

static void clause_view_text_changed_handle(GtkTextBuffer* buffer, gpointer user_data)
{
    ClauseView* view = TESSEL_CLAUSE_VIEW(user_data);
    _console_put(STRING_LITERAL("\"CLAUSE CHANGE\""), "CLAUSE CHANGE");
    if (!view->clause) return;
    // Typing over a shown revision doesn't alter that revision: it only stops being the shown one,
    // and the text becomes a draft. last_shown_revision still remembers it, so that Cancel can go
    // back.
    view->revision = nullptr;
    view->is_text_changed = true;
    // Only the first change enters draft mode; later ones find is_draft set.
    if (!view->is_draft) clause_view_begin_draft(view);
    // Comes after clause_view_begin_draft, which enables Commit regardless of the text. Deleting
    // the last character must disable it again.
    gtk_widget_set_sensitive(GTK_WIDGET(view->commit_button), gtk_text_buffer_get_char_count(buffer) > 0);
}

static gboolean clause_view_focus_out_handle(GtkWidget* widget, GdkEventFocus* event, gpointer user_data)
{
    ClauseView* view = TESSEL_CLAUSE_VIEW(user_data);
    _console_put(STRING_LITERAL("\"FOCUSE OUT\""), "FOCUSE OUT");
    // An abandoned clause loses the focus while its view is destroyed: nothing is left to store.
    if (view->clause) clause_view_store_changed_text(view);
    // FALSE lets the event go on to the widget's own focus-out handling.
    return FALSE;
}

// Makes a committed revision of the text on screen. The steps that can refuse, the size check and
// the adding to the clause, come before the draft is dropped, so a refusal leaves the user's text
// and draft in place.
static void clause_view_commit_button_handle(GtkButton* button, gpointer user_data)
{
    ClauseView* view = TESSEL_CLAUSE_VIEW(user_data);
    if (!view->is_draft) return;
    GtkTextBuffer* buffer = clause_view_get_buffer(view);
    if (gtk_text_buffer_get_char_count(buffer) == 0) return;
    Clause* clause = view->clause;
    String own = get_own_bare_jid(view);

    // The text is read from the buffer and not from clause->draft, which may be older or not exist
    // yet when the latest typing has not been stored.
    char* text = gtk_text_buffer_get_all_text(buffer);
    ClauseRevision* revision =
        alloc_clause_revision(0, clause->db_id, take_time(view), own, REVISION_COMMITTED, to_string(text));
    g_free(text);
    // One the server would refuse is not committed: the draft stays as it is, unsent.
    if (!clause_view_check_revision_size(view, revision)) {
        dealloc_clause_revision(revision);
        return;
    }
    // Refused only without memory: the draft then stays as it is, unsent.
    if (!clause_add_revision(clause, revision)) {
        // Until the clause has accepted the revision, it belongs to this function, which must free
        // it on either refusal.
        dealloc_clause_revision(revision);
        return;
    }
    clause_view_remove_draft_from_revisions_select_list(view);
    clause_view_drop_draft(view);
    store_clause(view);
    clause_view_add_revision(view, revision);
    // Sent even when the write fails: the revision then shows "(not saved)" until a retry stores it.
    store(view, PENDING_REVISION, revision, clause);
    // Also clears is_draft and is_text_changed, so a later focus-out doesn't store the text just
    // committed as a new draft.
    clause_view_show_revision(view, revision, own);

    // The other party learns of a clause together with its first revision, clause first.
    if (clause->revisions_count == 1) {
        // The count includes the revision just added, so 1 means that this is the clause's first.
        clause_view_enable_chat(view);
        // Only the clause's initiator announces it. When the other party initiated the clause,
        // they need no stanza for it, and just the revision is sent.
        if (own == clause->initiator) clause_view_send(view, STANZA_CLAUSE, nullptr, nullptr);
    }
    clause_view_send(view, STANZA_CLAUSE_REVISION, revision, nullptr);
}

static void clause_view_cancel_button_handle(GtkButton* button, gpointer user_data)
{
    ClauseView* view = TESSEL_CLAUSE_VIEW(user_data);
    if (!view->is_draft) return;
    Clause* clause = view->clause;
    // With a committed revision there is something to return to, and only the draft is discarded.
    // With none, the whole clause is given up below.
    if (clause->revisions_count > 0) {
        clause_view_remove_draft_from_revisions_select_list(view);
        ClauseRevision* back = view->last_shown_revision;
        // No revision may have been shown yet, for instance when the view was opened on the draft.
        // Then the last one in the clause is taken: index 2 of three.
        if (!back) back = clause->revisions[clause->revisions_count - 1];
        clause_view_drop_draft(view);
        view->is_text_changed = false;
        clause_view_show_revision(view, back, get_own_bare_jid(view));
        return;
    }
    // Never committed: the other party never heard of the clause; the procedure's page removes it.
    view->is_text_changed = false;
    // This is the last step, so nothing here touches the view after a handler has removed it.
    g_signal_emit(view, abandon_signal, 0);
}

static void clause_view_decide(ClauseView* view, DecisionStatus status)
{
    // Null while a draft is on screen or before any revision has been shown: there is nothing to
    // decide on.
    if (!view->revision) return;
    // A party decides on the other party's revisions only.
    if (view->revision->author == get_own_bare_jid(view)) {
        console_put("Warning: A decision on one's own revision was not made.\n");
        return;
    }
    clause_view_make_new_decision(view, get_own_bare_jid(view), status);
    // The choice just made is disabled and the opposite one stays open, so a party can change its
    // mind: after Agree, only Disagree can be clicked.
    gtk_widget_set_sensitive(GTK_WIDGET(view->agree_button), status != DECISION_AGREE);
    gtk_widget_set_sensitive(GTK_WIDGET(view->disagree_button), status != DECISION_DISAGREE);
}

static void clause_view_agree_button_handle(GtkButton* button, gpointer user_data)
{
    clause_view_decide(TESSEL_CLAUSE_VIEW(user_data), DECISION_AGREE);
}

static void clause_view_disagree_button_handle(GtkButton* button, gpointer user_data)
{
    clause_view_decide(TESSEL_CLAUSE_VIEW(user_data), DECISION_DISAGREE);
}

static void clause_view_chat_button_handle(GtkButton* button, gpointer user_data)
{
    ClauseView* view = TESSEL_CLAUSE_VIEW(user_data);
    if (view->clause) g_signal_emit(view, chat_signal, 0);
}

static void clause_view_revision_select_list_box_row_activate_handle(GtkListBox* list_box, GtkListBoxRow* row,
                                                                     gpointer user_data)
{
    ClauseView* view = TESSEL_CLAUSE_VIEW(user_data);
    ClauseRevisionListItem* item = TESSEL_CLAUSE_REVISION_LIST_ITEM(gtk_bin_get_child(GTK_BIN(row)));
    gtk_popover_popdown(view->revision_select_popover);
    if (!item || !view->clause) return;
    // A row without a revision is the draft row.
    if (!item->revision) {
        clause_view_show_draft(view);
        return;
    }
    clause_view_show_revision(view, item->revision, get_own_bare_jid(view));
}

static void clause_view_map_handle(GtkWidget* widget, gpointer user_data)
{
    ClauseView* view = TESSEL_CLAUSE_VIEW(widget);
    // The popover is null once the view has been destroyed, and one that is already attached is
    // not set again.
    if (view->revision_select_popover &&
        gtk_menu_button_get_popover(view->revision_select_menu_button) != GTK_POPOVER(view->revision_select_popover))
        gtk_menu_button_set_popover(view->revision_select_menu_button, GTK_WIDGET(view->revision_select_popover));
}

static void clause_view_unmap_handle(GtkWidget* widget, gpointer user_data)
{
    ClauseView* view = TESSEL_CLAUSE_VIEW(widget);
    // Detaching doesn't free the popover, because the view holds its own reference from
    // clause_view_new. The next map attaches the same one, with its rows intact.
    if (gtk_menu_button_get_popover(view->revision_select_menu_button))
        gtk_menu_button_set_popover(view->revision_select_menu_button, nullptr);
}

static void clause_view_destroy_handle(GtkWidget* widget, gpointer user_data)
{
    ClauseView* view = TESSEL_CLAUSE_VIEW(widget);
    // GTK may emit "destroy" more than once for a widget; the null pointer set at the end makes a
    // second run do nothing.
    if (!view->revision_select_popover) return;
    if (gtk_menu_button_get_popover(view->revision_select_menu_button))
        gtk_menu_button_set_popover(view->revision_select_menu_button, nullptr);
    // The popover is detached first, then destroyed with its content, and only then is the view's
    // reference given up. Destroying alone would leave that reference held.
    gtk_widget_destroy(GTK_WIDGET(view->revision_select_popover));
    g_object_unref(view->revision_select_popover);
    view->revision_select_popover = nullptr;
}

static void clause_view_class_init(ClauseViewClass* klass)
{
    GtkWidgetClass* widget_class = GTK_WIDGET_CLASS(klass);
    gtk_widget_class_set_template_from_resource(widget_class, "/org/mornix/tessel/clause_view.ui");
    // Each name bound here must be both a field of ClauseView and an object id in the template.
    // The callbacks further down are looked up by their function names, so renaming one means
    // changing the template too.
    gtk_widget_class_bind_template_child(widget_class, ClauseView, chat_button);
    gtk_widget_class_bind_template_child(widget_class, ClauseView, text_view);
    gtk_widget_class_bind_template_child(widget_class, ClauseView, revision_select_menu_button);
    gtk_widget_class_bind_template_child(widget_class, ClauseView, revision_status_label);
    gtk_widget_class_bind_template_child(widget_class, ClauseView, decision_status_label);
    gtk_widget_class_bind_template_child(widget_class, ClauseView, agree_button);
    gtk_widget_class_bind_template_child(widget_class, ClauseView, disagree_button);
    gtk_widget_class_bind_template_child(widget_class, ClauseView, commit_button);
    gtk_widget_class_bind_template_child(widget_class, ClauseView, cancel_button);
    gtk_widget_class_bind_template_callback(widget_class, clause_view_chat_button_handle);
    gtk_widget_class_bind_template_callback(widget_class, clause_view_focus_out_handle);
    gtk_widget_class_bind_template_callback(widget_class, clause_view_commit_button_handle);
    gtk_widget_class_bind_template_callback(widget_class, clause_view_cancel_button_handle);
    gtk_widget_class_bind_template_callback(widget_class, clause_view_agree_button_handle);
    gtk_widget_class_bind_template_callback(widget_class, clause_view_disagree_button_handle);
    gtk_widget_class_bind_template_callback(widget_class, clause_view_map_handle);
    gtk_widget_class_bind_template_callback(widget_class, clause_view_unmap_handle);
    gtk_widget_class_bind_template_callback(widget_class, clause_view_destroy_handle);
    chat_signal = g_signal_new("chat", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr,
                               G_TYPE_NONE, 0);
    abandon_signal = g_signal_new("abandon", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                                  nullptr, G_TYPE_NONE, 0);
}

static void clause_view_init(ClauseView* view)
{
    // Fills the bound child fields. It runs inside g_object_new, so clause_view_new can use
    // text_view and the buttons at once.
    gtk_widget_init_template(GTK_WIDGET(view));
}

// Builds the view and its menu but puts no text on screen: the caller follows with
// clause_view_show_revision or clause_view_show_draft. The context, procedure and clause are not
// freed by the view and must outlive its use of them. Fields not set here, such as is_draft and
// last_shown_revision, start as zero.
GtkWidget* clause_view_new(ViewContext* context, Procedure* procedure, Clause* clause)
{
    ClauseView* view = TESSEL_CLAUSE_VIEW(g_object_new(clause_view_get_type(), nullptr));
    view->context = context;
    view->procedure = procedure;
    view->clause = clause;
    view->revision = nullptr;
    view->is_text_changed = false;
    view->has_draft_row = false;

    view->revision_select_list_box = GTK_LIST_BOX(gtk_list_box_new());
    view->revision_select_scrolled_window = GTK_SCROLLED_WINDOW(gtk_scrolled_window_new(nullptr, nullptr));
    gtk_scrolled_window_set_policy(view->revision_select_scrolled_window, GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_min_content_height(view->revision_select_scrolled_window, 300);
    gtk_container_add(GTK_CONTAINER(view->revision_select_scrolled_window),
                      GTK_WIDGET(view->revision_select_list_box));
    // Widgets made in code start hidden in GTK 3, and showing the popover does not show what is
    // inside it.
    gtk_widget_show(GTK_WIDGET(view->revision_select_list_box));
    gtk_widget_show(GTK_WIDGET(view->revision_select_scrolled_window));

    // A window keeps a list of the popovers attached in it and searches it for each one it places, so
    // with thousands of clause views every layout would be quadratic. The popover is therefore held
    // by the view and attached to its menu button only while the view is on screen.
    view->revision_select_popover = GTK_POPOVER(g_object_ref_sink(gtk_popover_new(nullptr)));
    gtk_container_add(GTK_CONTAINER(view->revision_select_popover),
                      GTK_WIDGET(view->revision_select_scrolled_window));

    // Chat is enabled only from the first revision on, as in the commit handler, because the other
    // party doesn't know of the clause before that.
    if (clause->revisions_count > 0) {
        clause_view_enable_chat(view);
        for (u32 i = 0; i < clause->revisions_count; i++) clause_view_add_revision(view, clause->revisions[i]);
    }

    // clause_view_set_text disconnects and reconnects this handler by function and data, so both
    // must be the same in the two places.
    g_signal_connect(clause_view_get_buffer(view), "changed", G_CALLBACK(clause_view_text_changed_handle), view);
    g_signal_connect(view->revision_select_list_box, "row-activated",
                     G_CALLBACK(clause_view_revision_select_list_box_row_activate_handle), view);
    return GTK_WIDGET(view);
}

void clause_view_enable_chat(ClauseView* view)
{
    gtk_widget_set_sensitive(GTK_WIDGET(view->chat_button), TRUE);
}

// Appends a row at the end of the menu without looking for an existing one. A second call with the
// same revision would give two rows, of which the lookup finds only the first.
void clause_view_add_revision(ClauseView* view, ClauseRevision* revision)
{
    GtkWidget* item = clause_revision_list_item_new(revision);
    clause_revision_list_item_set_saved(TESSEL_CLAUSE_REVISION_LIST_ITEM(item),
                                        is_stored(view, revision, revision->db_id));
    clause_revision_list_item_set_queued(TESSEL_CLAUSE_REVISION_LIST_ITEM(item),
                                         is_queued(view, OUTBOX_CLAUSE_REVISION, revision->db_id));
    gtk_widget_show(item);
    gtk_container_add(GTK_CONTAINER(view->revision_select_list_box), item);
}

// Compares addresses, not contents: an equal copy of a revision is not one of the clause's.
static bool is_clause_revision(Clause* clause, ClauseRevision* revision)
{
    for (u32 i = 0; i < clause->revisions_count; i++)
        if (clause->revisions[i] == revision) return true;
    return false;
}

// The other party's decision, under the one name shown for them ("bob@example.org agrees").
static void set_others_decision_label(ClauseView* view, DecisionStatus status)
{
    String other = get_other_party(view->procedure, get_own_bare_jid(view));
    String name = get_contact_display_name(view->context->contacts, other);
    // A String carries its size, while the translated format takes a terminated string through %s,
    // so the name is copied with a terminator.
    char* name_cstr = g_strndup(name.data, name.size);
    bool agrees = status == DECISION_AGREE;
    // TRANSLATORS: %s is the other party's name; they agree or disagree with the revision shown.
    char* decision = g_strdup_printf(agrees ? _("%s agrees") : _("%s disagrees"), name_cstr);
    // The escaping printf keeps a name from being read as markup: the ampersand in "A & B" appears
    // as it is and does not spoil the label.
    char* text = g_markup_printf_escaped("<span foreground=\"%s\">%s</span>", agrees ? "#2b2" : "#e44", decision);
    g_free(decision);
    gtk_label_set_markup(view->decision_status_label, text);
    g_free(text);
    g_free(name_cstr);
}

// The status line: the revision shown (author and time) or "draft", with "(not saved)" while a step
// it stands for (the clause, the revision or draft, the own decision on it) is not in the store.
static void clause_view_update_status_label(ClauseView* view)
{
    Clause* clause = view->clause;
    if (!clause) return;
    // Both branches start from the clause's own state, so a stored revision under an unstored
    // clause still shows as not saved.
    bool is_saved = is_stored(view, clause, clause->db_id);
    char* status = nullptr;
    // Also taken when neither a draft nor a revision is on screen. The draft record may not exist
    // yet right after the first keystroke; then the clause alone decides.
    if (view->is_draft || !view->revision) {
        if (clause->draft) is_saved = is_saved && is_stored(view, clause->draft, clause->draft->db_id);
        // TRANSLATORS: a clause's text not committed yet; "(not saved)" follows while the store lacks it.
        status = is_saved ? g_strdup(_("draft")) : g_strdup_printf("%s %s", _("draft"), _("(not saved)"));
    } else {
        ClauseRevision* revision = view->revision;
        is_saved = is_saved && is_stored(view, revision, revision->db_id);
        ClauseRevisionDecision* own = get_revision_decision_by_author(revision, get_own_bare_jid(view));
        if (own) is_saved = is_saved && is_stored(view, own, own->db_id);
        // Offline steps wait in the queue: the revision itself, or the own decision on it.
        bool is_waiting = is_queued(view, OUTBOX_CLAUSE_REVISION, revision->db_id) ||
                          (own && is_queued(view, OUTBOX_CLAUSE_DECISION, own->db_id));
        const char* mark = get_record_mark(is_saved, is_waiting);
        // The same form as the revision's row in the menu, so that the two can be matched by eye.
        status = g_strdup_printf("%.*s:%ld%s%s", (int)revision->author.size, revision->author.data,
                                 (long)revision->time, mark ? " " : "", mark ? mark : "");
    }
    gtk_label_set_text(view->revision_status_label, status);
    g_free(status);
}

// Leaves draft mode and puts a revision on screen. The buffer is overwritten and is_text_changed
// cleared, so typing that should be kept must be stored before the call. The draft record itself
// is left alone, and its row can bring it back.
void clause_view_show_revision(ClauseView* view, ClauseRevision* revision, String own_bare_jid)
{
    if (!view->clause || !revision) {
        console_put("Warning: No revision to show in the clause view.\n");
        return;
    }
    // The menu is searched first, and the clause's own array only when no row is found. A revision
    // of the clause without a row gets one; a foreign revision is refused before any state
    // changes.
    GtkListBoxRow* row = clause_revision_list_item_find_row(view->revision_select_list_box, revision);
    if (!row && !is_clause_revision(view->clause, revision)) {
        console_put("Warning: The revision to show isn't one of the clause's; it was not shown.\n");
        return;
    }
    if (!row) {
        console_put("Warning: The revision to show had no row in the clause's revision menu; it was added.\n");
        clause_view_add_revision(view, revision);
        row = clause_revision_list_item_find_row(view->revision_select_list_box, revision);
    }
    // Selecting by code emits "row-selected" and not "row-activated", so this does not call back
    // into the function through the menu's handler.
    gtk_list_box_select_row(view->revision_select_list_box, row);

    // These fields must be set before clause_view_update_status_label, which chooses its text by
    // is_draft and revision.
    view->revision = revision;
    view->last_shown_revision = revision;
    view->is_text_changed = false;
    view->is_draft = false;
    gtk_widget_set_sensitive(GTK_WIDGET(view->commit_button), FALSE);
    gtk_widget_set_sensitive(GTK_WIDGET(view->cancel_button), FALSE);
    clause_view_set_text(view, revision->text);
    clause_view_update_status_label(view);

    // Agree and disagree are the other party's revisions' alone.
    bool is_others = revision->author != own_bare_jid;
    ClauseRevisionDecision* own = get_revision_decision_by_author(revision, own_bare_jid);
    DecisionStatus own_status = own ? own->status : DECISION_INVALID;
    // With no decision made, both buttons are open on the other party's revision; after agreeing,
    // only Disagree is. On one's own revision neither is.
    gtk_widget_set_sensitive(GTK_WIDGET(view->agree_button), is_others && own_status != DECISION_AGREE);
    gtk_widget_set_sensitive(GTK_WIDGET(view->disagree_button), is_others && own_status != DECISION_DISAGREE);

    // The other party decides on the own revisions only: on its own, a decision means nothing.
    String other = get_other_party(view->procedure, own_bare_jid);
    ClauseRevisionDecision* others = is_others ? nullptr : get_revision_decision_by_author(revision, other);
    if (others && others->status == DECISION_AGREE) {
        clause_view_set_others_decision_to_agree(view);
    } else if (others && others->status == DECISION_DISAGREE) {
        clause_view_set_others_decision_to_disagree(view);
    } else {
        // Clears what an earlier revision may have left in the label.
        gtk_label_set_markup(view->decision_status_label, " ");
    }
}

void clause_view_show_draft(ClauseView* view)
{
    if (!view->clause || !view->clause->draft) return;
    // Shows the draft as last stored in the record, so it replaces anything in the buffer that was
    // not stored.
    clause_view_set_text(view, view->clause->draft->text);
    view->is_text_changed = false;
    // The draft is on screen now: decisions act on no revision until one is shown again.
    view->revision = nullptr;
    clause_view_set_draft_mode(view);
    // Comes after clause_view_set_draft_mode, which enables Commit regardless of the text; an
    // empty draft must not be committed.
    gtk_widget_set_sensitive(GTK_WIDGET(view->commit_button), view->clause->draft->text.size > 0);
}

// Sets the flag and the widgets only: the text, the menu row and view->revision are left to the
// callers.
void clause_view_set_draft_mode(ClauseView* view)
{
    view->is_draft = true;
    // Needs is_draft set already, or the label would still describe the revision shown before.
    clause_view_update_status_label(view);
    gtk_label_set_markup(view->decision_status_label, " ");
    gtk_widget_set_sensitive(GTK_WIDGET(view->agree_button), FALSE);
    gtk_widget_set_sensitive(GTK_WIDGET(view->disagree_button), FALSE);
    gtk_widget_set_sensitive(GTK_WIDGET(view->commit_button), TRUE);
    gtk_widget_set_sensitive(GTK_WIDGET(view->cancel_button), TRUE);
}

void clause_view_begin_draft(ClauseView* view)
{
    // The flag keeps the menu to a single draft row, whether that row came from here or from
    // clause_view_add_draft_row.
    if (!view->has_draft_row) {
        view->has_draft_row = true;
        GtkWidget* item = clause_revision_list_item_new_draft();
        gtk_widget_show(item);
        gtk_container_add(GTK_CONTAINER(view->revision_select_list_box), item);
    }
    GtkListBoxRow* row = clause_revision_list_item_draft_find_row(view->revision_select_list_box);
    // This emits no "row-activated", whose handler would load the stored draft over the text being
    // typed.
    if (row) gtk_list_box_select_row(view->revision_select_list_box, row);
    clause_view_set_draft_mode(view);
}

// For a draft that already exists: unlike clause_view_begin_draft, it neither selects the row nor
// enters draft mode, so what is on screen stays.
void clause_view_add_draft_row(ClauseView* view)
{
    if (!view->clause || !view->clause->draft || view->has_draft_row) return;
    view->has_draft_row = true;
    GtkWidget* item = clause_revision_list_item_new_draft();
    gtk_widget_show(item);
    gtk_container_add(GTK_CONTAINER(view->revision_select_list_box), item);
    // A new row claims to be saved, so its real state is worked out at once.
    clause_view_refresh_saved_state(view);
}

void clause_view_refresh_saved_state(ClauseView* view)
{
    Clause* clause = view->clause;
    if (!clause) return;
    // An unstored clause marks all its rows, even those whose own revision is stored.
    bool is_clause_saved = is_stored(view, clause, clause->db_id);
    GList* children = gtk_container_get_children(GTK_CONTAINER(view->revision_select_list_box));
    for (GList* child = children; child; child = child->next) {
        ClauseRevisionListItem* item =
            TESSEL_CLAUSE_REVISION_LIST_ITEM(gtk_bin_get_child(GTK_BIN(child->data)));
        if (!item) continue;
        // The draft row holds no revision, so it is judged by clause->draft. That is null between
        // the first keystroke and the first storing, and then only the clause counts.
        ClauseRevision* revision = item->revision ? item->revision : clause->draft;
        bool is_saved = is_clause_saved && (!revision || is_stored(view, revision, revision->db_id));
        clause_revision_list_item_set_saved(item, is_saved);
        // A draft is not sent, so its row is not looked up in the queue. The test on
        // item->revision also keeps a null revision from being read.
        clause_revision_list_item_set_queued(item,
                                             item->revision && is_queued(view, OUTBOX_CLAUSE_REVISION, revision->db_id));
    }
    g_list_free(children);
    clause_view_update_status_label(view);
}

void clause_view_set_others_revision_decision(ClauseView* view, ClauseRevision* revision,
                                              ClauseRevisionDecision* decision)
{
    // A decision on a revision that is not on screen changes nothing here;
    // clause_view_show_revision reads it from the record when that revision is shown.
    if (!view->revision || revision != view->revision || !decision) return;
    if (decision->author == revision->author) return;
    if (decision->status == DECISION_AGREE) {
        clause_view_set_others_decision_to_agree(view);
    } else if (decision->status == DECISION_DISAGREE) {
        clause_view_set_others_decision_to_disagree(view);
    }
}

void clause_view_set_others_decision_to_agree(ClauseView* view)
{
    set_others_decision_label(view, DECISION_AGREE);
}

void clause_view_set_others_decision_to_disagree(ClauseView* view)
{
    set_others_decision_label(view, DECISION_DISAGREE);
}

void clause_view_set_text(ClauseView* view, String text)
{
    GtkTextBuffer* buffer = clause_view_get_buffer(view);
    ValidText shown = make_valid_text(text);
    // The handler is taken off while the text is replaced. Otherwise it would take the new text
    // for typing, clear the shown revision and begin a draft.
    g_signal_handlers_disconnect_by_func(buffer, (gpointer)clause_view_text_changed_handle, view);
    gtk_text_buffer_set_text(buffer, shown.data, shown.size);
    g_signal_connect(buffer, "changed", G_CALLBACK(clause_view_text_changed_handle), view);
    dealloc_valid_text(shown);
}

void clause_view_remove_draft_from_revisions_select_list(ClauseView* view)
{
    GtkListBoxRow* row = clause_revision_list_item_draft_find_row(view->revision_select_list_box);
    if (!row) {
        console_put("Warning: Trying to remove draft row from revisions list, but there's no draft there.\n");
    } else {
        // Destroying the row destroys the item inside it too.
        gtk_widget_destroy(GTK_WIDGET(row));
    }
    // Cleared in both cases, so that the next draft gets a row again.
    view->has_draft_row = false;
}

void clause_view_make_new_decision(ClauseView* view, String author, DecisionStatus status)
{
    ClauseRevision* revision = view->revision;
    if (!revision) return;
    if (revision->author == author) {
        console_put("Warning: A decision on one's own revision was not made.\n");
        return;
    }
    // An author has one decision on a revision. Agree followed by Disagree changes the same
    // record's time and status rather than adding a second.
    ClauseRevisionDecision* decision = get_revision_decision_by_author(revision, author);
    if (decision) {
        decision->time = take_time(view);
        decision->status = status;
        // A decision whose row is still pending gets the new status with that row.
        if (decision->db_id) store(view, PENDING_DECISION_STATUS, decision, nullptr);
        else store(view, PENDING_DECISION, decision, revision);
    } else {
        decision = alloc_clause_revision_decision(0, revision->db_id, take_time(view), author, status);
        if (!clause_revision_add_decision(revision, decision)) {
            // A decision the revision did not accept is still owned here; it is freed, and nothing
            // is stored or sent.
            dealloc_clause_revision_decision(decision);
            return;
        }
        store(view, PENDING_DECISION, decision, revision);
    }
    clause_view_update_status_label(view);
    // Comes after the storing, because the row id that names the decision in the queue is read
    // inside this call. A changed decision is sent just like a new one.
    clause_view_send(view, STANZA_CLAUSE_DECISION, revision, decision);
}

void clause_view_store_draft(ClauseView* view)
{
    if (!view->clause) return;
    // Must come first: it may create the draft that the next call needs. When typing has already
    // added the row, that call does nothing.
    clause_view_store_changed_text(view);
    clause_view_add_draft_row(view);
}
