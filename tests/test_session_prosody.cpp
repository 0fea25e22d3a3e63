// The session and registration threads against the test Prosody on 127.0.0.1:5222.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "fake_xmpp_server.h"
#include "ui/login_page.h"
#include "xmpp/network.h"
#include "ui/registration_page.h"

static gnutls_certificate_credentials_t client_credentials = nullptr;

static const char* get_password()
{
    const char* password = getenv("TESSEL_TEST_PASSWORD");
    return password ? password : "";
}

struct Online {
    AppWindow* window;
    pthread_t thread;
};

struct ProsodyTest : ::testing::Test {
    std::vector<Online> sessions;

    static void SetUpTestSuite()
    {
        install_collector();
        client_credentials = init_tls_global();
    }
    void SetUp() override
    {
        install_collector();
        clear_collected();
    }
    void TearDown() override
    {
        for (Online& online : sessions) end_session(&online);
        sessions.clear();
        clear_collected();
    }

    AppWindow* make_window(const char* bare_jid, const char* password)
    {
        AppWindow* window = alloc_test_window(bare_jid, password, STREAM_BUFFER_SIZE);
        window->tls_credentials = client_credentials;
        return window;
    }
    // Logs a window in; the session goes on until the test ends it.
    AppWindow* log_in(const char* bare_jid)
    {
        AppWindow* window = make_window(bare_jid, get_password());
        Online online = {window, {}};
        pthread_create(&online.thread, nullptr, start_xmpp_connection_thread, window);
        sessions.push_back(online);
        if (!wait_for_record(login_page_handle_login_success, window, 10)) return nullptr;
        window->is_online = true;  // what the success handler does
        return window;
    }
    // Ends the stream from our side, waits for the thread's last post, then closes as the GUI does.
    void end_session(Online* online)
    {
        AppWindow* window = online->window;
        if (count_for(app_window_handle_disconnect, window) == 0 &&
            count_for(login_page_handle_login_failure, window) == 0) {
            if (window->connection.opened_tls) {
                pthread_mutex_lock(&window->connection.send_lock);
                xmpp_send_end_stream(window->connection.tls_session);
                pthread_mutex_unlock(&window->connection.send_lock);
            }
            if (!wait_for_record(app_window_handle_disconnect, window, 10) &&
                window->connection.opened_socket) {
                shutdown(window->connection.socket, SHUT_RDWR);
                wait_for_record(app_window_handle_disconnect, window, 10);
            }
        }
        xmpp_close_connection(window);
        pthread_join(online->thread, nullptr);
        dealloc_test_window(window);
    }

    static u32 count_for(GuiHandler handler, AppWindow* window)
    {
        std::vector<Posted> posted = take_posted();
        u32 count = 0;
        for (Posted p : posted) {
            bool is_window =
                p.handler == login_page_handle_login_success || p.handler == app_window_handle_disconnect;
            AppWindow* owner = is_window ? (AppWindow*)p.record : *(AppWindow**)p.record;
            count += p.handler == handler && owner == window;
        }
        put_back(posted);
        return count;
    }
    static void put_back(const std::vector<Posted>& posted)
    {
        // The collector only appends; take_posted empties it, so hand the records back in order.
        std::vector<Posted> later = take_posted();
        for (Posted p : posted) gui_poster(p.handler, p.record);
        for (Posted p : later) gui_poster(p.handler, p.record);
    }
    static bool wait_for_record(GuiHandler handler, AppWindow* window, double seconds)
    {
        timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;) {
            if (count_for(handler, window) > 0) return true;
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec - start.tv_sec > seconds) return false;
            usleep(2000);
        }
    }
    // Takes the first record for handler and window out of the collector (null when none).
    static void* take_record(GuiHandler handler, AppWindow* window)
    {
        std::vector<Posted> posted = take_posted();
        void* found = nullptr;
        std::vector<Posted> rest;
        for (Posted p : posted) {
            if (!found && p.handler == handler && *(AppWindow**)p.record == window) {
                found = p.record;
            } else {
                rest.push_back(p);
            }
        }
        put_back(rest);
        return found;
    }
};

static std::string str(String s)
{
    return std::string(s.data ? s.data : "", s.size);
}

TEST_F(ProsodyTest, AliceLogsInAndTheConsoleShowsTheStream)
{
    AppWindow* alice = log_in("alice@localhost");
    ASSERT_NE(alice, nullptr) << get_console_text();
    EXPECT_EQ(str(alice->account.full_jid), "alice@localhost/tessel");
    ASSERT_TRUE(wait_for_console("<presence from='alice@localhost/tessel'>", 10));
    std::string console = get_console_text();
    for (const char* line :
         {"request: \"<?xml version='1.0'?><stream:stream xmlns='jabber:client'",
          "Info: GnuTLS session: localhost: ",
          "request: \"<auth xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\" mechanism=\"PLAIN\">***</auth>\"",
          "<bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><resource>tessel</resource></bind>",
          "request: \"<presence from='alice@localhost/tessel'><priority>1</priority></presence>\""}) {
        EXPECT_NE(console.find(line), std::string::npos) << line;
    }
    // The credentials never reach the console, neither plain nor in base64.
    std::string plain = std::string("\0alice\0", 7) + get_password();
    char encoded[256];
    String base64 =
        get_base64_string(Buffer{encoded, sizeof(encoded)}, String{(char*)plain.data(), plain.size()});
    EXPECT_EQ(console.find(str(base64)), std::string::npos);
    EXPECT_EQ(console.find(get_password()), std::string::npos);
}

