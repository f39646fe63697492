#include "releases/DownloadCache.h"

#include "base/Error.h"
#include "base/Fd.h"
#include "base/Sha256.h"
#include "platform/Http.h"
#include "releases/LoopbackServer.h"
#include "support/Deflated.h"
#include "support/HeldLocks.h"
#include "support/PlainHttpHost.h"
#include "support/Thrown.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <stop_token>
#include <sys/file.h>
#include <thread>

namespace flintel {
namespace FLINTEL_TEST_FILE {

namespace fs = std::filesystem;
using namespace std::chrono;
using flintel::test::thrownBy;

std::string digestOf(const std::string& bytes) {
    return "sha256:" + hexString(Sha256::of(bytes.data(), bytes.size()));
}

std::vector<fs::path> filesUnder(const fs::path& root) {
    std::vector<fs::path> files;
    if (!fs::exists(root)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (!entry.is_directory()) files.push_back(entry.path());
    return files;
}

// Collects progress from whatever thread reports it.
struct ProgressLog {
    std::function<void(double)> callback() {
        return [this](double fraction) {
            std::lock_guard lock(mutex);
            fractions.push_back(fraction);
        };
    }
    std::vector<double> all() {
        std::lock_guard lock(mutex);
        return fractions;
    }
    std::mutex mutex;
    std::vector<double> fractions;
};

// A caches folder of its own and a loopback server as the download host.
class DownloadCache : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_CACHE_HOME", caches.path().c_str(), 1);
        payload.resize(300000);
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 131) ^ (i >> 7));
        host.server.Get("/dl/fw.img", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(payload, "application/octet-stream");
        });
    }

    ReleaseAsset asset(const std::string& path = "/dl/fw.img") const {
        ReleaseAsset a;
        a.tag = "2.0";
        a.name = "fw.img";
        a.url = host.base() + path;
        a.size = static_cast<int64_t>(payload.size());
        a.digest = digestOf(payload);
        return a;
    }

    fs::path appCache() const { return caches.path() / "com.quarvo.flintel"; }
    fs::path firmwareRoot() const { return appCache() / "firmware"; }
    fs::path incoming() const { return appCache() / "incoming"; }
    fs::path expectedFile() const { return firmwareRoot() / "owner_fw" / "2.0" / "fw.img"; }

    TempDir caches;
    std::string payload;
    // Release files come from the web host.
    test::PlainHttpHost plainHost;
    test::LoopbackServer host;
};

TEST_F(DownloadCache, DownloadsVerifiesAndThenReusesWithoutAnyRequest) {
    ProgressLog first;
    fs::path file = FirmwareDownloader::download(asset(), "owner/fw", first.callback());
    EXPECT_EQ(file, expectedFile());
    EXPECT_EQ(readFile(file), payload);
    EXPECT_EQ(filesUnder(appCache()), std::vector<fs::path>{file}); // nothing else left anywhere
    auto reported = first.all();
    ASSERT_FALSE(reported.empty());
    EXPECT_EQ(reported.back(), 1.0);
    EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));
    EXPECT_EQ(host.requestCount(), 1u);

    ProgressLog second;
    EXPECT_EQ(FirmwareDownloader::download(asset(), "owner/fw", second.callback()), file);
    EXPECT_EQ(host.requestCount(), 1u);
    EXPECT_EQ(second.all(), std::vector<double>{1.0});
}

// A .gz file a server sends with "Content-Encoding: gzip", as some store them, is
// stored as served: its published digest is of those bytes. No encoding is asked
// for, and progress follows the bytes stored, reaching the end with the last.
TEST_F(DownloadCache, AnEncodedAnswerIsStoredAsServed) {
    const std::string gz = test::gzipped(std::string(3'000'000, 'i'));
    host.server.Get("/dl/fw.img.gz", [&](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Encoding", "gzip");
        res.set_content(gz, "application/gzip");
    });
    ReleaseAsset packed = asset("/dl/fw.img.gz");
    packed.name = "fw.img.gz";
    packed.size = static_cast<int64_t>(gz.size());
    packed.digest = digestOf(gz);
    ProgressLog progress;
    const fs::path file = FirmwareDownloader::download(packed, "owner/fw", progress.callback());
    EXPECT_EQ(readFile(file), gz);
    ASSERT_EQ(host.requestCount(), 1u);
    EXPECT_FALSE(host.seen()[0].headers.contains("Accept-Encoding"));
    const auto reported = progress.all();
    EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));
    // The last write and the verified file each report the whole; nothing before them does.
    ASSERT_GE(reported.size(), 2u);
    EXPECT_LE(std::count(reported.begin(), reported.end(), 1.0), 2);
    EXPECT_EQ(reported.back(), 1.0);
}

