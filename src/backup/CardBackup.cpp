#include "backup/CardBackup.h"

#include "base/ByteCount.h"
#include "base/Fd.h"
#include "base/Leftover.h"
#include "base/Log.h"
#include "base/Task.h"
#include "base/Text.h"
#include "disk/CardCleaning.h"
#include "platform/Paths.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <span>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace fs = std::filesystem;

namespace flintel::CardBackup {

// ---------------------------------------------------------------------------
// Failure

Failure Failure::noSpace(int64_t needed, int64_t free) { return Failure(Kind::noSpace, needed, free, {}); }
Failure Failure::changed(std::string name) { return Failure(Kind::changed, 0, 0, std::move(name)); }
Failure Failure::cardFull(int64_t needed, int64_t free) { return Failure(Kind::cardFull, needed, free, {}); }
Failure Failure::noMatch() { return Failure(Kind::noMatch, 0, 0, {}); }
Failure Failure::notCardVolume(std::string path) { return Failure(Kind::notCardVolume, 0, 0, std::move(path)); }
Failure Failure::cardChanged(CopyCounts copied) {
    Failure failure(Kind::cardChanged, 0, 0, {});
    failure.copied_ = copied;
    return failure;
}

std::string fileCount(int64_t files) { return files == 1 ? "1 file" : std::to_string(files) + " files"; }

std::string Failure::message() const {
    switch (kind_) {
    case Kind::noSpace:
        return "The backup needs " + formatByteCount(needed_, ByteCountStyle::file) + " and this Mac has " +
               formatByteCount(free_, ByteCountStyle::file) + " free.";
    case Kind::changed:
        return name_ + " changed while it was being copied.";
    case Kind::cardFull:
        return "The backup needs " + formatByteCount(needed_, ByteCountStyle::file) + " and the card has " +
               formatByteCount(free_, ByteCountStyle::file) + " free.";
    case Kind::noMatch:
        return "The backup doesn't match this card's volumes.";
    case Kind::notCardVolume:
        return name_ + " is not a mounted card volume.";
    case Kind::cardChanged:
        if (copied_.files == 0) return "The card changed, so nothing was restored.";
        return "The card changed during the restore, after copying " + fileCount(copied_.files) + ", " +
               formatByteCount(copied_.bytes, ByteCountStyle::file) + ".";
    }
    return {};
}

// ---------------------------------------------------------------------------
// Small POSIX wrappers

namespace {

[[noreturn]] void throwErrno(const std::string& what, const fs::path& path, int err) {
    throw SystemError::fromErrno(what + " " + path.string(), err);
}

struct Properties {
    bool isFolder = false;
    bool isLink = false;
    /// Neither a regular file, a folder nor a link: a socket, a FIFO, a device.
    bool isSpecial = false;
    int64_t size = 0;
    std::chrono::system_clock::time_point modified;
};

Properties propertiesOf(const struct stat& st) {
    Properties p;
    p.isLink = S_ISLNK(st.st_mode);
    p.isFolder = S_ISDIR(st.st_mode);
    p.isSpecial = !p.isLink && !p.isFolder && !S_ISREG(st.st_mode);
    p.size = static_cast<int64_t>(st.st_size);
    p.modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return p;
}

/// The properties of the entry `name` of the open folder `folder`, never through a link;
/// `path` names the entry in an error.
Properties propertiesAt(int folder, const std::string& name, const fs::path& path) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throwErrno("Couldn't read", path, errno);
    return propertiesOf(st);
}

/// The names in the open folder `folderFd`, in the order the file system returns them;
/// `folder` names it in an error.
std::vector<std::string> listNames(int folderFd, const fs::path& folder) {
    // The listing gets a descriptor of its own: closing the listing closes that one.
    Fd own(::fcntl(folderFd, F_DUPFD_CLOEXEC, 0));
    if (!own) throwErrno("Couldn't read", folder, errno);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(own.get()), ::closedir);
    if (!dir) throwErrno("Couldn't read", folder, errno);
    own.release();
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0) throwErrno("Couldn't read", folder, errno);
            break;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    return names;
}

bool itemExists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

