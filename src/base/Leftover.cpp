#include "base/Leftover.h"

#include "base/Error.h"
#include "base/FileTree.h"
#include "base/Leftover_p.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace flintel {

namespace fs = std::filesystem;

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
/// An existing lock file opened to be locked: for writing, never created, truncated or
/// followed, and not held up by a FIFO put in its place.
constexpr int kLockFlags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
constexpr size_t kRandomLetters = 6;

int lock(int fd, int operation) {
    return retryOnEintr([&] { return ::flock(fd, operation); });
}

/// True while `name` in the open folder `folder` leads (not through a link) to what `fd` has open.
bool names(int folder, const std::string& name, int fd) {
    struct stat opened {}, named {};
    return ::fstat(fd, &opened) == 0 && ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           sameFile(opened, named);
}

/// Opens the lock file `name` of the open folder `folder` and takes its lock without
/// waiting. Nothing when it isn't a regular file there, or a live process holds it.
Fd takeFreeLock(int folder, const std::string& name) {
    Fd file(retryOnEintr([&] { return ::openat(folder, name.c_str(), kLockFlags); }));
    struct stat st {};
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    if (lock(file.get(), LOCK_EX | LOCK_NB) != 0) return {};
    return file;
}

/// Who holds a folder leftover, for a person who finds one: this host and process.
void writeOwner(int fd) {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    const std::string owner = std::string(host) + " " + std::to_string(::getpid()) + "\n";
    // Only informative: the lock is what holds the folder.
    try {
        writeAll(fd, owner.data(), owner.size());
    } catch (const SystemError&) {
        // Ignored: the note only helps a person who finds the folder, and a folder held
        // without it is held all the same; the job goes on.
    }
}

/// Removes the folder `name` of the open folder `parent` through `opened`, the folder it
/// proved `name` to be: its contents go through that descriptor, and only then the name,
/// which can take away nothing but an empty folder.
void removeProvedFolder(int parent, const std::string& name, int opened) {
    (void)removeContents(opened);
    if (names(parent, name, opened)) (void)::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

} // namespace

