// Every validation rule, its reason text, and the order in which rules decide.
#include "catalog/Catalog.h"
#include "support/Thrown.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <functional>

using namespace flintel;
using flintel::test::thrownBy;
using namespace std::chrono;

namespace FLINTEL_TEST_FILE {

// Builds a UTC time from calendar parts. The hour, minute and second default to zero, so at(2026,
// 3, 2) is the first instant of that day. Pass real dates only: the conversion from year, month
// and day to sys_days gives no dependable result for a month or day out of range.
Catalog::TimePoint at(int y, unsigned m, unsigned d, int hour = 0, int minute = 0, int second = 0) {
    return sys_days{year{y} / month{m} / day{d}} + hours{hour} + minutes{minute} + seconds{second};
}

// 1 March 2026, mid-day UTC.
const Catalog::TimePoint kNow = at(2026, 3, 1, 12);

// Sets the id alone, so the reference has no key and no asset pattern of its own. A case that
// needs either one sets it afterwards, as the baseline does for its second reference.
DevicePreset::FirmwareRef ref(std::string id) {
    DevicePreset::FirmwareRef r;
    r.id = std::move(id);
    return r;
}

// A catalog that passes every rule; each case breaks it in one or two places.
Catalog valid() {
    Catalog c;
    // The date part is the same day as kNow, 1 March 2026, with serial 00. The two belong
    // together: moving kNow back by two days or more would put the baseline past the "up to
    // tomorrow" limit and fail every case that expects a later rule to decide.
    c.version = 2026030100;

    // Must stay the first firmware entry, because fw() finds it by position. It has no page, which
    // is why a case can turn betas on here and still pass, and no {key} in its addresses, so a
    // reference to it needs no key.
    CatalogFirmware fw;
    fw.id = "fw";
    fw.name = "Firmware";
    fw.repo = "Owner/Repo";
    // Anchored at both ends, as the pattern rule demands. The doubled backslashes are C++ escapes:
    // the pattern itself reads ^fw-[0-9]+\.zip$, which matches fw-1.zip, the name used in the
    // digests below.
    fw.asset = "^fw-[0-9]+\\.zip$";
    fw.kind = CatalogFirmware::Kind::files;
    // The accepted digest form is "sha256:" and 64 lower-case hex digits. The digest cases each
    // depart from it in one way: 63 digits, upper-case A, or another algorithm name.
    fw.digests = std::map<std::string, std::string>{{"fw-1.zip", "sha256:" + std::string(64, 'a')}};
    // The owner is written "owner" here but "Owner" in the repo, so the baseline itself already
    // depends on the owner comparison ignoring case.
    fw.checksums = "https://raw.githubusercontent.com/owner/Repo/main/sums.txt";
    c.firmware.push_back(fw);

    // The second firmware entry, found by paged(). It has a download page, so it must have
    // checksums and can't offer betas. Both addresses contain {key}, so either one alone is enough
    // to make a reference supply a key; the two "key needed by" cases each remove the placeholder
    // from one address to show this.
    CatalogFirmware paged;
    paged.id = "paged";
    paged.name = "Paged";
    paged.repo = "Maker/site.github.io";
    paged.asset = "^x\\.img\\.gz$";
    paged.kind = CatalogFirmware::Kind::image;
    paged.page = "https://example.com/install/{key}";
    paged.checksums = "https://raw.githubusercontent.com/Maker/site.github.io/main/{key}.yml";
    c.firmware.push_back(paged);

    // Has to come first and name no firmware, or the generic device rule refuses the whole
    // catalog. Filesystem and scheme keep their defaults, and the volume name is upper case
    // because the FAT32 naming rule refuses lower-case letters.
    DevicePreset generic;
    generic.id = "generic";
    generic.make = "Any Device";
    generic.model = "Any Device";
    generic.volumeName = "FLINTEL";
    c.devices.push_back(generic);

    // The only device with firmware, so the reference cases all work on it. Its list is fw first,
    // then paged; cases reach them as index 0 and 1, and "references checked in order" expects the
    // fault in fw to be reported when both are bad.
    DevicePreset brick;
    brick.id = "brick";
    brick.make = "Maker";
    brick.model = "Brick";
    brick.volumeName = "BRICK";
    auto paged_ref = ref("paged");
    // Without this key the baseline would fail with "brick/paged: needs a key", since the paged
    // firmware has {key} in its addresses.
    paged_ref.key = "k1";
    brick.firmware = std::vector{ref("fw"), paged_ref};
    c.devices.push_back(brick);
    return c;
}

// These three helpers go by position, not by id, so a case can give an entry a duplicate id and
// still reach it. They need the baseline's layout: calling one after its list was cleared reads
// past the end, and after a swap it yields the other entry.
CatalogFirmware& fw(Catalog& c) { return c.firmware[0]; }
CatalogFirmware& paged(Catalog& c) { return c.firmware[1]; }
DevicePreset& brick(Catalog& c) { return c.devices[1]; }

// The reason validation gives, or "" when the catalog passes.
std::string reasonOf(const Catalog& catalog, std::optional<Catalog::TimePoint> now = kNow) {
    // Only a rejection is turned into text. Any other exception passes through and fails the test,
    // so a crash in the pattern or address handling can't be mistaken for a verdict.
    try {
        catalog.validate(now);
        return "";
    } catch (const Catalog::Invalid& invalid) {
        // The bare reason, without the "Catalog rejected: " prefix that message() puts in front,
        // so the tables can list just the rule's own words.
        return invalid.reason();
    }
}

class CatalogValidation : public ::testing::Test {
protected:
    // The environment belongs to the whole process. A value inherited from the shell or left by
    // another test would change the accepted checksum host, and the baseline's
    // raw.githubusercontent.com addresses would then be refused in nearly every case.
    void SetUp() override { ::unsetenv("FLINTEL_GITHUB_RAW"); }
};

// Rows follow the order in which the rules decide, and the rows that say one rule "beats" another
// break several at once to pin that order. For example, a duplicate device id, a duplicate
// firmware id and a bad repo together must report only the device ids. A new rule needs a row of
// its own and, if its place matters, one that also breaks a neighbour.
TEST_F(CatalogValidation, EveryRuleHasItsReasonAndTheFirstFailureWins) {
    struct Case {
        const char* what;
        // Edits a fresh baseline in place. A std::function is used because some rows capture the
        // address prefix below and others capture nothing, so their lambda types differ.
        std::function<void(Catalog&)> change;
        // The exact text expected, with the firmware or device id in front where the rule has one;
        // an empty string means the changed catalog must still pass.
        std::string reason;
    };
    // Ends in a slash, so a row adds the path starting with the owner. The rows capture it by
    // reference, so it must be declared before the table and live as long as it. In the encoded
    // row %6F is the letter o, so %6Fwner still names the owner, while %2E is a dot and makes a
    // forbidden segment.
    const std::string sums = "https://raw.githubusercontent.com/";
    // Two orders are easy to miss. A page with betas and no checksums reports the missing
    // checksums, so that check comes before the betas one. Dot segments are judged after the host,
    // so a climbing path on example.com reports the host. The over-long volume name has 12
    // characters, one more than FAT32 allows.
    const Case cases[] = {
        {"the baseline passes", [](Catalog&) {}, ""},
        // 1: version
        {"dated the day after tomorrow", [](Catalog& c) { c.version = 2026030300; },
         "version 2026030300 isn't a date up to tomorrow"},
        {"negative version", [](Catalog& c) { c.version = -2026030100; },
         "version -2026030100 isn't a date up to tomorrow"},
        {"bad version beats every later rule",
         [](Catalog& c) { c.version = 1; c.devices.clear(); }, "version 1 isn't a date up to tomorrow"},
        // 2: generic device first
        {"no devices", [](Catalog& c) { c.devices.clear(); }, "the first device must be Any Device, with no firmware"},
        {"make with a lower-case d", [](Catalog& c) { c.devices[0].make = "Any device"; },
         "the first device must be Any Device, with no firmware"},
        {"generic preset not first", [](Catalog& c) { std::swap(c.devices[0], c.devices[1]); },
         "the first device must be Any Device, with no firmware"},
        {"generic preset with firmware", [](Catalog& c) { c.devices[0].firmware = std::vector{ref("fw")}; },
         "the first device must be Any Device, with no firmware"},
        {"generic preset with an empty list", [](Catalog& c) { c.devices[0].firmware = std::vector<DevicePreset::FirmwareRef>{}; },
         ""},
        // 3, 4: unique ids
        {"duplicate device ids beat later rules",
         [](Catalog& c) { brick(c).id = "generic"; c.firmware[1].id = "fw"; fw(c).repo = "bad"; },
         "duplicate device ids"},
        {"duplicate firmware ids", [](Catalog& c) { paged(c).id = "fw"; fw(c).repo = "bad"; },
         "duplicate firmware ids"},
        // 5a: repo
        {"repo with two slashes", [](Catalog& c) { fw(c).repo = "a/b/c"; }, "fw: bad repo"},
        {"repo with a blank", [](Catalog& c) { fw(c).repo = "Owner/My Repo"; }, "fw: bad repo"},
        {"repo with a trailing line feed", [](Catalog& c) { fw(c).repo = "Owner/Repo\n"; }, "fw: bad repo"},
        {"repo without an owner", [](Catalog& c) { fw(c).repo = "/Repo"; }, "fw: bad repo"},
        {"repo whose owner is a dot", [](Catalog& c) { fw(c).repo = "./Repo"; }, "fw: bad repo"},
        {"repo whose owner is two dots", [](Catalog& c) { fw(c).repo = "../Repo"; }, "fw: bad repo"},
        {"repo whose name is a dot", [](Catalog& c) { fw(c).repo = "Owner/."; }, "fw: bad repo"},
        {"repo whose name is two dots", [](Catalog& c) { fw(c).repo = "Owner/.."; }, "fw: bad repo"},
        {"repo with dots beside other characters", [](Catalog& c) { fw(c).repo = "Owner/...x"; }, ""},
        {"repo whose name is three dots", [](Catalog& c) { fw(c).repo = "Owner/..."; }, ""},
        {"bad repo beats a bad pattern", [](Catalog& c) { fw(c).repo = "x"; fw(c).asset = "x"; }, "fw: bad repo"},
        // 5b: asset pattern
        {"asset without caret", [](Catalog& c) { fw(c).asset = "fw\\.zip$"; }, "fw: pattern must be anchored"},
        {"asset without dollar", [](Catalog& c) { fw(c).asset = "^fw\\.zip"; }, "fw: pattern must be anchored"},
        {"asset that is empty", [](Catalog& c) { fw(c).asset = ""; }, "fw: pattern must be anchored"},
        {"asset with an unclosed parenthesis", [](Catalog& c) { fw(c).asset = "^fw(\\.zip$"; }, "fw: bad pattern"},
        {"asset with ICU-style syntax", [](Catalog& c) { fw(c).asset = "^(?i)fw[\\p{L}_]{1,3}(a|b)?\\.zip$"; }, ""},
        // 5c: page
        {"page over http", [](Catalog& c) { paged(c).page = "http://example.com/"; }, "paged: page must be https"},
        {"page key replaced before parsing", [](Catalog& c) { paged(c).page = "http://example.com/{key}"; },
         "paged: page must be https"},
        {"page with upper-case scheme", [](Catalog& c) { paged(c).page = "HTTPS://example.com/"; },
         "paged: page must be https"},
        {"page without a host", [](Catalog& c) { paged(c).page = "https:/install"; }, "paged: page must be https"},
        {"page as a relative reference", [](Catalog& c) { paged(c).page = "example.com/install"; },
         "paged: page must be https"},
        {"page that is no URL at all passes its own rule", [](Catalog& c) { paged(c).page = "not a url"; }, ""},
        // 5d: digests
        {"digest with upper-case hex",
         [](Catalog& c) { fw(c).digests = std::map<std::string, std::string>{{"a", "sha256:" + std::string(64, 'A')}}; },
         "fw: bad digest"},
        {"digest with 63 digits",
         [](Catalog& c) { fw(c).digests = std::map<std::string, std::string>{{"a", "sha256:" + std::string(63, 'a')}}; },
         "fw: bad digest"},
        {"digest with another algorithm",
         [](Catalog& c) { fw(c).digests = std::map<std::string, std::string>{{"a", "sha512:" + std::string(64, 'a')}}; },
         "fw: bad digest"},
        {"digest keys are not examined",
         [](Catalog& c) { fw(c).digests = std::map<std::string, std::string>{{"any key / at all", "sha256:" + std::string(64, '0')}}; },
         ""},
        // 5e: checksums
        {"checksums on another host", [&](Catalog& c) { fw(c).checksums = "https://example.com/owner/sums.txt"; },
         "fw: checksums must be on the raw-content host"},
        {"checksums over http", [&](Catalog& c) { fw(c).checksums = "http://raw.githubusercontent.com/owner/sums.txt"; },
         "fw: checksums must be on the raw-content host"},
        {"checksums from another owner", [&](Catalog& c) { fw(c).checksums = sums + "someone/Repo/main/sums.txt"; },
         "fw: checksums must come from the firmware's GitHub owner"},
        {"checksums owner differing only in case", [&](Catalog& c) { fw(c).checksums = sums + "OWNER/x.txt"; }, ""},
        {"checksums owner percent-encoded", [&](Catalog& c) { fw(c).checksums = sums + "%6Fwner/x.txt"; }, ""},
        {"checksums climbing out of the owner", [&](Catalog& c) { fw(c).checksums = sums + "owner/../other/repo/main/x.yml"; },
         "fw: checksums must come from the firmware's GitHub owner"},
        {"checksums climbing with escaped dots", [&](Catalog& c) { fw(c).checksums = sums + "owner/%2E%2E/other/x.yml"; },
         "fw: checksums must come from the firmware's GitHub owner"},
        {"checksums climbing with lower-case escapes", [&](Catalog& c) { fw(c).checksums = sums + "owner/.%2e/other/x.yml"; },
         "fw: checksums must come from the firmware's GitHub owner"},
        {"checksums with a dot segment", [&](Catalog& c) { fw(c).checksums = sums + "owner/./Repo/x.yml"; },
         "fw: checksums must come from the firmware's GitHub owner"},
        {"checksums with a trailing dot segment", [&](Catalog& c) { fw(c).checksums = sums + "owner/Repo/%2E"; },
         "fw: checksums must come from the firmware's GitHub owner"},
        {"checksums with dots inside names", [&](Catalog& c) { fw(c).checksums = sums + "owner/Repo/v1..2/.sums..txt"; }, ""},
        {"dot segment checked after the host", [&](Catalog& c) { fw(c).checksums = "https://example.com/owner/../x"; },
         "fw: checksums must be on the raw-content host"},
        {"checksums without a path", [&](Catalog& c) { fw(c).checksums = "https://raw.githubusercontent.com"; },
         "fw: checksums must come from the firmware's GitHub owner"},
        {"download page offering betas", [](Catalog& c) { paged(c).beta = true; },
         "paged: a download page can't offer betas"},
        {"betas without a page are fine", [](Catalog& c) { fw(c).beta = true; }, ""},
        // 5f: a page needs checksums
        {"page with betas and no checksums", [](Catalog& c) { paged(c).beta = true; paged(c).checksums.reset(); },
         "paged: a download page needs checksums"},
        {"page with unparseable checksums", [&](Catalog& c) { paged(c).checksums = sums + "Maker/a b.txt"; },
         "paged: a download page needs checksums"},
        {"firmware rules beat device rules", [](Catalog& c) { fw(c).repo = "x"; brick(c).volumeName = ""; },
         "fw: bad repo"},
        // 6a: volume names
        {"empty volume name", [](Catalog& c) { brick(c).volumeName = ""; }, "brick: Give the card a name."},
        {"volume name too long",
         [](Catalog& c) { brick(c).volumeName = "ABCDEFGHIJKL"; },
         "brick: That name is too long (11 characters for FAT32, 15 for exFAT)."},
        {"lower-case name for FAT32", [](Catalog& c) { brick(c).volumeName = "brick"; },
         "brick: Use letters, digits, _ or - only. No spaces."},
        {"lower-case name for exFAT",
         [](Catalog& c) { brick(c).volumeName = "brick"; brick(c).filesystem = DevicePreset::Filesystem::exfat; }, ""},
        {"generic preset's name is judged too", [](Catalog& c) { c.devices[0].volumeName = "MY CARD"; },
         "generic: Use letters, digits, _ or - only. No spaces."},
        // 6b: references
        {"unknown firmware", [](Catalog& c) { brick(c).firmware->push_back(ref("nope")); },
         "brick: unknown firmware nope"},
        {"no firmware at all", [](Catalog& c) { c.firmware.clear(); }, "brick: unknown firmware fw"},
        {"reference asset without anchors", [](Catalog& c) { (*brick(c).firmware)[0].asset = "fw\\.zip"; },
         "brick/fw: pattern must be anchored"},
        {"reference asset that won't compile", [](Catalog& c) { (*brick(c).firmware)[0].asset = "^[fw$"; },
         "brick/fw: bad pattern"},
        {"key with upper case", [](Catalog& c) { (*brick(c).firmware)[1].key = "A1"; }, "brick/paged: bad key"},
        {"key starting with a hyphen", [](Catalog& c) { (*brick(c).firmware)[1].key = "-x"; }, "brick/paged: bad key"},
        {"empty key", [](Catalog& c) { (*brick(c).firmware)[1].key = ""; }, "brick/paged: bad key"},
        {"key with underscore and hyphen", [](Catalog& c) { (*brick(c).firmware)[1].key = "x_1-"; }, ""},
        {"key needed by the page", [](Catalog& c) { (*brick(c).firmware)[1].key.reset(); paged(c).checksums = "https://raw.githubusercontent.com/Maker/s.yml"; },
         "brick/paged: needs a key"},
        {"key needed by the checksums", [](Catalog& c) { (*brick(c).firmware)[1].key.reset(); paged(c).page = "https://example.com/"; },
         "brick/paged: needs a key"},
        {"references checked in order", [](Catalog& c) { (*brick(c).firmware)[0].key = "BAD"; (*brick(c).firmware)[1].key = "BAD"; },
         "brick/fw: bad key"},
        {"unknown firmware beats the reference's other rules",
         [](Catalog& c) { auto r = ref("nope"); r.asset = "x"; brick(c).firmware->insert(brick(c).firmware->begin(), r); },
         "brick: unknown firmware nope"},
    };
    for (const auto& c : cases) {
        // Built anew for each row, because the change edits it and a leftover fault would decide
        // the next row's result.
        Catalog catalog = valid();
        c.change(catalog);
        EXPECT_EQ(reasonOf(catalog), c.reason) << c.what;
    }
}

TEST_F(CatalogValidation, RejectionMessageCarriesTheReason) {
    Catalog catalog = valid();
    catalog.devices.clear();
    // The version is still valid, so the generic device rule is the first to fail. The comparison
    // below shows that a rejection is equal to one built from the reason alone, without the
    // prefix.
    if (auto invalid = thrownBy<Catalog::Invalid>([&] { catalog.validate(kNow); })) {
        EXPECT_EQ(invalid->message(), "Catalog rejected: the first device must be Any Device, with no firmware");
        EXPECT_EQ(*invalid, Catalog::Invalid("the first device must be Any Device, with no firmware"));
    }
}

// Depends on the host setting being looked up at each validation: other tests in the same process
// may already have validated with the default host.
TEST_F(CatalogValidation, ChecksumHostIsASetting) {
    ::setenv("FLINTEL_GITHUB_RAW", "https://raw.example.test", 1);
    Catalog catalog = valid();
    // The setting replaces the default host instead of adding to it, so the unchanged baseline is
    // now refused. The fw entry is named because firmware is checked in list order.
    EXPECT_EQ(reasonOf(catalog), "fw: checksums must be on the raw-content host");
    fw(catalog).checksums = "https://raw.example.test/owner/sums.txt";
    // Both entries have to move to the new host; with only the first changed, this one would be
    // refused next. The lower-case "maker" still matches the repo owner "Maker".
    paged(catalog).checksums = "https://raw.example.test/maker/{key}.txt";
    EXPECT_EQ(reasonOf(catalog), "");
    ::unsetenv("FLINTEL_GITHUB_RAW");
}

TEST_F(CatalogValidation, CheckPatternNamesItsLabel) {
    EXPECT_NO_THROW(Catalog::checkPattern("^a$", "x"));
    EXPECT_THROW(Catalog::checkPattern("^a", "x"), Catalog::Invalid);
    // Anchored at both ends, so it gets past the first check, but a repeat of at least 2 and at
    // most 1 can't compile. The label goes in front of the reason as given, which is how
    // validation produces texts such as "brick/fw: bad pattern".
    if (auto invalid = thrownBy<Catalog::Invalid>([] { Catalog::checkPattern("^a{2,1}$", "dev/fw"); })) {
        EXPECT_EQ(invalid->reason(), "dev/fw: bad pattern");
    }
}

// A version reads as YYYYMMDDnn: 2026030199 is 1 March 2026 with serial 99. The date must exist in
// the calendar, be in 2026 or later, and be no later than the UTC day after now; the serial may be
// anything from 00 to 99.
TEST_F(CatalogValidation, VersionIsADateUpToTomorrow) {
    struct Case {
        int64_t version;
        // With no value the upper limit is dropped, so even 9999123199 passes, but the calendar,
        // year and digit count rules still hold.
        std::optional<Catalog::TimePoint> now;
        bool valid;
    };
    // The last second of 1 March. Tomorrow is still 2 March, so 2026030299 passes and 2026030300
    // doesn't; one second later, at midnight, the latter passes too.
    const auto lateOnFirst = at(2026, 3, 1, 23, 59, 59);
    // The last two rows guard the clock arithmetic. A time before the epoch must still give a
    // proper day, leaving 2026 far in the future, and the largest possible time must not wrap
    // round to the past when a day is added for the limit.
    const Case cases[] = {
        {2026030100, kNow, true},
        {2026030199, kNow, true},
        {2026030200, kNow, true},
        {2026030299, lateOnFirst, true},
        {2026030300, kNow, false},
        {2026030300, lateOnFirst, false},
        {2026030300, at(2026, 3, 2), true}, // midnight starts the next UTC day
        {2026030300, std::nullopt, true},
        {2026022900, std::nullopt, false},  // 2026 is no leap year
        {2028022900, std::nullopt, true},
        {2100022900, std::nullopt, false},  // nor is 2100
        {2400022900, std::nullopt, true},   // 2400 is
        {2026043100, std::nullopt, false},
        {2025123100, std::nullopt, false},  // year before 2026
        {2026010100, std::nullopt, true},
        {2026130100, std::nullopt, false},  // month 13
        {2026000100, std::nullopt, false},  // month 0
        {2026010000, std::nullopt, false},  // day 0
        {9999123199, std::nullopt, true},
        {202603010, std::nullopt, false},   // nine digits
        {20260301000, std::nullopt, false}, // eleven digits
        {-2026030100, std::nullopt, false},
        {0, std::nullopt, false},
        {INT64_MAX, std::nullopt, false},
        {INT64_MIN, std::nullopt, false},
        {2026030100, at(1969, 12, 31), false}, // a clock before the epoch
        {2026030100, Catalog::TimePoint::max(), true},
    };
    // Rows have no description, so a failure prints the version and whether a time was given; that
    // tells apart rows that share a version, such as 2026030300 with and without a limit.
    for (const auto& c : cases)
        EXPECT_EQ(Catalog::isValidVersion(c.version, c.now), c.valid)
            << c.version << (c.now ? " with now" : " without now");
}

} // namespace FLINTEL_TEST_FILE
