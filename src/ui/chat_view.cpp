// The chat display the clause and contact chat pages share.
#include "ui/chat_view.h"

#include "ui/i18n.h"
#include "ui/widgets.h"

// Shows a conversation as one growing text buffer with an entry, and hands each text the user
// sends to the owner through a signal; nothing here stores or transmits a message. Each change of
// the entry is measured through the owner's callback, and the result decides both the limit label
// and whether Send works. Appending writes at the buffer's end and leaves text marks, by which the
// divider and a message's mark text are found again. The is_following flag governs scrolling: the
// user's upward moves clear it, reaching the bottom sets it, and appending, layout changes and
// mapping scroll only while it is set.
G_DEFINE_TYPE(ChatView, chat_view, GTK_TYPE_BOX)

static guint send_signal;
// Both ids are filled in by class_init, which GObject runs before the first instance exists, so
// the handlers can emit without checking them.
static guint close_signal;

// How near the bottom (in pixels) still counts as at the bottom.
static const double BOTTOM_SLACK = 4;
// From this share of the limit on, the entry shows how much is left.
static const double NEAR_LIMIT = 0.9;

// Returns a newly allocated copy of the whole entry, which the caller frees with g_free.
static char* get_entry_text(ChatView* view)
{
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(view->chat_entry);
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    return gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
}

static void chat_view_send_button_clicked_handle(GtkButton* button, ChatView* view)
{
    char* text = get_entry_text(view);
    // This repeats the condition that makes the button sensitive, so a blank or overlong text
    // emits nothing however the click was raised. The text is freed right after the emission: a
    // handler that needs it longer must copy it.
    if (cstr_has_non_whitespace(text) && !view->is_over_limit) g_signal_emit(view, send_signal, 0, text);
    g_free(text);
}

static void chat_view_close_button_clicked_handle(GtkButton* button, ChatView* view)
{
    g_signal_emit(view, close_signal, 0);
}

static void chat_view_new_messages_button_clicked_handle(GtkButton* button, ChatView* view)
{
    chat_view_scroll_to_newest(view);
}

// Shows how much of the limit the text takes once it is near, and why Send is off past it.
static void show_limit(ChatView* view, ChatSize size)
{
    // Both numbers leave out the stanza's fixed overhead, so the user sees only what the text
    // itself may take. With a limit of 10000 and 400 empty bytes, allowed is 9600, and a stanza of
    // 9040 bytes gives used 8640, the first value at which the label shows. The comparisons keep
    // the unsigned subtractions from wrapping below zero.
    u64 allowed = size.limit > size.empty_bytes ? size.limit - size.empty_bytes : 0;
    u64 used = size.bytes > size.empty_bytes ? size.bytes - size.empty_bytes : 0;
    // Set before the early return below, because the entry's change handler reads it afterwards in
    // either case. A text over the limit never takes that return: its used is then at least
    // allowed.
    view->is_over_limit = size.limit != 0 && size.bytes > size.limit;
    GtkWidget* label = GTK_WIDGET(view->limit_label);
    if (size.limit == 0 || (double)used < NEAR_LIMIT * (double)allowed) {
        gtk_widget_hide(label);
        gtk_widget_set_tooltip_text(GTK_WIDGET(view->send_button), nullptr);
        return;
    }
    char used_text[32], allowed_text[32];
    g_snprintf(used_text, sizeof(used_text), "%" G_GUINT64_FORMAT, used);
    g_snprintf(allowed_text, sizeof(allowed_text), "%" G_GUINT64_FORMAT, allowed);
    char* text = view->is_over_limit
                     ? g_strdup_printf(_("Too long to send: %s bytes, and a message here holds at most %s bytes. "
                                         "Shorten it or send it in parts."),
                                       used_text, allowed_text)
                     : g_strdup_printf(_("%s of %s bytes"), used_text, allowed_text);
    gtk_label_set_text(view->limit_label, text);
    GtkStyleContext* style = gtk_widget_get_style_context(label);
    // The label is reused between calls, so the class has to be taken off again once the text is
    // back under the limit.
    if (view->is_over_limit) gtk_style_context_add_class(style, "error");
    else gtk_style_context_remove_class(style, "error");
    gtk_widget_set_tooltip_text(GTK_WIDGET(view->send_button), view->is_over_limit ? text : nullptr);
    g_free(text);
    gtk_widget_show(label);
}