// The download is written through the descriptor its temporary file is held (and
// locked) on; the file is never opened again by its name.
TEST_F(DownloadCache, TheTemporaryFileIsOpenedOnce) {
    std::atomic<int> opened{-1};
    host.server.Get("/dl/counted", [&](const httplib::Request&, httplib::Response& res) {
        const fs::path folder = fs::canonical(incoming());
        int count = 0;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            const fs::path target = fs::read_symlink(entry.path(), ec);
            if (!ec && target.parent_path() == folder) ++count;
        }
        opened = count;
        res.set_content(payload, "application/octet-stream");
    });
    EXPECT_EQ(readFile(FirmwareDownloader::download(asset("/dl/counted"), "owner/fw", {})), payload);
    EXPECT_EQ(opened, 1);
}

TEST_F(DownloadCache, AlteredOrResizedCacheFileIsFetchedAgainAndReplaced) {
    fs::create_directories(expectedFile().parent_path());
    std::string altered = payload;
    altered[1000] ^= 0x55;
    for (const std::string& stale : {altered, payload.substr(10)}) {
        writeFile(expectedFile(), stale);
        size_t before = host.requestCount();
        EXPECT_EQ(FirmwareDownloader::download(asset(), "owner/fw", {}), expectedFile());
        EXPECT_EQ(host.requestCount(), before + 1);
        EXPECT_EQ(readFile(expectedFile()), payload);
    }
    // A folder standing where the file belongs goes the same way.
    fs::remove(expectedFile());
    fs::create_directories(expectedFile() / "inside");
    writeFile(expectedFile() / "inside" / "x", "x");
    EXPECT_EQ(FirmwareDownloader::download(asset(), "owner/fw", {}), expectedFile());
    EXPECT_EQ(readFile(expectedFile()), payload);
}

TEST_F(DownloadCache, UpperCaseDigestMatches) {
    ReleaseAsset a = asset();
    std::string hex = a.digest->substr(7);
    std::transform(hex.begin(), hex.end(), hex.begin(), ::toupper);
    a.digest = "sha256:" + hex;
    EXPECT_EQ(readFile(FirmwareDownloader::download(a, "owner/fw", {})), payload);
    EXPECT_TRUE(FirmwareDownloader::fileMatches(expectedFile(), a.digest));
}

TEST_F(DownloadCache, WithoutAUsableDigestNothingIsFetched) {
    for (std::optional<std::string> digest : {std::optional<std::string>(), std::optional<std::string>("md5:0123"),
                                              std::optional<std::string>("SHA256:" + asset().digest->substr(7))}) {
        ReleaseAsset a = asset();
        a.digest = digest;
        EXPECT_EQ(thrownBy<DownloadError>([&] { FirmwareDownloader::download(a, "owner/fw", {}); }),
                  DownloadError::noChecksum("fw.img"))
            << digest.value_or("<none>");
    }
    EXPECT_EQ(host.requestCount(), 0u);
}

