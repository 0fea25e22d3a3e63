// Chats as two people meet them through a real server: the view that follows the newest message or
// waits behind its button, times and day headings, one name per party in both kinds of chat, unread
// counts kept across a restart and cleared by a focused look, notifications while the window is not
// focused and their click, and a message too long for the server refused before anything is cut.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "base/tessel.h"
#include "gui_harness.h"
#include "ui/app_window.h"
#include "ui/clause_chat_page.h"
#include "ui/clause_view.h"
#include "ui/contact_chat_page.h"
#include "ui/contact_list_item.h"
#include "ui/notifications.h"
#include "ui/procedure_creation_page.h"
#include "ui/procedure_list_item.h"
#include "ui/procedure_view.h"
#include "ui/unread.h"

namespace {

std::string str(String s)
{
    return std::string(s.data, s.size);
}

// The notifications the windows sent, through the seam.
struct SeenNotice {
    std::string id, title, body, action, folder, place;
    u32 window_id;
};
std::vector<SeenNotice> notices;

void record_notice(GApplication* app, GNotification* notification, const DesktopNotice* notice)
{
    notices.push_back({notice->id, notice->title, notice->body, notice->action, notice->folder, notice->place,
                       notice->window_id});
}

// The X input focus moved to the window, as a click on it would (there is no window manager).
bool focus(AppWindow* window)
{
    gtk_window_present(GTK_WINDOW(window));
    gdk_window_focus(gtk_widget_get_window(GTK_WIDGET(window)), GDK_CURRENT_TIME);
    return pump_until([&] { return gtk_window_is_active(GTK_WINDOW(window)); }, 10);
}

Contact* contact_of(AppWindow* window, const char* bare_jid)
{
    return contact_stack_get_by_bare_jid(window->contacts, to_string(bare_jid));
}

void open_chat(AppWindow* window, Contact* contact)
{
    g_signal_emit_by_name(window->contacts_list_box, "row-activated",
                          gtk_widget_get_parent(GTK_WIDGET(contact_item_of(window, contact))));
    pump_pending();
    ASSERT_EQ(gtk_stack_get_visible_child(window->main_page_stack), GTK_WIDGET(contact_chat_of(window, contact)));
}

void send_chat(ChatView* view, const std::string& text)
{
    set_entry_text(GTK_WIDGET(view->chat_entry), text.c_str());
    ASSERT_TRUE(click_button(GTK_WIDGET(view->send_button)));
}

// What the badge of a row says ("" while hidden).
std::string badge_of(GtkLabel* badge)
{
    if (!gtk_widget_get_visible(GTK_WIDGET(badge))) return "";
    // Without the thin spaces that pad the pill.
    std::string text = gtk_label_get_text(badge);
    for (size_t at; (at = text.find("\u2009")) != std::string::npos;) text.erase(at, 3);
    return text;
}

std::string contact_badge(AppWindow* window, const char* bare_jid)
{
    return badge_of(contact_item_of(window, contact_of(window, bare_jid))->unread_label);
}

// The clause chat's count on its clause view's chat button, and the button's tooltip.
std::string chat_button_badge(ClauseView* view)
{
    return badge_of(view->chat_unread_label);
}

std::string tooltip_of(GtkButton* button)
{
    char* text = gtk_widget_get_tooltip_text(GTK_WIDGET(button));
    std::string tooltip = text ? text : "";
    g_free(text);
    return tooltip;
}

bool is_bold(GtkLabel* label)
{
    PangoAttrList* attributes = gtk_label_get_attributes(label);
    if (!attributes) return false;
    PangoAttrIterator* iter = pango_attr_list_get_iterator(attributes);
    PangoAttribute* weight = pango_attr_iterator_get(iter, PANGO_ATTR_WEIGHT);
    bool bold = weight && ((PangoAttrInt*)weight)->value >= PANGO_WEIGHT_BOLD;
    pango_attr_iterator_destroy(iter);
    return bold;
}

GtkAdjustment* scroll_of(ChatView* view)
{
    return gtk_scrolled_window_get_vadjustment(view->chat_scrolled_window);
}

bool is_at_newest(ChatView* view)
{
    GtkAdjustment* adjustment = scroll_of(view);
    return gtk_adjustment_get_value(adjustment) + gtk_adjustment_get_page_size(adjustment) >=
           gtk_adjustment_get_upper(adjustment) - 4;
}

// Whether the last line of the conversation is on screen.
bool shows_last_line(ChatView* view)
{
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(view->chat_text_view);
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buffer, &end);
    GdkRectangle line, visible;
    gtk_text_view_get_iter_location(view->chat_text_view, &end, &line);
    gtk_text_view_get_visible_rect(view->chat_text_view, &visible);
    return line.y >= visible.y && line.y + line.height <= visible.y + visible.height + 1;
}

