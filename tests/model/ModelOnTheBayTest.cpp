// The model with the application's own services against the card bay: a card
// is listed, formatted, cleaned and ejected as the window would drive it.
#include "ModelFixture.h"

#include "base/Fd.h"
#include "support/BayFixture.h"
#include "support/MountNamespace.h"

namespace flintel::test {
namespace FLINTEL_TEST_FILE {

using Phase = AppModel::Phase;

// The bay's tools do real work (mkfs, copies): slow under sanitizers and load.
constexpr auto kToolWork = std::chrono::minutes(2);

// Waits, on every way out of the test, for the tasks it started before the model,
// the bay and the files they use are freed.
struct SettleOnExit {
    ~SettleOnExit() { EXPECT_TRUE(modelQueue().settle({}, kToolWork)) << "a task the test started still runs"; }
};

// Lists the bay's cards as the model does at start-up; false when the listing never ended.
bool listCards(AppModel& m) {
    bool listed = false;
    m.refresh([&] { listed = true; });
    return modelQueue().runUntil([&] { return listed; }, kToolWork);
}

TEST(ModelOnTheBay, FormatCleanAndEject) {
    modelQueue().drain();
    BayFixture bay;
    TempDir files;
    writeFile(files.path() / "old.txt", "old card contents");
    CardOptions options;
    options.size = "64MB";
    options.files = files.path();
    const std::string disk = bay.insert(options);

    auto model = AppModel::create(sampleCatalog(), nullptr, AppServices::standard());
    auto& m = *model;
    SettleOnExit settleFirst;
    ASSERT_TRUE(listCards(m));
    ASSERT_EQ(m.cards().size(), 1u) << m.listError().value_or("");
    EXPECT_EQ(m.selectedCardID(), disk);

    // Format: the generic device and its default name.
    m.requestStart();
    ASSERT_TRUE(m.pendingJob());
    m.confirm(BackUpFirst::no);
    Task job = *m.jobTask();
    ASSERT_TRUE(modelQueue().runUntil([&] { return job.finished(); }, kToolWork));
    modelQueue().drain();
    EXPECT_EQ(m.phase(),
              Phase::succeeded("Card ready", "FLINTEL, FAT32. Copy your files, then eject.", disk, false));
    ASSERT_EQ(m.cards().size(), 1u);
    auto volumes = m.cards().front().mountPoints();
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(volumes[0]) / "old.txt"));

    // Clean: one companion file the system left.
    writeFile(std::filesystem::path(volumes[0]) / ".DS_Store", "x");
    m.clean();
    ASSERT_TRUE(modelQueue().runUntil([&] { return !m.phase().isWorking(); }, kToolWork));
    EXPECT_EQ(m.phase(), Phase::succeeded("Card cleaned", "Removed 1 macOS item. Eject before unplugging.", disk,
                                          false));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(volumes[0]) / ".DS_Store"));

    // Eject: the card leaves the list and the result with it.
    ASSERT_TRUE(m.canEject());
    m.eject();
    ASSERT_TRUE(modelQueue().runUntil([&] { return m.cards().empty(); }, kToolWork));
    EXPECT_EQ(m.phase(), Phase::idle());
    EXPECT_EQ(m.selectedCardID(), std::nullopt);
}

TEST(ModelOnTheBay, AFormatWhoseCardIsPulledSaysTheCardChanged) {
    modelQueue().drain();
    BayFixture bay;
    CardOptions options;
    options.size = "64MB";
    const std::string disk = bay.insert(options);
    auto model = AppModel::create(sampleCatalog(), nullptr, AppServices::standard());
    auto& m = *model;
    SettleOnExit settleFirst;
    ASSERT_TRUE(listCards(m));
    m.requestStart();
    ASSERT_TRUE(m.pendingJob());
    // Pulled between the alert and the job's first look at it.
    bay.remove(disk);
    m.confirm(BackUpFirst::no);
    Task job = *m.jobTask();
    ASSERT_TRUE(modelQueue().runUntil([&] { return job.finished(); }, kToolWork));
    modelQueue().drain();
    EXPECT_EQ(m.phase(), Phase::failed("Format failed", disk + " changed since you confirmed (card swapped?). Nothing was "
                                                             "erased. Check the card and try again."));
}

