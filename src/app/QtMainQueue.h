#pragma once
// The main queue on Qt's event loop: a posted block waits in a queue of our own
// and a queued call on an object that lives in the main thread runs it on a later
// turn of the loop, one block a turn, in the order posted. The hand-over goes
// through our own lock, so what a worker wrote before posting is seen by the
// block, by the thread sanitizer too, whatever Qt does inside its event queue.
#include "base/MainQueue.h"

#include <QObject>

#include <deque>
#include <functional>
#include <mutex>

namespace flintel {

class QtMainQueue : public MainQueue {
public:
    /// Binds the queue to the calling thread, which must be the thread of the
    /// application object, and installs it as the process-wide main queue.
    QtMainQueue();
    /// Removes itself as the process-wide main queue; blocks posted later are
    /// dropped.
    ~QtMainQueue() override;
    QtMainQueue(const QtMainQueue&) = delete;
    QtMainQueue& operator=(const QtMainQueue&) = delete;

    /// Queues `block` on the main thread's event loop. Any thread; never waits.
    void post(std::function<void()> block) override;
    /// True on the thread the queue was made on.
    bool isMainThread() const override;

private:
    /// Runs the oldest block waiting; main thread.
    void runNext();

    QObject* receiver_;
    std::mutex lock_;
    std::deque<std::function<void()>> waiting_;
};

} // namespace flintel
