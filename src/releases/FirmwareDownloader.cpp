#include "releases/FirmwareDownloader.h"

#include "base/BoundedJSON.h"
#include "base/Text.h"
#include "platform/Hosts.h"
#include "platform/Http.h"

#include <nlohmann/json.hpp>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <uriparser/Uri.h>

#include <limits>
#include <memory>

namespace flintel {

using nlohmann::json;

namespace FirmwareDownloader {

// MARK: - Decoding

namespace {

[[noreturn]] void invalid(const std::string& path, const std::string& problem) {
    throw DecodingError("The release data isn't valid: " + path + " " + problem + ".");
}

const json* field(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

const json& required(const json& object, const char* key, const std::string& path) {
    const json* value = field(object, key);
    if (!value) invalid(path + "." + key, "is missing");
    return *value;
}

std::string text(const json& value, const std::string& path) {
    if (!value.is_string()) invalid(path, "isn't a text");
    return value.get<std::string>();
}

int64_t integer(const json& value, const std::string& path) {
    if (value.is_number_unsigned()) {
        if (value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            invalid(path, "is out of range");
        return static_cast<int64_t>(value.get<uint64_t>());
    }
    if (!value.is_number_integer()) invalid(path, "isn't a whole number");
    return value.get<int64_t>();
}

bool boolean(const json& value, const std::string& path) {
    if (!value.is_boolean()) invalid(path, "isn't true or false");
    return value.get<bool>();
}

// An address as the API writes it: an absolute RFC 3986 address with a host. A
// relative reference, or a scheme without "//" and a host ("https:/host/file"),
// is no address of the API's, and the network library would read it its own way.
// Release files are fetched over https only, from a host the network library
// takes: any other address is refused here, with the release, rather than when
// its download starts.
std::string address(const json& value, const std::string& path) {
    std::string s = text(value, path);
    UriUriA uri;
    const char* errorPos = nullptr;
    bool ok = !s.empty() && uriParseSingleUriA(&uri, s.c_str(), &errorPos) == URI_SUCCESS;
    if (ok) {
        ok = uri.scheme.first != nullptr && uri.hostText.first != nullptr &&
             uri.hostText.afterLast != uri.hostText.first;
        uriFreeUriMembersA(&uri);
    }
    if (!ok || s.find('\0') != std::string::npos || platform::addressRefusal(s))
        invalid(path, "isn't a valid address");
    return s;
}

bool digits(std::string_view s, size_t from, size_t count, int& out) {
    out = 0;
    for (size_t i = from; i < from + count; ++i) {
        if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

/// Internet date-time without fractional seconds: "2024-05-01T12:30:00Z" or with
/// a "+hh:mm" / "-hh:mm" offset, in whole seconds (any four-digit year fits).
/// Anything else is nothing.
std::optional<std::chrono::sys_seconds> parseInternetDate(std::string_view s) {
    using namespace std::chrono;
    if (s.size() != 20 && s.size() != 25) return std::nullopt;
    int y, mo, d, h, mi, se;
    if (!digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' || !digits(s, 8, 2, d) ||
        s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
        !digits(s, 17, 2, se))
        return std::nullopt;
    int offsetMinutes = 0;
    if (s.size() == 20) {
        if (s[19] != 'Z') return std::nullopt;
    } else {
        int oh, om;
        if ((s[19] != '+' && s[19] != '-') || !digits(s, 20, 2, oh) || s[22] != ':' || !digits(s, 23, 2, om) ||
            oh > 23 || om > 59)
            return std::nullopt;
        offsetMinutes = (s[19] == '-' ? -1 : 1) * (oh * 60 + om);
    }
    year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    if (!date.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
    sys_seconds local = sys_days(date) + hours(h) + minutes(mi) + seconds(se);
    return local - minutes(offsetMinutes);
}

/// The date as a ReleaseDate, absent when it lies outside what one can hold
/// (its clock counts nanoseconds, which reach only from 1677 to 2262).
std::optional<ReleaseDate> asReleaseDate(std::chrono::sys_seconds date) {
    using namespace std::chrono;
    // Casting the limits to seconds rounds toward zero, so both stay inside the range.
    if (date < time_point_cast<seconds>(ReleaseDate::min()) || date > time_point_cast<seconds>(ReleaseDate::max()))
        return std::nullopt;
    return time_point_cast<ReleaseDate::duration>(date);
}

Release::Asset decodeAsset(const json& value, const std::string& path) {
    if (!value.is_object()) invalid(path, "isn't an object");
    Release::Asset asset;
    asset.name = text(required(value, "name", path), path + ".name");
    asset.size = integer(required(value, "size", path), path + ".size");
    // No file has fewer than no bytes; such a size could only fail the download's proof.
    if (asset.size < 0) invalid(path + ".size", "is negative");
    asset.browser_download_url =
        address(required(value, "browser_download_url", path), path + ".browser_download_url");
    if (const json* digest = field(value, "digest")) asset.digest = text(*digest, path + ".digest");
    return asset;
}

Release decodeReleaseValue(const json& value, const std::string& path) {
    if (!value.is_object()) invalid(path, "isn't an object");
    Release release;
    release.tag_name = text(required(value, "tag_name", path), path + ".tag_name");
    if (const json* name = field(value, "name")) release.name = text(*name, path + ".name");
    if (const json* flag = field(value, "prerelease")) release.prerelease = boolean(*flag, path + ".prerelease");
    if (const json* flag = field(value, "draft")) release.draft = boolean(*flag, path + ".draft");
    if (const json* date = field(value, "published_at")) {
        auto parsed = parseInternetDate(text(*date, path + ".published_at"));
        if (!parsed) invalid(path + ".published_at", "isn't an internet date-time");
        release.published_at = asReleaseDate(*parsed);
        if (!release.published_at) invalid(path + ".published_at", "is out of range");
    }
    const json& assets = required(value, "assets", path);
    if (!assets.is_array()) invalid(path + ".assets", "isn't a list");
    for (size_t i = 0; i < assets.size(); ++i)
        release.assets.push_back(decodeAsset(assets[i], path + ".assets[" + std::to_string(i) + "]"));
    return release;
}

json parseDocument(std::string_view body) {
    // The parsed document takes many times its text (over thirty times for "[{},{},…]"),
    // so the length is what keeps a hostile answer's memory bounded.
    if (body.size() > kMaxReleaseDocument)
        throw DecodingError("The release data is larger than 8 MiB, far beyond any real release.");
    try {
        return parseBoundedJSON(body);
    } catch (const json::exception& e) {
        throw DecodingError("The release data isn't valid JSON: " + parserDetail(e));
    }
}

} // namespace

Release decodeRelease(std::string_view body) { return decodeReleaseValue(parseDocument(body), "release"); }

std::vector<Release> decodeReleases(std::string_view body) {
    json document = parseDocument(body);
    if (!document.is_array()) invalid("releases", "isn't a list");
    // Room grows with the records that decode, not with what the list claims to hold.
    std::vector<Release> releases;
    for (size_t i = 0; i < document.size(); ++i)
        releases.push_back(decodeReleaseValue(document[i], "releases[" + std::to_string(i) + "]"));
    return releases;
}

// MARK: - Fetching and picking

namespace {
// A release list is tens to hundreds of kilobytes, seconds even on a poor line (a
// megabyte takes two minutes only below 9 KB/s); past this a server that sends a
// byte now and then no longer keeps the lookup checking.
constexpr auto kReleaseAnswerTime = std::chrono::minutes(2);
} // namespace

std::string fetchReleases(const std::string& repo, const std::string& suffix, std::stop_token stop) {
    platform::HttpRequest request;
    request.url = platform::githubAPIBase() + "/repos/" + repo + "/releases" + suffix;
    request.headers = {{"Accept", "application/vnd.github+json"}, {"User-Agent", "Flintel"}};
    request.timeout = kReleaseAnswerTime;
    request.idleTimeout = std::chrono::seconds(60);
    request.maxBodyBytes = kMaxReleaseDocument;
    platform::HttpResponse response = platform::httpGet(request, stop);
    if (response.status == 404) throw DownloadError::noRelease(repo);
    if (response.status != 200) throw DownloadError::http(static_cast<int>(response.status));
    if (response.bodyTooLarge) throw platform::HttpError("GitHub's answer was too large to read.");
    return std::move(response.body);
}

ReleaseAsset latestRelease(const std::string& repo, const std::string& assetPattern, std::stop_token stop) {
    std::string body = fetchReleases(repo, "/latest", stop);
    return pickAsset(decodeRelease(body), repo, assetPattern);
}

ReleaseAsset pickAsset(const Release& release, const std::string& repo, const std::string& pattern) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, parseError, status));
    if (U_FAILURE(status))
        throw PatternError("The file pattern " + shortened(pattern) + " isn't a valid regular expression (" +
                           u_errorName(status) + ").");
    const Release::Asset* picked = nullptr;
    size_t count = 0;
    for (const auto& asset : release.assets) {
        UErrorCode matchStatus = U_ZERO_ERROR;
        icu::UnicodeString name = icu::UnicodeString::fromUTF8(asset.name);
        std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(name, matchStatus));
        if (U_FAILURE(matchStatus)) continue;
        bool whole = matcher->matches(matchStatus);
        if (U_FAILURE(matchStatus) || !whole) continue;
        if (++count == 1) picked = &asset;
    }
    if (count == 0) throw DownloadError::noMatchingFile(repo, release.tag_name);
    if (count > 1) throw DownloadError::ambiguous(repo, release.tag_name);
    ReleaseAsset result;
    result.tag = release.tag_name;
    result.name = picked->name;
    result.url = picked->browser_download_url;
    result.size = picked->size;
    result.digest = picked->digest;
    result.published = release.published_at;
    result.title = release.name;
    result.isBeta = false;
    return result;
}

} // namespace FirmwareDownloader
} // namespace flintel
