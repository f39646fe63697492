// The device and firmware selection: the values derived from the chosen device
// and firmware, the make picker, and the rules that keep the firmware choice and
// the default volume name in step with the device.
#include "model/AppModel.h"

#include "base/MainQueue.h"

#include <algorithm>

namespace flintel {

namespace {
// Serves as both make and model of the generic preset; isGeneric() compares a device's make with
// this same constant, so the two must stay equal.
const std::string kAnyDevice = "Any Device";
}

// Built once, on the first call, and shared by reference after that. selectedDevice() falls back
// to it while the device list is empty.
const DevicePreset& AppModel::genericPreset() {
    static const DevicePreset preset = [] {
        DevicePreset p;
        p.id = "generic";
        p.make = kAnyDevice;
        p.model = kAnyDevice;
        p.filesystem = DevicePreset::Filesystem::fat32;
        p.scheme = DevicePreset::Scheme::mbr;
        p.volumeName = "FLINTEL";
        return p;
    }();
    return preset;
}

// Keeps the order in which makes first appear: devices of makes A, B, A give A, B.
std::vector<std::string> AppModel::uniqueMakes(const std::vector<DevicePreset>& devices) {
    std::vector<std::string> makes;
    for (const auto& device : devices) {
        if (std::find(makes.begin(), makes.end(), device.make) == makes.end()) makes.push_back(device.make);
    }
    return makes;
}

// The beta counts only when it is both asked for and found. With usesBeta_ set but no beta
// release, the latest release is returned, which may itself be empty.
std::optional<ReleaseAsset> AppModel::release() const {
    if (usesBeta_ && betaRelease_) return betaRelease_;
    return latestRelease_;
}

// Always yields a device: the one with the chosen id, else the first in the list, else the generic
// preset. The returned id can therefore differ from deviceID_.
DevicePreset AppModel::selectedDevice() const {
    for (const auto& device : devices_) {
        if (device.id == deviceID_) return device;
    }
    if (!devices_.empty()) return devices_.front();
    return genericPreset();
}

std::string AppModel::selectedMake() const { return selectedDevice().make; }

void AppModel::setSelectedMake(const std::string& make) {
    assertMainThread();
    std::string current = selectedMake();
    if (make == current) return;
    // Stored under the make being left, before deviceID_ changes, so that coming back to this make
    // restores the same model.
    lastModel_[current] = deviceID_;

    std::string next = deviceID_;
    if (auto remembered = lastModel_.find(make); remembered != lastModel_.end()) {
        // Used as remembered: a catalog update empties the memory, so the id was
        // valid when it was stored.
        next = remembered->second;
    } else {
        auto first = std::find_if(devices_.begin(), devices_.end(),
                                  [&](const DevicePreset& d) { return d.make == make; });
        // A make that no device carries leaves `next` at the current id.
        if (first != devices_.end()) next = first->id;
    }
    setDeviceID(std::move(next));
}

std::vector<DevicePreset> AppModel::models() const {
    std::string make = selectedMake();
    std::vector<DevicePreset> result;
    for (const auto& device : devices_) {
        if (device.make == make) result.push_back(device);
    }
    return result;
}

// Joins the device's firmware references to the catalog by id, in the device's own order, which
// matters because syncFirmwareChoice() takes the first option as the default. A reference whose id
// the catalog lacks is dropped.
std::vector<AppModel::FirmwareOption> AppModel::availableFirmware() const {
    std::vector<FirmwareOption> options;
    DevicePreset device = selectedDevice();
    if (!device.firmware) return options;
    for (const auto& ref : *device.firmware) {
        auto entry = std::find_if(catalog_.begin(), catalog_.end(),
                                  [&](const CatalogFirmware& f) { return f.id == ref.id; });
        if (entry == catalog_.end()) continue;
        FirmwareOption option;
        option.firmware = *entry;
        // What the device's reference states wins over the catalog entry: a reference with its own
        // asset pattern but no kind gets that pattern and the entry's kind.
        option.assetPattern = ref.asset.value_or(entry->asset);
        option.kind = ref.kind.value_or(entry->kind);
        option.key = ref.key;
        option.note = ref.note;
        option.beta = ref.beta.value_or(false);
        options.push_back(std::move(option));
    }
    return options;
}

// Empty for the none and custom choices, and also when the chosen id isn't among the current
// device's options. Callers must handle that last case even though a firmware is chosen.
std::optional<AppModel::FirmwareOption> AppModel::selectedFirmware() const {
    if (!firmwareChoice_.isLatest()) return std::nullopt;
    for (auto& option : availableFirmware()) {
        if (option.firmware.id == firmwareChoice_.firmwareID()) return option;
    }
    return std::nullopt;
}

bool AppModel::isGeneric() const {
    DevicePreset device = selectedDevice();
    return (!device.firmware || device.firmware->empty()) && device.make == kAnyDevice;
}

// The firmware's own filesystem comes first, then the separately held choice for a generic device,
// then the device preset's.
DevicePreset::Filesystem AppModel::effectiveFilesystem() const {
    if (auto option = selectedFirmware(); option && option->firmware.filesystem) return *option->firmware.filesystem;
    if (isGeneric()) return genericFilesystem_;
    return selectedDevice().filesystem;
}

// Judged against the effective filesystem, so a change of firmware or device can turn an unchanged
// name into a problem or clear one.
std::optional<VolumeName::Problem> AppModel::nameProblem() const {
    return VolumeName::problem(volumeName_, effectiveFilesystem());
}

namespace {

AppModel::Action actionFor(CatalogFirmware::Kind kind) {
    return kind == CatalogFirmware::Kind::image ? AppModel::Action::flash : AppModel::Action::installFiles;
}

// Here whatever isn't a file set is flashed, while the catalog overload above installs whatever
// isn't an image.
AppModel::Action actionFor(const FirmwareSource& source) {
    return source.kind.isFiles() ? AppModel::Action::installFiles : AppModel::Action::flash;
}

} // namespace

// Custom without an inspected file reports format, but canStart() refuses that state, so no format
// starts from it.
AppModel::Action AppModel::action() const {
    switch (firmwareChoice_.kind()) {
    case FirmwareChoice::Case::none:
        return Action::format;
    case FirmwareChoice::Case::custom:
        return customFirmware_ ? actionFor(*customFirmware_) : Action::format;
    case FirmwareChoice::Case::latest:
        break;
    }
    auto option = selectedFirmware();
    if (!option) return Action::installFiles;
    // For a download-page firmware the inspected file decides, not the kind the catalog gives;
    // until a file is there, the catalog's kind stands in.
    if (option->firmware.page && customFirmware_) return actionFor(*customFirmware_);
    return actionFor(option->kind);
}

std::optional<std::string> AppModel::note() const {
    std::vector<std::string> parts;
    if (auto deviceNote = selectedDevice().note) parts.push_back(*deviceNote);
    if (auto option = selectedFirmware(); option && option->note) parts.push_back(*option->note);
    if (parts.empty()) return std::nullopt;
    // There are at most two parts, the device's note first, so indexing up to 1 covers every case.
    return parts.size() == 1 ? parts[0] : parts[0] + " " + parts[1];
}

std::optional<Card> AppModel::selectedCard() const {
    if (!selectedCardID_) return std::nullopt;
    for (const auto& card : cards_) {
        if (card.id() == *selectedCardID_) return card;
    }
    return std::nullopt;
}

// A detected firmware counts only if the catalog has an entry with its id; otherwise the result is
// the same as for a card with nothing detected.
std::optional<AppModel::DetectedFirmware> AppModel::detectedFirmware() const {
    auto card = selectedCard();
    if (!card) return std::nullopt;
    auto detected = CardBackup::detectFirmware(*card);
    if (!detected) return std::nullopt;
    for (const auto& entry : catalog_) {
        if (entry.id == detected->id) return DetectedFirmware{entry, detected->version};
    }
    return std::nullopt;
}

std::optional<std::string> AppModel::firmwareName() const {
    switch (firmwareChoice_.kind()) {
    case FirmwareChoice::Case::none:
        return std::nullopt;
    case FirmwareChoice::Case::custom:
        if (!customFirmware_) return std::nullopt;
        return customFirmware_->url.filename().string();
    case FirmwareChoice::Case::latest:
        break;
    }
    auto option = selectedFirmware();
    if (!option) return std::nullopt;
    const auto& name = option->firmware.name;
    // A download-page firmware has no looked-up release to name, so the chosen file stands in for
    // the version, as in "Name (image.bin)" or "Name (no file)".
    if (option->firmware.page) {
        std::string file = customFirmware_ ? customFirmware_->url.filename().string() : "no file";
        return name + " (" + file + ")";
    }
    std::string text = name + " ";
    if (auto chosen = release()) {
        text += chosen->versionLabel();
        if (chosen->isBeta) text += " beta";
    }
    return text;
}

void AppModel::saveSelection() {
    assertMainThread();
    // Without a defaults store the selection lasts only as long as the model.
    if (!defaults_) return;
    defaults_->setString("lastDevice", deviceID_);
    switch (firmwareChoice_.kind()) {
    case FirmwareChoice::Case::latest:
        defaults_->setString("lastFirmware", firmwareChoice_.firmwareID());
        break;
    case FirmwareChoice::Case::none:
        defaults_->setString("lastFirmware", "");
        break;
    case FirmwareChoice::Case::custom:
        // A file chosen by hand is never restored at the next launch.
        defaults_->remove("lastFirmware");
        break;
    }
}

// Moves a choice that isn't custom to the first firmware the device offers, or to none if it
// offers nothing. A custom choice is left alone, since it doesn't depend on the device's list.
void AppModel::syncFirmwareChoice() {
    assertMainThread();
    if (!firmwareChoice_.isCustom()) {
        auto options = availableFirmware();
        FirmwareChoice candidate =
            options.empty() ? FirmwareChoice::none() : FirmwareChoice::latest(options.front().firmware.id);
        // An equal choice still needs a new lookup: another device can offer the same firmware id
        // with a different asset pattern, so the release found before may not fit.
        if (candidate == firmwareChoice_) {
            checkRelease();
        } else {
            setFirmwareChoice(std::move(candidate));
        }
    }
    applyDefaultName();
}

void AppModel::applyDefaultName() {
    assertMainThread();
    auto option = selectedFirmware();
    std::string defaultName = option ? VolumeName::sanitized(option->firmware.name) : selectedDevice().volumeName;
    // The name is replaced only while it is empty or still the default applied last. With
    // "FLINTEL" applied and untouched, a new default "ABC" takes over; a typed "MUSIC" stays. The
    // comparison must come before the next line overwrites the remembered default, or an untouched
    // name would look typed. Repeating the call with the same selection changes nothing.
    if (volumeName_.empty() || volumeName_ == appliedDefaultName_) setVolumeName(defaultName);
    appliedDefaultName_ = std::move(defaultName);
}

} // namespace flintel
