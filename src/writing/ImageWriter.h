#pragma once
// Copies an image stream onto a card's raw device in 4 MiB chunks, keeping a
// SHA-256 digest of every chunk, padding the last one with zeros to whole
// 512-byte sectors, forcing the data to the medium, and optionally reading the
// device back to compare each chunk with its digest. Also the error type of the
// whole flash path.
#include "base/Error.h"
#include "base/FormatProgress.h"
#include "base/Sha256.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <sys/types.h>
#include <vector>

namespace flintel {

class ImageStream;

/// The failure of opening, writing or reading back a card's raw device.
class FlashError : public Error {
public:
    enum class Kind { tooLarge, accessDenied, io, verifyFailed, sizeMismatch, cancelled, outgrewCard, cardChanged };

    /// "The image is <image>; the card holds <card>."
    static FlashError tooLarge(int64_t image, int64_t card) { return {Kind::tooLarge, {}, image, card}; }
    /// "macOS didn't allow writing to the card. <text>"
    static FlashError accessDenied(std::string text) { return {Kind::accessDenied, std::move(text)}; }
    /// "Writing failed: <text>"
    static FlashError io(std::string text) { return {Kind::io, std::move(text)}; }
    /// "Verify failed at <offset>. The card may be fake or failing."
    static FlashError verifyFailed(int64_t at) { return {Kind::verifyFailed, {}, at, 0}; }
    /// "The image is incomplete (<actual> of <expected>). Flash again."
    static FlashError sizeMismatch(int64_t expected, int64_t actual) {
        return {Kind::sizeMismatch, {}, expected, actual};
    }
    /// "Stopped partway. Flash again before using the card."
    static FlashError cancelled() { return {Kind::cancelled}; }
    /// "The image is larger than the card, which holds <card>. The card was partly
    /// overwritten; flash an image that fits before using it." For an image whose size
    /// was not known ahead, found too large once part of it was on the card.
    static FlashError outgrewCard(int64_t card) { return {Kind::outgrewCard, {}, card, 0}; }
    /// "<id> changed during the write (card swapped?). Flash again before using the card."
    /// The medium under the card's identifier is no longer the one written to: pulled,
    /// or swapped for another, while the image went out or was read back.
    static FlashError cardChanged(std::string identifier) { return {Kind::cardChanged, std::move(identifier)}; }

    Kind kind() const { return kind_; }
    /// The text of accessDenied and io, the identifier of cardChanged; "" otherwise.
    const std::string& text() const { return text_; }
    /// tooLarge: the image's bytes; verifyFailed: the offset; sizeMismatch: the expected bytes;
    /// outgrewCard: the card's bytes.
    int64_t first() const { return first_; }
    /// tooLarge: the card's bytes; sizeMismatch: the actual bytes.
    int64_t second() const { return second_; }

    std::string message() const override;

    friend bool operator==(const FlashError& a, const FlashError& b) {
        return a.kind_ == b.kind_ && a.text_ == b.text_ && a.first_ == b.first_ && a.second_ == b.second_;
    }

private:
    FlashError(Kind kind, std::string text = {}, int64_t first = 0, int64_t second = 0)
        : kind_(kind), text_(std::move(text)), first_(first), second_(second) {}

    Kind kind_;
    std::string text_;
    int64_t first_;
    int64_t second_;
};

/// Bytes per chunk written and read back.
inline constexpr size_t kFlashChunkSize = 4u << 20;
/// The chunk buffer's alignment.
inline constexpr size_t kFlashBufferAlignment = 4096;
/// The device's sector size; the last chunk is padded with zeros to a multiple of it.
inline constexpr size_t kFlashSectorSize = 512;
/// The share of the progress bar the write takes when a read-back follows.
inline constexpr double kFlashWritingShare = 0.85;

/// The pass over the card that a progress report belongs to.
enum class FlashPass { writing, verifying };

/// Whether the card is read back after the write, which then takes only part of the bar.
enum class ReadBack { skipped, follows };

/// Writes the whole image from `stream` to the open device `fd` from its current offset
/// (the caller opened it; offset 0). `capacity` is the device's size in bytes; `expected`
/// the image's size when known in advance (absent for gzip images). The image's first
/// chunk (its partition table and boot area) is written last, once the rest is on the
/// medium; until then the card's first chunk is zeros, so a write that ends early leaves
/// a card that shows no volume. With ReadBack::follows the device is read back afterwards.
/// Returns the image bytes written (padding not counted). Throws FlashError, the stream's
/// own errors, CancellationError when `token` was stopped before the card was touched
/// (FlashError::cancelled after it), or SystemError when a thread of the write or the
/// read-back can't start (the former before the card is touched). Leaves `fd` open.
/// `afterWrite`, when given, runs once the whole image is on the medium and before the
/// read-back: the caller proves there that the medium is still the card; what it throws
/// ends the write.
int64_t writeImage(ImageStream& stream, int fd, int64_t capacity, std::optional<int64_t> expected,
                   ReadBack readBack, const ProgressCallback& progress, std::stop_token token = {},
                   const std::function<void()>& afterWrite = {});

/// Reads `fd` back from offset 0, one chunk per digest, and compares each chunk's image
/// bytes (`total` in all; the last chunk's sector padding is read but not compared) with
/// its digest. `buffers` holds `bufferCount` chunks, 4096-aligned; up to that many chunks
/// are read and hashed at once, on threads of their own. Throws FlashError::verifyFailed
/// with the offset of the first bad chunk (or of a short read), FlashError::io for a
/// failed seek or read, FlashError::cancelled when `token` is stopped; the first chunk
/// in device order that failed decides. Progress is reported in device order. Throws
/// SystemError when one of its threads can't start, once those that did have ended.
void verifyWritten(int fd, const std::vector<Sha256Digest>& digests, int64_t total,
                   const ProgressCallback& progress, uint8_t* buffers, size_t bufferCount,
                   std::stop_token token = {});

/// Hands one report to `progress`: "Writing · <bytes>" or "Verifying · <bytes>", with
/// `fraction` scaled into the write's share (0.85 when a read-back follows, else all of
/// it) or into the read-back's remainder. Does nothing without a callback.
void reportWriteProgress(FlashPass pass, int64_t bytes, ReadBack readBack, const ProgressCallback& progress,
                         double fraction);

/// Writes all `count` bytes of `data` to the device `fd` at `offset`, going on after short
/// writes. Throws FlashError::io with the system's text for any failure.
void writeToDevice(int fd, const uint8_t* data, int64_t count, int64_t offset);

} // namespace flintel
