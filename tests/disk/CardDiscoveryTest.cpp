// Card discovery: which disks count as cards, the running system's disks, the
// card order, and reading partitions through a stand-in disk tool.
#include "disk/CardDiscovery.h"

#include "base/Fd.h"
#include "disk/ProcessRunner.h"
#include "support/Thrown.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

using namespace flintel;
using flintel::test::thrownBy;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

namespace FLINTEL_TEST_FILE {

// An external USB card reader with a 32 GB card: a card.
DiskInfo usbCard() {
    // Passes every test of cardVerdict as it stands. The table below starts each row from this
    // disk and changes only the fields that matter to it, so a field altered here shifts the
    // meaning of many rows.
    DiskInfo d;
    d.identifier = "disk4";
    d.isWholeDisk = true;
    d.isInternal = false;
    d.isRemovableMedia = true;
    d.isRemovableOrExternal = true;
    d.isEjectable = true;
    d.isWritable = true;
    d.virtualOrPhysical = "Physical";
    d.busProtocol = "USB";
    d.content = "FDisk_partition_scheme";
    d.size = 32'000'000'000;
    d.parentWholeDisk = "disk4";
    return d;
}

// A stand-in disk tool: each invocation prints the file named after its
// arguments (spaces and slashes made into "_"), or fails like the real tool
// when there is none.
class FakeDiskTool {
public:
    // The script looks for answers beside itself, through the directory of $0, so each instance
    // serves only its own files. It joins the arguments with an underscore after each and turns
    // slashes into dashes: "info -plist disk4" reads "info_-plist_disk4_", and "info -plist /"
    // reads "info_-plist_-_". Without such a file it names its third argument on standard error
    // and exits with 1.
    FakeDiskTool() {
        std::string script =
            "#!/bin/sh\n"
            "f=\"$(dirname \"$0\")/answers/$(printf '%s_' \"$@\" | tr '/' '-')\"\n"
            "if [ -f \"$f\" ]; then cat \"$f\"; exit 0; fi\n"
            "echo \"Could not find disk: $3\" >&2\n"
            "exit 1\n";
        // The answers directory has to exist before the first call of answer or answerText, which
        // only write files into it.
        std::filesystem::create_directories(dir_.path() / "answers");
        std::string tool = (dir_.path() / "diskutil").string();
        writeFile(tool, script);
        // Gives the owner the execute permission, without which the script could not be started as
        // a program.
        std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
        ::setenv("FLINTEL_TOOLS_DIR", dir_.path().c_str(), 1);
    }
    // The environment belongs to the whole process, so the variable must not outlast the object,
    // or later tests would be sent to this tool. For the same reason only one instance can be in
    // effect at a time.
    ~FakeDiskTool() { ::unsetenv("FLINTEL_TOOLS_DIR"); }

