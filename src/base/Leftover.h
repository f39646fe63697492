#pragma once
// Leftovers: the files and folders a job makes for its own use and takes away when it
// ends (a download not yet proved, a backup being copied, the install's private copy of
// an archive, a file being restored). A job that is killed, crashes or is quit halfway
// leaves its leftover behind; the next job of its kind sweeps it away.
//
// While its job runs, a leftover is held by an exclusive lock (flock) on a file opened
// for writing: a file leftover is its own lock file, a folder leftover holds one,
// kLeftoverLockName, which is also its mark. A lock ends with its process however the
// process ends, so a leftover whose lock can be taken was left by a job that is gone.
// The descriptor is open for writing because network file systems emulate flock with
// byte-range locks, whose exclusive kind needs one.
//
// A sweep removes only what is named as the caller's leftovers are, carries the mark (a
// folder without the lock file is someone else's) and has no live holder.
#include "base/Fd.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace flintel {

/// The lock file inside a folder leftover: its mark, and what its holder locks.
inline constexpr std::string_view kLeftoverLockName = ".flintel-lock";

/// One leftover, made and held by this process. Unless kept, it is removed (a folder with
/// everything in it) when this object goes, while its name still leads to it; a removal
/// that fails leaves it to the next sweep. Move-only.
class Leftover {
public:
    enum class Kind { file, folder };

    /// Makes a fresh leftover of `kind` in the open folder `parent` (which `parentPath`
    /// names in errors and paths), named `prefix` and six letters or digits, with `mode`
    /// (before the umask), and holds it; a folder gets its lock file. Throws SystemError
    /// ("Couldn't create …", "Couldn't lock …").
    static Leftover make(int parent, const std::filesystem::path& parentPath, std::string_view prefix, Kind kind,
                         mode_t mode);
    /// The same in the folder `parent`, opened here.
    static Leftover make(const std::filesystem::path& parent, std::string_view prefix, Kind kind, mode_t mode);

    Leftover(Leftover&&) noexcept = default;
    Leftover& operator=(Leftover&&) = delete;
    Leftover(const Leftover&) = delete;
    Leftover& operator=(const Leftover&) = delete;
    ~Leftover();

    /// Its name in its folder, and its path.
    const std::string& name() const { return name_; }
    std::filesystem::path path() const { return parentPath_ / name_; }
    /// The leftover, open: the file (for writing), or the folder.
    int fd() const { return item_.get(); }
    /// The descriptor the lock is held on, open for writing: the file's own for a file.
    int lockFd() const { return lock_ ? lock_.get() : item_.get(); }

    /// A folder loses its mark (its lock file) before it becomes something lasting, so
    /// nothing of the job's is left in it; it is still removed when this goes unless kept.
    /// Throws SystemError.
    void unmark();
    /// The owner made the leftover lasting (renamed it into place): it is not removed
    /// when this object goes. The lock is held until then.
    void keep() { kept_ = true; }

private:
    Leftover() = default;
    /// True while the parent's `name` still leads to the item open on `item_`.
    bool stillNamed() const;

    Fd parent_;
    std::filesystem::path parentPath_;
    std::string name_;
    Kind kind_ = Kind::file;
    Fd item_;
    Fd lock_; ///< a folder's lock file; none for a file
    bool kept_ = false;
};

/// True for a name Leftover::make gives with `prefix`: the prefix and exactly six lower-case
/// letters or digits.
bool isLeftoverName(std::string_view name, std::string_view prefix);

/// Removes from the open folder `folder` every leftover of `kind` named with `prefix`
/// that carries its mark and that no live process holds; anything else stays. A file is
/// its own mark: sweep files only in a folder of our own, where no one else puts a file
/// of that pattern. Errors are ignored: what stays now is tried again at the next sweep.
void sweepLeftovers(int folder, std::string_view prefix, Leftover::Kind kind);
/// The same in the folder `folder`, opened here; a folder that isn't there has nothing to sweep.
void sweepLeftovers(const std::filesystem::path& folder, std::string_view prefix, Leftover::Kind kind);

/// True when the entry `name` of the open folder `folder` is a folder leftover named with
/// `prefix` that carries the mark (held or not): one of ours, never the user's.
bool isMarkedLeftoverFolder(int folder, const std::string& name, std::string_view prefix);

/// Renames `from` in the open folder `fromFolder` to `to` in `toFolder` without replacing
/// anything there: EEXIST when `to` is taken. Where the file system can't rename that way,
/// a file is linked under its new name and the old one unlinked. Returns 0 or the error
/// number.
int renameWithoutReplacing(int fromFolder, const std::string& from, int toFolder, const std::string& to);

} // namespace flintel
