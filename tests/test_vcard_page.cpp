// The vCard page through the real window against the test Prosody: the own profile (first empty, then
// published and read back), a contractor's profile before and after a subscription exists.
#include <gtest/gtest.h>

#include <algorithm>

#include "gui_harness.h"
#include "ui/procedure_creation_page.h"
#include "ui/vcard_page.h"

// The page's entries in the order shown: name, occupation, organization, email, telephone, URL,
// address, public key.
static int grid_row(GtkWidget* widget)
{
    int row = -1;
    GtkWidget* parent = gtk_widget_get_parent(widget);
    // A field is a stack of its entry and its label.
    if (GTK_IS_STACK(parent)) {
        widget = parent;
        parent = gtk_widget_get_parent(widget);
    }
    if (GTK_IS_GRID(parent)) gtk_container_child_get(GTK_CONTAINER(parent), widget, "top-attach", &row, nullptr);
    return row;
}

static std::vector<GtkWidget*> vcard_entries(AppWindow* window)
{
    std::vector<GtkWidget*> entries = find_widgets(GTK_WIDGET(window->vcard_page), GTK_TYPE_ENTRY);
    std::sort(entries.begin(), entries.end(), [](GtkWidget* a, GtkWidget* b) { return grid_row(a) < grid_row(b); });
    return entries;
}

// The labels that show another's profile, in the same order.
static std::vector<GtkWidget*> vcard_value_labels(AppWindow* window)
{
    std::vector<GtkWidget*> labels;
    for (GtkWidget* label : find_widgets(GTK_WIDGET(window->vcard_page), GTK_TYPE_LABEL))
        if (GTK_IS_STACK(gtk_widget_get_parent(label))) labels.push_back(label);
    std::sort(labels.begin(), labels.end(), [](GtkWidget* a, GtkWidget* b) { return grid_row(a) < grid_row(b); });
    return labels;
}

// The title is the label of the grid's first row.
static std::string vcard_title(AppWindow* window)
{
    for (GtkWidget* label : find_widgets(GTK_WIDGET(window->vcard_page), GTK_TYPE_LABEL))
        if (grid_row(label) == 0) return get_label_text(label);
    return "";
}

static GtkWidget* save_button(AppWindow* window)
{
    return find_button(GTK_WIDGET(window->vcard_page), "_Save");
}

static bool is_vcard_page_shown(AppWindow* window)
{
    return visible_main_page(window) == GTK_WIDGET(window->vcard_page);
}

static void expect_editable(AppWindow* window, bool editable)
{
    for (GtkWidget* entry : vcard_entries(window)) {
        EXPECT_EQ(gtk_editable_get_editable(GTK_EDITABLE(entry)), editable);
        EXPECT_EQ(gtk_widget_get_can_focus(entry), editable);
        // Another's profile is drawn as labels: no entry is on screen, and no Save.
        EXPECT_EQ(gtk_widget_is_visible(entry), editable);
    }
    for (GtkWidget* label : vcard_value_labels(window))
        EXPECT_EQ(gtk_stack_get_visible_child(GTK_STACK(gtk_widget_get_parent(label))) == label, !editable);
    EXPECT_EQ(gtk_widget_get_visible(save_button(window)), editable);
}

// Asks for the own profile again with the page emptied first, so what it then shows is the server's.
static void reload_own_profile(AppWindow* window)
{
    click_button(find_button(GTK_WIDGET(window->vcard_page), "_Close"));
    EXPECT_EQ(visible_main_page(window), GTK_WIDGET(window->procedure_creation_page));
    vcard_page_clear_vcard(window->vcard_page);
    ASSERT_TRUE(click_button(GTK_WIDGET(window->show_vcard_button)));
}

class VCardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        harness_init();
        if (!have_test_server()) GTEST_SKIP() << "needs tests/with_prosody.sh";
    }
};

TEST_F(VCardTest, OwnProfileStartsEmptyIsPublishedAndReadBack)
{
    AppWindow* window = harness_new_window();
    ASSERT_TRUE(login_window(window, "alice"));
    ASSERT_TRUE(click_button(GTK_WIDGET(window->show_vcard_button)));
    // Nothing published yet: the PEP node is not found, and the page opens empty and editable, and says so.
    ASSERT_TRUE(pump_until([&] { return is_vcard_page_shown(window); }, 20));
    EXPECT_EQ(window->get_own_vcard_id, 0u);
    EXPECT_STREQ(vcard_page_get_status(window->vcard_page), "You haven't published a profile yet.");
    EXPECT_EQ(vcard_title(window), "Your Public Profile");
    for (GtkWidget* entry : vcard_entries(window)) EXPECT_EQ(get_entry_text(entry), "");
    expect_editable(window, true);
    EXPECT_FALSE(gtk_widget_is_sensitive(save_button(window)));

    std::vector<GtkWidget*> entries = vcard_entries(window);
    insert_entry_text(entries[0], "Alice & <Bob> 'Ltd' \"x\"");
    EXPECT_TRUE(gtk_widget_is_sensitive(save_button(window)));
    insert_entry_text(entries[2], "Mornix");
    ASSERT_TRUE(click_button(save_button(window)));
    EXPECT_FALSE(gtk_widget_is_sensitive(save_button(window)));
    ASSERT_TRUE(pump_until([&] { return std::string(vcard_page_get_status(window->vcard_page)) == "Your profile was saved."; }, 20))
        << vcard_page_get_status(window->vcard_page);
    // Prosody has PEP: the profile was published to its node, and no other form was tried.
    EXPECT_TRUE(console_contains("<publish node='urn:xmpp:vcard4'><item id='current'>"));
    EXPECT_FALSE(console_contains("trying the"));

    reload_own_profile(window);
    ASSERT_TRUE(pump_until([&] { return is_vcard_page_shown(window) && get_entry_text(entries[0]) != ""; }, 20));
    EXPECT_EQ(get_entry_text(entries[0]), "Alice & <Bob> 'Ltd' \"x\"");
    EXPECT_EQ(get_entry_text(entries[2]), "Mornix");  // the organization, not the occupation
    EXPECT_EQ(get_entry_text(entries[1]), "");
    EXPECT_EQ(get_entry_text(entries[3]), "");
    EXPECT_EQ(vcard_title(window), "Your Public Profile");
    EXPECT_STREQ(vcard_page_get_status(window->vcard_page), "");
    expect_editable(window, true);
    EXPECT_FALSE(gtk_widget_is_sensitive(save_button(window)));
    EXPECT_FALSE(console_contains("trying the"));
    take_screenshot((harness_workdir() + "/own-vcard.png").c_str());
}

