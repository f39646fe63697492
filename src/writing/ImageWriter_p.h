#pragma once
// Seams of the image writer used only by tests.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <sys/types.h>

namespace flintel {

/// A write to a device: given and answering what pwrite(2) is given and answers.
using DeviceWrite = std::function<ssize_t(int fd, const uint8_t* data, size_t count, int64_t offset)>;

/// The writes of the calling thread that bypass the system's cache are made by `write`
/// instead of pwrite(2), so a test can be a device that answers them as it likes (short,
/// say); empty restores pwrite(2).
void replaceUncachedWritesForTesting(DeviceWrite write);

} // namespace flintel
