// The page of one procedure: where its agreement stands, one numbered clause view per clause in the
// shown order, adding clauses, the jump to the next that needs the user, export, deleting it.
#include "ui/procedure_view.h"

#include "base/tessel.h"
#include "model/agreement.h"
#include "store/db.h"
#include "ui/agreement_export.h"
#include "ui/agreement_summary.h"
#include "ui/clause_chat_page.h"
#include "ui/clause_revision_list_item.h"
#include "ui/clause_view.h"
#include "ui/i18n.h"
#include "ui/procedure_export.h"
#include "ui/unread.h"
#include "ui/widgets.h"

// Keeps a page of widgets in step with one Procedure through three tables keyed by Clause pointer:
// clause views, their rows, and chat pages built when first opened. Steps in the clause views
// reach procedure_view_note_change, which queues one idle callback that redraws the header and
// emits "agreement-changed"; "delete" is emitted once the dialog is confirmed and leaves the
// deleting to its handler. The tables own neither keys nor widgets, so a clause has to leave all
// three before it is freed. Scrolling to a clause is spread over several frames by a tick
// callback, which dispose stops along with the idle callback and the dialog.
G_DEFINE_TYPE(ProcedureView, procedure_view, GTK_TYPE_BOX)

static guint delete_signal;
// Both ids are set in procedure_view_class_init, which GObject runs before the first view exists.
static guint agreement_changed_signal;

// Declared ahead because abandoning a clause renumbers the rows too.
static void procedure_view_number_clauses(ProcedureView* view);

// Asks the session at each call, so the session has to be there whenever a handler gets this far.
static String get_own_jid(ProcedureView* view)
{
    return session_get_account(view->context->session).bare_jid;
}

// The party across the table: whichever of the two the account is not.
static String get_other_party(ProcedureView* view)
{
    // With alice as initiator and bob as contractor, alice gets bob and bob gets alice. An account
    // that is neither of them gets the contractor.
    String own = get_own_jid(view);
    Procedure* procedure = view->procedure;
    return own != procedure->contractor ? procedure->contractor : procedure->initiator;
}

// "With Bob", by the roster name when there is one; the profile button opens the party's profile.
void procedure_view_update_party(ProcedureView* view)
{
    String other = get_other_party(view);
    String name = get_contact_display_name(view->context->contacts, other);
    char* text = g_strdup_printf(_("With %.*s"), (int)name.size, name.data);
    gtk_label_set_text(view->party_label, text);
    g_free(text);
    // The variant and the tooltip need a zero-terminated string and each copies it, so jid can go
    // right after. The new variant is floating: the button takes it over and no unref follows.
    char* jid = g_strndup(other.data, other.size);
    gtk_actionable_set_action_target_value(GTK_ACTIONABLE(view->party_profile_button), g_variant_new_string(jid));
    gtk_widget_set_tooltip_text(GTK_WIDGET(view->party_label), jid);
    g_free(jid);
}

// Compares addresses, not content. -1 means the clause is not in the procedure, and the Next
// button uses the same value for having no clause to start from.
static s32 get_clause_index(Procedure* procedure, Clause* clause)
{
    for (u32 i = 0; i < procedure->clauses_count; i++)
        if (procedure->clauses[i] == clause) return (s32)i;
    return -1;
}

static gboolean procedure_view_refresh_idle(gpointer user_data)
{
    ProcedureView* view = TESSEL_PROCEDURE_VIEW(user_data);
    // Cleared before the work, because this source ends with the return: a change noted during the
    // refresh can then queue a new callback, and dispose does not try to remove an id that is
    // gone.
    view->refresh_source = 0;
    procedure_view_refresh_agreement(view);
    // Emitted last, so a handler finds the header up to date.
    g_signal_emit(view, agreement_changed_signal, 0);
    return G_SOURCE_REMOVE;
}

// After a step the user made in a clause view: the header, and the window's row through the signal.
// From an idle callback, once the clause view's own handlers are done: a focus leaving a clause
// while the window closes (its session gone already) then reaches nothing.
static void procedure_view_note_change(ProcedureView* view)
{
    // One queued callback serves all the steps before it runs: a click that also changes two
    // status labels gets here three times and gives one refresh. Once dispose has begun nothing is
    // queued, since the callback would get a view that may be freed by then.
    if (view->is_disposed || view->refresh_source) return;
    view->refresh_source = g_idle_add(procedure_view_refresh_idle, view);
}

static void procedure_view_clause_step_handle(GtkWidget* widget, gpointer user_data)
{
    procedure_view_note_change(TESSEL_PROCEDURE_VIEW(user_data));
}

static void procedure_view_clause_status_handle(GObject* label, GParamSpec* property, gpointer user_data)
{
    procedure_view_note_change(TESSEL_PROCEDURE_VIEW(user_data));
}

