// The rows of a clause view's revision menu: one per committed revision, and the draft row.
#include "ui/clause_revision_list_item.h"

#include "ui/i18n.h"
#include "ui/view_context.h"
#include "ui/widgets.h"

// Builds the text of each row in a revision menu and finds rows by the revision they hold. A row
// keeps a pointer to its revision and two flags, and each setter that changes a flag has the whole
// label composed again from those fields. A null revision is what marks the draft row, so one
// lookup serves both kinds of row. Rows start out as saved and not queued; whoever creates one
// sets its real state through the setters.
struct ClauseRevisionListItemClass {
    GtkBoxClass parent_class;
};

G_DEFINE_TYPE(ClauseRevisionListItem, clause_revision_list_item, GTK_TYPE_BOX)

static void clause_revision_list_item_class_init(ClauseRevisionListItemClass* klass)
{
    GtkWidgetClass* widget_class = GTK_WIDGET_CLASS(klass);
    gtk_widget_class_set_template_from_resource(widget_class, "/org/mornix/tessel/clause_revision_list_item.ui");
    gtk_widget_class_bind_template_child(widget_class, ClauseRevisionListItem, label);
}

static void clause_revision_list_item_init(ClauseRevisionListItem* item)
{
    gtk_widget_init_template(GTK_WIDGET(item));
}

// Reads only the item's fields, so they must be set before the call. A revision by "a@b" at time
// 1700 that waits in the queue reads "a@b:1700 (not sent)"; without a mark, neither the space nor
// the suffix is added.
static void clause_revision_list_item_update_label(ClauseRevisionListItem* item)
{
    const char* mark = get_record_mark(item->is_saved, item->is_queued);
    const char* space = mark ? " " : "";
    const char* suffix = mark ? mark : "";
    char* text = item->revision
                     ? g_strdup_printf("%.*s:%ld%s%s", (int)item->revision->author.size, item->revision->author.data,
                                       (long)item->revision->time, space, suffix)
                     : g_strdup_printf("%s%s%s", _("draft"), space, suffix);
    gtk_label_set_text(item->label, text);
    g_free(text);
}

GtkWidget* clause_revision_list_item_new(ClauseRevision* revision)
{
    ClauseRevisionListItem* item =
        TESSEL_CLAUSE_REVISION_LIST_ITEM(g_object_new(clause_revision_list_item_get_type(), nullptr));
    item->revision = revision;
    // Set directly, so the label is composed once below. The queued flag needs no line here,
    // because GObject zero-fills a new instance.
    item->is_saved = true;
    clause_revision_list_item_update_label(item);
    return GTK_WIDGET(item);
}

GtkWidget* clause_revision_list_item_new_draft()
{
    ClauseRevisionListItem* item =
        TESSEL_CLAUSE_REVISION_LIST_ITEM(g_object_new(clause_revision_list_item_get_type(), nullptr));
    item->revision = nullptr;
    item->is_saved = true;
    clause_revision_list_item_update_label(item);
    return GTK_WIDGET(item);
}

void clause_revision_list_item_set_saved(ClauseRevisionListItem* item, bool is_saved)
{
    // An unchanged state costs nothing, so a caller may refresh all the rows of a long menu
    // freely.
    if (item->is_saved == is_saved) return;
    item->is_saved = is_saved;
    clause_revision_list_item_update_label(item);
}

// The first row whose item holds the given revision (null: the draft row).
static GtkListBoxRow* find_row_with_revision(GtkListBox* list_box, ClauseRevision* revision)
{
    GtkListBoxRow* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(list_box));
    for (GList* child = children; child; child = child->next) {
        GtkListBoxRow* row = GTK_LIST_BOX_ROW(child->data);
        // A list box wraps a child that is not a row in a row of its own, so the item is found one
        // level below.
        ClauseRevisionListItem* item = TESSEL_CLAUSE_REVISION_LIST_ITEM(gtk_bin_get_child(GTK_BIN(row)));
        if (item && item->revision == revision) {
            found = row;
            break;
        }
    }
    // Only the list's links are freed: the rows belong to the list box, and the one found stays
    // valid.
    g_list_free(children);
    return found;
}

GtkListBoxRow* clause_revision_list_item_find_row(GtkListBox* list_box, ClauseRevision* revision)
{
    return find_row_with_revision(list_box, revision);
}

GtkListBoxRow* clause_revision_list_item_draft_find_row(GtkListBox* list_box)
{
    return find_row_with_revision(list_box, nullptr);
}

void clause_revision_list_item_set_queued(ClauseRevisionListItem* item, bool is_queued)
{
    if (item->is_queued == is_queued) return;
    item->is_queued = is_queued;
    clause_revision_list_item_update_label(item);
}
