#include "platform/wake_signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Wake-ups given before anyone waits are kept, one per Post, and each wait
// takes exactly one.
TEST(WakeSignal, KeepsEveryPostUntilItIsTaken) {
    WakeSignal s;
    EXPECT_FALSE(s.WaitFor(0));
    EXPECT_FALSE(s.WaitFor(5));
    s.Post();
    s.Post();
    EXPECT_TRUE(s.WaitFor(0));
    s.Wait();
    EXPECT_FALSE(s.WaitFor(0));
}

// A thread sleeping on its signal is woken by a Post from another thread,
// once for each Post: every handed value arrives, none twice.
TEST(WakeSignal, WakesTheSleeperOncePerPost) {
    WakeSignal toWorker, toGiver;
    std::atomic<int> box{0};
    std::vector<int> got;
    std::thread worker([&] {
        for (int i = 0; i < 200; ++i) {
            if (i % 2) {
                toWorker.Wait();
            } else {
                ASSERT_TRUE(toWorker.WaitFor(60000));
            }
            got.push_back(box.load());
            toGiver.Post();
        }
    });
    for (int i = 1; i <= 200; ++i) {
        box.store(i);
        toWorker.Post();
        toGiver.Wait();
    }
    worker.join();
    ASSERT_EQ(got.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i + 1);
    EXPECT_FALSE(toWorker.WaitFor(0));
}

}  // namespace
