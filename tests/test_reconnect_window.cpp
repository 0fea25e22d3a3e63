// The automatic reconnection of real windows against the test Prosody (TESSEL_RECONNECT_SCALE=0.2
// shortens every wait): the server stopped and started again, a second log-in on the same resource,
// and a password changed on the server.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include "gui_harness.h"

static bool run_command(const std::string& command)
{
    return system(command.c_str()) == 0;
}

static bool prosody_ctl(const char* action)
{
    const char* ctl = getenv("TESSEL_PROSODY_CTL");
    return ctl && run_command(std::string("'") + ctl + "' " + action);
}

static std::string bar_text(AppWindow* window)
{
    if (!window->disconnect_bar || !gtk_widget_get_visible(GTK_WIDGET(window->disconnect_bar))) return "";
    return get_label_text(GTK_WIDGET(window->disconnect_label));
}

static bool starts_with(const std::string& text, const char* start)
{
    return text.rfind(start, 0) == 0;
}

// The word the contact's row in the window's list shows.
static std::string shown_status(AppWindow* window, const char* bare_jid)
{
    Contact* contact = contact_stack_get_by_bare_jid(window->contacts, to_string(bare_jid));
    ContactListItem* item = contact ? app_window_get_contact_list_item(window, contact) : nullptr;
    return item ? get_label_text(GTK_WIDGET(item->status_label)) : "(no row)";
}

class ReconnectTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        harness_init();
        if (!have_test_server()) GTEST_SKIP() << "needs tests/with_prosody.sh";
    }
};

TEST_F(ReconnectTest, AStoppedServerIsRejoinedByItselfWithTheCountdownAndUnknownPresencesMeanwhile)
{
    AppWindow* alice = harness_new_window();
    ASSERT_TRUE(login_window(alice, "alice"));
    AppWindow* carol = harness_new_window();
    ASSERT_TRUE(login_window(carol, "carol"));
    ASSERT_TRUE(make_mutual_contacts(alice, carol));
    ASSERT_TRUE(pump_until([&] { return shown_status(alice, "carol@localhost") == "available"; }, 20));

    ASSERT_TRUE(prosody_ctl("stop"));
    // Retries fail while the server is away, each one waiting longer; the bar counts down between.
    ASSERT_TRUE(pump_until([&] { return !is_window_online(alice) && app_window_is_reconnect_scheduled(alice); }, 30));
    EXPECT_TRUE(starts_with(bar_text(alice), "Reconnecting in ")) << bar_text(alice);
    EXPECT_TRUE(find_button(GTK_WIDGET(alice->disconnect_bar), "Reconnect _now"));
    EXPECT_EQ(shown_status(alice, "carol@localhost"), "unknown");
    Contact* carol_contact = contact_stack_get_by_bare_jid(alice->contacts, to_string("carol@localhost"));
    ASSERT_TRUE(carol_contact);
    EXPECT_EQ(std::string(carol_contact->status.data, carol_contact->status.size), "available");
    // At least two attempts failed and the wait grew.
    ASSERT_TRUE(pump_until([&] { return alice->reconnect_attempt >= 3; }, 30));
    EXPECT_TRUE(wait_console_contains("Info: The reconnection failed: "));
    EXPECT_FALSE(is_window_online(alice));

    ASSERT_TRUE(prosody_ctl("start"));
    ASSERT_TRUE(pump_until([&] { return is_window_online(alice) && is_window_online(carol); }, 60))
        << bar_text(alice) << " / " << bar_text(carol);
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(alice->disconnect_bar)));
    EXPECT_FALSE(app_window_is_reconnect_scheduled(alice));
    EXPECT_EQ(alice->reconnect_attempt, 0u);
    // Real presences again: each one's initial presence reaches the other.
    EXPECT_TRUE(pump_until([&] { return shown_status(alice, "carol@localhost") == "available"; }, 20))
        << shown_status(alice, "carol@localhost");
    EXPECT_TRUE(pump_until([&] { return shown_status(carol, "alice@localhost") == "available"; }, 20))
        << shown_status(carol, "alice@localhost");
    // And the session works: a procedure reaches carol.
    app_window_create_new_procedure(alice, STRING_LITERAL("After the restart"), STRING_LITERAL("carol@localhost"));
    EXPECT_TRUE(pump_until([&] { return carol->procedures.count == 1; }, 20));
}

