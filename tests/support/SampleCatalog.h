#pragma once
// Catalog builders and the sample catalog the model's and the window's tests share.
#include "catalog/Catalog.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace flintel::test {

inline CatalogFirmware firmwareEntry(std::string id, std::string name, std::string repo,
                                     CatalogFirmware::Kind kind = CatalogFirmware::Kind::files) {
    CatalogFirmware f;
    f.id = std::move(id);
    f.name = std::move(name);
    f.repo = std::move(repo);
    f.asset = "^" + f.id + "-.*\\.zip$";
    f.kind = kind;
    return f;
}

inline DevicePreset::FirmwareRef firmwareRef(std::string id) {
    DevicePreset::FirmwareRef r;
    r.id = std::move(id);
    return r;
}

inline DevicePreset devicePreset(std::string id, std::string make, std::string model, std::string volumeName,
                                 std::optional<std::vector<DevicePreset::FirmwareRef>> firmware = std::nullopt,
                                 DevicePreset::Filesystem filesystem = DevicePreset::Filesystem::fat32) {
    DevicePreset d;
    d.id = std::move(id);
    d.make = std::move(make);
    d.model = std::move(model);
    d.volumeName = std::move(volumeName);
    d.firmware = std::move(firmware);
    d.filesystem = filesystem;
    return d;
}

/// A catalog of three makes: the generic device; Acme with two models taking
/// "alpha" (files) and "nova" (image); Bolt with one model taking a firmware
/// offered only through a download page.
inline Catalog sampleCatalog(int64_t version = 2026010100) {
    Catalog c;
    c.version = version;
    auto alpha = firmwareEntry("alpha", "Alpha OS", "alpha/alpha");
    alpha.digests = std::map<std::string, std::string>{};
    auto nova = firmwareEntry("nova", "Nova", "nova/nova", CatalogFirmware::Kind::image);
    auto paged = firmwareEntry("paged", "Paged FW", "paged/paged");
    paged.page = "https://downloads.example.org/paged";
    c.firmware = {alpha, nova, paged};
    c.devices = {
        devicePreset("generic", "Any Device", "Any Device", "FLINTEL"),
        devicePreset("acme-one", "Acme", "Pocket One", "POCKET", std::vector{firmwareRef("alpha"), firmwareRef("nova")}),
        devicePreset("acme-two", "Acme", "Pocket Two", "POCKET2", std::vector{firmwareRef("nova")}),
        devicePreset("bolt-mini", "Bolt", "Mini", "BOLT", std::vector{firmwareRef("paged")}),
    };
    return c;
}

} // namespace flintel::test
