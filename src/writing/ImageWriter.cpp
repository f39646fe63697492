#include "writing/ImageWriter.h"
#include "writing/ImageWriter_p.h"

#include "base/ByteCount.h"
#include "base/Fd.h"
#include "base/Text.h"
#include "base/Thread.h"
#include "platform/DeviceNode.h"
#include "platform/Processors.h"
#include "writing/ImageStream.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <shared_mutex>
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
    case Kind::outgrewCard:
        return "The image is larger than the card, which holds " + bytes(first_) +
               ". The card was partly overwritten; flash an image that fits before using it.";
    case Kind::cardChanged:
        return text_ + " changed during the write (card swapped?). Flash again before using the card.";
    }
    return "Writing failed.";
}

namespace {

// While one chunk is written, the next ones are decoded (and hashed, when the device
// will be read back) ahead of it; this many chunk buffers, allocated once per write,
// make that possible without allocating per chunk, and let decoding go on while the
// device takes its time over a write.
constexpr size_t kChunkSlots = 8;

struct FreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
};
using AlignedBuffer = std::unique_ptr<uint8_t, FreeDeleter>;

AlignedBuffer allocateChunks(size_t count) {
    void* memory = std::aligned_alloc(kFlashBufferAlignment, count * kFlashChunkSize);
    if (!memory) throw FlashError::io(std::strerror(ENOMEM));
    return AlignedBuffer(static_cast<uint8_t*>(memory));
}

int64_t roundUp(int64_t count, int64_t unit) { return (count + unit - 1) / unit * unit; }

int64_t roundUpToSector(int64_t count) { return roundUp(count, static_cast<int64_t>(kFlashSectorSize)); }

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
    /// The SHA-256 of the `filled` bytes, when chunks are hashed.
    Sha256Digest digest{};
};

// Reads the stream ahead of the writer on a thread of its own, into a fixed ring of
// chunk buffers, and, when asked, hashes each filled chunk on a second thread, so the
// writer only writes: decoding, hashing and writing of successive chunks overlap. The
// reading thread makes exactly the reads the writer would make (4 MiB less what the chunk
// holds, until the chunk is full or the stream ends) and stops at the stream's end or its
// first error. Destroying it stops and joins both threads, so the stream is never touched
// after the writer returns.
class ChunkReader {
public:
    ChunkReader(ImageStream& stream, uint8_t* storage, bool hashChunks, std::stop_token token)
        : stream_(stream), token_(std::move(token)), hashing_(hashChunks) {
        for (size_t i = 0; i < kChunkSlots; ++i) {
            slots_[i].data = storage + i * kFlashChunkSize;
            slots_[i].reads.reserve(16);
        }
        try {
            thread_ = startThread([this] { read(); });
            if (hashing_) hasher_ = startThread([this] { hash(); });
        } catch (...) {
            stop(); // a reader already started must not outlive the stream
            throw;
        }
    }

    ~ChunkReader() { stop(); }

    ChunkReader(const ChunkReader&) = delete;
    ChunkReader& operator=(const ChunkReader&) = delete;

    /// The next chunk in stream order (with its digest, when hashing); blocks until it is
    /// ready. Hand it back with release() before asking for one more than the ring holds.
    Chunk& next() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return ready() > taken_; });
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
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
        if (hasher_.joinable()) hasher_.join();
    }

    // Chunks the writer may take: those filled, and hashed too when hashing.
    size_t ready() const { return hashing_ ? hashed_ : produced_; }

    void read() {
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

    // Runs until the reader is destroyed: after the stream's last chunk it just waits.
    void hash() {
        for (;;) {
            Chunk* chunk;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return stopping_ || produced_ > hashed_; });
                if (stopping_) return;
                chunk = &slots_[hashed_ % kChunkSlots];
            }
            chunk->digest = Sha256::of(chunk->data, chunk->filled);
            {
                std::lock_guard lock(mutex_);
                ++hashed_;
            }
            changed_.notify_all();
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
        return chunk.ended;
    }

    bool stopRequested() {
        std::lock_guard lock(mutex_);
        return stopping_;
    }

    ImageStream& stream_;
    std::stop_token token_;
    const bool hashing_;
    Chunk slots_[kChunkSlots];
    std::thread thread_;
    std::thread hasher_;
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t produced_ = 0; // chunks filled
    size_t hashed_ = 0;   // chunks hashed
    size_t taken_ = 0;    // chunks handed to the writer
    size_t released_ = 0; // chunks the writer is done with
    bool stopping_ = false;
};

// Starts putting a chunk just written on the medium without waiting for it, so the
// device works while the next chunks decode and the final fsync finds little left to
// do. Advisory: where the system can't, the fsync does it all.
void startWriteBack(int fd, int64_t offset, int64_t count) {
    (void)::sync_file_range(fd, offset, count, SYNC_FILE_RANGE_WRITE);
}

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

