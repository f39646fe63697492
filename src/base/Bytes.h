#pragma once
// Little-endian integers read from byte buffers, as the container formats and
// partition tables the system reads store them.
#include <cstdint>

namespace flintel {

/// The 16-bit value stored little-endian at `p`.
constexpr uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

/// The 32-bit value stored little-endian at `p`.
constexpr uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

/// The 64-bit value stored little-endian at `p`.
constexpr uint64_t le64(const uint8_t* p) { return le32(p) | uint64_t(le32(p + 4)) << 32; }

} // namespace flintel
