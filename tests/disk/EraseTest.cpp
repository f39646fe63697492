// The erase steps: the argument list, the progress table, the wait for the new
// partition (with injected pauses and reads), and the remount and after-erase mount
// against the card bay.
#include "disk/CardChecks.h"
#include "disk/CardCleaning.h"
#include "disk/MountBlocker.h"
#include "base/Fd.h"
#include "disk/CardDiscovery.h"
#include "disk/Erase.h"
#include "disk/ProcessRunner.h"
#include "platform/Paths.h"
#include "support/BayFixture.h"
#include "support/CardJobHelpers.h"
#include "support/Thrown.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <stdexcept>

using namespace flintel;
using flintel::test::formatErrorOf;
using flintel::test::thrownBy;
using flintel::test::noPauses;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace FLINTEL_TEST_FILE {

// Builds a card in memory, with no bay behind it. The default ID of 42 equals the one ScriptedWait
// answers by default, so the identity check passes unless a test changes either side. Passing
// std::nullopt gives a card whose ID was never recorded.
Card sampleCard(std::optional<uint64_t> registry = 42) {
    Card card;
    card.disk.identifier = "disk4";
    card.disk.isWholeDisk = true;
    card.registryID = registry;
    return card;
}

// Sets just the three fields the wait tests vary; the rest keep their defaults.
Partition partitionNamed(std::string identifier, std::string name, bool efi = false) {
    Partition partition;
    partition.identifier = std::move(identifier);
    partition.volumeName = std::move(name);
    partition.isEFI = efi;
    return partition;
}

// Seams that count the pauses and answer each read from a script.
struct ScriptedWait {
    // `pauses` counts the calls and `paused` adds up the lengths asked for. Nothing sleeps, so a
    // wait of 4.5 seconds can be checked in no time.
    int pauses = 0;
    std::chrono::milliseconds paused{0};
    int reads = 0;
    std::function<std::optional<uint64_t>()> registry = [] { return std::optional<uint64_t>(42); };
    // Has no default, unlike `registry`: a test must set it before the wait reads, because calling
    // an empty std::function throws.
    std::function<Card(int read)> read;

    // The lambdas hold `this`, so the ScriptedWait must stay alive and in place for as long as the
    // seams are used.
    PartitionWaitSeams seams() {
        PartitionWaitSeams s;
        s.pause = [this](std::chrono::milliseconds d) {
            ++pauses;
            paused += d;
        };
        s.registryID = [this](const std::string&) { return registry(); };
        // Counts before calling, so the first read gets 1 and a read that throws is counted too.
        s.readCard = [this](const std::string&) { return read(++reads); };
        return s;
    }
};

TEST(Erase, ArgumentsNameTheFilesystemAndDevice) {
    // The order matters: filesystem, volume name, partition scheme, then the device as a /dev path
    // built from the bare identifier.
    EXPECT_EQ(eraseDiskArguments("disk4", Filesystem::fat32, "SDCARD"),
              (std::vector<std::string>{"eraseDisk", "FAT32", "SDCARD", "MBRFormat", "/dev/disk4"}));
    EXPECT_EQ(eraseDiskArguments("disk4", Filesystem::exfat, "SDCARD")[1], "ExFAT");
}

TEST(Erase, ProgressFollowsTheToolsLines) {
    struct Case {
        std::string line;
        std::optional<FormatProgress> expected;
    };
    // The table fixes how a line is matched: blanks around it are ignored, including a tab, a
    // no-break space and an em space, and text after the known words is allowed. Case counts, so
    // "started erase" gives nothing, and a leading newline is not skipped as the other blanks are.
    const Case cases[] = {
        {"   Started erase on disk4", FormatProgress{0.05, "Starting erase"}},
        {"\t\u00A0Started erase on disk4\u2003", FormatProgress{0.05, "Starting erase"}},
        {"Unmounting disk", FormatProgress{0.15, "Unmounting card"}},
        {"Creating the partition map", FormatProgress{0.30, "Writing partition map"}},
        {"Waiting for partitions to activate", FormatProgress{0.45, "Waiting for the new partition"}},
        {"Formatting disk4s1 as MS-DOS (FAT32) with name SDCARD", FormatProgress{0.60, "Formatting"}},
        {"Mounting disk", FormatProgress{0.75, "Mounting card"}},
        {"Finished erase on disk4", FormatProgress{0.80, "Erase finished"}},
        {"started erase", std::nullopt},
        {"Initialized /dev/rdisk4s1 as a 30 GB case-insensitive HFS Plus volume", std::nullopt},
        {"", std::nullopt},
        {"\nStarted erase", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(eraseProgress(c.line), c.expected) << c.line;
        int calls = 0;
        // A known line must reach the callback exactly once with the value eraseProgress gives. An
        // unknown or empty line must not reach it at all, rather than arrive as an empty report.
        reportEraseProgress(c.line, [&](const FormatProgress& p) {
            ++calls;
            EXPECT_EQ(p, c.expected);
        });
        EXPECT_EQ(calls, c.expected ? 1 : 0) << c.line;
    }
}

TEST(Erase, WaitReturnsTheFirstNamedPartitionThatIsNotEFI) {
    ScriptedWait wait;
    wait.read = [](int) {
        Card card = sampleCard();
        // Each entry tests one rule: disk4s1 has the name but is EFI, disk4s2 has another name,
        // and disk4s3 and disk4s4 both qualify, so the order on the card decides for disk4s3.
        card.partitions = {partitionNamed("disk4s1", "SDCARD", true), partitionNamed("disk4s2", "OTHER"),
                           partitionNamed("disk4s3", "SDCARD"), partitionNamed("disk4s4", "SDCARD")};
        return card;
    };
    EXPECT_EQ(waitForNewPartition(sampleCard(), "SDCARD", wait.seams()).identifier, "disk4s3");
    // The first read comes before any pause, so a partition that is already there costs no delay.
    EXPECT_EQ(wait.pauses, 0);
}

TEST(Erase, WaitGivesUpAfterTenMisses) {
    // Three ways to miss: the name sits only on an EFI partition, the name differs in case alone,
    // or the card has no partitions. None of them may count as the new volume.
    for (auto partitions : {std::vector<Partition>{partitionNamed("disk4s1", "SDCARD", true)},
                            std::vector<Partition>{partitionNamed("disk4s1", "sdcard")}, std::vector<Partition>{}}) {
        ScriptedWait wait;
        wait.read = [&](int) {
            Card card = sampleCard();
            card.partitions = partitions;
            return card;
        };
        EXPECT_EQ(formatErrorOf([&] { waitForNewPartition(sampleCard(), "SDCARD", wait.seams()); }),
                  FormatError::deviceChanged("disk4"));
        // Pauses fall between reads and not after the last one: ten reads leave nine gaps, and 9 x
        // 500 ms is 4500 ms.
        EXPECT_EQ(wait.reads, 10);
        EXPECT_EQ(wait.pauses, 9);
        EXPECT_EQ(wait.paused, 4500ms);
    }
}

TEST(Erase, WaitRetriesFailedReadsAndFindsThePartitionLater) {
    ScriptedWait wait;
    // A read that throws counts as a miss and is tried again. Reads 1 to 3 fail, each followed by
    // a 500 ms pause, and read 4 finds the partition: 4 reads, 1500 ms.
    wait.read = [](int read) {
        if (read <= 3) throw std::runtime_error("not yet");
        Card card = sampleCard();
        card.partitions = {partitionNamed("disk4s1", "SDCARD")};
        return card;
    };
    EXPECT_EQ(waitForNewPartition(sampleCard(), "SDCARD", wait.seams()).identifier, "disk4s1");
    EXPECT_EQ(wait.reads, 4);
    EXPECT_EQ(wait.paused, 1500ms);
}

TEST(Erase, WaitFailsAtOnceWhenTheMediumChanged) {
    struct Case {
        const char* what;
        std::optional<uint64_t> recorded;
        std::optional<uint64_t> current;
        std::optional<uint64_t> readBack;
        int reads;
    };
    // `reads` shows where the wait stops. In the first three cases the ID check fails before the
    // card is read, so it is 0. In the last two that check passes with 42 on both sides, and the
    // card read back gives the mismatch, so it is 1.
    const Case cases[] = {
        {"no recorded ID", std::nullopt, 42, 42, 0},
        {"unreadable ID", 42, std::nullopt, 42, 0},
        {"other ID", 42, 43, 42, 0},
        {"card read back with another ID", 42, 42, 43, 1},
        {"card read back without an ID", 42, 42, std::nullopt, 1},
    };
    for (const Case& c : cases) {
        ScriptedWait wait;
        wait.registry = [&] { return c.current; };
        wait.read = [&](int) {
            Card card = sampleCard(c.readBack);
            // The partition wanted is present in each case, so the ID alone can make the wait
            // fail.
            card.partitions = {partitionNamed("disk4s1", "SDCARD")};
            return card;
        };
        EXPECT_EQ(formatErrorOf([&] { waitForNewPartition(sampleCard(c.recorded), "SDCARD", wait.seams()); }),
                  FormatError::deviceChanged("disk4"))
            << c.what;
        EXPECT_EQ(wait.reads, c.reads) << c.what;
        // A changed medium is final: unlike a miss or a failed read, it is not retried.
        EXPECT_EQ(wait.pauses, 0) << c.what;
    }
}

// ---- Against the card bay ----

using flintel::test::BayFixture;
using flintel::test::CardOptions;

// Whether the bay holds `partition` mounted hidden from the file browser.
bool mountedHidden(const BayFixture& bay, const std::string& disk, const std::string& partition) {
    // Reads the bay's own record instead of asking the code under test. A missing key makes at()
    // throw, so a changed record format can't pass for "not hidden".
    auto record = nlohmann::json::parse(readFile(bay.root() / "disks" / disk / "disk.json"));
    for (const auto& volume : record.at("volumes"))
        if (volume.at("partition") == partition) return !volume.at("mountPoint").is_null() && volume.at("nobrowse") == true;
    // False also covers a partition the record doesn't list, just as it covers one that is
    // unmounted. A caller that wants "mounted and visible" has to check the mount point as well.
    return false;
}

// Erases the card as the jobs do and returns the progress reports, in order.
std::vector<FormatProgress> eraseCard(const Card& card, Filesystem filesystem, const std::string& name) {
    std::vector<FormatProgress> reports;
    // Guards the list in case reports come from another thread. It is returned without the lock,
    // which relies on no report arriving after runErase returns.
    std::mutex mutex;
    runErase(card, filesystem, name, [&](const FormatProgress& progress) {
        std::lock_guard lock(mutex);
        reports.push_back(progress);
    });
    return reports;
}

TEST(EraseOnBay, TheWholeRoadFromCheckToCleanCard) {
    BayFixture bay;
    std::string disk = bay.insert();
    Card card = readCard(disk);
    fs::path oldVolume = *bay.mountedPath(disk + "s1");
    // Left on the old volume so that its absence after the erase shows the contents are gone.
    writeFile(oldVolume / "old.txt", "old");

    checkCardUnchanged(card, DiskImages::refused);
    // Created before the unmount, so there is no gap in which the card could be mounted again
    // ahead of the erase.
    auto blocker = MountBlocker::create(disk);
    ASSERT_TRUE(blocker);
    unmountDisk(card);
    std::vector<FormatProgress> reports = eraseCard(card, Filesystem::exfat, "FRESH");
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front(), (FormatProgress{0.05, "Starting erase"}));
    EXPECT_EQ(reports.back(), (FormatProgress{0.80, "Erase finished"}));
    // Equal neighbours are allowed; progress just may not go backwards.
    for (size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i].fraction, reports[i - 1].fraction);

    // Still blocked: the new volume can't be mounted by anyone yet.
    Partition fresh = waitForNewPartition(card, "FRESH", noPauses());
    EXPECT_EQ(fresh.identifier, disk + "s1");
    EXPECT_EQ(fresh.format, "exFAT");
    if (auto error = thrownBy<CommandError>([&] { remount(fresh, card, "FRESH", Nobrowse::on); })) {
        EXPECT_EQ(error->command(), "diskutil mount nobrowse " + disk + "s1");
        EXPECT_NE(error->message().find("Flintel is writing this card"), std::string::npos) << error->message();
    }

    // Lifts the block while the blocker itself lives on. The same remount call that was refused
    // above must now succeed.
    blocker->allowMounts();
    std::string hidden = remount(fresh, card, "FRESH", Nobrowse::on);
    EXPECT_EQ(mountPoint(disk + "s1"), hidden);
    EXPECT_TRUE(mountedHidden(bay, disk, disk + "s1"));
    EXPECT_NO_THROW(checkBelongs(hidden, card, "FRESH"));
    // The right disk is not enough: a volume with another name is refused as a changed device.
    EXPECT_EQ(formatErrorOf([&] { checkBelongs(hidden, card, "OTHER"); }), FormatError::deviceChanged(disk));
    EXPECT_TRUE(disableSpotlight(hidden).empty());
    EXPECT_FALSE(fs::exists(fs::path(hidden) / "old.txt"));
    // A companion file next to a real one, so that cleaning has one thing to remove and one it
    // must leave alone.
    writeFile(fs::path(hidden) / "._game", "x");
    writeFile(fs::path(hidden) / "game", "x");

    MountAfterErase after = mountAfterErase(card, "FRESH", hidden, noPauses());
    ASSERT_TRUE(after.path);
    EXPECT_TRUE(after.notes.empty());
    // Checked before the hidden flag, because mountedHidden is false for an unmounted volume too.
    EXPECT_EQ(mountPoint(disk + "s1"), after.path);
    EXPECT_FALSE(mountedHidden(bay, disk, disk + "s1"));
    // The count of 1 is the `._game` written above. The real file and the Spotlight marker, which
    // was written on the hidden mount, must both survive the second mount and the cleaning.
    EXPECT_EQ(cleanCard(*after.path), (CleaningResult{1, {}}));
    EXPECT_TRUE(fs::exists(fs::path(*after.path) / "game"));
    EXPECT_TRUE(fs::exists(fs::path(*after.path) / ".metadata_never_index"));
    blocker.reset();
}

