// Card records: reading a disk's info dictionary with its defaults, the format
// and scheme labels, and the texts and equality of a card.
#include "disk/Card.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace flintel;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace FLINTEL_TEST_FILE {

// A realistic info dictionary of a card in a USB reader, read back through the
// XML property-list parser as it would come from the tool.
PlistDictionary cardInfo() {
    PlistDictionary info{
        {"DeviceIdentifier", "disk4"},
        {"WholeDisk", true},
        {"Internal", false},
        {"RemovableMedia", true},
        {"RemovableMediaOrExternalDevice", true},
        {"Ejectable", true},
        {"WritableMedia", true},
        {"VirtualOrPhysical", "Physical"},
        {"BusProtocol", "USB"},
        {"Content", "FDisk_partition_scheme"},
        {"MediaName", "SD Card Reader"},
        {"Size", int64_t{31914983424}},
        {"ParentWholeDisk", "disk4"},
        {"DeviceBlockSize", 512},
    };
    // asDictionary points into the parsed value, a temporary that ends with this statement.
    // Returning by value copies the dictionary out in time, so callers may change their copy
    // freely.
    return *parsePropertyList(toXMLPropertyList(PlistValue(info))).asDictionary();
}

// An empty mount means an unmounted partition. The size is the same 1000 for all of them, since
// the texts tested with these partitions do not depend on it.
Partition part(std::string id, std::string name, std::optional<std::string> mount,
                    bool efi = false, std::string format = "FAT32") {
    return Partition{std::move(id), std::move(name), std::move(format), std::move(mount), 1000, efi};
}

// Leaves the registry ID unset and the other disk fields at their defaults, so only what a test
// passes in or changes afterwards can make two cards differ.
Card card(std::vector<Partition> partitions, std::string mediaName = "Reader") {
    Card c;
    c.disk.identifier = "disk4";
    c.disk.mediaName = std::move(mediaName);
    c.partitions = std::move(partitions);
    return c;
}

TEST(DiskInfo, ReadsEveryKeyOfTheInfoDictionary) {
    std::optional<DiskInfo> info = DiskInfo::fromPlist(cardInfo());
    // Checked first, since every line below reads through the optional.
    ASSERT_TRUE(info);
    EXPECT_EQ(info->identifier, "disk4");
    EXPECT_TRUE(info->isWholeDisk);
    EXPECT_FALSE(info->isInternal);
    EXPECT_TRUE(info->isRemovableMedia);
    EXPECT_TRUE(info->isRemovableOrExternal);
    EXPECT_TRUE(info->isEjectable);
    EXPECT_TRUE(info->isWritable);
    EXPECT_FALSE(info->isOptical);
    EXPECT_EQ(info->virtualOrPhysical, "Physical");
    EXPECT_EQ(info->busProtocol, "USB");
    EXPECT_EQ(info->content, "FDisk_partition_scheme");
    EXPECT_EQ(info->mediaName, "SD Card Reader");
    EXPECT_EQ(info->size, 31914983424);
    EXPECT_EQ(info->parentWholeDisk, "disk4");
    EXPECT_THAT(info->apfsPhysicalStores, IsEmpty());
}

// The defaults lean towards not being a card. A disk that doesn't say whether it is internal
// counts as internal, and cardVerdict then asks for the Secure Digital bus. The kind "Unknown" is
// turned down there as virtualDisk. The parent falls back to the disk's own identifier.
TEST(DiskInfo, MissingKeysTakeTheirDefaults) {
    std::optional<DiskInfo> info = DiskInfo::fromPlist(PlistDictionary{{"DeviceIdentifier", "disk7"}});
    ASSERT_TRUE(info);
    DiskInfo expected;
    expected.identifier = "disk7";
    expected.isWholeDisk = false;
    expected.isInternal = true;
    expected.virtualOrPhysical = "Unknown";
    expected.parentWholeDisk = "disk7";
    EXPECT_EQ(*info, expected);
    EXPECT_EQ(info->size, 0);
    EXPECT_EQ(info->busProtocol, "");
}

