#include "writing/Crc64.h"

#include <bit>
#include <cstring>

namespace flintel::Crc64 {
namespace {

constexpr uint64_t kPolynomial = 0xC96C5795D7870F42ULL;

// Eight tables for slicing-by-8: table k gives the register contribution of a
// byte that still has k more bytes to pass. Table 0 is the classic one.
struct Tables {
    uint64_t t[8][256];
    Tables() {
        for (uint64_t i = 0; i < 256; ++i) {
            uint64_t r = i;
            for (int bit = 0; bit < 8; ++bit) r = (r & 1) ? (r >> 1) ^ kPolynomial : r >> 1;
            t[0][i] = r;
        }
        for (int k = 1; k < 8; ++k)
            for (int i = 0; i < 256; ++i) t[k][i] = t[0][t[k - 1][i] & 0xFF] ^ (t[k - 1][i] >> 8);
    }
};

const Tables& tables() {
    static const Tables instance;
    return instance;
}

} // namespace

const std::array<uint64_t, 256>& table() {
    static const std::array<uint64_t, 256> single = [] {
        std::array<uint64_t, 256> a{};
        std::memcpy(a.data(), tables().t[0], sizeof a);
        return a;
    }();
    return single;
}

uint64_t update(uint64_t reg, const void* data, size_t size) {
    const Tables& tb = tables();
    auto p = static_cast<const uint8_t*>(data);
    while (size >= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
        reg ^= word;
        reg = tb.t[7][reg & 0xFF] ^ tb.t[6][(reg >> 8) & 0xFF] ^ tb.t[5][(reg >> 16) & 0xFF] ^
              tb.t[4][(reg >> 24) & 0xFF] ^ tb.t[3][(reg >> 32) & 0xFF] ^
              tb.t[2][(reg >> 40) & 0xFF] ^ tb.t[1][(reg >> 48) & 0xFF] ^ tb.t[0][reg >> 56];
        p += 8;
        size -= 8;
    }
    while (size--) reg = tb.t[0][(reg ^ *p++) & 0xFF] ^ (reg >> 8);
    return reg;
}

uint64_t of(const void* data, size_t size) { return ~update(~0ULL, data, size); }

} // namespace flintel::Crc64
