#include "disk/FormatSteps.h"

#include "base/Task.h"
#include "base/Text.h"
#include "disk/CardChecks.h"
#include "disk/CardCleaning.h"
#include "disk/MountBlocker.h"
#include "disk/ProcessRunner.h"
#include "disk/VolumeName.h"
#include "platform/Paths.h"

#include <memory>
#include <optional>

namespace flintel {

namespace {

void report(const ProgressCallback& progress, double fraction, const char* message) {
    if (progress) progress(FormatProgress{fraction, message});
}

// The warning block that follows a description: a blank line, then one warning a line.
std::string withWarnings(std::string text, const std::vector<std::string>& warnings) {
    if (warnings.empty()) return text;
    return text + "\n\n" + join(warnings, "\n");
}

} // namespace

std::string formatLabel(DevicePreset::Filesystem filesystem) {
    return filesystem == DevicePreset::Filesystem::exfat ? "exFAT" : "FAT32";
}

std::string cardSummary(const std::string& name, DevicePreset::Filesystem filesystem) {
    return name + ", " + formatLabel(filesystem) + ".";
}

std::string formatSteps(const Card& card, const DevicePreset& device, const std::string& name, bool allowDiskImages,
                        const ProgressCallback& progress, std::stop_token token, const PartitionWaitSeams& seams) {
    const DevicePreset::Filesystem filesystem = device.filesystem;
    if (std::optional<VolumeName::Problem> problem = VolumeName::problem(name, filesystem))
        throw FormatError::invalidName(*problem);
    checkCardUnchanged(card, allowDiskImages);
    checkCancellation(token);

    // Lives until the steps end, whichever way they end: the system must not mount the
    // card while it is unmounted for the erase, and must be free to mount it afterwards.
    std::shared_ptr<MountBlocker> blocker = MountBlocker::create(card.disk.identifier);
    if (!blocker) throw FormatError::mountNotBlocked();

    report(progress, 0.02, "Unmounting card");
    unmountDisk(card);

    const std::string tool = platform::toolPath(platform::Tool::diskutil);
    const std::vector<std::string> arguments = eraseDiskArguments(card.disk.identifier, filesystem, name);
    CommandResult result = run(tool, arguments, /*discardOutput=*/false, std::nullopt,
                               [&progress](const std::string& line) { reportEraseProgress(line, progress); });
    if (result.status != 0) throw CommandError(commandText(tool, arguments), std::move(result));

    blocker->allowMounts();
    report(progress, 0.85, "Turning off Spotlight indexing");

    const std::string base = cardSummary(name, filesystem);
    std::string hiddenPath;
    try {
        Partition partition = waitForNewPartition(card, name, seams);
        hiddenPath = remount(partition, card, name, Nobrowse::on);
    } catch (...) {
        // The erase succeeded, so the card is ready even though it can't be shown yet;
        // why the volume didn't come back is not something the user can act on.
        return base + "\n\n" + std::string(kFormattedNotMounted);
    }

    std::vector<std::string> warnings = disableSpotlight(hiddenPath);
    MountAfterErase mounted = mountAfterErase(card, name, hiddenPath, seams);
    warnings.insert(warnings.end(), mounted.notes.begin(), mounted.notes.end());
    if (!mounted.path) return withWarnings(base, warnings);

    report(progress, 0.93, "Removing macOS files");
    CleaningResult cleaning = cleanCard(*mounted.path);
    warnings.insert(warnings.end(), cleaning.warnings.begin(), cleaning.warnings.end());
    report(progress, 1.0, "Done");
    return withWarnings(base + " Copy your files, then eject.", warnings);
}

} // namespace flintel
