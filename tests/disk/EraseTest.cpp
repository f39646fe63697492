// The erase steps: the argument list, the progress table, the wait for the new
// partition (with injected pauses and reads), and the remount and after-erase mount
// against the card bay.
#include "disk/CardChecks.h"
#include "disk/CardDiscovery.h"
#include "disk/Erase.h"
#include "disk/ProcessRunner.h"
#include "platform/Paths.h"
#include "support/BayFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

using namespace flintel;
using namespace std::chrono_literals;

namespace {

template <typename F>
FormatError formatErrorOf(F body) {
    try {
        body();
    } catch (const FormatError& error) {
        return error;
    }
    ADD_FAILURE() << "no FormatError thrown";
    return FormatError::busy();
}

Card sampleCard(std::optional<uint64_t> registry = 42) {
    Card card;
    card.disk.identifier = "disk4";
    card.disk.isWholeDisk = true;
    card.registryID = registry;
    return card;
}

Partition partitionNamed(std::string identifier, std::string name, bool efi = false) {
    Partition partition;
    partition.identifier = std::move(identifier);
    partition.volumeName = std::move(name);
    partition.isEFI = efi;
    return partition;
}

// Seams that count the pauses and answer each read from a script.
struct ScriptedWait {
    int pauses = 0;
    std::chrono::milliseconds paused{0};
    int reads = 0;
    std::function<std::optional<uint64_t>()> registry = [] { return std::optional<uint64_t>(42); };
    std::function<Card(int read)> read;

    PartitionWaitSeams seams() {
        PartitionWaitSeams s;
        s.pause = [this](std::chrono::milliseconds d) {
            ++pauses;
            paused += d;
        };
        s.registryID = [this](const std::string&) { return registry(); };
        s.readCard = [this](const std::string&) { return read(++reads); };
        return s;
    }
};

} // namespace

TEST(Erase, ArgumentsNameTheFilesystemAndDevice) {
    EXPECT_EQ(eraseDiskArguments("disk4", DevicePreset::Filesystem::fat32, "SDCARD"),
              (std::vector<std::string>{"eraseDisk", "FAT32", "SDCARD", "MBRFormat", "/dev/disk4"}));
    EXPECT_EQ(eraseDiskArguments("disk4", DevicePreset::Filesystem::exfat, "SDCARD")[1], "ExFAT");
}

TEST(Erase, ProgressFollowsTheToolsLines) {
    struct Case {
        std::string line;
        std::optional<FormatProgress> expected;
    };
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
        card.partitions = {partitionNamed("disk4s1", "SDCARD", true), partitionNamed("disk4s2", "OTHER"),
                           partitionNamed("disk4s3", "SDCARD"), partitionNamed("disk4s4", "SDCARD")};
        return card;
    };
    EXPECT_EQ(waitForNewPartition(sampleCard(), "SDCARD", wait.seams()).identifier, "disk4s3");
    EXPECT_EQ(wait.pauses, 0);
}

TEST(Erase, WaitGivesUpAfterTenMisses) {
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
        EXPECT_EQ(wait.reads, 10);
        EXPECT_EQ(wait.pauses, 9);
        EXPECT_EQ(wait.paused, 4500ms);
    }
}

TEST(Erase, WaitRetriesFailedReadsAndFindsThePartitionLater) {
    ScriptedWait wait;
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
            card.partitions = {partitionNamed("disk4s1", "SDCARD")};
            return card;
        };
        EXPECT_EQ(formatErrorOf([&] { waitForNewPartition(sampleCard(c.recorded), "SDCARD", wait.seams()); }),
                  FormatError::deviceChanged("disk4"))
            << c.what;
        EXPECT_EQ(wait.reads, c.reads) << c.what;
        EXPECT_EQ(wait.pauses, 0) << c.what;
    }
}
