/*
 * Turns menu entries into calls on the shared model and mirrors the model's state back into them.
 * The constructor creates the actions, ties each trigger to a model operation, then subscribes to
 * the model and refreshes once. From then on every notification runs the same full refresh,
 * whichever property changed.
 */
#include "app/CardMenu.h"

#include "app/ActionBar.h"

namespace flintel {

CardMenu::CardMenu(std::shared_ptr<AppModel> model, QWidget* parent)
    : QMenu(QStringLiteral("&Card"), parent), model_(std::move(model)) {
    setObjectName(QStringLiteral("cardMenu"));
    refresh_ = addAction(QStringLiteral("&Refresh"));
    refresh_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
    addSeparator();
    // A provisional title: the refresh() that ends this constructor replaces it with the one for
    // the model's actual action.
    start_ = addAction(startTitle(AppModel::Action::format));
    start_->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backspace));
    clean_ = addAction(QStringLiteral("&Clean"));
    clean_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_K));
    backUpSaves_ = addAction(QStringLiteral("Back Up &Saves"));
    backUpSaves_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_B));
    backUpEverything_ = addAction(QStringLiteral("Back Up E&verything"));
    backUpEverything_->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_B));
    restore_ = addAction(QStringLiteral("Res&tore Backup…"));
    eject_ = addAction(QStringLiteral("&Eject"));
    eject_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_E));

    connect(refresh_, &QAction::triggered, this, [this] { model_->refresh(std::chrono::steady_clock::duration::zero()); });
    connect(start_, &QAction::triggered, this, [this] { model_->requestStart(); });
    connect(clean_, &QAction::triggered, this, [this] { model_->clean(); });
    connect(backUpSaves_, &QAction::triggered, this, [this] { model_->backUp(BackupScope::saves); });
    connect(backUpEverything_, &QAction::triggered, this, [this] { model_->backUp(BackupScope::everything); });
    connect(restore_, &QAction::triggered, this, [this] { model_->restoreBackup(); });
    connect(eject_, &QAction::triggered, this, [this] { model_->eject(); });

    // Subscribing comes after the actions exist, since refresh() works on them.
    subscription_ = model_->subscribe([this](AppModel::Property) { refresh(); });
    refresh();
}

QString CardMenu::startTitle(AppModel::Action action) {
    // The title's own ampersand ("Format & Install…") is shown, not taken as the mnemonic.
    QString title = ActionBar::buttonTitle(action);
    // Doubling comes before the prefix, or the mnemonic's own ampersand would be doubled too:
    // "Format & Install…" becomes "&Format && Install…", which answers to F.
    title.replace(QLatin1Char('&'), QStringLiteral("&&"));
    return QLatin1Char('&') + title;
}

// The Refresh entry is left out here and so stays enabled whatever the model's state.
void CardMenu::refresh() {
    const AppModel& model = *model_;
    start_->setText(startTitle(model.action()));
    start_->setEnabled(model.canStart());
    clean_->setEnabled(model.canClean());
    backUpSaves_->setEnabled(model.canBackUp());
    backUpEverything_->setEnabled(model.canBackUp());
    restore_->setEnabled(model.canRestore());
    eject_->setEnabled(model.canEject());
}

} // namespace flintel
