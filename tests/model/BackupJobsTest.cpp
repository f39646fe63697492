// The Card menu's backups and restore: what is copied, the identity re-check,
// the result texts, Stop, the folder chooser and the cleaning after a restore.
#include "JobFixture.h"

#include "base/ByteCount.h"
#include "base/Fd.h"

#include <unordered_map>

namespace flintel::test {
namespace FLINTEL_TEST_FILE {

using Phase = AppModel::Phase;
using Folders = std::optional<std::vector<std::string>>;

// Runs the model's backup jobs against fake services. The fake copy notes its arguments, reports
// half the progress, then waits, stops or returns `report`, as the flags say. It runs on the job's
// task while the test drives the main queue, so what it notes is written under the mutex. The
// tests read those notes after the job has finished.
class BackupJobs : public JobTest {
protected:
    BackupJobs() {
        // Leaves the time out of the name, so the destination for a card named CARD is
        // /backups/CARD at any hour. Nothing is created on disk.
        services.newBackupFolder = [](const std::string& name, std::chrono::system_clock::time_point) {
            return std::filesystem::path("/backups") / name;
        };
        services.backUp = [this](const std::vector<std::string>& volumes, const Folders& folders,
                                 const std::filesystem::path& destination, const ProgressCallback& progress,
                                 std::stop_token token, const std::function<void()>&) {
            {
                std::lock_guard lock(mutex);
                backedUpVolumes = volumes;
                backedUpFolders = folders;
            }
            // Reported before either wait below, so a test can see the half-way phase while the
            // copy is still running.
            progress({0.5, "1 KB of 2 KB"});
            // Keeps the job working while the test changes the attached disks.
            if (holding) held.pass();
            if (waitForStop) {
                while (!token.stop_requested()) std::this_thread::sleep_for(1ms);
                // Ends the copy as a stopped one, which the model shows as "Stopped" rather than
                // as a failed backup.
                throw CancellationError();
            }
            // Fills the destination into a copy, so the report a test has set stays as it was for
            // the next run.
            BackupReport r = report;
            r.destination = destination;
            return r;
        };
        services.revealInFileBrowser = [this](const std::filesystem::path& path) { revealed.push_back(path); };
    }
    void TearDown() override {
        // Opened before the base class tears down, because a copy still waiting at the gate would
        // never finish.
        held.open();
        JobTest::TearDown();
    }

    /// Starts a menu backup and runs it to its end.
    void runBackup(BackupScope scope) {
        model->backUp(scope);
        ASSERT_TRUE(model->jobTask());
        // Keeps its own handle, since the model drops its one when the job ends.
        Task job = *model->jobTask();
        ASSERT_TRUE(queue().runUntil([&] { return job.finished(); }));
        // The task may finish before the main thread has run what it posted last, so the queue is
        // emptied before a test reads the phase.
        queue().drain();
    }

