#pragma once
// A real HTTP server on 127.0.0.1 standing in for GitHub's API, download and
// raw-content hosts. Handlers are added on `server` before the first request;
// every request is counted and its path and headers kept.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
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

    LoopbackServer() {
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

    /// "http://127.0.0.1:<port>"
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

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

    httplib::Server server;
    std::atomic<bool> stopping{false};

private:
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
};

} // namespace flintel::test
