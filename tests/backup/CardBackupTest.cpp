#include "backup/CardBackup.h"

#include "backup/BackupFiles.h"
#include "base/Fd.h"
#include "support/Thrown.h"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <sys/syscall.h>
#include <fcntl.h>
#include <functional>
#include <stop_token>
#include <sys/stat.h>
#include <unistd.h>

using namespace flintel;
using namespace flintel::test;
namespace fs = std::filesystem;

namespace FLINTEL_TEST_FILE {

using Clock = std::chrono::system_clock;

Clock::time_point localTime(int year, int month, int day, int hour, int minute) {
    std::tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_isdst = -1;
    return Clock::from_time_t(std::mktime(&tm));
}

/// Collects every progress report.
struct Reports {
    std::vector<FormatProgress> seen;
    ProgressCallback callback() {
        return [this](const FormatProgress& p) { seen.push_back(p); };
    }
};

// The page-cache pages of a file that are dirty or still being written back, from the
// kernel's cachestat call (Linux 6.5); absent where the kernel or file system can't tell.
std::optional<uint64_t> unwrittenPages(const fs::path& file) {
    struct Range {
        uint64_t offset, length;
    } range{0, 0}; // length 0: to the end of the file
    struct Stat {
        uint64_t cache, dirty, writeback, evicted, recentlyEvicted;
    } stat{};
    constexpr long kCachestat = 451; // the same number on every architecture
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd || ::syscall(kCachestat, fd.get(), &range, &stat, 0) != 0) return std::nullopt;
    return stat.dirty + stat.writeback;
}

class CardBackupTest : public BackupTest {
protected:
    fs::path destination() { return CardBackup::newBackupFolder("SDCARD", localTime(2026, 1, 31, 14, 5)); }
};

TEST(CardBackupFailure, MessagesAndEquality) {
    using F = CardBackup::Failure;
    EXPECT_EQ(F::noSpace(1200000000, 500000000).message(), "The backup needs 1.2 GB and this Mac has 500 MB free.");
    EXPECT_EQ(F::cardFull(297472, 1000).message(), "The backup needs 297 KB and the card has 1 KB free.");
    EXPECT_EQ(F::changed("game.sav").message(), "game.sav changed while it was being copied.");
    EXPECT_EQ(F::noMatch().message(), "The backup doesn't match this card's volumes.");
    EXPECT_EQ(F::cardChanged({}).message(), "The card changed, so nothing was restored.");
    EXPECT_EQ(F::cardChanged({1, 3}).message(), "The card changed during the restore, after copying 1 file, 3 bytes.");
    EXPECT_EQ(F::cardChanged({2, 2000}).message(), "The card changed during the restore, after copying 2 files, 2 KB.");
    EXPECT_FALSE(F::cardChanged({1, 3}) == F::cardChanged({1, 4}));
    EXPECT_EQ(F::noSpace(1, 2), F::noSpace(1, 2));
    EXPECT_FALSE(F::noSpace(1, 2) == F::cardFull(1, 2));
    EXPECT_FALSE(F::changed("a") == F::changed("b"));
}

TEST_F(CardBackupTest, FolderNamesReplaceSlashesAndCountUp) {
    const auto date = localTime(2026, 1, 31, 14, 5);
    EXPECT_EQ(CardBackup::backupsFolder(), documents() / "Flintel Backups");
    // Naming creates nothing beyond the documents folder itself.
    EXPECT_FALSE(fs::exists(backups()));

    const char* expected[] = {"SD-Card 2026-01-31 14.05", "SD-Card 2026-01-31 14.05 2", "SD-Card 2026-01-31 14.05 3"};
    for (const char* name : expected) {
        const fs::path folder = CardBackup::newBackupFolder("SD/Card", date);
        EXPECT_EQ(folder, backups() / name);
        ASSERT_FALSE(fs::exists(folder));
        fs::create_directories(folder);
    }
    // Any item takes the name, also a file or a dangling link.
    fs::create_symlink(root() / "nowhere", backups() / "SD-Card 2026-01-31 14.05 4");
    EXPECT_EQ(CardBackup::newBackupFolder("SD/Card", date), backups() / "SD-Card 2026-01-31 14.05 5");
}

