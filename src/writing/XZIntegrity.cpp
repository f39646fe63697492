#include "writing/XZIntegrity.h"

#include "base/Bytes.h"
#include "writing/Crc64.h"
#include "writing/FirmwareSource.h"
#include "writing/MappedFile.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <iterator>
#include <optional>
#include <limits>
#include <zlib.h>

namespace flintel {

const char* const kXZChecksumMismatch = "the image is corrupt (xz checksum mismatch). Download it again.";

namespace {

[[noreturn]] void invalid(const char* reason) {
    throw FirmwareError::unreadable(std::string("not a valid .xz image (") + reason + ")");
}

[[noreturn]] void mismatch() { throw FirmwareError::unreadable(kXZChecksumMismatch); }

uint32_t zcrc(const uint8_t* p, size_t n) {
    // zlib takes the length as uInt; the container's CRC'd ranges are far smaller
    // than 4 GiB except for the index body, which is bounded by 16 GiB; feed it in parts.
    uLong crc = ::crc32(0L, Z_NULL, 0);
    while (n > 0) {
        uInt part = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
        crc = ::crc32(crc, p, part);
        p += part;
        n -= part;
    }
    return static_cast<uint32_t>(crc);
}

// Reads the index's numbers (7 bits per byte, least significant group first, at
// most nine bytes), never past the end of the index body.
struct IndexReader {
    const uint8_t* index; // first byte of the index (its indicator)
    uint64_t end;         // 4 × backward size: the index body's length
    uint64_t pos = 1;

