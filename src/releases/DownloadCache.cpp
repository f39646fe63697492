#include "releases/DownloadCache.h"

#include "base/Fd.h"
#include "base/Leftover.h"
#include "base/Sha256.h"
#include "base/Text.h"
#include "platform/Http.h"
#include "platform/Paths.h"
#include "writing/FirmwareChecksum.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <vector>
#include <unistd.h>

namespace flintel::FirmwareDownloader {

namespace fs = std::filesystem;

void ProgressDelegate::bytesWritten(int64_t totalWritten, int64_t totalExpected) const {
    if (!onProgress_) return;
    int64_t total = totalExpected > 0 ? totalExpected : expected_;
    if (total < 1) total = 1;
    // A total that changes on the way (a transfer that learns its length late)
    // may give a smaller fraction than one already shown: the bar holds still.
    reported_ = std::max(reported_, std::min(1.0, static_cast<double>(totalWritten) / static_cast<double>(total)));
    onProgress_(reported_);
}

namespace {

// MARK: - Layout

fs::path appCacheFolder() { return platform::cachesFolder() / "com.quarvo.flintel"; }

// Verified files, by repository and tag.
fs::path firmwareRoot() { return appCacheFolder() / "firmware"; }

// Downloads not yet proved. It lies beside the firmware folder, on the same file
// system, so a proved file moves into place by a rename, and no release's folder or
// file can ever be taken for one of them.
fs::path incomingFolder() { return appCacheFolder() / "incoming"; }

// Repositories and file names come from the catalog and the network; each must
// stay one plain name inside the cache so that none can reach outside it.
bool isPlainName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// Git allows "/" in a tag (release/1.0) but no empty, "." or ".." part between
// them; a tag that has one didn't come from a repository and is refused.
bool isTagName(std::string_view tag) {
    for (;;) {
        std::size_t slash = tag.find('/');
        if (!isPlainName(tag.substr(0, slash))) return false;
        if (slash == std::string_view::npos) return true;
        tag.remove_prefix(slash + 1);
    }
}

// `text` as one folder name that reads back into exactly `text`: each of
// `special` ("~" among them) is written "~" and its two hexadecimal digits.
std::string escaped(std::string_view text, std::string_view special) {
    std::string name;
    name.reserve(text.size());
    for (char c : text) {
        if (special.find(c) == std::string_view::npos) {
            name += c;
            continue;
        }
        constexpr char kDigits[] = "0123456789ABCDEF";
        const auto byte = static_cast<unsigned char>(c);
        name += '~';
        name += kDigits[byte >> 4];
        name += kDigits[byte & 0xF];
    }
    return name;
}

// The most bytes a folder name may have on the file systems the cache lives on.
constexpr std::size_t kMaxFolderName = 255;

// The one folder name of a tag: "~" becomes "~7E" and "/" "~2F". The name reads
// back into exactly its tag, so no two tags share a folder, and tags never nest in
// each other's folders, where a release file of one could stand in for the other's
// folder. Git refuses "~" in a tag, so every tag without "/" keeps its own text as
// its folder name, the one earlier versions used.
//
// A name longer than a folder name may be keeps its start, cut between whole
// characters and escapes, then "~~" and the SHA-256 of the whole tag: no escaped
// name holds "~~", so it can't be another tag's folder, and the digest tells long
// tags apart.
std::string tagFolderName(std::string_view tag) {
    std::string name = escaped(tag, "~/");
    if (name.size() <= kMaxFolderName) return name;
    const std::string digest = hexString(Sha256::of(tag.data(), tag.size()));
    std::size_t keep = kMaxFolderName - 2 - digest.size();
    auto splits = [&](std::size_t cut) {
        const bool inCharacter = (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80;
        const bool inEscape = name[cut - 1] == '~' || (cut >= 2 && name[cut - 2] == '~');
        return inCharacter || inEscape;
    };
    while (keep > 0 && splits(keep)) --keep;
    name.resize(keep);
    return name + "~~" + digest;
}

// The one folder name of a repository. owner/name is written owner_name, as
// earlier versions did, while the owner holds no "_" (no GitHub owner can): the
// first "_" then stands for the "/". Any other repository is written with "~",
// "/" and "_" escaped, so its name holds no "_" and can be taken neither for an
// owner/name folder nor for another repository's.
std::string repoFolderName(std::string_view repo) {
    const std::size_t slash = repo.find('/');
    const bool ownerAndName = slash != std::string_view::npos && repo.find('/', slash + 1) == std::string_view::npos &&
                              repo.substr(0, slash).find('_') == std::string_view::npos;
    if (!ownerAndName) return escaped(repo, "~/_");
    std::string name(repo);
    name[slash] = '_';
    return name;
}

// MARK: - Temporary files

// A download's temporary file is ".download-" and six letters or digits, held as a
// leftover (base/Leftover.h) for as long as the download runs, in this process or
// another; one that nobody holds was left by a download cut short by a quit or a crash.
constexpr std::string_view kTemporaryPrefix = ".download-";

// A fresh, unused name in the incoming folder, held; the transfer writes there and the
// file is moved into place only after its proof.
Leftover reserveTemporary() {
    const fs::path folder = incomingFolder();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw SystemError("Couldn't create " + folder.string() + ": " + ec.message(), ec.value());
    return Leftover::make(folder, kTemporaryPrefix, Leftover::Kind::file, 0600);
}

// Removes every temporary file in the incoming folder whose download no longer runs.
void removeStaleTemporaries() { sweepLeftovers(incomingFolder(), kTemporaryPrefix, Leftover::Kind::file); }

// MARK: - Proof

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

} // namespace

fs::path cacheFolder(const std::string& repo, const std::string& tag) {
    const std::string repoFolder = repoFolderName(repo);
    if (!isPlainName(repoFolder))
        throw SystemError("The repository name " + repo + " can't be used as a folder name.", EINVAL);
    if (!isTagName(tag)) throw SystemError("The release tag " + tag + " can't be used as a folder name.", EINVAL);
    fs::path folder = firmwareRoot() / repoFolder / tagFolderName(tag);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw SystemError("Couldn't create " + folder.string() + ": " + ec.message(), ec.value());
    return folder;
}

bool fileMatches(const fs::path& file, const std::optional<std::string>& digest) {
    if (!isUsableDigest(digest)) return true;
    const std::string expected = asciiLower(std::string_view(*digest).substr(kSha256Prefix.size()));
    // Hashing a file already on disk is not interrupted by cancellation.
    return FirmwareChecksum::fileHash(file) == expected;
}

namespace {

// The folders of a repository and a tag that a download makes: each that this
// attempt made is removed again when it fails, while it is empty, so a failed
// download leaves no trace (a folder another download filled meanwhile stays).
class MadeFolders {
public:
    MadeFolders(const std::string& repo, const std::string& tag) {
        std::error_code ec;
        const fs::path repoFolder = firmwareRoot() / repoFolderName(repo);
        if (!fs::exists(repoFolder, ec)) made_.push_back(repoFolder);
        if (!fs::exists(repoFolder / tagFolderName(tag), ec)) made_.insert(made_.begin(), repoFolder / tagFolderName(tag));
        folder_ = cacheFolder(repo, tag);
    }
    ~MadeFolders() {
        // Innermost first; rmdir takes only an empty folder.
        if (!kept_)
            for (const fs::path& folder : made_) ::rmdir(folder.c_str());
    }
    MadeFolders(const MadeFolders&) = delete;
    MadeFolders& operator=(const MadeFolders&) = delete;

