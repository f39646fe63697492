/*
 * Turns the update framework's callbacks into two observable values and delays a relaunch that
 * would interrupt a working job. The controller calls the delegate, which reaches the updater
 * through a weak pointer, and the updater emits a signal only when a stored value differs. A held
 * relaunch is a continuation that one-shot subscriptions carry from one phase change to the next,
 * until the phase is idle or the model is gone.
 */
#include "app/AppUpdater.h"

#include "base/MainQueue.h"

namespace flintel {

// ---- Delegate -----------------------------------------------------------------

void AppUpdater::Delegate::noteUpdateFound(bool handledByFramework, const UpdateItem& item) {
    AppUpdater* owner = updater.data();
    if (!owner || handledByFramework) return;
    owner->setAvailableVersion(item.displayVersion);
}

void AppUpdater::Delegate::noteSessionEnded() {
    if (AppUpdater* owner = updater.data()) owner->setAvailableVersion(std::nullopt);
}

bool AppUpdater::Delegate::holdRelaunchCallback(std::function<void()> continuation) {
    AppUpdater* owner = updater.data();
    if (!owner) return false;
    return owner->holdRelaunch(std::move(continuation));
}

// ---- AppUpdater -----------------------------------------------------------------

AppUpdater::AppUpdater(std::optional<std::string> feed, QObject* parent)
    : QObject(parent), delegate_(std::make_unique<Delegate>()) {
    controller_ = new UpdateController(delegate_.get(), std::move(feed), QStringLiteral(FLINTEL_VERSION), this);
    controller_->startUpdater();
    // Until this is set, a callback made while the controller starts finds no updater: it
    // publishes nothing and holds nothing.
    delegate_->updater = this;

    // The flag may be reported from any thread; only a main-thread task stores it.
    QPointer<AppUpdater> self(this);
    auto report = [self, controller = controller_] {
        bool value = controller->canCheckForUpdates();
        mainQueue().post([self, value] {
            if (self) self->setCanCheck(value);
        });
    };
    observation_ = connect(controller_, &UpdateController::canCheckForUpdatesChanged, this, report);
    // The signal tells only of later changes, so the value at the start is fetched by hand.
    report();
}

AppUpdater::~AppUpdater() {
    disconnect(observation_);
    // Left to the QObject base, the controller would be deleted after delegate_, whose raw pointer
    // it was given.
    delete controller_;
    controller_ = nullptr;
}

void AppUpdater::checkForUpdates() { controller_->checkForUpdates(); }

void AppUpdater::setCanCheck(bool value) {
    if (canCheck_ == value) return;
    canCheck_ = value;
    emit canCheckChanged();
}

void AppUpdater::setAvailableVersion(std::optional<QString> value) {
    if (availableVersion_ == value) return;
    availableVersion_ = std::move(value);
    emit availableVersionChanged();
}

bool AppUpdater::holdRelaunch(std::function<void()> continuation) {
    auto model = model_.lock();
    // A phase that is neither working nor idle starts no wait, though a wait already begun lasts
    // through it.
    if (!model || !model->phase().isWorking()) return false;
    waitStep(std::make_shared<std::function<void()>>(std::move(continuation)));
    return true;
}

void AppUpdater::waitStep(std::shared_ptr<std::function<void()>> continuation) {
    auto model = model_.lock();
    // A finished job leaves its result on screen; the relaunch waits until the
    // user has cleared it and the phase is idle again.
    if (!model || model->phase().kind() == AppModel::Phase::Case::idle) {
        relaunchWatch_.cancel();
        // Emptying the shared function before the call lets it run once at most.
        auto run = std::exchange(*continuation, nullptr);
        if (run) run();
        return;
    }
    QPointer<AppUpdater> self(this);
    relaunchWatch_ = model->subscribe([self, continuation](AppModel::Property property) {
        if (property != AppModel::Property::phase || !self) return;
        self->relaunchWatch_.cancel();
        mainQueue().post([self, continuation] {
            if (self) self->waitStep(continuation);
        });
    });
}

} // namespace flintel
