// The catalog document: strict decoding, then every validation rule, with and
// without the date limit.
#include "catalog/Catalog.h"
#include "fuzz/FuzzSupport.h"

#include <chrono>

// Only input that decodes reaches validation. The URL calls at the end run whether or not the
// rules rejected the catalog, so they also meet firmware that failed validation.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace flintel;
    Catalog catalog;
    try {
        catalog = Catalog::decode(fuzz::text(data, size));
    } catch (const Catalog::DecodingError& error) {
        fuzz::require(error.message().size() <= 600, "a decoding error is told in a few hundred bytes");
        return 0;
    }
    // A fixed date keeps the outcome of a replayed input the same on whatever day it runs.
    const Catalog::TimePoint now = std::chrono::sys_days{std::chrono::year{2026} / 6 / 1};
    // The catch sits inside the loop, so a rejection under the date limit still lets the pass
    // without one run.
    for (auto limit : {std::optional<Catalog::TimePoint>{now}, std::optional<Catalog::TimePoint>{}}) {
        try {
            catalog.validate(limit);
        } catch (const Catalog::Invalid& invalid) {
            fuzz::require(!invalid.reason().empty(), "a rejection names its rule");
            fuzz::require(invalid.message().size() <= 800, "a rejection carries short forms of the ids");
        }
    }
    for (const CatalogFirmware& firmware : catalog.firmware) {
        (void)firmware.releasePageURL();
        (void)firmware.releasePageURL(firmware.name);
    }
    return 0;
}
