// Backup and restore against cards in the card bay: their volumes are mounted under
// the bay's Volumes folder, just as the jobs see them.
#include "backup/BackupRestore.h"
#include "backup/CardBackup.h"

#include "backup/BackupFiles.h"
#include "disk/CardCleaning.h"
#include "support/BayFixture.h"

#include <gtest/gtest.h>

using namespace flintel;
using namespace flintel::test;
namespace fs = std::filesystem;

namespace {

class BayBackupTest : public BackupTest {
protected:
    /// Inserts a card named `name` holding the files of `files` (relative path → bytes);
    /// returns its mount point.
    std::string insertCard(const std::string& name, const std::map<std::string, std::string>& files,
                           std::string* disk = nullptr) {
        const fs::path staging = root() / ("staging-" + name);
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
};

} // namespace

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
