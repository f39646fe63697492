#include "platform/Http.h"

#include "base/Fd.h"
#include "releases/LoopbackServer.h"
#include "support/Deflated.h"
#include "support/PlainHttpHost.h"
#include "support/Thrown.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <stdexcept>

namespace flintel::platform {
namespace FLINTEL_TEST_FILE {

using namespace std::chrono;
using flintel::test::LoopbackServer;
using flintel::test::thrownBy;

// Answers `path` with `status` and a body of `block`s that never ends.
void serveEndless(LoopbackServer& server, const std::string& path, int status) {
    server.server.Get(path, [&server, status](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_chunked_content_provider("application/octet-stream", [&server](size_t, httplib::DataSink& sink) {
            std::string block(65536, 'e');
            return !server.stopping && sink.write(block.data(), block.size());
        });
    });
}

// Every (received, expected) pair the transfer reported.
struct ProgressLog {
    HttpProgress callback() {
        return [this](int64_t received, int64_t expected) {
            std::lock_guard lock(mutex);
            reports.emplace_back(received, expected);
        };
    }
    std::vector<std::pair<int64_t, int64_t>> all() {
        std::lock_guard lock(mutex);
        return reports;
    }
    std::mutex mutex;
    std::vector<std::pair<int64_t, int64_t>> reports;
};

// An error answer is told by its status; its body, however long, is neither
// written, read to its end, nor shown as progress.
TEST(HttpTransfer, AnErrorAnswerEndsAtItsFirstBodyByte) {
    test::PlainHttpHost plainHost;
    LoopbackServer server;
    serveEndless(server, "/broken", 500);
    TempDir dir;
    HttpRequest request;
    request.url = server.base() + "/broken";
    // Only ends a transfer that reads on; an answer ended at once comes far earlier.
    request.timeout = seconds(20);
    ProgressLog progress;
    auto start = steady_clock::now();
    HttpDownload result = httpDownload(request, dir.path() / "body", progress.callback());
    EXPECT_LT(steady_clock::now() - start, seconds(10));
    EXPECT_EQ(result.status, 500);
    EXPECT_EQ(result.bytes, 0u);
    EXPECT_EQ(readFile(dir.path() / "body"), "");
    EXPECT_TRUE(progress.all().empty());
}

// Progress counts what reached the file: a body cut off at its limit never
// reports the bytes received past it.
TEST(HttpTransfer, ProgressCountsTheBytesWrittenToTheFile) {
    test::PlainHttpHost plainHost;
    LoopbackServer server;
    serveEndless(server, "/endless", 200);
    TempDir dir;
    HttpRequest request;
    request.url = server.base() + "/endless";
    request.maxBodyBytes = 100000;
    ProgressLog progress;
    HttpDownload cut = httpDownload(request, dir.path() / "body", progress.callback());
    ASSERT_TRUE(cut.bodyTooLarge);
    auto reports = progress.all();
    ASSERT_FALSE(reports.empty());
    for (const auto& [received, expected] : reports) EXPECT_LE(received, 100000);
    EXPECT_EQ(reports.back().first, 100000);
}

// A request that starts on https stays on https: a hop to plain http is refused
// before anything is asked of the plain server, while https hops are followed.
// A request that starts on http may move to https.
TEST(HttpTransfer, AnHttpsRequestIsRedirectedToHttpsOnly) {
    test::PlainHttpHost plainHost;
    LoopbackServer secure(LoopbackServer::Scheme::https);
    LoopbackServer plain;
    for (LoopbackServer* server : {&secure, &plain}) {
        server->server.Get("/file", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("the file", "text/plain");
        });
    }
    secure.server.Get("/to-plain", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(plain.base() + "/file");
    });
    secure.server.Get("/to-secure", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(secure.base() + "/file");
    });
    plain.server.Get("/to-secure", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(secure.base() + "/file");
    });

    HttpRequest request;
    request.trustedCertificates = LoopbackServer::tlsCertificate();
    request.url = secure.base() + "/to-plain";
    const std::string refused = "The server redirected to an address that isn't https, so it wasn't followed.";
    auto error = thrownBy<HttpError>([&] { httpGet(request); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), refused);
    TempDir dir;
    error = thrownBy<HttpError>([&] { httpDownload(request, dir.path() / "file"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), refused);
    EXPECT_EQ(plain.requestCount(), 0u);

    // Addresses libcurl reads as https as well, however they are written.
    const std::string hostAndPort = secure.base().substr(std::string("https://").size());
    for (const std::string& address : {"https:/" + hostAndPort, "HTTPS://" + hostAndPort, "https:///" + hostAndPort}) {
        request.url = address + "/to-plain";
        EXPECT_TRUE(thrownBy<HttpError>([&] { httpGet(request); })) << address;
    }
    EXPECT_EQ(plain.requestCount(), 0u);

    for (const std::string& start : {secure.base(), plain.base()}) {
        request.url = start + "/to-secure";
        HttpResponse response = httpGet(request);
        EXPECT_EQ(response.body, "the file") << start;
        EXPECT_EQ(response.finalURL, secure.base() + "/file") << start;
    }
}

