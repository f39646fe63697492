// Our own reading of the .xz container (header, footer, index, block checks),
// with the checksums that guard it recomputed so the fuzzer reaches what they
// guard; then the verifier fed the same bytes as decoded data.
#include "fuzz/FuzzSupport.h"
#include "writing/FirmwareSource.h"
#include "writing/XZIntegrity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace flintel;
    std::vector<uint8_t> bytes(data, data + size);
    fuzz::repairXzChecksums(bytes);
    XZIntegrity integrity;
    try {
        integrity = XZIntegrity::parse(bytes.data(), bytes.size());
    } catch (const FirmwareError&) {
        return 0;
    }
    fuzz::require(!integrity.blocks.empty(), "a parsed stream lists its blocks");
    for (const auto& block : integrity.blocks)
        fuzz::require(block.expected.size() == XZIntegrity::checkSize(integrity.check), "each block keeps its check");
    (void)integrity.decodedSize();

    XZIntegrity::Verifier verifier(integrity);
    try {
        verifier.update(data, size);
        verifier.finish();
    } catch (const FirmwareError&) {
    }
    return 0;
}
