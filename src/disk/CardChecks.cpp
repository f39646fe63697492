#include "disk/CardChecks.h"

#include "base/Fd.h"
#include "base/Log.h"
#include "disk/CardDiscovery.h"
#include "disk/ProcessRunner.h"
#include "platform/MediaIdentity.h"
#include "platform/Paths.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>

namespace flintel {

bool FormatError::holds(const std::exception_ptr& failure, Kind kind) {
    try {
        std::rethrow_exception(failure);
    } catch (const FormatError& error) {
        return error.kind() == kind;
    } catch (...) {
        return false;
    }
}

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
FormatError FormatError::changedAfterErase(std::string identifier) {
    return {Kind::changedAfterErase, std::move(identifier), std::nullopt};
}
FormatError FormatError::changedBeforeEject(std::string identifier) {
    return {Kind::changedBeforeEject, std::move(identifier), std::nullopt};
}
FormatError FormatError::changedWhileCleaning(std::string identifier) {
    return {Kind::changedWhileCleaning, std::move(identifier), std::nullopt};
}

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
    case Kind::changedAfterErase:
        return identifier_ + " changed after it was erased (card swapped?). Check the card and try again.";
    case Kind::changedBeforeEject: return identifier_ + " changed (card swapped?), so it wasn't ejected.";
    case Kind::changedWhileCleaning:
        return identifier_ + " changed (card swapped?) while it was being cleaned, so it may be only partly cleaned.";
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

void checkCardUnchanged(const Card& card, DiskImages diskImages) {
    const std::string& identifier = card.disk.identifier;
    std::set<std::string> system = systemDisks(runPlist(diskutil(), {"info", "-plist", "/"}));
    DiskInfo fresh;
    try {
        fresh = diskInfo(identifier);
    } catch (const CommandError&) {
        // A card pulled since it was confirmed: the tool's "Could not find disk"
        // would tell the user nothing of the card. A medium no longer there is a
        // changed card; a tool failing on the same card is told as it is.
        checkSameMedium(card);
        throw;
    }
    checkSameMedium(card);
    if (fresh.size != card.disk.size || fresh.mediaName != card.disk.mediaName ||
        fresh.busProtocol != card.disk.busProtocol)
        throw FormatError::deviceChanged(identifier);
    if (cardVerdict(fresh, system, diskImages) != CardVerdict::card) throw FormatError::notAllowed(identifier);
    if (!fresh.isWritable) throw FormatError::readOnly();
}

namespace {

// The folder `file` is in (the file itself when it is a folder), links resolved by the
// system as it opens it; a file or folder not made yet counts by the nearest folder that
// is there, which is where it would be made. Opened for its place only (O_PATH), so a
// folder this user may not list still counts as itself, never as the folder above it.
Fd openHoldingFolder(const std::filesystem::path& file) {
    constexpr int kPlaceOnly = O_PATH | O_DIRECTORY | O_CLOEXEC;
    std::filesystem::path at = platform::standardizedPath(file);
    for (bool first = true; !at.empty(); first = false) {
        Fd folder(::open(at.c_str(), kPlaceOnly));
        if (folder) return folder;
        // The file itself: its folder holds it, where the link leads if it is one.
        if (first && errno == ENOTDIR) {
            std::error_code error;
            const std::filesystem::path target = std::filesystem::canonical(at, error);
            if (!error) return Fd(::open(target.parent_path().c_str(), kPlaceOnly));
        }
        if (!at.has_relative_path()) break;
        at = at.parent_path();
    }
    return {};
}

} // namespace

bool isOnCard(const std::filesystem::path& file, const Card& card) {
    std::vector<std::string> volumes = card.mountPoints();
    try {
        const std::vector<std::string> now = readCard(card.disk.identifier).mountPoints();
        volumes.insert(volumes.end(), now.begin(), now.end());
    } catch (...) {
        // A card that can't be read now fails the identity check that comes next.
        log::caught("disk", "listing the volumes of ", card.disk.identifier);
    }
    // By what the descriptors reach, not by path text: a second mount of the card's
    // file system, or another spelling of its path, leads to the same volume.
    const Fd holder = openHoldingFolder(file);
    if (!holder) return false;
    for (const std::string& volume : volumes) {
        const Fd root(::open(volume.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (root && platform::onSameVolume(holder.get(), root.get())) return true;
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
    // The reader may hold another card by now; ejecting it would pull the wrong one. Nothing
    // was erased here, but this card may have been erased before: that is not ours to say.
    try {
        checkSameMedium(card);
    } catch (const FormatError&) {
        throw FormatError::changedBeforeEject(card.disk.identifier);
    }
    std::string tool = diskutil();
    std::vector<std::string> arguments = {"eject", "/dev/" + card.disk.identifier};
    CommandResult result = run(tool, arguments);
    if (result.status != 0) throw CommandError(commandText(tool, arguments), std::move(result));
}

} // namespace flintel
