#pragma once
// Which handheld firmware a card carries: partition labels that some firmware
// families give their card, then a small marker file another family writes on
// its volume. Cheap enough for the main thread and never fails.
#include "disk/Card.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace flintel::CardBackup {

/// A detected firmware: its identifier, and the marker line as its version when
/// a marker file told it (a label match has none).
struct DetectedFirmware {
    std::string id;
    std::optional<std::string> version;

    bool operator==(const DetectedFirmware&) const = default;
};

/// One marker file tried on each mounted volume.
struct FirmwareMarker {
    std::string path;     ///< relative to the volume root
    std::string prefix;   ///< the first line must begin with this (case-sensitive)
    std::string firmware; ///< the identifier it stands for
};

/// Partition volume label to firmware identifier, exact and case-sensitive
/// ("BRICKBOOT" -> "tortos", "BATOCERA" -> "knulli").
const std::map<std::string, std::string>& firmwareByVolumeLabel();

/// The marker files: (".system/version.txt", "NextUI-", "nextui").
const std::vector<FirmwareMarker>& firmwareMarkers();

/// The top-level folders a saves backup copies for a firmware, in order
/// ("nextui" -> "Bios", "Saves", ".userdata"). Other firmware has no row.
const std::map<std::string, std::vector<std::string>>& foldersByFirmware();

/// The largest marker file that is read, in bytes.
inline constexpr std::int64_t kMarkerSizeLimit = 4095;

/// The firmware on `card`: the first partition (in order) whose label is known,
/// else the first mounted volume (in mount-point order) with a marker. Never throws.
std::optional<DetectedFirmware> detectFirmware(const Card& card);

/// The firmware a marker file on the volume mounted at `volume` names. Reads at
/// most one file of at most 4095 bytes; any failure gives nothing. Never throws.
std::optional<DetectedFirmware> markedFirmware(const std::string& volume);

} // namespace flintel::CardBackup
