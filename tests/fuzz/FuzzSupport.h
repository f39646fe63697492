#pragma once
// Small helpers the fuzz targets share: the input as text, a scratch file the
// file-reading parsers can open, and the container repair that lets fuzzed .xz
// bytes past the CRC-32 checks guarding the index and the blocks.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace flintel::fuzz {

inline std::string_view text(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

/// Stops the run when a property the target checks doesn't hold.
inline void require(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
}

/// A folder of this process's own, made once, reused by every input and removed
/// when the process ends.
inline const std::filesystem::path& scratchFolder() {
    struct Folder {
        std::filesystem::path path;
        Folder() {
            path = std::filesystem::temp_directory_path() / ("flintel-fuzz-" + std::to_string(::getpid()));
            std::filesystem::create_directories(path);
        }
        ~Folder() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static const Folder folder;
    return folder.path;
}

/// Writes `bytes` to `file`, replacing what was there.
inline void writeFile(const std::filesystem::path& file, const uint8_t* data, size_t size) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

namespace detail {

inline uint32_t crc(const uint8_t* data, size_t size) {
    return static_cast<uint32_t>(::crc32(::crc32(0, nullptr, 0), data, static_cast<uInt>(size)));
}

inline void put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

inline uint32_t get32(const std::vector<uint8_t>& bytes, size_t at) {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= uint32_t{bytes[at + i]} << (8 * i);
    return value;
}

// One xz variable-length integer; false when it runs off `end` or past 9 bytes.
inline bool varint(const std::vector<uint8_t>& bytes, size_t& at, size_t end, uint64_t& value) {
    value = 0;
    for (int i = 0; i < 9 && at < end; ++i) {
        uint8_t byte = bytes[at++];
        value |= uint64_t{byte & 0x7Fu} << (7 * i);
        if (!(byte & 0x80)) return true;
    }
    return false;
}

} // namespace detail

/// Recomputes the CRC-32 fields of a single-stream .xz file in place: the stream
/// header's, each block header's (found through the index's unpadded sizes), the
/// index's and the stream footer's. Bytes that don't have the layout are left as
/// they are, so the parser still sees every malformed shape.
inline void repairXzChecksums(std::vector<uint8_t>& bytes) {
    using namespace detail;
    constexpr size_t kHeader = 12, kFooter = 12;
    if (bytes.size() < kHeader) return;
    put32(bytes, 8, crc(&bytes[6], 2));
    if (bytes.size() < kHeader + kFooter) return;

    const size_t footer = bytes.size() - kFooter;
    const uint64_t backward = (uint64_t{get32(bytes, footer + 4)} + 1) * 4;
    if (backward >= 8 && backward <= footer - kHeader) {
        const size_t index = footer - backward;
        // Walk the blocks the index lists and repair each block header.
        size_t at = index + 1;
        uint64_t count = 0;
        size_t block = kHeader;
        if (bytes[index] == 0 && varint(bytes, at, footer - 4, count)) {
            for (uint64_t i = 0; i < count && block < index; ++i) {
                uint64_t unpadded = 0, uncompressed = 0;
                if (!varint(bytes, at, footer - 4, unpadded) || !varint(bytes, at, footer - 4, uncompressed)) break;
                const size_t headerSize = (size_t{bytes[block]} + 1) * 4;
                if (bytes[block] != 0 && headerSize <= index - block)
                    put32(bytes, block + headerSize - 4, crc(&bytes[block], headerSize - 4));
                if (unpadded > index - block) break;
                block += static_cast<size_t>((unpadded + 3) & ~uint64_t{3});
            }
        }
        put32(bytes, footer - 4, crc(&bytes[index], static_cast<size_t>(backward) - 4));
    }
    put32(bytes, footer, crc(&bytes[footer + 4], 6));
}

} // namespace flintel::fuzz
