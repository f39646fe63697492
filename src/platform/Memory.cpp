#include "platform/Memory.h"

#include "base/Text.h"
#include "platform/ControlGroup.h"

#include <algorithm>
#include <unistd.h>

namespace flintel::platform {

std::optional<uint64_t> memoryLimitOf(std::string_view text) {
    // The kernel writes plain decimal digits. Leading zeros, which it never writes,
    // don't change the number; a sign, which it never writes either, makes it none.
    if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt; // "max": no limit
    const std::optional<int64_t> bytes = wholeNumber(text);
    if (!bytes) return std::nullopt;
    return static_cast<uint64_t>(*bytes);
}

std::optional<uint64_t> groupMemoryLimit(const ControlGroup& group) {
    const char* file = group.v2 ? "memory.max" : "memory.limit_in_bytes";
    std::optional<uint64_t> tightest;
    for (const std::filesystem::path& folder : foldersUpwards(group)) {
        if (const std::optional<uint64_t> here = memoryLimitOf(kernelFile(folder / file)))
            tightest = std::min(tightest.value_or(*here), *here);
    }
    return tightest;
}

uint64_t usableMemory() { return usableMemory(ownControlGroup("memory")); }

uint64_t usableMemory(const std::optional<ControlGroup>& group) {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    const uint64_t physical = pages > 0 && pageSize > 0 ? uint64_t(pages) * uint64_t(pageSize) : 0;
    const std::optional<uint64_t> limit = group ? groupMemoryLimit(*group) : std::nullopt;
    if (!limit) return physical;
    return physical > 0 ? std::min(physical, *limit) : *limit;
}

} // namespace flintel::platform
