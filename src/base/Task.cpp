#include "base/Task.h"

#include "base/Error.h"

#include <chrono>
#include <thread>

namespace flintel {

void checkCancellation(const std::stop_token& token) {
    if (token.stop_requested()) throw CancellationError();
}

Task Task::run(std::function<void(std::stop_token)> body) {
    Task task;
    task.state_ = std::make_shared<State>();
    std::thread([state = task.state_, body = std::move(body)]() {
        try {
            body(state->source.get_token());
        } catch (...) {
            // A task reports its outcome through its own body; nothing escapes.
        }
        std::lock_guard lock(state->mutex);
        state->finished = true;
        state->done.notify_all();
    }).detach();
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

std::stop_token Task::token() const { return state_ ? state_->source.get_token() : std::stop_token(); }

} // namespace flintel
