// The download cache's folders for a repository and a tag, two pairs at a time
// (the input's parts between NUL bytes, which no name may hold): every folder is
// two names below the cache's firmware folder, each 1 to 255 bytes and neither
// "." nor "..", and two pairs share a folder exactly when they are the same pair.
// A repository of the catalog's form and a tag of parts git could make are never
// refused.
#include "fuzz/FuzzSupport.h"
#include "releases/DownloadCache.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace {

using flintel::fuzz::require;
namespace fs = std::filesystem;

// The cache lives in the scratch folder, made empty again for each input.
const fs::path& cacheRoot() {
    static const fs::path root = [] {
        const fs::path caches = flintel::fuzz::scratchFolder() / "caches";
        ::setenv("XDG_CACHE_HOME", caches.c_str(), 1);
        return caches;
    }();
    return root;
}

// owner/name of letters, digits, "_", "." and "-", as the catalog allows them.
bool catalogRepository(const std::string& repo) {
    const size_t slash = repo.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == repo.size() || repo.size() > 200) return false;
    for (size_t i = 0; i < repo.size(); ++i) {
        const char c = repo[i];
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                             c == '.' || c == '-';
        if (i != slash && !allowed) return false;
    }
    const std::string owner = repo.substr(0, slash), name = repo.substr(slash + 1);
    return owner != "." && owner != ".." && name != "." && name != "..";
}

// Parts between "/" that are neither empty, "." nor "..".
bool gitTag(const std::string& tag) {
    size_t start = 0;
    for (;;) {
        const size_t slash = tag.find('/', start);
        const std::string part = tag.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

std::optional<fs::path> folderOf(const std::string& repo, const std::string& tag) {
    try {
        return flintel::FirmwareDownloader::cacheFolder(repo, tag);
    } catch (const flintel::SystemError&) {
        require(!catalogRepository(repo) || !gitTag(tag), "a catalog repository and a git tag get a folder");
        return std::nullopt;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path firmware = cacheRoot() / "com.quarvo.flintel" / "firmware";
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            parts.emplace_back();
        else
            parts.back() += static_cast<char>(data[i]);
    }
    parts.resize(4);
    const std::string repos[2] = {parts[0], parts[2]};
    const std::string tags[2] = {parts[1], parts[3]};
    std::optional<fs::path> folders[2];
    for (int i = 0; i < 2; ++i) {
        folders[i] = folderOf(repos[i], tags[i]);
        if (!folders[i]) continue;
        require(folders[i]->parent_path().parent_path() == firmware, "a folder is two names below the cache");
        for (const fs::path& name : {folders[i]->parent_path().filename(), folders[i]->filename()}) {
            const std::string text = name.string();
            require(!text.empty() && text.size() <= 255, "every name is 1 to 255 bytes");
            require(text != "." && text != ".." && text.find('/') == std::string::npos, "every name is one plain name");
        }
        require(fs::is_directory(*folders[i]), "the folder is made");
    }
    if (folders[0] && folders[1]) {
        const bool samePair = repos[0] == repos[1] && tags[0] == tags[1];
        require((*folders[0] == *folders[1]) == samePair, "two pairs share a folder exactly when they are one pair");
        // Nor does one pair's folder lie inside the other's.
        const std::string a = folders[0]->string() + "/", b = folders[1]->string() + "/";
        require(samePair || (!a.starts_with(b) && !b.starts_with(a)), "no folder nests in another");
    }
    std::error_code ignored;
    fs::remove_all(firmware, ignored);
    return 0;
}