// Seen times and received messages' times are whole seconds: a message in the very second of a look
// counts as seen. Steps that must come after a look wait for the next second.
void wait_next_second()
{
    s64 now = get_posix_time();
    pump_until([&] { return get_posix_time() > now; }, 3);
}

std::string hh_mm(s64 time)
{
    GDateTime* local = g_date_time_new_from_unix_local(time);
    char* text = g_date_time_format(local, "%H:%M");
    std::string result = text;
    g_free(text);
    g_date_time_unref(local);
    return result;
}

class ChatWindow : public testing::Test {
protected:
    static sqlite3* alice_db;
    static sqlite3* bob_db;
    static AppWindow* alice;
    static AppWindow* bob;

    static void SetUpTestSuite()
    {
        harness_init();
        send_desktop_notification = record_notice;
        alice_db = open_user_db("alice");
        bob_db = open_user_db("bob");
        alice = open_user_window("alice", alice_db);
        bob = open_user_window("bob", bob_db);
        ASSERT_TRUE(make_mutual_contacts(alice, bob));
    }

    void SetUp() override
    {
        ASSERT_TRUE(have_test_server()) << "run through tests/with_prosody.sh";
        ASSERT_NE(alice, nullptr);
        ASSERT_NE(bob, nullptr);
        notices.clear();
    }

    // Bob says each text in his chat with alice; true once alice has them all.
    bool bob_says(const std::vector<std::string>& texts)
    {
        Contact* alice_at_bob = contact_of(bob, "alice@localhost");
        Contact* bob_at_alice = contact_of(alice, "bob@localhost");
        u32 expected = bob_at_alice->messages_count + (u32)texts.size();
        open_chat(bob, alice_at_bob);
        for (const std::string& text : texts) send_chat(contact_chat_of(bob, alice_at_bob)->chat_view, text);
        return pump_until([&] { return bob_at_alice->messages_count == expected; }, 60);
    }

    void restart_alice()
    {
        quit_user_window(alice);
        alice = open_user_window("alice", alice_db);
        ASSERT_TRUE(is_main_page_shown(alice));
    }
};

sqlite3* ChatWindow::alice_db;
sqlite3* ChatWindow::bob_db;
AppWindow* ChatWindow::alice;
AppWindow* ChatWindow::bob;

}  // namespace

