// A firmware file of the user's own: chosen in the file importer or dropped on
// the window, inspected in the background, checked against the firmware's
// published checksum list where the catalog names one, and removed again.
#include "model/AppModel.h"

#include "base/Error.h"
#include "base/Log.h"
#include "base/MainQueue.h"
#include "catalog/CatalogURL.h"

namespace flintel {

namespace {

const std::string kKeyPlaceholder = "{key}";

// The device offers no firmware at all: a refused or removed file leaves it
// nothing to install, so the choice falls back to a format.
bool offersNoFirmware(const DevicePreset& device) { return !device.firmware || device.firmware->empty(); }

} // namespace

std::optional<std::string> AppModel::checksumListURL(const FirmwareOption& option) {
    if (!option.firmware.checksums) return std::nullopt;
    std::string text = *option.firmware.checksums;
    if (text.find(kKeyPlaceholder) != std::string::npos) {
        if (!option.key) return std::nullopt;
        std::string filled;
        size_t from = 0;
        for (size_t at; (at = text.find(kKeyPlaceholder, from)) != std::string::npos; from = at + kKeyPlaceholder.size()) {
            filled += text.substr(from, at - from);
            filled += *option.key;
        }
        filled += text.substr(from);
        text = std::move(filled);
    }
    if (!catalogurl::parse(text)) return std::nullopt;
    return text;
}

void AppModel::useFirmwareFile(const std::filesystem::path& file) {
    assertMainThread();
    // A firmware offered only through its download page keeps its choice: the
    // file is that firmware, and it is checked against its published list.
    auto option = selectedFirmware();
    if (!(option && option->firmware.page)) setFirmwareChoice(FirmwareChoice::custom());

    setIsInspectingFirmware(true);
    setFirmwareError(std::nullopt);
    setChecksumNote(std::nullopt);
    setCustomFirmware(std::nullopt);

    // Read again: a custom choice has no option, so only a download-page file is checked.
    option = selectedFirmware();
    std::optional<std::string> checksumURL = option ? checksumListURL(*option) : std::nullopt;

    inspectTask_.cancel();
    std::optional<Task> inspecting = startTask(
        [self = shared_from_this(), file, checksumURL, option](std::stop_token token) {
            self->inspectCustomFirmware(file, checksumURL, option, token);
        },
        [&](const std::string& reason) {
            if (offersNoFirmware(selectedDevice())) setFirmwareChoice(FirmwareChoice::none());
            setFirmwareError(reason);
            setIsInspectingFirmware(false);
        });
    if (inspecting) inspectTask_ = std::move(*inspecting);
}

void AppModel::inspectCustomFirmware(const std::filesystem::path& url, const std::optional<std::string>& checksumURL,
                                     const std::optional<FirmwareOption>& option, std::stop_token token) {
    std::optional<FirmwareSource> source;
    std::optional<std::string> error;
    try {
        source = services_.inspect(url);
    } catch (...) {
        error = describe(std::current_exception());
    }

    // Every cancellation happens on the main thread, so testing the token there
    // is exact: a replaced or removed inspection writes nothing.
    bool checks = runOnMain([&] {
        if (token.stop_requested()) return false;
        if (error) {
            if (offersNoFirmware(selectedDevice())) setFirmwareChoice(FirmwareChoice::none());
            setFirmwareError(error);
        } else if (checksumURL && option) {
            return true;
        } else {
            setCustomFirmware(source);
        }
        setIsInspectingFirmware(false);
        return false;
    });
    if (!checks) return;

    FirmwareChecksum::Outcome outcome = FirmwareChecksum::Outcome::unchecked;
    std::optional<std::string> unreadable;
    try {
        outcome = services_.checkChecksum(*source, *checksumURL, token);
    } catch (const SystemError& e) {
        unreadable = e.message();
    } catch (...) {
        // Any other failure to compare leaves the file unchecked.
        log::caught("writing", "checking ", url.native(), " against ", *checksumURL);
    }

    runOnMain([&] {
        if (token.stop_requested()) return;
        const std::string& name = option->firmware.name;
        if (unreadable) {
            // The file couldn't be read for the check, so it can't be written either.
            setFirmwareError(unreadable);
            setIsInspectingFirmware(false);
            return;
        }
        switch (outcome) {
        case FirmwareChecksum::Outcome::matches:
            setChecksumNote("Matches " + name + "'s published checksum.");
            setCustomFirmware(source);
            break;
        case FirmwareChecksum::Outcome::unchecked:
            setChecksumNote("Couldn't check this file against " + name + "'s checksum.");
            setCustomFirmware(source);
            break;
        case FirmwareChecksum::Outcome::mismatch:
            setFirmwareError("This isn't the " + name + " image for " + selectedDevice().model +
                             ", or it's damaged. Download it again.");
            break;
        }
        setIsInspectingFirmware(false);
    });
}

void AppModel::removeCustomFirmware() {
    assertMainThread();
    inspectTask_.cancel();
    setIsInspectingFirmware(false);
    setCustomFirmware(std::nullopt);
    setFirmwareError(std::nullopt);
    setChecksumNote(std::nullopt);
    if (offersNoFirmware(selectedDevice())) setFirmwareChoice(FirmwareChoice::none());
}

} // namespace flintel
