// A handler of the tests' loopback server and the thread that waits for it
// write one int with nothing ordering the two: a data race on purpose.
// ThreadSanitizer must report it with the suppressions of scripts/tsan.supp,
// or a race in a real test's handler could pass unseen.
#include "releases/LoopbackServer.h"

#include <atomic>
#include <cstdio>
#include <thread>

namespace {

int written = 0;

}  // namespace

int main() {
    flintel::test::LoopbackServer loopback;
    std::atomic<bool> handled{false};
    loopback.server.Get("/race", [&](const httplib::Request&, httplib::Response& response) {
        written = 1;
        // Relaxed: says "done" without ordering the write above before anything.
        handled.store(true, std::memory_order_relaxed);
        response.set_content("ok", "text/plain");
    });
    std::thread client([&] {
        httplib::Client http(loopback.base());
        http.Get("/race");
    });
    while (!handled.load(std::memory_order_relaxed)) std::this_thread::yield();
    written = 2;
    client.join();
    std::printf("written: %d\n", written);
}
