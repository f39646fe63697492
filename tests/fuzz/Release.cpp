// Release records of the hosting service: strict decoding of one record or a
// list, the asset pick by pattern, and the version label of what is picked.
#include "fuzz/FuzzSupport.h"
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
    } catch (const DecodingError&) {
        return 0;
    }
    for (const Release& release : releases) {
        for (const char* pattern : {"^.*$", "^.*\\.(zip|img\\.xz)$"}) {
            try {
                ReleaseAsset asset = pickAsset(release, "owner/name", pattern);
                asset.published = release.published_at;
                asset.title = release.name;
                (void)asset.versionLabel();
            } catch (const DownloadError&) {
            }
        }
        const std::string title = release.name.value_or("");
        if (auto number = versionNumber(title)) (void)parseVersion(*number);
        (void)isNewerVersion(release.tag_name, title);
    }
    return 0;
}
