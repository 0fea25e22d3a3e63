// Logging in through the real window against the test Prosody: success, refusals, no server, a
// dropped session with Reconnect, Cancel while the server is silent, and the remembered password.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "app/keyring.h"
#include "app/outbox.h"
#include "gui_harness.h"
#include "ui/clause_view.h"
#include "ui/login_page.h"
#include "store/db.h"
#include "ui/procedure_creation_page.h"
#include "ui/procedure_view.h"
#include "xmpp/xmpp.h"

static bool prosody_ctl(const char* action)
{
    const char* ctl = getenv("TESSEL_PROSODY_CTL");
    if (!ctl) return false;
    std::string command = std::string("'") + ctl + "' " + action;
    return system(command.c_str()) == 0;
}

static bool is_idle_with_status(AppWindow* window)
{
    return gtk_widget_is_sensitive(login_entry(window, 0)) && !login_status(window).empty();
}

// Logs the window in with the typed texts and waits for the page to come back or the main page.
static void attempt_login(AppWindow* window, const std::string& account, const std::string& password)
{
    set_entry_text(login_entry(window, 0), account.c_str());
    set_entry_text(login_entry(window, 1), password.c_str());
    ASSERT_TRUE(click_button(login_button(window)));
    ASSERT_TRUE(pump_until([&] { return is_main_page_shown(window) || is_idle_with_status(window); }, 30));
}

class LoginTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        harness_init();
        if (!have_test_server()) GTEST_SKIP() << "needs tests/with_prosody.sh";
    }
};

TEST_F(LoginTest, AliceLogsInAndTheConsoleShowsTheSession)
{
    AppWindow* window = harness_new_window();
    std::string before = console_text();
    ASSERT_TRUE(login_window(window, "alice"));
    EXPECT_TRUE(is_window_online(window));
    EXPECT_EQ(visible_main_page(window), GTK_WIDGET(window->procedure_creation_page));
    EXPECT_EQ(get_entry_text(login_entry(window, 0)), "alice@localhost");
    EXPECT_EQ(get_entry_text(login_entry(window, 1)), "");
    EXPECT_NE(window->account_db_id, 0u);
    ASSERT_TRUE(wait_console_contains("<presence"));
    std::string log = console_text().substr(before.size());
    EXPECT_NE(log.find("Connecting...\n"), std::string::npos);
    EXPECT_NE(log.find("<stream:stream"), std::string::npos);
    EXPECT_NE(log.find("Info: GnuTLS session: localhost: "), std::string::npos);
    // The test server offers SCRAM-SHA-1 beside PLAIN: SCRAM is taken, its proof masked.
    EXPECT_NE(log.find("Info: SASL mechanism: SCRAM-SHA-1\n"), std::string::npos);
    EXPECT_NE(log.find("<response xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\">***</response>"), std::string::npos);
    EXPECT_NE(log.find("urn:ietf:params:xml:ns:xmpp-bind"), std::string::npos);
    EXPECT_EQ(log.find(test_password()), std::string::npos) << "the password reached the console";
    take_screenshot((harness_workdir() + "/alice-main-page.png").c_str());
    // A window left logged in would reconnect after a later test's server restart and take the
    // resource from that test's window of the same account.
    quit_user_window(window);
}