TEST(EraseOnBay, ANewVolumeThatNeverAppearsIsDeviceChangedAfterTenTries) {
    BayFixture bay;
    std::string disk = bay.insert();
    Card card = readCard(disk);
    // The erase itself still succeeds; its volume just never shows up.
    bay.fault(disk, "newVolume", "missing");
    unmountDisk(card);
    eraseCard(card, Filesystem::fat32, "FRESH");
    int pauses = 0;
    EXPECT_EQ(formatErrorOf([&] { waitForNewPartition(card, "FRESH", noPauses(&pauses)); }),
              FormatError::deviceChanged(disk));
    // Nine pauses stand for ten tries, as in the scripted test.
    EXPECT_EQ(pauses, 9);
    // After the job, nothing can be mounted and nothing is claimed.
    EXPECT_EQ(mountAfterErase(card, "FRESH", (bay.volumesRoot() / "FRESH").string(), noPauses()),
              (MountAfterErase{std::nullopt, {"The card didn't mount again, so it wasn't cleaned."}}));
}

TEST(EraseOnBay, AnUnmountedNewVolumeIsFoundAndMounted) {
    BayFixture bay;
    std::string disk = bay.insert();
    Card card = readCard(disk);
    bay.fault(disk, "newVolume", "unmounted");
    unmountDisk(card);
    eraseCard(card, Filesystem::fat32, "FRESH");
    Partition fresh = waitForNewPartition(card, "FRESH", noPauses());
    // The wait goes by the partition's name and doesn't need it mounted; mounting is left to
    // remount.
    EXPECT_EQ(mountPoint(fresh.identifier), std::nullopt);
    std::string path = remount(fresh, card, "FRESH", Nobrowse::on);
    EXPECT_EQ(mountPoint(fresh.identifier), path);
}

