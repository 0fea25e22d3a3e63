// The console pane as a tool: how it reads the console's lines and indents XML, and the pane in a
// real window logged in to the test Prosody: directions, no type annotations, masked credentials,
// the filter, search, Clear, the newest line in view, and raw stanzas sent or refused.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string.h>

#include <string>
#include <vector>

#include "base/tessel.h"
#include "gui_harness.h"
#include "ui/app.h"
#include "ui/console_view.h"

// Checks the console pane at two levels. The line reader and the XML indenter are called directly
// on tables of input with exact expected output. The ConsolePane fixture drives a real window with
// keys, clicks and wheel events, then reads back the text its view shows. Console lines come from
// console_put, console_log, a log-in or the stanza entry, and the tests compare the console's own
// text (console_contains) with the pane's (shown_console). Lines reach the pane through the main
// loop, so tests wait for the last expected text before they check what must be absent.
static std::string take_text(char* text)
{
    // A null pointer gives an empty string, and g_free accepts null. The copy must be made before
    // the free.
    std::string taken = text ? text : "";
    g_free(text);
    return taken;
}

// The shown part is a pointer with a size, so the string is built from both and needs no
// terminating zero after it.
static std::string shown_of(ConsoleEntry entry)
{
    return std::string(entry.shown.data, entry.shown.size);
}

// The word before the colon picks the kind: request is sent, data and response are received, sql
// is SQL, Warning and Error are warnings. For the first four the name and the quotes go too, so
// sql: "SELECT 1;" (char *) leaves SELECT 1; alone. Info lines, unnamed text and an empty line
// pass through unchanged as OTHER.
TEST(ConsoleEntries, EachDumpReadsAsItsKindWithoutItsTypeAnnotation)
{
    struct Case {
        const char* line;
        ConsoleEntryKind kind;
        const char* shown;
    } cases[] = {
        {"request: \"<iq type='get' id='1'/>\" (String)", CONSOLE_ENTRY_SENT, "<iq type='get' id='1'/>"},
        {"data: \"<message/>\" (String)", CONSOLE_ENTRY_RECEIVED, "<message/>"},
        {"response: \"<success/>\" (String)", CONSOLE_ENTRY_RECEIVED, "<success/>"},
        {"sql: \"SELECT 1;\" (char *)", CONSOLE_ENTRY_SQL, "SELECT 1;"},
        // A dump the bound cut lost its closing quote and annotation.
        {"data: \"<message><body>xxx", CONSOLE_ENTRY_RECEIVED, "<message><body>xxx"},
        // Other dumps keep their name and value; only the type goes.
        {"account->resource: \"tessel\" (String)", CONSOLE_ENTRY_OTHER, "account->resource: \"tessel\""},
        {"message->id: 5 (u64)", CONSOLE_ENTRY_OTHER, "message->id: 5"},
        {"close_error: -1 (s32)", CONSOLE_ENTRY_OTHER, "close_error: -1"},
        // A name the reader doesn't take for one (quoted) loses its annotation all the same.
        {"\"CLAUSE CHANGE\": \"CLAUSE CHANGE\" (char *)", CONSOLE_ENTRY_OTHER, "\"CLAUSE CHANGE\": \"CLAUSE CHANGE\""},
        {"Warning: Received a <message> without a BODY.", CONSOLE_ENTRY_WARNING,
         "Warning: Received a <message> without a BODY."},
        {"Error: Can't open the database x.", CONSOLE_ENTRY_WARNING, "Error: Can't open the database x."},
        {"Info: SASL mechanism: SCRAM-SHA-1", CONSOLE_ENTRY_OTHER, "Info: SASL mechanism: SCRAM-SHA-1"},
        {"Received <presence type='subscribe' from='a@b'>", CONSOLE_ENTRY_OTHER,
         "Received <presence type='subscribe' from='a@b'>"},
        {"", CONSOLE_ENTRY_OTHER, ""},
    };
    for (const Case& c : cases) {
        ConsoleEntry entry = read_console_entry(to_string(c.line));
        // EXPECT rather than ASSERT, with the line as the message: a wrong row is named and the
        // remaining rows still run.
        EXPECT_EQ(entry.kind, c.kind) << c.line;
        EXPECT_EQ(shown_of(entry), c.shown) << c.line;
    }
}

