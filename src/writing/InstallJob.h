#pragma once
// The whole "Format & Install…" action once the user confirmed it: the firmware file set
// is proved unchanged, undamaged and small enough, the card is erased into one volume and
// mounted hidden, the archive is extracted onto it, the macOS files are removed and the
// volume is shown to the file browser again. Every check that can refuse the job runs
// before the erase, so a refusal leaves the card as it was.
#include "base/Error.h"
#include "base/FormatProgress.h"
#include "catalog/Catalog.h"
#include "disk/Card.h"
#include "disk/Erase.h"
#include "writing/FirmwareSource.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

namespace flintel {

/// What a finished install reports.
struct InstallResult {
    /// "<name>, FAT32." or "<name>, exFAT.".
    std::string summary;
    /// Lines to show below the result: the Spotlight warning, mount notes, cleaning problems.
    std::vector<std::string> warnings;
    /// True when the new volume is mounted and the window should offer "Eject".
    bool ejectNext = false;

    friend bool operator==(const InstallResult&, const InstallResult&) = default;
};

/// A failure on the erased card's volume together with the warnings gathered before it,
/// so the user learns both what failed and, say, that the card can't be seen in Finder.
class InstallError : public Error {
public:
    /// `warnings` is never empty (without warnings the failure itself is raised).
    InstallError(std::exception_ptr underlying, std::vector<std::string> warnings)
        : underlying_(std::move(underlying)), warnings_(std::move(warnings)) {}

    /// The error that stopped the job (a stop shows as FlashError::cancelled here).
    const std::exception_ptr& underlying() const { return underlying_; }
    const std::vector<std::string>& warnings() const { return warnings_; }

    /// The underlying error's message, then each warning, separated by blank lines.
    std::string message() const override;

private:
    std::exception_ptr underlying_;
    std::vector<std::string> warnings_;
};

/// Counts the archive tool's stderr lines during the extraction. Shared between the job
/// and the process runner's stderr reader thread, hence the lock.
class LineCounter {
public:
    /// Counts one more line; returns the count including it.
    int64_t add();
    /// The lines counted so far.
    int64_t count() const;

private:
    mutable std::mutex lock_;
    int64_t count_ = 0;
};

/// The progress of the copy after `lines` stderr lines of an archive of `entryCount`
/// files: 0.4 rising evenly to 0.95 at the last entry, and never beyond.
double copyFraction(int64_t lines, int64_t entryCount);

/// Refuses a file set that can't go onto a card of `cardSize` bytes formatted as
/// `filesystem`: FirmwareError::fileTooLargeForFAT32 for a file of 4 GiB or more on FAT32,
/// FirmwareError::doesNotFit when its files, one cluster per file and folder (on a card
/// below the catalog rule's sizes, the cluster its erase makes), and a hundredth of the
/// card for the file system would leave less than 1 MiB free. Images
/// and file sets of unknown size pass.
void checkFits(const FirmwareSource& source, int64_t cardSize, DevicePreset::Filesystem filesystem);

/// The archive tool's arguments that extract `archive` into `mountPath` without owners,
/// permissions, extended attributes or macOS metadata ("__MACOSX", "._*", ".DS_Store").
std::vector<std::string> extractArguments(const std::filesystem::path& archive, const std::string& mountPath);

/// Installs the file set `source` (inspected earlier; it is inspected again here) onto
/// `card` as the user confirmed it, as one MBR volume of `device.filesystem` named `name`.
/// Blocking; run it off the main thread. `diskImages` goes to the card check only.
///
/// Progress: 0 "Checking the firmware file", 0.008 "Unmounting card", the erase's lines
/// scaled into 0.02 to 0.32, 0.34 "Turning off Spotlight indexing", 0.4 to 0.95 "Copying
/// firmware files", 0.96 "Removing macOS files", 1 "Done".
///
/// Before the erase throws FirmwareError (onTheCard for an archive the erase would take
/// with it), FormatError, the tools' errors or CancellationError, and the card is
/// untouched. A failed erase throws the tool's CommandError; another medium found in the
/// reader at any step after it FormatError::changedAfterErase (never success: the volume
/// is written and cleaned only through a descriptor of its proved folder, and the medium
/// is proved again after the copy and the cleaning); a volume that doesn't come back
/// throws FirmwareError::unreadable. A failure on the new volume (a failed extraction,
/// FlashError::cancelled) is thrown as is, or inside InstallError when warnings were
/// gathered. `seams` let tests shorten the waits for the new volume.
InstallResult installFiles(const Card& card, const FirmwareSource& source, const DevicePreset& device,
                           const std::string& name, DiskImages diskImages, const ProgressCallback& progress,
                           std::stop_token token = {}, const PartitionWaitSeams& seams = {});

} // namespace flintel
