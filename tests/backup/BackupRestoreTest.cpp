#include "backup/BackupRestore.h"

#include "backup/BackupFiles.h"
#include "base/Fd.h"
#include "support/Thrown.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stop_token>
#include <utility>
#include <unistd.h>

using namespace flintel;
using namespace flintel::test;
namespace fs = std::filesystem;

namespace FLINTEL_TEST_FILE {

class BackupRestoreTest : public BackupTest {
protected:
    fs::path backup(const std::string& name = "SDCARD 2026-01-31 14.05") {
        fs::path path = backups() / name;
        fs::create_directories(path);
        return path;
    }
};

TEST(CardSpaceNeeded, RoundsToBlocksAndAddsPerItemCosts) {
    struct Case {
        std::vector<int64_t> sizes;
        int64_t folders;
        int64_t block;
        int64_t needed;
    };
    const Case cases[] = {
        {{0, 1, 32768}, 2, 32768, 297472}, // 2 × 66,048 + 33,280 + 66,048 + 66,048
        {{100}, 0, 0, 613},                // a block size below 2 counts as 1
        {{100}, 0, 1, 613},
        {{4096, 4097}, 1, 4096, (2 * 4096 + 512) + (4096 + 4096 + 512) + (8192 + 4096 + 512)},
        {{}, 0, 4096, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CardBackup::cardSpaceNeeded(c.sizes, c.folders, c.block), c.needed) << c.block;
}

TEST_F(BackupRestoreTest, KeepsWhatTheCardHasAndCopiesNothingTheSecondTime) {
    const fs::path from = backup();
    plant(from, "Saves/game-a.sav", "backup a");
    plant(from, "Saves/game-b.sav", "backup b");
    plant(from, "Roms/gb/x.gb", "rom");
    plant(from, ".DS_Store", "junk");
    plant(from, "Saves/._game-b.sav", "junk");
    const fs::path card = volume();
    plant(card, "Saves/game-a.sav", "card a");

    const RestoreReport first = CardBackup::restore(from, {card.string()}, nullptr);
    EXPECT_EQ(first, (RestoreReport{2, 11, 1}));
    const std::map<std::string, std::string> expected = {
        {"Roms", "<dir>"},      {"Roms/gb", "<dir>"},          {"Roms/gb/x.gb", "rom"},
        {"Saves", "<dir>"},     {"Saves/game-a.sav", "card a"}, {"Saves/game-b.sav", "backup b"},
    };
    EXPECT_EQ(tree(card), expected);

    EXPECT_EQ(CardBackup::restore(from, {card.string()}, nullptr), (RestoreReport{0, 0, 3}));
    EXPECT_EQ(tree(card), expected);
}

TEST_F(BackupRestoreTest, SomethingWhereTheBackupHasAFolderKeepsItsFilesOut) {
    const fs::path from = backup();
    plant(from, "Saves/a.sav", "a");
    plant(from, "Saves/deep/b.sav", "b");
    plant(from, "Bios/bios.bin", "bios");
    plant(from, "Roms/r.gb", "rom");
    const fs::path card = volume();
    plant(card, "Saves", "a file named Saves");
    // A link on the card is in the way too: nothing is written through it.
    const fs::path elsewhere = root() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, card / "Bios");

    EXPECT_EQ(CardBackup::restore(from, {card.string()}, nullptr), (RestoreReport{1, 3, 3}));
    EXPECT_EQ(readFile(card / "Saves"), "a file named Saves");
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_EQ(readFile(card / "Roms/r.gb"), "rom");
}

TEST_F(BackupRestoreTest, MatchesVolumesByTheirMountFolders) {
    const fs::path boot = volume("BOOT");
    const fs::path card = volume("SDCARD");

    const fs::path onlyCard = backup("only card");
    plant(onlyCard, "SDCARD/Saves/x.sav", "x");
    plant(onlyCard, "OTHER/y.sav", "y");
    EXPECT_EQ(CardBackup::restore(onlyCard, {boot.string(), card.string()}, nullptr), (RestoreReport{1, 1, 0}));
    EXPECT_EQ(readFile(card / "Saves/x.sav"), "x");
    EXPECT_TRUE(fs::is_empty(boot));

    // A file named after a volume is not that volume's folder.
    const fs::path neither = backup("neither");
    plant(neither, "BOOT", "a file");
    plant(neither, "Other/z.sav", "z");
    const std::vector<std::string> both = {boot.string(), card.string()};
    EXPECT_EQ(thrownBy<CardBackup::Failure>([&] { CardBackup::restore(neither, both, nullptr); }), CardBackup::Failure::noMatch());
    EXPECT_EQ(thrownBy<CardBackup::Failure>([&] { CardBackup::restore(onlyCard, {}, nullptr); }), CardBackup::Failure::noMatch());
    EXPECT_TRUE(fs::is_empty(boot));

    // One volume takes the whole backup, whatever its layout.
    EXPECT_EQ(CardBackup::restore(onlyCard, {boot.string()}, nullptr), (RestoreReport{2, 2, 0}));
    EXPECT_EQ(readFile(boot / "SDCARD/Saves/x.sav"), "x");
    EXPECT_EQ(readFile(boot / "OTHER/y.sav"), "y");
}

TEST_F(BackupRestoreTest, RefusesWhenTheCardIsTooSmallBeforeWritingAnything) {
    const fs::path from = backup();
    plant(from, "Saves/a.sav", "a");
    const int64_t size = int64_t(1) << 43; // 8 TiB, sparse
    {
        Fd fd(::open((from / "huge.img").c_str(), O_WRONLY | O_CREAT, 0644));
        ASSERT_TRUE(fd.valid());
        if (::ftruncate(fd.get(), size) != 0) GTEST_SKIP() << "this file system can't hold the sparse file";
    }
    const fs::path card = volume();
    if (auto failure = thrownBy<CardBackup::Failure>([&] { CardBackup::restore(from, {card.string()}, nullptr); })) {
        EXPECT_EQ(failure->kind(), CardBackup::Failure::Kind::cardFull);
        // The estimate: one new folder and two files in whole blocks, each with its extras.
        EXPECT_GT(failure->needed(), size + 1);
        EXPECT_LT(failure->free(), failure->needed());
        EXPECT_EQ(failure->message().rfind("The backup needs ", 0), 0u);
    }
    EXPECT_TRUE(fs::is_empty(card));
}

TEST_F(BackupRestoreTest, StoppedRestoreKeepsEarlierFilesAndDeletesOnlyTheOneBeingWritten) {
    const fs::path from = backup();
    plant(from, "a.sav", std::string(10, 'a'));
    plant(from, "b.sav", std::string(10, 'b'));
    plant(from, "c.sav", std::string(10, 'c'));
    const fs::path card = volume();
    plant(card, "mine.txt", "already here");

    std::stop_source stop;
    // Small totals report after every piece: stop while b is being written.
    auto progress = [&](const FormatProgress& p) {
        if (p.message == "20 bytes of 30 bytes") stop.request_stop();
    };
    EXPECT_THROW(CardBackup::restore(from, {card.string()}, progress, stop.get_token()), CancellationError);
    const std::map<std::string, std::string> expected = {{"a.sav", std::string(10, 'a')},
                                                         {"mine.txt", "already here"}};
    EXPECT_EQ(tree(card), expected);
}

// A file that takes the name while the backup's copy of it is written stays: the copy
// never replaces it, and the restore says why it stopped.
TEST_F(BackupRestoreTest, AFileThatAppearsDuringTheCopyIsNeverReplaced) {
    const fs::path from = backup();
    plant(from, "a.sav", "from the backup");
    const fs::path card = volume();
    auto appear = [&](const FormatProgress&) {
        if (!fs::exists(card / "a.sav")) plant(card, "a.sav", "the user's");
    };
    const std::optional<SystemError> failure =
        thrownBy<SystemError>([&] { CardBackup::restore(from, {card.string()}, appear); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code(), EEXIST);
    EXPECT_EQ(tree(card), (std::map<std::string, std::string>{{"a.sav", "the user's"}}));
}

TEST_F(BackupRestoreTest, FileChangedDuringTheCopyIsDeletedAndReported) {
    const fs::path from = backup();
    const fs::path grows = plant(from, "grows.sav", "0123456789");
    const fs::path card = volume();
    bool grown = false;
    auto progress = [&](const FormatProgress&) {
        if (!std::exchange(grown, true)) {
            Fd fd(::open(grows.c_str(), O_WRONLY | O_APPEND));
            ASSERT_EQ(::write(fd.get(), "!", 1), 1);
        }
    };
    if (auto failure = thrownBy<CardBackup::Failure>([&] { CardBackup::restore(from, {card.string()}, progress); })) {
        EXPECT_EQ(failure->message(), "grows.sav changed while it was being copied.");
    }
    EXPECT_TRUE(fs::is_empty(card));
}

// A restore never makes a volume's mount folder: a volume that isn't there, before the
// copy or once it has begun, ends the restore as a changed card that says what it copied.
TEST_F(BackupRestoreTest, AVolumeThatIsNotThereEndsTheRestoreAsAChangedCard) {
    using Failure = CardBackup::Failure;
    const fs::path from = backup();
    plant(from, "BOOT/boot.txt", "boot");
    plant(from, "SDCARD/Saves/a.sav", "save");

    const fs::path never = root() / "Volumes" / "NEVER";
    EXPECT_EQ(thrownBy<Failure>([&] { CardBackup::restore(from, {never.string()}, nullptr); }),
              Failure::cardChanged({}));
    EXPECT_FALSE(fs::exists(never));

    // Two volumes; the second one leaves once the first one's file is copied.
    const fs::path boot = volume("BOOT");
    const fs::path card = volume("SDCARD");
    auto pull = [&](const FormatProgress&) { fs::remove_all(card); };
    EXPECT_EQ(thrownBy<Failure>([&] { CardBackup::restore(from, {boot.string(), card.string()}, pull); }),
              Failure::cardChanged({1, 4}));
    EXPECT_EQ(readFile(boot / "boot.txt"), "boot");
    EXPECT_FALSE(fs::exists(card));

    // One volume moved away while its only file is copied: the copy ends well through the
    // folder opened, yet what it wrote is no longer on the card behind the mount path.
    const fs::path single = backup("single");
    plant(single, "a.sav", "save");
    const fs::path moved = root() / "moved";
    auto move = [&](const FormatProgress&) {
        if (!fs::exists(moved)) fs::rename(boot, moved);
    };
    EXPECT_EQ(thrownBy<Failure>([&] { CardBackup::restore(single, {boot.string()}, move); }),
              Failure::cardChanged({1, 4}));
    EXPECT_FALSE(fs::exists(boot));
}

TEST_F(BackupRestoreTest, ABackupWithoutFilesCreatesNothingOnTheCard) {
    const fs::path from = backup();
    fs::create_directories(from / "Saves" / "empty");
    const fs::path card = volume();
    EXPECT_EQ(CardBackup::restore(from, {card.string()}, nullptr), (RestoreReport{0, 0, 0}));
    EXPECT_TRUE(fs::is_empty(card));
}

TEST_F(BackupRestoreTest, RecognisesFoldersDirectlyInsideTheBackupsFolder) {
    const fs::path picked = backup();
    fs::create_directories(picked / "Saves");
    plant(backups(), "note.txt", "a file");
    // Where a backup is copied until it is whole (or what a killed one left).
    const fs::path partial = backups() / ".partial-a1b2c3";
    fs::create_directories(partial / "Saves");
    const fs::path card = volume();
    fs::create_directories(card / "Saves");
    const fs::path link = root() / "link to backup";
    fs::create_directory_symlink(picked, link);
    // The backups folder itself reached through a link.
    const fs::path rootLink = root() / "Backups link";
    fs::create_directory_symlink(backups(), rootLink);

    struct Case {
        fs::path picked;
        fs::path root;
        bool expected;
    };
    const Case cases[] = {
        {picked, backups(), true},
        {link, backups(), true},
        {picked, rootLink, true},
        {fs::path(picked.string() + "/"), backups(), true},
        {backups(), backups(), false},
        {picked / "Saves", backups(), false},
        {backups() / "note.txt", backups(), false},
        {backups() / "missing", backups(), false},
        {partial, backups(), false},
        {card / "Saves", backups(), false},
        {card, backups(), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CardBackup::isBackupFolder(c.picked, c.root, {card.string()}), c.expected) << c.picked;

    // A backups folder that is itself on the card: its folders are still the card's.
    const fs::path onCard = card / "Flintel Backups";
    fs::create_directories(onCard / "x");
    EXPECT_FALSE(CardBackup::isBackupFolder(onCard / "x", onCard, {card.string()}));
    EXPECT_TRUE(CardBackup::isBackupFolder(onCard / "x", onCard, {}));
}

} // namespace FLINTEL_TEST_FILE
