#include "base/Task.h"

#include "base/Error.h"
#include "base/Log.h"
#include "base/Thread.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace flintel {

namespace {
std::atomic<int> running{0};
} // namespace

void checkCancellation(const std::stop_token& token) {
    if (token.stop_requested()) throw CancellationError();
}

Task Task::run(std::function<void(std::stop_token)> body) {
    Task task;
    task.state_ = std::make_shared<State>();
    std::function<void()> worker = [state = task.state_, body = std::move(body)]() mutable {
        try {
            body(state->source.get_token());
        } catch (...) {
            // A task reports its outcome through its own body; what escapes it is a fault.
            log::caught("base", "a task's body let an error escape");
        }
        // What the body captured goes before anyone learns it finished: a waiter
        // may free what those captures point at the moment it hears.
        body = nullptr;
        {
            std::lock_guard lock(state->mutex);
            state->finished = true;
            state->done.notify_all();
        }
        running.fetch_sub(1);
    };
    // Counted before the thread exists, so a body that ends at once never takes the
    // count below what runs; a thread that can't start gives its count back.
    running.fetch_add(1);
    try {
        startThread(std::move(worker)).detach();
    } catch (...) {
        running.fetch_sub(1);
        throw;
    }
    return task;
}

void Task::cancel() {
    if (state_) state_->source.request_stop();
}

bool Task::isCancelled() const { return state_ && state_->source.stop_requested(); }

bool Task::finished() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->finished;
}

void Task::wait() const {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    state_->done.wait(lock, [&] { return state_->finished; });
}

bool Task::waitFor(int ms) const {
    if (!state_) return true;
    std::unique_lock lock(state_->mutex);
    return state_->done.wait_for(lock, std::chrono::milliseconds(ms), [&] { return state_->finished; });
}

int Task::runningCount() { return running.load(); }

std::stop_token Task::token() const { return state_ ? state_->source.get_token() : std::stop_token(); }

} // namespace flintel
