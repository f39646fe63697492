/*
 * Queues blocks posted from other threads under a mutex and runs them on the thread that calls
 * drain. runUntil and settle are polling loops around drain, each with a steady-clock deadline.
 * The queue installs itself in its constructor and clears the process-wide pointer in its
 * destructor, so it must outlive whatever may still post.
 */
#include "support/TestMainQueue.h"

#include "base/Task.h"

namespace flintel::test {

TestMainQueue::TestMainQueue() : mainThread_(std::this_thread::get_id()) { setMainQueue(this); }

TestMainQueue::~TestMainQueue() { setMainQueue(nullptr); }

void TestMainQueue::post(std::function<void()> block) {
    std::lock_guard lock(mutex_);
    blocks_.push_back(std::move(block));
}

bool TestMainQueue::isMainThread() const { return std::this_thread::get_id() == mainThread_; }

int TestMainQueue::drain() {
    int ran = 0;
    for (;;) {
        std::function<void()> block;
        {
            std::lock_guard lock(mutex_);
            if (blocks_.empty()) return ran;
            // Moved out so that it runs with the mutex released: a block that posts would
            // otherwise lock it twice.
            block = std::move(blocks_.front());
            blocks_.pop_front();
        }
        block();
        ++ran;
    }
}

bool TestMainQueue::runUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        drain();
        if (predicate()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool TestMainQueue::settle(const std::function<void()>& nudge, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (nudge) nudge();
        drain();
        // The task count is read first: a task that posts and ends between the two reads still
        // shows up in pending.
        if (Task::runningCount() == 0 && pending() == 0) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

size_t TestMainQueue::pending() const {
    std::lock_guard lock(mutex_);
    return blocks_.size();
}

} // namespace flintel::test