    const fs::path& folder() const { return folder_; }
    void keep() { kept_ = true; }

private:
    fs::path folder_;
    std::vector<fs::path> made_;
    bool kept_ = false;
};

} // namespace

fs::path download(const ReleaseAsset& asset, const std::string& repo,
                  const std::function<void(double)>& onProgress, std::stop_token stop) {
    if (!isUsableDigest(asset.digest)) throw DownloadError::noChecksum(asset.name);
    if (!isPlainName(asset.name))
        throw SystemError("The file name " + shortened(asset.name) + " can't be used in the download folder.", EINVAL);
    // Found before a byte is fetched, rather than when the proved file is moved in.
    if (asset.name.size() > kMaxFolderName)
        throw SystemError("The file name " + shortened(asset.name) + " is too long for the download folder.",
                          ENAMETOOLONG);
    MadeFolders folders(repo, asset.tag);
    const fs::path& folder = folders.folder();
    fs::path destination = folder / asset.name;
    // Downloads a quit or a crash cut short are cleared whenever the cache is used.
    removeStaleTemporaries();

    if (auto size = fileSize(destination); size && *size == asset.size && fileMatches(destination, asset.digest)) {
        folders.keep();
        if (onProgress) onProgress(1.0);
        return destination;
    }

    ProgressDelegate delegate(asset.size, onProgress);
    // Removed when this goes, unless it was moved into place; a file left behind is swept
    // at the next download.
    Leftover reserved = reserveTemporary();
    const fs::path temporary = reserved.path();
    platform::HttpRequest request;
    request.url = asset.url;
    // A firmware file may take a long time; a transfer gives up when it stops
    // delivering data for a minute, or averages under 1 KiB/s for a whole
    // minute: at that speed even a small image would take a day, so only a
    // server that sends a byte now and then to stay alive falls under it.
    request.timeout = std::chrono::milliseconds(0);
    request.idleTimeout = std::chrono::seconds(60);
    request.lowSpeed = {{.bytesPerSecond = 1024, .period = std::chrono::seconds(60)}};
    // One byte past the listed size is enough to prove a mismatch; a server
    // that keeps sending can't fill the disk.
    request.maxBodyBytes = asset.size >= 0 ? static_cast<uint64_t>(asset.size) + 1 : 0;
    // Written through the descriptor the leftover holds its lock on: the file proved
    // to be this download's own, never whatever its name leads to by then.
    platform::HttpDownload result = platform::httpDownload(
        request, reserved.fd(),
        [&delegate](int64_t received, int64_t expected) { delegate.bytesWritten(received, expected); }, stop);
    delegate.finished();
    // A missing file stays missing, however long one waits.
    if (result.status == 404) throw DownloadError::fileMissing(asset.name);
    if (result.status != 200) throw DownloadError::http(static_cast<int>(result.status));
    auto size = fileSize(temporary);
    if (!size || *size != asset.size || !fileMatches(temporary, asset.digest))
        throw DownloadError::checksumMismatch(asset.name);
    std::error_code ec;
    // A file in the way is replaced by the rename itself; a folder that stands
    // where the file belongs (an earlier version nested tags holding "/" as
    // folders) has to go first (a failure shows in the rename).
    if (struct stat st {}; ::lstat(destination.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        fs::remove_all(destination, ec);
    fs::rename(temporary, destination, ec);
    if (ec == std::errc::no_such_file_or_directory && !fs::exists(folder)) {
        // Another download of this tag failed meanwhile and took the folder it
        // found empty: made again, it takes the file.
        fs::create_directories(folder, ec);
        if (!ec) fs::rename(temporary, destination, ec);
    }
    if (ec) throw SystemError("Couldn't move the download to " + destination.string() + ": " + ec.message(), ec.value());
    reserved.keep();
    folders.keep();
    if (onProgress) onProgress(1.0);
    return destination;
}

} // namespace flintel::FirmwareDownloader