    // Serialises the dictionary to XML, so the code under test parses an answer just as it would
    // parse one from the tool.
    void answer(const std::vector<std::string>& args, const PlistDictionary& plist) {
        answerText(args, toXMLPropertyList(PlistValue(plist)));
    }
    // Takes the text as it is, which allows answers that are not property lists or have the wrong
    // root. A second answer for the same arguments replaces the first.
    void answerText(const std::vector<std::string>& args, const std::string& text) {
        std::string name;
        // Has to build the same name as the shell script does: an underscore after every argument,
        // the last included, and dashes for slashes. If the two rules drift apart, every query
        // fails as though no answer had been given.
        for (const std::string& a : args) name += a + "_";
        std::replace(name.begin(), name.end(), '/', '-');
        writeFile(dir_.path() / "answers" / name, text);
    }

private:
    TempDir dir_;
};

// Rows that break two rules at once pin the order of the tests. A partition that is also optical
// is notWholeDisk, an optical disk0 is systemDisk, and an optical disk with APFS content is
// optical. APFS is also judged before disk images: a disk with a physical store stays apfs even
// where images are accepted.
TEST(CardVerdict, TheFirstFailingTestDecides) {
    struct Case {
        std::string what;
        // A plain function pointer suffices because the lambdas in the table capture nothing.
        void (*change)(DiskInfo&);
        // Accepting images does more than lift the diskImage verdict. The allowed image is
        // virtual, not removable and 2^50 bytes in size, yet it still counts as a card, so the
        // later tests do not apply to it.
        DiskImages diskImages;
        CardVerdict verdict;
    };
    constexpr auto refused = DiskImages::refused, accepted = DiskImages::accepted;
    // An internal reader must be on the Secure Digital bus and hold removable media, but need not
    // be ejectable. An external one needs both removable media and ejectability, and
    // isRemovableOrExternal does not make up for missing removable media. The size limit is
    // inclusive: 2,199,023,255,552 bytes, or 2^41, still pass and one byte more is tooLarge.
    const std::vector<Case> cases = {
        {"usb card", [](DiskInfo&) {}, refused, CardVerdict::card},
        {"partition", [](DiskInfo& d) { d.isWholeDisk = false; d.isOptical = true; }, refused, CardVerdict::notWholeDisk},
        {"system disk", [](DiskInfo& d) { d.identifier = "disk0"; d.isOptical = true; }, refused, CardVerdict::systemDisk},
        {"optical", [](DiskInfo& d) { d.isOptical = true; d.content = "EF57347C-0000-11AA-AA11-00306543ECAC"; }, refused, CardVerdict::optical},
        {"apfs container", [](DiskInfo& d) { d.content = "EF57347C-0000-11AA-AA11-00306543ECAC"; }, refused, CardVerdict::apfs},
        {"apfs store", [](DiskInfo& d) { d.apfsPhysicalStores = {"disk4s2"}; d.busProtocol = "Disk Image"; }, accepted, CardVerdict::apfs},
        {"disk image", [](DiskInfo& d) { d.busProtocol = "Disk Image"; d.virtualOrPhysical = "Virtual"; }, refused, CardVerdict::diskImage},
        {"disk image allowed", [](DiskInfo& d) { d.busProtocol = "Disk Image"; d.virtualOrPhysical = "Virtual"; d.size = int64_t{1} << 50; d.isRemovableMedia = false; }, accepted, CardVerdict::card},
        {"virtual", [](DiskInfo& d) { d.virtualOrPhysical = "Virtual"; }, refused, CardVerdict::virtualDisk},
        {"unknown kind", [](DiskInfo& d) { d.virtualOrPhysical = "Unknown"; }, refused, CardVerdict::virtualDisk},
        {"internal sd reader", [](DiskInfo& d) { d.isInternal = true; d.busProtocol = "Secure Digital"; d.isEjectable = false; }, refused, CardVerdict::card},
        {"internal other bus", [](DiskInfo& d) { d.isInternal = true; d.busProtocol = "PCI-Express"; }, refused, CardVerdict::notSecureDigital},
        {"internal sd fixed", [](DiskInfo& d) { d.isInternal = true; d.busProtocol = "Secure Digital"; d.isRemovableMedia = false; }, refused, CardVerdict::notRemovable},
        {"external not ejectable", [](DiskInfo& d) { d.isEjectable = false; }, refused, CardVerdict::notRemovable},
        {"external fixed", [](DiskInfo& d) { d.isRemovableMedia = false; d.isRemovableOrExternal = true; }, refused, CardVerdict::notRemovable},
        {"exactly 2 TiB", [](DiskInfo& d) { d.size = 2'199'023'255'552; }, refused, CardVerdict::card},
        {"one byte more", [](DiskInfo& d) { d.size = 2'199'023'255'553; }, refused, CardVerdict::tooLarge},
    };
    const std::set<std::string> system = {"disk0", "disk1"};
    for (const Case& c : cases) {
        // A new copy for each row, so no change carries over into the next one.
        DiskInfo disk = usbCard();
        c.change(disk);
        EXPECT_EQ(cardVerdict(disk, system, c.diskImages), c.verdict) << c.what;
    }
}

TEST(SystemDisks, FromTheBootVolumesInfo) {
    // Each kind of reference appears once. Store names are cut back to their whole disk, so
    // "disk0s2" gives disk0 and "disk12s34" gives disk12, while "disk" and "media7" have no
    // partition suffix to cut and stay whole. Entries with another key, a number for a name or no
    // dictionary around them are skipped. The parent and the container both name disk3, which
    // appears once in the result.
    PlistDictionary boot{
        {"ParentWholeDisk", "disk3"},
        {"APFSContainerReference", "disk3"},
        {"APFSPhysicalStores",
         PlistArray{PlistDictionary{{"APFSPhysicalStore", "disk0s2"}},
                    PlistDictionary{{"APFSPhysicalStore", "disk12s34"}},
                    PlistDictionary{{"APFSPhysicalStore", "disk"}},
                    PlistDictionary{{"APFSPhysicalStore", "media7"}},
                    PlistDictionary{{"Other", "disk9s1"}},
                    PlistDictionary{{"APFSPhysicalStore", 5}},
                    "disk8s1"}},
    };
    EXPECT_THAT(systemDisks(boot), UnorderedElementsAre("disk3", "disk0", "disk12", "disk", "media7"));

    EXPECT_THAT(systemDisks(PlistDictionary{}), IsEmpty());
    // Each key is judged by itself: a parent of the wrong type and a dictionary in place of the
    // store array are ignored, and the container reference still counts.
    EXPECT_THAT(systemDisks(PlistDictionary{{"ParentWholeDisk", 1},
                                            {"APFSContainerReference", "disk1"},
                                            {"APFSPhysicalStores", PlistDictionary{}}}),
                ElementsAre("disk1"));
}

// Plain text order would put disk10 and disk100 ahead of disk2. Here the numbers 1, 2, 9, 10 and
// 100 decide, and a name that is the beginning of another, such as disk2 and disk2s1, comes first.
TEST(CardOrder, DigitRunsCompareAsNumbers) {
    std::vector<std::string> ids = {"disk10", "disk2", "disk1", "disk9", "disk100", "disk2s1"};
    std::sort(ids.begin(), ids.end(), localizedStandardLess);
    EXPECT_THAT(ids, ElementsAre("disk1", "disk2", "disk2s1", "disk9", "disk10", "disk100"));
    // std::sort needs a strict order, in which nothing is less than itself.
    EXPECT_FALSE(localizedStandardLess("disk4", "disk4"));
}

TEST(DiskServiceError, NamesTheDisk) {
    EXPECT_EQ(DiskServiceError::unreadable("disk4").message(), "Couldn't read details for disk4.");
    // Errors for the same disk are equal, so a test can compare a caught error with a newly built
    // one.
    EXPECT_EQ(DiskServiceError::unreadable("disk4"), DiskServiceError::unreadable("disk4"));
    EXPECT_FALSE(DiskServiceError::unreadable("disk4") == DiskServiceError::unreadable("disk5"));
}

TEST(Partitions, BuiltFromTheListEntryAndThePartitionsOwnInfo) {
    FakeDiskTool tool;
    tool.answer({"info", "-plist", "disk4s1"},
                PlistDictionary{{"MountPoint", "/Volumes/EFI"}, {"FilesystemUserVisibleName", "MS-DOS (FAT32)"}});
    // Disagrees with the list entry on purpose. The partition's own mount point wins over
    // /Volumes/STALE, and its file system name decides the format over the entry's Windows_NTFS,
    // but the volume name comes from the entry: CARD, not FROM INFO.
    tool.answer({"info", "-plist", "disk4s2"},
                PlistDictionary{{"MountPoint", "/Volumes/CARD"}, {"FilesystemUserVisibleName", "ExFAT"},
                                {"VolumeName", "FROM INFO"}});
    // disk4s3: its own query fails; the entry alone describes it.
    tool.answer({"info", "-plist", "disk4s4"}, PlistDictionary{{"MountPoint", ""}});
    // An empty file system name counts as none. The list entry has no content either, which leaves
    // the label "Unknown".
    tool.answer({"info", "-plist", "disk4s5"}, PlistDictionary{{"FilesystemUserVisibleName", ""}});

    // Seven entries give five partitions: the one without a device identifier and the bare string
    // are dropped, and the rest keep their order.
    PlistArray entries{
        PlistDictionary{{"DeviceIdentifier", "disk4s1"}, {"Content", "EFI"}, {"VolumeName", "EFI"}, {"Size", 209715200}},
        PlistDictionary{{"DeviceIdentifier", "disk4s2"}, {"Content", "Windows_NTFS"}, {"VolumeName", "CARD"},
                        {"MountPoint", "/Volumes/STALE"}, {"Size", int64_t{31700000000}}},
        PlistDictionary{{"DeviceIdentifier", "disk4s3"}, {"Content", "DOS_FAT_32"}, {"MountPoint", "/Volumes/LIST"},
                        {"Size", "12"}},
        PlistDictionary{{"Content", "Linux"}},
        "disk4s9",
        PlistDictionary{{"DeviceIdentifier", "disk4s4"}, {"Content", "Microsoft Basic Data"}, {"MountPoint", ""}},
        PlistDictionary{{"DeviceIdentifier", "disk4s5"}, {"VolumeName", 7}},
    };
    std::vector<Partition> found = partitions(entries);
    ASSERT_EQ(found.size(), 5u);

    EXPECT_EQ(found[0], (Partition{"disk4s1", "EFI", "FAT32", "/Volumes/EFI", 209715200, true}));
    EXPECT_EQ(found[1], (Partition{"disk4s2", "CARD", "exFAT", "/Volumes/CARD", 31700000000, false}));
    // The size was given as the text "12", which is not converted, so it reads as 0. The mount
    // point and the format both come from the list entry.
    EXPECT_EQ(found[2], (Partition{"disk4s3", "", "FAT32", "/Volumes/LIST", 0, false}));
    // An empty mount point, here in both sources, means not mounted and becomes an empty optional
    // instead of an empty path.
    EXPECT_EQ(found[3], (Partition{"disk4s4", "", "Windows data", std::nullopt, 0, false}));
    EXPECT_EQ(found[4], (Partition{"disk4s5", "", "Unknown", std::nullopt, 0, false}));
}

TEST(DiskInfoQuery, ReadsTheToolsAnswerOrReportsTheDiskUnreadable) {
    FakeDiskTool tool;
    tool.answer({"info", "-plist", "disk4"},
                PlistDictionary{{"DeviceIdentifier", "disk4"}, {"WholeDisk", true}, {"Size", 1000}});
    // The tool succeeds here, but the answer lacks a device identifier, so no DiskInfo can be
    // built from it. That is reported as an unreadable disk and not as a failed command.
    tool.answer({"info", "-plist", "disk5"}, PlistDictionary{{"WholeDisk", true}});
    // Parses as a property list, but its root is an array where a dictionary is needed. This
    // counts as a CommandError, as the last check shows.
    tool.answerText({"info", "-plist", "disk6"}, "<plist><array/></plist>");

    DiskInfo info = diskInfo("disk4");
    EXPECT_EQ(info.identifier, "disk4");
    EXPECT_EQ(info.size, 1000);

    if (auto error = thrownBy<DiskServiceError>([] { diskInfo("disk5"); })) {
        EXPECT_EQ(error->message(), "Couldn't read details for disk5.");
    }
    if (auto error = thrownBy<CommandError>([] { diskInfo("disk7"); })) {
        // The error names the tool without its directory, and its message is the tool's standard
        // error without the trailing line break.
        EXPECT_EQ(error->command(), "diskutil info -plist disk7");
        EXPECT_EQ(error->message(), "Could not find disk: disk7");
    }
    EXPECT_THROW(diskInfo("disk6"), CommandError);
}

// Walks through the queries in the order they run: first the boot volume, then the disk list.
// Failures of either reach the caller, unlike those of a single disk, because without them neither
// the system disks nor the candidates are known.
TEST(ListCards, RaisesTheErrorsOfTheWholeSystemQueries) {
    FakeDiskTool tool;
    // No answer for "info -plist /".
    EXPECT_THROW(listCards(DiskImages::refused), CommandError);

    tool.answer({"info", "-plist", "/"}, PlistDictionary{{"ParentWholeDisk", "disk0"}});
    tool.answerText({"list", "-plist"}, "not a property list");
    EXPECT_THROW(listCards(DiskImages::refused), PropertyListError);

    tool.answer({"list", "-plist"}, PlistDictionary{{"WholeDisks", PlistArray{"disk0"}}});
    // A machine with nothing but its system disk gives an empty list and no error.
    EXPECT_THAT(listCards(DiskImages::refused), IsEmpty());
}

TEST(ListCards, SkipsSystemDisksAndDisksThatCannotBeRead) {
    FakeDiskTool tool;
    tool.answer({"info", "-plist", "/"}, PlistDictionary{{"ParentWholeDisk", "disk0"}});
    // disk0 is never asked about (no answer would make it fail); disk5 has no
    // answer and no medium in any bay, so it is left out silently.
    tool.answer({"list", "-plist"},
                PlistDictionary{{"AllDisksAndPartitions",
                                 PlistArray{PlistDictionary{{"DeviceIdentifier", "disk0"}},
                                            PlistDictionary{{"DeviceIdentifier", "disk5"}},
                                            PlistDictionary{{"Content", "x"}}, 7}}});
    // An empty directory as the bay makes sure that no medium is found for disk5, whatever the
    // environment held before.
    TempDir emptyBay;
    ::setenv("FLINTEL_BAY", emptyBay.path().c_str(), 1);
    // The entry without an identifier and the bare number 7 are passed over as well.
    EXPECT_THAT(listCards(DiskImages::refused), IsEmpty());
    // Asked for directly, the same disk is an error. It arrives as a DiskServiceError, although
    // diskInfo raises a CommandError for a disk without an answer.
    EXPECT_THROW(readCard("disk5"), DiskServiceError);
    ::unsetenv("FLINTEL_BAY");
}

} // namespace FLINTEL_TEST_FILE
