// An .xz image read to its verified end, checksums of the container recomputed
// so the fuzzer gets past the header checks into the decoder and the verifier,
// and compared with liblzma's own reading of the same file as xz -dc reads it
// (joined streams, empty ones among them, and stream padding): both hand out the
// same bytes, and the stream ends exactly where liblzma ends, except where our
// container rules refuse what liblzma takes: a check type the format reserves, a
// file without a block, a block that needs more memory than we allow.
#include "fuzz/ImageStreamRead.h"

#include "writing/FirmwareSource.h"

#include <lzma.h>

#include <algorithm>

namespace {

using flintel::fuzz::Decoding;
using flintel::fuzz::kOutputCap;
using flintel::fuzz::require;
using flintel::fuzz::Verdict;

// xz -dc: joined streams and padding, every check that liblzma knows verified.
Decoding lzmaDecoding(const std::vector<uint8_t>& file) {
    Decoding out;
    lzma_stream z = LZMA_STREAM_INIT;
    if (lzma_stream_decoder(&z, flintel::kXzDecoderMemoryLimit, LZMA_CONCATENATED) != LZMA_OK) std::abort();
    z.next_in = file.data();
    z.avail_in = file.size();
    std::vector<uint8_t> buffer(1 << 16);
    for (;;) {
        z.next_out = buffer.data();
        z.avail_out = buffer.size();
        const lzma_ret rc = lzma_code(&z, LZMA_FINISH);
        out.bytes.insert(out.bytes.end(), buffer.data(), z.next_out);
        if (out.bytes.size() > kOutputCap) {
            out.verdict = Verdict::capped;
            break;
        }
        if (rc == LZMA_OK) continue;
        out.verdict = rc == LZMA_STREAM_END ? Verdict::ended : Verdict::refused;
        break;
    }
    lzma_end(&z);
    return out;
}

// What liblzma takes and our rules refuse: a reserved check type in any stream,
// or no block in the whole file. Read from the streams' indexes, as liblzma finds them.
bool refusedByOurRules(const std::vector<uint8_t>& file) {
    lzma_stream z = LZMA_STREAM_INIT;
    lzma_index* index = nullptr;
    if (lzma_file_info_decoder(&z, &index, UINT64_MAX, file.size()) != LZMA_OK) std::abort();
    z.next_in = file.data();
    z.avail_in = file.size();
    lzma_ret rc;
    while ((rc = lzma_code(&z, LZMA_RUN)) == LZMA_OK || rc == LZMA_SEEK_NEEDED) {
        if (rc == LZMA_SEEK_NEEDED) {
            z.next_in = file.data() + z.seek_pos;
            z.avail_in = file.size() - z.seek_pos;
        }
    }
    lzma_end(&z);
    if (rc != LZMA_STREAM_END) return false; // liblzma would not have ended either
    constexpr uint32_t kOurs = (1u << LZMA_CHECK_NONE) | (1u << LZMA_CHECK_CRC32) | (1u << LZMA_CHECK_CRC64) |
                               (1u << LZMA_CHECK_SHA256);
    const bool refused = (lzma_index_checks(index) & ~kOurs) != 0 || lzma_index_block_count(index) == 0;
    lzma_index_end(index, nullptr);
    return refused;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> file(data, data + size);
    flintel::fuzz::repairXzChecksums(file);
    const Decoding ours = flintel::fuzz::streamDecoding(file, flintel::ImageEncoding::xz(), "image.img.xz");
    const Decoding lzma = lzmaDecoding(file);
    // Bytes are handed out before their block's check is proved, by both; up to
    // where the shorter stops they must agree.
    const size_t common = std::min(ours.bytes.size(), lzma.bytes.size());
    require(std::equal(ours.bytes.begin(), ours.bytes.begin() + static_cast<std::ptrdiff_t>(common), lzma.bytes.begin()),
            "the stream hands out liblzma's bytes");
    if (ours.verdict == Verdict::capped || lzma.verdict == Verdict::capped) return 0;
    if (ours.verdict == Verdict::ended) {
        require(lzma.verdict == Verdict::ended, "the stream ends only where liblzma ends");
        require(ours.bytes == lzma.bytes, "the stream ends with liblzma's whole image");
    } else if (lzma.verdict == Verdict::ended) {
        require(ours.memoryRefused || refusedByOurRules(file), "what liblzma reads to its end, the stream reads too");
    }
    return 0;
}
