// The image writer against plain files standing in for a raw device: chunking and
// sector padding, the size checks and where they stop the write, stopping, the
// read-back, device failures, and the error messages.
#include "writing/ImageWriter.h"

#include "base/ByteCount.h"
#include "base/Fd.h"
#include "base/Thread.h"
#include "base/Thread_p.h"
#include "platform/Processors.h"
#include "writing/ImageStream.h"
#include "writing/ImageWriter_p.h"
#include "writing/WritingFixtures.h"
#include "support/Affinity.h"

#include <algorithm>
#include <utility>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace flintel;
using namespace flintel::test;
namespace fs = std::filesystem;

namespace FLINTEL_TEST_FILE {

constexpr int64_t kChunk = 4 * MiB;
constexpr int64_t kLarge = 1LL << 40;

// A plain file standing in for the card's raw device, and one image file beside it.
struct Bench {
    TempDir dir;
    fs::path devicePath = dir.path() / "raw";
    fs::path imagePath = dir.path() / "image.img";
    Fd device;

    explicit Bench(int flags = O_RDWR) { device = Fd(::open(devicePath.c_str(), flags | O_CREAT | O_CLOEXEC, 0600)); }

    std::string deviceBytes() const { return readFile(devicePath); }
};

struct WriteRun {
    int64_t written = -1;
    std::exception_ptr error;
    std::vector<FormatProgress> reports;
};

// Writes `source` to the bench's device; `onReport` sees every report as it is made.
WriteRun writeTo(Bench& bench, const FirmwareSource& source, std::optional<int64_t> expected, int64_t capacity,
            bool verify, const std::function<void(const FormatProgress&)>& onReport = {},
            std::stop_token token = {}) {
    WriteRun run;
    try {
        ImageStream stream(source);
        run.written = writeImage(
            stream, bench.device.get(), capacity, expected, verify ? ReadBack::follows : ReadBack::skipped,
            [&](const FormatProgress& p) {
                run.reports.push_back(p);
                if (onReport) onReport(p);
            },
            token);
    } catch (...) {
        run.error = std::current_exception();
    }
    return run;
}

WriteRun writeRaw(Bench& bench, const Bytes& image, std::optional<int64_t> expected, int64_t capacity, bool verify,
             const std::function<void(const FormatProgress&)>& onReport = {}, std::stop_token token = {}) {
    writeBytes(bench.imagePath, image);
    return writeTo(bench, imageSource(bench.imagePath, ImageEncoding::raw()), expected, capacity, verify, onReport,
                   token);
}

std::optional<FlashError> flashErrorOf(const WriteRun& run) {
    if (!run.error) return std::nullopt;
    try {
        std::rethrow_exception(run.error);
    } catch (const FlashError& e) {
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not a FlashError: " << e.what();
    }
    return std::nullopt;
}

std::string errorTextOf(const WriteRun& run) {
    if (!run.error) return "no error";
    return flintel::describe(run.error);
}

void alterByte(const fs::path& path, int64_t offset) {
    Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    unsigned char byte = 0;
    ASSERT_EQ(::pread(fd.get(), &byte, 1, offset), 1);
    byte ^= 0x5A;
    ASSERT_EQ(::pwrite(fd.get(), &byte, 1, offset), 1);
}

// The first report that the whole image is on the device (the last chunk's report may
// already read 0.85 when the stream's progress is complete).
bool isFinalWriteReport(const FormatProgress& p) { return p.message.starts_with("Writing") && p.fraction >= 0.85 - 1e-9; }

TEST(FlashError, MessagesNameByteCountsInDecimalUnits) {
    struct Case {
        FlashError error;
        std::string message;
    };
    const Case cases[] = {
        {FlashError::tooLarge(9'000'000'000, 8'000'000'000), "The image is 9 GB; the card holds 8 GB."},
        {FlashError::accessDenied("The password prompt was canceled or failed."),
         "macOS didn't allow writing to the card. The password prompt was canceled or failed."},
        {FlashError::io("fsync: Input/output error"), "Writing failed: fsync: Input/output error"},
        {FlashError::verifyFailed(8'388'608), "Verify failed at 8.4 MB. The card may be fake or failing."},
        {FlashError::sizeMismatch(2'000'000, 1'500'000), "The image is incomplete (1.5 MB of 2 MB). Flash again."},
        {FlashError::cancelled(), "Stopped partway. Flash again before using the card."},
        {FlashError::outgrewCard(67'108'864),
         "The image is larger than the card, which holds 67.1 MB. The card was partly overwritten; flash an image "
         "that fits before using it."},
    };
    for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(FlashError::sizeMismatch(1, 2), FlashError::sizeMismatch(1, 2));
    EXPECT_NE(FlashError::sizeMismatch(1, 2), FlashError::sizeMismatch(2, 1));
    EXPECT_NE(FlashError::io("x"), FlashError::accessDenied("x"));
}

TEST(ReportWriteProgress, WritingTakesItsShareAndVerifyingTheRest) {
    struct Case {
        FlashPass pass;
        ReadBack readBack;
        double fraction;
        double reported;
        std::string message;
    };
    const Case cases[] = {
        {FlashPass::writing, ReadBack::follows, 0.5, 0.425, "Writing \u00B7 4.2 MB"},
        {FlashPass::writing, ReadBack::follows, 1.0, 0.85, "Writing \u00B7 4.2 MB"},
        {FlashPass::writing, ReadBack::skipped, 0.5, 0.5, "Writing \u00B7 4.2 MB"},
        {FlashPass::verifying, ReadBack::follows, 0.0, 0.85, "Verifying \u00B7 4.2 MB"},
        {FlashPass::verifying, ReadBack::follows, 0.5, 0.925, "Verifying \u00B7 4.2 MB"},
        {FlashPass::verifying, ReadBack::follows, 1.0, 1.0, "Verifying \u00B7 4.2 MB"},
    };
    for (const Case& c : cases) {
        std::optional<FormatProgress> got;
        reportWriteProgress(c.pass, 4'194'304, c.readBack, [&](const FormatProgress& p) { got = p; }, c.fraction);
        ASSERT_TRUE(got);
        EXPECT_NEAR(got->fraction, c.reported, 1e-12);
        EXPECT_EQ(got->message, c.message);
    }
}

TEST(ImageWriter, WritesTheImageWithItsTailPaddedToWholeSectors) {
    for (int64_t size : {int64_t{1}, kChunk, kChunk + 1, 2 * kChunk + 700}) {
        for (bool verify : {false, true}) {
            SCOPED_TRACE(std::to_string(size) + (verify ? " verified" : ""));
            Bench bench;
            const Bytes image = imageData(static_cast<size_t>(size), static_cast<uint32_t>(size));
            const WriteRun run = writeRaw(bench, image, size, kLarge, verify);
            ASSERT_FALSE(run.error) << errorTextOf(run);
            EXPECT_EQ(run.written, size);
            EXPECT_EQ(bench.deviceBytes(), image + Bytes(static_cast<size_t>(padded(size) - size), '\0'));

            ASSERT_FALSE(run.reports.empty());
            double last = 0;
            for (const FormatProgress& p : run.reports) {
                EXPECT_GE(p.fraction, last) << p.message;
                EXPECT_LE(p.fraction, 1.0);
                last = p.fraction;
            }
            const std::string total = formatByteCount(size, ByteCountStyle::decimal);
            EXPECT_EQ(run.reports.back(), (FormatProgress{1.0, std::string(verify ? "Verifying" : "Writing") + " \u00B7 " + total}));
            // Writing ends at its share, where the read-back begins.
            const auto endOfWrite = std::find(run.reports.begin(), run.reports.end(),
                                              FormatProgress{verify ? 0.85 : 1.0, "Writing \u00B7 " + total});
            EXPECT_NE(endOfWrite, run.reports.end());
        }
    }
}

// Writes past the system's cache must start on a whole sector; a device positioned one
// byte in turns every one of them down, and the image goes through the cache instead.
TEST(ImageWriter, ADeviceThatTurnsUncachedWritesDownGetsTheImageThroughTheCache) {
    Bench bench;
    ASSERT_EQ(::lseek(bench.device.get(), 1, SEEK_SET), 1);
    const int64_t size = 2 * kChunk + 700;
    const Bytes image = imageData(static_cast<size_t>(size));
    const WriteRun run = writeRaw(bench, image, size, kLarge, false);
    ASSERT_FALSE(run.error) << errorTextOf(run);
    EXPECT_EQ(run.written, size);
    EXPECT_EQ(bench.deviceBytes(), Bytes(1, '\0') + image + Bytes(static_cast<size_t>(padded(size) - size), '\0'));
}

// A write past the cache may come back short (a signal, a device's own limit on one
// request); its rest starts at an offset and an address that needn't suit an uncached
// write, so the writer turns to the cache before writing it, and stays there.
TEST(ImageWriter, AShortUncachedWriteTurnsToTheCacheBeforeWritingTheRest) {
    Bench bench;
    const int flags = ::fcntl(bench.device.get(), F_GETFL);
    if (::fcntl(bench.device.get(), F_SETFL, flags | O_DIRECT) != 0) GTEST_SKIP() << "no uncached writes here";
    ASSERT_EQ(::fcntl(bench.device.get(), F_SETFL, flags), 0);
    const int64_t size = 2 * kChunk + 700;
    const Bytes image = imageData(static_cast<size_t>(size), 11);
    // A device that takes the first 1000 bytes of an uncached write, not even a whole
    // sector, and says so; the rest is the writer's to write.
    const Fd cached(::open(bench.devicePath.c_str(), O_WRONLY | O_CLOEXEC));
    int uncachedWrites = 0;
    replaceUncachedWritesForTesting([&](int, const uint8_t* data, size_t count, int64_t offset) {
        ++uncachedWrites;
        return ::pwrite(cached.get(), data, std::min<size_t>(count, 1000), offset);
    });
    const WriteRun run = writeRaw(bench, image, size, kLarge, false);
    replaceUncachedWritesForTesting({});
    ASSERT_FALSE(run.error) << errorTextOf(run);
    EXPECT_EQ(uncachedWrites, 1);
    EXPECT_EQ(run.written, size);
    EXPECT_EQ(bench.deviceBytes(), image + Bytes(static_cast<size_t>(padded(size) - size), '\0'));
    EXPECT_EQ(::fcntl(bench.device.get(), F_GETFL) & O_DIRECT, 0);
}

TEST(ImageWriter, SizeChecksStopBeforeTheOffendingChunk) {
    struct Case {
        const char* name;
        int64_t imageSize;
        std::optional<int64_t> expected;
        int64_t capacity;
        std::optional<FlashError> error;
        int64_t deviceBytes; // what reached the device
    };
    const Case cases[] = {
        {"expected size above capacity", 1000, 2000, 1024, FlashError::tooLarge(2000, 1024), 0},
        {"one byte more, inside the first chunk", kChunk, kChunk - 1, kLarge,
         FlashError::sizeMismatch(kChunk - 1, kChunk), 0},
        {"one byte more, in the tail", kChunk + 101, kChunk + 100, kLarge,
         FlashError::sizeMismatch(kChunk + 100, kChunk + 101), kChunk},
        {"one byte less", kChunk + 99, kChunk + 100, kLarge, FlashError::sizeMismatch(kChunk + 100, kChunk + 99),
         padded(kChunk + 99)},
        // Without a size known ahead, the image is found too large only once the card's
        // first chunk was cleared for it; its size is still unknown when a whole chunk passes.
        {"a chunk passing the capacity", 2 * kChunk + 5, std::nullopt, 6 * MiB, FlashError::outgrewCard(6 * MiB),
         kChunk},
        {"a padded tail passing the capacity", kChunk + 1, std::nullopt, kChunk + 511,
         FlashError::outgrewCard(kChunk + 511), kChunk},
        {"an image of one chunk passing the capacity, nothing written", kChunk, std::nullopt, kChunk - 512,
         FlashError::tooLarge(kChunk, kChunk - 512), 0},
        {"a tail alone passing the capacity, nothing written", 1000, std::nullopt, 1000,
         FlashError::tooLarge(1000, 1000), 0},
        {"a padded tail that just fits", kChunk + 1, std::nullopt, kChunk + 512, std::nullopt, kChunk + 512},
        {"a chunk that just fits", kChunk, std::nullopt, kChunk, std::nullopt, kChunk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        const WriteRun run = writeRaw(bench, imageData(static_cast<size_t>(c.imageSize)), c.expected, c.capacity, true);
        EXPECT_EQ(flashErrorOf(run), c.error) << errorTextOf(run);
        EXPECT_EQ(static_cast<int64_t>(fs::file_size(bench.devicePath)), c.deviceBytes);
    }
    // An image of no byte is refused as empty, with or without a size expected,
    // and nothing reaches the card.
    for (const std::optional<int64_t> expected : {std::optional<int64_t>(), std::optional<int64_t>(10)}) {
        SCOPED_TRACE(expected ? "empty, a size expected" : "empty, no size expected");
        Bench bench;
        const WriteRun run = writeRaw(bench, {}, expected, kLarge, true);
        EXPECT_EQ(errorTextOf(run), "The image in image.img is empty.");
        EXPECT_EQ(fs::file_size(bench.devicePath), 0u);
    }
}

// The first chunk holds the image's partition table and boot area. Until the rest of the
// image is on the card, the card's first chunk is zeros: a write that ends at any point
// before (stopped, failed, the program killed) leaves a card that shows no volume, neither
// one of the half-written image nor the old one whose contents are being overwritten.
TEST(ImageWriter, TheFirstChunkReachesTheCardLast) {
    const int64_t size = 3 * kChunk + 700;
    const Bytes image = imageData(static_cast<size_t>(size), 11);
    const Bytes old(static_cast<size_t>(size + kChunk), '\x5A');
    const Bytes zeros(static_cast<size_t>(kChunk), '\0');
    {
        Bench bench;
        writeBytes(bench.devicePath, old);
        std::vector<Bytes> firstChunks; // the card's first chunk at each chunk's report
        const WriteRun run = writeRaw(bench, image, size, kLarge, true, [&](const FormatProgress& p) {
            if (p.message.starts_with("Writing") && !isFinalWriteReport(p))
                firstChunks.push_back(bytesAt(bench.devicePath, 0, kChunk));
        });
        ASSERT_FALSE(run.error) << errorTextOf(run);
        ASSERT_EQ(firstChunks.size(), 3u);
        for (const Bytes& first : firstChunks) EXPECT_TRUE(first == zeros);
        EXPECT_TRUE(bench.deviceBytes() == image + Bytes(static_cast<size_t>(padded(size) - size), '\0') +
                                               old.substr(static_cast<size_t>(padded(size))));
    }
    {
        // An image that comes short is never completed: its first chunk stays off the card.
        Bench bench;
        writeBytes(bench.devicePath, old);
        const WriteRun run = writeRaw(bench, image, size + 1, kLarge, true);
        EXPECT_EQ(flashErrorOf(run), FlashError::sizeMismatch(size + 1, size)) << errorTextOf(run);
        EXPECT_TRUE(bytesAt(bench.devicePath, 0, kChunk) == zeros);
        EXPECT_TRUE(bytesAt(bench.devicePath, kChunk, size - kChunk) == image.substr(kChunk));
    }
}

TEST(ImageWriter, AStopBeforeTheFirstChunkLeavesTheCardUntouchedAndOneAfterItIsPartway) {
    const Bytes image = imageData(static_cast<size_t>(2 * kChunk + 3));
    {
        Bench bench;
        std::stop_source stop;
        stop.request_stop();
        const WriteRun run = writeRaw(bench, image, std::nullopt, kLarge, true, {}, stop.get_token());
        ASSERT_TRUE(run.error);
        EXPECT_THROW(std::rethrow_exception(run.error), CancellationError);
        EXPECT_EQ(fs::file_size(bench.devicePath), 0u);
    }
    {
        Bench bench;
        std::stop_source stop;
        const WriteRun run = writeRaw(bench, image, std::nullopt, kLarge, true, [&](const FormatProgress&) { stop.request_stop(); },
                                 stop.get_token());
        EXPECT_EQ(flashErrorOf(run), FlashError::cancelled()) << errorTextOf(run);
        EXPECT_EQ(static_cast<int64_t>(fs::file_size(bench.devicePath)), kChunk);
    }
    {
        // A stop during the read-back is partway too: the card holds the whole image.
        Bench bench;
        std::stop_source stop;
        const WriteRun run = writeRaw(
            bench, image, std::nullopt, kLarge, true,
            [&](const FormatProgress& p) {
                if (isFinalWriteReport(p)) stop.request_stop();
            },
            stop.get_token());
        EXPECT_EQ(flashErrorOf(run), FlashError::cancelled()) << errorTextOf(run);
        EXPECT_FALSE(run.reports.back().message.starts_with("Verifying"));
    }
}

TEST(ImageWriter, TheReadBackComparesEveryImageByteButNotThePadding) {
    struct Case {
        const char* name;
        int64_t imageSize;
        std::function<void(const fs::path&)> damage;
        std::optional<FlashError> error;
        std::string message;
        bool zeros = false; // an image of zero bytes only
    };
    const Case cases[] = {
        {"a byte altered at 8 MiB", 3 * kChunk, [](const fs::path& p) { alterByte(p, 2 * kChunk + 10); },
         FlashError::verifyFailed(2 * kChunk), "Verify failed at 8.4 MB. The card may be fake or failing."},
        {"the last image byte altered", kChunk + 1, [](const fs::path& p) { alterByte(p, kChunk); },
         FlashError::verifyFailed(kChunk), ""},
        {"a padding byte altered", kChunk + 1, [](const fs::path& p) { alterByte(p, kChunk + 100); }, std::nullopt, ""},
        // Longer than the writer's ring of chunk buffers, so every buffer is refilled.
        {"nothing altered in twenty chunks", 20 * kChunk + 3, [](const fs::path&) {}, std::nullopt, ""},
        {"the device comes back short", 2 * kChunk + 9, [](const fs::path& p) { fs::resize_file(p, kChunk + 4); },
         FlashError::verifyFailed(kChunk), ""},
        // What the buffers still hold of earlier chunks is what the missing chunk should read.
        {"a card ending early under an image of zeros", 3 * kChunk,
         [](const fs::path& p) { fs::resize_file(p, 2 * kChunk); }, FlashError::verifyFailed(2 * kChunk), "", true},
        // Chunks are read back several at once; whichever finishes first, the first bad
        // one in device order is the one reported.
        {"every chunk from 8 MiB on altered", 10 * kChunk,
         [](const fs::path& p) {
             for (int64_t chunk = 9; chunk >= 2; --chunk) alterByte(p, chunk * kChunk + 7);
         },
         FlashError::verifyFailed(2 * kChunk), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        bool damaged = false;
        const Bytes image = c.zeros ? Bytes(static_cast<size_t>(c.imageSize), '\0') : imageData(static_cast<size_t>(c.imageSize));
        const WriteRun run = writeRaw(bench, image, c.imageSize, kLarge, true,
                                      [&](const FormatProgress& p) {
                                          if (isFinalWriteReport(p) && !std::exchange(damaged, true))
                                              c.damage(bench.devicePath);
                                      });
        EXPECT_EQ(flashErrorOf(run), c.error) << errorTextOf(run);
        if (!c.message.empty() && c.error) {
            EXPECT_EQ(c.error->message(), c.message);
        }
        if (!c.error) {
            EXPECT_EQ(run.written, c.imageSize);
        }
    }
}

// A direct read needs a buffer aligned to the device's blocks; buffers one byte off make a
// device that turns every direct read down, as some do. Every worker must then read its
// chunks through the cache, also those whose direct read failed while another worker was
// turning the device's mode.
TEST(ImageWriter, ADeviceThatRefusesEveryDirectReadIsReadBackThroughTheCacheByEveryWorker) {
    Bench bench;
    const int64_t size = 16 * kChunk + 5;
    const Bytes image = imageData(static_cast<size_t>(size), 5);
    writeBytes(bench.devicePath, image + Bytes(static_cast<size_t>(padded(size) - size), '\0'));
    std::vector<Sha256Digest> digests;
    for (int64_t offset = 0; offset < size; offset += kChunk)
        digests.push_back(Sha256::of(image.data() + offset, static_cast<size_t>(std::min(kChunk, size - offset))));
    constexpr size_t kBuffers = 8;
    std::vector<uint8_t> memory(kBuffers * kChunk + 1);
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        int64_t verified = 0;
        try {
            verifyWritten(bench.device.get(), digests, size, [&](const FormatProgress&) { verified += 1; },
                          memory.data() + 1, kBuffers);
        } catch (const FlashError& error) {
            ADD_FAILURE() << error.message();
            break;
        }
        EXPECT_EQ(verified, static_cast<int64_t>(digests.size()));
    }
}

// The read-back starts one worker for each processor this process may use: pinned to
// `count` of them (taskset, a container's CPU quota) it starts exactly `count`, so
// refusing the start after them passes unnoticed and refusing the last of them fails
// the read-back.
TEST(ImageWriter, TheReadBackStartsAWorkerForEachProcessorThisProcessMayUse) {
    if (affinityCount() < 2)
        GTEST_SKIP() << "this process may run on one processor only: one worker can't be told from one for each";
    // A CPU quota caps the count below the processors the mask allows (checked by
    // the processor count's own tests).
    const unsigned usable = platform::usableProcessors();
    if (usable < 2) GTEST_SKIP() << "a CPU quota allows this process one processor's time only";
    Bench bench;
    const int64_t size = 3 * kChunk;
    const Bytes image = imageData(static_cast<size_t>(size), 13);
    writeBytes(bench.devicePath, image);
    std::vector<Sha256Digest> digests;
    for (int64_t offset = 0; offset < size; offset += kChunk)
        digests.push_back(Sha256::of(image.data() + offset, static_cast<size_t>(kChunk)));
    constexpr size_t kBuffers = 8;
    std::vector<uint8_t> memory(kBuffers * kChunk);
    for (const unsigned count : {1u, std::min<unsigned>(usable, kBuffers)}) {
        onProcessors(count, [&] {
            refuseThreadStartForTesting(static_cast<int>(count) + 1);
            try {
                verifyWritten(bench.device.get(), digests, size, {}, memory.data(), kBuffers);
            } catch (const std::exception& error) {
                ADD_FAILURE() << "more than " << count << " workers on " << count << " processors: " << error.what();
            }
            refuseThreadStartForTesting(static_cast<int>(count));
            EXPECT_THROW(verifyWritten(bench.device.get(), digests, size, {}, memory.data(), kBuffers), SystemError)
                << "fewer than " << count << " workers on " << count << " processors";
            refuseThreadStartForTesting(0);
        });
    }
}

TEST(ImageWriter, DeviceFailuresAreWritingFailures) {
    const Bytes image = imageData(5000);
    {
        Bench bench(O_RDONLY);
        const WriteRun run = writeRaw(bench, image, std::nullopt, kLarge, false);
        EXPECT_EQ(flashErrorOf(run), FlashError::io("Bad file descriptor")) << errorTextOf(run);
    }
    {
        Bench bench(O_WRONLY);
        const WriteRun run = writeRaw(bench, image, std::nullopt, kLarge, true);
        EXPECT_EQ(flashErrorOf(run), FlashError::io("read back: Bad file descriptor")) << errorTextOf(run);
    }
}

TEST(ImageWriter, AFailedImageCheckStopsTheWriteAndPassesUnchanged) {
    // One stored xz block whose check doesn't match: the stream refuses it at its last
    // byte, so none of it reaches the device.
    Bench bench;
    const Bytes data = imageData(MiB);
    XzParts parts = xzStored({data});
    parts.blocks.back() ^= 1;
    const fs::path xz = bench.dir.path() / "image.img.xz";
    writeBytes(xz, parts.assemble());
    const WriteRun run = writeTo(bench, imageSource(xz, ImageEncoding::xz(), MiB), MiB, kLarge, false);
    ASSERT_TRUE(run.error);
    try {
        std::rethrow_exception(run.error);
    } catch (const FirmwareError& e) {
        EXPECT_EQ(e, FirmwareError::unreadable("the image is corrupt (xz checksum mismatch). Download it again."));
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    EXPECT_EQ(fs::file_size(bench.devicePath), 0u);
}

// Under a tight limit on threads (a container's pids limit) any of the writer's threads
// may be refused: the reader or hasher ahead of the write, or a worker of the read-back.
// Each refusal is the write's error, told like any other; the threads that did start
// are stopped and joined before it arrives, so none outlives the stream or the buffers
// (the sanitizers would see one that did), and a write refused before it began leaves
// the card untouched.
TEST(ImageWriter, AThreadThatCantStartIsTheWritesErrorAndEndsNothingElse) {
    const int64_t size = kChunk + 700;
    const Bytes image = imageData(static_cast<size_t>(size), 9);
    int refusals = 0;
    for (int nth = 1; nth <= 16; ++nth) {
        SCOPED_TRACE("thread " + std::to_string(nth) + " refused");
        Bench bench;
        refuseThreadStartForTesting(nth);
        const WriteRun run = writeRaw(bench, image, size, kLarge, true);
        refuseThreadStartForTesting(0);
        if (!run.error) {
            // Past the last thread the write starts: nothing was refused.
            EXPECT_EQ(run.written, size);
            break;
        }
        ++refusals;
        EXPECT_EQ(errorTextOf(run), "Couldn't start a thread: Resource temporarily unavailable");
        // The reader and the hasher start before anything is written; the read-back's
        // workers once everything is.
        if (nth <= 2) EXPECT_EQ(fs::file_size(bench.devicePath), 0u);
        else EXPECT_EQ(bench.deviceBytes(), image + Bytes(static_cast<size_t>(padded(size) - size), '\0'));
    }
    // The reader, the hasher and at least one worker of the read-back.
    EXPECT_GE(refusals, 3);
}

} // namespace FLINTEL_TEST_FILE
