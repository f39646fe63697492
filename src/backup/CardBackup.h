#pragma once
// Card backups: copying the files of a card's mounted volumes into a new dated
// folder under Documents/Flintel Backups. The scan and copy machinery here is
// shared with the restore (BackupRestore.h). Everything is synchronous, holds no
// state and runs on the job's background thread; cancellation arrives through a
// stop token and surfaces as CancellationError.
#include "base/Error.h"
#include "base/Fd.h"
#include "base/FormatProgress.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace flintel {

/// What one backup copied.
struct BackupReport {
    /// The backup folder.
    std::filesystem::path destination;
    /// Files copied.
    int64_t files = 0;
    /// Sum of the copied files' sizes.
    int64_t bytes = 0;
    /// Top-level entries (with "<volume>/" in front when the card has several
    /// volumes) that produced at least one copied file, in scan order.
    std::vector<std::string> folders;

    bool operator==(const BackupReport&) const = default;
};

namespace CardBackup {

/// Files and bytes that a copy run copied.
struct CopyCounts {
    int64_t files = 0;
    int64_t bytes = 0;
    bool operator==(const CopyCounts&) const = default;
};

/// "1 file", "<n> files".
std::string fileCount(int64_t files);

/// The errors of a backup or a restore, each with its fixed message.
class Failure : public Error {
public:
    enum class Kind { noSpace, changed, cardFull, noMatch, notCardVolume, cardChanged };

    /// "The backup needs <needed> and this Mac has <free> free."
    static Failure noSpace(int64_t needed, int64_t free);
    /// "<name> changed while it was being copied."
    static Failure changed(std::string name);
    /// "The backup needs <needed> and the card has <free> free."
    static Failure cardFull(int64_t needed, int64_t free);
    /// "The backup doesn't match this card's volumes."
    static Failure noMatch();
    /// "<path> is not a mounted card volume.": a volume path that isCardVolume() refuses.
    static Failure notCardVolume(std::string path);
    /// A volume of the card left (or another folder took its place) during a restore,
    /// after `copied`: "The card changed, so nothing was restored." when nothing was,
    /// else "The card changed during the restore, after copying <n files>, <bytes>."
    static Failure cardChanged(CopyCounts copied);

    Kind kind() const { return kind_; }
    int64_t needed() const { return needed_; }
    int64_t free() const { return free_; }
    /// The file name of `changed`, the path of `notCardVolume`; empty for the other kinds.
    const std::string& name() const { return name_; }
    /// What a restore copied before `cardChanged`; nothing for the other kinds.
    const CopyCounts& copied() const { return copied_; }

    std::string message() const override;
    bool operator==(const Failure& other) const {
        return kind_ == other.kind_ && needed_ == other.needed_ && free_ == other.free_ &&
               name_ == other.name_ && copied_ == other.copied_;
    }

private:
    Failure(Kind kind, int64_t needed, int64_t free, std::string name)
        : kind_(kind), needed_(needed), free_(free), name_(std::move(name)) {}
    Kind kind_;
    int64_t needed_;
    int64_t free_;
    std::string name_;
    CopyCounts copied_;
};

/// The copy piece: files are streamed in pieces of this many bytes.
inline constexpr int64_t kCopyPiece = 4 * 1024 * 1024;
/// The name of the folder under Documents that holds every backup.
inline constexpr const char* kBackupsFolderName = "Flintel Backups";

/// One planned copy: a folder to create or a file to copy.
struct Item {
    std::filesystem::path source;
    std::filesystem::path target;
    /// Byte count at scan time; absent for a folder.
    std::optional<int64_t> size;
    /// The source file's modification date; absent for folders.
    std::optional<std::chrono::system_clock::time_point> modified;
    /// How many names at the end of `source` and of `target` lie below the folders the
    /// scan started from (a volume, a backup folder, their targets). The copy walks down
    /// to the item from there, one folder at a time and never through a link. Below 1
    /// (an item made by hand) counts as 1: the walk starts at the item's own folder.
    int depth = 0;

    bool isFolder() const { return !size.has_value(); }
    bool operator==(const Item&) const = default;
};

/// The name of a volume's mount folder, the last component of its mount path
/// ("SDCARD" for /Volumes/SDCARD or /Volumes/SDCARD/).
std::string volumeFolderName(const std::string& mountPath);

/// Documents/"Flintel Backups". Creates the documents folder when it is missing
/// (never "Flintel Backups" itself); throws SystemError when that fails.
std::filesystem::path backupsFolder();

/// A backup folder that does not exist yet: "<name> <yyyy-MM-dd HH.mm>" in local
/// time, "/" in the name replaced by "-", then " 2", " 3"… while an item of that
/// name exists. A name too long for the folder's name to fit in 255 bytes is cut,
/// between whole characters, to what fits with the date and the number. Creates
/// nothing; throws what backupsFolder() throws.
std::filesystem::path newBackupFolder(const std::string& name,
                                      std::chrono::system_clock::time_point date);

/// Backs up the given volumes (mount paths, in card order) into `destination`:
/// one volume goes to the destination root, several each to a subfolder named
/// after the mount folder. `folders` limits the copy to those top-level folders
/// (matched case-insensitively); absent copies everything. With no file to copy
/// nothing is created. The copy goes into a hidden partial folder beside the
/// destination (see isPartialFolderName), marked and held as ours, that takes the
/// destination's name only once it is whole; partial folders of ours that no running
/// backup holds are removed first, and any other folder is left alone.
/// The volumes are opened once and read through those descriptors only, never through
/// their mount paths again. `proveCard`, when given, runs once they are open, before
/// anything is read, and again once everything is copied, before the backup takes its
/// name: the caller proves there that the card is still the one it checked; what it
/// throws ends the backup and no backup stays.
/// Returns only once the copied files and the backup's name are on stable storage (a
/// flush that fails is a SystemError). Throws Failure::notCardVolume,
/// Failure::noSpace and CancellationError (Stop is heard while the card is read)
/// before creating anything; on any copy failure (Failure::changed, SystemError,
/// CancellationError, a destination that exists by then) removes its partial folder
/// and leaves the destination alone.
BackupReport backUp(const std::vector<std::string>& volumes,
                    const std::optional<std::vector<std::string>>& folders,
                    const std::filesystem::path& destination, const ProgressCallback& progress,
                    std::stop_token stop = {}, const std::function<void()>& proveCard = {});

/// Throws Failure::notCardVolume for the first of `volumes` that isCardVolume() refuses:
/// a backup reads, and a restore writes, only a card's own mounted volumes.
void requireCardVolumes(const std::vector<std::string>& volumes);

/// True for the name of a backup's partial folder: hidden, never a finished backup.
bool isPartialFolderName(const std::string& name);

/// A mounted card volume, opened once: a backup reads and a restore writes below this
/// descriptor only, so nothing comes from or lands in a folder that took its place.
struct OpenVolume {
    /// The mount path, without the separators that may end it.
    std::string path;
    Fd folder;
    struct stat identity {};

