// Card discovery end to end: the card bay's disk tool and media identity, with
// the system disks a real machine lists beside the cards.
#include "disk/CardDiscovery.h"

#include "support/BayFixture.h"
#include "support/Thrown.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using namespace flintel;
using flintel::test::thrownBy;
using flintel::test::BayFixture;
using flintel::test::CardOptions;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace FLINTEL_TEST_FILE {

// The filesystem defaults to "fat32" and the remaining options keep the defaults of CardOptions.
// Tests that need more, such as an unmounted card, change the returned object before they pass it
// to the bay.
CardOptions cardNamed(std::string disk, std::string name, std::string filesystem = "fat32") {
    CardOptions options;
    options.disk = std::move(disk);
    options.name = std::move(name);
    options.filesystem = std::move(filesystem);
    return options;
}

// Keeps the order of the list, so an ElementsAre check on the result tests the sorting as well as
// the members.
std::vector<std::string> ids(const std::vector<Card>& cards) {
    std::vector<std::string> result;
    for (const Card& card : cards) result.push_back(card.id());
    return result;
}

// disk10 would come first in plain text order; digit runs compare as numbers.
TEST(CardDiscoveryBay, ListsExactlyTheCardsDisk2BeforeDisk10) {
    BayFixture bay;
    // Inserted in the reverse of the expected order, so the order of insertion alone cannot make
    // the test pass.
    bay.insert(cardNamed("disk10", "TEN", "exfat"));
    bay.insert(cardNamed("disk2", "TWO", "fat32"));

    std::vector<Card> cards = listCards(DiskImages::refused);
    // Has to stop the test on a mismatch, because the loop below indexes expected by the position
    // of each card.
    ASSERT_THAT(ids(cards), ElementsAre("disk2", "disk10"));

    struct Expected {
        std::string partition, name, format;
    };
    // Rows follow the listing order, disk2 first. The formats are the display labels, so a card
    // inserted as "exfat" has to come back as "exFAT".
    const Expected expected[] = {{"disk2s1", "TWO", "FAT32"}, {"disk10s1", "TEN", "exFAT"}};
    for (size_t i = 0; i < cards.size(); ++i) {
        const Card& card = cards[i];
        SCOPED_TRACE(card.id());
        EXPECT_TRUE(card.disk.isWholeDisk);
        EXPECT_FALSE(card.disk.isInternal);
        EXPECT_EQ(card.disk.virtualOrPhysical, "Physical");
        EXPECT_EQ(partitionScheme(card.disk.content), PartitionScheme::mbr());
        // An assertion, since the next line takes partitions[0] and an empty vector has none.
        ASSERT_EQ(card.partitions.size(), 1u);
        const Partition& partition = card.partitions[0];
        EXPECT_EQ(partition.identifier, expected[i].partition);
        EXPECT_EQ(partition.volumeName, expected[i].name);
        EXPECT_EQ(partition.format, expected[i].format);
        EXPECT_FALSE(partition.isEFI);
        EXPECT_GT(partition.size, 0);
        ASSERT_TRUE(partition.mountPoint);
        // Compares the mount point the card reports with the path the bay itself keeps for that
        // partition, so a made-up path would not pass.
        EXPECT_EQ(std::optional<std::filesystem::path>(*partition.mountPoint),
                  bay.mountedPath(partition.identifier));
        EXPECT_THAT(card.mountPoints(), ElementsAre(*partition.mountPoint));
        EXPECT_EQ(card.displayName(), expected[i].name);
        EXPECT_EQ(card.partitionSummary(), expected[i].format);
        // Two empty optionals compare equal, so the ID has to be present before the comparison
        // with the direct lookup proves anything.
        ASSERT_TRUE(card.registryID);
        EXPECT_EQ(card.registryID, registryID(card.id()));
    }
    EXPECT_NE(cards[0].registryID, cards[1].registryID);

    // Listing again, nothing having changed, gives equal cards.
    EXPECT_EQ(listCards(DiskImages::refused), cards);
}

TEST(CardDiscoveryBay, TheMountedDiskImageCountsOnlyWhenDiskImagesAreAllowed) {
    BayFixture bay;
    bay.insert(cardNamed("disk4", "CARD"));
    EXPECT_THAT(ids(listCards(DiskImages::refused)), ElementsAre("disk4"));

    // Contains is used here instead of an exact list, so other disk images may appear too. The
    // loop at the end then requires every listed disk other than disk4 to be on the "Disk Image"
    // bus.
    std::vector<Card> withImages = listCards(DiskImages::accepted);
    std::vector<std::string> listed = ids(withImages);
    EXPECT_THAT(listed, ::testing::Contains("disk4"));
    EXPECT_THAT(listed, ::testing::Contains("disk3"));
    // The boot disk and its container never count; the disk image does now.
    EXPECT_THAT(listed, ::testing::Not(::testing::Contains("disk0")));
    EXPECT_THAT(listed, ::testing::Not(::testing::Contains("disk1")));
    for (const Card& card : withImages)
        if (card.id() != "disk4") {
            EXPECT_EQ(card.disk.busProtocol, "Disk Image") << card.id();
        }
}

// The registry ID belongs to the inserted medium, not to the disk identifier, which is what lets a
// caller notice that a card was exchanged.
TEST(CardDiscoveryBay, AnotherMediumUnderTheSameIdentifierHasAnotherRegistryID) {
    BayFixture bay;
    bay.insert(cardNamed("disk5", "FIRST"));
    Card first = readCard("disk5");
    ASSERT_TRUE(first.registryID);
    // Two reads of an untouched card agree, so the difference found further down comes from the
    // exchange and not from a fresh ID on each read.
    EXPECT_EQ(readCard("disk5").registryID, first.registryID);

    bay.remove("disk5");
    // With no medium the two calls differ: the plain ID lookup answers with an empty optional,
    // while reading the card throws.
    EXPECT_EQ(registryID("disk5"), std::nullopt);
    EXPECT_THROW(readCard("disk5"), DiskServiceError);

    // Same identifier and same label as before, so neither of them can tell the two media apart.
    bay.insert(cardNamed("disk5", "FIRST"));
    Card again = readCard("disk5");
    ASSERT_TRUE(again.registryID);
    EXPECT_NE(again.registryID, first.registryID);
    EXPECT_NE(again, first);
    // The lookup takes the device path as well as the bare identifier, and both lead to the same
    // medium.
    EXPECT_EQ(registryID("/dev/disk5"), again.registryID);
}

TEST(CardDiscoveryBay, ACardSwappedDuringTheReadIsReportedAndLeftOutOfTheList) {
    BayFixture bay;
    bay.insert(cardNamed("disk4", "SWAPPED"));
    bay.insert(cardNamed("disk6", "STEADY"));

    bay.fault("disk4", "swapAfterReads", "1");
    if (auto error = thrownBy<DiskServiceError>([&] { readCard("disk4"); })) {
        EXPECT_EQ(error->message(), "Couldn't read details for disk4.");
        EXPECT_EQ(*error, DiskServiceError::unreadable("disk4"));
    }

    // Swapped again while the list is read: left out, the other card stays.
    bay.fault("disk4", "swapAfterReads", "1");
    // The error that readCard raises for such a disk does not escape from listCards. One card
    // changing during the scan must not cost the caller the others.
    EXPECT_THAT(ids(listCards(DiskImages::refused)), ElementsAre("disk6"));

    // Once the medium stays put it is listed again.
    bay.fault("disk4", "swapAfterReads", "off");
    EXPECT_THAT(ids(listCards(DiskImages::refused)), ElementsAre("disk4", "disk6"));
}

TEST(CardDiscoveryBay, UnmountedAndBlankCards) {
    BayFixture bay;
    CardOptions unmounted = cardNamed("disk4", "QUIET");
    // Set before insert, which is when the bay is given the options.
    unmounted.mounted = false;
    bay.insert(unmounted);
    // A card without a file system: it has no partitions at all, unlike the unmounted card, which
    // keeps its partition and name.
    bay.insert(cardNamed("disk7", "", "none"));

    Card quiet = readCard("disk4");
    ASSERT_EQ(quiet.partitions.size(), 1u);
    EXPECT_EQ(quiet.partitions[0].mountPoint, std::nullopt);
    EXPECT_THAT(quiet.mountPoints(), IsEmpty());
    EXPECT_EQ(quiet.displayName(), "QUIET");

    Card blank = readCard("disk7");
    EXPECT_THAT(blank.partitions, IsEmpty());
    EXPECT_EQ(blank.partitionSummary(), "Empty");
    // With no volume to take a name from, the display name falls back to the media name of the
    // reader.
    EXPECT_EQ(blank.displayName(), "SD Card Reader");
}

// A label written by another system in its own code page reaches the card's
// name repaired, not as bytes that aren't text.
TEST(CardDiscoveryBay, AVolumeLabelThatIsNotUTF8IsRepaired) {
    BayFixture bay;
    CardOptions options = cardNamed("disk4", "OLD");
    options.mounted = false;
    bay.insert(options);
    // A FAT32 boot sector of another serial, so the bay reads the label from it.
    std::string boot(512, '\0');
    // The sector size is a little-endian 16-bit number at offset 11. Byte 11 stays 0 and byte 12
    // is 2, which gives 0x0200, or 512.
    boot[12] = 2; // 512 bytes per sector
    boot.replace(67, 4, "\x01\x02\x03\x04");
    // The label field is 11 bytes long and padded with spaces: four bytes of label and seven
    // spaces. 0xC9 opens a two-byte sequence in UTF-8, but a space follows, so the byte is not
    // valid text.
    boot.replace(71, 11, "CAF\xC9       ");
    boot.replace(82, 8, "FAT32   ");
    boot[510] = '\x55', boot[511] = '\xAA';
    Fd raw(::open(bay.rawPath("disk4").c_str(), O_WRONLY | O_CLOEXEC));
    // The offset is sector 8192, or 4,194,304 bytes into the disk, where the partition's boot
    // sector lies. A short write fails here and not later as a puzzling label.
    ASSERT_EQ(::pwrite(raw.get(), boot.data(), boot.size(), 8192 * 512), 512);

    Card card = readCard("disk4");
    ASSERT_EQ(card.partitions.size(), 1u);
    // The one bad byte becomes one replacement character and the padding is gone.
    EXPECT_EQ(card.partitions[0].volumeName, "CAF\uFFFD");
    EXPECT_EQ(card.displayName(), "CAF\uFFFD");
}

TEST(CardDiscoveryBay, APartitionWhoseOwnQueryFailsIsStillListed) {
    BayFixture bay;
    bay.insert(cardNamed("disk4", "CARD"));
    // Read before the fault is set, as the baseline for the mount point and registry ID below.
    Card healthy = readCard("disk4");

    bay.fault("disk4", "partitionInfoFails", "1");
    Card card = readCard("disk4");
    ASSERT_EQ(card.partitions.size(), 1u);
    EXPECT_EQ(card.partitions[0].identifier, "disk4s1");
    EXPECT_EQ(card.partitions[0].format, "FAT32");  // from the list entry's content alone
    // The mount point survives because the list entry carries one too, and it is used when the
    // partition's own query gives nothing.
    EXPECT_EQ(card.partitions[0].mountPoint, healthy.partitions[0].mountPoint);
    EXPECT_EQ(card.registryID, healthy.registryID);
}

TEST(CardDiscoveryBay, ReadEligibleCardLeavesOutWhatIsNoCard) {
    BayFixture bay;
    bay.insert(cardNamed("disk4", "CARD"));
    std::set<std::string> system = {"disk0", "disk1"};
    EXPECT_TRUE(readEligibleCard("disk4", system, DiskImages::refused));
    EXPECT_EQ(readEligibleCard("disk3", system, DiskImages::refused), std::nullopt);  // the disk image
    // The same disk was accepted two lines up, so its place in the system set alone rules it out.
    // The answer is an empty optional, not an exception.
    EXPECT_EQ(readEligibleCard("disk4", {"disk4"}, DiskImages::refused), std::nullopt);
}

} // namespace FLINTEL_TEST_FILE
