// The version number of long texts: the one-pass scan against the regular
// expression it stands for (ICU), on runs of digits of growing length, where a
// backtracking engine takes time in the square of the length. Prints both times
// and checks that both find the same number.
#include "releases/ReleaseVersion.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

using namespace flintel;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::optional<std::string> byPattern(const icu::RegexPattern& pattern, const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(input, status));
    if (U_FAILURE(status) || !matcher->find(status) || U_FAILURE(status)) return std::nullopt;
    std::string out;
    matcher->group(status).toUTF8String(out);
    return out;
}

} // namespace

int main() {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    std::unique_ptr<icu::RegexPattern> pattern(
        icu::RegexPattern::compile(u"[0-9]+(?:\\.[0-9]+)+", 0, parseError, status));
    if (U_FAILURE(status)) return 1;
    struct Shape {
        const char* name;
        std::string (*make)(size_t);
    };
    const Shape shapes[] = {
        {"digits", [](size_t n) { return std::string(n, '7'); }},
        {"digits, then 1.2", [](size_t n) { return std::string(n, '7') + " 1.2"; }},
        {"\"1.\" repeated", [](size_t n) {
             std::string s;
             while (s.size() < n) s += "1.";
             return s;
         }},
    };
    int result = 0;
    std::printf("%-18s %10s %12s %12s\n", "text", "length", "scan (s)", "pattern (s)");
    for (const Shape& shape : shapes) {
        for (size_t length : {1'000, 10'000, 30'000, 1'000'000}) {
            std::string text = shape.make(length);
            auto t0 = Clock::now();
            auto scanned = FirmwareDownloader::versionNumber(text);
            double scan = seconds(Clock::now() - t0);
            // The pattern's time grows with the square of a run's length; past
            // 30,000 digits it would take minutes.
            if (length > 30'000) {
                std::printf("%-18s %10zu %12.6f %12s\n", shape.name, length, scan, "-");
                continue;
            }
            t0 = Clock::now();
            auto matched = byPattern(*pattern, text);
            double regex = seconds(Clock::now() - t0);
            std::printf("%-18s %10zu %12.6f %12.6f\n", shape.name, length, scan, regex);
            if (scanned != matched) {
                std::printf("  results differ\n");
                result = 1;
            }
        }
    }
    return result;
}
