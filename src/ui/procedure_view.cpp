// The page of one procedure: its title, one clause view per clause, adding clauses, deleting it.
#include "ui/procedure_view.h"

#include "base/tessel.h"
#include "store/db.h"
#include "ui/clause_chat_page.h"
#include "ui/clause_revision_list_item.h"
#include "ui/clause_view.h"
#include "ui/i18n.h"
#include "ui/widgets.h"

// Shows one procedure as a stack that holds a main box with a view per clause and, beside it, a
// chat page per clause. procedure_view_add_clause makes both widgets, files them in two tables
// under the Clause pointer and connects their signals, whose handlers find the matching widgets
// through those tables. A new clause enters the procedure and is handed over for storing before it
// gets widgets; abandoning one removes it from all of these before the record is freed. Deleting
// the procedure is left to the handler of "delete". Context and procedure are borrowed and must
// stay valid while the view is in use.
G_DEFINE_TYPE(ProcedureView, procedure_view, GTK_TYPE_BOX)

static guint delete_signal;

// Runs for every way of answering, closing the dialog included; anything but Delete leaves the
// procedure alone.
static void procedure_view_delete_dialog_response_handle(GtkDialog* dialog, gint response, gpointer user_data)
{
    ProcedureView* view = TESSEL_PROCEDURE_VIEW(user_data);
    // Cleared before the dialog is destroyed, so a later click on Delete opens a new one instead
    // of presenting a dead window.
    view->delete_dialog = nullptr;
    gtk_widget_destroy(GTK_WIDGET(dialog));
    // Emitted last, since a handler may take the view down; nothing after this line uses it.
    if (response == GTK_RESPONSE_ACCEPT) g_signal_emit(view, delete_signal, 0);
}

// Deleting removes the whole negotiation from this computer, so the user confirms it first.
static void procedure_view_delete_button_handle(GtkButton* button, gpointer user_data)
{
    ProcedureView* view = TESSEL_PROCEDURE_VIEW(user_data);
    // A second click brings the open question forward, so there is one dialog per view at a time.
    if (view->delete_dialog) {
        gtk_window_present(GTK_WINDOW(view->delete_dialog));
        return;
    }
    Procedure* procedure = view->procedure;
    String own = session_get_account(view->context->session).bare_jid;
    // When this account is the contractor the other party is the initiator; otherwise it is the
    // contractor.
    String other = own != procedure->contractor ? procedure->contractor : procedure->initiator;
    // The names carry a size, while the dialog's %s needs zero-terminated text, hence the copies.
    char* title = g_strndup(procedure->title.data, procedure->title.size);
    char* party = g_strndup(other.data, other.size);
    // The dialog is transient for whatever window shows the view.
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
    // For a view that is not inside a window, GTK returns the topmost widget it finds, which need
    // not be a window. The dialog then has no parent.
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
    // Enter answers Cancel, so a stray key press does not delete anything.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    view->delete_dialog = GTK_MESSAGE_DIALOG(dialog);
    g_signal_connect(dialog, "response", G_CALLBACK(procedure_view_delete_dialog_response_handle), view);
    // Showing does not wait for an answer: the handler returns here, and the response handler
    // carries on with the view it was given.
    gtk_widget_show(dialog);
}

// Creates a clause in this account's name, files it and opens it for writing. The procedure must
// accept the clause before the store or the widgets learn of it.
static void procedure_view_add_clause_button_handle(GtkButton* button, gpointer user_data)
{
    ProcedureView* view = TESSEL_PROCEDURE_VIEW(user_data);
    Procedure* procedure = view->procedure;
    ViewContext* context = view->context;
    s64 time = take_element_time(context->clock, get_posix_time());
    // The last argument is one more than the present count, so a procedure with two clauses passes
    // 3. The cast comes before the addition, which is thus done in 64 bits.
    Clause* clause = alloc_clause(0, procedure->db_id, time, session_get_account(context->session).bare_jid,
                                  (u64)procedure->clauses_count + 1);
    // A refused clause still belongs to this function and has no widgets yet, so freeing it is all
    // the clean-up there is.
    if (!procedure_add_clause(procedure, clause)) {
        dealloc_clause(clause);
        return;
    }
    // Under a procedure still pending, the clause waits for its id.
    store_record(context->pending, context->db, PENDING_CLAUSE, clause, procedure);
    // Has to precede the next line, which looks the new view up in the table this call fills.
    procedure_view_add_clause(view, clause);
    clause_view_set_draft_mode(procedure_view_get_clause_view(view, clause));
}