void writeToDevice(int fd, const uint8_t* data, int64_t count, int64_t offset) {
    while (count > 0) {
        const ssize_t n = retryOnEintr([&] { return ::pwrite(fd, data, static_cast<size_t>(count), offset); });
        if (n < 0) throw FlashError::io(std::strerror(errno));
        // A write that takes nothing and reports no error would otherwise go on forever.
        if (n == 0) throw FlashError::io(std::strerror(EIO));
        data += n;
        count -= n;
        offset += n;
    }
}

namespace {

// What makes this thread's uncached writes in place of pwrite(2) (tests only).
thread_local DeviceWrite uncachedWrite;

// Turns the system's cache for the device on or off: uncached reads and writes go to
// the device itself, in the large requests a card answers fastest, as a raw device on
// other systems does by nature. True when the device now works as asked.
bool setUncached(int fd, bool uncached) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, uncached ? flags | O_DIRECT : flags & ~O_DIRECT) == 0;
}

// Writes the image's chunks at their places on the device, counted from the offset the
// device had when the write began (0), past the system's cache where the device allows
// it: then a chunk goes to the device without a copy into the cache and without the
// cache's write-back, work that would otherwise take cores from the decoder. Where the
// device or its file system can't, or turns a write down (a tail of whole sectors but
// not whole pages, say), the writes go through the cache from there on, each chunk
// started on its way to the medium at once.
class DeviceWriter {
public:
    explicit DeviceWriter(int fd) : fd_(fd), base_(::lseek(fd, 0, SEEK_CUR)), uncached_(setUncached(fd, true)) {
        if (base_ < 0) throw FlashError::io(std::string("seek: ") + std::strerror(errno));
    }

    /// Writes `count` bytes of `data` at `offset` bytes into the image.
    void write(const uint8_t* data, int64_t count, int64_t offset) {
        int64_t at = base_ + offset;
        if (uncached_) {
            const ssize_t n = retryOnEintr([&] {
                return uncachedWrite ? uncachedWrite(fd_, data, static_cast<size_t>(count), at)
                                     : ::pwrite(fd_, data, static_cast<size_t>(count), at);
            });
            if (n < 0 && errno != EINVAL) throw FlashError::io(std::strerror(errno));
            if (n == count) return;
            // Turned down (EINVAL, nothing written), or short: what is left may start at an
            // offset or an address an uncached write can't take, so it and every later
            // write go through the cache.
            uncached_ = false;
            (void)setUncached(fd_, false);
            if (n > 0) {
                data += n;
                count -= n;
                at += n;
            }
        }
        writeToDevice(fd_, data, count, at);
        startWriteBack(fd_, at, count);
    }

    /// Puts everything written so far on the medium.
    void flush() {
        if (::fsync(fd_) != 0) throw FlashError::io(std::string("fsync: ") + std::strerror(errno));
    }

private:
    const int fd_;
    const int64_t base_;
    bool uncached_;
};

// The image's first chunk holds its partition table and boot area: what makes a card
// show the new image's volumes. It is kept back and written last, once the rest of the
// image is on the medium, so a card whose write ends early (a stop, a failure, the
// program killed, the card pulled) never shows a volume of a half-written image. Until
// then the card's own first chunk is zeros, so its old partition table no longer points
// at volumes whose contents are being overwritten: it shows no volume at all.
class FirstChunk {
public:
    explicit FirstChunk(uint8_t* buffer) : buffer_(buffer) {}

    /// Keeps `count` bytes of `data` (a whole chunk) for the end, and clears the chunk's
    /// place on the card.
    void holdBack(const uint8_t* data, int64_t count, DeviceWriter& device) {
        std::memset(buffer_, 0, static_cast<size_t>(count));
        device.write(buffer_, count, 0);
        std::memcpy(buffer_, data, static_cast<size_t>(count));
        held_ = count;
    }

    bool held() const { return held_ > 0; }

    /// Writes the chunk kept back at the start of the card, once the rest is on the medium.
    void writeLast(DeviceWriter& device) {
        device.flush();
        device.write(buffer_, held_, 0);
    }

private:
    uint8_t* const buffer_;
    int64_t held_ = 0;
};

// How one chunk of the read-back ended.
struct ReadBackResult {
    enum class Kind { pending, matches, differs, readError, stopped };
    Kind kind = Kind::pending;
    int error = 0; // errno of a failed read
};