TEST_F(CardBackupTest, SavesFilterTakesTopLevelFoldersInAnyCase) {
    const fs::path card = volume();
    plant(card, "Saves/game.sav", "save");
    plant(card, "Saves/Poke\xCC\x81mon \xE2\x80\x93 \xE3\x81\x82.sav", "unicode"); // decomposed é, Japanese
    plant(card, "BIOS/bios.bin", "bios");
    plant(card, "Roms/x.gb", "rom");
    fs::create_directories(card / ".userdata");
    fs::create_directories(card / "Other/Saves");
    plant(card, "Other/Saves/deep.sav", "deep");
    // A folder link with a wanted name is not a folder.
    fs::create_directory_symlink(card / "Roms", card / "Persistent");

    // A file named like a wanted folder is not taken.
    plant(card, "saves", "a file, not a folder");

    const fs::path dest = destination();
    const BackupReport report = CardBackup::backUp({card.string()}, std::vector<std::string>{"Bios", "SAVES", ".userdata", "Persistent"},
                                                   dest, nullptr);
    EXPECT_EQ(report, (BackupReport{dest, 3, 15, {"BIOS", "Saves"}}));
    const std::map<std::string, std::string> expected = {
        {".userdata", "<dir>"},
        {"BIOS", "<dir>"},
        {"BIOS/bios.bin", "bios"},
        {"Saves", "<dir>"},
        {"Saves/game.sav", "save"},
        {"Saves/Poke\xCC\x81mon \xE2\x80\x93 \xE3\x81\x82.sav", "unicode"},
    };
    EXPECT_EQ(tree(dest), expected);
}

TEST_F(CardBackupTest, TwoVolumesGoToSubfoldersNamedAfterTheirMountFolders) {
    const fs::path boot = volume("BOOT");
    const fs::path card = volume("SDCARD");
    plant(boot, "config.txt", "cfg");
    plant(card, "Roms/gb/x.gb", "rom");
    plant(card, "Saves/x.sav", "sav");

    const fs::path dest = destination();
    const BackupReport report =
        CardBackup::backUp({boot.string(), card.string() + "/"}, std::nullopt, dest, nullptr);
    EXPECT_EQ(report.folders, (std::vector<std::string>{"BOOT/config.txt", "SDCARD/Roms", "SDCARD/Saves"}));
    EXPECT_EQ(report.files, 3);
    EXPECT_EQ(report.bytes, 9);
    EXPECT_EQ(readFile(dest / "BOOT/config.txt"), "cfg");
    EXPECT_EQ(readFile(dest / "SDCARD/Roms/gb/x.gb"), "rom");
    EXPECT_EQ(readFile(dest / "SDCARD/Saves/x.sav"), "sav");
}