TEST(EraseOnBay, AFailingEraseIsTheToolsError) {
    BayFixture bay;
    std::string disk = bay.insert();
    Card card = readCard(disk);
    bay.fault(disk, "eraseFails");
    unmountDisk(card);
    // runErase passes the tool's failure on as a CommandError and doesn't turn it into a
    // FormatError.
    EXPECT_THROW(eraseCard(card, Filesystem::fat32, "FRESH"), CommandError);
}

TEST(EraseOnBay, ASwappedCardIsNeverWaitedFor) {
    BayFixture bay;
    std::string disk = bay.insert();
    // Read before the swap, so it keeps the first card's registry ID. The second card takes the
    // same disk identifier and the awaited name, which leaves that ID to tell them apart.
    Card card = readCard(disk);
    bay.remove(disk);
    CardOptions again;
    again.disk = disk;
    again.name = "FRESH";
    bay.insert(again);
    int pauses = 0;
    EXPECT_EQ(formatErrorOf([&] { waitForNewPartition(card, "FRESH", noPauses(&pauses)); }),
              FormatError::deviceChanged(disk));
    EXPECT_EQ(pauses, 0);
    // Its volume has the right disk and name, but sits on another medium.
    std::string path = *mountPoint(disk + "s1");
    EXPECT_EQ(formatErrorOf([&] { checkBelongs(path, card, "FRESH"); }), FormatError::deviceChanged(disk));
    // The counterpart: the same path passes for a card read after the swap, so the refusal above
    // came from the medium and not from the path or name.
    EXPECT_NO_THROW(checkBelongs(path, readCard(disk), "FRESH"));
}