static void chat_view_chat_entry_buffer_changed_handle(GtkTextBuffer* buffer, ChatView* view)
{
    char* text = get_entry_text(view);
    // The measure comes first because show_limit updates is_over_limit, which the next line reads.
    // Without a measure callback the flag keeps its value and only blank text turns Send off.
    if (view->measure) show_limit(view, view->measure(view->measure_context, to_string(text)));
    gtk_widget_set_sensitive(GTK_WIDGET(view->send_button), cstr_has_non_whitespace(text) && !view->is_over_limit);
    g_free(text);
}

// Enter sends; Shift+Enter starts a new line.
static gboolean chat_view_chat_entry_key_press_handle(GtkWidget* widget, GdkEventKey* event, ChatView* view)
{
    bool is_enter =
        event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter || event->keyval == GDK_KEY_ISO_Enter;
    if (!is_enter || (event->state & GDK_SHIFT_MASK)) return FALSE;
    // Enter goes through the button, so it is bound by the same conditions as a click. The key is
    // consumed even when Send is off; otherwise the text view would insert a line feed.
    if (gtk_widget_is_sensitive(GTK_WIDGET(view->send_button))) gtk_button_clicked(view->send_button);
    return TRUE;
}

// With an upper of 1000 and a page of 300, any value from 696 on counts as the bottom. A
// conversation shorter than the page, at value 0, is at the bottom too.
static bool is_at_bottom(GtkAdjustment* adjustment)
{
    return gtk_adjustment_get_value(adjustment) + gtk_adjustment_get_page_size(adjustment) >=
           gtk_adjustment_get_upper(adjustment) - BOTTOM_SLACK;
}

// Back at the bottom, by any means, the view follows again. Only the user stops it (below): GTK's
// own moves as it lays lines out go either way and must not.
static void chat_view_value_changed_handle(GtkAdjustment* adjustment, ChatView* view)
{
    // Leaving the bottom is ignored here, since the signal does not tell whether the user or a
    // layout pass moved the value.
    if (!is_at_bottom(adjustment)) return;
    view->is_following = true;
    gtk_widget_hide(GTK_WIDGET(view->new_messages_button));
}

// The wheel or the touchpad, upwards.
static gboolean chat_view_scroll_event_handle(GtkWidget* widget, GdkEventScroll* event, ChatView* view)
{
    double dx = 0, dy = 0;
    bool is_up = event->direction == GDK_SCROLL_UP ||
                 (event->direction == GDK_SCROLL_SMOOTH && gdk_event_get_scroll_deltas((GdkEvent*)event, &dx, &dy) && dy < 0);
    // This runs before the scrolled window handles the event, and returning FALSE lets it go on to
    // scroll. If that move still ends within the slack, the value-changed handler turns following
    // on again.
    if (is_up) view->is_following = false;
    return FALSE;
}

// The scrollbar dragged, clicked or paged away from the bottom.
static gboolean chat_view_scrollbar_change_value_handle(GtkRange* range, GtkScrollType scroll, gdouble value,
                                                        ChatView* view)
{
    GtkAdjustment* adjustment = gtk_range_get_adjustment(range);
    // The adjustment still holds the old position when this signal arrives, so the test uses the
    // requested value instead of is_at_bottom. Returning FALSE lets the range apply the move.
    if (value + gtk_adjustment_get_page_size(adjustment) < gtk_adjustment_get_upper(adjustment) - BOTTOM_SLACK)
        view->is_following = false;
    return FALSE;
}

// A scroll asked for before the view was ever shown is not kept by GTK: a page built with its
// history opens at its newest message here.
// The conversation grew as GTK laid more of it out (a line's height is an estimate until then):
// while following, the scroll to the end is asked again, which GTK folds into its next layout pass.
static void chat_view_adjustment_changed_handle(GtkAdjustment* adjustment, ChatView* view)
{
    // Once the bottom is reached no further scroll is asked for, which ends the cycle of layout
    // and scroll.
    if (view->is_following && !is_at_bottom(adjustment))
        gtk_text_view_scroll_to_mark(view->chat_text_view, view->end_mark, 0, TRUE, 0, 1);
}

// Runs each time the view is mapped, not only the first: a user who had scrolled up finds the old
// place, since is_following is then false.
static void chat_view_map_handle(GtkWidget* widget, gpointer user_data)
{
    ChatView* view = TESSEL_CHAT_VIEW(widget);
    if (view->is_following) gtk_text_view_scroll_to_mark(view->chat_text_view, view->end_mark, 0, TRUE, 0, 1);
}

