#include "writing/Crc64.h"

#include <lzma.h>

namespace flintel::Crc64 {
namespace {

constexpr uint64_t kPolynomial = 0xC96C5795D7870F42ULL;

} // namespace

const std::array<uint64_t, 256>& table() {
    static const std::array<uint64_t, 256> single = [] {
        std::array<uint64_t, 256> a{};
        for (uint64_t i = 0; i < 256; ++i) {
            uint64_t r = i;
            for (int bit = 0; bit < 8; ++bit) r = (r & 1) ? (r >> 1) ^ kPolynomial : r >> 1;
            a[i] = r;
        }
        return a;
    }();
    return single;
}

uint64_t update(uint64_t reg, const void* data, size_t size) {
    // liblzma's CRC-64 is the same code the decoder checks blocks with, and several
    // times faster than a portable table walk. It takes and returns finished values,
    // the complement of the register.
    return ~lzma_crc64(static_cast<const uint8_t*>(data), size, ~reg);
}

uint64_t of(const void* data, size_t size) { return ~update(~0ULL, data, size); }

} // namespace flintel::Crc64