// A restore whose card leaves the bay after the job has proved it is the same card: the
// job ends as a changed card, says what it copied before, and writes nothing where the
// card's volume used to be.
TEST(ModelOnTheBay, ARestoreWhoseCardIsPulledEndsAsAChangedCard) {
    enum class Pull { beforeTheCopy, afterTheFirstFile };
    struct Case {
        const char* what;
        Pull pull;
        std::string detail;
    };
    const Case cases[] = {
        {"pulled before the copy", Pull::beforeTheCopy, "The card changed, so nothing was restored."},
        {"pulled during the copy", Pull::afterTheFirstFile,
         "The card changed during the restore, after copying 1 file, 3 bytes."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        modelQueue().drain();
        BayFixture bay;
        TempDir home;
        ::setenv("XDG_DOCUMENTS_DIR", (home.path() / "Documents").c_str(), 1);
        const std::filesystem::path backup = home.path() / "Documents/Flintel Backups/SDCARD 2026-01-31 14.05";
        std::filesystem::create_directories(backup / "Saves");
        writeFile(backup / "a.sav", "aaa");
        writeFile(backup / "Saves/b.sav", "bbb");
        CardOptions options;
        options.size = "64MB";
        const std::string disk = bay.insert(options);
        const std::filesystem::path volume = bay.volumesRoot() / "SDCARD";
        ASSERT_TRUE(std::filesystem::is_directory(volume));

        AppServices services = AppServices::standard();
        services.chooseFolder = [&](const AppServices::FolderRequest&,
                                    std::function<void(std::optional<std::filesystem::path>)> done) { done(backup); };
        services.restore = [&, real = services.restore](const std::filesystem::path& from,
                                                        const std::vector<std::string>& volumes,
                                                        const ProgressCallback& progress, std::stop_token stop,
                                                        const std::function<void()>& proveCard) {
            if (c.pull == Pull::beforeTheCopy) bay.remove(disk);
            bool pulled = c.pull == Pull::beforeTheCopy;
            int reports = 0;
            return real(
                from, volumes,
                [&](const FormatProgress& p) {
                    // The first report comes while a.sav is written, before it has its
                    // name; the second while b.sav is, once a.sav is whole on the card.
                    if (!pulled && ++reports == 2) {
                        pulled = true;
                        bay.remove(disk);
                    }
                    progress(p);
                },
                stop, proveCard);
        };
        auto model = AppModel::create(sampleCatalog(), nullptr, services);
        auto& m = *model;
        SettleOnExit settleFirst;
        bool listed = false;
        m.refresh([&] { listed = true; });
        ASSERT_TRUE(modelQueue().runUntil([&] { return listed; }, kToolWork));
        ASSERT_EQ(m.selectedCardID(), disk);

        m.restoreBackup();
        ASSERT_TRUE(m.jobTask());
        Task job = *m.jobTask();
        ASSERT_TRUE(modelQueue().runUntil([&] { return job.finished(); }, kToolWork));
        modelQueue().drain();
        EXPECT_EQ(m.phase(), Phase::failed("Restore failed", c.detail)) << m.phase().title() << ": " << m.phase().detail();
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(volume)));
        ::unsetenv("XDG_DOCUMENTS_DIR");
    }
}

// Points the documents folder (where backups go) at `folder` while it lives.
struct DocumentsFolderAt {
    explicit DocumentsFolderAt(const std::filesystem::path& folder) {
        ::setenv("XDG_DOCUMENTS_DIR", folder.c_str(), 1);
    }
    ~DocumentsFolderAt() { ::unsetenv("XDG_DOCUMENTS_DIR"); }
};

