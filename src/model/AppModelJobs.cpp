// The jobs behind the primary button: formatting a card, installing a firmware
// file set on it and flashing an image onto it. The user asks, confirms, and the
// runner backs the card up when asked, fetches and inspects the release, hands
// the card work to its job and turns the outcome into the result on screen.
#include "model/AppModel.h"

#include "base/ByteCount.h"
#include "base/Error.h"
#include "base/MainQueue.h"
#include "base/Text.h"
#include "disk/CardChecks.h"
#include "writing/ImageWriter.h"

#include <algorithm>
#include <future>

namespace flintel {

namespace {

const std::string kInstallSuffix = " Eject, then put it in your device.";

struct Titles {
    std::string working;
    std::string success;
    std::string failure;
};

Titles titlesFor(AppModel::Action action, const std::string& card) {
    switch (action) {
    case AppModel::Action::format:
        return {"Formatting " + card, "Card ready", "Format failed"};
    case AppModel::Action::installFiles:
        return {"Installing on " + card, "Firmware installed", "Install failed"};
    case AppModel::Action::flash:
        break;
    }
    return {"Flashing " + card, "Image flashed", "Flash failed"};
}

std::string warningBlock(const std::vector<std::string>& warnings) {
    if (warnings.empty()) return {};
    return "\n\n" + join(warnings, "\n");
}

bool isFlashStop(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const FlashError& flash) {
        return flash.kind() == FlashError::Kind::cancelled;
    } catch (...) {
        return false;
    }
}

// What a backup before the erase holds once another card was found in the reader after
// the erase: the card the user confirmed, which need not be the card that was erased.
std::string backupOfTheConfirmedCard(const std::filesystem::path& backup) {
    return "\n\nDocuments \u203A Flintel Backups \u203A " + backup.filename().string() +
           " holds the card you confirmed, backed up before the card in the reader changed.";
}

/// The result of a job that ended with `error`. A stop is told as such whatever
/// step it hit, and never carries the backup note: nothing new was erased. A backup
/// made before it is named by `backup` (empty when none holds a file).
AppModel::Phase failurePhase(const std::exception_ptr& error, const Titles& titles, bool duringBackup,
                             const std::string& backupNote, const std::filesystem::path& backup) {
    using Phase = AppModel::Phase;
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return Phase::failed("Stopped", "Nothing was written.");
    } catch (const FlashError& flash) {
        // Stopped after the first chunk reached the card: its message says the card is partly written.
        if (flash.kind() == FlashError::Kind::cancelled) return Phase::failed("Stopped", flash.message());
    } catch (const InstallError& install) {
        if (isFlashStop(install.underlying())) return Phase::failed("Stopped", install.message());
    } catch (...) {
        // Any other error is the job's failure, told below with its own message.
    }
    if (duringBackup) {
        // A system's message may end without a full stop; the sentence after it
        // must still read apart.
        std::string message = describe(error);
        if (!message.empty() && message.back() != '.' && message.back() != '!' && message.back() != '?') message += '.';
        return Phase::failed("Backup failed", message + " Nothing was erased.");
    }
    if (!backupNote.empty() && FormatError::holds(error, FormatError::Kind::changedAfterErase))
        return Phase::failed(titles.failure, describe(error) + backupOfTheConfirmedCard(backup));
    return Phase::failed(titles.failure, describe(error) + backupNote);
}

} // namespace

const std::string& AppModel::backupNote() {
    static const std::string note = "\n\nBacked up to Documents \u203A Flintel Backups.";
    return note;
}

bool AppModel::jobBusy() const {
    // Between a confirmation and the runner's first step the phase still shows
    // the old state, but the job is already on its way.
    return phase_.isWorking() || jobTask_.has_value();
}

bool AppModel::canChangeVerify() const { return !jobBusy(); }

bool AppModel::canStart() const {
    auto card = selectedCard();
    if (!card) return false;
    if (jobBusy()) return false;
    if (!card->disk.isWritable) return false;

    switch (firmwareChoice_.kind()) {
    case FirmwareChoice::Case::none:
        break;
    case FirmwareChoice::Case::custom:
        if (!customFirmware_ || isInspectingFirmware_) return false;
        break;
    case FirmwareChoice::Case::latest: {
        const std::string& id = firmwareChoice_.firmwareID();
        auto entry = std::find_if(catalog_.begin(), catalog_.end(), [&](const auto& f) { return f.id == id; });
        bool hasPage = entry != catalog_.end() && entry->page;
        if (hasPage) {
            if (!customFirmware_ || isInspectingFirmware_) return false;
        } else if (!latestRelease_) {
            return false;
        }
        break;
    }
    }

    if (action() == Action::flash) return true;
    return !nameProblem();
}

void AppModel::requestStart() {
    assertMainThread();
    if (!canStart()) return;
    auto card = selectedCard();
    if (!card) return;

    auto option = selectedFirmware();
    bool hasPage = option && option->firmware.page;

    PendingJob job;
    job.card = *card;
    job.action = action();
    job.device = selectedDevice();
    job.device.filesystem = effectiveFilesystem();
    job.name = volumeName_;
    job.verify = verifyAfterFlash_;
    job.diskImages = DiskImages::refused; // for every job
    if (option) job.catalogFirmware = option->firmware;
    if (option && !hasPage) job.release = release();
    if (firmwareChoice_.isCustom() || hasPage) job.source = customFirmware_;
    job.firmwareName = firmwareName();
    job.note = note();
    setPendingJob(std::move(job));
}

