#pragma once
// Which pre-release, if any, is offered beside a firmware's latest release.
// Pure rules on already fetched release records; safe on any thread.
#include "catalog/Catalog.h"
#include "releases/FirmwareDownloader.h"

#include <optional>
#include <string>
#include <vector>

namespace flintel {

/// The digest the catalog entry publishes for the asset file `name`, if any.
std::optional<std::string> catalogDigest(const CatalogFirmware& entry, const std::string& name);

/// The pre-release asset offered beside `latest`, marked as a beta, or absent.
/// Candidates are the published, non-draft pre-releases; the latest-dated one
/// (the first of equal dates) must be dated after `latest`, hold exactly one
/// asset matching `assetPattern`, not carry an older version number than
/// `latest` (where both have one) and have a digest, its own or the catalog's.
std::optional<ReleaseAsset> pickPreRelease(const std::vector<FirmwareDownloader::Release>& releases,
                                           const ReleaseAsset& latest, const CatalogFirmware& entry,
                                           const std::string& assetPattern);

} // namespace flintel
