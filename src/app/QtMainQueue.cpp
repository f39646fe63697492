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
    QMetaObject::invokeMethod(receiver_, [block = std::move(block)] { block(); }, Qt::QueuedConnection);
}

bool QtMainQueue::isMainThread() const { return QThread::currentThread() == receiver_->thread(); }

} // namespace flintel