// 200 messages into an open, focused chat: it follows them; scrolled up it stays put and offers the
// button, which jumps to the newest. Each line has its time under a day heading, and nothing is
// unread or notified, as the chat was seen all along.
TEST_F(ChatWindow, ReceivedMessagesFollowAtTheBottomAndWaitBehindTheButtonWhenScrolledUp)
{
    Contact* bob_at_alice = contact_of(alice, "bob@localhost");
    open_chat(alice, bob_at_alice);
    ChatView* view = contact_chat_of(alice, bob_at_alice)->chat_view;
    ASSERT_TRUE(focus(alice));
    std::vector<std::string> texts;
    for (int i = 1; i <= 200; i++) texts.push_back("Message " + std::to_string(i));
    ASSERT_TRUE(bob_says(texts));
    EXPECT_TRUE(pump_until([&] { return gtk_adjustment_get_upper(scroll_of(view)) > 2 * gtk_adjustment_get_page_size(scroll_of(view)) && is_at_newest(view) && shows_last_line(view); }))
        << "value " << gtk_adjustment_get_value(scroll_of(view)) << " upper " << gtk_adjustment_get_upper(scroll_of(view));
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(view->new_messages_button)));

    std::string shown = get_text_view_text(GTK_WIDGET(view->chat_text_view));
    ContactMessage* last = bob_at_alice->messages[bob_at_alice->messages_count - 1];
    EXPECT_EQ(shown.compare(0, 6, "Today\n"), 0) << shown.substr(0, 40);
    EXPECT_NE(shown.find(hh_mm(last->time) + " bob@localhost: Message 200"), std::string::npos);
    EXPECT_EQ(shown.find("Today", 1), std::string::npos) << "one heading for the day";
    std::string messages = get_chat_text(view->chat_text_view);
    const std::string tail = "bob@localhost: Message 199\nbob@localhost: Message 200";
    ASSERT_GE(messages.size(), tail.size());
    EXPECT_EQ(messages.substr(messages.size() - tail.size()), tail);

    // The scrollbar dragged to the top: new messages don't move the view, the button says they came.
    gboolean handled = FALSE;
    g_signal_emit_by_name(gtk_scrolled_window_get_vscrollbar(view->chat_scrolled_window), "change-value",
                          GTK_SCROLL_JUMP, 0.0, &handled);
    // (GTK animates the jump.)
    ASSERT_TRUE(pump_until([&] { return gtk_adjustment_get_value(scroll_of(view)) == 0; }));
    ASSERT_TRUE(bob_says({"After the scroll 1", "After the scroll 2"}));
    pump_until([] { return false; }, 0.5);
    EXPECT_EQ(gtk_adjustment_get_value(scroll_of(view)), 0);
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(view->new_messages_button)));
    ASSERT_TRUE(click_button(GTK_WIDGET(view->new_messages_button)));
    EXPECT_TRUE(pump_until([&] { return is_at_newest(view) && shows_last_line(view); }));
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(view->new_messages_button)));

    EXPECT_EQ(contact_badge(alice, "bob@localhost"), "");
    EXPECT_EQ(count_app_window_unread(alice), 0u);
    EXPECT_TRUE(notices.empty()) << notices.size() << " notices, the first: " << notices[0].title;
}

