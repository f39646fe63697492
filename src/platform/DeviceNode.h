#pragma once
// Opening and reading a card's device node as the home platform would answer.
// On this build the device nodes under the bay's dev folder lead to plain files, and
// this process may open any of them, so what the platform would refuse is told by
// the bay's fault switches instead:
//   "needsAuthorization" - an open that is not privileged fails with EACCES (the user
//                          may not open the raw device; the privileged open tool may);
//   "openError <errno>"  - every open fails with that errno (e.g. 16 for EBUSY);
//   "readBackFault <offset>" - the 512 bytes read back from that device offset come back
//                          altered (every byte inverted), as a failing card would.
// Paths and descriptors that are not a bay card's open and read as plain files.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace flintel::platform {

/// Who is opening a device node.
enum class DeviceAccess { user, privileged };

/// open(2) of a device node path with `flags` (O_CLOEXEC is added). Returns the descriptor,
/// or -1 with errno set exactly as open(2) would, including the refusals above.
int openDeviceNode(const std::string& path, int flags, DeviceAccess access = DeviceAccess::user);

/// access(2) of a device node path: like the open above, a card that needs authorization
/// refuses the user with EACCES. Returns 0 or -1 with errno set.
int accessDeviceNode(const std::string& path, int mode);

/// The read faults of the medium behind an open descriptor, looked up once after opening.
struct ReadFaults {
    /// Device offset of the first altered byte; absent when reads are faithful.
    std::optional<uint64_t> offset;
    /// How many bytes from `offset` on come back altered.
    uint64_t length = 512;

    /// Alters, in place, the bytes of `data` (read from device offset `at`, `size` bytes)
    /// that fall inside the faulty range.
    void apply(uint64_t at, void* data, size_t size) const;
};

/// The read faults of the bay card whose device `fd` was opened on; none for any other file.
ReadFaults readFaults(int fd);

} // namespace flintel::platform
