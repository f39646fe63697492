// Backup and restore against cards in the card bay: their volumes are mounted under
// the bay's Volumes folder, just as the jobs see them.
#include "backup/BackupRestore.h"
#include "backup/CardBackup.h"

#include "backup/BackupFiles.h"
#include "base/Leftover.h"
#include "base/Text.h"
#include "disk/CardCleaning.h"
#include "support/BayFixture.h"
#include "support/Thrown.h"

#include <gtest/gtest.h>

using namespace flintel;
using namespace flintel::test;
namespace fs = std::filesystem;

namespace FLINTEL_TEST_FILE {

class BayBackupTest : public BackupTest {
protected:
    /// Inserts a card named `name` holding the files of `files` (relative path → bytes);
    /// returns its mount point.
    std::string insertCard(const std::string& name, const std::map<std::string, std::string>& files,
                           std::string* disk = nullptr) {
        // Numbered, not named after the card: a volume name may take a whole file name.
        const fs::path staging = root() / ("staging-" + std::to_string(++inserted_));
        fs::create_directories(staging);
        for (const auto& [path, bytes] : files) plant(staging, path, bytes);
        CardOptions options;
        options.name = name;
        options.size = "64MB";
        options.files = staging;
        const std::string id = bay_.insert(options);
        if (disk) *disk = id;
        const auto mounted = bay_.mountedPath(id + "s1");
        EXPECT_TRUE(mounted.has_value());
        return mounted ? mounted->string() : std::string();
    }