TEST_F(ReconnectTest, ASecondLogInOnTheSameResourceEndsTheFirstWithoutALoop)
{
    AppWindow* first = harness_new_window();
    ASSERT_TRUE(login_window(first, "bob"));
    AppWindow* second = harness_new_window();
    ASSERT_TRUE(login_window(second, "bob"));
    XMPPAccount account = session_get_account(second->session);
    ASSERT_EQ(std::string(account.full_jid.data, account.full_jid.size), "bob@localhost/tessel");

    ASSERT_TRUE(pump_until([&] { return !is_window_online(first); }, 20));
    const char* why = "Disconnected: another device logged in with this account and resource.";
    EXPECT_EQ(bar_text(first), why);
    EXPECT_TRUE(find_button(GTK_WIDGET(first->disconnect_bar), "_Reconnect"));
    EXPECT_FALSE(find_button(GTK_WIDGET(first->disconnect_bar), "Reconnect _now"));
    // Longer than the first backoff steps (0.2, 0.4, 0.8, 1.6 s at this scale): no attempt, and the
    // second stays online.
    EXPECT_FALSE(pump_until([&] { return is_window_online(first) || !is_window_online(second) ||
                                         app_window_is_reconnect_scheduled(first); }, 6));
    EXPECT_EQ(bar_text(first), why);

    // The user takes the resource back: now the second is told why, and nobody retries.
    ASSERT_TRUE(click_button(find_button(GTK_WIDGET(first->disconnect_bar), "_Reconnect")));
    ASSERT_TRUE(pump_until([&] { return is_window_online(first) && !is_window_online(second); }, 30));
    EXPECT_EQ(bar_text(second), why);
    EXPECT_FALSE(pump_until([&] { return is_window_online(second) || !is_window_online(first) ||
                                         app_window_is_reconnect_scheduled(second); }, 6));
}

// What the bar says for each stream error that could end a session (as the session reports it:
// test_session checks the reporting against the scripted server).
TEST_F(ReconnectTest, EachFinalStreamErrorSaysWhyAndTheOthersRetry)
{
    struct Case {
        const char* condition;
        const char* host;
        const char* bar;  // null: a retry is scheduled
    };
    const Case cases[] = {
        {"conflict", "", "Disconnected: another device logged in with this account and resource."},
        {"not-authorized", "", "Disconnected: the server no longer accepts this account's credentials."},
        {"see-other-host", "", "Disconnected: the server moved this account elsewhere."},
        {"see-other-host", "other.example:5222", nullptr},
        {"system-shutdown", "", nullptr},
        {"", "", nullptr},
    };
    AppWindow* window = harness_new_window();
    ASSERT_TRUE(login_window(window, "carol"));
    // Offline without an event, so that each case below is the only disconnection the window meets.
    session_stop(window->session);
    window->reconnect_scale = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.condition);
        snprintf(window->session->last_stream_error, sizeof(window->session->last_stream_error), "%s", c.condition);
        snprintf(window->session->last_see_other_host, sizeof(window->session->last_see_other_host), "%s", c.host);
        window->session->events.disconnected(window);
        if (c.bar) {
            EXPECT_EQ(bar_text(window), c.bar);
            EXPECT_FALSE(app_window_is_reconnect_scheduled(window));
            EXPECT_TRUE(find_button(GTK_WIDGET(window->disconnect_bar), "_Reconnect"));
        } else {
            EXPECT_TRUE(starts_with(bar_text(window), "Reconnecting in ")) << bar_text(window);
            EXPECT_TRUE(app_window_is_reconnect_scheduled(window));
            EXPECT_TRUE(find_button(GTK_WIDGET(window->disconnect_bar), "Reconnect _now"));
        }
    }
    // The manual Reconnect still works after all that.
    window->session->last_stream_error[0] = 0;
    app_window_reconnect(window);
    EXPECT_TRUE(pump_until([&] { return is_window_online(window); }, 30)) << bar_text(window);
}

TEST_F(ReconnectTest, APasswordChangedOnTheServerStopsTheRetries)
{
    AppWindow* mallory = harness_new_window();
    ASSERT_TRUE(login_window(mallory, "mallory"));
    const char* dir = getenv("TESSEL_PROSODY_DIR");
    ASSERT_TRUE(dir);
    std::string config = std::string("'") + dir + "/prosody.cfg.lua'";

    ASSERT_TRUE(prosody_ctl("stop"));
    ASSERT_TRUE(pump_until([&] { return app_window_is_reconnect_scheduled(mallory); }, 30));
    ASSERT_TRUE(run_command("prosodyctl --config " + config + " deluser mallory@localhost </dev/null >/dev/null 2>&1"));
    ASSERT_TRUE(run_command("prosodyctl --config " + config +
                            " register mallory localhost another-password </dev/null >/dev/null 2>&1"));
    ASSERT_TRUE(prosody_ctl("start"));

    // The next attempt reaches the server, which refuses the old password: the retries end there.
    ASSERT_TRUE(pump_until([&] { return starts_with(bar_text(mallory), "Disconnected: "); }, 60)) << bar_text(mallory);
    EXPECT_FALSE(app_window_is_reconnect_scheduled(mallory));
    EXPECT_TRUE(find_button(GTK_WIDGET(mallory->disconnect_bar), "_Reconnect"));
    std::string why = bar_text(mallory);
    EXPECT_FALSE(pump_until([&] { return is_window_online(mallory) || app_window_is_reconnect_scheduled(mallory); }, 5));
    EXPECT_EQ(bar_text(mallory), why);
}
