/*
 * Narrows the fetched releases to one pre-release by date, then tests that one for its asset,
 * version number and digest. A failed test ends the search with nothing; an older candidate isn't
 * tried in its place.
 */
#include "model/PreReleasePick.h"

#include "base/Log.h"
#include "releases/ReleaseVersion.h"

namespace flintel {

// Absent both when the entry has no digest table and when the table lacks exactly this name.
std::optional<std::string> catalogDigest(const CatalogFirmware& entry, const std::string& name) {
    if (!entry.digests) return std::nullopt;
    auto it = entry.digests->find(name);
    if (it == entry.digests->end()) return std::nullopt;
    return it->second;
}

std::optional<ReleaseAsset> pickPreRelease(const std::vector<FirmwareDownloader::Release>& releases,
                                           const ReleaseAsset& latest, const CatalogFirmware& entry,
                                           const std::string& assetPattern) {
    if (!latest.published) return std::nullopt;

    const FirmwareDownloader::Release* pick = nullptr;
    for (const auto& release : releases) {
        if (release.prerelease != true || release.draft == true || !release.published_at) continue;
        // Of equal dates the first listed wins.
        if (!pick || *release.published_at > *pick->published_at) pick = &release;
    }
    // The comparison is strict: a pre-release dated the same as the latest release isn't offered.
    if (!pick || !(*pick->published_at > *latest.published)) return std::nullopt;

    ReleaseAsset beta;
    try {
        beta = FirmwareDownloader::pickAsset(*pick, entry.repo, assetPattern);
    } catch (...) {
        log::caught("releases", "picking the beta's file from ", entry.repo, " ", pick->tag_name);
        return std::nullopt;
    }

    // A newer date alone doesn't make a newer firmware: a late release candidate
    // of an older line loses to the stable release.
    auto latestNumber = FirmwareDownloader::versionNumber(latest.versionLabel());
    auto betaNumber = FirmwareDownloader::versionNumber(beta.versionLabel());
    // For example, a 1.6.9 candidate dated after stable 1.7.1 is dropped here. If either label
    // yields no number, the date alone decides.
    if (latestNumber && betaNumber && isNewerVersion(*latestNumber, *betaNumber)) return std::nullopt;

    beta.isBeta = true;
    // The asset's own digest takes precedence over the catalog's.
    if (!beta.digest) {
        beta.digest = catalogDigest(entry, beta.name);
        if (!beta.digest) return std::nullopt;
    }
    return beta;
}

} // namespace flintel
