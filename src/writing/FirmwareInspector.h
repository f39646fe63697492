#pragma once
// Inspection of firmware files: the name decides how a file is read, its size and
// date are recorded, archives are listed through the archive tool and held against
// what a card can take, and the result is a FirmwareSource. Also the check that a
// file hasn't changed since it was inspected.
#include "base/Fd.h"
#include "disk/Card.h"
#include "writing/ArchiveListing.h"
#include "writing/FirmwareSource.h"

#include <cstdint>
#include <filesystem>
#include <vector>

namespace flintel::FirmwareInspector {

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

/// Turns a listing into a FirmwareSource (one .img file -> an archive-entry
/// image, otherwise a file set). Throws FirmwareError::empty for a file set
/// without files. Links are not looked at here.
FirmwareSource describeArchive(const std::filesystem::path& url, int64_t fileSize,
                               const std::vector<Entry>& entries);

} // namespace flintel::FirmwareInspector