// The template has to be set before children and callbacks are bound to it, and the bound names
// must match the ids and handler names in the resource.
static void chat_view_class_init(ChatViewClass* klass)
{
    GtkWidgetClass* widget_class = GTK_WIDGET_CLASS(klass);
    gtk_widget_class_set_template_from_resource(widget_class, "/org/mornix/tessel/chat_view.ui");
    gtk_widget_class_bind_template_child(widget_class, ChatView, close_button);
    gtk_widget_class_bind_template_child(widget_class, ChatView, title_label);
    gtk_widget_class_bind_template_child(widget_class, ChatView, chat_scrolled_window);
    gtk_widget_class_bind_template_child(widget_class, ChatView, chat_text_view);
    gtk_widget_class_bind_template_child(widget_class, ChatView, new_messages_button);
    gtk_widget_class_bind_template_child(widget_class, ChatView, limit_label);
    gtk_widget_class_bind_template_child(widget_class, ChatView, chat_entry);
    gtk_widget_class_bind_template_child(widget_class, ChatView, send_button);
    gtk_widget_class_bind_template_callback(widget_class, chat_view_send_button_clicked_handle);
    gtk_widget_class_bind_template_callback(widget_class, chat_view_close_button_clicked_handle);
    gtk_widget_class_bind_template_callback(widget_class, chat_view_new_messages_button_clicked_handle);
    gtk_widget_class_bind_template_callback(widget_class, chat_view_chat_entry_buffer_changed_handle);
    gtk_widget_class_bind_template_callback(widget_class, chat_view_chat_entry_key_press_handle);
    send_signal = g_signal_new("send", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr,
                               G_TYPE_NONE, 1, G_TYPE_STRING);
    close_signal = g_signal_new("close", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                                nullptr, G_TYPE_NONE, 0);
}

static void chat_view_init(ChatView* view)
{
    // Creates the bound children, so it must come before any use of view->chat_text_view and the
    // other widgets.
    gtk_widget_init_template(GTK_WIDGET(view));
    view->is_following = true;
    // One set of tags per conversation: inserting markup would add new tags with every message.
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(view->chat_text_view);
    view->meta_tag = gtk_text_buffer_create_tag(buffer, CHAT_VIEW_META_TAG, nullptr);
    view->time_tag = gtk_text_buffer_create_tag(buffer, nullptr, "scale", PANGO_SCALE_SMALL, "foreground", "#77767b",
                                                nullptr);
    view->heading_tag = gtk_text_buffer_create_tag(buffer, nullptr, "scale", PANGO_SCALE_SMALL, "weight",
                                                   PANGO_WEIGHT_BOLD, "justification", GTK_JUSTIFY_CENTER,
                                                   "pixels-above-lines", 6, "pixels-below-lines", 2, nullptr);
    view->divider_tag = gtk_text_buffer_create_tag(buffer, nullptr, "scale", PANGO_SCALE_SMALL, "weight",
                                                   PANGO_WEIGHT_BOLD, "foreground", "#c01c28", "justification",
                                                   GTK_JUSTIFY_CENTER, "pixels-above-lines", 4, nullptr);
    view->name_tag =
        gtk_text_buffer_create_tag(buffer, nullptr, "scale", PANGO_SCALE_SMALL, "weight", PANGO_WEIGHT_BOLD, nullptr);
    view->mark_tag =
        gtk_text_buffer_create_tag(buffer, nullptr, "scale", PANGO_SCALE_SMALL, "style", PANGO_STYLE_ITALIC, nullptr);
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buffer, &end);
    // FALSE gives the mark right gravity: text inserted at its place goes before it, so it stays
    // at the end of the conversation without ever being moved.
    view->end_mark = gtk_text_buffer_create_mark(buffer, "chat-end", &end, FALSE);
    GtkAdjustment* adjustment = gtk_scrolled_window_get_vadjustment(view->chat_scrolled_window);
    g_signal_connect(adjustment, "value-changed", G_CALLBACK(chat_view_value_changed_handle), view);
    g_signal_connect(adjustment, "changed", G_CALLBACK(chat_view_adjustment_changed_handle), view);
    g_signal_connect(view, "map", G_CALLBACK(chat_view_map_handle), nullptr);
    g_signal_connect(view->chat_scrolled_window, "scroll-event", G_CALLBACK(chat_view_scroll_event_handle), view);
    g_signal_connect(gtk_scrolled_window_get_vscrollbar(view->chat_scrolled_window), "change-value",
                     G_CALLBACK(chat_view_scrollbar_change_value_handle), view);
    gtk_widget_grab_focus(GTK_WIDGET(view->chat_entry));
}