/// A file being restored is written in a hidden folder of ours at the root of its volume,
/// named with this prefix and six letters or digits and marked as ours, and moved to where
/// it goes only once it is whole. A file of the user's never carries the mark, whatever
/// its name: only the marked folder is skipped by a backup and swept by the next restore.
constexpr std::string_view kCopyFolderPrefix = ".flintel-copy-";
/// The name of a file being restored inside that folder.
constexpr std::string_view kCopyFilePrefix = "file-";

/// Names no backup or restore takes: the system's files.
bool skippedName(std::string_view name) { return isMacJunkName(name) || isSystemFolderName(name); }

/// A name in canonical composed form, so that names typed with decomposed accents
/// sort and compare with their composed twins.
std::string normalized(const std::string& name) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return name;
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(name);
    icu::UnicodeString out = nfc->normalize(text, status);
    if (U_FAILURE(status)) return name;
    std::string result;
    out.toUTF8String(result);
    return result;
}

std::string lowercased(const std::string& name) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(name);
    text.toLower(icu::Locale::getRoot());
    std::string result;
    text.toUTF8String(result);
    return result;
}

void reportProgress(const ProgressCallback& progress, int64_t done, int64_t total) {
    if (!progress) return;
    const double divisor = total <= 1 ? 1.0 : static_cast<double>(total);
    progress(FormatProgress{static_cast<double>(done) / divisor,
                            formatByteCount(done, ByteCountStyle::file) + " of " +
                                formatByteCount(total, ByteCountStyle::file)});
}

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

/// The most bytes a file name may take on the file systems backups and cards use.
constexpr size_t kMaxFileName = 255;

/// Folders below one root, each opened from its parent's descriptor with O_NOFOLLOW and
/// O_DIRECTORY, from the root down: a folder swapped for a link, before or while a copy
/// runs, fails whatever would go through it instead of leading where the link points.
/// The descriptors on the way down to the folder opened last are kept (the nearest
/// kKeptLevels of them), so a walk through a tree in order opens each folder about once
/// however deep it lies, while the descriptors held stay few; a descriptor follows its
/// folder wherever it goes, never a link that takes its place.
/// A root is never made here: a restore must not make a volume's mount folder where the
/// card was, and a backup makes its own folder before it copies.
class RootedFolders {
public:
    /// From now on `root` is reached through `fd`, which stays the caller's and must
    /// outlive this object, instead of through its path.
    void pin(const fs::path& root, int fd) { pinned_.emplace_back(root, fd); }

    /// The folder reached through `names` (plain names, from the root down) below `root`,
    /// or `root` itself when `names` is empty; owned by this object until the next call.
    /// With `create`, each missing folder below the root is made first. Throws SystemError
    /// naming the folder.
    int open(const fs::path& root, std::span<const std::string> names, bool create) {
        if (rootFd_ < 0 || root != rootPath_) enterRoot(root);
        size_t keep = 0;
        while (keep < levels_.size() && keep < names.size() && levels_[keep].name == names[keep]) ++keep;
        levels_.resize(keep);
        if (names.size() == keep && (keep == 0 || levels_.back().fd)) return keep == 0 ? rootFd_ : levels_.back().fd.get();
        // The open levels are the deepest ones; when the last kept level was let go, so
        // was every level above it, and the walk starts again at the root.
        const size_t from = keep > 0 && levels_[keep - 1].fd ? keep : 0;
        for (size_t i = from; i < names.size(); ++i) {
            const int at = i == 0 ? rootFd_ : levels_[i - 1].fd.get();
            const char* name = names[i].c_str();
            if (create && ::mkdirat(at, name, 0777) != 0 && errno != EEXIST)
                throwErrno("Couldn't create the folder", pathTo(names, i), errno);
            Fd next(::openat(at, name, kFolderFlags));
            if (!next) throwErrno(create ? "Couldn't create the folder" : "Couldn't read", pathTo(names, i), errno);
            if (i < levels_.size()) levels_[i].fd = std::move(next);
            else levels_.push_back({names[i], std::move(next)});
            if (i >= kKeptLevels) levels_[i - kKeptLevels].fd.reset();
        }
        return levels_.back().fd.get();
    }

private:
    /// Enough for any card's usual depth; a deeper walk opens again from the root now and then.
    static constexpr size_t kKeptLevels = 32;

    struct Level {
        std::string name;
        Fd fd; ///< closed once the level is more than kKeptLevels above the deepest one
    };

