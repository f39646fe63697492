// The rules a decoded catalog must pass before anything downstream trusts it:
// the release client builds request addresses from `repo` unescaped, asset
// patterns pick files, digests and checksum lists vouch for downloads, and the
// erase step takes the default volume names as they are.
#include "catalog/Catalog.h"

#include "base/Text.h"
#include "catalog/CatalogURL.h"
#include "disk/VolumeName.h"
#include "platform/Hosts.h"

#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>

namespace flintel {

namespace {

/// An ICU regular expression compiled once and matched against whole texts.
class WholeMatch {
public:
    explicit WholeMatch(const char* pattern) {
        UErrorCode status = U_ZERO_ERROR;
        UParseError where{};
        pattern_.reset(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, where, status));
        if (U_FAILURE(status)) pattern_.reset();
    }

    /// True when the whole of `text` matches; a matching error counts as no match.
    bool operator()(const std::string& text) const {
        if (!pattern_) return false;
        UErrorCode status = U_ZERO_ERROR;
        icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
        std::unique_ptr<icu::RegexMatcher> matcher(pattern_->matcher(input, status));
        if (U_FAILURE(status) || !matcher) return false;
        bool matched = matcher->matches(status);
        return U_SUCCESS(status) && matched;
    }

private:
    std::unique_ptr<icu::RegexPattern> pattern_;
};

bool compiles(const std::string& pattern) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where{};
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, where, status));
    return U_SUCCESS(status) && compiled != nullptr;
}

bool isAnchored(const std::string& pattern) {
    return !pattern.empty() && pattern.front() == '^' && pattern.back() == '$';
}

std::string replacingKey(std::string text) {
    static const std::string placeholder = "{key}";
    for (std::size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + 1))
        text.replace(at, placeholder.size(), "x");
    return text;
}

bool holdsKey(const std::optional<std::string>& text) {
    return text && text->find("{key}") != std::string::npos;
}

// Unicode's default full lower-case mapping, as the owner comparison needs it.
std::string lowercased(const std::string& text) {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

bool isDotSegment(std::string_view segment) { return segment == "." || segment == ".."; }

// True when a segment of the path is "." or "..", also when written with escapes ("%2E").
bool hasDotSegment(const catalogurl::Parts& url) {
    return std::any_of(url.segments.begin(), url.segments.end(),
                       [](const std::string& segment) { return isDotSegment(catalogurl::percentDecode(segment)); });
}

// Owner and name of "owner/name", each more than dots: GitHub allows neither "."
// nor "..", and either would change the API paths built from the repository.
bool isRepoName(const std::string& repo) {
    std::size_t slash = repo.find('/');
    return slash != std::string::npos && !isDotSegment(std::string_view(repo).substr(0, slash)) &&
           !isDotSegment(std::string_view(repo).substr(slash + 1));
}

[[noreturn]] void reject(std::string reason) {
    throw Catalog::Invalid(std::move(reason));
}

void checkFirmware(const CatalogFirmware& entry, const WholeMatch& repoRule, const WholeMatch& digestRule,
                   const std::string& rawHost) {
    // Ids come from the document, which may come from the network: a reason
    // carries a short form of them.
    const std::string id = shortened(entry.id);
    if (!repoRule(entry.repo) || !isRepoName(entry.repo)) reject(id + ": bad repo");

    Catalog::checkPattern(entry.asset, id);

    if (entry.page) {
        if (auto url = catalogurl::parse(replacingKey(*entry.page))) {
            if (url->scheme != "https" || !url->host) reject(id + ": page must be https");
        }
    }

    if (entry.digests) {
        for (const auto& [name, digest] : *entry.digests)
            if (!digestRule(digest)) reject(id + ": bad digest");
    }

    std::optional<catalogurl::Parts> checksums;
    if (entry.checksums) checksums = catalogurl::parse(replacingKey(*entry.checksums));
    if (checksums) {
        if (checksums->scheme != "https" || checksums->host != rawHost)
            reject(id + ": checksums must be on the raw-content host");
        // The path's first segment is the GitHub owner; a list from someone
        // else's account could vouch for any file.
        std::string repoOwner = lowercased(entry.repo.substr(0, entry.repo.find('/')));
        bool sameOwner = false;
        if (!checksums->segments.empty()) {
            sameOwner = lowercased(catalogurl::percentDecode(checksums->segments.front())) == repoOwner;
        }
        // The owner is read from the path as written, but the request drops "." and
        // ".." segments before it is sent, so "owner/../someone" would be fetched
        // from someone else's account.
        if (!sameOwner || hasDotSegment(*checksums))
            reject(id + ": checksums must come from the firmware's GitHub owner");
        if (entry.beta.value_or(false) && entry.page) reject(id + ": a download page can't offer betas");
    } else if (entry.page) {
        reject(id + ": a download page needs checksums");
    }
}

void checkDevice(const DevicePreset& device, const std::map<std::string, const CatalogFirmware*>& entries,
                 const WholeMatch& keyRule) {
    const std::string id = shortened(device.id);
    if (auto problem = VolumeName::problem(device.volumeName, device.filesystem))
        reject(id + ": " + VolumeName::message(*problem));
    if (!device.firmware) return;
    for (const auto& ref : *device.firmware) {
        auto found = entries.find(ref.id);
        if (found == entries.end()) reject(id + ": unknown firmware " + shortened(ref.id));
        const std::string label = id + "/" + shortened(ref.id);
        if (ref.asset) Catalog::checkPattern(*ref.asset, label);
        if (ref.key && !keyRule(*ref.key)) reject(label + ": bad key");
        const CatalogFirmware& entry = *found->second;
        if ((holdsKey(entry.page) || holdsKey(entry.checksums)) && !ref.key) reject(label + ": needs a key");
    }
}

} // namespace

