// The Contacts tab through the real window against the test Prosody: Add (with a name), Rename and
// Remove from the contact menu, the server's roster read by another client, the list and store across
// a restart, an address without '@' refused, a server's refusal in words, and the contact's profile.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "gui_harness.h"
#include "ui/contact_list_item.h"
#include "ui/contacts_toolbar.h"
#include "ui/vcard_page.h"

static GtkWidget* toolbar_child(AppWindow* window, const char* name)
{
    return GTK_WIDGET(gtk_widget_get_template_child(GTK_WIDGET(window->contacts_toolbar), contacts_toolbar_get_type(), name));
}

static Contact* contact_of(AppWindow* window, const char* bare_jid)
{
    return contact_stack_get_by_bare_jid(window->contacts, to_string(bare_jid));
}

static std::string name_shown(AppWindow* window, const char* bare_jid)
{
    Contact* contact = contact_of(window, bare_jid);
    ContactListItem* item = contact ? contact_item_of(window, contact) : nullptr;
    return item ? get_label_text(GTK_WIDGET(item->name_label)) : "";
}

static bool is_listed(AppWindow* window, const char* bare_jid)
{
    Contact* contact = contact_of(window, bare_jid);
    ContactListItem* item = contact ? contact_item_of(window, contact) : nullptr;
    return item && gtk_widget_get_visible(gtk_widget_get_parent(GTK_WIDGET(item)));
}

// Clicks the switcher's Contacts button, as a user reaches the tab.
static void show_contacts_tab(AppWindow* window)
{
    for (GtkWidget* switcher : find_widgets(GTK_WIDGET(window), GTK_TYPE_STACK_SWITCHER))
        for (GtkWidget* button : find_widgets(switcher, GTK_TYPE_TOGGLE_BUTTON))
            if (find_label_containing(button, "Contacts") && !gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(button)))
                gtk_button_clicked(GTK_BUTTON(button));
    pump_pending();
    ASSERT_TRUE(gtk_widget_get_mapped(GTK_WIDGET(window->contacts_list_box)));
}

// Add in the tab, the form filled in and confirmed as a user would.
static void add_in_tab(AppWindow* window, const char* jid, const char* name)
{
    show_contacts_tab(window);
    GtkWidget* add = toolbar_child(window, "add_button");
    if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(add))) gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(add), FALSE);
    ASSERT_TRUE(click_button(add));
    pump_pending();
    ASSERT_TRUE(gtk_widget_get_visible(toolbar_child(window, "edit_popover")));
    set_entry_text(toolbar_child(window, "jid_entry"), jid);
    set_entry_text(toolbar_child(window, "name_entry"), name);
    ASSERT_TRUE(click_button(toolbar_child(window, "confirm_button")));
    pump_pending();
}

static std::string edit_error(AppWindow* window)
{
    GtkWidget* label = toolbar_child(window, "edit_error_label");
    return gtk_widget_get_visible(label) ? get_label_text(label) : "";
}

// Opens the contact's menu and clicks its item with the given label.
static bool click_contact_menu(AppWindow* window, const char* bare_jid, const char* label)
{
    Contact* contact = contact_of(window, bare_jid);
    if (!contact) return false;
    show_contacts_tab(window);
    GtkWidget* menu_button = GTK_WIDGET(contact_item_of(window, contact)->menu_button);
    if (!click_button(menu_button)) return false;
    pump_pending();
    GtkPopover* popover = gtk_menu_button_get_popover(GTK_MENU_BUTTON(menu_button));
    GtkWidget* item = popover ? find_button(GTK_WIDGET(popover), label) : nullptr;
    if (!item) {
        // A model button keeps its text, without the mnemonic's underscore, in a property of its own.
        std::string wanted;
        for (const char* c = label; *c; c++)
            if (*c != '_') wanted += *c;
        for (GtkWidget* button : find_widgets(GTK_WIDGET(popover), GTK_TYPE_BUTTON)) {
            gchar* text = nullptr;
            if (g_object_class_find_property(G_OBJECT_GET_CLASS(button), "text")) g_object_get(button, "text", &text, nullptr);
            if (text && std::string(text) == wanted) item = button;
            g_free(text);
        }
    }
    if (!item) return false;
    gtk_button_clicked(GTK_BUTTON(item));
    pump_pending();
    return true;
}

