#pragma once
// Firmware published as GitHub release files: the release records the API
// answers with and the one asset a catalog pattern picks from a release. The
// verified cache those files are downloaded into is DownloadCache.h.
#include "base/Error.h"
#include "writing/DownloadError.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace flintel {

/// A point in time as the release records carry it (whole seconds, UTC).
using ReleaseDate = std::chrono::system_clock::time_point;

/// One downloadable release file as the rest of the system sees it.
struct ReleaseAsset {
    /// The release's tag.
    std::string tag;
    /// The file name.
    std::string name;
    /// Where the file is downloaded from.
    std::string url;
    /// The listed size in bytes.
    int64_t size = 0;
    /// "sha256:<hex>" when published (by the service or the catalog).
    std::optional<std::string> digest;
    /// When the release was published.
    std::optional<ReleaseDate> published;
    /// The release's own name.
    std::optional<std::string> title;
    /// True for a pre-release offered beside the latest release.
    bool isBeta = false;

    /// The short version label shown for this release (see ReleaseVersion.h).
    std::string versionLabel() const;

    bool operator==(const ReleaseAsset&) const = default;
};

namespace FirmwareDownloader {

/// A release record of the GitHub API. Decoded strictly: a missing required key,
/// a value of the wrong type or a date in another form fails the whole document.
struct Release {
    /// One attached file.
    struct Asset {
        std::string name;
        int64_t size = 0;
        std::string browser_download_url;
        /// "sha256:<hex>" when the service publishes one.
        std::optional<std::string> digest;
        bool operator==(const Asset&) const = default;
    };
    std::string tag_name;
    std::optional<std::string> name;
    std::optional<bool> prerelease;
    std::optional<bool> draft;
    std::optional<ReleaseDate> published_at;
    std::vector<Asset> assets;
    bool operator==(const Release&) const = default;
};

/// A release document that doesn't have the expected form.
class DecodingError : public DescribedError {
public:
    using DescribedError::DescribedError;
};

/// An asset pattern that isn't a valid regular expression.
class PatternError : public DescribedError {
public:
    using DescribedError::DescribedError;
};

/// The longest release document read: far beyond any real one (a list of ten
/// releases with hundreds of files each stays under a few megabytes), and short
/// enough that the parsed form of any text this long stays within a few hundred
/// megabytes.
inline constexpr size_t kMaxReleaseDocument = 8 * 1024 * 1024;

/// Decodes one release record (JSON object). Throws DecodingError, also for a
/// date a ReleaseDate can't hold exactly (before 1677-09-21 or after 2262-04-11)
/// and for text longer than kMaxReleaseDocument.
Release decodeRelease(std::string_view json);
/// Decodes a list of release records (JSON array). Throws DecodingError, also for
/// text longer than kMaxReleaseDocument.
std::vector<Release> decodeReleases(std::string_view json);

/// GETs "<API host>/repos/<repo>/releases<suffix>" without credentials and
/// returns the body of a 200 answer. 404 throws DownloadError::noRelease, any
/// other status DownloadError::http; transport failures (and an answer longer
/// than kMaxReleaseDocument) throw platform::HttpError, a stop CancellationError.
/// Waits up to 60 s for data at a time and 2 minutes for the whole answer.
/// Suffixes: "/latest", "?per_page=10".
std::string fetchReleases(const std::string& repo, const std::string& suffix, std::stop_token stop = {});

/// The one asset of the repository's latest release whose whole name matches
/// `assetPattern`. Throws like fetchReleases, decodeRelease and pickAsset.
ReleaseAsset latestRelease(const std::string& repo, const std::string& assetPattern, std::stop_token stop = {});

/// The one asset of `release` whose whole name matches `pattern` (ICU regex),
/// with isBeta false. Throws PatternError for a bad pattern,
/// DownloadError::noMatchingFile or DownloadError::ambiguous.
ReleaseAsset pickAsset(const Release& release, const std::string& repo, const std::string& pattern);

} // namespace FirmwareDownloader
} // namespace flintel
