#pragma once
// The verified cache release files are downloaded into, and the download itself.
//
// Layout, under <caches>/com.quarvo.flintel:
//   firmware/<repo folder>/<tag folder>/<file name>   verified files, one folder per tag
//   incoming/.download-XXXXXX                         downloads not yet proved
// A repository and a tag are each always one folder name of their own, whatever
// they hold, and a file name one plain name inside them; downloads in progress
// live apart from all three. So no repository, tag or file name can stand for
// another's file or folder, or for a download's temporary file.
#include "releases/FirmwareDownloader.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

namespace flintel::FirmwareDownloader {

/// Progress of one download: hands a fraction 0...1 to `onProgress`, from
/// whatever thread the transfer runs on.
class ProgressDelegate {
public:
    ProgressDelegate(int64_t expected, std::function<void(double)> onProgress)
        : expected_(expected), onProgress_(std::move(onProgress)) {}
    /// Bytes written so far, and the transfer's own expected total (<= 0: unknown,
    /// the asset's size counts). Never reports less than it reported before.
    void bytesWritten(int64_t totalWritten, int64_t totalExpected) const;
    /// The transfer finished; the caller receives the file itself.
    void finished() const {}

private:
    int64_t expected_;
    std::function<void(double)> onProgress_;
    // The last fraction handed on; reports come from the one transfer's thread.
    mutable double reported_ = 0;
};

/// The cache folder for a repository and tag, created with its parents:
/// <caches>/com.quarvo.flintel/firmware/<repo folder>/<tag folder>. The repository
/// folder of owner/name is owner_name while the owner holds no "_"; any other
/// repository's has every "~", "/" and "_" written "~7E", "~2F" and "~5F"
/// (a_b/c is a~5Fb~2Fc). The tag folder is the tag with every "~" written "~7E"
/// and every "/" written "~2F" (release/1.0 is release~2F1.0); one that would pass
/// 255 bytes keeps its start and ends in "~~" and the tag's SHA-256. So each
/// repository and tag has a folder of its own, and a tag without either character
/// keeps the folder it always had. Throws SystemError for a repository that is
/// empty, "." or "..", or holds a NUL, or a tag with an empty, "." or ".." part
/// between its "/", or a NUL.
std::filesystem::path cacheFolder(const std::string& repo, const std::string& tag);

/// True when `digest` is absent or not "sha256:…", else whether the file's
/// SHA-256 equals it (letter case ignored). Throws SystemError on a read error.
bool fileMatches(const std::filesystem::path& file, const std::optional<std::string>& digest);

/// The asset's verified file in the cache: reused when its size and digest
/// still match, else downloaded into a ".download-XXXXXX" file of the incoming
/// folder, locked while it is written, and moved in only after the proof. Every
/// such file that no running download holds, left by a quit or a crash, is removed
/// first. Throws DownloadError (noChecksum, http, checksumMismatch), SystemError,
/// platform::HttpError, CancellationError. `onProgress` may be called from any thread.
std::filesystem::path download(const ReleaseAsset& asset, const std::string& repo,
                               const std::function<void(double)>& onProgress, std::stop_token stop = {});

} // namespace flintel::FirmwareDownloader
