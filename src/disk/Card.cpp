/*
 * Turns a disk's property list into a DiskInfo and derives a card's name, mount points and
 * partition summary from its partitions. Two free functions map file system names and content
 * strings to short names and partition schemes. Nothing here queries a disk or changes a card;
 * each result depends only on the values passed in or already held.
 */
#include "disk/Card.h"

namespace flintel {

// Only the identifier is required; any other missing key takes a fallback.
std::optional<DiskInfo> DiskInfo::fromPlist(const PlistDictionary& plist) {
    const std::string* identifier = plist.text("DeviceIdentifier");
    if (!identifier) return std::nullopt;

    auto text = [&](const char* key, const std::string& fallback) {
        const std::string* value = plist.text(key);
        return value ? *value : fallback;
    };
    auto flag = [&](const char* key, bool fallback) {
        return plist.boolean(key).value_or(fallback);
    };

    DiskInfo info;
    info.identifier = *identifier;
    info.isWholeDisk = flag("WholeDisk", false);
    // The one flag that falls back to true: without the key a disk counts as internal, so
    // incomplete data doesn't make it look like an external card.
    info.isInternal = flag("Internal", true);
    info.isRemovableMedia = flag("RemovableMedia", false);
    info.isRemovableOrExternal = flag("RemovableMediaOrExternalDevice", false);
    info.isEjectable = flag("Ejectable", false);
    info.isWritable = flag("WritableMedia", false);
    // The presence of either key decides; its value isn't read.
    info.isOptical = plist.contains("OpticalDeviceType") || plist.contains("OpticalMediaType");
    info.virtualOrPhysical = text("VirtualOrPhysical", "Unknown");
    info.busProtocol = text("BusProtocol", "");
    info.content = text("Content", "");
    info.mediaName = text("MediaName", "");
    // 0 also stands for a size that wasn't reported.
    info.size = plist.integer("Size").value_or(0);
    // Without a parent key the disk is its own parent.
    info.parentWholeDisk = text("ParentWholeDisk", *identifier);
    if (const PlistArray* stores = plist.array("APFSPhysicalStores")) {
        for (const PlistValue& entry : *stores) {
            const PlistDictionary* store = entry.asDictionary();
            // Malformed entries are skipped, so the list can be shorter than the array.
            if (!store) continue;
            if (const std::string* name = store->text("APFSPhysicalStore"))
                info.apfsPhysicalStores.push_back(*name);
        }
    }
    return info;
}

// EFI partitions are included here, unlike in the name and the summary.
std::vector<std::string> Card::mountPoints() const {
    std::vector<std::string> points;
    for (const Partition& partition : partitions)
        if (partition.mountPoint) points.push_back(*partition.mountPoint);
    return points;
}

// A mounted named partition wins over an earlier unmounted one: unmounted "A" followed by mounted
// "B" gives "B".
std::string Card::displayName() const {
    const Partition* firstNamed = nullptr;
    for (const Partition& partition : partitions) {
        if (partition.isEFI || partition.volumeName.empty()) continue;
        if (partition.mountPoint) return partition.volumeName;
        if (!firstNamed) firstNamed = &partition;
    }
    if (firstNamed) return firstNamed->volumeName;
    if (!disk.mediaName.empty()) return disk.mediaName;
    return "Untitled card";
}

std::string Card::partitionSummary() const {
    const Partition* only = nullptr;
    size_t count = 0;
    for (const Partition& partition : partitions) {
        if (partition.isEFI) continue;
        // Keeps the first non-EFI partition; it is read only when the count ends at 1, so it is
        // never null there.
        if (count++ == 0) only = &partition;
    }
    if (count == 0) return partitions.empty() ? "Empty" : "EFI only";
    if (count == 1) return only->format;
    return std::to_string(count) + " partitions";
}

std::string filesystemName(const std::optional<std::string>& filesystemUserVisibleName,
                           const std::string& content) {
    // The reported name takes precedence, and an unlisted one is returned unchanged; an empty one
    // counts as absent and leaves the decision to `content`.
    if (filesystemUserVisibleName && !filesystemUserVisibleName->empty()) {
        const std::string& name = *filesystemUserVisibleName;
        if (name == "MS-DOS (FAT32)") return "FAT32";
        if (name == "MS-DOS (FAT16)") return "FAT16";
        if (name == "MS-DOS (FAT12)") return "FAT12";
        if (name == "ExFAT") return "exFAT";
        return name;
    }
    if (content == "DOS_FAT_32" || content == "Windows_FAT_32") return "FAT32";
    if (content == "Windows_NTFS") return "NTFS";
    if (content == "Linux" || content == "Linux Filesystem") return "Linux";
    // This partition type is shared by several Windows formats, so no single one can be named.
    if (content == "Microsoft Basic Data") return "Windows data";
    if (content.empty()) return "Unknown";
    return content;
}

// Matching is exact; an unrecognised string is kept inside `other`, while an empty one means no
// scheme.
PartitionScheme partitionScheme(const std::string& content) {
    if (content == "FDisk_partition_scheme") return PartitionScheme::mbr();
    if (content == "GUID_partition_scheme") return PartitionScheme::gpt();
    if (content == "Apple_partition_scheme") return PartitionScheme::apm();
    if (content.empty()) return PartitionScheme::none();
    return PartitionScheme::other(content);
}

} // namespace flintel
