#pragma once
// The identity of the medium behind a disk identifier. At home this is the I/O
// registry entry ID of the disk's media object; on this build the card bay keeps a
// counter and hands every inserted medium a new number.
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

namespace flintel::platform {

/// The registry entry ID of the medium holding `bsdName`: a whole disk ("disk4") or one of
/// its partitions ("disk4s1"); a leading "/dev/" is accepted. The number stays the same for
/// as long as the same medium stays attached, and differs once the medium was removed and a
/// medium (another, or the same one again) was attached under that identifier.
/// Absent when no such disk is attached (never inserted, removed or ejected). Never throws.
///
/// The bay's fault switch "swapAfterReads N" makes the medium look swapped: the first N reads
/// still see the old number, every read after that a new one.
std::optional<uint64_t> registryID(const std::string& bsdName);

/// What tells one device from another to fstat(2): at home a raw device node's device
/// number (`inode` 0); on this build the file standing for the device, by the device and
/// inode of that file.
struct DeviceFile {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const DeviceFile&, const DeviceFile&) = default;
};

/// The device of the medium holding `bsdName` (whole disk or partition; a leading "/dev/"
/// is accepted): on this build the card bay's raw file of the attached disk, whatever the
/// bay's device nodes lead to. Absent when no such disk is attached. Never throws.
std::optional<DeviceFile> mediumDevice(const std::string& bsdName);

/// The device the open descriptor `fd` reaches, to compare with mediumDevice(). Absent
/// when fstat(2) fails. Never throws.
std::optional<DeviceFile> deviceOfDescriptor(int fd);

/// Whether the folder open as `folder` lies on the volume whose root folder is open as
/// `volumeRoot`, decided by what the descriptors reach, never by path text (a second
/// mount, a link or another spelling of the path can't hide it). At home this is one
/// device number (st_dev) against the other. On this build every bay volume is a folder
/// of the one host file system, so the device number alone would put every file on every
/// card: the bay stands in for it with the place of each folder within its file system,
/// taken from the mount that holds it (its root in /proc/self/mountinfo and the path
/// within it), so a mount of any folder of the volume, not only of its root, counts.
/// Either descriptor may be an O_PATH one. Never throws; false when it can't be told.
bool onSameVolume(int folder, int volumeRoot);

/// Whether the folder open as `folder` is the root of a mounted volume of the disk `disk`
/// ("disk4"), decided by what the descriptor reaches. At home: the folder's device number
/// (st_dev) is that of one of the disk's partition nodes (st_rdev). On this build a volume
/// is a folder of the host file system, so the bay stands in for the partition's device
/// with the place of that folder: the descriptor must reach, within its file system, the
/// very folder the bay mounted the volume as, not merely what its mount point leads to
/// now (another mount over the mount point can't pass for the card). Never throws.
bool isVolumeOfDisk(int folder, const std::string& disk);

} // namespace flintel::platform
