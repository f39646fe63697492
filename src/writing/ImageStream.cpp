#include "writing/ImageStream.h"
#include "writing/ImageStream_p.h"

#include "base/Bytes.h"
#include "base/Error.h"
#include "base/Fd.h"
#include "platform/ChildProcess.h"
#include "platform/Memory.h"
#include "platform/Paths.h"
#include "platform/Processors.h"
#include "writing/MappedFile.h"
#include "writing/XZIntegrity.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <lzma.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <zlib.h>

namespace flintel {
namespace {

// The decoders are fed the compressed file in pieces of this size.
constexpr size_t kInputCapacity = 65536;

// The multi-threaded xz decoder keeps a whole block's input and output in memory for
// each thread; its budget grows with the machine between these bounds.
constexpr uint64_t kThreadedDecoderMemoryPerCore = 80ull << 20;
constexpr uint64_t kThreadedDecoderMemoryFloor = 64ull << 20;
static_assert(kThreadedDecoderMemoryFloor <= kXzDecoderMemoryLimit);

// The threaded xz decoder takes each block's buffers (megabytes) from its allocator
// and gives them back when the block is done. From the C heap, whose per-thread
// arenas keep the pages of what was freed, a flash's memory kept growing with the
// image; mapped on their own, the buffers' pages go back the moment they are freed,
// and the process holds what the decoder holds. Small requests stay on the heap.
// Each allocation starts with a header that says which kind it is.
constexpr size_t kMappedFrom = size_t{1} << 20;
constexpr size_t kAllocationHeader = 64; // keeps the heap's 16-byte alignment

void* decoderAlloc(void*, size_t count, size_t size) {
    size_t bytes = 0;
    if (__builtin_mul_overflow(count, size, &bytes) || bytes > SIZE_MAX - kAllocationHeader) return nullptr;
    const size_t total = bytes + kAllocationHeader;
    size_t mapped = 0; // 0: from the heap; else the length of the mapping
    void* base = nullptr;
    if (bytes < kMappedFrom) {
        base = std::malloc(total);
        if (!base) return nullptr;
    } else {
        base = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) return nullptr;
        mapped = total;
    }
    std::memcpy(base, &mapped, sizeof mapped);
    return static_cast<uint8_t*>(base) + kAllocationHeader;
}

void decoderFree(void*, void* pointer) {
    if (!pointer) return;
    uint8_t* base = static_cast<uint8_t*>(pointer) - kAllocationHeader;
    size_t mapped = 0;
    std::memcpy(&mapped, base, sizeof mapped);
    if (mapped == 0)
        std::free(base);
    else
        ::munmap(base, mapped);
}

const lzma_allocator kDecoderAllocator{decoderAlloc, decoderFree, nullptr};

const char* const kGzipMismatch = "the image is corrupt (gzip checksum mismatch). Download it again.";

// The error every read of an image file fails with, for tests; 0: none.
std::atomic<int> failingFileReads{0};

// One read of the image file: up to `count` bytes, 0 only at its end.
size_t readImageFile(int fd, uint8_t* buffer, size_t count) {
    if (const int error = failingFileReads.load(std::memory_order_relaxed))
        throw SystemError::fromErrno("read", error);
    return readSome(fd, buffer, count, "read");
}

Fd openForReading(const std::filesystem::path& url) {
    Fd fd(::open(url.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw SystemError::fromErrno(url.string(), errno);
    return fd;
}

std::string fileName(const std::filesystem::path& url) { return url.filename().string(); }

lzma_check lzmaCheck(XZIntegrity::Check check) {
    switch (check) {
    case XZIntegrity::Check::none: return LZMA_CHECK_NONE;
    case XZIntegrity::Check::crc32: return LZMA_CHECK_CRC32;
    case XZIntegrity::Check::crc64: return LZMA_CHECK_CRC64;
    case XZIntegrity::Check::sha256: return LZMA_CHECK_SHA256;
    }
    return LZMA_CHECK_NONE;
}

// The memory the decoder takes for the block that starts at `offset` (its filter
// chain, the dictionary above all). 0 when the header can't be read: the decoder
// then reports the block as corrupt data when it gets there.
uint64_t blockDecoderMemory(const uint8_t* data, size_t size, uint64_t offset, lzma_check check) {
    if (offset >= size || data[offset] == 0) return 0;
    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    lzma_block block{};
    block.version = 1;
    block.check = check;
    block.filters = filters;
    block.header_size = lzma_block_header_size_decode(data[offset]);
    if (block.header_size > size - offset) return 0;
    if (lzma_block_header_decode(&block, nullptr, data + offset) != LZMA_OK) return 0;
    const uint64_t memory = lzma_raw_decoder_memusage(filters);
    lzma_filters_free(filters, nullptr);
    return memory == UINT64_MAX ? 0 : memory;
}

// Refuses, before a byte is decoded, an image with a block whose decoder would need
// more than the limit; otherwise a crafted header makes the decoder reserve
// gigabytes, or a late block fails after the earlier ones reached the card.
void checkDecoderMemory(const std::filesystem::path& url, const MappedFile& file, const XZIntegrity& integrity) {
    for (const XZIntegrity::Block& block : integrity.blocks) {
        const uint64_t needed = blockDecoderMemory(file.data(), file.size(), block.offset, lzmaCheck(block.check));
        if (needed > kXzDecoderMemoryLimit)
            throw FirmwareError::needsMoreMemory(fileName(url), static_cast<int64_t>(needed),
                                                 static_cast<int64_t>(kXzDecoderMemoryLimit));
    }
}

XZIntegrity readCheckedContainer(int fd, const std::filesystem::path& url) {
    const MappedFile file(fd, url);
    XZIntegrity integrity = XZIntegrity::parse(file.data(), file.size());
    checkDecoderMemory(url, file, integrity);
    return integrity;
}

} // namespace

uint64_t xzThreadedDecoderBudget(unsigned cores, uint64_t memory) {
    const uint64_t share = memory / 16;
    const uint64_t perCore = std::max(cores, 1u) * kThreadedDecoderMemoryPerCore;
    return std::clamp(std::min(share, perCore), kThreadedDecoderMemoryFloor, kXzDecoderMemoryLimit);
}

uint64_t xzThreadedDecoderBudget() {
    return xzThreadedDecoderBudget(platform::usableProcessors(), platform::usableMemory());
}

// ---------------------------------------------------------------------------
// The sources behind the stream.

class ImageStream::Impl {
public:
    virtual ~Impl() = default;
    /// Fills up to `count` bytes; 0 only at the verified end.
    virtual size_t readSome(uint8_t* buffer, size_t count) = 0;
    virtual void cleanup() = 0;

    double progress() const {
        return static_cast<double>(counter.load(std::memory_order_relaxed)) / denominator;
    }

    /// Bytes counted so far (the stream's ByteCounter).
    std::atomic<int64_t> counter{0};
    double denominator = 1;
    /// The first error a read raised; every later read raises it again, so no
    /// byte ever leaves a stream after a failed check.
    std::exception_ptr failure;
    /// The image file's name, and whether a byte has left the stream yet.
    std::string name;
    bool delivered = false;
};

namespace {

class RawSource final : public ImageStream::Impl {
public:
    RawSource(const FirmwareSource& source, Fd file) : file_(std::move(file)) {
        denominator = static_cast<double>(std::max<int64_t>(source.fileSize, 1));
    }

    size_t readSome(uint8_t* buffer, size_t count) override {
        if (!file_) return 0;
        size_t n = 0;
        while (n < count) {
            const size_t got = readImageFile(file_.get(), buffer + n, count - n);
            if (got == 0) break;
            n += got;
        }
        counter.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
        return n;
    }

    void cleanup() override { file_.reset(); }

private:
    Fd file_;
};

// Shared by the gzip and xz sources: the compressed file read through one handle
// in pieces, each piece counted before the decoder sees it.
class CompressedInput {
public:
    explicit CompressedInput(Fd file) : file_(std::move(file)), buffer_(kInputCapacity) {}

    /// The file read; -1 once closed.
    int fd() const { return file_.get(); }

    /// Refills the buffer, adding what it read to `counter` when given; false at the
    /// end of the file.
    bool refill(std::atomic<int64_t>* counter) {
        if (atEnd_ || !file_) {
            atEnd_ = true;
            return false;
        }
        size_ = readImageFile(file_.get(), buffer_.data(), buffer_.size());
        if (counter) counter->fetch_add(static_cast<int64_t>(size_), std::memory_order_relaxed);
        if (size_ == 0) atEnd_ = true;
        return size_ > 0;
    }

    const uint8_t* data() const { return buffer_.data(); }
    size_t size() const { return size_; }
    bool atEnd() const { return atEnd_; }
    void close() { file_.reset(); }

private:
    Fd file_;
    std::vector<uint8_t> buffer_;
    size_t size_ = 0;
    bool atEnd_ = false;
};

// A gzip image is every member of the file in turn, as gzip -dc reads it: each
// member's header, its DEFLATE body and its own trailer, which holds the CRC-32 and
// the length of that member's bytes. Zero bytes may follow the last member (some
// tools pad a file to a whole block); anything else after it means the file was
// damaged or pieced together, and is refused.
class GzipSource final : public ImageStream::Impl {
public:
    GzipSource(const FirmwareSource& source, Fd file) : input_(std::move(file)) {
        denominator = static_cast<double>(std::max<int64_t>(source.fileSize, 1));
        readGzipHeader(taker(), "not a gzip file");
    }

    size_t readSome(uint8_t* buffer, size_t count) override {
        if (finished_) return 0;
        for (;;) {
            const size_t produced = decode(buffer, count);
            if (produced > 0) {
                crc_ = static_cast<uint32_t>(::crc32(crc_, buffer, static_cast<uInt>(produced)));
                size_ += produced;
                return produced;
            }
            // This member's body has ended: its trailer, then whatever follows it.
            // The end check thus runs once, on the read that meets the file's end.
            checkTrailer();
            if (!startNextMember()) {
                finished_ = true;
                return 0;
            }
        }
    }

    void cleanup() override { input_.close(); }

private:
    // Makes input available to the decoder; false at the end of the file.
    bool haveInput() {
        if (z_.avail_in > 0) return true;
        if (!input_.refill(&counter)) return false;
        z_.next_in = const_cast<Bytef*>(input_.data());
        z_.avail_in = static_cast<uInt>(input_.size());
        return true;
    }

    // Up to `count` bytes of the file that the decoder hasn't taken; fewer only at its end.
    size_t take(uint8_t* out, size_t count) {
        size_t taken = 0;
        while (taken < count && haveInput()) {
            const size_t n = std::min<size_t>(count - taken, z_.avail_in);
            std::memcpy(out + taken, z_.next_in, n);
            z_.next_in += n;
            z_.avail_in -= static_cast<uInt>(n);
            taken += n;
        }
        return taken;
    }

    GzipByteSource taker() {
        return [this](uint8_t* out, size_t count) { return take(out, count); };
    }

    void checkTrailer() {
        uint8_t trailer[8];
        if (take(trailer, sizeof trailer) != sizeof trailer) throw FirmwareError::unreadable("truncated gzip file");
        if (le32(trailer) != crc_ || le32(trailer + 4) != static_cast<uint32_t>(size_))
            throw FirmwareError::unreadable(kGzipMismatch);
    }

    // After a member: false at the end of the file, or when only zero bytes are left;
    // true once the next member's header has been read. Other bytes are refused as
    // corrupt.
    bool startNextMember() {
        if (!haveInput()) return false;
        if (*z_.next_in == 0) {
            while (haveInput()) {
                const Bytef* begin = z_.next_in;
                const Bytef* end = begin + z_.avail_in;
                if (std::any_of(begin, end, [](Bytef b) { return b != 0; }))
                    throw FirmwareError::unreadable(kGzipMismatch);
                z_.next_in += z_.avail_in;
                z_.avail_in = 0;
            }
            return false;
        }
        // What doesn't even begin like a member is no cut-short header but something else.
        if (*z_.next_in != 0x1F) throw FirmwareError::unreadable(kGzipMismatch);
        readGzipHeader(taker(), kGzipMismatch);
        if (inflateReset(&z_) != Z_OK) throw ImageDecoderError("The gzip decoder couldn't start.", ENOMEM);
        streamEnded_ = false;
        crc_ = 0;
        size_ = 0;
        return true;
    }

    // Decodes up to `count` bytes of the current member's body (count fits in uInt:
    // callers pass at most a few MiB); 0 once the body has ended.
    size_t decode(uint8_t* buffer, size_t count) {
        if (streamEnded_) return 0;
        z_.next_out = buffer;
        z_.avail_out = static_cast<uInt>(std::min<size_t>(count, 1u << 30));
        const uInt wanted = z_.avail_out;
        while (z_.avail_out > 0) {
            // The file ended inside the DEFLATE stream.
            if (!haveInput()) throw ImageDecoderError("The gzip data ends too early.", EIO);
            const int rc = inflate(&z_, Z_NO_FLUSH);
            if (rc == Z_STREAM_END) {
                streamEnded_ = true;
                break;
            }
            if (rc == Z_OK || rc == Z_BUF_ERROR) continue;
            if (rc == Z_MEM_ERROR) throw ImageDecoderError("The gzip decoder ran out of memory.", ENOMEM);
            throw ImageDecoderError(std::string("The gzip data can't be decoded (") +
                                  (z_.msg ? z_.msg : "invalid data") + ").",
                              EIO);
        }
        return wanted - z_.avail_out;
    }

    // The raw DEFLATE decoder, ended by its owner on every way out, a constructor
    // that throws included.
    struct Inflater {
        Inflater() {
            if (inflateInit2(&stream, -15) != Z_OK) throw ImageDecoderError("The gzip decoder couldn't start.", ENOMEM);
        }
        ~Inflater() { inflateEnd(&stream); }
        Inflater(const Inflater&) = delete;
        Inflater& operator=(const Inflater&) = delete;
        z_stream stream{};
    };

    CompressedInput input_;
    Inflater inflater_;
    z_stream& z_ = inflater_.stream;
    bool streamEnded_ = false;
    bool finished_ = false;
    uint32_t crc_ = 0;  // of the current member's bytes
    uint64_t size_ = 0; // the current member's bytes
};

class XzSource final : public ImageStream::Impl {
public:
    // The container is read from the same open file the decoder reads (mapping it moves
    // no read position), so both see the one file that was opened.
    XzSource(const FirmwareSource& source, Fd file)
        : url_(source.url), input_(std::move(file)), verifier_(readCheckedContainer(input_.fd(), source.url)) {
        fileSize_ = source.fileSize;
        denominator = static_cast<double>(std::max<int64_t>(source.fileSize, 1));
        // Our verifier proves every block against its stored check, so the
        // decoder's own check is skipped: each block is hashed once, and a bad
        // block is reported exactly as its last byte is decoded. The decoder reads
        // on past a stream's end into the next stream and over stream padding, as
        // the container was read.
        strm_.allocator = &kDecoderAllocator;
        constexpr uint32_t kFlags = LZMA_IGNORE_CHECK | LZMA_CONCATENATED;
        lzma_ret rc;
        if (verifier_.integrity().blocks.size() > 1) {
            lzma_mt mt{};
            mt.flags = kFlags;
            mt.threads = std::clamp(platform::usableProcessors(), 1u, 16u);
            mt.timeout = 0;
            mt.memlimit_threading = xzThreadedDecoderBudget();
            mt.memlimit_stop = kXzDecoderMemoryLimit;
            rc = lzma_stream_decoder_mt(&strm_, &mt);
        } else {
            rc = lzma_stream_decoder(&strm_, kXzDecoderMemoryLimit, kFlags);
        }
        if (rc != LZMA_OK) throw ImageDecoderError("The xz decoder couldn't start.", ENOMEM);
    }

    ~XzSource() override { lzma_end(&strm_); }

    size_t readSome(uint8_t* buffer, size_t count) override {
        if (finished_) return 0;
        const size_t produced = decode(buffer, count);
        if (produced > 0) {
            verifier_.update(buffer, produced);
            counter.store(deliveredPosition(), std::memory_order_relaxed);
            return produced;
        }
        finished_ = true;
        verifier_.finish();
        counter.store(fileSize_, std::memory_order_relaxed);
        return 0;
    }

    void cleanup() override { input_.close(); }

private:
    // The file offset that the bytes delivered so far were decoded from: the start of
    // the block under test plus its share already delivered. The index and footer
    // count once the end check has passed.
    int64_t deliveredPosition() const {
        const std::vector<XZIntegrity::Block>& blocks = verifier_.integrity().blocks;
        const auto current = static_cast<size_t>(verifier_.block());
        if (current >= blocks.size()) return static_cast<int64_t>(blocks.back().offset + blocks.back().length);
        const XZIntegrity::Block& block = blocks[current];
        if (block.uncompressedSize == 0) return static_cast<int64_t>(block.offset);
        const double done = static_cast<double>(block.uncompressedSize - verifier_.remaining()) /
                            static_cast<double>(block.uncompressedSize);
        return static_cast<int64_t>(block.offset) + static_cast<int64_t>(done * static_cast<double>(block.length));
    }

    size_t decode(uint8_t* buffer, size_t count) {
        if (streamEnded_) return 0;
        strm_.next_out = buffer;
        strm_.avail_out = count;
        while (strm_.avail_out > 0) {
            if (strm_.avail_in == 0 && !input_.atEnd()) {
                if (input_.refill(nullptr)) {
                    strm_.next_in = input_.data();
                    strm_.avail_in = input_.size();
                }
            }
            const lzma_ret rc = lzma_code(&strm_, input_.atEnd() ? LZMA_FINISH : LZMA_RUN);
            if (rc == LZMA_OK) continue;
            if (rc == LZMA_STREAM_END) {
                streamEnded_ = true;
                break;
            }
            // The headers were measured when the stream opened; this holds the
            // limit should the decoder count what it needs differently.
            if (rc == LZMA_MEMLIMIT_ERROR)
                throw FirmwareError::needsMoreMemory(fileName(url_), static_cast<int64_t>(lzma_memusage(&strm_)),
                                                     static_cast<int64_t>(kXzDecoderMemoryLimit));
            throw ImageDecoderError(describe(rc), EIO);
        }
        return count - strm_.avail_out;
    }

    static std::string describe(lzma_ret rc) {
        switch (rc) {
        case LZMA_MEM_ERROR: return "The xz decoder ran out of memory.";
        case LZMA_FORMAT_ERROR: return "The xz data can't be decoded (not an xz stream).";
        case LZMA_OPTIONS_ERROR: return "The xz data can't be decoded (unsupported options).";
        case LZMA_BUF_ERROR: return "The xz data ends too early.";
        default: return "The xz data can't be decoded (corrupt data).";
        }
    }

    std::filesystem::path url_;
    int64_t fileSize_ = 0;
    CompressedInput input_;
    XZIntegrity::Verifier verifier_;
    lzma_stream strm_ = LZMA_STREAM_INIT;
    bool streamEnded_ = false;
    bool finished_ = false;
};

class ArchiveEntrySource final : public ImageStream::Impl {
public:
    ArchiveEntrySource(const FirmwareSource& source, Fd file) {
        platform::Pipe pipe = platform::Pipe::open();
        // The tool reads the archive from the file already open, as its stdin ("-"), never
        // by its name; a regular file there lets it seek, as a 7z archive needs.
        using platform::ChildStream;
        process_ = platform::ChildProcess::start(
            platform::toolPath(platform::Tool::bsdtar),
            {"-xOf", "-", "--", escapeGlob(source.kind.encoding.entryPath)},
            {ChildStream::descriptor(file.get()), ChildStream::descriptor(pipe.write.get()), ChildStream::nullDevice()});
        output_ = std::move(pipe.read);
        denominator = source.expandedSize ? static_cast<double>(std::max<int64_t>(*source.expandedSize, 1)) : 1.0;
    }

    size_t readSome(uint8_t* buffer, size_t count) override {
        if (ended_) return 0;
        size_t total = 0;
        while (total < count && output_) {
            const size_t n = flintel::readSome(output_.get(), buffer + total, count - total);
            if (n == 0) break;
            total += n;
            counter.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
        }
        if (total > 0) return total;
        // The tool closed its stdout: its exit status decides whether the entry is whole.
        ended_ = true;
        const int status = process_.wait();
        if (status != 0)
            throw FirmwareError::unreadable("bsdtar exited with status " + std::to_string(status));
        return 0;
    }

    void cleanup() override {
        output_.reset();
        process_.terminate();
    }

private:
    Fd output_; // the tool's stdout
    platform::ChildProcess process_;
    bool ended_ = false;
};

} // namespace

// ---------------------------------------------------------------------------

void failImageFileReadsForTesting(int error) { failingFileReads.store(error, std::memory_order_relaxed); }

ImageStream::ImageStream(const FirmwareSource& source) {
    if (source.kind.isFiles()) throw FirmwareError::unsupported(fileName(source.url));
    open(source, openForReading(source.url));
}

ImageStream::ImageStream(const FirmwareSource& source, Fd file) {
    if (source.kind.isFiles()) throw FirmwareError::unsupported(fileName(source.url));
    open(source, std::move(file));
}

void ImageStream::open(const FirmwareSource& source, Fd file) {
    switch (source.kind.encoding.type) {
    case ImageEncoding::Type::raw: impl_ = std::make_unique<RawSource>(source, std::move(file)); break;
    case ImageEncoding::Type::gzip: impl_ = std::make_unique<GzipSource>(source, std::move(file)); break;
    case ImageEncoding::Type::xz: impl_ = std::make_unique<XzSource>(source, std::move(file)); break;
    case ImageEncoding::Type::archiveEntry:
        impl_ = std::make_unique<ArchiveEntrySource>(source, std::move(file));
        break;
    }
    impl_->name = fileName(source.url);
}

ImageStream::~ImageStream() { cleanup(); }
ImageStream::ImageStream(ImageStream&&) noexcept = default;
ImageStream& ImageStream::operator=(ImageStream&& other) noexcept {
    if (this != &other) {
        cleanup();
        impl_ = std::move(other.impl_);
    }
    return *this;
}

size_t ImageStream::readInto(uint8_t* buffer, size_t count) {
    if (!impl_) return 0;
    if (impl_->failure) std::rethrow_exception(impl_->failure);
    if (count == 0) return 0;
    try {
        const size_t n = impl_->readSome(buffer, count);
        // An image of no byte would "write" a card with nothing and call it done.
        if (n == 0 && !impl_->delivered) throw imageIsEmpty(impl_->name);
        impl_->delivered = true;
        return n;
    } catch (...) {
        impl_->failure = std::current_exception();
        throw;
    }
}

std::optional<std::vector<uint8_t>> ImageStream::read(int64_t count) {
    if (count <= 0) {
        if (impl_ && impl_->failure) std::rethrow_exception(impl_->failure);
        return std::vector<uint8_t>{};
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(count));
    const size_t n = readInto(bytes.data(), bytes.size());
    if (n == 0) return std::nullopt;
    bytes.resize(n);
    return bytes;
}

void ImageStream::cleanup() {
    if (impl_) impl_->cleanup();
}

double ImageStream::progressProvider() const { return impl_ ? impl_->progress() : 0.0; }

FirmwareError imageIsEmpty(const std::string& fileName) { return FirmwareError::empty("The image in " + fileName); }

// ---------------------------------------------------------------------------
// gzip member header.

void readGzipHeader(const GzipByteSource& source, const std::string& notGzip) {
    auto truncated = [] { return FirmwareError::unreadable("truncated gzip header"); };
    // Every header byte passes through the CRC that FHCRC, when present, closes.
    uLong crc = ::crc32(0L, Z_NULL, 0);
    auto take = [&](uint8_t* out, size_t count) {
        const size_t n = source(out, count);
        // zlib takes a null buffer (an empty FEXTRA's) as a request for the initial value.
        if (n > 0) crc = ::crc32(crc, out, static_cast<uInt>(n));
        return n;
    };
    uint8_t header[10];
    if (take(header, sizeof header) < sizeof header) throw truncated();
    if (header[0] != 0x1F || header[1] != 0x8B || header[2] != 8) throw FirmwareError::unreadable(notGzip);
    const uint8_t flags = header[3];
    // Bits 5-7 are reserved: a member that sets one was made by nothing we can read.
    if (flags & 0xE0) throw FirmwareError::unreadable(kGzipMismatch);

    if (flags & 0x04) { // FEXTRA
        uint8_t lengthBytes[2];
        if (take(lengthBytes, 2) < 2) throw truncated();
        const size_t xlen = le16(lengthBytes);
        std::vector<uint8_t> extra(xlen);
        if (take(extra.data(), xlen) < xlen) throw truncated();
    }
    auto skipZeroTerminated = [&] {
        uint8_t byte = 0;
        do {
            if (take(&byte, 1) < 1) throw truncated();
        } while (byte != 0);
    };
    if (flags & 0x08) skipZeroTerminated(); // FNAME
    if (flags & 0x10) skipZeroTerminated(); // FCOMMENT
    if (flags & 0x02) {                     // FHCRC: the low half of the CRC-32 of the bytes before it
        const auto expected = static_cast<uint16_t>(crc & 0xFFFF);
        uint8_t stored[2];
        if (source(stored, 2) < 2) throw truncated();
        if (le16(stored) != expected) throw FirmwareError::unreadable(kGzipMismatch);
    }
}

std::string escapeGlob(const std::string& path) {
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        if (c == '\\' || c == '[' || c == ']' || c == '*' || c == '?') out += '\\';
        out += c;
    }
    return out;
}

} // namespace flintel
