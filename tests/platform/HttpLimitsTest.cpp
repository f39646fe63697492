#include "platform/Http.h"

#include "base/Fd.h"
#include "releases/LoopbackServer.h"
#include "support/Thrown.h"

#include <gtest/gtest.h>

namespace flintel::platform {
namespace {

using namespace std::chrono;
using flintel::test::thrownBy;

TEST(HttpLimits, IdleTimeLimitEndsAStalledAnswerButNotASlowOne) {
    test::LoopbackServer server;
    server.server.Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
        server.pause(seconds(20));
        res.set_content("late", "text/plain");
    });
    // Data keeps coming: slower in total than the idle limit, but never idle that long.
    server.server.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
            if (offset >= 5) {
                sink.done();
                return true;
            }
            server.pause(milliseconds(300));
            return sink.write("x", 1);
        });
    });

    HttpRequest request;
    request.timeout = milliseconds(0);
    request.idleTimeout = milliseconds(1000);

    request.url = server.base() + "/stall";
    auto start = steady_clock::now();
    if (auto error = thrownBy<HttpError>([&] { httpGet(request); })) {
        EXPECT_TRUE(error->timedOut());
    }
    EXPECT_LT(steady_clock::now() - start, seconds(5));

    request.url = server.base() + "/slow";
    HttpResponse response = httpGet(request);
    EXPECT_EQ(response.body, std::string(5, 'x'));
}

TEST(HttpLimits, DownloadStopsAtItsByteLimit) {
    test::LoopbackServer server;
    server.server.Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& sink) {
            std::string block(65536, 'y');
            return !server.stopping && sink.write(block.data(), block.size());
        });
    });
    server.server.Get("/small", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("12345", "application/octet-stream");
    });
    TempDir dir;
    HttpRequest request;
    request.maxBodyBytes = 100000;

    request.url = server.base() + "/endless";
    HttpDownload cut = httpDownload(request, dir.path() / "endless");
    EXPECT_TRUE(cut.bodyTooLarge);
    EXPECT_EQ(cut.bytes, 100000u);
    EXPECT_EQ(readFile(dir.path() / "endless").size(), 100000u);

    request.url = server.base() + "/small";
    HttpDownload whole = httpDownload(request, dir.path() / "small");
    EXPECT_FALSE(whole.bodyTooLarge);
    EXPECT_EQ(readFile(dir.path() / "small"), "12345");
}

TEST(HttpLimits, FailuresReadAsShortSentencesAndKeepTheLibraryText) {
    test::LoopbackServer server;
    server.server.Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
        server.pause(seconds(20));
        res.set_content("late", "text/plain");
    });
    server.server.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    std::string closed;
    {
        // A server gone away: its port refuses connections.
        test::LoopbackServer gone;
        closed = gone.base();
    }
    struct Case {
        const char* what;
        std::string url;
        std::string message;
        bool timedOut;
    };
    const std::vector<Case> cases{
        {"refused", closed + "/x", "Couldn't connect to the server.", false},
        {"whole-request limit", server.base() + "/stall", "The request timed out.", true},
        {"redirect loop", server.base() + "/loop", "The server redirected too many times.", false},
    };
    for (const Case& c : cases) {
        HttpRequest request;
        request.url = c.url;
        request.timeout = milliseconds(500);
        auto error = thrownBy<HttpError>([&] { httpGet(request); });
        ASSERT_TRUE(error) << c.what;
        EXPECT_EQ(error->message(), c.message) << c.what;
        EXPECT_EQ(error->timedOut(), c.timedOut) << c.what;
        // The library's own words stay for diagnosis.
        EXPECT_FALSE(error->detail().empty()) << c.what;
        EXPECT_NE(error->detail(), c.message) << c.what;
    }
}

} // namespace
} // namespace flintel::platform
