// The row of a procedure in the main window's procedures list: title, the other party, where it stands.
#include "ui/procedure_list_item.h"

#include "model/agreement.h"
#include "ui/agreement_summary.h"
#include "ui/i18n.h"
#include "ui/unread_marks.h"
#include "ui/widgets.h"

// Fills a templated row from a Procedure that the row only points to. procedure_list_item_new
// stores the pointer and sets the title and party once; the other functions bring the title mark,
// the summary and the unread count up to date when they are called, so nothing here follows a
// change by itself. The procedure has to outlive those calls, since the title and the summary are
// read from it again each time.
struct ProcedureListItemClass {
    GtkBoxClass parent_class;
};

G_DEFINE_TYPE(ProcedureListItem, procedure_list_item, GTK_TYPE_BOX)

static void procedure_list_item_class_init(ProcedureListItemClass* klass)
{
    GtkWidgetClass* widget_class = GTK_WIDGET_CLASS(klass);
    gtk_widget_class_set_template_from_resource(widget_class, "/org/mornix/tessel/procedure_list_item.ui");
    gtk_widget_class_bind_template_child(widget_class, ProcedureListItem, title_label);
    gtk_widget_class_bind_template_child(widget_class, ProcedureListItem, contact_label);
    gtk_widget_class_bind_template_child(widget_class, ProcedureListItem, summary_label);
    gtk_widget_class_bind_template_child(widget_class, ProcedureListItem, unread_label);
}

static void procedure_list_item_init(ProcedureListItem* item)
{
    gtk_widget_init_template(GTK_WIDGET(item));
}

GtkWidget* procedure_list_item_new(Procedure* procedure, String other_party)
{
    ProcedureListItem* item = TESSEL_PROCEDURE_LIST_ITEM(g_object_new(procedure_list_item_get_type(), nullptr));
    item->procedure = procedure;
    set_label_string(item->title_label, procedure->title);
    set_label_string(item->contact_label, other_party);
    return GTK_WIDGET(item);
}

void procedure_list_item_set_saved(ProcedureListItem* item, bool is_saved)
{
    String title = item->procedure->title;
    if (is_saved) {
        set_label_string(item->title_label, title);
        return;
    }
    // The precision bounds the read to the title's own size, so no zero byte has to follow it: a
    // title "Lease" of size 5 gives "Lease (not saved)".
    char* text = g_strdup_printf("%.*s %s", (int)title.size, title.data, _("(not saved)"));
    gtk_label_set_text(item->title_label, text);
    g_free(text);
}

void procedure_list_item_show_summary(ProcedureListItem* item, String own_jid)
{
    // Computed afresh at each call; the formatted text is this function's to free, as the label
    // keeps a copy.
    char* text = format_agreement_summary(summarize_agreement(item->procedure, own_jid));
    gtk_label_set_text(item->summary_label, text);
    g_free(text);
}

void procedure_list_item_set_unread(ProcedureListItem* item, u32 count)
{
    set_unread_badge(item->unread_label, item->title_label, count);
}
