#pragma once
// Reads a fuzzed image file through the image stream to its verified end, the
// way the flash job and the checksum check read one.
#include "base/Error.h"
#include "fuzz/FuzzSupport.h"
#include "writing/FirmwareSource.h"
#include "writing/ImageStream.h"

namespace flintel::fuzz {

/// At most this much of an image is read: a run of zeros that inflates a
/// thousandfold would otherwise take the fuzzer's time, and the end checks are
/// reached by the many inputs that decode to less.
inline constexpr size_t kOutputCap = size_t{1} << 20;

/// How a reading of a fuzzed image ended.
enum class Verdict {
    ended,   // decoded and checked to its end
    refused, // an error
    capped,  // more than kOutputCap bytes came out first
};

/// What one reader made of a fuzzed image: the bytes it handed out and how it ended.
struct Decoding {
    std::vector<uint8_t> bytes;
    Verdict verdict = Verdict::refused;
    bool memoryRefused = false; // ours: a block needs more than the decoder may take
};

/// Streams `bytes` as an image of `encoding` through the image stream until its
/// verified end, a refusal (any of our errors) or kOutputCap bytes of output.
inline Decoding streamDecoding(const std::vector<uint8_t>& bytes, ImageEncoding encoding, const char* fileName) {
    const std::filesystem::path file = scratchFolder() / fileName;
    writeFile(file, bytes.data(), bytes.size());
    FirmwareSource source;
    source.url = file;
    source.kind = FirmwareSource::Kind::image(std::move(encoding));
    source.fileSize = static_cast<int64_t>(bytes.size());
    Decoding out;
    try {
        ImageStream stream(source);
        std::vector<uint8_t> buffer(1 << 16);
        while (size_t n = stream.readInto(buffer.data(), buffer.size())) {
            out.bytes.insert(out.bytes.end(), buffer.data(), buffer.data() + n);
            if (out.bytes.size() > kOutputCap) {
                out.verdict = Verdict::capped;
                return out;
            }
        }
        require(stream.readInto(buffer.data(), buffer.size()) == 0, "a stream stays at its end");
        out.verdict = Verdict::ended;
    } catch (const FirmwareError& e) {
        out.memoryRefused = e.kind() == FirmwareError::Case::needsMoreMemory;
    } catch (const Error&) {
    }
    return out;
}

} // namespace flintel::fuzz