// Offsets count bytes in the indented output, not in the XML that went in, and end is one past the
// last byte.
struct Span {
    ConsoleSpanKind kind;
    u64 start, end;
};

// The callback append_pretty_xml calls for each piece it marks. The context is the vector that
// pretty passes in, so spans are kept in the order they are reported.
static void mark_span(void* context, ConsoleSpanKind kind, u64 start, u64 end)
{
    ((std::vector<Span>*)context)->push_back(Span{kind, start, end});
}

// The indented text; *marked: each span as "KIND=text ".
static std::string pretty(const char* xml, std::string* marked = nullptr)
{
    GString* out = g_string_new(nullptr);
    std::vector<Span> spans;
    append_pretty_xml(out, to_string(xml), 0, mark_span, &spans);
    // Copied with its explicit length before g_string_free, which with TRUE releases the
    // characters as well.
    std::string text(out->str, out->len);
    g_string_free(out, TRUE);
    // The spans are cut out of the finished text, so a wrong offset shows up as wrong characters
    // in the result and not just as a wrong number.
    if (marked) {
        *marked = "";
        for (const Span& span : spans)
            *marked += std::to_string(span.kind) + "=" + text.substr(span.start, span.end - span.start) + " ";
    }
    return text;
}

// Each level adds two spaces. Text stays between its tags when it is a single line and the
// matching end tag follows directly; a line feed, as in "line one\nline two", puts each line on a
// row of its own, one level deeper. Input that stops early still comes out in full, ending with a
// line feed.
TEST(ConsolePrettyXML, IndentsElementsKeepsShortTextInlineAndCopesWithStreamsAndCuts)
{
    struct Case {
        const char* xml;
        const char* shown;
    } cases[] = {
        {"<iq type='get' id='5'><query xmlns='jabber:iq:roster'/></iq>",
         "<iq type='get' id='5'>\n  <query xmlns='jabber:iq:roster'/>\n</iq>\n"},
        {"<message to='b@x'><body>Hi &amp; &lt;b&gt;</body><x/></message>",
         "<message to='b@x'>\n  <body>Hi &amp; &lt;b&gt;</body>\n  <x/>\n</message>\n"},
        // An end tag of another name is no inline end: what doesn't match still comes out whole.
        {"<a><b></a>", "<a>\n  <b>\n  </a>\n"},
        {"<message><body>Hello there</body></message>", "<message>\n  <body>Hello there</body>\n</message>\n"},
        {"<body>line one\nline two</body>", "<body>\n  line one\n  line two\n</body>\n"},
        // The stream's header is never closed within a read; a read can end inside a tag.
        {"<?xml version='1.0'?><stream:stream to='localhost' version='1.0'><stream:features>",
         "<?xml version='1.0'?>\n<stream:stream to='localhost' version='1.0'>\n  <stream:features>\n"},
        {"<message to='b@x'><body>cut he", "<message to='b@x'>\n  <body>\n    cut he\n"},
        {"<presence to='a@b' type=", "<presence to='a@b' type=\n"},
        {"</stream:stream>", "</stream:stream>\n"},
        // A '>' inside a value doesn't end the tag; white space inside a tag is one space.
        {"<a  b='x>y'\n c=\"2\"/>", "<a b='x>y' c=\"2\"/>\n"},
        {"plain text, no markup", "plain text, no markup\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(pretty(c.xml), c.shown) << c.xml;

    std::string marked;
    pretty("<iq type='get'><q>t</q></iq>", &marked);
    // The numbers are the values of ConsoleSpanKind: 0 for the element name, 1 the attribute, 2
    // its value with the quotes, 3 the text. End tags are marked as well, so iq and q each appear
    // twice. Reordering the enum changes this string.
    EXPECT_EQ(marked, "0=iq 1=type 2='get' 0=q 3=t 0=q 0=iq ");
}

// ---- The pane in a window ------------------------------------------------------------------------

static GtkWidget* console_child(AppWindow* window, const char* name)
{
    // The lookup works by the name bound in the view's template, so renaming a child there breaks
    // these tests when they run, not when they compile.
    return GTK_WIDGET(gtk_widget_get_template_child(GTK_WIDGET(window->console), console_view_get_type(), name));
}

static std::string shown_console(AppWindow* window)
{
    // Lets work already waiting in the main loop reach the view before it is read. It doesn't wait
    // for lines still to come; for those the callers poll with pump_until.
    pump_pending();
    return take_text(console_view_get_text(window->console));
}

static GtkAdjustment* console_adjustment(AppWindow* window)
{
    return gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(console_child(window, "scrolled_window")));
}

static bool is_at_newest_line(AppWindow* window)
{
    GtkAdjustment* adjustment = console_adjustment(window);
    // The first condition demands more text than fits on a page, as a short text would otherwise
    // count as being at the bottom wherever the view stood. The second allows two pixels of
    // rounding: with an upper of 1000 and a page of 300, a value of 698 counts and 697 doesn't.
    return gtk_adjustment_get_upper(adjustment) > gtk_adjustment_get_page_size(adjustment) &&
           gtk_adjustment_get_value(adjustment) + gtk_adjustment_get_page_size(adjustment) >=
               gtk_adjustment_get_upper(adjustment) - 2;
}

// A turn of the mouse wheel over the console, as the pointer would deliver it.
static void scroll_console(AppWindow* window, GdkScrollDirection direction, int turns)
{
    GtkTextView* text_view = console_view_get_text_view(window->console);
    // A hand-made event carries no device, so the seat's pointer is looked up here and attached to
    // each event below.
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(text_view))));
    for (int i = 0; i < turns; i++) {
        GdkEvent* event = gdk_event_new(GDK_SCROLL);
        // gdk_event_free drops a reference on the event's window, so the event must own one.
        // Without the ref each turn would take a reference that belongs to the text view.
        event->scroll.window = GDK_WINDOW(g_object_ref(gtk_text_view_get_window(text_view, GTK_TEXT_WINDOW_TEXT)));
        event->scroll.send_event = TRUE;
        event->scroll.time = GDK_CURRENT_TIME;
        event->scroll.direction = direction;
        event->scroll.x = event->scroll.y = 10;
        gdk_event_set_device(event, pointer);
        // Hands the event to GTK's normal dispatch, so the view's own scroll handling runs instead
        // of the adjustment being set directly.
        gtk_main_do_event(event);
        gdk_event_free(event);
        // Each turn is dealt with before the next is sent, so the turns add up one by one.
        pump_pending();
    }
}

