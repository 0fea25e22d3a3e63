// Closing a real window while its session thread waits on a scripted server that stalls: the window
// goes at once, its thread is woken and joined, and nothing of the ended session reaches the freed
// window (ASan reports a use after free otherwise).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "fake_xmpp_server.h"
#include "gui_harness.h"

namespace {

struct Stall {
    const char* name;
    bool (*serve)(FakeConnection* connection);
    bool is_online;  // the log-in succeeds before the server falls silent
};

TEST(WindowSession, ClosingTheWindowMidLogInOrOnlineWakesAndJoinsItsThread)
{
    ASSERT_FALSE(make_test_certificates().empty());  // trusted before the App loads its credentials
    harness_init();
    const Stall stalls[] = {
        {"stream header unanswered", [](FakeConnection* c) { return fake_expect(c, "version='1.0'>"); }, false},
        {"online, the server silent", [](FakeConnection* c) { return fake_serve_login(c, FakeLogin()); }, true},
    };
    for (const Stall& stall : stalls) {
        SCOPED_TRACE(stall.name);
        auto reached = std::make_shared<std::atomic<bool>>(false);
        auto closed_by_client = std::make_shared<std::atomic<bool>>(false);
        auto serve = stall.serve;
        FakeServer* server = start_fake_server([serve, reached, closed_by_client](FakeConnection* c) {
            if (!serve(c)) return;
            *reached = true;
            fake_wait_for_close(c);
            *closed_by_client = !c->is_timed_out;
            if (c->is_timed_out) fake_drop(c);
        });
        AppWindow* window = harness_new_window();
        set_entry_text(login_entry(window, 0), "alice@localhost");
        set_entry_text(login_entry(window, 1), "s3cret-pw");
        ASSERT_TRUE(click_button(login_button(window)));
        ASSERT_TRUE(pump_until([&] { return reached->load(); }, 10));
        if (stall.is_online) {
            ASSERT_TRUE(pump_until([&] { return is_main_page_shown(window); }, 10));
        } else {
            EXPECT_FALSE(gtk_widget_is_sensitive(login_entry(window, 0))) << "the page waits for the log-in";
        }

        // The user closes the window: destroying it stops the session first.
        gtk_widget_destroy(GTK_WIDGET(window));
        std::string received = stop_fake_server(server);
        EXPECT_TRUE(closed_by_client->load()) << "the window waited for the server to drop the connection";
        if (stall.is_online) {
            EXPECT_NE(received.find("</stream:stream>"), std::string::npos) << "a clean end";
        }
        // Whatever the thread posted before it was joined runs now and reaches nothing.
        pump_pending();
    }
}

}  // namespace
