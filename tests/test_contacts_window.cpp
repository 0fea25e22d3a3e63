// Two real windows, alice and bob (and carol, a stranger), through a real server: subscriptions,
// presence in the contact list, chat both ways, all kept in the store across a restart.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <string>

#include "ui/app_window.h"
#include "ui/contact_chat_page.h"
#include "ui/contact_list_item.h"
#include "store/db.h"
#include "gui_harness.h"
#include "ui/procedure_creation_page.h"
#include "xmpp/xmpp.h"

static const char* ALICE_SAYS = "Hello <bob> & \"friends\" 'here'\nsecond line";
static const char* BOB_SAYS = "Hi & <welcome>\n\"quoted\" reply";

static Contact* contact_of(AppWindow* window, const char* bare_jid)
{
    return contact_stack_get_by_bare_jid(window->contacts, to_string(bare_jid));
}

static std::string icon_of(AppWindow* window, Contact* contact)
{
    const gchar* icon = nullptr;
    gtk_image_get_icon_name(contact_item_of(window, contact)->icon_image, &icon, nullptr);
    return icon ? icon : "";
}

static bool is_available(AppWindow* window, const char* bare_jid)
{
    Contact* contact = contact_of(window, bare_jid);
    return contact && get_label_text(GTK_WIDGET(contact_item_of(window, contact)->status_label)) == "available";
}

// Asks the account for its presence with the creation page's add button, as a user would.
static void ask_for_presence(AppWindow* window, const char* bare_jid)
{
    ProcedureCreationPage* page = window->procedure_creation_page;
    set_entry_text(GTK_WIDGET(page->contractor_entry), bare_jid);
    ASSERT_TRUE(click_button(GTK_WIDGET(page->contractor_add_button)));
}

static void chat(AppWindow* window, Contact* contact, const std::string& text)
{
    g_signal_emit_by_name(window->contacts_list_box, "row-activated",
                          gtk_widget_get_parent(GTK_WIDGET(contact_item_of(window, contact))));
    pump_pending();
    ASSERT_EQ(gtk_stack_get_visible_child(window->main_page_stack), GTK_WIDGET(contact_chat_of(window, contact)));
    set_entry_text(GTK_WIDGET(contact_chat_of(window, contact)->chat_entry), text.c_str());
    ASSERT_TRUE(click_button(GTK_WIDGET(contact_chat_of(window, contact)->send_button)));
    EXPECT_EQ(get_entry_text(GTK_WIDGET(contact_chat_of(window, contact)->chat_entry)), "");
}

static std::string shown_chat(AppWindow* window, Contact* contact)
{
    return get_chat_text(contact_chat_of(window, contact)->chat_text_view);
}

