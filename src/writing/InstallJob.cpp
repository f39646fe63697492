#include "writing/InstallJob.h"

#include "base/Fd.h"
#include "base/Leftover.h"
#include "base/Task.h"
#include "base/Text.h"
#include "disk/CardChecks.h"
#include "disk/CardCleaning.h"
#include "disk/EraseSteps.h"
#include "disk/FormatSteps.h"
#include "disk/ProcessRunner.h"
#include "platform/Paths.h"
#include "writing/ArchiveTestRead.h"
#include "writing/FirmwareInspector.h"
#include "writing/PrivateCopy.h"
#include "writing/ImageWriter.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>

namespace flintel {

namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kFAT32FileLimit = 0xFFFFFFFFLL;
// The cluster the erase gives a card below the catalog rule's smallest size: 8 KiB on
// FAT32 and 128 KiB on exFAT. A single figure for both would either refuse FAT32 sets
// that fit many times over (3,000 small files "needing" 400 MB of a 256 MB card) or
// let through exFAT sets that fail halfway after the erase.
int64_t smallCardCluster(DevicePreset::Filesystem filesystem) {
    return filesystem == DevicePreset::Filesystem::fat32 ? 8 * 1024 : 128 * 1024;
}
constexpr int64_t kKeptFree = 1024 * 1024;

constexpr double kEraseShare = 0.4;
constexpr const char* kCopying = "Copying firmware files";

void report(const ProgressCallback& progress, double fraction, const char* message) {
    if (progress) progress(FormatProgress{fraction, message});
}

FirmwareError notMounted() {
    return FirmwareError::unreadable("the card was formatted but didn't mount, so nothing was copied");
}

// The lines of the extraction's stderr that say what went wrong. The tool prints
// "x <entry>" for every entry it extracts and adds ": <reason>" to the line of one it
// can't; its other complaints begin "bsdtar: ". No name reaches the extraction with a
// ":" in it (a card can't hold one), so a line "x ..." without one is progress only.
std::string errorLines(const std::string& stderrText) {
    std::vector<std::string> errors;
    size_t start = 0;
    while (start < stderrText.size()) {
        size_t end = stderrText.find('\n', start);
        if (end == std::string::npos) end = stderrText.size();
        const std::string_view line = std::string_view(stderrText).substr(start, end - start);
        const bool progressOnly = line.substr(0, 2) == "x " && line.find(':') == std::string_view::npos;
        if (!progressOnly && !line.empty()) errors.emplace_back(line);
        start = end + 1;
    }
    return join(errors, "\n");
}

// Runs the extraction of `archive` into the volume folder open as `volume` (its working
// directory, so the files land in the folder that was proved, whatever `mountPath` leads
// to by then), counting each stderr line (the tool prints one per entry) as the copy's
// progress. A non-zero exit throws CommandError named with `mountPath`, with the tool's
// error lines, without the long list of the entries it did extract.
void extract(const std::filesystem::path& archive, int64_t entryCount, int volume, const std::string& mountPath,
             const ProgressCallback& progress) {
    const std::string tool = platform::toolPath(platform::Tool::bsdtar);
    auto counter = std::make_shared<LineCounter>();
    CommandResult result = run(tool, extractArguments(archive, "."),
                               {.onErrorLine = [counter, entryCount, &progress](const std::string&) {
                                    report(progress, copyFraction(counter->add(), entryCount), kCopying);
                                },
                                .workingFolder = volume});
    if (result.status == 0) return;
    result.stderrText = errorLines(result.stderrText);
    throw CommandError(commandText(tool, extractArguments(archive, mountPath)), std::move(result));
}

// The folder of the job's private copy of the archive: in the temporary folder, open to
// this user only, and held for as long as the job runs. The folders of jobs that are gone
// (killed, crashed, or quit halfway, when the program ends at once) are removed first.
Leftover privateCopyFolder() {
    constexpr std::string_view kPrefix = "flintel-install-";
    const std::filesystem::path temporary = std::filesystem::temp_directory_path();
    sweepLeftovers(temporary, kPrefix, Leftover::Kind::folder);
    return Leftover::make(temporary, kPrefix, Leftover::Kind::folder, 0700);
}

} // namespace

std::string InstallError::message() const {
    std::vector<std::string> parts;
    parts.push_back(describe(underlying_));
    parts.insert(parts.end(), warnings_.begin(), warnings_.end());
    return join(parts, "\n\n");
}

int64_t LineCounter::add() {
    std::lock_guard guard(lock_);
    return ++count_;
}

int64_t LineCounter::count() const {
    std::lock_guard guard(lock_);
    return count_;
}

double copyFraction(int64_t lines, int64_t entryCount) {
    const int64_t entries = std::max<int64_t>(entryCount, 1);
    // 0.4 + 0.55 rounds to just above 0.95; the end of the copy is exactly 0.95.
    if (lines >= entries) return 0.95;
    return 0.4 + 0.55 * (static_cast<double>(std::max<int64_t>(lines, 0)) / static_cast<double>(entries));
}

void checkFits(const FirmwareSource& source, int64_t cardSize, DevicePreset::Filesystem filesystem) {
    if (!source.kind.isFiles() || !source.expandedSize) return;
    if (filesystem == DevicePreset::Filesystem::fat32 && source.largestFile && *source.largestFile > kFAT32FileLimit)
        throw FirmwareError::fileTooLargeForFAT32(*source.largestFile);

    const int64_t cluster = clusterSize(filesystem, cardSize).value_or(smallCardCluster(filesystem));
    // Every step saturates: an absurd listing must read as "doesn't fit", never wrap
    // around into a small number that would let the erase go ahead.
    int64_t items = 0;
    int64_t slack = 0;
    int64_t needed = 0;
    if (__builtin_add_overflow(source.kind.entryCount, source.folderCount, &items) ||
        __builtin_mul_overflow(items, cluster, &slack) ||
        __builtin_add_overflow(*source.expandedSize, slack, &needed) ||
        __builtin_add_overflow(needed, cardSize / 100, &needed))
        needed = kInt64Max;
    if (needed > cardSize - kKeptFree) throw FirmwareError::doesNotFit(needed, cardSize);
}