TEST_F(CardBackupTest, SkipsJunkSystemFoldersAndLinksAtEveryDepth) {
    const fs::path card = volume();
    for (const char* junk : {".DS_Store", ".apdisk", "._Game.sav", ".Trashes/t", ".Spotlight-V100/s", ".fseventsd/f",
                             "Saves/._Game.sav", "Saves/.DS_Store", "Saves/.apdisk", "Saves/.Trashes/t",
                             "Saves/deeper/._x", "Saves/deeper/.TemporaryItems/y"})
        plant(card, junk, "junk");
    const fs::path game = plant(card, "Saves/Game.sav", "game");
    plant(card, "Saves/deeper/keep.sav", "keep");
    plant(card, "readme.txt", "hello");
    fs::create_symlink(game, card / "Saves/link.sav");
    fs::create_directory_symlink(card / "Saves", card / "LinkDir");
    fs::create_symlink("/", card / "Saves/deeper/root");
    fs::create_directories(card / "Empty");

    // Dates are kept to the nanosecond.
    const timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, game.c_str(), times, 0), 0);

    const fs::path dest = destination();
    const BackupReport report = CardBackup::backUp({card.string()}, std::nullopt, dest, nullptr);
    EXPECT_EQ(report, (BackupReport{dest, 3, 13, {"Saves", "readme.txt"}}));
    const std::map<std::string, std::string> expected = {
        {"Empty", "<dir>"},         {"Saves", "<dir>"},        {"Saves/Game.sav", "game"},
        {"Saves/deeper", "<dir>"},  {"Saves/deeper/keep.sav", "keep"}, {"readme.txt", "hello"},
    };
    EXPECT_EQ(tree(dest), expected);
    EXPECT_EQ(mtimeNanos(dest / "Saves/Game.sav"), 1700000000LL * 1000000000 + 123456789);
}

TEST_F(CardBackupTest, CardWithoutFilesLeavesNothingBehind) {
    const fs::path card = volume();
    fs::create_directories(card / "Empty/Inner");
    plant(card, ".DS_Store", "junk");
    plant(card, "Saves/._x.sav", "junk");
    fs::create_symlink("/etc/hostname", card / "link");

    const fs::path dest = destination();
    EXPECT_EQ(CardBackup::backUp({card.string()}, std::nullopt, dest, nullptr), (BackupReport{dest, 0, 0, {}}));
    EXPECT_FALSE(fs::exists(backups()));

    // With a filter that matches nothing, likewise.
    EXPECT_EQ(CardBackup::backUp({card.string()}, std::vector<std::string>{"Bios"}, dest, nullptr),
              (BackupReport{dest, 0, 0, {}}));
    EXPECT_FALSE(fs::exists(backups()));
}

TEST_F(CardBackupTest, RefusesWhenTheMacLacksSpaceBeforeCreatingAnything) {
    const fs::path card = volume();
    const auto free = CardBackup::freeSpace(backups() / "x" / "y");
    ASSERT_TRUE(free.has_value());
    // A sparse file larger than the free space costs nothing to make.
    const int64_t size = *free + (int64_t(1) << 30);
    {
        Fd fd(::open((card / "huge.img").c_str(), O_WRONLY | O_CREAT, 0644));
        ASSERT_TRUE(fd.valid());
        if (::ftruncate(fd.get(), size) != 0) GTEST_SKIP() << "this file system can't hold the sparse file";
    }
    plant(card, "small.txt", "x");
    const fs::path dest = destination();
    if (auto failure = thrownBy<CardBackup::Failure>([&] { CardBackup::backUp({card.string()}, std::nullopt, dest, nullptr); })) {
        EXPECT_EQ(failure->kind(), CardBackup::Failure::Kind::noSpace);
        EXPECT_EQ(failure->needed(), size + 1);
        EXPECT_LT(failure->free(), size);
    }
    EXPECT_FALSE(fs::exists(backups()));
}

