#pragma once
// The card steps from the erase itself to a mounted, trusted new volume. A volume is
// trusted only once it is proven to sit on the same card (the same registry ID) and to
// carry the expected name. Every step blocks; run them off the main thread.
#include "base/FormatProgress.h"
#include "disk/Card.h"
#include "disk/Filesystem.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flintel {

/// The diskutil arguments that erase the card `identifier` with one MBR partition of
/// `filesystem` named `name`: "eraseDisk", "FAT32" or "ExFAT", name, "MBRFormat", "/dev/<identifier>".
std::vector<std::string> eraseDiskArguments(const std::string& identifier, Filesystem filesystem,
                                            const std::string& name);

/// The progress of the erase as told by one line of the tool's output (trimmed of tabs
/// and space separators), from 0.05 "Starting erase" to 0.80 "Erase finished"; absent
/// for lines that tell nothing.
std::optional<FormatProgress> eraseProgress(std::string_view line);

/// Calls `onProgress` once when `line` tells the erase's progress, not at all otherwise.
/// Runs on the process runner's reader thread.
void reportEraseProgress(const std::string& line, const ProgressCallback& onProgress);

/// Erases `card` with the disk tool and eraseDiskArguments() (no time limit), handing each
/// stdout line to reportEraseProgress() with `onProgress`. Throws what the process runner
/// throws when the tool can't be started, and CommandError with the command text
/// ("diskutil eraseDisk …") and the tool's result for a non-zero status.
void runErase(const Card& card, Filesystem filesystem, const std::string& name,
              const ProgressCallback& onProgress);

/// What the wait for the new partition uses to pause and to read the card. Tests
/// replace them; the defaults sleep on the monotonic clock and read the bay.
struct PartitionWaitSeams {
    std::function<void(std::chrono::milliseconds)> pause;            ///< default: sleep
    std::function<std::optional<uint64_t>(const std::string&)> registryID; ///< default: registryID(forBSDName:)
    std::function<Card(const std::string&)> readCard;                  ///< default: readCard
};

/// Waits for the erased card's new volume named `name`: up to 10 card reads, 0.5 s apart.
/// Returns the first partition that is not EFI and carries exactly that name. Throws
/// FormatError::deviceChanged at once when the card's registry ID is missing or differs,
/// and after the tenth miss.
Partition waitForNewPartition(const Card& card, const std::string& name, const PartitionWaitSeams& seams = {});

/// The mount point of a partition identifier, device path or mount path; absent when
/// it isn't mounted. Query failures are thrown unchanged.
std::optional<std::string> mountPoint(const std::string& target);

/// Proves that the volume at `path` (a mount path or device) is `card`'s volume named
/// `name`, on the same medium; else throws FormatError::deviceChanged.
void checkBelongs(const std::string& path, const Card& card, const std::string& name);

/// Whether a mount is hidden from the file browser.
enum class Nobrowse { off, on };

/// Unmounts `partition` if it is mounted and mounts it again (hidden with Nobrowse::on),
/// then proves the new mount belongs to `card` under `name`. Returns the mount path.
/// A mount that fails the proof is unmounted again before the error is thrown. Tool
/// failures throw CommandError with the tool's own message.
std::string remount(const Partition& partition, const Card& card, const std::string& name, Nobrowse nobrowse);

/// The outcome of mounting the card again for the file browser after the job.
struct MountAfterErase {
    std::optional<std::string> path; ///< where to clean the card; absent: don't clean
    std::vector<std::string> notes;  ///< lines for the job's result

    bool operator==(const MountAfterErase&) const = default;
};

/// Mounts the new volume again, visible, after the job worked on it at `path`. Never
/// throws: a failure gives `path` with "Finder can't see the card. Eject it here before
/// unplugging." while that mount is still the card's, else no path and "The card didn't
/// mount again, so it wasn't cleaned.".
MountAfterErase mountAfterErase(const Card& card, const std::string& name, const std::string& path,
                                const PartitionWaitSeams& seams = {});

} // namespace flintel
