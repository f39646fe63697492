#include "disk/EraseSteps.h"

#include "base/Log.h"
#include "base/Task.h"
#include "disk/CardChecks.h"
#include "disk/MountBlocker.h"
#include "disk/VolumeName.h"

#include <atomic>
#include <memory>

namespace flintel {

namespace {

// The erase's own fraction of "Writing partition map": the first step that changes the card.
constexpr double kPartitionMapFraction = 0.30;

} // namespace

void eraseConfirmedCard(const Card& card, Filesystem filesystem, const std::string& name,
                        DiskImages diskImages, const ProgressCallback& progress, std::stop_token token,
                        EraseProgressPlan plan) {
    if (std::optional<VolumeName::Problem> problem = VolumeName::problem(name, filesystem))
        throw FormatError::invalidName(*problem);
    checkCardUnchanged(card, diskImages);
    checkCancellation(token);

    // The system must not mount the card while it is unmounted for the erase; the blocker is
    // released on every way out of here.
    std::shared_ptr<MountBlocker> blocker = MountBlocker::create(card.disk.identifier);
    if (!blocker) throw FormatError::mountNotBlocked();

    if (progress) progress(FormatProgress{plan.unmounting, "Unmounting card"});
    unmountDisk(card);
    // The card may have been swapped while it was unmounted; the erase takes whatever
    // medium is in the reader, so prove it is still the confirmed one right before it.
    checkSameMedium(card);

    // Set once the tool says it writes the new partition map: from then on the medium in
    // the reader has lost what it held. Set on the tool's output reader thread.
    std::atomic<bool> mapWritten = false;
    try {
        runErase(card, filesystem, name, [&progress, &mapWritten, scale = plan.eraseScale](const FormatProgress& p) {
            if (p.fraction >= kPartitionMapFraction) mapWritten = true;
            if (progress) progress(FormatProgress{p.fraction * scale, p.message});
        });
    } catch (...) {
        // A card pulled or swapped right before or during the erase fails the tool with
        // "Could not find disk" and the like, which tells the user nothing of the card: a
        // medium that is no longer the confirmed one is a changed card, said as what
        // became of it. A tool failing on the same card is told as it is.
        if (mapWritten) checkSameMediumAfterErase(card);
        else checkSameMedium(card);
        throw;
    }
    // The new volume must be free to mount from now on.
    blocker->allowMounts();
}

std::optional<std::string> mountNewVolumeHidden(const Card& card, const std::string& name,
                                                const PartitionWaitSeams& seams) {
    try {
        Partition partition = waitForNewPartition(card, name, seams);
        return remount(partition, card, name, Nobrowse::on);
    } catch (...) {
        log::caught("disk", "mounting the new volume of ", card.disk.identifier, " hidden");
    }
    // A card swapped in since the erase is not a card that was formatted and didn't mount:
    // it is a changed card, whichever of the two was erased.
    checkSameMediumAfterErase(card);
    return std::nullopt;
}

void checkSameMediumAfterErase(const Card& card) {
    try {
        checkSameMedium(card);
    } catch (const FormatError&) {
        throw FormatError::changedAfterErase(card.disk.identifier);
    }
}

std::optional<Fd> openErasedVolume(const Card& card, const std::string& name, const std::string& path) {
    try {
        return openCheckedVolume(path, card, name);
    } catch (...) {
        log::caught("disk", "proving the new volume of ", card.disk.identifier, " at ", path);
    }
    checkSameMediumAfterErase(card);
    return std::nullopt;
}

CleaningResult cleanErasedVolume(const Card& card, const std::string& name, const std::string& path) {
    try {
        return cleanCardVolume(card, path, name);
    } catch (...) {
        log::caught("disk", "cleaning the new volume of ", card.disk.identifier, " at ", path);
    }
    // What was removed before the card turned out to be another is not counted.
    checkSameMediumAfterErase(card);
    return {0, {"Skipped " + path + ": not a mounted card volume."}};
}

} // namespace flintel