// Leaving the text stores the draft (the clause view's own handler runs first).
static gboolean procedure_view_clause_focus_out_handle(GtkWidget* widget, GdkEventFocus* event, gpointer user_data)
{
    procedure_view_note_change(TESSEL_PROCEDURE_VIEW(user_data));
    // FALSE lets the event go on to GTK's own focus handling, which TRUE would cut off.
    return FALSE;
}

static void procedure_view_delete_dialog_response_handle(GtkDialog* dialog, gint response, gpointer user_data)
{
    ProcedureView* view = TESSEL_PROCEDURE_VIEW(user_data);
    // Cleared before the destroy, so the field never points at a dialog that is gone and the next
    // click on Delete builds a new one.
    view->delete_dialog = nullptr;
    gtk_widget_destroy(GTK_WIDGET(dialog));
    // Closing the dialog in another way, such as with Escape, comes as a different response and
    // counts as Cancel. The emission is the last step, so nothing here touches the view after a
    // handler has dealt with the procedure.
    if (response == GTK_RESPONSE_ACCEPT) g_signal_emit(view, delete_signal, 0);
}

// Deleting removes the whole negotiation from this computer, so the user confirms it first.
static void procedure_view_delete_button_handle(GtkButton* button, gpointer user_data)
{
    ProcedureView* view = TESSEL_PROCEDURE_VIEW(user_data);
    // One dialog per view: a further click brings the open one to the front.
    if (view->delete_dialog) {
        gtk_window_present(GTK_WINDOW(view->delete_dialog));
        return;
    }
    Procedure* procedure = view->procedure;
    String other = get_other_party(view);
    // Title and party are sized strings, while the %s places in the translated sentence need
    // zero-terminated ones. The dialog formats its own text, so both copies are freed once it is
    // made.
    char* title = g_strndup(procedure->title.data, procedure->title.size);
    char* party = g_strndup(other.data, other.size);
    // The dialog is transient for whatever window shows the view.
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
    GtkWindow* parent = GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
    GtkWidget* dialog = gtk_message_dialog_new(
        parent, (GtkDialogFlags)(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), GTK_MESSAGE_QUESTION,
        GTK_BUTTONS_NONE,
        _("Delete the procedure \u201c%s\u201d with %s? Its clauses, revisions and chats are deleted from this "
          "computer."),
        title, party);
    g_free(title);
    g_free(party);
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), _("_Cancel"), GTK_RESPONSE_CANCEL, _("_Delete"), GTK_RESPONSE_ACCEPT,
                           nullptr);
    // Enter picks Cancel, so a stray key press deletes nothing.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    // Kept because this handler returns while the dialog is still open: the response handler
    // clears the pointer, and dispose uses it to close a dialog nobody answered.
    view->delete_dialog = GTK_MESSAGE_DIALOG(dialog);
    g_signal_connect(dialog, "response", G_CALLBACK(procedure_view_delete_dialog_response_handle), view);
    gtk_widget_show(dialog);
}

static void procedure_view_add_clause_button_handle(GtkButton* button, gpointer user_data)
{
    ProcedureView* view = TESSEL_PROCEDURE_VIEW(user_data);
    Procedure* procedure = view->procedure;
    ViewContext* context = view->context;
    s64 time = take_element_time(context->clock, get_posix_time());
    // After every clause there is, whoever added it: the count would give a place taken already once a
    // clause between was abandoned, or when the other party's clauses sit at higher places.
    u64 position = 1;
    // Clauses at 1, 2 and 7 give 8, in whatever order they stand in the array; no clauses give 1.
    // A place at or above INT64_MAX gives INT64_MAX instead of one more, so the result still fits
    // a signed 64-bit integer.
    for (u32 i = 0; i < procedure->clauses_count; i++)
        if (procedure->clauses[i]->position >= position)
            position = procedure->clauses[i]->position < (u64)INT64_MAX ? procedure->clauses[i]->position + 1
                                                                        : (u64)INT64_MAX;
    Clause* clause = alloc_clause(0, procedure->db_id, time, session_get_account(context->session).bare_jid, position);
    // Until the procedure accepts the clause it belongs to this function. A refusal comes before
    // anything is stored or shown, so freeing the clause is all there is to undo.
    if (!procedure_add_clause(procedure, clause)) {
        dealloc_clause(clause);
        return;
    }
    // Under a procedure still pending, the clause waits for its id.
    store_record(context->pending, context->db, PENDING_CLAUSE, clause, procedure);
    // Has to come before the next two calls, which look the clause view up in the table this
    // fills.
    procedure_view_add_clause(view, clause);
    clause_view_set_draft_mode(procedure_view_get_clause_view(view, clause));
    procedure_view_scroll_to_clause(view, clause);
    // procedure_view_add_clause has refreshed the header already; the note adds the
    // "agreement-changed" signal, which no clause view's button sends for this step.
    procedure_view_note_change(view);
}