void AppModel::answerConfirmation(ConfirmationAnswer answer) {
    assertMainThread();
    if (answer != ConfirmationAnswer::cancel) {
        confirm(answer == ConfirmationAnswer::backUpThenErase ? BackUpFirst::yes : BackUpFirst::no);
    }
    // A confirmation refused because another job started meanwhile drops the job
    // too: the alert that showed it is gone.
    setPendingJob(std::nullopt);
}

void AppModel::confirm(BackUpFirst backUpFirst) {
    assertMainThread();
    if (!pendingJob_) return;
    // A job started from the menu while the alert was up keeps the card; the
    // confirmation waits until it has ended.
    if (jobBusy()) return;
    PendingJob job = std::move(*pendingJob_);
    setPendingJob(std::nullopt);
    setResultOutlivesCard(false);
    const std::string failure = titlesFor(job.action, job.card.displayName()).failure;
    // The worker's first model step is a block on the main thread, so it runs
    // after this turn, with jobTask already set.
    setJobTask(startTask(
        [self = shared_from_this(), job = std::move(job), backUpFirst](std::stop_token token) {
            self->runJob(job, backUpFirst, token);
        },
        [&](const std::string& reason) { setPhase(Phase::failed(failure, reason)); }));
}

bool AppModel::canStop() const { return phase_.isWorking() && jobTask_ && isStoppable_; }

void AppModel::stop() {
    assertMainThread();
    if (jobTask_) jobTask_->cancel();
}

std::optional<Card> AppModel::resultCard() const {
    if (phase_.kind() != Phase::Case::succeeded || !phase_.ejectNext()) return std::nullopt;
    for (const auto& card : cards_) {
        if (card.id() == phase_.cardID()) return card;
    }
    return std::nullopt;
}

ProgressCallback AppModel::progressTarget() {
    return [self = shared_from_this()](const FormatProgress& progress) {
        self->reportProgress(progress.fraction, progress.message);
    };
}

void AppModel::awaitRefresh() {
    auto listed = std::make_shared<std::promise<void>>();
    auto done = listed->get_future();
    mainQueue().post([self = shared_from_this(), listed] { self->refresh([listed] { listed->set_value(); }); });
    done.wait();
}

void AppModel::runJob(const PendingJob& job, BackUpFirst backUpFirst, std::stop_token token) {
    const Card& card = job.card;
    const Titles titles = titlesFor(job.action, card.displayName());
    std::string note;
    std::filesystem::path backup;
    bool duringBackup = false;
    std::optional<Phase> result;
    bool flashLeftCard = false;

    try {
        if (backUpFirst == BackUpFirst::yes) {
            duringBackup = true;
            runOnMain([&] { setIsStoppable(true); });
            BackupReport report = backUpCard(card, std::nullopt, token);
            runOnMain([&] { setIsStoppable(false); });
            duringBackup = false;
            if (report.files >= 1) {
                note = backupNote();
                backup = report.destination;
            }
        }

        std::optional<FirmwareSource> source = job.source;
        if (job.catalogFirmware && job.release) {
            const ReleaseAsset& release = *job.release;
            std::string title = "Downloading " + job.catalogFirmware->name + " " + release.versionLabel();
            if (release.isBeta) title += " beta";
            runOnMain([&] {
                setIsStoppable(true);
                setPhase(Phase::working(title, {0, formatByteCount(release.size, ByteCountStyle::decimal)}));
            });
            auto self = shared_from_this();
            std::filesystem::path file = services_.download(
                release, job.catalogFirmware->repo,
                [self, release](double fraction) { self->reportDownloadProgress(release, fraction); }, token);
            checkCancellation(token);
            source = services_.inspect(file);
            checkCancellation(token);
            bool fits = job.action == Action::flash ? source->kind.isImage() : source->kind.isFiles();
            if (!fits) throw FirmwareError::unsupported(release.name);
            runOnMain([&] { setIsStoppable(false); });
        }

        auto opening = Phase::working(titles.working, {0, "Starting"});
        switch (job.action) {
        case Action::format: {
            runOnMain([&] { setPhase(opening); });
            std::string detail =
                services_.formatSteps(card, job.device, job.name, job.diskImages, progressTarget(), token);
            result = Phase::succeeded(titles.success, detail + note, card.id(), false);
            break;
        }
        case Action::installFiles: {
            if (!source) throw FirmwareError::empty("The firmware");
            runOnMain([&] { setPhase(opening); });
            InstallResult installed = services_.installFiles(card, *source, job.device, job.name,
                                                             job.diskImages, progressTarget(), token);
            std::string detail = installed.summary;
            if (installed.ejectNext) detail += kInstallSuffix;
            detail += warningBlock(installed.warnings) + note;
            result = Phase::succeeded(titles.success, detail, card.id(), installed.ejectNext);
            break;
        }
        case Action::flash: {
            if (!source) throw FirmwareError::empty("The image");
            runOnMain([&] {
                setIsStoppable(true);
                setPhase(opening);
            });
            FlashResult flashed =
                services_.flashImage(card, *source, job.verify ? ReadBack::follows : ReadBack::skipped, job.diskImages, progressTarget(), token);
            // A card the job ejected itself leaves the list; its result stays.
            flashLeftCard = !flashed.ejectNext;
            result = Phase::succeeded(titles.success, flashed.summary + warningBlock(flashed.warnings) + note,
                                      card.id(), flashed.ejectNext);
            break;
        }
        }
    } catch (...) {
        result = failurePhase(std::current_exception(), titles, duringBackup, note, backup);
    }

    runOnMain([&] {
        if (result->kind() == Phase::Case::succeeded && job.action == Action::flash)
            setResultOutlivesCard(flashLeftCard);
        setPhase(*result);
        setIsStoppable(false);
        if (jobTask_ && jobTask_->token() == token) setJobTask(std::nullopt);
    });
    awaitRefresh();
}

} // namespace flintel
