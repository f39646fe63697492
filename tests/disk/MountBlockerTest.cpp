// The mount blocker: which mounts it refuses, lifting the refusal, the refusal file the
// bay's diskutil reads, refusals of dead processes, and real mounts through the bay.
#include "disk/MountBlocker.h"

#include "base/Fd.h"
#include "platform/MountApproval.h"
#include "support/BayFixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

using namespace flintel;
namespace fs = std::filesystem;

namespace FLINTEL_TEST_FILE {

const std::string kRefusal = "Flintel is writing this card";

class MountBlockerTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("FLINTEL_BAY", dir.path().c_str(), 1); }
    void TearDown() override { ::unsetenv("FLINTEL_BAY"); }

    // The decision both the blocker and the bay's diskutil reach for `bsdName`.
    std::optional<std::string> decision(const MountBlocker& blocker, const std::string& bsdName) {
        auto own = blocker.approveMount(bsdName);
        auto bay = platform::mountRefusal(bsdName);
        EXPECT_EQ(own, bay) << bsdName;
        return own;
    }

    TempDir dir;
};

pid_t deadPid() {
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

TEST_F(MountBlockerTest, RefusesTheWholeDiskAndItsPartitionsOnly) {
    auto blocker = MountBlocker::create("disk4");
    ASSERT_TRUE(blocker);
    for (const char* refused : {"disk4", "disk4s1", "disk4s2", "disk4s10", "disk4s"})
        EXPECT_EQ(decision(*blocker, refused), kRefusal) << refused;
    for (const char* approved : {"disk40", "disk40s1", "disk5s1", "disk4x1", "disk", "", "rdisk4s1"})
        EXPECT_EQ(decision(*blocker, approved), std::nullopt) << approved;
}

TEST_F(MountBlockerTest, RefusalFileHoldsOurPidAndGoesWithTheBlocker) {
    fs::path file = dir.path() / "blocks" / "disk4";
    {
        auto blocker = MountBlocker::create("disk4");
        ASSERT_TRUE(blocker);
        EXPECT_EQ(readFile(file), std::to_string(::getpid()) + "\n");
        EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(dir.path() / "blocks"), {}),
                  std::vector<fs::path>{file}); // no temporary file left behind
    }
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(platform::mountRefusal("disk4s1"), std::nullopt);
}

TEST_F(MountBlockerTest, AllowMountsLiftsTheRefusalAtOnce) {
    auto blocker = MountBlocker::create("disk4");
    ASSERT_TRUE(blocker);
    blocker->allowMounts();
    EXPECT_EQ(decision(*blocker, "disk4s1"), std::nullopt);
    EXPECT_EQ(decision(*blocker, "disk4"), std::nullopt);
    blocker->allowMounts(); // a second call changes nothing
    EXPECT_EQ(decision(*blocker, "disk4s1"), std::nullopt);
}

// Another process that blocks the same disk after us owns the refusal file from then on:
// lifting ours must not lift its refusal in the middle of its write.
TEST_F(MountBlockerTest, ARefusalTakenOverByAnotherProcessIsLeftInPlace) {
    const fs::path file = dir.path() / "blocks" / "disk4";
    const std::string other = std::to_string(::getppid()) + "\n"; // a live process, not this one
    auto blocker = MountBlocker::create("disk4");
    ASSERT_TRUE(blocker);
    writeFile(file, other);
    blocker.reset();
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(readFile(file), other);
}

TEST_F(MountBlockerTest, RefusalsOfDeadOrUnknownProcessesAreIgnored) {
    fs::create_directories(dir.path() / "blocks");
    for (std::string contents : {std::to_string(deadPid()) + "\n", std::string("garbage\n"), std::string(""),
                                 std::string("-1\n"), std::string("0\n"), std::string("99999999999\n")}) {
        writeFile(dir.path() / "blocks" / "disk4", contents);
        EXPECT_EQ(platform::mountRefusal("disk4s1"), std::nullopt) << contents;
    }
    writeFile(dir.path() / "blocks" / "disk4", std::to_string(::getpid()) + "\n");
    EXPECT_EQ(platform::mountRefusal("disk4s1"), kRefusal);
    EXPECT_EQ(platform::mountRefusal(""), std::nullopt);
}

TEST_F(MountBlockerTest, CreationFailsCleanly) {
    for (const char* bad : {"", "../disk4", "disk4/s1", ".hidden"}) EXPECT_FALSE(MountBlocker::create(bad)) << bad;
    // A bay whose blocks folder can't be made.
    writeFile(dir.path() / "blocks", "not a folder");
    EXPECT_FALSE(MountBlocker::create("disk4"));
}

TEST_F(MountBlockerTest, RuleMatchesTheSharedFunction) {
    EXPECT_TRUE(platform::refusesMount("disk4", "disk4"));
    EXPECT_TRUE(platform::refusesMount("disk4", "disk4s2"));
    EXPECT_FALSE(platform::refusesMount("disk4", "disk40"));
    EXPECT_FALSE(platform::refusesMount("disk4", ""));
    EXPECT_FALSE(platform::refusesMount("", "disk4"));
}

} // namespace FLINTEL_TEST_FILE
