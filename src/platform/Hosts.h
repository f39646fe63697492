#pragma once
// The network hosts the system talks to. Each is a setting: the environment
// variable named beside it overrides the compiled-in default (tests point them at
// a loopback server).
#include <string>

namespace flintel::platform {

/// FLINTEL_GITHUB_API, default "https://api.github.com".
std::string githubAPIBase();
/// FLINTEL_GITHUB_WEB, default "https://github.com".
std::string githubWebBase();
/// FLINTEL_GITHUB_RAW, default "https://raw.githubusercontent.com".
std::string githubRawBase();
/// FLINTEL_MAKER_WEB, default "https://quarvo.com": the maker's web host.
std::string makerWebBase();

/// Host part only (no scheme, no port), e.g. "github.com".
std::string hostOf(const std::string& base);

} // namespace flintel::platform