// Only https addresses are fetched: plain http, another scheme (a file on this
// machine, one named by a release answer) or an address the library can't read is
// refused before any connection. Plain http reaches only a loopback host that a
// host setting names, as the tests' servers are.
TEST(HttpTransfer, OnlyHttpsAddressesAreFetched) {
    LoopbackServer plain;
    plain.server.Get("/file", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("the file", "text/plain");
    });
    TempDir dir;
    writeFile(dir.path() / "secret", "local");
    const std::string notHttps = "The address doesn't use https, so it wasn't fetched.";
    const std::string port = plain.base().substr(plain.base().rfind(':'));
    const struct {
        const char* what;
        std::string url;
        std::string message;
    } cases[] = {
        {"plain http to a host no setting names", plain.base() + "/file", notHttps},
        {"plain http to another loopback name", "http://localhost" + port + "/file", notHttps},
        {"no scheme, which would be taken for http", "127.0.0.1" + port + "/file", notHttps},
        {"a file", "file://" + (dir.path() / "secret").string(), notHttps},
        {"ftp", "ftp://127.0.0.1" + port + "/file", notHttps},
        {"data, which the library doesn't read as an address", "data:,local", "The address isn't valid."},
        {"a host the library refuses", "HTTP://user:pw@Example$COM/", "The address isn't valid."},
    };
    // Named, but not a loopback host: still refused.
    test::PlainHttpHost elsewhere("FLINTEL_GITHUB_WEB", "http://192.0.2.1");
    for (const auto& c : cases) {
        HttpRequest request;
        request.url = c.url;
        EXPECT_EQ(addressRefusal(c.url), c.message) << c.what;
        auto error = thrownBy<HttpError>([&] { httpGet(request); });
        ASSERT_TRUE(error) << c.what;
        EXPECT_EQ(error->message(), c.message) << c.what;
        error = thrownBy<HttpError>([&] { httpDownload(request, dir.path() / "copy"); });
        ASSERT_TRUE(error) << c.what;
        EXPECT_EQ(error->message(), c.message) << c.what;
        EXPECT_NE(readFile(dir.path() / "copy"), "local") << c.what;
    }
    EXPECT_EQ(addressRefusal("http://192.0.2.1/file"), notHttps);
    EXPECT_EQ(plain.requestCount(), 0u);

    // Named as a setting's host, the loopback server is reached over plain http;
    // an https address needs no setting.
    for (const char* setting : {"FLINTEL_GITHUB_API", "FLINTEL_MAKER_WEB", "FLINTEL_UPDATE_FEED"}) {
        test::PlainHttpHost named(setting, (plain.base() + "/feed.json").c_str());
        HttpRequest request;
        request.url = plain.base() + "/file";
        EXPECT_EQ(addressRefusal(request.url), std::nullopt) << setting;
        EXPECT_EQ(httpGet(request).body, "the file") << setting;
    }
    EXPECT_EQ(addressRefusal("https://example.test/fw.img"), std::nullopt);
}