// Nothing is converted between types. Text "true", the numbers 0 and 1 or a size written as text
// count the same as a missing key.
TEST(DiskInfo, MistypedKeysTakeTheirDefaults) {
    PlistDictionary plist = cardInfo();
    plist.set("WholeDisk", "true");
    // A number, which would mean false if it were converted. The default of true has to win
    // instead.
    plist.set("Internal", 0);
    plist.set("RemovableMedia", "yes");
    plist.set("RemovableMediaOrExternalDevice", 1);
    plist.set("Ejectable", PlistArray{true});
    plist.set("WritableMedia", PlistDictionary{});
    plist.set("VirtualOrPhysical", true);
    plist.set("BusProtocol", 3);
    plist.set("Content", PlistArray{});
    plist.set("MediaName", false);
    plist.set("Size", "31914983424");
    plist.set("ParentWholeDisk", 4);
    // A single dictionary where an array of them belongs, which gives an empty store list although
    // the key inside is the right one.
    plist.set("APFSPhysicalStores", PlistDictionary{{"APFSPhysicalStore", "disk0s2"}});

    std::optional<DiskInfo> info = DiskInfo::fromPlist(plist);
    ASSERT_TRUE(info);
    // Only the identifier and the parent are set, so everything else compares with the defaults of
    // the struct. Those must therefore match what fromPlist assumes for missing keys, and a change
    // to one side needs the same change on the other.
    DiskInfo expected;
    expected.identifier = "disk4";
    expected.parentWholeDisk = "disk4";
    EXPECT_EQ(*info, expected);
}

// The identifier is the one key with no default, because without it there is no disk to speak of.
// A number in its place is no better than a missing key.
TEST(DiskInfo, IsNotBuiltWithoutATextDeviceIdentifier) {
    EXPECT_FALSE(DiskInfo::fromPlist(PlistDictionary{}));
    PlistDictionary plist = cardInfo();
    plist.set("DeviceIdentifier", 4);
    EXPECT_FALSE(DiskInfo::fromPlist(plist));
    plist.remove("DeviceIdentifier");
    EXPECT_FALSE(DiskInfo::fromPlist(plist));
}

// The presence of either key decides, so even a value of false marks the disk as optical.
TEST(DiskInfo, AnyOpticalKeyMakesTheDiskOpticalWhateverItsValue) {
    for (const char* key : {"OpticalDeviceType", "OpticalMediaType"}) {
        for (PlistValue value : {PlistValue(false), PlistValue("CD-ROM"), PlistValue(PlistArray{})}) {
            PlistDictionary plist = cardInfo();
            plist.set(key, value);
            // The optional is read without a check because cardInfo always supplies the
            // identifier, the only thing that could keep the result from being built.
            EXPECT_TRUE(DiskInfo::fromPlist(plist)->isOptical) << key;
        }
    }
}

TEST(DiskInfo, ReadsThePhysicalStoresSkippingEntriesWithoutOne) {
    PlistDictionary plist = cardInfo();
    plist.set("APFSPhysicalStores",
              PlistArray{PlistDictionary{{"APFSPhysicalStore", "disk0s2"}},
                         PlistDictionary{{"Other", "disk9"}},
                         "disk8s1",
                         PlistDictionary{{"APFSPhysicalStore", 5}},
                         PlistDictionary{{"APFSPhysicalStore", "disk1s2"}}});
    // The partition suffix stays here, so "disk0s2" is kept whole, while systemDisks cuts it back
    // to disk0. The stores keep the order of the array.
    EXPECT_THAT(DiskInfo::fromPlist(plist)->apfsPhysicalStores, ElementsAre("disk0s2", "disk1s2"));
}

// A real number counts when it is whole, so 64e9 becomes 64000000000, while 1.5 is dropped for 0
// and not rounded. The first value does not fit in 32 bits, which guards against a narrower type
// on the way.
TEST(DiskInfo, SizeIsReadAsASigned64BitNumber) {
    struct Case {
        PlistValue value;
        int64_t size;
    };
    const std::vector<Case> cases = {
        {PlistValue(int64_t{2199023255553}), 2199023255553},
        {PlistValue(64e9), 64000000000},
        {PlistValue(1.5), 0},
        {PlistValue("64000000000"), 0},
        {PlistValue(), 0},
    };
    for (const Case& c : cases) {
        PlistDictionary plist = cardInfo();
        plist.set("Size", c.value);
        EXPECT_EQ(DiskInfo::fromPlist(plist)->size, c.size);
    }
}

