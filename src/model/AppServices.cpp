/*
 * Binds each service slot of the model to the function that does the work, so the model itself
 * calls only the std::function members and can be run on substitutes. Nearly every lambda passes
 * its arguments straight on, and whatever the callee throws reaches the model unchanged. The
 * exceptions are the catalog fetch, which adds its two locations, formatting, which narrows the
 * device to its filesystem, cleaning, which first looks up the volume's name, and the sleep, which
 * is implemented here. The stored lambdas capture nothing, so the returned struct depends on no
 * object of this function.
 */
#include "model/AppServices.h"

#include "disk/CardChecks.h"
#include "disk/CardDiscovery.h"
#include "disk/FormatSteps.h"
#include "releases/DownloadCache.h"
#include "writing/FirmwareInspector.h"

#include <condition_variable>
#include <mutex>

namespace flintel {

AppServices AppServices::standard() {
    AppServices services;
    // The flintel:: qualifier is needed wherever a free function shares its name with a member:
    // inside this static member function the plain name finds the std::function member first, and
    // that can't be used without an object.
    services.listCards = [](DiskImages diskImages) { return flintel::listCards(diskImages); };
    services.readCard = [](const std::string& identifier) { return flintel::readCard(identifier); };
    // The cache and remote locations are fixed here, so the model supplies only the version it
    // already holds and the stop token.
    services.fetchCatalog = [](int64_t currentVersion, std::stop_token stop) {
        return Catalog::fetch(currentVersion, Catalog::cacheURL(), Catalog::remoteURL(), stop);
    };
    services.latestRelease = [](const std::string& repo, const std::string& pattern, std::stop_token stop) {
        return FirmwareDownloader::latestRelease(repo, pattern, stop);
    };
    services.fetchReleases = [](const std::string& repo, const std::string& suffix, std::stop_token stop) {
        return FirmwareDownloader::fetchReleases(repo, suffix, stop);
    };
    services.download = [](const ReleaseAsset& asset, const std::string& repo,
                           const std::function<void(double)>& onProgress, std::stop_token stop) {
        return FirmwareDownloader::download(asset, repo, onProgress, stop);
    };
    services.inspect = [](const std::filesystem::path& file) { return FirmwareInspector::inspect(file); };
    services.checkChecksum = [](const FirmwareSource& source, const std::string& checksums, std::stop_token stop) {
        return FirmwareChecksum::check(source, checksums, stop);
    };
    // Only the filesystem of the device is passed on, so it must already be the one the user
    // confirmed; installFiles below receives the whole preset instead.
    services.formatSteps = [](const Card& card, const DevicePreset& device, const std::string& name,
                              DiskImages diskImages, const ProgressCallback& progress, std::stop_token stop) {
        return flintel::formatSteps(card, device.filesystem, name, diskImages, progress, stop);
    };
    services.installFiles = [](const Card& card, const FirmwareSource& source, const DevicePreset& device,
                               const std::string& name, DiskImages diskImages, const ProgressCallback& progress,
                               std::stop_token stop) {
        return flintel::installFiles(card, source, device, name, diskImages, progress, stop);
    };
    services.flashImage = [](const Card& card, const FirmwareSource& source, ReadBack readBack, DiskImages diskImages,
                             const ProgressCallback& progress, std::stop_token stop) {
        return flintel::flashImage(card, source, readBack, diskImages, progress, stop);
    };
    services.cleanCard = [](const Card& card, const std::string& path) {
        // The volume is proved by the name it carries in the card's listing; a volume
        // mounted since the card was listed is named by the listing as it is now. The
        // proof itself rests on `card`'s registry ID either way.
        auto nameAt = [&path](const Card& listed) -> std::optional<std::string> {
            for (const Partition& partition : listed.partitions)
                if (partition.mountPoint == path) return partition.volumeName;
            return std::nullopt;
        };
        std::optional<std::string> name = nameAt(card);
        // Reached when the card's own listing names no volume at this path. The fresh listing
        // supplies just a name: cleanCardVolume still gets the caller's card, so a different card
        // now behind the same identifier isn't taken as the one to clean. A failed reading throws
        // before anything is cleaned.
        if (!name) name = nameAt(flintel::readCard(card.disk.identifier));
        // With no name in either listing the call goes ahead with an empty one and leaves the
        // verdict to cleanCardVolume.
        return cleanCardVolume(card, path, name.value_or(""));
    };
    services.eject = [](const Card& card) { flintel::eject(card); };
    services.backUp = [](const std::vector<std::string>& volumes,
                         const std::optional<std::vector<std::string>>& folders,
                         const std::filesystem::path& destination, const ProgressCallback& progress,
                         std::stop_token stop, const std::function<void()>& proveCard) {
        return CardBackup::backUp(volumes, folders, destination, progress, stop, proveCard);
    };
    services.newBackupFolder = [](const std::string& name, std::chrono::system_clock::time_point date) {
        return CardBackup::newBackupFolder(name, date);
    };
    services.backupsFolder = [] { return CardBackup::backupsFolder(); };
    services.isCardVolume = [](const std::string& path) { return flintel::isCardVolume(path); };
    services.isOnCard = [](const std::filesystem::path& file, const Card& card) { return flintel::isOnCard(file, card); };
    services.restore = [](const std::filesystem::path& backup, const std::vector<std::string>& volumes,
                          const ProgressCallback& progress, std::stop_token stop,
                          const std::function<void()>& proveCard) {
        return CardBackup::restore(backup, volumes, progress, stop, proveCard);
    };
    services.makeDiskWatcher = [](std::function<void()> onChange) { return DiskWatcher::create(std::move(onChange)); };
    services.now = [] { return Clock::now(); };
    services.sleepUntil = [](Clock::time_point deadline, std::stop_token stop) {
        std::mutex mutex;
        // The _any variant is required because std::condition_variable has no wait that takes a
        // stop token.
        std::condition_variable_any woken;
        std::unique_lock lock(mutex);
        // Nothing notifies this local condition, and the false predicate sends spurious wakeups
        // back to waiting, so only the deadline or a stop request ends the wait. A deadline
        // already past returns at once. The result is dropped, so a caller that must tell the two
        // endings apart has to check its stop token.
        woken.wait_until(lock, stop, deadline, [] { return false; });
    };
    return services;
}

} // namespace flintel
