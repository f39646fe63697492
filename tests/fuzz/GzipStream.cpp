// A gzip image read to its verified end, member after member, and compared with
// zlib's own reading of the same file as gzip -dc reads it: both hand out the same
// bytes, and one comes to an end exactly where the other does.
#include "fuzz/ImageStreamRead.h"

#include <zlib.h>

#include <algorithm>
#include <string>

namespace {

using flintel::fuzz::Decoding;
using flintel::fuzz::kOutputCap;
using flintel::fuzz::require;
using flintel::fuzz::Verdict;

// zlib's gzip reading: inflate with the gzip wrapper, started again after each member
// while bytes follow, zero bytes after the last member accepted. Headers with a
// reserved flag bit or a wrong CRC-16 are refused, by both.
Decoding zlibDecoding(const std::vector<uint8_t>& file) {
    Decoding out;
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) std::abort();
    z.next_in = const_cast<Bytef*>(file.data());
    z.avail_in = static_cast<uInt>(file.size());
    std::vector<uint8_t> buffer(1 << 16);
    for (;;) {
        z.next_out = buffer.data();
        z.avail_out = static_cast<uInt>(buffer.size());
        const int rc = inflate(&z, Z_NO_FLUSH);
        out.bytes.insert(out.bytes.end(), buffer.data(), z.next_out);
        if (out.bytes.size() > kOutputCap) {
            out.verdict = Verdict::capped;
            break;
        }
        if (rc == Z_OK) continue;
        if (rc == Z_STREAM_END) {
            if (std::all_of(z.next_in, z.next_in + z.avail_in, [](Bytef b) { return b == 0; })) {
                out.verdict = Verdict::ended;
                break;
            }
            inflateReset(&z);
            continue;
        }
        out.verdict = Verdict::refused;
        break; // Z_BUF_ERROR: the file ended inside a member; else damaged data
    }
    inflateEnd(&z);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> file(data, data + size);
    const Decoding ours = flintel::fuzz::streamDecoding(file, flintel::ImageEncoding::gzip(), "image.img.gz");
    const Decoding zlib = zlibDecoding(file);
    // Bytes are handed out before their member's trailer is checked, by both; up to
    // where the shorter stops they must agree.
    const size_t common = std::min(ours.bytes.size(), zlib.bytes.size());
    require(std::equal(ours.bytes.begin(), ours.bytes.begin() + static_cast<std::ptrdiff_t>(common), zlib.bytes.begin()),
            "the stream hands out zlib's bytes");
    if (ours.verdict == Verdict::capped || zlib.verdict == Verdict::capped) return 0;
    require((ours.verdict == Verdict::ended) == (zlib.verdict == Verdict::ended), "the stream ends where zlib ends");
    if (ours.verdict == Verdict::ended) require(ours.bytes == zlib.bytes, "the stream ends with zlib's whole image");
    return 0;
}
