#include "backup/FirmwareDetection.h"

#include "base/Fd.h"
#include "base/Log.h"
#include "base/Text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace flintel::CardBackup {

namespace {

bool isLineBreak(char32_t c) {
    switch (c) {
    case U'\n': case U'\v': case U'\f': case U'\r': case U'\u0085': case U'\u2028': case U'\u2029':
        return true;
    default:
        return false;
    }
}

// The first non-empty line of `text` (valid UTF-8), if any.
std::optional<std::u32string> firstLine(const std::string& text) {
    std::u32string line;
    for (char32_t c : toUTF32(text)) {
        if (!isLineBreak(c)) {
            line.push_back(c);
        } else if (!line.empty()) {
            return line;
        }
    }
    if (line.empty()) return std::nullopt;
    return line;
}

// Reads a small regular file whole; nothing when it is missing, not a regular
// file, larger than the limit, or unreadable. Opening without blocking keeps a
// FIFO planted at the marker's path from stalling the main thread.
std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    if (info.st_size < 0 || info.st_size > kMarkerSizeLimit) return std::nullopt;
    std::string bytes;
    char buffer[kMarkerSizeLimit + 1];
    while (true) {
        const ssize_t got = retryOnEintr([&] { return ::read(fd.get(), buffer, sizeof buffer); });
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
        // A file that grew past the limit since its size was read is not read on.
        if (bytes.size() > static_cast<std::size_t>(kMarkerSizeLimit)) return std::nullopt;
    }
    return bytes;
}

} // namespace

const std::map<std::string, std::string>& firmwareByVolumeLabel() {
    static const std::map<std::string, std::string> table = {
        {"BRICKBOOT", "tortos"},
        {"BATOCERA", "knulli"},
    };
    return table;
}

const std::vector<FirmwareMarker>& firmwareMarkers() {
    static const std::vector<FirmwareMarker> table = {
        {".system/version.txt", "NextUI-", "nextui"},
    };
    return table;
}

const std::map<std::string, std::vector<std::string>>& foldersByFirmware() {
    static const std::map<std::string, std::vector<std::string>> table = {
        {"nextui", {"Bios", "Saves", ".userdata"}},
    };
    return table;
}

std::optional<DetectedFirmware> detectFirmware(const Card& card) {
    const auto& labels = firmwareByVolumeLabel();
    for (const auto& partition : card.partitions) {
        auto found = labels.find(partition.volumeName);
        if (found != labels.end()) return DetectedFirmware{found->second, std::nullopt};
    }
    try {
        for (const auto& volume : card.mountPoints())
            if (auto marked = markedFirmware(volume)) return marked;
    } catch (...) {
        // Detection never fails; an allocation failure is no firmware either.
        log::caught("backup", "looking for firmware markers on the card's volumes");
    }
    return std::nullopt;
}

std::optional<DetectedFirmware> markedFirmware(const std::string& volume) {
    try {
        for (const auto& marker : firmwareMarkers()) {
            auto bytes = readSmallFile(std::filesystem::path(volume) / marker.path);
            if (!bytes) continue;
            if (repairUTF8(*bytes) != *bytes) continue; // not UTF-8
            auto line = firstLine(*bytes);
            if (!line) continue;
            std::string text = toUTF8(*line);
            if (text.rfind(marker.prefix, 0) != 0) continue;
            return DetectedFirmware{marker.firmware, trimSpaces(text)};
        }
    } catch (...) {
        // Any failure counts as no marker.
        log::caught("backup", "reading the firmware markers on ", volume);
    }
    return std::nullopt;
}

} // namespace flintel::CardBackup