// A restore whose card is swapped for another whose volume has the same name, during the
// copy or right after it: the job ends as a changed card, and neither the copy nor the
// cleaning after it touches the card now in the reader (its trash and "._" file stay).
TEST(ModelOnTheBay, ARestoreWhoseCardIsSwappedLeavesTheOtherCardAlone) {
    enum class Swap { beforeTheCopy, atTheFirstFile, afterTheCopy };
    struct Case {
        const char* what;
        Swap swap;
        std::string detail;
    };
    const Case cases[] = {
        {"swapped once the card was proved, before the copy", Swap::beforeTheCopy,
         "The card changed, so nothing was restored."},
        {"swapped during the copy", Swap::atTheFirstFile,
         "The card changed during the restore, after copying 1 file, 3 bytes."},
        {"swapped once the copy ended", Swap::afterTheCopy,
         "The card changed during the restore, after copying 2 files, 6 bytes."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        modelQueue().drain();
        BayFixture bay;
        TempDir home;
        DocumentsFolderAt documents(home.path() / "Documents");
        const std::filesystem::path backup = home.path() / "Documents/Flintel Backups/SDCARD 2026-01-31 14.05";
        std::filesystem::create_directories(backup / "Saves");
        writeFile(backup / "a.sav", "aaa");
        writeFile(backup / "Saves/b.sav", "bbb");
        CardOptions options;
        options.size = "64MB";
        const std::string disk = bay.insert(options);
        const std::filesystem::path volume = bay.volumesRoot() / "SDCARD";

        TempDir other;
        std::filesystem::create_directories(other.path() / ".Trashes/501");
        writeFile(other.path() / ".Trashes/501/draft.txt", "draft");
        writeFile(other.path() / "._photo.jpg", "companion");
        writeFile(other.path() / "photo.jpg", "photo");
        auto swapCards = [&] {
            bay.remove(disk);
            CardOptions swapped;
            swapped.size = "64MB";
            swapped.files = other.path();
            swapped.disk = disk;
            bay.insert(swapped);
        };

        AppServices services = AppServices::standard();
        services.chooseFolder = [&](const AppServices::FolderRequest&,
                                    std::function<void(std::optional<std::filesystem::path>)> done) { done(backup); };
        services.restore = [&, real = services.restore](const std::filesystem::path& from,
                                                        const std::vector<std::string>& volumes,
                                                        const ProgressCallback& progress, std::stop_token stop,
                                                        const std::function<void()>& proveCard) {
            if (c.swap == Swap::beforeTheCopy) swapCards();
            bool swapped = false;
            int reports = 0;
            RestoreReport report = real(
                from, volumes,
                [&](const FormatProgress& p) {
                    // The second report comes while b.sav is written, once a.sav is whole.
                    if (c.swap == Swap::atTheFirstFile && ++reports == 2 && !std::exchange(swapped, true))
                        swapCards();
                    progress(p);
                },
                stop, proveCard);
            if (c.swap == Swap::afterTheCopy) swapCards();
            return report;
        };
        auto model = AppModel::create(sampleCatalog(), nullptr, services);
        auto& m = *model;
        SettleOnExit settleFirst;
        ASSERT_TRUE(listCards(m));
        ASSERT_EQ(m.selectedCardID(), disk);

        m.restoreBackup();
        ASSERT_TRUE(m.jobTask());
        Task job = *m.jobTask();
        ASSERT_TRUE(modelQueue().runUntil([&] { return job.finished(); }, kToolWork));
        modelQueue().drain();
        EXPECT_EQ(m.phase(), Phase::failed("Restore failed", c.detail)) << m.phase().title() << ": " << m.phase().detail();
        for (const char* kept : {".Trashes/501/draft.txt", "._photo.jpg", "photo.jpg"})
            EXPECT_TRUE(std::filesystem::exists(volume / kept)) << kept;
        if (c.swap != Swap::afterTheCopy) {
            EXPECT_FALSE(std::filesystem::exists(volume / "a.sav"));
            EXPECT_FALSE(std::filesystem::exists(volume / "Saves"));
        }
    }
}

// A menu backup whose card is pulled, or swapped for another whose volume has the same
// name, once the job has proved it: the job ends as a changed card, however the copy met
// the change, and no backup stays that could pass for the first card's.
TEST(ModelOnTheBay, ABackupWhoseCardChangesKeepsNoBackup) {
    enum class When { beforeTheCopy, atTheFirstFile, afterTheCopy };
    struct Case {
        const char* what;
        bool swap; ///< another card goes in where it was pulled
        When when;
    };
    const Case cases[] = {
        {"pulled before the copy", false, When::beforeTheCopy},
        {"pulled during the copy", false, When::atTheFirstFile},
        {"swapped before the copy", true, When::beforeTheCopy},
        {"swapped during the copy", true, When::atTheFirstFile},
        {"swapped once the copy ended", true, When::afterTheCopy},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        modelQueue().drain();
        BayFixture bay;
        TempDir home;
        DocumentsFolderAt documents(home.path() / "Documents");
        TempDir first;
        std::filesystem::create_directories(first.path() / "Saves");
        writeFile(first.path() / "a.sav", "aaa");
        writeFile(first.path() / "Saves/b.sav", "bbb");
        CardOptions options;
        options.size = "64MB";
        options.files = first.path();
        const std::string disk = bay.insert(options);

        TempDir other;
        std::filesystem::create_directories(other.path() / "Saves");
        writeFile(other.path() / "a.sav", "not the first card's");
        writeFile(other.path() / "Saves/b.sav", "not the first card's");
        auto change = [&] {
            bay.remove(disk);
            if (!c.swap) return;
            CardOptions swapped;
            swapped.size = "64MB";
            swapped.files = other.path();
            swapped.disk = disk;
            bay.insert(swapped);
        };

        AppServices services = AppServices::standard();
        services.backUp = [&, real = services.backUp](const std::vector<std::string>& volumes,
                                                      const std::optional<std::vector<std::string>>& folders,
                                                      const std::filesystem::path& destination,
                                                      const ProgressCallback& progress, std::stop_token stop,
                                                      const std::function<void()>& proveCard) {
            if (c.when == When::beforeTheCopy) change();
            bool changed = false;
            int reports = 0;
            BackupReport report = real(
                volumes, folders, destination,
                [&](const FormatProgress& p) {
                    // The second report comes while the second file is copied.
                    if (c.when == When::atTheFirstFile && ++reports == 2 && !std::exchange(changed, true)) change();
                    progress(p);
                },
                stop, [&, proofs = 0]() mutable {
                    // The second proof comes once everything is copied.
                    if (c.when == When::afterTheCopy && ++proofs == 2) change();
                    if (proveCard) proveCard();
                });
            return report;
        };
        auto model = AppModel::create(sampleCatalog(), nullptr, services);
        auto& m = *model;
        SettleOnExit settleFirst;
        ASSERT_TRUE(listCards(m));
        ASSERT_EQ(m.selectedCardID(), disk);

        m.backUp(BackupScope::everything);
        ASSERT_TRUE(m.jobTask());
        Task job = *m.jobTask();
        ASSERT_TRUE(modelQueue().runUntil([&] { return job.finished(); }, kToolWork));
        modelQueue().drain();
        EXPECT_EQ(m.phase(), Phase::failed("Backup failed", "The card changed, so nothing was backed up."))
            << m.phase().title() << ": " << m.phase().detail();
        const std::filesystem::path backups = home.path() / "Documents/Flintel Backups";
        std::vector<std::string> left;
        if (std::filesystem::exists(backups))
            for (const auto& entry : std::filesystem::directory_iterator(backups))
                left.push_back(entry.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{});
    }
}

// The bay, like a real system, won't eject a card whose volume a process still holds: a
// restore (and the cleaning after it) must let go of the card's volume when it ends.
TEST(ModelOnTheBay, ACardRestoredOntoCanBeEjected) {
    modelQueue().drain();
    BayFixture bay;
    TempDir home;
    DocumentsFolderAt documents(home.path() / "Documents");
    const std::filesystem::path backup = home.path() / "Documents/Flintel Backups/SDCARD 2026-01-31 14.05";
    std::filesystem::create_directories(backup / "Saves");
    writeFile(backup / "Saves/b.sav", "bbb");
    writeFile(backup / "Saves/._b.sav", "companion");
    CardOptions options;
    options.size = "64MB";
    const std::string disk = bay.insert(options);

    AppServices services = AppServices::standard();
    services.chooseFolder = [&](const AppServices::FolderRequest&,
                                std::function<void(std::optional<std::filesystem::path>)> done) { done(backup); };
    auto model = AppModel::create(sampleCatalog(), nullptr, services);
    auto& m = *model;
    SettleOnExit settleFirst;
    ASSERT_TRUE(listCards(m));
    ASSERT_EQ(m.selectedCardID(), disk);
    m.restoreBackup();
    ASSERT_TRUE(m.jobTask());
    Task job = *m.jobTask();
    ASSERT_TRUE(modelQueue().runUntil([&] { return job.finished(); }, kToolWork));
    modelQueue().drain();
    ASSERT_EQ(m.phase().title(), "Restored") << m.phase().detail();

    m.eject();
    ASSERT_TRUE(modelQueue().runUntil([&] { return !m.phase().isWorking(); }, kToolWork));
    EXPECT_EQ(m.phase(), Phase::idle()) << m.phase().title() << ": " << m.phase().detail();
}

// "Back Up, Then Erase" whose card is swapped for another right before the erase: the other
// card is erased, and the result says that the backup holds the card the user confirmed,
// not the one erased.
TEST(ModelOnTheBay, ABackupBeforeAnEraseOfASwappedCardSaysWhichCardItHolds) {
    modelQueue().drain();
    BayFixture bay;
    TempDir files;
    writeFile(files.path() / "game.sav", "the confirmed card's save");
    CardOptions options;
    options.size = "64MB";
    options.files = files.path();
    const std::string disk = bay.insert(options);
    TempDir home;
    DocumentsFolderAt documents(home.path() / "Documents");
    bay.beforeTool("diskutil", "eraseDisk",
                   "\"$CARDBAY\" remove " + disk + " && \"$CARDBAY\" insert --disk " + disk +
                       " --size 64MB --name OTHER >/dev/null");

    auto model = AppModel::create(sampleCatalog(), nullptr, AppServices::standard());
    auto& m = *model;
    SettleOnExit settleFirst;
    ASSERT_TRUE(listCards(m));
    m.requestStart();
    ASSERT_TRUE(m.pendingJob());
    m.confirm(BackUpFirst::yes);
    ASSERT_TRUE(m.jobTask());
    Task job = *m.jobTask();
    ASSERT_TRUE(modelQueue().runUntil([&] { return job.finished(); }, kToolWork));
    modelQueue().drain();

    std::vector<std::filesystem::path> backups;
    for (const auto& entry : std::filesystem::directory_iterator(home.path() / "Documents/Flintel Backups"))
        backups.push_back(entry.path());
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(readFile(backups[0] / "game.sav"), "the confirmed card's save");
    EXPECT_EQ(m.phase(), Phase::failed("Format failed",
                                       disk + " changed after it was erased (card swapped?). Check the card and try "
                                              "again.\n\nDocuments \u203A Flintel Backups \u203A " +
                                           backups[0].filename().string() +
                                           " holds the card you confirmed, backed up before the card in the reader "
                                           "changed."))
        << m.phase().title() << ": " << m.phase().detail();
}

// Runs "Back Up, Then Erase" of a card with a save on it, with the Documents folder led
// onto the card by `leadOntoCard` (given the volume and where Documents is to be): a
// backup there would go with the erase, so it must be refused before anything is copied,
// and nothing erased.
void expectBackingUpOntoTheCardRefused(
    const std::function<void(const std::filesystem::path& volume, const std::filesystem::path& documents)>&
        leadOntoCard) {
    modelQueue().drain();
    BayFixture bay;
    TempDir files;
    std::filesystem::create_directories(files.path() / "Saves");
    writeFile(files.path() / "Saves/game.sav", "the only copy");
    CardOptions options;
    options.size = "64MB";
    options.files = files.path();
    const std::string disk = bay.insert(options);
    const std::filesystem::path volume = bay.volumesRoot() / "SDCARD";
    TempDir home;
    leadOntoCard(volume, home.path() / "Documents");
    DocumentsFolderAt documents(home.path() / "Documents");

    auto model = AppModel::create(sampleCatalog(), nullptr, AppServices::standard());
    auto& m = *model;
    SettleOnExit settleFirst;
    ASSERT_TRUE(listCards(m));
    ASSERT_EQ(m.selectedCardID(), disk);
    m.requestStart();
    ASSERT_TRUE(m.pendingJob());
    m.confirm(BackUpFirst::yes);
    ASSERT_TRUE(m.jobTask());
    Task job = *m.jobTask();
    ASSERT_TRUE(modelQueue().runUntil([&] { return job.finished(); }, kToolWork));
    modelQueue().drain();
    EXPECT_EQ(m.phase(), Phase::failed("Backup failed", "Documents \u203A Flintel Backups is on this card, so nothing "
                                                        "was backed up. Nothing was erased."))
        << m.phase().title() << ": " << m.phase().detail();
    ASSERT_TRUE(std::filesystem::exists(volume / "Saves/game.sav"));
    EXPECT_EQ(readFile(volume / "Saves/game.sav"), "the only copy");
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(volume))
        if (entry.path().filename() == "Flintel Backups") left.push_back(entry.path().string());
    EXPECT_EQ(left, std::vector<std::string>{});
}

