#pragma once
// Everything the application model asks of the rest of the system, as plain
// functions. The app wires the real services (AppServices::standard()); tests
// hand the model fakes, so the model runs fast and deterministically.
//
// Every function here is blocking and is called off the main thread, except
// makeDiskWatcher, now and the window's hooks at the end, which the model calls
// on the main thread, and backupsFolder, which it calls on either (the folder
// chooser's start on the main thread, the restore's check on its worker). A
// function that is not set counts as one that fails.
#include "backup/BackupRestore.h"
#include "backup/CardBackup.h"
#include "catalog/Catalog.h"
#include "disk/Card.h"
#include "disk/CardCleaning.h"
#include "disk/DiskWatcher.h"
#include "releases/FirmwareDownloader.h"
#include "writing/FirmwareChecksum.h"
#include "writing/FirmwareSource.h"
#include "writing/FlashJob.h"
#include "writing/InstallJob.h"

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
    std::function<std::vector<Card>(DiskImages diskImages)> listCards;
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
    /// Checks a firmware file against a published checksum list; throws only
    /// SystemError, for a file it couldn't read.
    std::function<FirmwareChecksum::Outcome(const FirmwareSource& source, const std::string& checksums,
                                            std::stop_token)>
        checkChecksum;

    /// Erases a card into one new volume as the user confirmed it and describes the
    /// new card; throws (formatSteps of disk/FormatSteps.h).
    std::function<std::string(const Card& card, const DevicePreset& device, const std::string& name,
                              DiskImages diskImages, const ProgressCallback& progress, std::stop_token)>
        formatSteps;
    /// Installs a firmware file set onto a card; throws (installFiles of writing/InstallJob.h).
    std::function<InstallResult(const Card& card, const FirmwareSource& source, const DevicePreset& device,
                                const std::string& name, DiskImages diskImages, const ProgressCallback& progress,
                                std::stop_token)>
        installFiles;
    /// Writes an image onto a card; throws (flashImage of writing/FlashJob.h).
    std::function<FlashResult(const Card& card, const FirmwareSource& source, ReadBack readBack, DiskImages diskImages,
                              const ProgressCallback& progress, std::stop_token)>
        flashImage;

    /// Cleans the volume of `card` mounted at `volumePath` through a descriptor of its
    /// proved folder; throws FormatError::deviceChanged when it isn't that card's or the
    /// card changed during the cleaning, and the queries' errors.
    std::function<CleaningResult(const Card& card, const std::string& volumePath)> cleanCard;
    /// Ejects a card; throws.
    std::function<void(const Card& card)> eject;
    /// Backs up card volumes into a new folder, calling `proveCard` once their folders are
    /// open and again once everything is copied (CardBackup::backUp); throws.
    std::function<BackupReport(const std::vector<std::string>& volumes,
                               const std::optional<std::vector<std::string>>& folders,
                               const std::filesystem::path& destination, const ProgressCallback& progress,
                               std::stop_token, const std::function<void()>& proveCard)>
        backUp;
    /// A backup folder for card `name` at `date` that doesn't exist yet; throws.
    std::function<std::filesystem::path(const std::string& name, std::chrono::system_clock::time_point date)>
        newBackupFolder;
    /// The folder that holds every backup; throws when it can't be determined. Any thread.
    std::function<std::filesystem::path()> backupsFolder;
    /// True only for a mounted card volume directly under the volumes root.
    std::function<bool(const std::string& path)> isCardVolume;
    /// True when `file` (which need not exist yet) lies on one of `card`'s volumes.
    std::function<bool(const std::filesystem::path& file, const Card& card)> isOnCard;
    /// Restores a backup folder onto card volumes, calling `proveCard` once their folders
    /// are open and before anything is written (CardBackup::restore); throws.
    std::function<RestoreReport(const std::filesystem::path& backup, const std::vector<std::string>& volumes,
                                const ProgressCallback& progress, std::stop_token,
                                const std::function<void()>& proveCard)>
        restore;

    /// Starts watching the disks; `onChange` runs on the main thread for every
    /// disk event. Absent when the disks can't be watched.
    std::function<std::unique_ptr<DiskWatcher>(std::function<void()> onChange)> makeDiskWatcher;

    /// The current time of the monotonic clock.
    std::function<Clock::time_point()> now;
    /// Returns at `deadline`, or earlier once `stop` is requested.
    std::function<void(Clock::time_point deadline, std::stop_token stop)> sleepUntil;

    // ---- The window's hooks: the app fills these, standard() leaves them empty.

    /// What the folder chooser for a restore shows.
    struct FolderRequest {
        /// The folder it starts in; absent for the chooser's own choice.
        std::optional<std::filesystem::path> directory;
        /// The line above the folders.
        std::string message;
        /// The label of the button that accepts.
        std::string prompt;
    };
    /// Lets the user choose one folder (never a file) and returns at once; calls
    /// `done` on the main thread with the folder, or with nothing on Cancel.
    std::function<void(const FolderRequest& request,
                       std::function<void(std::optional<std::filesystem::path> folder)> done)>
        chooseFolder;
    /// Closes the folder chooser while it is open, as its Cancel would.
    std::function<void()> closeFolderChooser;
    /// Shows `path` selected in the file browser; expects nothing back.
    std::function<void(const std::filesystem::path& path)> revealInFileBrowser;

    /// The real services of this build: the card bay's disks, GitHub, the
    /// maker's catalog host and the system clock. The window's hooks stay empty.
    static AppServices standard();
};

} // namespace flintel
