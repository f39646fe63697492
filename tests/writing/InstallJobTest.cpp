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
#include "writing/FirmwareInspector.h"
#include "writing/ImageWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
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

namespace {

constexpr int64_t GB = 1000LL * 1000 * 1000;
constexpr int64_t MiB = 1024 * 1024;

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
        return std::current_exception();
    }
    ADD_FAILURE() << "nothing was thrown";
    return nullptr;
}

// A zip of stored entries written byte by byte, so its central directory can claim sizes
// the data doesn't have or carry checksums that don't match: it lists but doesn't decode.
struct StoredEntry {
    std::string name;
    std::string data;
    std::optional<int64_t> claimedSize;
    bool badChecksum = false;
};

void appendLE16(Bytes& out, uint16_t v) {
    out += static_cast<char>(v);
    out += static_cast<char>(v >> 8);
}
void appendLE64(Bytes& out, uint64_t v) {
    appendLE32(out, static_cast<uint32_t>(v));
    appendLE32(out, static_cast<uint32_t>(v >> 32));
}

fs::path storedZip(const fs::path& path, const std::vector<StoredEntry>& entries) {
    Bytes out;
    Bytes directory;
    for (const StoredEntry& e : entries) {
        const uint32_t crc = crc32Of(e.data) ^ (e.badChecksum ? 1u : 0u);
        const uint64_t size = e.claimedSize ? static_cast<uint64_t>(*e.claimedSize) : e.data.size();
        const bool wide = size > 0xFFFFFFFFu;
        const uint32_t offset = static_cast<uint32_t>(out.size());
        Bytes localExtra;
        Bytes centralExtra;
        if (wide) {
            appendLE16(localExtra, 1);
            appendLE16(localExtra, 16);
            appendLE64(localExtra, size);
            appendLE64(localExtra, e.data.size());
            appendLE16(centralExtra, 1);
            appendLE16(centralExtra, 8);
            appendLE64(centralExtra, size);
        }
        appendLE32(out, 0x04034b50);
        appendLE16(out, wide ? 45 : 20);
        appendLE16(out, 0);    // flags
        appendLE16(out, 0);    // stored
        appendLE16(out, 0);    // time
        appendLE16(out, 0x21); // date
        appendLE32(out, crc);
        appendLE32(out, wide ? 0xFFFFFFFFu : static_cast<uint32_t>(e.data.size()));
        appendLE32(out, wide ? 0xFFFFFFFFu : static_cast<uint32_t>(size));
        appendLE16(out, static_cast<uint16_t>(e.name.size()));
        appendLE16(out, static_cast<uint16_t>(localExtra.size()));
        out += e.name + localExtra + e.data;

        appendLE32(directory, 0x02014b50);
        appendLE16(directory, wide ? 45 : 20);
        appendLE16(directory, wide ? 45 : 20);
        appendLE16(directory, 0);
        appendLE16(directory, 0);
        appendLE16(directory, 0);
        appendLE16(directory, 0x21);
        appendLE32(directory, crc);
        appendLE32(directory, static_cast<uint32_t>(e.data.size()));
        appendLE32(directory, wide ? 0xFFFFFFFFu : static_cast<uint32_t>(size));
        appendLE16(directory, static_cast<uint16_t>(e.name.size()));
        appendLE16(directory, static_cast<uint16_t>(centralExtra.size()));
        appendLE16(directory, 0); // comment
        appendLE16(directory, 0); // disk
        appendLE16(directory, 0); // internal attributes
        appendLE32(directory, 0); // external attributes
        appendLE32(directory, offset);
        directory += e.name + centralExtra;
    }
    const uint32_t directoryOffset = static_cast<uint32_t>(out.size());
    out += directory;
    appendLE32(out, 0x06054b50);
    appendLE16(out, 0);
    appendLE16(out, 0);
    appendLE16(out, static_cast<uint16_t>(entries.size()));
    appendLE16(out, static_cast<uint16_t>(entries.size()));
    appendLE32(out, static_cast<uint32_t>(directory.size()));
    appendLE32(out, directoryOffset);
    appendLE16(out, 0);
    writeBytes(path, out);
    return path;
}

