#include "base/Error.h"
#include "base/Task.h"
#include "base/Thread.h"
#include "support/TestMainQueue.h"
#include "support/Thrown.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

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

// A system out of threads (a container's limit on processes) refuses the task's worker:
// the starter learns why as an error of ours, the body never runs and lets go of what
// it holds, and the count of running tasks stays as it was.
TEST(Task, AWorkerThatCantStartIsTheStartersErrorAndLeavesTheCountAsItWas) {
    const int before = Task::runningCount();
    auto held = std::make_shared<int>(0);
    std::atomic<bool> ran{false};
    refuseThreadStartForTesting(1);
    const auto error = test::thrownBy<SystemError>(
        [&] { Task::run([&ran, held](std::stop_token) { ran = true; }); });
    refuseThreadStartForTesting(0);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), "Couldn't start a thread: Resource temporarily unavailable");
    EXPECT_EQ(Task::runningCount(), before);
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_FALSE(ran);

    // The next start goes through as ever.
    Task task = Task::run([&ran](std::stop_token) { ran = true; });
    EXPECT_TRUE(task.waitFor(5000));
    EXPECT_TRUE(ran);
}