TEST_F(LoginTest, RefusedLogInsShowTheReasonAndKeepTheInput)
{
    // A wrong password: refused by the server, the focus on Login to try again.
    AppWindow* window = harness_new_window();
    attempt_login(window, test_jid("bob"), "not-the-password");
    EXPECT_EQ(login_status(window), "Unable to authorize");
    EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(window)), login_button(window));
    EXPECT_EQ(get_entry_text(login_entry(window, 1)), "not-the-password");
    EXPECT_TRUE(gtk_widget_is_sensitive(login_button(window)));

    // The certificate names localhost, not 127.0.0.1: no credentials leave the machine.
    std::string before = console_text();
    attempt_login(window, "bob@127.0.0.1", test_password());
    EXPECT_EQ(login_status(window), "Can't connect to server");
    std::string log = console_text().substr(before.size());
    // A server that serves 127.0.0.1 gets as far as the handshake, whose refusal is explained in
    // three lines; one that does not serve the name ends the stream before TLS.
    if (log.find("cert_type: ") != std::string::npos) {
        EXPECT_NE(log.find("cert_type: X.509\n"), std::string::npos) << log;
        EXPECT_NE(log.find("cert_verify_status: "), std::string::npos) << log;
        EXPECT_NE(log.find("\nstatus: "), std::string::npos) << log;
    }
    EXPECT_EQ(log.find("<auth"), std::string::npos) << log;
    EXPECT_FALSE(is_main_page_shown(window));
    gtk_widget_destroy(GTK_WIDGET(window));
}

// The account as typed says what is wrong with it while Login is insensitive, and any change of the
// form replaces the last outcome, which belonged to the input before it.
TEST_F(LoginTest, TheFormSaysWhyLoginIsOffAndAChangeClearsTheLastOutcome)
{
    AppWindow* window = harness_new_window();
    set_entry_text(login_entry(window, 1), "a password");
    struct Case {
        const char* account;
        const char* status;
        bool can_log_in;
    };
    const Case cases[] = {
        {"alice", "The account needs an '@'", false},
        {"alice.localhost", "The account needs an '@'", false},
        {"alice@", "Incorrect account format", false},
        {"@localhost", "Incorrect account format", false},
        {"alice@localhost/phone", "Incorrect account format", false},
        {"", "", false},
        {"alice@localhost", "", true},
    };
    for (const Case& c : cases) {
        set_entry_text(login_entry(window, 0), c.account);
        EXPECT_EQ(login_status(window), c.status) << c.account;
        EXPECT_EQ(gtk_widget_is_sensitive(login_button(window)), c.can_log_in) << c.account;
    }

    // A refusal stays until the form changes: a changed password, then a changed account.
    attempt_login(window, test_jid("bob"), "not-the-password");
    ASSERT_EQ(login_status(window), "Unable to authorize");
    insert_entry_text(login_entry(window, 1), "x");
    EXPECT_EQ(login_status(window), "");
    attempt_login(window, test_jid("bob"), "not-the-password");
    ASSERT_EQ(login_status(window), "Unable to authorize");
    set_entry_text(login_entry(window, 0), "bob");
    EXPECT_EQ(login_status(window), "The account needs an '@'");
    gtk_widget_destroy(GTK_WIDGET(window));
}

TEST_F(LoginTest, NoServerListeningCantConnect)
{
    AppWindow* window = harness_new_window();
    ASSERT_TRUE(prosody_ctl("stop"));
    attempt_login(window, test_jid("bob"), test_password());
    EXPECT_EQ(login_status(window), "Can't connect to server");
    ASSERT_TRUE(prosody_ctl("start"));
    // The same input goes again once the server is back.
    ASSERT_TRUE(click_button(login_button(window)));
    ASSERT_TRUE(pump_until([&] { return is_main_page_shown(window) || is_idle_with_status(window); }, 30));
    EXPECT_TRUE(is_main_page_shown(window)) << login_status(window);
    quit_user_window(window);
}