    void enterRoot(const fs::path& root) {
        levels_.clear();
        ownRoot_.reset();
        rootFd_ = -1;
        rootPath_ = root;
        for (const auto& [path, fd] : pinned_)
            if (path == root) {
                rootFd_ = fd;
                return;
            }
        ownRoot_ = Fd(::open(root.empty() ? "." : root.c_str(), kFolderFlags));
        if (!ownRoot_) throwErrno("Couldn't open the folder", root, errno);
        rootFd_ = ownRoot_.get();
    }

    fs::path pathTo(std::span<const std::string> names, size_t last) const {
        fs::path path = rootPath_;
        for (size_t i = 0; i <= last; ++i) path /= names[i];
        return path;
    }

    std::vector<std::pair<fs::path, int>> pinned_;
    fs::path rootPath_;
    Fd ownRoot_;
    int rootFd_ = -1;
    std::vector<Level> levels_;
};

/// A path split where a copy's walk starts: the folder (the root) and the names below it.
struct WalkedPath {
    fs::path root;
    std::vector<std::string> names; ///< from the root down; the last one is the item's own
    std::span<const std::string> folders() const { return {names.data(), names.size() - 1}; }
    const std::string& name() const { return names.back(); }
};

/// `path` split `depth` names (at least 1) above its end, in one pass over its text.
WalkedPath walkedPath(const fs::path& path, int depth) {
    const std::string& text = path.native();
    WalkedPath walked;
    size_t end = text.size();
    for (int i = 0; i < std::max(depth, 1); ++i) {
        const size_t slash = end == 0 ? std::string::npos : text.rfind('/', end - 1);
        const size_t start = slash == std::string::npos ? 0 : slash + 1;
        walked.names.push_back(text.substr(start, end - start));
        end = slash == std::string::npos ? 0 : slash;
        if (slash == std::string::npos) break;
    }
    std::reverse(walked.names.begin(), walked.names.end());
    walked.root = end == 0 && text.starts_with('/') ? fs::path("/") : fs::path(text.substr(0, end));
    return walked;
}

/// `path` without the separators that end it ("/Volumes/SDCARD/" → "/Volumes/SDCARD"):
/// a trailing "/" would make even an O_NOFOLLOW open follow a link.
fs::path withoutTrailingSlashes(const fs::path& path) {
    std::string text = path.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

/// Moves one piece of at most `limit` (1 to kCopyPiece) bytes from `in` to `out`;
/// returns the bytes moved, 0 at the end of the source. The kernel copies without
/// a trip through user memory where it can; otherwise one bounded buffer is used.
int64_t copyPiece(int in, int out, int64_t limit, bool& kernelCopy, std::unique_ptr<char[]>& buffer,
                  const fs::path& source, const fs::path& target) {
    if (kernelCopy) {
        for (;;) {
            const ssize_t n = retryOnEintr(
                [&] { return ::copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(limit), 0); });
            if (n > 0) return n;
            if (n < 0) {
                // Not possible between these two files (or a failure that a plain
                // read and write will name properly): go the ordinary way.
                kernelCopy = false;
                break;
            }
            // Some file systems answer 0 before the real end; a plain read settles it.
            char probe[16384];
            const size_t got =
                readSome(in, probe, static_cast<size_t>(std::min<int64_t>(limit, sizeof probe)), "Couldn't read", source);
            if (got == 0) return 0;
            kernelCopy = false;
            writeAll(out, probe, got, "Couldn't write", target);
            return static_cast<int64_t>(got);
        }
    }
    // Not value-initialised: every byte is read into before it is written out.
    if (!buffer) buffer.reset(new char[static_cast<size_t>(kCopyPiece)]);
    const size_t n = readSome(in, buffer.get(), static_cast<size_t>(limit), "Couldn't read", source);
    writeAll(out, buffer.get(), n, "Couldn't write", target);
    return static_cast<int64_t>(n);
}

