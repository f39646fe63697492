// A control group's memory limit file ("memory.max", "memory.limit_in_bytes") as the
// kernel writes it: any text gives no limit or the number it holds, read back exactly.
#include "fuzz/FuzzSupport.h"
#include "platform/Memory.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace flintel;
    const std::optional<uint64_t> limit = platform::memoryLimitOf(fuzz::text(data, size));
    fuzz::require(!limit || fuzz::text(data, size).starts_with(std::to_string(*limit)),
                  "a limit is the number the file begins with");
    return 0;
}
