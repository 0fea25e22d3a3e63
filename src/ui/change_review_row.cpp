// The rows of a clause view's change review: one per change of the other party's revision.
#include "ui/change_review_row.h"

#include "ui/i18n.h"

struct ChangeReviewRowClass {
    GtkBoxClass parent_class;
};

G_DEFINE_TYPE(ChangeReviewRow, change_review_row, GTK_TYPE_BOX)

static guint accept_signal;
static guint undo_signal;
static guint show_change_signal;

static void change_review_row_accept_button_handle(GtkButton* button, gpointer user_data)
{
    g_signal_emit(user_data, accept_signal, 0);
}

static void change_review_row_undo_button_handle(GtkButton* button, gpointer user_data)
{
    g_signal_emit(user_data, undo_signal, 0);
}

// A button of the row taking the focus shows the row's change in the text.
static gboolean change_review_row_focus_in_handle(GtkWidget* widget, GdkEventFocus* event, gpointer user_data)
{
    g_signal_emit(user_data, show_change_signal, 0);
    return FALSE;
}

static void change_review_row_class_init(ChangeReviewRowClass* klass)
{
    GtkWidgetClass* widget_class = GTK_WIDGET_CLASS(klass);
    gtk_widget_class_set_template_from_resource(widget_class, "/org/mornix/tessel/change_review_row.ui");
    gtk_widget_class_bind_template_child(widget_class, ChangeReviewRow, state_label);
    gtk_widget_class_bind_template_child(widget_class, ChangeReviewRow, change_label);
    gtk_widget_class_bind_template_child(widget_class, ChangeReviewRow, accept_button);
    gtk_widget_class_bind_template_child(widget_class, ChangeReviewRow, undo_button);
    gtk_widget_class_bind_template_callback(widget_class, change_review_row_accept_button_handle);
    gtk_widget_class_bind_template_callback(widget_class, change_review_row_undo_button_handle);
    gtk_widget_class_bind_template_callback(widget_class, change_review_row_focus_in_handle);
    accept_signal = g_signal_new("accept", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr,
                                 G_TYPE_NONE, 0);
    show_change_signal = g_signal_new("show-change", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                                      nullptr, G_TYPE_NONE, 0);
    undo_signal = g_signal_new("undo", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr,
                               G_TYPE_NONE, 0);
}

static void change_review_row_init(ChangeReviewRow* row)
{
    gtk_widget_init_template(GTK_WIDGET(row));
}

// A short, one-line piece of a change's text: white space runs become one space, and a long piece is
// cut (at a character) with an ellipsis. Received text that isn't UTF-8 is repaired first.
static const u32 EXCERPT_CHARS_MAX = 40;
static char* make_excerpt(const char* data, u64 size)
{
    char* valid = g_utf8_make_valid(data ? data : "", (gssize)size);
    GString* excerpt = g_string_new(nullptr);
    bool was_space = false;
    u32 chars = 0;
    for (const char* p = valid; *p; p = g_utf8_next_char(p)) {
        gunichar c = g_utf8_get_char(p);
        bool is_space = g_unichar_isspace(c);
        if (is_space && (was_space || excerpt->len == 0)) continue;
        if (chars == EXCERPT_CHARS_MAX) {
            g_string_append(excerpt, "…");
            break;
        }
        if (is_space) g_string_append_c(excerpt, ' ');
        else g_string_append_unichar(excerpt, c);
        was_space = is_space;
        chars++;
    }
    while (excerpt->len > 0 && excerpt->str[excerpt->len - 1] == ' ') g_string_truncate(excerpt, excerpt->len - 1);
    g_free(valid);
    return g_string_free(excerpt, FALSE);
}

GtkWidget* change_review_row_new(u32 index, const TextChange* change, String old_text, String new_text)
{
    ChangeReviewRow* row = TESSEL_CHANGE_REVIEW_ROW(g_object_new(change_review_row_get_type(), nullptr));
    row->index = index;
    char* removed = make_excerpt(old_text.data + change->old_offset, change->old_length);
    char* added = make_excerpt(new_text.data + change->new_offset, change->new_length);
    char* text = nullptr;
    // A change of nothing but white space (a line break made a space) still says what it is.
    // TRANSLATORS: one change of a revision under review; %s are short pieces of its text.
    if (change->old_length && change->new_length)
        text = *removed || *added ? g_strdup_printf(_("Replace “%s” with “%s”"), removed, added)
                                  : g_strdup(_("Change of spacing"));
    else if (change->new_length)
        text = *added ? g_strdup_printf(_("Insert “%s”"), added) : g_strdup(_("Change of spacing"));
    else
        text = *removed ? g_strdup_printf(_("Delete “%s”"), removed) : g_strdup(_("Change of spacing"));
    gtk_label_set_text(row->change_label, text);
    gtk_widget_set_tooltip_text(GTK_WIDGET(row->change_label), text);
    // TRANSLATORS: the accessible names of a change's buttons: "Accept change 2", "Undo change 2".
    char* accept_name = g_strdup_printf(_("Accept change %u"), index + 1);
    char* undo_name = g_strdup_printf(_("Undo change %u"), index + 1);
    atk_object_set_name(gtk_widget_get_accessible(GTK_WIDGET(row->accept_button)), accept_name);
    atk_object_set_name(gtk_widget_get_accessible(GTK_WIDGET(row->undo_button)), undo_name);
    g_free(undo_name);
    g_free(accept_name);
    g_free(text);
    g_free(added);
    g_free(removed);
    change_review_row_set_state(row, CHANGE_OPEN);
    return GTK_WIDGET(row);
}

// The state as a mark and a word on a coloured ground: readable without the colour.
void change_review_row_set_state(ChangeReviewRow* row, ChangeState state)
{
    const char* mark = "○";
    const char* word = _("Open");
    const char* colour = "#fde7b0";
    if (state == CHANGE_ACCEPTED) {
        mark = "✓";
        // TRANSLATORS: the state of one change under review.
        word = _("Accepted");
        colour = "#c8efcf";
    } else if (state == CHANGE_UNDONE) {
        mark = "↺";
        word = _("Undone");
        colour = "#f8d0d0";
    }
    char* markup =
        g_markup_printf_escaped("<span background=\"%s\" foreground=\"#202020\"> %s %s </span>", colour, mark, word);
    gtk_label_set_markup(row->state_label, markup);
    g_free(markup);
    // The button of the state reached has nothing left to do.
    gtk_widget_set_sensitive(GTK_WIDGET(row->accept_button), state != CHANGE_ACCEPTED);
    gtk_widget_set_sensitive(GTK_WIDGET(row->undo_button), state != CHANGE_UNDONE);
}
