// Where the bay keeps volumes: every mount point is one folder directly inside the bay's
// Volumes, whatever the volume is called and however the bay's own folder is spelled, and
// nothing outside the bay is ever moved or removed.
#include "bay/BayTestHelpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <unistd.h>

using namespace flintel;
using namespace flintel::test;
namespace fs = std::filesystem;

namespace FLINTEL_TEST_FILE {

// The names directly inside a folder.
std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

std::string firstLine(std::string text) { return text.substr(0, text.find('\n')); }

// Runs the rest of a test from another working folder and comes back at the end.
class WorkingFolder {
public:
    explicit WorkingFolder(const fs::path& folder) : previous_(fs::current_path()) { fs::current_path(folder); }
    ~WorkingFolder() { fs::current_path(previous_); }

private:
    fs::path previous_;
};

// Expects the partition mounted at <bay>/Volumes/<folder>, found there by the disk tool.
void expectMountedAt(const BayFixture& bay, const std::string& partition, const std::string& folder) {
    const fs::path expected = bay.volumesRoot() / folder;
    EXPECT_EQ(bay.mountedPath(partition), expected);
    EXPECT_TRUE(fs::is_directory(expected));
    ToolResult info = BayFixture::run("diskutil", {"info", "-plist", expected.string()});
    ASSERT_EQ(info.status, 0) << info.err;
    PlistDoc doc(info.out);
    EXPECT_EQ(text(doc.root(), "DeviceIdentifier"), partition);
}

TEST(BayFolders, EveryVolumeNameMountsAsOneFolderInsideVolumes) {
    BayFixture bay;
    const fs::path outside = bay.root().parent_path();
    const std::set<std::string> around = namesIn(outside);
    std::string absolute = (outside / "ABS").string();
    std::string absoluteFolder = absolute;
    std::replace(absoluteFolder.begin(), absoluteFolder.end(), '/', ':');
    struct Case {
        std::string name;
        std::string folder;
    };
    for (const Case& c : {Case{"../../ESC", "..:..:ESC"}, Case{absolute, absoluteFolder}, Case{"a/b", "a:b"},
                          Case{".", "Untitled"}, Case{"..", "Untitled"}, Case{"", "Untitled"}}) {
        SCOPED_TRACE("name \"" + c.name + "\"");
        const std::string disk = firstLine(bay.cardbay({"insert", "--name", c.name}));
        expectMountedAt(bay, disk + "s1", c.folder);
        PlistDoc info = diskutilPlist({"info", "-plist", disk + "s1"});
        EXPECT_EQ(text(info.root(), "VolumeName"), c.name); // the name itself is kept
        writeFile(bay.volumesRoot() / c.folder / "save.sav", "save");
        bay.remove(disk);
        EXPECT_EQ(namesIn(bay.volumesRoot()), std::set<std::string>{"Installer"});
        EXPECT_EQ(namesIn(outside), around);
    }
}

TEST(BayFolders, NamesFromAnEraseOrAFlashedLabelMountInsideVolumes) {
    BayFixture bay;
    const fs::path outside = bay.root().parent_path();
    const std::set<std::string> around = namesIn(outside);
    const std::string disk = bay.insert();

    ToolResult erase = BayFixture::run("diskutil", {"eraseDisk", "FAT32", "../../esc", "MBRFormat", "/dev/" + disk});
    ASSERT_EQ(erase.status, 0) << erase.err;
    expectMountedAt(bay, disk + "s1", "..:..:ESC");
    EXPECT_EQ(namesIn(outside), around);

    // A flashed image whose FAT label climbs out.
    ASSERT_EQ(BayFixture::run("diskutil", {"unmountDisk", "/dev/" + disk}).status, 0);
    std::string boot(512, '\0');
    boot[11] = 0, boot[12] = 2;
    boot.replace(67, 4, "\x05\x06\x07\x08");
    boot.replace(71, 11, "../../UP   ");
    boot.replace(82, 8, "FAT32   ");
    boot[510] = '\x55', boot[511] = '\xAA';
    writeBytes(bay.rawPath(disk), 2048 * 512, boot);
    ToolResult mount = BayFixture::run("diskutil", {"mount", disk + "s1"});
    ASSERT_EQ(mount.status, 0) << mount.err;
    expectMountedAt(bay, disk + "s1", "..:..:UP");
    EXPECT_EQ(namesIn(outside), around);

    bay.remove(disk);
    EXPECT_EQ(namesIn(bay.volumesRoot()), std::set<std::string>{"Installer"});
    EXPECT_EQ(namesIn(outside), around);
}

// A bay written by an older build may have recorded a mount point anywhere.
TEST(BayFolders, AMountPointOutsideTheBayIsNeverMovedOrRemoved) {
    BayFixture bay;
    const std::string disk = bay.insert();
    const fs::path precious = bay.root().parent_path() / "precious";
    fs::create_directories(precious);
    writeFile(precious / "keep.txt", "keep");
    const fs::path recordFile = bay.root() / "disks" / disk / "disk.json";
    nlohmann::json record = nlohmann::json::parse(readFile(recordFile));
    fs::rename(*bay.mountedPath(disk + "s1"), precious / "SDCARD");
    record["volumes"][0]["mountPoint"] = (precious / "SDCARD").string();
    writeFile(recordFile, record.dump());

    ToolResult unmount = BayFixture::run("diskutil", {"unmount", disk + "s1"});
    EXPECT_EQ(unmount.status, 0) << unmount.err;
    EXPECT_TRUE(fs::is_directory(precious / "SDCARD"));

    record = nlohmann::json::parse(readFile(recordFile));
    record["volumes"][0]["mountPoint"] = precious.string();
    writeFile(recordFile, record.dump());
    bay.remove(disk);
    EXPECT_EQ(readFile(precious / "keep.txt"), "keep");
    EXPECT_TRUE(fs::is_directory(precious / "SDCARD"));
}

TEST(BayFolders, ARelativeOrUnnormalBayFolderStillFindsItsVolumes) {
    BayFixture bay;
    const fs::path above = bay.root().parent_path();
    WorkingFolder here(above);
    for (const std::string& spelling : {std::string("bay"), std::string("./tools/../bay/"),
                                        (above / "." / "bay" / "").string()}) {
        SCOPED_TRACE(spelling);
        ::setenv("FLINTEL_BAY", spelling.c_str(), 1);
        const std::string disk = firstLine(bay.cardbay({"insert"}));
        expectMountedAt(bay, disk + "s1", "SDCARD");

        // Every remount goes through the same lookup.
        ToolResult unmount = BayFixture::run("diskutil", {"unmount", (bay.volumesRoot() / "SDCARD").string()});
        ASSERT_EQ(unmount.status, 0) << unmount.err;
        ToolResult mount = BayFixture::run("diskutil", {"mount", disk + "s1"});
        ASSERT_EQ(mount.status, 0) << mount.err;
        expectMountedAt(bay, disk + "s1", "SDCARD");
        bay.remove(disk);
    }
    ::setenv("FLINTEL_BAY", bay.root().c_str(), 1);
}

// A link inside Volumes leads wherever it was pointed: a mount point reached through one,
// or a mount folder swapped for one, is not the card's, and its target is never moved
// into the bay or removed.
TEST(BayFolders, AMountPointReachedThroughALinkIsNeverMovedOrRemoved) {
    BayFixture bay;
    const std::string disk = bay.insert();
    const fs::path outside = bay.root().parent_path() / "outside";
    fs::create_directories(outside / "victim");
    writeFile(outside / "victim" / "keep.txt", "keep");
    auto recordMountPoint = [&](const std::string& card, const fs::path& mountPoint) {
        const fs::path recordFile = bay.root() / "disks" / card / "disk.json";
        nlohmann::json record = nlohmann::json::parse(readFile(recordFile));
        record["volumes"][0]["mountPoint"] = mountPoint.string();
        writeFile(recordFile, record.dump());
    };
    fs::create_directory_symlink(outside, bay.volumesRoot() / "link");

    // A recorded mount point below the link.
    recordMountPoint(disk, bay.volumesRoot() / "link" / "victim");
    ToolResult unmount = BayFixture::run("diskutil", {"unmount", disk + "s1"});
    EXPECT_EQ(unmount.status, 0) << unmount.err;
    EXPECT_EQ(readFile(outside / "victim" / "keep.txt"), "keep");
    recordMountPoint(disk, bay.volumesRoot() / "link" / "victim");
    bay.remove(disk);
    EXPECT_EQ(readFile(outside / "victim" / "keep.txt"), "keep");

    // The mount folder itself swapped for a link: the card's files never become the link.
    const std::string second = bay.insert();
    const fs::path mounted = *bay.mountedPath(second + "s1");
    fs::remove_all(mounted);
    fs::create_directory_symlink(outside / "victim", mounted);
    unmount = BayFixture::run("diskutil", {"unmount", second + "s1"});
    EXPECT_EQ(unmount.status, 0) << unmount.err;
    const std::optional<fs::path> stored = bay.volumePath(second + "s1");
    ASSERT_TRUE(stored.has_value());
    EXPECT_FALSE(fs::is_symlink(*stored));
    EXPECT_TRUE(fs::is_directory(*stored));
    recordMountPoint(second, mounted);
    bay.remove(second);
    EXPECT_EQ(readFile(outside / "victim" / "keep.txt"), "keep");
}

// A name whose folder can't exist is refused at once, with the bay free for every other
// tool and no card left without its record.
TEST(BayFolders, ANameTooLongForAFolderIsRefusedAtOnce) {
    BayFixture bay;
    const std::string disk = bay.insert();
    writeFile(*bay.mountedPath(disk + "s1") / "save.sav", "save");
    struct Case {
        const char* what;
        std::string tool;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"insert", "cardbay", {"insert", "--name", std::string(256, 'a')}},
        {"erase", "diskutil", {"eraseDisk", "ExFAT", std::string(300, 'b'), "MBRFormat", "/dev/" + disk}},
        // Each byte that isn't UTF-8 shows as U+FFFD, three bytes in the folder's name.
        {"repaired name", "cardbay", {"insert", "--name", std::string(100, '\x82')}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ToolResult result = BayFixture::run(c.tool, c.args);
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_THAT(result.err, ::testing::HasSubstr("too long"));
        EXPECT_EQ(namesIn(bay.root() / "disks"), std::set<std::string>{disk});
        EXPECT_EQ(bay.mountedPath(disk + "s1"), bay.volumesRoot() / "SDCARD");
        EXPECT_EQ(readFile(bay.volumesRoot() / "SDCARD" / "save.sav"), "save");
    }

    // The longest name mounts; a second card of that name has no room for " 1" and stays
    // unmounted, but in the bay with its record.
    const std::string longest(255, 'c');
    const std::string first = firstLine(bay.cardbay({"insert", "--name", longest}));
    expectMountedAt(bay, first + "s1", longest);
    ToolResult second = BayFixture::run("cardbay", {"insert", "--name", longest});
    EXPECT_NE(second.status, 9) << second.err;
    std::set<std::string> disks = namesIn(bay.root() / "disks");
    ASSERT_EQ(disks.size(), 3u);
    for (const std::string& d : disks) {
        EXPECT_TRUE(fs::exists(bay.root() / "disks" / d / "disk.json")) << d;
        ToolResult info = BayFixture::run("diskutil", {"info", "-plist", d});
        EXPECT_EQ(info.status, 0) << d << ": " << info.err;
        bay.remove(d);
    }
    EXPECT_EQ(namesIn(bay.volumesRoot()), std::set<std::string>{"Installer"});
}

// A label or name that isn't UTF-8 (what older systems write in their code page) shows
// and mounts with each bad byte as U+FFFD; the bay's records stay readable and removing
// the card clears its folder.
TEST(BayFolders, ANameThatIsNotUTF8MountsRepaired) {
    BayFixture bay;
    const std::string badName = "CAF\x82";
    const std::string repaired = "CAF\xEF\xBF\xBD";
    enum class From { insert, erase, label };
    for (From from : {From::insert, From::erase, From::label}) {
        SCOPED_TRACE(static_cast<int>(from));
        std::string disk;
        if (from == From::insert) {
            disk = firstLine(bay.cardbay({"insert", "--name", badName}));
        } else if (from == From::erase) {
            disk = bay.insert();
            ToolResult erase = BayFixture::run("diskutil", {"eraseDisk", "ExFAT", badName, "MBRFormat", "/dev/" + disk});
            ASSERT_EQ(erase.status, 0) << erase.err;
        } else {
            // A FAT32 boot sector no record names, as a flashed card or another system left it.
            disk = bay.insert();
            ASSERT_EQ(BayFixture::run("diskutil", {"unmountDisk", "/dev/" + disk}).status, 0);
            std::string boot(512, '\0');
            boot[11] = 0, boot[12] = 2;
            boot.replace(67, 4, "\x0A\x0B\x0C\x0D");
            boot.replace(71, 11, badName + std::string(7, ' '));
            boot.replace(82, 8, "FAT32   ");
            boot[510] = '\x55', boot[511] = '\xAA';
            writeBytes(bay.rawPath(disk), 8192 * 512, boot);
            for (int attempt = 0; attempt < 2; ++attempt) {
                ToolResult mount = BayFixture::run("diskutil", {"mount", disk + "s1"});
                ASSERT_EQ(mount.status, 0) << mount.err;
                EXPECT_EQ(mount.out, "Volume " + repaired + " on " + disk + "s1 mounted\n");
                if (attempt == 0) {
                    ASSERT_EQ(BayFixture::run("diskutil", {"unmount", disk + "s1"}).status, 0);
                }
            }
        }
        expectMountedAt(bay, disk + "s1", repaired);
        PlistDoc info = diskutilPlist({"info", "-plist", disk + "s1"});
        EXPECT_EQ(text(info.root(), "VolumeName"), repaired);
        PlistDoc listing = diskutilPlist({"list", "-plist"});
        EXPECT_NE(item(listing.root(), "AllDisksAndPartitions"), nullptr);
        bay.remove(disk);
        EXPECT_EQ(namesIn(bay.volumesRoot()), std::set<std::string>{"Installer"});
        EXPECT_EQ(namesIn(bay.root() / "disks"), std::set<std::string>{});
    }
}

} // namespace FLINTEL_TEST_FILE
