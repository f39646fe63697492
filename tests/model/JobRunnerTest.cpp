// The format, install and flash jobs: the start test, the pending job, the
// confirmation, and the runner's road through backup, download, inspection and
// the card job to the result on screen.
#include "JobFixture.h"

#include "base/ByteCount.h"
#include "writing/ImageWriter.h"

namespace flintel::test {
namespace FLINTEL_TEST_FILE {

using Phase = AppModel::Phase;
using Action = AppModel::Action;
using Choice = AppModel::FirmwareChoice;
using Property = AppModel::Property;
using FS = DevicePreset::Filesystem;
using Folders = std::optional<std::vector<std::string>>;

/// Every phase the model went through, with whether Stop was offered then.
struct PhaseLog {
    // Grows on a phase change alone, while `stoppable` also grows when just the stop flag changes.
    // The two lists can differ in length, so an index into one says nothing about the other.
    std::vector<Phase> phases;
    std::vector<bool> stoppable;
    AppModel::Subscription subscription;

    // The callback keeps `this`, so the log must stay at the same address once attached: don't
    // copy or move it. Attach after requestStart() if phases[0] is to be the job's first phase.
    void attach(AppModel& model) {
        subscription = model.subscribe([this, &model](Property p) {
            if (p == Property::phase || p == Property::isStoppable) {
                if (p == Property::phase) phases.push_back(model.phase());
                // Asks canStop() rather than keeping the property's own value, so what is logged
                // is whether the model would offer Stop at that moment.
                stoppable.push_back(model.canStop());
            }
        });
    }
    // Compares titles and ignores progress and detail, for tests that care that a step happened
    // but not how far it got.
    bool sawTitle(const std::string& title) const {
        return std::any_of(phases.begin(), phases.end(), [&](const Phase& p) { return p.title() == title; });
    }
    bool everStoppable() const { return std::find(stoppable.begin(), stoppable.end(), true) != stoppable.end(); }
};

class JobRunner : public JobTest {
protected:
    JobRunner() {
        // Leaves the time out, so the destination depends on the name alone: "X" gives /backups/X
        // whatever the clock says. The folder isn't created here, and the backup fakes below never
        // write to it.
        services.newBackupFolder = [](const std::string& name, std::chrono::system_clock::time_point) {
            return std::filesystem::path("/backups") / name;
        };
    }

