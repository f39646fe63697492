/*
 * Exercises ImageStream over raw, xz, gzip and archive-entry sources, checking the bytes it
 * delivers, the way it ends and the progress it reports. The usual path is to build a file in a
 * temporary directory, describe it with imageSource, and read it through streamFile or readAll,
 * which turn the result into a StreamRead so that a clean end and an error can be compared as
 * plain values. Where a command-line tool can decode the same file, its output serves as the
 * expected image. The rule behind the damage tests is that a stream may report its end only after
 * delivering the true image; otherwise it has to throw.
 */
#include "writing/ImageStream.h"

#include "platform/Memory.h"
#include "writing/FirmwareInspector.h"
#include "writing/XZIntegrity.h"
#include "WritingFixtures.h"
#include "support/Affinity.h"
#include "support/Thrown.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

using namespace flintel;
using namespace flintel::test;
namespace fs = std::filesystem;

namespace FLINTEL_TEST_FILE {

// These are the bare texts, as FirmwareError::text() returns them. The message() that StreamRead
// stores has a prefix in front, so tests that go through readAll or streamFile compare with
// unreadable(kXzMismatch) instead.
const std::string kXzMismatch = "the image is corrupt (xz checksum mismatch). Download it again.";
const std::string kGzipMismatch = "the image is corrupt (gzip checksum mismatch). Download it again.";

// The outcome of reading one stream. Either `ended` is true and `error` is empty, or `ended` is
// false and `error` tells why; `data` keeps whatever was delivered before that point in both
// cases.
struct StreamRead {
    Bytes data;
    bool ended = false;
    std::string error; // the error's message, "" when none
    // Keeps the typed error alive after the stream is gone, so a test can rethrow it and look at
    // its fields. Null after a clean end.
    std::exception_ptr exception;
};

// Reads until the end or the first error, `chunk` bytes at a time.
StreamRead readAll(ImageStream& stream, int64_t chunk) {
    StreamRead out;
    try {
        while (auto piece = stream.read(chunk)) {
            // The end is told by nullopt alone, so an empty piece would be neither data nor an
            // end, and a caller could loop on it without getting anywhere.
            EXPECT_FALSE(piece->empty());
            EXPECT_LE(int64_t(piece->size()), chunk);
            out.data.append(piece->begin(), piece->end());
        }
        // Reached only when read() returned nullopt. A throw skips it, so a partly read image
        // can't pass for a finished one.
        out.ended = true;
    } catch (const Error& e) {
        out.error = e.message();
        out.exception = std::current_exception();
    }
    return out;
}

// Opens and reads in one go. The constructor stands inside the try because bad headers and
// unsuitable files are refused there; readAll already catches errors from reading, so this catch
// sees those from opening, and such a result has no data.
StreamRead streamFile(const FirmwareSource& source, int64_t chunk = 4 << 20) {
    try {
        ImageStream stream(source);
        return readAll(stream, chunk);
    } catch (const Error& e) {
        StreamRead out;
        out.error = e.message();
        out.exception = std::current_exception();
        return out;
    }
}

std::string unreadable(const std::string& text) { return "Couldn't read the file: " + text; }

// `header` followed by its FHCRC field: the low 16 bits of its CRC-32, little-endian.
Bytes withHeaderCrc(const Bytes& header) {
    // The CRC covers the flag byte too, so `header` must already carry flag 0x02 and every
    // optional field before the call. A CRC-32 of 0x1234ABCD would append the bytes CD AB.
    const uint32_t crc = crc32Of(header);
    return header + Bytes{static_cast<char>(crc & 0xFF), static_cast<char>((crc >> 8) & 0xFF)};
}

// ---------------------------------------------------------------------------
// raw

TEST(ImageStream, RawDeliversTheFileItself) {
    TempDir dir;
    const Bytes data = imageData(100000);
    writeBytes(dir.path() / "os.img", data);
    ImageStream stream(imageSource(dir.path() / "os.img", ImageEncoding::raw(), 100000));
    EXPECT_EQ(stream.progressProvider(), 0.0);
    // 100,000 bytes in reads of 30,000 don't divide evenly, so the stream has to hand out a short
    // last piece before it reports the end.
    const StreamRead out = readAll(stream, 30000);
    EXPECT_TRUE(out.ended);
    EXPECT_EQ(out.data, data);
    EXPECT_DOUBLE_EQ(stream.progressProvider(), 1.0);
    // Reading past the end is allowed and gives the end again, not an error.
    EXPECT_EQ(stream.read(10), std::nullopt);

    // No byte at all is no image: refused at the first read, and at every one after it.
    writeBytes(dir.path() / "empty.img", "");
    ImageStream empty(imageSource(dir.path() / "empty.img", ImageEncoding::raw()));
    EXPECT_EQ(thrownBy<FirmwareError>([&] { empty.read(4096); }), FirmwareError::empty("The image in empty.img"));
    EXPECT_EQ(thrownBy<FirmwareError>([&] { empty.read(4096); }), FirmwareError::empty("The image in empty.img"));
}

// The streams here are constructed and not read, so an error put off until the first read would
// fail the test. Three causes are covered: a source that is a set of files and not one image, a
// path that doesn't exist, and contents that aren't xz.
TEST(ImageStream, OpeningFailuresAreRaisedAtConstruction) {
    TempDir dir;
    FirmwareSource files;
    files.url = dir.path() / "set.zip";
    files.kind = FirmwareSource::Kind::files(3);
    EXPECT_EQ(thrownBy<FirmwareError>([&] { ImageStream s(files); }), FirmwareError::unsupported("set.zip"));
    FirmwareSource missing;
    missing.url = dir.path() / "gone.img";
    missing.kind = FirmwareSource::Kind::image(ImageEncoding::raw());
    EXPECT_THROW(ImageStream{missing}, SystemError);

    // Forty bytes are more than the 32 of the smallest xz file, so the refusal comes from what the
    // header holds and not from the file being too short.
    writeBytes(dir.path() / "bad.img.xz", Bytes(40, 'x'));
    if (auto e = thrownBy<FirmwareError>([&] { ImageStream s(imageSource(dir.path() / "bad.img.xz", ImageEncoding::xz())); })) {
        EXPECT_EQ(e->text(), "not a valid .xz image (bad header)");
    }
}

// ---------------------------------------------------------------------------
// xz

TEST(ImageStream, XzMatchesTheReferenceDecoderForEveryCheckAndBlockLayout) {
    TempDir dir;
    const Bytes data = imageData(600'000, 11);
    int n = 0;
    for (lzma_check check : {LZMA_CHECK_NONE, LZMA_CHECK_CRC32, LZMA_CHECK_CRC64, LZMA_CHECK_SHA256}) {
        // With 150,000 the 600,000 bytes are split into four blocks. Together with the four check
        // types this makes eight files, each under its own number.
        for (uint64_t blockSize : {uint64_t(0), uint64_t(150'000)}) {
            const fs::path path = dir.path() / ("os" + std::to_string(n++) + ".img.xz");
            writeBytes(path, encodeXz(data, check, blockSize));
            const Bytes reference = shellOutput("xz -dc " + shellQuoted(path));
            // The tool has to agree with the source data first; otherwise a badly built file would
            // look like a fault of the stream.
            ASSERT_EQ(reference, data);
            // One read of 4 MiB can take the whole image, while 7,777 doesn't divide 150,000, so
            // small reads also run across block boundaries.
            for (int64_t chunk : {int64_t(4) << 20, int64_t(7777)}) {
                ImageStream stream(imageSource(path, ImageEncoding::xz(), int64_t(data.size())));
                const StreamRead out = readAll(stream, chunk);
                EXPECT_TRUE(out.ended) << out.error;
                EXPECT_TRUE(out.data == reference) << "check " << check << " block size " << blockSize;
                EXPECT_DOUBLE_EQ(stream.progressProvider(), 1.0);
                // The end check runs once: later reads just say "end".
                EXPECT_EQ(stream.read(100), std::nullopt);
            }
        }
    }
}

// Eight blocks with sizes in their headers go to the threaded decoder, which takes in
// whole blocks far ahead of what it hands out; the progress must still follow what was
// delivered, or a writer's bar would stand full while the writing goes on.
TEST(ImageStream, XzJoinedAndPaddedFilesReadAsTheReferenceDecoderReadsThem) {
    // The table names no expected outcome. For each file the exit status of `xz -dc` decides
    // whether the stream must end or fail, so a new case needs only a description and its bytes.
    TempDir dir;
    const Bytes a = imageData(400'000, 12), b = imageData(70'000, 13);
    const Bytes one = encodeXz(a, LZMA_CHECK_CRC64, 150'000), two = encodeXz(b, LZMA_CHECK_CRC32);
    Bytes damagedBlock = one;
    // The stream header takes the first 12 bytes, so byte 100 falls in the first block, whose
    // check can then no longer match.
    damagedBlock[100] ^= 0x55;
    Bytes damagedIndex = two;
    // An xz file closes with a 12-byte footer, and the four bytes before it are the index's
    // CRC-32. Sixteen from the end is therefore the first byte of that CRC: the blocks stay whole
    // and just the index is damaged.
    damagedIndex[damagedIndex.size() - 16] ^= 1;
    const struct {
        const char* what;
        Bytes file;
    } cases[] = {
        {"two joined streams", one + two},
        {"the same stream twice", two + two},
        {"stream padding after the stream", two + Bytes(8, '\0')},
        {"stream padding between and after", one + Bytes(4, '\0') + two + Bytes(12, '\0')},
        {"two bytes after the stream", two + Bytes(2, '\0')},
        {"other bytes after stream padding", one + Bytes(4, '\0') + Bytes("abcd")},
        {"stream padding before the stream", Bytes(4, '\0') + two},
        {"a damaged block in the first stream", damagedBlock + two},
        {"a damaged index in the second stream", one + damagedIndex},
        {"the first stream cut short", one.substr(0, one.size() - 4) + two},
    };
    // Padding between or after streams counts only in multiples of four zero bytes, which is why
    // 4, 8 and 12 are tried beside 2. The case that is cut short loses the last four bytes of its
    // footer, so the next stream begins where the footer should still be.
    const fs::path path = dir.path() / "joined.img.xz";
    for (const auto& c : cases) {
        writeBytes(path, c.file);
        int status = -1;
        const Bytes reference = shellOutput("xz -dc " + shellQuoted(path) + " 2>/dev/null", &status);
        const StreamRead out = streamFile(imageSource(path, ImageEncoding::xz()), 100'000);
        // For a refused file only the refusal is compared. The tool and the stream may give out
        // different amounts before they notice the damage, so the bytes are left alone.
        EXPECT_EQ(out.ended, status == 0) << c.what << ": " << out.error;
        if (status != 0 || !out.ended) continue;
        EXPECT_TRUE(out.data == reference) << c.what;
        // The inspector has to add up every stream in the file: for two joined streams that is
        // 400,000 + 70,000 = 470,000 bytes, not the size of the last one.
        EXPECT_EQ(FirmwareInspector::inspect(path).expandedSize, int64_t(reference.size())) << c.what;
    }
}

// An empty stream, as `xz < /dev/null` writes it, decodes to nothing wherever it
// stands among joined streams; a file of nothing but empty streams holds no image.
TEST(ImageStream, XzJoinedFilesWithEmptyStreamsReadAsTheReferenceDecoderReadsThem) {
    TempDir dir;
    const Bytes a = imageData(300'000, 14), b = imageData(50'000, 15);
    writeBytes(dir.path() / "a.img", a);
    writeBytes(dir.path() / "b.img", b);
    // A block size of 100,000 splits the 300,000 bytes into three blocks, so the empty streams are
    // joined to a multi-block stream as well as to a small one with another check type.
    const Bytes one = shellOutput("xz -c --block-size=100000 " + shellQuoted(dir.path() / "a.img"));
    const Bytes two = shellOutput("xz -c -C crc32 " + shellQuoted(dir.path() / "b.img"));
    const Bytes empty = shellOutput("xz -c </dev/null");
    // Header 12, index 8 and footer 12 bytes make 32, which shows that the tool wrote no block at
    // all.
    ASSERT_EQ(empty.size(), 32u);
    const struct {
        const char* what;
        Bytes file;
        Bytes image;
    } cases[] = {
        {"an empty stream last", one + empty, a},
        {"an empty stream first", empty + one, a},
        {"empty streams around and between", empty + one + Bytes(4, '\0') + empty + two + empty + Bytes(8, '\0'),
         a + b},
        {"two empty streams first", empty + empty + two, b},
    };
    const fs::path path = dir.path() / "joined.img.xz";
    for (const auto& c : cases) {
        writeBytes(path, c.file);
        int status = -1;
        const Bytes reference = shellOutput("xz -dc " + shellQuoted(path), &status);
        // Unlike in the test before, every file here is valid, so a failing tool means the case
        // was built wrongly and the test stops there.
        ASSERT_EQ(status, 0) << c.what;
        ASSERT_TRUE(reference == c.image) << c.what;
        const StreamRead out = streamFile(imageSource(path, ImageEncoding::xz()), 100'000);
        EXPECT_TRUE(out.ended) << c.what << ": " << out.error;
        EXPECT_TRUE(out.data == reference) << c.what;
        EXPECT_EQ(FirmwareInspector::inspect(path).expandedSize, int64_t(reference.size())) << c.what;
    }
    // Nothing but empty streams: no image, refused as an empty one.
    for (const Bytes& file : {empty, empty + empty}) {
        writeBytes(path, file);
        const StreamRead out = streamFile(imageSource(path, ImageEncoding::xz()));
        // This refusal isn't a read error, so its message lacks the prefix that unreadable() adds.
        // The containers themselves are whole; it is the total of zero bytes that is refused.
        EXPECT_EQ(out.error, "The image in " + path.filename().string() + " is empty.");
    }
}

// Reads an image of eight equal blocks piece by piece and compares the reported progress with the
// share of bytes delivered so far. Progress taken from the compressed input would run ahead as
// soon as the decoder read further blocks.
TEST(ImageStream, XzProgressFollowsTheDeliveredBytes) {
    TempDir dir;
    const fs::path path = dir.path() / "os.img.xz";
    constexpr double kImageSize = 4'000'000;
    writeBytes(path, encodeXz(imageData(4'000'000, 12), LZMA_CHECK_CRC64, 500'000));
    ImageStream stream(imageSource(path, ImageEncoding::xz()));
    EXPECT_EQ(stream.progressProvider(), 0.0);
    // `last` holds the previous progress, which may stand still but not fall. After 600,000 of
    // 4,000,000 bytes the expected value is 0.15, and anything from 0.13 to 0.17 passes.
    double delivered = 0, last = 0;
    while (auto piece = stream.read(300'000)) {
        delivered += static_cast<double>(piece->size());
        const double progress = stream.progressProvider();
        EXPECT_GE(progress, last);
        // Blocks of one size and alike content take alike room in the file.
        EXPECT_NEAR(progress, delivered / kImageSize, 0.02) << "after " << delivered << " bytes";
        last = progress;
    }
    EXPECT_EQ(delivered, kImageSize);
    EXPECT_DOUBLE_EQ(stream.progressProvider(), 1.0);
}

// Pins down when a bad check is reported: together with the last byte of its block, not one read
// later. A caller therefore can't hold a complete block whose check has failed.
TEST(ImageStream, XzFailsOnTheReadThatDeliversTheLastByteOfADamagedBlock) {
    TempDir dir;
    // Stored blocks, so the damage is in the check field only and every byte decodes.
    const Bytes a = imageData(1000, 1), b = imageData(700, 2), c = imageData(300, 3);
    // Check type 0x04 is CRC-64, so each block ends in an eight-byte check field.
    XzParts parts = xzStored({a, b, c}, 0x04);
    // xzStoredBlock reports through these the size an index record needs. They aren't used here,
    // because a flipped bit changes no length and the index already in `parts` stays right.
    uint64_t u0 = 0, u1 = 0;
    const Bytes block0 = xzStoredBlock(a, 0x04, u0);
    Bytes block1 = xzStoredBlock(b, 0x04, u1);
    // Third byte from the end, well within the last eight.
    block1[block1.size() - 3] ^= 0x10; // inside block 1's CRC-64
    // The two rebuilt blocks are as long as the ones they replace, so cutting off that many bytes
    // leaves exactly the untouched third block.
    parts.blocks = block0 + block1 + parts.blocks.substr(block0.size() + block1.size());
    const fs::path path = dir.path() / "os.img.xz";
    writeBytes(path, parts.assemble());

    ImageStream stream(imageSource(path, ImageEncoding::xz()));
    Bytes delivered;
    std::string error;
    // The image has 2,000 bytes, so 5,000 one-byte reads are more than enough. The bound keeps a
    // stream that neither ends nor fails from hanging the test.
    for (int i = 0; i < 5000 && error.empty(); ++i) {
        try {
            auto piece = stream.read(1);
            if (!piece) break;
            delivered.append(piece->begin(), piece->end());
        } catch (const FirmwareError& e) {
            error = e.text();
        }
    }
    EXPECT_EQ(error, kXzMismatch);
    // Block 0 gives 1,000 bytes and passes its check. Block 1 gives 699 of its 700, and the read
    // for the last one throws: 1,000 + 699 = 1,699.
    EXPECT_EQ(delivered, (a + b).substr(0, 1699)); // everything but the block's last byte
    // Nothing more comes out of a failed stream.
    EXPECT_THROW(stream.read(1), FirmwareError);
    EXPECT_THROW(stream.read(4096), FirmwareError);
}

TEST(ImageStream, XzMultiBlockDamageFailsThroughTheThreadedDecoder) {
    TempDir dir;
    const Bytes data = imageData(600'000, 21);
    Bytes file = encodeXz(data, LZMA_CHECK_CRC64, 100'000);
    // Parsed for the stored check of one block. Six blocks of 100,000 bytes make blocks[2] the one
    // holding bytes 200,000 to 299,999.
    const XZIntegrity xz = XZIntegrity::parse(reinterpret_cast<const uint8_t*>(file.data()), file.size());
    const Bytes stored(xz.blocks[2].expected.begin(), xz.blocks[2].expected.end());
    // Looks for the check value in the file itself to learn where it is stored. Flipping a bit
    // there leaves the compressed data alone, so every byte still decodes and only the comparison
    // fails.
    const size_t at = file.find(stored);
    ASSERT_NE(at, Bytes::npos);
    file[at] ^= 1;
    const fs::path path = dir.path() / "os.img.xz";
    writeBytes(path, file);

    const StreamRead big = streamFile(imageSource(path, ImageEncoding::xz()));
    // A read of 4 MiB spans good and bad blocks alike, so how much came out before the failure is
    // left open here; the small reads below fix it.
    EXPECT_FALSE(big.ended);
    EXPECT_EQ(big.error, unreadable(kXzMismatch));

    // In 1000-byte reads, the read covering byte 299,999 is the one that fails.
    const StreamRead small = streamFile(imageSource(path, ImageEncoding::xz()), 1000);
    EXPECT_EQ(small.error, unreadable(kXzMismatch));
    // 299 reads deliver 299,000 bytes. The 300th asks for bytes 299,000 to 299,999, which include
    // the last byte of the damaged block, and gets nothing.
    EXPECT_EQ(small.data.size(), 299'000u);
    EXPECT_EQ(small.data, data.substr(0, 299'000));
}

TEST(ImageStream, XzIndexDisagreeingWithTheDecodedBytesNeverEnds) {
    TempDir dir;
    const Bytes a = imageData(1000, 1), b = imageData(500, 2);
    // The true sizes are 1000 and 500. Each pair is wrong by one byte in one block, upwards or
    // downwards, the smallest lie an index can tell.
    for (const auto& sizes : {std::pair<uint64_t, uint64_t>{1001, 500}, {999, 500}, {1000, 501}, {1000, 499}}) {
        // Type 0x00 stores no check at all, so there the comparison of sizes is the only thing
        // that can notice; 0x01 adds a CRC-32 that matches the data.
        for (uint8_t flag : {0x00, 0x01}) {
            XzParts parts = xzStored({a, b}, flag);
            uint64_t ua = 0, ub = 0;
            // Called just to fill in `ua`, and the next line likewise `ub`; the returned blocks
            // are dropped, since `parts` already holds the same ones.
            xzStoredBlock(a, flag, ua);
            xzStoredBlock(b, flag, ub);
            // An index body is a zero byte, the number of records, and for each block its stored
            // size and its decoded size. Only the decoded sizes are falsified. The body must be
            // filled with zeros to a multiple of four, or the file would be refused for its layout
            // and the sizes never be compared.
            parts.indexBody = Bytes(1, '\0') + xzNumber(2) + xzNumber(ua) + xzNumber(sizes.first) +
                              xzNumber(ub) + xzNumber(sizes.second);
            while (parts.indexBody.size() % 4) parts.indexBody += '\0';
            const fs::path path = dir.path() / "os.img.xz";
            writeBytes(path, parts.assemble());
            const StreamRead out = streamFile(imageSource(path, ImageEncoding::xz()), 64);
            EXPECT_FALSE(out.ended) << sizes.first << "/" << sizes.second;
            EXPECT_FALSE(out.error.empty());
            // At least one byte of the 1,500 must be held back, so a caller that merely counts
            // bytes can't take the image for complete.
            EXPECT_LT(out.data.size(), 1500u);
        }
    }
}

// The middle block decodes to nothing. The stream must go on to the next block without taking this
// for the end and without handing out an empty piece, which readAll would report.
TEST(ImageStream, XzEmptyBlockBetweenTwoOthersDecodes) {
    TempDir dir;
    const Bytes a = imageData(700, 1), b = imageData(300, 2);
    const fs::path path = dir.path() / "os.img.xz";
    writeBytes(path, xzStored({a, "", b}, 0x01).assemble());
    const StreamRead out = streamFile(imageSource(path, ImageEncoding::xz()));
    EXPECT_TRUE(out.ended) << out.error;
    EXPECT_EQ(out.data, a + b);
    EXPECT_EQ(shellOutput("xz -dc " + shellQuoted(path)), a + b);
}

// Sets the LZMA2 dictionary property of block `index` (whose header may hold sizes)
// and recomputes the header's CRC-32, leaving the compressed data as it was.
void setDictionary(Bytes& xz, size_t index, uint8_t property) {
    const XZIntegrity container =
        XZIntegrity::parse(reinterpret_cast<const uint8_t*>(xz.data()), xz.size());
    const size_t start = container.blocks.at(index).offset;
    // The first byte holds the header's length in units of four, less one: a value of 2 means 12
    // bytes, the CRC included.
    const size_t headerSize = (uint8_t(xz[start]) + 1) * 4;
    const uint8_t flags = uint8_t(xz[start + 1]);
    size_t pos = start + 2;
    // Steps over one variable-length number: seven bits in each byte, with the high bit set while
    // more follow. A size of 100,000 is stored as A0 8D 06, so three bytes are skipped.
    auto skipNumber = [&] { while (uint8_t(xz[pos++]) & 0x80) {} };
    if (flags & 0x40) skipNumber(); // compressed size
    if (flags & 0x80) skipNumber(); // uncompressed size
    // Filter ID 0x21 with one property byte must come next. If something else stands here, the
    // skipping went wrong and the write below would hit another field.
    ASSERT_EQ(xz.substr(pos, 2), Bytes("\x21\x01", 2)) << "LZMA2 filter flags";
    xz[pos + 2] = static_cast<char>(property);
    Bytes crc;
    // The header's CRC-32 is its last four bytes and covers everything before them. Left as it
    // was, it would get the block refused for a damaged header before its memory need was ever
    // looked at.
    appendLE32(crc, crc32Of(xz.substr(start, headerSize - 4)));
    xz.replace(start + headerSize - 4, 4, crc);
}

TEST(ImageStream, XzBlockNeedingMoreMemoryThanAllowedIsRefusedWhenTheStreamOpens) {
    TempDir dir;
    const Bytes data = imageData(200'000, 5);
    // Two blocks with sizes in their headers take the threaded decoder's road; the
    // greedy block is the second, so refusing only when it is reached would be late.
    const Bytes twoBlocks = encodeXz(data, LZMA_CHECK_CRC64, 100'000);
    const struct {
        const char* what;
        uint8_t property; // 0x1C: 64 MiB, what the largest preset uses; 0x24: 1 GiB; 0x27: 3 GiB
        bool decodes;
        int64_t dictionary;
    } cases[] = {{"64 MiB dictionary", 0x1C, true, 64ll << 20},
                 {"1 GiB dictionary, the limit and the decoder's own state", 0x24, false, 1ll << 30},
                 {"3 GiB dictionary", 0x27, false, 3ll << 30}};
    for (const auto& c : cases) {
        // Each case starts from a fresh copy, so the property set in one doesn't carry over to the
        // next.
        Bytes xz = twoBlocks;
        setDictionary(xz, 1, c.property);
        const fs::path path = dir.path() / "os.img.xz";
        writeBytes(path, xz);
        const StreamRead out = streamFile(imageSource(path, ImageEncoding::xz()));
        EXPECT_EQ(out.ended, c.decodes) << c.what << ": " << out.error;
        if (c.decodes) EXPECT_EQ(out.data, data) << c.what;
        else EXPECT_TRUE(out.data.empty()) << c.what;
        if (!c.decodes) {
            auto e = thrownBy<FirmwareError>([&] {
                // Throws the stored error again so that thrownBy can hand back the FirmwareError
                // with its kind and figures, which the message alone doesn't give.
                if (out.exception) std::rethrow_exception(out.exception);
            });
            if (e) {
                EXPECT_EQ(e->kind(), FirmwareError::Case::needsMoreMemory) << c.what;
                EXPECT_GT(e->bytes(), c.dictionary) << c.what;
                // For this kind of error cardBytes() carries the decoder's memory limit.
                EXPECT_EQ(e->cardBytes(), int64_t(kXzDecoderMemoryLimit)) << c.what;
            }
        }
    }

    // A tiny single-block file that asks for a 4 GiB dictionary.
    const fs::path greedy = fs::path(FLINTEL_FIXTURES_DIR) / "xz-lzma2-dict-4GiB.img.xz";
    const StreamRead out = streamFile(imageSource(greedy, ImageEncoding::xz()));
    EXPECT_FALSE(out.ended);
    // The message counts in decimal gigabytes: 4 GiB are 4,294,967,296 bytes, shown as 4.3 GB, and
    // the limit of 1 GiB is shown as 1.07 GB.
    EXPECT_EQ(out.error, "xz-lzma2-dict-4GiB.img.xz needs 4.3 GB of memory to decode, more than the 1.07 GB "
                         "allowed. Nothing was written.");
}

TEST(ImageStream, XzThreadedDecoderBudgetFollowsTheMachineWithinItsBounds) {
    constexpr uint64_t MiB = 1 << 20, GiB = 1 << 30;
    // The budget is the smaller of 80 MiB for each core and a sixteenth of the memory, then held
    // between 64 MiB and the hard limit. For 8 cores and 24 GiB that is 640 against 1,536 MiB, so
    // the cores decide; for 2 cores and 2 GiB it is 160 against 128, so the memory does; for 1
    // core and 512 MiB the result of 32 is raised to 64.
    const struct {
        unsigned cores;
        uint64_t memory;
        uint64_t budget;
    } cases[] = {
        {8, 24 * GiB, 640 * MiB},   // 80 MiB for each core
        {2, 8 * GiB, 160 * MiB},    // a small machine keeps what it always had
        {2, 2 * GiB, 128 * MiB},    // a sixteenth of the memory
        {1, 512 * MiB, 64 * MiB},   // never below the floor
        {64, 512 * GiB, kXzDecoderMemoryLimit}, // never above the hard limit
        {0, 0, 64 * MiB},           // nothing known
    };
    for (const auto& c : cases)
        EXPECT_EQ(xzThreadedDecoderBudget(c.cores, c.memory), c.budget) << c.cores << " cores, " << c.memory;
}

// Pinned to one processor (taskset, a container's quota), the decoder plans for one
// thread, not for every processor of the machine; and for the memory the process may
// use, not for all the machine has.
TEST(ImageStream, XzThreadedDecoderBudgetCountsOnlyTheProcessorsThisProcessMayUse) {
    const uint64_t memory = platform::usableMemory();
    // The same memory figure goes into the expected value, so the number of processors is what
    // this comparison tests. The call without arguments has to run inside onProcessors, while the
    // process is pinned.
    onProcessors(1, [&] { EXPECT_EQ(xzThreadedDecoderBudget(), xzThreadedDecoderBudget(1, memory)); });
}

// ---------------------------------------------------------------------------
// gzip

TEST(ImageStream, GzipMatchesTheReferenceDecoder) {
    TempDir dir;
    const Bytes data = imageData(900'000, 31);
    const Bytes tail = imageData(300'000, 32);
    writeBytes(dir.path() / "os.img", data);
    writeBytes(dir.path() / "tail.img", tail);
    int status = -1;
    // gzip stores the names (FNAME); the files it makes are joined as a parallel compressor joins its pieces.
    shellOutput("gzip -k -9 " + shellQuoted(dir.path() / "os.img") + " " + shellQuoted(dir.path() / "tail.img"), &status);
    ASSERT_EQ(status, 0);
    const Bytes first = readFile(dir.path() / "os.img.gz");
    const Bytes second = readFile(dir.path() / "tail.img.gz");
    const struct {
        const char* what;
        Bytes file;
        Bytes image;
    } cases[] = {
        {"one member", first, data},
        {"two members", first + second, data + tail},
        {"two members and zero bytes", first + second + Bytes(70'000, '\0'), data + tail},
    };
    const fs::path path = dir.path() / "joined.img.gz";
    for (const auto& c : cases) {
        writeBytes(path, c.file);
        // Only the tool's output is compared, not its exit status, and any remark it makes on
        // standard error is thrown away.
        ASSERT_TRUE(shellOutput("gzip -dc " + shellQuoted(path) + " 2>/dev/null") == c.image) << c.what;
        // A read of 4 MiB is larger than both members together. With 5,000 the first member of
        // 900,000 bytes ends exactly on a read boundary, after 180 reads.
        for (int64_t chunk : {int64_t(4) << 20, int64_t(5000)}) {
            ImageStream stream(imageSource(path, ImageEncoding::gzip()));
            const StreamRead out = readAll(stream, chunk);
            EXPECT_TRUE(out.ended) << c.what << ": " << out.error;
            EXPECT_TRUE(out.data == c.image) << c.what;
            // Progress follows the compressed bytes, all of them read by the end.
            EXPECT_EQ(stream.progressProvider(), 1.0) << c.what;
        }
    }
}

TEST(ImageStream, GzipMembersBuiltByteByByteEndAsTheirFieldsSay) {
    const Bytes data = imageData(70'000, 41);
    const Bytes other = imageData(500, 42);
    const Bytes body = deflateRaw(data);
    // Holds the CRC-32 of the data and then its length, four bytes each. Several cases put a
    // trailer that fits some data at the very end of the file, behind garbage or behind the wrong
    // member, so looking at the last eight bytes isn't enough: each trailer has to be checked
    // where its own body ends.
    const Bytes trailer = gzipTrailer(data);
    const Bytes emptyBody("\x03\x00", 2); // a final fixed block holding only its end code
    struct Case {
        const char* what;
        Bytes file;
        // A fault in a first header leaves this empty, while one in a later header comes after the
        // earlier members were delivered. A wrong or short trailer shows up only once its member's
        // bytes are all out, so receiving every byte is no success; only a clean end is.
        Bytes expected;     // bytes delivered before the end or the error
        // Bytes missing from a header or a trailer give the two "truncated" texts. A wrong magic
        // or method is "not a gzip file" in the first member, but after a good member it counts as
        // corruption, like other garbage there.
        std::string error;  // "" when the stream must end cleanly
    };
    // The flags are 0x01 FTEXT, 0x02 FHCRC, 0x04 FEXTRA, 0x08 FNAME and 0x10 FCOMMENT; the three
    // bits above are reserved. Fields follow the ten-byte header in the order FEXTRA, FNAME,
    // FCOMMENT, FHCRC, whatever the case combines. In the case with one byte changed, substr(17)
    // drops header and name (10 + 7 bytes) and keeps just the CRC made for "os.imh", which can't
    // fit "os.img".
    const std::vector<Case> cases = {
        {"no optional fields", gzipFixedHeader(0) + body + trailer, data, ""},
        {"FNAME and FCOMMENT", gzipFixedHeader(0x18) + Bytes("os.img\0a comment\0", 17) + body + trailer, data, ""},
        {"FEXTRA", gzipFixedHeader(0x04) + Bytes("\x06\x00" "AB\x02\x00xy", 8) + body + trailer, data, ""},
        {"FHCRC", withHeaderCrc(gzipFixedHeader(0x02)) + body + trailer, data, ""},
        {"FHCRC after an empty FEXTRA", withHeaderCrc(gzipFixedHeader(0x06) + Bytes("\0\0", 2)) + body + trailer, data,
         ""},
        {"every flag and FTEXT",
         withHeaderCrc(gzipFixedHeader(0x1F) + Bytes("\x01\x00" "Z", 3) + Bytes("n\0c\0", 4)) + body + trailer,
         data, ""},
        {"FHCRC with a wrong CRC-16", gzipFixedHeader(0x02) + Bytes("\xde\xad", 2) + body + trailer, "",
         kGzipMismatch},
        {"FHCRC over the fields with one byte changed",
         gzipFixedHeader(0x0A) + Bytes("os.img\0", 7) + withHeaderCrc(gzipFixedHeader(0x0A) + Bytes("os.imh\0", 7)).substr(17) +
             body + trailer,
         "", kGzipMismatch},
        {"reserved flag bit 5", gzipFixedHeader(0x20) + body + trailer, "", kGzipMismatch},
        {"reserved flag bit 6", gzipFixedHeader(0x40) + body + trailer, "", kGzipMismatch},
        {"reserved flag bit 7 with a right header CRC", withHeaderCrc(gzipFixedHeader(0x82)) + body + trailer, "",
         kGzipMismatch},
        {"a second member with a reserved flag bit", gzipMember(data) + gzipFixedHeader(0x80) + deflateRaw(other) +
         gzipTrailer(other), data, kGzipMismatch},
        {"a second member with a wrong header CRC", gzipMember(data) + gzipFixedHeader(0x02) + Bytes("\0\0", 2) +
         deflateRaw(other) + gzipTrailer(other), data, kGzipMismatch},
        {"a second member with FHCRC", gzipMember(data) + withHeaderCrc(gzipFixedHeader(0x02)) + deflateRaw(other) +
         gzipTrailer(other), data + other, ""},
        {"two equal members", gzipMember(data) + gzipMember(data), data + data, ""},
        {"two different members", gzipMember(data) + gzipMember(other), data + other, ""},
        {"an empty member between two others", gzipMember(other) + gzipMember("") + gzipMember(data),
         other + data, ""},
        {"a second member with FNAME", gzipMember(data) + gzipFixedHeader(0x08) + Bytes("b.img\0", 6) +
         deflateRaw(other) + gzipTrailer(other), data + other, ""},
        {"eight zero bytes after the trailer", gzipMember(data) + Bytes(8, '\0'), data, ""},
        {"three zero bytes after the trailer", gzipMember(data) + Bytes(3, '\0'), data, ""},
        {"zero bytes after the second member", gzipMember(data) + gzipMember(other) + Bytes(5000, '\0'),
         data + other, ""},
        {"a second member with a wrong trailer",
         gzipMember(data) + gzipFixedHeader(0) + deflateRaw(other) + gzipTrailer(data), data + other, kGzipMismatch},
        {"the first member's trailer swapped with the second's",
         gzipFixedHeader(0) + body + gzipTrailer(other) + gzipFixedHeader(0) + deflateRaw(other) + trailer,
         data, kGzipMismatch},
        {"garbage and a copy of the trailer after the member", gzipMember(data) + Bytes("garbage") + trailer, data,
         kGzipMismatch},
        {"one byte of garbage after the member", gzipMember(data) + Bytes("x"), data, kGzipMismatch},
        {"zero bytes, then garbage", gzipMember(data) + Bytes(4, '\0') + Bytes("x"), data, kGzipMismatch},
        {"a second header with another method", gzipMember(data) + gzipFixedHeader(0, 7) + body + trailer, data,
         kGzipMismatch},
        {"a second header cut short", gzipMember(data) + gzipFixedHeader(0).substr(0, 6), data,
         "truncated gzip header"},
        {"the trailer cut short", gzipFixedHeader(0) + body + trailer.substr(0, 5), data, "truncated gzip file"},
        {"the second member's trailer cut short", gzipMember(data) + gzipMember(other).substr(0, gzipMember(other).size() - 1),
         data + other, "truncated gzip file"},
        {"wrong CRC in the trailer", gzipFixedHeader(0) + body + Bytes("\x01\x02\x03\x04", 4) + trailer.substr(4),
         data, kGzipMismatch},
        {"wrong length in the trailer", gzipFixedHeader(0) + body + trailer.substr(0, 4) + Bytes("\x01\x00\x00\x00", 4),
         data, kGzipMismatch},
        {"17 bytes with an empty body", gzipFixedHeader(0) + emptyBody + Bytes(5, '\0'), "", "truncated gzip file"},
        {"9 bytes", gzipFixedHeader(0).substr(0, 9), "", "truncated gzip header"},
        {"wrong magic", Bytes("\x1f\x8c", 2) + gzipFixedHeader(0).substr(2) + body + trailer, "", "not a gzip file"},
        {"method 7", gzipFixedHeader(0, 7) + body + trailer, "", "not a gzip file"},
        {"FEXTRA length cut", gzipFixedHeader(0x04) + Bytes("\x06", 1), "", "truncated gzip header"},
        {"FEXTRA longer than the file", gzipFixedHeader(0x04) + Bytes("\xff\x00" "ab", 4), "", "truncated gzip header"},
        {"FNAME without its end", gzipFixedHeader(0x08) + Bytes("os.img"), "", "truncated gzip header"},
        {"FCOMMENT without its end", gzipFixedHeader(0x10) + Bytes("note"), "", "truncated gzip header"},
        {"FHCRC cut", gzipFixedHeader(0x02) + Bytes("\x01", 1), "", "truncated gzip header"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const fs::path path = dir.path() / "os.img.gz";
        writeBytes(path, c.file);
        // Reads of 10,000 bytes spread the 70,000 of `data` over several calls, so bytes delivered
        // before an error are really seen and can be compared.
        const StreamRead out = streamFile(imageSource(path, ImageEncoding::gzip()), 10'000);
        if (c.error.empty()) {
            EXPECT_TRUE(out.ended) << c.what << ": " << out.error;
        } else {
            EXPECT_EQ(out.error, unreadable(c.error)) << c.what;
            EXPECT_FALSE(out.ended) << c.what;
        }
        EXPECT_TRUE(out.data == c.expected) << c.what;
    }
    // 18 bytes with an empty body: a whole member, read to its checked end, of no image.
    writeBytes(dir.path() / "os.img.gz", gzipFixedHeader(0) + emptyBody + gzipTrailer(""));
    EXPECT_EQ(streamFile(imageSource(dir.path() / "os.img.gz", ImageEncoding::gzip())).error,
              "The image in os.img.gz is empty.");
}

TEST(ImageStream, GzipEndCheckRunsOnceOnTheFirstReadThatMeetsTheEnd) {
    TempDir dir;
    const Bytes data = imageData(5000, 51);
    const fs::path path = dir.path() / "os.img.gz";
    writeBytes(path, gzipMember(data));
    ImageStream stream(imageSource(path, ImageEncoding::gzip()));
    // One read has room for all 5,000 bytes, and readAll goes on until a read returns nullopt, so
    // the stream has met its end before the file is rewritten.
    const StreamRead out = readAll(stream, 1 << 20);
    ASSERT_TRUE(out.ended);
    // Spoil the trailer: a repeated end check would now fail.
    writeBytes(path, gzipMember(data) + Bytes(8, '\0'));
    EXPECT_EQ(stream.read(100), std::nullopt);
}

TEST(ImageStream, GzipDamagedBodiesFailWithoutAnEnd) {
    TempDir dir;
    const Bytes data = imageData(200'000, 61);
    const Bytes member = gzipMember(data);
    const fs::path path = dir.path() / "os.img.gz";
    // Cut inside the DEFLATE stream.
    writeBytes(path, member.substr(0, member.size() / 2));
    StreamRead out = streamFile(imageSource(path, ImageEncoding::gzip()));
    EXPECT_FALSE(out.ended);
    // A body that is cut off has its own message, without the prefix that damaged headers and
    // trailers get.
    EXPECT_EQ(out.error, "The gzip data ends too early.");
    // A body that isn't DEFLATE at all.
    writeBytes(path, gzipFixedHeader(0) + Bytes(64, '\xff') + gzipTrailer(data));
    // The low three bits of 0xFF mean a final block of type 3, which DEFLATE reserves, so decoding
    // fails at the very first byte. The wording of that error is left open; there just has to be
    // one.
    out = streamFile(imageSource(path, ImageEncoding::gzip()));
    EXPECT_FALSE(out.ended);
    EXPECT_FALSE(out.error.empty());
}

// ---------------------------------------------------------------------------
// archive entries

TEST(ImageStream, EscapeGlobEscapesTheFivePatternCharacters) {
    EXPECT_EQ(escapeGlob("os.img"), "os.img");
    EXPECT_EQ(escapeGlob("Game [EU].img"), "Game \\[EU\\].img");
    EXPECT_EQ(escapeGlob("a\\b.img"), "a\\\\b.img");
    EXPECT_EQ(escapeGlob("*?.img"), "\\*\\?.img");
    EXPECT_EQ(escapeGlob(""), "");
}

TEST(ImageStream, ArchiveEntriesMatchTheArchiveTool) {
    TempDir dir;
    const fs::path content = dir.path() / "content";
    fs::create_directories(content / "sub");
    const Bytes image = imageData(1'200'000, 71);
    writeBytes(content / "sub" / "os.img", image);
    // Read as a pattern, x[1].img matches x1.img, which is written next with other contents. If
    // the name were passed on without escaping, the wrong text would come back.
    writeBytes(content / "x[1].img", "bracketed");
    writeBytes(content / "x1.img", "plain");
    writeBytes(content / "a\\b*?.img", "starred");
    for (const char* format : {"zip", "7zip"}) {
        const fs::path archive = makeArchive(content, dir.path() / (std::string("fw.") + format), format,
                                             {"sub/os.img", "x[1].img", "x1.img", "a\\b*?.img"});
        const Bytes reference = shellOutput("bsdtar -xOf " + shellQuoted(archive) + " -- sub/os.img");
        ASSERT_EQ(reference, image);
        ImageStream stream(imageSource(archive, ImageEncoding::archiveEntry("sub/os.img"), int64_t(image.size())));
        const StreamRead out = readAll(stream, 100'000);
        EXPECT_TRUE(out.ended) << out.error;
        EXPECT_TRUE(out.data == reference) << format;
        EXPECT_DOUBLE_EQ(stream.progressProvider(), 1.0);

        // Names are taken literally, not as patterns. (The zip reader lists a
        // backslash in a stored name as "/"; the stream gets the name as listed.)
        const bool zip = std::string(format) == "zip";
        const struct {
            const char* entry;
            const char* expected;
        } literal[] = {{"x[1].img", "bracketed"}, {"x1.img", "plain"}, {zip ? "a/b*?.img" : "a\\b*?.img", "starred"}};
        for (const auto& l : literal) {
            // The size given is 9 for every entry, although "plain" has 5 bytes and "starred" 7.
            // They must still end cleanly, so the size isn't what decides where an entry ends.
            const StreamRead o = streamFile(imageSource(archive, ImageEncoding::archiveEntry(l.entry), 9));
            EXPECT_TRUE(o.ended) << l.entry << ": " << o.error;
            EXPECT_EQ(o.data, l.expected) << format << " " << l.entry;
        }
    }
}

// The listing escapes these names; inspection must hand the stream the entry's own
// bytes, or the tool finds nothing under the listed text.
TEST(ImageStream, ArchiveEntriesWithEscapedNamesStreamAsInspected) {
    TempDir dir;
    const fs::path content = dir.path() / "content";
    fs::create_directories(content);
    writeBytes(content / "a\\b [1].img", "backslash");
    const fs::path sevenZip = makeArchive(content, dir.path() / "backslash.7z", "7zip", {"a\\b [1].img"});
    const fs::path fixtures = FLINTEL_FIXTURES_DIR;

    const struct {
        fs::path archive;
        // The name as raw bytes, which need not be valid UTF-8 and may hold a newline. It is
        // compared with what the inspector found and is not used to open the stream.
        const char* entry;
        Bytes image;
    } cases[] = {
        {fixtures / "zip-single-image-name-with-newline.zip", "new\nline.img", Bytes(777, 'y')},
        // Code page 437 é, stored as the byte 0x82 without the zip's UTF-8 flag.
        {fixtures / "zip-cp437-name.zip", "Pok\x82mon.img", [] {
             Bytes b;
             for (int i = 0; i < 4; ++i) b += "code page 437 name\n";
             return b;
         }()},
        {sevenZip, "a\\b [1].img", "backslash"},
    };
    for (const auto& c : cases) {
        const FirmwareSource source = FirmwareInspector::inspect(c.archive);
        EXPECT_EQ(source.kind, FirmwareSource::Kind::image(ImageEncoding::archiveEntry(c.entry))) << c.archive;
        // The inspector's own result goes in unchanged, so this covers the handover between the
        // two and not just the reading.
        const StreamRead out = streamFile(source);
        EXPECT_TRUE(out.ended) << c.archive << ": " << out.error;
        EXPECT_EQ(out.data, c.image) << c.archive;
    }
}

TEST(ImageStream, ArchiveToolFailureEndsWithItsStatus) {
    TempDir dir;
    const fs::path content = dir.path() / "content";
    fs::create_directories(content);
    writeBytes(content / "os.img", imageData(300'000, 81));
    const fs::path archive = makeArchive(content, dir.path() / "fw.zip", "zip", {"os.img"});

    StreamRead out = streamFile(imageSource(archive, ImageEncoding::archiveEntry("missing.img")));
    EXPECT_EQ(out.error, unreadable("bsdtar exited with status 1"));
    EXPECT_TRUE(out.data.empty());

    // The tool is gone once it failed: every later read fails as the first did, an
    // empty one too, and none ends the stream as if the entry were whole.
    ImageStream failed(imageSource(archive, ImageEncoding::archiveEntry("missing.img")));
    EXPECT_EQ(readAll(failed, 4096).error, unreadable("bsdtar exited with status 1"));
    // A second round of reads on the same stream object, not a new attempt at opening it.
    EXPECT_EQ(readAll(failed, 4096).error, unreadable("bsdtar exited with status 1"));
    EXPECT_TRUE(thrownBy<FirmwareError>([&] { failed.read(0); }));

    // A zip whose data was damaged: the tool notices its CRC and exits non-zero.
    Bytes bytes = readFile(archive);
    // With a single entry of 300,000 bytes the middle of the archive lies in that entry's data, so
    // the listing stays readable and the fault appears only while unpacking.
    bytes[bytes.size() / 2] ^= 0x55;
    writeBytes(archive, bytes);
    out = streamFile(imageSource(archive, ImageEncoding::archiveEntry("os.img")));
    EXPECT_FALSE(out.ended);
    // rfind with position 0 tests whether the message starts with this text. The status number
    // after it is left open.
    EXPECT_EQ(out.error.rfind(unreadable("bsdtar exited with status "), 0), 0u) << out.error;
}

// Whether a running child of this process is the archive tool reading `entry`. The tool
// reads its archive from its stdin, so the entry's name is what its command line tells.
bool archiveToolReading(const std::string& entry) {
    std::string children;
    // The kernel lists children under the thread that started them, so every thread of the process
    // has to be asked and not just the calling one.
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        try {
            // Each number in the list is followed by a space, so the lists of several threads can
            // be joined without two numbers running together.
            children += readFile(task.path() / "children");
        } catch (...) {
            // The thread ended after the listing; it has no children now.
        }
    }
    std::istringstream pids(children);
    std::string pid;
    while (pids >> pid) {
        Bytes cmdline, state;
        try {
            cmdline = readFile(fs::path("/proc") / pid / "cmdline");
            state = readFile(fs::path("/proc") / pid / "stat");
        } catch (...) {
            // The process went away between the listing and this look at it, so it isn't reading
            // anything.
            continue;
        }
        // The state letter follows the program's name, which stands in parentheses. A child that
        // has exited stays listed until its parent waits for it and must not count as running.
        if (state.find(") Z") != Bytes::npos) continue; // a zombie isn't running
        if (cmdline.find("bsdtar") != Bytes::npos && cmdline.find(entry) != Bytes::npos) return true;
    }
    return false;
}

TEST(ImageStream, ReleasingAnArchiveStreamEarlyStopsTheTool) {
    TempDir dir;
    const fs::path content = dir.path() / "content";
    fs::create_directories(content);
    // Large on purpose: after a read of 1,000 bytes most of the eight million are still to come,
    // so the tool should be found running when the test looks for it.
    writeBytes(content / "os.img", imageData(8'000'000, 91));
    const fs::path archive = makeArchive(content, dir.path() / "early-release.zip", "zip", {"os.img"});
    {
        ImageStream stream(imageSource(archive, ImageEncoding::archiveEntry("os.img")));
        ASSERT_TRUE(stream.read(1000));
        EXPECT_TRUE(archiveToolReading("os.img"));
        stream.cleanup();
        stream.cleanup(); // harmless the second time
    }
    // The process may take a moment to disappear, so this asks every 10 ms for up to five seconds.
    EXPECT_TRUE(waitUntil([&] { return !archiveToolReading("os.img"); }, std::chrono::seconds(5),
                          std::chrono::milliseconds(10)));

    // After the end the tool has exited; releasing does nothing more.
    ImageStream done(imageSource(archive, ImageEncoding::archiveEntry("os.img")));
    EXPECT_TRUE(readAll(done, 1 << 22).ended);
    // No waiting here: by the time the stream reports its end, the tool must already be gone.
    EXPECT_FALSE(archiveToolReading("os.img"));
}

// ---------------------------------------------------------------------------
// damaged files of every kind

TEST(ImageStream, DamagedFilesNeverHandOutAWrongImage) {
    TempDir dir;
    const Bytes data = imageData(120'000, 101);
    const Bytes xz = encodeXz(data, LZMA_CHECK_CRC64, 30'000);
    const Bytes gz = gzipMember(data);
    // The fixed seed gives the same damage on every run, so a failure can be repeated. Both kinds
    // of file draw from this one generator, so adding a variant changes the flips that come after
    // it.
    std::mt19937 rng(7);

    struct Variant {
        std::string what;
        Bytes bytes;
        // Filled in only where the right result isn't `data` itself, as for the doubled file.
        Bytes image = {}; // what the stream may end with; empty for data
    };
    auto variants = [&](const Bytes& good) {
        std::vector<Variant> v;
        // Gives at most 40 cuts, beginning with an empty file. For 4,000 bytes the step is 101 and
        // the cuts are 0, 101, 202 and so on up to 3,939.
        for (size_t cut = 0; cut < good.size(); cut += 1 + good.size() / 40) v.push_back({"cut", good.substr(0, cut)});
        v.push_back({"cut by one", good.substr(0, good.size() - 1)});
        v.push_back({"padded", good + Bytes(4, '\0')});
        v.push_back({"padded by one", good + Bytes(1, '\0')});
        // A file joined to itself is an image twice over, whole files of both kinds being
        // decoded one after the other.
        v.push_back({"doubled", good + good, data + data});
        for (int i = 0; i < 150; ++i) {
            Bytes flipped = good;
            // Picks one byte and flips one of its eight bits.
            flipped[rng() % flipped.size()] ^= static_cast<char>(1u << (rng() % 8));
            v.push_back({"flipped", flipped});
        }
        return v;
    };
    const struct {
        const char* name;
        ImageEncoding encoding;
        const Bytes& good;
    } kinds[] = {{"os.img.xz", ImageEncoding::xz(), xz}, {"os.img.gz", ImageEncoding::gzip(), gz}};
    for (const auto& kind : kinds) {
        for (const Variant& v : variants(kind.good)) {
            const fs::path path = dir.path() / kind.name;
            writeBytes(path, v.bytes);
            const StreamRead out = streamFile(imageSource(path, kind.encoding), 16'384);
            // Either the stream ends with exactly the image, or it fails.
            if (out.ended) {
                // A flipped bit may hit a field that doesn't touch the image, such as the time in
                // a gzip header, so ending is allowed as long as the bytes are right.
                EXPECT_TRUE(out.data == (v.image.empty() ? data : v.image)) << kind.name << " " << v.what;
            } else {
                EXPECT_FALSE(out.error.empty()) << kind.name << " " << v.what;
            }
        }
    }
}

TEST(ImageStream, DamagedArchivesNeverHandOutAWrongImage) {
    TempDir dir;
    const fs::path content = dir.path() / "content";
    fs::create_directories(content);
    const Bytes data = imageData(60'000, 111);
    writeBytes(content / "os.img", data);
    std::mt19937 rng(3);
    for (const char* format : {"zip", "7zip"}) {
        const fs::path good = makeArchive(content, dir.path() / (std::string("good.") + format), format, {"os.img"});
        const Bytes bytes = readFile(good);
        for (int i = 0; i < 25; ++i) {
            Bytes damaged = bytes;
            // The first five variants are cut to a random length, which may be zero; the other
            // twenty keep their length and have one bit flipped.
            if (i < 5) {
                damaged.resize(rng() % damaged.size());
            } else {
                damaged[rng() % damaged.size()] ^= static_cast<char>(1u << (rng() % 8));
            }
            // The damaged copy goes to a file of its own, while `bytes` stays the undamaged
            // original from which each variant starts.
            const fs::path path = dir.path() / (std::string("fw.") + format);
            writeBytes(path, damaged);
            const StreamRead out = streamFile(imageSource(path, ImageEncoding::archiveEntry("os.img")), 8192);
            if (out.ended) {
                EXPECT_TRUE(out.data == data) << format << " variant " << i;
            } else {
                EXPECT_FALSE(out.error.empty());
            }
        }
    }
}

} // namespace FLINTEL_TEST_FILE
