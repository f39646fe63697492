#pragma once
// Which names a freshly erased card volume may take, and how any text becomes a
// usable default name. Pure functions; safe on any thread.
#include "disk/Filesystem.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace flintel::VolumeName {

/// Why a name can't be used. A usable name has no problem (an absent optional).
enum class Problem { empty, tooLong, invalidCharacters };

/// The one fixed text shown for a problem, e.g. "Give the card a name.".
std::string message(Problem problem);

/// "A"-"Z", "0"-"9", "_" and "-" (38 characters).
const std::set<char32_t>& fat32Characters();
/// The FAT32 set plus "a"-"z" (64 characters).
const std::set<char32_t>& exfatCharacters();

/// 11 characters for FAT32, 15 for exFAT.
std::size_t maximumLength(Filesystem filesystem);

/// The problem of `name` (UTF-8) for a volume of `filesystem`: empty, then any
/// user-perceived character outside the filesystem's set, then too long.
std::optional<Problem> problem(std::string_view name, Filesystem filesystem);

/// Upper-cases `text` (full Unicode mapping: "ß" becomes "SS"), keeps only the
/// FAT32 characters and cuts to 11. May be empty.
std::string sanitized(std::string_view text);

} // namespace flintel::VolumeName
