// What the views need of unread state: whether a step counts as unread, whether a widget is seen
// now, and the badge that shows a count.
#include "ui/unread_marks.h"

#include "ui/i18n.h"

bool is_step_unread(String author, s64 time, String own_jid, s64 last_seen_time)
{
    return time > last_seen_time && !(author == own_jid);
}

bool is_widget_seen(GtkWidget* widget)
{
    GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
    return gtk_widget_get_mapped(widget) && GTK_IS_WINDOW(toplevel) && gtk_window_is_active(GTK_WINDOW(toplevel));
}

void set_unread_badge(GtkLabel* badge, GtkLabel* label, u32 count)
{
    PangoAttrList* attributes = pango_attr_list_new();
    if (count) pango_attr_list_insert(attributes, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
    gtk_label_set_attributes(label, attributes);
    pango_attr_list_unref(attributes);
    if (count == 0) {
        gtk_widget_hide(GTK_WIDGET(badge));
        return;
    }
    // A pill drawn by the text itself: no style provider per row.
    char* markup = g_strdup_printf(
        "<span background=\"#3584e4\" foreground=\"#ffffff\" weight=\"bold\">\u2009%u\u2009</span>", count);
    gtk_label_set_markup(badge, markup);
    g_free(markup);
    char* description = g_strdup_printf(ngettext("%u unread message or step", "%u unread messages or steps", count), count);
    gtk_widget_set_tooltip_text(GTK_WIDGET(badge), description);
    g_free(description);
    gtk_widget_show(GTK_WIDGET(badge));
}

u32 count_clause_chat_unread(const Clause* clause, String own_jid)
{
    u32 count = 0;
    for (u32 i = 0; i < clause->messages_count; i++) {
        ClauseMessage* message = clause->messages[i];
        if (is_step_unread(message->author, message->time, own_jid, clause->chat_last_seen_time)) count++;
    }
    return count;
}
