#pragma once
// The transfer fetches plain http only from a loopback host that one of the host
// settings names (platform::isPlainHttpTestHost). A test that talks to a plain
// http server on 127.0.0.1 names that host in `setting` while this lives.
#include <cstdlib>

namespace flintel::test {

class PlainHttpHost {
public:
    explicit PlainHttpHost(const char* setting = "FLINTEL_GITHUB_WEB", const char* address = "http://127.0.0.1")
        : setting_(setting) {
        ::setenv(setting_, address, 1);
    }
    ~PlainHttpHost() { ::unsetenv(setting_); }
    PlainHttpHost(const PlainHttpHost&) = delete;
    PlainHttpHost& operator=(const PlainHttpHost&) = delete;

private:
    const char* setting_;
};

} // namespace flintel::test
