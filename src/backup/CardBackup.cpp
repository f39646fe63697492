#include "backup/CardBackup.h"

#include "base/ByteCount.h"
#include "base/Fd.h"
#include "base/Task.h"
#include "disk/CardCleaning.h"
#include "platform/Paths.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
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
    int64_t size = 0;
    std::chrono::system_clock::time_point modified;
};

Properties propertiesOf(const struct stat& st) {
    Properties p;
    p.isLink = S_ISLNK(st.st_mode);
    p.isFolder = S_ISDIR(st.st_mode);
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

void createFolders(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) throw SystemError("Couldn't create the folder " + path.string() + ": " + ec.message(), ec.value());
}

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

/// Folders below one root, each opened from its parent's descriptor with O_NOFOLLOW and
/// O_DIRECTORY, from the root down: a folder swapped for a link, before or while a copy
/// runs, fails whatever would go through it instead of leading where the link points.
/// The root's descriptor is kept while the root stays the same, and so is the last
/// folder opened below it, for the next file of that folder: a descriptor follows its
/// folder wherever it goes, never a link that takes its place.
class RootedFolders {
public:
    /// The folder reached through `names` (plain names, from the root down) below `root`,
    /// or `root` itself when `names` is empty; owned by this object until the next call.
    /// With `create`, the root (with its parents) and each missing folder below it are
    /// made first. Throws SystemError naming the folder.
    int open(const fs::path& root, std::span<const std::string> names, bool create) {
        if (!root_ || root != rootPath_) {
            root_.reset();
            last_.reset();
            const fs::path path = root.empty() ? fs::path(".") : root;
            if (create) createFolders(path);
            Fd fd(::open(path.c_str(), kFolderFlags));
            if (!fd) throwErrno(create ? "Couldn't create the folder" : "Couldn't read", root, errno);
            root_ = std::move(fd);
            rootPath_ = root;
        }
        if (names.empty()) return root_.get();
        if (last_ && std::ranges::equal(names, lastNames_)) return last_.get();
        last_.reset();
        Fd current;
        fs::path path = rootPath_;
        for (const std::string& name : names) {
            path /= name;
            const int at = current ? current.get() : root_.get();
            if (create && ::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST)
                throwErrno("Couldn't create the folder", path, errno);
            Fd next(::openat(at, name.c_str(), kFolderFlags));
            if (!next) throwErrno(create ? "Couldn't create the folder" : "Couldn't read", path, errno);
            current = std::move(next);
        }
        last_ = std::move(current);
        lastNames_.assign(names.begin(), names.end());
        return last_.get();
    }

private:
    fs::path rootPath_;
    Fd root_;
    std::vector<std::string> lastNames_;
    Fd last_;
};

/// A path split where a copy's walk starts: the folder (the root) and the names below it.
struct WalkedPath {
    fs::path root;
    std::vector<std::string> names; ///< from the root down; the last one is the item's own
    std::span<const std::string> folders() const { return {names.data(), names.size() - 1}; }
    const std::string& name() const { return names.back(); }
};

