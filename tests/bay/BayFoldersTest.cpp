// Where the bay keeps volumes: every mount point is one folder directly inside the bay's
// Volumes, whatever the volume is called and however the bay's own folder is spelled, and
// nothing outside the bay is ever moved or removed.
#include "bay/BayTestHelpers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <unistd.h>

using namespace flintel;
using namespace flintel::test;
namespace fs = std::filesystem;

namespace {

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

} // namespace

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