static void open_console(AppWindow* window)
{
    // Alt+grave both opens and closes the pane, so the key is pressed only when the pane is
    // closed; pressed blindly, it would close an open one.
    if (!console_view_is_active(window->console)) press_key(GTK_WIDGET(window), GDK_KEY_grave, GDK_MOD1_MASK);
    // A failed ASSERT in a helper ends the helper alone. The test is marked as failed but goes on
    // with its next line.
    ASSERT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window->console)));
}

static void close_console(AppWindow* window)
{
    if (console_view_is_active(window->console)) press_key(GTK_WIDGET(window), GDK_KEY_grave, GDK_MOD1_MASK);
}

static void choose_filter(AppWindow* window, const char* id)
{
    // The id must be one the combo box has: for an unknown id GTK returns FALSE, which is not
    // looked at here, and the previous filter stays in force.
    gtk_combo_box_set_active_id(GTK_COMBO_BOX(console_child(window, "filter_combo")), id);
    pump_pending();
}

static std::string send_status(AppWindow* window)
{
    GtkWidget* label = console_child(window, "status_label");
    // A hidden label counts as no status, so text left in it from before is never taken for a new
    // answer.
    return gtk_widget_get_visible(label) ? get_label_text(label) : "";
}

static void send_typed(AppWindow* window, const char* text)
{
    set_entry_text(console_child(window, "stanza_entry"), text);
    ASSERT_TRUE(click_button(console_child(window, "send_button")));
    pump_pending();
}

class ConsolePane : public ::testing::Test {
protected:
    void SetUp() override
    {
        harness_init();
        // A skip in SetUp keeps the test body from running, so without the test server all the
        // window tests are skipped, including those that never log in.
        if (!have_test_server()) GTEST_SKIP() << "needs tests/with_prosody.sh";
    }
};

