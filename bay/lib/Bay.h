#pragma once
// The card bay: simulated card readers that stand in for the home platform's disks.
//
// Files under the bay folder ($FLINTEL_BAY, else ${XDG_STATE_HOME:-~/.local/state}/flintel/bay):
//
//   lock                  flock target. Every change holds it exclusively; readers that look
//                         at more than one file hold it shared.
//   state.json            {"format":1, "nextDisk":4, "nextRegistryID":N,
//                          "systemDisks":{"disk0":{"registryID":N}, "disk1":{...},
//                                         "disk3":{"registryID":N, "mountPoint":"<bay>/Volumes/Installer"}},
//                          "faults":{...bay-wide switches...}}
//                         The system disks: disk0 the internal boot disk (GUID map, disk0s1 EFI,
//                         disk0s2 the APFS store), disk1 its APFS container (disk1s1 "Macintosh HD"
//                         mounted at "/", disk1s2 "Data" at "/System/Volumes/Data"), disk3 a
//                         mounted disk image (disk3s1 "Installer", mounted in Volumes).
//   disks/diskN/disk.json one card: {"identifier":"disk4", "registryID":N, "size":bytes,
//                          "mediaName":..., "busProtocol":"USB"|"Secure Digital"|..., "internal":bool,
//                          "removable":bool, "ejectable":bool, "writable":bool (false: locked),
//                          "virtualOrPhysical":"Physical", "ejected":bool,
//                          "volumes":[{"partition":"disk4s1", "start":sector, "serial":u32,
//                                      "filesystem":"fat32"|"exfat"|..., "name":..., "uuid":...,
//                                      "mountPoint":path|null, "nobrowse":bool}],
//                          "faults":{...switches...}}
//                         The partitions themselves are never stored: they are read from the MBR
//                         (or GPT) in raw. A volume record belongs to the partition with its
//                         identifier, start sector and boot-sector serial; a partition whose boot
//                         sector names no record (a flashed image) is listed from raw alone.
//   disks/diskN/raw       the raw device: a sparse file of the card's size. cardbay insert writes
//                         an MBR with one partition at sector 8192 (type 0x0C FAT32 or 0x07
//                         exFAT) and its boot sector; diskutil eraseDisk one at sector 2048
//                         (0x0B FAT32 or 0x07 exFAT). An ejected card keeps its folder and raw
//                         file ("ejected": true) until cardbay remove; tools no longer see it.
//   disks/diskN/volumes/diskNsM/  a volume's files while it is not mounted.
//   Volumes/<name>/       mounted volumes (moved here on mount, back on unmount). A second
//                         volume of the same name mounts as "<name> 1", then "<name> 2"...
//   dev/diskN, dev/rdiskN symlinks to raw; removed when the card is ejected or removed.
//   blocks/<diskN>        mount refusals (the blocking process's pid), see platform/MountApproval.h.
//   events                one line per change: "appeared diskN[sM]", "disappeared ...",
//                         "changed ..."; appended (O_APPEND, one write per line) under the lock.
//   authorizations/<hex>  live simulated authorizations (the external form in hex), one granted
//                         right per line. prompts: one line per simulated password prompt,
//                         "<right>\t<prompt>\t<granted|canceled|denied>".
//   authopen.log          one line per authopen run: its arguments, then its outcome.
//
// Fault switches of a card (cardbay fault diskN NAME VALUE; VALUE "off" clears one):
//   unmountDiskFails  bool  "diskutil unmountDisk /dev/diskN" exits 1
//   forceUnmountFails bool  "diskutil unmountDisk force /dev/diskN" exits 1 (and an erase can't unmount)
//   unmountFails      bool  "diskutil unmount <mount point|partition>" exits 1
//   mountRefusedAfter int   that many more mounts succeed, then every mount exits 1 with
//                           "Volume on diskNsM failed to mount" (0: all refused). Mounts a live
//                           mount blocker refuses ("...failed to mount: Flintel is writing this
//                           card") don't count; the erase's own mount counts like any other.
//   ejectFails        bool  "diskutil eject /dev/diskN" exits 1
//   eraseFails        bool  "diskutil eraseDisk" prints its first lines, then exits 1
//   eraseDelayMs      int   pause between the erase's output lines
//   newVolume         text  after an erase the new volume is "mounted" (default), "unmounted",
//                           or "missing" (the partition holds no file system the tool recognises)
//   partitionInfoFails bool "diskutil info -plist diskNsM" exits 1
//   swapAfterReads    int   the registry ID reads that still see this medium; the next read
//                           sees a new medium (new ID). Read by platform/MediaIdentity.
//   needsAuthorization bool a user's open of dev/rdiskN fails with EACCES (privileged opens pass)
//   openError         int   every open of dev/diskN or dev/rdiskN fails with this errno (16: EBUSY)
//   readBackFault     int   the 512 bytes at this device offset read back inverted
//   authorization     text  the password prompt for this card's raw device: "granted" (default),
//                           "canceled" or "denied"
//   authopenFailsAfterSend bool authopen sends the descriptor, then exits 1
//   dotCleanFails     bool  dot_clean on this card's volume exits 1 without removing anything
//   dotCleanLeaves    int   dot_clean leaves this many "._" files behind (the last in path order)
// Bay-wide switches (cardbay fault bay NAME VALUE):
//   authorizationUnavailable bool  no authorization can be created
// A missing dot_clean is a missing program: leave it out of the tools folder (BayFixture can).
//
// Hooks for code outside the bay (src/platform): MediaIdentity.h registryID() honours
// swapAfterReads; DeviceNode.h openDeviceNode()/accessDeviceNode() honour needsAuthorization
// and openError, readFaults() gives readBackFault to whoever reads a raw device back;
// Authorization.h honours authorization and authorizationUnavailable.
#include "PartitionMap.h"
#include "base/Error.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace flintel::bay {

