#pragma once
// Reads a fuzzed image file through the image stream to its verified end, the
// way the flash job and the checksum check read one.
#include "base/Error.h"
#include "fuzz/FuzzSupport.h"
#include "writing/FirmwareSource.h"
#include "writing/ImageStream.h"

namespace flintel::fuzz {

/// Streams `bytes` as an image of `encoding` until the verified end, a refusal
/// (any of our errors) or 1 MiB of output, whichever comes first. The cap keeps a
/// run of zeros that inflates a thousandfold from taking the fuzzer's time; the
/// end checks are reached by the many inputs that decode to less.
inline constexpr size_t kOutputCap = size_t{1} << 20;

inline void readImage(const std::vector<uint8_t>& bytes, ImageEncoding encoding, const char* fileName) {
    const std::filesystem::path file = scratchFolder() / fileName;
    writeFile(file, bytes.data(), bytes.size());
    FirmwareSource source;
    source.url = file;
    source.kind = FirmwareSource::Kind::image(std::move(encoding));
    source.fileSize = static_cast<int64_t>(bytes.size());
    try {
        ImageStream stream(source);
        std::vector<uint8_t> buffer(1 << 16);
        size_t total = 0;
        while (size_t n = stream.readInto(buffer.data(), buffer.size())) {
            total += n;
            if (total > kOutputCap) break;
        }
        require(stream.readInto(buffer.data(), buffer.size()) == 0 || total > kOutputCap,
                "a stream stays at its end");
    } catch (const Error&) {
    }
}

} // namespace flintel::fuzz
