#pragma once
// The main thread's queue. All model state belongs to the main thread; work on
// other threads hands results back by posting blocks here.
#include "base/Attempt.h"

#include <functional>
#include <future>
#include <thread>

namespace flintel {

class MainQueue {
public:
    virtual ~MainQueue() = default;
    /// Runs `block` later on the main thread. Never waits for it.
    virtual void post(std::function<void()> block) = 0;
    /// True on the thread that drains this queue.
    virtual bool isMainThread() const = 0;
};

/// The process-wide main queue (set once by the app or a test).
MainQueue& mainQueue();
/// Installs `queue` as the process-wide main queue; nullptr removes it.
void setMainQueue(MainQueue* queue);

/// Runs `block` on the main thread and waits for its result. Only for worker
/// threads: on the main thread it runs the block directly.
template <typename F>
auto runOnMain(F block) -> decltype(block()) {
    using R = decltype(block());
    if (mainQueue().isMainThread()) return block();
    // What the block threw comes back as its only reference (see Attempt.h).
    auto promise = std::make_shared<std::promise<Attempt<R>>>();
    auto future = promise->get_future();
    mainQueue().post([promise, block = std::move(block)]() mutable { promise->set_value(attempt(block)); });
    if constexpr (std::is_void_v<R>) {
        take(future.get());
    } else {
        return take(future.get());
    }
}

/// Debug check that the caller runs on the main thread.
void assertMainThread();

} // namespace flintel
