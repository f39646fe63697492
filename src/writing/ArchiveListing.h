#pragma once
// The archive tool's listing of an archive: running it, and reading its lines into
// entries exactly as the tool names them, so that every check works on what the tool
// will extract. Also the Mac files the extraction leaves out.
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
    /// Neither a file, a folder nor a link (a device, a FIFO, a socket): its listed type
    /// is none of those four.
    bool isSpecial = false;

    bool operator==(const Entry&) const = default;
};

/// Blocking. The archive's listing, parsed, in listing order. Throws
/// FirmwareError::unreadable with the run's failure message, when the archive tool
/// doesn't read the file as a zip or 7z archive, or when a line isn't an entry.
std::vector<Entry> listArchive(const std::filesystem::path& url);

/// Parses the entry lines of the archive tool's verbose listing (its stdout): lines
/// split at "\n", empty lines skipped, the rest in listing order. Throws
/// FirmwareError::unreadable naming the first line that isn't an entry: every entry
/// must reach the checks. Pure; runs on any thread.
std::vector<Entry> parseListing(std::string_view text);

/// Parses the archive tool's whole listing of the file `name` as listArchive() asks for
/// it: the entry lines, then one line naming the format the tool reads the file as.
/// Throws FirmwareError::unreadable unless that format is a zip or 7z outside any
/// compression filter, or as parseListing() does. Pure; runs on any thread.
std::vector<Entry> parseZipOr7zListing(std::string_view text, const std::string& name);

/// Parses one line of the archive tool's verbose listing; nothing when the line
/// isn't an entry line. The type is the mode's alone: only a folder loses one trailing
/// "/" of its name. The tool's escapes in the name (\\, \n and the other C
/// letters, \ooo octal bytes) are undone, so `path` names the entry for the tool.
std::optional<Entry> parseListingLine(std::string_view line);

/// The parts of `path` between its slashes, leaving out the empty ones. Pure.
std::vector<std::string_view> nonEmptyParts(std::string_view path);

/// The files a Mac leaves in archives made on it (anything under "__MACOSX/", "._*",
/// ".DS_Store"): never firmware, and left out of the extraction. Pure.
bool isMacMetadata(std::string_view path);

} // namespace flintel::FirmwareInspector
