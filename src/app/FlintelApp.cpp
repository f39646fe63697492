#include "app/FlintelApp.h"

#include "app/AboutPanel.h"
#include "app/FolderChooser.h"
#include "app/Links.h"
#include "app/QtSettingsStore.h"
#include "catalog/Bundle.h"
#include "catalog/Catalog.h"
#include "model/AppServices.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMenuBar>
#include <QUrl>

namespace flintel {

namespace {

// The file browser has no "select this item" on every platform; opening the
// folder that holds it shows it among its neighbours.
void revealInFileBrowser(const std::filesystem::path& path) {
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path.parent_path().string())));
}

} // namespace

FlintelApp::FlintelApp()
    : FlintelApp([this] { return makeModel(); }, [] { return new AppUpdater(); }) {}

FlintelApp::FlintelApp(ModelFactory makeModel, UpdaterFactory makeUpdater)
    : makeModel_(std::move(makeModel)), makeUpdater_(std::move(makeUpdater)) {}

FlintelApp::~FlintelApp() {
    delete window_;
    delete updater_.data();
}

std::shared_ptr<AppModel> FlintelApp::makeModel() {
    settings_ = std::make_shared<QtSettingsStore>();
    Catalog catalog = Catalog::load(Bundle::main(), Catalog::cacheURL());
    AppServices services = AppServices::standard();
    services.chooseFolder = FolderChooser::open;
    services.closeFolderChooser = FolderChooser::close;
    services.revealInFileBrowser = revealInFileBrowser;
    return AppModel::create(catalog, settings_, std::move(services));
}

std::shared_ptr<AppModel> FlintelApp::model() {
    if (!model_) model_ = makeModel_();
    return model_;
}

AppUpdater* FlintelApp::updater() {
    if (!updater_) updater_ = makeUpdater_();
    return updater_;
}

MainWindow* FlintelApp::window() {
    if (window_) return window_;
    window_ = new MainWindow();
    // Closing the window during a job asks what quitting asks; once the answer
    // is to quit, the windows closed on the way out ask nothing more.
    window_->setQuitGuard([this] { return quitting_ || delegate_.applicationShouldTerminate(); });
    // The content reads the model first, then the updater.
    auto model = this->model();
    content_ = new ContentView(model, updater());
    content_->setSettings(settings_);
    window_->setCentralWidget(content_);
    updater()->controller().setWindow(window_);
    connect(content_, &ContentView::appeared, this, &FlintelApp::onWindowAppear);
    buildMenus();
    return window_;
}

void FlintelApp::buildMenus() {
    QMenuBar* bar = window_->menuBar();

    // Every menu and entry has its Alt+letter (macOS shows no mnemonics).
    QMenu* app = bar->addMenu(QStringLiteral("&Flintel"));
    QAction* about = app->addAction(QStringLiteral("&About Flintel"));
    about->setMenuRole(QAction::AboutRole);
    connect(about, &QAction::triggered, this, &FlintelApp::showAboutPanel);
    checkForUpdates_ = app->addAction(QStringLiteral("Check for &Updates…"));
    checkForUpdates_->setMenuRole(QAction::ApplicationSpecificRole);
    connect(checkForUpdates_, &QAction::triggered, this, [this] { updater()->checkForUpdates(); });
    auto canCheck = [this] { checkForUpdates_->setEnabled(updater()->canCheck()); };
    connect(updater(), &AppUpdater::canCheckChanged, this, canCheck);
    canCheck();
    app->addSeparator();
    quit_ = app->addAction(QStringLiteral("&Quit Flintel"));
    quit_->setMenuRole(QAction::QuitRole);
    // The desktop's Quit keys; some desktop themes have none, and quitting keeps Ctrl+Q.
    QList<QKeySequence> quitKeys = QKeySequence::keyBindings(QKeySequence::Quit);
    if (quitKeys.isEmpty()) quitKeys = {QKeySequence(Qt::CTRL | Qt::Key_Q)};
    quit_->setShortcuts(quitKeys);
    connect(quit_, &QAction::triggered, this, &FlintelApp::quit);

    cardMenu_ = new CardMenu(model(), window_);
    bar->addMenu(cardMenu_);

    QMenu* help = bar->addMenu(QStringLiteral("&Help"));
    QAction* product = help->addAction(QStringLiteral("&Flintel on ") + Links::makerHost());
    connect(product, &QAction::triggered, this, [] { Links::open(Links::productPage()); });
}

void FlintelApp::show() { window()->show(); }

void FlintelApp::onWindowAppear() {
    auto model = this->model();
    model->start();
    delegate_.setModel(model);
    delegate_.watchPhase();
    updater()->setModel(model);
}

void FlintelApp::showAboutPanel() {
    auto* panel = new AboutPanel(window());
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->open();
}

void FlintelApp::quit() {
    if (!delegate_.applicationShouldTerminate()) return;
    // Quitting closes the window first, which must not turn the quit down nor
    // ask again.
    quitting_ = true;
    QCoreApplication::quit();
}

void FlintelApp::syncSettings() {
    if (settings_) settings_->sync();
}

} // namespace flintel
