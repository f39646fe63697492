#include "disk/CardCleaning.h"

#include "base/Error.h"
#include "base/FileTree.h"
#include "base/Leftover.h"
#include "disk/CardChecks.h"
#include "disk/Erase.h"
#include "disk/ProcessRunner.h"
#include "platform/MediaIdentity.h"
#include "platform/Paths.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace flintel {

namespace fs = std::filesystem;

namespace {

// True when `path` is `root` followed by exactly one more name, compared component by
// component and exactly (case included).
bool isRootPlusOne(const fs::path& path, const fs::path& root) {
    if (path.empty() || root.empty()) return false;
    fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..") return false;
    return std::ranges::equal(path.parent_path(), root);
}

std::string describeError(int error) { return std::error_code(error, std::generic_category()).message(); }

// Opens the folder `name` inside the folder `parent` without following a link: a link
// planted on the card never leads the cleaning off it. "." opens `parent` anew, with a
// reading position of its own.
Fd openFolderAt(int parent, const char* name) {
    return Fd(retryOnEintr([&] { return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
}

// An open folder being listed; owns its descriptor through the listing.
class FolderListing {
public:
    explicit FolderListing(Fd folder) : stream_(folder ? ::fdopendir(folder.get()) : nullptr) {
        if (stream_) folder.release();
    }
    ~FolderListing() {
        if (stream_) ::closedir(stream_);
    }
    FolderListing(FolderListing&& other) noexcept : stream_(std::exchange(other.stream_, nullptr)) {}
    FolderListing(const FolderListing&) = delete;
    FolderListing& operator=(const FolderListing&) = delete;

    explicit operator bool() const { return stream_ != nullptr; }
    int fd() const { return ::dirfd(stream_); }
    /// The next entry other than "." and ".."; null at the end or when the rest can't be read.
    const dirent* next() {
        for (;;) {
            const dirent* entry = ::readdir(stream_);
            if (!entry) return nullptr;
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..") return entry;
        }
    }

private:
    DIR* stream_;
};

// Whether the entry `name` of `folder` is a folder itself (a link is not one).
bool isFolder(int folder, const dirent& entry) {
    if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
    struct stat info {};
    return ::fstatat(folder, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

// Visits every item under the open folder `volume` at any depth, hidden ones included,
// without following links: visit(folderFd, entry, relativePath) returns false for an item
// whose contents must not be walked. Folders that can't be read are skipped. Returns false
// when `volume` itself can't be read.
template <typename Visit>
bool walk(int volume, Visit visit) {
    struct Level {
        FolderListing listing;
        fs::path relative;
    };
    std::vector<Level> stack;
    FolderListing top(openFolderAt(volume, "."));
    if (!top) return false;
    stack.push_back({std::move(top), {}});
    while (!stack.empty()) {
        const dirent* entry = stack.back().listing.next();
        if (!entry) {
            stack.pop_back();
            continue;
        }
        const int folder = stack.back().listing.fd();
        const fs::path relative = stack.back().relative / entry->d_name;
        if (!visit(folder, *entry, relative) || !isFolder(folder, *entry)) continue;
        FolderListing child(openFolderAt(folder, entry->d_name));
        if (child) stack.push_back({std::move(child), relative});
    }
    return true;
}

bool hasCompanionPrefix(std::string_view name) { return name.starts_with(kCompanionPrefix); }

// How many items at any depth carry the companion prefix; 0 for an unreadable volume.
int64_t countCompanions(int volume) {
    int64_t count = 0;
    walk(volume, [&](int, const dirent& entry, const fs::path&) {
        if (hasCompanionPrefix(entry.d_name)) ++count;
        return true;
    });
    return count;
}

// The folder `relative` (a path found by walk()) inside `volume`, opened one name at a time
// without following links; invalid when it is gone or no longer a folder.
Fd openInside(int volume, const fs::path& relative) {
    Fd folder = openFolderAt(volume, ".");
    for (const fs::path& name : relative) {
        if (!folder) break;
        folder = openFolderAt(folder.get(), name.c_str());
    }
    return folder;
}

std::string skipWarning(const std::string& path) { return "Skipped " + path + ": not a mounted card volume."; }

} // namespace

bool isMacJunkName(std::string_view name) {
    return hasCompanionPrefix(name) || std::ranges::find(macJunkNames, name) != macJunkNames.end();
}

bool isSystemFolderName(std::string_view name) {
    return std::ranges::find(systemFolders, name) != systemFolders.end();
}

bool isCardVolume(const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    fs::path root = platform::standardizedPath(platform::volumesRoot());
    fs::path location = platform::standardizedPath(path);
    if (!isRootPlusOne(location, root)) return false;

    // The same test once links are resolved, against the root resolved the same way:
    // a link under the root that leads elsewhere (to "/", say) is no card volume.
    std::error_code ec;
    fs::path resolvedRoot = fs::weakly_canonical(root, ec);
    if (ec) return false;
    // A mounted volume is a folder that is there: a missing one (a card pulled, a link
    // that leads nowhere) or a file is no volume, whatever its name.
    fs::path resolved = fs::canonical(location, ec);
    if (ec || !fs::is_directory(resolved, ec)) return false;
    return isRootPlusOne(platform::standardizedPath(resolved), platform::standardizedPath(resolvedRoot));
}

namespace {

Fd openVolumeFolder(const std::string& path) {
    return Fd(retryOnEintr(
        [&] { return ::open(platform::standardizedPath(path).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
}

} // namespace

std::vector<std::string> disableSpotlight(int volume) {
    // Written beside the marker and renamed over it: an existing marker (or a link of that
    // name planted on the card) is replaced, never written through. The temporary has a
    // fresh name of its own, so one that a run cut short left behind is no obstacle, and
    // it goes again on every way out but the rename.
    try {
        Leftover temporary = Leftover::make(volume, ".", std::string(kSpotlightMarker) + ".", Leftover::Kind::file, 0644);
        if (::renameat(volume, temporary.name().c_str(), volume, std::string(kSpotlightMarker).c_str()) != 0)
            return {"Couldn't write .metadata_never_index."};
        temporary.keep();
    } catch (const SystemError&) {
        return {"Couldn't write .metadata_never_index."};
    }
    return {};
}

std::vector<std::string> disableSpotlight(const std::string& path) {
    if (!isCardVolume(path)) return {skipWarning(path)};
    const Fd volume = openVolumeFolder(path);
    if (!volume) return {"Couldn't write .metadata_never_index."};
    return disableSpotlight(volume.get());
}

CleaningResult removeMacFiles(int volume, const std::string& shownPath) {
    CleaningResult result;

    for (std::string_view name : systemFolders) {
        const std::string item(name);
        struct stat info {};
        if (::fstatat(volume, item.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (const int error = removeTreeAt(volume, item); !error) {
            ++result.removed;
        } else if (name != ".Spotlight-V100") {
            result.warnings.push_back("Couldn't remove " + item + ": " + describeError(error));
        }
    }

    // Listed by their place inside the volume; each is removed from its own folder, opened
    // from the volume's descriptor one name at a time.
    std::vector<fs::path> doomed;
    const bool readable = walk(volume, [&](int, const dirent& entry, const fs::path& relative) {
        if (!isMacJunkName(entry.d_name)) return true;
        doomed.push_back(relative);
        return false; // a junk folder goes whole; its contents are not walked
    });
    if (!readable) {
        result.warnings.push_back("Couldn't read " + shownPath + ".");
        return result;
    }

    for (const fs::path& item : doomed) {
        const Fd folder = openInside(volume, item.parent_path());
        const int error = folder ? removeTreeAt(folder.get(), item.filename().string()) : errno;
        if (!error) {
            ++result.removed;
        } else {
            result.warnings.push_back("Couldn't remove " + item.filename().string() + ": " + describeError(error));
        }
    }
    return result;
}

CleaningResult removeMacFiles(const fs::path& volume) {
    const Fd folder = openVolumeFolder(volume.string());
    if (!folder) return {0, {"Couldn't read " + volume.string() + "."}};
    return removeMacFiles(folder.get(), volume.string());
}

CleaningResult cleanVolume(int volume, const std::string& path, const std::function<void()>& proveMedium) {
    std::vector<std::string> warnings;
    const int64_t before = countCompanions(volume);
    // The tool works on the folder that was checked, as its working directory; the command
    // keeps the path as given, since its text is what a failure shows.
    const std::string tool = platform::toolPath(platform::Tool::dotClean);
    try {
        CommandResult outcome = run(tool, {"-m", "."}, {.workingFolder = volume});
        if (outcome.status != 0) throw CommandError(commandText(tool, {"-m", path}), outcome);
    } catch (...) {
        warnings.push_back("dot_clean: " + describe(std::current_exception()));
    }
    if (proveMedium) proveMedium();
    const int64_t after = countCompanions(volume);

    CleaningResult swept = removeMacFiles(volume, path);
    if (proveMedium) proveMedium();
    CleaningResult result;
    result.removed = std::max<int64_t>(0, before - after) + swept.removed;
    result.warnings = std::move(warnings);
    result.warnings.insert(result.warnings.end(), swept.warnings.begin(), swept.warnings.end());
    return result;
}

CleaningResult cleanCard(const std::string& path) {
    if (!isCardVolume(path)) return {0, {skipWarning(path)}};
    const Fd volume = openVolumeFolder(path);
    if (!volume) return {0, {skipWarning(path)}};
    return cleanVolume(volume.get(), path);
}

Fd openCheckedVolume(const std::string& path, const Card& card, const std::string& name) {
    // Opened first and proved afterwards: whatever the path leads to once the proof is
    // done, the descriptor holds the folder that was there before it.
    Fd volume = openVolumeFolder(path);
    if (!volume || !isCardVolume(path)) throw FormatError::deviceChanged(card.disk.identifier);
    checkBelongs(path, card, name);
    struct stat opened {};
    struct stat proved {};
    if (::fstat(volume.get(), &opened) != 0 || ::stat(platform::standardizedPath(path).c_str(), &proved) != 0 ||
        !sameFile(opened, proved))
        throw FormatError::deviceChanged(card.disk.identifier);
    // Every check above went by the path. The folder opened must also be the card's volume
    // itself, by what the descriptor reaches: another mount over the mount point would
    // lead the path, and each check by it, to a folder off the card.
    if (!platform::isVolumeOfDisk(volume.get(), card.disk.identifier))
        throw FormatError::deviceChanged(card.disk.identifier);
    checkSameMedium(card);
    return volume;
}

CleaningResult cleanCardVolume(const Card& card, const std::string& path, const std::string& name) {
    if (!isCardVolume(path)) return {0, {skipWarning(path)}};
    const Fd volume = openCheckedVolume(path, card, name);
    // By the time the medium is proved again the tool has run on the card: "nothing was
    // cleaned" may no longer be true.
    return cleanVolume(volume.get(), path, [&card] {
        try {
            checkSameMedium(card);
        } catch (const FormatError&) {
            throw FormatError::changedWhileCleaning(card.disk.identifier);
        }
    });
}

} // namespace flintel