bool isLeftoverName(std::string_view name, std::string_view prefix) {
    if (name.size() != prefix.size() + kRandomLetters || !name.starts_with(prefix)) return false;
    // Exactly what make() puts after the prefix: lower-case letters and digits.
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

Leftover Leftover::make(const fs::path& parent, std::string_view prefix, Kind kind, mode_t mode) {
    Fd folder(::open(parent.c_str(), kFolderFlags));
    if (!folder) throw callFailed("Couldn't open the folder", parent, errno);
    return make(folder.get(), parent, prefix, kind, mode);
}

Leftover Leftover::make(int parent, const fs::path& parentPath, std::string_view prefix, Kind kind, mode_t mode) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789"; // as isLeftoverName() expects
    std::random_device random;
    for (;;) {
        Leftover made;
        made.parent_ = Fd(::fcntl(parent, F_DUPFD_CLOEXEC, 0));
        if (!made.parent_) throw callFailed("Couldn't open the folder", parentPath, errno);
        made.parentPath_ = parentPath;
        made.kind_ = kind;
        made.name_ = prefix;
        for (size_t i = 0; i < kRandomLetters; ++i) made.name_ += kLetters[random() % (sizeof kLetters - 1)];
        const fs::path path = made.path();
        const char* name = made.name_.c_str();
        if (kind == Kind::file) {
            made.item_ = Fd(retryOnEintr(
                [&] { return ::openat(parent, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode); }));
            if (!made.item_) {
                if (errno == EEXIST) continue;
                throw callFailed("Couldn't create", path, errno);
            }
        } else {
            if (::mkdirat(parent, name, mode) != 0) {
                if (errno == EEXIST) continue;
                throw callFailed("Couldn't create the folder", path, errno);
            }
            made.item_ = Fd(::openat(parent, name, kFolderFlags));
            if (!made.item_) {
                const int err = errno;
                // Never left unmarked: an empty folder of this name would be nobody's.
                // Only an empty folder goes by its name.
                (void)::unlinkat(parent, name, AT_REMOVEDIR);
                throw callFailed("Couldn't create the folder", path, err);
            }
            const std::string lockName(kLeftoverLockName);
            made.lock_ = Fd(retryOnEintr([&] {
                return ::openat(made.item_.get(), lockName.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
            }));
            // A sweep took the folder between its making and its mark: another one is made.
            if (!made.lock_ && errno == ENOENT) continue;
            if (!made.lock_) {
                const int err = errno;
                if (made.stillNamed()) (void)::unlinkat(parent, name, AT_REMOVEDIR);
                throw callFailed("Couldn't create", path / lockName, err);
            }
        }
        if (lock(made.lockFd(), LOCK_EX) != 0) throw callFailed("Couldn't lock", path, errno);
        // A sweep may have taken it after it was made and before it was locked; then
        // another one is made (what the sweep left is no longer this object's).
        const bool marked = kind == Kind::file || names(made.item_.get(), std::string(kLeftoverLockName), made.lock_.get());
        if (!marked || !made.stillNamed()) {
            made.kept_ = true;
            continue;
        }
        if (kind == Kind::folder) writeOwner(made.lock_.get());
        return made;
    }
}

bool Leftover::stillNamed() const { return item_ && names(parent_.get(), name_, item_.get()); }

void Leftover::unmark() {
    if (!lock_) return;
    if (::unlinkat(item_.get(), std::string(kLeftoverLockName).c_str(), 0) != 0 && errno != ENOENT)
        throw callFailed("Couldn't write", path() / std::string(kLeftoverLockName), errno);
}

Leftover::~Leftover() {
    if (kept_ || !parent_ || !stillNamed()) return;
    if (kind_ == Kind::folder) {
        removeProvedFolder(parent_.get(), name_, item_.get());
        return;
    }
    (void)::unlinkat(parent_.get(), name_.c_str(), 0);
}

void sweepLeftovers(int folder, std::string_view prefix, Leftover::Kind kind) {
    for (const std::string& name : namesIn(folder)) {
        if (!isLeftoverName(name, prefix)) continue;
        if (kind == Leftover::Kind::file) {
            Fd held = takeFreeLock(folder, name);
            // Under the lock, and only while the name still leads to the file it holds.
            if (held && names(folder, name, held.get())) (void)::unlinkat(folder, name.c_str(), 0);
            continue;
        }
        Fd item(::openat(folder, name.c_str(), kFolderFlags | O_NONBLOCK));
        if (!item) continue;
        Fd held = takeFreeLock(item.get(), std::string(kLeftoverLockName));
        // Through the folder proved marked and free, never through its name again.
        if (held && names(folder, name, item.get())) removeProvedFolder(folder, name, item.get());
    }
}

bool isMarkedLeftoverFolder(int folder, const std::string& name, std::string_view prefix) {
    if (!isLeftoverName(name, prefix)) return false;
    Fd item(::openat(folder, name.c_str(), kFolderFlags | O_NONBLOCK));
    struct stat mark {};
    return item && ::fstatat(item.get(), std::string(kLeftoverLockName).c_str(), &mark, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(mark.st_mode);
}

void sweepLeftovers(const fs::path& folder, std::string_view prefix, Leftover::Kind kind) {
    Fd open(::open(folder.c_str(), kFolderFlags));
    if (open) sweepLeftovers(open.get(), prefix, kind);
}

namespace detail {

int renameByRoad(RenameRoad road, int fromFolder, const std::string& from, int toFolder, const std::string& to) {
    switch (road) {
    case RenameRoad::noReplaceFlag:
        return ::renameat2(fromFolder, from.c_str(), toFolder, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
    case RenameRoad::linkThenUnlink:
        // A link fails when the name is taken, as the rename would have.
        if (::linkat(fromFolder, from.c_str(), toFolder, to.c_str(), 0) != 0) return errno;
        (void)::unlinkat(fromFolder, from.c_str(), 0);
        return 0;
    case RenameRoad::lookThenRename: {
        // The name is looked at right before a plain rename. Only a writer working in
        // this very folder at the same moment could slip in between.
        struct stat st {};
        if (::fstatat(toFolder, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
        if (errno != ENOENT) return errno;
        return ::renameat(fromFolder, from.c_str(), toFolder, to.c_str()) == 0 ? 0 : errno;
    }
    }
    return EINVAL;
}

} // namespace detail

int renameWithoutReplacing(int fromFolder, const std::string& from, int toFolder, const std::string& to) {
    using detail::RenameRoad;
    int err = detail::renameByRoad(RenameRoad::noReplaceFlag, fromFolder, from, toFolder, to);
    if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return err;
    err = detail::renameByRoad(RenameRoad::linkThenUnlink, fromFolder, from, toFolder, to);
    if (err != EPERM && err != EOPNOTSUPP && err != ENOSYS && err != EMLINK) return err;
    // Neither (a folder, or a FAT volume through a driver of its own).
    return detail::renameByRoad(RenameRoad::lookThenRename, fromFolder, from, toFolder, to);
}

} // namespace flintel
