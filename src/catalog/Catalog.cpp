// Decoding of the catalog document, record hashing and the two small rules that
// hang on the records (cluster sizes, release pages).
#include "catalog/Catalog.h"

#include "base/BoundedJSON.h"
#include "catalog/CatalogURL.h"
#include "platform/Hosts.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <limits>

namespace flintel {

using nlohmann::json;

namespace {

// Being noreturn, it can close a function that must return a value. `where` is a path into the
// document, so a maintainer of the catalog reads, for example, "The catalog can't be read:
// firmware[2].repo is missing."
[[noreturn]] void fail(const std::string& where, const std::string& what) {
    throw Catalog::DecodingError("The catalog can't be read: " + where + " " + what + ".");
}

// A required key: missing or null refuses the document.
const json& required(const json& object, const char* key, const std::string& where) {
    // Callers pass `object` through asObject first, so a value of the wrong type is reported as
    // such and not as a missing key. The reference returned points into the document.
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) fail(where + "." + key, "is missing");
    return *it;
}

// An optional key: missing and null both mean absent.
const json* optional(const json& object, const char* key) {
    // The pointer returned points into the document and lives no longer than it does; the decoders
    // copy what they need out of it.
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// Hands back the value it checked, so a check can wrap a lookup in one expression.
const json& asObject(const json& value, const std::string& where) {
    if (!value.is_object()) fail(where, "is not an object");
    return value;
}

std::string text(const json& value, const std::string& where) {
    if (!value.is_string()) fail(where, "is not text");
    return value.get<std::string>();
}

bool boolean(const json& value, const std::string& where) {
    if (!value.is_boolean()) fail(where, "is not a boolean");
    return value.get<bool>();
}

// Only integral JSON numbers that fit a signed 64-bit integer; fractions and
// exponents (which the parser keeps as floating point) are the wrong type.
int64_t integer(const json& value, const std::string& where) {
    // The library also reports unsigned numbers as integers, and its parser stores non-negative
    // literals as unsigned. Negative numbers therefore leave here, while 0 and above go through
    // the range check below.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
    if (value.is_number_unsigned()) {
        auto number = value.get<uint64_t>();
        // Without this test, 9223372036854775808 would turn negative in the cast; it is refused as
        // out of range.
        if (number <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return static_cast<int64_t>(number);
        fail(where, "is out of range");
    }
    fail(where, "is not an integer");
}

const json& array(const json& value, const std::string& where) {
    if (!value.is_array()) fail(where, "is not an array");
    return value;
}

// Absence is accepted but a wrong type isn't: a missing or null "note" gives nullopt, while a
// "note" of 5 refuses the whole document.
std::optional<std::string> optionalText(const json& object, const char* key, const std::string& where) {
    if (const json* value = optional(object, key)) return text(*value, where + "." + key);
    return std::nullopt;
}

std::optional<bool> optionalBool(const json& object, const char* key, const std::string& where) {
    if (const json* value = optional(object, key)) return boolean(*value, where + "." + key);
    return std::nullopt;
}

// The match is exact, case included: "exFAT" is refused. The spellings are the ones rawValue()
// returns, so the two must change together.
DevicePreset::Filesystem filesystem(const json& value, const std::string& where) {
    std::string raw = text(value, where);
    if (raw == "FAT32") return DevicePreset::Filesystem::fat32;
    if (raw == "ExFAT") return DevicePreset::Filesystem::exfat;
    fail(where, "is not a known filesystem");
}

// MBR is the one scheme accepted. A new one needs a case here and in rawValue(), which ignores its
// argument.
DevicePreset::Scheme scheme(const json& value, const std::string& where) {
    if (text(value, where) == "MBR") return DevicePreset::Scheme::mbr;
    fail(where, "is not a known partition scheme");
}

FirmwareKind kind(const json& value, const std::string& where) {
    std::string raw = text(value, where);
    if (raw == "files") return FirmwareKind::files;
    if (raw == "image") return FirmwareKind::image;
    fail(where, "is not a known firmware kind");
}

DevicePreset::FirmwareRef firmwareRef(const json& value, const std::string& where) {
    const json& object = asObject(value, where);
    DevicePreset::FirmwareRef ref;
    ref.id = text(required(object, "id", where), where + ".id");
    ref.asset = optionalText(object, "asset", where);
    // An absent kind leaves the field as FirmwareRef initialises it; an unknown kind refuses the
    // document.
    if (const json* raw = optional(object, "kind")) ref.kind = kind(*raw, where + ".kind");
    ref.key = optionalText(object, "key", where);
    ref.note = optionalText(object, "note", where);
    ref.beta = optionalBool(object, "beta", where);
    return ref;
}

DevicePreset devicePreset(const json& value, const std::string& where) {
    const json& object = asObject(value, where);
    DevicePreset preset;
    preset.id = text(required(object, "id", where), where + ".id");
    preset.make = text(required(object, "make", where), where + ".make");
    preset.model = text(required(object, "model", where), where + ".model");
    preset.filesystem = filesystem(required(object, "filesystem", where), where + ".filesystem");
    preset.scheme = scheme(required(object, "scheme", where), where + ".scheme");
    preset.volumeName = text(required(object, "volumeName", where), where + ".volumeName");
    preset.note = optionalText(object, "note", where);
    // An absent list and an empty one stay distinct: the first leaves `firmware` unset, the second
    // sets it to an empty vector. The hash below tells them apart too.
    if (const json* refs = optional(object, "firmware")) {
        const json& list = array(*refs, where + ".firmware");
        std::vector<DevicePreset::FirmwareRef> decoded;
        decoded.reserve(list.size());
        for (std::size_t i = 0; i < list.size(); ++i)
            decoded.push_back(firmwareRef(list[i], where + ".firmware[" + std::to_string(i) + "]"));
        preset.firmware = std::move(decoded);
    }
    return preset;
}

// Unlike a preset's reference, an entry must name its asset and kind as well as its id, name and
// repo. The remaining fields may be left out.
CatalogFirmware firmwareEntry(const json& value, const std::string& where) {
    const json& object = asObject(value, where);
    CatalogFirmware entry;
    entry.id = text(required(object, "id", where), where + ".id");
    entry.name = text(required(object, "name", where), where + ".name");
    entry.repo = text(required(object, "repo", where), where + ".repo");
    entry.asset = text(required(object, "asset", where), where + ".asset");
    entry.kind = kind(required(object, "kind", where), where + ".kind");
    if (const json* raw = optional(object, "filesystem"))
        entry.filesystem = filesystem(*raw, where + ".filesystem");
    entry.note = optionalText(object, "note", where);
    entry.page = optionalText(object, "page", where);
    entry.checksums = optionalText(object, "checksums", where);
    // As with a preset's firmware, a missing map stays unset while an empty object becomes an
    // empty map. Values are only checked to be text here, not for the length or form of a digest.
    if (const json* raw = optional(object, "digests")) {
        const json& map = asObject(*raw, where + ".digests");
        std::map<std::string, std::string> digests;
        for (auto it = map.begin(); it != map.end(); ++it)
            digests[it.key()] = text(it.value(), where + ".digests." + it.key());
        entry.digests = std::move(digests);
    }
    entry.beta = optionalBool(object, "beta", where);
    return entry;
}

// Mixes one more value into a running hash (the boost recipe, widened).
template <typename T> void mix(std::size_t& seed, const T& value) {
    // The running seed enters through the shifts, so the order of the calls matters: the same two
    // texts swapped between fields normally give another hash.
    seed ^= std::hash<T>{}(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// Presence goes in before the value, so an absent text and an empty one feed the hash differently:
// false alone, against true and then "".
template <typename T> void mix(std::size_t& seed, const std::optional<T>& value) {
    mix(seed, value.has_value());
    if (value) mix(seed, *value);
}

template <typename T> void mixEnum(std::size_t& seed, T value) {
    mix(seed, static_cast<int>(value));
}

// This overload is the closer match for an optional, so the same call serves plain and optional
// enum fields.
template <typename T> void mixEnum(std::size_t& seed, const std::optional<T>& value) {
    mix(seed, value.has_value());
    if (value) mixEnum(seed, *value);
}

} // namespace

// Works in two stages, parsing and then reading the tree, and turns the JSON library's exceptions
// from both into DecodingError. The first fault ends the decoding, so a caller gets a whole
// catalog or none. Only the shape is checked: ids aren't compared with one another, nor a preset's
// references with the firmware list.
Catalog Catalog::decode(std::string_view bytes) {
    json document;
    try {
        document = parseBoundedJSON(bytes);
    } catch (const json::exception& error) {
        throw DecodingError("The catalog isn't valid JSON: " + parserDetail(error));
    }
    try {
        const json& root = asObject(document, "catalog");
        Catalog catalog;
        // The version is read first and only has to be an integer; no value of it is turned away
        // here.
        catalog.version = integer(required(root, "version", "catalog"), "catalog.version");
        // Both lists must be present, though either may be empty. Firmware comes before devices,
        // so when both hold faults the firmware one is reported.
        const json& entries = array(required(root, "firmware", "catalog"), "catalog.firmware");
        catalog.firmware.reserve(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i)
            catalog.firmware.push_back(firmwareEntry(entries[i], "firmware[" + std::to_string(i) + "]"));
        const json& presets = array(required(root, "devices", "catalog"), "catalog.devices");
        catalog.devices.reserve(presets.size());
        for (std::size_t i = 0; i < presets.size(); ++i)
            catalog.devices.push_back(devicePreset(presets[i], "devices[" + std::to_string(i) + "]"));
        return catalog;
    } catch (const json::exception& error) {
        // Every access above is type-checked first; this only guards the library.
        throw DecodingError("The catalog can't be read: " + parserDetail(error));
    }
}

std::string Catalog::Invalid::message() const {
    return "Catalog rejected: " + reason_;
}

// Sizes are in bytes, for the card and for the result. Each limit carries one extra MiB, so a card
// slightly over a round size stays in the lower step: 32 GiB plus 1 MiB still counts as 32 GiB. A
// FAT32 card of 32 GiB gets 16 KiB clusters and one of 64 GiB gets 32 KiB; on ExFAT the same cards
// get 32 KiB and 128 KiB.
std::optional<int64_t> clusterSize(DevicePreset::Filesystem filesystem, int64_t cardSize) {
    constexpr int64_t MiB = 1024 * 1024;
    constexpr int64_t GiB = 1024 * MiB;
    // Below 512 MiB there is no recommended size, negative values included; callers must handle
    // the empty result.
    if (cardSize < 512 * MiB) return std::nullopt;
    if (filesystem == DevicePreset::Filesystem::exfat)
        return cardSize <= 32 * GiB + MiB ? 32 * 1024 : 128 * 1024;
    // From here on the filesystem is FAT32. The limits rise, so the first that fits decides and
    // their order matters.
    if (cardSize <= 8 * GiB + MiB) return 4 * 1024;
    if (cardSize <= 16 * GiB + MiB) return 8 * 1024;
    if (cardSize <= 32 * GiB + MiB) return 16 * 1024;
    return 32 * 1024;
}

// The inverse of the decoder's filesystem(): these are the exact spellings it accepts.
std::string_view rawValue(DevicePreset::Filesystem filesystem) {
    return filesystem == DevicePreset::Filesystem::fat32 ? "FAT32" : "ExFAT";
}

std::string_view rawValue(DevicePreset::Scheme) {
    return "MBR";
}

std::string_view rawValue(FirmwareKind kind) {
    return kind == FirmwareKind::files ? "files" : "image";
}

// Builds the repository's page on the configured web base, or the page of one release when a tag
// is given. The address is parsed even without a tag, so a `repo` that makes it unparsable gives
// nullopt in both cases.
std::optional<std::string> CatalogFirmware::releasePageURL(const std::optional<std::string>& tag) const {
    std::string address = platform::githubWebBase() + "/" + repo;
    auto parts = catalogurl::parse(address);
    if (!parts) return std::nullopt;
    if (!tag) return address;
    // The tag joins the path with everything a path may not hold percent-encoded,
    // so a tag never adds a query or a fragment to the page.
    return catalogurl::appendToPath(*parts, "/releases/tag/" + catalogurl::encodePath(*tag));
}

} // namespace flintel

namespace std {

// Equal values must hash equally, so a field may be mixed in only if equality compares it too.
// Keep this in step when FirmwareRef gains or loses a field.
size_t hash<flintel::DevicePreset::FirmwareRef>::operator()(
    const flintel::DevicePreset::FirmwareRef& value) const noexcept {
    size_t seed = 0;
    flintel::mix(seed, value.id);
    flintel::mix(seed, value.asset);
    flintel::mixEnum(seed, value.kind);
    flintel::mix(seed, value.key);
    flintel::mix(seed, value.note);
    flintel::mix(seed, value.beta);
    return seed;
}

size_t hash<flintel::DevicePreset>::operator()(const flintel::DevicePreset& value) const noexcept {
    size_t seed = 0;
    flintel::mix(seed, value.id);
    flintel::mix(seed, value.make);
    flintel::mix(seed, value.model);
    flintel::mixEnum(seed, value.filesystem);
    flintel::mixEnum(seed, value.scheme);
    flintel::mix(seed, value.volumeName);
    flintel::mix(seed, value.note);
    // Presence, then the count, then each reference in list order: an absent list mixes in false,
    // an empty one true and 0.
    flintel::mix(seed, value.firmware.has_value());
    if (value.firmware) {
        flintel::mix(seed, value.firmware->size());
        // Goes through std::hash of FirmwareRef, so that specialisation must come before this use.
        for (const auto& ref : *value.firmware) flintel::mix(seed, ref);
    }
    return seed;
}

size_t hash<flintel::CatalogFirmware>::operator()(const flintel::CatalogFirmware& value) const noexcept {
    size_t seed = 0;
    flintel::mix(seed, value.id);
    flintel::mix(seed, value.name);
    flintel::mix(seed, value.repo);
    flintel::mix(seed, value.asset);
    flintel::mixEnum(seed, value.kind);
    // Optional here, so its presence is mixed in ahead of its value.
    flintel::mixEnum(seed, value.filesystem);
    flintel::mix(seed, value.note);
    flintel::mix(seed, value.page);
    flintel::mix(seed, value.checksums);
    flintel::mix(seed, value.digests.has_value());
    if (value.digests) {
        // std::map iterates in key order, so equal maps hash equally whatever
        // order the document listed them in.
        flintel::mix(seed, value.digests->size());
        for (const auto& [name, digest] : *value.digests) {
            flintel::mix(seed, name);
            flintel::mix(seed, digest);
        }
    }
    flintel::mix(seed, value.beta);
    return seed;
}

} // namespace std