// The dialog the window opened over itself whose text contains `text`, or null.
static GtkWidget* find_dialog(const char* text)
{
    GList* toplevels = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* item = toplevels; item && !found; item = item->next)
        if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)) &&
            find_label_containing(GTK_WIDGET(item->data), text))
            found = GTK_WIDGET(item->data);
    g_list_free(toplevels);
    return found;
}

// The account's roster as the server keeps it, read by a plain client under another resource.
static std::string server_roster(const char* user)
{
    std::string command = std::string("/usr/bin/python3 ") + getenv("TESSEL_SOURCE_DIR") + "/tests/roster_peer.py '" +
                          test_jid(user) + "/roster-peer' '" + test_password() + "' 2>&1";
    auto output = std::make_shared<std::string>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread peer([command, output, done] {
        FILE* pipe = popen(command.c_str(), "r");
        char line[4096];
        while (pipe && fgets(line, sizeof(line), pipe)) *output += line;
        if (pipe) pclose(pipe);
        *done = true;
    });
    pump_until([&] { return done->load(); }, 60);
    peer.join();
    EXPECT_NE(output->find("end\n"), std::string::npos) << *output;
    return *output;
}

class ContactsTab : public ::testing::Test {
protected:
    void SetUp() override
    {
        harness_init();
        if (!have_test_server()) GTEST_SKIP() << "needs tests/with_prosody.sh";
    }
};

TEST_F(ContactsTab, AddRenameRemoveThroughTheServerAndTheStoreAcrossARestart)
{
    sqlite3* db = open_user_db("alice");
    AppWindow* alice = open_user_window("alice", db);
    ASSERT_TRUE(is_window_online(alice));

    // An address without '@' is refused in words, and nothing goes to the server.
    add_in_tab(alice, "dave", "Dave");
    EXPECT_EQ(edit_error(alice), "The address needs an '@', as in name@example.org.");
    EXPECT_TRUE(gtk_widget_get_visible(toolbar_child(alice, "edit_popover")));
    EXPECT_FALSE(console_contains("jid='dave'"));
    // Typing again takes the message away.
    set_entry_text(toolbar_child(alice, "jid_entry"), "dave@");
    EXPECT_EQ(edit_error(alice), "");

    // Added with a name: the server's push brings the contact into the list under it.
    add_in_tab(alice, "dave@localhost", "Dave <D> & 'co'");
    EXPECT_EQ(edit_error(alice), "");
    ASSERT_TRUE(pump_until([&] { return name_shown(alice, "dave@localhost") == "Dave <D> & 'co'"; }, 20))
        << name_shown(alice, "dave@localhost");
    EXPECT_TRUE(is_listed(alice, "dave@localhost"));
    EXPECT_NE(server_roster("alice").find("item dave@localhost|Dave <D> & 'co'|"), std::string::npos);

    // Renamed from the contact's menu: the popover shows the address, not to be edited.
    take_screenshot((harness_workdir() + "/contacts-tab.png").c_str());
    ASSERT_TRUE(click_contact_menu(alice, "dave@localhost", "_Rename…"));
    take_screenshot((harness_workdir() + "/contact-rename.png").c_str());
    ASSERT_TRUE(gtk_widget_get_visible(toolbar_child(alice, "edit_popover")));
    EXPECT_EQ(get_entry_text(toolbar_child(alice, "jid_entry")), "dave@localhost");
    EXPECT_FALSE(gtk_widget_is_sensitive(toolbar_child(alice, "jid_entry")));
    EXPECT_EQ(get_entry_text(toolbar_child(alice, "name_entry")), "Dave <D> & 'co'");
    set_entry_text(toolbar_child(alice, "name_entry"), "David");
    ASSERT_TRUE(click_button(toolbar_child(alice, "confirm_button")));
    ASSERT_TRUE(pump_until([&] { return name_shown(alice, "dave@localhost") == "David"; }, 20));
    EXPECT_TRUE(pump_until([&] { return !gtk_widget_get_visible(toolbar_child(alice, "edit_popover")); }, 5));
    EXPECT_NE(server_roster("alice").find("item dave@localhost|David|"), std::string::npos);
    EXPECT_EQ(query_count(db, "SELECT COUNT(*) FROM contacts WHERE bare_jid = 'dave@localhost' AND name = 'David' "
                              "AND is_in_roster = 1"),
              1);

    // The name comes back from the store after a restart.
    quit_user_window(alice);
    alice = open_user_window("alice", db);
    ASSERT_TRUE(pump_until([&] { return name_shown(alice, "dave@localhost") == "David"; }, 20));

    // Removed after the user confirms; Cancel first keeps the contact.
    ASSERT_TRUE(click_contact_menu(alice, "dave@localhost", "Re_move"));
    GtkWidget* dialog = find_dialog("Remove dave@localhost from your contacts?");
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(click_button(find_button(dialog, "_Cancel")));
    pump_pending();
    EXPECT_TRUE(is_listed(alice, "dave@localhost"));
    ASSERT_TRUE(click_contact_menu(alice, "dave@localhost", "Re_move"));
    dialog = find_dialog("Remove dave@localhost from your contacts?");
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(click_button(find_button(dialog, "Re_move")));
    ASSERT_TRUE(pump_until([&] { return !is_listed(alice, "dave@localhost"); }, 20));
    EXPECT_EQ(server_roster("alice").find("dave@localhost"), std::string::npos);
    EXPECT_EQ(query_count(db, "SELECT COUNT(*) FROM contacts WHERE bare_jid = 'dave@localhost' AND is_in_roster = 1"), 0);

    quit_user_window(alice);
    alice = open_user_window("alice", db);
    pump_until([&] { return false; }, 1);  // the roster has come and been applied
    EXPECT_FALSE(is_listed(alice, "dave@localhost"));
    EXPECT_EQ(contacts_toolbar_get_error(alice->contacts_toolbar), std::string());
    quit_user_window(alice);
    sqlite3_close(db);
}

