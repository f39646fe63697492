// Our own reading of the .xz container (header, footer, index, block checks, and
// the streams and stream padding a file may hold one after another),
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
    // No block only where the file is nothing but empty streams: at most 32 bytes each
    // and padding, never longer than a stream's header, index and footer allow.
    fuzz::require(!integrity.blocks.empty() || size >= 32, "a file without blocks still holds a stream");
    uint64_t blocksEnd = 12;
    for (const auto& block : integrity.blocks) {
        fuzz::require(block.expected.size() == XZIntegrity::checkSize(block.check), "each block keeps its check");
        fuzz::require(block.offset >= blocksEnd && block.length <= size - block.offset,
                      "blocks lie in the file in order, each after the one before");
        blocksEnd = block.offset + block.length;
    }
    (void)integrity.decodedSize();

    XZIntegrity::Verifier verifier(integrity);
    try {
        verifier.update(data, size);
        verifier.finish();
    } catch (const FirmwareError&) {
    }
    return 0;
}