TEST(ModelOnTheBay, BackingUpOntoTheCardAboutToBeErasedIsRefused) {
    expectBackingUpOntoTheCardRefused([](const std::filesystem::path& volume, const std::filesystem::path& documents) {
        std::filesystem::create_directories(volume / "Documents");
        std::filesystem::create_directory_symlink(volume / "Documents", documents);
    });
}

// In a namespace of its own, makes Documents a second mount of a folder deep in the card
// and runs "Back Up, Then Erase". 0 when it was refused with the card untouched.
int backingUpThroughAMountOfAFolderOfTheCard() {
    if (!enterOwnMountNamespace()) return 2;
    expectBackingUpOntoTheCardRefused([](const std::filesystem::path& volume, const std::filesystem::path& documents) {
        std::filesystem::create_directories(volume / "sub/Docs");
        std::filesystem::create_directories(documents);
        EXPECT_TRUE(bindMount(volume / "sub/Docs", documents));
    });
    return testing::Test::HasFailure() ? 1 : 0;
}

TEST(ModelOnTheBay, BackingUpThroughAMountOfAFolderOfTheCardIsRefused) {
    if (!canBindMountInOwnNamespace()) GTEST_SKIP() << "no mount namespace of our own here";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(backingUpThroughAMountOfAFolderOfTheCard()), testing::ExitedWithCode(0), "");
}

