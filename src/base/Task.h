#pragma once
// Background tasks with cooperative cancellation. A task runs on its own worker
// thread; cancelling sets its stop token and never blocks the caller.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

namespace flintel {

/// Throws CancellationError when `token` has been asked to stop.
void checkCancellation(const std::stop_token& token);

class Task {
public:
    Task() = default;
    /// Starts `body` on a new detached worker thread. Throws SystemError when the
    /// system can't start one (startThread()); `body` is then released unrun.
    static Task run(std::function<void(std::stop_token)> body);

    /// Asks the task to stop; returns at once.
    void cancel();
    bool isCancelled() const;
    /// True when this handle refers to a task at all.
    bool valid() const { return state_ != nullptr; }
    /// True once the body has returned (or thrown).
    bool finished() const;
    /// Blocks until the body has returned. Never call on the main thread of the app.
    void wait() const;
    /// Waits up to `ms` milliseconds; true when finished.
    bool waitFor(int ms) const;
    std::stop_token token() const;

    /// How many task bodies are running in this process now (their captures
    /// released once this drops). Lets a caller that owns what the bodies touch
    /// wait until none can reach it any more.
    static int runningCount();

private:
    struct State {
        std::stop_source source;
        mutable std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
    };
    std::shared_ptr<State> state_;
};

} // namespace flintel
