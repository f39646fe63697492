/*
 * Implements the model's observer list, the write path of its observed properties, and its
 * start-up. Each observed setter goes through the four-argument assign(), which compares, stores,
 * runs the property's effect and then calls notify(). Effects may call other setters, so one write
 * can produce several notifications, the inner ones first. create() builds the model in two steps:
 * the constructor fills in starting values directly, and the saved firmware is then restored
 * through the ordinary setter. The registry is owned by the model and only weakly referenced by
 * subscriptions, so either side may go first.
 */
#include "model/AppModel.h"

#include "base/MainQueue.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace flintel {

// ---- Observation ------------------------------------------------------------

// The subscribers, shared with the subscriptions so that one may end after the
// model is gone. Touched on the main thread only.
struct AppModel::Subscription::Registry {
    // Starts at 1 because 0 is the id of an empty, moved-from or cancelled subscription, so such
    // an id matches no observer.
    uint64_t nextID = 1;
    // Ids only grow, so the map's order is the order of subscribing, and notify() calls observers
    // in that order.
    std::map<uint64_t, std::shared_ptr<Observer>> observers;
};

// The source is left with an empty registry and id 0, so its destructor ends nothing.
AppModel::Subscription::Subscription(Subscription&& other) noexcept
    : registry_(std::move(other.registry_)), id_(std::exchange(other.id_, 0)) {}