TEST_F(DownloadCache, BadAnswersLeaveNothingInTheCache) {
    // Fewer bytes than listed, more bytes than listed (sent without end), the
    // right size with other content, an error status, a redirect loop.
    host.server.Get("/dl/short", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(payload.substr(0, payload.size() / 2), "application/octet-stream");
    });
    host.server.Get("/dl/endless", [this](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
            std::string block(65536, 'x');
            return !host.stopping && sink.write(block.data(), block.size());
        });
    });
    host.server.Get("/dl/other", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(payload.size(), 'z'), "application/octet-stream");
    });
    host.server.Get("/dl/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("Not Found", "text/plain");
    });
    host.server.Get("/dl/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/dl/loop"); });

    auto expectMismatch = [&](const std::string& path) {
        auto e = thrownBy<DownloadError>([&] { FirmwareDownloader::download(asset(path), "owner/fw", {}); });
        EXPECT_EQ(e, DownloadError::checksumMismatch("fw.img")) << path;
        if (e) {
            EXPECT_EQ(e->message(), "fw.img didn't match its published checksum, so it wasn't used. Try again.");
        }
        EXPECT_TRUE(filesUnder(appCache()).empty()) << path;
    };
    expectMismatch("/dl/short");
    expectMismatch("/dl/endless");
    expectMismatch("/dl/other");
    // The published digest, but a listed size the file doesn't have.
    ReleaseAsset resized = asset();
    resized.size += 1;
    EXPECT_EQ(thrownBy<DownloadError>([&] { FirmwareDownloader::download(resized, "owner/fw", {}); }),
              DownloadError::checksumMismatch("fw.img"));

    // A file that isn't there won't be with time.
    auto missing = thrownBy<DownloadError>([&] { FirmwareDownloader::download(asset("/dl/missing"), "owner/fw", {}); });
    EXPECT_EQ(missing, DownloadError::fileMissing("fw.img"));
    if (missing) {
        EXPECT_EQ(missing->message(), "fw.img isn't on the server (HTTP 404).");
    }
    EXPECT_THROW(FirmwareDownloader::download(asset("/dl/loop"), "owner/fw", {}), platform::HttpError);
    EXPECT_TRUE(filesUnder(appCache()).empty());
    // Nor any folder a failed attempt made for the repository or its tag.
    EXPECT_TRUE(fs::is_empty(firmwareRoot()));

    // A folder already there (an earlier tag's) stays.
    FirmwareDownloader::download(asset(), "owner/fw", {});
    ReleaseAsset other = asset("/dl/missing");
    other.tag = "3.0";
    EXPECT_THROW(FirmwareDownloader::download(other, "owner/fw", {}), DownloadError);
    EXPECT_EQ(filesUnder(appCache()), std::vector<fs::path>{expectedFile()});
    EXPECT_FALSE(fs::exists(firmwareRoot() / "owner_fw" / "3.0"));
}

// An error answer whose body never ends fails at once with its status, and its
// body never shows as progress.
TEST_F(DownloadCache, AnErrorAnswerWithAnEndlessBodyFailsAtOnce) {
    host.server.Get("/dl/broken", [this](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        res.set_chunked_content_provider("text/html", [this](size_t, httplib::DataSink& sink) {
            std::string block(65536, 'x');
            return !host.stopping && sink.write(block.data(), block.size());
        });
    });
    // Stops a download that reads on; the error ends it long before.
    std::stop_source stop;
    std::jthread watchdog([&stop](std::stop_token finished) {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        if (!wake.wait_for(lock, finished, seconds(20), [] { return false; })) stop.request_stop();
    });
    ProgressLog progress;
    EXPECT_EQ(thrownBy<DownloadError>([&] {
                  FirmwareDownloader::download(asset("/dl/broken"), "owner/fw", progress.callback(), stop.get_token());
              }),
              DownloadError::http(500));
    EXPECT_TRUE(progress.all().empty());
    EXPECT_TRUE(filesUnder(appCache()).empty());
}

TEST_F(DownloadCache, RedirectToAnotherPathIsFollowed) {
    host.server.Get("/releases/download/2.0/fw.img", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/dl/fw.img", 302);
    });
    EXPECT_EQ(readFile(FirmwareDownloader::download(asset("/releases/download/2.0/fw.img"), "owner/fw", {})), payload);
    EXPECT_EQ(host.requestCount(), 2u);
}

