#include "disk/FormatSteps.h"

#include "base/Text.h"
#include "disk/CardCleaning.h"
#include "disk/EraseSteps.h"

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

std::string formatLabel(Filesystem filesystem) {
    return filesystem == Filesystem::exfat ? "exFAT" : "FAT32";
}

std::string cardSummary(const std::string& name, Filesystem filesystem) {
    return name + ", " + formatLabel(filesystem) + ".";
}

std::string formatSteps(const Card& card, Filesystem filesystem, const std::string& name, DiskImages diskImages,
                        const ProgressCallback& progress, std::stop_token token, const PartitionWaitSeams& seams) {
    eraseConfirmedCard(card, filesystem, name, diskImages, progress, token,
                       EraseProgressPlan{.unmounting = 0.02, .eraseScale = 1});
    report(progress, 0.85, "Turning off Spotlight indexing");

    const std::string base = cardSummary(name, filesystem);
    // The erase succeeded, so the card is ready even though it can't be shown yet; why the
    // volume didn't come back is not something the user can act on.
    const std::optional<std::string> hiddenPath = mountNewVolumeHidden(card, name, seams);
    if (!hiddenPath) return base + "\n\n" + std::string(kFormattedNotMounted);

    // Every write goes through a descriptor of the volume folder that was proved the card's,
    // never through the mount path, which another card of the same name could take over.
    std::vector<std::string> warnings;
    if (std::optional<Fd> hidden = openErasedVolume(card, name, *hiddenPath))
        warnings = disableSpotlight(hidden->get());
    else
        warnings = {"Couldn't write .metadata_never_index."};
    MountAfterErase mounted = mountAfterErase(card, name, *hiddenPath, seams);
    warnings.insert(warnings.end(), mounted.notes.begin(), mounted.notes.end());
    if (!mounted.path) {
        // "Didn't mount again" is said of this card only, never of another one in its reader.
        checkSameMediumAfterErase(card);
        return withWarnings(base, warnings);
    }

    report(progress, 0.93, "Removing macOS files");
    CleaningResult cleaning = cleanErasedVolume(card, name, *mounted.path);
    warnings.insert(warnings.end(), cleaning.warnings.begin(), cleaning.warnings.end());
    report(progress, 1.0, "Done");
    return withWarnings(base + " Copy your files, then eject.", warnings);
}

} // namespace flintel
