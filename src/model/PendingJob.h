#pragma once
// The job awaiting confirmation, as the confirmation alert shows it.
// `AppModel::PendingJob` names it inside the model.
#include "catalog/Catalog.h"
#include "disk/Card.h"
#include "model/JobRequests.h"
#include "releases/FirmwareDownloader.h"
#include "writing/FirmwareSource.h"

#include <optional>
#include <string>

namespace flintel {

struct PendingJob {
    Card card;
    JobAction action = JobAction::format;
    /// The selected device with its filesystem replaced by the effective one.
    DevicePreset device;
    std::string name;
    bool verify = true;
    DiskImages diskImages = DiskImages::refused;
    std::optional<CatalogFirmware> catalogFirmware;
    std::optional<ReleaseAsset> release;
    std::optional<FirmwareSource> source;
    std::optional<std::string> firmwareName;
    std::optional<std::string> note;

    bool operator==(const PendingJob&) const = default;
};

} // namespace flintel