// Messages that came while alice looked elsewhere: counted (bold and a badge), notified, kept across a
// restart, marked by the divider when the chat opens at its newest line, cleared by a focused look,
// and cleared for good.
TEST_F(ChatWindow, UnreadCountsSurviveARestartAndAFocusedLookClearsThem)
{
    gtk_stack_set_visible_child(alice->main_page_stack, GTK_WIDGET(alice->procedure_creation_page));
    ASSERT_TRUE(focus(bob));
    wait_next_second();
    ASSERT_TRUE(bob_says({"Are you there?", "Lunch at noon?"}));
    EXPECT_TRUE(pump_until([&] { return contact_badge(alice, "bob@localhost") == "2"; }))
        << contact_badge(alice, "bob@localhost");
    ContactListItem* item = contact_item_of(alice, contact_of(alice, "bob@localhost"));
    EXPECT_TRUE(is_bold(item->name_label));
    EXPECT_EQ(count_app_window_unread(alice), 2u);
    // Alice's window is not focused: both messages were notified, by one id.
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[1].title, "bob@localhost");
    EXPECT_EQ(notices[1].body, "Lunch at noon?");
    EXPECT_EQ(notices[0].id, notices[1].id);
    EXPECT_EQ(notices[1].action, "app.open-place");

    restart_alice();
    EXPECT_EQ(contact_badge(alice, "bob@localhost"), "2");
    EXPECT_EQ(count_app_window_unread(alice), 2u);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(alice)), "Tessel — alice@localhost (2)");
    // Opened while another window has the focus: shown, not seen. It opens at its newest line, the
    // divider over the first unread one.
    ASSERT_TRUE(focus(bob));
    Contact* bob_at_alice = contact_of(alice, "bob@localhost");
    open_chat(alice, bob_at_alice);
    ChatView* view = contact_chat_of(alice, bob_at_alice)->chat_view;
    std::string shown = get_text_view_text(GTK_WIDGET(view->chat_text_view));
    size_t divider = shown.find("New messages\n");
    ASSERT_NE(divider, std::string::npos) << shown.substr(shown.size() > 300 ? shown.size() - 300 : 0);
    EXPECT_EQ(shown.find("New messages", divider + 1), std::string::npos);
    EXPECT_EQ(shown.substr(divider + 13, 6), hh_mm(bob_at_alice->messages[bob_at_alice->messages_count - 2]->time) + " ");
    EXPECT_EQ(shown.substr(divider + 19), "bob@localhost: Are you there?\n" +
                                              hh_mm(bob_at_alice->messages[bob_at_alice->messages_count - 1]->time) +
                                              " bob@localhost: Lunch at noon?");
    EXPECT_TRUE(pump_until([&] { return is_at_newest(view) && shows_last_line(view); }))
        << "value " << gtk_adjustment_get_value(scroll_of(view)) << " page " << gtk_adjustment_get_page_size(scroll_of(view))
        << " upper " << gtk_adjustment_get_upper(scroll_of(view)) << " following " << view->is_following
        << " at newest " << is_at_newest(view);
    EXPECT_EQ(contact_badge(alice, "bob@localhost"), "2");

    // The focus makes it seen.
    ASSERT_TRUE(focus(alice));
    EXPECT_TRUE(pump_until([&] { return contact_badge(alice, "bob@localhost").empty(); }));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(alice)), "Tessel — alice@localhost");
    EXPECT_FALSE(is_bold(contact_item_of(alice, bob_at_alice)->name_label));
    EXPECT_EQ(query_count(alice_db, "SELECT COUNT(*) FROM contacts WHERE bare_jid = 'bob@localhost' AND "
                                    "last_seen_time > 0"),
              1);
    restart_alice();
    EXPECT_EQ(contact_badge(alice, "bob@localhost"), "");
    EXPECT_EQ(count_app_window_unread(alice), 0u);
}

// A notification's click opens its place: the window comes up on the chat the message went to.
TEST_F(ChatWindow, NotificationSentWhileUnfocusedOpensItsPlace)
{
    gtk_stack_set_visible_child(alice->main_page_stack, GTK_WIDGET(alice->procedure_creation_page));
    ASSERT_TRUE(focus(bob));
    ASSERT_TRUE(bob_says({"Ping"}));
    ASSERT_EQ(notices.size(), 1u);
    SeenNotice notice = notices[0];
    Contact* bob_at_alice = contact_of(alice, "bob@localhost");
    EXPECT_EQ(notice.place, "contact/" + std::to_string(bob_at_alice->db_id));
    EXPECT_EQ(notice.window_id, gtk_application_window_get_id(GTK_APPLICATION_WINDOW(alice)));
    EXPECT_EQ(notice.folder, "") << "a test window is opened on no folder";
    g_action_group_activate_action(G_ACTION_GROUP(harness_init()), "open-place",
                                   g_variant_new("(ssu)", notice.folder.c_str(), notice.place.c_str(), notice.window_id));
    pump_pending();
    EXPECT_EQ(gtk_stack_get_visible_child(alice->main_page_stack), GTK_WIDGET(contact_chat_of(alice, bob_at_alice)));
    // A place that is gone, or a name that is none, opens nothing and breaks nothing.
    gtk_stack_set_visible_child(alice->main_page_stack, GTK_WIDGET(alice->procedure_creation_page));
    for (const char* place : {"contact/999999", "contact/", "procedure/x", "nonsense", ""}) {
        g_action_group_activate_action(G_ACTION_GROUP(harness_init()), "open-place",
                                       g_variant_new("(ssu)", "", place, notice.window_id));
        pump_pending();
        EXPECT_EQ(gtk_stack_get_visible_child(alice->main_page_stack), GTK_WIDGET(alice->procedure_creation_page)) << place;
    }
}