    uint64_t number() {
        uint64_t value = 0;
        for (int i = 0; i < 9; ++i) {
            if (pos >= end) invalid("truncated index");
            uint8_t byte = index[pos++];
            if (i == 8 && (byte & 0x80)) invalid("bad number in index");
            value |= uint64_t(byte & 0x7F) << (7 * i);
            if (!(byte & 0x80)) return value;
        }
        return value; // unreachable: the ninth byte either ends the number or failed
    }
};

} // namespace

size_t XZIntegrity::checkSize(Check check) {
    switch (check) {
    case Check::none: return 0;
    case Check::crc32: return 4;
    case Check::crc64: return 8;
    case Check::sha256: return 32;
    }
    return 0;
}

XZIntegrity XZIntegrity::read(const std::filesystem::path& url) {
    MappedFile file(url);
    return parse(file.data(), file.size());
}

namespace {

// Whether a stream may list no blocks: a file of one stream must hold an image,
// but joined streams may include empty ones (`xz < /dev/null` writes one), which
// decode to nothing.
enum class Blocks { required, mayBeNone };

// One stream that fills `data` to its end, nothing before or after it.
XZIntegrity parseStream(const uint8_t* data, size_t fileSize, Blocks blocks = Blocks::required) {
    const bool mayBeEmpty = blocks == Blocks::mayBeNone;
    using Check = XZIntegrity::Check;
    using Block = XZIntegrity::Block;
    if (fileSize < 32) invalid("too short");
    const int64_t size = static_cast<int64_t>(fileSize);
    const uint8_t* header = data;
    const uint8_t* footer = data + fileSize - 12;

    static const uint8_t kMagic[6] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
    if (std::memcmp(header, kMagic, 6) != 0) invalid("bad header");
    if (zcrc(header + 6, 2) != le32(header + 8)) invalid("header checksum");

    if (header[6] != 0x00) invalid("unsupported check type");
    XZIntegrity result;
    switch (header[7]) {
    case 0x00: result.check = Check::none; break;
    case 0x01: result.check = Check::crc32; break;
    case 0x04: result.check = Check::crc64; break;
    case 0x0A: result.check = Check::sha256; break;
    default: invalid("unsupported check type");
    }
    const uint64_t cs = XZIntegrity::checkSize(result.check);

    if (footer[10] != 0x59 || footer[11] != 0x5A || footer[8] != 0x00 || footer[9] != header[7])
        invalid("bad footer");
    if (zcrc(footer + 4, 6) != le32(footer)) invalid("bad footer");

    const int64_t q = le32(footer + 4);
    // No room for a byte of block data after the header, unless there may be no block.
    if (size - 4 * q < (mayBeEmpty ? 28 : 29)) invalid("bad index size");
    const int64_t indexStart = size - 16 - 4 * q; // S
    const uint8_t* index = data + indexStart;
    const uint64_t bodyLength = static_cast<uint64_t>(4 * q);

    if (index[0] != 0x00) invalid("index checksum");
    if (zcrc(index, bodyLength) != le32(index + bodyLength)) invalid("index checksum");
    if (q == 0) invalid("truncated index");

    IndexReader reader{index, bodyLength};
    const uint64_t count = reader.number();
    if ((count == 0 && !mayBeEmpty) || count > 0xFFFFFF) invalid("bad block count");

    // The count is the file's word, not a size we may trust: every record takes at
    // least two bytes of the index body, so room is reserved for no more records
    // than those bytes can hold. A larger count runs into "truncated index" below.
    result.blocks.reserve(static_cast<size_t>(std::min<uint64_t>(count, (bodyLength - reader.pos) / 2)));
    int64_t blockEnd = 12; // E
    for (uint64_t i = 0; i < count; ++i) {
        if (reader.pos >= bodyLength) invalid("truncated index");
        const uint64_t unpadded = reader.number();
        if (reader.pos >= bodyLength) invalid("truncated index");
        const uint64_t uncompressed = reader.number();

        if (unpadded <= cs || unpadded >= static_cast<uint64_t>(indexStart)) invalid("bad block size");
        const int64_t blockStart = blockEnd;
        // unpadded < S < 2^63, so rounding up and adding stay inside the signed range.
        blockEnd += static_cast<int64_t>((unpadded + 3) & ~uint64_t(3));
        if (blockEnd > indexStart) invalid("block overruns index");

        Block block;
        block.uncompressedSize = uncompressed;
        block.expected.assign(data + blockEnd - cs, data + blockEnd);
        block.offset = static_cast<uint64_t>(blockStart);
        block.length = static_cast<uint64_t>(blockEnd - blockStart);
        block.check = result.check;
        result.blocks.push_back(std::move(block));
    }
    if (blockEnd != indexStart) invalid("blocks don't meet the index");

    while (reader.pos % 4 != 0) {
        if (index[reader.pos] != 0x00) invalid("bad index padding");
        ++reader.pos;
    }
    if (reader.pos != bodyLength) invalid("index length");
    return result;
}

// Where the stream that ends at `end` starts, as its footer and index say: the
// index lies before the footer and the blocks it lists before the index, after
// the 12 header bytes. Nothing when those parts can't be read that far.
std::optional<size_t> streamStart(const uint8_t* data, size_t end) {
    if (end < 32) return std::nullopt;
    const uint8_t* footer = data + end - 12;
    if (footer[10] != 0x59 || footer[11] != 0x5A || zcrc(footer + 4, 6) != le32(footer)) return std::nullopt;
    const uint64_t bodyLength = 4 * uint64_t{le32(footer + 4)};
    if (bodyLength == 0 || bodyLength + 16 + 12 > end) return std::nullopt;
    const uint64_t indexStart = end - 16 - bodyLength;
    const uint8_t* index = data + indexStart;
    if (index[0] != 0x00 || zcrc(index, bodyLength) != le32(index + bodyLength)) return std::nullopt;
    uint64_t blocks = 0;
    try {
        IndexReader reader{index, bodyLength};
        const uint64_t count = reader.number();
        for (uint64_t i = 0; i < count; ++i) {
            const uint64_t unpadded = reader.number();
            reader.number();
            // Both stay below the stream's end, so the sum can't overflow.
            if (unpadded >= indexStart) return std::nullopt;
            blocks += (unpadded + 3) & ~uint64_t(3);
            if (blocks > indexStart - 12) return std::nullopt;
        }
    } catch (const FirmwareError&) {
        return std::nullopt;
    }
    return indexStart - blocks - 12;
}

bool zeroWord(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0; }

// The file as streams and stream padding, walked from its end as the xz tools walk
// it: padding is skipped four bytes at a time, each stream is found from its
// footer and index and then checked whole; a stream without blocks adds none. Where the file's last stream fails, or
// nothing at its end reads as one, `oneStream` (the failure of its reading as a
// single stream) is thrown; an earlier stream's failure is its own.
XZIntegrity parseStreams(const uint8_t* data, size_t fileSize, const std::exception_ptr& oneStream) {
    std::vector<XZIntegrity> streams; // from the last one back
    size_t end = fileSize;
    while (end > 0) {
        while (end >= 4 && zeroWord(data + end - 4)) end -= 4;
        if (end == 0) {
            if (streams.empty()) std::rethrow_exception(oneStream);
            invalid("bad header"); // padding must follow a stream, not open the file
        }
        const size_t start = streamStart(data, end).value_or(0);
        try {
            streams.push_back(parseStream(data + start, end - start, Blocks::mayBeNone));
        } catch (const FirmwareError&) {
            if (streams.empty()) std::rethrow_exception(oneStream);
            throw;
        }
        for (XZIntegrity::Block& block : streams.back().blocks) block.offset += start;
        end = start;
    }
    if (streams.empty()) std::rethrow_exception(oneStream); // an empty file
    // Streams that hold no block at all are a whole container without an image; its
    // readers refuse it as empty, not as damaged.
    XZIntegrity result;
    result.check = streams.back().check;
    for (auto stream = streams.rbegin(); stream != streams.rend(); ++stream)
        result.blocks.insert(result.blocks.end(), std::make_move_iterator(stream->blocks.begin()),
                             std::make_move_iterator(stream->blocks.end()));
    return result;
}

} // namespace

XZIntegrity XZIntegrity::parse(const uint8_t* data, size_t fileSize) {
    // A file of one stream and nothing else is read as it always was, its failures
    // included; only a file that fails that reading is read as streams and padding.
    try {
        return parseStream(data, fileSize);
    } catch (const FirmwareError&) {
        return parseStreams(data, fileSize, std::current_exception());
    }
}

std::optional<int64_t> XZIntegrity::decodedSize() const {
    uint64_t total = 0;
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    for (const Block& b : blocks) {
        if (b.uncompressedSize > kMax - total) return std::nullopt;
        total += b.uncompressedSize;
    }
    return static_cast<int64_t>(total);
}

XZIntegrity::Verifier::Verifier(XZIntegrity integrity) : integrity_(std::move(integrity)) {
    remaining_ = integrity_.blocks.empty() ? 0 : integrity_.blocks.front().uncompressedSize;
    crc32Value_ = static_cast<uint32_t>(::crc32(0L, Z_NULL, 0));
}

void XZIntegrity::Verifier::resetCheck() {
    crc32Value_ = static_cast<uint32_t>(::crc32(0L, Z_NULL, 0));
    crc64Value_ = ~0ULL;
}

void XZIntegrity::Verifier::update(const uint8_t* data, size_t size) {
    const auto count = static_cast<int64_t>(integrity_.blocks.size());
    size_t offset = 0;
    while (offset < size) {
        if (block_ >= count) mismatch(); // more decoded bytes than the index declares
        const size_t n = static_cast<size_t>(std::min<uint64_t>(size - offset, remaining_));
        if (n > 0) {
            const uint8_t* p = data + offset;
            switch (integrity_.blocks[static_cast<size_t>(block_)].check) {
            case Check::none: break;
            case Check::crc32: {
                size_t left = n;
                while (left > 0) {
                    uInt part = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
                    crc32Value_ = static_cast<uint32_t>(::crc32(crc32Value_, p, part));
                    p += part;
                    left -= part;
                }
                break;
            }
            case Check::crc64: crc64Value_ = Crc64::update(crc64Value_, p, n); break;
            case Check::sha256: sha_.update(p, n); break;
            }
            offset += n;
            remaining_ -= n;
        }
        if (remaining_ == 0) finishBlock();
    }
}

void XZIntegrity::Verifier::finishBlock() {
    const auto count = static_cast<int64_t>(integrity_.blocks.size());
    if (block_ >= count) mismatch();
    const Block& current = integrity_.blocks[static_cast<size_t>(block_)];
    std::vector<uint8_t> computed;
    switch (current.check) {
    case Check::none: break;
    case Check::crc32:
        for (int i = 0; i < 4; ++i) computed.push_back(static_cast<uint8_t>(crc32Value_ >> (8 * i)));
        break;
    case Check::crc64: {
        const uint64_t value = ~crc64Value_;
        for (int i = 0; i < 8; ++i) computed.push_back(static_cast<uint8_t>(value >> (8 * i)));
        break;
    }
    case Check::sha256: {
        // Finishing consumes the running state; start a fresh one at once so the
        // object is never touched after its end, whatever the comparison says.
        const Sha256Digest digest = sha_.finish();
        sha_ = Sha256();
        computed.assign(digest.begin(), digest.end());
        break;
    }
    }
    if (computed != current.expected) mismatch();
    ++block_;
    remaining_ = block_ < count ? integrity_.blocks[static_cast<size_t>(block_)].uncompressedSize : 0;
    resetCheck();
}

void XZIntegrity::Verifier::finish() {
    const auto count = static_cast<int64_t>(integrity_.blocks.size());
    while (block_ < count && remaining_ == 0) finishBlock();
    if (block_ != count) mismatch();
}

} // namespace flintel
