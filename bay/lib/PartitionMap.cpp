/*
 * Turns the sectors at the start of a card's raw file into a partition map and file system
 * details, and writes the matching sectors back. Reading starts at the MBR, which either hands
 * over to the GPT reader, follows the chain of logical partitions, or yields its own slots; the
 * byte offset of an entry found there can then be given to the boot sector probe. Nothing is kept
 * between calls: each function works on the descriptor it is given, at explicit offsets. Readers
 * answer bad data with empty or partial results, while writers throw.
 */
#include "PartitionMap.h"

#include "base/Bytes.h"
#include "base/Error.h"
#include "base/Fd.h"
#include "base/Text.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/unistr.h>

namespace flintel::bay {

namespace {

using Sector = std::array<unsigned char, kSectorSize>;

// These helpers store the low byte first whatever the host's byte order, as both MBR and FAT
// structures need: put16 of 0x0100 writes 00 01.
void put16(unsigned char* p, uint16_t v) {
    p[0] = v & 0xFF;
    p[1] = v >> 8;
}
void put32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = (v >> (8 * i)) & 0xFF;
}
void put64(unsigned char* p, uint64_t v) {
    put32(p, static_cast<uint32_t>(v));
    put32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Loops because pread may return fewer bytes than asked. Both an error and the end of the file
// give false, so a structure cut off by a short file counts as unreadable and is not parsed half
// filled. pread leaves the descriptor's own position alone.
bool readAt(int fd, uint64_t offset, void* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = retryOnEintr([&] {
            return ::pread(fd, static_cast<char*>(buffer) + done, size - done, static_cast<off_t>(offset + done));
        });
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void writeAt(int fd, uint64_t offset, const void* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = retryOnEintr([&] {
            return ::pwrite(fd, static_cast<const char*>(buffer) + done, size - done, static_cast<off_t>(offset + done));
        });
        // A write that returns 0 sets no errno, so EIO stands in for it; looping on would never
        // make progress.
        if (n <= 0) throw SystemError::fromErrno("Couldn't write the card's raw device", n < 0 ? errno : EIO);
        done += static_cast<size_t>(n);
    }
}

bool hasBootSignature(const Sector& s) { return s[510] == 0x55 && s[511] == 0xAA; }

bool textAt(const Sector& s, size_t offset, const char* text) {
    return std::memcmp(s.data() + offset, text, std::strlen(text)) == 0;
}

std::string mbrContent(uint8_t type) {
    switch (type) {
    case 0x01: return "DOS_FAT_12";
    case 0x04:
    case 0x06:
    case 0x0E: return "DOS_FAT_16";
    case 0x07: return "Windows_NTFS";
    case 0x0B: return "DOS_FAT_32";
    case 0x0C: return "Windows_FAT_32";
    case 0x82: return "Linux_Swap";
    case 0x83: return "Linux";
    case 0xAF: return "Apple_HFS";
    case 0xEF: return "EFI";
    // An unnamed type is shown as its hex byte, for example "0xA5", so the partition still gets a
    // content string. The text takes five bytes with its terminator.
    default: {
        char text[8];
        std::snprintf(text, sizeof text, "0x%02X", type);
        return text;
    }
    }
}

bool isExtended(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

// The first three GUID fields are stored little-endian and the last eight bytes in reading order.
// The bytes 28 73 2A C1 1F F8 D2 11 therefore begin the text "C12A7328-F81F-11D2", the form
// gptContent compares against. The hex digits must stay upper case for those comparisons to match.
std::string guidText(const unsigned char* g) {
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", le32(g), le16(g + 4),
                  le16(g + 6), g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
    return text;
}

std::string gptContent(const std::string& guid) {
    if (guid == "C12A7328-F81F-11D2-BA4B-00A0C93EC93B") return "EFI";
    if (guid == "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7") return "Microsoft Basic Data";
    if (guid == "0FC63DAF-8483-4772-8E79-3D69D8477DE4") return "Linux Filesystem";
    if (guid == "7C3457EF-0000-11AA-AA11-00306543ECAC") return "Apple_APFS";
    if (guid == "48465300-0000-11AA-AA11-00306543ECAC") return "Apple_HFS";
    return guid;
}

// Appends the used entries of the primary GPT to `map`. The header sits in sector 1 and names
// where its entry array starts, how many entries there are and how large each one is. A missing
// signature or an unreadable array leaves the map without entries, with the scheme the caller
// already set.
void readGPT(int fd, PartitionMap& map) {
    Sector header{};
    if (!readAt(fd, kSectorSize, header.data(), header.size()) || !textAt(header, 0, "EFI PART")) return;
    uint64_t entriesLBA = le64(header.data() + 72);
    uint32_t count = le32(header.data() + 80);
    uint32_t entrySize = le32(header.data() + 84);
    // These values come from the disk and size the buffer below, so the limits cap it at 1024 *
    // 4096 bytes, or 4 MiB. The lower bound of 128 also keeps the reads at offsets 32 and 40
    // inside each entry.
    if (entrySize < 128 || entrySize > 4096 || count == 0 || count > 1024) return;
    std::vector<unsigned char> entries(static_cast<size_t>(count) * entrySize);
    if (!readAt(fd, entriesLBA * kSectorSize, entries.data(), entries.size())) return;
    static const unsigned char zero[16] = {};
    for (uint32_t i = 0; i < count; ++i) {
        const unsigned char* e = entries.data() + static_cast<size_t>(i) * entrySize;
        // An all-zero type GUID marks an unused slot. It is skipped but still counted, so later
        // partitions keep the number of their slot.
        if (std::memcmp(e, zero, 16) == 0) continue;
        uint64_t first = le64(e + 32), last = le64(e + 40);
        if (last < first) continue;
        // The last sector is inclusive, hence the + 1: first 2048 and last 4095 make 2048 sectors.
        map.entries.push_back({static_cast<int>(i + 1), first, last - first + 1, gptContent(guidText(e))});
    }
}

// Walks the linked list of extended boot records. Each one describes a logical partition in its
// first slot and points to the next record in its second. Numbering starts at 5, because 1 to 4
// belong to the MBR slots, and the limit of 64 records ends a chain that loops back on itself.
void readLogicalPartitions(int fd, uint64_t extendedStart, PartitionMap& map) {
    uint64_t ebr = extendedStart;
    for (int number = 5; number < 5 + 64; ++number) {
        Sector s{};
        if (!readAt(fd, ebr * kSectorSize, s.data(), s.size()) || !hasBootSignature(s)) return;
        const unsigned char* logical = s.data() + 446;
        const unsigned char* link = logical + 16;
        // The two slots count from different bases: the partition's start is relative to this
        // record, the link to the start of the whole extended partition. With the extended
        // partition at 10000, a first start of 63 gives sector 10063, and a link of 5000 puts the
        // next record at 15000. A record with an empty first slot still uses up its number.
        if (logical[4] != 0 && le32(logical + 12) != 0)
            map.entries.push_back({number, ebr + le32(logical + 8), le32(logical + 12), mbrContent(logical[4])});
        if (!isExtended(link[4]) || le32(link + 8) == 0) return;
        ebr = extendedStart + le32(link + 8);
    }
}

// The volume label of the exFAT file system whose boot sector `boot` was read at `offset`:
// the label entry of its root directory, looked for in the directory's first cluster up to
// the end-of-directory mark. Empty when there is none, the entry is malformed or the boot
// sector's geometry doesn't hold together.
std::string exfatLabel(int fd, uint64_t offset, const Sector& boot) {
    const unsigned sectorShift = boot[108];
    const unsigned clusterShift = boot[109];
    // Both sizes are stored as powers of two. Sectors of 512 to 4096 bytes and clusters of at most
    // 2^25 bytes (32 MiB) are accepted, which keeps the shifts below in range. The sector check
    // has to come first, or 25 - sectorShift could wrap around.
    if (sectorShift < 9 || sectorShift > 12 || clusterShift > 25 - sectorShift) return {};
    const uint64_t heapSector = le32(boot.data() + 88);
    const uint32_t clusterCount = le32(boot.data() + 92);
    const uint32_t rootCluster = le32(boot.data() + 96);
    // Cluster numbers start at 2, so this checks the range and also keeps the subtraction from
    // wrapping.
    if (rootCluster < 2 || rootCluster - 2 >= clusterCount) return {};
    const uint64_t clusterBytes = uint64_t{1} << (sectorShift + clusterShift);
    // With the geometry writeBootSector uses, the heap begins 4096 * 512 bytes (2 MiB) in, and
    // root cluster 4 lies two clusters of 128 KiB further, so the directory starts 2359296 bytes
    // after `offset`.
    const uint64_t root = offset + (heapSector << sectorShift) + (rootCluster - 2) * clusterBytes;

    constexpr uint8_t kEndOfDirectory = 0x00;
    constexpr uint8_t kVolumeLabel = 0x83;
    constexpr unsigned kMaxLabelUnits = 11;
    std::array<unsigned char, 4096> piece{};
    // Reading in 4 KiB pieces keeps the buffer small even for a 32 MiB cluster and stops early at
    // the end mark. Entries are 32 bytes and never straddle two pieces, since both piece and
    // cluster sizes are multiples of 32.
    for (uint64_t done = 0; done < clusterBytes; done += piece.size()) {
        const size_t size = static_cast<size_t>(std::min<uint64_t>(piece.size(), clusterBytes - done));
        if (!readAt(fd, root + done, piece.data(), size)) return {};
        for (size_t at = 0; at + 32 <= size; at += 32) {
            const unsigned char* entry = piece.data() + at;
            if (entry[0] == kEndOfDirectory) return {};
            if (entry[0] != kVolumeLabel) continue;
            const unsigned count = entry[1];
            // Eleven UTF-16 units fill bytes 2 to 23 of the 32-byte entry, so this bound also
            // keeps the loop below inside it.
            if (count > kMaxLabelUnits) return {};
            std::u16string units;
            for (unsigned i = 0; i < count; ++i) units.push_back(static_cast<char16_t>(le16(entry + 2 + 2 * i)));
            // A lone surrogate becomes U+FFFD, so the label is always valid UTF-8.
            std::string label;
            icu::UnicodeString(units.data(), static_cast<int32_t>(units.size())).toUTF8String(label);
            return label;
        }
    }
    return {};
}

} // namespace

FileSystemNames namesOf(FileSystem fileSystem) {
    switch (fileSystem) {
    case FileSystem::fat12: return {"MS-DOS FAT12", "msdos", "MS-DOS (FAT12)"};
    case FileSystem::fat16: return {"MS-DOS FAT16", "msdos", "MS-DOS (FAT16)"};
    case FileSystem::fat32: return {"MS-DOS FAT32", "msdos", "MS-DOS (FAT32)"};
    case FileSystem::exfat: return {"ExFAT", "exfat", "ExFAT"};
    case FileSystem::ntfs: return {"NTFS", "ntfs", "Windows NT File System (NTFS)"};
    case FileSystem::apfs: return {"APFS", "apfs", "APFS"};
    case FileSystem::hfsPlus: return {"Journaled HFS+", "hfs", "Mac OS Extended (Journaled)"};
    }
    return {"", "", ""};
}

std::string toString(FileSystem fileSystem) {
    switch (fileSystem) {
    case FileSystem::fat12: return "fat12";
    case FileSystem::fat16: return "fat16";
    case FileSystem::fat32: return "fat32";
    case FileSystem::exfat: return "exfat";
    case FileSystem::ntfs: return "ntfs";
    case FileSystem::apfs: return "apfs";
    case FileSystem::hfsPlus: return "hfs";
    }
    return "";
}

// Matches only the five file systems listed here, so "apfs" and "hfs" give nullopt although
// toString can produce them. Going through toString keeps the two directions in step.
std::optional<FileSystem> fileSystemFromString(const std::string& text) {
    for (FileSystem f : {FileSystem::fat12, FileSystem::fat16, FileSystem::fat32, FileSystem::exfat, FileSystem::ntfs})
        if (toString(f) == text) return f;
    return std::nullopt;
}

// Makes three passes over the four slots: the first decides whether this is a partition table at
// all, the second looks for a GPT, and the third collects the partitions. An empty scheme in the
// result means no table was found.
PartitionMap readPartitionMap(int fd, uint64_t diskSize) {
    PartitionMap map;
    Sector mbr{};
    if (!readAt(fd, 0, mbr.data(), mbr.size()) || !hasBootSignature(mbr)) return map;
    for (int slot = 0; slot < 4; ++slot) {
        uint8_t flag = mbr[446 + 16 * slot];
        // A file system's boot sector also ends in 55 AA, so the signature alone doesn't prove a
        // table. A real slot's first byte is 0x00 or 0x80 (active).
        if (flag != 0x00 && flag != 0x80) return map; // boot code, not a partition table
    }
    map.scheme = "FDisk_partition_scheme";
    for (int slot = 0; slot < 4; ++slot) {
        const unsigned char* e = mbr.data() + 446 + 16 * slot;
        // Type 0xEE is the protective entry of a GPT disk. Looking for it in every slot before
        // collecting anything means the MBR's own entries never mix with those of the GPT.
        if (e[4] == 0xEE) {
            map = PartitionMap{"GUID_partition_scheme", {}};
            readGPT(fd, map);
            return map;
        }
    }
    for (int slot = 0; slot < 4; ++slot) {
        const unsigned char* e = mbr.data() + 446 + 16 * slot;
        uint8_t type = e[4];
        uint64_t start = le32(e + 8), count = le32(e + 12);
        if (type == 0 || count == 0) continue;
        if (isExtended(type)) {
            readLogicalPartitions(fd, start, map);
            continue;
        }
        map.entries.push_back({slot + 1, start, count, mbrContent(type)});
    }
    // Logical partitions are appended when their extended slot is reached, so a primary in a later
    // slot lands after them: 1, 5, 6, 3 becomes 1, 3, 5, 6.
    std::stable_sort(map.entries.begin(), map.entries.end(),
                     [](const MapEntry& a, const MapEntry& b) { return a.number < b.number; });
    (void)diskSize;
    return map;
}

std::optional<FoundFileSystem> detectFileSystem(int fd, uint64_t offset) {
    Sector s{};
    if (!readAt(fd, offset, s.data(), s.size()) || !hasBootSignature(s)) return std::nullopt;
    // A FAT label is bytes in whatever code page the formatting system used; each byte
    // that isn't UTF-8 shows as U+FFFD, so the name shown and the mount folder made from
    // it are always valid text.
    auto label = [&](size_t at) {
        std::string text(reinterpret_cast<const char*>(s.data() + at), 11);
        // The field is blank-padded to 11 bytes, so a field of blanks alone gives an empty label
        // rather than a string of spaces.
        size_t end = text.find_last_not_of(' ');
        return end == std::string::npos ? std::string() : repairUTF8(text.substr(0, end + 1));
    };
    if (textAt(s, 3, "EXFAT   ")) return FoundFileSystem{FileSystem::exfat, le32(s.data() + 100), exfatLabel(fd, offset, s)};
    if (textAt(s, 3, "NTFS    ")) return FoundFileSystem{FileSystem::ntfs, le32(s.data() + 72), ""};
    // This is the bytes-per-sector field of a FAT boot sector, where zero rules FAT out. exFAT
    // keeps zeros there, so its check has to come before this one.
    if (le16(s.data() + 11) == 0) return std::nullopt;
    // FAT32 has a longer parameter block, so its serial, label and type text lie 28 bytes further
    // on than in FAT12 and FAT16: 67, 71 and 82 against 39, 43 and 54.
    if (textAt(s, 82, "FAT32   ")) return FoundFileSystem{FileSystem::fat32, le32(s.data() + 67), label(71)};
    if (textAt(s, 54, "FAT16   ")) return FoundFileSystem{FileSystem::fat16, le32(s.data() + 39), label(43)};
    if (textAt(s, 54, "FAT12   ")) return FoundFileSystem{FileSystem::fat12, le32(s.data() + 39), label(43)};
    return std::nullopt;
}

// Builds the sector from zeros, so any boot code and the other three slots are replaced too.
void writeMBR(int fd, uint64_t diskSize, uint64_t startSector, uint8_t type) {
    Sector s{};
    uint64_t total = diskSize / kSectorSize;
    // A 1 GiB disk has 2097152 sectors, so a start at 2048 leaves 2095104. A start at or past the
    // end gives 0, which readPartitionMap treats as an empty slot.
    uint64_t count = total > startSector ? std::min<uint64_t>(total - startSector, 0xFFFFFFFFu) : 0;
    unsigned char* e = s.data() + 446;
    e[0] = 0x00;
    e[1] = 0xFE, e[2] = 0xFF, e[3] = 0xFF; // CHS unused: LBA only
    e[4] = type;
    e[5] = 0xFE, e[6] = 0xFF, e[7] = 0xFF;
    put32(e + 8, static_cast<uint32_t>(startSector));
    put32(e + 12, static_cast<uint32_t>(count));
    s[510] = 0x55;
    s[511] = 0xAA;
    writeAt(fd, 0, s.data(), s.size());
}

// Writes a single sector: the allocation tables and the root directory it points to are left as
// they are. Any file system other than exFAT takes the FAT32 branch, and `label` is used only
// there.
void writeBootSector(int fd, uint64_t startSector, uint64_t sectorCount, FileSystem fileSystem, uint32_t serial,
                     const std::string& label) {
    Sector s{};
    if (fileSystem == FileSystem::exfat) {
        s[0] = 0xEB, s[1] = 0x76, s[2] = 0x90;
        std::memcpy(s.data() + 3, "EXFAT   ", 8);
        put64(s.data() + 64, startSector);
        put64(s.data() + 72, sectorCount);
        put32(s.data() + 80, 2048);                      // FAT offset
        put32(s.data() + 84, 2048);                      // FAT length
        put32(s.data() + 88, 4096);                      // cluster heap offset
        // A cluster is 256 sectors and the heap starts at 4096, so 1052672 sectors give 4096
        // clusters. A partition no larger than the heap offset gets 0 instead of wrapping around.
        put32(s.data() + 92, static_cast<uint32_t>(sectorCount > 4096 ? (sectorCount - 4096) / 256 : 0));
        put32(s.data() + 96, 4);                         // root directory cluster
        put32(s.data() + 100, serial);
        put16(s.data() + 104, 0x0100);                   // revision 1.0
        s[108] = 9;                                      // 512-byte sectors
        s[109] = 8;                                      // 128 KiB clusters
        s[110] = 1;                                      // one FAT
        s[111] = 0x80;
    } else {
        s[0] = 0xEB, s[1] = 0x58, s[2] = 0x90;
        std::memcpy(s.data() + 3, "BSD  4.4", 8);
        put16(s.data() + 11, kSectorSize);
        // 1 << 21 sectors are 1 GiB, so clusters are 8 KiB below 16 GiB, 16 KiB below 32 GiB and
        // 32 KiB from there on.
        uint8_t perCluster = sectorCount < (16ull << 21) ? 16 : sectorCount < (32ull << 21) ? 32 : 64;
        s[13] = perCluster;
        put16(s.data() + 14, 32);                        // reserved sectors
        s[16] = 2;                                       // FATs
        s[21] = 0xF8;                                    // fixed media
        put16(s.data() + 24, 32);
        put16(s.data() + 26, 255);
        put32(s.data() + 28, static_cast<uint32_t>(startSector));
        put32(s.data() + 32, static_cast<uint32_t>(std::min<uint64_t>(sectorCount, 0xFFFFFFFFu)));
        // Each cluster needs a 4-byte table entry, rounded up to whole sectors: 2097152 sectors at
        // 16 per cluster are 131072 clusters, 524288 bytes and so 1024 sectors.
        put32(s.data() + 36, static_cast<uint32_t>((sectorCount / perCluster * 4 + kSectorSize - 1) / kSectorSize));
        put32(s.data() + 44, 2);                         // root directory cluster
        put16(s.data() + 48, 1);                         // FSInfo sector
        put16(s.data() + 50, 6);                         // backup boot sector
        s[64] = 0x80;
        s[66] = 0x29;
        put32(s.data() + 67, serial);
        std::string padded = (label.empty() ? std::string("NO NAME") : label).substr(0, 11);
        padded.resize(11, ' ');
        std::memcpy(s.data() + 71, padded.data(), 11);
        std::memcpy(s.data() + 82, "FAT32   ", 8);
    }
    s[510] = 0x55;
    s[511] = 0xAA;
    writeAt(fd, startSector * kSectorSize, s.data(), s.size());
}

void clearRange(int fd, uint64_t offset, uint64_t length) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw SystemError::fromErrno("Couldn't read the card's raw device", errno);
    uint64_t size = static_cast<uint64_t>(st.st_size);
    if (offset >= size) return;
    // Clamping to the file's end keeps the fallback below from growing the file with zeros, and
    // keeps offset + length from running past it.
    length = std::min(length, size - offset);
    if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                    static_cast<off_t>(length)) == 0)
        return;
    // Where the file system under the raw file can't punch holes, zeros are written instead, 1 MiB
    // at a time. The range reads back the same but takes up real space.
    static const std::vector<unsigned char> zeros(1 << 20);
    for (uint64_t done = 0; done < length;) {
        size_t piece = static_cast<size_t>(std::min<uint64_t>(zeros.size(), length - done));
        writeAt(fd, offset + done, zeros.data(), piece);
        done += piece;
    }
}

} // namespace flintel::bay
