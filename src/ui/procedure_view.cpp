// The page of one procedure: its title, one clause view per clause, adding clauses, deleting it.
#include "ui/procedure_view.h"

#include "ui/app_window.h"
#include "ui/clause_chat_page.h"
#include "ui/clause_revision_list_item.h"
#include "ui/clause_view.h"
#include "store/db.h"

G_DEFINE_TYPE(ProcedureView, procedure_view, GTK_TYPE_BOX)

static AppWindow* procedure_view_get_window(ProcedureView* view)
{
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
    if (!G_TYPE_CHECK_INSTANCE_TYPE(toplevel, app_window_get_type())) return nullptr;
    return TESSEL_APP_WINDOW(toplevel);
}

static void procedure_view_delete_dialog_response_handle(GtkDialog* dialog, gint response, gpointer user_data)
{
    ProcedureView* view = TESSEL_PROCEDURE_VIEW(user_data);
    view->delete_dialog = nullptr;
    gtk_widget_destroy(GTK_WIDGET(dialog));
    if (response != GTK_RESPONSE_ACCEPT) return;
    AppWindow* window = procedure_view_get_window(view);
    if (window) app_window_remove_procedure(window, view->procedure);
}

// Deleting removes the whole negotiation from this computer, so the user confirms it first.
static void procedure_view_delete_button_handle(GtkButton* button, gpointer user_data)
{
    ProcedureView* view = TESSEL_PROCEDURE_VIEW(user_data);
    AppWindow* window = procedure_view_get_window(view);
    if (!window) return;
    if (view->delete_dialog) {
        gtk_window_present(GTK_WINDOW(view->delete_dialog));
        return;
    }
    Procedure* procedure = view->procedure;
    String own = window->account.bare_jid;
    String other = own != procedure->contractor ? procedure->contractor : procedure->initiator;
    char* title = g_strndup(procedure->title.data, procedure->title.size);
    char* party = g_strndup(other.data, other.size);
    GtkWidget* dialog = gtk_message_dialog_new(
        GTK_WINDOW(window), (GtkDialogFlags)(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), GTK_MESSAGE_QUESTION,
        GTK_BUTTONS_NONE,
        "Delete the procedure \u201c%s\u201d with %s? Its clauses, revisions and chats are deleted from this computer.",
        title, party);
    g_free(title);
    g_free(party);
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL, "_Delete", GTK_RESPONSE_ACCEPT,
                           nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    view->delete_dialog = GTK_MESSAGE_DIALOG(dialog);
    g_signal_connect(dialog, "response", G_CALLBACK(procedure_view_delete_dialog_response_handle), view);
    gtk_widget_show(dialog);
}

static void procedure_view_add_clause_button_handle(GtkButton* button, gpointer user_data)
{
    ProcedureView* view = TESSEL_PROCEDURE_VIEW(user_data);
    AppWindow* window = procedure_view_get_window(view);
    if (!window) return;
    Procedure* procedure = view->procedure;
    Clause* clause = alloc_clause(0, procedure->db_id, get_posix_time(), window->account.bare_jid,
                                  (u64)procedure->clauses_count + 1);
    db_insert_clause(window->db, clause);
    procedure_add_clause(procedure, clause);
    procedure_view_add_clause(view, clause);
    clause_view_set_draft_mode(clause->view);
}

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

static void procedure_view_class_init(ProcedureViewClass* klass)
{
    G_OBJECT_CLASS(klass)->dispose = procedure_view_dispose;
    GtkWidgetClass* widget_class = GTK_WIDGET_CLASS(klass);
    gtk_widget_class_set_template_from_resource(widget_class, "/org/mornix/tessel/procedure_view.ui");
    gtk_widget_class_bind_template_child(widget_class, ProcedureView, stack);
    gtk_widget_class_bind_template_child(widget_class, ProcedureView, main_box);
    gtk_widget_class_bind_template_child(widget_class, ProcedureView, delete_button);
    gtk_widget_class_bind_template_child(widget_class, ProcedureView, title_label);
    gtk_widget_class_bind_template_child(widget_class, ProcedureView, clauses_box);
    gtk_widget_class_bind_template_child(widget_class, ProcedureView, add_clause_button);
}

static void procedure_view_init(ProcedureView* view)
{
    gtk_widget_init_template(GTK_WIDGET(view));
    g_signal_connect(view->delete_button, "clicked", G_CALLBACK(procedure_view_delete_button_handle), view);
    g_signal_connect(view->add_clause_button, "clicked", G_CALLBACK(procedure_view_add_clause_button_handle), view);
}

GtkWidget* procedure_view_new(Procedure* procedure, String own_bare_jid)
{
    ProcedureView* view = TESSEL_PROCEDURE_VIEW(g_object_new(procedure_view_get_type(), nullptr));
    view->procedure = procedure;
    char* title = g_strndup(procedure->title.data, procedure->title.size);
    gtk_label_set_text(view->title_label, title);
    g_free(title);

    for (u32 i = 0; i < procedure->clauses_count; i++) {
        Clause* clause = procedure->clauses[i];
        procedure_view_add_clause(view, clause);
        if (clause->revisions_count > 0) {
            clause_view_show_revision(clause->view, clause->revisions[clause->revisions_count - 1], own_bare_jid);
            // A stored draft stays reachable after a restart instead of being overwritten unseen.
            clause_view_add_draft_row(clause->view);
        } else if (clause->draft) {
            clause_view_add_draft_row(clause->view);
            GtkListBoxRow* row = clause_revision_list_item_draft_find_row(clause->view->revision_select_list_box);
            gtk_list_box_select_row(clause->view->revision_select_list_box, row);
            clause_view_show_draft(clause->view);
        } else {
            clause_view_set_draft_mode(clause->view);
        }
    }
    return GTK_WIDGET(view);
}

void procedure_view_add_clause(ProcedureView* view, Clause* clause)
{
    GtkWidget* clause_view = clause_view_new(view->procedure, clause);
    GtkWidget* chat_page = clause_chat_page_new(view->procedure, clause);
    clause->view = TESSEL_CLAUSE_VIEW(clause_view);
    clause->chat_page = TESSEL_CLAUSE_CHAT_PAGE(chat_page);
    gtk_widget_show(clause_view);
    gtk_widget_show(chat_page);
    gtk_container_add(GTK_CONTAINER(view->clauses_box), clause_view);
    gtk_container_add(GTK_CONTAINER(view->stack), chat_page);
}

void procedure_view_show_clause(ProcedureView* view)
{
    gtk_stack_set_visible_child(view->stack, GTK_WIDGET(view->main_box));
}

void procedure_view_show_clause_chat_page(ProcedureView* view, ClauseChatPage* page)
{
    gtk_stack_set_visible_child(view->stack, GTK_WIDGET(page));
}
