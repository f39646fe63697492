#pragma once
// The one observable object behind the window, the menus, the application
// delegate and the updater: the catalog in use, the card list, the user's
// selection, the chosen firmware file and its release, the job phase and the
// tasks the model runs.
//
// All state belongs to the main thread. Work on other threads runs as
// flintel::Task workers that post their results back through mainQueue() and
// re-test their cancellation there before they write anything.
//
// Observed properties follow one write rule: a value equal to the stored one is
// stored silently (its after-change effect, where it has one, still runs); a
// different value is stored, its effect runs, and then every subscriber hears
// the property's name once.
#include "backup/FirmwareDetection.h"
#include "base/Error.h"
#include "base/FormatProgress.h"
#include "base/Task.h"
#include "catalog/Catalog.h"
#include "disk/Card.h"
#include "disk/DiskWatcher.h"
#include "disk/VolumeName.h"
#include "model/AppServices.h"
#include "model/BackupError.h"
#include "model/FirmwareChoice.h"
#include "model/FirmwareOption.h"
#include "model/JobPhase.h"
#include "model/JobRequests.h"
#include "model/PendingJob.h"
#include "model/SettingsStore.h"
#include "releases/FirmwareDownloader.h"
#include "writing/FirmwareSource.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace flintel {

class AppModel : public std::enable_shared_from_this<AppModel> {
    struct Passkey {};

public:
    // ---- Value types (each in a header of its own) ------------------------------

    using Phase = JobPhase;
    using FirmwareChoice = flintel::FirmwareChoice;
    using Action = JobAction;
    using FirmwareOption = flintel::FirmwareOption;
    using PendingJob = flintel::PendingJob;
    using BackupError = flintel::BackupError;

    /// The observed properties, named for subscribers.
    enum class Property {
        catalogVersion,
        devices,
        catalog,
        cards,
        hasLoaded,
        listError,
        selectedCardID,
        deviceID,
        firmwareChoice,
        volumeName,
        genericFilesystem,
        verifyAfterFlash,
        phase,
        pendingJob,
        customFirmware,
        firmwareError,
        checksumNote,
        isInspectingFirmware,
        latestRelease,
        betaRelease,
        usesBeta,
        releaseError,
        isCheckingRelease,
        jobTask,
        makes,
        isStoppable,
    };

    /// Called on the main thread after an observed property changed.
    using Observer = std::function<void(Property)>;

    /// Keeps a subscription alive; destroying or cancelling it ends it. It may
    /// outlive the model.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription&& other) noexcept;
        Subscription& operator=(Subscription&& other) noexcept;
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        ~Subscription();
        /// Ends the subscription; the observer is not called again.
        void cancel();