// What a progress receiver throws (a main queue gone, no memory) ends the
// transfer and reaches the caller as it was; the next transfer runs as usual.
TEST(HttpTransfer, AnExceptionInTheProgressCallbackEndsTheTransferAndReachesTheCaller) {
    test::PlainHttpHost plainHost;
    LoopbackServer server;
    serveEndless(server, "/endless", 200);
    server.server.Get("/small", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("12345", "application/octet-stream");
    });
    TempDir dir;
    HttpRequest request;
    request.url = server.base() + "/endless";
    request.timeout = seconds(20);
    int calls = 0;
    auto throwing = [&](int64_t, int64_t) {
        ++calls;
        throw std::runtime_error("nowhere to post");
    };
    auto error = thrownBy<std::runtime_error>([&] { httpDownload(request, dir.path() / "endless", throwing); });
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(), "nowhere to post");
    EXPECT_EQ(calls, 1);

    request.url = server.base() + "/small";
    EXPECT_EQ(httpDownload(request, dir.path() / "small").status, 200);
    EXPECT_EQ(readFile(dir.path() / "small"), "12345");
}

// Each option states a limit or a rule of the request; one the library refuses
// (a libcurl too old to know it, or a value it doesn't take) ends the request
// before it is sent, naming it.
TEST(HttpTransfer, AnOptionTheLibraryRefusesEndsTheRequestNamingIt) {
    test::PlainHttpHost plainHost;
    LoopbackServer server;
    server.server.Get("/file", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("the file", "text/plain");
    });
    const struct {
        const char* option;
        std::function<void(HttpRequest&)> change;
    } cases[] = {
        {"CURLOPT_MAXREDIRS", [](HttpRequest& r) { r.maxRedirects = -2; }},
        // Past the longest text the library takes for an option.
        {"CURLOPT_CAINFO", [](HttpRequest& r) { r.trustedCertificates = std::string(8'000'001, 'c'); }},
    };
    TempDir dir;
    for (const auto& c : cases) {
        HttpRequest request;
        request.url = server.base() + "/file";
        c.change(request);
        for (const bool toFile : {false, true}) {
            auto error = thrownBy<HttpError>([&] {
                if (toFile)
                    httpDownload(request, dir.path() / "file");
                else
                    httpGet(request);
            });
            ASSERT_TRUE(error) << c.option;
            EXPECT_EQ(error->message(), std::string("The network library refused the option ") + c.option + ".");
        }
    }
    EXPECT_EQ(server.requestCount(), 0u);
    HttpRequest request;
    request.url = server.base() + "/file";
    EXPECT_EQ(httpGet(request).body, "the file");
}

// A download is stored as served, whatever Content-Encoding the answer names
// (once or twice, "identity" last): the answer's length is then that of the bytes
// written, and progress never passes it. A request into memory (a release list, a
// catalog) still takes and decodes an encoded answer.
TEST(HttpTransfer, ADownloadIsStoredAsServed) {
    test::PlainHttpHost plainHost;
    const std::string image(2'000'000, 'z');
    const std::string packed = test::deflated(image);
    LoopbackServer server;
    server.server.Get("/packed", [&](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Encoding", "deflate");
        res.set_content(packed, "application/octet-stream");
    });
    server.server.Get("/twice", [&](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Encoding", "deflate");
        res.set_header("Content-Encoding", "identity");
        res.set_content(packed, "application/octet-stream");
    });
    TempDir dir;
    HttpRequest request;
    for (const char* path : {"/packed", "/twice"}) {
        request.url = server.base() + path;
        ProgressLog progress;
        httpDownload(request, dir.path() / "file", progress.callback());
        EXPECT_EQ(readFile(dir.path() / "file"), packed) << path;
        EXPECT_FALSE(server.seen().back().headers.contains("Accept-Encoding")) << path;
        const auto reports = progress.all();
        ASSERT_FALSE(reports.empty()) << path;
        for (const auto& [received, expected] : reports) EXPECT_LE(received, expected) << path;
        EXPECT_EQ(reports.back(), std::pair(int64_t(packed.size()), int64_t(packed.size()))) << path;
    }
    request.url = server.base() + "/packed";
    EXPECT_EQ(httpGet(request).body, image);
}

} // namespace FLINTEL_TEST_FILE
} // namespace flintel::platform