/// The copy loop of one file whose two ends are open.
void copyOpen(const Item& item, int in, int out, int64_t doneBefore, int64_t& lastReport, int64_t total,
              const ProgressCallback& progress, const std::stop_token& stop) {
    checkCancellation(stop);
    bool kernelCopy = true;
    std::unique_ptr<char[]> buffer;
    int64_t copied = 0;
    const int64_t planned = item.size.value_or(0);
    const int64_t step = total / 200;
    for (;;) {
        // At most one byte past the plan is asked for: enough to tell that the entry
        // gave more than it held when it was scanned, without following one that never
        // ends (a device or a stream, planned as 0 bytes) until the backup disk is full.
        const int64_t limit = std::min(kCopyPiece, planned - copied + 1);
        int64_t n = copyPiece(in, out, limit, kernelCopy, buffer, item.source, item.target);
        if (n <= 0) break;
        copied += n;
        if (copied > planned) throw Failure::changed(item.source.filename().string());
        const int64_t done = doneBefore + copied;
        const bool due = total < 400 ? done - lastReport >= 1 : done - lastReport >= step;
        if (due) {
            lastReport = done;
            reportProgress(progress, done, total);
        }
        checkCancellation(stop);
    }
    if (copied != planned) throw Failure::changed(item.source.filename().string());
}

