#pragma once
// Waiting in a test for what another thread or process brings about, with a limit.
#include <chrono>
#include <thread>

namespace flintel::test {

/// Asks `done` every `every` until it answers true; false when `limit` passed first.
template <typename Done>
bool waitUntil(Done&& done, std::chrono::milliseconds limit = std::chrono::seconds(5),
               std::chrono::milliseconds every = std::chrono::milliseconds(1)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(every);
    }
    return true;
}

} // namespace flintel::test
