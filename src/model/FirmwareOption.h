#pragma once
// One firmware a device offers: its catalog entry merged with the device's
// overrides. `AppModel::FirmwareOption` names it inside the model.
#include "catalog/Catalog.h"

#include <optional>
#include <string>

namespace flintel {

struct FirmwareOption {
    CatalogFirmware firmware;
    /// The release-asset name pattern.
    std::string assetPattern;
    CatalogFirmware::Kind kind = CatalogFirmware::Kind::files;
    std::optional<std::string> key;
    std::optional<std::string> note;
    /// On this device the latest release is labelled a beta.
    bool beta = false;

    bool operator==(const FirmwareOption&) const = default;
};

} // namespace flintel
