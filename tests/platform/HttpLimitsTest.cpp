#include "platform/Http.h"

#include "base/Fd.h"
#include "releases/LoopbackServer.h"
#include "support/PlainHttpHost.h"
#include "support/Thrown.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace flintel::platform {
namespace FLINTEL_TEST_FILE {

using namespace std::chrono;
using flintel::test::thrownBy;

TEST(HttpLimits, IdleTimeLimitEndsAStalledAnswerButNotASlowOne) {
    test::PlainHttpHost plainHost;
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
    test::PlainHttpHost plainHost;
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
    test::PlainHttpHost plainHost;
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
    test::PlainHttpHost plainHost;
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
    test::PlainHttpHost plainHost;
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

    // A body of just the limit is whole; one byte more is cut off there.
    for (const uint64_t limit : {5u, 4u}) {
        request.maxBodyBytes = limit;
        const bool cutOff = limit < 5;
        HttpDownload download = httpDownload(request, dir.path() / "small");
        EXPECT_EQ(download.bodyTooLarge, cutOff) << limit;
        EXPECT_EQ(readFile(dir.path() / "small"), std::string("12345").substr(0, limit)) << limit;
        HttpResponse response = httpGet(request);
        EXPECT_EQ(response.bodyTooLarge, cutOff) << limit;
        EXPECT_EQ(response.body, std::string("12345").substr(0, limit)) << limit;
    }
}

TEST(HttpLimits, FailuresReadAsShortSentencesAndKeepTheLibraryText) {
    test::PlainHttpHost plainHost;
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
        {"no address", "http://exa mple.test/x", "The address isn't valid.", false},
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

// A server on a loopback socket that answers every request with bytes of the
// test's making: what no HTTP server library would send.
class RawServer {
public:
    /// `answer` writes the answer through `send`, which is false once the client is gone.
    using Answer = std::function<void(const std::function<bool(std::string_view)>& send)>;

    explicit RawServer(Answer answer) : answer_(std::move(answer)) {
        listening_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        auto* any = reinterpret_cast<sockaddr*>(&address);
        if (listening_ < 0 || ::bind(listening_, any, sizeof address) != 0 || ::listen(listening_, 8) != 0 ||
            ::getsockname(listening_, any, &length) != 0)
            throw std::runtime_error("The raw loopback server can't listen.");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { run(); });
    }

    ~RawServer() {
        stopping_ = true;
        thread_.join();
        ::close(listening_);
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    /// Bytes the answers managed to send so far.
    uint64_t sent() const { return sent_; }

private:
    void run() {
        while (!stopping_) {
            pollfd ready{listening_, POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0) continue;
            const int client = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            // The request's head, up to its empty line.
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos && !stopping_) {
                const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<size_t>(n));
            }
            answer_([&](std::string_view bytes) {
                while (!bytes.empty()) {
                    if (stopping_) return false;
                    pollfd writable{client, POLLOUT, 0};
                    if (::poll(&writable, 1, 20) <= 0) continue;
                    const ssize_t n = ::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) return false;
                    sent_ += static_cast<uint64_t>(n);
                    bytes.remove_prefix(static_cast<size_t>(n));
                }
                return true;
            });
            ::close(client);
        }
    }

    Answer answer_;
    int listening_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> sent_{0};
    std::thread thread_;
};

// Sends `head`, then `line` again and again until the client goes away.
RawServer::Answer endlessly(std::string head, std::string line) {
    return [head = std::move(head), line = std::move(line)](const auto& send) {
        std::string lines;
        while (lines.size() < 65536) lines += line;
        if (!send(head)) return;
        while (send(lines)) {
        }
    };
}

// Header lines and trailers are bounded like a body: a server that sends them
// without end ends the request, long before its time limit, whichever way they come.
TEST(HttpLimits, EndlessHeaderLinesAndTrailersEndTheRequest) {
    test::PlainHttpHost plainHost;
    const struct {
        const char* what;
        RawServer::Answer answer;
    } cases[] = {
        {"trailers after the last chunk",
         endlessly("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n", "a:\r\n")},
        {"header lines", endlessly("HTTP/1.1 200 OK\r\n", "a: b\r\n")},
        {"interim answers", endlessly("", "HTTP/1.1 100 Continue\r\n\r\n")},
    };
    TempDir dir;
    for (const auto& c : cases) {
        RawServer server(c.answer);
        HttpRequest request;
        request.url = server.base() + "/fw.img";
        request.timeout = seconds(20);
        for (const bool toFile : {false, true}) {
            auto error = thrownBy<HttpError>([&] {
                if (toFile)
                    httpDownload(request, dir.path() / "fw.img");
                else
                    httpGet(request);
            });
            ASSERT_TRUE(error) << c.what;
            EXPECT_FALSE(error->timedOut()) << c.what << ": " << error->detail();
            EXPECT_EQ(error->message(), "The server's answer had too many header lines.") << c.what;
        }
    }

    // A few trailers, as a server may send a digest in one, are taken.
    RawServer server([](const auto& send) {
        send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nx-digest: 1\r\n\r\n");
    });
    HttpRequest request;
    request.url = server.base() + "/fw.img";
    EXPECT_EQ(httpGet(request).body, "hello");
}

// A proxy that won't open the tunnel is named, with what its status says, rather
// than read as a lost connection.
TEST(HttpLimits, AProxysRefusalNamesTheProxy) {
    struct ProxySetting {
        explicit ProxySetting(const std::string& proxy) {
            for (const char* name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY", "HTTPS_PROXY"}) {
                if (const char* value = std::getenv(name)) saved.emplace_back(name, value);
                ::unsetenv(name);
            }
            ::setenv("https_proxy", proxy.c_str(), 1);
        }
        ~ProxySetting() {
            ::unsetenv("https_proxy");
            for (const auto& [name, value] : saved) ::setenv(name.c_str(), value.c_str(), 1);
        }
        std::vector<std::pair<std::string, std::string>> saved;
    };
    const struct {
        const char* status;
        std::string message;
    } cases[] = {
        {"407 Proxy Authentication Required",
         "The proxy refused the connection (HTTP 407: it asks for a sign-in)."},
        {"502 Bad Gateway", "The proxy refused the connection (HTTP 502: it couldn't reach the server)."},
        {"403 Forbidden", "The proxy refused the connection (HTTP 403: it doesn't allow this address)."},
        {"500 Internal Server Error", "The proxy refused the connection (HTTP 500)."},
    };
    TempDir dir;
    for (const auto& c : cases) {
        std::atomic<int> asked{0};
        RawServer proxy([&](const auto& send) {
            asked++;
            send(std::string("HTTP/1.1 ") + c.status +
                 "\r\nProxy-Authenticate: Basic realm=\"proxy\"\r\nContent-Length: 0\r\n\r\n");
        });
        ProxySetting setting(proxy.base());
        HttpRequest request;
        request.url = "https://firmware.example.test/fw.img";
        request.timeout = seconds(20);
        for (const bool toFile : {false, true}) {
            auto error = thrownBy<HttpError>([&] {
                if (toFile)
                    httpDownload(request, dir.path() / "fw.img");
                else
                    httpGet(request);
            });
            ASSERT_TRUE(error) << c.status;
            EXPECT_EQ(error->message(), c.message) << c.status << ": " << error->detail();
            EXPECT_FALSE(error->timedOut()) << c.status;
        }
        EXPECT_EQ(asked, 2) << c.status;
    }
}

} // namespace FLINTEL_TEST_FILE
} // namespace flintel::platform
