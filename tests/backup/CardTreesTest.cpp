// Backups and restores of odd trees: entries that are neither files, folders nor
// links, folders nested hundreds deep, and a Stop that comes while the tree is read.
#include "backup/BackupRestore.h"
#include "backup/CardBackup.h"

#include "backup/BackupFiles.h"
#include "base/Fd.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stop_token>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

using namespace flintel;
using namespace flintel::test;
namespace fs = std::filesystem;

namespace FLINTEL_TEST_FILE {

class CardTrees : public BackupTest {
protected:
    fs::path destination() { return CardBackup::newBackupFolder("SDCARD", std::chrono::system_clock::now()); }
};

/// Makes a socket, a FIFO or a character device (the null device's numbers) at `path`;
/// false when this process may not.
bool makeSpecial(const fs::path& path, mode_t type) {
    fs::create_directories(path.parent_path());
    if (type == S_IFSOCK) {
        Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (!socket || path.native().size() >= sizeof address.sun_path) return false;
        std::copy(path.native().begin(), path.native().end(), address.sun_path);
        return ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    return ::mknod(path.c_str(), type | 0644, type == S_IFCHR ? makedev(1, 3) : 0) == 0;
}

/// Turns the diagnostic log on and catches what it writes, for one scope.
class CapturedLog {
public:
    CapturedLog() {
        ::setenv("FLINTEL_LOG", "1", 1);
        testing::internal::CaptureStderr();
    }
    ~CapturedLog() {
        if (!taken_) testing::internal::GetCapturedStderr();
        ::unsetenv("FLINTEL_LOG");
    }
    std::string take() {
        taken_ = true;
        return testing::internal::GetCapturedStderr();
    }

private:
    bool taken_ = false;
};

/// Lowers the soft limit of open descriptors for one scope.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t limit) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = std::min(limit, saved_.rlim_cur);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

private:
    rlimit saved_{};
};

// Sockets, FIFOs and devices can't be copied as files: a socket can't even be opened,
// a FIFO may wait for a writer, a device may stream forever. They are left out, each
// with a log line, wherever they sit, in a backup and in a restore.
TEST_F(CardTrees, SpecialFilesAreLeftOutOfBackupsAndRestores) {
    struct Special {
        const char* path;
        mode_t type;
    };
    const Special specials[] = {
        {"sock", S_IFSOCK},
        {"pipe", S_IFIFO},
        {"Saves/pipe.sav", S_IFIFO},
        {"Saves/deeper/sock.sav", S_IFSOCK},
        {"Saves/deeper/null.sav", S_IFCHR},
    };
    const fs::path card = volume();
    plant(card, "Saves/game.sav", "game");
    plant(card, "top.txt", "top");
    std::vector<std::string> made;
    for (const Special& s : specials) {
        if (makeSpecial(card / s.path, s.type)) made.push_back(s.path);
        else EXPECT_TRUE(s.type == S_IFCHR && errno == EPERM) << s.path << ": " << std::strerror(errno);
    }
    const std::map<std::string, std::string> expected = {
        {"Saves", "<dir>"}, {"Saves/game.sav", "game"}, {"Saves/deeper", "<dir>"}, {"top.txt", "top"}};

    const fs::path dest = destination();
    CapturedLog backupLog;
    const BackupReport report = CardBackup::backUp({card.string()}, std::nullopt, dest, nullptr);
    const std::string backupLines = backupLog.take();
    EXPECT_EQ(report, (BackupReport{dest, 2, 7, {"Saves", "top.txt"}}));
    EXPECT_EQ(tree(dest), expected);
    for (const std::string& path : made) EXPECT_NE(backupLines.find(path), std::string::npos) << path;

    // The same kinds inside a backup stay off the card.
    for (const Special& s : specials) makeSpecial(dest / s.path, s.type);
    const fs::path other = volume("OTHER");
    CapturedLog restoreLog;
    EXPECT_EQ(CardBackup::restore(dest, {other.string()}, nullptr), (RestoreReport{2, 7, 0}));
    const std::string restoreLines = restoreLog.take();
    EXPECT_EQ(tree(other), expected);
    for (const std::string& path : made) EXPECT_NE(restoreLines.find(path), std::string::npos) << path;
}

// Stop is heard while the tree is still being read, before anything is measured or
// written: here the space test would otherwise refuse first.
TEST_F(CardTrees, StopIsHeardWhilePlanning) {
    const int64_t size = int64_t(1) << 43; // 8 TiB, sparse: more than any disk here has
    auto plantHuge = [&](const fs::path& folder) {
        plant(folder, "Saves/a.sav", "a");
        Fd fd(::open((folder / "huge.img").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        return fd.valid() && ::ftruncate(fd.get(), size) == 0;
    };
    const fs::path card = volume();
    if (!plantHuge(card)) GTEST_SKIP() << "this file system can't hold the sparse file";
    std::stop_source stop;
    stop.request_stop();

    const fs::path dest = destination();
    EXPECT_THROW(CardBackup::backUp({card.string()}, std::nullopt, dest, nullptr, stop.get_token()),
                 CancellationError);
    EXPECT_FALSE(fs::exists(backups()));

    const fs::path from = backups() / "SDCARD 2026-01-31 14.05";
    ASSERT_TRUE(plantHuge(from));
    const fs::path other = volume("OTHER");
    EXPECT_THROW(CardBackup::restore(from, {other.string()}, nullptr, stop.get_token()), CancellationError);
    EXPECT_TRUE(fs::is_empty(other));
}

// A chain of folders far deeper than the descriptors a copy may hold open, with saves
// along the way: the backup and the restore copy all of it, whichever order the file
// system lists the saves and the next folder in.
TEST_F(CardTrees, DeepTreesAreCopiedWithFewDescriptors) {
    const fs::path card = volume();
    fs::path folder = card;
    int64_t files = 0, bytes = 0;
    for (int level = 1; level <= 300; ++level) {
        folder /= "level";
        if (level % 10 == 0) {
            for (const char* name : {"a.sav", "z.sav"}) {
                const std::string contents = std::to_string(level) + name;
                plant(folder, name, contents);
                files += 1;
                bytes += static_cast<int64_t>(contents.size());
            }
        }
    }
    fs::create_directories(folder);
    const auto expected = tree(card);

    // (Reading the trees back here holds a descriptor per level: outside the limit.)
    const fs::path dest = destination();
    const fs::path other = volume("OTHER");
    BackupReport backedUp;
    RestoreReport restored;
    {
        DescriptorLimit limit(200);
        backedUp = CardBackup::backUp({card.string()}, std::nullopt, dest, nullptr);
        restored = CardBackup::restore(dest, {other.string()}, nullptr);
    }
    EXPECT_EQ(backedUp, (BackupReport{dest, files, bytes, {"level"}}));
    EXPECT_EQ(tree(dest), expected);
    EXPECT_EQ(restored, (RestoreReport{files, bytes, 0}));
    EXPECT_EQ(tree(other), expected);
}

} // namespace FLINTEL_TEST_FILE
