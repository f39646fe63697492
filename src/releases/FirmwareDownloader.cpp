#include "releases/FirmwareDownloader.h"

#include "base/Fd.h"
#include "platform/Hosts.h"
#include "platform/Http.h"
#include "platform/Paths.h"
#include "writing/FirmwareChecksum.h"

#include <nlohmann/json.hpp>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <uriparser/Uri.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <sys/file.h>
#include <memory>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace flintel {

namespace fs = std::filesystem;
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

// An address as the API writes it: a non-empty RFC 3986 reference.
std::string address(const json& value, const std::string& path) {
    std::string s = text(value, path);
    UriUriA uri;
    const char* errorPos = nullptr;
    bool ok = !s.empty() && uriParseSingleUriA(&uri, s.c_str(), &errorPos) == URI_SUCCESS;
    if (ok) uriFreeUriMembersA(&uri);
    if (!ok || s.find('\0') != std::string::npos) invalid(path, "isn't a valid address");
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
    release.assets.reserve(assets.size());
    for (size_t i = 0; i < assets.size(); ++i)
        release.assets.push_back(decodeAsset(assets[i], path + ".assets[" + std::to_string(i) + "]"));
    return release;
}

json parseDocument(std::string_view body) {
    try {
        return json::parse(body.begin(), body.end());
    } catch (const json::exception& e) {
        throw DecodingError(std::string("The release data isn't valid JSON: ") + e.what());
    }
}

} // namespace

Release decodeRelease(std::string_view body) { return decodeReleaseValue(parseDocument(body), "release"); }

std::vector<Release> decodeReleases(std::string_view body) {
    json document = parseDocument(body);
    if (!document.is_array()) invalid("releases", "isn't a list");
    std::vector<Release> releases;
    releases.reserve(document.size());
    for (size_t i = 0; i < document.size(); ++i)
        releases.push_back(decodeReleaseValue(document[i], "releases[" + std::to_string(i) + "]"));
    return releases;
}

// MARK: - Fetching and picking

namespace {
// Far beyond any real release document (ten releases with hundreds of files stay
// under a few megabytes); only keeps a hostile answer from exhausting memory.
constexpr uint64_t kMaxReleaseDocument = 64ull * 1024 * 1024;
} // namespace