    BayFixture bay_;
    int inserted_ = 0;
};

TEST_F(BayBackupTest, BackupThenRestoreOntoAnotherCardKeepsWhatItHas) {
    const std::string source = insertCard("SDCARD", {{"Saves/game-a.sav", "save a"},
                                                     {"Saves/game-b.sav", "save b"},
                                                     {"Roms/gb/x.gb", "rom"},
                                                     {"Saves/._game-a.sav", "junk"},
                                                     {".DS_Store", "junk"}});
    ASSERT_TRUE(isCardVolume(source));

    const fs::path dest = CardBackup::newBackupFolder("SDCARD", std::chrono::system_clock::now());
    const BackupReport report = CardBackup::backUp({source}, std::nullopt, dest, nullptr);
    EXPECT_EQ(report, (BackupReport{dest, 3, 15, {"Roms", "Saves"}}));

    const std::string target = insertCard("OTHER", {{"Saves/game-a.sav", "newer a"}});
    ASSERT_TRUE(CardBackup::isBackupFolder(dest, CardBackup::backupsFolder(), {target}));
    EXPECT_FALSE(CardBackup::isBackupFolder(fs::path(target) / "Saves", CardBackup::backupsFolder(), {target}));

    EXPECT_EQ(CardBackup::restore(dest, {target}, nullptr), (RestoreReport{2, 9, 1}));
    EXPECT_EQ(readFile(fs::path(target) / "Saves/game-a.sav"), "newer a");
    EXPECT_EQ(readFile(fs::path(target) / "Saves/game-b.sav"), "save b");
    EXPECT_EQ(readFile(fs::path(target) / "Roms/gb/x.gb"), "rom");
    EXPECT_FALSE(fs::exists(fs::path(target) / ".DS_Store"));
}

TEST_F(BayBackupTest, CardPulledOutDuringTheBackupLeavesNoBackupFolder) {
    std::string disk;
    const std::string source = insertCard("SDCARD", {{"a.bin", std::string(1000, 'a')},
                                                     {"b.bin", std::string(1000, 'b')}}, &disk);
    const fs::path dest = CardBackup::newBackupFolder("SDCARD", std::chrono::system_clock::now());
    bool pulled = false;
    auto progress = [&](const FormatProgress&) {
        if (!pulled) {
            pulled = true;
            bay_.remove(disk);
        }
    };
    EXPECT_THROW(CardBackup::backUp({source}, std::nullopt, dest, progress), SystemError);
    EXPECT_TRUE(pulled);
    EXPECT_FALSE(fs::exists(dest));
}

// A card may hold a file of any name, also the one that marks a running backup's folder
// as ours: it is backed up like any other, and nothing of ours lands in the backup.
TEST_F(BayBackupTest, ACardFileNamedLikeTheBackupsMarkIsBackedUp) {
    const std::string mark(kLeftoverLockName);
    const std::string source = insertCard("SDCARD", {{mark, "the user's"}, {"Saves/game.sav", "save"}});
    const fs::path dest = CardBackup::newBackupFolder("SDCARD", std::chrono::system_clock::now());
    EXPECT_EQ(CardBackup::backUp({source}, std::nullopt, dest, nullptr).files, 2);
    EXPECT_EQ(tree(dest), (std::map<std::string, std::string>{
                              {mark, "the user's"}, {"Saves", "<dir>"}, {"Saves/game.sav", "save"}}));
}

// Files of the user's named like what a restore writes while it copies are the user's:
// a backup takes them, and a restore leaves them where they are.
TEST_F(BayBackupTest, FilesOfTheUsersNamedLikeOurTemporariesAreTheirs) {
    const std::map<std::string, std::string> users = {{"Saves/.flintel-copy-abc123", "mine"},
                                                      {"Saves/.flintel-copy-Ab.txt", "mine too"},
                                                      {".flintel-copy-NOTES!", "notes"},
                                                      {".flintel-copy-zz9999/inside.txt", "a folder"}};
    std::map<std::string, std::string> files = users;
    files["Saves/game.sav"] = "save";
    const std::string source = insertCard("SDCARD", files);
    const fs::path dest = CardBackup::newBackupFolder("SDCARD", std::chrono::system_clock::now());
    EXPECT_EQ(CardBackup::backUp({source}, std::nullopt, dest, nullptr).files, 5);
    for (const auto& [path, bytes] : users) EXPECT_EQ(readFile(dest / path), bytes) << path;

    const fs::path backup = plant(backups() / "OTHER 2026-01-31 14.05", "Saves/restored.sav", "restored")
                                .parent_path().parent_path();
    EXPECT_EQ(CardBackup::restore(backup, {source}, nullptr), (RestoreReport{1, 8, 0}));
    EXPECT_EQ(readFile(fs::path(source) / "Saves/restored.sav"), "restored");
    for (const auto& [path, bytes] : users) EXPECT_EQ(readFile(fs::path(source) / path), bytes) << path;
}

// A mount folder swapped for a link to a folder elsewhere is no card volume: nothing is
// copied from there, nothing is restored there, and cleaning leaves it alone.
TEST_F(BayBackupTest, AMountFolderThatIsALinkIsRefused) {
    const std::string volume = insertCard("SDCARD", {{"Saves/card.sav", "card"}});
    const fs::path outside = root() / "outside";
    plant(outside, "Saves/outside.sav", "outside");
    plant(outside, ".DS_Store", "junk");
    fs::remove_all(volume);
    fs::create_directory_symlink(outside, volume);
    const auto before = tree(outside);
    const CardBackup::Failure refused = CardBackup::Failure::notCardVolume(volume);
    EXPECT_EQ(refused.message(), volume + " is not a mounted card volume.");

    const fs::path dest = CardBackup::newBackupFolder("SDCARD", std::chrono::system_clock::now());
    EXPECT_EQ(thrownBy<CardBackup::Failure>([&] { CardBackup::backUp({volume}, std::nullopt, dest, nullptr); }), refused);
    EXPECT_FALSE(fs::exists(dest));

    const fs::path backup = plant(backups() / "SDCARD 2026-01-31 14.05", "Saves/restored.sav", "restored")
                                .parent_path().parent_path();
    EXPECT_EQ(thrownBy<CardBackup::Failure>([&] { CardBackup::restore(backup, {volume}, nullptr); }), refused);

    EXPECT_EQ(cleanCard(volume).removed, 0);
    EXPECT_EQ(tree(outside), before);
}

// A folder swapped for a link to a folder elsewhere while the copy runs (here, once the
// first file is copied) fails the copy: nothing is read from or written to where the
// link leads, and the backup reports no success.
TEST_F(BayBackupTest, AFolderSwappedForALinkMidCopyFailsTheCopy) {
    const fs::path outside = root() / "outside";
    plant(outside, "game.sav", "outside!");
    const auto before = tree(outside);
    auto swapForLink = [&](const fs::path& folder) {
        fs::rename(folder, folder.parent_path() / "Saves moved");
        fs::create_directory_symlink(outside, folder);
    };

    // The backup: the card's Saves becomes a link once A.bin is copied.
    const std::string source = insertCard("SDCARD", {{"A.bin", "first"}, {"Saves/game.sav", "the card"}});
    const fs::path dest = CardBackup::newBackupFolder("SDCARD", std::chrono::system_clock::now());
    bool swapped = false;
    auto swapSaves = [&](const fs::path& volume) {
        return [&swapped, &swapForLink, volume](const FormatProgress&) {
            if (swapped) return;
            swapped = true;
            swapForLink(volume / "Saves");
        };
    };
    EXPECT_THROW(CardBackup::backUp({source}, std::nullopt, dest, swapSaves(source)), SystemError);
    EXPECT_TRUE(swapped);
    EXPECT_FALSE(fs::exists(dest));

    // The restore: the same swap on the card being restored to.
    const fs::path backup = backups() / "SDCARD 2026-01-31 14.05";
    plant(backup, "A.bin", "first");
    plant(backup, "Saves/restored.sav", "restored");
    const std::string target = insertCard("OTHER", {{"Saves/kept.sav", "kept"}});
    swapped = false;
    EXPECT_THROW(CardBackup::restore(backup, {target}, swapSaves(target)), SystemError);
    EXPECT_TRUE(swapped);
    EXPECT_EQ(readFile(fs::path(target) / "A.bin"), "first");
    EXPECT_EQ(tree(outside), before);
}

// A volume name may take all 255 bytes a file name can: the backup folder keeps the
// date and as much of the name as fits, cut between whole characters, two backups of
// the same minute stay apart, and the restore finds them.
TEST_F(BayBackupTest, TheLongestVolumeNamesAreShortenedToNameTheirBackups) {
    std::string twoByte = "A";
    for (int i = 0; i < 127; ++i) twoByte += "\u00E9";
    std::string fourByte = "abc";
    for (int i = 0; i < 63; ++i) fourByte += "\U0001F600";
    const auto date = std::chrono::system_clock::now();
    int n = 0;
    for (const std::string& name : {twoByte, fourByte}) {
        SCOPED_TRACE(n++);
        ASSERT_EQ(name.size(), 255u);
        const std::string source = insertCard(name, {{"Saves/game.sav", "save"}});
        ASSERT_EQ(fs::path(source).filename().string(), name);
        const std::string target = insertCard("OTHER", {});

        std::vector<fs::path> made;
        for (int copy = 0; copy < 2; ++copy) {
            const fs::path dest = CardBackup::newBackupFolder(name, date);
            const std::string folder = dest.filename().string();
            EXPECT_LE(folder.size(), 255u) << folder;
            EXPECT_EQ(repairUTF8(folder), folder);
            const size_t stamp = folder.find(" 20");
            ASSERT_NE(stamp, std::string::npos) << folder;
            EXPECT_GT(stamp, 200u);
            EXPECT_TRUE(name.starts_with(folder.substr(0, stamp))) << folder;
            EXPECT_EQ(CardBackup::backUp({source}, std::nullopt, dest, nullptr).files, 1);
            made.push_back(dest);
        }
        EXPECT_NE(made[0], made[1]);
        for (const fs::path& backup : made) {
            EXPECT_TRUE(CardBackup::isBackupFolder(backup, CardBackup::backupsFolder(), {target})) << backup;
            EXPECT_EQ(readFile(backup / "Saves/game.sav"), "save");
        }
        EXPECT_EQ(CardBackup::restore(made[1], {target}, nullptr), (RestoreReport{1, 4, 0}));
        EXPECT_EQ(readFile(fs::path(target) / "Saves/game.sav"), "save");
    }
}

} // namespace FLINTEL_TEST_FILE
