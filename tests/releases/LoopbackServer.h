#pragma once
// A real HTTP server on 127.0.0.1 standing in for GitHub's API, download and
// raw-content hosts. Handlers are added on `server` before the first request;
// every request is counted and its path and headers kept.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace flintel::test {

class LoopbackServer {
public:
    struct Seen {
        std::string path;
        std::string query;
        httplib::Headers headers;
    };

    enum class Scheme { http, https };

    /// An https server answers with the certificate of tlsCertificate(), made for 127.0.0.1.
    explicit LoopbackServer(Scheme scheme = Scheme::http)
        : owned_(scheme == Scheme::https
                     ? std::make_unique<httplib::SSLServer>(fixture("loopback.pem").c_str(),
                                                            fixture("loopback.key").c_str())
                     : std::make_unique<httplib::Server>()),
          server(*owned_), scheme_(scheme) {
        if (!server.is_valid()) throw std::runtime_error("The loopback server's certificate can't be read.");
        server.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
            std::lock_guard lock(mutex_);
            std::string query;
            for (const auto& [key, value] : request.params) query += (query.empty() ? "" : "&") + key + "=" + value;
            seen_.push_back({request.path, query, request.headers});
            return httplib::Server::HandlerResponse::Unhandled;
        });
        port_ = server.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server.listen_after_bind(); });
        // stop() is ignored until the accept loop runs, so wait for it here.
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    ~LoopbackServer() {
        stopping = true;
        server.stop();
        thread_.join();
    }

    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    /// "http://127.0.0.1:<port>", or "https://…" for an https server.
    std::string base() const {
        return (scheme_ == Scheme::https ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_);
    }

    /// The one certificate an https server presents; a client trusts it to talk to one.
    static std::filesystem::path tlsCertificate() { return fixture("loopback.pem"); }

    /// Every request so far, in arrival order.
    std::vector<Seen> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    size_t requestCount() const { return seen().size(); }

    /// Sleeps in small steps until `duration` passed or the server is stopping;
    /// stalling handlers use it so the server can always shut down.
    void pause(std::chrono::milliseconds duration) const {
        auto end = std::chrono::steady_clock::now() + duration;
        while (!stopping && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

private:
    static std::filesystem::path fixture(const char* name) {
        return std::filesystem::path(FLINTEL_FIXTURES_DIR) / "tls" / name;
    }

    std::unique_ptr<httplib::Server> owned_; // before `server`, which refers to it

public:
    httplib::Server& server;
    std::atomic<bool> stopping{false};

private:
    Scheme scheme_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
};

} // namespace flintel::test