// In a namespace of its own, mounts a folder off the card over the card's mount point and
// cleans the card. 0 when the job left that folder alone and said the card changed.
int cleaningUnderAnotherMountOverTheCard() {
    if (!enterOwnMountNamespace()) return 2;
    modelQueue().drain();
    BayFixture bay;
    CardOptions options;
    options.size = "64MB";
    const std::string disk = bay.insert(options);
    TempDir elsewhere;
    writeFile(elsewhere.path() / "._notes.txt", "not the card's");
    writeFile(elsewhere.path() / ".DS_Store", "not the card's");
    struct UnmountOnExit {
        std::filesystem::path at;
        ~UnmountOnExit() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmountOnExit{bay.volumesRoot() / "SDCARD"};

    auto model = AppModel::create(sampleCatalog(), nullptr, AppServices::standard());
    auto& m = *model;
    SettleOnExit settleFirst;
    EXPECT_TRUE(listCards(m));
    EXPECT_TRUE(m.canClean()) << m.listError().value_or("");
    // Every path check still sees the card's volume at its mount point.
    EXPECT_TRUE(bindMount(elsewhere.path(), bay.volumesRoot() / "SDCARD"));
    m.clean();
    EXPECT_TRUE(modelQueue().runUntil([&] { return !m.phase().isWorking(); }, kToolWork));
    EXPECT_EQ(m.phase(), Phase::succeeded("Card cleaned", "The card changed, so nothing was cleaned.", disk, false));
    for (const char* kept : {"._notes.txt", ".DS_Store"})
        EXPECT_TRUE(std::filesystem::exists(elsewhere.path() / kept)) << kept;
    return testing::Test::HasFailure() ? 1 : 0;
}

// Whatever the card's mount point leads to, only the card's own volume is cleaned.
TEST(ModelOnTheBay, AFolderMountedOverTheCardIsNeverCleaned) {
    if (!canBindMountInOwnNamespace()) GTEST_SKIP() << "no mount namespace of our own here";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(cleaningUnderAnotherMountOverTheCard()), testing::ExitedWithCode(0), "");
}

