#include "platform/Http.h"
#include "platform/Http_p.h"

#include "base/Fd.h"
#include "releases/LoopbackServer.h"
#include "support/Deflated.h"
#include "support/Thrown.h"

#include <gtest/gtest.h>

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
    EXPECT_TRUE(thrownBy<HttpError>([&] { httpGet(request); }));
    TempDir dir;
    EXPECT_TRUE(thrownBy<HttpError>([&] { httpDownload(request, dir.path() / "file"); }));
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

// An address of another scheme than http or https (a file on this machine, one
// named by a release answer) is never fetched.
TEST(HttpTransfer, OnlyHttpAndHttpsAddressesAreFetched) {
    TempDir dir;
    writeFile(dir.path() / "secret", "local");
    HttpRequest request;
    request.url = "file://" + (dir.path() / "secret").string();
    EXPECT_TRUE(thrownBy<HttpError>([&] { httpGet(request); }));
    EXPECT_TRUE(thrownBy<HttpError>([&] { httpDownload(request, dir.path() / "copy"); }));
    EXPECT_NE(readFile(dir.path() / "copy"), "local");
}

// What a progress receiver throws (a main queue gone, no memory) ends the
// transfer and reaches the caller as it was; the next transfer runs as usual.
TEST(HttpTransfer, AnExceptionInTheProgressCallbackEndsTheTransferAndReachesTheCaller) {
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
// (a libcurl too old to know it) ends the request before it is sent, naming it.
TEST(HttpTransfer, AnOptionTheLibraryRefusesEndsTheRequestNamingIt) {
    LoopbackServer server;
    server.server.Get("/file", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("the file", "text/plain");
    });
    struct Refusal {
        explicit Refusal(const char* name) { refuseHttpOptionForTesting(name); }
        ~Refusal() { refuseHttpOptionForTesting(""); }
    };
    TempDir dir;
    HttpRequest request;
    request.url = server.base() + "/file";
    request.trustedCertificates = LoopbackServer::tlsCertificate();
    for (const char* option : {"CURLOPT_REDIR_PROTOCOLS_STR", "CURLOPT_PROTOCOLS_STR", "CURLOPT_HEADERFUNCTION",
                               "CURLOPT_TIMEOUT_MS", "CURLOPT_CAINFO", "CURLOPT_CURLU"}) {
        Refusal refusal(option);
        for (const bool toFile : {false, true}) {
            auto error = thrownBy<HttpError>([&] {
                if (toFile)
                    httpDownload(request, dir.path() / "file");
                else
                    httpGet(request);
            });
            ASSERT_TRUE(error) << option;
            EXPECT_EQ(error->message(), std::string("The network library refused the option ") + option + ".");
        }
    }
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_EQ(httpGet(request).body, "the file");
}

// An encoded answer's Content-Length counts encoded bytes; the decoded bytes
// written pass it long before their end, so it is no expected total for them.
TEST(HttpTransfer, ProgressOfAnEncodedAnswerHasNoExpectedTotal) {
    const std::string image(2'000'000, 'z');
    LoopbackServer server;
    server.server.Get("/packed", [&](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Encoding", "deflate");
        res.set_content(test::deflated(image), "application/octet-stream");
    });
    server.server.Get("/plain", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(image, "application/octet-stream");
    });
    TempDir dir;
    HttpRequest request;
    for (const char* path : {"/packed", "/plain"}) {
        request.url = server.base() + path;
        ProgressLog progress;
        httpDownload(request, dir.path() / "file", progress.callback());
        EXPECT_EQ(readFile(dir.path() / "file"), image) << path;
        const auto reports = progress.all();
        ASSERT_FALSE(reports.empty()) << path;
        for (const auto& [received, expected] : reports) {
            EXPECT_LE(received, int64_t(image.size())) << path;
            if (expected > 0) {
                EXPECT_LE(received, expected) << path;
            }
        }
        // The plain answer's length is the file's.
        if (path == std::string("/plain")) {
            EXPECT_EQ(reports.back(), std::pair(int64_t(image.size()), int64_t(image.size())));
        }
    }
}

} // namespace FLINTEL_TEST_FILE
} // namespace flintel::platform
