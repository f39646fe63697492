#pragma once
// A main queue for tests: posted blocks wait until the test drains them on its own thread.
#include "base/MainQueue.h"

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace flintel::test {

class TestMainQueue : public MainQueue {
public:
    /// Installs itself as the process-wide main queue; the constructing thread is the main thread.
    TestMainQueue();
    ~TestMainQueue() override;

    void post(std::function<void()> block) override;
    bool isMainThread() const override;

    /// Runs every block posted so far (and those they post); returns how many ran.
    int drain();
    /// Drains until `predicate` holds or `timeout` passes; true when it held.
    bool runUntil(const std::function<bool()>& predicate,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
    size_t pending() const;
    /// Drains until no flintel::Task runs in the process and nothing is posted, calling
    /// `nudge` (wake sleepers, answer prompts) each round; false when `timeout` passed
    /// first. A test calls it before freeing anything its tasks' bodies may reach.
    bool settle(const std::function<void()>& nudge = {},
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

private:
    mutable std::mutex mutex_;
    std::deque<std::function<void()>> blocks_;
    std::thread::id mainThread_;
};

} // namespace flintel::test
