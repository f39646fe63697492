#include "base/Error.h"
#include "base/MainQueue.h"
#include "base/Task.h"
#include "base/Thread.h"
#include "base/Thread_p.h"
#include "support/StalledChild.h"
#include "support/TestMainQueue.h"
#include "support/Thrown.h"

#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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

namespace FLINTEL_TEST_FILE {

// A main queue whose test takes each block to run and decides when to free it, as a
// queue that holds on to a block after running it would.
class HandingQueue : public MainQueue {
public:
    HandingQueue() : mainThread_(std::this_thread::get_id()) { setMainQueue(this); }
    ~HandingQueue() override { setMainQueue(nullptr); }
    void post(std::function<void()> block) override {
        std::lock_guard lock(mutex_);
        blocks_.push_back(std::move(block));
        posted_.notify_all();
    }
    bool isMainThread() const override { return std::this_thread::get_id() == mainThread_; }
    std::function<void()> next() {
        std::unique_lock lock(mutex_);
        posted_.wait(lock, [&] { return !blocks_.empty(); });
        std::function<void()> block = std::move(blocks_.front());
        blocks_.pop_front();
        return block;
    }

private:
    std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<std::function<void()>> blocks_;
    std::thread::id mainThread_;
};

} // namespace FLINTEL_TEST_FILE

// What a block throws on the main thread reaches the worker that waits for it, whole,
// and from then on belongs to that worker alone: here the main thread frees the block
// only after the worker has read the error, with nothing to order the two but the
// error itself. (Under ThreadSanitizer, a reference to the error left with the block
// makes its free there a race with the worker's read.)
TEST(MainQueue, WhatTheBlockThrowsIsTheWaitingWorkersAlone) {
    FLINTEL_TEST_FILE::HandingQueue queue;
    std::atomic<bool> read{false};
    std::string message;
    std::thread worker([&] {
        try {
            runOnMain([]() -> int { throw SystemError("The card is busy."); });
        } catch (const SystemError& error) {
            message = error.message();
        }
        read.store(true, std::memory_order_relaxed); // orders nothing, on purpose
    });
    std::function<void()> block = queue.next();
    block();
    while (!read.load(std::memory_order_relaxed)) std::this_thread::yield();
    block = nullptr;
    worker.join();
    EXPECT_EQ(message, "The card is busy.");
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

// The tests' stalled child is forked once threads that earlier work left ending (a tool's
// readers, a task's last steps) are gone, so the child may start threads of its own: a
// child forked beside them under ThreadSanitizer dies at its first thread.
TEST(StalledChild, IsForkedOnceThreadsThatAreEndingHaveGone) {
    std::thread([] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }).detach();
    test::StalledChild child([](const std::function<void()>& stall) {
        std::thread([] {}).join();
        stall();
    });
    EXPECT_TRUE(child.stalled());
}

// A thread that stays past the wait is the reason the test fails, said as such, and no
// child is forked beside it: one forked anyway could fail only under ThreadSanitizer.
TEST(StalledChild, BesideAThreadThatStaysFailsWithTheReasonAndForksNothing) {
    // Statics: the statement checked for its failure may not name local variables.
    static std::atomic<bool> leave{false};
    static std::unique_ptr<test::StalledChild> child;
    // Two, so they outnumber the one ThreadSanitizer may not have started yet.
    auto stay = [] {
        while (!leave) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    std::thread staying(stay), stayingToo(stay);
    EXPECT_NONFATAL_FAILURE(child = std::make_unique<test::StalledChild>(
                                [](const std::function<void()>& stall) { stall(); }, std::chrono::milliseconds(100)),
                            "other thread(s) of the test still ran after 100 ms");
    leave = true;
    staying.join();
    stayingToo.join();
    EXPECT_FALSE(child->stalled());
    child.reset();
}
