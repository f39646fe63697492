// The bay's own bookkeeping: setting it up, inserting and removing cards, registry IDs,
// events, and many tools changing it at once.
#include "Bay.h"
#include "bay/BayTestHelpers.h"
#include "platform/MediaIdentity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <set>
#include <thread>

using namespace flintel;
using namespace flintel::test;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A size may be plain bytes, a decimal unit (GB) or a binary one (GiB), and is cut down to a
// multiple of 512: "1000" holds one whole sector and gives 512.
TEST(BayState, ParsesCardSizes) {
    struct Case {
        const char* text;
        uint64_t bytes;
    };
    // Whole sectors only: 1.5 GB rounds down to 2,929,687 sectors.
    for (const Case& c : {Case{"31914983424", 31'914'983'424}, Case{"32GB", 32'000'000'000}, Case{"64MB", 64'000'000},
                          Case{"2TB", 2'000'000'000'000}, Case{"1GiB", 1'073'741'824}, Case{"1000", 512},
                          Case{"1.5GB", 1'499'999'744}, Case{"2199023255552", 2'199'023'255'552}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(bay::parseSize(c.text), c.bytes);
    }
    // A fraction needs a unit, so "1.5" is refused though "1.5GB" passes, and "-1" must throw
    // rather than wrap round to a huge unsigned size.
    for (const char* bad : {"", "GB", "32XB", "-1", "1.5"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(bay::parseSize(bad), bay::BayError);
    }
}

TEST(BayState, InitStartsAFreshBayAndLeavesOtherFoldersAlone) {
    BayFixture bay;
    bay.insert();
    bay.fault("bay", "authorizationUnavailable");
    bay.cardbay({"init"});
    EXPECT_FALSE(fs::exists(bay.root() / "disks" / "disk4"));
    EXPECT_FALSE(fs::exists(bay.volumesRoot() / "SDCARD"));
    EXPECT_TRUE(fs::exists(bay.volumesRoot() / "Installer"));
    // The insert above logged events, so an empty list shows that init cleared the log too.
    EXPECT_EQ(bay.events(), std::vector<std::string>{});
    // Disk numbers start again at disk4 after init, unlike registry IDs, which must not repeat.
    EXPECT_EQ(bay.insert(), "disk4");

    TempDir other;
    std::ofstream(other.path() / "precious.txt") << "keep";
    bay::Bay elsewhere(other.path());
    EXPECT_THROW(elsewhere.init(), bay::BayError);
    EXPECT_TRUE(fs::exists(other.path() / "precious.txt"));
}

TEST(BayState, InsertOptionsShapeTheCard) {
    BayFixture bay;
    TempDir files;
    fs::create_directories(files.path() / "Roms");
    std::ofstream(files.path() / "Roms" / "game.bin") << "game";

    // With no file system the disk has an empty "Content". 1 GB is exactly 1,953,125 sectors, so
    // nothing is rounded off and both sizes match to the byte.
    CardOptions bare;
    bare.filesystem = "none";
    bare.size = "1GB";
    std::string blank = bay.insert(bare);
    PlistDoc blankInfo = diskutilPlist({"info", "-plist", blank});
    EXPECT_EQ(text(blankInfo.root(), "Content"), "");
    EXPECT_EQ(number(blankInfo.root(), "Size"), 1'000'000'000u);
    EXPECT_EQ(fs::file_size(bay.rawPath(blank)), 1'000'000'000u);

    CardOptions full;
    full.files = files.path();
    full.mounted = false;
    full.name = "GAMES";
    std::string disk = bay.insert(full);
    // An unmounted volume has no mount point, but its files are still kept where volumePath finds
    // them.
    EXPECT_EQ(bay.mountedPath(disk + "s1"), std::nullopt);
    EXPECT_TRUE(fs::exists(*bay.volumePath(disk + "s1") / "Roms" / "game.bin"));
    // The first MBR partition entry is the 16 bytes at offset 446: byte 4 is the type, 0x0C for
    // FAT32 with LBA, and bytes 8 to 11 are the start sector, little-endian.
    std::string mbr = readBytes(bay.rawPath(disk), 446, 16);
    EXPECT_EQ(static_cast<unsigned char>(mbr[4]), 0x0C);
    // The length is given because the literal starts with a NUL, which would otherwise end the
    // string at once.
    EXPECT_EQ(mbr.substr(8, 4), std::string("\x00\x20\x00\x00", 4)); // sector 8192
    // The raw file stays sparse: only the map and the boot sector were written.
    struct stat st {};
    ASSERT_EQ(::stat(bay.rawPath(disk).c_str(), &st), 0);
    // st_blocks counts 512-byte units actually allocated, whereas the file's length would show the
    // full card size.
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 1u << 20);

    // Refused in turn: a disk that already holds a card, disk1, a partition's name instead of a
    // disk's, and a card of 1,000,000 bytes, which would end before sector 8192 (byte 4,194,304).
    EXPECT_EQ(BayFixture::run("cardbay", {"insert", "--disk", disk}).status, 1);
    EXPECT_EQ(BayFixture::run("cardbay", {"insert", "--disk", "disk1"}).status, 1);
    EXPECT_EQ(BayFixture::run("cardbay", {"insert", "--disk", "disk4s1"}).status, 1);
    EXPECT_EQ(BayFixture::run("cardbay", {"insert", "--size", "1MB"}).status, 1);
}

TEST(BayState, EachInsertedMediumGetsANewRegistryID) {
    BayFixture bay;
    std::string disk = bay.insert();
    std::optional<uint64_t> first = platform::registryID(disk);
    ASSERT_TRUE(first);
    EXPECT_TRUE(platform::registryID("disk0").has_value()); // system disks have one too

    ASSERT_EQ(BayFixture::run("diskutil", {"eject", "/dev/" + disk}).status, 0);
    EXPECT_EQ(platform::registryID(disk), std::nullopt);
    // Asking for the same disk name keeps the name equal across both media, so only the registry
    // ID can tell them apart.
    CardOptions again;
    again.disk = disk;
    bay.insert(again); // the ejected card pulled out, the same one pushed back in
    std::optional<uint64_t> second = platform::registryID(disk);
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);

    bay.remove(disk);
    EXPECT_EQ(platform::registryID(disk), std::nullopt);
    EXPECT_FALSE(fs::exists(bay.volumesRoot() / "SDCARD"));
    bay.insert(again);
    EXPECT_NE(platform::registryID(disk), second);
    EXPECT_NE(platform::registryID(disk), first);
}

// A card put into a bay set up again must not pass for one that was in it before.
TEST(BayState, RegistryIDsAreNeverHandedOutTwiceEvenAcrossInit) {
    BayFixture bay;
    std::set<uint64_t> seen;
    // insert().second is false when the set already holds the ID. A failed ASSERT leaves only this
    // lambda, not the test.
    auto takeNew = [&](const std::string& disk) {
        const std::optional<uint64_t> id = platform::registryID(disk);
        ASSERT_TRUE(id) << disk;
        EXPECT_TRUE(seen.insert(*id).second) << disk << " got registry ID " << *id << " again";
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // disk0 must get a new ID after each init as well, so three rounds collect six different
        // IDs.
        takeNew("disk0");
        takeNew(bay.insert());
        bay.cardbay({"init"});
    }
}

TEST(BayState, EveryChangeIsAnEvent) {
    BayFixture bay;
    std::string disk = bay.insert();
    ASSERT_EQ(BayFixture::run("diskutil", {"unmount", disk + "s1"}).status, 0);
    ASSERT_EQ(BayFixture::run("diskutil", {"mount", disk + "s1"}).status, 0);
    bay.remove(disk);
    // ElementsAre fixes both order and count: a disk appears before its partition and disappears
    // after it, and unmounting or mounting counts as a change, not a disappearance.
    EXPECT_THAT(bay.events(), ElementsAre("appeared disk4", "appeared disk4s1", "changed disk4s1", "changed disk4s1",
                                          "changed disk4s1", "disappeared disk4s1", "disappeared disk4"));
}

// Tools run at the same time (as the app's listing runs beside a job's actions) never
// tear the bay's records: every insert gets its own disk and ID, every listing parses.
TEST(BayState, ConcurrentToolsKeepTheBayWhole) {
    BayFixture bay;
    bay.insert(); // disk4, mounted and unmounted over and over below
    constexpr int kInserts = 8;
    // Sized before the threads start, so each one writes only its own slot and the vector never
    // reallocates. A failed insert leaves its slot empty.
    std::vector<std::string> inserted(kInserts);
    std::atomic<int> badListings = 0, failedActions = 0;
    std::vector<std::thread> threads;
    // The index is captured by value because the loop goes on changing it while the threads run.
    for (int i = 0; i < kInserts; ++i)
        threads.emplace_back([&, i] {
            ToolResult result = BayFixture::run("cardbay", {"insert", "--name", "C" + std::to_string(i), "--size", "64MB"});
            if (result.status == 0) inserted[i] = result.out.substr(0, result.out.find('\n'));
        });
    threads.emplace_back([&] {
        for (int i = 0; i < 10; ++i) {
            if (BayFixture::run("diskutil", {"unmountDisk", "/dev/disk4"}).status != 0) ++failedActions;
            if (BayFixture::run("diskutil", {"mount", "disk4s1"}).status != 0) ++failedActions;
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 10; ++i) {
            ToolResult listing = BayFixture::run("diskutil", {"list", "-plist"});
            // A listing can exit with 0 and still be cut short, so its output must parse too.
            if (listing.status != 0 || !PlistDoc(listing.out).root()) ++badListings;
        }
    });
    // The results are read only after every thread has finished.
    for (std::thread& t : threads) t.join();

    EXPECT_EQ(badListings, 0);
    EXPECT_EQ(failedActions, 0);
    // Two inserts given the same disk would shrink the set below 8. A single failure would not, as
    // "" counts as one element, hence the separate check for it.
    std::set<std::string> disks(inserted.begin(), inserted.end());
    EXPECT_EQ(disks.size(), static_cast<size_t>(kInserts));
    EXPECT_FALSE(disks.contains(""));
    std::set<uint64_t> ids;
    for (const std::string& disk : disks) {
        std::optional<uint64_t> id = platform::registryID(disk);
        ASSERT_TRUE(id) << disk;
        ids.insert(*id);
    }
    ids.insert(*platform::registryID("disk4"));
    EXPECT_EQ(ids.size(), static_cast<size_t>(kInserts + 1));
    nlohmann::json state = nlohmann::json::parse(readFile(bay.root() / "state.json"));
    // disk4 went in first and the eight inserts took the next numbers, so the next free one is 13,
    // with none skipped.
    EXPECT_EQ(state["nextDisk"], 4 + 1 + kInserts);
    // The loop on disk4 ends with a mount, so the card must be back in its own folder.
    EXPECT_EQ(bay.mountedPath("disk4s1"), bay.volumesRoot() / "SDCARD");
    // Every mounted card volume sits under its own name.
    EXPECT_EQ(std::distance(fs::directory_iterator(bay.volumesRoot()), fs::directory_iterator()), kInserts + 2);
}