TEST_F(ConsolePane, ALogInShowsDirectionsIndentedStanzasAndMaskedCredentials)
{
    AppWindow* window = harness_new_window();
    ASSERT_TRUE(login_window(window, "alice"));
    // The roster request is in the console before the pane is opened, so the pane must also show
    // what was logged while it was closed.
    ASSERT_TRUE(wait_console_contains("jabber:iq:roster"));
    open_console(window);
    std::string shown = shown_console(window);
    take_screenshot((harness_workdir() + "/console.png").c_str());

    EXPECT_NE(shown.find("\u2192 sent\n"), std::string::npos);
    EXPECT_NE(shown.find("\u2190 received\n"), std::string::npos);
    // The roster request, indented under its direction.
    EXPECT_NE(shown.find("\u2192 sent\n  <iq type='get' id='"), std::string::npos) << shown.substr(0, 3000);
    // Two indents add up here: the entry stands two spaces in under its direction line, and the
    // query two more inside the iq, which makes four.
    EXPECT_NE(shown.find("'>\n    <query xmlns='jabber:iq:roster'/>\n  </iq>\n"), std::string::npos);
    for (const char* annotation : {"(String)", "(char *)", "(u64)", "(u32)", "(s32)", "(void *)"})
        EXPECT_EQ(shown.find(annotation), std::string::npos) << annotation;
    // The standard output's copy keeps its format.
    EXPECT_TRUE(console_contains("request: \"<"));
    // SASL: the exchange is there, its secrets are not.
    EXPECT_NE(shown.find(">***</response>"), std::string::npos);
    EXPECT_NE(shown.find(">***</success>"), std::string::npos);
    EXPECT_EQ(shown.find(test_password()), std::string::npos);

    // The colours: element names, attributes and values each carry their tag.
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(console_view_get_text_view(window->console));
    GtkTextTagTable* tags = gtk_text_buffer_get_tag_table(buffer);
    GtkTextIter start, match, match_end;
    gtk_text_buffer_get_start_iter(buffer, &start);
    ASSERT_TRUE(gtk_text_iter_forward_search(&start, "jabber:iq:roster", GTK_TEXT_SEARCH_TEXT_ONLY, &match, &match_end, nullptr));
    EXPECT_TRUE(gtk_text_iter_has_tag(&match, gtk_text_tag_table_lookup(tags, "xml-value")));
    // Searching backwards from the namespace finds the name in the same <query xmlns=...> tag, not
    // the word in some other line of the log.
    ASSERT_TRUE(gtk_text_iter_backward_search(&match, "query", GTK_TEXT_SEARCH_TEXT_ONLY, &match, &match_end, nullptr));
    EXPECT_TRUE(gtk_text_iter_has_tag(&match, gtk_text_tag_table_lookup(tags, "xml-name")));
    gtk_widget_destroy(GTK_WIDGET(window));
    pump_pending();
}