    std::mutex mutex;
    std::vector<std::string> backedUpVolumes;
    // Holds the folder names of a saves backup. Without a value, the whole volume was asked for.
    Folders backedUpFolders;
    BackupReport report;
    // A plain bool, so set it before the job starts. `holding` is atomic.
    bool waitForStop = false;
    // Set, the copy waits at `held` (opened at the latest when the test ends).
    std::atomic<bool> holding{false};
    Gate held;
    std::vector<std::filesystem::path> revealed;
};

// The report is left at its default, without files. The job then ends as a success that says
// nothing was copied, and no folder is revealed.
TEST_F(BackupJobs, SavesOfAnUnknownFirmwareUseTheDefaultFolders) {
    auto& m = withCard(mountedCard("disk4", 7));
    runBackup(BackupScope::saves);
    const std::vector<std::string> defaults = {"Bios", "Saves", ".userdata", "Persistent", "Collections"};
    EXPECT_EQ(AppModel::defaultBackupFolders(), defaults);
    // The card's volume carries no marker that could be read, so the default list is passed on
    // unchanged and in this order. The same order shows in the result text.
    EXPECT_EQ(backedUpFolders, defaults);
    EXPECT_EQ(backedUpVolumes, std::vector<std::string>{"/Volumes/CARD"});
    EXPECT_EQ(m.phase(), Phase::succeeded("Nothing to back up",
                                          "No Bios, Saves, .userdata, Persistent, Collections folders with files.",
                                          "disk4", false));
    EXPECT_TRUE(revealed.empty());
    EXPECT_EQ(listCalls, 0); // a backup leaves the card as it was
    EXPECT_FALSE(m.isStoppable());
}

// Uses a real folder as the card's volume, because the firmware is found by reading a marker file
// from the mount point.
TEST_F(BackupJobs, SavesOfARecognisedFirmwareUseItsFolders) {
    // The marker file one firmware family writes on its volume.
    TempDir volume;
    const auto& marker = CardBackup::firmwareMarkers().front();
    // The marker may lie in a subfolder, which must exist before the file can be written.
    std::filesystem::create_directories((volume.path() / marker.path).parent_path());
    writeFile(volume.path() / marker.path, marker.prefix + "2.0\n");
    auto c = mountedCard("disk4", 7);
    c.partitions[0].mountPoint = volume.path().string();
    // The temporary folder stands in for a mounted card, so the check of the mount point has to
    // accept exactly this path.
    services.isCardVolume = [&](const std::string& path) { return path == volume.path().string(); };
    withCard(c);
    runBackup(BackupScope::saves);
    // Held in a variable of its own because operator[] needs a map that can be changed. The count
    // comes first, as operator[] would add an empty entry for an unknown firmware and hide the
    // real problem.
    auto known = CardBackup::foldersByFirmware();
    ASSERT_TRUE(known.count(marker.firmware));
    EXPECT_EQ(backedUpFolders, known[marker.firmware]);
}

// Goes through the result text of a backup that copied files: one or several of them, with or
// without folder names, and with the note on an unreadable part. That note belongs to a full
// backup, so the saves case expects none although its card has the same hidden partition.
TEST_F(BackupJobs, Results) {
    struct Case {
        const char* name;
        bool everything;
        bool unreadablePart;
        // Built in the order destination, files, bytes, folders. The destination stays empty here
        // because the fake copy fills it in.
        BackupReport report;
        std::string detail;
    };
    // Made with the formatter for file sizes, so the cases do not depend on how 2500 bytes are
    // rounded or which unit is shown.
    std::string size = formatByteCount(2500, ByteCountStyle::file);
    std::string where = ", in Documents \u203A Flintel Backups.";
    std::string unreadable = "\n\nThis Mac can't read part of the card, so that part wasn't copied.";
    const Case cases[] = {
        {"everything, two files", true, false, {{}, 2, 2500, {}}, "2 files, " + size + where},
        {"everything, one file", true, false, {{}, 1, 2500, {}}, "1 file, " + size + where},
        {"everything, an unreadable part", true, true, {{}, 2, 2500, {}}, "2 files, " + size + where + unreadable},
        {"saves, an unreadable part", false, true, {{}, 2, 2500, {"Saves", "Bios"}},
         "Saves, Bios: 2 files, " + size + where},
    };
    for (const auto& c : cases) {
        // The list grows with each run, so it is emptied to let each case expect exactly one
        // folder.
        revealed.clear();
        report = c.report;
        auto card = mountedCard("disk4", 7);
        if (c.unreadablePart) {
            // A partition without a mount point that is not marked as EFI is what makes part of
            // the card unreadable.
            Partition hidden;
            hidden.identifier = "disk4s2";
            hidden.format = "Linux";
            card.partitions.push_back(hidden);
            // Stands beside the hidden partition, so the note must appear even when an EFI
            // partition is present.
            Partition efi;
            efi.identifier = "disk4s3";
            efi.isEFI = true;
            card.partitions.push_back(efi);
        } else {
            Partition efi; // an EFI partition is never mounted, and never counts as unreadable
            efi.identifier = "disk4s2";
            efi.isEFI = true;
            card.partitions.push_back(efi);
        }
        auto& m = withCard(card);
        runBackup(c.everything ? BackupScope::everything : BackupScope::saves);
        EXPECT_EQ(m.phase(), Phase::succeeded("Backed up", c.detail, "disk4", false)) << c.name;
        EXPECT_EQ(revealed, std::vector<std::filesystem::path>{"/backups/CARD"}) << c.name;
        // A full backup must not name folders, or the copy would be limited to them. For a saves
        // backup this holds whatever the value is.
        EXPECT_FALSE(backedUpFolders.has_value() && c.everything) << c.name;
    }
}

// The default report has no files. For a full backup the text speaks of the card and lists no
// folder names.
TEST_F(BackupJobs, EverythingWithNoFiles) {
    auto& m = withCard(mountedCard("disk4", 7));
    runBackup(BackupScope::everything);
    EXPECT_EQ(m.phase(), Phase::succeeded("Nothing to back up", "The card has no files.", "disk4", false));
}

TEST_F(BackupJobs, Stop) {
    waitForStop = true;
    auto& m = withCard(mountedCard("disk4", 7));
    m.backUp(BackupScope::everything);
    // Read before the queue has run, so backUp itself must have set the working phase. A second
    // start is then refused at once.
    EXPECT_EQ(m.phase(), Phase::working("Backing up CARD", {0, "Starting"}));
    Task job = *m.jobTask();
    // The progress is reported on the job's task and reaches the phase through the main queue, so
    // the test runs the queue until it shows.
    ASSERT_TRUE(queue().runUntil([&] { return m.phase().progress().fraction == 0.5; }));
    EXPECT_EQ(m.phase(), Phase::working("Backing up CARD", {0.5, "1 KB of 2 KB"}));
    EXPECT_TRUE(m.canStop());
    // Asks the running copy to end. The phase changes later, once the copy has thrown and the
    // job's end has run on the main thread.
    m.stop();
    ASSERT_TRUE(queue().runUntil([&] { return job.finished(); }));
    queue().drain();
    EXPECT_EQ(m.phase(), Phase::failed("Stopped", "Nothing was backed up."));
    EXPECT_FALSE(m.jobTask());
    EXPECT_FALSE(m.isStoppable());
    // A stopped backup has not changed the card, so no new listing is needed.
    EXPECT_EQ(listCalls, 0);
}

TEST_F(BackupJobs, DisksThatChangedDuringTheBackupAreListedAtItsEnd) {
    holding = true;
    auto& m = withCard(mountedCard("disk4", 7));
    m.backUp(BackupScope::everything);
    Task job = *m.jobTask();
    // From here on the copy is known to be under way and stays so until the gate opens.
    ASSERT_TRUE(queue().runUntil([&] { return held.arrived(); }));
    // The card is pulled while it is copied: the listing its disk event asks
    // for waits for the job's end.
    setAttached({});
    bool asked = false;
    m.refresh([&] { asked = true; });
    // The refresh calls back before it returns, although it has listed nothing. A caller waiting
    // for it is not held up by the job.
    EXPECT_TRUE(asked);
    EXPECT_EQ(listCalls, 0);
    held.open();
    ASSERT_TRUE(queue().runUntil([&] { return job.finished(); }));
    queue().drain();
    // The request made during the job is caught up with once at its end. With no disk attached,
    // the card list, the selection and the ability to start all go.
    EXPECT_EQ(listCalls, 1);
    EXPECT_TRUE(m.cards().empty());
    EXPECT_FALSE(m.selectedCardID());
    EXPECT_FALSE(m.canStart());

    // Nothing changed during the next one: no listing.
    holding = false;
    withCard(mountedCard("disk4", 8));
    // The counter belongs to the fixture and runs on across models, so an unchanged 1 means this
    // backup caused no listing.
    runBackup(BackupScope::everything);
    EXPECT_EQ(listCalls, 1);
}

// The model shows the card with registry ID 7, while the disks read again at the job's start say
// something else. The device name disk4 is the same each time, so it cannot prove the card.
TEST_F(BackupJobs, AnotherMediumOrAVolumeThatIsNotACardVolumeIsRefused) {
    auto onAnotherVolume = mountedCard("disk4", 7);
    onAnotherVolume.partitions[0].mountPoint = "/media/CARD";
    // Same name, another card; or the same card, whose mount point is no card volume.
    for (const Card& reread : {mountedCard("disk4", 8), mountedCard("disk4", std::nullopt), onAnotherVolume}) {
        backedUpVolumes.clear();
        auto& m = withCard(mountedCard("disk4", 7));
        // Set after withCard, so the model keeps the old card and the job meets the new one.
        setAttached({reread});
        runBackup(BackupScope::everything);
        EXPECT_EQ(m.phase(), Phase::failed("Backup failed", "The card changed, so nothing was backed up."));
        // Shows that the refusal came before the copy was called, not after it.
        EXPECT_TRUE(backedUpVolumes.empty());
    }
}

TEST_F(BackupJobs, GuardsOfTheMenuBackup) {
    auto& m = withCard(card("disk4", 7)); // listed without a mounted volume
    m.backUp(BackupScope::everything);
    EXPECT_FALSE(m.jobTask());
    EXPECT_EQ(m.phase(), Phase::idle());

    // Here the card could be backed up, but the phase says a job is working. The phase alone
    // blocks the start, as no task exists.
    auto& n = withCard(mountedCard("disk4", 7));
    n.setPhase(Phase::working("Cleaning CARD", {0.3, "Removing macOS files"}));
    n.backUp(BackupScope::saves);
    EXPECT_FALSE(n.jobTask());
}

TEST(BackupError, EqualCasesAreOneKeyAndEachHasItsMessage) {
    using E = AppModel::BackupError;
    // Needs a hash that agrees with equality. cardChanged is put in twice and must land on one
    // key, so four errors leave three entries.
    std::unordered_map<E, std::string> seen;
    for (const E& error : {E::cardChanged(), E::cardChangedBeforeRestore(), E::notABackup(), E::cardChanged()})
        seen[error] = error.message();
    EXPECT_EQ(seen, (std::unordered_map<E, std::string>{
                        {E::cardChanged(), "The card changed, so nothing was backed up."},
                        {E::cardChangedBeforeRestore(), "The card changed, so nothing was restored."},
                        {E::notABackup(), "Choose one of the folders inside Flintel Backups."},
                    }));
}

// Adds fakes for the folder chooser, the restore and the cleaning to those of the backup. A test
// opens the chooser, answers it through `chosen`, and then follows the job as for a backup. The
// lock and waitForStop are the inherited ones.
class RestoreJob : public BackupJobs {
protected:
    RestoreJob() {
        // The members below are set up before this body runs, so the path is ready. The folder
        // must exist, because a missing one is refused.
        std::filesystem::create_directories(backup);
        services.backupsFolder = [this] { return root; };
        services.chooseFolder = [this](const AppServices::FolderRequest& request,
                                       std::function<void(std::optional<std::filesystem::path>)> done) {
            requests.push_back(request);
            // Keeps the callback instead of answering, so a test can change the selection while
            // the chooser is open.
            chosen = std::move(done);
        };
        services.restore = [this](const std::filesystem::path& from, const std::vector<std::string>& volumes,
                                  const ProgressCallback&, std::stop_token token,
                                  const std::function<void()>& proveCard) {
            // Comes before anything is noted. If the card has changed this throws, and restoredTo
            // stays empty, which is how the tests know that nothing was copied.
            proveCard();
            {
                std::lock_guard lock(mutex);
                restoredFrom = from;
                restoredTo = volumes;
            }
            // Tells the test that the card check is passed and the copying has begun.
            restoring = true;
            if (waitForStop) {
                while (!token.stop_requested()) std::this_thread::sleep_for(1ms);
                throw CancellationError();
            }
            if (restoreError) throw CardBackup::Failure::noMatch();
            return restored;
        };
        services.cleanCard = [this](const Card&, const std::string& volume) {
            std::lock_guard lock(mutex);
            cleaned.push_back(volume);
            // Reports one removed item and no failures, so the cleaning adds nothing to the
            // expected result text.
            return CleaningResult{1, {}};
        };
    }

