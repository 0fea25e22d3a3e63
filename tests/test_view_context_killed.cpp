// Store, then send: a window killed after a revision is stored and before it is sent. The peer never
// holds what the author lacks, and the next log-in sends it, once. Each run of the windows is a child
// process of its own, so that the kill is a real one; the second runs on copies of the first's stores.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "gui_harness.h"
#include "ui/app_window.h"
#include "ui/procedure_creation_page.h"

namespace {

std::string str(String s)
{
    return std::string(s.data, s.size);
}

Procedure* find_procedure(AppWindow* window, const char* title)
{
    for (u32 i = 0; i < window->procedures.count; i++)
        if (str(window->procedures.procedures[i]->title) == title) return window->procedures.procedures[i];
    return nullptr;
}

void commit_text(ClauseView* view, const char* text)
{
    gtk_widget_grab_focus(GTK_WIDGET(view->text_view));
    send_focus_change(GTK_WIDGET(view->text_view), true);
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(view->text_view), "", 0);
    insert_text_view_text(GTK_WIDGET(view->text_view), text);
    EXPECT_TRUE(click_button(GTK_WIDGET(view->commit_button)));
}

// Runs body in a child process; its exit status (a signal shows as 128 + its number).
int run_child(const std::function<void()>& body)
{
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        body();
        fflush(stdout);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

// A count on a store, read through a connection of the test's own (-1 when it fails).
s64 count_in(const std::string& path, const char* sql)
{
    sqlite3* db = nullptr;
    s64 n = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW)
            n = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return n;
}

std::string read_line(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

const char* BETWEEN = "SELECT COUNT(*) FROM clause_revisions WHERE text = 'stored, then killed'";

TEST(ViewContextKilled, AStepStoredButNotSentWhenKilledIsSentOnceAtTheNextLogIn)
{
    ASSERT_TRUE(have_test_server()) << "run through tests/with_prosody.sh";
    char share_template[] = "/tmp/tessel-killed-send.XXXXXX";
    ASSERT_NE(mkdtemp(share_template), nullptr);
    std::string share = share_template;

    // The first run: a procedure with alice's revision and bob's counter, then bob's window closes
    // and alice commits again, killed between the store and the send.
    int first = run_child([&] {
        harness_init();
        std::ofstream(share + "/first") << harness_workdir() << "\n";
        sqlite3* alice_db = open_user_db("alice");
        sqlite3* bob_db = open_user_db("bob");
        AppWindow* alice = open_user_window("alice", alice_db);
        AppWindow* bob = open_user_window("bob", bob_db);
        ASSERT_TRUE(make_mutual_contacts(alice, bob));
        ProcedureCreationPage* creation = alice->procedure_creation_page;
        set_entry_text(GTK_WIDGET(creation->title_entry), "Killed");
        set_entry_text(GTK_WIDGET(creation->contractor_entry), "bob@localhost");
        ASSERT_TRUE(click_button(GTK_WIDGET(creation->begin_button)));
        Procedure* procedure = find_procedure(alice, "Killed");
        ASSERT_NE(procedure, nullptr);
        ASSERT_TRUE(pump_until([&] { return find_procedure(bob, "Killed") != nullptr; }, 20));
        Procedure* bob_procedure = find_procedure(bob, "Killed");
        ASSERT_TRUE(click_button(GTK_WIDGET(procedure_view_of(alice, procedure)->add_clause_button)));
        Clause* clause = procedure->clauses[0];
        ClauseView* view = clause_view_of(alice, procedure, clause);
        commit_text(view, "alice first");
        ASSERT_TRUE(pump_until([&] { return bob_procedure->clauses_count == 1 && bob_procedure->clauses[0]->revisions_count == 1; }, 20));
        commit_text(clause_view_of(bob, bob_procedure, bob_procedure->clauses[0]), "bob counter");
        ASSERT_TRUE(pump_until([&] { return clause->revisions_count == 2; }, 20));
        quit_user_window(bob);
        setenv("TESSEL_TEST_KILL_BEFORE_SEND", "1", 1);
        commit_text(view, "stored, then killed");
        ADD_FAILURE() << "the commit should have ended the process";
    });
    ASSERT_EQ(first, 128 + SIGKILL);
    std::string first_dir = read_line(share + "/first");
    ASSERT_FALSE(first_dir.empty());
    // Alice's store has the revision and the queue's row naming it; bob's has neither.
    EXPECT_EQ(count_in(first_dir + "/alice/.tessel.db", BETWEEN), 1);
    EXPECT_EQ(count_in(first_dir + "/alice/.tessel.db", "SELECT COUNT(*) FROM outbox"), 1);
    EXPECT_EQ(count_in(first_dir + "/bob/.tessel.db", BETWEEN), 0);
    EXPECT_EQ(count_in(first_dir + "/bob/.tessel.db", "SELECT COUNT(*) FROM clause_revisions"), 2);

    // The second run, on copies of those stores: bob logs in, then alice, whose log-in sends it.
    int second = run_child([&] {
        harness_init();
        std::ofstream(share + "/second") << harness_workdir() << "\n";
        std::string copy = "cp -a '" + first_dir + "/alice' '" + first_dir + "/bob' '" + harness_workdir() + "/'";
        ASSERT_EQ(system(copy.c_str()), 0);
        AppWindow* bob = open_user_window("bob", open_user_db("bob"));
        Procedure* bob_procedure = find_procedure(bob, "Killed");
        ASSERT_NE(bob_procedure, nullptr);
        Clause* bob_clause = bob_procedure->clauses[0];
        ASSERT_EQ(bob_clause->revisions_count, 2u);
        AppWindow* alice = open_user_window("alice", open_user_db("alice"));
        ASSERT_TRUE(pump_until([&] { return bob_clause->revisions_count == 3; }, 20));
        EXPECT_EQ(str(bob_clause->revisions[2]->text), "stored, then killed");
        EXPECT_EQ(get_outbox_count(alice->outbox), 0u);
        EXPECT_TRUE(wait_console_contains("Info: 1 of 1 queued actions sent.\n"));
        quit_user_window(alice);
        quit_user_window(bob);
    });
    EXPECT_EQ(second, 0);
    std::string second_dir = read_line(share + "/second");
    EXPECT_EQ(count_in(second_dir + "/bob/.tessel.db", BETWEEN), 1) << "stored once";
    EXPECT_EQ(count_in(second_dir + "/alice/.tessel.db", "SELECT COUNT(*) FROM outbox"), 0);
    if (!HasFailure()) {
        std::string clean = "rm -rf '" + share + "' '" + first_dir + "' '" + second_dir + "'";
        EXPECT_EQ(system(clean.c_str()), 0);
    }
}

}  // namespace