TEST_F(ConsolePane, FilterSearchAndClear)
{
    AppWindow* window = harness_new_window();
    ASSERT_TRUE(login_window(window, "alice"));
    // The log-in has already supplied stanzas and SQL; this line gives the warnings filter
    // something to keep as well.
    console_put("Warning: a warning for the filter\n");
    ASSERT_TRUE(wait_console_contains("Warning: a warning for the filter\n"));
    open_console(window);

    // kept is a text that must show under the filter, gone lists the texts that must not. For
    // "all" the list is empty, so only the kept text is checked.
    struct Case {
        const char* filter;
        const char* kept;
        std::vector<const char*> gone;
    } cases[] = {
        {"stanzas", "\u2192 sent\n", {"Warning: a warning for the filter", "SQL ", "Info: "}},
        {"sql", "SQL ", {"\u2192 sent", "\u2190 received", "Warning: a warning for the filter", "Info: "}},
        {"warnings", "Warning: a warning for the filter\n", {"\u2192 sent", "SQL ", "Info: "}},
        {"all", "Warning: a warning for the filter\n", {}},
    };
    for (const Case& c : cases) {
        choose_filter(window, c.filter);
        std::string shown = shown_console(window);
        EXPECT_NE(shown.find(c.kept), std::string::npos) << c.filter;
        for (const char* gone : c.gone) EXPECT_EQ(shown.find(gone), std::string::npos) << c.filter << ": " << gone;
    }
    // Lines logged later follow the filter too.
    choose_filter(window, "warnings");
    // The unwanted line goes in first. Once the later warning is shown, the Info line has had its
    // turn too, so the check that it is absent isn't merely early.
    console_put("Info: not a warning\nWarning: a later warning\n");
    ASSERT_TRUE(pump_until([&] { return shown_console(window).find("Warning: a later warning\n") != std::string::npos; }));
    EXPECT_EQ(shown_console(window).find("Info: not a warning"), std::string::npos);
    choose_filter(window, "all");

    // Search: every match highlighted, Next and Previous select them in turn, round the end.
    GtkWidget* search = console_child(window, "search_entry");
    // Typed in capitals while the log has small letters, so a match shows that the search ignores
    // case.
    set_entry_text(search, "A WARNING FOR THE");
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(console_view_get_text_view(window->console));
    GtkTextTag* search_tag = gtk_text_tag_table_lookup(gtk_text_buffer_get_tag_table(buffer), "search");
    // Counts the places where the search tag begins. Each match has two toggles, on and off, and
    // only the first is counted. GTK skips a toggle at the starting position itself, which doesn't
    // matter here as every match follows "Warning: ".
    auto highlighted = [&] {
        int count = 0;
        GtkTextIter at;
        gtk_text_buffer_get_start_iter(buffer, &at);
        while (gtk_text_iter_forward_to_tag_toggle(&at, search_tag))
            if (gtk_text_iter_starts_tag(&at, search_tag)) count++;
        return count;
    };
    // One match, because "Info: not a warning" and "Warning: a later warning" lack the "for the"
    // that the search needs.
    ASSERT_TRUE(pump_until([&] { return highlighted() == 1; }, 5)) << highlighted();
    ASSERT_TRUE(click_button(console_child(window, "next_button")));
    GtkTextIter selection_start, selection_end;
    ASSERT_TRUE(gtk_text_buffer_get_selection_bounds(buffer, &selection_start, &selection_end));
    EXPECT_EQ(take_text(gtk_text_iter_get_text(&selection_start, &selection_end)), "a warning for the");
    console_put("Warning: a warning for the search\n");
    // The search text wasn't touched, so the second highlight proves that lines arriving during a
    // search are searched too.
    ASSERT_TRUE(pump_until([&] { return highlighted() == 2; }, 5)) << highlighted();
    ASSERT_TRUE(click_button(console_child(window, "next_button")));
    gtk_text_buffer_get_selection_bounds(buffer, &selection_start, &selection_end);
    // Kept as a plain number because the next call overwrites the iterator. Next has moved from
    // the first match to the second, so Previous must land at a smaller offset.
    gint second = gtk_text_iter_get_offset(&selection_start);
    ASSERT_TRUE(click_button(console_child(window, "previous_button")));
    gtk_text_buffer_get_selection_bounds(buffer, &selection_start, &selection_end);
    EXPECT_LT(gtk_text_iter_get_offset(&selection_start), second);
    set_entry_text(search, "");
    ASSERT_TRUE(pump_until([&] { return highlighted() == 0; }, 5));

    // Clear empties the view, not the console; what comes later is shown, and stays after a reopen.
    ASSERT_TRUE(click_button(console_child(window, "clear_button")));
    EXPECT_EQ(shown_console(window), "");
    EXPECT_TRUE(console_contains("Warning: a warning for the filter"));
    console_put("Info: after the clear\n");
    // An exact comparison: the new line must appear, and none of the cleared ones may come back
    // with it, neither now nor after the reopening below.
    ASSERT_TRUE(pump_until([&] { return shown_console(window) == "Info: after the clear\n"; }, 5)) << shown_console(window);
    close_console(window);
    open_console(window);
    EXPECT_EQ(shown_console(window), "Info: after the clear\n");

    // A dump whose value holds a line feed is one entry; one the bound cut says how much is missing,
    // and the line after it is an entry of its own.
    ASSERT_TRUE(click_button(console_child(window, "clear_button")));
    console_put("request: \"<message><body>one\ntwo</body></message>\" (String)\n");
    std::string long_dump = "data: \"<message><body>" + std::string(5000, 'x') + "</body></message>\" (String)";
    console_put((long_dump + "\nInfo: after the cut\n").c_str());
    // The opening part is 22 bytes, and what is left of the line limit is filled with x. The sum
    // holds while the cut falls inside the run of x, that is, for a limit above 22 and up to 5022.
    u64 kept = APP_CONSOLE_MAX_LINE_SIZE - strlen("data: \"<message><body>");
    // The whole dump is 22 + 5000 + 27 = 5049 bytes, so the note must report 5049 less the limit.
    std::string cut_note = "  (" + std::to_string(long_dump.size() - APP_CONSOLE_MAX_LINE_SIZE) + " more bytes not shown)\n";
    ASSERT_TRUE(pump_until([&] { return shown_console(window).find("Info: after the cut") != std::string::npos; }, 5));
    // The cut dump has lost its end tags, so its text stands on a row of its own and nothing
    // closes the elements. The note comes at the entry's own indent, not at the depth of the body.
    EXPECT_EQ(shown_console(window), "\u2192 sent\n  <message>\n    <body>\n      one\n      two\n    </body>\n  </message>\n"
                                     "\u2190 received\n  <message>\n    <body>\n      " + std::string(kept, 'x') + "\n" + cut_note +
                                         "Info: after the cut\n");
    gtk_widget_destroy(GTK_WIDGET(window));
    pump_pending();
}

