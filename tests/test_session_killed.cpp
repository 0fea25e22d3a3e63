// The program itself against the test Prosody, killed while a contact floods it with chat messages:
// the store is whole, and it holds everything the program had read but the stanzas of its last read.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "fake_xmpp_server.h"
#include "xmpp/network.h"

static const u32 FLOOD = 3000;

static const char* get_password()
{
    const char* password = getenv("TESSEL_TEST_PASSWORD");
    return password ? password : "";
}

static std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

static OutgoingStanza make_stanza(StanzaKind kind, const char* to)
{
    OutgoingStanza stanza = {};
    stanza.kind = kind;
    stanza.to = to_string(to);
    return stanza;
}

// What the program's trace says it read: a line per read, written unbuffered by the session thread
// after the read's events were posted to the GUI thread and before it waits for them to be handled.
struct ReadTrace {
    u32 reads = 0;
    u64 messages = 0;       // in every read traced
    u64 last_messages = 0;  // in the last read traced
};

static ReadTrace read_trace(const std::string& path)
{
    ReadTrace trace;
    std::istringstream lines(read_file(path));
    std::string line;
    while (std::getline(lines, line)) {
        unsigned long long bytes = 0;
        unsigned events = 0, messages = 0;
        if (sscanf(line.c_str(), "tessel: read %llu bytes, %u events, %u messages", &bytes, &events, &messages) != 3)
            continue;
        trace.reads++;
        trace.messages += messages;
        trace.last_messages = messages;
    }
    return trace;
}

// One value of a query on the store, read as text ("" when it fails). While the program runs the
// store is only read (in WAL mode a reader doesn't hold up the program's writes); after the kill it is
// opened for writing, as the program opens it at its next start, so that what the kill left in the
// write-ahead log is recovered first.
static std::string query_store(const std::string& path, const char* sql, bool is_after_kill = false)
{
    sqlite3* db = nullptr;
    std::string value;
    std::string name = path;
    int flags = is_after_kill ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
    if (sqlite3_open_v2(name.c_str(), &db, flags, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 2000);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(statement, 0);
            value = text ? (const char*)text : "";
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return value;
}

typedef TestClient Client;

struct KilledProgram : ::testing::Test {
    gnutls_certificate_credentials_t credentials = nullptr;
    TestClients clients;
    std::string dir;
    pid_t pid = -1;

    void SetUp() override
    {
        install_console_collector();
        credentials = init_tls_global();
        char temp[] = "/tmp/tessel-killed-XXXXXX";
        ASSERT_NE(mkdtemp(temp), nullptr);
        dir = temp;
    }
    void TearDown() override
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        release_test_clients(&clients);
        deinit_tls_global(credentials);
        if (!HasFailure() && !getenv("TESSEL_KEEP_TEST_DIRS")) {
            std::string command = "rm -rf '" + dir + "'";
            EXPECT_EQ(system(command.c_str()), 0);
        } else {
            printf("kept %s\n", dir.c_str());
        }
    }
    Client* log_in(const char* bare_jid)
    {
        return log_in_test_client(&clients, credentials, bare_jid, get_password(), nullptr, 10);
    }
    // Starts the program in dir, its standard output to out.txt and its standard error (the read
    // trace) to trace.txt.
    void start_program()
    {
        const char* binary = getenv("TESSEL_BINARY");
        ASSERT_NE(binary, nullptr);
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (chdir(dir.c_str()) != 0) _exit(127);
            if (!freopen("out.txt", "w", stdout) || !freopen("trace.txt", "w", stderr)) _exit(127);
            setenv("TESSEL_TRACE_READS", "1", 1);
            setenv("ASAN_OPTIONS", "detect_leaks=0:verify_asan_link_order=0", 1);
            // Line by line, for a person reading out.txt after a failure; the test reads only the trace.
            execlp("stdbuf", "stdbuf", "-oL", binary, (char*)nullptr);
            _exit(127);
        }
    }
};

// The user presses Enter in the login page that .tesselrc filled in (the Login button is the default).
// The window is found by the program's pid, on the display the test runs on alone (it moves the X focus).
static bool press_login(pid_t pid)
{
    std::string find = "xdotool search --sync --onlyvisible --pid " + std::to_string(pid) + " --name '^Tessel$'";
    FILE* output = popen(find.c_str(), "r");
    char line[64] = {};
    bool found = output && fgets(line, sizeof(line), output);
    if (output) pclose(output);
    std::string window = found ? std::string(line, strcspn(line, "\n")) : "";
    if (window.empty()) return false;
    return system(("xdotool windowfocus --sync " + window + " key --window " + window + " Return").c_str()) == 0;
}

