// The card checks before a write: the error messages, the identity check, unmounting
// (polite, forced, busy) and ejecting, against the card bay and its fault switches.
#include "disk/CardChecks.h"

#include "disk/CardDiscovery.h"
#include "disk/ProcessRunner.h"
#include "support/BayFixture.h"
#include "support/CardJobHelpers.h"
#include "support/MountNamespace.h"
#include "support/Thrown.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <linux/capability.h>
#include <sys/syscall.h>

using namespace flintel;
using flintel::test::BayFixture;
using flintel::test::CardOptions;
using flintel::test::thrownBy;
namespace fs = std::filesystem;

namespace FLINTEL_TEST_FILE {

bool anyMounted(const std::string& disk) { return !readCard(disk).mountPoints().empty(); }

TEST(FormatError, MessagesAreFixed) {
    struct Case {
        FormatError error;
        std::string message;
    };
    const Case cases[] = {
        {FormatError::invalidName(VolumeName::Problem::empty), "Give the card a name."},
        {FormatError::invalidName(VolumeName::Problem::tooLong),
         "That name is too long (11 characters for FAT32, 15 for exFAT)."},
        {FormatError::invalidName(VolumeName::Problem::invalidCharacters),
         "Use letters, digits, _ or - only. No spaces."},
        {FormatError::deviceChanged("disk4"),
         "disk4 changed since you confirmed (card swapped?). Nothing was erased. Check the card and try again."},
        {FormatError::notAllowed("disk4"),
         "disk4 isn't a removable card, so Flintel won't erase it. Nothing was erased."},
        {FormatError::readOnly(), "This card is read-only. If it has a lock switch, slide it to unlocked."},
        {FormatError::mountNotBlocked(), "macOS couldn't be kept from mounting the card. Nothing was erased."},
        // Said once the erase ran, or of a card that was to be ejected: nothing in them
        // claims "Nothing was erased.", which may be untrue by then.
        {FormatError::changedAfterErase("disk4"),
         "disk4 changed after it was erased (card swapped?). Check the card and try again."},
        {FormatError::changedBeforeEject("disk4"), "disk4 changed (card swapped?), so it wasn't ejected."},
        {FormatError::busy(), "Another app is using this card. Close its files and try again. Nothing was erased."},
    };
    for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(FormatError::deviceChanged("disk4"), FormatError::deviceChanged("disk4"));
    EXPECT_NE(FormatError::deviceChanged("disk4"), FormatError::deviceChanged("disk5"));
    EXPECT_NE(FormatError::deviceChanged("disk4"), FormatError::notAllowed("disk4"));
    EXPECT_NE(FormatError::invalidName(VolumeName::Problem::empty),
              FormatError::invalidName(VolumeName::Problem::tooLong));
}

TEST(CardChecks, AnUnchangedCardPasses) {
    BayFixture bay;
    std::string disk = bay.insert();
    Card card = readCard(disk);
    EXPECT_NO_THROW(checkCardUnchanged(card, DiskImages::refused));
}

TEST(CardChecks, AnyDoubtAboutIdentityIsDeviceChanged) {
    BayFixture bay;
    std::string disk = bay.insert();
    Card listed = readCard(disk);
    auto changed = [&](Card card) { return thrownBy<FormatError>([&] { checkCardUnchanged(card, DiskImages::refused); }); };

    Card noID = listed;
    noID.registryID.reset();
    EXPECT_EQ(changed(noID), FormatError::deviceChanged(disk));
    Card otherSize = listed;
    otherSize.disk.size += 512;
    EXPECT_EQ(changed(otherSize), FormatError::deviceChanged(disk));
    Card otherMedia = listed;
    otherMedia.disk.mediaName += " ";
    EXPECT_EQ(changed(otherMedia), FormatError::deviceChanged(disk));
    Card otherBus = listed;
    otherBus.disk.busProtocol = "Secure Digital";
    EXPECT_EQ(changed(otherBus), FormatError::deviceChanged(disk));

    // The same kind of card pulled out and put back: only the registry ID tells.
    bay.remove(disk);
    CardOptions same;
    same.disk = disk;
    bay.insert(same);
    EXPECT_EQ(changed(listed), FormatError::deviceChanged(disk));

    // Swapped while the check reads it.
    Card relisted = readCard(disk);
    bay.fault(disk, "swapAfterReads", "0");
    EXPECT_EQ(changed(relisted), FormatError::deviceChanged(disk));

    // Gone altogether: a changed card too, not the tool's "Could not find disk".
    bay.remove(disk);
    EXPECT_EQ(changed(relisted), FormatError::deviceChanged(disk));
}

TEST(CardChecks, IneligibleBeforeReadOnly) {
    BayFixture bay;
    CardOptions locked;
    locked.locked = true;
    std::string lockedDisk = bay.insert(locked);
    EXPECT_EQ(thrownBy<FormatError>([&] { checkCardUnchanged(readCard(lockedDisk), DiskImages::refused); }), FormatError::readOnly());

    CardOptions internalUSB;
    internalUSB.internal = true;
    internalUSB.bus = "USB";
    internalUSB.locked = true;
    std::string internalDisk = bay.insert(internalUSB);
    EXPECT_EQ(thrownBy<FormatError>([&] { checkCardUnchanged(readCard(internalDisk), DiskImages::refused); }),
              FormatError::notAllowed(internalDisk));
}

TEST(CardChecks, UnmountIsPoliteFirstThenForced) {
    BayFixture bay;
    std::string disk = bay.insert();
    Card card = readCard(disk);
    ASSERT_TRUE(anyMounted(disk));
    EXPECT_NO_THROW(unmountDisk(card));
    EXPECT_FALSE(anyMounted(disk));

    std::string second = bay.insert();
    bay.fault(second, "unmountDiskFails");
    EXPECT_NO_THROW(unmountDisk(readCard(second)));
    EXPECT_FALSE(anyMounted(second));
}

TEST(CardChecks, UnmountThatCantBeForcedIsBusy) {
    BayFixture bay;
    std::string disk = bay.insert();
    bay.fault(disk, "unmountDiskFails");
    bay.fault(disk, "forceUnmountFails");
    auto error = thrownBy<FormatError>([&] { unmountDisk(readCard(disk)); });
    EXPECT_EQ(error, FormatError::busy());
    if (error) {
        EXPECT_EQ(error->message(), "Another app is using this card. Close its files and try again. Nothing was erased.");
    }
    EXPECT_TRUE(anyMounted(disk));
}

TEST(CardChecks, UnmountNeverForcesAnotherMedium) {
    BayFixture bay;
    std::string disk = bay.insert();
    bay.fault(disk, "unmountDiskFails");
    Card card = readCard(disk);

    Card noID = card;
    noID.registryID.reset();
    EXPECT_EQ(thrownBy<FormatError>([&] { unmountDisk(noID); }), FormatError::deviceChanged(disk));
    EXPECT_TRUE(anyMounted(disk));

    bay.fault(disk, "swapAfterReads", "0");
    EXPECT_EQ(thrownBy<FormatError>([&] { unmountDisk(card); }), FormatError::deviceChanged(disk));
    EXPECT_TRUE(anyMounted(disk));
}

TEST(CardChecks, EjectReportsTheToolsOwnMessage) {
    BayFixture bay;
    std::string disk = bay.insert();
    Card card = readCard(disk);
    bay.fault(disk, "ejectFails");
    if (auto error = thrownBy<CommandError>([&] { eject(card); })) {
        EXPECT_EQ(error->command(), "diskutil eject /dev/" + disk);
        EXPECT_NE(error->result().status, 0);
        // The tool's own line, not a made-up one.
        EXPECT_FALSE(error->message().empty());
        EXPECT_NE(error->result().stderrText.find(error->message()), std::string::npos) << error->message();
        EXPECT_EQ(error->message().find("failed (exit"), std::string::npos) << error->message();
    }
    bay.fault(disk, "ejectFails", "off");
    EXPECT_NO_THROW(eject(card));
    EXPECT_FALSE(registryID(disk));
}

TEST(CardChecks, EjectLeavesAnotherMediumAlone) {
    BayFixture bay;
    std::string disk = bay.insert();
    Card card = readCard(disk);
    TempDir dir;
    flintel::test::swapInAnotherCard(bay, disk, dir);

    EXPECT_EQ(thrownBy<FormatError>([&] { eject(card); }), FormatError::changedBeforeEject(disk));
    EXPECT_TRUE(registryID(disk));
    EXPECT_TRUE(anyMounted(disk));

    Card noID = readCard(disk);
    noID.registryID.reset();
    EXPECT_EQ(thrownBy<FormatError>([&] { eject(noID); }), FormatError::changedBeforeEject(disk));
    EXPECT_TRUE(anyMounted(disk));
}

// The card's volumes are those mounted now, not only those it had when it was listed: a
// card listed unmounted and mounted since still holds the files put on it.
TEST(CardChecks, AFileIsOnTheCardWhereverTheCardIsMountedNow) {
    BayFixture bay;
    CardOptions unmounted;
    unmounted.mounted = false;
    std::string disk = bay.insert(unmounted);
    const Card listed = readCard(disk);
    ASSERT_TRUE(listed.mountPoints().empty());
    ASSERT_EQ(BayFixture::run("diskutil", {"mount", disk + "s1"}).status, 0);
    const std::filesystem::path volume = *bay.mountedPath(disk + "s1");
    writeFile(volume / "game.img", "x");
    TempDir elsewhere;
    writeFile(elsewhere.path() / "game.img", "x");

    EXPECT_TRUE(isOnCard(volume / "game.img", listed));
    EXPECT_TRUE(isOnCard(volume / "Roms" / "new.img", listed)); // not made yet: where it would be made
    EXPECT_FALSE(isOnCard(elsewhere.path() / "game.img", listed));
}

// In a namespace of its own, mounts folders of the card's volume (and folders beside it)
// a second time and asks whether files reached through those mounts are on the card.
// 0 when every answer was right.
int answersThroughOtherMounts() {
    using namespace flintel::test;
    if (!enterOwnMountNamespace()) return 2;
    BayFixture bay;
    const std::string disk = bay.insert();
    const Card card = readCard(disk);
    const fs::path volume = bay.volumesRoot() / "SDCARD";
    fs::create_directories(volume / "sub/Docs/Saves");
    writeFile(volume / "sub/Docs/Saves/game.sav", "x");
    // Beside the volume, with a name that begins like it: another folder, not the card.
    fs::create_directories(bay.volumesRoot() / "SDCARDX/Docs");
    TempDir elsewhere;
    fs::create_directories(elsewhere.path() / "Docs");

    struct Case {
        const char* what;
        fs::path mounted;  // the folder mounted a second time
        fs::path asked;    // below the second mount
        bool onCard;
    };
    const Case cases[] = {
        {"the volume's root, a file in it", volume, "sub/Docs/Saves/game.sav", true},
        {"a folder deep in the volume, the mount itself", volume / "sub/Docs", "", true},
        {"a folder deep in the volume, a file in it", volume / "sub/Docs", "Saves/game.sav", true},
        {"a folder deep in the volume, a folder not made yet", volume / "sub/Docs", "Flintel Backups/SDCARD 1", true},
        {"a folder named like the volume, beside it", bay.volumesRoot() / "SDCARDX/Docs", "new.img", false},
        {"a folder off the card", elsewhere.path() / "Docs", "new.img", false},
    };
    TempDir mounts;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path at = mounts.path() / std::to_string(n++);
        fs::create_directories(at);
        EXPECT_TRUE(bindMount(c.mounted, at));
        EXPECT_EQ(isOnCard(at / c.asked, card), c.onCard);
    }
    return testing::Test::HasFailure() ? 1 : 0;
}

