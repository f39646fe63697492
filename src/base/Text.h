#pragma once
// Text helpers shared by every area: UTF-8 repair, trimming, joining and reading a
// number written as text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flintel {

/// Decodes bytes as UTF-8, replacing each maximal invalid subsequence with U+FFFD.
std::string repairUTF8(std::string_view bytes);

/// Removes leading and trailing tabs and Unicode space separators (category Zs).
std::string trimSpaces(std::string_view text);

/// True for a tab or a code point of category Zs.
bool isBlank(char32_t c);

/// Splits valid UTF-8 into code points.
std::u32string toUTF32(std::string_view utf8);
/// Encodes code points as UTF-8.
std::string toUTF8(std::u32string_view text);

/// The longest start of `text` of at most `maxBytes` bytes that ends between two whole
/// UTF-8 characters (on valid UTF-8, a cut never splits one).
std::string_view wholeCharactersPrefix(std::string_view text, size_t maxBytes);

/// The most bytes of one piece of outside text (a name, a tag, a parser's account
/// of what it read) that a message carries: enough to tell it, and never the
/// megabytes a hostile answer may hold.
inline constexpr size_t kOutsideTextBytes = 200;

/// `text` as a message carries it: whole when it has at most `maxBytes` bytes,
/// else its start cut between whole UTF-8 characters and closed with "…", at most
/// `maxBytes` bytes in all.
std::string shortened(std::string_view text, size_t maxBytes = kOutsideTextBytes);

/// Joins parts with `separator`.
std::string join(const std::vector<std::string>& parts, std::string_view separator);

/// " · ": the separator of the parts of one status line.
inline constexpr std::string_view kDot = " \u00B7 ";
/// The single-character ellipsis that ends titles such as "Format…".
inline constexpr std::string_view kEllipsis = "\u2026";

/// Lower-case ASCII copy.
std::string asciiLower(std::string_view text);

/// The decimal integer (an optional "-", then ASCII digits) that is the whole of
/// `text` once the spaces, tabs and line ends that close it are taken off, as a small
/// file holding one number is written; absent for anything else, or out of range.
std::optional<int64_t> wholeNumber(std::string_view text);

} // namespace flintel