    private:
        friend class AppModel;
        struct Registry;
        Subscription(std::weak_ptr<Registry> registry, uint64_t id) : registry_(std::move(registry)), id_(id) {}
        std::weak_ptr<Registry> registry_;
        uint64_t id_ = 0;
    };

    /// A firmware found on a card and the catalog entry it stands for.
    using DetectedFirmware = std::pair<CatalogFirmware, std::optional<std::string>>;

    /// The folders a saves backup copies when the card's firmware has no list of its own.
    static const std::vector<std::string>& defaultBackupFolders();

    /// The delay that merges a burst of disk events into one listing.
    static constexpr std::chrono::milliseconds kDiskEventDelay{400};

    // ---- Creation -----------------------------------------------------------

    /// Builds the model from the start-up catalog and the settings store (none
    /// disables saving), chooses the saved device and restores its saved firmware.
    /// Main thread.
    static std::shared_ptr<AppModel> create(const Catalog& catalog, std::shared_ptr<SettingsStore> defaults,
                                            AppServices services);

    AppModel(Passkey, const Catalog& catalog, std::shared_ptr<SettingsStore> defaults, AppServices services);
    ~AppModel();
    AppModel(const AppModel&) = delete;
    AppModel& operator=(const AppModel&) = delete;

    /// Calls `observer` after every change of an observed property. Main thread.
    [[nodiscard]] Subscription subscribe(Observer observer);

    // ---- Observed state -----------------------------------------------------

    int64_t catalogVersion() const { return catalogVersion_; }
    void setCatalogVersion(int64_t value);
    const std::vector<DevicePreset>& devices() const { return devices_; }
    void setDevices(std::vector<DevicePreset> value);
    /// The firmware entries of the catalog in use.
    const std::vector<CatalogFirmware>& catalog() const { return catalog_; }
    void setCatalog(std::vector<CatalogFirmware> value);
    /// The eligible cards of the last applied listing.
    const std::vector<Card>& cards() const { return cards_; }
    void setCards(std::vector<Card> value);
    /// True once the first card listing has finished, well or not.
    bool hasLoaded() const { return hasLoaded_; }
    void setHasLoaded(bool value);
    /// The message of the last failed listing.
    const std::optional<std::string>& listError() const { return listError_; }
    void setListError(std::optional<std::string> value);
    const std::optional<std::string>& selectedCardID() const { return selectedCardID_; }
    void setSelectedCardID(std::optional<std::string> value);
    /// The id of the chosen device. Every write, equal or not, syncs the firmware
    /// choice and saves the selection.
    const std::string& deviceID() const { return deviceID_; }
    void setDeviceID(std::string value);
    /// Every write saves the selection; a different choice checks the release first.
    const FirmwareChoice& firmwareChoice() const { return firmwareChoice_; }
    void setFirmwareChoice(FirmwareChoice value);
    const std::string& volumeName() const { return volumeName_; }
    void setVolumeName(std::string value);
    /// The format of the generic device. Choosing FAT32 upper-cases the volume name.
    DevicePreset::Filesystem genericFilesystem() const { return genericFilesystem_; }
    void setGenericFilesystem(DevicePreset::Filesystem value);
    bool verifyAfterFlash() const { return verifyAfterFlash_; }
    void setVerifyAfterFlash(bool value);
    const Phase& phase() const { return phase_; }
    void setPhase(Phase value);
    const std::optional<PendingJob>& pendingJob() const { return pendingJob_; }
    void setPendingJob(std::optional<PendingJob> value);
    const std::optional<FirmwareSource>& customFirmware() const { return customFirmware_; }
    void setCustomFirmware(std::optional<FirmwareSource> value);
    const std::optional<std::string>& firmwareError() const { return firmwareError_; }
    void setFirmwareError(std::optional<std::string> value);
    const std::optional<std::string>& checksumNote() const { return checksumNote_; }
    void setChecksumNote(std::optional<std::string> value);
    bool isInspectingFirmware() const { return isInspectingFirmware_; }
    void setIsInspectingFirmware(bool value);
    const std::optional<ReleaseAsset>& latestRelease() const { return latestRelease_; }
    void setLatestRelease(std::optional<ReleaseAsset> value);
    const std::optional<ReleaseAsset>& betaRelease() const { return betaRelease_; }
    void setBetaRelease(std::optional<ReleaseAsset> value);
    bool usesBeta() const { return usesBeta_; }
    void setUsesBeta(bool value);
    const std::optional<std::string>& releaseError() const { return releaseError_; }
    void setReleaseError(std::optional<std::string> value);
    bool isCheckingRelease() const { return isCheckingRelease_; }
    void setIsCheckingRelease(bool value);
    /// The running job's task; Stop cancels it. Compared by identity.
    const std::optional<Task>& jobTask() const { return jobTask_; }
    void setJobTask(std::optional<Task> value);
    /// The rows of the Make picker.
    const std::vector<std::string>& makes() const { return makes_; }
    void setMakes(std::vector<std::string> value);
    bool isStoppable() const { return isStoppable_; }
    void setIsStoppable(bool value);

    // ---- Unobserved state ---------------------------------------------------

    /// The generation number of card listings.
    int64_t refreshCount() const { return refreshCount_; }
    /// A succeeded result stays on screen after its card left the list.
    bool resultOutlivesCard() const { return resultOutlivesCard_; }
    void setResultOutlivesCard(bool value);
    /// The default volume name last applied.
    const std::string& appliedDefaultName() const { return appliedDefaultName_; }
    /// Per make, the device id last used with it.
    const std::map<std::string, std::string>& lastModel() const { return lastModel_; }
    /// The pending delayed card refresh, the running release lookup and file
    /// inspection (invalid handles when there is none).
    const Task& refreshTask() const { return refreshTask_; }
    const Task& releaseTask() const { return releaseTask_; }
    const Task& inspectTask() const { return inspectTask_; }
    /// The disk watcher, once started (absent when the disks can't be watched).
    const DiskWatcher* watcher() const { return watcher_.get(); }

    // ---- Derived values -----------------------------------------------------

    /// The release the next job would use: the beta when picked and present.
    std::optional<ReleaseAsset> release() const;
    /// The device named by deviceID, else the first device, else the generic preset.
    DevicePreset selectedDevice() const;
    std::string selectedMake() const;
    /// Chooses make `make`, returning to the model last used with it.
    void setSelectedMake(const std::string& make);
    /// The devices of the selected device's make, in catalog order.
    std::vector<DevicePreset> models() const;
    /// The firmware the selected device offers, overrides merged, device order.
    std::vector<FirmwareOption> availableFirmware() const;
    /// The offered option of a latest choice; absent for none, custom and ids not offered.
    std::optional<FirmwareOption> selectedFirmware() const;
    /// The selected device offers no firmware and its make is "Any Device".
    bool isGeneric() const;
    /// The format the card will get.
    DevicePreset::Filesystem effectiveFilesystem() const;
    /// What is wrong with the volume name for the effective format; absent when valid.
    std::optional<VolumeName::Problem> nameProblem() const;
    /// What the primary button does.
    Action action() const;
    /// The device's and the firmware option's notes joined by one space.
    std::optional<std::string> note() const;
    /// The catalog firmware found on the selected card, with its version text.
    std::optional<DetectedFirmware> detectedFirmware() const;
    /// The firmware's name as the confirmation shows it.
    std::optional<std::string> firmwareName() const;

    /// The device used when the catalog has no devices.
    static const DevicePreset& genericPreset();
    /// The distinct makes of `devices` in order of first appearance.
    static std::vector<std::string> uniqueMakes(const std::vector<DevicePreset>& devices);

    // ---- Selection operations -----------------------------------------------

    /// Writes "lastDevice" and "lastFirmware"; nothing without a store.
    void saveSelection();
    /// After a device change: keeps a custom choice, else picks the device's first
    /// option or none, checks its release and applies the default volume name.
    void syncFirmwareChoice();
    /// Lets the volume name follow the default of the chosen device and firmware
    /// unless the user typed a name of their own.
    void applyDefaultName();

    // ---- Release lookup -----------------------------------------------------

    /// Resets everything that depends on the chosen firmware and, for a firmware
    /// published as releases, starts the one release lookup. Main thread.
    void checkRelease();

    // ---- Progress -----------------------------------------------------------

    /// Carries a job step's report to the main thread. Any thread; never waits.
    void reportProgress(double fraction, std::string message);
    /// Replaces the working phase's progress unless the phase is not working or
    /// the fraction is lower than the current one (NaN never passes). Main thread.
    void applyProgress(double fraction, std::string message);
    /// A download's report: "<percent>% of <size>". Any thread; never waits.
    void reportDownloadProgress(const ReleaseAsset& asset, double fraction);
    /// The titled report of the backup and restore jobs. Any thread; never waits.
    void reportProgress(std::string title, double fraction, std::string message);
    /// As applyProgress, and only while the working phase has this title. Main thread.
    void applyProgress(const std::string& title, double fraction, std::string message);
    /// The message of a download report for an asset of `size` bytes.
    static std::string downloadProgressMessage(double fraction, int64_t size);

    // ---- Card list and catalog ----------------------------------------------

    /// Once: starts the disk watcher, lists the cards and fetches a newer catalog.
    void start();
    /// Lists the cards after `delay`; a newer request replaces a pending one.
    void refresh(std::chrono::steady_clock::duration delay);
    /// Lists the cards now (not while a job works) and reconciles the selection,
    /// the shown result and the pending job with the list. `done` runs on the main
    /// thread once the listing was applied or dropped. Main thread.
    void refresh(std::function<void()> done = {});
    /// Adopts a newer catalog while no job works or waits, repairing the selection.
    void applyCatalog(const Catalog& catalog);

    // ---- Custom firmware file -----------------------------------------------

    /// Takes a file the user chose or dropped: it becomes the custom choice (a
    /// download-page firmware keeps its choice) and is inspected, and checked
    /// against the firmware's published list where there is one, in the
    /// background. A newer file, removeCustomFirmware() and checkRelease() cancel
    /// the inspection, which then changes nothing. Main thread; returns at once.
    void useFirmwareFile(const std::filesystem::path& file);
    /// The file row's "Remove": forgets the chosen file at once. Main thread.
    void removeCustomFirmware();
    /// The checksum-list address of `option`, "{key}" filled in; absent when the
    /// firmware names no list, the option lacks a needed key, or it isn't a URL.
    static std::optional<std::string> checksumListURL(const FirmwareOption& option);

    // ---- Format, install and flash jobs ----------------------------------------

    /// A card is selected and writable, no job works or is about to, the firmware
    /// is ready and (except for a flash) the volume name is valid. Main thread.
    bool canStart() const;
    /// Whether "Verify after writing" can be changed: not while a job works or is
    /// about to, whose choice was taken when it was confirmed. Main thread.
    bool canChangeVerify() const;
    /// The primary button: fills pendingJob for the confirmation, or does nothing
    /// when canStart() is false. Main thread.
    void requestStart();
    /// The confirmation: takes pendingJob and runs it in jobTask, backing the whole
    /// card up first when asked. Nothing happens without a pending job, or while
    /// another job works (the pending job then stays). Main thread.
    void confirm(BackUpFirst backUpFirst);
    /// The confirmation alert's answer, in one step: Cancel drops the pending job;
    /// the erase answers confirm it (with a backup first for backUpThenErase).
    /// Either way no job awaits confirmation afterwards. Main thread.
    void answerConfirmation(ConfirmationAnswer answer);
    /// Stop is offered: a job works in jobTask and may be stopped now. Main thread.
    bool canStop() const;
    /// Stop: cancels jobTask; the job ends with its stopped result. Main thread.
    void stop();
    /// The card of a succeeded result that offers "Eject", while it is listed.
    std::optional<Card> resultCard() const;
    /// "\n\nBacked up to Documents › Flintel Backups.": the line a job's result
    /// ends with after a backup first that copied files.
    static const std::string& backupNote();

    // ---- Backup and restore jobs -------------------------------------------------

    /// "Back Up Everything" or "Back Up Saves" of the selected card, run in
    /// jobTask. Nothing happens unless canBackUp(). Main thread.
    void backUp(BackupScope scope);
    /// A card is selected and listed, it has mounted volumes, and no job works
    /// or is about to. Main thread.
    bool canBackUp() const;
    /// As canBackUp(), and the card is writable. Main thread.
    bool canRestore() const;
    /// "Restore Backup…": asks for a backup folder to copy onto the selected card;
    /// the chosen folder goes to startRestore(). Nothing happens without a selected
    /// writable card with mounted volumes, or while a job works. Main thread.
    void restoreBackup();
    /// Restores `folder` onto `card` (the card the folder chooser was opened for)
    /// in jobTask, when that card is still the selected one and may be restored
    /// onto. Main thread.
    void startRestore(const std::filesystem::path& folder, const Card& card);

    // ---- Clean and eject jobs ----------------------------------------------------

    /// "Clean": removes macOS files from every mounted volume of the selected card.
    /// Nothing happens unless canClean(). Cannot be stopped. Main thread.
    void clean();
    /// A card is selected and listed, it is writable with mounted volumes, and no
    /// job works or is about to (a confirmed job that hasn't begun counts). Main thread.
    bool canClean() const;
    /// "Eject" of `card`, or of the selected card when none is given. Nothing
    /// happens without a card or while a job works. Main thread.
    void eject(std::optional<Card> card = std::nullopt);
    /// A card is selected and listed, and no job works or is about to. Main thread.
    bool canEject() const;

    // ---- The result ----------------------------------------------------------------

    /// The result's "Eject": the eject job of resultCard(); nothing without one
    /// or while a job works. Main thread.
    void ejectResult();
    /// The result's "Clear": back to idle; nothing while a job works. Main thread.
    void clearResult();