TEST_F(DownloadCache, CancellingMidDownloadStopsAndLeavesNothing) {
    // The server sends a first part, then trickles.
    host.server.Get("/dl/slow", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(payload.size(), "application/octet-stream",
                                 [this](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset > 0) host.pause(milliseconds(200));
                                     if (host.stopping) return false;
                                     size_t n = std::min<size_t>(16384, payload.size() - offset);
                                     return sink.write(payload.data() + offset, n);
                                 });
    });
    std::stop_source stop;
    std::atomic<int> calls{0};
    auto onProgress = [&](double fraction) {
        calls++;
        if (fraction > 0) stop.request_stop();
    };
    auto start = steady_clock::now();
    EXPECT_THROW(FirmwareDownloader::download(asset("/dl/slow"), "owner/fw", onProgress, stop.get_token()),
                 CancellationError);
    EXPECT_LT(steady_clock::now() - start, seconds(5));
    EXPECT_GT(calls.load(), 0);
    EXPECT_TRUE(filesUnder(appCache()).empty());
}

TEST_F(DownloadCache, HostileNamesStayInsideTheCache) {
    struct Case {
        std::string tag, name;
    };
    const Case cases[] = {{"2.0", "../../escape.img"}, {"2.0", ".."},        {"2.0", "sub/fw.img"},
                          {"../../..", "fw.img"},      {"", "fw.img"},        {"2.0", ""},
                          {"release/..", "fw.img"},    {"a/../../b", "fw.img"}, {"/etc", "fw.img"},
                          {"a//b", "fw.img"},          {"a/", "fw.img"},      {"a/./b", "fw.img"},
                          {std::string("a/b\0c", 5), "fw.img"},
                          // Longer than a file name may be: refused before it is fetched.
                          {"2.0", std::string(252, 'n') + ".img"}};
    for (const auto& c : cases) {
        ReleaseAsset a = asset();
        a.tag = c.tag;
        a.name = c.name;
        EXPECT_THROW(FirmwareDownloader::download(a, "owner/fw", {}), SystemError) << c.tag << " " << c.name;
    }
    EXPECT_EQ(host.requestCount(), 0u);
    EXPECT_TRUE(filesUnder(caches.path()).empty());
    EXPECT_THROW(FirmwareDownloader::cacheFolder("..", "1.0"), SystemError);
}

// Each repository is one folder: owner/name keeps the folder it always had
// ("/" written "_") while its owner holds no "_", as no GitHub owner can; any
// other repository is written with "~" escapes and no "_", so none shares one.
TEST_F(DownloadCache, EachRepositoryIsOneFolderOfItsOwn) {
    const struct {
        std::string repo, folder;
    } cases[] = {
        {"alpha/fw", "alpha_fw"},    {"beta/fw", "beta_fw"},     {"a/b_c", "a_b_c"},     {"a/b", "a_b"},
        {"a_b/c", "a~5Fb~2Fc"},      {"a_b", "a~5Fb"},           {"ab", "ab"},           {"a/b/c", "a~2Fb~2Fc"},
        {"a~5Fb", "a~7E5Fb"},        {"a.b-c/d.e-f", "a.b-c_d.e-f"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FirmwareDownloader::cacheFolder(c.repo, "1.0"), firmwareRoot() / c.folder / "1.0") << c.repo;
        EXPECT_TRUE(fs::is_directory(firmwareRoot() / c.folder / "1.0")) << c.repo;
    }

    // Two repositories that once shared a folder keep a file each.
    ReleaseAsset other = asset("/dl/other.img");
    std::string otherPayload = payload;
    otherPayload[0] ^= 1;
    other.digest = digestOf(otherPayload);
    host.server.Get("/dl/other.img", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(otherPayload, "application/octet-stream");
    });
    const fs::path first = FirmwareDownloader::download(asset(), "a/b_c", {});
    const fs::path second = FirmwareDownloader::download(other, "a_b/c", {});
    EXPECT_NE(first, second);
    EXPECT_TRUE(readFile(first) == payload);
    EXPECT_TRUE(readFile(second) == otherPayload);
    EXPECT_EQ(FirmwareDownloader::download(asset(), "a/b_c", {}), first);
    EXPECT_EQ(host.requestCount(), 2u);
}

