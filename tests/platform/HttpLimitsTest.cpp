#include "platform/Http.h"

#include "base/Fd.h"
#include "releases/LoopbackServer.h"
#include "support/Thrown.h"

#include <gtest/gtest.h>

#include <memory>

namespace flintel::platform {
namespace FLINTEL_TEST_FILE {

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

    // The idle limit is ten times the slow answer's gaps, so a loaded, sanitized
    // run still tells the two apart; the stall lasts far longer than the limit.
    HttpRequest request;
    request.timeout = milliseconds(0);
    request.idleTimeout = milliseconds(3000);

    request.url = server.base() + "/stall";
    auto start = steady_clock::now();
    if (auto error = thrownBy<HttpError>([&] { httpGet(request); })) {
        EXPECT_TRUE(error->timedOut());
    }
    EXPECT_LT(steady_clock::now() - start, seconds(15));

    request.url = server.base() + "/slow";
    HttpResponse response = httpGet(request);
    EXPECT_EQ(response.body, std::string(5, 'x'));
}

// Serves `path` as `step` bytes every `every`, `steps` times, then ends: at a
// byte a tenth of a second, a server that is alive but all but stalled.
void serveTrickle(test::LoopbackServer& server, const std::string& path, size_t step, milliseconds every, size_t steps) {
    server.server.Get(path, [&server, step, every, steps](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [&server, step, every, steps](
                                                                          size_t offset, httplib::DataSink& sink) {
            if (offset >= step * steps || server.stopping) {
                sink.done();
                return true;
            }
            server.pause(every);
            std::string piece(step, 'x');
            return sink.write(piece.data(), piece.size());
        });
    });
}

TEST(HttpLimits, ATrickleEndsAtTheWholeRequestLimitAsATimeOut) {
    test::LoopbackServer server;
    serveTrickle(server, "/trickle", 1, milliseconds(100), 100);
    // Data never stops for long, so only the limit for the whole answer can end it.
    HttpRequest request;
    request.url = server.base() + "/trickle";
    request.timeout = milliseconds(1000);
    request.idleTimeout = milliseconds(500);
    auto start = steady_clock::now();
    if (auto error = thrownBy<HttpError>([&] { httpGet(request); })) {
        EXPECT_TRUE(error->timedOut());
        EXPECT_EQ(error->message(), "The request timed out.");
    }
    EXPECT_LT(steady_clock::now() - start, seconds(5));
}

TEST(HttpLimits, LowSpeedLimitEndsATrickleButNotASlowDownload) {
    test::LoopbackServer server;
    serveTrickle(server, "/trickle", 1, milliseconds(100), 100);
    serveTrickle(server, "/slow", 100, milliseconds(50), 40);
    TempDir dir;
    HttpRequest request;
    request.timeout = milliseconds(0);
    request.idleTimeout = milliseconds(500);
    request.lowSpeed = HttpRequest::LowSpeed{.bytesPerSecond = 100, .period = seconds(1)};

    // Ten bytes a second, for ten seconds.
    request.url = server.base() + "/trickle";
    auto start = steady_clock::now();
    if (auto error = thrownBy<HttpError>([&] { httpDownload(request, dir.path() / "trickle"); })) {
        EXPECT_TRUE(error->timedOut());
        EXPECT_EQ(error->message(), "The request timed out.");
    }
    EXPECT_LT(steady_clock::now() - start, seconds(6));

    // Two thousand bytes a second, for two seconds: longer than the period, never under the limit.
    request.url = server.base() + "/slow";
    HttpDownload slow = httpDownload(request, dir.path() / "slow");
    EXPECT_EQ(slow.status, 200);
    EXPECT_EQ(readFile(dir.path() / "slow"), std::string(4000, 'x'));
}

// The limit is an average over the last period, whatever came before it: bursts
// between long near-silences keep a transfer's speed over any five seconds
// high, but each near-silence is a whole period under the limit.
TEST(HttpLimits, LowSpeedLimitHoldsAgainstBursts) {
    test::LoopbackServer server;
    server.server.Get("/bursts", [&](const httplib::Request&, httplib::Response& res) {
        auto pieces = std::make_shared<int>(0);
        res.set_chunked_content_provider("application/octet-stream", [&server, pieces](size_t, httplib::DataSink& sink) {
            // A burst of 20,000 bytes, then a byte every tenth of a second for 2.5 s; eight times.
            const int piece = (*pieces)++;
            if (piece >= 8 * 26 || server.stopping) {
                sink.done();
                return true;
            }
            if (piece % 26 != 0) server.pause(milliseconds(100));
            std::string bytes(piece % 26 == 0 ? 20000 : 1, 'b');
            return sink.write(bytes.data(), bytes.size());
        });
    });
    TempDir dir;
    HttpRequest request;
    request.url = server.base() + "/bursts";
    request.timeout = milliseconds(0);
    request.lowSpeed = HttpRequest::LowSpeed{.bytesPerSecond = 1000, .period = seconds(1)};
    auto start = steady_clock::now();
    if (auto error = thrownBy<HttpError>([&] { httpDownload(request, dir.path() / "bursts"); })) {
        EXPECT_TRUE(error->timedOut());
        EXPECT_EQ(error->message(), "The request timed out.");
    }
    // The whole answer takes about 21 s; the first near-silence ends it.
    EXPECT_LT(steady_clock::now() - start, seconds(10));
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
    // Only the stalled answer meets the short limit; the others get time to end
    // their own way on a loaded, sanitized run.
    const std::vector<Case> cases{
        {"refused", closed + "/x", "Couldn't connect to the server.", false},
        {"whole-request limit", server.base() + "/stall", "The request timed out.", true},
        {"redirect loop", server.base() + "/loop", "The server redirected too many times.", false},
    };
    for (const Case& c : cases) {
        HttpRequest request;
        request.url = c.url;
        request.timeout = c.timedOut ? milliseconds(500) : seconds(30);
        auto error = thrownBy<HttpError>([&] { httpGet(request); });
        ASSERT_TRUE(error) << c.what;
        EXPECT_EQ(error->message(), c.message) << c.what;
        EXPECT_EQ(error->timedOut(), c.timedOut) << c.what;
        // The library's own words stay for diagnosis.
        EXPECT_FALSE(error->detail().empty()) << c.what;
        EXPECT_NE(error->detail(), c.message) << c.what;
    }
}

} // namespace FLINTEL_TEST_FILE
} // namespace flintel::platform