TEST_F(LoginTest, ADroppedSessionShowsTheCountdownAndReconnectNowRestoresItOnce)
{
    AppWindow* carol = harness_new_window();
    ASSERT_TRUE(login_window(carol, "carol"));
    AppWindow* alice = harness_new_window();
    ASSERT_TRUE(login_window(alice, "alice"));
    // Alice and carol become contacts both ways, and alice opens a procedure with her.
    ASSERT_TRUE(make_mutual_contacts(alice, carol));
    app_window_create_new_procedure(alice, STRING_LITERAL("Lease"), STRING_LITERAL("carol@localhost"));
    ASSERT_TRUE(pump_until([&] { return carol->procedures.count == 1; }, 20));
    ASSERT_TRUE(pump_until(
        [&] {
            Contact* c = contact_stack_get_by_bare_jid(alice->contacts, STRING_LITERAL("carol@localhost"));
            return c && c->status == "available";
        },
        20));
    u32 contacts = alice->contacts.count;
    ASSERT_EQ(alice->procedures.count, 1u);
    // The automatic reconnection waits long here: the button does it (test_reconnect_window lets it).
    alice->reconnect_scale = carol->reconnect_scale = 1000;

    ASSERT_TRUE(prosody_ctl("stop"));
    ASSERT_TRUE(pump_until([&] { return !is_window_online(alice) && !is_window_online(carol); }, 30));
    ASSERT_TRUE(alice->disconnect_bar);
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(alice->disconnect_bar)));
    EXPECT_EQ(get_label_text(GTK_WIDGET(alice->disconnect_label)).rfind("Reconnecting in ", 0), 0u)
        << get_label_text(GTK_WIDGET(alice->disconnect_label));
    take_screenshot((harness_workdir() + "/alice-disconnected.png").c_str());

    // Offline, the new procedure is stored and waits in the queue.
    app_window_create_new_procedure(alice, STRING_LITERAL("Offline"), STRING_LITERAL("carol@localhost"));
    EXPECT_EQ(alice->procedures.count, 2u);
    EXPECT_EQ(get_outbox_count(alice->outbox), 1u);
    // Local work goes on as the same account: a clause added offline is alice's.
    Procedure* lease = alice->procedures.procedures[0];
    ASSERT_TRUE(click_button(GTK_WIDGET(procedure_view_of(alice, lease)->add_clause_button)));
    ASSERT_EQ(lease->clauses_count, 1u);
    EXPECT_EQ(std::string(lease->clauses[0]->initiator.data, lease->clauses[0]->initiator.size), "alice@localhost");
    ASSERT_TRUE(click_button(GTK_WIDGET(clause_view_of(alice, lease, lease->clauses[0])->cancel_button)));
    EXPECT_EQ(lease->clauses_count, 0u);

    ASSERT_TRUE(prosody_ctl("start"));
    ASSERT_TRUE(click_button(find_button(GTK_WIDGET(alice->disconnect_bar), "Reconnect _now")));
    ASSERT_TRUE(pump_until([&] { return is_window_online(alice); }, 30)) << get_label_text(GTK_WIDGET(alice->disconnect_label));
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(alice->disconnect_bar)));
    EXPECT_TRUE(is_main_page_shown(alice));
    // Presence arrives again after the reconnection; the lists stay as they were.
    ASSERT_TRUE(click_button(find_button(GTK_WIDGET(carol->disconnect_bar), "Reconnect _now")));
    ASSERT_TRUE(pump_until([&] { return is_window_online(carol); }, 30));
    ASSERT_TRUE(wait_console_contains("Received <presence from='carol@localhost/"));
    pump_until([] { return false; }, 1);
    EXPECT_EQ(alice->contacts.count, contacts);
    EXPECT_EQ((u32)list_rows(alice->contacts_list_box), contacts);
    EXPECT_EQ(alice->procedures.count, 2u);
    EXPECT_EQ(list_rows(alice->procedures_list_box), 2);
    EXPECT_EQ(get_outbox_count(alice->outbox), 0u);
    // And the session works: a new procedure reaches carol. (The queued one went while carol was
    // still offline; this server keeps no offline messages.)
    app_window_create_new_procedure(alice, STRING_LITERAL("Second"), STRING_LITERAL("carol@localhost"));
    EXPECT_TRUE(pump_until([&] {
        for (u32 i = 0; i < carol->procedures.count; i++)
            if (carol->procedures.procedures[i]->title == "Second") return true;
        return false;
    }, 20));
}

