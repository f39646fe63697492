#pragma once
// Inspection of firmware files: the name decides how a file is read, its size and
// date are recorded, archives are listed through the archive tool, and the
// result is a FirmwareSource. Also the test read of an archive and the check
// that a file hasn't changed since it was inspected.
#include "writing/FirmwareSource.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flintel::FirmwareInspector {

/// One line of an archive listing.
struct Entry {
    /// The entry's name as the archive tool reads it: any bytes, newlines included.
    std::string path;
    int64_t size = 0;
    bool isDirectory = false;
    bool isLink = false;

    bool operator==(const Entry&) const = default;
};

/// Describes a firmware file. Blocking (runs the archive tool for archives).
/// Throws FirmwareError (empty, unsupported, unreadable, hasLinks) or, for
/// .img.xz files, the xz container's errors unchanged.
FirmwareSource inspect(const std::filesystem::path& url);

/// Throws FirmwareError::changed unless the file's size and modification date
/// still equal the ones recorded in `source`.
void checkUnchanged(const FirmwareSource& source);

/// Blocking. Returns when the archive tool decodes every entry; otherwise
/// throws FirmwareError::damaged with the archive's name.
void testArchive(const std::filesystem::path& url);

/// Blocking. The archive's listing, parsed, in listing order (unparsable lines
/// dropped). Throws FirmwareError::unreadable with the run's failure message.
std::vector<Entry> listArchive(const std::filesystem::path& url);

/// Parses the archive tool's whole verbose listing (its stdout): lines split at
/// "\n", empty and unparsable lines dropped, the rest in listing order. Pure and
/// total: any text is accepted; runs on any thread.
std::vector<Entry> parseListing(std::string_view text);

/// Parses one line of the archive tool's verbose listing; nothing when the line
/// isn't an entry line. The tool's escapes in the name (\\, \n and the other C
/// letters, \ooo octal bytes) are undone, so `path` names the entry for the tool.
std::optional<Entry> parseListingLine(std::string_view line);

/// Turns a listing into a FirmwareSource (one .img file -> an archive-entry
/// image, otherwise a file set). Throws FirmwareError::empty for a file set
/// without files. Links are not looked at here.
FirmwareSource describeArchive(const std::filesystem::path& url, int64_t fileSize,
                               const std::vector<Entry>& entries);

} // namespace flintel::FirmwareInspector
