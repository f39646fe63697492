// A control group's memory limit file ("memory.max", "memory.limit_in_bytes") as the
// kernel writes it: any text gives no limit or the number it holds, read back exactly.
#include "fuzz/FuzzSupport.h"
#include "platform/Memory.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace {

// The number a limit file holds, read the slow way: decimal digits (leading zeros
// count for nothing) up to trailing white space, no larger than int64_t holds.
std::optional<uint64_t> expectedLimit(std::string_view text) {
    const size_t end = text.find_last_not_of(" \t\r\n");
    text = end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace flintel;
    const std::string_view text = fuzz::text(data, size);
    fuzz::require(platform::memoryLimitOf(text) == expectedLimit(text),
                  "a limit is the decimal number the file holds before trailing white space");
    return 0;
}