TEST_F(VCardTest, ContractorProfileNeedsASubscriptionAndOpensReadOnly)
{
    AppWindow* bob = harness_new_window();
    ASSERT_TRUE(login_window(bob, "bob"));
    ASSERT_TRUE(click_button(GTK_WIDGET(bob->show_vcard_button)));
    ASSERT_TRUE(pump_until([&] { return is_vcard_page_shown(bob); }, 20));
    insert_entry_text(vcard_entries(bob)[0], "Bob Builder");
    insert_entry_text(vcard_entries(bob)[6], "1 Main St");
    ASSERT_TRUE(click_button(save_button(bob)));

    AppWindow* alice = harness_new_window();
    ASSERT_TRUE(login_window(alice, "alice"));
    GtkWidget* page = GTK_WIDGET(alice->procedure_creation_page);
    GtkWidget* contractor = find_widgets(page, GTK_TYPE_ENTRY)[1];
    GtkWidget* vcard_button = procedure_creation_page_get_contractor_vcard_button(alice->procedure_creation_page);
    set_entry_text(contractor, "bob@localhost");

    // No subscription yet: the server refuses, and the page says so instead of showing an empty form.
    ASSERT_TRUE(click_button(vcard_button));
    ASSERT_TRUE(pump_until([&] { return is_vcard_page_shown(alice) && alice->get_vcard_id == 0; }, 20));
    EXPECT_EQ(vcard_title(alice), "bob@localhost");
    EXPECT_NE(std::string(vcard_page_get_status(alice->vcard_page)).find("The profile couldn't be loaded ("),
              std::string::npos)
        << vcard_page_get_status(alice->vcard_page);
    expect_editable(alice, false);
    app_window_goto_prev_main_page(alice);

    // Alice asks bob for his presence; bob does not know alice, so his window asks him.
    std::vector<GtkWidget*> buttons = find_widgets(page, GTK_TYPE_BUTTON);
    ASSERT_TRUE(click_button(buttons[0]));  // the add button comes first
    ASSERT_TRUE(wait_console_contains("Info: Subscription request from 'alice@localhost' awaits an answer.\n"));
    GtkWidget* allow = find_button(GTK_WIDGET(bob->notices_box), "_Allow");
    ASSERT_TRUE(allow);
    take_screenshot((harness_workdir() + "/subscription-request.png").c_str());
    ASSERT_TRUE(click_button(allow));
    EXPECT_FALSE(find_button(GTK_WIDGET(bob->notices_box), "_Allow"));
    // Bob asked back; alice had asked bob first, so her window approves without asking.
    ASSERT_TRUE(pump_until([&] { return contact_stack_get_by_bare_jid(alice->contacts, STRING_LITERAL("bob@localhost")); }, 20));
    EXPECT_FALSE(find_button(GTK_WIDGET(alice->notices_box), "_Allow"));

    set_entry_text(contractor, "bob@localhos");
    set_entry_text(contractor, "bob@localhost");
    ASSERT_TRUE(click_button(vcard_button));
    ASSERT_TRUE(pump_until([&] { return is_vcard_page_shown(alice); }, 20));
    EXPECT_EQ(vcard_title(alice), "bob@localhost");
    ASSERT_EQ(vcard_value_labels(alice).size(), 8u);
    EXPECT_EQ(get_label_text(vcard_value_labels(alice)[0]), "Bob Builder");
    EXPECT_EQ(get_label_text(vcard_value_labels(alice)[6]), "1 Main St");
    EXPECT_EQ(get_label_text(vcard_value_labels(alice)[1]), "");
    expect_editable(alice, false);

    // The own profile again makes the page editable.
    ASSERT_TRUE(click_button(GTK_WIDGET(alice->show_vcard_button)));
    ASSERT_TRUE(pump_until([&] { return vcard_title(alice) == "Your Public Profile"; }, 20));
    expect_editable(alice, true);
}