    /// Opens the chooser, picks `folder` and runs the restore to its end.
    void restoreFrom(const std::filesystem::path& folder) {
        model->restoreBackup();
        ASSERT_TRUE(chosen);
        chosen(folder);
        // Answering the chooser starts the job before the call returns, so its task can be read
        // straight away.
        ASSERT_TRUE(model->jobTask());
        Task job = *model->jobTask();
        ASSERT_TRUE(queue().runUntil([&] { return job.finished(); }));
        queue().drain();
    }

    TempDir temp;
    // Built from `temp`, and `backup` from this. Members are initialized in the order they are
    // declared, so keep these three as they stand.
    std::filesystem::path root = temp.path() / "Flintel Backups";
    std::filesystem::path backup = root / "CARD 2026-01-01 10.00";
    std::vector<AppServices::FolderRequest> requests;
    std::function<void(std::optional<std::filesystem::path>)> chosen;
    std::filesystem::path restoredFrom;
    std::vector<std::string> restoredTo;
    RestoreReport restored;
    bool restoreError = false;
    std::atomic<bool> restoring{false};
    std::vector<std::string> cleaned;
};

// Covers the texts for copied, kept and missing files. A report holds the files copied, their
// bytes and the files kept: {3, 3000, 2} gives "3 files" and "Kept 2 files already on the card",
// and a kept count of 0 leaves that sentence out. With nothing copied, 4 kept files mean the card
// has them all, and 0 mean the backup was empty.
TEST_F(RestoreJob, Results) {
    struct Case {
        RestoreReport report;
        Phase expected;
    };
    std::string size = formatByteCount(3000, ByteCountStyle::file);
    const Case cases[] = {
        {{3, 3000, 2},
         Phase::succeeded("Restored", "3 files, " + size + ". Kept 2 files already on the card. Eject before unplugging.",
                          "disk4", false)},
        {{1, 3000, 1},
         Phase::succeeded("Restored", "1 file, " + size + ". Kept 1 file already on the card. Eject before unplugging.",
                          "disk4", false)},
        {{3, 3000, 0}, Phase::succeeded("Restored", "3 files, " + size + ". Eject before unplugging.", "disk4", false)},
        {{0, 0, 4}, Phase::succeeded("Nothing to restore", "The card already has every file.", "disk4", false)},
        {{0, 0, 0}, Phase::succeeded("Nothing to restore", "The backup has no files.", "disk4", false)},
    };
    for (const auto& c : cases) {
        restored = c.report;
        cleaned.clear();
        requests.clear();
        // Each case expects one listing of its own, since a restore changes the card and is
        // followed by one.
        listCalls = 0;
        // Two volumes, to show that both are handed to the restore and that both are cleaned
        // afterwards.
        auto& m = withCard(mountedCard("disk4", 7, {"CARD", "DATA"}));
        restoreFrom(backup);
        EXPECT_EQ(m.phase(), c.expected);
        EXPECT_EQ(restoredTo, (std::vector<std::string>{"/Volumes/CARD", "/Volumes/DATA"}));
        EXPECT_EQ(cleaned, restoredTo); // every volume, in order
        EXPECT_EQ(listCalls, 1);
        EXPECT_FALSE(m.jobTask());
        EXPECT_FALSE(m.isStoppable());
    }
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].directory, root);
    EXPECT_EQ(requests[0].message, "Choose a backup to copy onto CARD.");
    EXPECT_EQ(requests[0].prompt, "Restore");
    // Both sides are resolved first, because the temporary folder may be reached through a
    // symbolic link.
    EXPECT_EQ(std::filesystem::weakly_canonical(restoredFrom), std::filesystem::weakly_canonical(backup));
}

