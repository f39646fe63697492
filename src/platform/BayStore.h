#pragma once
// The card bay's records as the platform layer reads them: where they live, the
// lock every change takes, the medium behind a disk identifier or a descriptor, and
// the few changes the platform itself makes (a swapped medium, an event line).
// The full bay library (bay/lib/Bay.h, which documents every file) and the stand-in
// tools are built on these, so the layout is written down once.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace flintel::platform::bay {

/// The files and folders of the bay at `root`.
std::filesystem::path statePath(const std::filesystem::path& root);
std::filesystem::path lockPath(const std::filesystem::path& root);
std::filesystem::path eventsPath(const std::filesystem::path& root);
std::filesystem::path disksFolder(const std::filesystem::path& root);
std::filesystem::path diskFolder(const std::filesystem::path& root, const std::string& disk);
std::filesystem::path diskRecordPath(const std::filesystem::path& root, const std::string& disk);
std::filesystem::path rawPath(const std::filesystem::path& root, const std::string& disk);
std::filesystem::path authorizationsFolder(const std::filesystem::path& root);

/// Holds the bay's lock (flock on <root>/lock) for its lifetime. Exclusive for changes,
/// shared for readers that look at more than one file. Not re-entrant: one per process
/// at a time. Throws SystemError when the lock file can't be opened.
class Lock {
public:
    enum class Mode { shared, exclusive };
    Lock(const std::filesystem::path& root, Mode mode);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    int fd_ = -1;
};

/// Reads a JSON file; throws SystemError (unreadable) or nlohmann::json::exception (malformed).
nlohmann::json readJSON(const std::filesystem::path& path);
/// Replaces a JSON file through a temporary file and a rename, so readers never see half of
/// it. Throws SystemError.
void writeJSON(const std::filesystem::path& path, const nlohmann::json& value);

/// The whole disk a BSD name or device path belongs to: "disk4s1", "/dev/disk4s1",
/// "/dev/rdisk4" and "<bay>/dev/rdisk4" all give "disk4". Absent for anything else.
std::optional<std::string> wholeDiskOf(std::string_view name);

/// A card's record (disk.json) when the card is attached: present and not ejected.
std::optional<nlohmann::json> attachedDisk(const std::filesystem::path& root, const std::string& disk);

/// The card whose raw file `fd` is open on (compared by device and inode); absent otherwise.
std::optional<std::string> diskOfDescriptor(const std::filesystem::path& root, int fd);

/// The record of the attached card whose device node (<root>/dev/diskN or rdiskN) is `path`.
std::optional<nlohmann::json> cardOfDeviceNode(const std::filesystem::path& root, const std::string& path);

/// One fault switch of a card record; null when it is not set.
const nlohmann::json& fault(const nlohmann::json& record, const std::string& name);
/// Whether a yes-or-no fault switch of a card record is on.
bool faultOn(const nlohmann::json& record, const std::string& name);
/// One bay-wide fault switch (state.json); null when it is not set.
nlohmann::json bayFault(const std::filesystem::path& root, const std::string& name);

/// The registry ID the counter of a new bay starts at.
inline constexpr uint64_t kFirstRegistryID = 0x100000400;

/// Takes the next registry ID from the state's counter (the caller holds the lock and
/// writes the state back).
uint64_t takeRegistryID(nlohmann::json& state);

/// Appends one event line "<kind> <bsdName>" to the events file (the caller holds the lock).
void appendEvent(const std::filesystem::path& root, std::string_view kind, std::string_view bsdName);

/// The registry ID of an attached disk or partition, honouring the "swapAfterReads"
/// switch (which gives the medium a new ID after that many reads). Absent when the disk
/// isn't attached or the bay can't be read.
std::optional<uint64_t> readRegistryID(const std::filesystem::path& root, const std::string& bsdName);

} // namespace flintel::platform::bay
