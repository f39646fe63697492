// The memory this process may use: the limit files of cgroup v2 and v1, read from a
// group and the groups above it in a folder standing in for /sys/fs/cgroup.
#include "platform/Memory.h"

#include "base/Fd.h"
#include "platform/ControlGroup.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

using namespace flintel;
using namespace flintel::platform;
namespace fs = std::filesystem;

namespace FLINTEL_TEST_FILE {

void writeLimit(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

TEST(MemoryLimit, AFileHoldsANumberOfBytesOrNoLimit) {
    const struct {
        const char* text;
        std::optional<uint64_t> limit;
    } cases[] = {
        {"max\n", std::nullopt}, // v2: no limit
        {"536870912\n", 536870912u},
        {"9223372036854771712\n", 9223372036854771712u}, // v1's "no limit": the machine's memory is tighter
        {"0\n", 0u},
        {"0530\n", 530u}, // never written so, but leading zeros don't make it another number
        {"-0\n", std::nullopt},
        {"+530\n", std::nullopt},
        {" 530\n", std::nullopt},
        {"530 \t\r\n", 530u},
        {"9223372036854775807\n", 9223372036854775807u},
        {"9223372036854775808\n", std::nullopt},
        {"", std::nullopt},
        {"-1\n", std::nullopt},
        {"512M\n", std::nullopt},
        {"536870912 1\n", std::nullopt},
        {"99999999999999999999\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(memoryLimitOf(c.text), c.limit) << '"' << c.text << '"';
}

TEST(MemoryLimit, TheTightestGroupFromTheOwnUpToTheMountPointHolds) {
    TempDir root;
    const fs::path mount = root.path() / "cgroup";
    // A limit above the mount point belongs to no group of this hierarchy.
    writeLimit(root.path() / "memory.max", "1048576\n");
    writeLimit(mount / "memory.max", "max\n");
    writeLimit(mount / "machine/memory.max", "536870912\n");
    writeLimit(mount / "machine/app/memory.max", "max\n");
    writeLimit(mount / "machine/app/memory.limit_in_bytes", "4096\n"); // v1's name: not read in v2
    EXPECT_EQ(groupMemoryLimit({mount / "machine/app", mount, true}), 536870912u);
    EXPECT_EQ(groupMemoryLimit({mount / "machine", mount, true}), 536870912u);
    EXPECT_EQ(groupMemoryLimit({mount, mount, true}), std::nullopt);
    EXPECT_EQ(groupMemoryLimit({mount / "elsewhere", mount, true}), std::nullopt); // no such group

    writeLimit(mount / "memory.limit_in_bytes", "9223372036854771712\n");
    writeLimit(mount / "machine/memory.limit_in_bytes", "1073741824\n");
    EXPECT_EQ(groupMemoryLimit({mount / "machine/app", mount, false}), 4096u);
    EXPECT_EQ(groupMemoryLimit({mount, mount, false}), 9223372036854771712u);
}

TEST(MemoryLimit, AGroupsLimitHoldsWhereItIsTighterThanTheMachine) {
    const uint64_t physical =
        static_cast<uint64_t>(::sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    ASSERT_GT(physical, 1048576u);
    TempDir root;
    const fs::path mount = root.path() / "cgroup";
    const ControlGroup group{mount / "app", mount, true};
    writeLimit(mount / "app/memory.max", "1048576\n");
    EXPECT_EQ(usableMemory(group), 1048576u);
    writeLimit(mount / "app/memory.max", std::to_string(physical + 4096) + "\n");
    EXPECT_EQ(usableMemory(group), physical);
    writeLimit(mount / "app/memory.max", "max\n");
    EXPECT_EQ(usableMemory(group), physical);
    EXPECT_EQ(usableMemory(std::nullopt), physical);
}

TEST(MemoryLimit, ThisProcessMayUseAtMostTheMachinesMemory) {
    const uint64_t physical =
        static_cast<uint64_t>(::sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    const uint64_t usable = usableMemory();
    EXPECT_GT(usable, 0u);
    EXPECT_LE(usable, physical);
}

} // namespace FLINTEL_TEST_FILE
