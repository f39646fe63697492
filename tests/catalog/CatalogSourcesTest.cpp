// Where the catalog comes from: the shipped copy, the cache, the built-in
// catalog, and the refresh from a real HTTP server on the loopback address.
#include "catalog/Bundle.h"
#include "catalog/Catalog.h"

#include "base/Fd.h"
#include "support/PlainHttpHost.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

using namespace flintel;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace FLINTEL_TEST_FILE {

// YYYYMMDDnn for the UTC day `offset` days from today.
int64_t versionDated(int offset, int serial = 0) {
    year_month_day date{floor<days>(system_clock::now()) + days{offset}};
    return (static_cast<int>(date.year()) * 10000LL + static_cast<unsigned>(date.month()) * 100LL +
            static_cast<unsigned>(date.day())) * 100 + serial;
}

// A valid catalog document; `model` tells copies apart. Spacing is deliberately
// odd so a rewritten cache file would show.
std::string document(int64_t version, const std::string& model = "Model", const std::string& make = "Any Device") {
    return "{ \"version\" :" + std::to_string(version) +
           ",\n\t\"firmware\": [],  \"devices\": [{\"id\": \"generic\", \"make\": \"" + make +
           "\", \"model\": \"" + model +
           "\", \"filesystem\": \"FAT32\", \"scheme\": \"MBR\", \"volumeName\": \"CARD\"}]}\r\n";
}

// `text` followed by blanks up to `size` bytes: still the same JSON document.
std::string padded(std::string text, uint64_t size) {
    text.resize(size, ' ');
    return text;
}

// A catalog server on 127.0.0.1 answering one configurable response.
class CatalogServer {
public:
    CatalogServer() {
        server_.Get("/flintel/catalog.json", [this](const httplib::Request& request, httplib::Response& response) {
            std::unique_lock lock(mutex_);
            methods_.push_back(request.method);
            userAgents_.push_back(request.get_header_value("User-Agent"));
            sawCredentials_ = sawCredentials_ || request.has_header("Authorization") || request.has_header("Cookie");
            if (hold_) {
                held_ = true;
                changed_.notify_all();
                changed_.wait(lock, [this] { return released_; });
            }
            response.status = status_;
            if (streamBytes_ > 0) {
                // A long answer sent piece by piece, counting what the client took.
                response.set_content_provider(
                    streamBytes_, "application/json", [this](size_t offset, size_t length, httplib::DataSink& sink) {
                        std::string piece = offset < body_.size() ? body_.substr(offset, 65536)
                                                                  : std::string(std::min<size_t>(length, 65536), ' ');
                        if (!sink.write(piece.data(), piece.size())) return false;
                        sent_ += piece.size();
                        return true;
                    });
            } else if (status_ != 304) {
                response.set_content(body_, "application/json");
            }
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // The socket already listens; wait for the accept loop too so stop() finds it running.
        for (int i = 0; i < 5000 && !server_.is_running(); ++i) std::this_thread::sleep_for(milliseconds(1));
    }

    ~CatalogServer() {
        release();
        server_.stop();
        thread_.join();
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string url() const { return base() + "/flintel/catalog.json"; }

    void respond(int status, std::string body) {
        std::lock_guard lock(mutex_);
        status_ = status;
        body_ = std::move(body);
    }

    // Answers `body` followed by blanks, `total` bytes in all, sent in pieces.
    void stream(std::string body, uint64_t total) {
        respond(200, std::move(body));
        streamBytes_ = total;
    }
    uint64_t bytesSent() const { return sent_; }

    // Requests wait in the handler until release().
    void hold() {
        std::lock_guard lock(mutex_);
        hold_ = true;
    }
    bool waitUntilHeld() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, seconds(5), [this] { return held_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

    std::vector<std::string> methods() {
        std::lock_guard lock(mutex_);
        return methods_;
    }
    std::vector<std::string> userAgents() {
        std::lock_guard lock(mutex_);
        return userAgents_;
    }
    bool sawCredentials() {
        std::lock_guard lock(mutex_);
        return sawCredentials_;
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    int status_ = 200;
    std::string body_;
    bool hold_ = false, held_ = false, released_ = false;
    uint64_t streamBytes_ = 0;
    std::atomic<uint64_t> sent_{0};
    std::vector<std::string> methods_, userAgents_;
    bool sawCredentials_ = false;
};

class CatalogSources : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("FLINTEL_GITHUB_RAW");
        fs::create_directories(bundleFolder());
        fs::create_directories(supportFolder());
    }

    fs::path bundleFolder() const { return temp_.path() / "bundle"; }
    fs::path supportFolder() const { return temp_.path() / "support"; }
    fs::path cacheFile() const { return supportFolder() / "com.quarvo.flintel" / "catalog.json"; }
    Bundle bundle() const { return Bundle({bundleFolder()}); }

    void ship(const std::string& bytes) { writeFile(bundleFolder() / "catalog.json", bytes); }
    void cache(const std::string& bytes) {
        fs::create_directories(cacheFile().parent_path());
        writeFile(cacheFile(), bytes);
    }

    TempDir temp_{"flintel-catalog-sources"};
    // The catalog servers here speak plain http on 127.0.0.1.
    test::PlainHttpHost plainHost;
};

TEST_F(CatalogSources, BuiltInCatalogIsTheOneGenericDevice) {
    const Catalog& builtIn = Catalog::builtIn();
    EXPECT_EQ(builtIn.version, 1);
    EXPECT_TRUE(builtIn.firmware.empty());
    ASSERT_EQ(builtIn.devices.size(), 1u);
    const DevicePreset& generic = builtIn.devices[0];
    EXPECT_EQ(generic.id, "generic");
    EXPECT_EQ(generic.make, "Any Device");
    EXPECT_EQ(generic.model, "Any Device");
    EXPECT_EQ(generic.filesystem, DevicePreset::Filesystem::fat32);
    EXPECT_EQ(generic.scheme, DevicePreset::Scheme::mbr);
    EXPECT_EQ(generic.volumeName, "FLINTEL");
    EXPECT_EQ(generic.note, std::nullopt);
    EXPECT_EQ(generic.firmware, std::nullopt);
}

TEST_F(CatalogSources, ShippedCopyIsReadWithoutADateLimit) {
    EXPECT_EQ(Catalog::bundled(bundle()), std::nullopt); // no resource

    ship(document(versionDated(30), "Future"));
    auto shipped = Catalog::bundled(bundle());
    ASSERT_TRUE(shipped);
    EXPECT_EQ(shipped->devices[0].model, "Future");

    ship(document(versionDated(0)).substr(0, 40));
    EXPECT_EQ(Catalog::bundled(bundle()), std::nullopt); // cut short

    ship(document(versionDated(0), "M", "Someone"));
    EXPECT_EQ(Catalog::bundled(bundle()), std::nullopt); // fails a rule

    // An installed tree keeps its resources in a later folder.
    fs::remove(bundleFolder() / "catalog.json");
    fs::create_directories(temp_.path() / "share");
    writeFile(temp_.path() / "share" / "catalog.json", document(versionDated(0), "Installed"));
    auto installed = Catalog::bundled(Bundle({bundleFolder(), temp_.path() / "share"}));
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->devices[0].model, "Installed");
}

TEST_F(CatalogSources, LoadTakesTheNewestValidCandidate) {
    struct Case {
        const char* what;
        std::optional<std::string> shipped;
        std::optional<std::string> cached;
        bool passCache;
        std::string model; // "" for the built-in catalog
    };
    const int64_t today = versionDated(0, 5);
    const Case cases[] = {
        {"equal versions: the shipped copy wins", document(today, "Shipped"), document(today, "Cached"), true, "Shipped"},
        {"a newer cached copy wins", document(today, "Shipped"), document(today + 1, "Cached"), true, "Cached"},
        {"an older cached copy loses", document(today, "Shipped"), document(today - 1, "Cached"), true, "Shipped"},
        {"a cached copy two days ahead is refused", document(today, "Shipped"),
         document(versionDated(2), "Cached"), true, "Shipped"},
        {"a cached copy dated tomorrow is taken", document(today, "Shipped"),
         document(versionDated(1), "Cached"), true, "Cached"},
        {"cache only", std::nullopt, document(today, "Cached"), true, "Cached"},
        {"a broken cache is skipped", document(today, "Shipped"), std::string("{\"version\""), true, "Shipped"},
        {"no cache location", document(today, "Shipped"), document(today + 1, "Cached"), false, "Shipped"},
        {"nothing valid", std::nullopt, document(today, "Cached", "Nobody"), true, ""},
        {"nothing at all", std::nullopt, std::nullopt, true, ""},
    };
    for (const auto& c : cases) {
        fs::remove(bundleFolder() / "catalog.json");
        fs::remove(cacheFile());
        if (c.shipped) ship(*c.shipped);
        if (c.cached) cache(*c.cached);
        Catalog loaded = Catalog::load(bundle(), c.passCache ? std::optional(cacheFile()) : std::nullopt);
        if (c.model.empty()) {
            EXPECT_EQ(loaded, Catalog::builtIn()) << c.what;
        } else {
            ASSERT_EQ(loaded.devices.size(), 1u) << c.what;
            EXPECT_EQ(loaded.devices[0].model, c.model) << c.what;
        }
        // Loading never repairs or deletes the cache file.
        if (c.cached) {
            EXPECT_EQ(readFile(cacheFile()), *c.cached) << c.what;
        }
    }

    // The same document two days ahead is accepted inside the application.
    ship(document(versionDated(2), "Ahead"));
    fs::remove(cacheFile());
    EXPECT_EQ(Catalog::load(bundle(), cacheFile()).devices[0].model, "Ahead");
}

TEST_F(CatalogSources, CacheLocationIsUnderApplicationSupport) {
    const fs::path data = temp_.path() / "data";
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    auto location = Catalog::cacheURL();
    ASSERT_TRUE(location);
    EXPECT_EQ(*location, data / "com.quarvo.flintel" / "catalog.json");
    EXPECT_TRUE(fs::is_directory(data));                         // the support folder is made
    EXPECT_FALSE(fs::exists(data / "com.quarvo.flintel"));       // the app's own folder is not

    writeFile(temp_.path() / "plain-file", "x");
    ::setenv("XDG_DATA_HOME", (temp_.path() / "plain-file").c_str(), 1);
    EXPECT_EQ(Catalog::cacheURL(), std::nullopt);
    ::unsetenv("XDG_DATA_HOME");
}

TEST_F(CatalogSources, FetchReturnsOnlyANewerValidCatalog) {
    CatalogServer server;
    const int64_t today = versionDated(0, 3);
    const std::string old = "old cache bytes";
    struct Case {
        const char* what;
        int status;
        std::string body;
        int64_t current;
        bool returned;
    };
    const Case cases[] = {
        {"200 with a newer catalog", 200, document(today, "Fresh"), today - 1, true},
        {"200 with the same version", 200, document(today), today, false},
        {"200 with an older version", 200, document(today), today + 1, false},
        {"304", 304, document(today), 1, false},
        {"404 with a catalog body", 404, document(today), 1, false},
        {"500", 500, document(today), 1, false},
        {"201 is not 200", 201, document(today), 1, false},
        {"a body that is not a catalog", 200, "<html>hello</html>", 1, false},
        {"an empty body", 200, "", 1, false},
        {"a newer catalog that fails validation", 200, document(today, "M", "Someone"), 1, false},
        {"a newer catalog dated two days ahead", 200, document(versionDated(2)), 1, false},
        {"a newer catalog as long as the limit", 200, padded(document(today, "Long"), Catalog::kMaxFetchBytes),
         today - 1, true},
        {"a newer catalog one byte over the limit", 200,
         padded(document(today, "Long"), Catalog::kMaxFetchBytes + 1), today - 1, false},
    };
    for (const auto& c : cases) {
        cache(old);
        server.respond(c.status, c.body);
        auto fetched = Catalog::fetch(c.current, cacheFile(), server.url());
        EXPECT_EQ(fetched.has_value(), c.returned) << c.what;
        if (c.returned) {
            ASSERT_TRUE(fetched);
            EXPECT_EQ(*fetched, Catalog::decode(c.body)) << c.what;
            EXPECT_EQ(readFile(cacheFile()), c.body) << c.what; // the bytes as received
        } else {
            // Compared as a flag: a refused body may be megabytes long.
            EXPECT_TRUE(readFile(cacheFile()) == old) << c.what;
        }
    }
    // The folder holds nothing but the cache file: no temporary file was left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(cacheFile().parent_path()), fs::directory_iterator()), 1);

    auto methods = server.methods();
    ASSERT_EQ(methods.size(), std::size(cases));
    for (const auto& method : methods) EXPECT_EQ(method, "GET");
    for (const auto& agent : server.userAgents()) EXPECT_EQ(agent, "Flintel");
    EXPECT_FALSE(server.sawCredentials());
}

// An answer that goes on and on is dropped at the limit, not read to its end.
TEST_F(CatalogSources, FetchStopsReadingAtTheSizeLimit) {
    CatalogServer server;
    const uint64_t total = 16 * Catalog::kMaxFetchBytes;
    server.stream(document(versionDated(0)), total);
    EXPECT_EQ(Catalog::fetch(1, cacheFile(), server.url()), std::nullopt);
    EXPECT_FALSE(fs::exists(cacheFile()));
    // What the sockets between the two ends buffer comes on top of the limit.
    EXPECT_LT(server.bytesSent(), total / 2);
}

TEST_F(CatalogSources, FetchCreatesTheCacheFolder) {
    CatalogServer server;
    const std::string body = document(versionDated(0));
    server.respond(200, body);
    const fs::path deep = temp_.path() / "missing" / "com.quarvo.flintel" / "catalog.json";
    ASSERT_TRUE(Catalog::fetch(1, deep, server.url()));
    EXPECT_EQ(readFile(deep), body);
}

TEST_F(CatalogSources, FetchStillReturnsTheCatalogWhenItCantBeCached) {
    CatalogServer server;
    server.respond(200, document(versionDated(0), "Fresh"));

    // The folder that should hold the cache file is a plain file.
    writeFile(temp_.path() / "blocked", "not a folder");
    const fs::path unwritable = temp_.path() / "blocked" / "catalog.json";
    auto fetched = Catalog::fetch(1, unwritable, server.url());
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->devices[0].model, "Fresh");
    EXPECT_EQ(readFile(temp_.path() / "blocked"), "not a folder");

    // The cache location itself is a folder.
    fs::create_directories(cacheFile());
    EXPECT_TRUE(Catalog::fetch(1, cacheFile(), server.url()));
    EXPECT_TRUE(fs::is_directory(cacheFile()));

    EXPECT_TRUE(Catalog::fetch(1, std::nullopt, server.url()));
}

TEST_F(CatalogSources, FetchGivesNothingWithoutAnAnswer) {
    std::string deadURL;
    {
        CatalogServer gone;
        deadURL = gone.url();
    }
    cache("old");
    EXPECT_EQ(Catalog::fetch(1, cacheFile(), deadURL), std::nullopt);
    EXPECT_EQ(Catalog::fetch(1, cacheFile(), "not a url at all"), std::nullopt);
    EXPECT_EQ(readFile(cacheFile()), "old");
}

TEST_F(CatalogSources, FetchStopsWhenCancelled) {
    CatalogServer server;
    server.respond(200, document(versionDated(0)));
    server.hold();
    std::stop_source stop;
    std::optional<Catalog> result = Catalog::builtIn();
    auto started = steady_clock::now();
    std::thread fetcher([&] { result = Catalog::fetch(1, cacheFile(), server.url(), stop.get_token()); });
    ASSERT_TRUE(server.waitUntilHeld());
    stop.request_stop();
    fetcher.join();
    EXPECT_EQ(result, std::nullopt);
    EXPECT_LT(steady_clock::now() - started, seconds(5));
    EXPECT_FALSE(fs::exists(cacheFile()));
}

TEST_F(CatalogSources, RemoteAddressIsOnTheMakersHost) {
    // The address is fixed on first use, so the host is set before anything asks,
    // and its server lives as long as the program: every run of this test in the
    // same process meets the address the first one fixed.
    static CatalogServer& server = []() -> CatalogServer& {
        auto* maker = new CatalogServer;
        ::setenv("FLINTEL_MAKER_WEB", maker->base().c_str(), 1);
        return *maker;
    }();
    EXPECT_EQ(Catalog::remoteURL(), server.base() + "/flintel/catalog.json");
    server.respond(200, document(versionDated(0), "Remote"));
    auto fetched = Catalog::fetch(1, std::nullopt);
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->devices[0].model, "Remote");
    ::unsetenv("FLINTEL_MAKER_WEB");
}

} // namespace FLINTEL_TEST_FILE