TEST_F(ProsodyTest, WrongPasswordIsUnableToAuthorize)
{
    AppWindow* window = make_window("alice@localhost", "not-the-password");
    pthread_t thread;
    pthread_create(&thread, nullptr, start_xmpp_connection_thread, window);
    bool failed = wait_for_record(login_page_handle_login_failure, window, 10);
    if (failed) {
        XMPPThreadMessage* message = (XMPPThreadMessage*)take_record(login_page_handle_login_failure, window);
        EXPECT_STREQ(message->text, "Unable to authorize");
        dealloc_thread_message(message);
    } else if (window->connection.opened_socket) {
        shutdown(window->connection.socket, SHUT_RDWR);
    }
    pthread_join(thread, nullptr);
    xmpp_close_connection(window);
    dealloc_test_window(window);
    EXPECT_TRUE(failed);
}

TEST_F(ProsodyTest, ChatMessagesArriveWholeAtTheOtherWindow)
{
    AppWindow* alice = log_in("alice@localhost");
    AppWindow* bob = log_in("bob@localhost");
    ASSERT_NE(alice, nullptr);
    ASSERT_NE(bob, nullptr);

    std::string big(200 * 1024, 'x');
    for (u64 i = 0; i < big.size(); i += 1000) big[i] = "<&>'\"\n"[i / 1000 % 6];
    for (std::string text : {std::string("hello <b> & 'bob'"), big}) {
        xmpp_send_message(alice, STRING_LITERAL("bob@localhost"), String{(char*)text.data(), text.size()});
        ASSERT_TRUE(wait_for_record(app_window_get_xmpp_message_signal, bob, 20)) << text.size();
        XMPPMessageSignal* signal = (XMPPMessageSignal*)take_record(app_window_get_xmpp_message_signal, bob);
        EXPECT_EQ(str(signal->from), "alice@localhost/tessel");
        EXPECT_EQ(signal->text.size, text.size());
        EXPECT_TRUE(str(signal->text) == text);
        dealloc_xmpp_message_signal(signal);
    }
    EXPECT_EQ(count_for(app_window_get_xmpp_message_signal, bob), 0u);  // each exactly once
}

TEST_F(ProsodyTest, APingFromBobIsARequestToAnswer)
{
    AppWindow* alice = log_in("alice@localhost");
    AppWindow* bob = log_in("bob@localhost");
    ASSERT_NE(alice, nullptr);
    ASSERT_NE(bob, nullptr);
    std::string ping = "<iq type='get' id='ping-" + std::to_string(generate_xmpp_id(bob)) +
                       "' to='alice@localhost/tessel'><ping xmlns='urn:xmpp:ping'/></iq>";
    ASSERT_TRUE(xmpp_send_window_stanza(bob, String{(char*)ping.data(), ping.size()}));
    ASSERT_TRUE(wait_for_record(app_window_get_iq_request, alice, 10));
    XMPPIQRequestSignal* request = (XMPPIQRequestSignal*)take_record(app_window_get_iq_request, alice);
    EXPECT_EQ(str(request->from), "bob@localhost/tessel");
    EXPECT_EQ(str(request->id).rfind("ping-", 0), 0u);
    EXPECT_EQ(str(request->type), "get");
    EXPECT_TRUE(request->is_ping);
    dealloc_xmpp_iq_request_signal(request);
}

TEST_F(ProsodyTest, RegistrationSucceedsOnceThenTheNameExists)
{
    std::string name = "newuser" + std::to_string(getpid()) + "@localhost";
    for (const char* outcome :
         {"registration-success 'result'", "registration-failure 'The requested username already exists.'"}) {
        clear_collected();
        AppWindow* window = make_window(name.c_str(), "new-pass<&>");
        pthread_t thread;
        pthread_create(&thread, nullptr, start_xmpp_register_thread, window);
        pthread_join(thread, nullptr);  // the thread ends right after its one outcome
        std::vector<Posted> posted = take_posted();
        EXPECT_EQ(describe_all(posted), outcome) << get_console_text();
        for (Posted p : posted) release_posted(p);
        EXPECT_EQ(get_console_text().find("new-pass"), std::string::npos);
        xmpp_close_connection(window);
        dealloc_test_window(window);
    }
}

TEST_F(ProsodyTest, StoppedServerEndsTheSession)
{
    AppWindow* alice = log_in("alice@localhost");
    ASSERT_NE(alice, nullptr);
    const char* ctl = getenv("TESSEL_PROSODY_CTL");
    ASSERT_NE(ctl, nullptr);
    ASSERT_EQ(system((std::string(ctl) + " stop").c_str()), 0);
    bool disconnected = wait_for_record(app_window_handle_disconnect, alice, 20);
    EXPECT_EQ(system((std::string(ctl) + " start").c_str()), 0);
    ASSERT_TRUE(disconnected);
    EXPECT_NE(get_console_text().find("Disconnected.\n"), std::string::npos);
}