// A firmware folder as a Mac leaves it: the files that belong on the card, and the
// metadata that must never reach it.
fs::path firmwareFolder(const fs::path& root) {
    const fs::path folder = root / "firmware";
    fs::create_directories(folder / "Roms" / "GB");
    fs::create_directories(folder / "Roms" / "NES");
    fs::create_directories(folder / "__MACOSX" / "Roms");
    writeBytes(folder / "BOOT.BIN", imageData(70'000, 7));
    writeFile(folder / "config.txt", "volume=3\n");
    writeFile(folder / "Roms" / "GB" / "readme.txt", "put your games here\n");
    writeFile(folder / "Roms" / ".DS_Store", "finder view settings");
    writeFile(folder / "._config.txt", "companion");
    writeFile(folder / "__MACOSX" / "._BOOT.BIN", "resource fork");
    writeFile(folder / "__MACOSX" / "Roms" / "._GB", "resource fork");
    return folder;
}

const std::vector<std::string> kFirmwareMembers = {"BOOT.BIN", "config.txt", "Roms", "._config.txt", "__MACOSX"};

// What the card's volume holds after a good install of firmwareFolder().
std::map<std::string, std::string> installedFiles(const fs::path& folder) {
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
    EXPECT_EQ(::stat(archive.c_str(), &st), 0);
    FirmwareSource source = fileSet(1, 0, 1, 1);
    source.url = archive;
    source.fileSize = static_cast<int64_t>(st.st_size);
    source.modified = FirmwareSource::Date(std::chrono::duration_cast<FirmwareSource::Date::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return source;
}

// Progress never goes back, and the copy stays between 0.4 and 0.95.
void expectSteadyProgress(const std::vector<FormatProgress>& reports) {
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

struct RefusalSetup {
    fs::path archive;
    std::function<void(BayFixture&, const std::string& disk, Card&)> arrange;
    std::function<void(const fs::path& archive)> afterInspection;
    bool stopped = false; // the job's task was cancelled before it began
};
struct RefusalCase {
    const char* label;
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
    ASSERT_EQ(disk, "disk4");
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
    const CardSnapshot before = CardSnapshot::of(bay, disk, disk + "s1");

    std::stop_source stop;
    if (setup.stopped) stop.request_stop();
    const std::exception_ptr failure = failureOf(
        [&] { installFiles(card, source, deviceWith(Filesystem::fat32), c.name, false, {}, stop.get_token()); });
    EXPECT_EQ(describe(failure), c.message);
    EXPECT_EQ(CardSnapshot::of(bay, disk, disk + "s1"), before);
    EXPECT_FALSE(mountsBlocked(bay, disk));
}

constexpr const char* kFinderNote = "Finder can't see the card. Eject it here before unplugging.";
constexpr const char* kNotMountedNote = "The card didn't mount again, so it wasn't cleaned.";

} // namespace

TEST(InstallJob, CheckFitsAppliesTheFAT32LimitAndTheClusterRule) {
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
        std::optional<FirmwareError> error;
    };
    FirmwareSource image;
    image.kind = FirmwareSource::Kind::image(ImageEncoding::raw());
    image.expandedSize = 100 * GB;
    FirmwareSource unknownSize = fileSet(5, 0, 0, 10);
    unknownSize.expandedSize.reset();
    const int64_t max = std::numeric_limits<int64_t>::max();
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
        // Below 512 MiB the cluster rule gives nothing: 128 KiB per file and folder.
        {"small card", fileSet(500, 20, 1000, 10), 64'000'000, Filesystem::exfat,
         FirmwareError::doesNotFit(1000 + 520 * 131072 + 640'000, 64'000'000)},
        {"absurd entry count", fileSet(max, 1, 1, 1), card32, Filesystem::exfat,
         FirmwareError::doesNotFit(max, card32)},
        {"absurd total", fileSet(1, 0, max - 10, 1), card32, Filesystem::exfat, FirmwareError::doesNotFit(max, card32)},
        {"an image is not tested", image, 1 * GB, Filesystem::fat32, std::nullopt},
        {"unknown size is not tested", unknownSize, 1000, Filesystem::fat32, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        try {
            checkFits(c.source, c.card, c.filesystem);
            EXPECT_FALSE(c.error) << "passed";
        } catch (const FirmwareError& e) {
            ASSERT_TRUE(c.error) << e.message();
            EXPECT_EQ(e, *c.error) << e.message();
        }
    }
    EXPECT_EQ(FirmwareError::fileTooLargeForFAT32(fourGiB).message(),
              "Has a 4.29 GB file, too big for FAT32. Nothing was erased.");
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

TEST(InstallJob, ExtractionArgumentsKeepMacMetadataOff) {
    EXPECT_EQ(extractArguments("/tmp/fw set.zip", "/Volumes/SDCARD"),
              (std::vector<std::string>{"-xvf", "/tmp/fw set.zip", "-C", "/Volumes/SDCARD", "--no-xattrs",
                                        "--no-mac-metadata", "--no-same-owner", "--no-same-permissions", "--exclude",
                                        "__MACOSX", "--exclude", "._*", "--exclude", ".DS_Store"}));
}

TEST(InstallJob, ErrorCarriesTheFailureAndEveryWarning) {
    const InstallError error(std::make_exception_ptr(FlashError::cancelled()),
                             {"Couldn't write .metadata_never_index.", kFinderNote});
    EXPECT_EQ(error.message(), "Stopped partway. Flash again before using the card.\n\n"
                               "Couldn't write .metadata_never_index.\n\n" +
                                   std::string(kFinderNote));
    EXPECT_THROW(std::rethrow_exception(error.underlying()), FlashError);
}

TEST(InstallJob, InstallsExactlyTheFirmwareFilesFromZipAnd7z) {
    struct Case {
        const char* format;
        const char* archive;
        Filesystem filesystem;
        const char* summary;
    };
    for (const Case& c : {Case{"zip", "firmware.zip", Filesystem::fat32, "FWCARD, FAT32."},
                          Case{"7zip", "firmware.7z", Filesystem::exfat, "FWCARD, exFAT."}}) {
        SCOPED_TRACE(c.format);
        BayFixture bay;
        TempDir dir;
        const fs::path folder = firmwareFolder(dir.path());
        const fs::path archive = makeArchive(folder, dir.path() / c.archive, c.format, kFirmwareMembers);
        const std::string disk = insertCardWithOldFile(bay, dir, c.filesystem == Filesystem::exfat ? "exfat" : "fat32");
        const FirmwareSource source = FirmwareInspector::inspect(archive);
        ASSERT_EQ(source.kind, FirmwareSource::Kind::files(3));

        ProgressLog log;
        const InstallResult result =
            installFiles(readCard(disk), source, deviceWith(c.filesystem), "FWCARD", false, log.callback());

        EXPECT_EQ(result, (InstallResult{c.summary, {}, true}));
        const auto mounted = bay.mountedPath(disk + "s1");
        ASSERT_TRUE(mounted);
        EXPECT_EQ(*mounted, bay.volumesRoot() / "FWCARD");
        EXPECT_EQ(CardSnapshot::filesUnder(*mounted), installedFiles(folder));
        EXPECT_FALSE(mountsBlocked(bay, disk));

        expectSteadyProgress(log.reports);
        std::vector<std::string> milestones;
        for (const FormatProgress& p : log.reports)
            if (milestones.empty() || milestones.back() != p.message) milestones.push_back(p.message);
        EXPECT_EQ(milestones, (std::vector<std::string>{"Checking the firmware file", "Unmounting card",
                                                        "Starting erase", "Unmounting card", "Writing partition map",
                                                        "Waiting for the new partition", "Formatting", "Mounting card",
                                                        "Erase finished", "Turning off Spotlight indexing",
                                                        "Copying firmware files", "Removing macOS files", "Done"}));
        ASSERT_GE(log.reports.size(), 4u);
        EXPECT_EQ(log.reports[1], (FormatProgress{0.008, "Unmounting card"}));
        EXPECT_EQ(log.reports[2], (FormatProgress{0.05 * 0.4, "Starting erase"}));
        EXPECT_EQ(*std::find_if(log.reports.begin(), log.reports.end(),
                                [](const FormatProgress& p) { return p.message == "Erase finished"; }),
                  (FormatProgress{0.80 * 0.4, "Erase finished"}));
        const auto lastCopy = std::find_if(log.reports.rbegin(), log.reports.rend(), [](const FormatProgress& p) {
            return p.message == "Copying firmware files";
        });
        ASSERT_NE(lastCopy, log.reports.rend());
        EXPECT_DOUBLE_EQ(lastCopy->fraction, 0.95);
        EXPECT_EQ(log.reports.back(), (FormatProgress{1, "Done"}));
    }
}

TEST(InstallJob, FirmwareRefusalsLeaveTheCardUntouched) {
    auto goodZip = [](const fs::path& dir) {
        return makeArchive(firmwareFolder(dir), dir / "fw.zip", "zip", kFirmwareMembers);
    };
    const std::vector<RefusalCase> cases = {
        {"file changed",
         [&](const fs::path& dir) {
             return RefusalSetup{
                 goodZip(dir), {}, [](const fs::path& archive) { writeFile(archive, readFile(archive) + "appended"); }};
         },
         "FWCARD", "fw.zip changed after it was checked. Choose it again. Nothing was erased."},
        {"not a file set",
         [](const fs::path& dir) {
             writeBytes(dir / "os.img", imageData(4000));
             return RefusalSetup{makeArchive(dir, dir / "fw.zip", "zip", {"os.img"}), {}, {}};
         },
         "FWCARD", "Can't use fw.zip. Use .img, .img.gz, .img.xz, .zip or .7z."},
        {"damaged archive",
         [](const fs::path& dir) {
             return RefusalSetup{storedZip(dir / "fw.zip", {{"a.txt", "hello", std::nullopt, true},
                                                            {"b.txt", "b", std::nullopt, false}}),
                                 {},
                                 {}};
         },
         "FWCARD", "fw.zip is damaged. Download it again. Nothing was erased."},
        {"links",
         [](const fs::path& dir) {
             const fs::path folder = firmwareFolder(dir);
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
             return RefusalSetup{storedZip(dir / "fw.zip", {{"big.bin", "0123456789", 4294967296LL, false},
                                                            {"a.txt", "a", std::nullopt, false}}),
                                 {},
                                 {}};
         },
         "FWCARD", "Has a 4.29 GB file, too big for FAT32. Nothing was erased."},
        {"does not fit",
         [](const fs::path& dir) {
             return RefusalSetup{storedZip(dir / "fw.zip", {{"big.bin", "0123456789", 70'000'000, false}}), {}, {}};
         },
         "FWCARD", "Needs about 70.8 MB; the card holds 64 MB. Nothing was erased."},
        {"huge entry count",
         [](const fs::path& dir) {
             std::vector<StoredEntry> entries;
             for (int i = 0; i < 600; ++i)
                 entries.push_back({"f" + std::to_string(i) + ".txt", "x", std::nullopt, false});
             return RefusalSetup{storedZip(dir / "fw.zip", entries), {}, {}};
         },
         "FWCARD", "Needs about 79.3 MB; the card holds 64 MB. Nothing was erased."},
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
             return RefusalSetup{
                 goodZip(dir), [](BayFixture&, const std::string&, Card& card) { *card.registryID += 1; }, {}};
         },
         "FWCARD",
         "disk4 changed since you confirmed (card swapped?). Nothing was erased. Check the card and try again."},
        {"blocker not made",
         [&](const fs::path& dir) {
             return RefusalSetup{goodZip(dir),
                                 [](BayFixture& bay, const std::string&, Card&) {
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

namespace {

// A firmware set with one entry that climbs out of the folder it is extracted into.
fs::path climbingZip(const fs::path& dir) {
    fs::create_directories(dir / "set" / "inner");
    writeFile(dir / "set" / "evil.txt", "written beside the card's volume");
    writeFile(dir / "set" / "inner" / "ok.txt", "fine");
    return makeArchive(dir / "set" / "inner", dir / "climb.zip", "zip", {"ok.txt", "../evil.txt"}, {"-P"});
}

// Every file named `name` anywhere under `root`.
std::vector<fs::path> filesNamed(const fs::path& root, const std::string& name) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.path().filename() == name) found.push_back(entry.path());
    return found;
}

} // namespace

namespace {

struct VolumeFailureCase {
    const char* label;
    std::vector<std::pair<std::string, std::string>> faults;
    bool blockMarker;    // a folder already sits where the Spotlight marker goes
    bool stopAfterErase; // the job's task is cancelled once the card is erased
    std::vector<std::string> warnings;
};

// Installs the climbing set, which the archive tool refuses to extract in full, and checks
// what the job raised, that the volume was mounted again and that nothing left the volume.
void expectVolumeFailure(const VolumeFailureCase& c) {
    SCOPED_TRACE(c.label);
    BayFixture bay;
    TempDir dir;
    const std::string disk = insertCardWithOldFile(bay, dir);
    const std::string partition = disk + "s1";
    const fs::path archive = climbingZip(dir.path());
    const FirmwareSource source = FirmwareInspector::inspect(archive);
    ASSERT_EQ(source.kind, FirmwareSource::Kind::files(2));
    for (const auto& [name, value] : c.faults) bay.fault(disk, name, value);

    std::stop_source stop;
    ProgressLog log;
    log.onReport = [&](const FormatProgress& p) {
        if (p.message != "Turning off Spotlight indexing") return;
        if (c.stopAfterErase) stop.request_stop();
        if (c.blockMarker) {
            auto volume = bay.volumePath(partition);
            ASSERT_TRUE(volume);
            fs::create_directories(*volume / ".metadata_never_index" / "keep");
        }
    };
    const std::exception_ptr failure = failureOf([&] {
        installFiles(readCard(disk), source, deviceWith(Filesystem::fat32), "FWCARD", false, log.callback(),
                     stop.get_token());
    });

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
        EXPECT_TRUE(c.warnings.empty()) << describe(failure);
    }
    const fs::path mountPath = bay.volumesRoot() / "FWCARD";
    try {
        std::rethrow_exception(underlying);
    } catch (const CommandError& e) {
        EXPECT_FALSE(c.stopAfterErase);
        EXPECT_EQ(e.command(), commandText("/usr/bin/bsdtar", extractArguments(archive, mountPath.string())));
        EXPECT_NE(e.message().find("Path contains '..'"), std::string::npos) << e.message();
        EXPECT_EQ(readFile(mountPath / "ok.txt"), "fine");
    } catch (const FlashError& e) {
        EXPECT_TRUE(c.stopAfterErase);
        EXPECT_EQ(e.kind(), FlashError::Kind::cancelled);
        EXPECT_FALSE(fs::exists(mountPath / "ok.txt")); // nothing was copied
    } catch (...) {
        ADD_FAILURE() << "unexpected failure: " << describe(underlying);
    }

    // The volume is mounted again (hidden only when it couldn't be shown), mounts are
    // allowed, and nothing reached past the volume.
    EXPECT_EQ(bay.mountedPath(partition), mountPath);
    EXPECT_FALSE(mountsBlocked(bay, disk));
    EXPECT_EQ(filesNamed(bay.root(), "evil.txt"), std::vector<fs::path>{});
    EXPECT_EQ(readFile(dir.path() / "set" / "evil.txt"), "written beside the card's volume");
}

} // namespace

TEST(InstallJob, FailedExtractionComesWithTheWarningsGathered) {
    for (const VolumeFailureCase& c : {
             VolumeFailureCase{"no warnings", {}, false, false, {}},
             VolumeFailureCase{"Spotlight marker not written", {}, true, false, {"Couldn't write .metadata_never_index."}},
             VolumeFailureCase{"card stays hidden", {{"unmountFails", "1"}}, false, false, {kFinderNote}},
         })
        expectVolumeFailure(c);
}

TEST(InstallJob, StopAfterTheEraseCopiesNothing) {
    for (const VolumeFailureCase& c : {
             VolumeFailureCase{"stopped", {}, false, true, {}},
             VolumeFailureCase{"stopped, card stays hidden", {{"unmountFails", "1"}}, false, true, {kFinderNote}},
         })
        expectVolumeFailure(c);
}

TEST(InstallJob, NewVolumeThatNeverMountsEndsTheJob) {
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
            installFiles(readCard(disk), source, deviceWith(Filesystem::fat32), "FWCARD", false, {}, {}, noPauses());
        });
        EXPECT_EQ(describe(failure),
                  "Couldn't read the file: the card was formatted but didn't mount, so nothing was copied");
        EXPECT_FALSE(mountsBlocked(bay, disk));
        EXPECT_EQ(bay.mountedPath(disk + "s1"), std::nullopt);
    }
}

TEST(InstallJob, VolumeThatCantBeShownAgainEndsWithANote) {
    struct Case {
        const char* label;
        std::pair<std::string, std::string> fault;
        std::vector<std::string> warnings;
        bool ejectNext;
        bool cleaned;
    };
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
        log.onReport = [&](const FormatProgress& p) {
            // The system's own leftovers on the hidden mount; only cleaning removes them.
            if (p.message == "Removing macOS files") writeFile(bay.volumesRoot() / "FWCARD" / ".DS_Store", "view");
        };

        const InstallResult result =
            installFiles(readCard(disk), source, deviceWith(Filesystem::fat32), "FWCARD", false, log.callback());

        EXPECT_EQ(result, (InstallResult{"FWCARD, FAT32.", c.warnings, c.ejectNext}));
        auto expected = installedFiles(folder);
        if (!c.cleaned) expected[".DS_Store"] = "view";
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
    const fs::path archive = makeArchive(dir.path(), dir.path() / "abs.7z", "7zip", {"ok.txt", outside.string()}, {"-P"});
    writeFile(outside, "left alone");
    const FirmwareSource source = FirmwareInspector::inspect(archive);

    const InstallResult result = installFiles(readCard(disk), source, deviceWith(Filesystem::fat32), "FWCARD", false, {});

    EXPECT_EQ(result, (InstallResult{"FWCARD, FAT32.", {}, true}));
    const fs::path volume = bay.volumesRoot() / "FWCARD";
    EXPECT_EQ(readFile(volume / outside.relative_path()), "from the archive");
    EXPECT_EQ(readFile(volume / "ok.txt"), "fine");
    EXPECT_EQ(readFile(outside), "left alone");
}
