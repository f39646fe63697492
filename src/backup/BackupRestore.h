#pragma once
// Restoring a backup folder onto a card's mounted volumes. Nothing on the card is
// ever overwritten or deleted: whatever already sits at a backup file's path is
// kept. The space each volume needs is estimated before the first byte.
#include "backup/CardBackup.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

namespace flintel {

/// What one restore did.
struct RestoreReport {
    /// Files copied onto the card.
    int64_t files = 0;
    /// Sum of the copied files' sizes.
    int64_t bytes = 0;
    /// Backup files not copied because something already sits at their path or a
    /// file blocks the folder they belong in.
    int64_t kept = 0;

    bool operator==(const RestoreReport&) const = default;
};

namespace CardBackup {

/// Copies `backup` onto the card's volumes (mount paths, in card order): the whole
/// backup onto a single volume, or each volume's same-named subfolder onto it.
/// Throws Failure::noMatch (no volume, or no volume found its folder),
/// Failure::notCardVolume and Failure::cardFull before writing anything; during the copy Failure::changed,
/// SystemError or CancellationError, keeping what was already copied and deleting
/// only the file being written. `proveCard`, when given, runs once the volumes' folders
/// are open and before anything is planned or written: the caller proves there that
/// the card is still the one it checked (what the folders opened belong to from then
/// on); what it throws ends the restore.
RestoreReport restore(const std::filesystem::path& backup, const std::vector<std::string>& volumes,
                      const ProgressCallback& progress, std::stop_token stop = {},
                      const std::function<void()>& proveCard = {});

/// Estimated bytes the files and new folders take on a volume with `blockSize`
/// (below 2 counts as 1): each new folder 2b + 512, each file its size rounded up
/// to whole blocks plus b + 512.
int64_t cardSpaceNeeded(const std::vector<int64_t>& fileSizes, int64_t newFolders,
                        int64_t blockSize);

/// True when `picked` (links resolved) is a folder directly inside `root` (links
/// resolved) and is neither one of the card's volumes nor inside one.
bool isBackupFolder(const std::filesystem::path& picked, const std::filesystem::path& root,
                    const std::vector<std::string>& volumes);

} // namespace CardBackup
} // namespace flintel
