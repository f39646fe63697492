#pragma once
// Whether a mount of a disk may go ahead. A job that erases or writes a card holds
// a mount blocker; while it lives, the card's whole disk and its partitions must not
// be mounted by anyone, while every other disk mounts as usual. The blocker records
// its refusal as a file <bay>/blocks/<whole disk> holding the blocking process's id;
// the bay's diskutil asks mountRefusal() before every mount.
//
// The rule and the reader are inline so that the bay's programs share them without
// linking the platform library.
#include "base/Text.h"

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <signal.h>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <system_error>

namespace flintel::platform {

/// The text a refused mount carries back to whoever asked for it.
inline constexpr std::string_view kMountRefusalText = "Flintel is writing this card";

/// True when a blocker for `wholeDisk` refuses a mount of `bsdName`: the whole disk
/// itself ("disk4") or one of its partitions ("disk4s1"). disk40 and disk40s1 are
/// other disks. A disk without a BSD name, or a blocker without a disk, refuses nothing.
inline bool refusesMount(std::string_view wholeDisk, std::string_view bsdName) {
    if (wholeDisk.empty() || bsdName.empty()) return false;
    if (bsdName == wholeDisk) return true;
    return bsdName.size() > wholeDisk.size() && bsdName.substr(0, wholeDisk.size()) == wholeDisk &&
           bsdName[wholeDisk.size()] == 's';
}

/// The folder of the refusal files inside a bay.
inline std::filesystem::path mountBlocksFolder(const std::filesystem::path& bay) { return bay / "blocks"; }

/// True when `pid` names a running process (one we may not signal still counts).
inline bool processIsAlive(pid_t pid) {
    if (pid <= 0) return false;
    if (::kill(pid, 0) == 0) return true;
    return errno == EPERM;
}

/// The pid written in one refusal file, or absent when the file can't be read or
/// holds no positive number.
inline std::optional<pid_t> readBlockerPid(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::string text;
    std::getline(in, text);
    const std::optional<int64_t> value = wholeNumber(text);
    if (!value || *value <= 0 || *value > INT32_MAX) return std::nullopt;
    return static_cast<pid_t>(*value);
}

/// Why a mount of `bsdName` is refused in the bay at `bay`: kMountRefusalText when a
/// live process holds a refusal for its whole disk; absent when the mount may go
/// ahead. Refusals left behind by processes that have ended are ignored.
inline std::optional<std::string> mountRefusal(const std::filesystem::path& bay, std::string_view bsdName) {
    if (bsdName.empty()) return std::nullopt;
    std::error_code ec;
    std::filesystem::directory_iterator it(mountBlocksFolder(bay), ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::string wholeDisk = it->path().filename().string();
        if (!refusesMount(wholeDisk, bsdName)) continue;
        auto pid = readBlockerPid(it->path());
        if (pid && processIsAlive(*pid)) return std::string(kMountRefusalText);
    }
    return std::nullopt;
}

/// The same question for this build's bay (bayRoot()).
std::optional<std::string> mountRefusal(std::string_view bsdName);

} // namespace flintel::platform