// Reads the device back on several threads at once, each reading a chunk into its own
// buffer and hashing it, so the read-back runs at the device's speed rather than at
// what one core hashes. Chunks are handed out in device order, and the caller learns
// the results in that order too: the first chunk that failed is the one reported,
// whichever thread finished first.
class ParallelReadBack {
public:
    ParallelReadBack(int fd, const std::vector<Sha256Digest>& digests, int64_t total, uint8_t* buffers,
                     size_t workers, std::stop_token token)
        : fd_(fd), digests_(digests), total_(total), faults_(platform::readFaults(fd)), token_(std::move(token)),
          direct_(setUncached(fd, true)), results_(digests.size()) {
        threads_.reserve(workers);
        try {
            for (size_t i = 0; i < workers; ++i)
                threads_.push_back(startThread([this, buffer = buffers + i * kFlashChunkSize] { work(buffer); }));
        } catch (...) {
            stop(); // the workers already started must not outlive the buffers
            throw;
        }
    }

    ~ParallelReadBack() { stop(); }

    ParallelReadBack(const ParallelReadBack&) = delete;
    ParallelReadBack& operator=(const ParallelReadBack&) = delete;

    /// The result of chunk `index`; blocks until it is known.
    ReadBackResult result(size_t index) {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return results_[index].kind != ReadBackResult::Kind::pending; });
        return results_[index];
    }

private:
    void stop() {
        abandoned_.store(true);
        for (std::thread& thread : threads_) thread.join();
    }

    void work(uint8_t* buffer) {
        for (;;) {
            const size_t index = next_.fetch_add(1);
            // Chunks past a failure no longer matter; every chunk before it is finished,
            // since chunks are handed out in order.
            if (index >= digests_.size() || abandoned_.load() || index > firstFailure_.load()) return;
            const ReadBackResult result = check(index, buffer);
            {
                std::lock_guard lock(mutex_);
                results_[index] = result;
            }
            done_.notify_all();
            if (result.kind != ReadBackResult::Kind::matches) {
                size_t first = firstFailure_.load();
                while (index < first && !firstFailure_.compare_exchange_weak(first, index)) {
                }
            }
        }
    }

    ReadBackResult check(size_t index, uint8_t* buffer) {
        if (token_.stop_requested()) return {ReadBackResult::Kind::stopped};
        const int64_t offset = static_cast<int64_t>(index) * static_cast<int64_t>(kFlashChunkSize);
        const int64_t n = std::min<int64_t>(total_ - offset, static_cast<int64_t>(kFlashChunkSize));
        Read read = readChunk(buffer, n, offset);
        if (read.refusedDirect) {
            // The device turned the direct read down after all: from now on every chunk
            // is read through the cache, this one again too.
            readThroughCache();
            read = readChunk(buffer, n, offset);
        }
        if (read.got < 0) return {ReadBackResult::Kind::readError, read.error};
        if (read.got < n) return {ReadBackResult::Kind::differs};
        faults_.apply(static_cast<uint64_t>(offset), buffer, static_cast<size_t>(read.got));
        if (Sha256::of(buffer, static_cast<size_t>(n)) != digests_[index]) return {ReadBackResult::Kind::differs};
        return {ReadBackResult::Kind::matches};
    }

    struct Read {
        ssize_t got;
        int error;          // errno of a failed read
        bool refusedDirect; // a direct read failed with EINVAL
    };

    // A direct read asks for whole pages (the buffers hold a full chunk, and the
    // device is larger than what was written); a buffered one for whole sectors. The
    // descriptor's mode belongs to every worker at once, so it is only turned while no
    // read is under way (readThroughCache()).
    Read readChunk(uint8_t* buffer, int64_t n, int64_t offset) {
        std::shared_lock reading(mode_);
        const int64_t length = direct_ ? roundUp(n, static_cast<int64_t>(kFlashBufferAlignment)) : roundUpToSector(n);
        const ssize_t got = retryOnEintr([&] { return ::pread(fd_, buffer, static_cast<size_t>(length), offset); });
        const int error = got < 0 ? errno : 0;
        return {got, error, got < 0 && error == EINVAL && direct_};
    }

    void readThroughCache() {
        std::unique_lock turning(mode_);
        if (!direct_) return; // another worker already did
        direct_ = false;
        (void)setUncached(fd_, false);
    }

    const int fd_;
    const std::vector<Sha256Digest>& digests_;
    const int64_t total_;
    const platform::ReadFaults faults_;
    const std::stop_token token_;
    /// Reads bypass the system's cache. Read under mode_ shared, changed under it exclusive.
    bool direct_;
    std::shared_mutex mode_;
    std::vector<ReadBackResult> results_;
    std::atomic<size_t> next_{0};
    std::atomic<size_t> firstFailure_{SIZE_MAX};
    /// The caller is gone: no chunk is started any more.
    std::atomic<bool> abandoned_{false};
    std::mutex mutex_;
    std::condition_variable done_;
    std::vector<std::thread> threads_;
};

} // namespace

