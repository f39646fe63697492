#include "platform/MediaIdentity.h"

#include "platform/BayStore.h"
#include "platform/Paths.h"

#include "base/Fd.h"

#include <fcntl.h>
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

bool onSameVolume(int folder, int volumeRoot) {
    struct stat root {};
    struct stat here {};
    if (::fstat(volumeRoot, &root) != 0 || ::fstat(folder, &here) != 0) return false;
    if (here.st_dev != root.st_dev) return false; // another file system: never the volume
    // The bay's stand-in for a volume's own device: the volume's root folder among the
    // folders that hold this one. Bounded, in case ".." ever fails to reach a top.
    Fd current(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    for (int depth = 0; current && depth < 4096; ++depth) {
        if (sameFile(here, root)) return true;
        Fd parent(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat above {};
        if (!parent || ::fstat(parent.get(), &above) != 0) return false;
        if (sameFile(above, here)) return false; // the top
        current = std::move(parent);
        here = above;
    }
    return false;
}

std::optional<DeviceFile> deviceOfDescriptor(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::nullopt;
    return deviceFileOf(info);
}

} // namespace flintel::platform
