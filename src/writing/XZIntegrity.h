#pragma once
// Our own reading of the xz container: the stream header, the stream footer and
// the index are validated, and every block's decoded size and stored check are
// listed. The Verifier then follows the decoded bytes and recomputes each block's
// check as the block's last byte passes, so a decoder we don't vouch for can't
// hand out a wrong image unnoticed. A file may hold several streams one after
// another, with stream padding (zero bytes, four at a time) between and after
// them, as the xz tools write and read them; the blocks of every stream are listed
// in file order. Any stream may be empty (no block, as `xz < /dev/null` writes
// one); a file whose streams all are holds no image, which its readers refuse as
// empty rather than as a damaged container.
#include "base/Sha256.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace flintel {

struct XZIntegrity {
    /// The integrity check every block of the stream carries.
    enum class Check { none, crc32, crc64, sha256 };

    /// One block as the index records it.
    struct Block {
        /// Decoded bytes of this block.
        uint64_t uncompressedSize = 0;
        /// The block's stored check field (0, 4, 8 or 32 bytes).
        std::vector<uint8_t> expected;
        /// Where the block (its header's first byte) starts in the file, and the bytes
        /// it takes there (padding and check field included).
        uint64_t offset = 0;
        uint64_t length = 0;
        /// The check of the stream the block belongs to.
        Check check = Check::none;

        bool operator==(const Block&) const = default;
    };

    /// The check of the file's first stream (of its only one, as a rule).
    Check check = Check::none;
    /// In file order; empty only for a file of empty streams.
    std::vector<Block> blocks;

    /// Parses the .xz file at `url`, memory-mapped. Throws SystemError when the
    /// file can't be read and FirmwareError::unreadable("not a valid .xz image
    /// (<reason>)") when the container is malformed: for a file that isn't a run
    /// of streams and padding ending in a stream or padding, the reason its
    /// reading as one stream gives, unless a stream was found at its end, whose
    /// neighbour then gives it. Keeps nothing open.
    static XZIntegrity read(const std::filesystem::path& url);

    /// The same parse on bytes already in memory.
    static XZIntegrity parse(const uint8_t* data, size_t size);

    /// Bytes of the check field for `check` (0, 4, 8 or 32).
    static size_t checkSize(Check check);

    /// The sum of every block's decoded size; nothing when it passes the largest
    /// signed 64-bit value.
    std::optional<int64_t> decodedSize() const;

    class Verifier;
};

/// Follows one decoded stream and proves every block against its stored check.
/// One per stream, used by one reader at a time.
class XZIntegrity::Verifier {
public:
    explicit Verifier(XZIntegrity integrity);

    /// Takes the next run of decoded bytes in stream order. Throws
    /// FirmwareError::unreadable with the xz checksum mismatch text when a
    /// block's check differs as its last byte passes, or when the bytes run
    /// past the last block.
    void update(const uint8_t* data, size_t size);

    /// Closes the current block: compares its computed check with the stored
    /// one and moves on. Throws the mismatch error (staying on this block).
    void finishBlock();

    /// The end-of-data rule, once the decoder reports the end of its output:
    /// closes every block still due with nothing remaining, then requires that
    /// every block has passed. Throws the mismatch error otherwise.
    void finish();

    const XZIntegrity& integrity() const { return integrity_; }
    /// Index of the block under test; the block count once every block passed.
    int64_t block() const { return block_; }
    /// Decoded bytes still due in the current block.
    uint64_t remaining() const { return remaining_; }

private:
    void resetCheck();

    XZIntegrity integrity_;
    int64_t block_ = 0;
    uint64_t remaining_ = 0;
    uint32_t crc32Value_ = 0;
    uint64_t crc64Value_ = ~0ULL;
    Sha256 sha_;
};

/// "the image is corrupt (xz checksum mismatch). Download it again."
extern const char* const kXZChecksumMismatch;

} // namespace flintel
