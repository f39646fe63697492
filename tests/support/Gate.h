#pragma once
// A gate that holds a fake service until the test lets it go.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace flintel::test {

/// Holds every service that passes it until opened. A stop request doesn't open
/// it, so a held service behaves like one that ignores cancellation.
class Gate {
public:
    /// Lets every held service go, and every later one straight through.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    /// Called by the fake service: waits here until the gate is open.
    void pass() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    /// True once a service has arrived at the gate.
    bool arrived() const {
        std::lock_guard lock(mutex_);
        return waiting_ > 0;
    }
    /// Waits until a service has arrived at the gate; false when none came in time.
    bool waitForArrival(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return waiting_ > 0; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int waiting_ = 0;
};

} // namespace flintel::test
