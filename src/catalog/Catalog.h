#pragma once
// The firmware catalog: the devices a card can be prepared for and the firmware
// each one takes. Every record is an immutable value, copied freely and readable
// from any thread. The document is JSON; decoding is strict (a wrong type, a
// missing required key or an unknown enumeration value refuses the whole
// document), while unknown keys are ignored and null counts as absent.
#include "base/Error.h"
#include "disk/Filesystem.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace flintel {

class Bundle;

/// What a firmware's release file is. Lives at namespace level so that device
/// references can name it before `CatalogFirmware` is complete; spelled
/// `CatalogFirmware::Kind` everywhere else.
enum class FirmwareKind {
    files, ///< "files": an archive extracted onto a freshly formatted card
    image, ///< "image": a disk image flashed onto the whole card
};

/// One device model: its card format, partition map, default volume name and
/// the firmware it takes. Identified by `id`.
struct DevicePreset {
    /// The card format (raw values "FAT32" and "ExFAT"); the disk steps share it.
    using Filesystem = flintel::Filesystem;
    /// The partition map written to the card. Raw value "MBR".
    enum class Scheme { mbr };

    /// A device's reference to a catalog firmware, with the device's overrides.
    struct FirmwareRef {
        std::string id;                          ///< the `id` of a CatalogFirmware
        std::optional<std::string> asset;        ///< replaces the firmware's asset pattern
        std::optional<FirmwareKind> kind;        ///< replaces the firmware's kind
        std::optional<std::string> key;          ///< substituted for "{key}" in page and checksums
        std::optional<std::string> note;         ///< hint for this device and firmware
        std::optional<bool> beta;                ///< true: the latest release is labelled a beta

        bool operator==(const FirmwareRef&) const = default;
    };

    std::string id;
    std::string make;
    std::string model;
    Filesystem filesystem = Filesystem::fat32;
    Scheme scheme = Scheme::mbr;
    std::string volumeName;
    std::optional<std::string> note;
    /// In the order offered; absent means none (and differs from an empty list).
    std::optional<std::vector<FirmwareRef>> firmware;

    bool operator==(const DevicePreset&) const = default;
};

/// One firmware: where its releases are published and which file to take.
/// Identified by `id`.
struct CatalogFirmware {
    using Kind = FirmwareKind;

    std::string id;
    std::string name;
    std::string repo;   ///< "owner/name" on GitHub
    std::string asset;  ///< anchored pattern the whole asset file name must match
    Kind kind = Kind::files;
    std::optional<DevicePreset::Filesystem> filesystem; ///< replaces the device's format
    std::optional<std::string> note;
    std::optional<std::string> page;       ///< manual download page; may hold "{key}"
    std::optional<std::string> checksums;  ///< checksum list on the raw-content host; may hold "{key}"
    std::optional<std::map<std::string, std::string>> digests; ///< file name -> "sha256:<hex>"
    std::optional<bool> beta;              ///< true: newer pre-releases are looked up too

    bool operator==(const CatalogFirmware&) const = default;

    /// The repository's page on the GitHub web host, or the page of release
    /// `tag` when one is given (the tag percent-encoded as one path segment).
    /// Absent when no URL can be formed.
    std::optional<std::string> releasePageURL(const std::optional<std::string>& tag = std::nullopt) const;
};

/// The allocation-unit size in bytes assumed for a card of `cardSize` bytes in
/// format `filesystem`; absent below 512 MiB (negative sizes included).
std::optional<int64_t> clusterSize(DevicePreset::Filesystem filesystem, int64_t cardSize);

/// The raw JSON values of the enumerations ("FAT32", "ExFAT", "MBR", "files", "image").
std::string_view rawValue(DevicePreset::Filesystem filesystem);
std::string_view rawValue(DevicePreset::Scheme scheme);
std::string_view rawValue(FirmwareKind kind);

/// The catalog document.
struct Catalog {
    using TimePoint = std::chrono::system_clock::time_point;

