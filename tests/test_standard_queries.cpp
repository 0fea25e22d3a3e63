// The standard queries a logged-in window answers, asked by a plain XMPP peer (slixmpp,
// tests/query_peer.py) through the test Prosody: disco#info with the entity capabilities, version,
// time and ping answered, jabber:iq:last refused with service-unavailable.
#include <gtest/gtest.h>
#include <stdio.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "gui_harness.h"
#include "xmpp/caps.h"

namespace {

std::string str_of(String text)
{
    return std::string(text.data ? text.data : "", text.size);
}

// Runs the peer while the main loop turns (the window answers on the GUI thread); its output.
std::string run_peer(const char* user, const std::string& target, const char* mode)
{
    std::string command = std::string("/usr/bin/python3 ") + getenv("TESSEL_SOURCE_DIR") + "/tests/query_peer.py '" +
                          test_jid(user) + "/peer' '" + test_password() + "' '" + target + "' " + mode + " 2>&1";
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
    return *output;
}

// The value of the line that starts with "NAME ".
std::string line_of(const std::string& output, const std::string& name)
{
    u64 at = output.find("\n" + name + " ");
    if (output.compare(0, name.size() + 1, name + " ") == 0) at = 0;
    else if (at != std::string::npos) at += 1;
    if (at == std::string::npos) return "";
    u64 end = output.find('\n', at);
    return output.substr(at + name.size() + 1, end == std::string::npos ? std::string::npos : end - at - name.size() - 1);
}

class StandardQueries : public ::testing::Test {
protected:
    void SetUp() override
    {
        harness_init();
        if (!have_test_server()) GTEST_SKIP() << "needs tests/with_prosody.sh";
    }
};

TEST_F(StandardQueries, AStrangerGetsDiscoVersionTimeAndPingAndServiceUnavailableForTheRest)
{
    AppWindow* window = harness_new_window();
    ASSERT_TRUE(login_window(window, "alice"));
    std::string alice = str_of(session_get_account(window->session).full_jid);
    time_t before = time(nullptr);
    std::string output = run_peer("bob", alice, "queries");
    time_t after = time(nullptr);
    ASSERT_NE(output.find("\ndone"), std::string::npos) << output;

    // The answers as the peer read them, each item in the order sent.
    std::string features;
    for (u32 i = 0; i < get_tessel_feature_count(); i++) features += std::string(" feature=") + get_tessel_feature(i);
    EXPECT_EQ(line_of(output, "disco"),
              "result {http://jabber.org/protocol/disco#info}query identity=client/pc/Tessel" + features);
    EXPECT_EQ(features,
              " feature=http://jabber.org/protocol/caps feature=http://jabber.org/protocol/disco#info"
              " feature=jabber:iq:version feature=urn:ietf:params:xml:ns:vcard-4.0"
              " feature=urn:x-tessel:negotiation:1 feature=urn:xmpp:ping feature=urn:xmpp:time");
    EXPECT_EQ(line_of(output, "version"),
              std::string("result {jabber:iq:version}query name=Tessel version=") + TESSEL_SOFTWARE_VERSION);

    // The utc the answer names lies within the peer's run.
    std::string answer = line_of(output, "time");
    u64 utc_at = answer.find(" utc=");
    ASSERT_EQ(answer.rfind("result {urn:xmpp:time}time tzo=", 0), 0u) << answer;
    ASSERT_NE(utc_at, std::string::npos) << answer;
    struct tm utc = {};
    ASSERT_NE(strptime(answer.substr(utc_at + 5).c_str(), "%Y-%m-%dT%H:%M:%SZ", &utc), nullptr) << answer;
    time_t told = timegm(&utc);
    EXPECT_GE(told, before);
    EXPECT_LE(told, after);

    EXPECT_EQ(line_of(output, "last"), "error service-unavailable");
    EXPECT_EQ(line_of(output, "ping"), "result");
    gtk_widget_destroy(GTK_WIDGET(window));
}

TEST_F(StandardQueries, TheCapsInThePresenceMatchTheDiscoOfTheirNode)
{
    AppWindow* window = harness_new_window();
    ASSERT_TRUE(login_window(window, "carol"));
    std::string carol = str_of(session_get_account(window->session).full_jid);
    // Another resource of the same account gets the window's presence from the server.
    std::string output = run_peer("carol", carol, "caps");
    ASSERT_NE(output.find("\ndone"), std::string::npos) << output;

    String ver = get_tessel_caps_ver();
    EXPECT_EQ(line_of(output, "caps"), std::string("hash=sha-1 node=") + TESSEL_CAPS_NODE + " ver=" +
                                           std::string(ver.data, ver.size))
        << output;
    std::string node = std::string(TESSEL_CAPS_NODE) + "#" + std::string(ver.data, ver.size);
    std::string disco = line_of(output, "disco-node");
    EXPECT_EQ(disco.rfind("result {http://jabber.org/protocol/disco#info}query node=" + node + " identity=client/pc/Tessel ", 0),
              0u)
        << disco;
    // slixmpp's own XEP-0115 computation over the answer gives the ver the presence announced.
    EXPECT_EQ(line_of(output, "computed-ver"), std::string(ver.data, ver.size)) << output;
    EXPECT_EQ(line_of(output, "disco-other-node"), "error item-not-found");
    gtk_widget_destroy(GTK_WIDGET(window));
}

}  // namespace