// A cleaning that met problems says so, even when it removed nothing.
TEST(ModelOnTheBay, CleaningThatRemovedNothingShowsItsProblems) {
    modelQueue().drain();
    BayFixture bay;
    CardOptions options;
    options.size = "64MB";
    const std::string disk = bay.insert(options);
    bay.fault(disk, "dotCleanFails");

    auto model = AppModel::create(sampleCatalog(), nullptr, AppServices::standard());
    auto& m = *model;
    SettleOnExit settleFirst;
    ASSERT_TRUE(listCards(m));
    ASSERT_TRUE(m.canClean()) << m.listError().value_or("");

    m.clean();
    ASSERT_TRUE(modelQueue().runUntil([&] { return !m.phase().isWorking(); }, kToolWork));
    // The tool's own line, as CommandError tells a failed tool.
    const std::string detail = "Already clean.\n\ndot_clean: dot_clean: " + (bay.volumesRoot() / "SDCARD").string() +
                               ": Operation not permitted";
    EXPECT_EQ(m.phase().detail(), detail);
    EXPECT_EQ(m.phase(), Phase::succeeded("Card cleaned", detail, disk, false));
}

// Puts a script in front of the bay's dot_clean: it runs the bay's tool, then `after` (shell
// commands; $CARDBAY is the bay's own cardbay), and ends with the tool's status.
void dotCleanThen(const std::string& after) {
    const std::filesystem::path tools = BayFixture::toolsDir();
    const std::filesystem::path real = std::filesystem::read_symlink(tools / "dot_clean");
    const std::filesystem::path cardbay = std::filesystem::read_symlink(tools / "cardbay");
    std::filesystem::remove(tools / "dot_clean");
    writeFile(tools / "dot_clean", "#!/bin/sh\n\"" + real.string() + "\" \"$@\"\nstatus=$?\nCARDBAY=\"" +
                                       cardbay.string() + "\"\n" + after + "\nexit $status\n");
    std::filesystem::permissions(tools / "dot_clean", std::filesystem::perms::owner_all);
}

