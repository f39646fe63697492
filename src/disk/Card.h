#pragma once
// The plain records that describe a card everywhere in the system: the whole
// disk as the disk tool reports it, its partitions, and the card (disk,
// partitions and the identity of the medium).
#include "disk/PropertyList.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace flintel {

/// A whole disk as `diskutil info -plist` describes it.
struct DiskInfo {
    std::string identifier;              // "DeviceIdentifier"
    bool isWholeDisk = false;            // "WholeDisk"
    bool isInternal = true;              // "Internal"
    bool isRemovableMedia = false;       // "RemovableMedia"
    bool isRemovableOrExternal = false;  // "RemovableMediaOrExternalDevice"
    bool isEjectable = false;            // "Ejectable"
    bool isWritable = false;             // "WritableMedia"
    bool isOptical = false;              // "OpticalDeviceType" or "OpticalMediaType" present
    std::string virtualOrPhysical = "Unknown";  // "VirtualOrPhysical"
    std::string busProtocol;             // "BusProtocol"
    std::string content;                 // "Content": the partition-map kind
    std::string mediaName;               // "MediaName"
    int64_t size = 0;                    // "Size", bytes
    std::string parentWholeDisk;         // "ParentWholeDisk", else `identifier`
    std::vector<std::string> apfsPhysicalStores;  // "APFSPhysicalStores"[*]["APFSPhysicalStore"]

    /// Reads the record from an info dictionary. Absent only when "DeviceIdentifier"
    /// is missing or not text; every other missing or mistyped key takes its default.
    static std::optional<DiskInfo> fromPlist(const PlistDictionary& plist);

    friend bool operator==(const DiskInfo&, const DiskInfo&) = default;
};

/// One partition of a card.
struct Partition {
    std::string identifier;                 // such as disk4s1
    std::string volumeName;                 // "" when the volume has none
    std::string format;                     // the format label (filesystemName)
    std::optional<std::string> mountPoint;  // absent when not mounted, never ""
    int64_t size = 0;                       // bytes
    bool isEFI = false;

    const std::string& id() const { return identifier; }
    friend bool operator==(const Partition&, const Partition&) = default;
};

/// The partition-map kind of a whole disk.
struct PartitionScheme {
    enum class Kind { mbr, gpt, apm, none, other };
    Kind kind = Kind::none;
    /// The raw content text, only for `other`.
    std::string otherText;

    static PartitionScheme mbr() { return {Kind::mbr, {}}; }
    static PartitionScheme gpt() { return {Kind::gpt, {}}; }
    static PartitionScheme apm() { return {Kind::apm, {}}; }
    static PartitionScheme none() { return {Kind::none, {}}; }
    static PartitionScheme other(std::string text) { return {Kind::other, std::move(text)}; }

    friend bool operator==(const PartitionScheme&, const PartitionScheme&) = default;
};

/// A card: its disk, its partitions in the tool's order, and the identity of the
/// medium when it was read.
struct Card {
    DiskInfo disk;
    std::vector<Partition> partitions;
    /// The registry entry ID of the medium; the card's identity.
    std::optional<uint64_t> registryID;

    const std::string& id() const { return disk.identifier; }

    /// The mount point of every mounted partition, in partition order.
    std::vector<std::string> mountPoints() const;
    /// The name every title and message uses: the first named non-EFI volume that
    /// is mounted, else the first named non-EFI volume, else the media name, else
    /// "Untitled card".
    std::string displayName() const;
    /// "Empty", "EFI only", the one partition's format, or "<n> partitions".
    std::string partitionSummary() const;

    friend bool operator==(const Card&, const Card&) = default;
};

/// Whether a disk image attached as a disk passes as a card: the listing and every
/// check of a confirmed card decide it the same way.
enum class DiskImages { refused, accepted };

/// The format label of a partition from its file-system name (partition info
/// "FilesystemUserVisibleName", absent or "" when unknown) and its list "Content".
std::string filesystemName(const std::optional<std::string>& filesystemUserVisibleName,
                           const std::string& content);

/// The scheme of a whole disk's content text.
PartitionScheme partitionScheme(const std::string& content);

} // namespace flintel
