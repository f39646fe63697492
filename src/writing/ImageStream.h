#pragma once
// An inspected image file turned into the exact bytes that belong on the card,
// pulled in pieces by one reader. The stream reports its end only after the
// checks belonging to that end have passed (the trailer of every gzip member,
// every xz block check, the archive tool's exit status), so reaching the end
// proves the image intact.
// After a failed check the stream hands out no further byte.
#include "base/Error.h"
#include "base/Fd.h"
#include "writing/FirmwareSource.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace flintel {

/// The most memory an xz image may make its decoder take, whatever its headers ask
/// for. The largest standard preset needs 65 MiB to decode; this leaves a wide margin
/// for images made with bigger dictionaries while refusing the gigabytes a crafted
/// header can ask for.
inline constexpr uint64_t kXzDecoderMemoryLimit = 1ull << 30;

/// What the multi-threaded xz decoder may hold at once for a process that may use
/// `cores` processors and `memory` bytes of memory: a sixteenth of the memory, at most
/// 80 MiB for each core (a decoding thread of a standard multi-block image needs about
/// that much), never below 64 MiB and never above kXzDecoderMemoryLimit. Past its budget
/// the decoder runs fewer threads instead of growing.
uint64_t xzThreadedDecoderBudget(unsigned cores, uint64_t memory);

/// xzThreadedDecoderBudget() for the processors this process may use (its affinity mask
/// and CPU quota, platform::usableProcessors()) and the memory it may use (the machine's,
/// or its control group's limit where tighter, platform::usableMemory()).
uint64_t xzThreadedDecoderBudget();

/// A decoder's own failure: data it can't decode, data that ends too early, a
/// decoder that can't start or runs out of memory. A SystemError like any
/// failure of the platform's decoders, but told apart from a failure to read
/// the file, which the image's checks must not mistake for damaged data.
class ImageDecoderError : public SystemError {
public:
    using SystemError::SystemError;
    /// The decoder couldn't start or ran out of memory (code ENOMEM): it said
    /// nothing of the data, unlike every other such error.
    bool decoderCouldNotRun() const { return code() == ENOMEM; }
};

class ImageStream {
public:
    /// Opens a stream for an image source (raw, gzip, xz or archive entry).
    /// Throws FirmwareError::unsupported for a file set, the platform's error when
    /// the file can't be opened or the archive tool can't be started, and the xz
    /// container's FirmwareError::unreadable when an .xz index is malformed, and
    /// FirmwareError::needsMoreMemory when a block of an .xz image would need more
    /// than kXzDecoderMemoryLimit to decode (found here, before any byte is read).
    explicit ImageStream(const FirmwareSource& source);
    /// The same, streaming from `file`: the source's file, opened (at its start) and
    /// checked by the caller. The stream never opens the file by its name, so what it
    /// reads is the file checked, whatever is renamed onto the path meanwhile.
    ImageStream(const FirmwareSource& source, Fd file);
    /// Runs cleanup().
    ~ImageStream();
    ImageStream(ImageStream&&) noexcept;
    ImageStream& operator=(ImageStream&&) noexcept;
    ImageStream(const ImageStream&) = delete;
    ImageStream& operator=(const ImageStream&) = delete;

    /// Up to `count` decoded bytes, or nothing at the verified end. Throws
    /// FirmwareError::unreadable for a failed check, imageIsEmpty() when the verified
    /// end comes before a single byte, the decoder's or the platform's error otherwise.
    /// A second read after the end returns nothing
    /// without repeating the end check. Never call again after it threw.
    std::optional<std::vector<uint8_t>> read(int64_t count);

    /// The same as read(), writing into `buffer` (at most `count` bytes) and
    /// returning how many it wrote; 0 means the verified end. Allocates nothing
    /// per call, so writers and hashers use this one.
    size_t readInto(uint8_t* buffer, size_t count);

    /// Closes the file, or sends the archive tool SIGTERM if it still runs.
    /// Running it again is harmless.
    void cleanup();

    /// Share of the input consumed so far: the file read for raw and gzip
    /// (compressed bytes for gzip), the listed entry size for archive entries.
    /// For xz it is the share of the file that the bytes delivered so far were
    /// decoded from, because the threaded decoder takes in whole blocks far ahead
    /// of what it hands out. Not clamped. Safe to call from another thread while a
    /// read runs.
    double progressProvider() const;

    class Impl;

private:
    void open(const FirmwareSource& source, Fd file);

    std::unique_ptr<Impl> impl_;
};

/// The refusal of an image that holds no byte, whatever its encoding: "The image in
/// <name> is empty." (FirmwareError::empty), `fileName` being the image file's name.
FirmwareError imageIsEmpty(const std::string& fileName);

/// Where a gzip member header is read from: up to `count` bytes into `out`, fewer
/// only at the end of the file.
using GzipByteSource = std::function<size_t(uint8_t* out, size_t count)>;

/// Reads and discards one gzip member header from `source`, leaving it at the
/// first byte of the DEFLATE body. Throws FirmwareError::unreadable ("truncated
/// gzip header"; `notGzip` for wrong magic bytes or compression method; the gzip
/// checksum mismatch text for a reserved flag bit or a header CRC that differs, as
/// zlib refuses them) or what `source` throws.
void readGzipHeader(const GzipByteSource& source, const std::string& notGzip = "not a gzip file");

/// The entry path with a backslash before each of \ [ ] * ? so the archive tool
/// takes it literally rather than as a pattern.
std::string escapeGlob(const std::string& path);

} // namespace flintel