    /// True while the mount path still leads to the folder opened, as a card volume.
    bool stillThere() const;
};

/// Opens `volumes`, each of which must be a card volume (else Failure::notCardVolume);
/// one whose path no longer leads, as a card volume, to the folder opened throws what
/// `gone` gives for it.
std::vector<OpenVolume> openCardVolumes(const std::vector<std::string>& volumes,
                                        const std::function<Failure(const std::string& path)>& gone);

/// topLevelItems() of the volume `volume` through its open folder.
std::vector<std::string> topLevelItems(const OpenVolume& volume,
                                       const std::optional<std::vector<std::string>>& folders,
                                       const std::filesystem::path& target, std::vector<Item>& items,
                                       std::stop_token stop = {});

/// Plans the top-level entries of `root` into `items` (targets under `target`),
/// sorted by name; returns the names that produced at least one file item.
/// With `folders`, only top-level folders whose lower-cased name is listed are
/// taken; without, junk names and system folders are skipped. Every folder is read
/// from its parent's descriptor, and `root` itself is never reached through a link.
/// Throws SystemError, and CancellationError once `stop` is requested.
std::vector<std::string> topLevelItems(const std::filesystem::path& root,
                                       const std::optional<std::vector<std::string>>& folders,
                                       const std::filesystem::path& target,
                                       std::vector<Item>& items, std::stop_token stop = {});

/// Plans `source` (recursively for a folder) into `items`; the copy walks from the
/// folders holding `source` and `target`. Symbolic links, "._" names, junk names and
/// system folders are skipped at every depth, and so is anything that is neither a
/// regular file, a folder nor a link (a socket, a FIFO, a device), with a log line.
/// Throws SystemError when a property or a folder listing can't be read, and
/// CancellationError once `stop` is requested.
void collectItems(const std::filesystem::path& source, const std::filesystem::path& target,
                  std::vector<Item>& items, std::stop_token stop = {});

/// Free bytes of the volume `near` is (or would be) on, looking at its nearest
/// existing ancestor; nothing when that can't be read.
std::optional<int64_t> freeSpace(const std::filesystem::path& near);

/// How copyAll reaches its targets and what it tells its caller on the way.
struct CopyOptions {
    /// Open folders, by the path the items' targets name them with: a target below one
    /// of these roots is reached through its descriptor (the caller's, kept open for the
    /// copy), never through its path. Any other root is opened by its path.
    std::vector<std::pair<std::filesystem::path, int>> targetRoots;
    /// The same for the items' sources.
    std::vector<std::pair<std::filesystem::path, int>> sourceRoots;
    /// Kept up to date file by file, so that the caller knows what was copied also when
    /// the copy throws.
    CopyCounts* copied = nullptr;
    /// How each file takes its name.
    enum class Landing {
        /// Written under a hidden temporary name in its folder, flushed, and renamed into
        /// place (never replacing) once whole, so a copy cut short leaves no file under a
        /// name the user sees. Each folder is first cleared of the temporaries of copies
        /// that are gone (a running copy's stay); scans never take them for files.
        whole,
        /// Created under its own name: for targets inside a folder that is itself hidden
        /// until the whole copy is done.
        direct,
    };
    Landing landing = Landing::whole;
};

/// Creates the folders and copies the files of `items` in order, each file landing as
/// `options.landing` says. Each file is created without overwriting (an existing file
/// is an error and stays as it was); a file whose copy fails is deleted and the error
/// thrown. Each item is reached from
/// its roots (see Item::depth) one folder at a time, never through a link: a folder
/// swapped for one while the copy runs fails the item with a SystemError. A root is
/// never made: a missing one fails the item. Ends with the report "<total> of <total>"
/// at 1.0. Tests cancellation before each item.
CopyCounts copyAll(const std::vector<Item>& items, int64_t total, const ProgressCallback& progress,
                   std::stop_token stop = {}, const CopyOptions& options = {});

/// Copies one file item onto its existing (empty) target in 4 MiB pieces,
/// reporting "<done> of <total>" about 200 times over `total` (`lastReport` is
/// shared across files). Throws Failure::changed when the bytes read differ from
/// the scanned size, as soon as the source gives one byte more than that size (so a
/// source that never ends is not followed); keeps the modification date. Tests cancellation after the
/// files are open and after each piece.
void copyFile(const Item& item, int64_t doneBefore, int64_t& lastReport, int64_t total,
              const ProgressCallback& progress, std::stop_token stop = {});

} // namespace CardBackup
} // namespace flintel