    /// A pending job for the selected card, as requestStart() would leave it.
    AppModel::PendingJob pending(Action action, std::optional<FirmwareSource> source = std::nullopt) {
        AppModel::PendingJob job;
        // Needs a listed card: front() of an empty list is undefined, so call withCard() before
        // this.
        job.card = model->cards().front();
        job.action = action;
        job.device = model->selectedDevice();
        job.name = "FLINTEL";
        job.source = std::move(source);
        return job;
    }
};

TEST_F(JobRunner, StartTest) {
    // One state of the model and whether a job may start from it. `setUp` changes a model that
    // already has one mounted card selected, so a row names just what differs from that.
    struct Case {
        const char* name;
        std::function<void(AppModel&)> setUp;
        bool expected;
    };
    const Case cases[] = {
        {"format with a valid name", [](AppModel&) {}, true},
        {"no selected card", [](AppModel& m) { m.setSelectedCardID(std::nullopt); }, false},
        {"a selection that isn't listed", [](AppModel& m) { m.setSelectedCardID("disk9"); }, false},
        {"a job works", [](AppModel& m) { m.setPhase(Phase::working("Cleaning CARD", {0.3, "x"})); }, false},
        {"a previous result", [](AppModel& m) { m.setPhase(Phase::failed("Format failed", "x")); }, true},
        {"locked card",
         [](AppModel& m) {
             // The card is changed in a copy of the list and handed back through setCards(), so
             // the model learns of it as it would of a new listing.
             auto c = m.cards();
             c[0].disk.isWritable = false;
             m.setCards(c);
         },
         false},
        {"empty name for a format", [](AppModel& m) { m.setVolumeName(""); }, false},
        {"custom file still inspected",
         [](AppModel& m) {
             m.setFirmwareChoice(Choice::custom());
             m.setCustomFirmware(filesSource());
             // The running inspection alone blocks the start: the next row sets the same choice
             // and the same file without it and may start.
             m.setIsInspectingFirmware(true);
         },
         false},
        {"custom file set", [](AppModel& m) {
             m.setFirmwareChoice(Choice::custom());
             m.setCustomFirmware(filesSource());
         },
         true},
        {"custom image, empty name",
         [](AppModel& m) {
             m.setFirmwareChoice(Choice::custom());
             m.setCustomFirmware(imageSource());
             // An image starts without a name, while the next row's file set is refused with the
             // same empty name. The name rule depends on the kind of firmware, not on the custom
             // choice.
             m.setVolumeName("");
         },
         true},
        {"custom file set, empty name",
         [](AppModel& m) {
             m.setFirmwareChoice(Choice::custom());
             m.setCustomFirmware(filesSource());
             m.setVolumeName("");
         },
         false},
        {"custom choice without a file", [](AppModel& m) { m.setFirmwareChoice(Choice::custom()); }, false},
        {"release: only a beta",
         [](AppModel& m) {
             m.setDeviceID("acme-one");
             m.setBetaRelease(asset("v2.0-rc1", "alpha-2.0.zip"));
             // A beta that is present and switched on is still not enough while no latest release
             // has been set.
             m.setUsesBeta(true);
         },
         false},
        {"release present",
         [](AppModel& m) {
             m.setDeviceID("acme-one");
             m.setLatestRelease(asset("v1.0", "alpha-1.0.zip"));
         },
         true},
        {"download page without a file", [](AppModel& m) { m.setDeviceID("bolt-mini"); }, false},
        {"download page with a file",
         [](AppModel& m) {
             m.setDeviceID("bolt-mini");
             // The file is enough here: unlike the custom rows, this one never calls
             // setFirmwareChoice().
             m.setCustomFirmware(filesSource());
         },
         true},
    };
    for (const auto& c : cases) {
        auto& m = withCard(mountedCard("disk4", 7));
        c.setUp(m);
        // Read before requestStart() changes the model. The two checks share one expected value,
        // so a pending job must appear exactly when canStart() said it would.
        EXPECT_EQ(m.canStart(), c.expected) << c.name;
        m.requestStart();
        EXPECT_EQ(m.pendingJob().has_value(), c.expected) << c.name;
        // A row that picks a device can leave a release lookup running. The wait lets the worker
        // end, then the drain runs what it posted, so nothing late lands in the next row's model.
        m.releaseTask().waitFor(5000);
        queue().drain();
    }
}

TEST_F(JobRunner, PendingJobCarriesTheEffectiveFormatAndTheFirmware) {
    auto& m = withCard(mountedCard("disk4", 7));
    m.setGenericFilesystem(FS::exfat);
    m.requestStart();
    ASSERT_TRUE(m.pendingJob());
    EXPECT_EQ(m.pendingJob()->device.id, "generic");
    EXPECT_EQ(m.pendingJob()->device.filesystem, FS::exfat);
    EXPECT_EQ(m.pendingJob()->action, Action::format);
    EXPECT_EQ(m.pendingJob()->diskImages, DiskImages::refused);

    // A firmware's own format wins over the device's.
    auto catalog = sampleCatalog();
    catalog.firmware[0].filesystem = FS::fat32;                  // alpha
    // The two formats have to differ. With exFAT on the device and FAT32 on the firmware, FAT32 in
    // the pending job can only have come from the firmware.
    catalog.devices[1].filesystem = FS::exfat;                   // acme-one
    auto& n = withCard(mountedCard("disk4", 7), catalog);
    n.setDeviceID("acme-one");
    auto release = asset("v1.0", "alpha-1.0.zip");
    n.setLatestRelease(release);
    n.requestStart();
    ASSERT_TRUE(n.pendingJob());
    EXPECT_EQ(n.pendingJob()->device.filesystem, FS::fat32);
    EXPECT_EQ(n.pendingJob()->action, Action::installFiles);
    EXPECT_EQ(n.pendingJob()->release, release);
    EXPECT_EQ(n.pendingJob()->catalogFirmware->id, "alpha");
    // A release has no source yet: the pending job carries the release itself, and the source
    // comes from inspecting the download once the job runs.
    EXPECT_FALSE(n.pendingJob()->source);
    n.releaseTask().waitFor(5000);
    queue().drain();
}

TEST_F(JobRunner, ConfirmNeedsAPendingJobAndNoOtherJob) {
    auto& m = withCard(mountedCard("disk4", 7));
    // Nothing is pending yet, so the confirmation has nothing to start and no task may appear.
    m.confirm(BackUpFirst::no);
    EXPECT_FALSE(m.jobTask());

    // A menu job started while the alert was up: the confirmation waits.
    m.requestStart();
    // Must come after requestStart(), which refuses while a job works and would leave nothing to
    // confirm.
    m.setPhase(Phase::working("Cleaning CARD", {0.3, "Removing macOS files"}));
    m.confirm(BackUpFirst::yes);
    EXPECT_FALSE(m.jobTask());
    // The refused confirmation doesn't use up the pending job.
    EXPECT_TRUE(m.pendingJob());
}

TEST_F(JobRunner, FormatOpensItsPhaseReportsForwardAndListsTheCardsAgain) {
    DevicePreset device;
    std::string name;
    // Starts as the opposite of the expected value, so `refused` below proves that the job passed
    // it on.
    DiskImages diskImages = DiskImages::accepted;
    services.formatSteps = [&](const Card& c, const DevicePreset& d, const std::string& n, DiskImages allow,
                               const ProgressCallback& progress, std::stop_token) {
        EXPECT_EQ(c.id(), "disk4");
        device = d;
        name = n;
        diskImages = allow;
        progress({0.02, "Unmounting card"});
        progress({0.60, "Formatting"});
        progress({0.30, "Erasing"}); // an earlier table row: never backwards
        return std::string("FLINTEL, exFAT. Copy your files, then eject.");
    };
    auto& m = withCard(mountedCard("disk4", 7));
    m.setGenericFilesystem(FS::exfat);
    // Stands for what an earlier ejected card's result left behind. The new job has to clear it,
    // as checked below.
    m.setResultOutlivesCard(true);
    m.requestStart();
    PhaseLog log;
    log.attach(m);
    runConfirmed();

    EXPECT_EQ(device.filesystem, FS::exfat);
    EXPECT_EQ(name, "FLINTEL");
    EXPECT_EQ(diskImages, DiskImages::refused);
    // The opening phase, the reports at 0.02 and 0.60, and the result make four. This is an ASSERT
    // because the indexes below would read past the end of a shorter log.
    ASSERT_GE(log.phases.size(), 4u);
    EXPECT_EQ(log.phases[0], Phase::working("Formatting CARD", {0, "Starting"}));
    EXPECT_EQ(log.phases[1], Phase::working("Formatting CARD", {0.02, "Unmounting card"}));
    EXPECT_EQ(log.phases[2], Phase::working("Formatting CARD", {0.60, "Formatting"}));
    EXPECT_EQ(log.phases.back(),
              Phase::succeeded("Card ready", "FLINTEL, exFAT. Copy your files, then eject.", "disk4", false));
    EXPECT_FALSE(log.everStoppable()); // a format can't be stopped
    EXPECT_FALSE(m.resultOutlivesCard());
    EXPECT_FALSE(m.jobTask());
    EXPECT_FALSE(m.pendingJob());
    // The listing at the end of the job. A card just formatted has a new volume, so the old list
    // no longer describes it.
    EXPECT_EQ(listCalls, 1);
    EXPECT_TRUE(m.hasLoaded());
}

TEST_F(JobRunner, FailuresAndStops) {
    struct Case {
        const char* name;
        Action action;
        std::optional<FirmwareSource> source;
        std::function<void()> fail; // thrown by the card job; none: it isn't reached
        Phase expected;
    };
    auto stoppedPartway = FlashError::cancelled();
    // Both errors are InstallErrors and differ in the cause they wrap. A wrapped cancellation must
    // end as "Stopped", a wrapped SystemError as "Install failed", so the runner can't go by the
    // outer type alone.
    InstallError installStopped(std::make_exception_ptr(FlashError::cancelled()), {"Finder can't see the card."});
    InstallError installFailed(std::make_exception_ptr(SystemError("Extraction failed")), {"W"});
    // The two kinds of stop share a title but not a message. CancellationError means the card is
    // untouched, so "Nothing was written." is true; FlashError::cancelled() comes after a first
    // write and brings its own message.
    const Case cases[] = {
        {"format error", Action::format, std::nullopt, [] { throw SystemError("diskutil failed"); },
         Phase::failed("Format failed", "diskutil failed")},
        {"stop noticed before writing", Action::flash, imageSource(), [] { throw CancellationError(); },
         Phase::failed("Stopped", "Nothing was written.")},
        {"stop after the first chunk", Action::flash, imageSource(), [] { throw FlashError::cancelled(); },
         Phase::failed("Stopped", stoppedPartway.message())},
        {"flash error", Action::flash, imageSource(), [] { throw FlashError::verifyFailed(4096); },
         Phase::failed("Flash failed", FlashError::verifyFailed(4096).message())},
        {"install stopped on the new volume", Action::installFiles, filesSource(), [=] { throw installStopped; },
         Phase::failed("Stopped", installStopped.message())},
        {"install error with warnings", Action::installFiles, filesSource(), [=] { throw installFailed; },
         Phase::failed("Install failed", "Extraction failed\n\nW")},
        {"install without a file", Action::installFiles, std::nullopt, nullptr,
         Phase::failed("Install failed", FirmwareError::empty("The firmware").message())},
        {"flash without a file", Action::flash, std::nullopt, nullptr,
         Phase::failed("Flash failed", FirmwareError::empty("The image").message())},
    };
    for (const auto& c : cases) {
        bool reached = false;
        // Takes any arguments, since these rows are about how the step ends. The same goes for the
        // two fakes below; the row's action decides which of the three is called.
        services.formatSteps = [&](auto&&...) -> std::string {
            // Set before fail(), which leaves by throwing, so the mark survives. The return after
            // it just gives the lambda its value.
            reached = true;
            c.fail();
            return {};
        };
        services.installFiles = [&](auto&&...) -> InstallResult {
            reached = true;
            c.fail();
            return {};
        };
        services.flashImage = [&](auto&&...) -> FlashResult {
            reached = true;
            c.fail();
            return {};
        };
        auto& m = withCard(mountedCard("disk4", 7));
        // Set directly instead of through requestStart(), which would refuse a job without a file.
        // That lets the last two rows reach the runner's own check.
        m.setPendingJob(pending(c.action, c.source));
        runConfirmed();
        EXPECT_EQ(m.phase(), c.expected) << c.name;
        // Checked both ways: a row with an error must reach its card step, and a row without one
        // (no file) must fail before it.
        EXPECT_EQ(reached, c.fail != nullptr) << c.name;
        EXPECT_FALSE(m.isStoppable()) << c.name;
        EXPECT_FALSE(m.jobTask()) << c.name;
        EXPECT_EQ(listCalls, 1) << c.name;
        // The counter belongs to the fixture and outlives the row. Without the reset the second
        // row would read 2.
        listCalls = 0;
    }
}

TEST_F(JobRunner, BackupFirst) {
    struct Case {
        const char* name;
        // The selected card has ID 7. A re-read that finds 7 is the same medium, while 8 under the
        // same disk4 is another card.
        std::optional<uint64_t> rereadID; // the medium a re-read finds
        int64_t filesBackedUp;
        bool backupStopped;
        bool installFails;
        Phase expected;
        const char* backupFails = nullptr; // the copy's error
    };
    const std::string note = AppModel::backupNote();
    // The note depends on the count of files as well as on the outcome: with 0 files a failed
    // install says nothing of a backup, with 3 both the failure and the success end with it. A
    // backup that failed or was stopped never adds it.
    const Case cases[] = {
        {"nothing backed up, install fails", 7, 0, false, true, Phase::failed("Install failed", "Extraction failed")},
        {"files backed up, install fails", 7, 3, false, true,
         Phase::failed("Install failed", "Extraction failed" + note)},
        {"files backed up, installed", 7, 3, false, false,
         Phase::succeeded("Firmware installed", "FLINTEL, FAT32." + note, "disk4", false)},
        {"card changed", 8, 3, false, false,
         Phase::failed("Backup failed", "The card changed, so nothing was backed up. Nothing was erased.")},
        {"stopped during the backup", 7, 3, true, false, Phase::failed("Stopped", "Nothing was written.")},
        // A system's message ends without a full stop; the sentence after it is apart.
        {"copy failed", 7, 3, false, false,
         Phase::failed("Backup failed", "open /Volumes/CARD/Saves: Not a directory. Nothing was erased."),
         "open /Volumes/CARD/Saves: Not a directory"},
    };
    // The rows above build on backupNote() itself, so its wording is pinned here once.
    EXPECT_EQ(note, "\n\nBacked up to Documents \u203A Flintel Backups.");
    for (const auto& c : cases) {
        bool installed = false;
        std::vector<std::string> volumes;
        // Starts filled, so finding it empty afterwards proves that the job asked for the whole
        // card and didn't merely leave it alone.
        std::optional<std::vector<std::string>> folders{std::vector<std::string>{"x"}};
        services.backUp = [&](const std::vector<std::string>& v, const std::optional<std::vector<std::string>>& f,
                              const std::filesystem::path& destination, const ProgressCallback&, std::stop_token,
                              const std::function<void()>&) {
            // Recorded before the throws below, so the stopped and the failed rows can check the
            // arguments too.
            volumes = v;
            folders = f;
            if (c.backupStopped) throw CancellationError();
            if (c.backupFails) throw SystemError(c.backupFails);
            return BackupReport{destination, c.filesBackedUp, 1000, {}};
        };
        services.installFiles = [&](auto&&...) -> InstallResult {
            installed = true;
            if (c.installFails) throw SystemError("Extraction failed");
            return {"FLINTEL, FAT32.", {}, false};
        };
        auto& m = withCard(mountedCard("disk4", 7));
        // Comes after withCard(), which gave the model the card with ID 7. From here on a new look
        // at the reader finds the row's medium instead, as if the card was changed after it was
        // selected.
        setAttached({mountedCard("disk4", c.rereadID)});
        m.setPendingJob(pending(Action::installFiles, filesSource()));
        PhaseLog log;
        log.attach(m);
        runConfirmed(BackUpFirst::yes);
        EXPECT_EQ(m.phase(), c.expected) << c.name;
        EXPECT_TRUE(log.sawTitle("Backing up CARD")) << c.name;
        EXPECT_TRUE(log.everStoppable()) << c.name;
        bool backedUp = c.rereadID == 7;
        // The install may run just when the re-read found the same card and the copy neither
        // stopped nor failed. In every other row the card must stay as it was.
        EXPECT_EQ(installed, backedUp && !c.backupStopped && !c.backupFails) << c.name;
        if (backedUp) {
            EXPECT_EQ(volumes, std::vector<std::string>{"/Volumes/CARD"}) << c.name;
            EXPECT_FALSE(folders) << c.name; // the whole card
        }
    }
}

TEST_F(JobRunner, AStopTheBackupMissedStopsTheFormatBeforeTheCard) {
    Gate gate;
    services.backUp = [&](const std::vector<std::string>&, const Folders&, const std::filesystem::path& destination,
                          const ProgressCallback&, std::stop_token, const std::function<void()>&) {
        gate.pass(); // finishes its copy without looking at the stop
        return BackupReport{destination, 2, 1000, {}};
    };
    bool erased = false;
    services.formatSteps = [&](const Card&, const DevicePreset&, const std::string&, DiskImages, const ProgressCallback&,
                               std::stop_token token) {
        // Throws when a stop was asked for. Whether the runner notices the stop first or hands the
        // stopped token on to this step, `erased` stays false.
        checkCancellation(token);
        erased = true;
        return std::string("FLINTEL, FAT32. Copy your files, then eject.");
    };
    auto& m = withCard(mountedCard("disk4", 7));
    m.requestStart();
    m.confirm(BackUpFirst::yes);
    // A copy of the handle, because the model drops its own when the job ends and jobTask() would
    // then be empty.
    Task job = *m.jobTask();
    // The zero wait merely polls the gate, so the queue keeps running between looks. It has to, as
    // canStop() changes through what the job posts there.
    ASSERT_TRUE(queue().runUntil([&] { return gate.waitForArrival(0ms) && m.canStop(); }));
    // The stop must come before the gate opens, or the copy could end and the format begin before
    // the stop was made.
    m.stop();
    gate.open();
    ASSERT_TRUE(queue().runUntil([&] { return job.finished(); }));
    EXPECT_FALSE(erased);
    EXPECT_EQ(m.phase(), Phase::failed("Stopped", "Nothing was written.")); // no backup note on a stop
}

class DownloadJob : public JobRunner {
protected:
    DownloadJob() {
        // Reads `release` when called, not when set up, so a test may change the member up to
        // withRelease(). The inspection below answers with `downloaded` in the same way and opens
        // no file.
        services.latestRelease = [this](const std::string&, const std::string&, std::stop_token) { return release; };
        services.inspect = [this](const std::filesystem::path& file) {
            inspected = file;
            return downloaded;
        };
    }

