// A control group's "cpu.max" as the kernel writes it, read for the processors its
// quota amounts to: any text gives no limit or at least one processor.
#include "fuzz/FuzzSupport.h"
#include "platform/Processors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace flintel;
    const std::optional<unsigned> processors = platform::processorsOfCpuMax(fuzz::text(data, size));
    fuzz::require(!processors || *processors >= 1, "a quota keeps at least one processor");
    return 0;
}