TEST_F(ContactsTab, TheServersRefusalAndTheOwnAddressAreShownInWords)
{
    AppWindow* alice = harness_new_window();
    ASSERT_TRUE(login_window(alice, "alice"));
    // The window takes it for an address; the server doesn't (a space in the local part).
    add_in_tab(alice, "e ve@localhost", "");
    ASSERT_TRUE(pump_until([&] { return std::string(contacts_toolbar_get_error(alice->contacts_toolbar)) != ""; }, 20));
    EXPECT_EQ(std::string(contacts_toolbar_get_error(alice->contacts_toolbar)),
              "The server refused to add e ve@localhost (bad-request).");
    EXPECT_FALSE(contact_of(alice, "e ve@localhost"));
    // No presence request follows a refused item.
    EXPECT_FALSE(console_contains("from='alice@localhost' to='e ve@localhost'"));

    // The own address, refused before it is sent.
    add_in_tab(alice, "alice@localhost", "");
    EXPECT_EQ(edit_error(alice), "That is your own address.");
    gtk_widget_destroy(GTK_WIDGET(alice));
    pump_pending();
}

static bool prosody_ctl(const char* action)
{
    const char* ctl = getenv("TESSEL_PROSODY_CTL");
    return ctl && system((std::string("'") + ctl + "' " + action).c_str()) == 0;
}

// The "(not sent)" beside a contact whose change waits, or "".
static std::string pending_mark(AppWindow* window, const char* bare_jid)
{
    Contact* contact = contact_of(window, bare_jid);
    ContactListItem* item = contact ? contact_item_of(window, contact) : nullptr;
    return item && gtk_widget_get_visible(GTK_WIDGET(item->pending_label)) ? get_label_text(GTK_WIDGET(item->pending_label)) : "";
}

static void rename_in_menu(AppWindow* window, const char* bare_jid, const char* name)
{
    ASSERT_TRUE(click_contact_menu(window, bare_jid, "_Rename…"));
    set_entry_text(toolbar_child(window, "name_entry"), name);
    ASSERT_TRUE(click_button(toolbar_child(window, "confirm_button")));
    pump_pending();
}

static void remove_in_menu(AppWindow* window, const char* bare_jid)
{
    ASSERT_TRUE(click_contact_menu(window, bare_jid, "Re_move"));
    GtkWidget* dialog = find_dialog((std::string("Remove ") + bare_jid + " from your contacts?").c_str());
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(click_button(find_button(dialog, "Re_move")));
    pump_pending();
}

// What carol's window sends: a roster request, and a subscription request.
static const std::string SENT_ROSTER = "from='carol@localhost/tessel'><query xmlns='jabber:iq:roster'>";