// A card swapped for another of the same name right after dot_clean: the sweep that follows
// leaves the other card's macOS files alone, and the job says the card changed instead of
// counting them as removed from this one; the tool had run on the first card, so the job
// doesn't say that nothing was cleaned.
TEST(ModelOnTheBay, ACardSwappedInDuringTheCleaningIsLeftAlone) {
    modelQueue().drain();
    BayFixture bay;
    TempDir files;
    writeFile(files.path() / "._old.txt", "x");
    CardOptions options;
    options.size = "64MB";
    options.files = files.path();
    const std::string disk = bay.insert(options);

    // The other card's files: a trash folder, a companion and folder settings.
    TempDir other;
    std::filesystem::create_directories(other.path() / ".Trashes" / "501");
    writeFile(other.path() / ".Trashes" / "501" / "draft.txt", "a draft");
    writeFile(other.path() / "._photo.jpg", "companion");
    writeFile(other.path() / ".DS_Store", "settings");
    dotCleanThen("\"$CARDBAY\" remove " + disk + " && \"$CARDBAY\" insert --disk " + disk +
                          " --size 64MB --name SDCARD --files \"" + other.path().string() + "\" >/dev/null");

    auto model = AppModel::create(sampleCatalog(), nullptr, AppServices::standard());
    auto& m = *model;
    SettleOnExit settleFirst;
    ASSERT_TRUE(listCards(m));
    ASSERT_TRUE(m.canClean()) << m.listError().value_or("");

    m.clean();
    ASSERT_TRUE(modelQueue().runUntil([&] { return !m.phase().isWorking(); }, kToolWork));
    EXPECT_EQ(m.phase(), Phase::succeeded("Card cleaned",
                                          "The card changed during the cleaning, so it may be only partly cleaned.",
                                          disk, false));
    const std::filesystem::path volume = bay.volumesRoot() / "SDCARD";
    for (const char* kept : {".Trashes/501/draft.txt", "._photo.jpg", ".DS_Store"})
        EXPECT_TRUE(std::filesystem::exists(volume / kept)) << kept;
}

