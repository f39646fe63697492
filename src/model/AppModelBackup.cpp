// Backing a card up into Documents and restoring a backup onto it, from the
// Card menu, and the backup that precedes an erase when the user asks for it.
// The copy runs on the job's worker; Stop reaches it through the job's token.
#include "model/AppModel.h"

#include "backup/BackupRestore.h"
#include "base/ByteCount.h"
#include "base/Error.h"
#include "base/Log.h"
#include "base/MainQueue.h"
#include "base/Text.h"

#include <algorithm>
#include <utility>

namespace flintel {

namespace {

const std::string kBackupLocation = ", in Documents \u203A Flintel Backups.";
const std::string kUnreadablePart = "\n\nThis Mac can't read part of the card, so that part wasn't copied.";

using CardBackup::fileCount;

std::string backupTitle(const Card& card) { return "Backing up " + card.displayName(); }
std::string restoreTitle(const Card& card) { return "Restoring to " + card.displayName(); }

// Registry IDs prove it is the same medium; one that can't be read proves nothing.
bool sameMedium(const Card& listed, const Card& reread) {
    return listed.registryID && reread.registryID && *listed.registryID == *reread.registryID;
}

// Every mount point must be a card volume of its own, where the system mounts volumes:
// one swapped for a link to a folder elsewhere is no card, so nothing is copied from
// or onto it. The copies make the same test again (CardBackup::requireCardVolumes).
bool allCardVolumes(const AppServices& services, const std::vector<std::string>& volumes) {
    return std::all_of(volumes.begin(), volumes.end(), [&](const std::string& v) { return services.isCardVolume(v); });
}

// The medium proved before a restore is still the one behind `volumes`, each still a card
// volume: read again now, as a job does right before it acts on the card once more.
bool stillTheCard(const AppServices& services, const Card& card, const std::vector<std::string>& volumes) {
    try {
        const Card now = services.readCard(card.id());
        return sameMedium(card, now) && now.mountPoints() == volumes && allCardVolumes(services, volumes);
    } catch (...) {
        log::caught("backup", "reading ", card.id(), " again after the restore");
        return false;
    }
}

// A partition the system can read would be mounted: one that isn't was skipped.
bool hasUnreadablePart(const Card& card) {
    return std::any_of(card.partitions.begin(), card.partitions.end(),
                       [](const Partition& p) { return !p.isEFI && !p.mountPoint; });
}

} // namespace

std::string BackupError::message() const {
    switch (case_) {
    case Case::cardChanged:
        return "The card changed, so nothing was backed up.";
    case Case::cardChangedBeforeRestore:
        return "The card changed, so nothing was restored.";
    case Case::backupsOnCard:
        return "Documents \u203A Flintel Backups is on this card, so nothing was backed up.";
    case Case::notABackup:
        break;
    }
    return "Choose one of the folders inside Flintel Backups.";
}

const std::vector<std::string>& AppModel::defaultBackupFolders() {
    static const std::vector<std::string> folders = {"Bios", "Saves", ".userdata", "Persistent", "Collections"};
    return folders;
}

BackupReport AppModel::backUpCard(const Card& card, const std::optional<std::vector<std::string>>& folders,
                                  std::stop_token token) {
    const std::string title = backupTitle(card);
    runOnMain([&] { setPhase(Phase::working(title, {0, "Starting"})); });

    Card reread;
    try {
        reread = services_.readCard(card.id());
    } catch (...) {
        log::caught("backup", "reading ", card.id(), " again before the backup");
        throw BackupError::cardChanged();
    }
    if (!sameMedium(card, reread) || reread.mountPoints().empty() || !allCardVolumes(services_, reread.mountPoints()))
        throw BackupError::cardChanged();

    std::filesystem::path destination = services_.newBackupFolder(card.displayName(), std::chrono::system_clock::now());
    // A backup onto the card itself is none: the erase that may follow takes it along.
    if (services_.isOnCard(destination.parent_path(), reread)) throw BackupError::backupsOnCard();
    // Titled: a late report of this backup must not move the erase that follows it.
    auto self = shared_from_this();
    const std::vector<std::string> volumes = reread.mountPoints();
    try {
        return services_.backUp(
            volumes, folders, destination,
            [self, title](const FormatProgress& p) { self->reportProgress(title, p.fraction, p.message); }, token,
            [&] {
                if (!stillTheCard(services_, card, volumes)) throw BackupError::cardChanged();
            });
    } catch (const CancellationError&) {
        throw;
    } catch (const BackupError&) {
        throw;
    } catch (...) {
        // A card pulled or swapped while it was read shows as a volume that isn't one or a
        // file that vanished: it is a changed card, not a fault of the copy.
        if (!stillTheCard(services_, card, volumes)) {
            log::caught("backup", "backing up ", card.id(), ", whose card changed");
            throw BackupError::cardChanged();
        }
        throw;
    }
}

bool AppModel::canBackUp() const {
    auto card = selectedCard();
    return card && !jobBusy() && !card->mountPoints().empty();
}

bool AppModel::canRestore() const {
    auto card = selectedCard();
    return canBackUp() && card->disk.isWritable;
}

void AppModel::backUp(BackupScope scope) {
    assertMainThread();
    if (!canBackUp()) return;
    auto card = selectedCard();
    setResultOutlivesCard(false);

    std::optional<std::vector<std::string>> folders;
    if (scope == BackupScope::saves) {
        folders = defaultBackupFolders();
        if (auto detected = CardBackup::detectFirmware(*card)) {
            const auto& known = CardBackup::foldersByFirmware();
            if (auto it = known.find(detected->id); it != known.end()) folders = it->second;
        }
    }

    setPhase(Phase::working(backupTitle(*card), {0, "Starting"}));
    setIsStoppable(true);
    setJobTask(startTask(
        [self = shared_from_this(), card = *card, folders](std::stop_token token) {
            self->runBackup(card, folders, token);
        },
        [&](const std::string& reason) {
            setPhase(Phase::failed("Backup failed", reason));
            setIsStoppable(false);
        }));
}

void AppModel::runBackup(const Card& card, const std::optional<std::vector<std::string>>& folders,
                         std::stop_token token) {
    Phase result;
    std::optional<std::filesystem::path> reveal;
    try {
        BackupReport report = backUpCard(card, folders, token);
        if (report.files < 1) {
            result = Phase::succeeded("Nothing to back up",
                                      folders ? "No " + join(*folders, ", ") + " folders with files."
                                              : "The card has no files.",
                                      card.id(), false);
        } else {
            std::string detail = fileCount(report.files) + ", " +
                                 formatByteCount(report.bytes, ByteCountStyle::file) + kBackupLocation;
            if (folders) {
                detail = join(report.folders, ", ") + ": " + detail;
            } else if (hasUnreadablePart(card)) {
                detail += kUnreadablePart;
            }
            result = Phase::succeeded("Backed up", detail, card.id(), false);
            reveal = report.destination;
        }
    } catch (const CancellationError&) {
        result = Phase::failed("Stopped", "Nothing was backed up.");
    } catch (...) {
        result = Phase::failed("Backup failed", describe(std::current_exception()));
    }

    bool missed = false;
    runOnMain([&] {
        setPhase(result);
        if (reveal && services_.revealInFileBrowser) services_.revealInFileBrowser(*reveal);
        setIsStoppable(false);
        if (jobTask_ && jobTask_->token() == token) setJobTask(std::nullopt);
        missed = std::exchange(listingMissed_, false);
    });
    // The backup leaves the card as it was, so the cards are listed again only
    // when the disks changed meanwhile: a card pulled during the copy must not
    // stay offered.
    if (missed) awaitRefresh();
}

void AppModel::restoreBackup() {
    assertMainThread();
    if (!canRestore()) return;
    auto card = selectedCard();
    if (!services_.chooseFolder) return;

    AppServices::FolderRequest request;
    try {
        request.directory = services_.backupsFolder();
    } catch (...) {
        // The chooser then opens where it likes.
        log::caught("backup", "finding the backups folder for the chooser");
    }
    request.message = "Choose a backup to copy onto " + card->displayName() + ".";
    request.prompt = "Restore";

    // The chooser is closed when its card leaves the list (see applyListing).
    restoreChooserCard_ = *card;
    std::weak_ptr<AppModel> weak = weak_from_this();
    services_.chooseFolder(request, [weak, card = *card](std::optional<std::filesystem::path> folder) {
        auto model = weak.lock();
        if (!model) return;
        model->restoreChooserCard_.reset();
        if (folder) model->startRestore(*folder, card);
    });
}

void AppModel::startRestore(const std::filesystem::path& folder, const Card& card) {
    assertMainThread();
    // The selection may have changed while the chooser was open: the folder was
    // chosen for that card only.
    if (!canRestore()) return;
    if (selectedCard()->id() != card.id()) return;

    setResultOutlivesCard(false);
    setPhase(Phase::working(restoreTitle(card), {0, "Starting"}));
    setIsStoppable(true);
    setJobTask(startTask(
        [self = shared_from_this(), folder, card](std::stop_token token) { self->runRestore(folder, card, token); },
        [&](const std::string& reason) {
            setPhase(Phase::failed("Restore failed", reason));
            setIsStoppable(false);
        }));
}

void AppModel::runRestore(const std::filesystem::path& folder, const Card& card, std::stop_token token) {
    const std::string title = restoreTitle(card);
    Phase result;
    std::vector<std::string> volumes;
    bool copied = false;
    std::optional<RestoreReport> restored;
    try {
        Card reread;
        try {
            reread = services_.readCard(card.id());
        } catch (...) {
            log::caught("backup", "reading ", card.id(), " again before the restore");
            throw BackupError::cardChangedBeforeRestore();
        }
        volumes = reread.mountPoints();
        if (!sameMedium(card, reread) || volumes.empty() || !allCardVolumes(services_, volumes))
            throw BackupError::cardChangedBeforeRestore();

        std::error_code ec;
        std::filesystem::path resolved = std::filesystem::weakly_canonical(folder, ec);
        if (ec) resolved = folder;
        std::filesystem::path root;
        try {
            root = services_.backupsFolder();
        } catch (...) {
            log::caught("backup", "finding the backups folder to check the chosen one");
            throw BackupError::notABackup();
        }
        if (!CardBackup::isBackupFolder(resolved, root, volumes)) throw BackupError::notABackup();

        copied = true;
        auto self = shared_from_this();
        const RestoreReport report = services_.restore(
            resolved, volumes,
            [self, title](const FormatProgress& p) { self->reportProgress(title, p.fraction, p.message); }, token,
            [&] {
                if (!stillTheCard(services_, card, volumes)) throw CardBackup::Failure::cardChanged({});
            });
        restored = report;

        if (report.files < 1) {
            result = Phase::succeeded("Nothing to restore",
                                      report.kept > 0 ? "The card already has every file." : "The backup has no files.",
                                      card.id(), false);
        } else {
            std::string detail =
                fileCount(report.files) + ", " + formatByteCount(report.bytes, ByteCountStyle::file) + ".";
            if (report.kept > 0) detail += " Kept " + fileCount(report.kept) + " already on the card.";
            detail += " Eject before unplugging.";
            result = Phase::succeeded("Restored", detail, card.id(), false);
        }
    } catch (const CancellationError&) {
        result = Phase::failed("Stopped", "Files copied so far are on the card.");
    } catch (...) {
        result = Phase::failed("Restore failed", describe(std::current_exception()));
    }

    // A card pulled while the copy ran, or swapped for another with a volume of the same
    // name, is no card restored, whatever the copy counted.
    const bool sameCard = copied && stillTheCard(services_, card, volumes);
    if (restored && !sameCard)
        result = Phase::failed("Restore failed",
                               CardBackup::Failure::cardChanged({restored->files, restored->bytes}).message());

    runOnMain([&] { setIsStoppable(false); });
    // Whatever the copy wrote, finished or not, goes onto the card without the
    // macOS files the copy may have brought along; only onto that card, proved again
    // right before each volume, never onto another that took its place.
    if (sameCard) {
        for (const auto& volume : volumes) {
            if (!stillTheCard(services_, card, volumes)) break;
            try {
                services_.cleanCard(card, volume);
            } catch (...) {
                // Counts and warnings of this pass are not shown.
                log::caught("backup", "cleaning ", volume, " after the restore");
            }
        }
        // A card swapped while it was cleaned is no card to eject: the result says the
        // card changed, and what the restore had copied onto it.
        if (restored && !stillTheCard(services_, card, volumes))
            result = Phase::failed("Restore failed",
                                   CardBackup::Failure::cardChanged({restored->files, restored->bytes}).message());
    }
    runOnMain([&] {
        setPhase(result);
        if (jobTask_ && jobTask_->token() == token) setJobTask(std::nullopt);
    });
    awaitRefresh();
}

} // namespace flintel
