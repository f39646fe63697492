#pragma once
// CRC-64 as the xz container uses it (reflected polynomial 0xC96C5795D7870F42).
#include <array>
#include <cstddef>
#include <cstdint>

namespace flintel::Crc64 {

/// The byte-at-a-time table, built once on first use (thread-safe) and kept.
const std::array<uint64_t, 256>& table();

/// Continues the CRC register over `size` bytes. The register starts with all
/// bits set; the check value is its complement once every byte has passed.
uint64_t update(uint64_t reg, const void* data, size_t size);

/// The finished CRC-64 of a whole buffer (the value an xz block stores).
uint64_t of(const void* data, size_t size);

} // namespace flintel::Crc64