// Each tag is one folder: "/" is written "~2F" and "~" itself "~7E", which git
// never allows in a tag, so a tag without "/" keeps the folder earlier versions gave it.
TEST_F(DownloadCache, EachTagIsOneFolderOfItsOwn) {
    const struct {
        std::string tag, folder;
    } cases[] = {
        {"2.0", "2.0"},
        {"release/1.0", "release~2F1.0"},
        {"release/v2/rc.1", "release~2Fv2~2Frc.1"},
        {"release~2F1.0", "release~7E2F1.0"},
        {"v1.0-beta+build.5", "v1.0-beta+build.5"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FirmwareDownloader::cacheFolder("alpha/fw", c.tag), firmwareRoot() / "alpha_fw" / c.folder) << c.tag;
        EXPECT_TRUE(fs::is_directory(firmwareRoot() / "alpha_fw" / c.folder)) << c.tag;
    }
    ReleaseAsset a = asset();
    a.tag = "release/v2/rc.1";
    fs::path file = FirmwareDownloader::download(a, "owner/fw", {});
    EXPECT_EQ(file, firmwareRoot() / "owner_fw" / "release~2Fv2~2Frc.1" / "fw.img");
    EXPECT_EQ(readFile(file), payload);
}

// A tag whose folder name would pass 255 bytes, the most a file system takes,
// gets a shorter one: the start of its name, then a digest of the whole tag, in
// a form no tag's own folder name can take. Every shorter tag keeps its name.
TEST_F(DownloadCache, ALongTagGetsAFolderOfItsOwnThatFits) {
    std::string deep; // 24 parts of 10 letters: 263 bytes, 309 once escaped
    for (int i = 0; i < 24; ++i) deep += (i ? "/" : "") + std::string("abcdefghij");
    std::string deepOther = deep;
    deepOther.back() = 'k';
    const std::string wide(256, 'a');
    const std::string widest = std::string(255, 'a') + "b";
    const std::string fits(255, 'a');

    std::set<fs::path> folders;
    for (const std::string& tag : {deep, deepOther, wide, widest}) {
        const fs::path folder = FirmwareDownloader::cacheFolder("alpha/fw", tag);
        EXPECT_EQ(folder.parent_path(), firmwareRoot() / "alpha_fw") << tag;
        EXPECT_LE(folder.filename().string().size(), 255u) << tag;
        EXPECT_TRUE(fs::is_directory(folder)) << tag;
        EXPECT_EQ(FirmwareDownloader::cacheFolder("alpha/fw", tag), folder) << tag;
        folders.insert(folder);
    }
    EXPECT_EQ(folders.size(), 4u);
    EXPECT_TRUE(FirmwareDownloader::cacheFolder("alpha/fw", deep).filename().string().starts_with("abcdefghij~2Fabcdefghij"));
    EXPECT_EQ(FirmwareDownloader::cacheFolder("alpha/fw", fits), firmwareRoot() / "alpha_fw" / fits);
    // The start kept ends before a character or an escape that the cut would split.
    for (const std::string& split : {std::string("\xC3\xA9"), std::string("/")}) {
        const std::string tag = std::string(split.size() == 1 ? 187 : 188, 'a') + split + std::string(100, 'b');
        EXPECT_EQ(FirmwareDownloader::cacheFolder("alpha/fw", tag).filename(),
                  std::string(tag.find(split), 'a') + "~~" + hexString(Sha256::of(tag.data(), tag.size())))
            << tag;
    }

    ReleaseAsset a = asset();
    a.tag = deep;
    const fs::path file = FirmwareDownloader::download(a, "owner/fw", {});
    EXPECT_EQ(readFile(file), payload);
    EXPECT_EQ(FirmwareDownloader::download(a, "owner/fw", {}), file);
    EXPECT_EQ(host.requestCount(), 1u);
}

// Files an earlier version left for a plain tag are found where it left them.
TEST_F(DownloadCache, FilesCachedByEarlierVersionsAreReused) {
    for (const std::string tag : {"2.0", "v1.0-rc.1", ".download-abcdef"}) {
        const fs::path earlier = firmwareRoot() / "owner_fw" / tag / "fw.img";
        fs::create_directories(earlier.parent_path());
        writeFile(earlier, payload);
        ReleaseAsset a = asset();
        a.tag = tag;
        EXPECT_EQ(FirmwareDownloader::download(a, "owner/fw", {}), earlier) << tag;
    }
    EXPECT_EQ(host.requestCount(), 0u);
}

