#include "writing/ImageWriter.h"

#include "base/ByteCount.h"
#include "base/Fd.h"
#include "base/Text.h"
#include "platform/DeviceNode.h"
#include "writing/ImageStream.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace flintel {

std::string FlashError::message() const {
    auto bytes = [](int64_t count) { return formatByteCount(count, ByteCountStyle::decimal); };
    switch (kind_) {
    case Kind::tooLarge: return "The image is " + bytes(first_) + "; the card holds " + bytes(second_) + ".";
    case Kind::accessDenied: return "macOS didn't allow writing to the card. " + text_;
    case Kind::io: return "Writing failed: " + text_;
    case Kind::verifyFailed: return "Verify failed at " + bytes(first_) + ". The card may be fake or failing.";
    case Kind::sizeMismatch:
        return "The image is incomplete (" + bytes(second_) + " of " + bytes(first_) + "). Flash again.";
    case Kind::cancelled: return "Stopped partway. Flash again before using the card.";
    }
    return "Writing failed.";
}

namespace {

// While one chunk is written, the next ones are decoded (and hashed, when the device
// will be read back) ahead of it; this many chunk buffers, allocated once per write,
// make that possible without allocating per chunk.
constexpr size_t kChunkSlots = 3;

struct FreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
};
using AlignedBuffer = std::unique_ptr<uint8_t, FreeDeleter>;

AlignedBuffer allocateChunks(size_t count) {
    void* memory = std::aligned_alloc(kFlashBufferAlignment, count * kFlashChunkSize);
    if (!memory) throw FlashError::io(std::strerror(ENOMEM));
    return AlignedBuffer(static_cast<uint8_t*>(memory));
}

int64_t roundUpToSector(int64_t count) {
    const auto sector = static_cast<int64_t>(kFlashSectorSize);
    return (count + sector - 1) / sector * sector;
}

// One chunk as the stream filled it: the length of every non-empty read that went into
// it, in order, so the writer can apply its per-read checks exactly as if it had made
// the reads itself; then how the filling ended.
struct Chunk {
    uint8_t* data = nullptr;
    std::vector<size_t> reads;
    size_t filled = 0;
    /// The stream reported its verified end (a read gave nothing).
    bool ended = false;
    /// The read after `reads` threw this.
    std::exception_ptr error;
    /// The job was stopped while the chunk filled; the writer stops at its last read.
    bool interrupted = false;
    /// The stream's progress once the chunk was complete.
    double progress = 0;
    /// SHA-256 of the chunk's `filled` bytes; set when the chunk is full or ended and the
    /// device will be read back (without a read-back no digest is ever compared).
    Sha256Digest digest{};
};

// Reads the stream ahead of the writer on a thread of its own, into a fixed ring of
// chunk buffers. It makes exactly the reads the writer would make (4 MiB less what the
// chunk holds, until the chunk is full or the stream ends) and stops at the stream's end
// or its first error. Destroying it stops and joins the thread, so the stream is never
// touched after the writer returns.
class ChunkReader {
public:
    ChunkReader(ImageStream& stream, uint8_t* storage, bool digests, std::stop_token token)
        : stream_(stream), digests_(digests), token_(std::move(token)) {
        for (size_t i = 0; i < kChunkSlots; ++i) {
            slots_[i].data = storage + i * kFlashChunkSize;
            slots_[i].reads.reserve(16);
        }
        thread_ = std::thread([this] { run(); });
    }

    ~ChunkReader() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    ChunkReader(const ChunkReader&) = delete;
    ChunkReader& operator=(const ChunkReader&) = delete;

    /// The next chunk in stream order; blocks until it is ready. Hand it back with
    /// release() before asking for one more than the ring holds.
    Chunk& next() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return produced_ > taken_; });
        return slots_[taken_++ % kChunkSlots];
    }

    /// The oldest chunk taken may be refilled.
    void release() {
        {
            std::lock_guard lock(mutex_);
            ++released_;
        }
        changed_.notify_all();
    }

private:
    void run() {
        for (;;) {
            Chunk* chunk;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return stopping_ || produced_ - released_ < kChunkSlots; });
                if (stopping_) return;
                chunk = &slots_[produced_ % kChunkSlots];
            }
            const bool last = fill(*chunk);
            {
                std::lock_guard lock(mutex_);
                ++produced_;
            }
            changed_.notify_all();
            if (last) return;
        }
    }

    // Fills one chunk; true when the stream has nothing more to give (end or error).
    bool fill(Chunk& chunk) {
        chunk.reads.clear();
        chunk.filled = 0;
        chunk.ended = false;
        chunk.error = nullptr;
        chunk.interrupted = false;
        try {
            while (chunk.filled < kFlashChunkSize) {
                if (stopRequested()) return true;
                const size_t n = stream_.readInto(chunk.data + chunk.filled, kFlashChunkSize - chunk.filled);
                if (n == 0) {
                    chunk.ended = true;
                    break;
                }
                chunk.reads.push_back(n);
                chunk.filled += n;
                // A stop is noticed after the read that follows it, as the writer would.
                if (token_.stop_requested()) {
                    chunk.interrupted = true;
                    return true;
                }
            }
        } catch (...) {
            chunk.error = std::current_exception();
            return true;
        }
        chunk.progress = stream_.progressProvider();
        if (digests_) chunk.digest = Sha256::of(chunk.data, chunk.filled);
        return chunk.ended;
    }

    bool stopRequested() {
        std::lock_guard lock(mutex_);
        return stopping_;
    }

    ImageStream& stream_;
    const bool digests_;
    std::stop_token token_;
    Chunk slots_[kChunkSlots];
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t produced_ = 0; // chunks filled
    size_t taken_ = 0;    // chunks handed to the writer
    size_t released_ = 0; // chunks the writer is done with
    bool stopping_ = false;
};

