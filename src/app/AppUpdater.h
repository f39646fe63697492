#pragma once
// Ties the software-update framework to the window: whether a manual check can
// start (the "Check for Updates…" menu item), the version of an update a
// scheduled check found (the "Update Available" button), and the relaunch that
// installs an update, held back while a card job runs. Main thread only.
#include "app/UpdateController.h"
#include "model/AppModel.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace flintel {

class AppUpdater : public QObject {
    Q_OBJECT
public:
    /// The object the framework calls back; it reaches the updater weakly.
    class Delegate : public UpdateDelegate {
    public:
        /// Yes: scheduled updates may be offered gently.
        bool allowsGentleReminders() override { return true; }
        /// No: the application shows scheduled updates itself.
        bool leavesScheduledUpdatesToApp() override { return false; }
        /// Publishes the version of an update the framework does not show itself.
        void noteUpdateFound(bool handledByFramework, const UpdateItem& item) override;
        /// Removes the published version.
        void noteSessionEnded() override;
        /// The updater's answer to holding the relaunch; no once it is gone.
        bool holdRelaunchCallback(std::function<void()> continuation) override;

        QPointer<AppUpdater> updater;
    };

    /// Creates the delegate and the framework's controller for `feed` (the
    /// build's setting by default), starts it, and observes whether a check can
    /// start. `canCheck` is false until the framework reports.
    explicit AppUpdater(std::optional<std::string> feed = UpdateController::feedSetting(), QObject* parent = nullptr);
    ~AppUpdater() override;

    /// A manual update check can start now.
    bool canCheck() const { return canCheck_; }
    /// The display version of an update the window offers itself.
    const std::optional<QString>& availableVersion() const { return availableVersion_; }

    /// The model whose jobs hold the relaunch back; attached when the window is
    /// first shown, held weakly.
    void setModel(std::weak_ptr<AppModel> model) { model_ = std::move(model); }
    /// The framework's check-for-updates-now action.
    void checkForUpdates();

    /// Whether the relaunch waits: no when the model is gone or no job works;
    /// otherwise yes, and `continuation` runs once the phase is found idle.
    bool holdRelaunch(std::function<void()> continuation);

    UpdateController& controller() { return *controller_; }
    Delegate& delegate() { return *delegate_; }

signals:
    void canCheckChanged();
    void availableVersionChanged();

private:
    friend class Delegate;
    void setCanCheck(bool value);
    void setAvailableVersion(std::optional<QString> value);
    void waitStep(std::shared_ptr<std::function<void()>> continuation);

    bool canCheck_ = false;
    std::optional<QString> availableVersion_;
    std::weak_ptr<AppModel> model_;
    std::unique_ptr<Delegate> delegate_;
    UpdateController* controller_ = nullptr;
    QMetaObject::Connection observation_;
    AppModel::Subscription relaunchWatch_;
};

} // namespace flintel
