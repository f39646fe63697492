/*
 * Reads the base addresses of the network hosts from the environment, falling back to built-in
 * defaults, and decides which hosts may be reached over plain http. A host passes that check only
 * if it is loopback and a setting names it in an http address. The environment is read anew on
 * each call, so nothing is cached between calls.
 */
#include "platform/Hosts.h"

#include "base/Text.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

namespace flintel::platform {

namespace {
std::string setting(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    std::string s = (v && *v) ? v : fallback;
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}
} // namespace

std::string githubAPIBase() { return setting("FLINTEL_GITHUB_API", "https://api.github.com"); }
std::string githubWebBase() { return setting("FLINTEL_GITHUB_WEB", "https://github.com"); }
std::string githubRawBase() { return setting("FLINTEL_GITHUB_RAW", "https://raw.githubusercontent.com"); }
std::string makerWebBase() { return setting("FLINTEL_MAKER_WEB", "https://quarvo.com"); }

std::string hostOf(const std::string& base) {
    std::string s = base;
    if (auto p = s.find("://"); p != std::string::npos) s = s.substr(p + 3);
    if (auto p = s.find('/'); p != std::string::npos) s = s.substr(0, p);
    if (auto p = s.rfind(':'); p != std::string::npos && s.find(']') == std::string::npos) s = s.substr(0, p);
    return s;
}

namespace {

struct UrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// The host of a plain http address, as libcurl reads it; empty for any other.
std::string plainHttpHost(const char* address) {
    std::unique_ptr<CURLU, UrlFree> url(curl_url());
    // With no flags libcurl guesses no scheme, so a setting without one yields no host.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, address, 0) != CURLUE_OK) return {};
    std::string host;
    char* part = nullptr;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &part, 0) == CURLUE_OK && asciiLower(part) == "http") {
        curl_free(part);
        // Cleared so that the last curl_free can't free the scheme twice if no host is read.
        part = nullptr;
        if (curl_url_get(url.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK) host = asciiLower(part);
    }
    curl_free(part);
    return host;
}

bool isLoopback(const std::string& host) {
    if (host == "localhost" || host == "[::1]") return true;
    // 127.0.0.0/8 in the dotted form libcurl writes every IPv4 host in.
    if (!host.starts_with("127.")) return false;
    int dots = 0;
    for (char c : host) {
        // A name such as "127.example.com" fails at its first letter.
        if (c == '.') ++dots;
        else if (c < '0' || c > '9') return false;
    }
    return dots == 3;
}

} // namespace

bool isPlainHttpTestHost(const std::string& host) {
    if (!isLoopback(host)) return false;
    for (const char* name : {"FLINTEL_GITHUB_API", "FLINTEL_GITHUB_WEB", "FLINTEL_GITHUB_RAW", "FLINTEL_MAKER_WEB",
                             "FLINTEL_UPDATE_FEED"}) {
        const char* value = std::getenv(name);
        // Only hosts are compared; the setting's port plays no part.
        if (value && *value && plainHttpHost(value) == host) return true;
    }
    return false;
}

} // namespace flintel::platform