// The clause whose view holds the keyboard focus, or null.
static Clause* get_focused_clause(ProcedureView* view)
{
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
    if (!GTK_IS_WINDOW(toplevel)) return nullptr;
    // The focus sits on an inner widget, such as the text or a button, so the search climbs
    // through the parents until it meets a clause view. A focus elsewhere in the window meets none
    // and gives null.
    for (GtkWidget* widget = gtk_window_get_focus(GTK_WINDOW(toplevel)); widget; widget = gtk_widget_get_parent(widget)) {
        if (G_TYPE_CHECK_INSTANCE_TYPE(widget, clause_view_get_type())) {
            Clause* clause = TESSEL_CLAUSE_VIEW(widget)->clause;
            // An abandoned clause view has a null clause, and the table check turns away a clause
            // that belongs to another procedure's view.
            return clause && g_hash_table_contains(view->clause_views, clause) ? clause : nullptr;
        }
        if (widget == GTK_WIDGET(view)) break;
    }
    return nullptr;
}

// From the clause the user is in (or went to last), on to the next one that needs them, wrapping.
static void procedure_view_next_button_handle(GtkButton* button, gpointer user_data)
{
    ProcedureView* view = TESSEL_PROCEDURE_VIEW(user_data);
    Procedure* procedure = view->procedure;
    Clause* from = get_focused_clause(view);
    if (!from) from = view->jumped_clause;
    s32 after = from ? get_clause_index(procedure, from) : -1;
    s32 next = find_next_clause_needing_you(procedure, get_own_jid(view), after);
    // The button was still sensitive from an earlier state; the refresh works out its state anew
    // along with the rest of the header.
    if (next < 0) {
        procedure_view_refresh_agreement(view);
        return;
    }
    // Remembered because clicking the button can take the focus out of the clause: after a jump to
    // index 2, the next click still searches on from 2 and not from the top.
    view->jumped_clause = procedure->clauses[next];
    procedure_view_scroll_to_clause(view, view->jumped_clause);
}

// One bar serves both outcomes, and a new result replaces the old one. The label copies the text,
// so callers free theirs after the call.
static void procedure_view_show_export_result(ProcedureView* view, GtkMessageType type, const char* text)
{
    gtk_info_bar_set_message_type(view->export_info_bar, type);
    gtk_label_set_text(view->export_info_label, text);
    gtk_widget_show(GTK_WIDGET(view->export_info_bar));
}

// Writes NAME.md and NAME.pdf where the user chose, and says how it went in the bar.
static void procedure_view_export_button_handle(GtkButton* button, gpointer user_data)
{
    ProcedureView* view = TESSEL_PROCEDURE_VIEW(user_data);
    Procedure* procedure = view->procedure;
    char* base = choose_export_base_path(GTK_WIDGET(view), procedure->title);
    // Null means the user cancelled: no file is written and the bar stays as it was.
    if (!base) return;
    char* markdown_path = g_strconcat(base, ".md", nullptr);
    char* pdf_path = g_strconcat(base, ".pdf", nullptr);
    g_free(base);
    String own = get_own_jid(view);
    // Only picks the sentence for the bar; the export is made either way.
    bool is_draft = !summarize_agreement(procedure, own).agreed_by_both;
    ExportResult result = export_agreement(procedure, own, markdown_path, pdf_path);
    if (result.ok) {
        // Both sentences take the two paths in the same order, so translations of either have to
        // keep two %s places.
        char* text = g_strdup_printf(is_draft ? _("The draft, not agreed, was exported to %s and %s.")
                                              : _("The agreement was exported to %s and %s."),
                                     markdown_path, pdf_path);
        procedure_view_show_export_result(view, GTK_MESSAGE_INFO, text);
        g_free(text);
    } else {
        // The export's own sentence names the file and the reason.
        procedure_view_show_export_result(view, GTK_MESSAGE_ERROR,
                                          result.error ? result.error : _("The agreement could not be exported."));
    }
    // Freed whatever the outcome, and only after the label has its copy; g_free accepts null, so a
    // result without a sentence needs no check.
    g_free(result.error);
    g_free(markdown_path);
    g_free(pdf_path);
}

static void procedure_view_export_info_bar_response_handle(GtkInfoBar* bar, gint response, gpointer user_data)
{
    // Hidden and not destroyed, since the bar is part of the template and the next export shows it
    // again.
    gtk_widget_hide(GTK_WIDGET(bar));
}

