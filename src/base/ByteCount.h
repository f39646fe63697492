#pragma once
// Byte counts as people read them: "Zero KB", "1 byte", "999 bytes", "1 KB",
// "1.5 MB", "31.91 GB". Kilobytes show no decimals, megabytes one, larger units two;
// trailing zeros are dropped.
#include <cstdint>
#include <string>

namespace flintel {

enum class ByteCountStyle {
    file,    ///< 1000-based
    decimal, ///< 1000-based
    memory,  ///< 1024-based
};

std::string formatByteCount(int64_t bytes, ByteCountStyle style = ByteCountStyle::decimal);

} // namespace flintel