void Catalog::checkPattern(const std::string& pattern, const std::string& label) {
    if (!isAnchored(pattern)) reject(label + ": pattern must be anchored");
    if (!compiles(pattern)) reject(label + ": bad pattern");
}

bool Catalog::isValidVersion(int64_t version, std::optional<TimePoint> now) {
    using namespace std::chrono;
    // Truncating division, so a negative version gives negative parts and fails.
    const int64_t yearNumber = version / 1'000'000;
    const int64_t monthNumber = (version / 10'000) % 100;
    const int64_t dayNumber = (version / 100) % 100;
    if (yearNumber < 2026 || yearNumber > 9999) return false;
    if (monthNumber < 1 || dayNumber < 1) return false;
    const year_month_day date{year{static_cast<int>(yearNumber)}, month{static_cast<unsigned>(monthNumber)},
                              day{static_cast<unsigned>(dayNumber)}};
    if (!date.ok()) return false;
    if (!now) return true;
    // Dated today or tomorrow in UTC, or earlier.
    return sys_days{date} <= floor<days>(*now) + days{1};
}

void Catalog::validate(std::optional<TimePoint> now) const {
    if (!isValidVersion(version, now))
        reject("version " + std::to_string(version) + " isn't a date up to tomorrow");

    if (devices.empty() || devices.front().make != "Any Device" ||
        (devices.front().firmware && !devices.front().firmware->empty()))
        reject("the first device must be Any Device, with no firmware");

    std::set<std::string> deviceIDs;
    for (const auto& device : devices)
        if (!deviceIDs.insert(device.id).second) reject("duplicate device ids");

    std::set<std::string> firmwareIDs;
    for (const auto& entry : firmware)
        if (!firmwareIDs.insert(entry.id).second) reject("duplicate firmware ids");

    const WholeMatch repoRule("^[A-Za-z0-9_.-]+/[A-Za-z0-9_.-]+$");
    const WholeMatch digestRule("sha256:[0-9a-f]{64}");
    const WholeMatch keyRule("[a-z0-9][a-z0-9_-]*");
    const std::string rawHost = platform::hostOf(platform::githubRawBase());

    std::map<std::string, const CatalogFirmware*> entries;
    for (const auto& entry : firmware) {
        checkFirmware(entry, repoRule, digestRule, rawHost);
        entries.emplace(entry.id, &entry);
    }

    for (const auto& device : devices) checkDevice(device, entries, keyRule);
}

} // namespace flintel
