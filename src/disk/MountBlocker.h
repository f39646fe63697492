#pragma once
// Keeps the system from mounting one card while a job erases it or writes its raw
// device. While a blocker lives, every mount of its whole disk and of that disk's
// partitions is refused with "Flintel is writing this card"; other disks mount as
// usual. On this build the refusal is a file in the card bay that the bay's
// diskutil consults before every mount (platform/MountApproval.h).
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace flintel {

class MountBlocker {
public:
    /// Creates and arms a blocker for `wholeDisk` (such as "disk4"). Returns nullptr when
    /// the refusal can't be put in place (the callers then report that mounts couldn't be
    /// kept off the card and touch nothing). A name that isn't a plain disk identifier
    /// (empty, with a "/", or starting with ".") is refused too.
    static std::shared_ptr<MountBlocker> create(const std::string& wholeDisk);

    /// Ends the blocking: the refusal is removed, so every later mount is approved.
    ~MountBlocker();
    MountBlocker(const MountBlocker&) = delete;
    MountBlocker& operator=(const MountBlocker&) = delete;

    /// Lets every mount through from now on (after an erase, so the new volume can mount).
    /// Returns once the change has taken effect: a mount attempted afterwards is approved.
    void allowMounts();

    /// The decision for one mount attempt of `bsdName`: absent approves; a text refuses,
    /// and is the reason shown for it. Empty names (disks without a BSD name) are approved.
    std::optional<std::string> approveMount(const std::string& bsdName) const;

    /// The whole disk this blocker guards.
    const std::string& wholeDisk() const { return wholeDisk_; }

private:
    explicit MountBlocker(std::string wholeDisk);
    void liftRefusal();

    std::string wholeDisk_;
    mutable std::mutex mutex_;   // guards allowing_ and the refusal file
    bool allowing_ = false;
    bool refusalInPlace_ = false;
};

} // namespace flintel
