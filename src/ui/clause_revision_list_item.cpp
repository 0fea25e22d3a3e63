// The rows of a clause view's revision menu: one per committed revision, and the draft row.
#include "ui/clause_revision_list_item.h"

#include "ui/i18n.h"
#include "ui/view_context.h"
#include "ui/widgets.h"

// Builds and updates the rows of the revision menu, each a templated box with a name label, a
// state label and a Compare button. A constructor fixes which revision the row stands for, and the
// setters then change its name, marks and state. The name and both marks share one label, so their
// setters record the value and have the whole text rebuilt. A null revision is what identifies the
// draft row, both for the label and for the lookups, which search a list box for the row whose
// item holds a given pointer.
struct ClauseRevisionListItemClass {
    GtkBoxClass parent_class;
};

G_DEFINE_TYPE(ClauseRevisionListItem, clause_revision_list_item, GTK_TYPE_BOX)

static guint compare_signal;

static void clause_revision_list_item_compare_button_handle(GtkButton* button, gpointer user_data)
{
    // The signal carries no arguments, so a listener learns which row was clicked from the
    // emitting item itself.
    g_signal_emit(user_data, compare_signal, 0);
}

static void clause_revision_list_item_finalize(GObject* object)
{
    // Only the name is owned; the revision is borrowed and must outlive the row.
    g_free(TESSEL_CLAUSE_REVISION_LIST_ITEM(object)->name);
    G_OBJECT_CLASS(clause_revision_list_item_parent_class)->finalize(object);
}

static void clause_revision_list_item_class_init(ClauseRevisionListItemClass* klass)
{
    G_OBJECT_CLASS(klass)->finalize = clause_revision_list_item_finalize;
    GtkWidgetClass* widget_class = GTK_WIDGET_CLASS(klass);
    gtk_widget_class_set_template_from_resource(widget_class, "/org/mornix/tessel/clause_revision_list_item.ui");
    // Each name bound here must match both a field of the instance struct and an id in the
    // template.
    gtk_widget_class_bind_template_child(widget_class, ClauseRevisionListItem, label);
    gtk_widget_class_bind_template_child(widget_class, ClauseRevisionListItem, state_label);
    gtk_widget_class_bind_template_child(widget_class, ClauseRevisionListItem, compare_button);
    gtk_widget_class_bind_template_callback(widget_class, clause_revision_list_item_compare_button_handle);
    compare_signal = g_signal_new("compare", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                                  nullptr, G_TYPE_NONE, 0);
}

static void clause_revision_list_item_init(ClauseRevisionListItem* item)
{
    gtk_widget_init_template(GTK_WIDGET(item));
}

static void clause_revision_list_item_update_label(ClauseRevisionListItem* item)
{
    // With the name "Bob, 14:03" and the mark "(not sent)" the label reads "Bob, 14:03 (not
    // sent)"; a null mark adds neither text nor space.
    const char* mark = get_record_mark(item->is_saved, item->is_queued);
    const char* space = mark ? " " : "";
    const char* suffix = mark ? mark : "";
    // Until the view names it, a revision row shows its id.
    char* text = nullptr;
    // Tested before the name, so a name set on the draft row never shows.
    if (!item->revision) text = g_strdup_printf("%s%s%s", _("Draft (not committed)"), space, suffix);
    else if (item->name) text = g_strdup_printf("%s%s%s", item->name, space, suffix);
    else
        text = g_strdup_printf("%.*s:%lld%s%s", (int)item->revision->author.size, item->revision->author.data,
                               (long long)item->revision->time, space, suffix);
    gtk_label_set_text(item->label, text);
    g_free(text);
}

GtkWidget* clause_revision_list_item_new(ClauseRevision* revision)
{
    ClauseRevisionListItem* item =
        TESSEL_CLAUSE_REVISION_LIST_ITEM(g_object_new(clause_revision_list_item_get_type(), nullptr));
    item->revision = revision;
    // GObject zero-fills a new instance, so without this the row would start out marked as
    // unsaved; the queued flag and the name rely on that zero fill.
    item->is_saved = true;
    clause_revision_list_item_update_label(item);
    return GTK_WIDGET(item);
}

GtkWidget* clause_revision_list_item_new_draft()
{
    ClauseRevisionListItem* item =
        TESSEL_CLAUSE_REVISION_LIST_ITEM(g_object_new(clause_revision_list_item_get_type(), nullptr));
    // The row keeps no pointer to the draft record, so the clause can free or replace its draft
    // without leaving the row a dangling one.
    item->revision = nullptr;
    item->is_saved = true;
    clause_revision_list_item_update_label(item);
    return GTK_WIDGET(item);
}

void clause_revision_list_item_set_name(ClauseRevisionListItem* item, const char* name, const char* tooltip)
{
    // An unchanged name skips the relabelling, as the view names all its rows again at each
    // refresh; the tooltip is set regardless.
    if (!item->name || g_strcmp0(item->name, name) != 0) {
        g_free(item->name);
        item->name = g_strdup(name);
        clause_revision_list_item_update_label(item);
    }
    gtk_widget_set_tooltip_text(GTK_WIDGET(item->label), tooltip);
}

void clause_revision_list_item_set_state(ClauseRevisionListItem* item, const char* state, bool can_compare)
{
    gtk_label_set_text(item->state_label, state ? state : "");
    gtk_widget_set_visible(GTK_WIDGET(item->compare_button), can_compare);
}

void clause_revision_list_item_set_saved(ClauseRevisionListItem* item, bool is_saved)
{
    // A new row already counts as saved, so passing true to it changes nothing.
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
        ClauseRevisionListItem* item = TESSEL_CLAUSE_REVISION_LIST_ITEM(gtk_bin_get_child(GTK_BIN(row)));
        // Rows match by pointer, not by author and time, so an equal copy of a revision is not
        // found.
        if (item && item->revision == revision) {
            found = row;
            break;
        }
    }
    // Frees just the list cells; the rows still belong to the list box, and so does the one
    // returned.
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
