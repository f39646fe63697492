#pragma once
// The "Card" menu: the model's card operations with their shortcuts, each
// enabled by the same rules as the window's buttons, re-evaluated whenever the
// model changes.
#include "model/AppModel.h"

#include <QAction>
#include <QMenu>

#include <memory>

namespace flintel {

class CardMenu : public QMenu {
    Q_OBJECT
public:
    explicit CardMenu(std::shared_ptr<AppModel> model, QWidget* parent = nullptr);
    /// The primary entry's title for `action`, with its mnemonic.
    static QString startTitle(AppModel::Action action);
    /// Re-applies the titles and the enable rules.
    void refresh();

    QAction* refreshAction() const { return refresh_; }
    QAction* startAction() const { return start_; }
    QAction* cleanAction() const { return clean_; }
    QAction* backUpSavesAction() const { return backUpSaves_; }
    QAction* backUpEverythingAction() const { return backUpEverything_; }
    QAction* restoreAction() const { return restore_; }
    QAction* ejectAction() const { return eject_; }

private:
    std::shared_ptr<AppModel> model_;
    AppModel::Subscription subscription_;
    QAction* refresh_;
    QAction* start_;
    QAction* clean_;
    QAction* backUpSaves_;
    QAction* backUpEverything_;
    QAction* restore_;
    QAction* eject_;
};

} // namespace flintel