/// A refused bay operation: one line for the tool's stderr; the tool exits 1.
class BayError : public Error {
public:
    explicit BayError(std::string text) : text_(std::move(text)) {}
    std::string message() const override { return text_; }

private:
    std::string text_;
};

/// What `cardbay insert` puts into a reader.
struct InsertOptions {
    uint64_t size = 31'914'983'424;                    ///< bytes (a typical "32 GB" card)
    std::string name = "SDCARD";                       ///< volume name
    std::optional<FileSystem> fileSystem = FileSystem::fat32; ///< absent: no partition map at all
    bool locked = false;
    std::string busProtocol;                           ///< default "USB", or "Secure Digital" when internal
    std::string mediaName = "SD Card Reader";
    bool internal = false;
    std::filesystem::path files;                       ///< folder copied onto the volume
    std::string disk;                                  ///< chosen identifier; else the next free one
    bool mounted = true;
};

/// A partition as the disk tool reports it: from the raw map, with its volume when it has one.
struct PartitionView {
    std::string identifier;             ///< "disk4s1"
    uint64_t offset = 0;                ///< bytes
    uint64_t size = 0;                  ///< bytes
    std::string content;                ///< "DOS_FAT_32", "EFI"...
    std::optional<FileSystem> fileSystem;
    std::string volumeName;             ///< "" when none
    std::string volumeUUID;             ///< "" when none
    std::optional<std::string> mountPoint;
    bool nobrowse = false;
    bool hasVolumeRecord = false;
};

/// A card as the disk tool reports it.
struct DiskView {
    nlohmann::json record;              ///< disk.json
    std::string identifier;
    std::string content;                ///< the partition scheme
    std::vector<PartitionView> partitions;
};

/// Parses "31914983424", "32GB", "64MB", "2TB", "1GiB"... into bytes (rounded down to whole
/// sectors). Throws BayError for anything else.
uint64_t parseSize(const std::string& text);

/// One bay folder. Every operation takes the bay's lock itself; none is re-entrant.
class Bay {
public:
    explicit Bay(std::filesystem::path root);
    const std::filesystem::path& root() const { return root_; }

    /// Makes the folder a fresh bay holding only the system disks. An existing bay there is
    /// wiped, all but its registry ID count, so no medium ever gets an ID one had before;
    /// a non-empty folder that is not a bay is refused.
    void init();
    /// Inserts a card; returns its identifier.
    std::string insert(const InsertOptions& options);
    /// Pulls a card out (also an ejected one): its files, volumes and nodes are gone.
    void remove(const std::string& disk);
    /// Sets (or with "off" clears) a fault switch of a card, or of the bay for disk "bay".
    void setFault(const std::string& disk, const std::string& name, const std::string& value);
    /// A readable list of the cards and their volumes (cardbay list).
    std::string describe() const;

    /// The attached cards in identifier order (ejected ones left out).
    std::vector<DiskView> cards() const;
    /// One attached card; absent when it isn't attached.
    std::optional<DiskView> card(const std::string& disk) const;
    /// The state file (system disks, counters).
    nlohmann::json state() const;

    /// diskutil's actions. Each throws BayError with the tool's one-line message on failure
    /// and returns the line it prints on success.
    std::string unmountDisk(const std::string& disk, bool force);
    /// A plain unmountDisk, unmount or eject is refused while another process has a file
    /// or folder of a mounted volume open or works in it, as on a real system; a forced
    /// unmount (and the erase's own) goes ahead.
    std::string unmount(const std::string& disk, const std::string& partition, bool force);
    std::string mount(const std::string& disk, const std::string& partition, bool nobrowse);
    std::string eject(const std::string& disk);
    /// Erases a card with one MBR partition; `line` receives each output line as it happens.
    void erase(const std::string& disk, FileSystem fileSystem, const std::string& name,
               const std::function<void(const std::string&)>& line);

private:
    std::filesystem::path root_;
};

} // namespace flintel::bay