TEST_F(LoginTest, AnAccountRowThatCannotBeCreatedEndsTheSessionAndTheNextAttemptWorks)
{
    AppWindow* window = harness_new_window();
    // A store of its own that refuses every new account row.
    std::string path = harness_workdir() + "/no-account-rows.db";
    sqlite3* db = db_connect(path.c_str());
    ASSERT_TRUE(db);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TRIGGER refuse_accounts BEFORE INSERT ON accounts "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    window->db = db;
    attempt_login(window, test_jid("bob"), test_password());
    EXPECT_EQ(login_status(window), "Can't open the account in the local database");
    EXPECT_TRUE(wait_console_contains("Error: Can't open the account 'bob@localhost' in the local database.\n"));
    // The session ends; the page comes back to idle without a disconnection notice.
    ASSERT_TRUE(pump_until([&] { return gtk_widget_is_sensitive(login_entry(window, 0)); }, 20));
    EXPECT_FALSE(is_window_online(window));
    EXPECT_EQ(window->account_db_id, 0u);
    EXPECT_FALSE(window->disconnect_bar);
    EXPECT_FALSE(is_main_page_shown(window));

    ASSERT_EQ(sqlite3_exec(db, "DROP TRIGGER refuse_accounts;", nullptr, nullptr, nullptr), SQLITE_OK);
    attempt_login(window, test_jid("bob"), test_password());
    EXPECT_TRUE(is_main_page_shown(window)) << login_status(window);
    EXPECT_NE(window->account_db_id, 0u);
}

// ---- Cancel ---------------------------------------------------------------------------------------

static bool signal_prosody(const char* signal)
{
    const char* dir = getenv("TESSEL_PROSODY_DIR");
    if (!dir) return false;
    std::string command = std::string("kill -") + signal + " $(cat '" + dir + "/server.pid')";
    return system(command.c_str()) == 0;
}

static GtkWidget* cancel_button(AppWindow* window)
{
    return login_page_get_cancel_button(window->login_page);
}

TEST_F(LoginTest, CancelGivesUpALogInTheServerNeverAnswersAndTheNextOneWorks)
{
    AppWindow* window = harness_new_window();
    EXPECT_FALSE(gtk_widget_get_visible(cancel_button(window)));
    // A stopped server still accepts the connection (the kernel does) and never answers.
    ASSERT_TRUE(signal_prosody("STOP"));
    set_entry_text(login_entry(window, 0), test_jid("bob").c_str());
    set_entry_text(login_entry(window, 1), test_password().c_str());
    ASSERT_TRUE(click_button(login_button(window)));
    EXPECT_TRUE(gtk_widget_get_visible(cancel_button(window)));
    EXPECT_FALSE(gtk_widget_is_sensitive(login_entry(window, 0)));
    EXPECT_TRUE(wait_console_contains("Connecting...\n"));
    pump_until([] { return false; }, 0.5);
    ASSERT_TRUE(click_button(cancel_button(window)));
    EXPECT_EQ(login_status(window), "Log-in cancelled.");
    EXPECT_FALSE(gtk_widget_get_visible(cancel_button(window)));
    EXPECT_TRUE(gtk_widget_is_sensitive(login_entry(window, 0)));
    EXPECT_TRUE(gtk_widget_is_sensitive(login_button(window)));
    EXPECT_EQ(session_get_thread_kind(window->session), SESSION_THREAD_NONE);
    EXPECT_FALSE(is_window_online(window));
    // The input stays, and nothing of the stopped attempt arrives once the server answers again.
    EXPECT_EQ(get_entry_text(login_entry(window, 1)), test_password());
    ASSERT_TRUE(signal_prosody("CONT"));
    pump_until([] { return false; }, 1);
    EXPECT_EQ(login_status(window), "Log-in cancelled.");
    EXPECT_FALSE(is_main_page_shown(window));

    ASSERT_TRUE(click_button(login_button(window)));
    ASSERT_TRUE(pump_until([&] { return is_main_page_shown(window) || is_idle_with_status(window); }, 30));
    EXPECT_TRUE(is_main_page_shown(window)) << login_status(window);
    EXPECT_FALSE(gtk_widget_get_visible(cancel_button(window)));
    gtk_widget_destroy(GTK_WIDGET(window));
}

