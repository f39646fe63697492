// Backups that never finish: a process killed in the middle of its copy (a crash, a
// quit during the job, a power cut) must leave nothing that looks like a backup, and
// the next backup clears what it left unless a running backup still holds it.
#include "backup/BackupRestore.h"
#include "backup/CardBackup.h"

#include "backup/BackupFiles.h"
#include "base/Fd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace flintel;
using namespace flintel::test;
namespace fs = std::filesystem;

namespace FLINTEL_TEST_FILE {

/// A backup run in a child process that stops (without ending) at its first progress
/// report, in the middle of its copy, until it is killed.
class StalledBackup {
public:
    StalledBackup(const fs::path& card, const fs::path& destination) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        Fd read(ends[0]), write(ends[1]);
        pid_ = ::fork();
        if (pid_ == 0) {
            read.reset();
            try {
                CardBackup::backUp({card.string()}, std::nullopt, destination, [&](const FormatProgress&) {
                    (void)!::write(write.get(), "!", 1);
                    for (;;) ::pause();
                });
            } catch (...) {
            }
            ::_exit(1);
        }
        write.reset();
        pollfd wait{read.get(), POLLIN, 0};
        char byte = 0;
        stalled_ = ::poll(&wait, 1, 60000) == 1 && ::read(read.get(), &byte, 1) == 1;
    }
    ~StalledBackup() { kill(); }
    StalledBackup(const StalledBackup&) = delete;
    StalledBackup& operator=(const StalledBackup&) = delete;

    /// True once the child copied its first piece.
    bool stalled() const { return stalled_; }
    /// Kills the child as a power cut would, and reaps it.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    bool stalled_ = false;
};

class PartialBackup : public BackupTest {
protected:
    /// What the restore's chooser can offer: the visible entries of the backups folder
    /// that are backup folders.
    std::vector<std::string> restoreList(const fs::path& card) const {
        std::vector<std::string> offered;
        for (const auto& entry : fs::directory_iterator(backups())) {
            const std::string name = entry.path().filename().string();
            if (!name.starts_with(".") && CardBackup::isBackupFolder(entry.path(), backups(), {card.string()}))
                offered.push_back(name);
        }
        std::sort(offered.begin(), offered.end());
        return offered;
    }
    /// Every entry of the backups folder, hidden ones included.
    std::vector<std::string> allEntries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(backups())) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(PartialBackup, AKilledBackupIsNeverOfferedAndTheNextBackupClearsIt) {
    const fs::path card = volume();
    // Two pieces' worth, so the first report comes with the copy half done.
    plant(card, "Roms/big.bin", std::string(2 * CardBackup::kCopyPiece, 'r'));
    plant(card, "Saves/game.sav", "game");
    const auto date = std::chrono::system_clock::now();

    {
        StalledBackup killed(card, CardBackup::newBackupFolder("KILLED", date));
        ASSERT_TRUE(killed.stalled());
        killed.kill();
    }
    ASSERT_TRUE(fs::exists(backups()));
    EXPECT_EQ(restoreList(card), std::vector<std::string>{});
    ASSERT_EQ(allEntries().size(), 1u);
    const std::string killedFolder = allEntries().front();
    EXPECT_TRUE(killedFolder.starts_with(".")) << killedFolder;

    // The next backup clears what the killed one left, and holds its own folder while
    // it runs (here it stalls): another backup meanwhile leaves that folder alone.
    StalledBackup running(card, CardBackup::newBackupFolder("RUNNING", date));
    ASSERT_TRUE(running.stalled());
    const std::vector<std::string> held = allEntries();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_NE(held.front(), killedFolder);
    const fs::path second = CardBackup::newBackupFolder("SECOND", date);
    EXPECT_EQ(CardBackup::backUp({card.string()}, std::nullopt, second, nullptr).files, 2);
    EXPECT_EQ(readFile(second / "Saves/game.sav"), "game");
    EXPECT_EQ(restoreList(card), std::vector<std::string>{second.filename().string()});
    EXPECT_EQ(allEntries(), (std::vector<std::string>{held.front(), second.filename().string()}));

    // Once it is killed too, the next backup clears its folder as well.
    running.kill();
    const fs::path third = CardBackup::newBackupFolder("THIRD", date);
    EXPECT_EQ(CardBackup::backUp({card.string()}, std::nullopt, third, nullptr).files, 2);
    EXPECT_EQ(allEntries(), (std::vector<std::string>{second.filename().string(), third.filename().string()}));
}

} // namespace FLINTEL_TEST_FILE
