// Keeping the card list current and adopting a newer catalog while the
// application runs.
#include "model/AppModel.h"

#include "base/Error.h"
#include "base/Log.h"
#include "base/MainQueue.h"

#include <algorithm>

namespace flintel {

void AppModel::start() {
    assertMainThread();
    // The window calls this each time it is shown; only the first call acts,
    // also when the disks can't be watched and no watcher exists.
    if (started_) return;
    started_ = true;

    std::weak_ptr<AppModel> weak = weak_from_this();
    if (services_.makeDiskWatcher) {
        try {
            watcher_ = services_.makeDiskWatcher([weak] {
                if (auto model = weak.lock()) model->refresh(kDiskEventDelay);
            });
        } catch (...) {
            log::caught("disk", "starting the disk watcher");
            watcher_.reset(); // without a watcher the list follows only "Refresh" and jobs
        }
    }

    refresh(std::chrono::steady_clock::duration::zero());

    // One fetch per launch, no retry. The task holds the model weakly and is not kept.
    startTask(
        [weak, fetch = services_.fetchCatalog, version = catalogVersion_](std::stop_token token) {
            refreshCatalog(weak, fetch, version, token);
        },
        [](const std::string& reason) { log::warning("catalog", "no refresh, the catalog in use stays: ", reason); });
}

void AppModel::refreshCatalog(std::weak_ptr<AppModel> weak, const FetchCatalog& fetch, int64_t version,
                              std::stop_token token) {
    std::optional<Catalog> newer;
    try {
        newer = fetch(version, token);
    } catch (...) {
        log::caught("catalog", "refreshing the catalog (the one in use stays)");
        return; // a failure keeps the catalog in use, silently
    }
    if (!newer) return;
    mainQueue().post([weak = std::move(weak), newer = std::move(*newer)] {
        if (auto model = weak.lock()) model->applyCatalog(newer);
    });
}

void AppModel::refresh(std::chrono::steady_clock::duration delay) {
    assertMainThread();
    refreshTask_.cancel();

    // The deadline is fixed now, on the caller's turn, so that a burst of events
    // gives one listing a full delay after the last of them.
    AppServices::Clock::time_point deadline;
    try {
        deadline = services_.now() + delay;
    } catch (...) {
        log::caught("disk", "reading the clock for the next listing");
        deadline = AppServices::Clock::now() + delay;
    }
    std::weak_ptr<AppModel> weak = weak_from_this();
    std::optional<Task> waiting = startTask([weak, deadline, sleepUntil = services_.sleepUntil](std::stop_token token) {
        try {
            sleepUntil(deadline, token);
        } catch (...) {
            // A sleep that ends early with an error still leads to the listing
            // unless the request was replaced.
            log::caught("disk", "waiting for the next listing");
        }
        if (token.stop_requested()) return;
        mainQueue().post([weak, token] {
            // Cancelling happens on the main thread, so this test is exact.
            if (token.stop_requested()) return;
            if (auto model = weak.lock()) model->refresh();
        });
    }, [](const std::string& reason) { log::warning("disk", "no listing after the delay: ", reason); });
    if (waiting) refreshTask_ = std::move(*waiting);
}

void AppModel::refresh(std::function<void()> done) {
    assertMainThread();
    // No listing while a job runs; the job lists the cards when it ends.
    if (phase_.isWorking()) {
        listingMissed_ = true;
        if (done) done();
        return;
    }
    listingMissed_ = false;
    int64_t generation = ++refreshCount_;

    std::weak_ptr<AppModel> weak = weak_from_this();
    startTask([weak, generation, list = services_.listCards, done](std::stop_token) {
        std::optional<std::vector<Card>> cards;
        std::optional<std::string> error;
        try {
            cards = list(DiskImages::refused); // a mounted disk image never counts as a card
        } catch (...) {
            error = describe(std::current_exception());
        }
        mainQueue().post([weak, generation, cards = std::move(cards), error = std::move(error), done]() mutable {
            if (auto model = weak.lock()) model->applyListing(generation, std::move(cards), error);
            if (done) done();
        });
    }, [&](const std::string& reason) {
        applyListing(generation, std::nullopt, reason);
        if (done) done();
    });
}

void AppModel::applyListing(int64_t generation, std::optional<std::vector<Card>> cards,
                            const std::optional<std::string>& error) {
    assertMainThread();
    // A newer listing has begun: this one's outcome, success or failure, is stale.
    if (generation != refreshCount_) return;

    if (cards) {
        setCards(std::move(*cards));
        setListError(std::nullopt);
    } else {
        setListError(error);
    }
    setHasLoaded(true);

    auto listed = [this](const std::string& id) {
        return std::any_of(cards_.begin(), cards_.end(), [&](const Card& card) { return card.id() == id; });
    };

    if (!selectedCardID_ || !listed(*selectedCardID_)) {
        setSelectedCardID(cards_.empty() ? std::nullopt : std::optional<std::string>(cards_.front().id()));
    }

    if (phase_.kind() == Phase::Case::succeeded && !resultOutlivesCard_ && !listed(phase_.cardID())) {
        setPhase(Phase::idle());
    }

    // A card taken out and put back has a new registry ID: the user chose for
    // another medium, so what waits on the card goes even though its identifier
    // is the same.
    auto stillThere = [this](const Card& chosen) {
        return std::any_of(cards_.begin(), cards_.end(), [&](const Card& card) {
            return card.id() == chosen.id() && card.registryID == chosen.registryID;
        });
    };
    if (pendingJob_ && !stillThere(pendingJob_->card)) setPendingJob(std::nullopt);
    // The restore chooser names its card, and a folder chosen for a card that
    // left would start nothing.
    if (restoreChooserCard_ && !stillThere(*restoreChooserCard_)) {
        restoreChooserCard_.reset();
        if (services_.closeFolderChooser) services_.closeFolderChooser();
    }
}

void AppModel::applyCatalog(const Catalog& catalog) {
    assertMainThread();
    // A job running or awaiting confirmation keeps the catalog it was set up
    // with; the newer one is in the cache file and wins at the next launch.
    if (catalog.version <= catalogVersion_ || phase_.isWorking() || pendingJob_) return;

    setCatalogVersion(catalog.version);
    setCatalog(catalog.firmware);
    setDevices(catalog.devices);
    setMakes(uniqueMakes(catalog.devices));
    lastModel_.clear();

    bool deviceKept = std::any_of(devices_.begin(), devices_.end(),
                                  [&](const DevicePreset& device) { return device.id == deviceID_; });
    if (deviceKept) {
        if (firmwareChoice_.isLatest() && !selectedFirmware()) {
            syncFirmwareChoice();
        } else {
            checkRelease();
        }
        return;
    }
    setDeviceID(devices_.empty() ? std::string("generic") : devices_.front().id);
}

} // namespace flintel
