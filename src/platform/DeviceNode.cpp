/*
 * Answers opens and access checks on a bay card's node with the refusals its record asks for, and
 * leaves the rest to the system calls. Read faults are looked up once from a descriptor, then
 * applied to buffers already read.
 */
#include "platform/DeviceNode.h"

#include "platform/BayStore.h"
#include "platform/Paths.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace flintel::platform {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::optional<json> cardOfNode(const std::string& path) { return bay::cardOfDeviceNode(bayRoot(), path); }

} // namespace

int openDeviceNode(const std::string& path, int flags, DeviceAccess access) {
    if (std::optional<json> card = cardOfNode(path)) {
        // Checked before the access kind, so it refuses privileged opens too. Zero, negative or
        // non-integer values are ignored.
        if (const json& error = bay::fault(*card, "openError"); error.is_number_integer() && error.get<int>() > 0) {
            errno = error.get<int>();
            return -1;
        }
        if (access == DeviceAccess::user && bay::faultOn(*card, "needsAuthorization")) {
            errno = EACCES;
            return -1;
        }
    }
    return ::open(path.c_str(), flags | O_CLOEXEC);
}

int accessDeviceNode(const std::string& path, int mode) {
    if (std::optional<json> card = cardOfNode(path); card && bay::faultOn(*card, "needsAuthorization")) {
        errno = EACCES;
        return -1;
    }
    return ::access(path.c_str(), mode);
}

void ReadFaults::apply(uint64_t at, void* data, size_t size) const {
    if (!offset || size == 0) return;
    // With a fault at 1000 and a read at 1024 of 4096 bytes, begin is 1024 and end 1512, so the
    // buffer's first 488 bytes are inverted. Ranges that don't overlap leave begin at or past end,
    // and nothing changes.
    uint64_t begin = std::max(at, *offset);
    uint64_t end = std::min(at + size, *offset + length);
    auto* bytes = static_cast<unsigned char*>(data);
    for (uint64_t position = begin; position < end; ++position) bytes[position - at] ^= 0xFF;
}

ReadFaults readFaults(int fd) {
    ReadFaults faults;
    fs::path root = bayRoot();
    std::optional<std::string> disk = bay::diskOfDescriptor(root, fd);
    if (!disk) return faults;
    std::optional<json> card = bay::attachedDisk(root, *disk);
    if (!card) return faults;
    if (const json& offset = bay::fault(*card, "readBackFault"); offset.is_number_integer() && offset.get<int64_t>() >= 0)
        faults.offset = offset.get<uint64_t>();
    return faults;
}

} // namespace flintel::platform
