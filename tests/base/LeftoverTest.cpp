// Leftovers of jobs: what a job holds is held on a descriptor open for writing, a sweep
// takes only what carries our mark and has no live holder, and a rename into place never
// replaces anything.
#include "base/Leftover.h"
#include "base/Leftover_p.h"

#include "support/HeldLocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <map>
#include <optional>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace flintel {
namespace FLINTEL_TEST_FILE {

namespace fs = std::filesystem;

std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> entriesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Leftover, IsHeldOnADescriptorOpenForWritingAndGoesUnlessKept) {
    for (const Leftover::Kind kind : {Leftover::Kind::file, Leftover::Kind::folder}) {
        SCOPED_TRACE(kind == Leftover::Kind::file ? "file" : "folder");
        TempDir dir("flintel-leftover");
        fs::path made;
        {
            const Leftover leftover = Leftover::make(dir.path(), ".job-", kind, 0700);
            made = leftover.path();
            EXPECT_TRUE(isLeftoverName(leftover.name(), ".job-")) << leftover.name();
            EXPECT_EQ(fs::is_directory(made), kind == Leftover::Kind::folder);
            const std::vector<test::HeldLock> held = test::heldFileLocks();
            ASSERT_EQ(held.size(), 1u);
            EXPECT_TRUE(held.front().writable);
            EXPECT_EQ(held.front().target,
                      (kind == Leftover::Kind::file ? made : made / std::string(kLeftoverLockName)).string());
            // Held: no other descriptor can take its lock.
            Fd other(::open(held.front().target.c_str(), O_WRONLY | O_CLOEXEC));
            EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
        }
        EXPECT_FALSE(fs::exists(made));
        EXPECT_TRUE(test::heldFileLocks().empty());

        Leftover kept = Leftover::make(dir.path(), ".job-", kind, 0700);
        kept.unmark();
        kept.keep();
        made = kept.path();
        { Leftover gone = std::move(kept); }
        EXPECT_TRUE(fs::exists(made));
        if (kind == Leftover::Kind::folder) {
            EXPECT_EQ(entriesIn(made), std::vector<std::string>{});
        }
    }
}

// What took its name once it was moved away is someone else's, and stays when it goes.
TEST(Leftover, GoesOnlyWhileItsNameLeadsToWhatItMade) {
    for (const Leftover::Kind kind : {Leftover::Kind::file, Leftover::Kind::folder}) {
        SCOPED_TRACE(kind == Leftover::Kind::file ? "file" : "folder");
        TempDir dir("flintel-leftover");
        fs::path made;
        {
            const Leftover leftover = Leftover::make(dir.path(), ".job-", kind, 0700);
            made = leftover.path();
            fs::rename(made, dir.path() / "moved");
            writeFile(made, "someone else's");
        }
        EXPECT_EQ(readFile(made), "someone else's");
    }
}

TEST(Leftover, ASweepTakesOnlyMarkedLeftoversThatNoLiveProcessHolds) {
    TempDir dir("flintel-leftover");
    const fs::path base = dir.path();
    const std::string lock(kLeftoverLockName);
    auto plantFile = [](const fs::path& path) { writeFile(path, "x"); };
    // Left by jobs that are gone: marked, no holder.
    fs::create_directories(base / ".job-dead01");
    plantFile(base / ".job-dead01" / lock);
    plantFile(base / ".job-dead01" / "data");
    fs::create_directories(base / ".job-dead02" / "deep");
    plantFile(base / ".job-dead02" / lock);
    // Someone else's: no mark, another name, not a folder, a link.
    fs::create_directories(base / ".job-mine00");
    plantFile(base / ".job-mine00" / "keep");
    fs::create_directories(base / ".job-longer-name");
    plantFile(base / ".job-longer-name" / lock);
    plantFile(base / ".job-file00");
    fs::create_directory_symlink(base / ".job-dead01", base / ".job-link00");
    // A running job's.
    const Leftover running = Leftover::make(base, ".job-", Leftover::Kind::folder, 0700);

    sweepLeftovers(base, ".job-", Leftover::Kind::folder);
    EXPECT_EQ(entriesIn(base),
              sorted({".job-file00", ".job-link00", ".job-longer-name", ".job-mine00", running.name()}));
    EXPECT_TRUE(fs::exists(base / ".job-mine00" / "keep"));

    // Files are their own marks: an unheld one goes, a held one and a folder stay.
    const Leftover file = Leftover::make(base, ".job-", Leftover::Kind::file, 0600);
    sweepLeftovers(base, ".job-", Leftover::Kind::file);
    EXPECT_EQ(entriesIn(base),
              sorted({file.name(), ".job-link00", ".job-longer-name", ".job-mine00", running.name()}));
}

