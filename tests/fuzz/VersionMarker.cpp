// The version marker file a firmware leaves on its volume: read from a volume
// folder as detection reads it, with the version taken from its first line.
#include "backup/FirmwareDetection.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace flintel;
    static const std::filesystem::path volume = [] {
        std::filesystem::path folder = fuzz::scratchFolder() / "volume";
        for (const auto& marker : CardBackup::firmwareMarkers())
            std::filesystem::create_directories((folder / marker.path).parent_path());
        return folder;
    }();
    const auto& marker = CardBackup::firmwareMarkers().front();
    fuzz::writeFile(volume / marker.path, data, size);
    if (auto found = CardBackup::markedFirmware(volume.string())) {
        fuzz::require(found->id == marker.firmware, "a marker names its own firmware");
        fuzz::require(found->version && found->version->rfind(marker.prefix, 0) == 0,
                      "the version is the marker line");
    }
    return 0;
}
