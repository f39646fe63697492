/*
 * Erases a card through diskutil, then finds, mounts and proves its new volume. runErase() feeds
 * the tool's output lines through eraseProgress() to the caller's callback. mountAfterErase()
 * follows it: waitForNewPartition() finds the partition, remount() mounts it, and the path given
 * by the caller serves as fallback. Both the wait and checkBelongs() compare the current registry
 * ID with the one stored in the Card, so the code relies on that ID surviving the erase.
 */
#include "disk/Erase.h"

#include "base/Log.h"
#include "base/Text.h"
#include "disk/CardChecks.h"
#include "disk/CardDiscovery.h"
#include "disk/ProcessRunner.h"
#include "platform/Paths.h"

#include <array>
#include <thread>

namespace flintel {

namespace {

// The views point at string literals, so the table owns nothing; eraseProgress() copies the
// message out.
struct EraseStage {
    std::string_view prefix;
    double fraction;
    std::string_view message;
};

// The lines the erase prints as it goes, in the order they are tried. The fractions are
// those of the erase alone; it ends at 0.80, the rest belongs to the job around it.
constexpr std::array<EraseStage, 7> kEraseStages = {{
    {"Started erase", 0.05, "Starting erase"},
    {"Unmounting", 0.15, "Unmounting card"},
    {"Creating the partition map", 0.30, "Writing partition map"},
    {"Waiting for partitions", 0.45, "Waiting for the new partition"},
    {"Formatting", 0.60, "Formatting"},
    {"Mounting", 0.75, "Mounting card"},
    {"Finished erase", 0.80, "Erase finished"},
}};

// Ten tries have nine pauses between them: at most 4.5 seconds of waiting, plus the time the
// queries take.
constexpr int kPartitionTries = 10;
constexpr std::chrono::milliseconds kPartitionPause{500};

std::string diskutil() { return platform::toolPath(platform::Tool::diskutil); }

// Runs one diskutil action (no time limit); a non-zero exit throws CommandError with
// the tool's own message.
void runAction(const std::vector<std::string>& arguments) {
    std::string tool = diskutil();
    CommandResult result = run(tool, arguments);
    if (result.status != 0) throw CommandError(commandText(tool, arguments), std::move(result));
}

// A clean-up unmount whose outcome never matters.
void unmountQuietly(const std::string& target) {
    // A non-zero exit is dropped with the result and a throw is logged. Nothing may escape, since
    // remount() calls this just before passing on the error that matters, which would otherwise be
    // replaced.
    try {
        run(diskutil(), {"unmount", target});
    } catch (...) {
        log::caught("disk", "clean-up unmount of ", target);
    }
}

// Fills only the functions the caller left empty, so one of them can be replaced while the others
// stay real.
PartitionWaitSeams withDefaults(PartitionWaitSeams seams) {
    if (!seams.pause) seams.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    if (!seams.registryID) seams.registryID = [](const std::string& bsd) { return registryID(bsd); };
    if (!seams.readCard) seams.readCard = [](const std::string& id) { return readCard(id); };
    return seams;
}

} // namespace

// For exFAT, the name CARD and disk4 this gives: eraseDisk ExFAT CARD MBRFormat /dev/disk4.
// diskutil takes these by position, so the order matters.
std::vector<std::string> eraseDiskArguments(const std::string& identifier, Filesystem filesystem,
                                            const std::string& name) {
    std::string format = filesystem == Filesystem::exfat ? "ExFAT" : "FAT32";
    return {"eraseDisk", format, name, "MBRFormat", "/dev/" + identifier};
}

std::optional<FormatProgress> eraseProgress(std::string_view line) {
    // Must stay a named variable: the views compared in the loop point into it.
    std::string trimmed = trimSpaces(line);
    for (const EraseStage& stage : kEraseStages) {
        // "Formatting disk4s1" gives 0.60. Matching only at the start keeps a stage word later in
        // a line from counting, and a line that fits no stage reports nothing.
        if (std::string_view(trimmed).starts_with(stage.prefix))
            return FormatProgress{stage.fraction, std::string(stage.message)};
    }
    return std::nullopt;
}

void reportEraseProgress(const std::string& line, const ProgressCallback& onProgress) {
    if (auto progress = eraseProgress(line); progress && onProgress) onProgress(*progress);
}

void runErase(const Card& card, Filesystem filesystem, const std::string& name,
              const ProgressCallback& onProgress) {
    const std::string tool = diskutil();
    const std::vector<std::string> arguments = eraseDiskArguments(card.disk.identifier, filesystem, name);
    // The callback is captured by reference, which holds because run() comes back with the tool's
    // result before `onProgress` goes out of scope.
    CommandResult result = run(tool, arguments, {.onLine = [&onProgress](const std::string& line) {
                                   reportEraseProgress(line, onProgress);
                               }});
    if (result.status != 0) throw CommandError(commandText(tool, arguments), std::move(result));
}

// Only a failed read or a partition not yet listed is tried again. A missing or different registry
// ID ends the wait at once, and running out of tries throws the same deviceChanged error.
Partition waitForNewPartition(const Card& card, const std::string& name, const PartitionWaitSeams& given) {
    PartitionWaitSeams seams = withDefaults(given);
    const std::string& identifier = card.disk.identifier;
    for (int attempt = 1;; ++attempt) {
        if (!card.registryID) throw FormatError::deviceChanged(identifier);
        std::optional<uint64_t> current = seams.registryID(identifier);
        if (!current || *current != *card.registryID) throw FormatError::deviceChanged(identifier);

        std::optional<Card> fresh;
        try {
            fresh = seams.readCard(identifier);
        } catch (...) {
            // The card may still be settling after the erase; this try missed.
            log::caught("disk", "reading ", identifier, " after the erase (tried again)");
        }
        if (fresh) {
            // The fresh card carries the ID from its own read, so a swap between the check above
            // and that read is caught here.
            if (fresh->registryID != card.registryID) throw FormatError::deviceChanged(identifier);
            for (const Partition& partition : fresh->partitions) {
                // The EFI partition is passed over even if its name matches; otherwise the name
                // must be equal exactly, case included.
                if (!partition.isEFI && partition.volumeName == name) return partition;
            }
        }
        // Tested before the pause, so the last miss fails without another wait.
        if (attempt == kPartitionTries) throw FormatError::deviceChanged(identifier);
        seams.pause(kPartitionPause);
    }
}

// A missing "MountPoint" and an empty one both mean that the target is not mounted.
std::optional<std::string> mountPoint(const std::string& target) {
    PlistDictionary info = runPlist(diskutil(), {"info", "-plist", target});
    const std::string* point = info.text("MountPoint");
    if (!point || point->empty()) return std::nullopt;
    return *point;
}

// Demands the right parent disk, the right volume name and the right medium. The first two alone
// would accept another card that got the same disk number and has a volume of the same name.
void checkBelongs(const std::string& path, const Card& card, const std::string& name) {
    const std::string& identifier = card.disk.identifier;
    PlistDictionary info = runPlist(diskutil(), {"info", "-plist", path});
    const std::string* parent = info.text("ParentWholeDisk");
    if (!parent || *parent != identifier) throw FormatError::deviceChanged(identifier);
    const std::string* volumeName = info.text("VolumeName");
    if (!volumeName || *volumeName != name) throw FormatError::deviceChanged(identifier);
    if (!card.registryID) throw FormatError::deviceChanged(identifier);
    // Looked up after the info query, so a card swapped during that query shows up as a different
    // ID.
    std::optional<uint64_t> current = registryID(*parent);
    if (!current || *current != *card.registryID) throw FormatError::deviceChanged(identifier);
}

std::string remount(const Partition& partition, const Card& card, const std::string& name, Nobrowse nobrowse) {
    const std::string& target = partition.identifier;
    // An existing mount has to go first, because the browse choice is made when the volume is
    // mounted.
    if (std::optional<std::string> mounted = mountPoint(target)) runAction({"unmount", *mounted});

    std::vector<std::string> mountArguments = {"mount"};
    // The option goes between the verb and the target: mount nobrowse disk4s1.
    if (nobrowse == Nobrowse::on) mountArguments.push_back("nobrowse");
    mountArguments.push_back(target);
    runAction(mountArguments);

    // From here a mount exists that is not yet trusted: whatever goes wrong, it is
    // unmounted again before the error goes up.
    std::optional<std::string> point;
    try {
        point = mountPoint(target);
    } catch (...) {
        unmountQuietly(target);
        throw;
    }
    // The tool reported success yet the volume has no mount point, so there is no path to prove or
    // hand back.
    if (!point) {
        unmountQuietly(target);
        throw FormatError::deviceChanged(card.disk.identifier);
    }
    try {
        // The partition identifier names only a slot such as disk4s1; this ties the mounted path
        // to the card's medium before a caller gets it.
        checkBelongs(*point, card, name);
    } catch (...) {
        unmountQuietly(target);
        throw;
    }
    return *point;
}

// Has three outcomes: the new mount point without a warning, the given `path` with an eject hint,
// or no path and a warning that cleaning was skipped.
MountAfterErase mountAfterErase(const Card& card, const std::string& name, const std::string& path,
                                const PartitionWaitSeams& seams) {
    try {
        Partition partition = waitForNewPartition(card, name, seams);
        return {remount(partition, card, name, Nobrowse::off), {}};
    } catch (...) {
        // The reason is not shown; what matters is whether the hidden mount is still the card's.
        log::caught("disk", "mounting the new volume of ", card.disk.identifier, " after the erase");
    }
    try {
        // The failed attempt may already have unmounted the volume or met another card, so `path`
        // has to be proved again before it is returned.
        checkBelongs(path, card, name);
        return {path, {"Finder can't see the card. Eject it here before unplugging."}};
    } catch (...) {
        log::caught("disk", "checking that ", path, " is still the card's");
        return {std::nullopt, {"The card didn't mount again, so it wasn't cleaned."}};
    }
}

} // namespace flintel