// Scrolls once the rows have their places (a clause just added has none before the next layout) and
// the scrolled window's range has caught up with them, then checks on the next frames that it stayed.
// A tick callback runs once per frame while the page is shown, after the layout of the frame before.
static gboolean procedure_view_scroll_tick(GtkWidget* widget, GdkFrameClock* clock, gpointer user_data)
{
    ProcedureView* view = TESSEL_PROCEDURE_VIEW(widget);
    // Looked up again on each frame, so a clause abandoned in the meantime ends the scroll and no
    // old row pointer is used.
    GtkWidget* row = view->scroll_target ? (GtkWidget*)g_hash_table_lookup(view->clause_rows, view->scroll_target)
                                         : nullptr;
    // Two seconds of frames at most: a page that never settles is left where it is.
    if (!row || ++view->scroll_frames > 120) {
        // The id is zeroed wherever the callback ends: procedure_view_scroll_to_clause and dispose
        // both take a nonzero id for a callback that still runs.
        view->scroll_target = nullptr;
        view->scroll_tick = 0;
        return G_SOURCE_REMOVE;
    }
    gint height = gtk_widget_get_allocated_height(row);
    gint x = 0, y = 0;
    // GTK gives a widget without a layout a height of 1, so such a row is tried again on the next
    // frame. y is the row's top counted from the top of content_box, and is used below directly as
    // a scroll value.
    if (height <= 1 || !gtk_widget_translate_coordinates(row, GTK_WIDGET(view->content_box), 0, 0, &x, &y))
        return G_SOURCE_CONTINUE;
    GtkAdjustment* adjustment = gtk_scrolled_window_get_vadjustment(view->clauses_scrolled_window);
    double upper = gtk_adjustment_get_upper(adjustment);
    double page = gtk_adjustment_get_page_size(adjustment);
    // A value set before the range has grown would be clamped too short. A row at 900 with height
    // 200, a page of 500 and an upper of 1000 waits, as 1100 is beyond 1000. Of a row taller than
    // the page, only one page has to lie inside the range.
    if (y + MIN((double)height, page) > upper) return G_SOURCE_CONTINUE;
    // A row near the end can't come up to the top: with y 900, upper 1200 and page 500 the
    // furthest value is 700, and that is wanted. MAX gives 0 when everything fits on one page.
    double wanted = MIN((double)y, MAX(0.0, upper - page));
    // Less than one pixel off counts as arrived, so fractions don't cause endless corrections. A
    // real correction starts the settled count again, as a late layout may still move the row.
    if (ABS(gtk_adjustment_get_value(adjustment) - wanted) >= 1) {
        gtk_adjustment_set_value(adjustment, wanted);
        view->scroll_settled_frames = 0;
        return G_SOURCE_CONTINUE;
    }
    // Ends on the second frame that finds the value in place without a correction between them.
    if (++view->scroll_settled_frames < 2) return G_SOURCE_CONTINUE;
    view->scroll_target = nullptr;
    view->scroll_tick = 0;
    return G_SOURCE_REMOVE;
}

static void procedure_view_clause_chat_handle(ClauseView* clause_view, gpointer user_data)
{
    ProcedureView* view = TESSEL_PROCEDURE_VIEW(user_data);
    // Builds the page at the first opening and returns the same one later; null comes back for a
    // clause that has no view here.
    ClauseChatPage* page = procedure_view_get_clause_chat_page(view, clause_view->clause);
    if (page) procedure_view_show_clause_chat_page(view, page);
}

static void procedure_view_clause_chat_close_handle(ClauseChatPage* page, gpointer user_data)
{
    procedure_view_show_clause(TESSEL_PROCEDURE_VIEW(user_data));
}

// A clause never committed goes without a trace: the other party never heard of it.
static void procedure_view_clause_abandon_handle(ClauseView* clause_view, gpointer user_data)
{
    ProcedureView* view = TESSEL_PROCEDURE_VIEW(user_data);
    Procedure* procedure = view->procedure;
    Clause* clause = clause_view->clause;
    // The field is set to null further down, so a second "abandon" from the same clause view does
    // nothing.
    if (!clause) return;
    // This field and the next are bare pointers and have to let go before the clause is freed. A
    // running tick callback finds the null target on its next frame and ends itself.
    if (view->scroll_target == clause) view->scroll_target = nullptr;
    if (view->jumped_clause == clause) view->jumped_clause = nullptr;
    // Comes before the freeing, so that the pending records keep no pointer to this clause.
    forget_pending_clause(view->context->pending, clause);
    // A clause without an id has no record in the store to delete.
    if (clause->db_id) db_delete_clause(view->context->db, clause);
    s32 index = procedure_get_clause_index_reversed(procedure, clause);
    if (index >= 0) procedure_remove_clause(procedure, (u32)index);
    // Page and row are fetched before the removals below, as the tables are what leads to them.
    ClauseChatPage* page = procedure_view_find_clause_chat_page(view, clause);
    GtkWidget* row = (GtkWidget*)g_hash_table_lookup(view->clause_rows, clause);
    g_hash_table_remove(view->clause_views, clause);
    g_hash_table_remove(view->clause_chat_pages, clause);
    g_hash_table_remove(view->clause_rows, clause);
    // Handlers can still run while the widgets are destroyed, for one when the text loses the
    // focus; they find null here and not a clause about to be freed.
    clause_view->clause = nullptr;
    if (page) gtk_widget_destroy(GTK_WIDGET(page));
    // Destroying the row takes the number and the clause view inside it along.
    gtk_widget_destroy(row ? row : GTK_WIDGET(clause_view));
    // Freed only now that the procedure, the tables and the widgets have let go of it; the calls
    // after this work from what is left.
    dealloc_clause(clause);
    // Closes the gap: when the second of three rows goes, the third becomes "2.".
    procedure_view_number_clauses(view);
    procedure_view_note_change(view);
}

