#pragma once
// Test fixtures for firmware files, made in memory: image data, .xz files from
// liblzma's encoder or assembled field by field, gzip members built byte by byte; and
// archives packed by the archive tool, image sources, and what a test reads back from
// a card's raw file or this process's descriptors.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <lzma.h>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include <gtest/gtest.h>

#include "base/Fd.h"
#include "disk/ProcessRunner.h"
#include "platform/Paths.h"
#include "writing/FirmwareSource.h"
#include "writing/ImageWriter.h"

namespace flintel {
/// A failed expectation shows the error's message.
inline void PrintTo(const FlashError& error, std::ostream* os) { *os << error.message(); }
} // namespace flintel

namespace flintel::test {

inline constexpr int64_t MiB = 1 << 20;

using Bytes = std::string;

/// Data that compresses moderately: words from a small vocabulary with random numbers.
inline Bytes imageData(size_t size, uint32_t seed = 1) {
    static const char* words[] = {"boot", "kernel", "rom ", "save", "\x00\x00\x00\x00", "FAT32",
                                  "\xff\xfe", "emu", "config=1\n", "sector"};
    std::mt19937 rng(seed);
    Bytes out;
    out.reserve(size + 16);
    while (out.size() < size) {
        const uint32_t r = rng();
        if (r % 3 == 0) {
            out += static_cast<char>(r >> 8);
            out += static_cast<char>(r >> 16);
        } else {
            out += words[(r >> 4) % 10];
        }
    }
    out.resize(size);
    return out;
}

inline void appendLE32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
}

inline uint32_t crc32Of(const Bytes& data) {
    return static_cast<uint32_t>(::crc32(0L, reinterpret_cast<const Bytef*>(data.data()),
                                         static_cast<uInt>(data.size())));
}

// ---------------------------------------------------------------------------
// xz

/// Encodes with liblzma: blocks of `blockSize` decoded bytes (0: one block), check `check`.
inline Bytes encodeXz(const Bytes& data, lzma_check check, uint64_t blockSize = 0) {
    lzma_stream strm = LZMA_STREAM_INIT;
    lzma_mt mt{};
    mt.threads = 1;
    mt.block_size = blockSize;
    mt.preset = 1;
    mt.check = check;
    if (lzma_stream_encoder_mt(&strm, &mt) != LZMA_OK) throw std::runtime_error("xz encoder");
    Bytes out(data.size() + data.size() / 2 + 65536, '\0');
    strm.next_in = reinterpret_cast<const uint8_t*>(data.data());
    strm.avail_in = data.size();
    strm.next_out = reinterpret_cast<uint8_t*>(out.data());
    strm.avail_out = out.size();
    const lzma_ret rc = lzma_code(&strm, LZMA_FINISH);
    const size_t size = out.size() - strm.avail_out;
    lzma_end(&strm);
    if (rc != LZMA_STREAM_END) throw std::runtime_error("xz encoder didn't finish");
    out.resize(size);
    return out;
}

inline Bytes xzNumber(uint64_t v) {
    Bytes out;
    do {
        uint8_t byte = v & 0x7F;
        v >>= 7;
        if (v) byte |= 0x80;
        out += static_cast<char>(byte);
    } while (v);
    return out;
}

/// One xz stream put together field by field, so tests can break any part of it.
struct XzParts {
    uint8_t checkFlag = 0x01;
    Bytes blocks;    ///< everything between the stream header and the index
    Bytes indexBody; ///< indicator, records and padding, without the index CRC

    /// The whole file; `backward` replaces the footer's backward size when given.
    Bytes assemble(std::optional<uint32_t> backward = std::nullopt) const {
        Bytes out("\xFD" "7zXZ", 5);
        out += '\0';
        Bytes flags{'\0', static_cast<char>(checkFlag)};
        out += flags;
        appendLE32(out, crc32Of(flags));
        out += blocks;
        out += indexBody;
        appendLE32(out, crc32Of(indexBody));
        Bytes footerFields;
        appendLE32(footerFields, backward.value_or(static_cast<uint32_t>(indexBody.size() / 4)));
        footerFields += flags;
        appendLE32(out, crc32Of(footerFields));
        out += footerFields;
        out += "YZ";
        return out;
    }
};

inline size_t xzCheckSize(uint8_t flag) { return flag == 0 ? 0 : flag == 1 ? 4 : flag == 4 ? 8 : 32; }

/// The check field xz stores for `data` under `flag`.
Bytes xzCheckField(const Bytes& data, uint8_t flag);

