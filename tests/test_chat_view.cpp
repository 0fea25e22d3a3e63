// The chat view on its own under Xvfb: day headings and times, the "New messages" divider and how it
// moves, marks replaced in place, and the limit the entry shows before sending.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>

#include "gui_harness.h"
#include "ui/chat_view.h"
#include "ui/widgets.h"

namespace {

std::string hh_mm(GDateTime* time)
{
    char* text = g_date_time_format(time, "%H:%M");
    std::string result = text;
    g_free(text);
    return result;
}

std::string date_heading(GDateTime* time)
{
    char* text = g_date_time_format(time, "%A, %B %e, %Y");
    std::string result = text;
    g_free(text);
    return result;
}

s64 unix_of(GDateTime* time)
{
    return g_date_time_to_unix(time);
}

struct ViewWindow {
    GtkWidget* window;
    ChatView* view;
};

ViewWindow new_view()
{
    harness_init();
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 500, 400);
    ChatView* view = TESSEL_CHAT_VIEW(g_object_new(chat_view_get_type(), nullptr));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    pump_pending();
    return {window, view};
}

std::string shown(ChatView* view)
{
    return get_text_view_text(GTK_WIDGET(view->chat_text_view));
}

void append(ChatView* view, s64 time, const char* name, const char* text, bool is_unread = false,
            const char* mark = nullptr)
{
    chat_view_append_message(view, time, to_string(name), to_string(text), mark, is_unread);
}

// A measure that charges the text's bytes plus a fixed overhead, against a limit of 1,000 bytes.
ChatSize measure_plainly(void* context, String text)
{
    return ChatSize{text.size + 100, 100, 1000};
}

}  // namespace

TEST(ChatView, EachDayHasItsHeadingAndEachMessageItsTime)
{
    ViewWindow shown_window = new_view();
    ChatView* view = shown_window.view;
    GDateTime* now = g_date_time_new_now_local();
    GDateTime* today = g_date_time_new_local(g_date_time_get_year(now), g_date_time_get_month(now),
                                             g_date_time_get_day_of_month(now), 9, 5, 0);
    GDateTime* yesterday = g_date_time_add_days(today, -1);
    GDateTime* long_ago = g_date_time_new_local(2023, 11, 14, 23, 59, 0);
    append(view, unix_of(long_ago), "bob@localhost", "Old");
    append(view, unix_of(long_ago) + 30, "alice@localhost", "Same day");
    append(view, unix_of(yesterday), "bob@localhost", "Yesterday's");
    append(view, unix_of(today), "bob@localhost", "Today's");
    // A peer's time GLib can't place shows no time, and no heading, rather than a wrong one.
    append(view, INT64_MAX, "bob@localhost", "From nowhere");
    // Names and texts that are not UTF-8 are shown repaired.
    append(view, unix_of(today), "b\xffo", "t\xfe");
    EXPECT_EQ(shown(view), date_heading(long_ago) + "\n" + hh_mm(long_ago) + " bob@localhost: Old\n" +
                               hh_mm(long_ago) + " alice@localhost: Same day\n" + "Yesterday\n" + hh_mm(yesterday) +
                               " bob@localhost: Yesterday's\n" + "Today\n" + hh_mm(today) + " bob@localhost: Today's\n" +
                               "--:-- bob@localhost: From nowhere\n" + hh_mm(today) + " b\xef\xbf\xbdo: t\xef\xbf\xbd");
    EXPECT_EQ(get_chat_text(view->chat_text_view),
              "bob@localhost: Old\nalice@localhost: Same day\nbob@localhost: Yesterday's\nbob@localhost: Today's\n"
              "bob@localhost: From nowhere\nb\xef\xbf\xbdo: t\xef\xbf\xbd");
    g_date_time_unref(long_ago);
    g_date_time_unref(yesterday);
    g_date_time_unref(today);
    g_date_time_unref(now);
    gtk_widget_destroy(shown_window.window);
}