// GObject may run dispose more than once, so ids and pointers are cleared once released and a
// second pass finds nothing left to do.
static void procedure_view_dispose(GObject* object)
{
    ProcedureView* view = TESSEL_PROCEDURE_VIEW(object);
    // Clause views losing the focus while they go must not reach a procedure being freed.
    view->is_disposed = true;
    if (view->scroll_tick) gtk_widget_remove_tick_callback(GTK_WIDGET(view), view->scroll_tick);
    view->scroll_tick = 0;
    view->scroll_target = nullptr;
    if (view->refresh_source) g_source_remove(view->refresh_source);
    view->refresh_source = 0;
    // The dialog is a window of its own and does not go with the view's children. Left open, it
    // would call its response handler with a freed view.
    if (view->delete_dialog) {
        GtkWidget* dialog = GTK_WIDGET(view->delete_dialog);
        view->delete_dialog = nullptr;
        gtk_widget_destroy(dialog);
    }
    G_OBJECT_CLASS(procedure_view_parent_class)->dispose(object);
}

// The tables last until here and not just until dispose, since handlers that run while the
// children go may still look things up in them. They were made without destroy functions, so
// neither clauses nor widgets are touched.
static void procedure_view_finalize(GObject* object)
{
    ProcedureView* view = TESSEL_PROCEDURE_VIEW(object);
    g_hash_table_destroy(view->clause_views);
    g_hash_table_destroy(view->clause_chat_pages);
    g_hash_table_destroy(view->clause_rows);
    G_OBJECT_CLASS(procedure_view_parent_class)->finalize(object);
}

static void procedure_view_class_init(ProcedureViewClass* klass)
{
    G_OBJECT_CLASS(klass)->dispose = procedure_view_dispose;
    G_OBJECT_CLASS(klass)->finalize = procedure_view_finalize;
    GtkWidgetClass* widget_class = GTK_WIDGET_CLASS(klass);
    gtk_widget_class_set_template_from_resource(widget_class, "/org/mornix/tessel/procedure_view.ui");
    // Each name bound here has to be both a field of ProcedureView and the id of an object in the
    // template, so renaming one means changing the resource as well.
    gtk_widget_class_bind_template_child(widget_class, ProcedureView, stack);
    gtk_widget_class_bind_template_child(widget_class, ProcedureView, main_box);
    gtk_widget_class_bind_template_child(widget_class, ProcedureView, summary_image);
    gtk_widget_class_bind_template_child(widget_class, ProcedureView, summary_label);
    gtk_widget_class_bind_template_child(widget_class, ProcedureView, party_label);
    gtk_widget_class_bind_template_child(widget_class, ProcedureView, party_profile_button);
    gtk_widget_class_bind_template_child(widget_class, ProcedureView, next_button);
    gtk_widget_class_bind_template_child(widget_class, ProcedureView, export_button);
    gtk_widget_class_bind_template_child(widget_class, ProcedureView, delete_button);
    gtk_widget_class_bind_template_child(widget_class, ProcedureView, fingerprint_caption_label);
    gtk_widget_class_bind_template_child(widget_class, ProcedureView, fingerprint_label);
    gtk_widget_class_bind_template_child(widget_class, ProcedureView, export_info_bar);
    gtk_widget_class_bind_template_child(widget_class, ProcedureView, export_info_label);
    gtk_widget_class_bind_template_child(widget_class, ProcedureView, clauses_scrolled_window);
    gtk_widget_class_bind_template_child(widget_class, ProcedureView, content_box);
    gtk_widget_class_bind_template_child(widget_class, ProcedureView, title_label);
    gtk_widget_class_bind_template_child(widget_class, ProcedureView, clauses_box);
    gtk_widget_class_bind_template_child(widget_class, ProcedureView, add_clause_button);
    // The template refers to these handlers by function name, so a renamed function has to be
    // renamed there too.
    gtk_widget_class_bind_template_callback(widget_class, procedure_view_delete_button_handle);
    gtk_widget_class_bind_template_callback(widget_class, procedure_view_add_clause_button_handle);
    gtk_widget_class_bind_template_callback(widget_class, procedure_view_next_button_handle);
    gtk_widget_class_bind_template_callback(widget_class, procedure_view_export_button_handle);
    gtk_widget_class_bind_template_callback(widget_class, procedure_view_export_info_bar_response_handle);
    // Neither signal carries arguments: a handler gets the view and reads what it needs from
    // there.
    delete_signal = g_signal_new("delete", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                                 nullptr, G_TYPE_NONE, 0);
    agreement_changed_signal = g_signal_new("agreement-changed", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0,
                                            nullptr, nullptr, nullptr, G_TYPE_NONE, 0);
}

