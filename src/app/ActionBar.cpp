/*
 * Lays out the wordmark and the buttons in one row and sends each button's click to the shared
 * model. State comes back only through refresh(), which reads what the model allows now and
 * renames the primary button for the current action. The bar does not subscribe to the model and
 * the constructor does not call refresh(), so the owner calls it once at the start and again after
 * each change.
 */
#include "app/ActionBar.h"

#include "app/BrandViews.h"

#include <QHBoxLayout>

namespace flintel {

ActionBar::ActionBar(std::shared_ptr<AppModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), clean_(new QPushButton(QStringLiteral("Clean"))),
      eject_(new QPushButton(QStringLiteral("Eject"))), primary_(new PrimaryButton()) {
    // The buttons were created without a parent. Adding them to this row hands them to the bar, so
    // Qt deletes them with it and the raw pointers need no delete.
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(20, 14, 20, 14);
    auto* logo = new QuarvoLogo(2);
    row->addWidget(logo, 0, Qt::AlignVCenter);
    row->addStretch(1);
    row->addWidget(clean_);
    row->addWidget(eject_);
    row->addWidget(primary_);
    // Tab goes from the left: the wordmark, then the buttons.
    setTabOrder(logo, clean_);
    setTabOrder(clean_, eject_);
    setTabOrder(eject_, primary_);

    clean_->setObjectName(QStringLiteral("cleanButton"));
    eject_->setObjectName(QStringLiteral("ejectButton"));
    primary_->setObjectName(QStringLiteral("primaryButton"));
    clean_->setToolTip(QStringLiteral("Removes hidden macOS files like ._ and .DS_Store. Games and saves stay."));
    eject_->setToolTip(QStringLiteral("Eject the card."));

    connect(clean_, &QPushButton::clicked, this, [this] { model_->clean(); });
    connect(eject_, &QPushButton::clicked, this, [this] { model_->eject(); });
    connect(primary_, &QPushButton::clicked, this, [this] { model_->requestStart(); });
}

QString ActionBar::buttonTitle(AppModel::Action action) {
    switch (action) {
    case AppModel::Action::installFiles: return QStringLiteral("Format & Install…");
    case AppModel::Action::flash: return QStringLiteral("Flash…");
    // With no default case, the compiler can warn here when an Action is added; format itself
    // takes the return below.
    case AppModel::Action::format: break;
    }
    return QStringLiteral("Format…");
}

QString ActionBar::buttonHelp(AppModel::Action action) {
    switch (action) {
    case AppModel::Action::installFiles: return QStringLiteral("Erase the card and install the firmware.");
    case AppModel::Action::flash: return QStringLiteral("Write the image to the card.");
    case AppModel::Action::format: break;
    }
    return QStringLiteral("Erase and format the card.");
}

void ActionBar::refresh() {
    const AppModel& model = *model_;
    clean_->setEnabled(model.canClean());
    eject_->setEnabled(model.canEject());
    primary_->setEnabled(model.canStart());
    AppModel::Action action = model.action();
    // A new title can need another width, as when "Flash…" becomes "Format & Install…", so the row
    // is asked to measure the button again. An unchanged title costs no new layout.
    if (primary_->text() != buttonTitle(action)) {
        primary_->setText(buttonTitle(action));
        primary_->updateGeometry();
    }
    primary_->setToolTip(buttonHelp(action));
}

} // namespace flintel