/// A block holding `data` as LZMA2 uncompressed chunks, with its padding and check
/// field; `unpadded` receives the unpadded size the index records.
inline Bytes xzStoredBlock(const Bytes& data, uint8_t flag, uint64_t& unpadded) {
    // Block header: size byte, flags (one filter, no sizes), LZMA2 filter flags, padding, CRC32.
    Bytes header;
    header += static_cast<char>(2); // (2 + 1) * 4 = 12 bytes
    header += '\0';
    header += '\x21';
    header += '\x01';
    header += '\x10'; // dictionary size property: 1 MiB
    while (header.size() < 8) header += '\0';
    appendLE32(header, crc32Of(header));
    Bytes body;
    for (size_t pos = 0; pos < data.size(); pos += 65536) {
        const size_t n = std::min<size_t>(65536, data.size() - pos);
        body += static_cast<char>(pos == 0 ? 0x01 : 0x02);
        body += static_cast<char>((n - 1) >> 8);
        body += static_cast<char>((n - 1) & 0xFF);
        body.append(data, pos, n);
    }
    body += '\0';
    Bytes block = header + body;
    unpadded = block.size() + xzCheckSize(flag);
    while (block.size() % 4) block += '\0';
    block += xzCheckField(data, flag);
    return block;
}

/// A valid stream of stored blocks, one per piece of `pieces`, with its index.
inline XzParts xzStored(const std::vector<Bytes>& pieces, uint8_t flag = 0x01) {
    XzParts parts;
    parts.checkFlag = flag;
    parts.indexBody = Bytes(1, '\0') + xzNumber(pieces.size());
    for (const Bytes& piece : pieces) {
        uint64_t unpadded = 0;
        parts.blocks += xzStoredBlock(piece, flag, unpadded);
        parts.indexBody += xzNumber(unpadded) + xzNumber(piece.size());
    }
    while (parts.indexBody.size() % 4) parts.indexBody += '\0';
    return parts;
}

// ---------------------------------------------------------------------------
// gzip