/// `path` split `depth` names (at least 1) above its end.
WalkedPath walkedPath(const fs::path& path, int depth) {
    WalkedPath walked{path, {}};
    for (int i = 0; i < std::max(depth, 1); ++i) {
        walked.names.insert(walked.names.begin(), walked.root.filename().string());
        walked.root = walked.root.parent_path();
    }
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

/// Puts everything written under `folder` on stable storage: the files' bytes and
/// dates and the folders that name them. One flush of the folder's file system does it
/// all at once, far cheaper than a flush per file on a card of many small saves, and
/// every folder a backup creates lies on that one file system.
void flushToStorage(const fs::path& folder) {
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) throwErrno("Couldn't open", folder, errno);
    if (::syncfs(dir.get()) != 0) throwErrno("Couldn't write", folder, errno);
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

/// Plans the entry at `source` (the names below `sourceRoot`, ending in its own) onto the
/// same names below `targetRoot`, with the properties already read; a folder's entries
/// are planned after it, each read from the folder's own descriptor.
void planEntry(RootedFolders& folders, const fs::path& sourceRoot, const fs::path& targetRoot,
               std::vector<std::string>& names, const Properties& p, std::vector<Item>& items) {
    if (p.isLink) return;
    fs::path source = sourceRoot, target = targetRoot;
    for (const std::string& name : names) {
        source /= name;
        target /= name;
    }
    const int depth = static_cast<int>(names.size());
    if (!p.isFolder) {
        items.push_back(Item{source, target, p.size, p.modified, depth});
        return;
    }
    items.push_back(Item{source, target, std::nullopt, std::nullopt, depth});
    std::vector<std::pair<std::string, Properties>> entries;
    {
        const int folder = folders.open(sourceRoot, names, false);
        for (std::string& name : listNames(folder, source)) {
            if (skippedName(name)) continue;
            Properties child = propertiesAt(folder, name, source / name);
            entries.emplace_back(std::move(name), child);
        }
    }
    for (const auto& [name, child] : entries) {
        names.push_back(name);
        planEntry(folders, sourceRoot, targetRoot, names, child, items);
        names.pop_back();
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Folders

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
    const std::string base = safeName + " " + stamp;
    fs::path candidate = root / base;
    for (int number = 2; itemExists(candidate); ++number)
        candidate = root / (base + " " + std::to_string(number));
    return candidate;
}

// ---------------------------------------------------------------------------
// Scanning

void collectItems(const fs::path& source, const fs::path& target, std::vector<Item>& items) {
    const fs::path from = withoutTrailingSlashes(source);
    const fs::path to = withoutTrailingSlashes(target);
    std::vector<std::string> names = {from.filename().string()};
    RootedFolders folders;
    const Properties p = propertiesAt(folders.open(from.parent_path(), {}, false), names.front(), from);
    const size_t first = items.size();
    planEntry(folders, from.parent_path(), to.parent_path(), names, p, items);
    if (to.filename() == from.filename()) return;
    // The target carries a name of its own; the names below it are the source's.
    const fs::path planned = to.parent_path() / from.filename();
    for (size_t i = first; i < items.size(); ++i) {
        const fs::path below = items[i].target.lexically_relative(planned);
        items[i].target = below == "." ? to : to / below;
    }
}

std::vector<std::string> topLevelItems(const fs::path& root, const std::optional<std::vector<std::string>>& folders,
                                       const fs::path& target, std::vector<Item>& items) {
    RootedFolders walk;
    const fs::path from = withoutTrailingSlashes(root);
    const int rootFolder = walk.open(from, {}, false);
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
        Properties p;
        if (wanted) {
            if (std::find(wanted->begin(), wanted->end(), lowercased(name)) == wanted->end()) continue;
            struct stat st {};
            if (::fstatat(rootFolder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
            p = propertiesOf(st);
        } else if (skippedName(name)) {
            continue;
        } else {
            p = propertiesAt(rootFolder, name, from / name);
        }
        const size_t before = items.size();
        std::vector<std::string> path = {name};
        planEntry(walk, from, to, path, p, items);
        const bool gotFile = std::any_of(items.begin() + static_cast<std::ptrdiff_t>(before), items.end(),
                                         [](const Item& item) { return !item.isFolder(); });
        if (gotFile) produced.push_back(name);
    }
    return produced;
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
                   std::stop_token stop) {
    CopyCounts counts;
    int64_t lastReport = 0;
    RootedFolders sources, targets;
    for (const Item& item : items) {
        checkCancellation(stop);
        const WalkedPath walked = walkedPath(item.target, item.depth);
        if (item.isFolder()) {
            targets.open(walked.root, walked.names, true);
            continue;
        }
        const int folder = targets.open(walked.root, walked.folders(), true);
        // Created here, never replaced: a name that is already taken fails before
        // a byte is written, and the file that holds it stays as it was.
        Fd out(::openat(folder, walked.name().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0644));
        if (!out) throwErrno("Couldn't create", item.target, errno);
        try {
            finishCopy(item, sources, out, folder, walked.name(), counts.bytes, lastReport, total, progress, stop);
        } catch (...) {
            out.reset();
            // Failing too, the partial file stays; the error that stopped the copy matters more.
            (void)::unlinkat(folder, walked.name().c_str(), 0);
            throw;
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

BackupReport backUp(const std::vector<std::string>& volumes, const std::optional<std::vector<std::string>>& folders,
                    const fs::path& destination, const ProgressCallback& progress, std::stop_token stop) {
    requireCardVolumes(volumes);
    BackupReport report;
    report.destination = destination;
    std::vector<Item> items;
    for (const std::string& volume : volumes) {
        if (volumes.size() == 1) {
            for (auto& name : topLevelItems(volume, folders, destination, items)) report.folders.push_back(name);
        } else {
            const std::string volumeFolder = volumeFolderName(volume);
            for (auto& name : topLevelItems(volume, folders, destination / volumeFolder, items))
                report.folders.push_back(volumeFolder + "/" + name);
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

    const bool existed = itemExists(destination);
    try {
        CopyCounts counts = copyAll(items, total, progress, stop);
        // An erase may follow the moment this returns: until the copies are on stable
        // storage, a power cut could take both the card's files and their backup.
        flushToStorage(destination);
        report.files = counts.files;
        report.bytes = counts.bytes;
    } catch (...) {
        if (!existed) {
            std::error_code ec;
            fs::remove_all(destination, ec);
        }
        throw;
    }
    return report;
}

} // namespace flintel::CardBackup
