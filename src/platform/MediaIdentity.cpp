#include "platform/MediaIdentity.h"

#include "platform/BayStore.h"
#include "platform/Paths.h"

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

std::optional<DeviceFile> deviceOfDescriptor(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::nullopt;
    return deviceFileOf(info);
}

} // namespace flintel::platform
