#include "disk/CardChecks.h"

#include "base/Log.h"
#include "disk/CardDiscovery.h"
#include "disk/ProcessRunner.h"
#include "platform/Paths.h"

#include <algorithm>

namespace flintel {

FormatError FormatError::invalidName(VolumeName::Problem problem) { return {Kind::invalidName, {}, problem}; }
FormatError FormatError::deviceChanged(std::string identifier) {
    return {Kind::deviceChanged, std::move(identifier), std::nullopt};
}
FormatError FormatError::notAllowed(std::string identifier) {
    return {Kind::notAllowed, std::move(identifier), std::nullopt};
}
FormatError FormatError::readOnly() { return {Kind::readOnly, {}, std::nullopt}; }
FormatError FormatError::mountNotBlocked() { return {Kind::mountNotBlocked, {}, std::nullopt}; }
FormatError FormatError::busy() { return {Kind::busy, {}, std::nullopt}; }

std::string FormatError::message() const {
    switch (kind_) {
    case Kind::invalidName: return VolumeName::message(*problem_);
    case Kind::deviceChanged:
        return identifier_ + " changed since you confirmed (card swapped?). Nothing was erased. Check the card and try again.";
    case Kind::notAllowed:
        return identifier_ + " isn't a removable card, so Flintel won't erase it. Nothing was erased.";
    case Kind::readOnly: return "This card is read-only. If it has a lock switch, slide it to unlocked.";
    case Kind::mountNotBlocked: return "macOS couldn't be kept from mounting the card. Nothing was erased.";
    case Kind::busy: return "Another app is using this card. Close its files and try again. Nothing was erased.";
    }
    return {};
}

namespace {

std::string diskutil() { return platform::toolPath(platform::Tool::diskutil); }

} // namespace

void checkSameMedium(const Card& card) {
    const std::optional<uint64_t> current = card.registryID ? registryID(card.disk.identifier) : std::nullopt;
    if (!current || *current != *card.registryID) throw FormatError::deviceChanged(card.disk.identifier);
}

void checkCardUnchanged(const Card& card, bool allowDiskImages) {
    const std::string& identifier = card.disk.identifier;
    std::set<std::string> system = systemDisks(runPlist(diskutil(), {"info", "-plist", "/"}));
    DiskInfo fresh = diskInfo(identifier);
    checkSameMedium(card);
    if (fresh.size != card.disk.size || fresh.mediaName != card.disk.mediaName ||
        fresh.busProtocol != card.disk.busProtocol)
        throw FormatError::deviceChanged(identifier);
    if (cardVerdict(fresh, system, allowDiskImages) != CardVerdict::card) throw FormatError::notAllowed(identifier);
    if (!fresh.isWritable) throw FormatError::readOnly();
}

bool isOnCard(const std::filesystem::path& file, const Card& card) {
    std::vector<std::string> volumes = card.mountPoints();
    try {
        const std::vector<std::string> now = readCard(card.disk.identifier).mountPoints();
        volumes.insert(volumes.end(), now.begin(), now.end());
    } catch (...) {
        // A card that can't be read now fails the identity check that comes next.
        log::caught("disk", "listing the volumes of ", card.disk.identifier);
    }
    std::error_code error;
    const std::filesystem::path where = std::filesystem::weakly_canonical(file, error);
    if (error) return false;
    for (const std::string& volume : volumes) {
        std::filesystem::path root = std::filesystem::weakly_canonical(volume, error);
        if (error) continue;
        if (!root.has_filename()) root = root.parent_path(); // "/Volumes/SDCARD/"
        if (std::mismatch(root.begin(), root.end(), where.begin(), where.end()).first == root.end()) return true;
    }
    return false;
}

void unmountDisk(const Card& card) {
    const std::string device = "/dev/" + card.disk.identifier;
    try {
        if (run(diskutil(), {"unmountDisk", device}).status == 0) return;
    } catch (...) {
        // A polite unmount that failed in any way is followed by the forced one.
        log::caught("disk", "unmounting ", device, " (forcing it next)");
    }
    // Forcing is only for the card the user confirmed.
    checkSameMedium(card);
    bool forced = false;
    try {
        forced = run(diskutil(), {"unmountDisk", "force", device}).status == 0;
    } catch (...) {
        log::caught("disk", "forcing the unmount of ", device);
    }
    if (!forced) throw FormatError::busy();
}

void eject(const Card& card) {
    // The reader may hold another card by now; ejecting it would pull the wrong one.
    checkSameMedium(card);
    std::string tool = diskutil();
    std::vector<std::string> arguments = {"eject", "/dev/" + card.disk.identifier};
    CommandResult result = run(tool, arguments);
    if (result.status != 0) throw CommandError(commandText(tool, arguments), std::move(result));
}

} // namespace flintel