// The entry holds a message of any size: past the server's limit it says so and Send is off; one
// within it goes whole (a GtkEntry cut everything past 65,534 bytes).
TEST_F(ChatWindow, OverLongMessageIsRefusedWithItsWordsAndNothingIsCut)
{
    Contact* bob_at_alice = contact_of(alice, "bob@localhost");
    Contact* alice_at_bob = contact_of(bob, "alice@localhost");
    open_chat(alice, bob_at_alice);
    ChatView* view = contact_chat_of(alice, bob_at_alice)->chat_view;
    u64 limit = session_get_max_stanza_bytes(alice->session);
    ASSERT_GT(limit, 100000u);

    const std::string big = long_text("Big: ", " of a long message & <more>\n");  // 200 KiB and more
    std::string too_long = big;
    while (too_long.size() <= limit) too_long += big;
    set_entry_text(GTK_WIDGET(view->chat_entry), too_long.c_str());
    EXPECT_EQ(get_entry_text(GTK_WIDGET(view->chat_entry)).size(), too_long.size());
    EXPECT_FALSE(is_sensitive(view->send_button));
    std::string words = gtk_label_get_text(view->limit_label);
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(view->limit_label)));
    EXPECT_EQ(words.rfind("Too long to send: ", 0), 0u) << words;
    EXPECT_NE(words.find("Shorten it or send it in parts."), std::string::npos) << words;
    EXPECT_EQ(gtk_widget_get_tooltip_text(GTK_WIDGET(view->send_button)), words);
    // Enter sends nothing either.
    u32 before = bob_at_alice->messages_count;
    gtk_widget_grab_focus(GTK_WIDGET(view->chat_entry));
    press_key(GTK_WIDGET(alice), GDK_KEY_Return);
    EXPECT_EQ(bob_at_alice->messages_count, before);
    EXPECT_EQ(get_entry_text(GTK_WIDGET(view->chat_entry)).size(), too_long.size()) << "no line feed added";

    // Within the limit, but more than a GtkEntry held: it goes whole. Near the limit, the entry
    // counts what is left.
    std::string near;
    while (near.size() < limit - 3000) near += "near the limit\n";
    set_entry_text(GTK_WIDGET(view->chat_entry), near.c_str());
    EXPECT_TRUE(is_sensitive(view->send_button));
    EXPECT_NE(std::string(gtk_label_get_text(view->limit_label)).find(" of "), std::string::npos);
    std::string hundred_kb;
    for (int i = 1; hundred_kb.size() < 100 * 1024; i++) hundred_kb += "Line " + std::to_string(i) + " of 100 KB & <more>\n";
    set_entry_text(GTK_WIDGET(view->chat_entry), hundred_kb.c_str());
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(view->limit_label)));
    ASSERT_TRUE(click_button(GTK_WIDGET(view->send_button)));
    ASSERT_TRUE(pump_until([&] { return alice_at_bob->messages_count > 0 && str(alice_at_bob->messages[alice_at_bob->messages_count - 1]->body).size() == hundred_kb.size(); }, 30));
    EXPECT_EQ(str(alice_at_bob->messages[alice_at_bob->messages_count - 1]->body), hundred_kb);
}

