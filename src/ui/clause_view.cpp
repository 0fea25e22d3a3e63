// The clause view: one clause of a procedure, its committed revisions, the own draft, the decisions,
// where the clause stands and what each revision changed.
#include "ui/clause_view.h"

#include "base/tessel.h"
#include "model/agreement.h"
#include "model/change_review.h"
#include "store/db.h"
#include "ui/change_review_row.h"
#include "ui/clause_revision_list_item.h"
#include "ui/diff_render.h"
#include "ui/i18n.h"
#include "ui/revision_label.h"
#include "ui/unread.h"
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
    return view->own_bare_jid;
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

static void clause_view_text_changed_handle(GtkTextBuffer* buffer, gpointer user_data);
static void clause_view_update_show_all(ClauseView* view);

// Puts a text in the editor as shown, not typed: no draft begins.
static void clause_view_put_text(ClauseView* view, String text)
{
    GtkTextBuffer* buffer = clause_view_get_buffer(view);
    ValidText shown = make_valid_text(text);
    g_signal_handlers_disconnect_by_func(buffer, (gpointer)clause_view_text_changed_handle, view);
    gtk_text_buffer_set_text(buffer, shown.data, shown.size);
    g_signal_connect(buffer, "changed", G_CALLBACK(clause_view_text_changed_handle), view);
    dealloc_valid_text(shown);
}

// The whole text is no longer kept apart: the editor's text is all there is, editable.
static void clause_view_drop_cut_text(ClauseView* view)
{
    dealloc_string(view->cut_text);
    view->cut_text = {};
    gtk_text_view_set_editable(view->text_view, TRUE);
}

// The editor holds the whole text from now on (its place on screen kept), editable again.
static void clause_view_uncut_text(ClauseView* view)
{
    if (!view->cut_text.data) return;
    GtkAdjustment* adjustment = gtk_scrolled_window_get_vadjustment(view->text_scrolled_window);
    gdouble at = gtk_adjustment_get_value(adjustment);
    clause_view_put_text(view, view->cut_text);
    clause_view_drop_cut_text(view);
    gtk_adjustment_set_value(adjustment, at);
    clause_view_update_show_all(view);
}

// The text the editor stands for, whole (g_free): what is stored, committed or compared.
static char* clause_view_dup_text(ClauseView* view)
{
    if (view->cut_text.data) return g_strndup(view->cut_text.data, view->cut_text.size);
    return gtk_text_buffer_get_all_text(clause_view_get_buffer(view));
}

// Before the editor gets the focus (a click, a key, a program): typing goes into the whole text.
static void clause_view_text_view_grab_focus_handle(GtkWidget* widget, gpointer user_data)
{
    clause_view_uncut_text(TESSEL_CLAUSE_VIEW(user_data));
}

