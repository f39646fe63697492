/*
 * Checks the comparison of a firmware file with a published checksum list, from finding digests in
 * text up to the whole check. The lists come from a loopback server, and the files are written to
 * a temporary folder. A check hashes the file as it is and, for a compressed image, the decoded
 * image too; either digest in the list is a match. The tests keep three results apart: a mismatch,
 * a file left unchecked, and a read error, which is thrown.
 */
#include "writing/FirmwareChecksum.h"

#include "base/Error.h"
#include "base/Fd.h"
#include "releases/LoopbackServer.h"
#include "writing/DownloadError.h"
#include "writing/ImageStream_p.h"
#include "writing/WritingFixtures.h"
#include "support/PlainHttpHost.h"
#include "support/Thrown.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace flintel {
namespace FLINTEL_TEST_FILE {

namespace fs = std::filesystem;
using namespace std::chrono;
using test::thrownBy;
using FirmwareChecksum::Outcome;

// Hashes in memory, apart from the file and stream reading under test, to give the expected
// values.
std::string sha(const std::string& bytes) { return hexString(Sha256::of(bytes.data(), bytes.size())); }

std::string upper(std::string s) {
    // toupper is undefined for negative values, which a plain char may hold, hence the cast to
    // unsigned char first.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The size is taken from the caller and not from the disk, so a source can also describe a path
// that is missing, a folder or a FIFO.
FirmwareSource sourceOfSize(const fs::path& path, ImageEncoding encoding, int64_t size) {
    FirmwareSource source;
    source.url = path;
    source.kind = FirmwareSource::Kind::image(std::move(encoding));
    source.fileSize = size;
    return source;
}

// Digests come back in lower case and without regard to the layout around them. The length of the
// whole run of hex digits decides: 65 digits give nothing, not their first 64.
TEST(ChecksumList, DigestsAreExactly64HexDigits) {
    const std::string a(64, 'a');
    const std::string mixed = "0123456789ABCDEFabcdef0123456789ABCDEFabcdef0123456789ABCDEFabcd";
    const std::string sha1(40, 'b');
    struct Case {
        std::string text;
        std::set<std::string> digests;
    };
    const Case cases[] = {
        {upper(a) + "  fw.img\n", {a}},
        {mixed + " *fw.img\r\n" + a + "  other.img\n", {a, "0123456789abcdefabcdef0123456789abcdefabcdef0123456789abcdefabcd"}},
        {sha1 + "  fw.img\n", {}},                     // SHA-1
        {std::string(128, 'c') + "  fw.img\n", {}},    // SHA-512
        {a + "1  fw.img\n", {}},                        // glued to a further digit
        {"sha256:" + a + "g", {a}},                     // a non-hex letter ends the run
        {"SHA256 (fw.img) = " + a, {a}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(FirmwareChecksum::hashes(c.text), c.digests) << c.text;
}

// The expected text is the well-known SHA-256 of "abc". Each byte must give two digits, so 0x0a is
// "0a" and zero is "00"; a dropped leading zero would shorten the joined digest.
TEST(ChecksumList, HexPairsAreTheDigestTextForm) {
    Sha256Digest digest = Sha256::of("abc", 3);
    auto pairs = hexPairs(digest);
    ASSERT_EQ(pairs.size(), 32u);
    std::string joined;
    for (const auto& p : pairs) joined += p;
    EXPECT_EQ(joined, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    Sha256Digest small{};
    small[0] = 0x0a;
    EXPECT_EQ(hexPairs(small)[0], "0a");
    EXPECT_EQ(hexPairs(small)[1], "00");
}

TEST(ChecksumHashes, FileAndImageHashes) {
    TempDir dir;
    // The second piece is a partial one of 1,048,593 bytes, so the end of the file is covered as
    // well.
    const std::string image = test::imageData(5 * 1024 * 1024 + 17); // more than one 4 MiB piece
    const fs::path raw = dir.path() / "fw.img";
    const fs::path gz = dir.path() / "fw.img.gz";
    writeFile(raw, image);
    const std::string packed = test::gzipMember(image);
    writeFile(gz, packed);

    EXPECT_EQ(FirmwareChecksum::fileHash(raw), sha(image));
    EXPECT_EQ(FirmwareChecksum::fileHash(gz), sha(packed));
    // The same gzip file has two digests: fileHash covers the packed bytes, imageHash what they
    // decode to.
    EXPECT_EQ(FirmwareChecksum::imageHash(sourceOfSize(gz, ImageEncoding::gzip(), int64_t(packed.size()))), sha(image));
    EXPECT_THROW(FirmwareChecksum::fileHash(dir.path() / "missing"), SystemError);

    std::stop_source stopped;
    // Stopped before the calls begin, so both must notice the token by themselves. They throw,
    // whereas check answers a stop with an outcome, as the last test shows.
    stopped.request_stop();
    EXPECT_THROW(FirmwareChecksum::fileHash(raw, stopped.get_token()), CancellationError);
    EXPECT_THROW(FirmwareChecksum::imageHash(sourceOfSize(raw, ImageEncoding::raw(), int64_t(image.size())),
                                             stopped.get_token()),
                 CancellationError);
}

// The raw-content host on a loopback server, serving whatever `lists` holds.
class ChecksumCheck : public ::testing::Test {
protected:
    void SetUp() override {
        // The handler runs on a server thread while the test adds lists, so both sides take the
        // mutex. The captured part of the path is the key into the map.
        host.server.Get(R"(/lists/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            auto it = lists.find(req.matches[1]);
            if (it == lists.end()) {
                res.status = 404;
                res.set_content("404: Not Found", "text/plain");
                return;
            }
            res.set_content(it->second, "application/octet-stream");
        });
    }

    // Serving a name again replaces its text. The returned URL is what the check is given.
    std::string serve(const std::string& name, std::string body) {
        std::lock_guard lock(mutex);
        lists[name] = std::move(body);
        return host.base() + "/lists/" + name;
    }

    TempDir dir;
    // Checksum lists come from the raw-content host.
    test::PlainHttpHost plainHost{"FLINTEL_GITHUB_RAW"};
    test::LoopbackServer host;
    std::mutex mutex;
    std::map<std::string, std::string> lists;
};

// A mismatch needs a list that was read and holds at least one SHA-256 digest, none of them the
// file's. A list without such a digest says nothing about the file, so the outcome is unchecked.
TEST_F(ChecksumCheck, Outcomes) {
    const std::string image = test::imageData(300000, 7);
    const std::string packed = test::gzipMember(image);
    const fs::path raw = dir.path() / "fw.img";
    const fs::path gz = dir.path() / "fw.img.gz";
    const fs::path zip = dir.path() / "fw.zip";
    writeFile(raw, image);
    writeFile(gz, packed);
    // The bytes only start like a zip. A file set is compared by the hash of the file itself, so
    // the check must reach its answer without unpacking it.
    writeFile(zip, "PK\x03\x04 not really an archive");
    FirmwareSource rawSource = sourceOfSize(raw, ImageEncoding::raw(), int64_t(image.size()));
    FirmwareSource gzSource = sourceOfSize(gz, ImageEncoding::gzip(), int64_t(packed.size()));
    FirmwareSource zipSource;
    zipSource.url = zip;
    zipSource.kind = FirmwareSource::Kind::files(3);
    zipSource.fileSize = 30;

    const std::string other = sha("something else");
    // A list holding the file's digest, padded to exactly the largest size still read.
    std::string atLimit = sha(image) + "  fw.img\n";
    atLimit.resize(262143, '\n');
    // The matching digest is still in the first line, so "unchecked" shows that a list over the
    // limit is dropped whole, not cut short and used.
    std::string overLimit = atLimit + std::string(300000 - atLimit.size(), '\n');

    struct Case {
        const char* what;
        FirmwareSource source;
        std::string list;
        Outcome outcome;
    };
    const Case cases[] = {
        {"upper-case digest of the file", rawSource, upper(sha(image)) + "  fw.img\n", Outcome::matches},
        {"raw image not listed", rawSource, other + "  fw.img\n", Outcome::mismatch},
        {"SHA-1 list only", rawSource, std::string(40, 'a') + "  fw.img\n", Outcome::unchecked},
        {"gzip matched by its decoded image", gzSource, other + "  x\n" + sha(image) + "  fw.img\n", Outcome::matches},
        {"gzip matched by the file itself", gzSource, sha(packed) + "  fw.img.gz\n", Outcome::matches},
        {"gzip not listed", gzSource, other + "\n", Outcome::mismatch},
        {"file set not listed", zipSource, other + "\n", Outcome::mismatch},
        {"file set listed", zipSource, sha(readFile(zip)) + "\n", Outcome::matches},
        {"list of 262,143 bytes is read", rawSource, atLimit, Outcome::matches},
        {"list of 300,000 bytes is not", rawSource, overLimit, Outcome::unchecked},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A fresh name for each case, so that no case sees another's list.
        std::string url = serve("list" + std::to_string(n++), c.list);
        EXPECT_EQ(FirmwareChecksum::check(c.source, url), c.outcome) << c.what;
    }

    // A list that can't be fetched, whether the server answers 404 or nothing answers at all,
    // leaves the file unchecked; no error reaches the caller.
    EXPECT_EQ(FirmwareChecksum::check(rawSource, host.base() + "/lists/absent"), Outcome::unchecked);
    EXPECT_EQ(FirmwareChecksum::check(rawSource, "http://127.0.0.1:1/unreachable"), Outcome::unchecked);
}

// A file that can't be read is told as that, never as a file that doesn't match.
TEST_F(ChecksumCheck, AFileThatCantBeReadIsAReadErrorNotAMismatch) {
    const fs::path gone = dir.path() / "gone.img";
    const fs::path folder = dir.path() / "folder.img";
    // Unlike a missing path, a folder can be opened for reading on POSIX systems and fails only
    // when read.
    fs::create_directory(folder);
    FirmwareSource fileSet = sourceOfSize(gone, ImageEncoding::raw(), 10);
    fileSet.kind = FirmwareSource::Kind::files(3);
    const struct {
        const char* what;
        FirmwareSource source;
    } cases[] = {
        {"an image that is gone", sourceOfSize(gone, ImageEncoding::raw(), 10)},
        {"a gzip image that is gone", sourceOfSize(gone, ImageEncoding::gzip(), 10)},
        {"a file set that is gone", fileSet},
        {"a folder", sourceOfSize(folder, ImageEncoding::raw(), 10)},
    };
    // The list has to hold a SHA-256 digest: with none, the outcome could be unchecked with no
    // read error to see.
    const std::string url = serve("list", sha("something else") + "  fw.img\n");
    for (const auto& c : cases) {
        auto error = thrownBy<SystemError>([&] { FirmwareChecksum::check(c.source, url); });
        // Ends the test here if nothing was thrown, since the next line dereferences the optional.
        ASSERT_TRUE(error) << c.what;
        EXPECT_NE(error->message().find(c.source.url.string()), std::string::npos) << c.what << ": " << error->message();
    }
}

// The file is read twice, once as it is and once as the image it holds: the
// second read failing is as much a read error as the first, while data the
// decoder refuses is an image that doesn't match.
TEST_F(ChecksumCheck, AnImageThatCantBeReadTheSecondTimeIsAReadErrorNotAMismatch) {
    const std::string image = test::imageData(300000, 9);
    const std::string packed = test::gzipMember(image);
    std::string damaged = packed;
    // A gzip header without optional fields takes ten bytes, so index 10 is the first DEFLATE
    // byte. The low three bits of 0xff are all set: the final-block flag, then type 3.
    damaged[10] = '\xff'; // the first DEFLATE block's type is the reserved one
    writeFile(dir.path() / "fw.img", image);
    writeFile(dir.path() / "fw.img.gz", packed);
    writeFile(dir.path() / "damaged.img.gz", damaged);
    const FirmwareSource raw = sourceOfSize(dir.path() / "fw.img", ImageEncoding::raw(), int64_t(image.size()));
    const FirmwareSource gz = sourceOfSize(dir.path() / "fw.img.gz", ImageEncoding::gzip(), int64_t(packed.size()));
    const FirmwareSource bad =
        sourceOfSize(dir.path() / "damaged.img.gz", ImageEncoding::gzip(), int64_t(damaged.size()));
    const std::string url = serve("list", sha("something else") + "  fw.img\n");

    // The failure setting outlives a single call, so a destructor resets it; a failed ASSERT_TRUE
    // returns from the test early and would otherwise leave it on for later tests.
    struct ReadsFail {
        ReadsFail() { failImageFileReadsForTesting(EIO); }
        ~ReadsFail() { failImageFileReadsForTesting(0); }
    };
    {
        ReadsFail failing;
        for (const FirmwareSource& source : {raw, gz}) {
            auto error = thrownBy<SystemError>([&] { FirmwareChecksum::check(source, url); });
            ASSERT_TRUE(error) << source.url;
            EXPECT_EQ(error->code(), EIO) << source.url;
        }
    }
    // Reads work again from here on. The damaged file now fails in the decoder, and the sound one
    // is simply not listed; both are mismatches.
    EXPECT_EQ(FirmwareChecksum::check(bad, url), Outcome::mismatch);
    EXPECT_EQ(FirmwareChecksum::check(gz, url), Outcome::mismatch);
}

// Only the image's own data can fail to match: a decoder that can't run (here one
// asked for a dictionary past what it may take) leaves the file unchecked.
TEST_F(ChecksumCheck, AnImageTheDecoderCantRunOnIsUnchecked) {
    const fs::path greedy = fs::path(FLINTEL_FIXTURES_DIR) / "xz-lzma2-dict-4GiB.img.xz";
    const FirmwareSource xz = sourceOfSize(greedy, ImageEncoding::xz(), int64_t(fs::file_size(greedy)));
    const std::string url = serve("list", sha("something else") + "  os.img\n");
    // The list is usable and doesn't name this file, so a decoder that ran to the end would have
    // given a mismatch.
    EXPECT_EQ(FirmwareChecksum::check(xz, url), Outcome::unchecked);
}

// fetchHashes throws the download error that check turns into "unchecked".
TEST_F(ChecksumCheck, FetchErrorsAndRequest) {
    EXPECT_EQ(thrownBy<DownloadError>([&] { FirmwareChecksum::fetchHashes(host.base() + "/lists/absent"); }),
              DownloadError::http(404));
    std::string digest(64, 'e');
    // The two leading bytes are not valid UTF-8; the digest must be found all the same.
    EXPECT_EQ(FirmwareChecksum::fetchHashes(serve("ok", "\xff\xfe" + digest + "  fw.img\n")), std::set{digest});
    // The last request seen is the fetch just made, and its User-Agent is what the server was
    // told.
    auto seen = host.seen();
    ASSERT_FALSE(seen.empty());
    auto agent = seen.back().headers.find("User-Agent");
    ASSERT_NE(agent, seen.back().headers.end());
    EXPECT_EQ(agent->second, "Flintel");
}

TEST_F(ChecksumCheck, StoppedWhileHashingAnImageIsUnchecked) {
    // The image is a FIFO, so the test decides when each hash gets its bytes and
    // can stop the check while both hashes are still reading.
    const fs::path fifo = dir.path() / "fw.img";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The size is only stated, as a FIFO has none of its own.
    FirmwareSource source = sourceOfSize(fifo, ImageEncoding::raw(), 1 << 20);
    std::string url = serve("list", sha("not this image") + "  fw.img\n");

    std::stop_source stop;
    // An int and not an Outcome, so that -1 can mean the check is still running; atomic because
    // the checker thread writes it while this one polls.
    std::atomic<int> outcome{-1};
    std::thread checker([&] { outcome = int(FirmwareChecksum::check(source, url, stop.get_token())); });

    // A FIFO opens for writing only while someone reads it: the file hash is
    // then under way (the list was fetched). Stop, and keep handing out bytes
    // so that both hashes get a whole piece after the stop; bytes written between the
    // two readers wait in the pipe.
    ::signal(SIGPIPE, SIG_IGN);
    int fd = -1;
    auto deadline = steady_clock::now() + seconds(5);
    // With O_NONBLOCK, opening a FIFO for writing fails at once while it has no reader, so this
    // polls, for five seconds at most.
    while ((fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(1));
    ASSERT_GE(fd, 0);
    // This byte goes in before the stop. The hash can't finish on it, because a reader sees no end
    // of file while the write end is open.
    ASSERT_EQ(::write(fd, "a", 1), 1);
    stop.request_stop();
    const std::string chunk(65536, 'b');
    while (outcome == -1 && steady_clock::now() < deadline) {
        // The write fails when the pipe is full or has no reader at the moment. SIGPIPE is
        // ignored, so the failure is only a return value, and the loop tries again.
        if (::write(fd, chunk.data(), chunk.size()) <= 0) std::this_thread::sleep_for(milliseconds(1));
    }
    ::close(fd);
    // Joined after the write end is closed, so that a hash still reading gets end of file instead
    // of waiting for more.
    checker.join();
    // The list holds only another digest, so without the stop this would be a mismatch; a check
    // cut short must not claim one.
    EXPECT_EQ(outcome.load(), int(Outcome::unchecked));
}

} // namespace FLINTEL_TEST_FILE
} // namespace flintel