private:
    template <typename T>
    void assign(Property property, T& slot, T value);
    template <typename T, typename Effect>
    void assign(Property property, T& slot, T value, Effect effect);
    void notify(Property property);

    using FetchCatalog = decltype(AppServices::fetchCatalog);

    void restoreLastFirmware();
    /// The body of the catalog task: fetches a newer catalog off the main thread
    /// and applies it there while the model exists.
    static void refreshCatalog(std::weak_ptr<AppModel> weak, const FetchCatalog& fetch, int64_t version,
                               std::stop_token token);
    void lookUpRelease(const FirmwareOption& option, std::stop_token token);
    void applyListing(int64_t generation, std::optional<std::vector<Card>> cards,
                      const std::optional<std::string>& error);
    std::optional<Card> selectedCard() const;
    /// A job works or a confirmed one is about to: no other job may start.
    bool jobBusy() const;

    // Bodies of the tasks; each runs on its task's worker thread and does every
    // model read and write in blocks on the main thread.
    void inspectCustomFirmware(const std::filesystem::path& url, const std::optional<std::string>& checksumURL,
                               const std::optional<FirmwareOption>& option, std::stop_token token);
    void runJob(const PendingJob& job, BackUpFirst backUpFirst, std::stop_token token);
    BackupReport backUpCard(const Card& card, const std::optional<std::vector<std::string>>& folders,
                            std::stop_token token);
    void runBackup(const Card& card, const std::optional<std::vector<std::string>>& folders,
                   std::stop_token token);
    void runRestore(const std::filesystem::path& folder, const Card& card, std::stop_token token);
    void runClean(const Card& card);
    /// Runs the eject job of `card` in the background; the working phase is written.
    void runEject(Card card);
    void runEjectJob(const Card& card);
    /// Lists the cards again and returns once the listing was applied or dropped.
    void awaitRefresh();
    /// Starts `body` as a task. When the system can't start its thread (a limit on
    /// processes), `refused` gets the reason on the calling thread instead and nothing
    /// is returned: thrown on the main thread, the error would end the program.
    static std::optional<Task> startTask(std::function<void(std::stop_token)> body,
                                         const std::function<void(const std::string&)>& refused);
    /// The progress target handed to the card jobs.
    ProgressCallback progressTarget();

    AppServices services_;
    std::shared_ptr<Subscription::Registry> registry_;

    int64_t catalogVersion_ = 0;
    std::vector<DevicePreset> devices_;
    std::vector<CatalogFirmware> catalog_;
    std::vector<Card> cards_;
    bool hasLoaded_ = false;
    std::optional<std::string> listError_;
    std::optional<std::string> selectedCardID_;
    std::string deviceID_;
    FirmwareChoice firmwareChoice_;
    std::string volumeName_;
    DevicePreset::Filesystem genericFilesystem_ = DevicePreset::Filesystem::fat32;
    bool verifyAfterFlash_ = true;
    Phase phase_;
    std::optional<PendingJob> pendingJob_;
    /// The card the open restore chooser was opened for; none while it is closed.
    std::optional<Card> restoreChooserCard_;
    std::optional<FirmwareSource> customFirmware_;
    std::optional<std::string> firmwareError_;
    std::optional<std::string> checksumNote_;
    bool isInspectingFirmware_ = false;
    std::optional<ReleaseAsset> latestRelease_;
    std::optional<ReleaseAsset> betaRelease_;
    bool usesBeta_ = false;
    std::optional<std::string> releaseError_;
    bool isCheckingRelease_ = false;
    std::unique_ptr<DiskWatcher> watcher_;
    Task refreshTask_;
    int64_t refreshCount_ = 0;
    /// A listing was asked for while a job worked (a card came or went): the
    /// job lists the cards when it ends, even one that leaves the card as it was.
    bool listingMissed_ = false;
    Task releaseTask_;
    Task inspectTask_;
    bool resultOutlivesCard_ = false;
    std::string appliedDefaultName_;
    std::shared_ptr<SettingsStore> defaults_;
    std::optional<Task> jobTask_;
    std::vector<std::string> makes_;
    std::map<std::string, std::string> lastModel_;
    bool isStoppable_ = false;

    bool started_ = false;
    bool restoresFirmware_ = false;
};

} // namespace flintel
