#pragma once
// The property lists the bay's diskutil prints: the info dictionary of a whole disk, of a
// partition or of a mounted volume, and the disk listing. Cards come from the bay's
// records and raw files; the system disks (boot disk, its APFS container, a disk image)
// are fixed descriptions.
#include "Bay.h"

#include <optional>
#include <string>
#include <vector>

#include <plist/plist.h>

namespace flintel::bay {

/// Owns one property-list node.
class Plist {
public:
    explicit Plist(plist_t node) : node_(node) {}
    ~Plist() { plist_free(node_); }
    Plist(const Plist&) = delete;
    Plist& operator=(const Plist&) = delete;
    plist_t get() const { return node_; }
    /// The XML text of the node.
    std::string xml() const;

private:
    plist_t node_;
};

/// The system disks of the bay whose state is `state`, described like cards.
std::vector<DiskView> systemDisks(const nlohmann::json& state);

/// The extra keys of the APFS container (disk1) and its volumes.
inline constexpr const char* kRootContainer = "disk1";
inline constexpr const char* kRootStore = "disk0s2";

/// `diskutil info -plist <whole disk>`.
plist_t wholeDiskInfo(const DiskView& disk);
/// `diskutil info -plist <partition or mount point>`.
plist_t partitionInfo(const DiskView& disk, const PartitionView& partition);
/// `diskutil list -plist [<disk>]` over the given disks, in order.
plist_t listing(const std::vector<DiskView>& disks);

} // namespace flintel::bay