// A download cut short by a quit or a crash leaves its temporary file (named as the
// cache names them: six lower-case letters or digits after the prefix); the next
// use of the cache removes it, but never the file of a download that still runs,
// nor a release file whose name only looks like a temporary one.
TEST_F(DownloadCache, LeftoverTemporaryFilesGoButRunningDownloadsKeepTheirs) {
    fs::create_directories(incoming());
    for (const char* stale : {".download-ab12cd", ".download-xy9zq0"}) writeFile(incoming() / stale, "half a download");
    const fs::path live = incoming() / ".download-l1ve00";
    writeFile(live, "x");
    Fd running(::open(live.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(running.get(), LOCK_EX), 0);

    // The download holds its own file the same way, on a descriptor open for writing.
    std::vector<test::HeldLock> held;
    EXPECT_EQ(FirmwareDownloader::download(asset(), "owner/fw",
                                           [&](double) {
                                               if (held.size() < 2) held = test::heldFileLocks();
                                           }),
              expectedFile());
    ASSERT_EQ(held.size(), 2u);
    for (const test::HeldLock& lock : held) {
        EXPECT_TRUE(lock.target.starts_with(incoming().string())) << lock.target;
        EXPECT_TRUE(lock.writable) << lock.target;
    }
    std::vector<fs::path> left = filesUnder(appCache());
    std::sort(left.begin(), left.end());
    std::vector<fs::path> expected = {live, expectedFile()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);

    // Once its writer is gone, the next use (here a reuse without any request) clears it.
    running.reset();
    EXPECT_EQ(FirmwareDownloader::download(asset(), "owner/fw", {}), expectedFile());
    EXPECT_FALSE(fs::exists(live));
    EXPECT_EQ(host.requestCount(), 1u);
}

TEST_F(DownloadCache, AReleaseFileNamedLikeATemporaryFileStays) {
    ReleaseAsset lookalike = asset();
    lookalike.name = ".download-abcdef";
    const fs::path kept = FirmwareDownloader::download(lookalike, "owner/fw", {});
    EXPECT_EQ(kept, firmwareRoot() / "owner_fw" / "2.0" / ".download-abcdef");
    // Another download sweeps the temporary files; the release file is none of them.
    EXPECT_EQ(FirmwareDownloader::download(asset(), "owner/fw", {}), expectedFile());
    EXPECT_EQ(readFile(kept), payload);
    EXPECT_EQ(FirmwareDownloader::download(lookalike, "owner/fw", {}), kept);
    EXPECT_EQ(host.requestCount(), 2u);
}

// The file "sub" of the tag v1 and the tag v1/sub once shared one path, and
// downloading either removed the other.
TEST_F(DownloadCache, AFileAndATagOfTheSameNameKeepTheirOwnPlaces) {
    ReleaseAsset file = asset();
    file.tag = "v1";
    file.name = "sub";
    ReleaseAsset tagged = asset();
    tagged.tag = "v1/sub";
    const std::vector<ReleaseAsset> orders[] = {{file, tagged}, {tagged, file}};
    for (const auto& order : orders) {
        fs::remove_all(appCache());
        const size_t before = host.requestCount();
        std::vector<fs::path> files;
        for (const ReleaseAsset& a : order) files.push_back(FirmwareDownloader::download(a, "owner/fw", {}));
        EXPECT_NE(files[0], files[1]);
        for (size_t i = 0; i < order.size(); ++i) {
            EXPECT_EQ(readFile(files[i]), payload) << order[i].tag << " " << order[i].name;
            EXPECT_EQ(FirmwareDownloader::download(order[i], "owner/fw", {}), files[i]);
        }
        EXPECT_EQ(host.requestCount(), before + 2) << order[0].tag << " first";
    }
}

// Two downloads at once, the first held in flight while the second runs to its end:
// two files of one tag, and the file "sub" of v1 beside the tag v1/sub either way round.
TEST_F(DownloadCache, TwoDownloadsAtOnceKeepEachOthersFiles) {
    // The first download sends a first part, then waits until the second is done.
    std::atomic<bool> secondDone{false};
    host.server.Get("/dl/held", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(payload.size(), "application/octet-stream",
                                 [&](size_t offset, size_t, httplib::DataSink& sink) {
                                     while (offset > 0 && !secondDone && !host.stopping) host.pause(milliseconds(5));
                                     if (host.stopping) return false;
                                     size_t n = std::min<size_t>(16384, payload.size() - offset);
                                     return sink.write(payload.data() + offset, n);
                                 });
    });
    const struct {
        std::string heldTag, heldName, otherTag, otherName;
    } cases[] = {
        {"2.0", "held.img", "2.0", "fw.img"},
        {"v1/sub", "fw.img", "v1", "sub"},
        {"v1", "sub", "v1/sub", "fw.img"},
    };
    for (const auto& c : cases) {
        fs::remove_all(appCache());
        secondDone = false;
        ReleaseAsset held = asset("/dl/held");
        held.tag = c.heldTag;
        held.name = c.heldName;
        ReleaseAsset other = asset();
        other.tag = c.otherTag;
        other.name = c.otherName;
        std::atomic<bool> started{false};
        std::optional<fs::path> first;
        std::thread firstJob([&] {
            try {
                first = FirmwareDownloader::download(held, "owner/fw", [&](double fraction) {
                    if (fraction > 0) started = true;
                });
            } catch (const Error& e) {
                ADD_FAILURE() << c.heldTag << " " << c.heldName << ": " << e.message();
            }
            started = true;
        });
        while (!started) std::this_thread::sleep_for(milliseconds(5));
        std::optional<fs::path> second;
        try {
            second = FirmwareDownloader::download(other, "owner/fw", {});
        } catch (const Error& e) {
            ADD_FAILURE() << c.otherTag << " " << c.otherName << ": " << e.message();
        }
        secondDone = true;
        firstJob.join();
        ASSERT_TRUE(first && second) << c.heldTag << " " << c.heldName;
        EXPECT_EQ(readFile(*first), payload) << c.heldTag << " " << c.heldName;
        EXPECT_EQ(readFile(*second), payload) << c.otherTag << " " << c.otherName;
    }
}

