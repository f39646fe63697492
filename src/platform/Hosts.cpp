#include "platform/Hosts.h"

#include <cstdlib>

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

} // namespace flintel::platform