// ---- The conversation ---------------------------------------------------------------------------

static s32 get_day_key(GDateTime* time)
{
    // 5 March 2024 gives 20240305. No real date gives 0, so the initial last_day differs from
    // every key and the first message with a valid time gets a heading.
    return g_date_time_get_year(time) * 10000 + g_date_time_get_month(time) * 100 + g_date_time_get_day_of_month(time);
}

// "Today", "Yesterday", or the date in the user's language.
static char* alloc_day_heading(GDateTime* time)
{
    GDateTime* now = g_date_time_new_now_local();
    GDateTime* yesterday = g_date_time_add_days(now, -1);
    // Calendar days are compared, not spans of 24 hours: a message from 23:50 read at 00:10 is
    // already "Yesterday". The caller frees the result with g_free.
    s32 day = get_day_key(time);
    char* heading = day == get_day_key(now)         ? g_strdup(_("Today"))
                    : day == get_day_key(yesterday) ? g_strdup(_("Yesterday"))
                                                    : g_date_time_format(time, _("%A, %B %e, %Y"));
    g_date_time_unref(yesterday);
    g_date_time_unref(now);
    return heading ? heading : g_strdup("?");
}

static void insert_tagged(GtkTextBuffer* buffer, GtkTextIter* end, const char* text, gint size, GtkTextTag* a,
                          GtkTextTag* b = nullptr)
{
    // The tag list ends at the first null, so leaving out b applies a alone. The insertion moves
    // end past the new text, which lets callers chain several insertions through one iterator.
    gtk_text_buffer_insert_with_tags(buffer, end, text, size, a, b, nullptr);
}

// Deletes the divider's whole line, line feed included, and clears both marks so that the next
// unread message can place a new one. Does nothing when there is no divider.
static void remove_divider(ChatView* view)
{
    if (!view->divider_start) return;
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(view->chat_text_view);
    GtkTextIter start, end;
    gtk_text_buffer_get_iter_at_mark(buffer, &start, view->divider_start);
    gtk_text_buffer_get_iter_at_mark(buffer, &end, view->divider_end);
    gtk_text_buffer_delete(buffer, &start, &end);
    gtk_text_buffer_delete_mark(buffer, view->divider_start);
    gtk_text_buffer_delete_mark(buffer, view->divider_end);
    view->divider_start = nullptr;
    view->divider_end = nullptr;
}

GtkTextMark* chat_view_append_message(ChatView* view, s64 time, String name, String text, const char* mark,
                                      bool is_unread)
{
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(view->chat_text_view);
    // This has to happen before the end iterator is taken, because deleting text invalidates
    // iterators. A divider not yet seen stays, and further unread messages gather below it.
    if (is_unread && view->divider_start && view->is_divider_stale) remove_divider(view);
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buffer, &end);
    // The line feed goes before each message except the first, so the buffer never ends in an
    // empty line and a message's mark text can be the last thing in it.
    if (gtk_text_buffer_get_char_count(buffer) > 0) gtk_text_buffer_insert(buffer, &end, "\n", 1);

    // A peer's time can be anything: one GLib can't place shows no time rather than a wrong one.
    GDateTime* local = g_date_time_new_from_unix_local(time);
    // Only a change from the previously appended message matters, so messages must be appended in
    // the order they should read. A message without a usable time leaves last_day alone.
    if (local && get_day_key(local) != view->last_day) {
        view->last_day = get_day_key(local);
        char* heading = alloc_day_heading(local);
        char* line = g_strconcat(heading, "\n", nullptr);
        insert_tagged(buffer, &end, line, -1, view->meta_tag, view->heading_tag);
        g_free(line);
        g_free(heading);
    }
    if (is_unread && !view->divider_start) {
        // Left gravity keeps this mark in front of the divider text inserted next at the same
        // place.
        view->divider_start = gtk_text_buffer_create_mark(buffer, nullptr, &end, TRUE);
        char* line = g_strconcat(_("New messages"), "\n", nullptr);
        insert_tagged(buffer, &end, line, -1, view->meta_tag, view->divider_tag);
        g_free(line);
        // Left gravity again: the message that follows is inserted after this mark and so stays
        // outside the range remove_divider deletes.
        view->divider_end = gtk_text_buffer_create_mark(buffer, nullptr, &end, TRUE);
        view->is_divider_stale = false;
    }
    char* clock = local ? g_date_time_format(local, "%H:%M ") : nullptr;
    insert_tagged(buffer, &end, clock ? clock : "--:-- ", -1, view->meta_tag, view->time_tag);
    g_free(clock);
    if (local) g_date_time_unref(local);

    // A name from the store or the wire need not be UTF-8 either.
    ValidText valid_name = make_valid_text(name);
    // The name, the colon and the text do not carry the meta tag, so they remain when tagged parts
    // are left out on reading the conversation back.
    insert_tagged(buffer, &end, valid_name.data, valid_name.size, view->name_tag);
    dealloc_valid_text(valid_name);
    insert_tagged(buffer, &end, ":", 1, view->name_tag);
    gtk_text_buffer_insert(buffer, &end, " ", 1);
    ValidText shown = make_valid_text(text);
    gtk_text_buffer_insert(buffer, &end, shown.data, shown.size);
    dealloc_valid_text(shown);
    GtkTextMark* mark_at = nullptr;
    if (mark) {
        // Created before the mark text and with left gravity, so it stays in front of that text,
        // and in front of the line feed of the next message. An empty mark gets its place here
        // too, but no text.
        mark_at = gtk_text_buffer_create_mark(buffer, nullptr, &end, TRUE);
        if (mark[0]) {
            char* mark_text = g_strconcat(" ", mark, nullptr);
            insert_tagged(buffer, &end, mark_text, -1, view->mark_tag);
            g_free(mark_text);
        }
    }
    // The button also appears for the user's own message when the view is scrolled up;
    // chat_view_clear_entry hides it again after a send.
    if (view->is_following) {
        // A view not shown scrolls once it is (chat_view_map_handle): a page built with its history
        // asks nothing per message.
        if (gtk_widget_get_mapped(GTK_WIDGET(view)))
            gtk_text_view_scroll_to_mark(view->chat_text_view, view->end_mark, 0, TRUE, 0, 1);
    } else {
        gtk_widget_show(GTK_WIDGET(view->new_messages_button));
    }
    return mark_at;
}

