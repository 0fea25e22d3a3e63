// In-band registration through the real window against the test Prosody: a new account, the same name
// again, and a server with registration turned off (PROSODY_NO_REGISTRATION=1).
#include <gtest/gtest.h>
#include <stdlib.h>

#include "gui_harness.h"

// Drives the registration page of a real window, from its entries to the outcome the user sees.
// register_account is the shared path: it opens the page if needed, fills it in, presses Register
// and runs the main loop until an outcome shows. The server's mode decides what runs: with
// PROSODY_NO_REGISTRATION starting with 1 only the last test does, otherwise the other two, and
// without a test server none.
static bool registration_off()
{
    const char* off = getenv("PROSODY_NO_REGISTRATION");
    return off && off[0] == '1';
}

// The login page has a "_Register" button too, so the search is confined to the registration page.
static GtkWidget* register_button(AppWindow* window)
{
    return find_button(GTK_WIDGET(window->registration_page), "_Register");
}

// The first entry's sensitivity serves as the sign that no request is under way.
static bool is_registration_idle(AppWindow* window)
{
    return gtk_widget_is_sensitive(registration_entry(window, 0));
}

// Fills the registration page and presses Register; waits for its outcome.
static void register_account(AppWindow* window, const char* account, const char* password)
{
    // A failed attempt leaves the page open, and then there is no login page button to press. A
    // failed ASSERT in this helper returns only from the helper, so the tests check the outcome
    // themselves.
    if (gtk_stack_get_visible_child(window->stack) != GTK_WIDGET(window->registration_page)) {
        ASSERT_TRUE(click_button(find_button(GTK_WIDGET(window->login_page), "_Register")));
    }
    set_entry_text(registration_entry(window, 0), account);
    set_entry_text(registration_entry(window, 1), password);
    set_entry_text(registration_entry(window, 2), password);
    ASSERT_TRUE(click_button(register_button(window)));
    // Success shows the login page; failure leaves the page idle with a status text. Idle alone
    // isn't enough, since it also holds for a page that has sent nothing.
    ASSERT_TRUE(pump_until(
        [&] {
            return gtk_stack_get_visible_child(window->stack) == GTK_WIDGET(window->login_page) ||
                   (is_registration_idle(window) && !registration_status(window).empty());
        },
        30));
}

class RegistrationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        harness_init();
        if (!have_test_server()) GTEST_SKIP() << "needs tests/with_prosody.sh";
    }
};

TEST_F(RegistrationTest, NewAccountLeadsToTheLoginPageAndLogsIn)
{
    if (registration_off()) GTEST_SKIP() << "registration is off on this server";
    AppWindow* window = harness_new_window();
    register_account(window, "dave@localhost", "dave-secret");
    ASSERT_EQ(gtk_stack_get_visible_child(window->stack), GTK_WIDGET(window->login_page))
        << registration_status(window);
    EXPECT_EQ(login_status(window), "Account created: log in");
    EXPECT_TRUE(wait_console_contains("Registering...\n"));
    EXPECT_EQ(get_entry_text(login_entry(window, 0)), "dave@localhost");
    EXPECT_EQ(get_entry_text(login_entry(window, 1)), "");
    EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(window)), login_entry(window, 1));
    EXPECT_EQ(gtk_window_get_default_widget(GTK_WINDOW(window)), login_button(window));
    for (int i = 0; i < 3; i++) EXPECT_EQ(get_entry_text(registration_entry(window, i)), "");
    EXPECT_FALSE(gtk_widget_is_sensitive(register_button(window)));
    EXPECT_EQ(console_text().find("dave-secret"), std::string::npos) << "the password reached the console";

    // The user types the password once more and logs in.
    insert_entry_text(login_entry(window, 1), "dave-secret");
    ASSERT_TRUE(click_button(login_button(window)));
    ASSERT_TRUE(pump_until([&] { return is_main_page_shown(window) || !login_status(window).empty(); }, 30));
    EXPECT_TRUE(is_main_page_shown(window)) << login_status(window);
}

// Register is off while the form is incomplete, and the page says why: the account first, then
// passwords that differ (once the second one is typed). The server's last word goes with a change.
TEST_F(RegistrationTest, TheFormSaysWhyRegisterIsOff)
{
    AppWindow* window = harness_new_window();
    ASSERT_TRUE(click_button(find_button(GTK_WIDGET(window->login_page), "_Register")));
    struct Case {
        const char* account;
        const char* password1;
        const char* password2;
        const char* status;
        bool can_register;
    };
    const Case cases[] = {
        {"erin", "secret", "secret", "The account needs an '@'", false},
        {"erin@", "secret", "secret", "Incorrect account format", false},
        {"erin", "secret", "other", "The account needs an '@'", false},
        {"erin@localhost", "secret", "", "", false},
        {"erin@localhost", "secret", "secre", "Passwords differ", false},
        {"erin@localhost", "", "secret", "Passwords differ", false},
        {"erin@localhost", "secret", "secret", "", true},
    };
    for (const Case& c : cases) {
        set_entry_text(registration_entry(window, 0), c.account);
        set_entry_text(registration_entry(window, 1), c.password1);
        set_entry_text(registration_entry(window, 2), c.password2);
        std::string name = std::string(c.account) + " '" + c.password1 + "' '" + c.password2 + "'";
        EXPECT_EQ(registration_status(window), c.status) << name;
        EXPECT_EQ(gtk_widget_is_sensitive(register_button(window)), c.can_register) << name;
    }
    gtk_widget_destroy(GTK_WIDGET(window));
}

TEST_F(RegistrationTest, TheSameNameAgainShowsTheServersText)
{
    if (registration_off()) GTEST_SKIP() << "registration is off on this server";
    AppWindow* window = harness_new_window();
    register_account(window, "erin@localhost", "erin-secret");
    ASSERT_EQ(gtk_stack_get_visible_child(window->stack), GTK_WIDGET(window->login_page));
    register_account(window, "erin@localhost", "other-secret");
    EXPECT_EQ(registration_status(window), "The requested username already exists.");
    // Back to idle with the input kept and the focus on Register, ready to send again.
    EXPECT_EQ(get_entry_text(registration_entry(window, 0)), "erin@localhost");
    EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(window)), register_button(window));
    EXPECT_TRUE(gtk_widget_is_sensitive(register_button(window)));
    EXPECT_TRUE(gtk_widget_is_sensitive(find_button(GTK_WIDGET(window->registration_page), "_Cancel")));
    // The server's word was for that input: a change of it replaces it with what the form lacks.
    insert_entry_text(registration_entry(window, 2), "x");
    EXPECT_EQ(registration_status(window), "Passwords differ");
}

TEST_F(RegistrationTest, RegistrationTurnedOffIsUnavailable)
{
    if (!registration_off()) GTEST_SKIP() << "registration is on on this server";
    AppWindow* window = harness_new_window();
    register_account(window, "frank@localhost", "frank-secret");
    EXPECT_EQ(registration_status(window), "Registration unavailable");
    // The refusal must not lead on to the login page, as a success would.
    EXPECT_EQ(gtk_stack_get_visible_child(window->stack), GTK_WIDGET(window->registration_page));
}