// The divider goes over the first unread message and stays there while more come; once the place
// was seen, the next unread message takes it, and only one is ever shown.
TEST(ChatView, DividerMarksTheFirstUnreadAndMovesAfterALook)
{
    ViewWindow shown_window = new_view();
    ChatView* view = shown_window.view;
    s64 t = unix_of(g_date_time_new_now_local());
    append(view, t, "bob@localhost", "read");
    append(view, t, "bob@localhost", "first unread", true);
    append(view, t, "bob@localhost", "second unread", true);
    append(view, t, "alice@localhost", "my reply");
    std::string text = shown(view);
    EXPECT_NE(text.find("read\nNew messages\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("New messages\n"), text.rfind("New messages\n"));

    // Seen: the divider stays until an unread message comes, which takes it.
    chat_view_mark_seen(view);
    append(view, t, "alice@localhost", "another reply");
    EXPECT_NE(shown(view).find("read\nNew messages\n"), std::string::npos);
    append(view, t, "bob@localhost", "after the look", true);
    text = shown(view);
    EXPECT_NE(text.find("another reply\nNew messages\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("New messages\n"), text.rfind("New messages\n"));
    EXPECT_EQ(get_chat_text(view->chat_text_view),
              "bob@localhost: read\nbob@localhost: first unread\nbob@localhost: second unread\n"
              "alice@localhost: my reply\nalice@localhost: another reply\nbob@localhost: after the look");
    gtk_widget_destroy(shown_window.window);
}

// A mark changes or goes in place: the lines around it, and the other marks, stay as they are.
TEST(ChatView, MarksChangeInPlace)
{
    ViewWindow shown_window = new_view();
    ChatView* view = shown_window.view;
    s64 t = unix_of(g_date_time_new_now_local());
    GtkTextMark* first = chat_view_append_message(view, t, to_string("alice@localhost"), to_string("one\ntwo lines"),
                                                  "(not saved)", false);
    GtkTextMark* second =
        chat_view_append_message(view, t, to_string("alice@localhost"), to_string("three"), "(not sent)", false);
    EXPECT_EQ(chat_view_append_message(view, t, to_string("bob@localhost"), to_string("four"), nullptr, false), nullptr);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(get_chat_text(view->chat_text_view),
              "alice@localhost: one\ntwo lines (not saved)\nalice@localhost: three (not sent)\nbob@localhost: four");
    first = chat_view_set_message_mark(view, first, "(not sent)");
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(chat_view_set_message_mark(view, second, nullptr), nullptr);
    EXPECT_EQ(get_chat_text(view->chat_text_view),
              "alice@localhost: one\ntwo lines (not sent)\nalice@localhost: three\nbob@localhost: four");
    EXPECT_EQ(chat_view_set_message_mark(view, first, nullptr), nullptr);
    EXPECT_EQ(get_chat_text(view->chat_text_view), "alice@localhost: one\ntwo lines\nalice@localhost: three\nbob@localhost: four");
    gtk_widget_destroy(shown_window.window);
}

// The entry shows nothing far from the limit, the bytes used and allowed near it (90% on), and past
// it why Send is off; Send is also off for white space alone.
TEST(ChatView, EntryShowsTheLimitBeforeSending)
{
    ViewWindow shown_window = new_view();
    ChatView* view = shown_window.view;
    chat_view_set_measure(view, measure_plainly, nullptr);
    struct {
        std::string text;
        bool is_sendable;
        const char* words;  // null: no words shown
    } cases[] = {
        {"", false, nullptr},
        {" \n\t ", false, nullptr},
        {"hello", true, nullptr},
        {std::string(809, 'a'), true, nullptr},
        {std::string(810, 'a'), true, "810 of 900 bytes"},
        {std::string(900, 'a'), true, "900 of 900 bytes"},
        {std::string(901, 'a'), false,
         "Too long to send: 901 bytes, and a message here holds at most 900 bytes. Shorten it or send it in parts."},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text.size());
        set_entry_text(GTK_WIDGET(view->chat_entry), c.text.c_str());
        EXPECT_EQ(is_sensitive(view->send_button), c.is_sendable);
        EXPECT_EQ(gtk_widget_get_visible(GTK_WIDGET(view->limit_label)), c.words != nullptr);
        if (c.words) {
            EXPECT_STREQ(gtk_label_get_text(view->limit_label), c.words);
        }
        char* tooltip = gtk_widget_get_tooltip_text(GTK_WIDGET(view->send_button));
        EXPECT_EQ(tooltip != nullptr, !c.is_sendable && c.words != nullptr);
        g_free(tooltip);
        EXPECT_EQ(get_entry_text(GTK_WIDGET(view->chat_entry)), c.text) << "the entry keeps the whole text";
    }
    gtk_widget_destroy(shown_window.window);
}