// Two kinds of refusal, both before the copying. In the first four cases the card read again does
// not match the one shown, and in the last three the folder is not directly inside the backups
// folder. Neither may lead to cleaning, which would change files on a card the job has not
// accepted.
TEST_F(RestoreJob, RefusalsCleanNothing) {
    struct Case {
        const char* name;
        std::filesystem::path folder;
        Card reread;
        std::string message;
    };
    auto onAnotherVolume = mountedCard("disk4", 7);
    onAnotherVolume.partitions[0].mountPoint = "/media/CARD";
    const std::string changed = "The card changed, so nothing was restored.";
    const std::string notABackup = "Choose one of the folders inside Flintel Backups.";
    // The subfolder has to exist, so that it is refused for its place and not for being absent.
    std::filesystem::create_directories(backup / "Saves");
    const Case cases[] = {
        {"another medium", backup, mountedCard("disk4", 8), changed},
        {"no registry ID", backup, mountedCard("disk4", std::nullopt), changed},
        {"no mounted volume", backup, card("disk4", 7), changed},
        {"not a card volume", backup, onAnotherVolume, changed},
        {"a folder inside a backup", backup / "Saves", mountedCard("disk4", 7), notABackup},
        {"the backups folder itself", root, mountedCard("disk4", 7), notABackup},
        {"a folder that isn't there", root / "gone", mountedCard("disk4", 7), notABackup},
    };
    for (const auto& c : cases) {
        cleaned.clear();
        restoredTo.clear();
        auto& m = withCard(mountedCard("disk4", 7));
        // The swap comes after the model has its card, as if the card were changed between the
        // listing and the restore.
        setAttached({c.reread});
        restoreFrom(c.folder);
        EXPECT_EQ(m.phase(), Phase::failed("Restore failed", c.message)) << c.name;
        EXPECT_TRUE(restoredTo.empty()) << c.name;
        EXPECT_TRUE(cleaned.empty()) << c.name;
    }
}