TEST_F(CardBackupTest, InterruptedBackupRemovesItsNewFolder) {
    enum class Event { grows, shrinks, stopped, cardRemoved };
    struct Case {
        const char* name;
        Event event;
    };
    const Case cases[] = {
        {"grows", Event::grows},
        {"shrinks", Event::shrinks},
        {"stopped", Event::stopped},
        {"card removed", Event::cardRemoved},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path card = volume(std::string("CARD-") + std::to_string(static_cast<int>(c.event)));
        // Six pieces' worth would do; one and a half is enough to shrink after the first.
        const std::string big(CardBackup::kCopyPiece + CardBackup::kCopyPiece / 2, 'b');
        const fs::path first = plant(card, "a.bin", big);
        plant(card, "b.bin", "second");
        const fs::path dest = CardBackup::newBackupFolder(c.name, Clock::now());

        std::stop_source stop;
        bool fired = false;
        auto progress = [&](const FormatProgress&) {
            if (fired) return;
            fired = true;
            switch (c.event) {
            case Event::grows: {
                Fd fd(::open(first.c_str(), O_WRONLY | O_APPEND));
                ASSERT_EQ(::write(fd.get(), "more", 4), 4);
                break;
            }
            case Event::shrinks:
                ASSERT_EQ(::truncate(first.c_str(), CardBackup::kCopyPiece + 10), 0);
                break;
            case Event::stopped:
                stop.request_stop();
                break;
            case Event::cardRemoved:
                fs::remove_all(card);
                break;
            }
        };
        std::string error;
        try {
            CardBackup::backUp({card.string()}, std::nullopt, dest, progress, stop.get_token());
        } catch (const CardBackup::Failure& failure) {
            EXPECT_EQ(failure, CardBackup::Failure::changed("a.bin"));
            error = failure.message();
        } catch (const CancellationError&) {
            error = "cancelled";
        } catch (const SystemError& e) {
            error = "system: " + e.message();
        }
        EXPECT_TRUE(fired);
        switch (c.event) {
        case Event::grows:
        case Event::shrinks: EXPECT_EQ(error, "a.bin changed while it was being copied."); break;
        case Event::stopped: EXPECT_EQ(error, "cancelled"); break;
        case Event::cardRemoved: EXPECT_EQ(error.rfind("system: ", 0), 0u) << error; break;
        }
        EXPECT_FALSE(fs::exists(dest));
    }
}

TEST_F(CardBackupTest, NeverOverwritesAnExistingBackupFile) {
    const fs::path card = volume();
    plant(card, "Saves/a.sav", "new bytes");
    // The destination already holds a file at the same path: it stays, and so does
    // the folder, which this backup did not make.
    const fs::path dest = destination();
    plant(dest, "Saves/a.sav", "old bytes");
    EXPECT_THROW(CardBackup::backUp({card.string()}, std::nullopt, dest, nullptr), SystemError);
    EXPECT_EQ(readFile(dest / "Saves/a.sav"), "old bytes");
}

TEST_F(CardBackupTest, SmallTotalsReportEveryPieceAndEndAtOne) {
    const fs::path card = volume();
    plant(card, "a", std::string(30, 'a'));
    plant(card, "b", std::string(30, 'b'));
    plant(card, "c", std::string(40, 'c'));
    Reports reports;
    CardBackup::backUp({card.string()}, std::nullopt, destination(), reports.callback());
    const std::vector<FormatProgress> expected = {
        {0.3, "30 bytes of 100 bytes"},
        {0.6, "60 bytes of 100 bytes"},
        {1.0, "100 bytes of 100 bytes"},
        {1.0, "100 bytes of 100 bytes"},
    };
    EXPECT_EQ(reports.seen, expected);
}

TEST_F(CardBackupTest, ManyFilesGiveAboutTwoHundredReports) {
    const fs::path card = volume();
    const std::string thousand(1000, 'x');
    for (int i = 0; i < 1000; ++i) plant(card, "Roms/" + std::to_string(i), thousand);
    Reports reports;
    const BackupReport report = CardBackup::backUp({card.string()}, std::nullopt, destination(), reports.callback());
    EXPECT_EQ(report.files, 1000);
    // One report per 5,000 bytes (a two-hundredth of the total), then the closing one.
    ASSERT_EQ(reports.seen.size(), 201u);
    EXPECT_EQ(reports.seen.front(), (FormatProgress{0.005, "5 KB of 1 MB"}));
    for (size_t i = 1; i < reports.seen.size(); ++i) EXPECT_GE(reports.seen[i].fraction, reports.seen[i - 1].fraction);
    EXPECT_EQ(reports.seen.back(), (FormatProgress{1.0, "1 MB of 1 MB"}));
}

