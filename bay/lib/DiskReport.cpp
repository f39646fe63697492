/*
 * Turns disk views into libplist trees that mirror the property lists of the disk tool.
 * systemDisks() builds the fixed disks disk0, disk1 and disk3 as the same DiskView type that cards
 * use, so the report functions treat both alike. wholeDiskInfo() and partitionInfo() describe one
 * device each and share deviceKeys(), while listing() summarises a whole set; Plist::xml() then
 * writes a tree out as text. Nodes are handed to their parent as they are added, so whoever
 * receives a returned root owns the entire tree.
 */
#include "DiskReport.h"

#include <cstdlib>

namespace flintel::bay {

using nlohmann::json;

namespace {

// These strings are reported as content, and the container one also decides behaviour:
// isContainer() compares a disk's content with it.
constexpr const char* kAPFSContainerType = "EF57347C-0000-11AA-AA11-00306543ECAC";
constexpr const char* kAPFSVolumeType = "41504653-0000-11AA-AA11-00306543ECAC";

// The string node copies the text and the dictionary takes the node over, so nothing is freed
// here. Setting a key twice replaces the earlier value.
void set(plist_t dict, const char* key, const std::string& value) {
    plist_dict_set_item(dict, key, plist_new_string(value.c_str()));
}
void setBool(plist_t dict, const char* key, bool value) { plist_dict_set_item(dict, key, plist_new_bool(value)); }
void setNumber(plist_t dict, const char* key, uint64_t value) { plist_dict_set_item(dict, key, plist_new_uint(value)); }

// The fallback covers a missing key only; a key that is present but not a boolean, null included,
// makes value() throw.
bool flag(const json& record, const char* key, bool fallback) { return record.value(key, fallback); }

bool isContainer(const DiskView& disk) { return disk.content == kAPFSContainerType; }

// The keys a whole disk and its partitions share: the device they sit on.
void deviceKeys(plist_t dict, const json& r) {
    set(dict, "BusProtocol", r.value("busProtocol", ""));
    setBool(dict, "Ejectable", flag(r, "ejectable", false));
    setBool(dict, "EjectableMediaAutomountable", flag(r, "ejectable", false));
    // A record without "internal" counts as internal and so yields false here. The disk image,
    // ejectable and not internal, yields true.
    setBool(dict, "EjectableOnly", flag(r, "ejectable", false) && !flag(r, "internal", true));
    setBool(dict, "Internal", flag(r, "internal", true));
    setBool(dict, "Removable", flag(r, "removable", false));
    setBool(dict, "RemovableMedia", flag(r, "removable", false));
    // Either condition is enough: a fixed disk in an external case is not removable but still
    // yields true, while disk0 fails both and yields false.
    setBool(dict, "RemovableMediaOrExternalDevice", flag(r, "removable", false) || !flag(r, "internal", true));
    setBool(dict, "SolidState", flag(r, "solidState", false));
    set(dict, "VirtualOrPhysical", r.value("virtualOrPhysical", "Unknown"));
    setBool(dict, "WritableMedia", flag(r, "writable", true));
    set(dict, "SMARTStatus", flag(r, "internal", true) && r.value("virtualOrPhysical", "") == "Physical" ? "Verified"
                                                                                                   : "Not Supported");
    setNumber(dict, "DeviceBlockSize", kSectorSize);
    set(dict, "MediaType", "Generic");
}

// Adds the one-element store list that ties a container, or a volume in it, to the partition
// holding its data.
void storesKeys(plist_t dict) {
    plist_t stores = plist_new_array();
    plist_t store = plist_new_dict();
    set(store, "APFSPhysicalStore", kRootStore);
    plist_array_append_item(stores, store);
    plist_dict_set_item(dict, "APFSPhysicalStores", stores);
}

// Writes the identifier into the record as well as the view, so the record has the same shape as a
// card's disk.json.
DiskView makeSystemDisk(const char* id, json record, std::string content, std::vector<PartitionView> parts) {
    record["identifier"] = id;
    DiskView view;
    view.identifier = id;
    view.record = std::move(record);
    view.content = std::move(content);
    view.partitions = std::move(parts);
    return view;
}

// A partition counts as having a volume record exactly when it has a file system: disk0s1 does,
// disk0s2 (the APFS store) does not.
PartitionView part(std::string id, uint64_t offset, uint64_t size, std::string content,
                   std::optional<FileSystem> fileSystem, std::string name, std::string uuid,
                   std::optional<std::string> mountPoint) {
    PartitionView p;
    p.identifier = std::move(id);
    p.offset = offset;
    p.size = size;
    p.content = std::move(content);
    p.fileSystem = fileSystem;
    p.volumeName = std::move(name);
    p.volumeUUID = std::move(uuid);
    p.mountPoint = std::move(mountPoint);
    p.hasVolumeRecord = fileSystem.has_value();
    return p;
}

} // namespace

// The library allocates the buffer, so it is copied by length first and then given back through
// the library's own free function. If no text is produced and the length stays 0, the result is an
// empty string.
std::string Plist::xml() const {
    char* text = nullptr;
    uint32_t length = 0;
    plist_to_xml(node_, &text, &length);
    std::string out(text ? text : "", length);
    plist_to_xml_free(text);
    return out;
}

std::vector<DiskView> systemDisks(const json& state) {
    const uint64_t diskSize = 500'277'792'768, efiSize = 524'288'000, efiOffset = 20'480;
    // The store fills everything after the EFI partition: 500277792768 - 20480 - 524288000 =
    // 499753484288 bytes. It starts at 524308480 and ends exactly at the end of the disk.
    const uint64_t storeSize = diskSize - efiOffset - efiSize;
    json internal = {{"size", diskSize}, {"mediaName", "APPLE SSD AP0512Q"}, {"busProtocol", "Apple Fabric"},
                     {"internal", true}, {"removable", false}, {"ejectable", false}, {"writable", true},
                     {"virtualOrPhysical", "Physical"}, {"solidState", true}};
    // The copy keeps the bus, the internal flag and the other traits of the disk below; only what
    // differs is overwritten.
    json container = internal;
    container["size"] = storeSize;
    container["mediaName"] = "";
    // Being virtual makes deviceKeys() report SMART as "Not Supported" for disk1, although it is
    // internal like disk0.
    container["virtualOrPhysical"] = "Virtual";
    json image = {{"size", 209'715'200}, {"mediaName", "Disk Image"}, {"busProtocol", "Disk Image"},
                  {"internal", false}, {"removable", true}, {"ejectable", true}, {"writable", false},
                  {"virtualOrPhysical", "Virtual"}};
    // The state is const, so indexing inserts nothing: "systemDisks" and "disk3" must already
    // exist. Only "mountPoint" may be missing, and an empty one means the image is not mounted.
    std::string imageMount = state["systemDisks"]["disk3"].value("mountPoint", "");
    // The volumes of disk1 both have offset 0 because they share the container's space instead of
    // occupying separate ranges.
    return {
        makeSystemDisk("disk0", internal, "GUID_partition_scheme",
                       {part("disk0s1", efiOffset, efiSize, "EFI", FileSystem::fat32, "EFI",
                             "0E239BC6-F960-3107-89CF-1C97F78BB46B", std::nullopt),
                        part("disk0s2", efiOffset + efiSize, storeSize, "Apple_APFS", std::nullopt, "", "", std::nullopt)}),
        makeSystemDisk("disk1", container, kAPFSContainerType,
                       {part("disk1s1", 0, 11'231'920'128, kAPFSVolumeType, FileSystem::apfs, "Macintosh HD",
                             "86E1F5B2-6C5A-4D84-9D3B-0E8C2A3A1B7F", "/"),
                        part("disk1s2", 0, 187'316'592'640, kAPFSVolumeType, FileSystem::apfs, "Data",
                             "2B9A4C60-5E1D-4F0A-8C6E-7D3B9F2E4A11", "/System/Volumes/Data")}),
        makeSystemDisk("disk3", image, "GUID_partition_scheme",
                       {part("disk3s1", 20'480, 209'674'240, "Apple_HFS", FileSystem::hfsPlus, "Installer",
                             "5C1E9A3D-2B7F-3E48-A6D1-9F0B4C8E2D73",
                             imageMount.empty() ? std::nullopt : std::optional<std::string>(imageMount))}),
    };
}

plist_t wholeDiskInfo(const DiskView& disk) {
    const json& r = disk.record;
    plist_t d = plist_new_dict();
    deviceKeys(d, r);
    if (isContainer(disk)) storesKeys(d);
    setBool(d, "AESHardware", false);
    setBool(d, "Bootable", false);
    setBool(d, "CanBeMadeBootable", false);
    set(d, "Content", disk.content);
    set(d, "DeviceIdentifier", disk.identifier);
    set(d, "DeviceNode", "/dev/" + disk.identifier);
    setNumber(d, "FreeSpace", 0);
    setBool(d, "GlobalPermissionsEnabled", false);
    // The typed zero matters, since value() converts to the type of its default. With a plain int
    // 0, a card of 31914983424 bytes would come back as 1850212352.
    setNumber(d, "IOKitSize", r.value("size", uint64_t{0}));
    set(d, "IORegistryEntryName", r.value("mediaName", "") + " Media");
    set(d, "MediaName", r.value("mediaName", ""));
    set(d, "MountPoint", "");
    set(d, "ParentWholeDisk", disk.identifier);
    setBool(d, "PartitionMapPartition", false);
    setNumber(d, "Size", r.value("size", uint64_t{0}));
    setBool(d, "SystemImage", false);
    setNumber(d, "TotalSize", r.value("size", uint64_t{0}));
    set(d, "VolumeName", "");
    setNumber(d, "VolumeSize", 0);
    setBool(d, "WholeDisk", true);
    setBool(d, "Writable", flag(r, "writable", true));
    setBool(d, "WritableVolume", false);
    return d;
}

// The partition must belong to the given disk, because bus, removability and write protection are
// read from the disk's record.
plist_t partitionInfo(const DiskView& disk, const PartitionView& p) {
    const json& r = disk.record;
    plist_t d = plist_new_dict();
    deviceKeys(d, r);
    if (isContainer(disk)) {
        set(d, "APFSContainerReference", disk.identifier);
        storesKeys(d);
    }
    // An absent mount point compares unequal, so an unmounted partition is not bootable. Among the
    // system disks only disk1s1 passes.
    setBool(d, "Bootable", p.mountPoint == "/");
    set(d, "Content", p.content);
    set(d, "DeviceIdentifier", p.identifier);
    set(d, "DeviceNode", "/dev/" + p.identifier);
    // Without a recognised file system the three name keys are left out altogether, not set to
    // empty strings, and VolumeSize below becomes 0.
    if (p.fileSystem) {
        FileSystemNames names = namesOf(*p.fileSystem);
        set(d, "FilesystemName", names.name);
        set(d, "FilesystemType", names.type);
        set(d, "FilesystemUserVisibleName", names.visibleName);
    }
    // Usage is not measured: a mounted volume reports its full size as free, an unmounted one 0.
    setNumber(d, "FreeSpace", p.mountPoint ? p.size : 0);
    setBool(d, "GlobalPermissionsEnabled", false);
    setNumber(d, "IOKitSize", p.size);
    set(d, "IORegistryEntryName", p.volumeName.empty() ? p.content : p.volumeName);
    set(d, "MediaName", "");
    set(d, "MountPoint", p.mountPoint.value_or(""));
    set(d, "ParentWholeDisk", disk.identifier);
    // Volumes in a container are not entries of a partition map.
    setBool(d, "PartitionMapPartition", !isContainer(disk));
    setNumber(d, "Size", p.size);
    setNumber(d, "TotalSize", p.size);
    set(d, "VolumeName", p.volumeName);
    setNumber(d, "VolumeSize", p.fileSystem ? p.size : 0);
    if (!p.volumeUUID.empty()) set(d, "VolumeUUID", p.volumeUUID);
    setBool(d, "WholeDisk", false);
    bool writable = flag(r, "writable", true);
    setBool(d, "Writable", writable);
    // Needs both conditions: a locked card's volume stays false while mounted, and so does a
    // writable card's volume while unmounted.
    setBool(d, "WritableVolume", writable && p.mountPoint.has_value());
    return d;
}

// Keeps the order of the input, with each disk followed by its partitions in AllDisks. With no
// disks, all four arrays are present but empty.
plist_t listing(const std::vector<DiskView>& disks) {
    plist_t all = plist_new_array(), entries = plist_new_array(), volumes = plist_new_array(),
            wholes = plist_new_array();
    for (const DiskView& disk : disks) {
        plist_array_append_item(all, plist_new_string(disk.identifier.c_str()));
        plist_array_append_item(wholes, plist_new_string(disk.identifier.c_str()));
        plist_t entry = plist_new_dict();
        plist_t partitions = plist_new_array();
        // Both arrays are created for every disk, but only one is filled. "Partitions" is attached
        // either way, so a container shows it empty.
        plist_t apfsVolumes = plist_new_array();
        for (const PartitionView& p : disk.partitions) {
            plist_array_append_item(all, plist_new_string(p.identifier.c_str()));
            plist_t item = plist_new_dict();
            if (!isContainer(disk)) set(item, "Content", p.content);
            set(item, "DeviceIdentifier", p.identifier);
            if (p.mountPoint) {
                set(item, "MountPoint", *p.mountPoint);
                // Lists names, not mount points, so two mounted volumes with the same name appear
                // as two equal entries.
                plist_array_append_item(volumes, plist_new_string(p.volumeName.c_str()));
            }
            if (isContainer(disk)) setBool(item, "OSInternal", false);
            setNumber(item, "Size", p.size);
            // Depends on the file system, not the name: an unnamed volume still gets the key, with
            // an empty value.
            if (p.fileSystem) set(item, "VolumeName", p.volumeName);
            if (!p.volumeUUID.empty()) set(item, "VolumeUUID", p.volumeUUID);
            plist_array_append_item(isContainer(disk) ? apfsVolumes : partitions, item);
        }
        if (isContainer(disk)) {
            plist_t stores = plist_new_array();
            plist_t store = plist_new_dict();
            set(store, "DeviceIdentifier", kRootStore);
            plist_array_append_item(stores, store);
            plist_dict_set_item(entry, "APFSPhysicalStores", stores);
            plist_dict_set_item(entry, "APFSVolumes", apfsVolumes);
        } else {
            // This array was never attached to a parent, so nothing else would release it.
            plist_free(apfsVolumes);
        }
        set(entry, "Content", disk.content);
        set(entry, "DeviceIdentifier", disk.identifier);
        setBool(entry, "OSInternal", false);
        plist_dict_set_item(entry, "Partitions", partitions);
        setNumber(entry, "Size", disk.record.value("size", uint64_t{0}));
        plist_array_append_item(entries, entry);
    }
    plist_t d = plist_new_dict();
    plist_dict_set_item(d, "AllDisks", all);
    plist_dict_set_item(d, "AllDisksAndPartitions", entries);
    plist_dict_set_item(d, "VolumesFromDisks", volumes);
    plist_dict_set_item(d, "WholeDisks", wholes);
    return d;
}

} // namespace flintel::bay
