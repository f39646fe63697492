#include "platform/MediaIdentity.h"

#include "platform/BayStore.h"
#include "platform/Paths.h"

#include "base/Fd.h"

#include <algorithm>
#include <charconv>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace flintel::platform {

namespace {

DeviceFile deviceFileOf(const struct stat& info) { return {info.st_dev, info.st_ino}; }

} // namespace

std::optional<uint64_t> registryID(const std::string& bsdName) { return bay::readRegistryID(bayRoot(), bsdName); }

std::optional<DeviceFile> mediumDevice(const std::string& bsdName) {
    const std::filesystem::path root = bayRoot();
    const std::optional<std::string> disk = bay::wholeDiskOf(bsdName);
    if (!disk || !bay::attachedDisk(root, *disk)) return std::nullopt;
    struct stat info {};
    if (::stat(bay::rawPath(root, *disk).c_str(), &info) != 0) return std::nullopt;
    return deviceFileOf(info);
}

namespace {

// Whether the volume's root folder is among the folders that hold `folder`, walked up
// through "..". Needs nothing but the descriptors; it can't see past the root of a mount,
// where ".." leads to the folder the mount sits on.
bool heldByParents(int folder, const struct stat& root) {
    struct stat here {};
    if (::fstat(folder, &here) != 0) return false;
    // Bounded, in case ".." ever fails to reach a top.
    Fd current(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    for (int depth = 0; current && depth < 4096; ++depth) {
        if (sameFile(here, root)) return true;
        Fd parent(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat above {};
        if (!parent || ::fstat(parent.get(), &above) != 0) return false;
        if (sameFile(above, here)) return false; // the top
        current = std::move(parent);
        here = above;
    }
    return false;
}

// The ID of the mount that holds the open `fd`, as /proc/self/mountinfo numbers mounts.
std::optional<uint64_t> mountID(int fd) {
    struct statx info {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &info) == 0 &&
        (info.stx_mask & STATX_MNT_ID) != 0)
        return info.stx_mnt_id;
    // Kernels before statx knew it still say it beside the descriptor.
    std::ifstream fdinfo("/proc/self/fdinfo/" + std::to_string(fd));
    for (std::string line; std::getline(fdinfo, line);)
        if (line.starts_with("mnt_id:")) {
            uint64_t id = 0;
            const char* first = line.data() + 7;
            while (*first == ' ' || *first == '\t') ++first;
            const auto [end, error] = std::from_chars(first, line.data() + line.size(), id);
            if (error == std::errc() && end != first) return id;
        }
    return std::nullopt;
}

// A path field of /proc/self/mountinfo: blanks, tabs, line breaks and backslashes are
// written as three octal digits after a backslash.
std::string unescapeMountField(std::string_view field) {
    std::string path;
    for (size_t i = 0; i < field.size(); ++i) {
        const bool octal = field[i] == '\\' && i + 3 < field.size() &&
                           std::all_of(field.begin() + static_cast<std::ptrdiff_t>(i + 1),
                                       field.begin() + static_cast<std::ptrdiff_t>(i + 4),
                                       [](char c) { return c >= '0' && c <= '7'; });
        if (!octal) {
            path += field[i];
            continue;
        }
        path += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
        i += 3;
    }
    return path;
}

// The root (the folder of its file system it shows) and the mount point of mount `id`.
struct MountPlace {
    std::string root;
    std::string mountPoint;
};

std::optional<MountPlace> mountPlace(uint64_t id) {
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);) {
        // "<id> <parent> <major:minor> <root> <mount point> <options> ..."
        std::istringstream fields(line);
        uint64_t lineID = 0;
        std::string parent, device, root, mountPoint;
        if (!(fields >> lineID >> parent >> device >> root >> mountPoint) || lineID != id) continue;
        return MountPlace{unescapeMountField(root), unescapeMountField(mountPoint)};
    }
    return std::nullopt;
}

// Where the folder open as `fd` lies within its file system: the root of the mount that
// holds it, joined with its path below that mount's mount point. Absent when that can't
// be read (no /proc, a folder deleted or out of this process's reach).
std::optional<std::filesystem::path> placeInFileSystem(int fd) {
    const std::optional<uint64_t> id = mountID(fd);
    if (!id) return std::nullopt;
    const std::optional<MountPlace> place = mountPlace(*id);
    if (!place) return std::nullopt;
    std::error_code error;
    const std::string path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
    if (error || !path.starts_with('/')) return std::nullopt;
    std::string_view below = path;
    if (place->mountPoint != "/") {
        if (!below.starts_with(place->mountPoint)) return std::nullopt;
        below.remove_prefix(place->mountPoint.size());
        if (!below.empty() && below.front() != '/') return std::nullopt;
    }
    return (std::filesystem::path(place->root) / std::filesystem::path(below).relative_path()).lexically_normal();
}

// Whether `inner` is `outer` or lies below it, component by component.
bool isWithin(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    auto [end, unused] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    if (end == outer.end()) return true;
    // "/a/b/" against "/a/b": a trailing empty component is no folder of its own.
    return std::next(end) == outer.end() && end->empty();
}

} // namespace

bool onSameVolume(int folder, int volumeRoot) {
    struct stat root {};
    struct stat here {};
    if (::fstat(volumeRoot, &root) != 0 || ::fstat(folder, &here) != 0) return false;
    if (here.st_dev != root.st_dev) return false; // another file system: never the volume
    if (heldByParents(folder, root)) return true;
    // A mount of a folder of the volume (a bind mount) shows that folder's files somewhere
    // else; ".." at its root leads off the volume, so the walk above misses it. Where each
    // folder lies within the file system does not depend on the mount it is reached by.
    const std::optional<std::filesystem::path> folderPlace = placeInFileSystem(folder);
    const std::optional<std::filesystem::path> rootPlace = placeInFileSystem(volumeRoot);
    return folderPlace && rootPlace && isWithin(*folderPlace, *rootPlace);
}

bool isVolumeOfDisk(int folder, const std::string& disk) {
    const std::optional<std::filesystem::path> place = placeInFileSystem(folder);
    struct stat opened {};
    if (!place || ::fstat(folder, &opened) != 0) return false;
    const std::optional<nlohmann::json> record = bay::attachedDisk(bayRoot(), disk);
    if (!record || !record->contains("volumes") || !(*record)["volumes"].is_array()) return false;
    for (const nlohmann::json& volume : (*record)["volumes"]) {
        if (!volume.contains("mountPoint") || !volume["mountPoint"].is_string()) continue;
        const std::filesystem::path mountPoint = volume["mountPoint"].get<std::string>();
        // Where the bay put the volume's folder: its name in the folder of mounted volumes,
        // placed by that folder, which no mount over the mount point can move.
        const Fd volumes(::open(mountPoint.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat parent {};
        if (!volumes || ::fstat(volumes.get(), &parent) != 0 || parent.st_dev != opened.st_dev) continue;
        const std::optional<std::filesystem::path> volumesPlace = placeInFileSystem(volumes.get());
        if (volumesPlace && *volumesPlace / mountPoint.filename() == *place) return true;
    }
    return false;
}

std::optional<DeviceFile> deviceOfDescriptor(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::nullopt;
    return deviceFileOf(info);
}

} // namespace flintel::platform
