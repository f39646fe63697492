// The archive tool's verbose listing, split and parsed as inspection reads it,
// and the firmware source described from the entries it yields.
#include "fuzz/FuzzSupport.h"
#include "writing/FirmwareInspector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace flintel;
    const std::vector<FirmwareInspector::Entry> entries = FirmwareInspector::parseListing(fuzz::text(data, size));
    try {
        FirmwareSource source = FirmwareInspector::describeArchive("firmware.zip", static_cast<int64_t>(size) + 1, entries);
        (void)source.summary();
    } catch (const FirmwareError&) {
    }
    return 0;
}