std::string fetchReleases(const std::string& repo, const std::string& suffix, std::stop_token stop) {
    platform::HttpRequest request;
    request.url = platform::githubAPIBase() + "/repos/" + repo + "/releases" + suffix;
    request.headers = {{"Accept", "application/vnd.github+json"}, {"User-Agent", "Flintel"}};
    request.timeout = std::chrono::milliseconds(0);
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
        throw PatternError("The file pattern " + pattern + " isn't a valid regular expression (" +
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

// MARK: - Download cache

void ProgressDelegate::bytesWritten(int64_t totalWritten, int64_t totalExpected) const {
    if (!onProgress_) return;
    int64_t total = totalExpected > 0 ? totalExpected : expected_;
    if (total < 1) total = 1;
    onProgress_(std::min(1.0, static_cast<double>(totalWritten) / static_cast<double>(total)));
}

namespace {

// Tags, repositories and file names come from the network; each must stay one
// plain name inside the cache so that none can reach outside it.
bool isPlainName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// A tag may hold "/" (release/1.0); its parts then nest as folders, each one a
// plain name, so nothing absolute, empty, "." or ".." can lead out of the cache.
bool isNestedName(std::string_view name) {
    for (;;) {
        std::size_t slash = name.find('/');
        if (!isPlainName(name.substr(0, slash))) return false;
        if (slash == std::string_view::npos) return true;
        name.remove_prefix(slash + 1);
    }
}

constexpr std::string_view kSha256Prefix = "sha256:";

bool isUsableDigest(const std::optional<std::string>& digest) {
    return digest && digest->starts_with(kSha256Prefix);
}

std::optional<int64_t> fileSize(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    auto size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    return static_cast<int64_t>(size);
}

// A download's temporary file is ".download-" and six letters or digits. Its
// writer holds an advisory lock (flock) on it for as long as the download runs,
// in this process or another; one that nobody holds was left by a download cut
// short by a quit or a crash.
constexpr std::string_view kTemporaryPrefix = ".download-";

bool isTemporaryName(std::string_view name) {
    return name.size() == kTemporaryPrefix.size() + 6 && name.starts_with(kTemporaryPrefix);
}

int lockFile(int fd, int operation) {
    return retryOnEintr([&] { return ::flock(fd, operation); });
}

// True while `path` still names the file open on `fd`.
bool stillNames(const Fd& fd, const fs::path& path) {
    struct stat opened {}, named {};
    return ::fstat(fd.get(), &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

struct TemporaryFile {
    fs::path path;
    Fd lock; ///< open on the file and holding its lock until the download ends
};

// A fresh, unused name beside the destination, locked; the transfer writes there
// and the file is moved into place only after its proof.
TemporaryFile reserveTemporary(const fs::path& folder) {
    for (;;) {
        std::string pattern = (folder / (std::string(kTemporaryPrefix) + "XXXXXX")).string();
        Fd file(::mkostemp(pattern.data(), O_CLOEXEC));
        if (!file) throw SystemError::fromErrno("Couldn't create a file in " + folder.string(), errno);
        if (lockFile(file.get(), LOCK_EX) != 0) {
            int error = errno;
            ::unlink(pattern.c_str());
            throw SystemError::fromErrno("Couldn't lock " + pattern, error);
        }
        // A cleaner may have taken the file away after it was made and before it
        // was locked; then it is made again.
        if (stillNames(file, pattern)) return {pattern, std::move(file)};
    }
}

// Removes every temporary file under `root` whose download no longer runs. A
// running download holds its file's lock, so it is passed over. Errors are ignored.
void removeStaleTemporaries(const fs::path& root) {
    std::error_code ec;
    auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::path& path = it->path();
        if (!isTemporaryName(path.filename().string())) continue;
        Fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (lockFile(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
        // Under the lock, and only while the name still leads to the file it holds.
        if (stillNames(file, path)) ::unlink(path.c_str());
    }
}

void removeQuietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

fs::path firmwareCacheRoot() { return platform::cachesFolder() / "com.quarvo.flintel" / "firmware"; }

} // namespace

fs::path cacheFolder(const std::string& repo, const std::string& tag) {
    std::string repoFolder = repo;
    std::replace(repoFolder.begin(), repoFolder.end(), '/', '_');
    if (!isPlainName(repoFolder))
        throw SystemError("The repository name " + repo + " can't be used as a folder name.", EINVAL);
    if (!isNestedName(tag))
        throw SystemError("The release tag " + tag + " can't be used as a folder name.", EINVAL);
    fs::path folder = firmwareCacheRoot() / repoFolder / tag;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw SystemError("Couldn't create " + folder.string() + ": " + ec.message(), ec.value());
    return folder;
}

bool fileMatches(const fs::path& file, const std::optional<std::string>& digest) {
    if (!isUsableDigest(digest)) return true;
    std::string expected = digest->substr(kSha256Prefix.size());
    std::transform(expected.begin(), expected.end(), expected.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Hashing a file already on disk is not interrupted by cancellation.
    return FirmwareChecksum::fileHash(file) == expected;
}

fs::path download(const ReleaseAsset& asset, const std::string& repo,
                  const std::function<void(double)>& onProgress, std::stop_token stop) {
    if (!isUsableDigest(asset.digest)) throw DownloadError::noChecksum(asset.name);
    if (!isPlainName(asset.name))
        throw SystemError("The file name " + asset.name + " can't be used in the download folder.", EINVAL);
    fs::path folder = cacheFolder(repo, asset.tag);
    fs::path destination = folder / asset.name;
    // Downloads a quit or a crash cut short are cleared whenever the cache is used.
    removeStaleTemporaries(firmwareCacheRoot());

    if (auto size = fileSize(destination); size && *size == asset.size && fileMatches(destination, asset.digest)) {
        if (onProgress) onProgress(1.0);
        return destination;
    }

    ProgressDelegate delegate(asset.size, onProgress);
    TemporaryFile reserved = reserveTemporary(folder);
    const fs::path& temporary = reserved.path;
    try {
        platform::HttpRequest request;
        request.url = asset.url;
        // A firmware file may take a long time; only a transfer that stops
        // delivering data for a minute gives up.
        request.timeout = std::chrono::milliseconds(0);
        request.idleTimeout = std::chrono::seconds(60);
        // One byte past the listed size is enough to prove a mismatch; a server
        // that keeps sending can't fill the disk.
        request.maxBodyBytes = asset.size >= 0 ? static_cast<uint64_t>(asset.size) + 1 : 0;
        platform::HttpDownload result = platform::httpDownload(
            request, temporary, [&delegate](int64_t received, int64_t expected) { delegate.bytesWritten(received, expected); },
            stop);
        delegate.finished();
        if (result.status != 200) throw DownloadError::http(static_cast<int>(result.status));
        auto size = fileSize(temporary);
        if (!size || *size != asset.size || !fileMatches(temporary, asset.digest))
            throw DownloadError::checksumMismatch(asset.name);
        std::error_code ec;
        // A file in the way is replaced by the rename itself; a folder that stands
        // where the file belongs has to go first (a failure shows in the rename).
        if (struct stat st {}; ::lstat(destination.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            fs::remove_all(destination, ec);
        fs::rename(temporary, destination, ec);
        if (ec) throw SystemError("Couldn't move the download to " + destination.string() + ": " + ec.message(), ec.value());
    } catch (...) {
        removeQuietly(temporary);
        throw;
    }
    if (onProgress) onProgress(1.0);
    return destination;
}

} // namespace FirmwareDownloader
} // namespace flintel
