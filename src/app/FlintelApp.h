#pragma once
// The application's scene: its one window with the menus, the About panel and
// the Help link. It owns the one model and the one updater, each made on first
// read, and the delegate that guards quitting and closing during a job.
#include "app/AppDelegate.h"
#include "app/AppUpdater.h"
#include "app/CardMenu.h"
#include "app/ContentView.h"
#include "app/MainWindow.h"
#include "model/AppModel.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

namespace flintel {

class QtSettingsStore;

class FlintelApp : public QObject {
    Q_OBJECT
public:
    using ModelFactory = std::function<std::shared_ptr<AppModel>()>;
    using UpdaterFactory = std::function<AppUpdater*()>;

    /// The scene of the real application: the start-up catalog, the user's
    /// settings, this build's services and the update framework.
    FlintelApp();
    /// A scene whose model and updater come from the factories (tests).
    FlintelApp(ModelFactory makeModel, UpdaterFactory makeUpdater);
    ~FlintelApp() override;

    /// The model, made on first read.
    std::shared_ptr<AppModel> model();
    /// The updater, made on first read.
    AppUpdater* updater();
    AppDelegate& delegate() { return delegate_; }
    /// The window with its content and menus, built on first read.
    MainWindow* window();
    CardMenu* cardMenu() { return cardMenu_; }
    QAction* checkForUpdatesAction() { return checkForUpdates_; }
    QAction* quitAction() { return quit_; }

    /// Shows the window; its first appearance starts the model.
    void show();
    /// Starts the model and hands it, weakly, to the delegate and the updater.
    void onWindowAppear();
    /// The platform's About panel with the credits.
    void showAboutPanel();
    /// Quits through the delegate's guard; closing the window asks the same.
    void quit();
    /// Writes the user's settings to permanent storage.
    void syncSettings();

    /// The model of the real application, with the window's hooks filled in.
    std::shared_ptr<AppModel> makeModel();

private:
    void buildMenus();

    ModelFactory makeModel_;
    UpdaterFactory makeUpdater_;
    std::shared_ptr<AppModel> model_;
    QPointer<AppUpdater> updater_;
    std::shared_ptr<QtSettingsStore> settings_;
    AppDelegate delegate_;
    MainWindow* window_ = nullptr;
    ContentView* content_ = nullptr;
    CardMenu* cardMenu_ = nullptr;
    QAction* checkForUpdates_ = nullptr;
    QAction* quit_ = nullptr;
    bool quitting_ = false;
};

} // namespace flintel
