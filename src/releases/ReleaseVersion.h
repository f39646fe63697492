#pragma once
// Version numbers in release tags and titles: the first dotted number in a text,
// strict dotted-number parsing and comparison. ReleaseAsset::versionLabel()
// (FirmwareDownloader.h) builds on these.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flintel {

namespace FirmwareDownloader {
/// The first dotted version number in `text` (ASCII digits, then one or more
/// "." and digits, greedy), unchanged; nothing when there is none. Takes time in
/// proportion to the text's length, however long its runs of digits.
std::optional<std::string> versionNumber(std::string_view text);
} // namespace FirmwareDownloader

/// "1.02.3" -> {1, 2, 3}. Every dot-separated part must be 1 to 9 ASCII digits,
/// otherwise nothing (so "", "1..2", "v1.2" and "1.2." give nothing).
std::optional<std::vector<uint32_t>> parseVersion(std::string_view text);

/// True only when both texts parse and `newer` is the greater version; missing
/// trailing parts count as 0, so "1.2" and "1.2.0" are equal.
bool isNewerVersion(std::string_view newer, std::string_view than);

} // namespace flintel