// A clause chat: its heading names the clause, the parties are named as in the contact chat, its
// unread messages count on the procedure's row and clear when the chat is seen.
TEST_F(ChatWindow, ClauseChatNamesItsClauseAndItsPartiesAsContactChatsDo)
{
    ASSERT_TRUE(focus(alice));
    ProcedureCreationPage* creation = alice->procedure_creation_page;
    set_entry_text(GTK_WIDGET(creation->title_entry), "Lease");
    set_entry_text(GTK_WIDGET(creation->contractor_entry), "bob@localhost");
    ASSERT_TRUE(click_button(GTK_WIDGET(creation->begin_button)));
    Procedure* alice_procedure = alice->procedures.procedures[alice->procedures.count - 1];
    ASSERT_TRUE(pump_until([&] { return bob->procedures.count == alice->procedures.count; }, 20));
    ASSERT_TRUE(click_button(GTK_WIDGET(procedure_view_of(alice, alice_procedure)->add_clause_button)));
    Clause* alice_clause = alice_procedure->clauses[0];
    ClauseView* clause_view = clause_view_of(alice, alice_procedure, alice_clause);
    gtk_widget_grab_focus(GTK_WIDGET(clause_view->text_view));
    insert_text_view_text(GTK_WIDGET(clause_view->text_view), "Rent is due on the first day of every month, in advance.");
    ASSERT_TRUE(click_button(GTK_WIDGET(clause_view->commit_button)));
    Procedure* bob_procedure = bob->procedures.procedures[bob->procedures.count - 1];
    ASSERT_TRUE(pump_until([&] { return bob_procedure->clauses_count == 1 && bob_procedure->clauses[0]->revisions_count == 1; }, 20));

    ASSERT_TRUE(click_button(GTK_WIDGET(clause_view->chat_button)));
    ClauseChatPage* alice_chat = clause_chat_of(alice, alice_procedure, alice_clause);
    EXPECT_STREQ(gtk_label_get_text(alice_chat->chat_view->title_label),
                 "Clause 1: Rent is due on the first day of\u2026");
    send_chat(alice_chat->chat_view, "Why in advance?");

    // Bob, looking at the procedure list, gets it as unread on the procedure's row, and notified.
    Clause* bob_clause = bob_procedure->clauses[0];
    ASSERT_TRUE(pump_until([&] { return bob_clause->messages_count == 1; }, 20));
    std::vector<std::string> bodies;
    for (auto& n : notices) {
        if (n.window_id != gtk_application_window_get_id(GTK_APPLICATION_WINDOW(bob))) continue;
        EXPECT_EQ(n.title, "alice@localhost in \u201cLease\u201d");
        bodies.push_back(n.body);
    }
    EXPECT_EQ(bodies, (std::vector<std::string>{"Revised a clause: Rent is due on the first day of every month, in advance.",
                                                "Why in advance?"}));
    EXPECT_NE(notices.back().place, notices[notices.size() - 2].place) << "the procedure, then its clause's chat";
    GtkListBoxRow* row = app_window_get_procedure_row(bob, bob_procedure);
    ProcedureListItem* item = TESSEL_PROCEDURE_LIST_ITEM(gtk_bin_get_child(GTK_BIN(row)));
    EXPECT_EQ(badge_of(item->unread_label), "2") << "the revision and the message";
    EXPECT_TRUE(is_bold(item->title_label));

    ASSERT_TRUE(focus(bob));
    g_signal_emit_by_name(bob->procedures_list_box, "row-activated", row);
    pump_pending();
    EXPECT_EQ(badge_of(item->unread_label), "1") << "the procedure seen, its chat not yet";
    ClauseView* bob_clause_view = clause_view_of(bob, bob_procedure, bob_clause);
    EXPECT_EQ(chat_button_badge(bob_clause_view), "1") << "the clause's chat button says which chat it is";
    EXPECT_EQ(tooltip_of(bob_clause_view->chat_button), "Chat about this clause: 1 unread message");
    // The clause's chat page is built when it is opened: the message waited in the record.
    EXPECT_EQ(procedure_view_find_clause_chat_page(procedure_view_of(bob, bob_procedure), bob_clause), nullptr);
    ASSERT_TRUE(click_button(GTK_WIDGET(bob_clause_view->chat_button)));
    EXPECT_EQ(badge_of(item->unread_label), "");
    EXPECT_EQ(chat_button_badge(bob_clause_view), "");
    EXPECT_EQ(tooltip_of(bob_clause_view->chat_button), "Chat about this clause");
    ClauseChatPage* bob_chat = clause_chat_of(bob, bob_procedure, bob_clause);
    send_chat(bob_chat->chat_view, "Because.");
    ASSERT_TRUE(pump_until([&] { return alice_clause->messages_count == 2; }, 20));

    // Both chats name both parties the one way: the bare JID without a roster name.
    const std::string conversation = "alice@localhost: Why in advance?\nbob@localhost: Because.";
    EXPECT_EQ(get_chat_text(alice_chat->chat_text_view), conversation);
    EXPECT_EQ(get_chat_text(bob_chat->chat_text_view), conversation);
    std::string contact_chat = get_chat_text(contact_chat_of(alice, contact_of(alice, "bob@localhost"))->chat_text_view);
    EXPECT_NE(contact_chat.find("bob@localhost: Ping"), std::string::npos);

    // Bob agrees while alice's window is not focused: her procedure's row counts the decision, she is
    // notified, and the procedure page shown in her focused window clears it (its chat, the reply).
    ASSERT_TRUE(focus(bob));
    open_chat(alice, contact_of(alice, "bob@localhost"));
    notices.clear();
    g_signal_emit_by_name(bob_chat->close_button, "clicked");
    ASSERT_TRUE(click_button(GTK_WIDGET(clause_view_of(bob, bob_procedure, bob_clause)->agree_button)));
    ASSERT_TRUE(pump_until([&] { return alice_clause->revisions[0]->decisions_count == 1; }, 20));
    ProcedureListItem* alice_item = TESSEL_PROCEDURE_LIST_ITEM(
        gtk_bin_get_child(GTK_BIN(app_window_get_procedure_row(alice, alice_procedure))));
    EXPECT_EQ(badge_of(alice_item->unread_label), "2") << "bob's decision, and his reply that came while she was away";
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].title, "bob@localhost in \u201cLease\u201d");
    EXPECT_EQ(notices[0].body, "Agreed to a revision.");
    EXPECT_EQ(notices[0].place, "procedure/" + std::to_string(alice_procedure->db_id));
    ASSERT_TRUE(focus(alice));
    g_action_group_activate_action(G_ACTION_GROUP(harness_init()), "open-place",
                                   g_variant_new("(ssu)", "", notices[0].place.c_str(), notices[0].window_id));
    pump_pending();
    EXPECT_EQ(gtk_stack_get_visible_child(alice->main_page_stack), GTK_WIDGET(procedure_view_of(alice, alice_procedure)));
    EXPECT_EQ(badge_of(alice_item->unread_label), "1");
    ClauseView* alice_clause_view = clause_view_of(alice, alice_procedure, alice_clause);
    EXPECT_EQ(chat_button_badge(alice_clause_view), "1") << "bob's reply, counted on the clause's chat button";
    ASSERT_TRUE(click_button(GTK_WIDGET(alice_clause_view->chat_button)));
    EXPECT_EQ(badge_of(alice_item->unread_label), "");
    EXPECT_EQ(chat_button_badge(alice_clause_view), "");
}