TEST_F(ConsolePane, OpensAtTheNewestLineAndFollowsOnlyWhileAtTheBottom)
{
    AppWindow* window = harness_new_window();
    // Enough lines to overfill the page, which is_at_newest_line requires before it can be true.
    for (int i = 0; i < 400; i++) console_log("Info: filler line %d\n", i);
    ASSERT_TRUE(wait_console_contains("Info: filler line 399\n"));
    open_console(window);
    ASSERT_TRUE(pump_until([&] { return is_at_newest_line(window); }, 5));

    console_put("Info: one more at the bottom\n");
    ASSERT_TRUE(pump_until([&] { return shown_console(window).find("one more at the bottom") != std::string::npos; }));
    // Checked separately from the text, as the view may scroll only after the new line has been
    // laid out.
    ASSERT_TRUE(pump_until([&] { return is_at_newest_line(window); }, 5));

    // Scrolled up with the wheel, the view stays where the user put it.
    GtkAdjustment* adjustment = console_adjustment(window);
    scroll_console(window, GDK_SCROLL_UP, 10);
    // The condition is never true, so this simply runs the main loop for the given time. The
    // position is read afterwards, once it has settled.
    pump_until([] { return false; }, 0.5);  // any scrolling animation ends
    gdouble value = gtk_adjustment_get_value(adjustment);
    ASSERT_FALSE(is_at_newest_line(window));
    for (int i = 0; i < 50; i++) console_log("Info: while scrolled up %d\n", i);
    ASSERT_TRUE(pump_until([&] { return shown_console(window).find("while scrolled up 49") != std::string::npos; }));
    // Gives a late, unwanted scroll time to happen; checked at once, the position could look
    // unchanged too early.
    pump_until([] { return false; }, 0.3);
    EXPECT_NEAR(gtk_adjustment_get_value(adjustment), value, 1);
    EXPECT_FALSE(is_at_newest_line(window));

    // Back at the bottom, it follows again.
    scroll_console(window, GDK_SCROLL_DOWN, 200);
    // Many more turns down than up, as fifty lines have been added below since. Turns beyond the
    // end do no harm, because the adjustment stops at its upper limit.
    ASSERT_TRUE(pump_until([&] { return is_at_newest_line(window); }, 5));
    for (int i = 0; i < 50; i++) console_log("Info: at the bottom again %d\n", i);
    ASSERT_TRUE(pump_until([&] { return shown_console(window).find("at the bottom again 49") != std::string::npos; }));
    EXPECT_TRUE(pump_until([&] { return is_at_newest_line(window); }, 5));
    gtk_widget_destroy(GTK_WIDGET(window));
    pump_pending();
}

