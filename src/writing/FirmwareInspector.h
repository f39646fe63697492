#pragma once
// Inspection of firmware files: the name decides how a file is read, its size and
// date are recorded, archives are listed through the archive tool, and the
// result is a FirmwareSource. Also the test read of an archive and the check
// that a file hasn't changed since it was inspected.
#include "base/Fd.h"
#include "disk/Card.h"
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
    /// Neither a file, a folder nor a link (a device, a FIFO, a socket): its listed type
    /// is none of those four.
    bool isSpecial = false;

    bool operator==(const Entry&) const = default;
};

/// Describes a firmware file. Blocking (runs the archive tool for archives).
/// Throws FirmwareError (empty, unsupported, unreadable, hasLinks, entryNotForCard: an
/// archive entry that is no file, folder or link, or a file set's entry that a FAT32 or
/// exFAT card can't hold) or, for .img.xz files, the xz container's errors unchanged.
FirmwareSource inspect(const std::filesystem::path& url);

/// Throws FirmwareError::changed unless the file's size and modification date
/// still equal the ones recorded in `source`.
void checkUnchanged(const FirmwareSource& source);

/// The same test for the file `source` describes, opened as `file`: a file renamed onto
/// the path since it was opened is not looked at.
void checkUnchanged(const FirmwareSource& source, int file);

/// Opens the file of `source` for reading and checks that descriptor as checkUnchanged()
/// does, so that everything read from it afterwards is the file that was checked,
/// whatever is renamed onto its path meanwhile. Throws FirmwareError::changed (also for
/// a file that can't be opened or is no regular file).
Fd openUnchanged(const FirmwareSource& source);

/// Throws FirmwareError::onTheCard when the file of `source` lies on one of `card`'s
/// volumes (isOnCard()): erasing or writing the card would take it away mid-job.
void checkNotOnCard(const FirmwareSource& source, const Card& card);

/// Copies the file of `source` into `folder` (which only this user may open) under its
/// own name and returns the copy's path: what is checked and extracted from there can't
/// be replaced by anyone meanwhile. Blocking. The copy is read through one descriptor
/// whose size and modification date must equal the recorded ones both before and after
/// it, so the bytes copied are those of the file `source` describes; otherwise throws
/// FirmwareError::changed. Throws SystemError when the copy can't be written.
std::filesystem::path copyUnchanged(const FirmwareSource& source, const std::filesystem::path& folder);

/// Blocking. Returns when the archive tool decodes every entry and each gives exactly
/// the bytes its listing line says; otherwise throws FirmwareError::damaged with the
/// archive's name.
void testArchive(const std::filesystem::path& url);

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

/// Refuses the entries of a file set that a FAT32 or exFAT card can't take, before
/// anything is erased: a ".." part, a file where another entry (or the volume's top
/// folder) needs a folder, a file named like a folder, a part over 255 UTF-16 code units
/// or ending in a dot or a space, a character those cards can't hold (* ? " | : < >
/// \ and control characters), a path over 1,024 bytes, and two names those cards
/// can't tell apart (they ignore case) where one is a file. The Mac files the extraction
/// leaves out are not looked at. Throws FirmwareError::entryNotForCard naming the archive
/// `name` and the entry. Its cost grows with the listing's length, however deep the paths.
void checkCardCanHold(const std::string& name, const std::vector<Entry>& entries);

/// Parses one line of the archive tool's verbose listing; nothing when the line
/// isn't an entry line. The type is the mode's alone: only a folder loses one trailing
/// "/" of its name. The tool's escapes in the name (\\, \n and the other C
/// letters, \ooo octal bytes) are undone, so `path` names the entry for the tool.
std::optional<Entry> parseListingLine(std::string_view line);

/// Turns a listing into a FirmwareSource (one .img file -> an archive-entry
/// image, otherwise a file set). Throws FirmwareError::empty for a file set
/// without files. Links are not looked at here.
FirmwareSource describeArchive(const std::filesystem::path& url, int64_t fileSize,
                               const std::vector<Entry>& entries);

} // namespace flintel::FirmwareInspector
