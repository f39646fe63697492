// The archive tool's verbose listing, read as inspection reads it (the closing format
// line, then every entry line), the firmware source described from its entries, and a
// file set's entries checked against what a card can hold.
#include "fuzz/FuzzSupport.h"
#include "writing/FirmwareInspector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace flintel;
    try {
        const std::vector<FirmwareInspector::Entry> entries =
            FirmwareInspector::parseZipOr7zListing(fuzz::text(data, size), "firmware.zip");
        FirmwareSource source = FirmwareInspector::describeArchive("firmware.zip", static_cast<int64_t>(size) + 1, entries);
        if (source.kind.isFiles()) FirmwareInspector::checkCardCanHold("firmware.zip", entries);
        (void)source.summary();
    } catch (const FirmwareError& e) {
        (void)e.message();
    }
    return 0;
}