TEST(EraseOnBay, AMountOnAnotherDiskIsUnmountedAndRefused) {
    BayFixture bay;
    std::string disk = bay.insert();
    CardOptions otherOptions;
    // Starts unmounted, so finding no mount point at the end shows that remount left nothing
    // mounted behind it.
    otherOptions.mounted = false;
    std::string other = bay.insert(otherOptions);
    Card card = readCard(disk);
    Partition foreign = readCard(other).partitions.at(0);
    ASSERT_EQ(mountPoint(foreign.identifier), std::nullopt);

    // The error names the disk of the confirmed card, not the one the foreign partition sits on.
    EXPECT_EQ(formatErrorOf([&] { remount(foreign, card, "SDCARD", Nobrowse::on); }), FormatError::deviceChanged(disk));
    EXPECT_EQ(mountPoint(foreign.identifier), std::nullopt);
}

TEST(EraseOnBay, AfterEraseNotes) {
    BayFixture bay;
    std::string disk = bay.insert();
    Card card = readCard(disk);
    Partition partition = card.partitions.at(0);
    std::string hidden = remount(partition, card, "SDCARD", Nobrowse::on);

    // The hidden mount can't be taken down: Finder never sees the card, but it is still ours.
    bay.fault(disk, "unmountFails");
    EXPECT_EQ(mountAfterErase(card, "SDCARD", hidden, noPauses()),
              (MountAfterErase{hidden, {"Finder can't see the card. Eject it here before unplugging."}}));
    // Switched off so that the next call gets past its unmount and fails at the mount instead.
    bay.fault(disk, "unmountFails", "off");

    // Unmounted, then every mount refused: nothing is mounted to clean.
    bay.fault(disk, "mountRefusedAfter", "0");
    EXPECT_EQ(mountAfterErase(card, "SDCARD", hidden, noPauses()),
              (MountAfterErase{std::nullopt, {"The card didn't mount again, so it wasn't cleaned."}}));
    EXPECT_EQ(mountPoint(partition.identifier), std::nullopt);
}

TEST(EraseOnBay, RemountToolFailuresCarryTheToolsMessage) {
    BayFixture bay;
    std::string disk = bay.insert();
    Card card = readCard(disk);
    Partition partition = card.partitions.at(0);
    std::string mounted = *mountPoint(partition.identifier);
    // The card is already mounted, so remount has to unmount it first and fails there, before any
    // mount is tried.
    bay.fault(disk, "unmountFails");
    if (auto error = thrownBy<CommandError>([&] { remount(partition, card, "SDCARD", Nobrowse::off); })) {
        // The unmount is given the mount path, not the partition identifier that the mount command
        // uses.
        EXPECT_EQ(error->command(), "diskutil unmount " + mounted);
        EXPECT_EQ(error->message().find("failed (exit"), std::string::npos) << error->message();
    }
}

} // namespace FLINTEL_TEST_FILE
