#pragma once
// Everything the application model asks of the rest of the system, as plain
// functions. The app wires the real services (AppServices::standard()); tests
// hand the model fakes, so the model runs fast and deterministically.
//
// Every function here is blocking and is called off the main thread, except
// makeDiskWatcher and now, which the model calls on the main thread. A function
// that is not set counts as one that fails.
#include "backup/BackupRestore.h"
#include "backup/CardBackup.h"
#include "catalog/Catalog.h"
#include "disk/Card.h"
#include "disk/CardCleaning.h"
#include "disk/DiskWatcher.h"
#include "releases/FirmwareDownloader.h"
#include "writing/FirmwareChecksum.h"
#include "writing/FirmwareSource.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace flintel {

struct AppServices {
    /// The monotonic clock the debounce of disk events runs on.
    using Clock = std::chrono::steady_clock;

    /// Every eligible card attached; throws on a failed listing.
    std::function<std::vector<Card>(bool allowDiskImages)> listCards;
    /// One card by its disk identifier, without the eligibility tests; throws.
    std::function<Card(const std::string& identifier)> readCard;
    /// A valid catalog newer than `currentVersion` from the network, else absent.
    std::function<std::optional<Catalog>(int64_t currentVersion, std::stop_token)> fetchCatalog;

    /// The one matching asset of a repository's latest release; throws.
    std::function<ReleaseAsset(const std::string& repo, const std::string& assetPattern, std::stop_token)>
        latestRelease;
    /// The body of a releases request ("/latest", "?per_page=10"); throws.
    std::function<std::string(const std::string& repo, const std::string& suffix, std::stop_token)> fetchReleases;
    /// The verified file of a release asset in the download cache; throws.
    std::function<std::filesystem::path(const ReleaseAsset& asset, const std::string& repo,
                                        const std::function<void(double)>& onProgress, std::stop_token)>
        download;

    /// Describes a firmware file; throws FirmwareError and the like.
    std::function<FirmwareSource(const std::filesystem::path& file)> inspect;
    /// Checks a firmware file against a published checksum list; never throws.
    std::function<FirmwareChecksum::Outcome(const FirmwareSource& source, const std::string& checksums,
                                            std::stop_token)>
        checkChecksum;

    /// Cleans one card volume; never throws.
    std::function<CleaningResult(const std::string& volumePath)> cleanCard;
    /// Ejects a card; throws.
    std::function<void(const Card& card)> eject;
    /// Backs up card volumes into a new folder; throws.
    std::function<BackupReport(const std::vector<std::string>& volumes,
                               const std::optional<std::vector<std::string>>& folders,
                               const std::filesystem::path& destination, const ProgressCallback& progress,
                               std::stop_token)>
        backUp;
    /// Restores a backup folder onto card volumes; throws.
    std::function<RestoreReport(const std::filesystem::path& backup, const std::vector<std::string>& volumes,
                                const ProgressCallback& progress, std::stop_token)>
        restore;

    /// Starts watching the disks; `onChange` runs on the main thread for every
    /// disk event. Absent when the disks can't be watched.
    std::function<std::unique_ptr<DiskWatcher>(std::function<void()> onChange)> makeDiskWatcher;

    /// The current time of the monotonic clock.
    std::function<Clock::time_point()> now;
    /// Returns at `deadline`, or earlier once `stop` is requested.
    std::function<void(Clock::time_point deadline, std::stop_token stop)> sleepUntil;

    /// The real services of this build: the card bay's disks, GitHub, the
    /// maker's catalog host and the system clock.
    static AppServices standard();
};

} // namespace flintel
