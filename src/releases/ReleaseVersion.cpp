#include "releases/ReleaseVersion.h"

#include "releases/FirmwareDownloader.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <memory>
#include <stdexcept>

namespace flintel {

namespace {

// The expression is fixed, so it is compiled once for the life of the process;
// a compiled pattern may be shared between threads, its matchers may not.
const icu::RegexPattern& compiled(const char* expression) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    auto* pattern = icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(expression), 0, parseError, status);
    if (U_FAILURE(status)) throw std::logic_error(std::string("bad built-in expression ") + expression);
    return *pattern;
}

const icu::RegexPattern& numericTag() {
    static const icu::RegexPattern& pattern = compiled("[vV]?[0-9].*");
    return pattern;
}

bool wholeMatch(const icu::RegexPattern& pattern, std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString input = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(input, status));
    if (U_FAILURE(status)) return false;
    bool matched = matcher->matches(status);
    return U_SUCCESS(status) && matched;
}

} // namespace

namespace FirmwareDownloader {

// The leftmost match of "[0-9]+(?:\.[0-9]+)+", found in one pass. A match can
// only start where a run of digits starts: one starting inside a run ends where the
// run's own match would, so the run's start comes first. A run is followed by "."
// and a digit or it starts no match at all, and then the match takes every further
// "." and digits greedily. A regular-expression engine tries each position of a
// run again, which takes time in the square of a long run's length.
std::optional<std::string> versionNumber(std::string_view text) {
    auto isDigit = [&](size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
    auto endOfDigits = [&](size_t i) {
        while (isDigit(i)) ++i;
        return i;
    };
    auto dotAndDigit = [&](size_t i) { return i < text.size() && text[i] == '.' && isDigit(i + 1); };
    for (size_t start = 0; start < text.size();) {
        if (!isDigit(start)) {
            ++start;
            continue;
        }
        size_t end = endOfDigits(start);
        if (!dotAndDigit(end)) {
            start = end;
            continue;
        }
        while (dotAndDigit(end)) end = endOfDigits(end + 1);
        return std::string(text.substr(start, end - start));
    }
    return std::nullopt;
}

} // namespace FirmwareDownloader

std::string ReleaseAsset::versionLabel() const {
    if (wholeMatch(numericTag(), tag)) return tag;
    if (auto number = FirmwareDownloader::versionNumber(tag)) return "v" + *number;
    // A digit byte never occurs inside a multi-byte UTF-8 sequence, so this cut is clean.
    if (auto digit = tag.find_first_of("0123456789"); digit != std::string::npos) return tag.substr(digit);
    if (title) {
        if (auto number = FirmwareDownloader::versionNumber(*title)) return "v" + *number;
    }
    return tag;
}

std::optional<std::vector<uint32_t>> parseVersion(std::string_view text) {
    std::vector<uint32_t> parts;
    size_t start = 0;
    while (true) {
        size_t dot = text.find('.', start);
        std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty() || part.size() > 9) return std::nullopt;
        uint32_t value = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<uint32_t>(c - '0');
        }
        parts.push_back(value);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

bool isNewerVersion(std::string_view newer, std::string_view than) {
    auto a = parseVersion(newer);
    auto b = parseVersion(than);
    if (!a || !b) return false;
    size_t count = std::max(a->size(), b->size());
    for (size_t i = 0; i < count; ++i) {
        uint32_t x = i < a->size() ? (*a)[i] : 0;
        uint32_t y = i < b->size() ? (*b)[i] : 0;
        if (x != y) return x > y;
    }
    return false;
}

} // namespace flintel