// ---- Remember password ----------------------------------------------------------------------------

static GtkWidget* remember_check(AppWindow* window)
{
    std::vector<GtkWidget*> checks = find_widgets(GTK_WIDGET(window->login_page), GTK_TYPE_CHECK_BUTTON);
    return checks.empty() ? nullptr : checks[0];
}

static void write_tesselrc(const std::string& text)
{
    std::string path = harness_workdir() + "/.tesselrc";
    ASSERT_TRUE(g_file_set_contents(path.c_str(), text.c_str(), -1, nullptr));
}

static std::string remembered(const char* user)
{
    char* error = nullptr;
    char* password = keyring_lookup_password(to_string(test_jid(user).c_str()), &error);
    std::string result = password ? password : error ? std::string("(error: ") + error + ")" : "(none)";
    keyring_free_password(password);
    g_free(error);
    return result;
}

TEST_F(LoginTest, WithoutAKeyringThePageSaysThePasswordWasNotRememberedAndAsksNextTime)
{
    if (getenv("TESSEL_TEST_KEYRING")) GTEST_SKIP() << "runs without a Secret Service";
    // The harness gives the application no session bus: no Secret Service is reachable.
    AppWindow* window = harness_new_window();
    ASSERT_TRUE(remember_check(window));
    EXPECT_FALSE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(remember_check(window))));
    ASSERT_TRUE(click_button(remember_check(window)));
    EXPECT_TRUE(login_page_get_remember_password(window->login_page));
    ASSERT_TRUE(login_window(window, "carol"));
    EXPECT_EQ(login_status(window), "No keyring is available; the password wasn't remembered.");
    EXPECT_TRUE(wait_console_contains("Warning: No keyring is available; the password wasn't remembered ("));
    EXPECT_FALSE(console_contains(test_password()));
    gtk_widget_destroy(GTK_WIDGET(window));

    // Next time the account comes from .tesselrc and the password is typed.
    write_tesselrc("bare_jid = carol@localhost\n");
    window = harness_new_window();
    EXPECT_EQ(get_entry_text(login_entry(window, 0)), "carol@localhost");
    EXPECT_EQ(get_entry_text(login_entry(window, 1)), "");
    EXPECT_FALSE(login_page_get_remember_password(window->login_page));
    EXPECT_TRUE(wait_console_contains("Info: No keyring is available ("));
    gtk_widget_destroy(GTK_WIDGET(window));
    unlink((harness_workdir() + "/.tesselrc").c_str());
    // Without .tesselrc nothing is filled in either.
    window = harness_new_window();
    EXPECT_EQ(get_entry_text(login_entry(window, 0)), "");
    EXPECT_EQ(get_entry_text(login_entry(window, 1)), "");
    gtk_widget_destroy(GTK_WIDGET(window));
}

// Run by tests/with_keyring.sh alone (ctest's test_login_page_keyring): the harness hides the session
// bus from the application, so this fixture gives the keyring calls the private one back.
class LoginKeyringTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* bus = getenv("DBUS_SESSION_BUS_ADDRESS");
        std::string saved = bus ? bus : "";
        harness_init();
        if (!getenv("TESSEL_TEST_KEYRING")) GTEST_SKIP() << "needs tests/with_keyring.sh";
        if (!have_test_server()) GTEST_SKIP() << "needs tests/with_prosody.sh";
        if (!saved.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
    }
};