// A restore whose card is swapped for another of the same name while it is cleaned: the
// copy reached the first card, but the job says the card changed instead of telling the
// user to eject a card that is no longer the one restored.
TEST(ModelOnTheBay, ARestoreWhoseCardIsSwappedWhileItIsCleanedSaysSo) {
    modelQueue().drain();
    BayFixture bay;
    TempDir home;
    DocumentsFolderAt documents(home.path() / "Documents");
    const std::filesystem::path backup = home.path() / "Documents/Flintel Backups/SDCARD 2026-01-31 14.05";
    std::filesystem::create_directories(backup / "Saves");
    writeFile(backup / "a.sav", "aaa");
    writeFile(backup / "Saves/b.sav", "bbb");
    CardOptions options;
    options.size = "64MB";
    const std::string disk = bay.insert(options);
    TempDir other;
    writeFile(other.path() / "photo.jpg", "photo");
    dotCleanThen("\"$CARDBAY\" remove " + disk + " && \"$CARDBAY\" insert --disk " + disk +
                 " --size 64MB --name SDCARD --files \"" + other.path().string() + "\" >/dev/null");

    AppServices services = AppServices::standard();
    services.chooseFolder = [&](const AppServices::FolderRequest&,
                                std::function<void(std::optional<std::filesystem::path>)> done) { done(backup); };
    auto model = AppModel::create(sampleCatalog(), nullptr, services);
    auto& m = *model;
    SettleOnExit settleFirst;
    ASSERT_TRUE(listCards(m));
    ASSERT_EQ(m.selectedCardID(), disk);

    m.restoreBackup();
    ASSERT_TRUE(m.jobTask());
    Task job = *m.jobTask();
    ASSERT_TRUE(modelQueue().runUntil([&] { return job.finished(); }, kToolWork));
    modelQueue().drain();
    EXPECT_EQ(m.phase(),
              Phase::failed("Restore failed", "The card changed during the restore, after copying 2 files, 6 bytes."))
        << m.phase().title() << ": " << m.phase().detail();
    EXPECT_TRUE(std::filesystem::exists(bay.volumesRoot() / "SDCARD/photo.jpg"));
}

} // namespace FLINTEL_TEST_FILE
} // namespace flintel::test
