// Every fault switch of the bay makes the failure it names, in the tool or in the
// platform hook that honours it.
#include "bay/BayTestHelpers.h"
#include "base/Error.h"
#include "platform/Authorization.h"
#include "platform/DeviceNode.h"
#include "platform/MediaIdentity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

using namespace flintel;
using namespace flintel::test;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace FLINTEL_TEST_FILE {

// A tool that fails comes back as a result with its status and output, so each test has to check
// the status itself.
ToolResult diskutil(const std::vector<std::string>& args) { return BayFixture::run("diskutil", args); }

// Each action switch: the action fails with one line, and works again once the switch is off.
TEST(BayFaults, ActionSwitchesMakeTheirActionFail) {
    struct Case {
        const char* fault;
        std::vector<std::string> action;
        const char* message;
        bool unmountFirst;
    };
    // The messages leave out the line end, which the comparison below adds. Since the whole of
    // standard error is compared, any extra line fails the case.
    const Case cases[] = {
        {"unmountDiskFails", {"unmountDisk", "/dev/disk4"}, "Unmount of disk4 failed: at least one volume could not be unmounted", false},
        {"forceUnmountFails", {"unmountDisk", "force", "/dev/disk4"},
         "Forced unmount of disk4 failed: at least one volume could not be unmounted", false},
        {"unmountFails", {"unmount", "disk4s1"}, "Volume SDCARD on disk4s1 failed to unmount", false},
        {"ejectFails", {"eject", "/dev/disk4"}, "Disk /dev/disk4 couldn't be ejected: at least one volume could not be unmounted", false},
        {"partitionInfoFails", {"info", "-plist", "disk4s1"}, "Could not find disk: disk4s1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        // A new bay for each case, so that no switch or unmounted volume carries over from the one
        // before. The first card inserted is disk4, which is why the tests can name it outright.
        BayFixture bay;
        bay.insert();
        bay.fault("disk4", c.fault, "1");
        ToolResult failed = diskutil(c.action);
        EXPECT_EQ(failed.status, 1);
        EXPECT_EQ(failed.err, std::string(c.message) + "\n");
        EXPECT_TRUE(bay.mountedPath("disk4s1").has_value()); // nothing happened
        bay.fault("disk4", c.fault, "off");
        // The same action now succeeds on the same card, which shows that the switch alone made it
        // fail.
        EXPECT_EQ(diskutil(c.action).status, 0);
    }
}

// The polite unmount failing leaves the forced one working, and the other way round.
TEST(BayFaults, PoliteAndForcedUnmountFailApart) {
    BayFixture bay;
    bay.insert();
    // Without a value, the switch is simply turned on.
    bay.fault("disk4", "unmountDiskFails");
    EXPECT_EQ(diskutil({"unmountDisk", "/dev/disk4"}).status, 1);
    EXPECT_EQ(diskutil({"unmountDisk", "force", "/dev/disk4"}).status, 0);
    // The forced unmount has to take effect, not just report success, while the polite switch is
    // still on.
    EXPECT_FALSE(bay.mountedPath("disk4s1").has_value());
    // Info on the whole disk is untouched by the partition switch.
    bay.fault("disk4", "partitionInfoFails");
    // Only info on a partition is refused by this switch, as the table above checks with disk4s1.
    EXPECT_EQ(diskutil({"info", "-plist", "disk4"}).status, 0);
}

TEST(BayFaults, MountRefusedAfterCountsDownTheMountsThatStillWork) {
    BayFixture bay;
    bay.insert();
    bay.fault("disk4", "mountRefusedAfter", "1");
    // The inserted card is already mounted, so it has to be unmounted before a mount can be tried.
    // Unmounting doesn't use up the count.
    ASSERT_EQ(diskutil({"unmount", "disk4s1"}).status, 0);
    // The value 1 lets one more mount through: this one works and brings the count to zero, and
    // the next is refused.
    EXPECT_EQ(diskutil({"mount", "nobrowse", "disk4s1"}).status, 0);
    ASSERT_EQ(diskutil({"unmount", "disk4s1"}).status, 0);
    ToolResult refused = diskutil({"mount", "disk4s1"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "Volume on disk4s1 failed to mount\n");
    EXPECT_FALSE(bay.mountedPath("disk4s1").has_value());
}

TEST(BayFaults, EraseFailsAfterItsFirstLinesAndLeavesTheMapAlone) {
    BayFixture bay;
    bay.insert();
    // With an MBR layout the partition map sits in the first 512 bytes of the disk, so comparing
    // them before and after shows whether the erase touched it.
    std::string before = readBytes(bay.rawPath("disk4"), 0, 512);
    bay.fault("disk4", "eraseFails");
    ToolResult erase = diskutil({"eraseDisk", "FAT32", "NEW", "MBRFormat", "/dev/disk4"});
    EXPECT_EQ(erase.status, 1);
    // The failure comes after the erase has begun to report: the progress lines stay on standard
    // output and the error goes to standard error.
    EXPECT_EQ(erase.out, "Started erase on disk4\nUnmounting disk\n");
    EXPECT_THAT(erase.err, HasSubstr("Error: -69825"));
    EXPECT_EQ(readBytes(bay.rawPath("disk4"), 0, 512), before);

    // A card that can't be unmounted can't be erased either; nor can a locked one.
    bay.fault("disk4", "eraseFails", "off");
    // Erasing unmounts by force, so the switch for the forced unmount is the one that stops it.
    // The erase switch has to be off by now, or it would cause the failure itself.
    bay.fault("disk4", "forceUnmountFails");
    EXPECT_EQ(diskutil({"eraseDisk", "FAT32", "NEW", "MBRFormat", "/dev/disk4"}).status, 1);
    CardOptions locked;
    locked.locked = true;
    // The first card is still in the bay as disk4, so the second goes by the name that insert
    // returns.
    std::string disk = bay.insert(locked);
    EXPECT_EQ(diskutil({"eraseDisk", "FAT32", "NEW", "MBRFormat", "/dev/" + disk}).status, 1);
}

TEST(BayFaults, EraseDelayMsSpacesTheLinesOut) {
    BayFixture bay;
    bay.insert();
    bay.fault("disk4", "eraseDelayMs", "60");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(diskutil({"eraseDisk", "FAT32", "NEW", "MBRFormat", "/dev/disk4"}).status, 0);
    // Six waits of 60 ms make at least 360 ms. There is no upper bound, so a slow machine can't
    // fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(6 * 60));
}

TEST(BayFaults, NewVolumeDecidesWhatTheEraseLeaves) {
    struct Case {
        const char* outcome;
        std::optional<std::string> volumeName;
        bool mounted;
    };
    // The erase itself succeeds in all three cases; what differs is the state of the volume
    // afterwards.
    for (const Case& c : {Case{"mounted", "NEW", true}, Case{"unmounted", "NEW", false}, Case{"missing", std::nullopt, false}}) {
        SCOPED_TRACE(c.outcome);
        BayFixture bay;
        bay.insert();
        bay.fault("disk4", "newVolume", c.outcome);
        ToolResult erase = diskutil({"eraseDisk", "FAT32", "NEW", "MBRFormat", "/dev/disk4"});
        EXPECT_EQ(erase.status, 0);
        EXPECT_THAT(erase.out, HasSubstr("Finished erase on disk4"));
        PlistDoc list = diskutilPlist({"list", "-plist", "disk4"});
        std::vector<plist_t> parts = elements(item(elements(item(list.root(), "AllDisksAndPartitions"))[0], "Partitions"));
        // The partition is listed even when its volume is missing; it then has no name. Checked
        // with an assertion because the lines below index the first element.
        ASSERT_EQ(parts.size(), 1u);
        EXPECT_EQ(text(parts[0], "VolumeName"), c.volumeName);
        EXPECT_EQ(item(parts[0], "MountPoint") != nullptr, c.mounted);
        // Unmounted, the new volume still mounts; missing, there is nothing to mount.
        if (!c.mounted) {
            // The name tells the two unmounted outcomes apart: with NEW the mount gives 0, with no
            // name it gives 1.
            EXPECT_EQ(diskutil({"mount", "disk4s1"}).status, c.volumeName ? 0 : 1);
        }
    }
}

TEST(BayFaults, SwapAfterReadsGivesANewMediumAfterThatManyReads) {
    BayFixture bay;
    bay.insert();
    std::optional<uint64_t> first = platform::registryID("disk4");
    ASSERT_TRUE(first.has_value());
    // A partition answers with the ID of the disk it is on, so either name can be used to notice a
    // swap.
    EXPECT_EQ(platform::registryID("/dev/disk4s1"), first);
    // Counting starts when the switch is set, so the reads above don't matter. With 2, the next
    // two reads give the old ID, one of them through the partition's name, and the third gives the
    // new one.
    bay.fault("disk4", "swapAfterReads", "2");
    EXPECT_EQ(platform::registryID("disk4"), first);
    EXPECT_EQ(platform::registryID("disk4s1"), first);
    std::optional<uint64_t> swapped = platform::registryID("disk4");
    ASSERT_TRUE(swapped.has_value());
    EXPECT_NE(swapped, first);
    EXPECT_EQ(platform::registryID("disk4"), swapped); // the new medium stays
    // A disk that isn't in the bay has no ID, which is not an error.
    EXPECT_EQ(platform::registryID("disk9"), std::nullopt);
}

TEST(BayFaults, DeviceNodeSwitchesRefuseOpens) {
    BayFixture bay;
    bay.insert();
    std::string node = bay.rawDevicePath("disk4").string();
    // Opened once with no switch set, so that the refusals below can be put down to the switches.
    int fd = platform::openDeviceNode(node, O_RDWR);
    ASSERT_GE(fd, 0);
    ::close(fd);

    bay.fault("disk4", "needsAuthorization");
    // Cleared so that a value left by an earlier call can't satisfy the check.
    errno = 0;
    EXPECT_EQ(platform::openDeviceNode(node, O_RDWR), -1);
    EXPECT_EQ(errno, EACCES);
    // The access check has to agree with the open, or a caller that asks first would be told
    // something else than it then meets.
    EXPECT_EQ(platform::accessDeviceNode(node, R_OK | W_OK), -1);
    EXPECT_EQ(errno, EACCES);
    // Privileged access gets past this switch, and the switch stays on for the rest of the test.
    fd = platform::openDeviceNode(node, O_RDWR, platform::DeviceAccess::privileged);
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);

    // The value is the errno that the open reports, here 16 for EBUSY. It holds for privileged
    // opens too, which the switch above lets through, so the failure can only come from this one.
    bay.fault("disk4", "openError", "16");
    EXPECT_EQ(platform::openDeviceNode(node, O_RDWR, platform::DeviceAccess::privileged), -1);
    EXPECT_EQ(errno, EBUSY);
    // Other paths open as plain files.
    EXPECT_EQ(platform::openDeviceNode((bay.root() / "no-such-node").string(), O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(BayFaults, ReadBackFaultAltersExactlyItsSector) {
    BayFixture bay;
    bay.insert();
    Fd fd(platform::openDeviceNode(bay.rawDevicePath("disk4").string(), O_RDWR));
    ASSERT_TRUE(fd);
    // The descriptor is opened before the fault is set. The second lookup on it finds the fault,
    // so faults are looked up at the time of the call and not fixed when the node is opened.
    EXPECT_FALSE(platform::readFaults(fd.get()).offset.has_value());

    constexpr uint64_t offset = 8 << 20;
    bay.fault("disk4", "readBackFault", std::to_string(offset));
    platform::ReadFaults faults = platform::readFaults(fd.get());
    ASSERT_EQ(faults.offset, offset);
    // A read spanning the faulty range from 100 bytes before it.
    std::string data(1024, 'a');
    // The buffer starts 100 bytes before the fault, so bytes 100 to 611 fall in the faulty sector
    // and have all their bits flipped. The 100 bytes before and the 412 after (1024 - 612) must
    // stay as they were.
    faults.apply(offset - 100, data.data(), data.size());
    EXPECT_EQ(data.substr(0, 100), std::string(100, 'a'));
    EXPECT_EQ(data.substr(100, 512), std::string(512, static_cast<char>('a' ^ 0xFF)));
    EXPECT_EQ(data.substr(612), std::string(412, 'a'));
    // Reads elsewhere are faithful; descriptors of other files have no faults.
    std::string elsewhere(512, 'b');
    faults.apply(0, elsewhere.data(), elsewhere.size());
    EXPECT_EQ(elsewhere, std::string(512, 'b'));
    Fd other(::open(bay.root().c_str(), O_RDONLY | O_DIRECTORY));
    EXPECT_FALSE(platform::readFaults(other.get()).offset.has_value());
}

TEST(BayFaults, AuthorizationSwitchesAnswerThePrompt) {
    BayFixture bay;
    bay.insert();
    // The right names the raw device node, so it covers this one disk.
    std::string right = "sys.openfile.readwrite." + bay.rawDevicePath("disk4").string();
    const std::string prompt = "Flintel needs your password to write to the SD card.";
    struct Case {
        const char* value;
        platform::AuthorizationStatus status;
    };
    for (const Case& c : {Case{"granted", platform::AuthorizationStatus::granted},
                          Case{"canceled", platform::AuthorizationStatus::canceled},
                          Case{"denied", platform::AuthorizationStatus::denied}}) {
        SCOPED_TRACE(c.value);
        bay.fault("disk4", "authorization", c.value);
        // Created anew for each case, after the switch is set, so that a right granted in the
        // first case can't answer for the later ones.
        std::optional<platform::Authorization> authorization = platform::Authorization::create();
        ASSERT_TRUE(authorization.has_value());
        EXPECT_EQ(authorization->copyRight(right, prompt), c.status);
        // The form can be made whatever the answer was; having one doesn't mean that the right is
        // held, so the holder has to be asked about the right itself.
        std::optional<platform::AuthorizationExternalForm> form = authorization->makeExternalForm();
        ASSERT_TRUE(form.has_value());
        EXPECT_EQ(platform::authorizationHoldsRight(*form, right), c.status == platform::AuthorizationStatus::granted);
        // Freed, it holds nothing any more.
        authorization.reset();
        EXPECT_FALSE(platform::authorizationHoldsRight(*form, right));
    }
    // Each prompt is logged as right, prompt and answer, separated by tabs. The bay is the same
    // for all cases, so the line of the canceled one is still there after the denied one.
    std::string prompts = readFile(bay.root() / "prompts");
    EXPECT_THAT(prompts, HasSubstr(right + "\t" + prompt + "\tcanceled\n"));

    // This switch is set on the bay, not on a disk, since creating an authorization involves no
    // disk.
    bay.fault("bay", "authorizationUnavailable");
    EXPECT_FALSE(platform::Authorization::create().has_value());
}

TEST(BayFaults, DotCleanSwitches) {
    BayFixture bay;
    TempDir files;
    fs::create_directories(files.path() / "Roms");
    for (const char* name : {"._a", "._b", "Roms/._c", "Roms/game.bin", "keep.txt"})
        std::ofstream(files.path() / name) << "x";
    // The card starts with these files on its volume: three whose names begin with ._, which the
    // tool is to remove, and two that must survive each run.
    CardOptions options;
    options.files = files.path();
    bay.insert(options);
    fs::path volume = *bay.mountedPath("disk4s1");
    // Lists folders as well as files, relative to the volume. Sorted because directory iteration
    // has no set order and the checks below compare in order.
    auto present = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(volume))
            names.push_back(fs::relative(entry.path(), volume).string());
        std::sort(names.begin(), names.end());
        return names;
    };

    bay.fault("disk4", "dotCleanFails");
    ToolResult failed = BayFixture::run("dot_clean", {"-m", volume.string()});
    EXPECT_EQ(failed.status, 1);
    EXPECT_THAT(present(), ::testing::Contains("._a"));

    bay.fault("disk4", "dotCleanFails", "off");
    // One of the three ._ files is left although the tool reports success, so a caller can't tell
    // from the status that the volume still has some.
    bay.fault("disk4", "dotCleanLeaves", "1");
    EXPECT_EQ(BayFixture::run("dot_clean", {"-m", volume.string()}).status, 0);
    EXPECT_THAT(present(), ::testing::ElementsAre("Roms", "Roms/._c", "Roms/game.bin", "keep.txt"));

    bay.fault("disk4", "dotCleanLeaves", "off");
    // Runs on what the last step left, so just the remaining ._ file is there to be removed.
    EXPECT_EQ(BayFixture::run("dot_clean", {"-m", volume.string()}).status, 0);
    EXPECT_THAT(present(), ::testing::ElementsAre("Roms", "Roms/game.bin", "keep.txt"));

    bay.removeTool("dot_clean");
    // A tool that isn't there throws instead of giving a result with a failing status, unlike one
    // that runs and fails.
    EXPECT_THROW(BayFixture::run("dot_clean", {"-m", volume.string()}), flintel::Error);
}

TEST(BayFaults, UnknownSwitchesAndValuesAreRefused) {
    BayFixture bay;
    bay.insert();
    // In order: an unknown switch, a value outside the switch's set, a delay that isn't a number,
    // a disk that isn't in the bay, a disk's switch set on the bay, and a path in place of a disk
    // name.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"fault", "disk4", "noSuchSwitch", "1"},
             {"fault", "disk4", "newVolume", "sideways"},
             {"fault", "disk4", "eraseDelayMs", "soon"},
             {"fault", "disk9", "ejectFails", "1"},
             {"fault", "bay", "ejectFails", "1"},
             {"fault", "../disks/disk4", "ejectFails", "1"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        ToolResult result = BayFixture::run("cardbay", args);
        EXPECT_EQ(result.status, 1);
        // The prefix shows that the tool itself refused the arguments and said so.
        EXPECT_THAT(result.err, HasSubstr("cardbay: "));
    }
}

} // namespace FLINTEL_TEST_FILE
