// The GUI idle queue: records posted from any thread run once each, on the thread iterating the main
// context, in posting order.
#include <gtest/gtest.h>
#include <glib.h>

#include <thread>
#include <utility>
#include <vector>

#include "app/gui_poster.h"

namespace {

// However many wait, each record runs once, and the records of each thread in the order it posted them.
TEST(GuiPoster, PostedRecordsRunOnceInPostingOrder)
{
    static std::vector<std::pair<int, int>> ran;
    ran.clear();
    struct Numbered {
        int thread;
        int n;
    };
    GuiHandler run = [](void* record) {
        Numbered* numbered = (Numbered*)record;
        ran.emplace_back(numbered->thread, numbered->n);
        delete numbered;
        return (int)G_SOURCE_REMOVE;
    };
    const int per_thread = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; t++)
        threads.emplace_back([t, run] {
            for (int n = 0; n < per_thread; n++) post_to_gui(run, new Numbered{t, n});
        });
    for (std::thread& thread : threads) thread.join();
    while (ran.size() < 3u * per_thread && g_main_context_iteration(nullptr, TRUE)) {
    }
    ASSERT_EQ(ran.size(), 3u * per_thread);
    int next[3] = {0, 0, 0};
    for (auto& [thread, n] : ran) {
        ASSERT_EQ(n, next[thread]) << "thread " << thread;
        next[thread]++;
    }
    EXPECT_FALSE(g_main_context_pending(nullptr)) << "nothing is left queued";
}

// A record posted while the queue drains (a handler that posts, as a session's handler may) runs too.
TEST(GuiPoster, ARecordPostedByAHandlerRunsAfterIt)
{
    static std::vector<int> ran;
    ran.clear();
    static GuiHandler second = [](void*) {
        ran.push_back(2);
        return (int)G_SOURCE_REMOVE;
    };
    post_to_gui(
        [](void*) {
            ran.push_back(1);
            post_to_gui(second, nullptr);
            return (int)G_SOURCE_REMOVE;
        },
        nullptr);
    for (int i = 0; i < 1000 && ran.size() < 2; i++) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    EXPECT_FALSE(g_main_context_pending(nullptr));
}

}  // namespace
