// The catalog shipped with the application decodes, passes every rule and
// picks the release files it is meant to pick.
#include "catalog/Bundle.h"
#include "catalog/Catalog.h"

#include "base/Fd.h"

#include <gtest/gtest.h>
#include <unicode/regex.h>

using namespace flintel;
using namespace std::chrono;

namespace FLINTEL_TEST_FILE {

// Decodes the copy in the source tree, not the one beside the program, so a test can compare the
// two.
Catalog shipped() {
    return Catalog::decode(readFile(std::filesystem::path(FLINTEL_SOURCE_DIR) / "resources" / "catalog.json"));
}

// The pattern has to cover the whole text, which is how a pattern ending in .img.gz turns down a
// name ending in .img.gz.sha256. A pattern ICU can't compile gives false as well, so only a row
// that expects a match shows it up.
bool wholeMatch(const std::string& pattern, const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where{};
    bool matched = icu::RegexPattern::matches(icu::UnicodeString::fromUTF8(pattern),
                                              icu::UnicodeString::fromUTF8(text), where, status);
    return U_SUCCESS(status) && matched;
}

// The reference points into the catalog passed in, which has to outlive it. An unknown id throws,
// so a firmware dropped from the catalog fails the test by name.
const CatalogFirmware& entry(const Catalog& catalog, const std::string& id) {
    for (const auto& fw : catalog.firmware)
        if (fw.id == id) return fw;
    throw std::runtime_error("no firmware " + id);
}

TEST(ShippedCatalog, DecodesAndPassesValidation) {
    ::unsetenv("FLINTEL_GITHUB_RAW");
    Catalog catalog = shipped();
    // Pinned: a new version in the catalog has to be entered here too.
    EXPECT_EQ(catalog.version, 2026121600);
    EXPECT_NO_THROW(catalog.validate(std::nullopt));
    const auto today = sys_days{year{2026} / December / 16};
    EXPECT_NO_THROW(catalog.validate(today));
    // The date alone means midnight UTC, so these two calls cover the first and the last minute of
    // the same day.
    EXPECT_NO_THROW(catalog.validate(today + hours{23} + minutes{59}));
    // Unlike the fixed date above, this result depends on the day the test runs.
    EXPECT_NO_THROW(catalog.validate(system_clock::now()));
    ASSERT_FALSE(catalog.devices.empty());
    EXPECT_EQ(catalog.devices[0].make, "Any Device");
}

TEST(ShippedCatalog, IsTheCopyBesideTheProgram) {
    // The build places the resource beside every program, the test programs included.
    auto bundled = Catalog::bundled(Bundle::main());
    ASSERT_TRUE(bundled);
    EXPECT_EQ(*bundled, shipped());
    EXPECT_EQ(Catalog::bundled(Bundle({FLINTEL_BIN_DIR})), bundled);
}

TEST(ShippedCatalog, AssetPatternsPickTheReleaseFiles) {
    Catalog catalog = shipped();
    struct Case {
        const char* firmware;
        const char* file;
        bool picked;
    };
    const Case cases[] = {
        {"nextui", "NextUI-20251201-1-all.zip", true},
        {"nextui", "NextUI-20251201-1-base.zip", false},
        {"nextui", "NextUI-20251201-1-extras.zip", false},
        {"minui", "MinUI-20240101-0-base.zip", true},
        {"minui", "MinUI-20240101-0-extras.zip", false},
        {"onion", "Onion-v4.3.1-1.zip", true},
        {"onion", "Onion-v4.3.1.zip", true},
        {"onion", "Onion-v4.4.0-beta-9f3c2a.zip", false},
        {"spruce", "spruceV4.0.0.7z", true},
        {"spruce", "spruceV4.0.0.OTA.7z", false},
        {"crossmix", "CrossMix-OS_v1.3.0.zip", true},
        {"koriki", "koriki_v1.5_full.zip", true},
        {"koriki", "update_koriki_v1.5.zip", false},
        {"rocknix", "ROCKNIX-H700.aarch64-20250101.img.gz", true},
        {"rocknix", "ROCKNIX-H700.aarch64-20250101.img.gz.sha256", false},
        {"muos", "MustardOS_RG35XX-PLUS_2502.img.gz", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wholeMatch(entry(catalog, c.firmware).asset, c.file), c.picked) << c.firmware << " " << c.file;

    // A device may narrow a firmware's pattern to its own chip: the H700 image has to match and
    // the RK3566 image of the same release must not. Devices without a firmware list, and
    // references without a pattern of their own, have nothing to check.
    for (const auto& device : catalog.devices) {
        if (!device.firmware) continue;
        for (const auto& ref : *device.firmware) {
            if (!ref.asset) continue;
            EXPECT_TRUE(wholeMatch(*ref.asset, "ROCKNIX-H700.aarch64-20250101.img.gz")) << device.id;
            EXPECT_FALSE(wholeMatch(*ref.asset, "ROCKNIX-RK3566.aarch64-20250101.img.gz")) << device.id;
        }
    }
}

} // namespace FLINTEL_TEST_FILE