AppModel::Subscription& AppModel::Subscription::operator=(Subscription&& other) noexcept {
    // Without this test a self-move would cancel the very subscription it should keep.
    if (this != &other) {
        // The subscription held so far ends first; otherwise its observer would stay registered
        // with no handle left to remove it.
        cancel();
        registry_ = std::move(other.registry_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

AppModel::Subscription::~Subscription() { cancel(); }

void AppModel::Subscription::cancel() {
    // The lock fails once the model and its registry are gone, and then there is nothing to
    // remove. A second cancel() finds the registry reset and does nothing.
    if (auto registry = registry_.lock()) registry->observers.erase(id_);
    registry_.reset();
    id_ = 0;
}

AppModel::Subscription AppModel::subscribe(Observer observer) {
    assertMainThread();
    uint64_t id = registry_->nextID++;
    registry_->observers.emplace(id, std::make_shared<Observer>(std::move(observer)));
    return Subscription(registry_, id);
}

// Works on a copy, since a callback may change the map. With observers 1, 2 and 3, if 1 cancels 2,
// only 1 and 3 are called; one added during the round waits for the next change. The copied
// pointers also keep an observer's function alive while it cancels itself.
void AppModel::notify(Property property) {
    // An observer may subscribe or unsubscribe others while it is told; each one
    // still subscribed when its turn comes hears the change once.
    std::vector<std::pair<uint64_t, std::shared_ptr<Observer>>> observers(registry_->observers.begin(),
                                                                          registry_->observers.end());
    for (auto& [id, observer] : observers) {
        if (registry_->observers.count(id)) (*observer)(property);
    }
}

namespace {

// Full, locale-independent upper-casing ("ß" becomes "SS").
std::string upperCased(const std::string& text) {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    // The root locale keeps the result the same on every system. Under Turkish rules "i" would
    // become a dotted capital, which the FAT32 set doesn't contain.
    unicode.toUpper(icu::Locale::getRoot());
    std::string result;
    unicode.toUTF8String(result);
    return result;
}

template <typename T>
bool sameValue(const T& a, const T& b) {
    return a == b;
}

// Task handles are equal only when they denote the same task; a stop token
// compares by the task's shared stop state.
bool sameValue(const std::optional<Task>& a, const std::optional<Task>& b) {
    // Past this line both are present or both absent, so testing `a` alone is enough before both
    // are dereferenced.
    if (a.has_value() != b.has_value()) return false;
    return !a || a->token() == b->token();
}

} // namespace

template <typename T>
void AppModel::assign(Property property, T& slot, T value) {
    assign(property, slot, std::move(value), [] {});
}

template <typename T, typename Effect>
void AppModel::assign(Property property, T& slot, T value, Effect effect) {
    assertMainThread();
    // Compared before the move, because the old value is gone afterwards.
    bool same = sameValue(slot, value);
    slot = std::move(value);
    // Runs before the notification, so subscribers find dependent state already updated when they
    // hear of this property.
    effect();
    if (!same) notify(property);
}

// ---- Creation ---------------------------------------------------------------

std::shared_ptr<AppModel> AppModel::create(const Catalog& catalog, std::shared_ptr<SettingsStore> defaults,
                                           AppServices services) {
    auto model = std::make_shared<AppModel>(Passkey{}, catalog, std::move(defaults), std::move(services));
    // The release lookup the restored choice starts holds the model, so it can
    // only begin once the model is owned.
    if (model->restoresFirmware_) model->restoreLastFirmware();
    return model;
}

AppModel::AppModel(Passkey, const Catalog& catalog, std::shared_ptr<SettingsStore> defaults, AppServices services)
    : services_(std::move(services)),
      registry_(std::make_shared<Subscription::Registry>()),
      catalogVersion_(catalog.version),
      devices_(catalog.devices),
      catalog_(catalog.firmware),
      defaults_(std::move(defaults)),
      makes_(uniqueMakes(catalog.devices)) {
    assertMainThread();
    // Starting values only: nothing is told, saved or looked up here.
    std::optional<std::string> saved;
    // Without a store, or with nothing saved, the first device is chosen and no firmware is
    // restored.
    if (defaults_) saved = defaults_->string("lastDevice");

    const DevicePreset* chosen = nullptr;
    if (saved) {
        auto it = std::find_if(devices_.begin(), devices_.end(), [&](const auto& d) { return d.id == *saved; });
        if (it != devices_.end()) chosen = &*it;
    }
    // front() on an empty list is undefined, hence the preset for a catalog without devices.
    if (!chosen) chosen = devices_.empty() ? &genericPreset() : &devices_.front();

    deviceID_ = chosen->id;
    volumeName_ = chosen->volumeName;
    appliedDefaultName_ = chosen->volumeName;
    // A saved device that is gone restores no firmware, even where the first
    // device would offer some.
    restoresFirmware_ = saved && *saved == chosen->id;
}

// jobTask_ is not cancelled here.
AppModel::~AppModel() {
    refreshTask_.cancel();
    releaseTask_.cancel();
    inspectTask_.cancel();
}

// With nothing saved, or a saved id the device no longer offers, the first option is taken: saved
// "c" with options "a" and "b" gives "a".
void AppModel::restoreLastFirmware() {
    std::optional<std::string> saved;
    if (defaults_) saved = defaults_->string("lastFirmware");
    // The empty text is "None, Format Only".
    if (saved && saved->empty()) return;

    auto options = availableFirmware();
    if (options.empty()) return;
    const FirmwareOption* option = &options.front();
    if (saved) {
        auto it = std::find_if(options.begin(), options.end(),
                               [&](const FirmwareOption& o) { return o.firmware.id == *saved; });
        if (it != options.end()) option = &*it;
    }
    // Going through the setter also saves the selection, so an outdated saved id is replaced at
    // once.
    setFirmwareChoice(FirmwareChoice::latest(option->firmware.id));
}

// ---- Writes -----------------------------------------------------------------

void AppModel::setCatalogVersion(int64_t value) { assign(Property::catalogVersion, catalogVersion_, value); }
// Leaves makes_ and deviceID_ as they are; the list of makes changes only through setMakes().
void AppModel::setDevices(std::vector<DevicePreset> value) {
    assign(Property::devices, devices_, std::move(value));
}
void AppModel::setCatalog(std::vector<CatalogFirmware> value) {
    assign(Property::catalog, catalog_, std::move(value));
}
void AppModel::setCards(std::vector<Card> value) { assign(Property::cards, cards_, std::move(value)); }
void AppModel::setHasLoaded(bool value) { assign(Property::hasLoaded, hasLoaded_, value); }
void AppModel::setListError(std::optional<std::string> value) {
    assign(Property::listError, listError_, std::move(value));
}
void AppModel::setSelectedCardID(std::optional<std::string> value) {
    assign(Property::selectedCardID, selectedCardID_, std::move(value));
}

void AppModel::setDeviceID(std::string value) {
    assign(Property::deviceID, deviceID_, std::move(value), [this] {
        // Must precede the save, or the new device would be stored together with the previous
        // device's firmware.
        syncFirmwareChoice();
        saveSelection();
    });
}

void AppModel::setFirmwareChoice(FirmwareChoice value) {
    // Worked out here because the effect runs after the new choice has replaced the old one.
    bool changes = value != firmwareChoice_;
    assign(Property::firmwareChoice, firmwareChoice_, std::move(value), [this, changes] {
        if (changes) checkRelease();
        saveSelection();
    });
}

void AppModel::setVolumeName(std::string value) { assign(Property::volumeName, volumeName_, std::move(value)); }

void AppModel::setGenericFilesystem(DevicePreset::Filesystem value) {
    assign(Property::genericFilesystem, genericFilesystem_, value, [this, value] {
        if (value == DevicePreset::Filesystem::fat32) {
            // Changes case only and cuts nothing. An 11-character name containing "ß" grows to 12,
            // over the FAT32 limit. Subscribers hear volumeName before genericFilesystem, though
            // the new format is already stored.
            setVolumeName(upperCased(volumeName_));
        } else {
            setVolumeName(volumeName_);
        }
    });
}

void AppModel::setVerifyAfterFlash(bool value) { assign(Property::verifyAfterFlash, verifyAfterFlash_, value); }
void AppModel::setPhase(Phase value) { assign(Property::phase, phase_, std::move(value)); }
void AppModel::setPendingJob(std::optional<PendingJob> value) {
    assign(Property::pendingJob, pendingJob_, std::move(value));
}
void AppModel::setCustomFirmware(std::optional<FirmwareSource> value) {
    assign(Property::customFirmware, customFirmware_, std::move(value));
}
void AppModel::setFirmwareError(std::optional<std::string> value) {
    assign(Property::firmwareError, firmwareError_, std::move(value));
}
void AppModel::setChecksumNote(std::optional<std::string> value) {
    assign(Property::checksumNote, checksumNote_, std::move(value));
}
void AppModel::setIsInspectingFirmware(bool value) {
    assign(Property::isInspectingFirmware, isInspectingFirmware_, value);
}
void AppModel::setLatestRelease(std::optional<ReleaseAsset> value) {
    assign(Property::latestRelease, latestRelease_, std::move(value));
}
void AppModel::setBetaRelease(std::optional<ReleaseAsset> value) {
    assign(Property::betaRelease, betaRelease_, std::move(value));
}
void AppModel::setUsesBeta(bool value) { assign(Property::usesBeta, usesBeta_, value); }
void AppModel::setReleaseError(std::optional<std::string> value) {
    assign(Property::releaseError, releaseError_, std::move(value));
}
void AppModel::setIsCheckingRelease(bool value) { assign(Property::isCheckingRelease, isCheckingRelease_, value); }
// Uses the Task overload of sameValue(), so storing another handle to the same task tells nobody.
void AppModel::setJobTask(std::optional<Task> value) { assign(Property::jobTask, jobTask_, std::move(value)); }

// Catches only a failure to start: what `body` throws later on its worker doesn't pass through
// here. `refused` has already run when the empty result is returned.
std::optional<Task> AppModel::startTask(std::function<void(std::stop_token)> body,
                                        const std::function<void(const std::string&)>& refused) {
    try {
        return Task::run(std::move(body));
    } catch (const Error& error) {
        refused(error.message());
        return std::nullopt;
    }
}
void AppModel::setMakes(std::vector<std::string> value) { assign(Property::makes, makes_, std::move(value)); }
void AppModel::setIsStoppable(bool value) { assign(Property::isStoppable, isStoppable_, value); }

// Bypasses assign(), so it checks the thread itself, and subscribers aren't told.
void AppModel::setResultOutlivesCard(bool value) {
    assertMainThread();
    resultOutlivesCard_ = value;
}

} // namespace flintel