// A look whose seen time the store can't take (another program holds the lock): a console line says
// so, the count clears for now, and nothing received is lost; after a restart it counts again.
TEST_F(ChatWindow, SeenTimeTheStoreRefusesSaysSoAndLosesNothing)
{
    gtk_stack_set_visible_child(alice->main_page_stack, GTK_WIDGET(alice->procedure_creation_page));
    ASSERT_TRUE(focus(bob));
    wait_next_second();
    ASSERT_TRUE(bob_says({"Locked out?"}));
    ASSERT_EQ(contact_badge(alice, "bob@localhost"), "1");
    Contact* bob_at_alice = contact_of(alice, "bob@localhost");
    u32 messages = bob_at_alice->messages_count;

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((harness_workdir() + "/alice/.tessel.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_TRUE(focus(alice));
    open_chat(alice, bob_at_alice);
    EXPECT_TRUE(wait_console_contains("Warning: Couldn't store that a place was seen (database is locked); it may "
                                      "show as unread again after a restart.",
                                      20));
    EXPECT_EQ(contact_badge(alice, "bob@localhost"), "");
    sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(other);

    restart_alice();
    bob_at_alice = contact_of(alice, "bob@localhost");
    EXPECT_EQ(bob_at_alice->messages_count, messages);
    EXPECT_EQ(str(bob_at_alice->messages[messages - 1]->body), "Locked out?");
    EXPECT_EQ(contact_badge(alice, "bob@localhost"), "1");
}

// A contact's chat page is built when it is first opened, not at log-in: messages that arrive for
// an unopened chat are stored and counted, across a restart, and the page shows them all when it
// opens at last, with the count cleared by that look.
TEST_F(ChatWindow, MessagesForAnUnopenedChatAreStoredCountedAndShownWhenItOpens)
{
    restart_alice();
    Contact* bob_at_alice = contact_of(alice, "bob@localhost");
    ASSERT_NE(bob_at_alice, nullptr);
    EXPECT_EQ(app_window_find_contact_chat_page(alice, bob_at_alice), nullptr) << "no page before it is opened";
    u32 messages = bob_at_alice->messages_count;
    // An earlier case may have left some unread: these two come on top.
    std::string before = contact_badge(alice, "bob@localhost");
    const std::string unread = std::to_string((before.empty() ? 0 : std::stoi(before)) + 2);

    ASSERT_TRUE(focus(bob));
    wait_next_second();
    ASSERT_TRUE(bob_says({"Unopened one", "Unopened two"}));
    EXPECT_EQ(app_window_find_contact_chat_page(alice, bob_at_alice), nullptr) << "a received message builds none";
    EXPECT_EQ(contact_badge(alice, "bob@localhost"), unread);

    restart_alice();
    bob_at_alice = contact_of(alice, "bob@localhost");
    ASSERT_EQ(bob_at_alice->messages_count, messages + 2);
    EXPECT_EQ(str(bob_at_alice->messages[messages + 1]->body), "Unopened two");
    EXPECT_EQ(app_window_find_contact_chat_page(alice, bob_at_alice), nullptr);
    EXPECT_EQ(contact_badge(alice, "bob@localhost"), unread);

    ASSERT_TRUE(focus(alice));
    open_chat(alice, bob_at_alice);
    ContactChatPage* page = app_window_find_contact_chat_page(alice, bob_at_alice);
    ASSERT_NE(page, nullptr);
    std::string text = get_chat_text(page->chat_text_view);
    size_t one = text.find("bob@localhost: Unopened one");
    ASSERT_NE(one, std::string::npos) << text;
    EXPECT_NE(text.find("bob@localhost: Unopened two", one), std::string::npos) << text;
    EXPECT_EQ(contact_badge(alice, "bob@localhost"), "");

    // Opened once, the same page serves every later message and look.
    ASSERT_TRUE(bob_says({"Opened three"}));
    EXPECT_EQ(app_window_find_contact_chat_page(alice, bob_at_alice), page);
    EXPECT_NE(get_chat_text(page->chat_text_view).find("bob@localhost: Opened three"), std::string::npos);
}
