// Installing a firmware file set: the size rules, the copy's progress, the extraction's
// arguments, and whole installs against the card bay, from zip and 7z archives made with
// the archive tool, including every refusal that must leave the card untouched and the
// failures on the new volume.
#include "writing/InstallJob.h"

#include "WritingFixtures.h"
#include "base/Error.h"
#include "base/Text.h"
#include "disk/CardChecks.h"
#include "disk/CardDiscovery.h"
#include "disk/ProcessRunner.h"
#include "platform/Paths.h"
#include "support/BayFixture.h"
#include "support/CardJobHelpers.h"
#include "support/CardSnapshot.h"
#include "support/HeldLocks.h"
#include "support/MountNamespace.h"
#include "support/StalledChild.h"
#include "support/Thrown.h"
#include "writing/FirmwareInspector.h"
#include "writing/ImageWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <atomic>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include <sys/stat.h>

using namespace flintel;
using namespace flintel::test;
namespace fs = std::filesystem;
using Filesystem = DevicePreset::Filesystem;

namespace FLINTEL_TEST_FILE {

// Decimal gigabytes, as card sizes and messages count them, while the FAT32 limit below is counted
// in MiB. That is why a file of 4 GiB, 4,294,967,296 bytes, is shown as 4.29 GB.
constexpr int64_t GB = 1000LL * 1000 * 1000;

// Builds a description from bare numbers; nothing is read from disk, so the path need not exist
// for the size rules. recordedAsIs() starts from it too and overwrites the path, size and date
// with those of a real archive.
FirmwareSource fileSet(int64_t entries, int64_t folders, int64_t total, int64_t largest) {
    FirmwareSource source;
    source.url = "/firmware/set.zip";
    source.kind = FirmwareSource::Kind::files(entries);
    source.fileSize = 1000;
    source.expandedSize = total;
    source.largestFile = largest;
    source.folderCount = folders;
    return source;
}

// Runs `body` and returns what it threw (failing the test when nothing was thrown).
template <typename F> std::exception_ptr failureOf(F&& body) {
    try {
        body();
    } catch (...) {
        // The exception_ptr keeps the exception alive after this handler ends, so a caller can
        // compare its text or rethrow it later to look at its type, as expectVolumeFailure() does
        // twice.
        return std::current_exception();
    }
    ADD_FAILURE() << "nothing was thrown";
    return nullptr;
}

// A firmware folder as a Mac leaves it: the files that belong on the card, and the
// metadata that must never reach it.
fs::path firmwareFolder(const fs::path& root) {
    const fs::path folder = root / "firmware";
    fs::create_directories(folder / "Roms" / "GB");
    // Stays empty on purpose: installedFiles() expects Roms/NES as a folder, so an install that
    // made only the parents of files would be noticed.
    fs::create_directories(folder / "Roms" / "NES");
    fs::create_directories(folder / "__MACOSX" / "Roms");
    writeBytes(folder / "BOOT.BIN", imageData(70'000, 7));
    writeFile(folder / "config.txt", "volume=3\n");
    writeFile(folder / "Roms" / "GB" / "readme.txt", "put your games here\n");
    // Lies below the top level and reaches the archive through the member "Roms", so leaving it
    // out has to work at depth and not just for names at the root.
    writeFile(folder / "Roms" / ".DS_Store", "finder view settings");
    writeFile(folder / "._config.txt", "companion");
    writeFile(folder / "__MACOSX" / "._BOOT.BIN", "resource fork");
    writeFile(folder / "__MACOSX" / "Roms" / "._GB", "resource fork");
    return folder;
}

// The top-level names handed to the archive tool; folders bring their contents with them. The
// metadata at the top is named here explicitly, since otherwise it would not be in the archive and
// the tests could not show that it is kept off the card.
const std::vector<std::string> kFirmwareMembers = {"BOOT.BIN", "config.txt", "Roms", "._config.txt", "__MACOSX"};

// What the card's volume holds after a good install of firmwareFolder().
std::map<std::string, std::string> installedFiles(const fs::path& folder) {
    // Folders stand as "<dir>" and files as their whole content, so one map comparison finds
    // missing, extra and altered entries alike. The empty .metadata_never_index comes from the
    // job, not from the archive. The map is returned by value, and a caller may add what it
    // expects besides.
    return {
        {".metadata_never_index", ""}, {"BOOT.BIN", readFile(folder / "BOOT.BIN")},
        {"config.txt", "volume=3\n"},  {"Roms", "<dir>"},
        {"Roms/GB", "<dir>"},          {"Roms/GB/readme.txt", "put your games here\n"},
        {"Roms/NES", "<dir>"},
    };
}

// A description of `archive` as a file set that matches the file as it is now, for
// archives the inspection refuses.
FirmwareSource recordedAsIs(const fs::path& archive) {
    struct stat st {};
    // An EXPECT, because the ASSERT macros return without a value and can't stand in a function
    // that returns one. If the call fails, `st` stays zeroed and the test is already marked as
    // failed.
    EXPECT_EQ(::stat(archive.c_str(), &st), 0);
    FirmwareSource source = fileSet(1, 0, 1, 1);
    source.url = archive;
    source.fileSize = static_cast<int64_t>(st.st_size);
    // The seconds and nanoseconds are joined before the cast to the date's own precision. A date
    // that lost its fraction could differ from the file's, and the job would then refuse the
    // archive as changed instead of for what is in it.
    source.modified = FirmwareSource::Date(std::chrono::duration_cast<FirmwareSource::Date::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return source;
}

// Progress never goes back, and the copy stays between 0.4 and 0.95.
void expectSteadyProgress(const std::vector<FormatProgress>& reports) {
    // Equal neighbours pass, since several lines of output may leave the fraction where it was,
    // for example once the copy has reached its cap. The start value of 0 also rules out a
    // negative first report.
    double last = 0;
    for (const FormatProgress& p : reports) {
        EXPECT_GE(p.fraction, last) << p.message;
        last = p.fraction;
        if (p.message == "Copying firmware files") {
            EXPECT_GE(p.fraction, 0.4);
            EXPECT_LE(p.fraction, 0.95);
        }
    }
}

// What a case prepares for expectRefusedUntouched(), which uses it in a fixed order: the archive
// is made, `arrange` runs, the archive is inspected, `afterInspection` runs, the card is recorded,
// and the install starts.
struct RefusalSetup {
    fs::path archive;
    // Runs with the card already inserted and read. The Card comes by reference so that a case can
    // alter what the job is told about it without touching the card itself.
    std::function<void(BayFixture&, const std::string& disk, Card&)> arrange;
    // Gets the archive once its description has been taken, so whatever it writes makes that
    // description out of date.
    std::function<void(const fs::path& archive)> afterInspection;
    bool stopped = false; // the job's task was cancelled before it began
};
// One refusal: how to set it up, the volume name asked for, and the whole message expected.
struct RefusalCase {
    const char* label;
    // A function and not a finished setup, because the folder and the card bay exist only while
    // the case runs. Some cases even write their archive onto the mounted card.
    std::function<RefusalSetup(const fs::path& dir)> make;
    std::string name;
    std::string message;
};

// Runs one install that must be refused before the erase, and checks that the card, its
// volume and the mounts are exactly as they were.
void expectRefusedUntouched(const RefusalCase& c) {
    SCOPED_TRACE(c.label);
    BayFixture bay;
    TempDir dir;
    const std::string disk = insertCardWithOldFile(bay, dir);
    // Some expected messages name the disk, such as "disk4 changed since you confirmed", so the
    // texts in the tables hold only for this identifier.
    ASSERT_EQ(disk, "disk4");
    // Read before the case arranges anything, so the job gets the card as the user would have
    // confirmed it, with later changes to the bay or to `card` showing up as differences.
    Card card = readCard(disk);
    const RefusalSetup setup = c.make(dir.path());
    if (setup.arrange) setup.arrange(bay, disk, card);
    FirmwareSource source;
    try {
        source = FirmwareInspector::inspect(setup.archive);
    } catch (const FirmwareError&) {
        // Refused already when chosen; the job must refuse it on its own all the same.
        source = recordedAsIs(setup.archive);
    }
    if (setup.afterInspection) setup.afterInspection(setup.archive);
    // Taken after all the preparations, so an archive that a case put on the card belongs to the
    // state to be kept, and any difference found later comes from the job alone.
    const CardSnapshot before = CardSnapshot::of(bay, disk, disk + "s1");

    std::stop_source stop;
    // Requested before the job starts, so the token it receives is already stopped at its first
    // look.
    if (setup.stopped) stop.request_stop();
    const std::exception_ptr failure = failureOf(
        [&] { installFiles(card, source, deviceWith(Filesystem::fat32), c.name, DiskImages::refused, {}, stop.get_token()); });
    // The whole text is compared, so a case can't pass by being refused for a different reason
    // than the one it sets up.
    EXPECT_EQ(describe(failure), c.message);
    EXPECT_EQ(CardSnapshot::of(bay, disk, disk + "s1"), before);
    // Kept apart from the snapshot comparison: a refused job must also have lifted its block on
    // mounts, or the system could not mount the card afterwards.
    EXPECT_FALSE(mountsBlocked(bay, disk));
}

// These two texts differ in what is left behind. With the first the volume is still mounted and
// has been cleaned; with the second it is no longer mounted and the system's leftovers may still
// be on it.
constexpr const char* kFinderNote = "Finder can't see the card. Eject it here before unplugging.";
constexpr const char* kNotMountedNote = "The card didn't mount again, so it wasn't cleaned.";

TEST(InstallJob, CheckFitsAppliesTheFAT32LimitAndTheClusterRule) {
    // One byte more than the largest file FAT32 can hold, 4,294,967,295 bytes. The cases use this
    // size and the one just below it to test both sides of the limit.
    const int64_t fourGiB = 4LL * 1024 * MiB;
    const int64_t card32 = 32 * GB;
    // 1,000 files in 10 folders on a 32 GB FAT32 card (16 KiB clusters): the largest total
    // that still leaves 1 MiB free.
    const int64_t roomFor = card32 - MiB - 1010 * 16384 - card32 / 100;
    struct Case {
        const char* label;
        FirmwareSource source;
        int64_t card;
        Filesystem filesystem;
        // Empty when the set must pass. The error is compared as a value, so the needed size
        // inside it has to match to the byte.
        std::optional<FirmwareError> error;
    };
    // An image of 100 GB against a card of 1 GB: it would be refused at once if the rule for file
    // sets were applied to it.
    FirmwareSource image;
    image.kind = FirmwareSource::Kind::image(ImageEncoding::raw());
    image.expandedSize = 100 * GB;
    FirmwareSource unknownSize = fileSet(5, 0, 0, 10);
    unknownSize.expandedSize.reset();
    const int64_t max = std::numeric_limits<int64_t>::max();
    // The need is the total, one cluster per file and folder, and 1% of the card. With 1,000 files
    // and 10 folders on 32 GB that adds 16,547,840 and 320,000,000 bytes, so `roomFor` is
    // 31,662,403,584. One byte more needs 31,998,951,425 bytes, which is less than the card but
    // leaves under 1 MiB free, so it is refused. The absurd counts must stop at the largest
    // int64_t instead of wrapping to a small or negative need.
    const std::vector<Case> cases = {
        {"one 4 GiB file on FAT32", fileSet(1, 0, fourGiB, fourGiB), card32, Filesystem::fat32,
         FirmwareError::fileTooLargeForFAT32(fourGiB)},
        {"one 4 GiB file on exFAT", fileSet(1, 0, fourGiB, fourGiB), card32, Filesystem::exfat, std::nullopt},
        {"a file of 4 GiB - 1 on FAT32", fileSet(1, 0, fourGiB - 1, fourGiB - 1), card32, Filesystem::fat32,
         std::nullopt},
        {"1 GB of 1,000 files in 10 folders", fileSet(1000, 10, 1 * GB, 1000), card32, Filesystem::fat32, std::nullopt},
        {"exactly 1 MiB left", fileSet(1000, 10, roomFor, 1000), card32, Filesystem::fat32, std::nullopt},
        {"one byte more", fileSet(1000, 10, roomFor + 1, 1000), card32, Filesystem::fat32,
         FirmwareError::doesNotFit(card32 - MiB + 1, card32)},
        // Below 512 MiB the cluster rule gives nothing: the erase's own cluster counts,
        // 128 KiB on exFAT and 8 KiB on FAT32.
        {"small card", fileSet(500, 20, 1000, 10), 64'000'000, Filesystem::exfat,
         FirmwareError::doesNotFit(1000 + 520 * 131072 + 640'000, 64'000'000)},
        {"3,000 tiny files on a 256 MB FAT32 card", fileSet(3000, 10, 3'000'000, 1000), 256'000'000,
         Filesystem::fat32, std::nullopt},
        {"absurd entry count", fileSet(max, 1, 1, 1), card32, Filesystem::exfat,
         FirmwareError::doesNotFit(max, card32)},
        {"absurd total", fileSet(1, 0, max - 10, 1), card32, Filesystem::exfat, FirmwareError::doesNotFit(max, card32)},
        {"an image is not tested", image, 1 * GB, Filesystem::fat32, std::nullopt},
        {"unknown size is not tested", unknownSize, 1000, Filesystem::fat32, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        try {
            // Returns nothing when the set fits and throws when it does not, so reaching the next
            // line means it passed.
            checkFits(c.source, c.card, c.filesystem);
            EXPECT_FALSE(c.error) << "passed";
        } catch (const FirmwareError& e) {
            // An ASSERT, because the next line reads the expected error and there is none for a
            // case that should have passed.
            ASSERT_TRUE(c.error) << e.message();
            EXPECT_EQ(e, *c.error) << e.message();
        }
    }
    EXPECT_EQ(FirmwareError::fileTooLargeForFAT32(fourGiB).message(),
              "Has a 4.29 GB file, too big for FAT32. Nothing was erased.");
}

// The cluster size of the file system the erase made on the card `disk`, read from its
// boot sector through the partition map.
int64_t clusterMadeOn(const BayFixture& bay, const std::string& disk) {
    // The first 2 MiB are enough for the partition map in sector 0 and the boot sector of a
    // partition that starts near the front. If the partition lay further in, at() would throw
    // instead of reading a wrong byte.
    const Bytes raw = readFile(bay.rawPath(disk)).substr(0, 2 * 1024 * 1024);
    // Goes through unsigned char because a plain char may be signed: a byte of 0x80 would turn
    // into a large 32-bit value and spoil the numbers put together from it.
    auto byte = [&](size_t at) { return static_cast<uint32_t>(static_cast<unsigned char>(raw.at(at))); };
    // The first partition's entry starts at byte 446 of the map, and its first sector is stored 8
    // bytes in, lowest byte first. The sector number times 512 gives the byte position: sector
    // 2048 would be byte 1,048,576.
    const size_t start = 512 * (byte(454) | byte(455) << 8 | byte(456) << 16 | byte(457) << 24);
    // An exFAT boot sector stores powers of two: byte 108 for the sector size and byte 109 for the
    // sectors per cluster. Values 9 and 8 add up to 17, which is a cluster of 131,072 bytes.
    if (raw.substr(start + 3, 8) == "EXFAT   ") return int64_t{1} << (byte(start + 108) + byte(start + 109));
    // A FAT boot sector stores plain numbers: two bytes at 11 for the sector size and one at 13
    // for the sectors per cluster. 512 times 16 gives 8,192 bytes.
    return static_cast<int64_t>((byte(start + 11) | byte(start + 12) << 8) * byte(start + 13));
}

// Below the catalog rule's smallest card the estimate counts, per file and folder, the
// cluster the erase then really makes: a larger one refuses sets that fit many times
// over, a smaller one lets through sets that fail after the erase.
TEST(InstallJob, SmallCardsCountTheClusterTheirEraseMakes) {
    // Large enough that the set is refused on these small cards: clusters of 8 KiB alone come to
    // 8,192,000,000 bytes. The need named in the error then shows which cluster size the estimate
    // used.
    constexpr int64_t entries = 1'000'000;
    // The last size lies just under 512 MiB, where the rule for larger cards would begin to apply,
    // so the estimate is tested close to that border as well.
    for (const char* size : {"64MB", "256MB", "511MiB"}) {
        for (const Filesystem filesystem : {Filesystem::fat32, Filesystem::exfat}) {
            SCOPED_TRACE(std::string(size) + (filesystem == Filesystem::fat32 ? " FAT32" : " exFAT"));
            BayFixture bay;
            CardOptions options;
            options.size = size;
            const std::string disk = bay.insert(options);
            const Card card = readCard(disk);
            // Uses the erase arguments straight from eraseDiskArguments(), with no install around
            // them, so the cluster is measured on the card and not taken from the code that makes
            // the estimate.
            const ToolResult erase = BayFixture::run("diskutil", eraseDiskArguments(disk, filesystem, "FWCARD"));
            ASSERT_EQ(erase.status, 0) << erase.err;
            const int64_t cluster = clusterMadeOn(bay, disk);
            const auto refusal =
                thrownBy<FirmwareError>([&] { checkFits(fileSet(entries, 0, 0, 0), card.disk.size, filesystem); });
            ASSERT_TRUE(refusal);
            // With a total of zero bytes and no folders, the need is just the clusters and 1% of
            // the card, so a wrong cluster size is off by a million times the difference.
            EXPECT_EQ(*refusal, FirmwareError::doesNotFit(entries * cluster + card.disk.size / 100, card.disk.size))
                << refusal->message() << " (the erase made clusters of " << cluster << " bytes)";
        }
    }
}

TEST(InstallJob, CopyProgressRisesWithEachLineAndStopsAt95) {
    // 10 entries, 25 lines: 0.95 from the tenth line on, never more.
    EXPECT_DOUBLE_EQ(copyFraction(0, 10), 0.4);
    EXPECT_DOUBLE_EQ(copyFraction(1, 10), 0.4 + 0.055);
    EXPECT_DOUBLE_EQ(copyFraction(5, 10), 0.675);
    EXPECT_DOUBLE_EQ(copyFraction(9, 10), 0.4 + 0.55 * 0.9);
    // Exactly 0.95: never even a rounding step beyond it.
    for (int64_t line = 10; line <= 25; ++line) EXPECT_EQ(copyFraction(line, 10), 0.95) << line;
    // A set counted as empty still moves straight to the end.
    EXPECT_EQ(copyFraction(1, 0), 0.95);
}

// The order is part of what is tested: expectExtractionCommand() drops the first two arguments,
// the flags and the archive, and compares the rest. The `v` flag makes the tool print a line per
// entry. The path with a blank stays a single argument and is not quoted.
TEST(InstallJob, ExtractionArgumentsKeepMacMetadataOff) {
    EXPECT_EQ(extractArguments("/tmp/fw set.zip", "/Volumes/SDCARD"),
              (std::vector<std::string>{"-xvf", "/tmp/fw set.zip", "-C", "/Volumes/SDCARD", "--no-xattrs",
                                        "--no-mac-metadata", "--no-same-owner", "--no-same-permissions", "--exclude",
                                        "__MACOSX", "--exclude", "._*", "--exclude", ".DS_Store"}));
}

TEST(InstallJob, ErrorCarriesTheFailureAndEveryWarning) {
    const InstallError error(std::make_exception_ptr(FlashError::cancelled()),
                             {"Couldn't write .metadata_never_index.", kFinderNote});
    // The description of the failure comes first and the warnings follow in the order given, with
    // a blank line between the parts.
    EXPECT_EQ(error.message(), "Stopped partway. Flash again before using the card.\n\n"
                               "Couldn't write .metadata_never_index.\n\n" +
                                   std::string(kFinderNote));
    // The original exception stays reachable with its own type, so a caller can still tell a stop
    // from a failed command when warnings are wrapped around it.
    EXPECT_THROW(std::rethrow_exception(error.underlying()), FlashError);
}

TEST(InstallJob, InstallsExactlyTheFirmwareFilesFromZipAnd7z) {
    struct Case {
        const char* format;
        const char* archive;
        Filesystem filesystem;
        const char* summary;
    };
    // Two runs cover both archive formats and both file systems. Each pairs one format with one
    // file system, and the summary must name the file system that was made.
    for (const Case& c : {Case{"zip", "firmware.zip", Filesystem::fat32, "FWCARD, FAT32."},
                          Case{"7zip", "firmware.7z", Filesystem::exfat, "FWCARD, exFAT."}}) {
        SCOPED_TRACE(c.format);
        BayFixture bay;
        TempDir dir;
        const fs::path folder = firmwareFolder(dir.path());
        const fs::path archive = makeArchive(folder, dir.path() / c.archive, c.format, kFirmwareMembers);
        const std::string disk = insertCardWithOldFile(bay, dir, c.filesystem == Filesystem::exfat ? "exfat" : "fat32");
        const FirmwareSource source = FirmwareInspector::inspect(archive);
        // The three are BOOT.BIN, config.txt and Roms/GB/readme.txt. The four metadata files and
        // the folders in the archive don't count.
        ASSERT_EQ(source.kind, FirmwareSource::Kind::files(3));

        ProgressLog log;
        const InstallResult result =
            installFiles(readCard(disk), source, deviceWith(c.filesystem), "FWCARD", DiskImages::refused, log.callback());

        EXPECT_EQ(result, (InstallResult{c.summary, {}, true}));
        const auto mounted = bay.mountedPath(disk + "s1");
        ASSERT_TRUE(mounted);
        EXPECT_EQ(*mounted, bay.volumesRoot() / "FWCARD");
        // An exact comparison of the whole volume: besides showing that the firmware arrived, it
        // fails if the old file survived the erase or if macOS metadata was copied.
        EXPECT_EQ(CardSnapshot::filesUnder(*mounted), installedFiles(folder));
        EXPECT_FALSE(mountsBlocked(bay, disk));

        expectSteadyProgress(log.reports);
        std::vector<std::string> milestones;
        // Merges only neighbouring reports with the same text, so a step that comes back later
        // stays visible: "Unmounting card" stands on both sides of "Starting erase".
        for (const FormatProgress& p : log.reports)
            if (milestones.empty() || milestones.back() != p.message) milestones.push_back(p.message);
        EXPECT_EQ(milestones, (std::vector<std::string>{"Checking the firmware file", "Unmounting card",
                                                        "Starting erase", "Unmounting card", "Writing partition map",
                                                        "Waiting for the new partition", "Formatting", "Mounting card",
                                                        "Erase finished", "Turning off Spotlight indexing",
                                                        "Copying firmware files", "Removing macOS files", "Done"}));
        // Stops the test before the fixed positions below are read from a log that is too short.
        ASSERT_GE(log.reports.size(), 4u);
        EXPECT_EQ(log.reports[1], (FormatProgress{0.008, "Unmounting card"}));
        // The erase's own fractions are scaled into the first 40% of the job: its 0.05 becomes
        // 0.02 here, and its 0.80 at "Erase finished" becomes 0.32. The copy can therefore begin
        // at 0.4 without the bar going back.
        EXPECT_EQ(log.reports[2], (FormatProgress{0.05 * 0.4, "Starting erase"}));
        EXPECT_EQ(*std::find_if(log.reports.begin(), log.reports.end(),
                                [](const FormatProgress& p) { return p.message == "Erase finished"; }),
                  (FormatProgress{0.80 * 0.4, "Erase finished"}));
        // Searches from the end, because the copy reports the same text many times and only its
        // last fraction shows whether it reached the top of its range.
        const auto lastCopy = std::find_if(log.reports.rbegin(), log.reports.rend(), [](const FormatProgress& p) {
            return p.message == "Copying firmware files";
        });
        ASSERT_NE(lastCopy, log.reports.rend());
        EXPECT_DOUBLE_EQ(lastCopy->fraction, 0.95);
        EXPECT_EQ(log.reports.back(), (FormatProgress{1, "Done"}));
    }
}

// Only an entry's type makes it a link: a plain file may say " link to " in its name.
TEST(InstallJob, AFileNamedLikeALinkIsInstalled) {
    BayFixture bay;
    TempDir dir;
    fs::create_directories(dir.path() / "set" / "docs");
    writeFile(dir.path() / "set" / "boot.bin", "boot");
    // The archive tool's verbose listing writes " link to " between a hard link and its target. A
    // check that searched the line for those words would take this file for a link and refuse the
    // whole set.
    writeFile(dir.path() / "set" / "docs" / "my link to the wiki.txt", "see the wiki");
    const fs::path archive = makeArchive(dir.path() / "set", dir.path() / "fw.zip", "zip", {"boot.bin", "docs"});
    const std::string disk = insertCardWithOldFile(bay, dir);
    const FirmwareSource source = FirmwareInspector::inspect(archive);

    const InstallResult result =
        installFiles(readCard(disk), source, deviceWith(Filesystem::fat32), "FWCARD", DiskImages::refused, {});

    EXPECT_EQ(result, (InstallResult{"FWCARD, FAT32.", {}, true}));
    EXPECT_EQ(CardSnapshot::filesUnder(bay.volumesRoot() / "FWCARD"),
              (std::map<std::string, std::string>{{".metadata_never_index", ""},
                                                  {"boot.bin", "boot"},
                                                  {"docs", "<dir>"},
                                                  {"docs/my link to the wiki.txt", "see the wiki"}}));
}

TEST(InstallJob, FirmwareRefusalsLeaveTheCardUntouched) {
    // Held by reference in the cases, which is fine as long as they run inside this test. It makes
    // a new archive in each case's own folder, so no case sees another's changes.
    auto goodZip = [](const fs::path& dir) {
        return makeArchive(firmwareFolder(dir), dir / "fw.zip", "zip", kFirmwareMembers);
    };
    const std::vector<RefusalCase> cases = {
        {"file changed",
         [&](const fs::path& dir) {
             // The appended text leaves the old bytes in front and makes the file 8 bytes longer
             // than its recorded size, so the description no longer matches it.
             return RefusalSetup{
                 goodZip(dir), {}, [](const fs::path& archive) { writeFile(archive, readFile(archive) + "appended"); }};
         },
         "FWCARD", "fw.zip changed after it was checked. Choose it again. Nothing was erased."},
        {"not a file set",
         [](const fs::path& dir) {
             // The archive's sole member is an .img file. Whether the inspection accepts it as
             // something other than a file set or throws, so that recordedAsIs() describes it, the
             // job has to end with the same message.
             writeBytes(dir / "os.img", imageData(4000));
             return RefusalSetup{makeArchive(dir, dir / "fw.zip", "zip", {"os.img"}), {}, {}};
         },
         "FWCARD", "Can't use fw.zip. Use .img, .img.gz, .img.xz, .zip or .7z."},
        {"damaged archive",
         [](const fs::path& dir) {
             // The flag is set for a.txt alone and b.txt is sound, so a single bad entry must be
             // enough to refuse the whole archive.
             return RefusalSetup{storedZip(dir / "fw.zip", {{"a.txt", "hello", std::nullopt, true},
                                                            {"b.txt", "b", std::nullopt, false}}),
                                 {},
                                 {}};
         },
         "FWCARD", "fw.zip is damaged. Download it again. Nothing was erased."},
        {"links",
         [](const fs::path& dir) {
             const fs::path folder = firmwareFolder(dir);
             // The link is made without its target existing; what counts is the link entry in the
             // archive. It sits two levels down, so looking at the top-level entries would not
             // find it.
             fs::create_symlink(dir / "outside", folder / "Roms" / "escape");
             return RefusalSetup{makeArchive(folder, dir / "fw.zip", "zip", kFirmwareMembers), {}, {}};
         },
         "FWCARD", "fw.zip has links, which SD cards can't hold. Nothing was erased."},
    };
    for (const RefusalCase& c : cases) expectRefusedUntouched(c);
}

TEST(InstallJob, SetsTooLargeForTheCardAreRefusedBeforeTheErase) {
    const std::vector<RefusalCase> cases = {
        {"too large for FAT32",
         [](const fs::path& dir) {
             // The entry holds 10 bytes but lists 4,294,967,296, so no huge archive is needed.
             // That size breaks two rules on this 64 MB card, and the expected message shows that
             // the FAT32 limit is reported ahead of the lack of room.
             return RefusalSetup{storedZip(dir / "fw.zip", {{"big.bin", "0123456789", 4294967296LL, false},
                                                            {"a.txt", "a", std::nullopt, false}}),
                                 {},
                                 {}};
         },
         "FWCARD", "Has a 4.29 GB file, too big for FAT32. Nothing was erased."},
        {"does not fit",
         [](const fs::path& dir) {
             // The listed 70,000,000 bytes plus 1% of the card, 640,000, and one cluster round to
             // 70.6 MB. The size is small enough for FAT32, so only the room on the card is at
             // issue.
             return RefusalSetup{storedZip(dir / "fw.zip", {{"big.bin", "0123456789", 70'000'000, false}}), {}, {}};
         },
         "FWCARD", "Needs about 70.6 MB; the card holds 64 MB. Nothing was erased."},
        {"huge entry count",
         [](const fs::path& dir) {
             // The contents add up to just 8,000 bytes; the clusters make the set too large. 8,000
             // times 8,192 is 65,536,000, and with 640,000 for the 1% and the contents the need is
             // 66,184,000 bytes, shown as 66.2 MB.
             std::vector<StoredEntry> entries;
             for (int i = 0; i < 8000; ++i)
                 entries.push_back({"f" + std::to_string(i) + ".txt", "x", std::nullopt, false});
             return RefusalSetup{storedZip(dir / "fw.zip", entries), {}, {}};
         },
         "FWCARD", "Needs about 66.2 MB; the card holds 64 MB. Nothing was erased."},
    };
    for (const RefusalCase& c : cases) expectRefusedUntouched(c);
}

TEST(InstallJob, CardRefusalsLeaveTheCardUntouched) {
    auto goodZip = [](const fs::path& dir) {
        return makeArchive(firmwareFolder(dir), dir / "fw.zip", "zip", kFirmwareMembers);
    };
    const std::vector<RefusalCase> cases = {
        {"name with a space",
         [&](const fs::path& dir) {
             return RefusalSetup{goodZip(dir), {}, {}};
         },
         "FW CARD", "Use letters, digits, _ or - only. No spaces."},
        {"changed card",
         [&](const fs::path& dir) {
             // Changes the identity in the job's own record and leaves the bay alone. To the job
             // this looks like a different card under the same disk name.
             return RefusalSetup{
                 goodZip(dir), [](BayFixture&, const std::string&, Card& card) { *card.registryID += 1; }, {}};
         },
         "FWCARD",
         "disk4 changed since you confirmed (card swapped?). Nothing was erased. Check the card and try again."},
        {"blocker not made",
         [&](const fs::path& dir) {
             return RefusalSetup{goodZip(dir),
                                 [](BayFixture& bay, const std::string&, Card&) {
                                     // With a plain file where the bay keeps its folder of blocks,
                                     // no block can be created inside it. The job must then stop,
                                     // since the system could mount the card in the middle of an
                                     // erase.
                                     fs::remove_all(bay.root() / "blocks");
                                     writeFile(bay.root() / "blocks", "not a folder");
                                 },
                                 {}};
         },
         "FWCARD", "macOS couldn't be kept from mounting the card. Nothing was erased."},
        {"unmount busy",
         [&](const fs::path& dir) {
             return RefusalSetup{goodZip(dir),
                                 [](BayFixture& bay, const std::string& disk, Card&) {
                                     // Both faults are set so that neither the plain unmount nor
                                     // the forced one can succeed, and the job is left with the
                                     // refusal.
                                     bay.fault(disk, "unmountDiskFails");
                                     bay.fault(disk, "forceUnmountFails");
                                 },
                                 {}};
         },
         "FWCARD", "Another app is using this card. Close its files and try again. Nothing was erased."},
        {"stopped before the erase", [&](const fs::path& dir) { return RefusalSetup{goodZip(dir), {}, {}, true}; },
         "FWCARD", "Cancelled"},
    };
    for (const RefusalCase& c : cases) expectRefusedUntouched(c);
}

// The erase would take the archive with it: the job could only fail, with the card blank.
TEST(InstallJob, AnArchiveOnTheCardIsRefusedBeforeTheErase) {
    // Made where the card's volume is mounted; `link` names the archive from outside the card.
    auto onTheCard = [](const char* folder, bool link) {
        // Captures by value because the returned function runs long after this call has ended. The
        // pointer itself stays valid, since the cases pass string literals.
        return [folder, link](const fs::path& dir) {
            // Evaluated when the case runs and not when the table is built: the volumes folder
            // belongs to the bay that expectRefusedUntouched() has just set up, and SDCARD is the
            // volume of the card inserted there.
            const fs::path onCard = platform::volumesRoot() / "SDCARD" / folder / "fw.zip";
            fs::create_directories(onCard.parent_path());
            makeArchive(firmwareFolder(dir), onCard, "zip", kFirmwareMembers);
            if (!link) return RefusalSetup{onCard, {}, {}};
            fs::create_directories(dir / "Downloads");
            // The link keeps the archive's file name, so the expected message is the same. Its own
            // path lies outside the card, so the job has to follow it to see where the archive is.
            fs::create_symlink(onCard, dir / "Downloads" / "fw.zip");
            return RefusalSetup{dir / "Downloads" / "fw.zip", {}, {}};
        };
    };
    const std::string refused = "fw.zip is on the card that would be erased. Copy it somewhere else first. "
                                "Nothing was erased.";
    const std::vector<RefusalCase> cases = {
        {"at the volume's root", onTheCard("", false), "FWCARD", refused},
        {"in a folder of the volume", onTheCard("Firmware/new", false), "FWCARD", refused},
        {"through a link from outside the card", onTheCard("", true), "FWCARD", refused},
    };
    for (const RefusalCase& c : cases) expectRefusedUntouched(c);
}

// In a namespace of its own, mounts the card's volume, or a folder deep in it, a second
// time and asks for an install from the archive as seen through that mount. 0 when the
// job refused it, untouched.
int refusalThroughASecondMount() {
    // Exit code 2 keeps a namespace that could not be entered apart from code 1, which stands for
    // a failed expectation.
    if (!enterOwnMountNamespace()) return 2;
    auto throughAMountOf = [](const char* folder) {
        // As with the other archives on the card, the work is put off until the bay exists. The
        // archive is written through the normal mount and handed to the job under the path of the
        // second one.
        return [folder](const fs::path& dir) {
            const fs::path mounted = platform::volumesRoot() / "SDCARD" / folder;
            fs::create_directories(mounted);
            makeArchive(firmwareFolder(dir), mounted / "fw.zip", "zip", kFirmwareMembers);
            fs::create_directories(dir / "mnt");
            EXPECT_TRUE(bindMount(mounted, dir / "mnt"));
            return RefusalSetup{dir / "mnt" / "fw.zip", {}, {}};
        };
    };
    const std::string refused =
        "fw.zip is on the card that would be erased. Copy it somewhere else first. Nothing was erased.";
    // In the second case the mount's top is a folder inside the volume and not the volume's root,
    // so neither the path nor the root of the mount leads back to the card's own mount point.
    const RefusalCase cases[] = {
        {"through a second mount of the card's volume", throughAMountOf(""), "FWCARD", refused},
        {"through a mount of a folder deep in the card's volume", throughAMountOf("sub/Downloads"), "FWCARD",
         refused},
    };
    for (const RefusalCase& c : cases) expectRefusedUntouched(c);
    // The expectations fail inside a child process, where the parent can't see them, so they have
    // to be turned into an exit code.
    return testing::Test::HasFailure() ? 1 : 0;
}

// Where the card's file system is mounted twice, the path of the archive tells nothing:
// which device holds it does.
TEST(InstallJob, AnArchiveReachedThroughAnotherMountOfTheCardIsRefused) {
    if (!canBindMountInOwnNamespace()) GTEST_SKIP() << "no mount namespace of our own here";
    // This style starts the test program again for the child instead of going on in a bare fork,
    // so threads of the parent can't leave locks or half-changed state behind in it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // _Exit ends the child at once with the result, without running exit handlers or static
    // destructors that belong to the test program.
    EXPECT_EXIT(std::_Exit(refusalThroughASecondMount()), testing::ExitedWithCode(0), "");
}

// Another card pushed into the reader once the card was proven unchanged is never erased.
TEST(InstallJob, ACardSwappedInBeforeTheEraseIsLeftAlone) {
    BayFixture bay;
    TempDir dir;
    const std::string disk = insertCardWithOldFile(bay, dir);
    const Card card = readCard(disk);
    const FirmwareSource source =
        FirmwareInspector::inspect(makeArchive(firmwareFolder(dir.path()), dir.path() / "fw.zip", "zip", kFirmwareMembers));
    // Holds the state of the newly inserted card and also serves as the mark that the swap was
    // made. "Unmounting card" is reported more than once in a job, and a second swap would spoil
    // the comparison.
    std::optional<CardSnapshot> swappedIn;
    ProgressLog log;
    log.onReport = [&](const FormatProgress& p) {
        if (swappedIn || p.message != "Unmounting card") return;
        swapInAnotherCard(bay, disk, dir);
        swappedIn = CardSnapshot::of(bay, disk, disk + "s1");
    };

    const std::exception_ptr failure = failureOf(
        [&] { installFiles(card, source, deviceWith(Filesystem::fat32), "FWCARD", DiskImages::refused, log.callback()); });
    EXPECT_EQ(describe(failure), FormatError::deviceChanged(disk).message());
    // Without a swap there is nothing to compare, and the next line would read an empty optional.
    ASSERT_TRUE(swappedIn);
    EXPECT_EQ(CardSnapshot::of(bay, disk, disk + "s1"), *swappedIn);
    EXPECT_FALSE(mountsBlocked(bay, disk));
}

// Another card whose volume has the new card's name, swapped in after the card was proved
// the erased one: the firmware never lands on it, nothing on it is cleaned, and the job
// says the card changed instead of reporting an install.
TEST(InstallJob, ACardOfTheSameNameSwappedInOnTheNewVolumeIsLeftAlone) {
    // The two moments are the start of the copy, when files could land on the wrong card, and the
    // start of the cleaning, when files could be deleted from it.
    for (const char* swapAt : {"Copying firmware files", "Removing macOS files"}) {
        SCOPED_TRACE(swapAt);
        BayFixture bay;
        TempDir dir;
        const std::string disk = insertCardWithOldFile(bay, dir);
        const Card card = readCard(disk);
        const FirmwareSource source = FirmwareInspector::inspect(
            makeArchive(firmwareFolder(dir.path()), dir.path() / "fw.zip", "zip", kFirmwareMembers));
        std::optional<CardSnapshot> swappedIn;
        ProgressLog log;
        log.onReport = [&](const FormatProgress& p) {
            if (swappedIn || p.message != swapAt) return;
            swapInACardNamed(bay, disk, dir, "FWCARD");
            swappedIn = CardSnapshot::of(bay, disk, disk + "s1");
        };

        const std::exception_ptr failure = failureOf([&] {
            installFiles(card, source, deviceWith(Filesystem::fat32), "FWCARD", DiskImages::refused, log.callback(), {}, noPauses());
        });
        // A different error from the one before the erase, which says that nothing was erased. By
        // now the first card has been erased, so that text would be false.
        EXPECT_EQ(describe(failure), FormatError::changedAfterErase(disk).message());
        ASSERT_TRUE(swappedIn);
        EXPECT_EQ(CardSnapshot::of(bay, disk, disk + "s1"), *swappedIn);
        EXPECT_FALSE(mountsBlocked(bay, disk));
    }
}

// A firmware set of two files that decodes in full, and a way to make its extraction
// fail on the card: a folder with something in it where the second file goes.
fs::path twoFileZip(const fs::path& dir) {
    fs::create_directories(dir / "set");
    writeFile(dir / "set" / "ok.txt", "fine");
    writeFile(dir / "set" / "blocked.txt", "never written");
    // ok.txt comes first in the archive, so it is already on the card when the second file fails.
    // expectVolumeFailure() relies on this to show that the copy had begun.
    return makeArchive(dir / "set", dir / "fw.zip", "zip", {"ok.txt", "blocked.txt"});
}

// The inner folder matters: the extraction can replace an empty folder with a file, but it can't
// remove one that has something in it.
void blockWithAFolder(const fs::path& file) { fs::create_directories(file / "keep"); }

// Just the steady part of the tool's message. The system's own reason follows it in the full text,
// so this is searched for instead of compared whole.
constexpr const char* kBlockedReason = "Can't replace existing directory with non-directory";

// The extraction's command as the job names it: the archive tool, then its arguments
// for the job's own copy of `archive` (which sits in a private folder of its own).
void expectExtractionCommand(const std::string& command, const fs::path& archive, const fs::path& mountPath) {
    const std::vector<std::string> arguments = extractArguments(archive, mountPath.string());
    // Leaves out the flags and the archive's path, since the job passes the path of its own copy
    // there, in a folder whose name can't be known beforehand.
    const std::string tail = join(std::vector<std::string>(arguments.begin() + 2, arguments.end()), " ");
    // Looking for the text at position 0 only is a test for how the string starts. The slash at
    // the end requires an absolute path for the archive.
    EXPECT_EQ(command.rfind("bsdtar -xvf /", 0), 0u) << command;
    // The slash in front of the name makes it a whole path component: the private copy has to keep
    // the file name of the archive that was chosen.
    const std::string end = "/" + archive.filename().string() + " " + tail;
    // The length is tested first, because a shorter command would make the subtraction wrap around
    // and compare() throw.
    EXPECT_TRUE(command.size() > end.size() && command.compare(command.size() - end.size(), end.size(), end) == 0)
        << command;
}

struct VolumeFailureCase {
    const char* label;
    // Pairs of fault name and value, set on the bay once the archive has been inspected and before
    // the install begins.
    std::vector<std::pair<std::string, std::string>> faults;
    bool blockMarker;    // a folder already sits where the Spotlight marker goes
    bool stopAfterErase; // the job's task is cancelled once the card is erased
    // In the order the job must give them. An empty list also means that the failure must arrive
    // bare, without an InstallError around it.
    std::vector<std::string> warnings;
};

// Installs a set whose extraction fails on the card, and checks what the job raised and
// that the volume was mounted again.
void expectVolumeFailure(const VolumeFailureCase& c) {
    SCOPED_TRACE(c.label);
    BayFixture bay;
    TempDir dir;
    const std::string disk = insertCardWithOldFile(bay, dir);
    const std::string partition = disk + "s1";
    const fs::path archive = twoFileZip(dir.path());
    const FirmwareSource source = FirmwareInspector::inspect(archive);
    ASSERT_EQ(source.kind, FirmwareSource::Kind::files(2));
    for (const auto& [name, value] : c.faults) bay.fault(disk, name, value);

    std::stop_source stop;
    ProgressLog log;
    // The copy reports many times, and exchange() lets exactly one report through to make the
    // folder, whichever thread the callback runs on.
    std::atomic<bool> blocked = false;
    log.onReport = [&](const FormatProgress& p) {
        // The folder can't be made any earlier: before the erase there is no FWCARD volume, and
        // whatever lay on the card would be wiped.
        if (p.message == "Copying firmware files" && !blocked.exchange(true)) {
            blockWithAFolder(bay.volumesRoot() / "FWCARD" / "blocked.txt");
        }
        // This step follows "Erase finished", so a stop requested here reaches a card that is
        // already blank but has no firmware on it yet.
        if (p.message != "Turning off Spotlight indexing") return;
        if (c.stopAfterErase) stop.request_stop();
        if (c.blockMarker) {
            auto volume = bay.volumePath(partition);
            ASSERT_TRUE(volume);
            // A folder with something in it at the marker's path keeps the job from writing its
            // file there. That costs a warning, and the job must go on to the copy.
            fs::create_directories(*volume / ".metadata_never_index" / "keep");
        }
    };
    const std::exception_ptr failure = failureOf([&] {
        installFiles(readCard(disk), source, deviceWith(Filesystem::fat32), "FWCARD", DiskImages::refused, log.callback(),
                     stop.get_token());
    });

    // Starts as the failure itself and is replaced by the inner one if an InstallError wraps it,
    // so the checks on the cause below serve both forms.
    std::exception_ptr underlying = failure;
    try {
        std::rethrow_exception(failure);
    } catch (const InstallError& e) {
        EXPECT_EQ(e.warnings(), c.warnings);
        underlying = e.underlying();
        std::vector<std::string> parts = {describe(underlying)};
        parts.insert(parts.end(), c.warnings.begin(), c.warnings.end());
        EXPECT_EQ(e.message(), join(parts, "\n\n"));
    } catch (...) {
        // Any other type is right only when there was nothing to warn about; a warning that the
        // job gathered and then dropped would be caught here.
        EXPECT_TRUE(c.warnings.empty()) << describe(failure);
    }
    const fs::path mountPath = bay.volumesRoot() / "FWCARD";
    try {
        // Rethrown a second time so that the type of the cause decides which checks apply: a
        // failed command for the blocked file, a cancellation for a stop.
        std::rethrow_exception(underlying);
    } catch (const CommandError& e) {
        EXPECT_FALSE(c.stopAfterErase);
        expectExtractionCommand(e.command(), archive, mountPath);
        EXPECT_NE(e.message().find(kBlockedReason), std::string::npos) << e.message();
        // Files copied before the failure stay on the card; the job does not take them back.
        EXPECT_EQ(readFile(mountPath / "ok.txt"), "fine");
    } catch (const FlashError& e) {
        EXPECT_TRUE(c.stopAfterErase);
        EXPECT_EQ(e.kind(), FlashError::Kind::cancelled);
        EXPECT_FALSE(fs::exists(mountPath / "ok.txt")); // nothing was copied
    } catch (...) {
        ADD_FAILURE() << "unexpected failure: " << describe(underlying);
    }

    // The volume is mounted again (hidden only when it couldn't be shown), and mounts are
    // allowed.
    EXPECT_EQ(bay.mountedPath(partition), mountPath);
    EXPECT_FALSE(mountsBlocked(bay, disk));
}

TEST(InstallJob, FailedExtractionComesWithTheWarningsGathered) {
    // All three runs fail at blocked.txt, and what differs is the company the failure comes in.
    // The case with "unmountFails" keeps the volume from being shown again, so its note must be
    // added although the job has already failed.
    for (const VolumeFailureCase& c : {
             VolumeFailureCase{"no warnings", {}, false, false, {}},
             VolumeFailureCase{"Spotlight marker not written", {}, true, false, {"Couldn't write .metadata_never_index."}},
             VolumeFailureCase{"card stays hidden", {{"unmountFails", "1"}}, false, false, {kFinderNote}},
         })
        expectVolumeFailure(c);
}

TEST(InstallJob, StopAfterTheEraseCopiesNothing) {
    // The first run must raise the cancellation as it is, and the second wraps it with the note
    // about Finder. Neither may have copied ok.txt.
    for (const VolumeFailureCase& c : {
             VolumeFailureCase{"stopped", {}, false, true, {}},
             VolumeFailureCase{"stopped, card stays hidden", {{"unmountFails", "1"}}, false, true, {kFinderNote}},
         })
        expectVolumeFailure(c);
}

TEST(InstallJob, NewVolumeThatNeverMountsEndsTheJob) {
    // Two ways to have no volume: no mount is allowed from the start, or the new volume is not
    // there to be mounted. Both must end with the same message.
    for (const auto& [fault, value] : {std::pair<std::string, std::string>{"mountRefusedAfter", "0"},
                                       std::pair<std::string, std::string>{"newVolume", "missing"}}) {
        SCOPED_TRACE(fault);
        BayFixture bay;
        TempDir dir;
        const std::string disk = insertCardWithOldFile(bay, dir);
        const FirmwareSource source = FirmwareInspector::inspect(
            makeArchive(firmwareFolder(dir.path()), dir.path() / "fw.zip", "zip", kFirmwareMembers));
        bay.fault(disk, fault, value);

        const std::exception_ptr failure = failureOf([&] {
            installFiles(readCard(disk), source, deviceWith(Filesystem::fat32), "FWCARD", DiskImages::refused, {}, {}, noPauses());
        });
        // Names the formatting as well, because the old contents are gone although no firmware was
        // copied.
        EXPECT_EQ(describe(failure),
                  "Couldn't read the file: the card was formatted but didn't mount, so nothing was copied");
        EXPECT_FALSE(mountsBlocked(bay, disk));
        // Together with the line above: the job has lifted its block, yet no mount of the new
        // volume is left.
        EXPECT_EQ(bay.mountedPath(disk + "s1"), std::nullopt);
    }
}

TEST(InstallJob, VolumeThatCantBeShownAgainEndsWithANote) {
    // Both cases are finished installs with a note, not failures, because the firmware is already
    // on the card when the trouble starts.
    struct Case {
        const char* label;
        std::pair<std::string, std::string> fault;
        std::vector<std::string> warnings;
        // Expected as the result's last field, and also as the answer to whether the volume is
        // still mounted, since an eject makes sense only then.
        bool ejectNext;
        bool cleaned;
    };
    // With "mountRefusedAfter" at 1 the first mount succeeds, so the files are copied, and the
    // next one is refused. With 0, as in the test above, not even the copy can begin.
    for (const Case& c : {Case{"found but not shown", {"unmountFails", "1"}, {kFinderNote}, true, true},
                          Case{"gone", {"mountRefusedAfter", "1"}, {kNotMountedNote}, false, false}}) {
        SCOPED_TRACE(c.label);
        BayFixture bay;
        TempDir dir;
        const std::string disk = insertCardWithOldFile(bay, dir);
        const std::string partition = disk + "s1";
        const fs::path folder = firmwareFolder(dir.path());
        const FirmwareSource source =
            FirmwareInspector::inspect(makeArchive(folder, dir.path() / "fw.zip", "zip", kFirmwareMembers));
        bay.fault(disk, c.fault.first, c.fault.second);
        ProgressLog log;
        // Written after the extraction, which leaves such files out by itself, so whether it is
        // still there at the end depends on the cleaning alone.
        log.onReport = [&](const FormatProgress& p) {
            // The system's own leftovers on the hidden mount; only cleaning removes them.
            if (p.message == "Removing macOS files") writeFile(bay.volumesRoot() / "FWCARD" / ".DS_Store", "view");
        };

        const InstallResult result =
            installFiles(readCard(disk), source, deviceWith(Filesystem::fat32), "FWCARD", DiskImages::refused, log.callback());

        EXPECT_EQ(result, (InstallResult{"FWCARD, FAT32.", c.warnings, c.ejectNext}));
        auto expected = installedFiles(folder);
        if (!c.cleaned) expected[".DS_Store"] = "view";
        // Looks the contents up through volumePath(), because in the second case the volume has no
        // mount point left to read from.
        EXPECT_EQ(CardSnapshot::filesUnder(bay.volumePath(partition)), expected);
        EXPECT_EQ(bay.mountedPath(partition).has_value(), c.ejectNext);
        EXPECT_FALSE(mountsBlocked(bay, disk));
    }
}

TEST(InstallJob, AbsoluteEntriesLandInsideTheVolume) {
    BayFixture bay;
    TempDir dir;
    const std::string disk = insertCardWithOldFile(bay, dir);
    const fs::path outside = dir.path() / "outside.txt";
    writeFile(outside, "from the archive");
    writeFile(dir.path() / "ok.txt", "fine");
    // The -P option makes the archive tool keep the leading slash, so the archive really holds an
    // absolute name that points at the file outside.
    const fs::path archive = makeArchive(dir.path(), dir.path() / "abs.7z", "7zip", {"ok.txt", outside.string()}, {"-P"});
    // Changed after packing, so the archive and the disk now differ. An extraction that followed
    // the absolute name would put "from the archive" back here.
    writeFile(outside, "left alone");
    const FirmwareSource source = FirmwareInspector::inspect(archive);

    const InstallResult result =
        installFiles(readCard(disk), source, deviceWith(Filesystem::fat32), "FWCARD", DiskImages::refused, {});

    EXPECT_EQ(result, (InstallResult{"FWCARD, FAT32.", {}, true}));
    const fs::path volume = bay.volumesRoot() / "FWCARD";
    // relative_path() takes off the leading slash: /tmp/x/outside.txt is expected as
    // tmp/x/outside.txt below the volume.
    EXPECT_EQ(readFile(volume / outside.relative_path()), "from the archive");
    EXPECT_EQ(readFile(volume / "ok.txt"), "fine");
    EXPECT_EQ(readFile(outside), "left alone");
}

// A folder of one file, packed as `archive` in `format` with the archive tool's extra
// `members` (an "@spec.mtree" describes entries no folder here can hold).
fs::path packed(const fs::path& dir, const std::string& archive, const std::string& format,
                const std::vector<std::string>& members) {
    fs::create_directories(dir / "set");
    writeFile(dir / "set" / "boot.bin", "boot");
    // The plain file goes first, so the entry under test follows a normal one and has to be found
    // further on in the archive.
    std::vector<std::string> all = {"boot.bin"};
    all.insert(all.end(), members.begin(), members.end());
    return makeArchive(dir / "set", dir / archive, format, all);
}

// An mtree description of entries, for the archive tool to pack without making them.
std::string mtree(const fs::path& dir, const std::string& lines) {
    // The first line marks the file as mtree. The "@" in front of the returned path tells the
    // archive tool to take its entries from there instead of adding the file itself.
    writeFile(dir / "spec.mtree", "#mtree\n" + lines);
    return "@" + (dir / "spec.mtree").string();
}

StoredEntry stored(std::string name, std::string data, uint32_t unixMode = 0) {
    // Fills in the honest defaults: the listed size is the real one and the data is undamaged. A
    // mode of 0 records no Unix file type.
    return {std::move(name), std::move(data), std::nullopt, false, unixMode};
}

RefusalCase storedRefusal(const char* label, std::vector<StoredEntry> entries, std::string message) {
    // The closure gets its own copy of the entries, since the parameter is gone by the time the
    // case runs.
    return {label,
            [entries](const fs::path& dir) { return RefusalSetup{storedZip(dir / "fw.zip", entries), {}, {}}; },
            "FWCARD", std::move(message)};
}

std::string notOnACard(const std::string& entry, const std::string& problem) {
    return "fw.zip can't go onto an SD card: \u201c" + entry + "\u201d " + problem + ". Nothing was erased.";
}

constexpr const char* kNotZipOr7z = "Couldn't read the file: fw.zip isn't a zip or 7z archive.";

TEST(InstallJob, EntriesThatAreNoFileFolderOrLinkAreRefusedBeforeTheErase) {
    // The mode 0020644 is the type bit 0020000 for a character device with the permissions 0644,
    // which is why the listed line begins with "crw-r--r--".
    const std::vector<RefusalCase> cases = {
        // A device's "major,minor" stands where the size goes: the line reads as no entry.
        storedRefusal("a zip holding a character device", {stored("boot.bin", "boot"), stored("tty", "", 0020644)},
                      "Couldn't read the file: the archive lists an entry that can't be read: "
                      "crw-r--r--  0 0      0         0,0 Jan  1  1980 tty"),
        {"a 7z holding a FIFO",
         [](const fs::path& dir) {
             // The name says .zip while the format is 7z. The archive gets past the format check,
             // and the refusal is about the pipe, because the content decides and not the
             // extension.
             return RefusalSetup{packed(dir, "fw.zip", "7zip", {mtree(dir, "./pipe type=fifo mode=0644\n")}), {}, {}};
         },
         "FWCARD", notOnACard("./pipe", "is neither a file nor a folder")},
    };
    for (const RefusalCase& c : cases) expectRefusedUntouched(c);
}

TEST(InstallJob, OnlyZipAnd7zByTheirContentAreInstalled) {
    const std::vector<RefusalCase> cases = {
        {"a tar named .zip",
         [](const fs::path& dir) { return RefusalSetup{packed(dir, "fw.zip", "ustar", {}), {}, {}}; }, "FWCARD",
         kNotZipOr7z},
        // An owner whose name has a blank would shift every field after it in the listing,
        // and a device's "major,minor" stands where the size goes.
        {"a tar with a device node and a spaced owner, named .zip",
         [](const fs::path& dir) {
             // ./big is packed last, so its header can be found from the end of the file, behind
             // the device's.
             const fs::path archive = packed(
                 dir, "fw.zip", "ustar",
                 {mtree(dir, "./dev type=char mode=0644 device=native,7,0\n./big type=file mode=0644 size=0\n")});
             Bytes bytes = readFile(archive);
             // Give the last header (of ./big) the owner name "a b" and fix its checksum.
             const size_t header = bytes.rfind("./big");
             EXPECT_EQ(header % 512, 0u);
             // The owner's name starts at byte 265 of the header. The replacement has the same
             // length as what it covers, so nothing after it moves.
             bytes.replace(header + 265, 3, "a b");
             // The checksum is the sum of the header's 512 bytes, with its own field, bytes 148 to
             // 155, counted as blanks. The bytes are added unsigned, as the format wants.
             unsigned sum = 0;
             for (size_t i = 0; i < 512; ++i)
                 sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(bytes[header + i]);
             char field[8];
             // Six octal digits are enough: the largest possible sum is 512 times 255, which is
             // 130,560 or 377000 in octal. The field takes the digits and a NUL, and its eighth
             // byte is left as it was.
             std::snprintf(field, sizeof field, "%06o", sum);
             bytes.replace(header + 148, 7, std::string(field, 6) + '\0');
             writeBytes(archive, bytes);
             return RefusalSetup{archive, {}, {}};
         },
         "FWCARD", kNotZipOr7z},
    };
    for (const RefusalCase& c : cases) expectRefusedUntouched(c);
}

TEST(InstallJob, NamesACardCantHoldAreRefusedBeforeTheErase) {
    // One character over the limit of 255 in the last part alone, so the refusal must come from
    // measuring that part and not the whole path.
    const std::string longName = "Roms/" + std::string(256, 'n');
    // "Roms/../../evil.txt" goes down one level and up two, so it would end outside the volume.
    // The tab is expected as \011 because the message shows the name in the octal escapes of the
    // archive tool's listing.
    const std::vector<RefusalCase> cases = {
        storedRefusal("a \"..\" part", {stored("boot.bin", "boot"), stored("Roms/../../evil.txt", "evil")},
                      notOnACard("Roms/../../evil.txt", "has a \u201c..\u201d part")),
        storedRefusal("a file and a folder at one path", {stored("thing", "file"), stored("thing/inside.txt", "inside")},
                      notOnACard("thing", "is both a file and a folder")),
        storedRefusal("a folder entry over a file", {stored("Roms/GB", "file"), stored("Roms/GB/", "")},
                      notOnACard("Roms/GB", "is both a file and a folder")),
        storedRefusal("a name over 255 characters", {stored("boot.bin", "boot"), stored(longName, "x")},
                      notOnACard(longName, "has a name longer than 255 characters")),
        storedRefusal("a colon", {stored("boot.bin", "boot"), stored("Saves/a:b.sav", "x")},
                      notOnACard("Saves/a:b.sav", "has a character SD cards can't hold (* ? \" | : < > \\ or a "
                                                  "control character)")),
        storedRefusal("a control character", {stored("boot.bin", "boot"), stored("tab\there.txt", "x")},
                      notOnACard("tab\\011here.txt", "has a character SD cards can't hold (* ? \" | : < > \\ or a "
                                                     "control character)")),
    };
    for (const RefusalCase& c : cases) expectRefusedUntouched(c);
}

TEST(InstallJob, EveryCharacterFATAndExFATCantHoldIsRefusedFromTheListing) {
    TempDir dir;
    const std::string refused = "has a character SD cards can't hold (* ? \" | : < > \\ or a control character)";
    // Literals such as "a\x01" "b" are split because a hex escape takes in every hex digit that
    // follows: "\x01b" would be the single character 0x1b. The allowed names leave `shown` empty,
    // as no message will name them. The last one is exactly 255 characters, the longest that fits.
    const struct {
        std::string name;
        std::string shown; // as the message names it
        bool allowed;
    } cases[] = {
        {"a*b", "a*b", false},          {"a?b", "a?b", false},           {"a\"b", "a\"b", false},
        {"a|b", "a|b", false},          {"a:b", "a:b", false},           {"a<b", "a<b", false},
        {"a>b", "a>b", false},          {"a\\b", "a\\b", false},         {"a\x01" "b", "a\\001b", false},
        {"a\x1f" "b", "a\\037b", false}, {"a\x7f" "b", "a\\177b", false}, {"a\rb", "a\\015b", false},
        {"a b (1).txt", "", true},      {"caf\xc3\xa9-_+=,;[]{}'!@#$%^&~`.txt", "", true},
        {std::string(255, 'n'), "", true},
    };
    for (const auto& c : cases) {
        // A Unix mode, so the reader takes a backslash as part of the name.
        const fs::path archive = storedZip(dir.path() / "fw.zip", {stored("boot.bin", "boot"),
                                                                    stored("Roms/" + c.name, "x", 0100644)});
        // Made anew for each name, so an error from one round can't be taken for the next one's.
        // Only the inspection runs here, so no card is needed.
        std::optional<FirmwareError> error;
        try {
            FirmwareInspector::inspect(archive);
        } catch (const FirmwareError& e) {
            error = e;
        }
        if (c.allowed) {
            EXPECT_FALSE(error) << c.name << ": " << error->message();
        } else {
            // An ASSERT, since the next line reads the message of an error that might not be
            // there.
            ASSERT_TRUE(error) << c.name;
            EXPECT_EQ(error->message(), notOnACard("Roms/" + c.shown, refused)) << c.name;
        }
    }
}

TEST(InstallJob, ArchiveReplacedAfterItsChecksIsNeverExtracted) {
    // The two ways differ in what they reach. Copying over changes the file itself, also for
    // someone who already has it open; renaming leaves the open file alone and puts another behind
    // the path. The job passes both by extracting from a private copy.
    enum class Way { copiedOver, renamedOnto };
    struct Case {
        const char* label;
        const char* when; // the progress message at which the file is replaced
        Way way;
        // When false, the install must finish with the files that were checked, whatever has since
        // been put in the archive's place.
        bool refused;     // before the erase: the job ends with the changed-file error
    };
    // "Checking the firmware file" comes while the archive is still compared with its description,
    // so a change there is noticed. At "Unmounting card" the checks are over and the original no
    // longer matters.
    for (const Case& c : {Case{"copied over after the erase", "Turning off Spotlight indexing", Way::copiedOver, false},
                          Case{"renamed onto after the erase", "Turning off Spotlight indexing", Way::renamedOnto, false},
                          Case{"copied over during the erase", "Unmounting card", Way::copiedOver, false},
                          Case{"copied over before the erase", "Checking the firmware file", Way::copiedOver, true},
                          Case{"renamed onto before the erase", "Checking the firmware file", Way::renamedOnto, true}}) {
        SCOPED_TRACE(c.label);
        BayFixture bay;
        TempDir dir;
        const std::string disk = insertCardWithOldFile(bay, dir);
        const std::string partition = disk + "s1";
        const fs::path folder = firmwareFolder(dir.path());
        const fs::path archive = makeArchive(folder, dir.path() / "fw.zip", "zip", kFirmwareMembers);
        // The same set with a link out of the card: refused, had it been checked.
        const fs::path hostileFolder = firmwareFolder(dir.path() / "hostile");
        // If the replacement were extracted, Roms/escape would appear on the volume and the
        // comparison with installedFiles() would fail.
        fs::create_symlink(dir.path() / "outside", hostileFolder / "Roms" / "escape");
        const fs::path hostile = makeArchive(hostileFolder, dir.path() / "hostile.zip", "zip", kFirmwareMembers);
        const FirmwareSource source = FirmwareInspector::inspect(archive);
        const CardSnapshot before = CardSnapshot::of(bay, disk, partition);

        ProgressLog log;
        log.onReport = [&](const FormatProgress& p) {
            if (p.message != c.when) return;
            // Does no harm when the message is reported again, as "Unmounting card" is: the same
            // bytes are written once more.
            if (c.way == Way::copiedOver) writeFile(archive, readFile(hostile));
            else fs::rename(hostile, archive);
        };
        try {
            const InstallResult result =
                installFiles(readCard(disk), source, deviceWith(Filesystem::fat32), "FWCARD", DiskImages::refused, log.callback());
            // Reached only when the install ran to its end, which is wrong for the cases that
            // replace the file before the checks are done.
            EXPECT_FALSE(c.refused) << "installed";
            EXPECT_EQ(result, (InstallResult{"FWCARD, FAT32.", {}, true}));
            EXPECT_EQ(CardSnapshot::filesUnder(bay.volumePath(partition)), installedFiles(folder));
        } catch (const FirmwareError& e) {
            EXPECT_TRUE(c.refused) << e.message();
            EXPECT_EQ(e, FirmwareError::changed("fw.zip"));
            // The change was noticed before the erase, so the card must still hold all it had.
            EXPECT_EQ(CardSnapshot::of(bay, disk, partition), before);
        }
        EXPECT_FALSE(mountsBlocked(bay, disk));
    }
}

TEST(InstallJob, FailedExtractionShowsTheToolsErrorsNotItsProgress) {
    BayFixture bay;
    TempDir dir;
    const std::string disk = insertCardWithOldFile(bay, dir);
    const fs::path folder = dir.path() / "set";
    fs::create_directories(folder / "Roms");
    // The 300 files give the tool hundreds of progress lines to print before the one that fails,
    // enough to bury the error if the output were shown as it came.
    for (int i = 0; i < 300; ++i) writeFile(folder / "Roms" / ("game" + std::to_string(i) + ".bin"), "rom");
    writeFile(folder / "last.bin", "last");
    // last.bin is named last, so the failure comes after all the files in Roms have been written.
    const FirmwareSource source =
        FirmwareInspector::inspect(makeArchive(folder, dir.path() / "fw.zip", "zip", {"Roms", "last.bin"}));
    std::atomic<bool> blocked = false;
    ProgressLog log;
    log.onReport = [&](const FormatProgress& p) {
        if (p.message == "Copying firmware files" && !blocked.exchange(true))
            blockWithAFolder(bay.volumesRoot() / "FWCARD" / "last.bin");
    };

    const std::exception_ptr failure = failureOf([&] {
        installFiles(readCard(disk), source, deviceWith(Filesystem::fat32), "FWCARD", DiskImages::refused, log.callback());
    });
    // Just the failed entry's line and the tool's closing line remain; none of the "x Roms/..."
    // lines may appear.
    EXPECT_EQ(describe(failure), "x last.bin: " + std::string(kBlockedReason) +
                                     ": Directory not empty\nbsdtar: Error exit delayed from previous errors.");
    // The tool goes on past a failed entry and reports at the end, and what it had copied stays on
    // the card.
    EXPECT_EQ(readFile(bay.volumesRoot() / "FWCARD" / "Roms" / "game299.bin"), "rom");
}

// Zeros deflated in pieces of `pieceBytes`, each ended with a full flush so that it
// stands alone: `pieces` copies of one piece, then `tailBytes` more zeros, decode to
// pieces × pieceBytes + tailBytes zeros without deflating them all. Sets `crc` to the
// checksum of those zeros.
Bytes deflatedZeros(size_t pieceBytes, int pieces, size_t tailBytes, uint32_t& crc) {
    // One buffer serves both the piece and the tail, so it has the length of the longer one.
    const Bytes zeros(std::max(pieceBytes, tailBytes), '\0');
    auto deflateOnce = [&](size_t bytes, int flush) {
        z_stream z{};
        // The -15 asks for a raw deflate stream with the largest window and without the zlib
        // header and trailer, which is the form a zip entry holds.
        EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        z.avail_in = static_cast<uInt>(bytes);
        Bytes out;
        char buffer[1 << 16];
        int status = Z_OK;
        // A buffer filled to the last byte may mean that more output is waiting, so deflate is
        // called again until it leaves room.
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer);
            z.avail_out = sizeof buffer;
            status = deflate(&z, flush);
            EXPECT_NE(status, Z_STREAM_ERROR);
            out.append(buffer, sizeof buffer - z.avail_out);
        } while (z.avail_out == 0 && status != Z_STREAM_ERROR);
        EXPECT_EQ(z.avail_in, 0u);
        deflateEnd(&z);
        return out;
    };
    // A full flush ends on a byte border and forgets all earlier data, so the piece can be
    // repeated any number of times. It does not mark the end of the stream, so a decoder reads on
    // into the next copy.
    const Bytes piece = deflateOnce(pieceBytes, Z_FULL_FLUSH);
    Bytes all;
    for (int i = 0; i < pieces; ++i) all += piece;
    // Only the tail is finished, which puts the end mark once, behind all the pieces.
    all += deflateOnce(tailBytes, Z_FINISH);

    const uLong pieceCrc = ::crc32(0L, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(pieceBytes));
    uLong sum = 0;
    // Joins the checksums of neighbouring parts from their values and lengths. The checksum of
    // gigabytes of zeros is thus found without running over them.
    for (int i = 0; i < pieces; ++i) sum = crc32_combine(sum, pieceCrc, static_cast<z_off_t>(pieceBytes));
    sum = crc32_combine(sum, ::crc32(0L, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(tailBytes)),
                        static_cast<z_off_t>(tailBytes));
    crc = static_cast<uint32_t>(sum);
    return all;
}

StoredEntry plainFile(std::string name, std::string data = "x") {
    // The mode 0100644 records a regular file, so the type no longer has to be guessed from the
    // name. This matters for names such as "." or "s/.", which look like folders.
    return stored(std::move(name), std::move(data), 0100644);
}


TEST(InstallJob, AFileThatDecodesToMoreThanItsListedSizeIsRefusedBeforeTheErase) {
    // 4 GiB + 3 zeros (4 MB deflated) whose headers, without zip64, say 3 bytes: the
    // archive tool compares only the low 32 bits of the size, so its own test passes.
    const RefusalCase c = {
        "4 GiB hidden behind 3 listed bytes",
        [](const fs::path& dir) {
            uint32_t crc = 0;
            // 64 pieces of 67,108,864 bytes are 4,294,967,296, and with the tail of 3 the low 32
            // bits of the length are 3, the size that is listed. The checksum covers all the
            // decoded bytes, so it agrees as well and can't give the entry away.
            Bytes data = deflatedZeros(64 << 20, 64, 3, crc);
            return RefusalSetup{storedZip(dir / "fw.zip", {stored("readme.txt", "read me"),
                                                           StoredEntry{"big.bin", std::move(data), 3, false, 0, 8, crc},
                                                           stored("zz.txt", "last")}),
                                {},
                                {}};
        },
        "FWCARD", "fw.zip is damaged. Download it again. Nothing was erased."};
    expectRefusedUntouched(c);
}

TEST(InstallJob, ArchivesACardCantTakeAsListedAreRefusedBeforeTheErase) {
    const std::string deep = [] {
        // Grows by "/a" to 1,101 bytes, and the "/f" makes 1,103. Every part is a single
        // character, so only the length of the whole path can be the reason for the refusal.
        std::string path = "d";
        while (path.size() < 1100) path += "/a";
        return path + "/f";
    }();
    // The message names the later entry as the offender and the earlier one as the name it clashes
    // with, so the order of the entries in the cases matters.
    const std::string sameName = "has the same name as \u201cReadme.txt\u201d on SD cards, which ignore case";
    const std::vector<RefusalCase> cases = {
        // The volume's own top folder can't be replaced by a file.
        storedRefusal("a file named \".\"", {plainFile("readme.txt"), plainFile(".")},
                      notOnACard(".", "is both a file and a folder")),
        storedRefusal("a file named \"./.\"", {plainFile("readme.txt"), plainFile("./.")},
                      notOnACard("./.", "is both a file and a folder")),
        storedRefusal("a file named \"/.\"", {plainFile("readme.txt"), plainFile("/.")},
                      notOnACard("/.", "is both a file and a folder")),
        // FAT and exFAT compare names without case.
        storedRefusal("two files told apart by case", {plainFile("Readme.txt"), plainFile("README.TXT")},
                      notOnACard("README.TXT", sameName)),
        storedRefusal("a file and a folder told apart by case", {plainFile("Thing"), plainFile("thing/inside.txt")},
                      notOnACard("thing", "has the same name as \u201cThing\u201d on SD cards, which ignore case")),
        storedRefusal("letters beyond ASCII told apart by case",
                      {plainFile("Roms/\xc3\x84rger.txt"), plainFile("roms/\xc3\xa4rger.txt")},
                      notOnACard("roms/\xc3\xa4rger.txt",
                                 "has the same name as \u201cRoms/\xc3\x84rger.txt\u201d on SD cards, which ignore case")),
        // The tool makes a file of the last part that isn't ".", in whichever order.
        storedRefusal("a file \"s/.\" beside \"s/s\"", {plainFile("s/."), plainFile("s/s")},
                      notOnACard("s", "is both a file and a folder")),
        storedRefusal("a file \"Roms/gb/.\" after a file in it",
                      {plainFile("Roms/gb/tetris.gb"), plainFile("Roms/gb/./.")},
                      notOnACard("Roms/gb", "is both a file and a folder")),
        storedRefusal("a name ending in a dot", {plainFile("readme.txt"), plainFile("Roms/game.")},
                      notOnACard("Roms/game.", "has a name ending in a dot or a space")),
        storedRefusal("a folder ending in a space", {plainFile("readme.txt"), plainFile("Roms /game.bin")},
                      notOnACard("Roms /game.bin", "has a name ending in a dot or a space")),
        storedRefusal("a path longer than the platform's limit", {plainFile("readme.txt"), plainFile(deep)},
                      notOnACard(deep, "has a path longer than 1,024 bytes")),
        // A 7z keeps an entry's type apart from its name: a file may be named like a folder.
        {"a file whose name ends in \"/\"",
         [](const fs::path& dir) {
             fs::create_directories(dir / "set");
             writeFile(dir / "set" / "boot.bin", "boot");
             writeFile(dir / "set" / "readme.txt", "read me");
             // The -s option renames boot.bin to "boot.bin/" while packing. The entry keeps the
             // type of the file on disk, which gives a file with a folder's name.
             return RefusalSetup{makeArchive(dir / "set", dir / "fw.7z", "7zip", {"boot.bin", "readme.txt"},
                                             {"-s", ",^boot.bin$,boot.bin/,"}),
                                 {},
                                 {}};
         },
         "FWCARD", "fw.7z can't go onto an SD card: \u201c" "boot.bin/\u201d is both a file and a folder. Nothing was erased."},
    };
    for (const RefusalCase& c : cases) expectRefusedUntouched(c);
}

TEST(InstallJob, NamesAreMeasuredAndComparedAsFATAndExFATDo) {
    TempDir dir;
    // With ".txt" these are 204 characters but 604 bytes, so counting bytes would refuse a name
    // that fits.
    std::string japanese; // 200 characters, 600 bytes
    for (int i = 0; i < 200; ++i) japanese += "\xe6\x97\xa5";
    // This character lies beyond U+FFFF and takes two UTF-16 units, so 128 of them are one unit
    // over the limit of 255 although there are few characters.
    std::string emoji; // 128 characters, 256 UTF-16 code units
    for (int i = 0; i < 128; ++i) emoji += "\xf0\x9f\x8e\xae";
    std::string accents; // 255 characters, 510 bytes
    for (int i = 0; i < 255; ++i) accents += "\xc3\xa9";
    // Starting from two characters keeps the length even: the loop stops at exactly 1,022 and "/f"
    // brings it to 1,024. One more character is then the first length refused.
    std::string limit = "dd"; // exactly 1,024 bytes
    while (limit.size() < 1022) limit += "/a";
    limit += "/f";
    const struct {
        const char* label;
        std::vector<StoredEntry> entries;
        std::string problem; // "" when the card can take them
    } cases[] = {
        {"200 Japanese characters", {plainFile("Roms/" + japanese + ".txt")}, ""},
        {"255 characters of two bytes", {plainFile(accents)}, ""},
        {"256 UTF-16 code units", {plainFile(emoji)}, "has a name longer than 255 characters"},
        {"a path of 1,024 bytes", {plainFile(limit)}, ""},
        {"a path of 1,025 bytes", {plainFile(limit + "x")}, "has a path longer than 1,024 bytes"},
        {"folders told apart only by case are one folder", {plainFile("Docs/a.txt"), plainFile("docs/b.txt")}, ""},
        {"a name listed twice", {plainFile("a.txt"), plainFile("a.txt")}, ""},
        {"the simple folding keeps \xc3\x9f apart from ss", {plainFile("stra\xc3\x9f" "e"), plainFile("strasse")}, ""},
        {"dots inside a name", {plainFile("v1.2.bin"), plainFile("./Roms/./.hidden")}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path archive = storedZip(dir.path() / "fw.zip", c.entries);
        std::optional<FirmwareError> error;
        try {
            FirmwareInspector::inspect(archive);
        } catch (const FirmwareError& e) {
            error = e;
        }
        if (c.problem.empty()) {
            EXPECT_FALSE(error) << error->message();
        } else {
            ASSERT_TRUE(error);
            // The offending entry stands last in its list, so its name is the one the message must
            // show.
            EXPECT_EQ(error->message(), notOnACard(c.entries.back().name, c.problem));
        }
    }
}

// The job's private copy of the archive goes with the job, also when the job is killed or
// quit halfway (the program then ends at once): the next install removes the copies of
// jobs that are gone and leaves a running job's copy alone. The copy is held by a lock
// on a descriptor open for writing, as network file systems need.
TEST(InstallJob, PrivateCopiesOfJobsThatAreGoneAreSweptNotThoseOfRunningOnes) {
    BayFixture bay;
    TempDir dir;
    const fs::path folder = firmwareFolder(dir.path());
    const fs::path archive = makeArchive(folder, dir.path() / "fw.zip", "zip", kFirmwareMembers);
    const std::string disk = insertCardWithOldFile(bay, dir);
    const FirmwareSource source = FirmwareInspector::inspect(archive);
    const Card card = readCard(disk);
    // With a temporary folder of its own, the test sees the copies of its own jobs and nothing
    // else, and can count them.
    const fs::path temporary = dir.path() / "tmp";
    fs::create_directories(temporary);
    // Copied into a string because the pointer from getenv() may no longer be valid once setenv()
    // has replaced the variable.
    const std::optional<std::string> previous =
        std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt;
    ::setenv("TMPDIR", temporary.c_str(), 1);
    // Restores the variable in a destructor, since a failed ASSERT leaves the test early and later
    // tests would go on using this folder. It refers to `previous`, which is declared before it
    // and therefore outlives it.
    struct RestoreTemporary {
        const std::optional<std::string>& previous;
        ~RestoreTemporary() { previous ? (void)::setenv("TMPDIR", previous->c_str(), 1) : (void)::unsetenv("TMPDIR"); }
    } restoreTemporary{previous};
    auto copies = [&] {
        // Sorted because a folder is read in no particular order, and two lists with the same
        // names have to compare equal.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(temporary)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    // A job that stops once its copy is made and checked, before the erase.
    auto stalledInstall = [&] {
        // Runs the install in a child process, so that it can be killed and so that its lock
        // belongs to a process other than this one.
        return std::make_unique<StalledChild>([&](const std::function<void()>& stall) {
            installFiles(card, source, deviceWith(Filesystem::fat32), "FWCARD", DiskImages::refused, [&](const FormatProgress& p) {
                if (p.message == "Checking the firmware file") stall();
            });
        });
    };

    auto killed = stalledInstall();
    ASSERT_TRUE(killed->stalled());
    // A killed process runs no destructors, so its copy stays behind while the system drops its
    // lock. That is the difference by which a later job can tell a leftover from a copy in use.
    killed->kill();
    ASSERT_EQ(copies().size(), 1u);
    const std::string dead = copies().front();
    // The next install clears it, and holds a copy of its own (here it stalls).
    auto running = stalledInstall();
    ASSERT_TRUE(running->stalled());
    const std::vector<std::string> live = copies();
    // One copy and not two: the second job has removed the dead one and made its own. The check on
    // the name below makes sure that it is not the old one still lying there.
    ASSERT_EQ(live.size(), 1u);
    EXPECT_NE(live.front(), dead);
    // No one else can open the folder, so no one can change the copy that was checked.
    EXPECT_EQ(fs::status(temporary / live.front()).permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);

    ProgressLog log;
    // Filled during the copy, while the job must still hold its lock; after the install there
    // would be nothing left to see. Once it has an entry, later reports are passed over.
    std::vector<HeldLock> held;
    log.onReport = [&](const FormatProgress& p) {
        if (p.message != "Copying firmware files" || !held.empty()) return;
        for (const HeldLock& lock : heldFileLocks())
            if (lock.target.starts_with(temporary.string())) held.push_back(lock);
    };
    // A third job, this time in the test's own process, runs to its end while the child is still
    // stalled with its copy in place.
    EXPECT_EQ(installFiles(readCard(disk), source, deviceWith(Filesystem::fat32), "FWCARD", DiskImages::refused, log.callback()),
              (InstallResult{"FWCARD, FAT32.", {}, true}));
    ASSERT_EQ(held.size(), 1u);
    EXPECT_TRUE(held.front().writable) << held.front().target;
    // A whole install meanwhile leaves the running job's copy, and takes its own away.
    EXPECT_EQ(copies(), live);
    running->kill();
}

} // namespace FLINTEL_TEST_FILE
