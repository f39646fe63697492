#include "app/QtMainQueue.h"

#include <QMetaObject>
#include <QThread>

namespace flintel {

QtMainQueue::QtMainQueue() : receiver_(new QObject()) { setMainQueue(this); }

QtMainQueue::~QtMainQueue() {
    setMainQueue(nullptr);
    // Deleting the receiver discards the calls still queued for it, so a block
    // posted by a late worker never runs against objects that are gone.
    delete receiver_;
}

void QtMainQueue::post(std::function<void()> block) {
    {
        std::lock_guard hold(lock_);
        waiting_.push_back(std::move(block));
    }
    // One queued call per block: each call runs the oldest, so the order holds
    // and every block keeps a turn of the loop of its own.
    QMetaObject::invokeMethod(receiver_, [this] { runNext(); }, Qt::QueuedConnection);
}

void QtMainQueue::runNext() {
    std::function<void()> block;
    {
        std::lock_guard hold(lock_);
        if (waiting_.empty()) return;
        block = std::move(waiting_.front());
        waiting_.pop_front();
    }
    block();
}

bool QtMainQueue::isMainThread() const { return QThread::currentThread() == receiver_->thread(); }

} // namespace flintel
