// Release records of the hosting service: strict decoding of one record or a
// list, the asset pick by pattern, and the version label of what is picked.
#include "base/Text.h"
#include "fuzz/FuzzSupport.h"
#include "platform/Http.h"
#include "releases/FirmwareDownloader.h"
#include "releases/ReleaseVersion.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace flintel;
    using namespace flintel::FirmwareDownloader;
    const std::string_view json = fuzz::text(data, size);
    std::vector<Release> releases;
    try {
        if (!json.empty() && json.front() == '[')
            releases = decodeReleases(json);
        else
            releases.push_back(decodeRelease(json));
    } catch (const DecodingError& error) {
        // However long the token the parser stopped at, its account stays short.
        const std::string message = error.message();
        fuzz::require(message.size() <= 600, "a decoding error is told in a few hundred bytes");
        fuzz::require(repairUTF8(message) == message, "a decoding error is valid UTF-8");
        return 0;
    }
    for (const Release& release : releases) {
        // What decodes, the transfer takes: nothing is refused only once its download starts.
        for (const Release::Asset& asset : release.assets) {
            fuzz::require(asset.size >= 0, "a decoded size is never negative");
            fuzz::require(!platform::addressRefusal(asset.browser_download_url), "a decoded address is fetched");
        }
        for (const char* pattern : {"^.*$", "^.*\\.(zip|img\\.xz)$"}) {
            try {
                ReleaseAsset asset = pickAsset(release, "owner/name", pattern);
                asset.published = release.published_at;
                asset.title = release.name;
                (void)asset.versionLabel();
            } catch (const DownloadError& error) {
                fuzz::require(error.message().size() <= 600, "a release's names are cut short in its errors");
            }
        }
        const std::string title = release.name.value_or("");
        if (auto number = versionNumber(title)) (void)parseVersion(*number);
        (void)isNewerVersion(release.tag_name, title);
    }
    return 0;
}