TEST_F(CardBackupTest, LargeTotalsReportOnlyAfterATwoHundredth) {
    const fs::path source = plant(root(), "big.bin", std::string(10 * 1024 * 1024, 'z'));
    const fs::path target = root() / "copy.bin";
    writeFile(target, "");
    CardBackup::Item item{source, target, 10 * 1024 * 1024, std::nullopt};
    Reports reports;
    int64_t lastReport = 0;
    CardBackup::copyFile(item, 0, lastReport, 1000000000, reports.callback());
    // 4 MiB is below the 5,000,000-byte step; 8 MiB passes it; 10 MiB is only 2 MiB more.
    ASSERT_EQ(reports.seen.size(), 1u);
    EXPECT_EQ(reports.seen[0], (FormatProgress{0.008388608, "8.4 MB of 1 GB"}));
    EXPECT_EQ(lastReport, 8388608);
    EXPECT_EQ(fs::file_size(target), 10u * 1024 * 1024);
}

TEST_F(CardBackupTest, EmptyFilesAreCopiedAndTheRunEndsAtOne) {
    const fs::path card = volume();
    plant(card, "Saves/empty.sav", "");
    Reports reports;
    const fs::path dest = destination();
    EXPECT_EQ(CardBackup::backUp({card.string()}, std::nullopt, dest, reports.callback()),
              (BackupReport{dest, 1, 0, {"Saves"}}));
    EXPECT_TRUE(fs::is_regular_file(dest / "Saves/empty.sav"));
    EXPECT_EQ(reports.seen, (std::vector<FormatProgress>{{1.0, "Zero KB of Zero KB"}}));
}

// A file that streams without end when it is copied (a character device here) is given
// up at the first byte past its plan.
TEST_F(CardBackupTest, AnEntryThatNeverEndsStopsAtTheFirstByteOverItsPlan) {
    // The scan leaves devices out; an entry swapped for one after it was planned is
    // what the copy meets.
    const fs::path target = root() / "copy" / "zero";
    fs::create_directories(target.parent_path());
    const std::vector<CardBackup::Item> items = {{"/dev/zero", target, 0, std::nullopt}};

    // A copy that follows the stream reports its first piece; stopping it there keeps
    // the test from filling the disk when the guard is missing.
    std::stop_source stop;
    int reports = 0;
    auto progress = [&](const FormatProgress&) {
        ++reports;
        stop.request_stop();
    };
    // A cancellation instead means the stream was followed for a whole piece.
    EXPECT_EQ(thrownBy<CardBackup::Failure>([&] { CardBackup::copyAll(items, 0, progress, stop.get_token()); }),
              CardBackup::Failure::changed("zero"));
    EXPECT_EQ(reports, 0);
    EXPECT_FALSE(fs::exists(target));
}

// An erase may follow a backup at once, so its files must be on stable storage, not
// just in the page cache, by the time it reports success.
TEST_F(CardBackupTest, FilesAreOnStableStorageWhenTheBackupReturns) {
    // Where a flushed file doesn't read back as clean, this can't be observed.
    const fs::path probe = plant(root(), "probe", std::string(1 << 16, 'p'));
    {
        Fd fd(::open(probe.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(::fsync(fd.get()), 0);
    }
    if (unwrittenPages(probe) != 0u) GTEST_SKIP() << "the page cache's dirty state can't be read here";

    const fs::path card = volume();
    for (const char* name : {"Saves/a.sav", "Saves/Deep/b.sav", "c.bin"}) plant(card, name, std::string(1 << 20, 'x'));
    const fs::path dest = destination();
    ASSERT_EQ(CardBackup::backUp({card.string()}, std::nullopt, dest, nullptr).files, 3);
    for (const char* name : {"Saves/a.sav", "Saves/Deep/b.sav", "c.bin"})
        EXPECT_EQ(unwrittenPages(dest / name), 0u) << name;
}

} // namespace FLINTEL_TEST_FILE