// Stores the buffer text as the clause's draft when it was edited since it was last stored.
static void clause_view_store_changed_text(ClauseView* view)
{
    if (!view->is_text_changed) return;
    char* text = clause_view_dup_text(view);
    Clause* clause = view->clause;
    ClauseRevision* draft = clause->draft;
    if (draft && draft->status == REVISION_DRAFT) {
        draft->time = take_time(view);
        dealloc_string(draft->text);
        draft->text = alloc_string(text);
        // A draft whose row is still pending gets its new text with that row.
        if (draft->db_id) store(view, PENDING_DRAFT_TEXT, draft, nullptr);
        else store(view, PENDING_REVISION, draft, clause);
    } else if (draft) {
        console_put("Warning: The clause's draft is not a draft; the typing was not stored.\n");
    } else {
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

// ---- Layout of long texts -------------------------------------------------------------------------

// The text scrolls within these heights: a few screens' worth of lines at most while collapsed, and
// well below the 32767 pixels an X window or pixmap may have when shown all, with room for the
// margins of GTK's pixel cache around it (at 30000 the X server refused the text view's pixmap, and
// the program ended).
static const gint COLLAPSED_TEXT_HEIGHT = 640;
static const gint EXPANDED_TEXT_HEIGHT = 16000;
// A text past about this many lines (its own lines, or wrapped ones of ~100 characters) is long.
static const gint LONG_TEXT_LINES = 36;
// A text shown collapsed is cut past this many bytes (some screens of the collapsed height), after
// the last white space before it when there is one near.
static const u64 CUT_TEXT_BYTES = 16 * 1024;
static const u64 CUT_TEXT_SLACK = 1024;

// The page around the view gives it its minimum height: the text's own height up to the bound is
// asked as the minimum, followed as GTK's layout finds the height (the adjustment's upper bound).
static void fit_scrolled_height(GtkScrolledWindow* scrolled, gint limit)
{
    GtkAdjustment* adjustment = gtk_scrolled_window_get_vadjustment(scrolled);
    gint text_height = (gint)gtk_adjustment_get_upper(adjustment);
    gint height = text_height < limit ? text_height : limit;
    if (gtk_scrolled_window_get_max_content_height(scrolled) != limit) {
        // The minimum never passes the maximum, or GTK complains: lower it first when shrinking.
        if (gtk_scrolled_window_get_min_content_height(scrolled) > limit)
            gtk_scrolled_window_set_min_content_height(scrolled, -1);
        gtk_scrolled_window_set_max_content_height(scrolled, limit);
    }
    if (gtk_scrolled_window_get_min_content_height(scrolled) != height)
        gtk_scrolled_window_set_min_content_height(scrolled, height);
}

static void clause_view_apply_height(ClauseView* view)
{
    gint limit = view->is_expanded ? EXPANDED_TEXT_HEIGHT : COLLAPSED_TEXT_HEIGHT;
    fit_scrolled_height(view->text_scrolled_window, limit);
    if (view->changes_scrolled_window) fit_scrolled_height(view->changes_scrolled_window, limit);
}

static void clause_view_text_height_changed_handle(GtkAdjustment* adjustment, gpointer user_data)
{
    clause_view_apply_height(TESSEL_CLAUSE_VIEW(user_data));
}

// "Show all" is offered while a long text is collapsed; the layout is GTK's, done for what is seen.
static void clause_view_update_show_all(ClauseView* view)
{
    GtkTextBuffer* buffer = clause_view_get_buffer(view);
    gint lines = gtk_text_buffer_get_line_count(buffer) + gtk_text_buffer_get_char_count(buffer) / 100;
    bool is_long = lines > LONG_TEXT_LINES;
    const char* label = view->is_expanded ? _("Show less") : _("Show all");
    // Run at every keystroke: a label set again would lay the page out again.
    if (g_strcmp0(gtk_button_get_label(view->show_all_button), label) != 0) gtk_button_set_label(view->show_all_button, label);
    gtk_widget_set_visible(GTK_WIDGET(view->show_all_button), is_long);
}

static void clause_view_show_all_button_handle(GtkButton* button, gpointer user_data)
{
    ClauseView* view = TESSEL_CLAUSE_VIEW(user_data);
    view->is_expanded = !view->is_expanded;
    if (view->is_expanded) clause_view_uncut_text(view);
    clause_view_apply_height(view);
    clause_view_update_show_all(view);
}

// ---- State, decisions and labels ----------------------------------------------------------------

static s32 get_revision_index(Clause* clause, ClauseRevision* revision)
{
    for (u32 i = 0; i < clause->revisions_count; i++)
        if (clause->revisions[i] == revision) return (s32)i;
    return -1;
}

static bool is_clause_revision(Clause* clause, ClauseRevision* revision)
{
    return get_revision_index(clause, revision) >= 0;
}

static char* format_revision_name(ClauseView* view, ClauseRevision* revision)
{
    return format_step_label(view->context->contacts, revision->author, get_own_bare_jid(view), revision->time,
                             get_posix_time());
}

static const char* get_state_text(ClauseState state)
{
    switch (state) {
    // TRANSLATORS: the states of a clause, shown as a badge beside it.
    case CLAUSE_STATE_EMPTY: return _("Empty");
    case CLAUSE_STATE_DRAFT: return _("Draft");
    case CLAUSE_STATE_WAITING: return _("Waiting");
    case CLAUSE_STATE_TO_DECIDE: return _("To decide");
    case CLAUSE_STATE_DISAGREED: return _("Disagreed");
    case CLAUSE_STATE_AGREED: return _("Agreed");
    }
    return "";
}

// Badge colours: dark text on a light ground, readable in the state's word without them.
static const char* get_state_colour(ClauseState state)
{
    switch (state) {
    case CLAUSE_STATE_AGREED: return "#c8efcf";
    case CLAUSE_STATE_DISAGREED: return "#f8d0d0";
    case CLAUSE_STATE_TO_DECIDE: return "#fde7b0";
    case CLAUSE_STATE_WAITING: return "#dde6f5";
    default: return "#e6e6e6";
    }
}

static void clause_view_update_state_badge(ClauseView* view)
{
    ClauseState state = get_clause_state(view->clause, get_own_bare_jid(view));
    // Typing not stored yet (it is, on leaving the text) is a draft already to the user.
    if (view->is_draft && view->is_text_changed) state = CLAUSE_STATE_DRAFT;
    char* markup = g_markup_printf_escaped("<span background=\"%s\" foreground=\"#202020\"> %s </span>",
                                           get_state_colour(state), get_state_text(state));
    gtk_label_set_markup(view->state_label, markup);
    g_free(markup);
}

// What a revision reached, for its row: "agreed", "to decide", "superseded", "agreed, superseded".
static char* format_revision_state(ClauseView* view, u32 index)
{
    RevisionState state = get_revision_state(view->clause, index, get_own_bare_jid(view));
    const char* reached = nullptr;
    switch (state.reached) {
    // TRANSLATORS: what one revision reached, in the revision list.
    case CLAUSE_STATE_AGREED: reached = _("agreed"); break;
    case CLAUSE_STATE_DISAGREED: reached = _("disagreed"); break;
    case CLAUSE_STATE_WAITING: reached = state.superseded ? nullptr : _("waiting"); break;
    case CLAUSE_STATE_TO_DECIDE: reached = state.superseded ? nullptr : _("to decide"); break;
    default: break;
    }
    // TRANSLATORS: a revision a later one replaced.
    const char* superseded = state.superseded ? _("superseded") : nullptr;
    if (reached && superseded) return g_strdup_printf("%s, %s", reached, superseded);
    return g_strdup(reached ? reached : superseded ? superseded : "");
}

static void clause_view_update_row(ClauseView* view, ClauseRevisionListItem* item)
{
    if (!item->revision) {
        clause_revision_list_item_set_state(item, nullptr, view->revision != nullptr);
        return;
    }
    s32 index = get_revision_index(view->clause, item->revision);
    char* name = format_revision_name(view, item->revision);
    char* id = format_step_id(item->revision->author, item->revision->time);
    clause_revision_list_item_set_name(item, name, id);
    char* state = index >= 0 ? format_revision_state(view, (u32)index) : g_strdup("");
    // Compare is offered against whatever is on screen: another revision, or the text being edited.
    clause_revision_list_item_set_state(item, state, item->revision != view->revision);
    g_free(state);
    g_free(id);
    g_free(name);
}

static void clause_view_update_rows(ClauseView* view)
{
    GList* children = gtk_container_get_children(GTK_CONTAINER(view->revision_select_list_box));
    for (GList* child = children; child; child = child->next) {
        ClauseRevisionListItem* item = TESSEL_CLAUSE_REVISION_LIST_ITEM(gtk_bin_get_child(GTK_BIN(child->data)));
        if (item) clause_view_update_row(view, item);
    }
    g_list_free(children);
}

enum DecisionTone { TONE_NONE, TONE_AGREED, TONE_DISAGREED, TONE_WAITING };

// The decision label names who decided, with an icon and a colour beside its words.
static void set_decision_label(ClauseView* view, const char* text, DecisionTone tone)
{
    static const char* colours[] = {"#555555", "#1c7a34", "#b3202f", "#8a5a00"};
    static const char* icons[] = {nullptr, "emblem-ok-symbolic", "dialog-error-symbolic", "alarm-symbolic"};
    if (!text || !*text) {
        gtk_label_set_markup(view->decision_status_label, " ");
        gtk_widget_hide(GTK_WIDGET(view->decision_icon));
        return;
    }
    char* markup = g_markup_printf_escaped("<span foreground=\"%s\">%s</span>", colours[tone], text);
    gtk_label_set_markup(view->decision_status_label, markup);
    g_free(markup);
    if (icons[tone]) {
        gtk_image_set_from_icon_name(view->decision_icon, icons[tone], GTK_ICON_SIZE_BUTTON);
        gtk_widget_show(GTK_WIDGET(view->decision_icon));
    } else {
        gtk_widget_hide(GTK_WIDGET(view->decision_icon));
    }
}

// On the revision shown: on one's own, the other party's decision or that one waits for them; on
// theirs, the own decision or that it waits for the user. A later revision supersedes an undecided one.
static void clause_view_update_decision_label(ClauseView* view)
{
    ClauseRevision* revision = view->revision;
    if (view->is_draft || !revision) {
        set_decision_label(view, nullptr, TONE_NONE);
        return;
    }
    String own = get_own_bare_jid(view);
    String other = get_other_party(view->procedure, own);
    bool is_own = revision->author == own;
    ClauseRevisionDecision* decision = get_revision_decision_by_author(revision, is_own ? other : own);
    char* name = format_person_name(view->context->contacts, other, own);
    char* text = nullptr;
    DecisionTone tone = TONE_NONE;
    if (decision && decision->status == DECISION_AGREE) {
        // TRANSLATORS: %s is the other party's name; they agree or disagree with the revision shown.
        text = is_own ? g_strdup_printf(_("%s agrees"), name) : g_strdup(_("You agree"));
        tone = TONE_AGREED;
    } else if (decision && decision->status == DECISION_DISAGREE) {
        text = is_own ? g_strdup_printf(_("%s disagrees"), name) : g_strdup(_("You disagree"));
        tone = TONE_DISAGREED;
    } else if (view->clause->revisions_count > 0 && view->clause->revisions[view->clause->revisions_count - 1] != revision) {
        text = g_strdup(_("Superseded"));
    } else {
        // TRANSLATORS: %s is the other party's name, who has not decided on the user's revision yet.
        text = is_own ? g_strdup_printf(_("Waiting for %s"), name) : g_strdup(_("Waiting for you"));
        tone = TONE_WAITING;
    }
    set_decision_label(view, text, tone);
    g_free(text);
    g_free(name);
}

static void clause_view_update_review(ClauseView* view);

void clause_view_refresh_state(ClauseView* view)
{
    if (!view->clause) return;
    clause_view_update_state_badge(view);
    clause_view_update_decision_label(view);
    clause_view_update_rows(view);
    clause_view_update_review(view);
}

// ---- Changes -------------------------------------------------------------------------------------

static gboolean clause_view_changes_button_press_handle(GtkWidget* widget, GdkEventButton* event, gpointer user_data)
{
    // A click into the marked text is a wish to edit: the editor comes back, with the focus.
    ClauseView* view = TESSEL_CLAUSE_VIEW(user_data);
    clause_view_hide_changes(view);
    gtk_widget_grab_focus(GTK_WIDGET(view->text_view));
    return TRUE;
}

// The marked text gets a view of its own, built the first time it is needed; its buffer shares the
// one tag table of every diff.
static void clause_view_build_changes_view(ClauseView* view)
{
    if (view->changes_view) return;
    GtkTextBuffer* buffer = gtk_text_buffer_new(get_diff_tag_table());
    view->changes_view = GTK_TEXT_VIEW(gtk_text_view_new_with_buffer(buffer));
    g_object_unref(buffer);
    gtk_text_view_set_editable(view->changes_view, FALSE);
    gtk_text_view_set_cursor_visible(view->changes_view, FALSE);
    gtk_text_view_set_wrap_mode(view->changes_view, GTK_WRAP_WORD_CHAR);
    gtk_text_view_set_left_margin(view->changes_view, 12);
    gtk_text_view_set_right_margin(view->changes_view, 12);
    gtk_text_view_set_top_margin(view->changes_view, 12);
    gtk_text_view_set_bottom_margin(view->changes_view, 12);
    g_signal_connect(view->changes_view, "button-press-event", G_CALLBACK(clause_view_changes_button_press_handle),
                     view);
    view->changes_scrolled_window = GTK_SCROLLED_WINDOW(gtk_scrolled_window_new(nullptr, nullptr));
    gtk_scrolled_window_set_policy(view->changes_scrolled_window, GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_propagate_natural_height(view->changes_scrolled_window, TRUE);
    gtk_container_add(GTK_CONTAINER(view->changes_scrolled_window), GTK_WIDGET(view->changes_view));
    gtk_widget_show_all(GTK_WIDGET(view->changes_scrolled_window));
    gtk_stack_add_named(view->text_stack, GTK_WIDGET(view->changes_scrolled_window), "changes");
    g_signal_connect(gtk_scrolled_window_get_vadjustment(view->changes_scrolled_window), "changed",
                     G_CALLBACK(clause_view_text_height_changed_handle), view);
    clause_view_apply_height(view);
}

// Shows the marked text rendered into the changes view, with its label.
static void clause_view_show_rendering(ClauseView* view, DiffRendering rendering, const char* what)
{
    char* label = nullptr;
    if (rendering.failed)
        label = g_strdup_printf("%s %s", what, _("(the changes could not be worked out)"));
    else if (rendering.by_paragraph)
        label = g_strdup_printf("%s %s", what, _("(whole changed paragraphs marked)"));
    else if (rendering.inserted == 0 && rendering.deleted == 0)
        label = g_strdup_printf("%s %s", what, _("(no changes)"));
    else
        label = g_strdup(what);
    gtk_label_set_text(view->changes_label, label);
    g_free(label);
    gtk_widget_show(GTK_WIDGET(view->changes_label));
    gtk_stack_set_visible_child_name(view->text_stack, "changes");
    clause_view_update_show_all(view);
}

void clause_view_show_changes(ClauseView* view, String old_text, String new_text, const char* what)
{
    // A comparison asked for replaces the marks still waiting for the view to be drawn.
    view->are_changes_pending = false;
    clause_view_build_changes_view(view);
    DiffRendering rendering = render_word_diff(gtk_text_view_get_buffer(view->changes_view), old_text, new_text);
    clause_view_show_rendering(view, rendering, what);
    // Changes of any two texts are read, not reviewed: the review is of the revision before the shown one.
    gtk_widget_hide(GTK_WIDGET(view->review_box));
}

void clause_view_hide_changes(ClauseView* view)
{
    view->are_changes_pending = false;
    gtk_widget_hide(GTK_WIDGET(view->review_box));
    gtk_widget_hide(GTK_WIDGET(view->changes_label));
    gtk_stack_set_visible_child_name(view->text_stack, "text");
}

void clause_view_compare_revisions(ClauseView* view, ClauseRevision* a, ClauseRevision* b)
{
    s32 index_a = get_revision_index(view->clause, a);
    s32 index_b = get_revision_index(view->clause, b);
    if (index_a < 0 || index_b < 0) return;
    ClauseRevision* old_revision = index_a <= index_b ? a : b;
    ClauseRevision* new_revision = index_a <= index_b ? b : a;
    char* old_name = format_revision_name(view, old_revision);
    char* new_name = format_revision_name(view, new_revision);
    // TRANSLATORS: above two revisions compared: "Changes from Bob, 14:03 to You, 14:05".
    char* what = g_strdup_printf(_("Changes from %s to %s"), old_name, new_name);
    clause_view_show_changes(view, old_revision->text, new_revision->text, what);
    g_free(what);
    g_free(new_name);
    g_free(old_name);
}

// The index of the revision shown when it is to be marked against the one before it, else -1.
static s32 get_marked_revision_index(ClauseView* view)
{
    ClauseRevision* revision = view->revision;
    s32 index = revision && !view->is_draft ? get_revision_index(view->clause, revision) : -1;
    if (index <= 0 || !gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(view->changes_toggle))) return -1;
    return index;
}

// ---- Reviewing the other party's revision change by change ---------------------------------------

// A revision past this many changes is not listed change by change: so many rows would cost the page
// its speed, and so many changes are answered by a revision of one's own or an agreement, not one by one.
static const u32 REVIEW_CHANGES_MAX = 200;

static ChangeReviewRow* get_review_row(GtkListBoxRow* row)
{
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(row));
    return child ? TESSEL_CHANGE_REVIEW_ROW(child) : nullptr;
}

// The summary, each row's state, and what the buttons under them can do now.
static void clause_view_update_review(ClauseView* view)
{
    if (!gtk_widget_get_visible(GTK_WIDGET(view->review_box))) return;
    ChangeReview* review = &view->review;
    ChangeCounts counts = count_changes(review);
    char* summary = nullptr;
    if (review->changes_count > REVIEW_CHANGES_MAX)
        // TRANSLATORS: %u is the number of changes of the other party's revision.
        summary = g_strdup_printf(_("%u changes: too many to review one by one. Edit the text to propose your own, or "
                                    "agree."),
                                  review->changes_count);
    else
        // TRANSLATORS: the changes of the other party's revision, by their state.
        summary = g_strdup_printf(_("Changes: %u accepted · %u undone · %u open"), counts.accepted, counts.undone,
                                  counts.open);
    gtk_label_set_text(view->review_label, summary);
    g_free(summary);
    GList* rows = gtk_container_get_children(GTK_CONTAINER(view->review_list_box));
    for (GList* item = rows; item; item = item->next) {
        ChangeReviewRow* row = get_review_row(GTK_LIST_BOX_ROW(item->data));
        if (row && row->index < review->changes_count)
            change_review_row_set_state(row, review->changes[row->index].state);
    }
    g_list_free(rows);
    bool is_listed = review->changes_count <= REVIEW_CHANGES_MAX;
    gtk_widget_set_visible(GTK_WIDGET(view->review_list_box), is_listed);
    gtk_widget_set_visible(GTK_WIDGET(view->review_accept_all_button), is_listed);
    gtk_widget_set_visible(GTK_WIDGET(view->review_propose_button), is_listed);
    gtk_widget_set_visible(GTK_WIDGET(view->review_agree_button), is_listed);
    gtk_widget_set_sensitive(GTK_WIDGET(view->review_accept_all_button), counts.open > 0);
    // Accepting every change is agreeing: offered then, as Agree is on the revision.
    bool is_agree_offered = gtk_widget_get_sensitive(GTK_WIDGET(view->agree_button));
    gtk_widget_set_sensitive(GTK_WIDGET(view->review_agree_button),
                             counts.accepted == review->changes_count && is_agree_offered);
    gtk_widget_set_sensitive(GTK_WIDGET(view->review_propose_button), counts.undone > 0);
}

static void clause_view_set_change_state(ClauseView* view, u32 index, ChangeState state)
{
    if (index >= view->review.changes_count) return;
    view->review.changes[index].state = state;
    clause_view_update_review(view);
}

static void clause_view_review_row_accept_handle(ChangeReviewRow* row, gpointer user_data)
{
    clause_view_set_change_state(TESSEL_CLAUSE_VIEW(user_data), row->index, CHANGE_ACCEPTED);
}

static void clause_view_review_row_undo_handle(ChangeReviewRow* row, gpointer user_data)
{
    clause_view_set_change_state(TESSEL_CLAUSE_VIEW(user_data), row->index, CHANGE_UNDONE);
}

// Shows a change in the marked text: highlighted (the others no longer) and scrolled to.
static void clause_view_focus_change(ClauseView* view, u32 index)
{
    if (!view->changes_view || !gtk_widget_get_visible(GTK_WIDGET(view->review_box))) return;
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(view->changes_view);
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gtk_text_buffer_remove_tag_by_name(buffer, DIFF_FOCUS_TAG, &start, &end);
    if (!find_marked_change(buffer, index, &start, &end)) return;
    gtk_text_buffer_apply_tag_by_name(buffer, DIFF_FOCUS_TAG, &start, &end);
    gtk_text_view_scroll_to_iter(view->changes_view, &start, 0.1, FALSE, 0, 0);
}

static void clause_view_review_row_focus_handle(ChangeReviewRow* row, gpointer user_data)
{
    clause_view_focus_change(TESSEL_CLAUSE_VIEW(user_data), row->index);
}

static void clause_view_review_row_activated_handle(GtkListBox* list_box, GtkListBoxRow* row, gpointer user_data)
{
    ChangeReviewRow* review_row = get_review_row(row);
    if (review_row) clause_view_focus_change(TESSEL_CLAUSE_VIEW(user_data), review_row->index);
}

static void clause_view_clear_review(ClauseView* view)
{
    GList* rows = gtk_container_get_children(GTK_CONTAINER(view->review_list_box));
    for (GList* item = rows; item; item = item->next) gtk_widget_destroy(GTK_WIDGET(item->data));
    g_list_free(rows);
    dealloc_change_review(&view->review);
    view->review_revision = nullptr;
    view->review_base = nullptr;
}

// Lists the changes from `previous` to `revision` under the marked text. The same pair shown again
// keeps the states the user gave its changes (until the view goes: they are the user's working notes,
// not steps of the negotiation, and nothing of them is stored or sent).
static void clause_view_show_review(ClauseView* view, const WordDiff* diff, ClauseRevision* previous,
                                    ClauseRevision* revision)
{
    if (view->review_revision != revision || view->review_base != previous) {
        clause_view_clear_review(view);
        view->review = alloc_change_review(diff, previous->text, revision->text);
        if (view->review.failed) return;
        view->review_revision = revision;
        view->review_base = previous;
        if (view->review.changes_count <= REVIEW_CHANGES_MAX) {
            for (u32 i = 0; i < view->review.changes_count; i++) {
                GtkWidget* row = change_review_row_new(i, &view->review.changes[i], previous->text, revision->text);
                g_signal_connect(row, "accept", G_CALLBACK(clause_view_review_row_accept_handle), view);
                g_signal_connect(row, "undo", G_CALLBACK(clause_view_review_row_undo_handle), view);
                g_signal_connect(row, "show-change", G_CALLBACK(clause_view_review_row_focus_handle), view);
                gtk_container_add(GTK_CONTAINER(view->review_list_box), row);
            }
        }
    }
    if (view->review_revision != revision || view->review.changes_count == 0) return;
    gtk_widget_show(GTK_WIDGET(view->review_box));
    clause_view_update_review(view);
}

static void clause_view_review_accept_all_button_handle(GtkButton* button, gpointer user_data)
{
    ClauseView* view = TESSEL_CLAUSE_VIEW(user_data);
    for (u32 i = 0; i < view->review.changes_count; i++)
        if (view->review.changes[i].state == CHANGE_OPEN) view->review.changes[i].state = CHANGE_ACCEPTED;
    clause_view_update_review(view);
}

static void clause_view_decide(ClauseView* view, DecisionStatus status);

static void clause_view_review_agree_button_handle(GtkButton* button, gpointer user_data)
{
    ClauseView* view = TESSEL_CLAUSE_VIEW(user_data);
    if (!view->clause || !view->review_revision || view->revision != view->review_revision) return;
    if (count_changes(&view->review).accepted != view->review.changes_count) return;
    clause_view_decide(view, DECISION_AGREE);
    clause_view_update_review(view);
}

// The counter-proposal: the other party's text with the undone changes reverted, put into the editor
// as the user's draft and stored as drafts are. Nothing is sent until the user commits it.
static void clause_view_review_propose_button_handle(GtkButton* button, gpointer user_data)
{
    ClauseView* view = TESSEL_CLAUSE_VIEW(user_data);
    if (!view->clause || !view->review_revision || view->revision != view->review_revision) return;
    String text = alloc_reviewed_text(&view->review, view->review_base->text, view->review_revision->text);
    if (!text.data) return;
    // A draft of the user's own, kept from before, is never replaced: it is theirs to commit or discard.
    ClauseRevision* draft = view->clause->draft;
    if (draft && draft->text != text) {
        gtk_label_set_text(view->review_label,
                           _("You have a draft of this clause: commit or discard it before proposing."));
        dealloc_string(text);
        return;
    }
    ValidText shown = make_valid_text(text);  // may point into text
    // As typing does: the draft begins, the marks and the review give way to the editor.
    clause_view_drop_cut_text(view);
    gtk_text_buffer_set_text(clause_view_get_buffer(view), shown.data, shown.size);
    dealloc_valid_text(shown);
    dealloc_string(text);
    gtk_adjustment_set_value(gtk_scrolled_window_get_vadjustment(view->text_scrolled_window), 0);
    clause_view_store_changed_text(view);
    clause_view_refresh_state(view);
    gtk_widget_grab_focus(GTK_WIDGET(view->text_view));
}

static void clause_view_render_previous_changes(ClauseView* view)
{
    view->are_changes_pending = false;
    s32 index = get_marked_revision_index(view);
    if (index < 0) return;
    ClauseRevision* revision = view->revision;
    ClauseRevision* previous = view->clause->revisions[index - 1];
    char* name = format_revision_name(view, previous);
    // TRANSLATORS: above a revision marked against the one before it: "Changes since Bob, 14:03".
    char* what = g_strdup_printf(_("Changes since %s"), name);
    clause_view_build_changes_view(view);
    WordDiff diff = alloc_word_diff(previous->text, revision->text);
    DiffRendering rendering =
        render_word_diff_spans(gtk_text_view_get_buffer(view->changes_view), &diff, previous->text, revision->text);
    clause_view_show_rendering(view, rendering, what);
    gtk_widget_hide(GTK_WIDGET(view->review_box));
    // The other party's revision is reviewed change by change; one's own is only read.
    if (revision->author != get_own_bare_jid(view)) clause_view_show_review(view, &diff, previous, revision);
    dealloc_word_diff(&diff);
    g_free(what);
    g_free(name);
}

static gboolean clause_view_changes_idle(gpointer user_data)
{
    ClauseView* view = TESSEL_CLAUSE_VIEW(user_data);
    view->changes_idle = 0;
    if (view->clause && view->are_changes_pending) clause_view_render_previous_changes(view);
    return G_SOURCE_REMOVE;
}

// Whether any of the view is inside the page's scrolled area (GTK draws the views outside it too).
static bool is_view_on_screen(ClauseView* view)
{
    GtkWidget* scrolled = gtk_widget_get_ancestor(GTK_WIDGET(view), GTK_TYPE_SCROLLED_WINDOW);
    gint x = 0, y = 0;
    if (!scrolled || !gtk_widget_translate_coordinates(GTK_WIDGET(view), scrolled, 0, 0, &x, &y)) return true;
    return y + gtk_widget_get_allocated_height(GTK_WIDGET(view)) > 0 && y < gtk_widget_get_allocated_height(scrolled);
}

// A view drawn on screen with marks pending renders them right after the frame (not within it: the
// stack's child changes); one scrolled to is drawn again then.
static gboolean clause_view_draw_handle(GtkWidget* widget, cairo_t* cr, gpointer user_data)
{
    ClauseView* view = TESSEL_CLAUSE_VIEW(widget);
    if (view->are_changes_pending && !view->changes_idle && is_view_on_screen(view))
        view->changes_idle = g_idle_add(clause_view_changes_idle, view);
    return FALSE;
}

// A committed revision shown with the toggle on is marked against the revision before it, once the
// view is drawn; the plain text shows meanwhile.
static void clause_view_update_changes(ClauseView* view)
{
    clause_view_hide_changes(view);
    if (get_marked_revision_index(view) < 0) return;
    view->are_changes_pending = true;
    gtk_widget_queue_draw(GTK_WIDGET(view));
}

static void clause_view_changes_toggle_handle(GtkToggleButton* toggle, gpointer user_data)
{
    ClauseView* view = TESSEL_CLAUSE_VIEW(user_data);
    if (!view->clause) return;
    // Turned on by the user: marked at once.
    clause_view_hide_changes(view);
    clause_view_render_previous_changes(view);
}

// ---- Editing -------------------------------------------------------------------------------------

static void clause_view_text_changed_handle(GtkTextBuffer* buffer, gpointer user_data)
{
    ClauseView* view = TESSEL_CLAUSE_VIEW(user_data);
    _console_put(STRING_LITERAL("\"CLAUSE CHANGE\""), "CLAUSE CHANGE");
    if (!view->clause) return;
    view->revision = nullptr;
    bool was_changed = view->is_text_changed;
    view->is_text_changed = true;
    clause_view_hide_changes(view);
    clause_view_update_show_all(view);
    if (!view->is_draft) clause_view_begin_draft(view);
    else if (!was_changed) clause_view_update_state_badge(view);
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

static void clause_view_hide_incoming_bar(ClauseView* view)
{
    view->incoming_revision = nullptr;
    gtk_widget_hide(GTK_WIDGET(view->incoming_bar));
}

static void clause_view_commit_button_handle(GtkButton* button, gpointer user_data)
{
    ClauseView* view = TESSEL_CLAUSE_VIEW(user_data);
    if (!view->is_draft) return;
    // A draft shown after a restart may be cut: what goes is the whole of it.
    char* text = clause_view_dup_text(view);
    if (!text[0]) {
        g_free(text);
        return;
    }
    Clause* clause = view->clause;
    String own = get_own_bare_jid(view);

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
        dealloc_clause_revision(revision);
        return;
    }
    clause_view_hide_incoming_bar(view);
    if (view->has_draft_row) clause_view_remove_draft_from_revisions_select_list(view);
    clause_view_drop_draft(view);
    store_clause(view);
    clause_view_add_revision(view, revision);
    // Sent even when the write fails: the revision then shows "(not saved)" until a retry stores it.
    store(view, PENDING_REVISION, revision, clause);
    clause_view_show_revision(view, revision, own);

    // The other party learns of a clause together with its first revision, clause first.
    if (clause->revisions_count == 1) {
        clause_view_enable_chat(view);
        if (own == clause->initiator) clause_view_send(view, STANZA_CLAUSE, nullptr, nullptr);
    }
    clause_view_send(view, STANZA_CLAUSE_REVISION, revision, nullptr);
}

// Ctrl+Enter commits, as the Commit button does.
static gboolean clause_view_key_press_handle(GtkWidget* widget, GdkEventKey* event, gpointer user_data)
{
    ClauseView* view = TESSEL_CLAUSE_VIEW(user_data);
    bool is_enter = event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter || event->keyval == GDK_KEY_ISO_Enter;
    if (!is_enter || !(event->state & GDK_CONTROL_MASK)) return FALSE;
    if (gtk_widget_is_sensitive(GTK_WIDGET(view->commit_button))) gtk_button_clicked(view->commit_button);
    return TRUE;
}

static void clause_view_cancel_button_handle(GtkButton* button, gpointer user_data)
{
    ClauseView* view = TESSEL_CLAUSE_VIEW(user_data);
    if (!view->is_draft) return;
    Clause* clause = view->clause;
    if (clause->revisions_count > 0) {
        if (view->has_draft_row) clause_view_remove_draft_from_revisions_select_list(view);
        // Back to the revision the bar named, or the one shown before the typing, or the latest.
        ClauseRevision* back = view->incoming_revision ? view->incoming_revision : view->last_shown_revision;
        if (!back) back = clause->revisions[clause->revisions_count - 1];
        clause_view_hide_incoming_bar(view);
        clause_view_drop_draft(view);
        view->is_text_changed = false;
        clause_view_show_revision(view, back, get_own_bare_jid(view));
        return;
    }
    // Never committed: the other party never heard of the clause; the procedure's page removes it.
    view->is_text_changed = false;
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

// ---- The other party's revision while the user types --------------------------------------------

static void clause_view_show_theirs_button_handle(GtkButton* button, gpointer user_data)
{
    ClauseView* view = TESSEL_CLAUSE_VIEW(user_data);
    ClauseRevision* theirs = view->incoming_revision;
    if (!view->clause || !theirs) return;
    // The typing stays stored as the draft, a row of the revision list.
    clause_view_store_changed_text(view);
    clause_view_add_draft_row(view);
    clause_view_hide_incoming_bar(view);
    clause_view_show_revision(view, theirs, get_own_bare_jid(view));
}

static void clause_view_compare_theirs_button_handle(GtkButton* button, gpointer user_data)
{
    ClauseView* view = TESSEL_CLAUSE_VIEW(user_data);
    ClauseRevision* theirs = view->incoming_revision;
    if (!view->clause || !theirs) return;
    char* mine = clause_view_dup_text(view);
    char* name = format_revision_name(view, theirs);
    // TRANSLATORS: above the user's text marked against the other party's new revision.
    char* what = g_strdup_printf(_("Changes from your text to %s"), name);
    clause_view_show_changes(view, to_string(mine), theirs->text, what);
    g_free(what);
    g_free(name);
    g_free(mine);
}

static void clause_view_keep_editing_button_handle(GtkButton* button, gpointer user_data)
{
    ClauseView* view = TESSEL_CLAUSE_VIEW(user_data);
    clause_view_hide_incoming_bar(view);
    clause_view_hide_changes(view);
    gtk_widget_grab_focus(GTK_WIDGET(view->text_view));
}

static void clause_view_offer_incoming(ClauseView* view, ClauseRevision* revision);

void clause_view_receive_revision(ClauseView* view, ClauseRevision* revision)
{
    if (!view->clause || !revision) return;
    clause_view_add_revision(view, revision);
    bool is_editing = view->is_draft && (view->is_text_changed || view->clause->draft);
    if (!is_editing) {
        clause_view_show_revision(view, revision, get_own_bare_jid(view));
        return;
    }
    // The user's text stays in the editor, stored as the draft; the bar offers theirs.
    clause_view_store_changed_text(view);
    clause_view_offer_incoming(view, revision);
}

static void clause_view_offer_incoming(ClauseView* view, ClauseRevision* revision)
{
    String other = revision->author;
    char* name = format_person_name(view->context->contacts, other, get_own_bare_jid(view));
    // TRANSLATORS: %s is the other party, whose revision arrived while the user was typing.
    char* text = g_strdup_printf(_("%s committed a new revision"), name);
    gtk_label_set_text(view->incoming_label, text);
    g_free(text);
    g_free(name);
    view->incoming_revision = revision;
    view->last_shown_revision = revision;
    gtk_widget_show(GTK_WIDGET(view->incoming_bar));
    clause_view_refresh_state(view);
}

// ---- The revision list ---------------------------------------------------------------------------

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

// Compare of a row: against the revision shown, or against the text being edited.
static void clause_view_row_compare_handle(ClauseRevisionListItem* item, gpointer user_data)
{
    ClauseView* view = TESSEL_CLAUSE_VIEW(user_data);
    gtk_popover_popdown(view->revision_select_popover);
    if (!view->clause) return;
    if (item->revision && view->revision && !view->is_draft) {
        clause_view_compare_revisions(view, item->revision, view->revision);
        return;
    }
    char* editing = clause_view_dup_text(view);
    String base = item->revision ? item->revision->text : (view->clause->draft ? view->clause->draft->text : String{});
    char* name = item->revision ? format_revision_name(view, item->revision) : g_strdup(_("Draft (not committed)"));
    // TRANSLATORS: above a revision marked against the text in the editor: "Changes from Bob, 14:03 to your text".
    char* what = g_strdup_printf(_("Changes from %s to your text"), name);
    clause_view_show_changes(view, base, to_string(editing), what);
    g_free(what);
    g_free(name);
    g_free(editing);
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
    // Typing not stored yet is stored as the view goes (the window closed on it): the text is the
    // user's, and no focus-out need come first.
    if (view->clause && view->is_text_changed) clause_view_store_changed_text(view);
    if (view->changes_idle) g_source_remove(view->changes_idle);
    view->changes_idle = 0;
    view->are_changes_pending = false;
    if (!view->revision_select_popover) return;
    if (gtk_menu_button_get_popover(view->revision_select_menu_button))
        gtk_menu_button_set_popover(view->revision_select_menu_button, nullptr);
    gtk_widget_destroy(GTK_WIDGET(view->revision_select_popover));
    g_object_unref(view->revision_select_popover);
    view->revision_select_popover = nullptr;
}

static void clause_view_add_row(ClauseView* view, GtkWidget* item)
{
    g_signal_connect(item, "compare", G_CALLBACK(clause_view_row_compare_handle), view);
    gtk_widget_show(item);
    gtk_container_add(GTK_CONTAINER(view->revision_select_list_box), item);
}

static void clause_view_add_revision_row(ClauseView* view, ClauseRevision* revision)
{
    GtkWidget* item = clause_revision_list_item_new(revision);
    clause_revision_list_item_set_saved(TESSEL_CLAUSE_REVISION_LIST_ITEM(item),
                                        is_stored(view, revision, revision->db_id));
    clause_revision_list_item_set_queued(TESSEL_CLAUSE_REVISION_LIST_ITEM(item),
                                         is_queued(view, OUTBOX_CLAUSE_REVISION, revision->db_id));
    clause_view_add_row(view, item);
}

static void clause_view_finalize(GObject* object)
{
    dealloc_string(TESSEL_CLAUSE_VIEW(object)->cut_text);
    dealloc_change_review(&TESSEL_CLAUSE_VIEW(object)->review);
    dealloc_string(TESSEL_CLAUSE_VIEW(object)->own_bare_jid);
    G_OBJECT_CLASS(clause_view_parent_class)->finalize(object);
}

static void clause_view_class_init(ClauseViewClass* klass)
{
    G_OBJECT_CLASS(klass)->finalize = clause_view_finalize;
    GtkWidgetClass* widget_class = GTK_WIDGET_CLASS(klass);
    gtk_widget_class_set_template_from_resource(widget_class, "/org/mornix/tessel/clause_view.ui");
    gtk_widget_class_bind_template_child(widget_class, ClauseView, chat_button);
    gtk_widget_class_bind_template_child(widget_class, ClauseView, text_view);
    gtk_widget_class_bind_template_child(widget_class, ClauseView, revision_select_menu_button);
    gtk_widget_class_bind_template_child(widget_class, ClauseView, revision_status_label);
    gtk_widget_class_bind_template_child(widget_class, ClauseView, decision_status_label);
    gtk_widget_class_bind_template_child(widget_class, ClauseView, agree_button);
    gtk_widget_class_bind_template_child(widget_class, ClauseView, disagree_button);
    gtk_widget_class_bind_template_child(widget_class, ClauseView, commit_button);
    gtk_widget_class_bind_template_child(widget_class, ClauseView, cancel_button);
    gtk_widget_class_bind_template_child(widget_class, ClauseView, state_label);
    gtk_widget_class_bind_template_child(widget_class, ClauseView, chat_unread_label);
    gtk_widget_class_bind_template_child(widget_class, ClauseView, decision_icon);
    gtk_widget_class_bind_template_child(widget_class, ClauseView, changes_toggle);
    gtk_widget_class_bind_template_child(widget_class, ClauseView, incoming_bar);
    gtk_widget_class_bind_template_child(widget_class, ClauseView, incoming_label);
    gtk_widget_class_bind_template_child(widget_class, ClauseView, show_theirs_button);
    gtk_widget_class_bind_template_child(widget_class, ClauseView, compare_theirs_button);
    gtk_widget_class_bind_template_child(widget_class, ClauseView, keep_editing_button);
    gtk_widget_class_bind_template_child(widget_class, ClauseView, changes_label);
    gtk_widget_class_bind_template_child(widget_class, ClauseView, text_stack);
    gtk_widget_class_bind_template_child(widget_class, ClauseView, text_scrolled_window);
    gtk_widget_class_bind_template_child(widget_class, ClauseView, show_all_button);
    gtk_widget_class_bind_template_child(widget_class, ClauseView, review_box);
    gtk_widget_class_bind_template_child(widget_class, ClauseView, review_label);
    gtk_widget_class_bind_template_child(widget_class, ClauseView, review_list_box);
    gtk_widget_class_bind_template_child(widget_class, ClauseView, review_accept_all_button);
    gtk_widget_class_bind_template_child(widget_class, ClauseView, review_agree_button);
    gtk_widget_class_bind_template_child(widget_class, ClauseView, review_propose_button);
    gtk_widget_class_bind_template_callback(widget_class, clause_view_chat_button_handle);
    gtk_widget_class_bind_template_callback(widget_class, clause_view_focus_out_handle);
    gtk_widget_class_bind_template_callback(widget_class, clause_view_text_view_grab_focus_handle);
    gtk_widget_class_bind_template_callback(widget_class, clause_view_key_press_handle);
    gtk_widget_class_bind_template_callback(widget_class, clause_view_commit_button_handle);
    gtk_widget_class_bind_template_callback(widget_class, clause_view_cancel_button_handle);
    gtk_widget_class_bind_template_callback(widget_class, clause_view_agree_button_handle);
    gtk_widget_class_bind_template_callback(widget_class, clause_view_disagree_button_handle);
    gtk_widget_class_bind_template_callback(widget_class, clause_view_changes_toggle_handle);
    gtk_widget_class_bind_template_callback(widget_class, clause_view_show_theirs_button_handle);
    gtk_widget_class_bind_template_callback(widget_class, clause_view_compare_theirs_button_handle);
    gtk_widget_class_bind_template_callback(widget_class, clause_view_keep_editing_button_handle);
    gtk_widget_class_bind_template_callback(widget_class, clause_view_show_all_button_handle);
    gtk_widget_class_bind_template_callback(widget_class, clause_view_review_accept_all_button_handle);
    gtk_widget_class_bind_template_callback(widget_class, clause_view_review_agree_button_handle);
    gtk_widget_class_bind_template_callback(widget_class, clause_view_review_propose_button_handle);
    gtk_widget_class_bind_template_callback(widget_class, clause_view_review_row_activated_handle);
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

GtkWidget* clause_view_new(ViewContext* context, Procedure* procedure, Clause* clause)
{
    ClauseView* view = TESSEL_CLAUSE_VIEW(g_object_new(clause_view_get_type(), nullptr));
    view->context = context;
    view->own_bare_jid = alloc_string(session_get_account(context->session).bare_jid);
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
    gtk_widget_show(GTK_WIDGET(view->revision_select_list_box));
    gtk_widget_show(GTK_WIDGET(view->revision_select_scrolled_window));

    // A window keeps a list of the popovers attached in it and searches it for each one it places, so
    // with thousands of clause views every layout would be quadratic. The popover is therefore held
    // by the view and attached to its menu button only while the view is on screen.
    view->revision_select_popover = GTK_POPOVER(g_object_ref_sink(gtk_popover_new(nullptr)));
    gtk_container_add(GTK_CONTAINER(view->revision_select_popover),
                      GTK_WIDGET(view->revision_select_scrolled_window));

    if (clause->revisions_count > 0) {
        clause_view_enable_chat(view);
        // The rows are labelled once, after the last: not once per row added.
        for (u32 i = 0; i < clause->revisions_count; i++) clause_view_add_revision_row(view, clause->revisions[i]);
    }
    clause_view_refresh_state(view);

    g_signal_connect(clause_view_get_buffer(view), "changed", G_CALLBACK(clause_view_text_changed_handle), view);
    g_signal_connect(gtk_scrolled_window_get_vadjustment(view->text_scrolled_window), "changed",
                     G_CALLBACK(clause_view_text_height_changed_handle), view);
    g_signal_connect(view, "draw", G_CALLBACK(clause_view_draw_handle), nullptr);
    g_signal_connect(view->revision_select_list_box, "row-activated",
                     G_CALLBACK(clause_view_revision_select_list_box_row_activate_handle), view);
    return GTK_WIDGET(view);
}

void clause_view_enable_chat(ClauseView* view)
{
    gtk_widget_set_sensitive(GTK_WIDGET(view->chat_button), TRUE);
}

void clause_view_set_chat_unread(ClauseView* view, u32 count)
{
    // The same pill as the rows' badges; the button has no label of its own to make bold.
    set_unread_badge(view->chat_unread_label, view->chat_unread_label, count);
    if (count == 0) {
        gtk_widget_set_tooltip_text(GTK_WIDGET(view->chat_button), _("Chat about this clause"));
        return;
    }
    char* tooltip = g_strdup_printf(
        ngettext("Chat about this clause: %u unread message", "Chat about this clause: %u unread messages", count),
        count);
    gtk_widget_set_tooltip_text(GTK_WIDGET(view->chat_button), tooltip);
    g_free(tooltip);
}

void clause_view_add_revision(ClauseView* view, ClauseRevision* revision)
{
    clause_view_add_revision_row(view, revision);
    // A new revision supersedes the ones before it: every row's state may change.
    clause_view_refresh_state(view);
}

// The status line: the revision shown (who and when, the full id in the tooltip) or the draft, with
// "(not saved)" while a step it stands for (the clause, the revision or draft, the own decision on it)
// is not in the store, "(not sent)" while it waits in the offline queue.
static void clause_view_update_status_label(ClauseView* view)
{
    Clause* clause = view->clause;
    if (!clause) return;
    bool is_saved = is_stored(view, clause, clause->db_id);
    char* status = nullptr;
    char* tooltip = nullptr;
    if (view->is_draft || !view->revision) {
        if (clause->draft) is_saved = is_saved && is_stored(view, clause->draft, clause->draft->db_id);
        // TRANSLATORS: a clause's text not committed yet; "(not saved)" follows while the store lacks it.
        status = is_saved ? g_strdup(_("Draft (not committed)"))
                          : g_strdup_printf("%s %s", _("Draft (not committed)"), _("(not saved)"));
    } else {
        ClauseRevision* revision = view->revision;
        is_saved = is_saved && is_stored(view, revision, revision->db_id);
        ClauseRevisionDecision* own = get_revision_decision_by_author(revision, get_own_bare_jid(view));
        if (own) is_saved = is_saved && is_stored(view, own, own->db_id);
        // Offline steps wait in the queue: the revision itself, or the own decision on it.
        bool is_waiting = is_queued(view, OUTBOX_CLAUSE_REVISION, revision->db_id) ||
                          (own && is_queued(view, OUTBOX_CLAUSE_DECISION, own->db_id));
        const char* mark = get_record_mark(is_saved, is_waiting);
        char* name = format_revision_name(view, revision);
        status = g_strdup_printf("%s%s%s", name, mark ? " " : "", mark ? mark : "");
        tooltip = format_step_id(revision->author, revision->time);
        g_free(name);
    }
    gtk_label_set_text(view->revision_status_label, status);
    gtk_widget_set_tooltip_text(GTK_WIDGET(view->revision_status_label), tooltip);
    g_free(tooltip);
    g_free(status);
}

void clause_view_show_revision(ClauseView* view, ClauseRevision* revision, String own_bare_jid)
{
    if (!view->clause || !revision) {
        console_put("Warning: No revision to show in the clause view.\n");
        return;
    }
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
    gtk_list_box_select_row(view->revision_select_list_box, row);

    view->revision = revision;
    view->last_shown_revision = revision;
    view->is_text_changed = false;
    view->is_draft = false;
    clause_view_hide_incoming_bar(view);
    gtk_widget_set_sensitive(GTK_WIDGET(view->commit_button), FALSE);
    gtk_widget_set_sensitive(GTK_WIDGET(view->cancel_button), FALSE);
    clause_view_set_text(view, revision->text);
    clause_view_update_status_label(view);

    // Agree and disagree are the other party's revisions' alone.
    bool is_others = revision->author != own_bare_jid;
    ClauseRevisionDecision* own = get_revision_decision_by_author(revision, own_bare_jid);
    DecisionStatus own_status = own ? own->status : DECISION_INVALID;
    gtk_widget_set_sensitive(GTK_WIDGET(view->agree_button), is_others && own_status != DECISION_AGREE);
    gtk_widget_set_sensitive(GTK_WIDGET(view->disagree_button), is_others && own_status != DECISION_DISAGREE);
    clause_view_refresh_state(view);
    clause_view_update_changes(view);
}

void clause_view_show_draft(ClauseView* view)
{
    if (!view->clause || !view->clause->draft) return;
    clause_view_set_text(view, view->clause->draft->text);
    view->is_text_changed = false;
    // The draft is on screen now: decisions act on no revision until one is shown again.
    view->revision = nullptr;
    GtkListBoxRow* row = clause_revision_list_item_draft_find_row(view->revision_select_list_box);
    if (row) gtk_list_box_select_row(view->revision_select_list_box, row);
    clause_view_set_draft_mode(view);
    gtk_widget_set_sensitive(GTK_WIDGET(view->commit_button), view->clause->draft->text.size > 0);
}

void clause_view_set_draft_mode(ClauseView* view)
{
    view->is_draft = true;
    clause_view_hide_changes(view);
    clause_view_update_status_label(view);
    gtk_widget_set_sensitive(GTK_WIDGET(view->agree_button), FALSE);
    gtk_widget_set_sensitive(GTK_WIDGET(view->disagree_button), FALSE);
    gtk_widget_set_sensitive(GTK_WIDGET(view->commit_button), TRUE);
    gtk_widget_set_sensitive(GTK_WIDGET(view->cancel_button), TRUE);
    clause_view_refresh_state(view);
}

static void clause_view_append_draft_row(ClauseView* view)
{
    view->has_draft_row = true;
    clause_view_add_row(view, clause_revision_list_item_new_draft());
}

void clause_view_begin_draft(ClauseView* view)
{
    if (!view->has_draft_row) clause_view_append_draft_row(view);
    GtkListBoxRow* row = clause_revision_list_item_draft_find_row(view->revision_select_list_box);
    if (row) gtk_list_box_select_row(view->revision_select_list_box, row);
    clause_view_set_draft_mode(view);
}

void clause_view_add_draft_row(ClauseView* view)
{
    if (!view->clause || !view->clause->draft || view->has_draft_row) return;
    clause_view_append_draft_row(view);
    // What the user wrote and did not commit is what they meet again, never hidden behind a revision.
    if (!view->is_draft) clause_view_show_draft(view);
    clause_view_refresh_saved_state(view);
    // A revision of the other party's made after the draft was last written is named in the bar, as it
    // is when one arrives during the typing.
    Clause* clause = view->clause;
    ClauseRevision* latest = clause->revisions_count ? clause->revisions[clause->revisions_count - 1] : nullptr;
    if (latest && latest->author != get_own_bare_jid(view) && latest->time > clause->draft->time)
        clause_view_offer_incoming(view, latest);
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
    if (!view->clause || !decision || decision->author == revision->author) return;
    // The decision is in the revision's record: the label of the revision shown, the badge and the
    // rows read it from there.
    clause_view_refresh_state(view);
}

void clause_view_set_others_decision_to_agree(ClauseView* view)
{
    char* name = format_person_name(view->context->contacts, get_other_party(view->procedure, get_own_bare_jid(view)),
                                    get_own_bare_jid(view));
    char* text = g_strdup_printf(_("%s agrees"), name);
    set_decision_label(view, text, TONE_AGREED);
    g_free(text);
    g_free(name);
}

void clause_view_set_others_decision_to_disagree(ClauseView* view)
{
    char* name = format_person_name(view->context->contacts, get_other_party(view->procedure, get_own_bare_jid(view)),
                                    get_own_bare_jid(view));
    char* text = g_strdup_printf(_("%s disagrees"), name);
    set_decision_label(view, text, TONE_DISAGREED);
    g_free(text);
    g_free(name);
}

void clause_view_set_text(ClauseView* view, String text)
{
    clause_view_drop_cut_text(view);
    // Collapsed and not being typed in, a long text is cut; "Show all" or the focus brings the rest.
    bool is_cut = !view->is_expanded && text.size > CUT_TEXT_BYTES &&
                  !gtk_widget_is_focus(GTK_WIDGET(view->text_view));
    String shown = text;
    if (is_cut) {
        shown = cut_utf8_excerpt(text, CUT_TEXT_BYTES);
        for (u64 i = shown.size; i > 0 && shown.size - i < CUT_TEXT_SLACK; i--) {
            char c = shown.data[i - 1];
            if (c == ' ' || c == '\n' || c == '\t') {
                shown.size = i;
                break;
            }
        }
        view->cut_text = alloc_string(text);
    }
    clause_view_put_text(view, shown);
    gtk_text_view_set_editable(view->text_view, !is_cut);
    // A text shown anew is read from its start (the cursor stays at its end, where typing goes on).
    gtk_adjustment_set_value(gtk_scrolled_window_get_vadjustment(view->text_scrolled_window), 0);
    clause_view_update_show_all(view);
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
            dealloc_clause_revision_decision(decision);
            return;
        }
        store(view, PENDING_DECISION, decision, revision);
    }
    clause_view_update_status_label(view);
    clause_view_refresh_state(view);
    clause_view_send(view, STANZA_CLAUSE_DECISION, revision, decision);
}

void clause_view_store_draft(ClauseView* view)
{
    if (!view->clause) return;
    clause_view_store_changed_text(view);
    if (view->clause->draft && !view->has_draft_row) {
        clause_view_append_draft_row(view);
        clause_view_refresh_saved_state(view);
    }
}
