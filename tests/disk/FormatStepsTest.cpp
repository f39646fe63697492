// Formatting a card without firmware, end to end against the card bay: how the description
// follows the way the new volume came back, the progress table, the refusals that leave the
// card untouched, and mounts being allowed again on every ending.
#include "disk/FormatSteps.h"

#include "base/Error.h"
#include "disk/CardChecks.h"
#include "disk/CardCleaning.h"
#include "disk/CardDiscovery.h"
#include "disk/ProcessRunner.h"
#include "support/BayFixture.h"
#include "support/CardJobHelpers.h"
#include "support/CardSnapshot.h"
#include "support/Thrown.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <utility>
#include <vector>

using namespace flintel;
using namespace flintel::test;
namespace fs = std::filesystem;

namespace FLINTEL_TEST_FILE {

std::set<std::string> namesOn(const BayFixture& bay, const std::string& partition) {
    std::set<std::string> names;
    for (const auto& [path, contents] : CardSnapshot::filesUnder(bay.volumePath(partition)))
        if (path.find('/') == std::string::npos) names.insert(path);
    return names;
}

// Runs `body` and returns the message of what it threw (failing the test when nothing was thrown).
template <typename E, typename F> std::string messageOf(F&& body) {
    try {
        body();
    } catch (const E& e) {
        return e.message();
    }
    ADD_FAILURE() << "nothing of the expected type was thrown";
    return {};
}

constexpr const char* kFinderNote = "Finder can't see the card. Eject it here before unplugging.";

struct EndingCase {
    const char* label;
    Filesystem filesystem;
    std::vector<std::pair<std::string, std::string>> faults;
    bool blockMarker; // a folder already sits where the Spotlight marker goes
    std::string detail;
    std::optional<std::set<std::string>> volume; // the new volume's top-level items; absent: no volume
    bool mounted;
};

// Formats a card with the case's faults switched on and checks the description, the new
// volume, where it is mounted, and that mounts are allowed again.
void expectEnding(const EndingCase& c) {
    SCOPED_TRACE(c.label);
    BayFixture bay;
    TempDir dir;
    const std::string disk = insertCardWithOldFile(bay, dir, c.filesystem == Filesystem::exfat ? "exfat" : "fat32");
    const std::string partition = disk + "s1";
    const Card card = readCard(disk);
    for (const auto& [name, value] : c.faults) bay.fault(disk, name, value);

    ProgressLog log;
    log.onReport = [&](const FormatProgress& p) {
        // The new volume exists (unmounted) once mounts are allowed again.
        if (p.message == "Turning off Spotlight indexing" && c.blockMarker) {
            auto volume = bay.volumePath(partition);
            ASSERT_TRUE(volume);
            fs::create_directories(*volume / ".metadata_never_index" / "keep");
        }
        // What the system leaves on a volume it mounts must be gone by the end.
        if (p.message == "Removing macOS files") {
            auto volume = bay.mountedPath(partition);
            ASSERT_TRUE(volume);
            writeFile(*volume / ".DS_Store", "finder");
            writeFile(*volume / "._SDCARD", "companion");
        }
    };
    const std::string detail =
        formatSteps(card, c.filesystem, "SDCARD", DiskImages::refused, log.callback(), {}, noPauses());

    EXPECT_EQ(detail, c.detail);
    EXPECT_FALSE(mountsBlocked(bay, disk));
    if (c.volume) {
        EXPECT_EQ(namesOn(bay, partition), *c.volume);
    } else {
        EXPECT_EQ(bay.volumePath(partition), std::nullopt);
    }
    EXPECT_EQ(bay.mountedPath(partition).has_value(), c.mounted);
    if (c.mounted) {
        EXPECT_EQ(*bay.mountedPath(partition), bay.volumesRoot() / "SDCARD");
    }
}

const std::set<std::string> kMarkerOnly = {".metadata_never_index"};

TEST(FormatSteps, MountedCardIsReadyWithItsWarnings) {
    const std::string ready = "SDCARD, FAT32. Copy your files, then eject.";
    for (const EndingCase& c : {
             EndingCase{"mounts", Filesystem::fat32, {}, false, ready, kMarkerOnly, true},
             EndingCase{"mounts exFAT", Filesystem::exfat, {}, false, "SDCARD, exFAT. Copy your files, then eject.",
                        kMarkerOnly, true},
             EndingCase{"stays hidden", Filesystem::fat32, {{"unmountFails", "1"}}, false,
                        ready + "\n\n" + kFinderNote, kMarkerOnly, true},
             EndingCase{"marker blocked, stays hidden", Filesystem::fat32, {{"unmountFails", "1"}}, true,
                        ready + "\n\nCouldn't write .metadata_never_index.\n" + kFinderNote, kMarkerOnly, true},
         })
        expectEnding(c);
}

TEST(FormatSteps, VolumeThatDoesNotComeBackIsStillACardReady) {
    const std::string notMounted = ".\n\nThe card was formatted but didn't mount, so it wasn't cleaned.";
    for (const EndingCase& c : {
             EndingCase{"mounts only hidden", Filesystem::fat32, {{"mountRefusedAfter", "1"}}, false,
                        "SDCARD, FAT32.\n\nThe card didn't mount again, so it wasn't cleaned.", kMarkerOnly, false},
             EndingCase{"mounts only hidden, exFAT", Filesystem::exfat, {{"mountRefusedAfter", "1"}}, false,
                        "SDCARD, exFAT.\n\nThe card didn't mount again, so it wasn't cleaned.", kMarkerOnly, false},
             EndingCase{"never appears", Filesystem::fat32, {{"newVolume", "missing"}}, false,
                        "SDCARD, FAT32" + notMounted, std::nullopt, false},
             EndingCase{"never appears, exFAT", Filesystem::exfat, {{"newVolume", "missing"}}, false,
                        "SDCARD, exFAT" + notMounted, std::nullopt, false},
             EndingCase{"never mounts", Filesystem::fat32, {{"mountRefusedAfter", "0"}}, false,
                        "SDCARD, FAT32" + notMounted, std::set<std::string>{}, false},
         })
        expectEnding(c);
}

TEST(FormatSteps, ProgressFollowsTheTableWithEraseFractionsUnscaled) {
    BayFixture bay;
    TempDir dir;
    const std::string disk = insertCardWithOldFile(bay, dir);
    ProgressLog log;
    formatSteps(readCard(disk), Filesystem::fat32, "SDCARD", DiskImages::refused, log.callback());

    const std::vector<FormatProgress> expected = {
        {0.02, "Unmounting card"},
        {0.05, "Starting erase"},
        {0.15, "Unmounting card"},
        {0.30, "Writing partition map"},
        {0.45, "Waiting for the new partition"},
        {0.60, "Formatting"},
        {0.75, "Mounting card"},
        {0.80, "Erase finished"},
        {0.85, "Turning off Spotlight indexing"},
        {0.93, "Removing macOS files"},
        {1.0, "Done"},
    };
    EXPECT_EQ(log.reports, expected);
}

TEST(FormatSteps, RefusalsLeaveTheCardUntouched) {
    struct Case {
        const char* label;
        std::string name;
        std::function<void(BayFixture&, const std::string& disk, Card&)> arrange;
        std::string message;
    };
    std::stop_source stopped;
    stopped.request_stop();
    const std::vector<Case> cases = {
        {"lower-case FAT32 name", "sdcard", {}, "Use letters, digits, _ or - only. No spaces."},
        {"name with a space", "SD CARD", {}, "Use letters, digits, _ or - only. No spaces."},
        {"another medium", "SDCARD", [](BayFixture&, const std::string&, Card& card) { *card.registryID += 1; },
         "disk4 changed since you confirmed (card swapped?). Nothing was erased. Check the card and try again."},
        {"mounts can't be kept off", "SDCARD",
         [](BayFixture& bay, const std::string&, Card&) {
             fs::remove_all(bay.root() / "blocks");
             writeFile(bay.root() / "blocks", "not a folder");
         },
         "macOS couldn't be kept from mounting the card. Nothing was erased."},
        {"busy", "SDCARD",
         [](BayFixture& bay, const std::string& disk, Card&) {
             bay.fault(disk, "unmountDiskFails");
             bay.fault(disk, "forceUnmountFails");
         },
         "Another app is using this card. Close its files and try again. Nothing was erased."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        BayFixture bay;
        TempDir dir;
        const std::string disk = insertCardWithOldFile(bay, dir);
        ASSERT_EQ(disk, "disk4");
        Card card = readCard(disk);
        if (c.arrange) c.arrange(bay, disk, card);
        const CardSnapshot before = CardSnapshot::of(bay, disk, disk + "s1");
        ProgressLog log;

        EXPECT_EQ(messageOf<FormatError>(
                      [&] { formatSteps(card, Filesystem::fat32, c.name, DiskImages::refused, log.callback()); }),
                  c.message);
        EXPECT_EQ(CardSnapshot::of(bay, disk, disk + "s1"), before);
        EXPECT_FALSE(mountsBlocked(bay, disk));
    }

    // A stop that arrived before the card was touched.
    BayFixture bay;
    TempDir dir;
    const std::string disk = insertCardWithOldFile(bay, dir);
    const CardSnapshot before = CardSnapshot::of(bay, disk, disk + "s1");
    EXPECT_THROW(formatSteps(readCard(disk), Filesystem::fat32, "SDCARD", DiskImages::refused, {}, stopped.get_token()),
                 CancellationError);
    EXPECT_EQ(CardSnapshot::of(bay, disk, disk + "s1"), before);
    EXPECT_FALSE(mountsBlocked(bay, disk));
}

TEST(FormatSteps, FailedEraseIsTheToolsErrorAndMountsAreAllowedAgain) {
    BayFixture bay;
    TempDir dir;
    const std::string disk = insertCardWithOldFile(bay, dir);
    bay.fault(disk, "eraseFails");
    ProgressLog log;
    if (auto e = thrownBy<CommandError>(
            [&] { formatSteps(readCard(disk), Filesystem::fat32, "SDCARD", DiskImages::refused, log.callback()); })) {
        EXPECT_EQ(e->command(), "diskutil eraseDisk FAT32 SDCARD MBRFormat /dev/" + disk);
        EXPECT_NE(e->result().status, 0);
        EXPECT_EQ(e->message(), "Error: -69825: Wiping volume data to prevent future accidental probing failed");
    }
    EXPECT_FALSE(mountsBlocked(bay, disk));
    for (const FormatProgress& p : log.reports) EXPECT_LT(p.fraction, 0.85) << p.message; // nothing after the erase
    // A mount attempted now is approved.
    EXPECT_EQ(BayFixture::run("diskutil", {"mount", disk + "s1"}).status, 0);
}

// Another card pushed into the reader once the card was proven unchanged: before the erase
// it is left as it went in; swapped in while the erase runs (and so erased by the tool), it
// is still a changed card and never a card ready.
TEST(FormatSteps, ACardSwappedInAfterTheCheckIsAChangedCard) {
    struct Case {
        const char* label;
        const char* swapAt;  // the progress report on which the card is swapped
        bool slowErase;      // the erase pauses after its first line, so the swap lands within it
        bool untouched;      // the card swapped in keeps its bytes and files
        bool erased;         // the confirmed card was erased: "Nothing was erased." is untrue
    };
    for (const Case& c : {Case{"before the unmount", "Unmounting card", false, true, false},
                          Case{"during the erase", "Starting erase", true, false, true},
                          Case{"after the erase", "Turning off Spotlight indexing", false, true, true}}) {
        SCOPED_TRACE(c.label);
        BayFixture bay;
        TempDir dir;
        const std::string disk = insertCardWithOldFile(bay, dir);
        const Card card = readCard(disk);
        if (c.slowErase) bay.fault(disk, "eraseDelayMs", "2000");
        std::optional<CardSnapshot> swappedIn;
        ProgressLog log;
        log.onReport = [&](const FormatProgress& p) {
            if (swappedIn || p.message != c.swapAt) return;
            swapInAnotherCard(bay, disk, dir);
            swappedIn = CardSnapshot::of(bay, disk, disk + "s1");
        };

        EXPECT_EQ(thrownBy<FormatError>(
                      [&] { formatSteps(card, Filesystem::fat32, "SDCARD", DiskImages::refused, log.callback(), {}, noPauses()); }),
                  c.erased ? FormatError::changedAfterErase(disk) : FormatError::deviceChanged(disk));
        ASSERT_TRUE(swappedIn);
        if (c.untouched) {
            EXPECT_EQ(CardSnapshot::of(bay, disk, disk + "s1"), *swappedIn);
        }
        EXPECT_FALSE(mountsBlocked(bay, disk));
    }
}

// A card pulled right before the erase, or while it runs, fails the tool ("Could not find
// disk"): the job says the card changed, and whether it had been erased by then.
TEST(FormatSteps, ACardPulledAtTheEraseIsAChangedCard) {
    struct Case {
        const char* label;
        bool beforeTheTool;   // pulled as the tool starts; else once it writes the partition map
        bool erased;          // "Nothing was erased." is no longer sure
    };
    for (const Case& c : {Case{"right before the erase", true, false},
                          Case{"once the erase writes the partition map", false, true}}) {
        SCOPED_TRACE(c.label);
        BayFixture bay;
        TempDir dir;
        const std::string disk = insertCardWithOldFile(bay, dir);
        const Card card = readCard(disk);
        bay.fault(disk, "eraseDelayMs", "300");
        if (c.beforeTheTool) bay.beforeTool("diskutil", "eraseDisk", "\"$CARDBAY\" remove " + disk + " >/dev/null");
        ProgressLog log;
        bool pulled = c.beforeTheTool;
        log.onReport = [&](const FormatProgress& p) {
            if (p.message != "Writing partition map" || std::exchange(pulled, true)) return;
            bay.remove(disk);
        };

        EXPECT_EQ(thrownBy<FormatError>(
                      [&] { formatSteps(card, Filesystem::fat32, "SDCARD", DiskImages::refused, log.callback(), {}, noPauses()); }),
                  c.erased ? FormatError::changedAfterErase(disk) : FormatError::deviceChanged(disk));
        EXPECT_TRUE(pulled);
        EXPECT_FALSE(mountsBlocked(bay, disk));
    }
}

// Another card whose volume has the new card's name, swapped in once the erase is done: it
// mounts where the new volume was, and nothing on it may be cleaned. The job says the card
// changed, never that it is ready.
TEST(FormatSteps, ACardOfTheSameNameSwappedInIsNeverCleaned) {
    for (const char* swapAt : {"Removing macOS files", "Turning off Spotlight indexing"}) {
        SCOPED_TRACE(swapAt);
        BayFixture bay;
        TempDir dir;
        const std::string disk = insertCardWithOldFile(bay, dir);
        const Card card = readCard(disk);
        std::optional<CardSnapshot> swappedIn;
        ProgressLog log;
        log.onReport = [&](const FormatProgress& p) {
            if (swappedIn || p.message != swapAt) return;
            swapInACardNamed(bay, disk, dir, "SDCARD");
            swappedIn = CardSnapshot::of(bay, disk, disk + "s1");
        };

        EXPECT_EQ(thrownBy<FormatError>(
                      [&] { formatSteps(card, Filesystem::fat32, "SDCARD", DiskImages::refused, log.callback(), {}, noPauses()); }),
                  FormatError::changedAfterErase(disk));
        ASSERT_TRUE(swappedIn);
        EXPECT_EQ(CardSnapshot::of(bay, disk, disk + "s1"), *swappedIn);
        EXPECT_FALSE(mountsBlocked(bay, disk));
    }
}

// Another card pushed into the reader once the new volume was mounted hidden, while it is
// being mounted again for Finder: the job says the card changed, never that the card it
// formatted didn't mount again.
TEST(FormatSteps, ACardSwappedInAsTheVolumeMountsAgainIsAChangedCard) {
    BayFixture bay;
    TempDir dir;
    const std::string disk = insertCardWithOldFile(bay, dir);
    const Card card = readCard(disk);
    bool swapped = false;
    PartitionWaitSeams seams = noPauses();
    seams.registryID = [&](const std::string& bsdName) {
        // The marker is written on the hidden mount, right before the volume is mounted again.
        const auto volume = bay.mountedPath(disk + "s1");
        if (!swapped && volume && fs::exists(*volume / ".metadata_never_index")) {
            swapInAnotherCard(bay, disk, dir);
            swapped = true;
        }
        return flintel::registryID(bsdName);
    };

    EXPECT_EQ(thrownBy<FormatError>([&] { formatSteps(card, Filesystem::fat32, "SDCARD", DiskImages::refused, {}, {}, seams); }),
              FormatError::changedAfterErase(disk));
    EXPECT_TRUE(swapped);
    EXPECT_FALSE(mountsBlocked(bay, disk));
}

} // namespace FLINTEL_TEST_FILE
