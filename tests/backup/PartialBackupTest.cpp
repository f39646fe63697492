// Backups and restores that never finish: a process killed in the middle of its copy
// (a crash, a quit during the job, a power cut) must leave nothing that looks like a
// backup or like a whole file, and the next job clears what it left unless a running
// job still holds it.
#include "backup/BackupRestore.h"
#include "backup/CardBackup.h"

#include "backup/BackupFiles.h"
#include "base/Fd.h"
#include "support/HeldLocks.h"
#include "support/StalledChild.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

using namespace flintel;
using namespace flintel::test;
namespace fs = std::filesystem;

namespace FLINTEL_TEST_FILE {

/// A backup run in a child process that stops (without ending) at its first progress
/// report, in the middle of its copy, until it is killed.
class StalledBackup : public StalledChild {
public:
    StalledBackup(const fs::path& card, const fs::path& destination)
        : StalledChild([&](const std::function<void()>& stall) {
              CardBackup::backUp({card.string()}, std::nullopt, destination,
                                 [&](const FormatProgress&) { stall(); });
          }) {}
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
    /// The hidden entries of `folder`.
    static std::vector<std::string> hiddenIn(const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().filename().string().starts_with(".")) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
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

// Only what a backup of ours made is swept: a folder of the user's that happens to be
// named like a partial backup carries no mark of ours and stays, whatever it holds.
TEST_F(PartialBackup, FoldersOfTheUsersNamedLikePartialsStay) {
    const fs::path card = volume();
    plant(card, "Saves/game.sav", "game");
    plant(backups(), ".partial-mine00/keep.sav", "mine");
    plant(backups(), ".partial-ABC.de/notes.txt", "notes");
    fs::create_directories(backups() / ".partial-empty0");
    const fs::path dest = CardBackup::newBackupFolder("SDCARD", std::chrono::system_clock::now());
    EXPECT_EQ(CardBackup::backUp({card.string()}, std::nullopt, dest, nullptr).files, 1);
    EXPECT_EQ(readFile(backups() / ".partial-mine00/keep.sav"), "mine");
    EXPECT_EQ(readFile(backups() / ".partial-ABC.de/notes.txt"), "notes");
    EXPECT_TRUE(fs::is_directory(backups() / ".partial-empty0"));
    // Nothing of the backup's own hold is left in the finished backup.
    EXPECT_EQ(tree(dest), (std::map<std::string, std::string>{{"Saves", "<dir>"}, {"Saves/game.sav", "game"}}));
}

// A running backup holds its partial folder by a lock taken on a descriptor open for
// writing: network home folders emulate flock with byte-range locks, and an exclusive
// one needs that (a read-only descriptor would make every backup fail to lock).
TEST_F(PartialBackup, TheRunningBackupsLockIsOnADescriptorOpenForWriting) {
    const fs::path card = volume();
    plant(card, "Saves/game.sav", "game");
    const fs::path dest = CardBackup::newBackupFolder("SDCARD", std::chrono::system_clock::now());
    std::vector<HeldLock> seen;
    CardBackup::backUp({card.string()}, std::nullopt, dest, [&](const FormatProgress&) {
        if (seen.empty()) seen = heldFileLocks();
    });
    ASSERT_FALSE(seen.empty());
    for (const HeldLock& held : seen) {
        EXPECT_TRUE(held.target.starts_with(backups().string())) << held.target;
        EXPECT_TRUE(held.writable) << held.target;
    }
}

// A restore writes each file under a hidden name and gives it its own only once it is
// whole: killed halfway, it leaves no file cut short under a name the user sees (which a
// later restore, keeping what the card has, would keep for good). The next restore
// clears what the dead one left, leaves a running one's file alone, and a backup made
// meanwhile takes none of it for the user's.
TEST_F(PartialBackup, AKilledRestoreLeavesNoCutShortFileAndTheNextRestoreMendsIt) {
    const fs::path card = volume();
    plant(card, "Saves/kept.sav", "kept");
    const fs::path backup = backups() / "SDCARD 2026-01-31 14.05";
    const std::string world(2 * CardBackup::kCopyPiece, 'w');
    plant(backup, "Roms/a.gb", "rom");
    plant(backup, "Saves/kept.sav", "older");
    plant(backup, "Saves/world.sav", world);
    auto stalledRestore = [&] {
        // The first report comes with half of world.sav written.
        return std::make_unique<StalledChild>([&](const std::function<void()>& stall) {
            CardBackup::restore(backup, {card.string()}, [&](const FormatProgress&) { stall(); });
        });
    };

    auto killed = stalledRestore();
    ASSERT_TRUE(killed->stalled());
    killed->kill();
    EXPECT_FALSE(fs::exists(card / "Saves/world.sav"));
    EXPECT_EQ(readFile(card / "Roms/a.gb"), "rom");
    EXPECT_EQ(hiddenIn(card / "Saves"), std::vector<std::string>{});
    // What it was writing waits in a hidden folder of its own at the card's root.
    const std::vector<std::string> dead = hiddenIn(card);
    ASSERT_EQ(dead.size(), 1u);

    const fs::path meanwhile = CardBackup::newBackupFolder("MEANWHILE", std::chrono::system_clock::now());
    EXPECT_EQ(CardBackup::backUp({card.string()}, std::nullopt, meanwhile, nullptr).files, 2);
    EXPECT_EQ(hiddenIn(meanwhile), std::vector<std::string>{});

    // A restore while another one runs: the dead one's file goes, the running one's stays.
    auto running = stalledRestore();
    ASSERT_TRUE(running->stalled());
    const fs::path other = backups() / "OTHER 2026-01-31 14.05";
    plant(other, "Saves/other.sav", "other");
    EXPECT_EQ(CardBackup::restore(other, {card.string()}, nullptr), (RestoreReport{1, 5, 0}));
    const std::vector<std::string> live = hiddenIn(card);
    ASSERT_EQ(live.size(), 1u);
    EXPECT_NE(live, dead);
    EXPECT_FALSE(fs::exists(card / "Saves/world.sav"));
    running->kill();

    EXPECT_EQ(CardBackup::restore(backup, {card.string()}, nullptr),
              (RestoreReport{1, static_cast<int64_t>(world.size()), 2}));
    EXPECT_EQ(readFile(card / "Saves/world.sav"), world);
    EXPECT_EQ(readFile(card / "Saves/kept.sav"), "kept");
    EXPECT_EQ(hiddenIn(card), std::vector<std::string>{});
    EXPECT_EQ(hiddenIn(card / "Saves"), std::vector<std::string>{});
    EXPECT_EQ(hiddenIn(card / "Roms"), std::vector<std::string>{});
}

} // namespace FLINTEL_TEST_FILE
