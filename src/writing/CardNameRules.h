#pragma once
// The names a FAT32 or exFAT card can hold, held against an archive's listing before
// anything is erased: how those file systems measure a name (UTF-16 code units), how
// they compare two (without case), which characters they refuse, and where a file
// would stand where a folder must.
#include "writing/ArchiveListing.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace flintel::FirmwareInspector {

/// The longest path the home platform creates, in bytes.
inline constexpr size_t kPathLimit = 1024;
/// The longest name FAT's long names and exFAT keep, in UTF-16 code units.
inline constexpr size_t kNameLimit = 255;

/// A name's length as FAT and exFAT count it: UTF-16 code units. A byte that isn't part
/// of UTF-8 counts one, as the single character a code page makes of it. Pure.
size_t utf16Length(std::string_view name);

/// A name as FAT and exFAT compare names: without case, each character folded on its own
/// (simple case folding). A name that isn't UTF-8 is compared by its bytes with ASCII
/// letters folded; its key begins with the byte 0xFF, which UTF-8 never holds, so it
/// can't meet the key of a name that is. Pure.
std::string cardKey(std::string_view name);

/// A character FAT32 and exFAT can't hold in a name: * ? " | : < > \ and the control
/// characters. Pure.
bool isInvalidOnCard(char c);

/// Refuses the entries of a file set that a FAT32 or exFAT card can't take, before
/// anything is erased: a ".." part, a file where another entry (or the volume's top
/// folder) needs a folder (a file is named by its last part that isn't ".", as the
/// archive tool makes it), a file named like a folder, a part over 255 UTF-16 code units
/// or ending in a dot or a space, a character those cards can't hold (* ? " | : < >
/// \ and control characters), a path over 1,024 bytes, and two names those cards
/// can't tell apart (they ignore case) where one is a file. The Mac files the extraction
/// leaves out are not looked at. Throws FirmwareError::entryNotForCard naming the archive
/// `name` and the entry. Its cost grows with the listing's length, however deep the paths.
void checkCardCanHold(const std::string& name, const std::vector<Entry>& entries);

} // namespace flintel::FirmwareInspector