static void procedure_view_init(ProcedureView* view)
{
    gtk_widget_init_template(GTK_WIDGET(view));
    // Keys are compared by address, so two clauses with the same text stay apart. A freed clause
    // must not remain as a key, since a later clause could be given the same address.
    view->clause_views = g_hash_table_new(g_direct_hash, g_direct_equal);
    view->clause_chat_pages = g_hash_table_new(g_direct_hash, g_direct_equal);
    view->clause_rows = g_hash_table_new(g_direct_hash, g_direct_equal);
}

// The title, with "(not saved)" while the procedure is not in the store, "(not sent)" while it waits
// in the offline queue.
static void procedure_view_update_title(ProcedureView* view)
{
    Procedure* procedure = view->procedure;
    // Takes both conditions: a procedure that has an id but is still among the pending records
    // counts as not saved.
    bool is_saved = procedure->db_id != 0 && !is_record_pending(view->context->pending, procedure);
    const char* mark = get_record_mark(is_saved, is_record_queued(view->context, OUTBOX_PROCEDURE, procedure->db_id));
    if (!mark) {
        set_label_string(view->title_label, procedure->title);
        return;
    }
    char* title = g_strdup_printf("%.*s %s", (int)procedure->title.size, procedure->title.data, mark);
    set_label_string(view->title_label, to_string(title));
    g_free(title);
}

GtkWidget* procedure_view_new(ViewContext* context, Procedure* procedure)
{
    ProcedureView* view = TESSEL_PROCEDURE_VIEW(g_object_new(procedure_view_get_type(), nullptr));
    // The template children and the tables exist by now, but context and procedure are set only
    // here, so procedure_view_init can't use either of them.
    view->context = context;
    view->procedure = procedure;
    procedure_view_update_title(view);

    // While this is set, procedure_view_add_clause leaves out the numbering and the header
    // refresh. They run once after the loop: 20 clauses cost one pass and not 20.
    view->is_building = true;
    String own = session_get_account(context->session).bare_jid;
    for (u32 i = 0; i < procedure->clauses_count; i++) {
        Clause* clause = procedure->clauses[i];
        procedure_view_add_clause(view, clause);
        ClauseView* clause_view = procedure_view_get_clause_view(view, clause);
        // A clause with revisions opens on its newest, the last in the array, even when it has a
        // draft as well; the draft is then only offered as a row.
        if (clause->revisions_count > 0) {
            clause_view_show_revision(clause_view, clause->revisions[clause->revisions_count - 1], own);
            // A stored draft stays reachable after a restart instead of being overwritten unseen.
            clause_view_add_draft_row(clause_view);
        } else if (clause->draft) {
            // The row has to be added before it can be found and selected.
            clause_view_add_draft_row(clause_view);
            GtkListBoxRow* row = clause_revision_list_item_draft_find_row(clause_view->revision_select_list_box);
            gtk_list_box_select_row(clause_view->revision_select_list_box, row);
            clause_view_show_draft(clause_view);
        } else {
            // With neither a revision nor a draft the clause opens for writing, just as one does
            // that the user has added with the button.
            clause_view_set_draft_mode(clause_view);
        }
    }
    view->is_building = false;
    procedure_view_number_clauses(view);
    procedure_view_refresh_agreement(view);
    return GTK_WIDGET(view);
}

// Puts the rows in the shown order and numbers them from 1.
static void procedure_view_number_clauses(ProcedureView* view)
{
    Procedure* procedure = view->procedure;
    // Without clauses there are no rows to place, and g_new would return null for zero elements.
    if (procedure->clauses_count == 0) return;
    u32* order = g_new(u32, procedure->clauses_count);
    // order[i] is the index of the clause shown at place i: 2, 0, 1 puts the procedure's third
    // clause first. Only rows are moved here.
    sort_clauses_for_showing(procedure, order);
    gint place = 0;
    for (u32 i = 0; i < procedure->clauses_count; i++) {
        GtkWidget* row = (GtkWidget*)g_hash_table_lookup(view->clause_rows, procedure->clauses[order[i]]);
        // place counts rows and not clauses, so a clause that has no row yet leaves no hole in the
        // numbers.
        if (!row) continue;
        // The position counts from 0 and the number from 1: the first row goes to position 0, and
        // place is 1 when the label is written.
        gtk_box_reorder_child(view->clauses_box, row, place++);
        // The number label is the first child because procedure_view_add_clause packs it first, an
        // order that has to stay. The list is a copy to be freed; the widgets in it are not.
        GList* children = gtk_container_get_children(GTK_CONTAINER(row));
        char* number = g_strdup_printf("%d.", place);
        gtk_label_set_text(GTK_LABEL(children->data), number);
        g_free(number);
        g_list_free(children);
    }
    g_free(order);
}

