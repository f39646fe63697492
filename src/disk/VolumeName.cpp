// Volume names are judged by user-perceived characters (grapheme clusters), so
// a letter with a combining mark is one character and never slips through as
// its base letter.
#include "disk/VolumeName.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <vector>

namespace flintel::VolumeName {

namespace {

// The grapheme clusters of `text`, each as its own string. Each is a copy, not an
// alias into `text`: callers pass a temporary that is gone before the clusters
// are looked at.
std::vector<icu::UnicodeString> characters(const icu::UnicodeString& text) {
    std::vector<icu::UnicodeString> out;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !breaks) {
        // Without break data fall back to code points; no cluster then passes
        // the membership test by accident, since sets hold single code points.
        for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1))
            out.emplace_back(text, i, text.moveIndex32(i, 1) - i);
        return out;
    }
    breaks->setText(text);
    int32_t start = breaks->first();
    for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE; start = end, end = breaks->next())
        out.emplace_back(text, start, end - start);
    return out;
}

// A cluster is a member when it is exactly one code point of the set.
// ICU counts in 32-bit lengths; a longer text is cut there (no volume name is
// anywhere near that long, and the cut text is still judged, never misread).
icu::UnicodeString unicode(std::string_view text) {
    auto length = static_cast<int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), length));
}

bool isMember(const icu::UnicodeString& cluster, const std::set<char32_t>& set) {
    if (cluster.countChar32() != 1) return false;
    return set.count(static_cast<char32_t>(cluster.char32At(0))) != 0;
}

std::set<char32_t> setOf(std::string_view ascii) {
    return std::set<char32_t>(ascii.begin(), ascii.end());
}

} // namespace

std::string message(Problem problem) {
    switch (problem) {
    case Problem::empty:
        return "Give the card a name.";
    case Problem::tooLong:
        return "That name is too long (11 characters for FAT32, 15 for exFAT).";
    case Problem::invalidCharacters:
        return "Use letters, digits, _ or - only. No spaces.";
    }
    return {};
}

const std::set<char32_t>& fat32Characters() {
    static const std::set<char32_t> set = setOf("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-");
    return set;
}

const std::set<char32_t>& exfatCharacters() {
    static const std::set<char32_t> set = [] {
        std::set<char32_t> s = fat32Characters();
        for (char32_t c = U'a'; c <= U'z'; ++c) s.insert(c);
        return s;
    }();
    return set;
}

std::size_t maximumLength(Filesystem filesystem) {
    return filesystem == Filesystem::fat32 ? 11 : 15;
}

std::optional<Problem> problem(std::string_view name, Filesystem filesystem) {
    if (name.empty()) return Problem::empty;
    const auto& allowed =
        filesystem == Filesystem::fat32 ? fat32Characters() : exfatCharacters();
    // Invalid UTF-8 decodes to U+FFFD, which no set holds.
    auto clusters = characters(unicode(name));
    for (const auto& cluster : clusters)
        if (!isMember(cluster, allowed)) return Problem::invalidCharacters;
    if (clusters.size() > maximumLength(filesystem)) return Problem::tooLong;
    return std::nullopt;
}

std::string sanitized(std::string_view text) {
    icu::UnicodeString upper = unicode(text);
    // The root locale gives the default, locale-independent full mapping.
    upper.toUpper(icu::Locale::getRoot());
    std::string out;
    std::size_t kept = 0;
    for (const auto& cluster : characters(upper)) {
        if (kept == maximumLength(Filesystem::fat32)) break;
        if (!isMember(cluster, fat32Characters())) continue;
        out.push_back(static_cast<char>(cluster.char32At(0)));
        ++kept;
    }
    return out;
}

} // namespace flintel::VolumeName
