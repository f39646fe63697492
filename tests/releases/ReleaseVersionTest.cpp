#include "releases/FirmwareDownloader.h"
#include "releases/ReleaseVersion.h"

#include <gtest/gtest.h>

namespace flintel {
namespace {

TEST(ReleaseVersion, LabelsAndNumbers) {
    struct Label {
        std::string tag;
        std::optional<std::string> title;
        std::string label;
    };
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

} // namespace
} // namespace flintel
