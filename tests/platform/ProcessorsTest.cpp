// Counting the processors this process may use: its affinity mask, and the CPU quota of
// its control group as cgroup v2 ("cpu.max") and v1 (quota and period) write it.
#include "platform/Processors.h"

#include "base/Fd.h"
#include "platform/ControlGroup.h"
#include "support/Affinity.h"

#include <gtest/gtest.h>

using namespace flintel;
using namespace flintel::platform;
using namespace flintel::test;
namespace fs = std::filesystem;

namespace FLINTEL_TEST_FILE {
void writeQuota(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    writeFile(file, text);
}
} // namespace FLINTEL_TEST_FILE

TEST(Processors, AQuotaCountsTheProcessorsItAmountsToRoundedUp) {
    const struct {
        const char* cpuMax;
        std::optional<unsigned> processors;
    } cases[] = {
        {"max 100000\n", std::nullopt}, // no limit
        {"300000 100000\n", 3u},
        {"250000 100000\n", 3u},        // two and a half processors' time keeps three busy
        {"50000 100000\n", 1u},         // never below one
        {"0 100000\n", 1u},
        {"200000 50000", 4u},
        {"", std::nullopt},
        {"300000", std::nullopt},
        {"300000 0\n", std::nullopt},
        {"300000 -100000\n", std::nullopt},
        {"-1 100000\n", std::nullopt},
        {"3e5 100000\n", std::nullopt},
        {"300000 100000 7\n", std::nullopt},
        {"9223372036854775807 1\n", 4294967295u},
    };
    for (const auto& c : cases) EXPECT_EQ(processorsOfCpuMax(c.cpuMax), c.processors) << '"' << c.cpuMax << '"';

    EXPECT_EQ(processorsOfQuota(-1, 100000), std::nullopt); // cgroup v1's "no limit"
    EXPECT_EQ(processorsOfQuota(150000, 100000), 2u);
    EXPECT_EQ(processorsOfQuota(100000, 0), std::nullopt);
}

TEST(Processors, AThreadPinnedToFewerProcessorsCountsOnlyThose) {
    const unsigned all = usableProcessors();
    ASSERT_GE(all, 1u);
    EXPECT_LE(all, affinityCount());
    for (unsigned pinned : {1u, 2u}) {
        onProcessors(pinned, [&] {
            // A quota tighter than the mask still caps the count; it showed in `all`.
            EXPECT_EQ(usableProcessors(), std::min({pinned, affinityCount(), all})) << pinned << " pinned";
        });
    }
}

// The group's own quota and every one above it up to the mount point count, the
// tightest wins, and it caps the processors the thread may run on, never adds to them.
TEST(Processors, TheTightestQuotaUpToTheMountPointCapsTheCount) {
    using FLINTEL_TEST_FILE::writeQuota;
    TempDir root;
    const fs::path mount = root.path() / "cgroup";
    // A quota above the mount point belongs to no group of this hierarchy.
    writeQuota(root.path() / "cpu.max", "100000 100000\n");
    writeQuota(mount / "cpu.max", "max 100000\n");
    writeQuota(mount / "machine/cpu.max", "400000 100000\n");
    writeQuota(mount / "machine/app/cpu.max", "200000 100000\n");
    const ControlGroup app{mount / "machine/app", mount, true};
    EXPECT_EQ(groupProcessorQuota(app), 2u);
    EXPECT_EQ(groupProcessorQuota({mount / "machine", mount, true}), 4u);
    EXPECT_EQ(groupProcessorQuota({mount, mount, true}), std::nullopt);

    writeQuota(mount / "cpu.cfs_quota_us", "-1\n");
    writeQuota(mount / "cpu.cfs_period_us", "100000\n");
    writeQuota(mount / "machine/cpu.cfs_quota_us", "300000\n");
    writeQuota(mount / "machine/cpu.cfs_period_us", "100000\n");
    writeQuota(mount / "machine/app/cpu.cfs_quota_us", "150000\n");
    writeQuota(mount / "machine/app/cpu.cfs_period_us", "100000\n");
    EXPECT_EQ(groupProcessorQuota({mount / "machine/app", mount, false}), 2u);
    EXPECT_EQ(groupProcessorQuota({mount, mount, false}), std::nullopt);

    onProcessors(3, [&] { EXPECT_EQ(usableProcessors(app), std::min(affinityCount(), 2u)); });
    onProcessors(1, [&] { EXPECT_EQ(usableProcessors(app), 1u); });
    EXPECT_EQ(usableProcessors(std::nullopt), affinityCount());
}
