// The release lookup: the latest release's one matching asset of the chosen
// catalog firmware and, where the catalog lets the firmware offer betas, a newer
// pre-release the user may pick instead.
#include "model/AppModel.h"

#include "base/Error.h"
#include "base/Log.h"
#include "base/MainQueue.h"
#include "model/PreReleasePick.h"

#include <condition_variable>
#include <mutex>

namespace flintel {

void AppModel::checkRelease() {
    assertMainThread();
    setFirmwareError(std::nullopt);
    setLatestRelease(std::nullopt);
    setBetaRelease(std::nullopt);
    setReleaseError(std::nullopt);
    setUsesBeta(false);

    releaseTask_.cancel();
    inspectTask_.cancel();
    setIsInspectingFirmware(false);
    setChecksumNote(std::nullopt);
    // A file chosen for a download-page firmware belongs to that choice only.
    if (!firmwareChoice_.isCustom()) setCustomFirmware(std::nullopt);
    applyDefaultName();

    auto option = selectedFirmware();
    if (option && !option->firmware.page) {
        setIsCheckingRelease(true);
        // The lookup holds the model: its answer is wanted for as long as it is current.
        std::optional<Task> lookup = startTask(
            [self = shared_from_this(), option = std::move(*option)](std::stop_token token) {
                self->lookUpRelease(option, token);
            },
            [&](const std::string& reason) {
                setReleaseError(reason);
                setIsCheckingRelease(false);
            });
        if (lookup) releaseTask_ = std::move(*lookup);
        return;
    }
    // None, custom, a firmware the device doesn't offer, or a download page whose
    // file the user fetches by hand: nothing to look up.
    setIsCheckingRelease(false);
}

namespace {

// The answer of the release-list request that runs beside the latest-release
// request; the lookup waits for it only after the latest release is written.
struct ReleaseList {
    std::mutex mutex;
    std::condition_variable_any arrived;
    bool done = false;
    std::optional<std::string> body;
};

} // namespace

// Runs on the lookup's worker. Every write goes through a block on the main
// thread that first re-tests the token: checkRelease() cancels on the main
// thread, so a lookup it replaced never writes over the new one.
void AppModel::lookUpRelease(const FirmwareOption& option, std::stop_token token) {
    auto self = shared_from_this();
    const CatalogFirmware& entry = option.firmware;

    std::shared_ptr<ReleaseList> list;
    if (entry.beta == true) {
        list = std::make_shared<ReleaseList>();
        const bool started = startTask(
            [list, fetch = services_.fetchReleases, repo = entry.repo, token](std::stop_token) {
                std::optional<std::string> body;
                try {
                    body = fetch(repo, "?per_page=10", token);
                } catch (...) {
                    // Everything about the beta fails silently.
                    log::caught("releases", "beta lookup for ", repo);
                }
                std::lock_guard lock(list->mutex);
                list->body = std::move(body);
                list->done = true;
                list->arrived.notify_all();
            },
            [&](const std::string& reason) { log::warning("releases", "no beta lookup for ", entry.repo, ": ", reason); })
            .has_value();
        if (!started) list.reset();
    }

    std::optional<ReleaseAsset> latest;
    std::optional<std::string> failure;
    try {
        latest = services_.latestRelease(entry.repo, option.assetPattern, token);
        if (!latest->digest) {
            latest->digest = catalogDigest(entry, latest->name);
            if (!latest->digest) throw DownloadError::noChecksum(latest->name);
        }
        latest->isBeta = option.beta;
    } catch (...) {
        failure = describe(std::current_exception());
        latest.reset();
    }

    mainQueue().post([self, token, latest, failure] {
        if (token.stop_requested()) return;
        if (failure) {
            self->setReleaseError(failure);
        } else {
            self->setLatestRelease(latest);
        }
        self->setIsCheckingRelease(false);
    });
    if (!latest || !list) return;

    std::optional<std::string> body;
    {
        std::unique_lock lock(list->mutex);
        list->arrived.wait(lock, token, [&] { return list->done; });
        if (!list->done) return; // cancelled while the list was on its way
        body = std::move(list->body);
    }
    if (!body || token.stop_requested()) return;

    std::vector<FirmwareDownloader::Release> releases;
    try {
        releases = FirmwareDownloader::decodeReleases(*body);
    } catch (...) {
        log::caught("releases", "decoding the releases of ", entry.repo, " for a beta");
        return;
    }
    auto beta = pickPreRelease(releases, *latest, entry, option.assetPattern);
    if (!beta) return;
    mainQueue().post([self = std::move(self), token, beta = std::move(*beta)] {
        if (token.stop_requested()) return;
        self->setBetaRelease(beta);
    });
}

} // namespace flintel
