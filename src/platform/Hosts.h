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

/// True when `host` (as libcurl writes an address's host: lower case, an IPv6
/// address in brackets) is a loopback host (127.0.0.0/8, [::1], localhost) that
/// one of the settings above, or FLINTEL_UPDATE_FEED, names over plain http. Tests
/// point the settings at loopback servers that speak plain http; everything else
/// is fetched over https only, and no setting left at its default names such a host.
bool isPlainHttpTestHost(const std::string& host);

} // namespace flintel::platform