/// Raw DEFLATE of `data`.
inline Bytes deflateRaw(const Bytes& data) {
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
    Bytes out(deflateBound(&z, data.size()) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate didn't finish");
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

inline Bytes gzipTrailer(const Bytes& data) {
    Bytes out;
    appendLE32(out, crc32Of(data));
    appendLE32(out, static_cast<uint32_t>(data.size()));
    return out;
}

/// The 10 fixed header bytes with `flags`.
inline Bytes gzipFixedHeader(uint8_t flags, uint8_t method = 8) {
    return Bytes{'\x1f', '\x8b', static_cast<char>(method), static_cast<char>(flags), 1, 2, 3, 4, 0, 3};
}

/// A plain gzip member: header without optional fields, body, trailer.
inline Bytes gzipMember(const Bytes& data) { return gzipFixedHeader(0) + deflateRaw(data) + gzipTrailer(data); }

// ---------------------------------------------------------------------------

inline void writeBytes(const std::filesystem::path& path, const Bytes& bytes) { writeFile(path, bytes); }

// A zip of entries written byte by byte, so its central directory can claim sizes
// the data doesn't have, carry checksums that don't match (it lists but doesn't decode),
// hold names no file system here can, or give an entry a Unix type (a FIFO, a device).
struct StoredEntry {
    std::string name;
    std::string data;
    std::optional<int64_t> claimedSize;
    bool badChecksum = false;
    uint32_t unixMode = 0; ///< type and permission bits; 0 leaves the type to the name
    uint16_t method = 0;   ///< 0 stored; 8 when `data` is already deflated
    std::optional<uint32_t> crc{}; ///< of the bytes `data` decodes to, when they aren't `data`
};

inline void appendLE16(Bytes& out, uint16_t v) {
    out += static_cast<char>(v);
    out += static_cast<char>(v >> 8);
}
inline void appendLE64(Bytes& out, uint64_t v) {
    appendLE32(out, static_cast<uint32_t>(v));
    appendLE32(out, static_cast<uint32_t>(v >> 32));
}

inline std::filesystem::path storedZip(const std::filesystem::path& path, const std::vector<StoredEntry>& entries) {
    Bytes out;
    Bytes directory;
    for (const StoredEntry& e : entries) {
        const uint32_t crc = e.crc.value_or(crc32Of(e.data)) ^ (e.badChecksum ? 1u : 0u);
        const uint64_t size = e.claimedSize ? static_cast<uint64_t>(*e.claimedSize) : e.data.size();
        const bool wide = size > 0xFFFFFFFFu;
        const uint32_t offset = static_cast<uint32_t>(out.size());
        Bytes localExtra;
        Bytes centralExtra;
        if (wide) {
            appendLE16(localExtra, 1);
            appendLE16(localExtra, 16);
            appendLE64(localExtra, size);
            appendLE64(localExtra, e.data.size());
            appendLE16(centralExtra, 1);
            appendLE16(centralExtra, 8);
            appendLE64(centralExtra, size);
        }
        appendLE32(out, 0x04034b50);
        appendLE16(out, wide ? 45 : 20);
        appendLE16(out, 0);    // flags
        appendLE16(out, e.method);
        appendLE16(out, 0);    // time
        appendLE16(out, 0x21); // date
        appendLE32(out, crc);
        appendLE32(out, wide ? 0xFFFFFFFFu : static_cast<uint32_t>(e.data.size()));
        appendLE32(out, wide ? 0xFFFFFFFFu : static_cast<uint32_t>(size));
        appendLE16(out, static_cast<uint16_t>(e.name.size()));
        appendLE16(out, static_cast<uint16_t>(localExtra.size()));
        out += e.name + localExtra + e.data;

        appendLE32(directory, 0x02014b50);
        // Made on Unix (3) when a mode is given, so readers take the type from it.
        appendLE16(directory, static_cast<uint16_t>((e.unixMode ? 0x0300 : 0) | (wide ? 45 : 20)));
        appendLE16(directory, wide ? 45 : 20);
        appendLE16(directory, 0);
        appendLE16(directory, e.method);
        appendLE16(directory, 0);
        appendLE16(directory, 0x21);
        appendLE32(directory, crc);
        appendLE32(directory, static_cast<uint32_t>(e.data.size()));
        appendLE32(directory, wide ? 0xFFFFFFFFu : static_cast<uint32_t>(size));
        appendLE16(directory, static_cast<uint16_t>(e.name.size()));
        appendLE16(directory, static_cast<uint16_t>(centralExtra.size()));
        appendLE16(directory, 0); // comment
        appendLE16(directory, 0); // disk
        appendLE16(directory, 0); // internal attributes
        appendLE32(directory, e.unixMode << 16); // external attributes
        appendLE32(directory, offset);
        directory += e.name + centralExtra;
    }
    const uint32_t directoryOffset = static_cast<uint32_t>(out.size());
    out += directory;
    appendLE32(out, 0x06054b50);
    appendLE16(out, 0);
    appendLE16(out, 0);
    appendLE16(out, static_cast<uint16_t>(entries.size()));
    appendLE16(out, static_cast<uint16_t>(entries.size()));
    appendLE32(out, static_cast<uint32_t>(directory.size()));
    appendLE32(out, directoryOffset);
    appendLE16(out, 0);
    writeBytes(path, out);
    return path;
}

/// Runs a command line through the shell (test-made paths only) and returns its stdout.
inline Bytes shellOutput(const std::string& command, int* status = nullptr) {
    Bytes out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) throw std::runtime_error("popen");
    char buffer[65536];
    size_t n;
    while ((n = ::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    const int rc = ::pclose(p);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

inline std::string shellQuoted(const std::filesystem::path& path) {
    std::string out = "'";
    for (char c : path.string()) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// ---------------------------------------------------------------------------
// archives, sources, read-backs

/// Packs `members` of `folder` with the archive tool in `format` ("zip", "7zip") into
/// `archive`, with the tool's `options` besides ("-P" keeps leading slashes and ".." in
/// the names; "--options", "zip:compression=store" stores). The tool must succeed.
inline std::filesystem::path makeArchive(const std::filesystem::path& folder, const std::filesystem::path& archive,
                                         const std::string& format, const std::vector<std::string>& members,
                                         const std::vector<std::string>& options = {}) {
    std::vector<std::string> arguments = {"--format", format, "-cf", archive.string()};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.insert(arguments.end(), {"-C", folder.string()});
    arguments.insert(arguments.end(), members.begin(), members.end());
    const CommandResult result = run(platform::toolPath(platform::Tool::bsdtar), arguments);
    EXPECT_EQ(result.status, 0) << result.stderrText;
    return archive;
}

/// An image source for the file at `path` as it is now.
inline FirmwareSource imageSource(const std::filesystem::path& path, ImageEncoding encoding,
                                  std::optional<int64_t> expanded = {}) {
    FirmwareSource s;
    s.url = path;
    s.kind = FirmwareSource::Kind::image(std::move(encoding));
    s.fileSize = static_cast<int64_t>(std::filesystem::file_size(path));
    s.expandedSize = expanded;
    return s;
}

/// `n` rounded up to whole 512-byte sectors.
inline int64_t padded(int64_t n) { return (n + 511) / 512 * 512; }

/// Up to `count` bytes of `file` from `offset`; fewer past its end.
inline std::string bytesAt(const std::filesystem::path& file, off_t offset, size_t count) {
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    std::string out(count, '\0');
    out.resize(static_cast<size_t>(std::max<ssize_t>(::pread(fd.get(), out.data(), count, offset), 0)));
    return out;
}

/// The descriptors this process has open.
inline std::set<int> openDescriptors() {
    std::set<int> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        fds.insert(std::stoi(entry.path().filename()));
    return fds;
}

} // namespace flintel::test

#include "base/Sha256.h"
#include "writing/Crc64.h"

inline flintel::test::Bytes flintel::test::xzCheckField(const Bytes& data, uint8_t flag) {
    Bytes out;
    if (flag == 0x01) {
        appendLE32(out, crc32Of(data));
    } else if (flag == 0x04) {
        const uint64_t v = Crc64::of(data.data(), data.size());
        for (int i = 0; i < 8; ++i) out += static_cast<char>(v >> (8 * i));
    } else if (flag == 0x0A) {
        const auto d = Sha256::of(data.data(), data.size());
        out.assign(reinterpret_cast<const char*>(d.data()), d.size());
    }
    return out;
}