// Each road on its own, since which one runs depends on the file system: a free name
// takes the file, a taken one is refused and both files stay as they were.
TEST(Leftover, RenamingIntoPlaceNeverReplaces) {
    using detail::RenameRoad;
    const std::pair<RenameRoad, const char*> roads[] = {{RenameRoad::noReplaceFlag, "the no-replace flag"},
                                                        {RenameRoad::linkThenUnlink, "a link, then an unlink"},
                                                        {RenameRoad::lookThenRename, "a look, then a rename"}};
    for (const auto& [road, what] : roads) {
        SCOPED_TRACE(what);
        TempDir dir("flintel-leftover");
        writeFile(dir.path() / "new", "new");
        writeFile(dir.path() / "taken", "old");
        Fd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        EXPECT_EQ(detail::renameByRoad(road, folder.get(), "new", folder.get(), "taken"), EEXIST);
        EXPECT_EQ(readFile(dir.path() / "taken"), "old");
        EXPECT_EQ(readFile(dir.path() / "new"), "new");
        EXPECT_EQ(detail::renameByRoad(road, folder.get(), "new", folder.get(), "free"), 0);
        EXPECT_EQ(readFile(dir.path() / "free"), "new");
        EXPECT_FALSE(fs::exists(dir.path() / "new"));
    }
    // And all of them together, as callers use them.
    TempDir dir("flintel-leftover");
    writeFile(dir.path() / "new", "new");
    writeFile(dir.path() / "taken", "old");
    Fd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(renameWithoutReplacing(folder.get(), "new", folder.get(), "taken"), EEXIST);
    EXPECT_EQ(readFile(dir.path() / "taken"), "old");
    EXPECT_EQ(renameWithoutReplacing(folder.get(), "new", folder.get(), "free"), 0);
    EXPECT_EQ(readFile(dir.path() / "free"), "new");
}

// A folder that can't be opened once it is made (no descriptor left here) is taken away
// again: an empty folder without the mark would be nobody's, and no sweep would take it.
TEST(Leftover, AFolderThatCantBeMarkedIsNotLeftBehind) {
#if defined(__SANITIZE_ADDRESS__)
    // The undefined-behaviour checks of this build probe memory through a pipe: with no
    // descriptor to spare they fail the error's construction itself and end the process.
    GTEST_SKIP() << "needs a build without sanitizers: it leaves no descriptor to spare";
#endif
    TempDir dir("flintel-leftover");
    // In a child, so that the tight limit ends with it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        if (null < 0 || ::dup2(null, STDERR_FILENO) < 0) ::_exit(10);
        ::close(null);
        Fd parent(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!parent) ::_exit(11);
        // Every descriptor number taken but the lowest free one, which make() uses for its
        // own hold on the parent: the open of the new folder then fails.
        const int lowest = ::fcntl(STDIN_FILENO, F_DUPFD, 0);
        if (lowest < 0) ::_exit(12);
        ::close(lowest);
        struct rlimit tight {};
        if (::getrlimit(RLIMIT_NOFILE, &tight) != 0) ::_exit(13);
        const rlim_t before = tight.rlim_cur;
        tight.rlim_cur = static_cast<rlim_t>(lowest + 1);
        if (::setrlimit(RLIMIT_NOFILE, &tight) != 0) ::_exit(14);
        bool threw = false;
        try {
            Leftover made = Leftover::make(parent.get(), dir.path(), ".job-", Leftover::Kind::folder, 0700);
        } catch (...) {
            threw = true;
        }
        tight.rlim_cur = before;
        ::setrlimit(RLIMIT_NOFILE, &tight);
        if (!threw) ::_exit(15);
        ::_exit(entriesIn(dir.path()).empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the unmarked folder stayed; 10 and up: the set-up failed";
}

} // namespace FLINTEL_TEST_FILE
} // namespace flintel