// The clause has to be in the procedure already, or the numbering passes it over, and must not be
// in this view yet: a second call would replace its table entries while the first row stayed in
// the box.
void procedure_view_add_clause(ProcedureView* view, Clause* clause)
{
    GtkWidget* clause_view = clause_view_new(view->context, view->procedure, clause);
    // Its chat page waits until it is opened (procedure_view_get_clause_chat_page).
    g_hash_table_insert(view->clause_views, clause, clause_view);
    g_signal_connect(clause_view, "chat", G_CALLBACK(procedure_view_clause_chat_handle), view);
    g_signal_connect(clause_view, "abandon", G_CALLBACK(procedure_view_clause_abandon_handle), view);
    // The steps a user makes in the clause view: the header follows them.
    ClauseView* clause_widgets = TESSEL_CLAUSE_VIEW(clause_view);
    // The count comes from the clause itself, as there is no chat page yet to ask.
    clause_view_set_chat_unread(clause_widgets, count_clause_chat_unread(clause, get_own_jid(view)));
    GtkButton* step_buttons[] = {clause_widgets->commit_button, clause_widgets->agree_button,
                                 clause_widgets->disagree_button, clause_widgets->cancel_button};
    // Connected after, so the clause view's own handlers have carried out the step by the time it
    // is noted.
    for (GtkButton* button : step_buttons)
        g_signal_connect_after(button, "clicked", G_CALLBACK(procedure_view_clause_step_handle), view);
    g_signal_connect_after(clause_widgets->text_view, "focus-out-event",
                           G_CALLBACK(procedure_view_clause_focus_out_handle), view);
    // Whatever else changes where the clause stands shows in its status lines: the header follows them.
    // The state badge too: steps such as Show theirs or discarding a draft change it alone.
    GtkLabel* status_labels[] = {clause_widgets->revision_status_label, clause_widgets->decision_status_label,
                                 clause_widgets->state_label};
    for (GtkLabel* label : status_labels)
        if (label) g_signal_connect(label, "notify::label", G_CALLBACK(procedure_view_clause_status_handle), view);
    // The number sits in the procedure view's own row, beside the clause view.
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    // Stays empty until procedure_view_number_clauses fills it in.
    GtkWidget* number = gtk_label_new(nullptr);
    gtk_widget_set_valign(number, GTK_ALIGN_START);
    gtk_widget_set_margin_top(number, 6);
    gtk_style_context_add_class(gtk_widget_get_style_context(number), "dim-label");
    gtk_box_pack_start(GTK_BOX(row), number, FALSE, FALSE, 0);
    gtk_widget_set_hexpand(clause_view, TRUE);
    gtk_box_pack_start(GTK_BOX(row), clause_view, TRUE, TRUE, 0);
    // The clause view gets a plain show and not show_all, which would also bring up those of its
    // children that are meant to be hidden.
    gtk_widget_show_all(number);
    gtk_widget_show(clause_view);
    gtk_widget_show(row);
    // Has to be in the table before the numbering below, which finds rows through it.
    g_hash_table_insert(view->clause_rows, clause, row);
    gtk_container_add(GTK_CONTAINER(view->clauses_box), row);
    if (view->is_building) return;
    procedure_view_number_clauses(view);
    procedure_view_refresh_agreement(view);
}

// Reads the number back from the row's place in the box, so it agrees with the labels once
// procedure_view_number_clauses has run: the third row has index 2 and gives 3. 0 means the clause
// has no row here.
u32 procedure_view_get_clause_number(ProcedureView* view, Clause* clause)
{
    GtkWidget* row = (GtkWidget*)g_hash_table_lookup(view->clause_rows, clause);
    if (!row) return 0;
    GList* rows = gtk_container_get_children(GTK_CONTAINER(view->clauses_box));
    gint index = g_list_index(rows, row);
    g_list_free(rows);
    return index < 0 ? 0 : (u32)index + 1;
}