// Where the window first sent a roster item for the JID (npos: never), from the console.
static size_t sent_at(const std::string& console, const char* bare_jid)
{
    return console.find(SENT_ROSTER + "<item jid='" + bare_jid + "'");
}

static size_t count_of(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) count++;
    return count;
}

// An add with a name, a rename and a remove made while the server is down are listed at once, marked,
// kept in the store, and reach the server's roster once and in order after the reconnection; then
// more, made offline and left there by a restart of the window, go at its next log-in.
TEST_F(ContactsTab, ChangesMadeWhileTheServerIsDownArriveOnceInOrder)
{
    sqlite3* db = open_user_db("carol-offline");
    AppWindow* carol = open_user_window("carol", db);
    ASSERT_TRUE(is_window_online(carol));
    carol->reconnect_scale = 1000;  // the test's button reconnects, after the server is back
    add_in_tab(carol, "gina@localhost", "Gina");
    add_in_tab(carol, "hank@localhost", "Hank");
    ASSERT_TRUE(pump_until([&] { return is_listed(carol, "gina@localhost") && is_listed(carol, "hank@localhost"); }, 20));

    ASSERT_TRUE(prosody_ctl("stop"));
    ASSERT_TRUE(pump_until([&] { return !is_window_online(carol); }, 30));
    std::string before = console_text();
    add_in_tab(carol, "ivy@localhost", "Ivy & <co>");
    EXPECT_EQ(edit_error(carol), "") << "taken, not refused";
    EXPECT_TRUE(pump_until([&] { return !gtk_widget_get_visible(toolbar_child(carol, "edit_popover")); }, 5));
    rename_in_menu(carol, "gina@localhost", "Gina R");
    remove_in_menu(carol, "hank@localhost");
    // One the server will refuse (a space in the local part): listed now, gone with the refusal's words.
    add_in_tab(carol, "e ve@localhost", "");
    EXPECT_EQ(pending_mark(carol, "e ve@localhost"), "(not sent)");
    struct Shown {
        const char* jid;
        const char* name;
    } shown[] = {{"ivy@localhost", "Ivy & <co>"}, {"gina@localhost", "Gina R"}, {"hank@localhost", "Hank"}};
    for (const Shown& contact : shown) {
        SCOPED_TRACE(contact.jid);
        EXPECT_TRUE(is_listed(carol, contact.jid)) << "a removal waits listed until the server takes it";
        EXPECT_EQ(name_shown(carol, contact.jid), contact.name);
        EXPECT_EQ(pending_mark(carol, contact.jid), "(not sent)");
    }
    EXPECT_TRUE(find_notice_bar(carol, "6 actions wait to be sent")) << "each add a roster set and a subscription request";
    EXPECT_EQ(query_count(db, "SELECT COUNT(*) FROM contacts WHERE bare_jid = 'ivy@localhost' AND name = 'Ivy & <co>'"), 1);
    EXPECT_EQ(query_count(db, "SELECT COUNT(*) FROM contacts WHERE bare_jid = 'gina@localhost' AND name = 'Gina R'"), 1);
    EXPECT_EQ(query_count(db, "SELECT COUNT(*) FROM outbox"), 6);
    EXPECT_EQ(console_text().substr(before.size()).find(SENT_ROSTER), std::string::npos) << "nothing sent offline";

    ASSERT_TRUE(prosody_ctl("start"));
    ASSERT_TRUE(click_button(find_button(GTK_WIDGET(carol->disconnect_bar), "Reconnect now")));
    ASSERT_TRUE(pump_until([&] { return is_window_online(carol); }, 30));
    ASSERT_TRUE(pump_until([&] { return !is_listed(carol, "hank@localhost") && pending_mark(carol, "ivy@localhost").empty(); }, 20));
    std::string roster = server_roster("carol");
    EXPECT_NE(roster.find("item ivy@localhost|Ivy & <co>|"), std::string::npos) << roster;
    EXPECT_NE(roster.find("item gina@localhost|Gina R|"), std::string::npos) << roster;
    EXPECT_EQ(roster.find("hank@localhost"), std::string::npos) << roster;
    EXPECT_EQ(name_shown(carol, "ivy@localhost"), "Ivy & <co>");
    EXPECT_EQ(name_shown(carol, "gina@localhost"), "Gina R");
    EXPECT_EQ(pending_mark(carol, "gina@localhost"), "");
    EXPECT_EQ(query_count(db, "SELECT COUNT(*) FROM outbox"), 0);
    ASSERT_TRUE(pump_until([&] { return !is_listed(carol, "e ve@localhost"); }, 20));
    EXPECT_EQ(std::string(contacts_toolbar_get_error(carol->contacts_toolbar)),
              "The server refused to add e ve@localhost (bad-request).");
    std::string sent = console_text().substr(before.size());
    size_t ivy = sent_at(sent, "ivy@localhost"), gina = sent_at(sent, "gina@localhost"),
           hank = sent_at(sent, "hank@localhost");
    ASSERT_NE(ivy, std::string::npos) << sent;
    EXPECT_LT(ivy, gina);
    EXPECT_LT(gina, hank);
    size_t subscribe = sent.find("type='subscribe' id=");
    subscribe = sent.find("from='carol@localhost' to='ivy@localhost'", subscribe);
    ASSERT_NE(subscribe, std::string::npos) << sent;
    EXPECT_LT(ivy, subscribe) << "the roster item first, then the subscription request";
    EXPECT_LT(subscribe, gina);
    EXPECT_EQ(count_of(sent, SENT_ROSTER + "<item jid='ivy@localhost'"), 1u) << "sent once";

    // Offline again; the window closes before the server is back.
    ASSERT_TRUE(prosody_ctl("stop"));
    ASSERT_TRUE(pump_until([&] { return !is_window_online(carol); }, 30));
    rename_in_menu(carol, "ivy@localhost", "Ivy B");
    remove_in_menu(carol, "gina@localhost");
    EXPECT_EQ(query_count(db, "SELECT COUNT(*) FROM outbox"), 2);
    quit_user_window(carol);
    ASSERT_TRUE(prosody_ctl("start"));
    size_t lines_before = console_text().size();
    carol = open_user_window("carol", db);
    ASSERT_TRUE(pump_until([&] { return !is_listed(carol, "gina@localhost") && pending_mark(carol, "ivy@localhost").empty(); }, 20));
    roster = server_roster("carol");
    EXPECT_NE(roster.find("item ivy@localhost|Ivy B|"), std::string::npos) << roster;
    EXPECT_EQ(roster.find("gina@localhost"), std::string::npos) << roster;
    EXPECT_EQ(name_shown(carol, "ivy@localhost"), "Ivy B");
    EXPECT_EQ(query_count(db, "SELECT COUNT(*) FROM outbox"), 0);
    pump_until([] { return false; }, 1);
    std::string after = console_text().substr(lines_before);
    EXPECT_EQ(count_of(after, "Info: 2 of 2 queued actions sent."), 1u) << "sent once";
    quit_user_window(carol);
    sqlite3_close(db);
}