// The pane holds no more than the console keeps: the newest 5,000 entries.
TEST_F(ConsolePane, KeepsTheNewestEntriesWithinTheConsolesBound)
{
    AppWindow* window = harness_new_window();
    open_console(window);
    // Emptied first, so that the count below covers only the lines this test writes.
    ASSERT_TRUE(click_button(console_child(window, "clear_button")));
    for (u32 i = 0; i < APP_CONSOLE_MAX_LINES + 1000; i++) console_log("Info: bound %u\n", i);
    // The numbers written out in this test hold for a limit of 5000: 6000 lines numbered 0 to 5999
    // go in, the oldest 1000 drop out, and 1000 to 5999 remain. Another limit needs other numbers
    // here.
    ASSERT_TRUE(wait_console_contains("Info: bound 5999\n"));
    std::string shown = shown_console(window);
    size_t lines = 0;
    for (char c : shown) lines += c == '\n';
    EXPECT_EQ(lines, APP_CONSOLE_MAX_LINES);
    EXPECT_EQ(shown.rfind("Info: bound 1000\n", 0), 0u) << shown.substr(0, 40);
    EXPECT_NE(shown.find("Info: bound 5999\n"), std::string::npos);
    gtk_widget_destroy(GTK_WIDGET(window));
    pump_pending();
}

TEST_F(ConsolePane, ARawStanzaIsSentOnlyWhenWellFormedAndItsPasswordIsMasked)
{
    AppWindow* window = harness_new_window();
    ASSERT_TRUE(login_window(window, "alice"));
    open_console(window);

    // A ping to the server: sent as typed, and its answer comes.
    send_typed(window, "<iq type='get' to='localhost' id='raw-ping-1'><ping xmlns='urn:xmpp:ping'/></iq>");
    EXPECT_EQ(send_status(window), "Sent.");
    // The entry is emptied only after a successful send; the refused texts below must stay in it.
    EXPECT_EQ(get_entry_text(console_child(window, "stanza_entry")), "");
    ASSERT_TRUE(wait_console_contains("request: \"<iq type='get' to='localhost' id='raw-ping-1'>"));
    ASSERT_TRUE(pump_until([&] { return shown_console(window).find("id='raw-ping-1'") != std::string::npos &&
                                        shown_console(window).find("type='result'") != std::string::npos; }, 10));

    // Two elements side by side, a leading XML declaration, a lone end tag and an empty entry all
    // count as not well-formed. <r/> passes that test and is refused for its name, hence the
    // different status.
    struct Case {
        const char* text;
        const char* status;
    } refused[] = {
        {"<message to='bob@localhost'><body>unclosed</message>", "Not sent: the text isn't well-formed XML."},
        {"<presence/><presence/>", "Not sent: the text isn't well-formed XML."},
        {"<?xml version='1.0'?><presence/>", "Not sent: the text isn't well-formed XML."},
        {"", "Not sent: the text isn't well-formed XML."},
        {"<r xmlns='urn:xmpp:sm:3'/>", "Not sent: only a <message>, <presence> or <iq> can be sent."},
        {"</stream:stream>", "Not sent: the text isn't well-formed XML."},
    };
    for (const Case& c : refused) {
        send_typed(window, c.text);
        EXPECT_EQ(send_status(window), c.status) << c.text;
        // Kept for the user to mend.
        EXPECT_EQ(get_entry_text(console_child(window, "stanza_entry")), c.text);
    }
    EXPECT_FALSE(console_contains("<body>unclosed"));
    EXPECT_FALSE(console_contains("request: \"<r xmlns"));
    // A stream end tag or broken XML on the wire would end the session, so being online still
    // supports that none of the refused texts went out.
    EXPECT_TRUE(is_window_online(window));

    // A password typed in a stanza never reaches the console or the standard output.
    send_typed(window, "<iq type='set' to='nowhere.invalid' id='raw-pw'><query xmlns='jabber:iq:register'>"
                       "<username>alice</username><password>typed-secret-9</password></query></iq>");
    EXPECT_EQ(send_status(window), "Sent.");
    // Waiting for the id first makes sure the stanza has been logged, so that the missing password
    // below means it was masked and not that the line is still to come.
    ASSERT_TRUE(wait_console_contains("id='raw-pw'"));
    EXPECT_TRUE(console_contains("<password>***</password>"));
    EXPECT_FALSE(console_contains("typed-secret-9"));

    // Offline, nothing is sent, and the pane says why.
    session_stop(window->session);
    // Lets the window take in the end of the session before the next send is tried.
    pump_pending();
    send_typed(window, "<presence/>");
    // <presence/> is well-formed and of an allowed kind, so being offline is the one reason left
    // to refuse it.
    EXPECT_EQ(send_status(window), "Not sent: you are offline.");
    gtk_widget_destroy(GTK_WIDGET(window));
    pump_pending();
}
