#include "base/Error.h"
#include "base/Task.h"
#include "support/TestMainQueue.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace flintel;

TEST(Task, CancelStopsTheBodyWithoutBlocking) {
    std::atomic<bool> sawCancel{false};
    Task task = Task::run([&](std::stop_token token) {
        try {
            for (;;) {
                checkCancellation(token);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        } catch (const CancellationError&) {
            sawCancel = true;
        }
    });
    task.cancel();
    EXPECT_TRUE(task.waitFor(5000));
    EXPECT_TRUE(sawCancel);
}

TEST(MainQueue, RunOnMainReturnsTheBlocksResult) {
    test::TestMainQueue queue;
    std::atomic<int> result{0};
    Task task = Task::run([&](std::stop_token) { result = runOnMain([] { return 42; }); });
    ASSERT_TRUE(queue.runUntil([&] { return result == 42; }));
    task.wait();
}