TEST_F(KilledProgram, KilledDuringAFloodTheStoreHoldsAllButTheLastRead)
{
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "the program needs a display";
    // alice and bob subscribe to each other, as two clients would.
    Client* alice = log_in("alice@localhost");
    Client* bob = log_in("bob@localhost");
    ASSERT_NE(alice, nullptr);
    ASSERT_NE(bob, nullptr);
    ASSERT_NE(session_send(alice->session, make_stanza(STANZA_SUBSCRIBE, "bob@localhost")), 0u);
    ASSERT_TRUE(wait_for_event(bob->log, "subscribe alice@localhost", 1, 10));
    ASSERT_NE(session_send(bob->session, make_stanza(STANZA_SUBSCRIBED, "alice@localhost")), 0u);
    ASSERT_NE(session_send(bob->session, make_stanza(STANZA_SUBSCRIBE, "alice@localhost")), 0u);
    ASSERT_TRUE(wait_for_event(alice->log, "subscribe bob@localhost", 1, 10));
    ASSERT_NE(session_send(alice->session, make_stanza(STANZA_SUBSCRIBED, "bob@localhost")), 0u);
    ASSERT_TRUE(wait_for_event(bob->log, "subscribed alice@localhost", 1, 10));
    ASSERT_TRUE(wait_for_event(alice->log, "subscribed bob@localhost", 1, 10));
    session_stop(alice->session);
    bob->log.take();

    // The program logs in as alice and makes bob a contact when his presence comes.
    std::ofstream rc(dir + "/.tesselrc");
    rc << "bare_jid = alice@localhost\npassword = " << get_password() << "\n";
    rc.close();
    start_program();
    // A key that reached the window before it was ready, under a loaded display, is pressed again.
    bool is_online = false;
    for (int attempt = 0; attempt < 5 && !is_online; attempt++) {
        ASSERT_TRUE(press_login(pid));
        is_online = wait_until([&] { return bob->log.count("available alice@localhost/") > 0; }, 5);
    }
    ASSERT_TRUE(is_online) << read_file(dir + "/out.txt").substr(0, 4000);
    std::string store = dir + "/.tessel.db";
    ASSERT_TRUE(wait_until(
        [&] { return query_store(store, "SELECT count(*) FROM contacts WHERE bare_jid = 'bob@localhost';") == "1"; },
        20));

    for (u32 i = 0; i < FLOOD; i++) {
        OutgoingStanza chat = make_stanza(STANZA_CHAT, "alice@localhost");
        std::string text = "flood " + std::to_string(i);
        chat.text = String{(char*)text.data(), text.size()};
        ASSERT_NE(session_send(bob->session, chat), 0u);
    }
    // Partway: once the program has read a few hundred of them.
    std::string trace_path = dir + "/trace.txt";
    bool is_partway = wait_until([&] { return read_trace(trace_path).messages >= 300; }, 30);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    pid = -1;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ASSERT_TRUE(is_partway) << read_file(trace_path).substr(0, 4000);

    ReadTrace trace = read_trace(trace_path);
    EXPECT_EQ(query_store(store, "PRAGMA integrity_check;", true), "ok");
    std::string count = query_store(store, "SELECT count(*) FROM contact_messages WHERE body LIKE 'flood %';", true);
    ASSERT_NE(count, "");
    u64 stored = strtoull(count.c_str(), nullptr, 10);
    printf("read %llu messages in %u reads (the last %llu), stored %llu of %u sent\n",
           (unsigned long long)trace.messages, trace.reads, (unsigned long long)trace.last_messages,
           (unsigned long long)stored, FLOOD);
    RecordProperty("messages_read", (int)trace.messages);
    RecordProperty("messages_stored", (int)stored);
    // Every read before the last was handled, and so stored, before the next read began.
    EXPECT_GE(stored + trace.last_messages, trace.messages);
    EXPECT_LE(stored, trace.messages + 16384 / 40) << "nothing is stored that wasn't read";
    // The messages stored are the first ones, each once.
    EXPECT_EQ(query_store(store, "SELECT count(DISTINCT body) FROM contact_messages WHERE body LIKE 'flood %';", true),
              std::to_string(stored));
    if (stored) {
        EXPECT_EQ(query_store(store, "SELECT max(CAST(substr(body, 7) AS INTEGER)) FROM contact_messages;", true),
                  std::to_string(stored - 1));
    }
}
