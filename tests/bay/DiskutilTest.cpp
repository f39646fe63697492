// The bay's disk tool: every query and action the system runs, with the keys, exit
// statuses and output lines the system reads.
#include "bay/BayTestHelpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <sys/wait.h>
#include <unistd.h>

using namespace flintel;
using namespace flintel::test;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace FLINTEL_TEST_FILE {

// A typical test builds its options here, inserts the card into a BayFixture, runs the tool, then
// compares the printed property list or text with the folders and the raw file behind the bay. The
// three arguments are set and the other options keep their defaults, so a test that needs a
// locked, small, unmounted or pre-filled card changes the returned value before insert. For
// example, card("disk4") is a FAT32 card named SDCARD.
CardOptions card(std::string disk, std::string name = "SDCARD", std::string filesystem = "fat32") {
    CardOptions options;
    options.disk = std::move(disk);
    options.name = std::move(name);
    options.filesystem = std::move(filesystem);
    return options;
}

// Splits on newlines and drops them. A final newline adds no empty last element, but an empty line
// in the middle is kept: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The root volume's whole disk is the container, disk1, while the partition that stores it is
// disk0s2 on another disk. A reader must follow APFSPhysicalStores to get from "/" to the
// hardware.
TEST(Diskutil, RootVolumeNamesTheBootContainerAndItsStore) {
    BayFixture bay;
    PlistDoc root = diskutilPlist({"info", "-plist", "/"});
    EXPECT_EQ(text(root.root(), "ParentWholeDisk"), "disk1");
    EXPECT_EQ(text(root.root(), "APFSContainerReference"), "disk1");
    EXPECT_EQ(text(root.root(), "MountPoint"), "/");
    std::vector<plist_t> stores = elements(item(root.root(), "APFSPhysicalStores"));
    // Stops the test here if the list is empty, because the next check indexes its first element.
    ASSERT_EQ(stores.size(), 1u);
    EXPECT_EQ(text(stores[0], "APFSPhysicalStore"), "disk0s2");
}

// The keys the card records are built from, for the kinds of reader the bay simulates.
TEST(Diskutil, WholeDiskInfoCarriesTheDiskKeys) {
    // One kind of reader and the values that differ for it; the keys checked with constants
    // further down must be the same for all four.
    struct Case {
        const char* label;
        CardOptions options;
        bool internal, writable;
        const char* bus;
    };
    // The lock changes WritableMedia alone; the other keys match the plain USB card.
    CardOptions locked = card("disk4");
    locked.locked = true;
    // An internal reader is told apart by Internal and BusProtocol, yet its card must still count
    // as removable and ejectable.
    CardOptions internal = card("disk4");
    internal.internal = true;
    CardOptions media = card("disk4");
    media.media = "Generic MassStorageClass";
    // The unit is decimal: 64MB means 64,000,000 bytes here, not 67,108,864.
    media.size = "64MB";
    const Case cases[] = {{"usb", card("disk4"), false, true, "USB"},
                          {"locked", locked, false, false, "USB"},
                          {"internal", internal, true, true, "Secure Digital"},
                          {"media", media, false, true, "USB"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new bay for each case, since each one inserts its card under the same identifier,
        // disk4.
        BayFixture bay;
        bay.insert(c.options);
        PlistDoc info = diskutilPlist({"info", "-plist", "disk4"});
        // A bare handle into the document, so info has to stay in scope for as long as d is read.
        plist_t d = info.root();
        EXPECT_EQ(text(d, "DeviceIdentifier"), "disk4");
        EXPECT_EQ(text(d, "ParentWholeDisk"), "disk4");
        EXPECT_EQ(flag(d, "WholeDisk"), true);
        EXPECT_EQ(flag(d, "Internal"), c.internal);
        EXPECT_EQ(flag(d, "RemovableMedia"), true);
        EXPECT_EQ(flag(d, "RemovableMediaOrExternalDevice"), true);
        EXPECT_EQ(flag(d, "Ejectable"), true);
        EXPECT_EQ(flag(d, "WritableMedia"), c.writable);
        EXPECT_EQ(text(d, "VirtualOrPhysical"), "Physical");
        EXPECT_EQ(text(d, "BusProtocol"), c.bus);
        EXPECT_EQ(text(d, "Content"), "FDisk_partition_scheme");
        // An option left empty expects the bay's default reader name; a given one must come
        // through unchanged.
        EXPECT_EQ(text(d, "MediaName"), c.options.media.empty() ? "SD Card Reader" : c.options.media);
        EXPECT_EQ(number(d, "Size"), c.options.size == "64MB" ? 64'000'000u : 32'000'000'000u);
        // These keys must be absent altogether, not present with an empty value, so the check is
        // on the item itself and not on its text.
        EXPECT_EQ(item(d, "OpticalDeviceType"), nullptr);
        EXPECT_EQ(item(d, "OpticalMediaType"), nullptr);
        EXPECT_EQ(item(d, "APFSPhysicalStores"), nullptr);
    }
}

// Asks about one volume in four ways (identifier, mount path, mount path with a trailing slash,
// device path) and expects the same record each time.
TEST(Diskutil, PartitionAndMountPathInfoAgree) {
    BayFixture bay;
    bay.insert(card("disk4", "SDCARD", "fat32"));
    bay.insert(card("disk5", "GAMES", "exfat"));
    // The expected answers for one partition. Content comes from the partition type, which exFAT
    // shares with NTFS, so the ExFAT card reads Windows_NTFS; FilesystemUserVisibleName is the key
    // that tells the real format.
    struct Case {
        const char* partition;
        const char* name;
        const char* visibleName;
        const char* content;
    };
    for (const Case& c : {Case{"disk4s1", "SDCARD", "MS-DOS (FAT32)", "Windows_FAT_32"},
                          Case{"disk5s1", "GAMES", "ExFAT", "Windows_NTFS"}}) {
        SCOPED_TRACE(c.partition);
        std::string mount = (bay.volumesRoot() / c.name).string();
        // The paths queried below are built from this folder, so a wrong mount point would make
        // the rest of the pass meaningless.
        ASSERT_EQ(bay.mountedPath(c.partition), fs::path(mount));
        for (const std::string& argument : {std::string(c.partition), mount, mount + "/", "/dev/" + std::string(c.partition)}) {
            PlistDoc info = diskutilPlist({"info", "-plist", argument});
            EXPECT_EQ(text(info.root(), "DeviceIdentifier"), c.partition);
            EXPECT_EQ(text(info.root(), "MountPoint"), mount);
            EXPECT_EQ(text(info.root(), "VolumeName"), c.name);
            // Cutting to five characters turns "disk4s1" into "disk4". That holds for one-digit
            // disk numbers; "disk10s1" would become "disk1".
            EXPECT_EQ(text(info.root(), "ParentWholeDisk"), std::string(c.partition).substr(0, 5));
            EXPECT_EQ(text(info.root(), "FilesystemUserVisibleName"), c.visibleName);
            EXPECT_EQ(text(info.root(), "Content"), c.content);
            EXPECT_EQ(flag(info.root(), "WholeDisk"), false);
        }
    }
    // A folder inside a volume is not a mount point.
    ToolResult inside = BayFixture::run("diskutil", {"info", "-plist", (bay.volumesRoot() / "SDCARD" / "Roms").string()});
    EXPECT_EQ(inside.status, 1);
}

// System disks come first, then cards by number. The card numbers are chosen so that sorting as
// text would fail: "disk10" comes before "disk2" as text, but 2 comes before 10.
TEST(Diskutil, ListingHoldsSystemDisksAndCardsInNumberOrder) {
    BayFixture bay;
    // The higher number goes in first, so a listing in order of insertion would fail as well.
    bay.insert(card("disk10", "TEN"));
    CardOptions quiet = card("disk2", "QUIET", "exfat");
    // The card is in the reader but its volume isn't mounted, which is how the listing's missing
    // MountPoint is tested below.
    quiet.mounted = false;
    bay.insert(quiet);

    PlistDoc all = diskutilPlist({"list", "-plist"});
    plist_t entries = item(all.root(), "AllDisksAndPartitions");
    EXPECT_THAT(identifiers(entries), ElementsAre("disk0", "disk1", "disk3", "disk2", "disk10"));
    EXPECT_THAT(identifiers(item(elements(entries)[0], "Partitions")), ElementsAre("disk0s1", "disk0s2"));

    PlistDoc one = diskutilPlist({"list", "-plist", "disk2"});
    std::vector<plist_t> only = elements(item(one.root(), "AllDisksAndPartitions"));
    // Naming a disk narrows the listing to that one entry, in the same outer structure as the full
    // list.
    ASSERT_EQ(only.size(), 1u);
    std::vector<plist_t> partitions = elements(item(only[0], "Partitions"));
    ASSERT_EQ(partitions.size(), 1u);
    EXPECT_EQ(text(partitions[0], "DeviceIdentifier"), "disk2s1");
    EXPECT_EQ(text(partitions[0], "Content"), "Windows_NTFS");
    EXPECT_EQ(text(partitions[0], "VolumeName"), "QUIET");
    EXPECT_EQ(item(partitions[0], "MountPoint"), nullptr); // not mounted
    // The partition starts at sector 8192 and runs to the end of the card: 32,000,000,000 -
    // 4,194,304 = 31,995,805,696 bytes.
    EXPECT_EQ(number(partitions[0], "Size"), 32'000'000'000u - 8192 * 512);

    PlistDoc ten = diskutilPlist({"list", "-plist", "disk10"});
    plist_t tenPartition = elements(item(elements(item(ten.root(), "AllDisksAndPartitions"))[0], "Partitions"))[0];
    // The counterpart of the unmounted card above: a mounted partition does carry its MountPoint
    // in the listing.
    EXPECT_EQ(text(tenPartition, "MountPoint"), (bay.volumesRoot() / "TEN").string());
}

// A listing reads the map in the raw file, so whatever was written there shows.
TEST(Diskutil, ListingReadsThePartitionMapFromTheRawFile) {
    BayFixture bay;
    bay.insert(card("disk4"));
    // The writes below go straight into this file, past the tool, so the listing can't answer from
    // what it knew when the card was inserted.
    fs::path raw = bay.rawPath("disk4");

    // Two MBR partitions and a logical one in an extended partition, none over the file
    // system the card came with (at sector 8192).
    std::string table = mbrEntry(0x0C, 2048, 4096) + mbrEntry(0x83, 10240, 8192) + mbrEntry(0x0F, 20480, 4096) +
                        std::string(16, '\0') + "\x55\xAA";
    // Three 16-byte entries, one empty entry and the two signature bytes make 66 bytes, which fill
    // the first sector from offset 446 to its end at 512.
    writeBytes(raw, 446, table);
    // The extended partition's own table sits in its first sector, 20480. The logical partition's
    // start of 64 counts from there, so it begins at sector 20544. The 48 zero bytes leave the
    // other three entries empty, which ends the chain.
    writeBytes(raw, 20480 * 512 + 446, mbrEntry(0xEF, 64, 1024) + std::string(48, '\0') + "\x55\xAA");
    PlistDoc mbr = diskutilPlist({"list", "-plist", "disk4"});
    plist_t entry = elements(item(mbr.root(), "AllDisksAndPartitions"))[0];
    EXPECT_EQ(text(entry, "Content"), "FDisk_partition_scheme");
    std::vector<plist_t> parts = elements(item(entry, "Partitions"));
    // Slot 3 is the extended partition, a container that isn't listed itself. Logical partitions
    // are numbered from 5, after the four primary slots, hence the jump from s2 to s5.
    EXPECT_THAT(identifiers(item(entry, "Partitions")), ElementsAre("disk4s1", "disk4s2", "disk4s5"));
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(text(parts[0], "Content"), "Windows_FAT_32");
    EXPECT_EQ(text(parts[1], "Content"), "Linux");
    EXPECT_EQ(text(parts[2], "Content"), "EFI");
    EXPECT_EQ(number(parts[1], "Size"), 8192u * 512);
    for (plist_t p : parts) EXPECT_EQ(item(p, "VolumeName"), nullptr); // no file system there

    // A GPT: protective MBR, header, two entries.
    writeBytes(raw, 446, mbrEntry(0xEE, 1, 0xFFFFFFFF) + std::string(48, '\0') + "\x55\xAA");
    // Just the fields set below are filled in. The others, checksums included, stay zero, and the
    // listing is expected to accept the table all the same.
    std::string header(92, '\0');
    header.replace(0, 8, "EFI PART");
    // Stores the low n bytes of v, lowest byte first, as GPT fields are laid out: put(header, 80,
    // 128, 4) writes 80 00 00 00 in hexadecimal. The string must already reach at + n, because the
    // indexing doesn't extend it.
    auto put = [](std::string& s, size_t at, uint64_t v, int n) {
        for (int i = 0; i < n; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    put(header, 72, 2, 8);   // entries at LBA 2
    put(header, 80, 128, 4); // 128 entries
    put(header, 84, 128, 4); // of 128 bytes
    // The header belongs in sector 1, right after the protective MBR.
    writeBytes(raw, 512, header);
    const unsigned char efi[16] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11, 0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
    const unsigned char data[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44, 0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
    // Room for the whole table the header announces: 128 entries of 128 bytes, 16,384 bytes in
    // all. Unused entries stay zero and must not be listed.
    std::string entries(128 * 128, '\0');
    entries.replace(0, 16, reinterpret_cast<const char*>(efi), 16);
    // Within an entry the type takes the first 16 bytes, the first sector is at 32 and the last
    // sector at 40. The last sector is part of the partition, so 40 to 409639 is 409,600 sectors.
    put(entries, 32, 40, 8), put(entries, 40, 409639, 8);
    entries.replace(128, 16, reinterpret_cast<const char*>(data), 16);
    // The second entry begins 128 bytes in, so its fields are at the same offsets plus 128.
    put(entries, 128 + 32, 409640, 8), put(entries, 128 + 40, 509639, 8);
    // Byte 1024 is sector 2, the place the header gives for the entries.
    writeBytes(raw, 1024, entries);
    PlistDoc gpt = diskutilPlist({"list", "-plist", "disk4"});
    entry = elements(item(gpt.root(), "AllDisksAndPartitions"))[0];
    EXPECT_EQ(text(entry, "Content"), "GUID_partition_scheme");
    parts = elements(item(entry, "Partitions"));
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(text(parts[0], "Content"), "EFI");
    EXPECT_EQ(text(parts[1], "Content"), "Microsoft Basic Data");
    // Both ends count: 509639 - 409640 + 1 = 100,000 sectors. Leaving out the 1 would give a size
    // one sector short.
    EXPECT_EQ(number(parts[1], "Size"), 100000u * 512);

    // No map at all.
    writeBytes(raw, 0, std::string(1024, '\0'));
    // The 1024 zero bytes wipe both the MBR and the GPT header. The GPT entries from byte 1024 on
    // are still in the file, but with nothing pointing to them the disk counts as having no map.
    PlistDoc none = diskutilPlist({"info", "-plist", "disk4"});
    EXPECT_EQ(text(none.root(), "Content"), "");
}

// A FAT32 file system found in raw (a flashed image) is listed with its label and mounts.
TEST(Diskutil, AFileSystemWrittenByAnotherToolIsListedAndMounts) {
    BayFixture bay;
    bay.insert(card("disk4", "OLD"));
    // The card's own volume is taken off first, so that the raw file is rewritten under an
    // unmounted partition and the later mount has to look at it afresh.
    ASSERT_EQ(BayFixture::run("diskutil", {"unmountDisk", "/dev/disk4"}).status, 0);
    fs::path raw = bay.rawPath("disk4");
    // A single boot sector is enough: no allocation table or directory is written, only the fields
    // set here.
    std::string boot(512, '\0');
    // The value is stored low byte first, so 0 and 2 make 0x0200, which is 512.
    boot[11] = 0, boot[12] = 2; // 512 bytes per sector
    boot.replace(67, 4, "\x01\x02\x03\x04");
    // The label field is 11 bytes wide and padded with spaces; the padding must be gone from the
    // reported name.
    boot.replace(71, 11, "FLASHED    ");
    boot.replace(82, 8, "FAT32   ");
    boot[510] = '\x55', boot[511] = '\xAA';
    // The file system has to begin where the card's existing partition begins, at sector 8192; the
    // partition map itself is left alone.
    writeBytes(raw, 8192 * 512, boot);

    PlistDoc info = diskutilPlist({"info", "-plist", "disk4s1"});
    EXPECT_EQ(text(info.root(), "VolumeName"), "FLASHED");
    // The new name is known before the volume is mounted, so it is read from the raw file and not
    // from a folder.
    EXPECT_EQ(text(info.root(), "MountPoint"), "");
    ToolResult mount = BayFixture::run("diskutil", {"mount", "disk4s1"});
    EXPECT_EQ(mount.status, 0) << mount.err;
    EXPECT_EQ(mount.out, "Volume FLASHED on disk4s1 mounted\n");
    EXPECT_EQ(bay.mountedPath("disk4s1"), bay.volumesRoot() / "FLASHED");
    // The raw file now holds a different file system, so nothing from the old volume may show up
    // in the mounted folder.
    EXPECT_TRUE(fs::is_empty(bay.volumesRoot() / "FLASHED"));
    EXPECT_FALSE(fs::exists(bay.volumesRoot() / "OLD"));
}

// Covers disks, partitions and paths that don't exist, a format the erase doesn't take, system
// disks that may not be unmounted or erased, and an unknown command. Each must leave stdout empty,
// so a caller never parses half an answer.
TEST(Diskutil, FailuresExitOneWithOneLineOnStderr) {
    BayFixture bay;
    bay.insert(card("disk4"));
    const std::vector<std::vector<std::string>> invocations = {
        {"info", "-plist", "disk9"},
        {"info", "-plist", "disk4s7"},
        {"info", "-plist", "/no/such/volume"},
        {"list", "-plist", "disk9"},
        {"unmountDisk", "/dev/disk9"},
        {"unmountDisk", "force", "/dev/disk9"},
        {"eraseDisk", "FAT32", "SDCARD", "MBRFormat", "/dev/disk9"},
        {"eraseDisk", "HFS+", "SDCARD", "MBRFormat", "/dev/disk4"},
        {"unmount", "/no/such/volume"},
        {"mount", "disk4s7"},
        {"eject", "/dev/disk9"},
        {"eraseDisk", "FAT32", "SDCARD", "MBRFormat", "/dev/disk0"},
        {"unmountDisk", "/dev/disk0"},
        {"frobnicate"},
    };
    for (const auto& args : invocations) {
        SCOPED_TRACE(::testing::PrintToString(args));
        ToolResult result = BayFixture::run("diskutil", args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        // Needed by the next check: for an empty text find returns npos, and size() - 1 wraps
        // round to the same value, so the comparison would pass.
        ASSERT_FALSE(result.err.empty());
        // The first newline must be the last character, which means exactly one line, properly
        // ended.
        EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
    }
}

// Follows an erase through all its traces: the progress lines, the map in the raw file, the
// folders and the info record.
TEST(Diskutil, EraseWritesAnMBRAndANewEmptyVolume) {
    // What differs by format. An erased FAT32 card gets type 0x0B and reads DOS_FAT_32, unlike a
    // freshly inserted one, which reads Windows_FAT_32.
    struct Case {
        const char* format;
        unsigned char type;
        const char* formattingLine;
        const char* content;
    };
    for (const Case& c : {Case{"FAT32", 0x0B, "Formatting disk4s1 as MS-DOS (FAT32) with name FRESH", "DOS_FAT_32"},
                          Case{"ExFAT", 0x07, "Formatting disk4s1 as ExFAT with name FRESH", "Windows_NTFS"}}) {
        SCOPED_TRACE(c.format);
        BayFixture bay;
        TempDir files;
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before insert uses the folder.
        std::ofstream(files.path() / "old.txt") << "old";
        CardOptions options = card("disk4", "OLD");
        options.files = files.path();
        bay.insert(options);

        ToolResult erase = BayFixture::run("diskutil", {"eraseDisk", c.format, "FRESH", "MBRFormat", "/dev/disk4"});
        ASSERT_EQ(erase.status, 0) << erase.err;
        std::vector<std::string> out = lines(erase.out);
        // Keeps the lines that begin a known step, in the order printed. Other lines may appear
        // between them without failing the test.
        std::vector<std::string> progress;
        for (const std::string& line : out)
            for (const char* prefix : {"Started erase", "Unmounting", "Creating the partition map", "Waiting for partitions",
                                       "Formatting", "Mounting", "Finished erase"})
                if (line.starts_with(prefix)) progress.push_back(line);
        EXPECT_THAT(progress, ElementsAre("Started erase on disk4", "Unmounting disk", "Creating the partition map",
                                          "Waiting for partitions to activate", c.formattingLine, "Mounting disk",
                                          "Finished erase on disk4"));

        // The four partition entries and the signature. Offsets in this string are relative to the
        // first entry: type at 4, start sector at 8, second entry at 16, signature at 64.
        std::string mbr = readBytes(bay.rawPath("disk4"), 446, 66);
        EXPECT_EQ(static_cast<unsigned char>(mbr[4]), c.type);
        // The length is passed explicitly because the text begins with a zero byte and would
        // otherwise be taken as empty. Read low byte first, the four bytes are 0x0800, or 2048.
        EXPECT_EQ(mbr.substr(8, 4), std::string("\x00\x08\x00\x00", 4)); // starts at sector 2048
        EXPECT_EQ(mbr.substr(16, 48), std::string(48, '\0'));
        EXPECT_EQ(mbr.substr(64), "\x55\xAA");

        EXPECT_FALSE(fs::exists(bay.volumesRoot() / "OLD"));
        ASSERT_EQ(bay.mountedPath("disk4s1"), bay.volumesRoot() / "FRESH");
        // The old card's old.txt must not survive into the new volume.
        EXPECT_TRUE(fs::is_empty(bay.volumesRoot() / "FRESH"));
        PlistDoc info = diskutilPlist({"info", "-plist", "disk4s1"});
        EXPECT_EQ(text(info.root(), "VolumeName"), "FRESH");
        EXPECT_EQ(text(info.root(), "Content"), c.content);
        // One partition takes everything after the first 2048 sectors: 32,000,000,000 - 1,048,576
        // = 31,998,951,424 bytes.
        EXPECT_EQ(number(info.root(), "Size"), 32'000'000'000u - 2048 * 512);
    }
}

// A volume's files have to survive an unmount and come back at the next mount, while two cards of
// the same name must not share a folder.
TEST(Diskutil, UnmountAndMountMoveTheFilesAndKeepNamesApart) {
    BayFixture bay;
    TempDir files;
    fs::create_directories(files.path() / "Roms");
    std::ofstream(files.path() / "Roms" / "game.bin") << "game";
    CardOptions first = card("disk4");
    first.files = files.path();
    bay.insert(first);
    bay.insert(card("disk5")); // same name: mounts beside it

    // The first card holds the plain name, so the second gets a number after a blank; its volume
    // name isn't changed by that.
    EXPECT_EQ(bay.mountedPath("disk5s1"), bay.volumesRoot() / "SDCARD 1");
    ToolResult unmountDisk = BayFixture::run("diskutil", {"unmountDisk", "/dev/disk4"});
    EXPECT_EQ(unmountDisk.out, "Unmount of all volumes on disk4 was successful\n");
    EXPECT_EQ(bay.mountedPath("disk4s1"), std::nullopt);
    EXPECT_FALSE(fs::exists(bay.volumesRoot() / "SDCARD"));
    // While unmounted, the files are kept in a folder outside the mount point; volumePath finds
    // them there.
    EXPECT_TRUE(fs::exists(*bay.volumePath("disk4s1") / "Roms" / "game.bin"));

    // A nobrowse mount uses the same folder and prints the same message as a plain one. Only the
    // bay's own listing, checked below, shows the difference.
    ToolResult hidden = BayFixture::run("diskutil", {"mount", "nobrowse", "disk4s1"});
    EXPECT_EQ(hidden.out, "Volume SDCARD on disk4s1 mounted\n");
    EXPECT_EQ(bay.mountedPath("disk4s1"), bay.volumesRoot() / "SDCARD");
    EXPECT_TRUE(fs::exists(bay.volumesRoot() / "SDCARD" / "Roms" / "game.bin"));
    EXPECT_THAT(bay.cardbay({"list"}), HasSubstr("(hidden)"));

    ToolResult unmount = BayFixture::run("diskutil", {"unmount", (bay.volumesRoot() / "SDCARD").string()});
    EXPECT_EQ(unmount.out, "Volume SDCARD on disk4s1 unmounted\n");
    // The forced form has its own wording, so a caller that matches the text must know which form
    // it ran.
    ToolResult force = BayFixture::run("diskutil", {"unmountDisk", "force", "/dev/disk5"});
    EXPECT_EQ(force.out, "Forced unmount of all volumes on disk5 was successful\n");
    // The clean-up form: unmounting a partition that isn't mounted.
    EXPECT_EQ(BayFixture::run("diskutil", {"unmount", "disk4s1"}).status, 1);
}

// A blocker is a file named after the disk that holds the process number of whoever refuses the
// mount. It counts only while that process is alive.
TEST(Diskutil, MountHonoursALiveMountBlocker) {
    BayFixture bay;
    bay.insert(card("disk4"));
    // The identifier disk40 begins with disk4, so this card shows that the blocker is matched by
    // the whole name.
    bay.insert(card("disk40", "OTHER"));
    ASSERT_EQ(BayFixture::run("diskutil", {"unmountDisk", "/dev/disk4"}).status, 0);
    ASSERT_EQ(BayFixture::run("diskutil", {"unmountDisk", "/dev/disk40"}).status, 0);
    fs::create_directories(bay.root() / "blocks");
    // The test's own process number, which is certain to be alive while the mount is tried.
    std::ofstream(bay.root() / "blocks" / "disk4") << ::getpid() << "\n";

    ToolResult refused = BayFixture::run("diskutil", {"mount", "disk4s1"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "Volume on disk4s1 failed to mount: Flintel is writing this card\n");
    // The blocker for disk4 is still in place here and must not hold back disk40.
    EXPECT_EQ(BayFixture::run("diskutil", {"mount", "disk40s1"}).status, 0);

    // A refusal whose process has ended no longer counts.
    std::ofstream(bay.root() / "blocks" / "disk4") << 999999999 << "\n";
    // Linux process numbers stay at or below 4,194,304, so 999999999 can't belong to a running
    // process.
    EXPECT_EQ(BayFixture::run("diskutil", {"mount", "disk4s1"}).status, 0);
}

// A process that works in `folder` (its working directory) until this is destroyed; then
// it ends and is reaped.
struct WorkerInFolder {
    // Stays -1 if a pipe can't be made or the fork fails; the destructor then has nothing to wait
    // for.
    pid_t pid = -1;
    Fd release; // closing it ends the worker

    // Returns once the child has changed into the folder or has failed to. Without that handshake
    // a test could run the tool before the folder is in use.
    explicit WorkerInFolder(const fs::path& folder) {
        // The child reports on ready; the parent holds done open and closes it to let the child
        // go. O_CLOEXEC on both keeps programs started meanwhile from inheriting an end, which
        // would keep the child waiting after the release.
        int ready[2];
        int done[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        if (::pipe2(done, O_CLOEXEC) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            // From here on this is the child. It must give up its own copy of the write end of
            // done, or its read below would never see the end of the pipe.
            char byte = 1;
            ::close(done[1]);
            // _exit ends the child without running the exit handlers or flushing the output
            // buffers it copied from the test process.
            if (::chdir(folder.c_str()) != 0) ::_exit(1);
            // Sent after the folder change, so the byte means the folder is in use.
            if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
            // Nothing is ever written to this pipe; the read blocks until the parent closes its
            // end, then returns 0.
            while (::read(done[0], &byte, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(done[0]);
        char byte = 0;
        // Returns with the byte, or with nothing if the child ended early. That works because the
        // parent closed its own write end above; otherwise a failed child would leave it waiting
        // here.
        if (pid > 0) (void)::read(ready[0], &byte, 1);
        ::close(ready[0]);
        release = Fd(done[1]);
    }
    ~WorkerInFolder() {
        // Closing comes before waiting: the child ends only when the pipe closes, so the other
        // order would hang.
        release = Fd();
        int status = 0;
        // Collects the ended child, so that no process is left in the folder when the next step
        // runs.
        if (pid > 0) ::waitpid(pid, &status, 0);
    }
};

// As on a real system, a volume that a process has a file or folder of open, or works in,
// can't be unmounted or ejected politely; a forced unmount takes it all the same.
TEST(Diskutil, AVolumeInUseRefusesAPlainUnmountButNotAForcedOne) {
    BayFixture bay;
    bay.insert(card("disk4"));
    const fs::path volume = bay.volumesRoot() / "SDCARD";
    fs::create_directories(volume / "Roms/gb");
    std::ofstream(volume / "Roms/gb/game.gb") << "game";

    // A way of keeping the volume busy. The hold lasts as long as the returned pointer;
    // shared_ptr<void> remembers how to destroy the Fd or worker inside it, so both kinds fit one
    // table.
    struct Holder {
        const char* what;
        std::function<std::shared_ptr<void>()> hold;
    };
    // Returns a function and opens nothing yet. The open happens when a pass of the loop calls
    // hold, so the three ways of holding don't overlap. The path is captured by value because the
    // argument is gone by then.
    auto openFile = [](fs::path path, int flags) {
        return [path, flags]() -> std::shared_ptr<void> { return std::make_shared<Fd>(::open(path.c_str(), flags)); };
    };
    const Holder holders[] = {
        {"the volume's folder open", openFile(volume, O_RDONLY | O_DIRECTORY | O_CLOEXEC)},
        {"a file deep in it open", openFile(volume / "Roms/gb/game.gb", O_RDONLY | O_CLOEXEC)},
        {"a process working in a folder of it",
         [&]() -> std::shared_ptr<void> { return std::make_shared<WorkerInFolder>(volume / "Roms"); }},
    };
    for (const Holder& h : holders) {
        SCOPED_TRACE(h.what);
        {
            // Lives to the end of this inner block, which is what separates the refused unmounts
            // from the polite one after it.
            const std::shared_ptr<void> held = h.hold();
            ToolResult unmountDisk = BayFixture::run("diskutil", {"unmountDisk", "/dev/disk4"});
            EXPECT_EQ(unmountDisk.status, 1);
            EXPECT_THAT(unmountDisk.err, HasSubstr("Unmount of disk4 failed: at least one volume could not be unmounted"));
            ToolResult unmount = BayFixture::run("diskutil", {"unmount", volume.string()});
            EXPECT_EQ(unmount.status, 1);
            EXPECT_THAT(unmount.err, HasSubstr("Volume SDCARD on disk4s1 failed to unmount"));
            EXPECT_EQ(BayFixture::run("diskutil", {"eject", "/dev/disk4"}).status, 1);
            // Three refusals in a row must not have moved the volume even partly.
            EXPECT_EQ(bay.mountedPath("disk4s1"), volume);

            ToolResult forced = BayFixture::run("diskutil", {"unmountDisk", "force", "/dev/disk4"});
            EXPECT_EQ(forced.status, 0) << forced.err;
            EXPECT_EQ(bay.mountedPath("disk4s1"), std::nullopt);
            // The forced unmount took the volume off, so it goes back on for the polite unmount
            // below to have something to do.
            ASSERT_EQ(BayFixture::run("diskutil", {"mount", "disk4s1"}).status, 0);
        }
        // Once let go, the volume unmounts politely.
        ToolResult unmount = BayFixture::run("diskutil", {"unmount", volume.string()});
        EXPECT_EQ(unmount.status, 0) << unmount.err;
        // Restores the mounted state that the next holder, and the check after the loop, start
        // from.
        ASSERT_EQ(BayFixture::run("diskutil", {"mount", "disk4s1"}).status, 0);
    }
    // A folder beside the volume whose name begins like it is not the volume.
    fs::create_directories(bay.volumesRoot() / "SDCARDX");
    // Stays open during the unmount. Comparing paths as plain text would take SDCARDX for
    // something inside SDCARD, so the match has to end at a path separator.
    const Fd beside(::open((bay.volumesRoot() / "SDCARDX").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(BayFixture::run("diskutil", {"unmountDisk", "/dev/disk4"}).status, 0);
}

// After an eject the disk is gone for every query, yet the raw file stays so that what was written
// to the card can still be examined.
TEST(Diskutil, EjectTakesTheCardAwayButKeepsItsRawFile) {
    BayFixture bay;
    bay.insert(card("disk4"));
    ToolResult eject = BayFixture::run("diskutil", {"eject", "/dev/disk4"});
    EXPECT_EQ(eject.status, 0);
    EXPECT_EQ(eject.out, "Disk /dev/disk4 ejected\n");
    EXPECT_FALSE(fs::exists(bay.volumesRoot() / "SDCARD"));
    // The device path is what a reader would open and disappears with the card; the file behind
    // it, checked next, doesn't.
    EXPECT_FALSE(fs::exists(bay.rawDevicePath("disk4")));
    EXPECT_TRUE(fs::exists(bay.rawPath("disk4")));
    EXPECT_EQ(BayFixture::run("diskutil", {"info", "-plist", "disk4"}).status, 1);
    PlistDoc all = diskutilPlist({"list", "-plist"});
    EXPECT_THAT(identifiers(item(all.root(), "AllDisksAndPartitions")), ElementsAre("disk0", "disk1", "disk3"));
    // Both the partition and the whole disk must be announced as gone. Their order and any other
    // events are left open.
    EXPECT_THAT(bay.events(), ::testing::IsSupersetOf({"disappeared disk4s1", "disappeared disk4"}));
}

// A card too small for the erase's partition is refused before anything is written.
TEST(Diskutil, AnEraseWithNoRoomForAPartitionFailsAndLeavesTheCardAsItWas) {
    // The partition starts at 1 MiB and needs 1 MiB itself. The third size is 2 MiB less one
    // 512-byte sector, 2,097,152 - 512 = 2,096,640, the closest miss.
    for (const char* size : {"4KiB", "1MiB", "2096640"}) {
        SCOPED_TRACE(size);
        BayFixture bay;
        // A card without a file system or partition map, so an empty Content at the end shows that
        // no map was written.
        CardOptions tiny = card("disk4", "SDCARD", "none");
        tiny.size = size;
        bay.insert(tiny);
        const fs::path raw = bay.rawPath("disk4");
        // A mark in the first sector, where a new partition map would go.
        writeBytes(raw, 0, "left by the user");
        const uintmax_t before = fs::file_size(raw);
        const std::string bytes = readBytes(raw, 0, before);

        ToolResult erase = BayFixture::run("diskutil", {"eraseDisk", "FAT32", "TINY", "MBRFormat", "/dev/disk4"});
        EXPECT_EQ(erase.status, 1);
        EXPECT_THAT(erase.err, HasSubstr("too small"));
        EXPECT_EQ(fs::file_size(raw), before);
        // Compared inside EXPECT_TRUE so that a failure prints a short message and not up to two
        // megabytes of bytes.
        EXPECT_TRUE(readBytes(raw, 0, before) == bytes) << "the raw file changed";
        PlistDoc info = diskutilPlist({"info", "-plist", "disk4"});
        EXPECT_EQ(text(info.root(), "Content"), "");
    }
    // The smallest card that takes it: 1 MiB before the partition and 1 MiB in it.
    BayFixture bay;
    CardOptions small = card("disk4", "SDCARD", "none");
    small.size = "2MiB";
    bay.insert(small);
    ToolResult erase = BayFixture::run("diskutil", {"eraseDisk", "FAT32", "SMALL", "MBRFormat", "/dev/disk4"});
    ASSERT_EQ(erase.status, 0) << erase.err;
    // The erase must fit the card as it is and not make the file longer.
    EXPECT_EQ(fs::file_size(bay.rawPath("disk4")), 2u << 20);
    PlistDoc info = diskutilPlist({"info", "-plist", "disk4s1"});
    EXPECT_EQ(text(info.root(), "VolumeName"), "SMALL");
    // 2,097,152 - 1,048,576 leaves exactly 1,048,576 bytes, the smallest partition accepted.
    EXPECT_EQ(number(info.root(), "Size"), 1u << 20);
}

// An exFAT file system found in raw keeps its name in the root directory's label entry.
TEST(Diskutil, AnExFATFileSystemWrittenByAnotherToolIsListedWithItsLabel) {
    // A label as stored on the card and what must become of it. The count is kept apart from the
    // label's real length so that a case can give a false one.
    struct Case {
        const char* what;
        std::u16string label;
        unsigned char count; // the entry's character count
        const char* name;
        const char* folder;
    };
    // A slash can't be in a folder name, so the mount folder gets a colon while the reported name
    // keeps the slash. Half a surrogate pair becomes U+FFFD. The label field holds 11 characters,
    // so a count of 12 makes the label invalid: the name is empty and the volume mounts as
    // Untitled.
    const Case cases[] = {
        {"plain", u"FLASHEX", 7, "FLASHEX", "FLASHEX"},
        {"accents and a slash", u"Spiele/Ü", 8, "Spiele/Ü", "Spiele:Ü"},
        {"a lone surrogate", u"A\xD800", 2, "A\uFFFD", "A\uFFFD"},
        {"a count past the field", u"TOOLONG", 12, "", "Untitled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BayFixture bay;
        bay.insert(card("disk4", "OLD", "exfat"));
        ASSERT_EQ(BayFixture::run("diskutil", {"unmountDisk", "/dev/disk4"}).status, 0);
        const uint64_t volume = 8192 * 512;
        std::string boot(512, '\0');
        boot.replace(3, 8, "EXFAT   ");
        // The explicit length keeps the zero bytes, which would otherwise end the text after the
        // first byte.
        boot.replace(88, 4, std::string("\x40\x00\x00\x00", 4)); // cluster heap at sector 64
        boot.replace(92, 4, std::string("\x64\x00\x00\x00", 4)); // 100 clusters
        boot.replace(96, 4, std::string("\x05\x00\x00\x00", 4)); // root directory in cluster 5
        boot.replace(100, 4, "\x11\x22\x33\x44");
        // Sizes are stored as powers of two: 2^9 is 512 bytes to a sector, and 2^3 is 8 sectors,
        // or 4096 bytes, to a cluster.
        boot[108] = 9; // 512-byte sectors
        boot[109] = 3; // 4 KiB clusters
        boot[510] = '\x55', boot[511] = '\xAA';
        writeBytes(bay.rawPath("disk4"), volume, boot);
        // Directory entries are 32 bytes each. The allocation bitmap's entry comes first, so the
        // reader has to go past it to find the label.
        std::string bitmap(32, '\0');
        bitmap[0] = '\x81';
        std::string label(32, '\0');
        label[0] = '\x83';
        label[1] = static_cast<char>(c.count);
        // Writes UTF-16 with the low byte first, starting after the type and count bytes: U+D800
        // becomes 00 D8. The longest label here has 8 characters and ends at byte 18 of 32.
        for (size_t i = 0; i < c.label.size(); ++i) {
            label[2 + 2 * i] = static_cast<char>(c.label[i] & 0xFF);
            label[3 + 2 * i] = static_cast<char>(c.label[i] >> 8);
        }
        // Clusters are numbered from 2, so cluster 5 is the fourth in the heap: 64 + 3 * 8 =
        // sector 88 of the volume.
        writeBytes(bay.rawPath("disk4"), volume + (64 + 3 * 8) * 512, bitmap + label);

        PlistDoc info = diskutilPlist({"info", "-plist", "disk4s1"});
        EXPECT_EQ(text(info.root(), "VolumeName"), c.name);
        EXPECT_EQ(text(info.root(), "FilesystemUserVisibleName"), "ExFAT");
        ToolResult mount = BayFixture::run("diskutil", {"mount", "disk4s1"});
        // Even the volume with an unusable label must mount; a bad name isn't a reason to refuse
        // it.
        ASSERT_EQ(mount.status, 0) << mount.err;
        EXPECT_EQ(bay.mountedPath("disk4s1"), bay.volumesRoot() / c.folder);
    }
}

} // namespace FLINTEL_TEST_FILE