void procedure_view_refresh_agreement(ProcedureView* view)
{
    // A call that arrives after dispose finds no widgets left to write to, so it ends here.
    if (view->is_disposed || !view->procedure) return;
    Procedure* procedure = view->procedure;
    String own = get_own_jid(view);
    AgreementSummary summary = summarize_agreement(procedure, own);
    // Done at each refresh, so a roster name that has changed since is picked up.
    procedure_view_update_party(view);
    char* text = format_agreement_summary(summary);
    gtk_label_set_text(view->summary_label, text);
    g_free(text);
    gtk_widget_set_visible(GTK_WIDGET(view->summary_image), summary.agreed_by_both);
    // -1 stands for no starting clause, so the button is usable as soon as any clause needs the
    // user.
    gtk_widget_set_sensitive(GTK_WIDGET(view->next_button), find_next_clause_needing_you(procedure, own, -1) >= 0);
    // Once agreed the export is the page's conclusion; before, it still goes, marked a draft.
    gtk_widget_set_sensitive(GTK_WIDGET(view->export_button), procedure->clauses_count > 0);
    GtkStyleContext* style = gtk_widget_get_style_context(GTK_WIDGET(view->export_button));
    if (summary.agreed_by_both) gtk_style_context_add_class(style, GTK_STYLE_CLASS_SUGGESTED_ACTION);
    else gtk_style_context_remove_class(style, GTK_STYLE_CLASS_SUGGESTED_ACTION);
    char hex[65];
    char reading[80];
    // hex is read only on success. On failure the label says so, and no fingerprint of an earlier
    // state stays on show.
    if (compute_agreement_fingerprint(procedure, hex)) {
        format_fingerprint_for_reading(hex, reading);
        gtk_label_set_text(view->fingerprint_label, reading);
    } else {
        gtk_label_set_text(view->fingerprint_label, _("(can't be computed)"));
    }
    gtk_label_set_text(view->fingerprint_caption_label,
                       summary.agreed_by_both ? _("Fingerprint:") : _("Draft fingerprint:"));
}

void procedure_view_scroll_to_clause(ProcedureView* view, Clause* clause)
{
    ClauseView* clause_view = procedure_view_get_clause_view(view, clause);
    if (!clause_view) return;
    // Brings the clauses back in front first: when a chat page is open, they would scroll and take
    // the focus out of sight.
    procedure_view_show_clause(view);
    // A new target takes over a scroll that is still running: the counters start again, and the
    // callback already there is kept, so there is one at a time.
    view->scroll_target = clause;
    view->scroll_frames = 0;
    view->scroll_settled_frames = 0;
    if (!view->scroll_tick)
        view->scroll_tick = gtk_widget_add_tick_callback(GTK_WIDGET(view), procedure_view_scroll_tick, nullptr, nullptr);
    // Happens at once and doesn't wait for the scroll. The focus also makes this clause the
    // starting point for the next jump.
    gtk_widget_grab_focus(GTK_WIDGET(clause_view->text_view));
}

// Null for a clause that is not shown here.
ClauseView* procedure_view_get_clause_view(ProcedureView* view, Clause* clause)
{
    return (ClauseView*)g_hash_table_lookup(view->clause_views, clause);
}

// Only looks, while procedure_view_get_clause_chat_page also builds. Abandoning a clause uses this
// one, so no page is made just to be destroyed.
ClauseChatPage* procedure_view_find_clause_chat_page(ProcedureView* view, Clause* clause)
{
    return (ClauseChatPage*)g_hash_table_lookup(view->clause_chat_pages, clause);
}

ClauseChatPage* procedure_view_get_clause_chat_page(ProcedureView* view, Clause* clause)
{
    ClauseChatPage* page = procedure_view_find_clause_chat_page(view, clause);
    // Only a clause shown here gets one.
    if (page || !procedure_view_get_clause_view(view, clause)) return page;
    GtkWidget* chat_page = clause_chat_page_new(view->context, view->procedure, clause);
    g_hash_table_insert(view->clause_chat_pages, clause, chat_page);
    g_signal_connect(chat_page, "close", G_CALLBACK(procedure_view_clause_chat_close_handle), view);
    // A GtkStack switches only to a child that is itself visible, so the page is shown before
    // procedure_view_show_clause_chat_page selects it.
    gtk_widget_show(chat_page);
    gtk_container_add(GTK_CONTAINER(view->stack), chat_page);
    return TESSEL_CLAUSE_CHAT_PAGE(chat_page);
}

void procedure_view_show_clause(ProcedureView* view)
{
    gtk_stack_set_visible_child(view->stack, GTK_WIDGET(view->main_box));
}

// The page has to come from this view's procedure_view_get_clause_chat_page, which puts it into
// the stack.
void procedure_view_show_clause_chat_page(ProcedureView* view, ClauseChatPage* page)
{
    gtk_stack_set_visible_child(view->stack, GTK_WIDGET(page));
}

void procedure_view_refresh_saved_state(ProcedureView* view)
{
    procedure_view_update_title(view);
    GHashTableIter iter;
    gpointer clause, widget;
    // The tables must not gain or lose entries while they are walked, so the refresh calls must
    // not lead to adding or abandoning a clause.
    g_hash_table_iter_init(&iter, view->clause_views);
    while (g_hash_table_iter_next(&iter, &clause, &widget)) clause_view_refresh_saved_state(TESSEL_CLAUSE_VIEW(widget));
    // Covers the chat pages built so far; clauses whose chat was never opened have none.
    g_hash_table_iter_init(&iter, view->clause_chat_pages);
    while (g_hash_table_iter_next(&iter, &clause, &widget))
        clause_chat_page_refresh_saved_state(TESSEL_CLAUSE_CHAT_PAGE(widget));
}
