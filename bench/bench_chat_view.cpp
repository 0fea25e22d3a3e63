// What a received message costs the chat view: appended, laid out and drawn, with the view following
// the end, against a plain GtkTextView that only inserts the same text at its end and scrolls to a
// mark, and against the first version's way (markup inserted per message, the insert mark scrolled
// on screen). All three in the same kind of window, in one run.
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "bench_support.h"
#include "gui_harness.h"
#include "ui/chat_view.h"
#include "ui/widgets.h"

namespace {

enum Kind { CHAT_VIEW, PLAIN, FIRST_VERSION };

// Runs the main loop until nothing is pending: the layout and the frame the message brought.
void settle()
{
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

std::string message_text(int i)
{
    return "Could we meet on Tuesday at the usual place, or is Wednesday better for you? (" + std::to_string(i) + ")";
}

// Seconds per message, over `count` messages appended one by one into a fresh view that already holds
// `history` messages, each followed by its layout and frame.
double measure(Kind kind, int history, int count)
{
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 600, 500);
    ChatView* chat = nullptr;
    GtkTextView* plain = nullptr;
    GtkTextMark* end_mark = nullptr;
    if (kind == CHAT_VIEW) {
        chat = TESSEL_CHAT_VIEW(g_object_new(chat_view_get_type(), nullptr));
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(chat));
    } else {
        GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
        plain = GTK_TEXT_VIEW(gtk_text_view_new());
        gtk_text_view_set_wrap_mode(plain, GTK_WRAP_WORD_CHAR);
        gtk_text_view_set_editable(plain, FALSE);
        gtk_container_add(GTK_CONTAINER(scrolled), GTK_WIDGET(plain));
        gtk_container_add(GTK_CONTAINER(window), scrolled);
        GtkTextIter end;
        gtk_text_buffer_get_end_iter(gtk_text_view_get_buffer(plain), &end);
        end_mark = gtk_text_buffer_create_mark(gtk_text_view_get_buffer(plain), nullptr, &end, FALSE);
    }
    gtk_widget_show_all(window);
    s64 time = 1700000000;
    auto append = [&](int i) {
        std::string text = message_text(i);
        time += 7;
        if (kind == CHAT_VIEW) {
            chat_view_append_message(chat, time, to_string("bob@localhost"), String{(char*)text.data(), text.size()},
                                     nullptr, false);
            return;
        }
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(plain);
        GtkTextIter end;
        gtk_text_buffer_get_end_iter(buffer, &end);
        if (gtk_text_buffer_get_char_count(buffer) > 0) gtk_text_buffer_insert(buffer, &end, "\n", 1);
        if (kind == PLAIN) {
            std::string line = "bob@localhost: " + text;
            gtk_text_buffer_insert(buffer, &end, line.data(), (gint)line.size());
            gtk_text_view_scroll_to_mark(plain, end_mark, 0, TRUE, 0, 1);
        } else {
            gtk_text_buffer_insert_markup(buffer, &end, "<small><b>bob@localhost:</b></small> ", -1);
            gtk_text_buffer_insert(buffer, &end, text.data(), (gint)text.size());
            gtk_text_view_scroll_mark_onscreen(plain, gtk_text_buffer_get_insert(buffer));
        }
    };
    for (int i = 0; i < history; i++) append(i);
    settle();
    double start = now_seconds();
    for (int i = 0; i < count; i++) {
        append(history + i);
        settle();
    }
    double per_message = (now_seconds() - start) / count;
    gtk_widget_destroy(window);
    settle();
    return per_message;
}

}  // namespace

int main(int argc, char** argv)
{
    int history = 2000, count = 200, rounds = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--history")) history = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--count")) count = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--rounds")) rounds = atoi(argv[i + 1]);
    }
    harness_init();
    std::string console_path = harness_workdir() + "/console.out";
    int saved = redirect_stdout(console_path);
    std::vector<double> ours, plain, first;
    for (int r = 0; r < rounds; r++) {
        ours.push_back(measure(CHAT_VIEW, history, count));
        plain.push_back(measure(PLAIN, history, count));
        first.push_back(measure(FIRST_VERSION, history, count));
    }
    restore_stdout(saved);
    double o = median(ours), p = median(plain), f = median(first);
    printf("chat view, one received message appended, laid out and drawn, after %d in the view (median of %d rounds of %d):\n",
           history, rounds, count);
    printf("  chat view (time, name, text, tags, follow):  %.3f ms\n", o * 1000);
    printf("  plain GtkTextView (insert at end, scroll to a mark): %.3f ms\n", p * 1000);
    printf("  first version's way (markup per message):    %.3f ms\n", f * 1000);
    printf("  ratio chat view / plain: %.2f\n", o / p);
    printf("  ratio chat view / first version: %.2f\n", o / f);
    print_table_row("Chat view, one received message appended with 2,000 in the view", o * 1e3, p * 1e3, "ms",
                    "a plain GtkTextView inserting the same line", 0);
    return 0;
}