// A mount of any folder of the card, not only of its root, reaches the card's files: an
// erase of the card takes them along, whatever path they were reached by.
TEST(CardChecks, AFileIsOnTheCardThroughAMountOfAnyOfItsFolders) {
    if (!flintel::test::canBindMountInOwnNamespace()) GTEST_SKIP() << "no mount namespace of our own here";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(answersThroughOtherMounts()), testing::ExitedWithCode(0), "");
}

// Takes from this thread the power to pass over file permissions (root has it), so a
// folder's mode decides who may list it, as it does for everyone else.
bool dropFileAccessOverride() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    for (int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
        data[capability / 32].effective &= ~(1u << (capability % 32));
    return ::syscall(SYS_capset, &header, data) == 0;
}

// Asks about files in a folder of the card this user may pass through but not list.
// 0 when each is on the card.
int answersForAFolderThatCantBeListed() {
    using namespace flintel::test;
    if (!dropFileAccessOverride()) return 2;
    BayFixture bay;
    const std::string disk = bay.insert();
    const Card card = readCard(disk);
    const fs::path locked = bay.volumesRoot() / "SDCARD" / "Locked";
    fs::create_directories(locked / "Inner");
    writeFile(locked / "game.img", "x");
    fs::permissions(locked / "Inner", fs::perms::owner_exec);
    fs::permissions(locked, fs::perms::owner_exec);
    // Only a test that can see the folder refuse a listing shows anything.
    const bool refused = !Fd(::open(locked.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (refused) {
        EXPECT_TRUE(isOnCard(locked / "game.img", card));
        EXPECT_TRUE(isOnCard(locked / "Inner", card));
        EXPECT_TRUE(isOnCard(locked / "Inner" / "new.img", card));
    }
    fs::permissions(locked, fs::perms::owner_all);
    fs::permissions(locked / "Inner", fs::perms::owner_all);
    if (!refused) return 3;
    return testing::Test::HasFailure() ? 1 : 0;
}

// A folder that can't be listed is still where it is: the files in it stay on the card.
TEST(CardChecks, AFileInAFolderThatCantBeListedIsOnTheCard) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(answersForAFolderThatCantBeListed()), testing::ExitedWithCode(0), "");
}

} // namespace FLINTEL_TEST_FILE
