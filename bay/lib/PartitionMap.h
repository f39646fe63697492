#pragma once
// The on-disk structures the bay reads and writes in a card's raw file: the MBR
// (and GPT, read only) partition maps and just enough of a FAT or exFAT boot sector
// to tell which file system a partition holds, its serial number and its label.
// Reading them back from the raw file is what makes a flashed image show its own
// partitions.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace flintel::bay {

inline constexpr uint64_t kSectorSize = 512;

/// The file systems the bay knows: the first five it recognises in a partition's first
/// sector; APFS and HFS+ only appear on the simulated system disks.
enum class FileSystem { fat12, fat16, fat32, exfat, ntfs, apfs, hfsPlus };

/// The names the disk tool gives a file system.
struct FileSystemNames {
    const char* name;        ///< "FilesystemName": "MS-DOS FAT32"
    const char* type;        ///< "FilesystemType": "msdos"
    const char* visibleName; ///< "FilesystemUserVisibleName": "MS-DOS (FAT32)"
};
FileSystemNames namesOf(FileSystem fileSystem);

/// Text form used in the bay's records: "fat12", "fat16", "fat32", "exfat", "ntfs".
std::string toString(FileSystem fileSystem);
std::optional<FileSystem> fileSystemFromString(const std::string& text);

/// One partition of a map, numbered as the disk tool numbers them (MBR slot 1-4, logical
/// partitions from 5 on; GPT entry index + 1).
struct MapEntry {
    int number = 0;
    uint64_t startSector = 0;
    uint64_t sectorCount = 0;
    std::string content; ///< the disk tool's "Content" for the partition type, e.g. "DOS_FAT_32"
};

/// A whole disk's partition map.
struct PartitionMap {
    std::string scheme; ///< "FDisk_partition_scheme", "GUID_partition_scheme" or "" (none)
    std::vector<MapEntry> entries;
};

/// Reads the partition map of the raw device open on `fd` whose size is `diskSize` bytes.
/// Anything unreadable or malformed gives an empty map.
PartitionMap readPartitionMap(int fd, uint64_t diskSize);

/// What a partition's boot sector says.
struct FoundFileSystem {
    FileSystem fileSystem;
    uint32_t serial = 0;
    std::string label; ///< FAT: the boot sector's label, trailing blanks removed, each byte that
                       ///< isn't UTF-8 as U+FFFD; exFAT: the root directory's label entry
};

/// The file system whose boot sector starts at byte `offset`, if the bay recognises one.
std::optional<FoundFileSystem> detectFileSystem(int fd, uint64_t offset);

/// Writes an MBR holding one partition of `type` from `startSector` to the end of the disk
/// (capped at what 32-bit sector numbers reach). Throws SystemError.
void writeMBR(int fd, uint64_t diskSize, uint64_t startSector, uint8_t type);

/// Writes a FAT32 or exFAT boot sector for a partition at `startSector` of `sectorCount`
/// sectors. Only FAT32 keeps the label in the boot sector. Throws SystemError.
void writeBootSector(int fd, uint64_t startSector, uint64_t sectorCount, FileSystem fileSystem,
                     uint32_t serial, const std::string& label);

/// Gives the byte range back to zeros (a hole in the sparse file). Throws SystemError.
void clearRange(int fd, uint64_t offset, uint64_t length);

/// The MBR partition type bytes the bay writes.
inline constexpr uint8_t kTypeFAT32LBA = 0x0C; ///< what cards formatted elsewhere carry
inline constexpr uint8_t kTypeFAT32 = 0x0B;    ///< what the disk tool's own erase writes
inline constexpr uint8_t kTypeExFAT = 0x07;

} // namespace flintel::bay