// A contact's profile from its menu opens read-only: labels, no entry on screen.
TEST_F(ContactsTab, ProfileFromTheContactMenuIsDrawnAsLabels)
{
    AppWindow* bob = harness_new_window();
    ASSERT_TRUE(login_window(bob, "bob"));
    AppWindow* alice = harness_new_window();
    ASSERT_TRUE(login_window(alice, "alice"));
    ASSERT_TRUE(make_mutual_contacts(alice, bob));

    ASSERT_TRUE(click_contact_menu(alice, "bob@localhost", "_Profile"));
    ASSERT_TRUE(pump_until([&] { return visible_main_page(alice) == GTK_WIDGET(alice->vcard_page) && alice->get_vcard_id == 0; }, 20));
    GtkWidget* page = GTK_WIDGET(alice->vcard_page);
    EXPECT_TRUE(find_label_containing(page, "bob@localhost"));
    int shown_entries = 0;
    for (GtkWidget* entry : find_widgets(page, GTK_TYPE_ENTRY)) shown_entries += gtk_widget_is_visible(entry);
    EXPECT_EQ(shown_entries, 0);
    GtkWidget* save = find_button(page, "_Save");
    EXPECT_FALSE(save && gtk_widget_is_visible(save));
    gtk_widget_destroy(GTK_WIDGET(alice));
    gtk_widget_destroy(GTK_WIDGET(bob));
    pump_pending();
}