static void procedure_view_clause_chat_handle(ClauseView* clause_view, gpointer user_data)
{
    ProcedureView* view = TESSEL_PROCEDURE_VIEW(user_data);
    ClauseChatPage* page = procedure_view_get_clause_chat_page(view, clause_view->clause);
    // A view whose clause is already gone has a null clause, which finds no page, and the click
    // does nothing.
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
    // Null marks a clause that was abandoned before, so a repeated signal cannot free it twice.
    if (!clause) return;
    // Done before the clause is freed, so that a later retry does not meet a dead record.
    forget_pending_clause(view->context->pending, clause);
    // A zero id means the clause never reached the store, so there is no row to delete.
    if (clause->db_id) db_delete_clause(view->context->db, clause);
    // The result is signed because a negative index stands for a clause that is not in the list;
    // it must be tested before the cast to unsigned.
    s32 index = procedure_get_clause_index_reversed(procedure, clause);
    if (index >= 0) procedure_remove_clause(procedure, (u32)index);
    // Looked up while the table still has the entry; after the removal below, the page could no
    // longer be found and destroyed.
    ClauseChatPage* page = procedure_view_get_clause_chat_page(view, clause);
    // The tables have no destroy functions, so this drops only the entry. It comes before the
    // widgets are destroyed, so that a refresh never walks over a dead one.
    g_hash_table_remove(view->clause_views, clause);
    g_hash_table_remove(view->clause_chat_pages, clause);
    // The view may outlive this handler's work for a moment, because the running signal holds a
    // reference to it; null keeps it away from the freed clause.
    clause_view->clause = nullptr;
    if (page) gtk_widget_destroy(GTK_WIDGET(page));
    gtk_widget_destroy(GTK_WIDGET(clause_view));
    // Comes last, as the steps above use the clause as an argument or as a table key.
    dealloc_clause(clause);
}

// The dialog is a window of its own, not a child of the view, and its response handler holds a
// plain pointer to the view, so it has to go with it. Dispose may run more than once; the cleared
// field makes the next run skip this.
static void procedure_view_dispose(GObject* object)
{
    ProcedureView* view = TESSEL_PROCEDURE_VIEW(object);
    if (view->delete_dialog) {
        GtkWidget* dialog = GTK_WIDGET(view->delete_dialog);
        view->delete_dialog = nullptr;
        gtk_widget_destroy(dialog);
    }
    G_OBJECT_CLASS(procedure_view_parent_class)->dispose(object);
}

// Frees only the tables, since the widgets in them belong to their containers. Waiting until
// finalize keeps lookups possible while dispose takes the children down.
static void procedure_view_finalize(GObject* object)
{
    ProcedureView* view = TESSEL_PROCEDURE_VIEW(object);
    g_hash_table_destroy(view->clause_views);
    g_hash_table_destroy(view->clause_chat_pages);
    G_OBJECT_CLASS(procedure_view_parent_class)->finalize(object);
}

static void procedure_view_class_init(ProcedureViewClass* klass)
{
    G_OBJECT_CLASS(klass)->dispose = procedure_view_dispose;
    G_OBJECT_CLASS(klass)->finalize = procedure_view_finalize;
    GtkWidgetClass* widget_class = GTK_WIDGET_CLASS(klass);
    gtk_widget_class_set_template_from_resource(widget_class, "/org/mornix/tessel/procedure_view.ui");
    gtk_widget_class_bind_template_child(widget_class, ProcedureView, stack);
    gtk_widget_class_bind_template_child(widget_class, ProcedureView, main_box);
    gtk_widget_class_bind_template_child(widget_class, ProcedureView, delete_button);
    gtk_widget_class_bind_template_child(widget_class, ProcedureView, title_label);
    gtk_widget_class_bind_template_child(widget_class, ProcedureView, clauses_box);
    gtk_widget_class_bind_template_child(widget_class, ProcedureView, add_clause_button);
    gtk_widget_class_bind_template_callback(widget_class, procedure_view_delete_button_handle);
    gtk_widget_class_bind_template_callback(widget_class, procedure_view_add_clause_button_handle);
    // Registered once for the class, so a single static id serves all views.
    delete_signal = g_signal_new("delete", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                                 nullptr, G_TYPE_NONE, 0);
}

static void procedure_view_init(ProcedureView* view)
{
    gtk_widget_init_template(GTK_WIDGET(view));
    // Keys are compared by address: a clause must keep its address while it is listed, and two
    // records with equal contents are still two clauses. Neither table owns its keys or values.
    view->clause_views = g_hash_table_new(g_direct_hash, g_direct_equal);
    view->clause_chat_pages = g_hash_table_new(g_direct_hash, g_direct_equal);
}

// The title, with "(not saved)" while the procedure is not in the store, "(not sent)" while it waits
// in the offline queue.
static void procedure_view_update_title(ProcedureView* view)
{
    Procedure* procedure = view->procedure;
    // An id alone is not enough: a procedure that has one but is still among the pending records
    // also counts as not saved.
    bool is_saved = procedure->db_id != 0 && !is_record_pending(view->context->pending, procedure);
    // Null means there is nothing to mark, and the plain title is shown.
    const char* mark = get_record_mark(is_saved, is_record_queued(view->context, OUTBOX_PROCEDURE, procedure->db_id));
    if (!mark) {
        set_label_string(view->title_label, procedure->title);
        return;
    }
    char* title = g_strdup_printf("%.*s %s", (int)procedure->title.size, procedure->title.data, mark);
    set_label_string(view->title_label, to_string(title));
    g_free(title);
}

