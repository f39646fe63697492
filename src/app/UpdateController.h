#pragma once
// This build's software-update framework: a small stand-in written from what
// the application expects of one. It reads its feed address from the setting
// FLINTEL_UPDATE_FEED; without it the controller stays idle, never touches the
// network and never allows a check. With it, it checks once at start (the
// scheduled check) and on request, reading a JSON document
// {"version": "<display version>", "url": "<download page>"}.
//
// It cannot replace the running program, so it never installs or relaunches:
// its update window offers the download page in the browser. The relaunch
// postponement of the application's delegate is therefore never asked by this
// stand-in, though the delegate answers it as the application requires.
#include "base/Task.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>


namespace flintel {

/// One update the feed offers.
struct UpdateItem {
    /// The version shown to the user.
    QString displayVersion;
    /// Where the update can be downloaded; may be empty.
    QString link;
};

/// What the framework asks of the application, always on the main thread.
class UpdateDelegate {
public:
    virtual ~UpdateDelegate() = default;
    /// Whether the application supports gentle reminders for scheduled updates.
    virtual bool allowsGentleReminders() = 0;
    /// Whether the framework's own window should show an update that a
    /// scheduled check found; false leaves showing it to the application.
    virtual bool leavesScheduledUpdatesToApp() = 0;
    /// An update is about to be shown; `handledByFramework` tells whether the
    /// framework's window shows it.
    virtual void noteUpdateFound(bool handledByFramework, const UpdateItem& item) = 0;
    /// The framework is about to finish handling the current update.
    virtual void noteSessionEnded() = 0;
    /// Whether the relaunch that installs an update waits until `continuation`
    /// is run; false relaunches at once.
    virtual bool holdRelaunchCallback(std::function<void()> continuation) = 0;
};

/// The framework's standard controller: the scheduled check, the check the
/// user asks for, and its own windows.
class UpdateController : public QObject {
    Q_OBJECT
public:
    /// How the framework's window asks the user about an update: true to open
    /// its download page.
    using Prompt = std::function<bool(QWidget* parent, const UpdateItem& item, const QString& currentVersion)>;
    /// How the framework tells the user a check found nothing or failed.
    using Notice = std::function<void(QWidget* parent, const QString& title, const QString& text)>;

    /// A controller for the application at `currentVersion` reading `feed`
    /// (absent: no feed, nothing is ever checked). Not started yet.
    UpdateController(UpdateDelegate* delegate, std::optional<std::string> feed, QString currentVersion,
                     QObject* parent = nullptr);
    ~UpdateController() override;

    /// The feed address of this build's settings (FLINTEL_UPDATE_FEED).
    static std::optional<std::string> feedSetting();

    /// Starts the updater: a scheduled check runs now when there is a feed.
    void startUpdater();
    /// True when a check the user asks for can start now.
    bool canCheckForUpdates() const { return canCheck_; }
    /// The check-for-updates-now action: shows the update the last scheduled
    /// check found, or checks the feed and shows the outcome.
    void checkForUpdates();

    /// The window the framework's dialogs belong to.
    void setWindow(QWidget* window) { window_ = window; }
    /// Replaces the framework's windows (tests answer them).
    void setPrompt(Prompt prompt) { prompt_ = std::move(prompt); }
    void setNotice(Notice notice) { notice_ = std::move(notice); }

signals:
    /// canCheckForUpdates() changed.
    void canCheckForUpdatesChanged();

private:
    enum class Origin { scheduled, user };
    void setCanCheck(bool value);
    void runCheck(Origin origin);
    void checkEnded(Origin origin, std::optional<UpdateItem> item, QString error);
    void showUpdate(const UpdateItem& item);
    void endSession();

    UpdateDelegate* delegate_;
    std::optional<std::string> feed_;
    QString currentVersion_;
    bool canCheck_ = false;
    bool started_ = false;
    Task check_;
    /// An update a scheduled check found that the application shows itself.
    std::optional<UpdateItem> pending_;
    QPointer<QWidget> window_;
    Prompt prompt_;
    Notice notice_;
};

} // namespace flintel
