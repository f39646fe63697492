#pragma once
// The main queue on Qt's event loop: a posted block becomes a queued call on an
// object that lives in the main thread, so it runs on a later turn of the loop.
#include "base/MainQueue.h"

#include <QObject>

#include <functional>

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
    QObject* receiver_;
};

} // namespace flintel