/// Dates the copied file `name` in the open folder `folder`.
void setModified(const Item& item, int folder, const std::string& name) {
    if (!item.modified) return;
    const auto since = item.modified->time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(seconds.count());
    times[1].tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
    // A date the target's file system can't hold is not worth failing the copy for.
    (void)::utimensat(folder, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

/// Opens a file item's source for reading, walked to from its root.
Fd openSource(const Item& item, RootedFolders& sources) {
    const WalkedPath walked = walkedPath(item.source, item.depth);
    const int folder = sources.open(walked.root, walked.folders(), false);
    // Links were skipped when the card was scanned; one that appeared since is not
    // followed. Non-blocking, so a pipe among the files can't hang the copy in open().
    Fd in(::openat(folder, walked.name().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
    if (!in) throwErrno("Couldn't read", item.source, errno);
    return in;
}

/// Closes the target, reporting a failure: on some file systems the last write
/// errors show up only here.
void closeTarget(Fd& out, const fs::path& target) {
    if (const int err = out.close()) throwErrno("Couldn't write", target, err);
}

/// Copies a file item onto its target `name`, which `out` has open in the open folder
/// `folder`, then dates it.
void finishCopy(const Item& item, RootedFolders& sources, Fd& out, int folder, const std::string& name,
                int64_t doneBefore, int64_t& lastReport, int64_t total, const ProgressCallback& progress,
                const std::stop_token& stop) {
    Fd in = openSource(item, sources);
    copyOpen(item, in.get(), out.get(), doneBefore, lastReport, total, progress, stop);
    in.reset();
    closeTarget(out, item.target);
    setModified(item, folder, name);
}

constexpr std::string_view kPartialPrefix = ".partial-";
/// The folder inside a partial folder that takes the backup's name once it is whole. The
/// backup's files go there, never beside the partial folder's mark: a card may hold a file
/// of any name, the mark's own included.
constexpr const char* kPartialContents = "backup";

/// The hidden folder a backup is copied into, beside the dated one it becomes, held (and
/// marked as ours) for as long as the backup runs, so that other backups leave it alone.
/// Unless finished, it is removed with everything in it when the object goes (a failed
/// removal is left to the next backup).
class PartialFolder {
public:
    /// Makes `backups` when it is missing, clears the partial folders that backups which
    /// are gone (killed, crashed, cut off) left there, and makes a fresh one. Throws
    /// SystemError.
    explicit PartialFolder(const fs::path& backups)
        : parent_(backups), folder_(make(backups)), path_(folder_.path() / kPartialContents) {
        if (::mkdirat(folder_.fd(), kPartialContents, 0777) != 0) throwErrno("Couldn't create the folder", path_, errno);
        contents_ = Fd(::openat(folder_.fd(), kPartialContents, kFolderFlags));
        if (!contents_) throwErrno("Couldn't create the folder", path_, errno);
    }

    /// The folder the backup is copied into.
    const fs::path& path() const { return path_; }
    int fd() const { return contents_.get(); }

    /// Puts what was copied on stable storage, names it `destination` (never replacing an
    /// item of that name) and puts the new name on stable storage too. What stays of the
    /// partial folder (its mark) goes with this object.
    void finish(const fs::path& destination) {
        // One flush of the file system: far cheaper than one per file on a card of many
        // small saves, and every folder of the backup lies on that one file system.
        if (::syncfs(contents_.get()) != 0) throwErrno("Couldn't write", path_, errno);
        Fd parent(::open(parent_.c_str(), kFolderFlags));
        if (!parent) throwErrno("Couldn't open", parent_, errno);
        if (const int err = renameWithoutReplacing(folder_.fd(), kPartialContents, parent.get(), destination.filename()))
            throwErrno("Couldn't name the backup", destination, err);
        if (::fsync(parent.get()) != 0) throwErrno("Couldn't write", parent_, errno);
    }

private:
    static Leftover make(const fs::path& backups) {
        std::error_code ec;
        fs::create_directories(backups, ec);
        if (ec) throw SystemError("Couldn't create the folder " + backups.string() + ": " + ec.message(), ec.value());
        sweepLeftovers(backups, kPartialPrefix, Leftover::Kind::folder);
        return Leftover::make(backups, kPartialPrefix, Leftover::Kind::folder, 0777);
    }

    fs::path parent_;
    Leftover folder_;
    fs::path path_;
    Fd contents_;
};

/// What a plan walks with: the folders below the root it reads, and the Stop it heeds.
struct PlanWalk {
    RootedFolders folders;
    fs::path sourceRoot;
    std::stop_token stop;
};

/// Plans the entry `source` (reached through `names` below the walk's root, ending in its
/// own name) onto `target`, with the properties already read; a folder's entries are
/// planned after it, each read from the folder's own descriptor. Paths grow by one name
/// per level, so a deep tree costs no more per folder than a shallow one.
void planEntry(PlanWalk& walk, std::vector<std::string>& names, const fs::path& source, const fs::path& target,
               const Properties& p, std::vector<Item>& items) {
    if (p.isLink) return;
    if (p.isSpecial) {
        // A socket can't be opened, a FIFO waits for a writer, a device may never end:
        // none of them is a file a card keeps.
        log::warning("backup", "skipped ", source.native(), ": not a file, a folder or a link");
        return;
    }
    const int depth = static_cast<int>(names.size());
    if (!p.isFolder) {
        items.push_back(Item{source, target, p.size, p.modified, depth});
        return;
    }
    checkCancellation(walk.stop);
    items.push_back(Item{source, target, std::nullopt, std::nullopt, depth});
    std::vector<std::pair<std::string, Properties>> entries;
    {
        const int folder = walk.folders.open(walk.sourceRoot, names, false);
        for (std::string& name : listNames(folder, source)) {
            if (skippedName(name)) continue;
            Properties child = propertiesAt(folder, name, source / name);
            entries.emplace_back(std::move(name), child);
        }
    }
    for (const auto& [name, child] : entries) {
        names.push_back(name);
        planEntry(walk, names, source / name, target / name, child, items);
        names.pop_back();
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Folders

bool isPartialFolderName(const std::string& name) { return isLeftoverName(name, kPartialPrefix); }

std::string volumeFolderName(const std::string& mountPath) {
    fs::path path(mountPath);
    while (path.has_relative_path() && path.filename().empty()) path = path.parent_path();
    return path.filename().string();
}

fs::path backupsFolder() {
    const fs::path documents = platform::documentsFolder();
    std::error_code ec;
    fs::create_directories(documents, ec);
    if (ec) throw SystemError("Couldn't find the Documents folder " + documents.string() + ": " + ec.message(), ec.value());
    return documents / kBackupsFolderName;
}

fs::path newBackupFolder(const std::string& name, std::chrono::system_clock::time_point date) {
    std::string safeName = name;
    std::replace(safeName.begin(), safeName.end(), '/', '-');
    const std::time_t seconds = std::chrono::system_clock::to_time_t(
        std::chrono::floor<std::chrono::seconds>(date));
    std::tm local {};
    ::tzset();
    ::localtime_r(&seconds, &local);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H.%M", &local);

    const fs::path root = backupsFolder();
    // A volume name may take a whole file name by itself: the name gives way, cut between
    // whole characters, so that the date and the number that keeps backups of one minute
    // apart always fit.
    auto named = [&](const std::string& tail) {
        return root / (std::string(wholeCharactersPrefix(safeName, kMaxFileName - tail.size())) + tail);
    };
    const std::string dated = std::string(" ") + stamp;
    fs::path candidate = named(dated);
    for (int number = 2; itemExists(candidate); ++number) candidate = named(dated + " " + std::to_string(number));
    return candidate;
}

// ---------------------------------------------------------------------------
// Scanning

void collectItems(const fs::path& source, const fs::path& target, std::vector<Item>& items, std::stop_token stop) {
    const fs::path from = withoutTrailingSlashes(source);
    std::vector<std::string> names = {from.filename().string()};
    PlanWalk walk{{}, from.parent_path(), std::move(stop)};
    const Properties p = propertiesAt(walk.folders.open(from.parent_path(), {}, false), names.front(), from);
    planEntry(walk, names, from, withoutTrailingSlashes(target), p, items);
}

namespace {

/// topLevelItems() of the root `from` that `rootFd` has open, or that is opened by its
/// path when `rootFd` is negative.
std::vector<std::string> planTopLevel(const fs::path& from, int rootFd,
                                      const std::optional<std::vector<std::string>>& folders, const fs::path& target,
                                      std::vector<Item>& items, std::stop_token stop) {
    PlanWalk walk{{}, from, std::move(stop)};
    if (rootFd >= 0) walk.folders.pin(from, rootFd);
    const int rootFolder = walk.folders.open(from, {}, false);
    std::vector<std::string> names = listNames(rootFolder, from);
    {
        std::vector<std::pair<std::string, std::string>> keyed;
        keyed.reserve(names.size());
        for (auto& name : names) keyed.emplace_back(normalized(name), std::move(name));
        // UTF-8 byte order is code point order; raw bytes break ties between names
        // that normalise alike.
        std::sort(keyed.begin(), keyed.end());
        names.clear();
        for (auto& [key, name] : keyed) names.push_back(std::move(name));
    }

    std::optional<std::vector<std::string>> wanted;
    if (folders) {
        wanted.emplace();
        for (const std::string& folder : *folders) wanted->push_back(lowercased(folder));
    }

    const fs::path to = withoutTrailingSlashes(target);
    std::vector<std::string> produced;
    for (const std::string& name : names) {
        checkCancellation(walk.stop);
        Properties p;
        if (wanted) {
            if (std::find(wanted->begin(), wanted->end(), lowercased(name)) == wanted->end()) continue;
            struct stat st {};
            if (::fstatat(rootFolder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
            p = propertiesOf(st);
        } else if (skippedName(name) || isMarkedLeftoverFolder(rootFolder, name, kCopyFolderPrefix)) {
            continue;
        } else {
            p = propertiesAt(rootFolder, name, from / name);
        }
        const size_t before = items.size();
        std::vector<std::string> path = {name};
        planEntry(walk, path, from / name, to / name, p, items);
        const bool gotFile = std::any_of(items.begin() + static_cast<std::ptrdiff_t>(before), items.end(),
                                         [](const Item& item) { return !item.isFolder(); });
        if (gotFile) produced.push_back(name);
    }
    return produced;
}

} // namespace

std::vector<std::string> topLevelItems(const fs::path& root, const std::optional<std::vector<std::string>>& folders,
                                       const fs::path& target, std::vector<Item>& items, std::stop_token stop) {
    return planTopLevel(withoutTrailingSlashes(root), -1, folders, target, items, std::move(stop));
}

std::vector<std::string> topLevelItems(const OpenVolume& volume, const std::optional<std::vector<std::string>>& folders,
                                       const fs::path& target, std::vector<Item>& items, std::stop_token stop) {
    return planTopLevel(fs::path(volume.path), volume.folder.get(), folders, target, items, std::move(stop));
}

std::optional<int64_t> freeSpace(const fs::path& near) {
    fs::path location = near;
    while (!itemExists(location) && location != location.root_path() && location.has_parent_path() &&
           location.parent_path() != location)
        location = location.parent_path();
    struct statvfs st {};
    if (::statvfs(location.c_str(), &st) != 0) return std::nullopt;
    const uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
    return static_cast<int64_t>(static_cast<uint64_t>(st.f_bavail) * unit);
}

// ---------------------------------------------------------------------------
// Copying

void copyFile(const Item& item, int64_t doneBefore, int64_t& lastReport, int64_t total,
              const ProgressCallback& progress, std::stop_token stop) {
    RootedFolders sources, targets;
    const WalkedPath walked = walkedPath(item.target, item.depth);
    const int folder = targets.open(walked.root, walked.folders(), false);
    Fd out(::openat(folder, walked.name().c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
    if (!out) throwErrno("Couldn't write", item.target, errno);
    finishCopy(item, sources, out, folder, walked.name(), doneBefore, lastReport, total, progress, stop);
}

CopyCounts copyAll(const std::vector<Item>& items, int64_t total, const ProgressCallback& progress,
                   std::stop_token stop, const CopyOptions& options) {
    CopyCounts ownCounts;
    CopyCounts& counts = options.copied ? *options.copied : ownCounts;
    counts = {};
    int64_t lastReport = 0;
    RootedFolders sources, targets;
    for (const auto& [root, fd] : options.targetRoots) targets.pin(root, fd);
    for (const auto& [root, fd] : options.sourceRoots) sources.pin(root, fd);
    const bool whole = options.landing == CopyOptions::Landing::whole;
    // Each root's folder for the files being copied, made at its first file once the
    // folders that copies which are gone left there are cleared. Every file is moved out
    // of it on the root's own file system, and it goes with everything left in it.
    std::map<fs::path, Leftover> copyFolders;
    auto copyFolderFor = [&](const fs::path& root) -> const Leftover& {
        if (auto it = copyFolders.find(root); it != copyFolders.end()) return it->second;
        const int rootFd = targets.open(root, {}, false);
        sweepLeftovers(rootFd, kCopyFolderPrefix, Leftover::Kind::folder);
        return copyFolders.emplace(root, Leftover::make(rootFd, root, kCopyFolderPrefix, Leftover::Kind::folder, 0700))
            .first->second;
    };
    for (const Item& item : items) {
        checkCancellation(stop);
        const WalkedPath walked = walkedPath(item.target, item.depth);
        if (item.isFolder()) {
            targets.open(walked.root, walked.names, true);
            continue;
        }
        const Leftover* copyFolder = whole ? &copyFolderFor(walked.root) : nullptr;
        const int folder = targets.open(walked.root, walked.folders(), true);
        const char* name = walked.name().c_str();
        if (whole) {
            // A name that is already taken fails before a byte is written, and the rename
            // never replaces what took it meanwhile.
            if (struct stat st {}; ::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
                throwErrno("Couldn't create", item.target, EEXIST);
            // Removed when this goes unless it took its name: a copy that fails leaves nothing.
            Leftover temporary =
                Leftover::make(copyFolder->fd(), copyFolder->path(), kCopyFilePrefix, Leftover::Kind::file, 0644);
            Fd in = openSource(item, sources);
            copyOpen(item, in.get(), temporary.fd(), counts.bytes, lastReport, total, progress, stop);
            in.reset();
            setModified(item, copyFolder->fd(), temporary.name());
            // Whole on the medium before the name says so: a power cut after the rename
            // must not leave the name on a file whose bytes never arrived.
            if (::fsync(temporary.fd()) != 0) throwErrno("Couldn't write", item.target, errno);
            if (const int err = renameWithoutReplacing(copyFolder->fd(), temporary.name(), folder, walked.name()))
                throwErrno("Couldn't create", item.target, err);
            temporary.keep();
        } else {
            // Created here, never replaced: a name that is already taken fails before
            // a byte is written, and the file that holds it stays as it was.
            Fd out(::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0644));
            if (!out) throwErrno("Couldn't create", item.target, errno);
            try {
                finishCopy(item, sources, out, folder, walked.name(), counts.bytes, lastReport, total, progress, stop);
            } catch (...) {
                out.reset();
                // Failing too, the partial file stays; the error that stopped the copy matters more.
                (void)::unlinkat(folder, name, 0);
                throw;
            }
        }
        counts.files += 1;
        counts.bytes += *item.size;
    }
    // The closing report reads 1.0 whatever the total, also for a run of empty files.
    if (progress)
        progress(FormatProgress{1.0, formatByteCount(total, ByteCountStyle::file) + " of " +
                                         formatByteCount(total, ByteCountStyle::file)});
    return counts;
}

// ---------------------------------------------------------------------------
// The backup

void requireCardVolumes(const std::vector<std::string>& volumes) {
    for (const std::string& volume : volumes)
        if (!isCardVolume(volume)) throw Failure::notCardVolume(volume);
}

bool OpenVolume::stillThere() const {
    struct stat now {};
    return ::stat(path.c_str(), &now) == 0 && sameFile(now, identity) && isCardVolume(path);
}

std::vector<OpenVolume> openCardVolumes(const std::vector<std::string>& volumes,
                                        const std::function<Failure(const std::string& path)>& gone) {
    requireCardVolumes(volumes);
    std::vector<OpenVolume> open;
    for (const std::string& volume : volumes) {
        OpenVolume v{withoutTrailingSlashes(volume).string(), Fd(::open(volume.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), {}};
        // Opened first and checked afterwards: whatever the path leads to by then, the
        // descriptor holds the folder that was the card volume when it was checked.
        if (!v.folder || ::fstat(v.folder.get(), &v.identity) != 0 || !v.stillThere()) throw gone(volume);
        open.push_back(std::move(v));
    }
    return open;
}

BackupReport backUp(const std::vector<std::string>& volumes, const std::optional<std::vector<std::string>>& folders,
                    const fs::path& destination, const ProgressCallback& progress, std::stop_token stop,
                    const std::function<void()>& proveCard) {
    const std::vector<OpenVolume> open = openCardVolumes(volumes, Failure::notCardVolume);
    // Another card may have been pushed in under the same names since the caller proved
    // it: what was opened is the card's only if the card is still there now.
    if (proveCard) proveCard();
    BackupReport report;
    report.destination = destination;
    std::vector<Item> items;
    // The subfolders of a card with several volumes that get something to hold.
    std::vector<std::string> volumeFolders;
    for (const OpenVolume& volume : open) {
        if (open.size() == 1) {
            for (auto& name : topLevelItems(volume, folders, destination, items, stop)) report.folders.push_back(name);
        } else {
            const std::string volumeFolder = volumeFolderName(volume.path);
            const size_t before = items.size();
            for (auto& name : topLevelItems(volume, folders, destination / volumeFolder, items, stop))
                report.folders.push_back(volumeFolder + "/" + name);
            if (items.size() > before) volumeFolders.push_back(volumeFolder);
        }
    }

    int64_t total = 0;
    bool anyFile = false;
    for (const Item& item : items) {
        if (item.isFolder()) continue;
        anyFile = true;
        total += *item.size;
    }
    if (!anyFile) return report;

    if (auto free = freeSpace(destination); free && *free < total) throw Failure::noSpace(total, *free);

    // Copied into a hidden folder of its own and named only once it is whole: a backup
    // cut short by a crash, a quit or a power cut never looks like a finished one.
    PartialFolder partial(destination.parent_path());
    CopyOptions options;
    // The partial folder is the backup's hidden name until it is whole, and one flush
    // ends the copy: each file can take its own name at once.
    options.landing = CopyOptions::Landing::direct;
    options.targetRoots.emplace_back(partial.path(), partial.fd());
    for (const OpenVolume& volume : open) options.sourceRoots.emplace_back(volume.path, volume.folder.get());
    std::vector<Fd> subfolders;
    for (const std::string& name : volumeFolders) {
        if (::mkdirat(partial.fd(), name.c_str(), 0777) != 0) throwErrno("Couldn't create the folder", partial.path() / name, errno);
        Fd folder(::openat(partial.fd(), name.c_str(), kFolderFlags));
        if (!folder) throwErrno("Couldn't create the folder", partial.path() / name, errno);
        options.targetRoots.emplace_back(partial.path() / name, folder.get());
        subfolders.push_back(std::move(folder));
    }
    for (Item& item : items) item.target = partial.path() / item.target.lexically_relative(destination);

    const CopyCounts counts = copyAll(items, total, progress, stop, options);
    // A card swapped while it was read gave another card's files: no backup of it stays.
    if (proveCard) proveCard();
    // An erase may follow the moment this returns: until the copies and the backup's
    // name are on stable storage, a power cut could take both the card's files and
    // their backup.
    partial.finish(destination);
    report.files = counts.files;
    report.bytes = counts.bytes;
    return report;
}

} // namespace flintel::CardBackup