// Once the copying has begun, files may already be on the card, so the volumes are cleaned however
// the restore ends.
TEST_F(RestoreJob, FailedAndStoppedRestoresStillClean) {
    restoreError = true;
    auto& m = withCard(mountedCard("disk4", 7));
    restoreFrom(backup);
    EXPECT_EQ(m.phase(), Phase::failed("Restore failed", CardBackup::Failure::noMatch().message()));
    EXPECT_EQ(cleaned, std::vector<std::string>{"/Volumes/CARD"});

    restoreError = false;
    waitForStop = true;
    // The failed restore above left its volume in the list, which would hide a missing cleaning
    // after the stop.
    cleaned.clear();
    auto& n = withCard(mountedCard("disk4", 7));
    n.restoreBackup();
    chosen(backup);
    EXPECT_EQ(n.phase(), Phase::working("Restoring to CARD", {0, "Starting"}));
    Task job = *n.jobTask();
    // Waits for both: a job that can be stopped, and a restore already past its card check. A stop
    // that came earlier could end the job before there is anything to clean.
    ASSERT_TRUE(queue().runUntil([&] { return n.canStop() && restoring; }));
    n.stop();
    ASSERT_TRUE(queue().runUntil([&] { return job.finished(); }));
    queue().drain();
    // Unlike a stopped backup, the text says that files may have been left behind.
    EXPECT_EQ(n.phase(), Phase::failed("Stopped", "Files copied so far are on the card."));
    EXPECT_EQ(cleaned, std::vector<std::string>{"/Volumes/CARD"});
}