TEST_F(DownloadCache, FileMatchesRules) {
    fs::path file = caches.path() / "f.bin";
    writeFile(file, payload);
    std::string digest = digestOf(payload);
    EXPECT_TRUE(FirmwareDownloader::fileMatches(file, std::nullopt));
    EXPECT_TRUE(FirmwareDownloader::fileMatches(file, "md5:00"));
    EXPECT_TRUE(FirmwareDownloader::fileMatches(file, digest));
    EXPECT_FALSE(FirmwareDownloader::fileMatches(file, digestOf("other")));
    EXPECT_FALSE(FirmwareDownloader::fileMatches(file, "sha256:"));
    EXPECT_THROW(FirmwareDownloader::fileMatches(caches.path() / "missing", digest), SystemError);
    EXPECT_TRUE(FirmwareDownloader::fileMatches(caches.path() / "missing", std::nullopt));
}

TEST(DownloadProgress, FractionOfTheKnownTotal) {
    struct Case {
        int64_t expected, written, sessionTotal;
        double fraction;
    };
    const Case cases[] = {
        {1000, 250, 500, 0.5},  // the session's own total wins when known
        {1000, 250, -1, 0.25},  // else the listed size
        {1000, 2000, 0, 1.0},   // capped
        {0, 5, -1, 1.0},        // a total below 1 counts as 1
        {-10, 0, -1, 0.0},
    };
    for (const auto& c : cases) {
        double got = -1;
        FirmwareDownloader::ProgressDelegate delegate(c.expected, [&](double f) { got = f; });
        delegate.bytesWritten(c.written, c.sessionTotal);
        EXPECT_DOUBLE_EQ(got, c.fraction) << c.expected << " " << c.written << " " << c.sessionTotal;
    }
}

// A total learnt on the way that is larger than the one before never takes the bar back.
TEST(DownloadProgress, NeverGoesBack) {
    std::vector<double> got;
    FirmwareDownloader::ProgressDelegate delegate(4000, [&](double f) { got.push_back(f); });
    delegate.bytesWritten(500, 1000);
    delegate.bytesWritten(600, -1);
    delegate.bytesWritten(3000, -1);
    EXPECT_EQ(got, (std::vector<double>{0.5, 0.5, 0.75}));
}

} // namespace FLINTEL_TEST_FILE
} // namespace flintel
