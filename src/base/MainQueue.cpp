/*
 * Keeps the process-wide queue in one atomic pointer that setMainQueue swaps and mainQueue loads;
 * the pointer owns nothing.
 */
#include "base/MainQueue.h"

#include <atomic>
#include <cassert>
#include <stdexcept>

namespace flintel {

namespace {
std::atomic<MainQueue*> current{nullptr};
}

MainQueue& mainQueue() {
    MainQueue* q = current.load();
    if (!q) throw std::logic_error("no main queue installed");
    return *q;
}

void setMainQueue(MainQueue* queue) { current.store(queue); }

void assertMainThread() {
#ifndef NDEBUG
    MainQueue* q = current.load();
    // With no queue installed the check passes.
    assert(!q || q->isMainThread());
#endif
}

} // namespace flintel
