// An .xz image read to its verified end, checksums of the container recomputed
// so the fuzzer gets past the header checks into the decoder and the verifier.
#include "fuzz/ImageStreamRead.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> bytes(data, data + size);
    flintel::fuzz::repairXzChecksums(bytes);
    flintel::fuzz::readImage(bytes, flintel::ImageEncoding::xz(), "image.img.xz");
    return 0;
}
