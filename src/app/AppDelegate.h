#pragma once
// The application's delegate: asks before quitting while a card job runs, and
// marks the main window as not to be closed during a job. Main thread only.
#include "model/AppModel.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace flintel {

class AppDelegate : public QObject {
    Q_OBJECT
public:
    /// Asks whether to quit although the job titled `title` isn't finished;
    /// true quits.
    using QuitAlert = std::function<bool(const QString& title)>;

    explicit AppDelegate(QObject* parent = nullptr);

    /// The model, held weakly; set when the window is first shown.
    void setModel(std::weak_ptr<AppModel> model) { model_ = std::move(model); }
    /// Replaces the quit alert (tests answer it themselves).
    void setQuitAlert(QuitAlert alert) { quitAlert_ = std::move(alert); }

    /// The quit guard: true to quit now, false to keep running. Without a model
    /// or a working job it quits; during a job it asks, and "Keep Going" keeps
    /// the application running. Nothing is stopped first.
    bool applicationShouldTerminate();
    /// Lets the main window close exactly while no job works, and watches the
    /// phase to do so again after each change.
    void watchPhase();

    /// The platform's alert: "<title> isn’t finished" with "Keep Going" and "Quit";
    /// true when the person chose "Quit". It stays up until answered, also when
    /// the job ends meanwhile, and then tells so with `model`'s result: "<title>
    /// is finished" with "Don’t Quit" and "Quit", the window behind it on the
    /// result. A later job of `model` is told as the first.
    static bool askToQuit(const QString& title, const std::shared_ptr<AppModel>& model = nullptr);

private:
    std::weak_ptr<AppModel> model_;
    QuitAlert quitAlert_;
    AppModel::Subscription phaseWatch_;
};

} // namespace flintel
