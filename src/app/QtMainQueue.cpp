#include "app/QtMainQueue.h"

#include <QMetaObject>
#include <QThread>

namespace flintel {

namespace {

// The object whose queued calls run the blocks. The call is made by name, so the
// call and everything Qt keeps for it are made inside Qt; the block itself waits
// in the queue's own list, so nothing written by the posting thread is read
// through Qt's event queue, where the thread sanitizer can't see the hand-over.
class Receiver : public QObject {
    Q_OBJECT
public:
    explicit Receiver(std::function<void()> runNext) : runNext_(std::move(runNext)) {}

    Q_INVOKABLE void runNext() { runNext_(); }

private:
    std::function<void()> runNext_;
};

} // namespace

QtMainQueue::QtMainQueue() : receiver_(new Receiver([this] { runNext(); })) { setMainQueue(this); }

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
    // One call per block: each call runs the oldest, so the order holds and every
    // block keeps a turn of the loop of its own.
    QMetaObject::invokeMethod(receiver_, "runNext", Qt::QueuedConnection);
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

#include "QtMainQueue.moc"