TEST_F(LoginKeyringTest, RememberedPasswordIsFilledInNextTimeAndForgottenWhenUnchecked)
{
    write_tesselrc("bare_jid = alice@localhost\n");
    // Nothing stored yet: the password is typed, the box unchecked.
    AppWindow* window = harness_new_window();
    EXPECT_EQ(get_entry_text(login_entry(window, 0)), "alice@localhost");
    EXPECT_EQ(get_entry_text(login_entry(window, 1)), "");
    EXPECT_FALSE(login_page_get_remember_password(window->login_page));
    // A log-in that fails stores nothing.
    ASSERT_TRUE(click_button(remember_check(window)));
    attempt_login(window, test_jid("alice"), "not-the-password");
    EXPECT_EQ(login_status(window), "Unable to authorize");
    EXPECT_EQ(remembered("alice"), "(none)");
    ASSERT_TRUE(login_window(window, "alice"));
    EXPECT_EQ(login_status(window), "");
    EXPECT_EQ(remembered("alice"), test_password());
    quit_user_window(window);

    // The next window fills it in, checked, and logs in with it.
    window = harness_new_window();
    EXPECT_EQ(get_entry_text(login_entry(window, 1)), test_password());
    EXPECT_TRUE(login_page_get_remember_password(window->login_page));
    ASSERT_TRUE(click_button(login_button(window)));
    ASSERT_TRUE(pump_until([&] { return is_main_page_shown(window) || is_idle_with_status(window); }, 30));
    ASSERT_TRUE(is_main_page_shown(window)) << login_status(window);
    quit_user_window(window);

    // Unchecked before the log-in: the keyring forgets it, and the window after asks again.
    window = harness_new_window();
    ASSERT_TRUE(click_button(remember_check(window)));
    EXPECT_FALSE(login_page_get_remember_password(window->login_page));
    ASSERT_TRUE(click_button(login_button(window)));
    ASSERT_TRUE(pump_until([&] { return is_main_page_shown(window) || is_idle_with_status(window); }, 30));
    ASSERT_TRUE(is_main_page_shown(window)) << login_status(window);
    EXPECT_EQ(remembered("alice"), "(none)");
    quit_user_window(window);
    window = harness_new_window();
    EXPECT_EQ(get_entry_text(login_entry(window, 1)), "");
    EXPECT_FALSE(login_page_get_remember_password(window->login_page));
    gtk_widget_destroy(GTK_WIDGET(window));

    // A password in .tesselrc still wins, and the keyring is not asked.
    write_tesselrc("bare_jid = alice@localhost\npassword = from-the-file\n");
    window = harness_new_window();
    EXPECT_EQ(get_entry_text(login_entry(window, 1)), "from-the-file");
    EXPECT_FALSE(login_page_get_remember_password(window->login_page));
    gtk_widget_destroy(GTK_WIDGET(window));
    unlink((harness_workdir() + "/.tesselrc").c_str());
}

TEST_F(LoginKeyringTest, WithoutTesselrcTheAccountRememberedLastIsFilledIn)
{
    unlink((harness_workdir() + "/.tesselrc").c_str());
    AppWindow* window = harness_new_window();
    EXPECT_EQ(get_entry_text(login_entry(window, 0)), "");
    ASSERT_TRUE(click_button(remember_check(window)));
    ASSERT_TRUE(login_window(window, "bob"));
    quit_user_window(window);

    window = harness_new_window();
    EXPECT_EQ(get_entry_text(login_entry(window, 0)), "bob@localhost");
    EXPECT_EQ(get_entry_text(login_entry(window, 1)), test_password());
    EXPECT_TRUE(login_page_get_remember_password(window->login_page));
    EXPECT_TRUE(gtk_widget_is_sensitive(login_button(window)));
    gtk_widget_destroy(GTK_WIDGET(window));
    char* error = nullptr;
    EXPECT_TRUE(keyring_clear_password(STRING_LITERAL("bob@localhost"), &error)) << error;
    g_free(error);
}