GtkTextMark* chat_view_set_message_mark(ChatView* view, GtkTextMark* at, const char* mark)
{
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(view->chat_text_view);
    GtkTextIter start, end;
    gtk_text_buffer_get_iter_at_mark(buffer, &start, at);
    // The check below is needed because gtk_text_iter_forward_to_line_end, called at a line's end,
    // moves on to the end of the next line. With an empty mark, that would delete the following
    // message's line.
    end = start;
    // The mark text is the rest of its line: a message's own line feeds all come before it.
    if (!gtk_text_iter_ends_line(&end)) gtk_text_iter_forward_to_line_end(&end);
    gtk_text_buffer_delete(buffer, &start, &end);
    // The pointer is invalid after this, so the caller must replace its own copy with the returned
    // null.
    if (!mark) {
        gtk_text_buffer_delete_mark(buffer, at);
        return nullptr;
    }
    if (!mark[0]) return at;
    char* mark_text = g_strconcat(" ", mark, nullptr);
    // The deletion left start valid at the same place. The mark has left gravity and stays before
    // the inserted text, ready for the next replacement.
    gtk_text_buffer_insert_with_tags(buffer, &start, mark_text, -1, view->mark_tag, nullptr);
    g_free(mark_text);
    return at;
}

void chat_view_mark_seen(ChatView* view)
{
    // Only a flag is set: the text changes when the next unread message is appended.
    view->is_divider_stale = true;
}

void chat_view_scroll_to_newest(ChatView* view)
{
    // Set before the scroll, so that if layout later moves the end, the adjustment handler asks
    // for the scroll again.
    view->is_following = true;
    gtk_widget_hide(GTK_WIDGET(view->new_messages_button));
    gtk_text_view_scroll_to_mark(view->chat_text_view, view->end_mark, 0, TRUE, 0, 1);
}

// ---- The entry ----------------------------------------------------------------------------------

void chat_view_clear_entry(ChatView* view)
{
    // Emptying the buffer triggers the entry's change handler, which turns Send off and measures
    // the empty text.
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(view->chat_entry), "", 0);
    chat_view_scroll_to_newest(view);
}

char* chat_view_get_entry_text(ChatView* view)
{
    return get_entry_text(view);
}

void chat_view_set_title(ChatView* view, const char* title)
{
    gtk_label_set_text(view->title_label, title);
}

void chat_view_set_measure(ChatView* view, ChatMeasure measure, void* context)
{
    // Nothing is measured here; the callback is first used at the next change of the entry. The
    // context is kept as a bare pointer and must stay valid as long as the view can call it.
    view->measure = measure;
    view->measure_context = context;
}