// Asks the system to drop the device's pages from its cache once they are on the
// medium, so the read-back reads the card and a long write doesn't crowd out
// everything else that is cached. Advisory: the result is not examined.
void dropCachedPages(int fd) { (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED); }

} // namespace

void reportWriteProgress(FlashPass pass, int64_t bytes, ReadBack readBack, const ProgressCallback& progress,
                         double fraction) {
    if (!progress) return;
    const bool verifying = pass == FlashPass::verifying;
    const double share = readBack == ReadBack::follows ? kFlashWritingShare : 1.0;
    FormatProgress report;
    report.message = std::string(verifying ? "Verifying" : "Writing");
    report.message += kDot;
    report.message += formatByteCount(bytes, ByteCountStyle::decimal);
    report.fraction = verifying ? share + fraction * (1.0 - share) : fraction * share;
    progress(report);
}

void writeToDevice(int fd, const uint8_t* data, int64_t count) {
    try {
        writeAll(fd, data, static_cast<size_t>(count));
    } catch (const SystemError& error) {
        throw FlashError::io(std::strerror(error.code()));
    }
}

void verifyWritten(int fd, const std::vector<Sha256Digest>& digests, int64_t total,
                   const ProgressCallback& progress, uint8_t* buffer, std::stop_token token) {
    if (::lseek(fd, 0, SEEK_SET) < 0) throw FlashError::io(std::string("seek: ") + std::strerror(errno));
    if (digests.empty()) return;
    const platform::ReadFaults faults = platform::readFaults(fd);
    int64_t remaining = total;
    int64_t verified = 0;
    const double denominator = static_cast<double>(std::max<int64_t>(total, 1));
    for (const Sha256Digest& digest : digests) {
        if (token.stop_requested()) throw FlashError::cancelled();
        const int64_t n = std::min<int64_t>(remaining, static_cast<int64_t>(kFlashChunkSize));
        size_t got;
        try {
            got = readSome(fd, buffer, static_cast<size_t>(roundUpToSector(n)));
        } catch (const SystemError& error) {
            throw FlashError::io(std::string("read back: ") + std::strerror(error.code()));
        }
        if (static_cast<int64_t>(got) < n) throw FlashError::verifyFailed(verified);
        faults.apply(static_cast<uint64_t>(verified), buffer, got);
        if (Sha256::of(buffer, static_cast<size_t>(n)) != digest) throw FlashError::verifyFailed(verified);
        verified += n;
        remaining -= n;
        reportWriteProgress(FlashPass::verifying, verified, ReadBack::follows, progress,
                            static_cast<double>(verified) / denominator);
    }
}

int64_t writeImage(ImageStream& stream, int fd, int64_t capacity, std::optional<int64_t> expected,
                   bool verify, const ProgressCallback& progress, std::stop_token token) {
    if (expected && *expected > capacity) throw FlashError::tooLarge(*expected, capacity);
    const ReadBack readBack = verify ? ReadBack::follows : ReadBack::skipped;

    AlignedBuffer storage = allocateChunks(kChunkSlots);
    std::vector<Sha256Digest> digests;
    int64_t written = 0;
    constexpr auto chunkBytes = static_cast<int64_t>(kFlashChunkSize);

    {
        ChunkReader reader(stream, storage.get(), verify, token);
        for (;;) {
            Chunk& chunk = reader.next();
            int64_t filled = 0;
            for (size_t n : chunk.reads) {
                if (token.stop_requested()) {
                    if (written == 0) throw CancellationError();
                    throw FlashError::cancelled();
                }
                const int64_t total = written + filled + static_cast<int64_t>(n);
                if (expected && total > *expected) throw FlashError::sizeMismatch(*expected, total);
                filled += static_cast<int64_t>(n);
            }
            if (chunk.error) std::rethrow_exception(chunk.error);
            if (chunk.interrupted) { // a stop never goes back, so the loop above has thrown
                if (written == 0) throw CancellationError();
                throw FlashError::cancelled();
            }

            if (filled == chunkBytes) {
                written += chunkBytes;
                if (written > capacity) throw FlashError::tooLarge(written, capacity);
                writeToDevice(fd, chunk.data, chunkBytes);
                if (verify) digests.push_back(chunk.digest);
                reportWriteProgress(FlashPass::writing, written, readBack, progress, chunk.progress);
                reader.release();
                continue;
            }

            // The stream's verified end.
            if (filled >= 1) {
                const int64_t padded = roundUpToSector(filled);
                std::memset(chunk.data + filled, 0, static_cast<size_t>(padded - filled));
                if (written + padded > capacity) throw FlashError::tooLarge(written + filled, capacity);
                writeToDevice(fd, chunk.data, padded);
                if (verify) digests.push_back(chunk.digest);
                written += filled;
            }
            break;
        }
    }

    if (written < 1) throw FlashError::sizeMismatch(expected.value_or(0), 0);
    if (expected && *expected != written) throw FlashError::sizeMismatch(*expected, written);
    if (::fsync(fd) != 0) throw FlashError::io(std::string("fsync: ") + std::strerror(errno));
    dropCachedPages(fd);
    reportWriteProgress(FlashPass::writing, written, readBack, progress, 1.0);
    if (verify) verifyWritten(fd, digests, written, progress, storage.get(), token);
    return written;
}

} // namespace flintel