std::vector<std::string> extractArguments(const std::filesystem::path& archive, const std::string& mountPath) {
    return {"-xvf",
            archive.string(),
            "-C",
            mountPath,
            "--no-xattrs",
            "--no-mac-metadata",
            "--no-same-owner",
            "--no-same-permissions",
            "--exclude",
            "__MACOSX",
            "--exclude",
            "._*",
            "--exclude",
            ".DS_Store"};
}

InstallResult installFiles(const Card& card, const FirmwareSource& source, const DevicePreset& device,
                           const std::string& name, DiskImages diskImages, const ProgressCallback& progress,
                           std::stop_token token, const PartitionWaitSeams& seams) {
    const DevicePreset::Filesystem filesystem = device.filesystem;

    // Before the erase: every refusal leaves the card exactly as it was.
    FirmwareInspector::checkUnchanged(source);
    // The job checks and extracts its own copy, in a folder no one else can open, so the
    // bytes that reach the card are the bytes checked, whatever becomes of the file.
    const Leftover privateFolder = privateCopyFolder();
    const std::filesystem::path archive = FirmwareInspector::copyUnchanged(source, privateFolder.path());
    const FirmwareSource fresh = FirmwareInspector::inspect(archive);
    if (!fresh.kind.isFiles()) throw FirmwareError::unsupported(fresh.url.filename().string());
    checkFits(fresh, card.disk.size, filesystem);
    report(progress, 0, "Checking the firmware file");
    FirmwareInspector::testArchive(archive);
    // The chosen file is still the one the user confirmed: a file replaced before the
    // erase is refused rather than quietly installed from the copy.
    FirmwareInspector::checkUnchanged(source);
    // The erase would take an archive stored on the card with it, leaving nothing to copy.
    FirmwareInspector::checkNotOnCard(source, card);
    eraseConfirmedCard(card, filesystem, name, diskImages, progress, token,
                       EraseProgressPlan{.unmounting = 0.008, .eraseScale = kEraseShare});
    report(progress, 0.34, "Turning off Spotlight indexing");

    const std::optional<std::string> hiddenPath = mountNewVolumeHidden(card, name, seams);
    if (!hiddenPath) throw notMounted();
    const std::string& mountPath = *hiddenPath;

    // From here every write goes through a descriptor of the volume folder proved the
    // card's, never through the mount path, which another card of the same name could
    // take over; and the medium is proved again after each step that writes.
    std::optional<Fd> volume = openErasedVolume(card, name, mountPath);
    if (!volume) throw notMounted();
    const std::vector<std::string> spotlightWarnings = disableSpotlight(volume->get());

    // On the new volume: a failure still shows the volume to the file browser again, and
    // carries whatever the user needs to know about the card besides it.
    try {
        try {
            checkCancellation(token);
        } catch (const CancellationError&) {
            throw FlashError::cancelled();
        }
        try {
            checkBelongs(mountPath, card, name);
        } catch (const FormatError&) {
            // The card was erased: whatever doubt this is, "Nothing was erased." is untrue.
            throw FormatError::changedAfterErase(card.disk.identifier);
        }
        report(progress, 0.4, kCopying);
        try {
            extract(archive, fresh.kind.entryCount, volume->get(), mountPath, progress);
        } catch (...) {
            // A card pulled during the copy fails the tool; that it changed is the news.
            checkSameMediumAfterErase(card);
            throw;
        }
        checkSameMediumAfterErase(card);
    } catch (...) {
        std::exception_ptr failure = std::current_exception();
        // Another card in the reader: there is nothing of ours to mount again.
        if (FormatError::holds(failure, FormatError::Kind::changedAfterErase)) std::rethrow_exception(failure);
        // A volume this process holds open is busy: the unmount that mounts it again for
        // the file browser would be refused.
        volume.reset();
        MountAfterErase mounted = mountAfterErase(card, name, mountPath, seams);
        std::vector<std::string> warnings = spotlightWarnings;
        warnings.insert(warnings.end(), mounted.notes.begin(), mounted.notes.end());
        if (warnings.empty()) std::rethrow_exception(failure);
        throw InstallError(failure, std::move(warnings));
    }

    // The writes are done and proved: let go of the volume, which is unmounted next.
    volume.reset();
    report(progress, 0.96, "Removing macOS files");
    MountAfterErase mounted = mountAfterErase(card, name, mountPath, seams);
    std::vector<std::string> cleaningWarnings;
    if (mounted.path)
        cleaningWarnings = cleanErasedVolume(card, name, *mounted.path).warnings;
    else
        checkSameMediumAfterErase(card); // "didn't mount again" is said of this card only
    report(progress, 1, "Done");

    InstallResult result;
    result.summary = cardSummary(name, filesystem);
    result.warnings = spotlightWarnings;
    result.warnings.insert(result.warnings.end(), mounted.notes.begin(), mounted.notes.end());
    result.warnings.insert(result.warnings.end(), cleaningWarnings.begin(), cleaningWarnings.end());
    result.ejectNext = mounted.path.has_value();
    return result;
}

} // namespace flintel