TEST_F(RestoreJob, TheChooserAnswersForTheCardItWasOpenedFor) {
    auto first = mountedCard("disk4", 7);
    auto second = mountedCard("disk5", 9, {"OTHER"});
    setAttached({first, second});
    auto& m = make(sampleCatalog(), false);
    m.setCards({first, second});
    m.setSelectedCardID("disk4");
    m.restoreBackup();
    ASSERT_TRUE(chosen);
    // The chooser was opened for disk4. Its answer must not start a restore onto disk5, though
    // that card could take one, nor onto the card no longer selected.
    m.setSelectedCardID("disk5");
    chosen(backup);
    EXPECT_FALSE(m.jobTask());
    EXPECT_EQ(m.phase(), Phase::idle());

    // Cancel does nothing either.
    m.restoreBackup();
    // No value is what the chooser gives when it is cancelled.
    chosen(std::nullopt);
    EXPECT_FALSE(m.jobTask());
}

TEST_F(RestoreJob, GuardsOfTheRestore) {
    auto locked = mountedCard("disk4", 7);
    locked.disk.isWritable = false;
    // One card cannot be written to, and the other has no mounted volume. The check comes before
    // the chooser, so the user is never asked for a folder in vain.
    for (const Card& c : {locked, card("disk4", 7)}) {
        requests.clear();
        withCard(c).restoreBackup();
        EXPECT_TRUE(requests.empty());
    }
}

} // namespace FLINTEL_TEST_FILE
} // namespace flintel::test