void verifyWritten(int fd, const std::vector<Sha256Digest>& digests, int64_t total,
                   const ProgressCallback& progress, uint8_t* buffers, size_t bufferCount, std::stop_token token) {
    if (::lseek(fd, 0, SEEK_SET) < 0) throw FlashError::io(std::string("seek: ") + std::strerror(errno));
    if (digests.empty()) return;
    const size_t workers = std::clamp<size_t>(platform::usableProcessors(), 1, std::max<size_t>(bufferCount, 1));
    ParallelReadBack readBack(fd, digests, total, buffers, workers, token);
    int64_t verified = 0;
    const double denominator = static_cast<double>(std::max<int64_t>(total, 1));
    for (size_t index = 0; index < digests.size(); ++index) {
        const ReadBackResult result = readBack.result(index);
        switch (result.kind) {
        case ReadBackResult::Kind::stopped: throw FlashError::cancelled();
        case ReadBackResult::Kind::readError:
            throw FlashError::io(std::string("read back: ") + std::strerror(result.error));
        case ReadBackResult::Kind::differs: throw FlashError::verifyFailed(verified);
        case ReadBackResult::Kind::pending:
        case ReadBackResult::Kind::matches: break;
        }
        verified += std::min<int64_t>(total - verified, static_cast<int64_t>(kFlashChunkSize));
        reportWriteProgress(FlashPass::verifying, verified, ReadBack::follows, progress,
                            static_cast<double>(verified) / denominator);
    }
}

void replaceUncachedWritesForTesting(DeviceWrite write) { uncachedWrite = std::move(write); }

int64_t writeImage(ImageStream& stream, int fd, int64_t capacity, std::optional<int64_t> expected,
                   ReadBack readBack, const ProgressCallback& progress, std::stop_token token,
                   const std::function<void()>& afterWrite) {
    if (expected && *expected > capacity) throw FlashError::tooLarge(*expected, capacity);
    const bool verify = readBack == ReadBack::follows;

    // The ring's chunks, then the place the first chunk waits in until the end.
    AlignedBuffer storage = allocateChunks(kChunkSlots + 1);
    std::vector<Sha256Digest> digests;
    int64_t written = 0;
    constexpr auto chunkBytes = static_cast<int64_t>(kFlashChunkSize);

    {
        DeviceWriter device(fd);
        FirstChunk first(storage.get() + kChunkSlots * kFlashChunkSize);
        // Once the card's first chunk was cleared, a stop leaves it partly overwritten.
        auto stopped = [&] {
            if (!first.held()) throw CancellationError();
            throw FlashError::cancelled();
        };
        // Without a size known ahead, an image is found too large only as it outgrows
        // the card: once the card's first chunk was cleared, its size is still unknown.
        auto tooLarge = [&](int64_t image) {
            if (first.held()) throw FlashError::outgrewCard(capacity);
            throw FlashError::tooLarge(image, capacity);
        };
        ChunkReader reader(stream, storage.get(), verify, token);
        for (;;) {
            Chunk& chunk = reader.next();
            int64_t filled = 0;
            for (size_t n : chunk.reads) {
                if (token.stop_requested()) stopped();
                const int64_t total = written + filled + static_cast<int64_t>(n);
                if (expected && total > *expected) throw FlashError::sizeMismatch(*expected, total);
                filled += static_cast<int64_t>(n);
            }
            if (chunk.error) std::rethrow_exception(chunk.error);
            if (chunk.interrupted) stopped(); // a stop never goes back, so the loop above has thrown

            if (filled == chunkBytes) {
                const int64_t offset = written;
                written += chunkBytes;
                if (written > capacity) tooLarge(written);
                if (offset == 0) first.holdBack(chunk.data, chunkBytes, device);
                else device.write(chunk.data, chunkBytes, offset);
                if (verify) digests.push_back(chunk.digest);
                reportWriteProgress(FlashPass::writing, written, readBack, progress, chunk.progress);
                reader.release();
                continue;
            }

            // The stream's verified end.
            if (filled >= 1) {
                const int64_t padded = roundUpToSector(filled);
                std::memset(chunk.data + filled, 0, static_cast<size_t>(padded - filled));
                if (written + padded > capacity) tooLarge(written + filled);
                device.write(chunk.data, padded, written);
                if (verify) digests.push_back(chunk.digest);
                written += filled;
            }
            break;
        }

        if (written < 1) throw FlashError::sizeMismatch(expected.value_or(0), 0);
        // An image that came short stays without its first chunk: no volume of it shows.
        if (expected && *expected != written) throw FlashError::sizeMismatch(*expected, written);
        if (first.held()) first.writeLast(device);
        device.flush();
    }

    dropCachedPages(fd);
    if (afterWrite) afterWrite();
    reportWriteProgress(FlashPass::writing, written, readBack, progress, 1.0);
    if (verify) verifyWritten(fd, digests, written, progress, storage.get(), kChunkSlots, token);
    return written;
}

} // namespace flintel