// Builds the widgets for the clauses the procedure has already; later ones come through
// procedure_view_add_clause. Each clause opens in one of three states: its latest revision, its
// draft, or empty for writing.
GtkWidget* procedure_view_new(ViewContext* context, Procedure* procedure)
{
    ProcedureView* view = TESSEL_PROCEDURE_VIEW(g_object_new(procedure_view_get_type(), nullptr));
    view->context = context;
    view->procedure = procedure;
    procedure_view_update_title(view);

    String own = session_get_account(context->session).bare_jid;
    for (u32 i = 0; i < procedure->clauses_count; i++) {
        Clause* clause = procedure->clauses[i];
        procedure_view_add_clause(view, clause);
        ClauseView* clause_view = procedure_view_get_clause_view(view, clause);
        if (clause->revisions_count > 0) {
            // The newest revision is the last in the array: with three of them, index 2 is shown.
            clause_view_show_revision(clause_view, clause->revisions[clause->revisions_count - 1], own);
            // A stored draft stays reachable after a restart instead of being overwritten unseen.
            clause_view_add_draft_row(clause_view);
        } else if (clause->draft) {
            // The row has to be added first, because the next lines find it in the list and select
            // it, so that the selection agrees with the draft being shown.
            clause_view_add_draft_row(clause_view);
            GtkListBoxRow* row = clause_revision_list_item_draft_find_row(clause_view->revision_select_list_box);
            gtk_list_box_select_row(clause_view->revision_select_list_box, row);
            clause_view_show_draft(clause_view);
        } else {
            // With neither a revision nor a draft there is nothing to display, so the clause opens
            // like a newly added one.
            clause_view_set_draft_mode(clause_view);
        }
    }
    return GTK_WIDGET(view);
}

// Expects a clause that has no widgets here yet: a second call for the same one would replace the
// table entries and leave the first pair in the containers. It changes only the view, so the
// caller adds the clause to the procedure.
void procedure_view_add_clause(ProcedureView* view, Clause* clause)
{
    GtkWidget* clause_view = clause_view_new(view->context, view->procedure, clause);
    GtkWidget* chat_page = clause_chat_page_new(view->context, view->procedure, clause);
    g_hash_table_insert(view->clause_views, clause, clause_view);
    g_hash_table_insert(view->clause_chat_pages, clause, chat_page);
    g_signal_connect(clause_view, "chat", G_CALLBACK(procedure_view_clause_chat_handle), view);
    g_signal_connect(clause_view, "abandon", G_CALLBACK(procedure_view_clause_abandon_handle), view);
    g_signal_connect(chat_page, "close", G_CALLBACK(procedure_view_clause_chat_close_handle), view);
    gtk_widget_show(clause_view);
    // The stack can switch only to a child that is itself visible, so the page is shown even
    // though it stays behind the main box for now.
    gtk_widget_show(chat_page);
    gtk_container_add(GTK_CONTAINER(view->clauses_box), clause_view);
    gtk_container_add(GTK_CONTAINER(view->stack), chat_page);
}

// Returns null for a clause that was never added or has been abandoned.
ClauseView* procedure_view_get_clause_view(ProcedureView* view, Clause* clause)
{
    return (ClauseView*)g_hash_table_lookup(view->clause_views, clause);
}

ClauseChatPage* procedure_view_get_clause_chat_page(ProcedureView* view, Clause* clause)
{
    return (ClauseChatPage*)g_hash_table_lookup(view->clause_chat_pages, clause);
}

void procedure_view_show_clause(ProcedureView* view)
{
    gtk_stack_set_visible_child(view->stack, GTK_WIDGET(view->main_box));
}

void procedure_view_show_clause_chat_page(ProcedureView* view, ClauseChatPage* page)
{
    gtk_stack_set_visible_child(view->stack, GTK_WIDGET(page));
}

// Covers the title and both tables, since a clause and its chat messages can be saved at different
// times. Neither table may change during its loop, so a refresh must not add or abandon clauses.
void procedure_view_refresh_saved_state(ProcedureView* view)
{
    procedure_view_update_title(view);
    GHashTableIter iter;
    gpointer clause, widget;
    g_hash_table_iter_init(&iter, view->clause_views);
    while (g_hash_table_iter_next(&iter, &clause, &widget)) clause_view_refresh_saved_state(TESSEL_CLAUSE_VIEW(widget));
    g_hash_table_iter_init(&iter, view->clause_chat_pages);
    while (g_hash_table_iter_next(&iter, &clause, &widget))
        clause_chat_page_refresh_saved_state(TESSEL_CLAUSE_CHAT_PAGE(widget));
}