    int64_t version = 0;                   ///< YYYYMMDDnn; higher is newer
    std::vector<CatalogFirmware> firmware; ///< in catalog order
    std::vector<DevicePreset> devices;     ///< in catalog order; the first is "Any Device"

    bool operator==(const Catalog&) const = default;

    /// Raised by validation for the first rule a catalog breaks.
    class Invalid : public Error {
    public:
        explicit Invalid(std::string reason) : reason_(std::move(reason)) {}
        /// The fixed text of the failed rule, names filled in.
        const std::string& reason() const { return reason_; }
        /// "Catalog rejected: " and the reason.
        std::string message() const override;
        bool operator==(const Invalid& other) const { return reason_ == other.reason_; }

    private:
        std::string reason_;
    };

    /// Raised when bytes are not a catalog document (bad JSON, wrong type,
    /// missing required key, unknown enumeration value).
    class DecodingError : public DescribedError {
    public:
        using DescribedError::DescribedError;
    };

    /// Decodes a whole document; throws DecodingError, never yields a partial catalog.
    static Catalog decode(std::string_view json);

    /// Applies every rule in order and throws Invalid for the first that fails.
    /// `now` absent skips the "not dated after tomorrow" part of the version rule.
    /// Pure; any thread.
    void validate(std::optional<TimePoint> now) const;

    /// True when `version` reads as a real UTC date YYYYMMDD (year 2026 to 9999)
    /// followed by any two-digit serial, dated no later than tomorrow of `now`.
    static bool isValidVersion(int64_t version, std::optional<TimePoint> now);

    /// Throws Invalid ("<label>: pattern must be anchored" / "<label>: bad pattern")
    /// unless `pattern` starts with "^", ends with "$" and compiles.
    static void checkPattern(const std::string& pattern, const std::string& label);

    /// "https://<maker's web host>/flintel/catalog.json", built once.
    static const std::string& remoteURL();

    /// "<Application Support>/com.quarvo.flintel/catalog.json"; creates the
    /// Application Support folder when missing, not the app's own folder.
    /// Absent when the Application Support folder can't be had.
    static std::optional<std::filesystem::path> cacheURL();

    /// The copy shipped with the application, decoded and validated without a
    /// date limit; absent when missing, unreadable, undecodable or rejected.
    static std::optional<Catalog> bundled(const Bundle& bundle);

    /// The start-up catalog: the newest valid one of the shipped copy and the
    /// cached copy (the shipped copy wins a tie), else `builtIn()`.
    static Catalog load(const Bundle& bundle, const std::optional<std::filesystem::path>& cacheURL);

    /// The longest catalog answer `fetch` reads. A catalog of every device and
    /// firmware there is stays within a few tens of kilobytes (the shipped one is
    /// under 4 KB); this leaves a thousandfold margin while a hostile or broken
    /// server can't make the refresh hold more than this in memory.
    static constexpr uint64_t kMaxFetchBytes = 4 * 1024 * 1024;

    /// Downloads the catalog at `url`; returns it only when it is valid and newer
    /// than `currentVersion`, after writing the bytes received atomically to
    /// `cacheURL` (a failed write is ignored). An answer longer than
    /// kMaxFetchBytes is not read past the limit and gives absent. Never throws;
    /// a stop request gives absent. Blocking: call it off the main thread.
    static std::optional<Catalog> fetch(int64_t currentVersion,
                                        const std::optional<std::filesystem::path>& cacheURL,
                                        const std::string& url = remoteURL(),
                                        std::stop_token stop = {});

    /// The one-device catalog used when nothing else loads (version 1, never validated).
    static const Catalog& builtIn();
};

} // namespace flintel

namespace std {
template <> struct hash<flintel::DevicePreset::FirmwareRef> {
    size_t operator()(const flintel::DevicePreset::FirmwareRef& value) const noexcept;
};
template <> struct hash<flintel::DevicePreset> {
    size_t operator()(const flintel::DevicePreset& value) const noexcept;
};
template <> struct hash<flintel::CatalogFirmware> {
    size_t operator()(const flintel::CatalogFirmware& value) const noexcept;
};
} // namespace std
