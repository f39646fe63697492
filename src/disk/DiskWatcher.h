#pragma once
// Tells its owner, on the main thread, that something about the attached disks
// changed: a disk appeared or disappeared, a volume was mounted or unmounted, a medium
// was inserted. It says nothing about what changed; the owner lists the cards again.
// On this build the events come from the card bay's events file, one line per event.
#include <functional>
#include <memory>
#include <thread>

namespace flintel {

class DiskWatcher {
public:
    /// Creates and starts a watcher that calls `onChange` on the main queue once for every
    /// disk event (a burst of events gives a burst of calls; the owner coalesces them).
    /// Returns nullptr when the disk events can't be watched. Create and release it on
    /// the main thread: after release `onChange` is never called again, not even for
    /// events that were already on their way.
    static std::unique_ptr<DiskWatcher> create(std::function<void()> onChange);

    ~DiskWatcher();
    DiskWatcher(const DiskWatcher&) = delete;
    DiskWatcher& operator=(const DiskWatcher&) = delete;

    struct State;

private:
    explicit DiskWatcher(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
    std::thread reader_;
};

} // namespace flintel