// A non-empty file system name always wins over the content: "ExFAT" with Windows_NTFS is exFAT.
// Known names get a short label, and others pass through unchanged, which "ms-dos (fat32)" shows
// to be a case-sensitive match. A missing or empty name hands over to the content by the same
// pattern, and only when that is empty too is the label "Unknown".
TEST(FilesystemName, LabelsFromTheFileSystemNameElseFromTheContent) {
    struct Case {
        std::optional<std::string> name;
        std::string content;
        std::string label;
    };
    const std::vector<Case> cases = {
        {"MS-DOS (FAT32)", "Windows_NTFS", "FAT32"},
        {"MS-DOS (FAT16)", "", "FAT16"},
        {"MS-DOS (FAT12)", "", "FAT12"},
        {"ExFAT", "Windows_NTFS", "exFAT"},
        {"APFS", "Linux", "APFS"},
        {"ms-dos (fat32)", "", "ms-dos (fat32)"},
        {"", "Microsoft Basic Data", "Windows data"},
        {std::nullopt, "DOS_FAT_32", "FAT32"},
        {std::nullopt, "Windows_FAT_32", "FAT32"},
        {std::nullopt, "Windows_NTFS", "NTFS"},
        {std::nullopt, "Linux", "Linux"},
        {std::nullopt, "Linux Filesystem", "Linux"},
        {std::nullopt, "Microsoft Basic Data", "Windows data"},
        {std::nullopt, "", "Unknown"},
        {std::nullopt, "Apple_HFS", "Apple_HFS"},
        {std::nullopt, "EFI", "EFI"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(filesystemName(c.name, c.content), c.label) << c.name.value_or("-") << "/" << c.content;
}

// Matching is exact, so the lower-case spelling is not taken for MBR but kept as another scheme
// with its text. Empty content means no scheme at all, which differs from an unknown one.
TEST(PartitionScheme, FromTheWholeDisksContent) {
    EXPECT_EQ(partitionScheme("FDisk_partition_scheme"), PartitionScheme::mbr());
    EXPECT_EQ(partitionScheme("GUID_partition_scheme"), PartitionScheme::gpt());
    EXPECT_EQ(partitionScheme("Apple_partition_scheme"), PartitionScheme::apm());
    EXPECT_EQ(partitionScheme(""), PartitionScheme::none());
    EXPECT_EQ(partitionScheme("fdisk_partition_scheme"), PartitionScheme::other("fdisk_partition_scheme"));
    // Two unknown schemes are equal only if their texts are.
    EXPECT_NE(PartitionScheme::other("a"), PartitionScheme::other("b"));
}

// Unmounted partitions leave no gap or empty entry, so positions in this list do not match
// positions in the partitions vector.
TEST(Card, MountPointsInPartitionOrder) {
    Card c = card({part("disk4s1", "A", "/Volumes/A"), part("disk4s2", "B", std::nullopt),
                   part("disk4s3", "C", "/Volumes/C")});
    EXPECT_THAT(c.mountPoints(), ElementsAre("/Volumes/A", "/Volumes/C"));
    EXPECT_THAT(card({}).mountPoints(), IsEmpty());
}

// The name is sought in steps. First comes a mounted volume with a name, then any named volume in
// partition order, then the media name, and at last "Untitled card". EFI partitions never give the
// name, even when they are the only ones mounted. A mounted volume without a name is passed over
// too, so the unmounted NAMED wins over it.
TEST(Card, DisplayNamePrefersAMountedNamedVolume) {
    struct Case {
        std::vector<Partition> partitions;
        std::string mediaName;
        std::string name;
    };
    const std::vector<Case> cases = {
        {{part("disk4s1", "OFF", std::nullopt), part("disk4s2", "ON", "/Volumes/ON")}, "R", "ON"},
        {{part("disk4s1", "FIRST", std::nullopt), part("disk4s2", "SECOND", std::nullopt)}, "R", "FIRST"},
        {{part("disk4s1", "EFI", "/Volumes/EFI", true), part("disk4s2", "DATA", std::nullopt)}, "R", "DATA"},
        {{part("disk4s1", "", "/Volumes/Untitled"), part("disk4s2", "NAMED", std::nullopt)}, "R", "NAMED"},
        {{part("disk4s1", "EFI", std::nullopt, true)}, "Builtin SDXC Reader", "Builtin SDXC Reader"},
        {{part("disk4s1", "EFI", std::nullopt, true)}, "", "Untitled card"},
        {{}, "", "Untitled card"},
    };
    for (const Case& c : cases) EXPECT_EQ(card(c.partitions, c.mediaName).displayName(), c.name);
}

// EFI partitions are left out of the count: two data partitions and one EFI make "2 partitions",
// and one of each shows just the format of the data partition. A card with only an EFI partition
// says so and is not called empty.
TEST(Card, PartitionSummary) {
    EXPECT_EQ(card({}).partitionSummary(), "Empty");
    EXPECT_EQ(card({part("disk4s1", "EFI", std::nullopt, true)}).partitionSummary(), "EFI only");
    EXPECT_EQ(card({part("disk4s1", "EFI", std::nullopt, true),
                    part("disk4s2", "CARD", "/Volumes/CARD", false, "exFAT")})
                  .partitionSummary(),
              "exFAT");
    EXPECT_EQ(card({part("disk4s1", "A", std::nullopt), part("disk4s2", "B", std::nullopt),
                    part("disk4s3", "EFI", std::nullopt, true)})
                  .partitionSummary(),
              "2 partitions");
}

TEST(Card, EqualityComparesDiskPartitionsAndRegistryID) {
    Card a = card({part("disk4s1", "CARD", "/Volumes/CARD")});
    a.registryID = 42;
    Card b = a;
    EXPECT_EQ(a, b);

    // An ID on one side only makes the cards differ; when both are without one, they are equal
    // again.
    b.registryID.reset();
    EXPECT_NE(a, b);
    a.registryID.reset();
    EXPECT_EQ(a, b);
    // Zero is an ID like any other and must not be taken for a missing one.
    b.registryID = 0;
    EXPECT_NE(a, b);

    Card c = a;
    c.partitions[0].mountPoint.reset();
    EXPECT_NE(a, c);
    // Copied from a again before each change, so every comparison tests a single difference.
    c = a;
    c.partitions.push_back(part("disk4s2", "X", std::nullopt));
    EXPECT_NE(a, c);
    c = a;
    c.disk.size = 1;
    EXPECT_NE(a, c);
}

// Text, arrays and dictionaries come back as pointers that are null when the key is missing or
// holds another type, while booleans and integers come back as optionals. The defaults of DiskInfo
// for mistyped keys depend on this strictness.
TEST(PropertyList, TypedLookupsTreatOtherTypesAsMissing) {
    PlistDictionary d{{"t", "text"}, {"b", true}, {"i", 7}, {"r", 2.5}, {"a", PlistArray{1}},
                      {"d", PlistDictionary{{"x", 1}}}};
    EXPECT_EQ(*d.text("t"), "text");
    EXPECT_EQ(d.text("b"), nullptr);
    EXPECT_EQ(d.boolean("b"), true);
    // Numbers and booleans stay apart in both directions: 7 is not true, and true is not 1.
    EXPECT_EQ(d.boolean("i"), std::nullopt);
    EXPECT_EQ(d.integer("i"), 7);
    EXPECT_EQ(d.integer("b"), std::nullopt);
    // 2.5 has no exact integer value, so it counts as missing and is not cut to 2.
    EXPECT_EQ(d.integer("r"), std::nullopt);
    EXPECT_EQ(d.array("d"), nullptr);
    EXPECT_EQ(d.array("a")->size(), 1u);
    EXPECT_EQ(d.dictionary("a"), nullptr);
    EXPECT_EQ(d.dictionary("d")->integer("x"), 1);
    EXPECT_EQ(d.text("missing"), nullptr);
    EXPECT_FALSE(d.contains("missing"));
}

// The values are those a text format may easily damage: letters outside ASCII, a negative number,
// 2^40 as one beyond 32 bits, and a list of mixed types. The real number 0.25 is exact in binary,
// so comparing for equality is sound.
TEST(PropertyList, SurvivesAnXMLRoundTrip) {
    PlistDictionary d{{"name", "Caf\u00E9 \u00B7 card"}, {"n", int64_t{-5}}, {"big", int64_t{1} << 40},
                      {"flag", false}, {"real", 0.25},
                      {"list", PlistArray{PlistDictionary{{"k", "v"}}, "x"}}};
    PlistValue back = parsePropertyList(toXMLPropertyList(PlistValue(d)));
    ASSERT_NE(back.asDictionary(), nullptr);
    EXPECT_EQ(*back.asDictionary(), d);
}

// The nested document is well formed, with 5000 arrays opened and closed, so depth is the only
// ground for rejecting it. It has to end in the ordinary exception and not in an exhausted stack.
TEST(PropertyList, RejectsMalformedAndDeeplyNestedInput) {
    std::string deep = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
    for (int i = 0; i < 5000; ++i) deep += "<array>";
    for (int i = 0; i < 5000; ++i) deep += "</array>";
    deep += "</plist>";
    // The other inputs are an empty string, the bare header of a binary property list, a document
    // cut off after a key, and bytes that are not UTF-8. Failure messages show only the first 20
    // bytes, which keeps the deep document out of the output.
    for (const std::string& bytes : {std::string(), std::string("bplist00"), std::string("<plist><dict><key>a</key>"),
                                     std::string("\xff\xfe garbage"), deep})
        EXPECT_THROW(parsePropertyList(bytes), PropertyListError) << bytes.substr(0, 20);
}

} // namespace FLINTEL_TEST_FILE
