/*
 * These tests pin down which .xz images XZIntegrity accepts, which reason it gives for each
 * refusal, and how its Verifier matches decoded bytes against the block list. Hand-assembled or
 * liblzma-encoded images go through the parse, and the resulting blocks either get compared
 * directly or drive a Verifier. A Verifier takes the decoded bytes in file order through update,
 * in runs of any length, and then needs finish to confirm that the data ended where the blocks do.
 * The CRC-64 code is checked on its own against a byte-at-a-time calculation.
 */
#include "writing/XZIntegrity.h"

#include "writing/Crc64.h"
#include "writing/FirmwareSource.h"
#include "WritingFixtures.h"
#include "support/AddressCap.h"
#include "support/Thrown.h"

#include <gtest/gtest.h>

#include <functional>

using namespace flintel;
using namespace flintel::test;

namespace FLINTEL_TEST_FILE {

// The pointer borrows the storage of `b`, so it must not outlive it. Passing a temporary works
// only inside the same full expression, as in `v.update(bytesOf(Bytes(10, 'a')), 10)`.
const uint8_t* bytesOf(const Bytes& b) { return reinterpret_cast<const uint8_t*>(b.data()); }

XZIntegrity parseBytes(const Bytes& b) { return XZIntegrity::parse(bytesOf(b), b.size()); }

// The reason inside "not a valid .xz image (<reason>)", or "" when the parse passed.
std::string parseFailure(const Bytes& b) {
    try {
        parseBytes(b);
        return "";
    } catch (const FirmwareError& e) {
        // EXPECT rather than ASSERT, because the fatal form returns without a value and can't be
        // used in a function that returns a string.
        EXPECT_EQ(e.kind(), FirmwareError::Case::unreadable);
        const std::string prefix = "not a valid .xz image (";
        EXPECT_EQ(e.text().rfind(prefix, 0), 0u) << e.text();
        EXPECT_EQ(e.text().back(), ')');
        // Drops the prefix and the closing parenthesis. "not a valid .xz image (too short)" has 33
        // characters and the prefix 23, so 33 - 23 - 1 = 9 characters remain: "too short".
        return e.text().substr(prefix.size(), e.text().size() - prefix.size() - 1);
    }
}

// Makes the header checksum match again after a test has edited the flags, so that the parse gets
// past "header checksum" to the check under test. The CRC at bytes 8 to 11 covers only the two
// flag bytes at 6 and 7, not the magic.
void fixHeaderCrc(Bytes& b) {
    Bytes crc;
    appendLE32(crc, crc32Of(b.substr(6, 2)));
    b.replace(8, 4, crc);
}

// Does the same for the footer, the last 12 bytes. Its first four bytes hold the CRC of the next
// six (backward size and flags); the closing two magic bytes are not covered. The file must end
// with the footer, so call this before adding any padding.
void fixFooterCrc(Bytes& b) {
    const size_t f = b.size() - 12;
    Bytes crc;
    appendLE32(crc, crc32Of(b.substr(f + 4, 6)));
    b.replace(f, 4, crc);
}

// Puts a hand-written index behind filler block bytes. Records are judged against the length of
// `blocks`, not its content, so the filler can be anything. A body such as {0, 1, 8, 5} reads as
// indicator 0, one record, unpadded size 8, uncompressed size 5.
Bytes withIndexBody(Bytes blocks, Bytes body, uint8_t flag = 0x00) {
    XzParts p;
    p.checkFlag = flag;
    p.blocks = std::move(blocks);
    p.indexBody = std::move(body);
    return p.assemble();
}

// Two stored blocks of 100 and 50 bytes. The default check type must stay different from 0x04,
// because the case where the footer disagrees with the header writes 0x04 into the footer.
Bytes validFile() { return xzStored({imageData(100, 1), imageData(50, 2)}).assemble(); }

struct ParseCase {
    const char* what;
    std::function<Bytes()> make;
    const char* reason;
};

// The first rule broken decides the reason, so a case for a late rule must satisfy all the earlier
// ones. That is why edited flags get a fresh CRC, and why most index bodies are padded to a
// multiple of four.
TEST(XZIntegrity, ParseFailuresEndWithTheirReasonInOrder) {
    // The sizes in the index cases are chosen to miss by little. Two records of 8 need 16 bytes
    // where only 12 precede the index, so they overrun it; one record of 8 in the same 12 bytes
    // leaves a gap of 4. An unpadded size of 4 with a CRC32 check leaves nothing for the block
    // itself. In front of a valid stream, four stray bytes count as a stream that is too short,
    // whereas four zero bytes give "bad header".
    const std::vector<ParseCase> cases = {
        {"31 bytes", [] { return validFile().substr(0, 31); }, "too short"},
        {"32 bytes are parsed further", [] { return validFile().substr(0, 32); }, "bad footer"},
        {"header magic", [] { auto b = validFile(); b[1] = 'X'; return b; }, "bad header"},
        {"header CRC", [] { auto b = validFile(); b[9] ^= 1; return b; }, "header checksum"},
        {"first flags byte", [] { auto b = validFile(); b[6] = 1; fixHeaderCrc(b); return b; },
         "unsupported check type"},
        {"reserved check bit (0x1A)", [] { auto p = xzStored({imageData(40)}); p.checkFlag = 0x1A; return p.assemble(); },
         "unsupported check type"},
        {"check 0x02", [] { auto p = xzStored({imageData(40)}); p.checkFlag = 0x02; return p.assemble(); },
         "unsupported check type"},
        {"footer magic", [] { auto b = validFile(); b.back() = 'Q'; return b; }, "bad footer"},
        {"footer byte 8", [] { auto b = validFile(); b[b.size() - 4] = 1; fixFooterCrc(b); return b; }, "bad footer"},
        {"footer check differs from header",
         [] { auto b = validFile(); b[b.size() - 3] = 0x04; fixFooterCrc(b); return b; }, "bad footer"},
        {"footer CRC", [] { auto b = validFile(); b[b.size() - 12] ^= 0x80; return b; }, "bad footer"},
        {"two bytes after the footer", [] { return validFile() + Bytes(2, '\0'); }, "bad footer"},
        {"stream padding, then other bytes", [] { return validFile() + Bytes(4, '\0') + Bytes("abcd"); },
         "bad footer"},
        {"backward size too large", [] { return xzStored({imageData(40)}).assemble(1u << 30); }, "bad index size"},
        {"index indicator 0x01",
         [] { auto p = xzStored({imageData(40)}); p.indexBody[0] = 1; return p.assemble(); }, "index checksum"},
        {"index CRC", [] { auto b = validFile(); b[b.size() - 16] ^= 1; return b; }, "index checksum"},
        {"index of only its CRC", [] { return withIndexBody(Bytes(4, 'b'), ""); }, "truncated index"},
        {"second record missing", [] { return withIndexBody(Bytes(8, 'b'), Bytes{0, 2, 8, 5}); }, "truncated index"},
        {"number runs past the index", [] { return withIndexBody(Bytes(8, 'b'), Bytes{0, 1, 8, '\x80'}); },
         "truncated index"},
        {"uncompressed size missing",
         [] { return withIndexBody(Bytes(8, 'b'), Bytes{0, 1, '\x88', '\x01'}); }, "truncated index"},
        {"ten-byte number",
         [] {
             // The block count here is eight 0xff bytes and one 0x80, nine bytes that all announce
             // another one. An .xz number has at most nine bytes, so the tenth makes it invalid.
             // The two zeros supply that tenth byte and pad the body to 12, so the number doesn't
             // simply run out of index.
             Bytes body(1, '\0');
             body += Bytes(8, '\xff');
             body += '\x80';
             body += Bytes(2, '\0');
             return withIndexBody(Bytes(8, 'b'), body);
         },
         "bad number in index"},
        {"no blocks", [] { return withIndexBody(Bytes(8, 'b'), Bytes{0, 0, 0, 0}); }, "bad block count"},
        {"too many blocks",
         [] { return withIndexBody(Bytes(8, 'b'), Bytes(1, '\0') + xzNumber(0x1000000) + Bytes(3, '\0')); },
         "bad block count"},
        {"unpadded size equal to the check size",
         [] { return withIndexBody(Bytes(8, 'b'), Bytes{0, 1, 4, 5}, 0x01); }, "bad block size"},
        {"unpadded size 0 without check", [] { return withIndexBody(Bytes(8, 'b'), Bytes{0, 1, 0, 5}); },
         "bad block size"},
        {"unpadded size past the index start",
         [] { return withIndexBody(Bytes(8, 'b'), Bytes(1, '\0') + Bytes{1} + xzNumber(1000) + Bytes{5, 0, 0, 0}); },
         "bad block size"},
        {"blocks overrun the index",
         [] { return withIndexBody(Bytes(12, 'b'), Bytes{0, 2, 8, 5, 8, 5, 0, 0}); }, "block overruns index"},
        {"a stream after other bytes", [] { return Bytes("abcd") + validFile(); }, "too short"},
        {"a stream after stream padding", [] { return Bytes(4, '\0') + validFile(); }, "bad header"},
        {"the first of two streams with a broken header",
         [] { auto b = validFile(); b[9] ^= 1; return b + validFile(); }, "header checksum"},
        {"the first of two streams with a broken index",
         [] { auto b = validFile(); b[b.size() - 16] ^= 1; return b + validFile(); }, "index checksum"},
        {"the last of two streams with a broken index",
         [] { auto b = validFile(); b[b.size() - 16] ^= 1; return validFile() + b; }, "index checksum"},
        {"other bytes between two streams", [] { return validFile() + Bytes("abcd") + validFile(); }, "bad footer"},
        {"a gap before the index", [] { return withIndexBody(Bytes(12, 'b'), Bytes{0, 1, 8, 5}); },
         "blocks don't meet the index"},
        {"non-zero index padding",
         [] { return withIndexBody(Bytes(8, 'b'), Bytes(1, '\0') + Bytes{1, 8} + xzNumber(200) + Bytes{0, 1, 0}); },
         "bad index padding"},
        {"a spare word in the index",
         [] { auto p = xzStored({imageData(40)}); p.indexBody += Bytes(4, '\0'); return p.assemble(); },
         "index length"},
    };
    // Each image is built only when its turn comes, and `what` names the failing row.
    for (const auto& c : cases) EXPECT_EQ(parseFailure(c.make()), c.reason) << c.what;
    // The base file of most cases is itself valid.
    EXPECT_EQ(parseFailure(validFile()), "");
}

TEST(XZIntegrity, JoinedStreamsAndPaddingListEveryStreamsBlocksInFileOrder) {
    const Bytes a = imageData(300'000, 3), b = imageData(1000, 4);
    // The first stream splits 300,000 bytes into three blocks and the second holds a single block.
    // They use different checks on purpose, so the joined file mixes CRC64 and SHA-256.
    const Bytes one = encodeXz(a, LZMA_CHECK_CRC64, 100'000), two = encodeXz(b, LZMA_CHECK_SHA256);
    const XZIntegrity first = parseBytes(one), second = parseBytes(two);
    ASSERT_EQ(first.blocks.size(), 3u);
    // Stream padding comes in multiples of four zero bytes, so only such lengths are tried.
    for (const size_t between : {size_t(0), size_t(4), size_t(12)}) {
        for (const size_t after : {size_t(0), size_t(8)}) {
            const XZIntegrity both = parseBytes(one + Bytes(between, '\0') + two + Bytes(after, '\0'));
            std::vector<XZIntegrity::Block> expected = first.blocks;
            for (XZIntegrity::Block block : second.blocks) {
                // Offsets count from the start of the whole file, so blocks of the second stream
                // move by the length of the first stream plus the padding between them.
                block.offset += one.size() + between;
                expected.push_back(block);
            }
            EXPECT_EQ(both.blocks, expected) << between << " bytes between, " << after << " after";
            // `check` reports the type of the first stream only. The Verifier below must still
            // accept the SHA-256 block of the second stream, so it can't rely on this value for
            // every block.
            EXPECT_EQ(both.check, XZIntegrity::Check::crc64);
            EXPECT_EQ(both.decodedSize(), int64_t(a.size() + b.size()));

            XZIntegrity::Verifier verifier(both);
            verifier.update(bytesOf(a), a.size());
            verifier.update(bytesOf(b), b.size());
            verifier.finish();
        }
    }
    // The same stream after itself, and a stream with only padding after it.
    EXPECT_EQ(parseBytes(two + two).blocks.size(), 2u);
    EXPECT_EQ(parseBytes(two + Bytes(4, '\0')).blocks, second.blocks);
}

TEST(XZIntegrity, ReadsBlocksOfLiblzmaFilesForEveryCheck) {
    const Bytes data = imageData(300000, 3);
    const struct {
        lzma_check check;
        XZIntegrity::Check expected;
        uint8_t flag;
    } checks[] = {{LZMA_CHECK_NONE, XZIntegrity::Check::none, 0x00},
                  {LZMA_CHECK_CRC32, XZIntegrity::Check::crc32, 0x01},
                  {LZMA_CHECK_CRC64, XZIntegrity::Check::crc64, 0x04},
                  {LZMA_CHECK_SHA256, XZIntegrity::Check::sha256, 0x0A}};
    for (const auto& c : checks) {
        const Bytes file = encodeXz(data, c.check, 100000);
        const XZIntegrity xz = parseBytes(file);
        EXPECT_EQ(xz.check, c.expected);
        // Fatal, because the loop below indexes three blocks.
        ASSERT_EQ(xz.blocks.size(), 3u);
        EXPECT_EQ(xz.decodedSize(), int64_t(data.size()));
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(xz.blocks[i].uncompressedSize, 100000u);
            // The stored check liblzma wrote equals the check of the block's bytes.
            const Bytes expected = xzCheckField(data.substr(i * 100000, 100000), c.flag);
            EXPECT_EQ(Bytes(xz.blocks[i].expected.begin(), xz.blocks[i].expected.end()), expected);
        }
    }
}

TEST(XZIntegrity, ReadsAFileFromDisk) {
    TempDir dir;
    const auto path = dir.path() / "os.img.xz";
    writeBytes(path, encodeXz(imageData(5000), LZMA_CHECK_CRC32));
    EXPECT_EQ(XZIntegrity::read(path).decodedSize(), 5000);
    // A file that can't be opened is a SystemError, while one that opens but holds no image is a
    // FirmwareError with a parse reason.
    EXPECT_THROW(XZIntegrity::read(dir.path() / "missing.img.xz"), SystemError);
    writeBytes(dir.path() / "empty.img.xz", "");
    if (auto e = thrownBy<FirmwareError>([&] { XZIntegrity::read(dir.path() / "empty.img.xz"); })) {
        EXPECT_EQ(e->text(), "not a valid .xz image (too short)");
    }
}

// Parses `file` after capping this process's address space at what it maps now plus
// `extra` bytes. 0 when the parse fails with `reason`; another code otherwise (13 for
// std::bad_alloc). Meant for a forked child.
int parseFailureUnderAddressCap(const std::filesystem::path& file, size_t extra, const std::string& reason) {
    // The cap applies to the whole process and is not lifted here, which is why a child has to run
    // this. Code 11 means the cap could not be set, 12 a different reason, and 14 a parse that
    // threw nothing.
    if (!test::capAddressSpace(extra)) return 11;
    try {
        XZIntegrity::read(file);
    } catch (const FirmwareError& e) {
        return e.text() == "not a valid .xz image (" + reason + ")" ? 0 : 12;
    } catch (const std::bad_alloc&) {
        return 13;
    }
    return 14;
}

// A 40-byte file whose index claims 16,777,215 records in an 8-byte body. Room for
// every claimed record would be 512 MiB; the child may grow by only 64 MiB.
TEST(XZIntegrity, ARecordCountBeyondTheIndexReservesNothingForIt) {
    // The claimed count is one below the 0x1000000 that the parse refuses as "bad block count", so
    // it gets past that rule and on to the records. At about 32 bytes a record, reserving by the
    // claimed count would need eight times the room allowed and end in code 13. _Exit hands the
    // code to the parent without running the exit handlers of the test process.
    const auto file = std::filesystem::path(FLINTEL_FIXTURES_DIR) / "xz-index-count-512MiB-reserve.img.xz";
    // The first record (unpadded size 0) is where the parse fails.
    EXPECT_EXIT(std::_Exit(parseFailureUnderAddressCap(file, 64u << 20, "bad block size")),
                ::testing::ExitedWithCode(0), "");
}

TEST(XZIntegrity, DecodedSizeRefusesASumPastTheSignedRange) {
    XZIntegrity xz;
    // 2^62 + (2^62 - 1) is 2^63 - 1, exactly the largest int64_t, so the sum still fits and one
    // more byte must not.
    xz.blocks = {{uint64_t(1) << 62, {}}, {(uint64_t(1) << 62) - 1, {}}};
    EXPECT_EQ(xz.decodedSize(), INT64_MAX);
    xz.blocks.push_back({1, {}});
    EXPECT_EQ(xz.decodedSize(), std::nullopt);
    // A single size can be out of range too. Converted to a signed value without a test, it would
    // come out as -1.
    xz.blocks = {{UINT64_MAX, {}}};
    EXPECT_EQ(xz.decodedSize(), std::nullopt);
}

TEST(Crc64, MatchesTheXzCheckValueAndTheByteWiseTable) {
    EXPECT_EQ(Crc64::of("123456789", 9), 0x995DC9BBDF1939FAULL);
    // `of` starts from an all-ones register and inverts the result, so no input gives 0. `update`
    // works on the bare register, which is why the comparisons below start from ~0 and invert at
    // the end.
    EXPECT_EQ(Crc64::of("", 0), 0u);
    const auto& table = Crc64::table();
    EXPECT_EQ(table[1], 0xB32E4CBE03A75F6FULL);
    const Bytes data = imageData(300, 9);
    // Eight start offsets cover every alignment within an 8-byte word. Lengths grow by 7, which
    // shares no factor with 8, so every remainder of a length divided by 8 occurs as well.
    for (size_t offset = 0; offset < 8; ++offset) {
        for (size_t length = 0; length + offset <= data.size(); length += 7) {
            uint64_t reg = ~0ULL;
            for (size_t i = 0; i < length; ++i)
                reg = table[(reg ^ uint8_t(data[offset + i])) & 0xFF] ^ (reg >> 8);
            ASSERT_EQ(Crc64::update(~0ULL, data.data() + offset, length), reg) << offset << " " << length;
        }
    }
    // Continuing across pieces gives the same register as one pass.
    uint64_t reg = Crc64::update(~0ULL, data.data(), 13);
    reg = Crc64::update(reg, data.data() + 13, data.size() - 13);
    EXPECT_EQ(~reg, Crc64::of(data.data(), data.size()));
}

// Parse failures have the same kind, so only the text tells a mismatch from them.
bool isMismatch(const FirmwareError& e) {
    return e.kind() == FirmwareError::Case::unreadable &&
           e.text() == "the image is corrupt (xz checksum mismatch). Download it again.";
}

// Feeds `data` one byte at a time; the index of the byte whose update threw, or -1.
int64_t firstFailingByte(XZIntegrity::Verifier& v, const Bytes& data) {
    for (size_t i = 0; i < data.size(); ++i) {
        try {
            // Runs of one byte make the returned index exact: a longer run would only show that
            // the failure lies somewhere inside it.
            v.update(bytesOf(data) + i, 1);
        } catch (const FirmwareError& e) {
            EXPECT_TRUE(isMismatch(e)) << e.message();
            return int64_t(i);
        }
    }
    // No update threw. The data may still be too short, which only `finish` can tell.
    return -1;
}

TEST(XZIntegrityVerifier, PassesEveryCheckTypeWithRunsOfAnyLength) {
    const Bytes data = imageData(250000, 4);
    for (lzma_check check : {LZMA_CHECK_NONE, LZMA_CHECK_CRC32, LZMA_CHECK_CRC64, LZMA_CHECK_SHA256}) {
        XZIntegrity::Verifier v(parseBytes(encodeXz(data, check, 60000)));
        // Seeded with the check type, so the run lengths vary between the types but repeat on
        // every run.
        std::mt19937 rng(check);
        size_t pos = 0;
        while (pos < data.size()) {
            // Runs of up to 70,000 bytes are longer than a 60,000-byte block, so one call may have
            // to close two blocks.
            const size_t n = std::min<size_t>(data.size() - pos, 1 + rng() % 70000);
            v.update(bytesOf(data) + pos, n);
            pos += n;
        }
        v.finish();
        // 250,000 bytes make four full blocks and one of 10,000. After `finish`, `block()` equals
        // the number of blocks.
        EXPECT_EQ(v.block(), 5);
    }
}

TEST(XZIntegrityVerifier, FailsOnTheByteThatEndsADamagedBlock) {
    const Bytes data = imageData(3000, 5);
    for (lzma_check check : {LZMA_CHECK_CRC32, LZMA_CHECK_CRC64, LZMA_CHECK_SHA256}) {
        XZIntegrity xz = parseBytes(encodeXz(data, check, 1000));
        // Damages the stored check and leaves the data intact. Without a check there would be no
        // byte to flip, so that type is left out of this loop.
        xz.blocks[1].expected[0] ^= 1;
        XZIntegrity::Verifier v(xz);
        // Block 1 covers bytes 1000 to 1999. The mismatch must surface on its last byte, not on
        // the first byte of the next block.
        EXPECT_EQ(firstFailingByte(v, data), 1999) << check;
        EXPECT_EQ(v.block(), 1); // it stays on the failed block
    }
    // Bytes that differ from what the block's check covers fail the same way.
    XZIntegrity::Verifier v(parseBytes(encodeXz(data, LZMA_CHECK_CRC64, 1000)));
    Bytes changed = data;
    // Byte 2100 lies in the block from 2000 to 2999, so the change is reported only at 2999, when
    // that block is complete.
    changed[2100] ^= 0x40;
    EXPECT_EQ(firstFailingByte(v, changed), 2999);
}

TEST(XZIntegrityVerifier, OneExtraOrOneMissingByteFails) {
    const Bytes data = imageData(3000, 6);
    for (lzma_check check : {LZMA_CHECK_NONE, LZMA_CHECK_CRC32}) {
        const XZIntegrity xz = parseBytes(encodeXz(data, check, 1000));
        {
            XZIntegrity::Verifier v(xz);
            // All three blocks are closed after byte 2999, so the extra byte at index 3000 is
            // refused by `update` itself, even without a check.
            EXPECT_EQ(firstFailingByte(v, data + "x"), int64_t(data.size()));
        }
        {
            XZIntegrity::Verifier v(xz);
            // With one byte missing the last block is still open. `update` has no reason to
            // object, so the failure has to come from `finish`.
            v.update(bytesOf(data), data.size() - 1);
            if (auto e = thrownBy<FirmwareError>([&] { v.finish(); })) {
                EXPECT_TRUE(isMismatch(*e));
            }
        }
    }
}

TEST(XZIntegrityVerifier, WithoutChecksTheBlockSizesStillCount) {
    // Check none: a block boundary in the wrong place is invisible, but a wrong total is not.
    XZIntegrity xz;
    xz.check = XZIntegrity::Check::none;
    xz.blocks = {{10, {}}, {0, {}}, {5, {}}};
    XZIntegrity::Verifier v(xz);
    v.update(bytesOf(Bytes(10, 'a')), 10);
    // The first block closes with its tenth byte, but the empty block after it stays current until
    // more data or the end arrives.
    EXPECT_EQ(v.block(), 1);
    v.update(bytesOf(Bytes(5, 'b')), 5); // closes the empty block, then the last
    EXPECT_EQ(v.block(), 3);
    v.finish();

    XZIntegrity::Verifier shortOne(xz);
    // The blocks add up to 15 bytes, so 14 leave the last one a byte short.
    shortOne.update(bytesOf(Bytes(14, 'a')), 14);
    EXPECT_THROW(shortOne.finish(), FirmwareError);
}

TEST(XZIntegrityVerifier, AnEmptyBlockBetweenTwoOthersPasses) {
    const Bytes a = imageData(700, 1), b = imageData(300, 2);
    for (uint8_t flag : {0x00, 0x01, 0x04, 0x0A}) {
        const XZIntegrity xz = parseBytes(xzStored({a, "", b}, flag).assemble());
        ASSERT_EQ(xz.blocks.size(), 3u);
        if (flag == 0x01) {
            // The CRC32 of no data is 0, so the stored field is four zero bytes.
            EXPECT_EQ(xz.blocks[1].expected, (std::vector<uint8_t>{0, 0, 0, 0}));
        }
        XZIntegrity::Verifier v(xz);
        const Bytes all = a + b;
        // A single run crosses both boundaries: 700 bytes close the first block, the empty one
        // closes on the way, and 300 bytes fill the last.
        v.update(bytesOf(all), all.size());
        v.finish();
        EXPECT_EQ(v.block(), 3);
    }
    // An empty block at the end is closed by the end-of-data rule.
    XZIntegrity::Verifier v(parseBytes(xzStored({a, ""}, 0x04).assemble()));
    v.update(bytesOf(a), a.size());
    // After 700 bytes the trailing empty block is still open, as no further byte comes to close
    // it. `finish` closes it and moves `block()` to 2.
    EXPECT_EQ(v.block(), 1);
    v.finish();
    EXPECT_EQ(v.block(), 2);
}

} // namespace FLINTEL_TEST_FILE
