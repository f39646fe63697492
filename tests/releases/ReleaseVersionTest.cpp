/*
 * Checks how release tags and titles turn into labels, numbers and orderings. The first test holds
 * tables of inputs and expected results. The second compares versionNumber with patternMatch,
 * which runs ICU's engine, on handpicked odd texts, then on short texts built exhaustively, then
 * on longer random ones. Both give nullopt for "no number", so texts without a version are
 * compared too.
 */
#include "releases/FirmwareDownloader.h"
#include "releases/ReleaseVersion.h"

#include <gtest/gtest.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <memory>
#include <random>

namespace flintel {
namespace FLINTEL_TEST_FILE {

// The leftmost match of the version pattern as a regular-expression engine finds
// it, to hold the hand-written scan to.
std::optional<std::string> patternMatch(std::string_view text) {
    static const std::unique_ptr<icu::RegexPattern> pattern = [] {
        UErrorCode status = U_ZERO_ERROR;
        UParseError parseError;
        return std::unique_ptr<icu::RegexPattern>(
            icu::RegexPattern::compile(u"[0-9]+(?:\\.[0-9]+)+", 0, parseError, status));
    }();
    UErrorCode status = U_ZERO_ERROR;
    // Passing the length keeps a NUL byte from ending the text. Bytes that aren't valid UTF-8
    // become U+FFFD, neither digit nor dot, so they break a number as the raw byte does: "1\xc3.2"
    // has no match.
    icu::UnicodeString input =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(input, status));
    // The status comes first because the matcher is null when creating it failed.
    if (U_FAILURE(status) || !matcher->find(status) || U_FAILURE(status)) return std::nullopt;
    std::string out;
    matcher->group(status).toUTF8String(out);
    return out;
}

TEST(ReleaseVersion, LabelsAndNumbers) {
    struct Label {
        std::string tag;
        std::optional<std::string> title;
        std::string label;
    };
    // A dotted number in the tag wins over the title's: "release-2.0" titled "Build 9.9" gives
    // "v2.0". "Build 7" has no dotted number, so "nightly" stays. A "v" not followed by a digit
    // doesn't count: "vnext-5" gives "5".
    const Label labels[] = {
        {"v1.2", std::nullopt, "v1.2"},
        {"V3", std::nullopt, "V3"},
        {"1.0-beta", std::nullopt, "1.0-beta"},
        {"fw-v6.2.1", std::nullopt, "v6.2.1"},
        {"build-20240101-1", std::nullopt, "20240101-1"},
        {"nightly", std::string("Build 3.4"), "v3.4"},
        {"nightly", std::string("Build 7"), "nightly"},
        {"nightly", std::nullopt, "nightly"},
        {"release-2.0", std::string("Build 9.9"), "v2.0"},
        {"vnext-5", std::nullopt, "5"},
    };
    for (const auto& c : labels) {
        ReleaseAsset asset;
        asset.tag = c.tag;
        asset.title = c.title;
        EXPECT_EQ(asset.versionLabel(), c.label) << c.tag;
    }

    const std::pair<std::string, std::optional<std::string>> numbers[] = {
        {"release 1.2.3-rc.4", "1.2.3"},
        {"build 7", std::nullopt},
        {"a1.b2.3.4c", "2.3.4"},
        {"v10.20", "10.20"},
        {"1.", std::nullopt},
        {"", std::nullopt},
        {"٣.٤ then 5.6", "5.6"}, // only ASCII digits count
    };
    for (const auto& [text, number] : numbers) EXPECT_EQ(FirmwareDownloader::versionNumber(text), number) << text;

    using Parts = std::vector<uint32_t>;
    // A part may have nine digits at most: 1234567890 would fit a uint32_t, yet is refused. One
    // bad part refuses the whole text.
    const std::pair<std::string, std::optional<Parts>> parses[] = {
        {"1.2.3", Parts{1, 2, 3}},
        {"01.002", Parts{1, 2}},
        {"7", Parts{7}},
        {"999999999", Parts{999999999}},
        {"1234567890", std::nullopt},
        {"1..2", std::nullopt},
        {"v1.2", std::nullopt},
        {"1.2.", std::nullopt},
        {".1", std::nullopt},
        {"", std::nullopt},
        {"1.-2", std::nullopt},
        {"1.2 ", std::nullopt},
    };
    for (const auto& [text, parts] : parses) EXPECT_EQ(parseVersion(text), parts) << text;

    struct Newer {
        std::string a, b;
        bool aNewer, bNewer;
    };
    // Parts compare as numbers, so 1.10 is above 1.9, and absent parts count as zero. A text that
    // doesn't parse, such as "v2.0", is neither newer nor older than the other.
    const Newer comparisons[] = {
        {"1.10", "1.9", true, false},
        {"1.2", "1.2.0", false, false},
        {"2", "1.9.9", true, false},
        {"1.2.1", "1.2", true, false},
        {"v2.0", "1.0", false, false},
        {"", "1.0", false, false},
        {"1.0.0.0.1", "1", true, false},
    };
    for (const auto& c : comparisons) {
        EXPECT_EQ(isNewerVersion(c.a, c.b), c.aNewer) << c.a << " vs " << c.b;
        EXPECT_EQ(isNewerVersion(c.b, c.a), c.bNewer) << c.b << " vs " << c.a;
    }
}

TEST(ReleaseVersion, NumberIsThePatternsLeftmostMatch) {
    const std::string odd[] = {
        "1.2",         "12.34.56",     "1..2.3",        "1.2..3",       ".1.2.",        "1.2.",
        "..1",         "9.",           "a.1",           "1.a.2.3",      "1.2.3.4.5.6",  "0000.0000",
        "1.2.3-4.5",   "v1.2v3.4",     "1 .2 3.4",      "x1.x2.3",      "12345678901234567890.1",
        std::string("1\0.2.3", 5), std::string("\0" "4.5", 4), "\xff" "1.2", "1\xc3.2", "1.\xe2\x82" "2.3",
        "\xc3" "1.2",   "\xf0\x9f\x98\x80" "3.4", "１.２ 3.4",     "1.٢.3",        "²1.2",          "1.2²",
    };
    for (const std::string& text : odd) EXPECT_EQ(FirmwareDownloader::versionNumber(text), patternMatch(text)) << text;

    // Every text of up to eight characters over digits, ".", and another character.
    const std::string alphabet = "05.x";
    for (size_t length = 0; length <= 8; ++length) {
        std::string text(length, '0');
        // n is read as a number in base 4, lowest digit first: at length 2, n = 6 gives indexes 2
        // and 1, the text ".5".
        for (size_t n = 0;; ++n) {
            size_t k = n;
            for (size_t i = 0; i < length; ++i, k /= alphabet.size()) text[i] = alphabet[k % alphabet.size()];
            // A remainder means the texts of this length are used up, at n = 16 for length 2.
            // Length 0 tests the empty text once, then stops at n = 1.
            if (k) break;
            ASSERT_EQ(FirmwareDownloader::versionNumber(text), patternMatch(text)) << text;
        }
    }

    // Longer texts over every digit, drawn at random from a fixed seed.
    std::mt19937 random(23);
    const std::string wide = "0123456789..x";
    for (int round = 0; round < 20000; ++round) {
        // Plain remainders, unlike the standard distributions, give the same texts with each
        // standard library.
        std::string text(random() % 40, ' ');
        for (char& c : text) c = wide[random() % wide.size()];
        ASSERT_EQ(FirmwareDownloader::versionNumber(text), patternMatch(text)) << text;
    }
}

} // namespace FLINTEL_TEST_FILE
} // namespace flintel