TEST(ContactsWindow, SubscriptionsPresenceAndChatThroughTheServerSurviveARestart)
{
    ASSERT_TRUE(have_test_server()) << "run through tests/with_prosody.sh";
    harness_init();
    sqlite3* alice_db = open_user_db("alice");
    sqlite3* bob_db = open_user_db("bob");
    sqlite3* carol_db = open_user_db("carol");
    AppWindow* alice = open_user_window("alice", alice_db);
    AppWindow* bob = open_user_window("bob", bob_db);
    AppWindow* carol = open_user_window("carol", carol_db);

    // Bob asks alice; to alice he is a stranger, so she is asked, and allows.
    ask_for_presence(bob, "alice@localhost");
    ASSERT_TRUE(wait_console_contains("Info: Subscription request from 'bob@localhost' awaits an answer.\n", 20));
    GtkWidget* bob_request = find_label_containing(GTK_WIDGET(alice), "bob@localhost asks to see your presence.");
    ASSERT_NE(bob_request, nullptr);
    GtkWidget* bar = gtk_widget_get_ancestor(bob_request, GTK_TYPE_INFO_BAR);
    ASSERT_NE(bar, nullptr);

    // Carol asks alice too: a second stranger, denied.
    ask_for_presence(carol, "alice@localhost");
    ASSERT_TRUE(wait_console_contains("Info: Subscription request from 'carol@localhost' awaits an answer.\n", 20));
    GtkWidget* carol_request = find_label_containing(GTK_WIDGET(alice), "carol@localhost asks to see your presence.");
    ASSERT_NE(carol_request, nullptr);
    ASSERT_TRUE(click_button(find_button(gtk_widget_get_ancestor(carol_request, GTK_TYPE_INFO_BAR), "Deny")));
    EXPECT_TRUE(wait_console_contains("Info: Denied the subscription request from 'carol@localhost'.\n"));

    // Allowing bob sends alice's own request back, which bob (who asked first) approves at once.
    ASSERT_TRUE(click_button(find_button(bar, "Allow")));
    EXPECT_EQ(find_label_containing(GTK_WIDGET(bob), "asks to see your presence."), nullptr);
    ASSERT_TRUE(pump_until([&] { return is_available(alice, "bob@localhost") && is_available(bob, "alice@localhost"); },
                           30));
    EXPECT_EQ(icon_of(alice, contact_of(alice, "bob@localhost")), "user-available-symbolic");
    EXPECT_EQ(icon_of(bob, contact_of(bob, "alice@localhost")), "user-available-symbolic");
    EXPECT_EQ(find_label_containing(GTK_WIDGET(bob), "asks to see your presence."), nullptr)
        << "a known party's request is approved unasked";
    EXPECT_EQ(contact_of(alice, "carol@localhost"), nullptr);

    // Chat both ways, and a 200 KiB message that arrives whole.
    Contact* bob_at_alice = contact_of(alice, "bob@localhost");
    Contact* alice_at_bob = contact_of(bob, "alice@localhost");
    chat(alice, bob_at_alice, ALICE_SAYS);
    ASSERT_TRUE(pump_until([&] { return alice_at_bob->messages_count == 1; }, 20));
    chat(bob, alice_at_bob, BOB_SAYS);
    ASSERT_TRUE(pump_until([&] { return bob_at_alice->messages_count == 2; }, 20));
    // A GtkEntry holds at most 65,535 characters, so the 200 KiB message comes as from another of
    // alice's clients, through the same sender.
    const std::string big = long_text("Big: ", " of a long message & <more>\n");
    send_from_window(alice, STANZA_CHAT, to_string("bob@localhost"), String{(char*)big.data(), big.size()});
    ASSERT_TRUE(pump_until([&] { return alice_at_bob->messages_count == 3; }, 30));
    EXPECT_EQ(std::string(alice_at_bob->messages[2]->body.data, alice_at_bob->messages[2]->body.size), big);
    const std::string conversation =
        std::string("alice@localhost: ") + ALICE_SAYS + "\nbob@localhost: " + BOB_SAYS;
    EXPECT_EQ(shown_chat(alice, bob_at_alice), conversation);
    EXPECT_EQ(shown_chat(bob, alice_at_bob), conversation + "\nalice@localhost: " + big);

    // A stranger's message is dropped with its warning.
    send_from_window(carol, STANZA_CHAT, to_string("alice@localhost"), to_string("let me in"));
    EXPECT_TRUE(wait_console_contains("Warning: Received a message from 'carol@localhost", 20));
    EXPECT_EQ(contact_of(alice, "carol@localhost"), nullptr);

    // Both rebuilt from their stores show the same contacts and conversations.
    quit_user_window(alice);
    quit_user_window(bob);
    alice = open_user_window("alice", alice_db);
    bob = open_user_window("bob", bob_db);
    ASSERT_NE(contact_of(alice, "bob@localhost"), nullptr);
    ASSERT_NE(contact_of(bob, "alice@localhost"), nullptr);
    EXPECT_EQ(shown_chat(alice, contact_of(alice, "bob@localhost")), conversation);
    EXPECT_EQ(shown_chat(bob, contact_of(bob, "alice@localhost")), conversation + "\nalice@localhost: " + big);
    EXPECT_TRUE(pump_until([&] { return is_available(alice, "bob@localhost") && is_available(bob, "alice@localhost"); },
                           30));
    take_screenshot((harness_workdir() + "/contacts.png").c_str());
}