    /// The model with Acme's first model, its files firmware and its release.
    AppModel& withRelease() {
        auto& m = withCard(mountedCard("disk4", 7));
        m.setDeviceID("acme-one");
        // The lookup has to end first: without a release the start test fails and requestStart()
        // would leave no pending job.
        settleRelease();
        m.requestStart();
        return m;
    }

    ReleaseAsset release = asset("v1.2", "alpha-1.2.zip");
    FirmwareSource downloaded = filesSource("/cache/alpha-1.2.zip");
    std::filesystem::path inspected;
};

TEST_F(DownloadJob, DownloadsInspectsAndInstallsTheRelease) {
    std::string repo;
    services.download = [&](const ReleaseAsset& a, const std::string& r, const std::function<void(double)>& progress,
                            std::stop_token) {
        EXPECT_EQ(a, release);
        repo = r;
        // Half of the download, which the model must show as "50% of" the formatted size.
        progress(0.5);
        return std::filesystem::path("/cache/alpha-1.2.zip");
    };
    std::optional<FirmwareSource> installedSource;
    services.installFiles = [&](const Card&, const FirmwareSource& source, const DevicePreset&, const std::string&,
                                DiskImages, const ProgressCallback&, std::stop_token) {
        installedSource = source;
        // The last value says that the card is still in the reader. It adds the "Eject, then put
        // it in your device." sentence to the result, and the two warnings follow after a blank
        // line, one to a line.
        return InstallResult{"ALPHAOS, FAT32.", {"W1", "W2"}, true};
    };
    auto& m = withRelease();
    // A failed ASSERT inside settleRelease() ends that function but not this test, so the pending
    // job is checked before the job is run.
    ASSERT_TRUE(m.pendingJob());
    PhaseLog log;
    log.attach(m);
    runConfirmed();

    EXPECT_EQ(repo, "alpha/alpha");
    EXPECT_EQ(inspected, "/cache/alpha-1.2.zip");
    EXPECT_EQ(installedSource, downloaded);
    std::string title = "Downloading Alpha OS " + release.versionLabel();
    std::string size = formatByteCount(release.size, ByteCountStyle::decimal);
    ASSERT_GE(log.phases.size(), 4u);
    EXPECT_EQ(log.phases[0], Phase::working(title, {0, size}));
    EXPECT_EQ(log.phases[1], Phase::working(title, {0.5, "50% of " + size}));
    EXPECT_TRUE(log.everStoppable());
    // Follows the last download report directly: the inspection between them shows no phase of its
    // own.
    EXPECT_EQ(log.phases[2], Phase::working("Installing on CARD", {0, "Starting"}));
    EXPECT_EQ(m.phase(), Phase::succeeded("Firmware installed",
                                          "ALPHAOS, FAT32. Eject, then put it in your device.\n\nW1\nW2", "disk4",
                                          true));
    ASSERT_TRUE(m.resultCard());
    EXPECT_EQ(m.resultCard()->id(), "disk4");
}

TEST_F(DownloadJob, ABetaIsNamedInTheTitle) {
    release.isBeta = true;
    services.download = [&](auto&&...) { return std::filesystem::path("/cache/alpha-1.2.zip"); };
    services.installFiles = [&](auto&&...) { return InstallResult{"ALPHAOS, FAT32.", {}, false}; };
    auto& m = withRelease();
    // Puts the beta into the pending job itself, so the title is shown to follow the job's release
    // and not the model's beta setting.
    m.setPendingJob([&] {
        auto job = *m.pendingJob();
        job.release = release;
        return job;
    }());
    PhaseLog log;
    log.attach(m);
    runConfirmed();
    EXPECT_TRUE(log.sawTitle("Downloading Alpha OS " + release.versionLabel() + " beta"));
}

TEST_F(DownloadJob, AReleaseOfTheWrongKindFailsBeforeTheCard) {
    // The pending job is an install of files, but the inspection finds an image. The runner must
    // compare the two before it goes near the card, and its message names the file without its
    // folder.
    downloaded = imageSource("/cache/alpha-1.2.zip");
    services.download = [&](auto&&...) { return std::filesystem::path("/cache/alpha-1.2.zip"); };
    bool installed = false;
    services.installFiles = [&](auto&&...) {
        installed = true;
        return InstallResult{};
    };
    auto& m = withRelease();
    runConfirmed();
    EXPECT_FALSE(installed);
    EXPECT_EQ(m.phase(), Phase::failed("Install failed", FirmwareError::unsupported("alpha-1.2.zip").message()));
}

TEST_F(DownloadJob, StopWhileDownloading) {
    // Atomic because the download runs on a worker while the test reads the flag from its own
    // thread.
    std::atomic<bool> downloading{false};
    services.download = [&](const ReleaseAsset&, const std::string&, const std::function<void(double)>&,
                            std::stop_token token) -> std::filesystem::path {
        downloading = true;
        while (!token.stop_requested()) std::this_thread::sleep_for(1ms);
        throw CancellationError();
    };
    bool installed = false;
    services.installFiles = [&](auto&&...) {
        installed = true;
        return InstallResult{};
    };
    auto& m = withRelease();
    // Confirms by hand instead of through runConfirmed(), as the test has to act while the job is
    // still running.
    m.confirm(BackUpFirst::no);
    Task job = *m.jobTask();
    ASSERT_TRUE(queue().runUntil([&] { return downloading && m.canStop(); }));
    m.stop();
    ASSERT_TRUE(queue().runUntil([&] { return job.finished(); }));
    // Runs whatever is still posted when the task ends, so the phase, the dropped handle and the
    // new listing are in place for the checks.
    queue().drain();

    EXPECT_EQ(m.phase(), Phase::failed("Stopped", "Nothing was written."));
    EXPECT_FALSE(installed);
    EXPECT_FALSE(m.isStoppable());
    EXPECT_FALSE(m.jobTask());
    EXPECT_EQ(listCalls, 1);
}

TEST_F(DownloadJob, AStopThatLandsAfterTheDownloadIsCaughtByTheRunner) {
    Gate gate;
    services.download = [&](auto&&...) {
        gate.pass();
        return std::filesystem::path("/cache/alpha-1.2.zip");
    };
    bool inspectedFile = false;
    // Replaces the fixture's inspection with one that leaves a mark. The inspection is the next
    // step after the download, so an unset mark shows that the stop was caught between the two.
    services.inspect = [&](const std::filesystem::path&) {
        inspectedFile = true;
        return downloaded;
    };
    auto& m = withRelease();
    m.confirm(BackUpFirst::no);
    Task job = *m.jobTask();
    ASSERT_TRUE(queue().runUntil([&] { return gate.waitForArrival(0ms); }));
    m.stop(); // the download ignores it and finishes
    gate.open();
    ASSERT_TRUE(queue().runUntil([&] { return job.finished(); }));
    EXPECT_FALSE(inspectedFile);
    EXPECT_EQ(m.phase(), Phase::failed("Stopped", "Nothing was written."));
}

TEST_F(JobRunner, FlashResultAndTheCardItLeaves) {
    for (bool stillAttached : {false, true}) {
        services.flashImage = [&](const Card&, const FirmwareSource&, ReadBack readBack, DiskImages,
                                  const ProgressCallback&, std::stop_token) {
            EXPECT_EQ(readBack, ReadBack::skipped);
            return FlashResult{"Written and verified, 2.1 GB. Card ejected.", {}, stillAttached};
        };
        auto& m = withCard(mountedCard("disk4", 7));
        auto job = pending(Action::flash, imageSource());
        // The one setting that differs from pending()'s job: it must reach the flash step as
        // ReadBack::skipped.
        job.verify = false;
        m.setPendingJob(job);
        PhaseLog log;
        log.attach(m);
        runConfirmed();

        EXPECT_TRUE(log.everStoppable());
        EXPECT_EQ(m.phase(),
                  Phase::succeeded("Image flashed", "Written and verified, 2.1 GB. Card ejected.", "disk4", stillAttached));
        // An ejected card is gone from the reader, so its result has to outlive it and has no card
        // to offer. For a card still attached both are the other way round.
        EXPECT_EQ(m.resultOutlivesCard(), !stillAttached);
        EXPECT_EQ(m.resultCard().has_value(), stillAttached);

        // The card leaves the list: an ejected card's result stays, the other goes.
        setAttached({});
        bool listed = false;
        // The callback marks the end of the listing. Waiting for it matters, since the phase
        // changes only once the model has seen the empty list.
        m.refresh([&] { listed = true; });
        ASSERT_TRUE(queue().runUntil([&] { return listed; }));
        EXPECT_EQ(m.phase().kind(), stillAttached ? Phase::Case::idle : Phase::Case::succeeded);
        // Empty both times: the ejected card never had a result card, and the attached one lost it
        // together with its result.
        EXPECT_FALSE(m.resultCard());
    }
}

} // namespace FLINTEL_TEST_FILE
} // namespace flintel::test
