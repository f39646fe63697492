#include "app/AppDelegate.h"

#include "app/Alert.h"
#include "app/MainWindow.h"
#include "app/Style.h"
#include "base/MainQueue.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

namespace flintel {

AppDelegate::AppDelegate(QObject* parent) : QObject(parent) {}

bool AppDelegate::askToQuit(const QString& title) {
    Alert box(QApplication::activeWindow());
    box.setObjectName(QStringLiteral("quitAlert"));
    box.setIcon(QMessageBox::Warning);
    box.setWindowTitle(QStringLiteral("Flintel"));
    Style::setAlertTitle(box, title + QStringLiteral(" isn’t finished"));
    box.setInformativeText(QStringLiteral("Quitting now stops it partway."));
    // Alt+K and Alt+Q answer from the keyboard; a bare Q or Return never quits.
    QPushButton* keepGoing = box.addButton(QStringLiteral("&Keep Going"), QMessageBox::RejectRole);
    QPushButton* quit = box.addDestructiveButton(QStringLiteral("&Quit"), QMessageBox::DestructiveRole);
    box.setEscapeButton(keepGoing);
    box.setDefaultButton(keepGoing);

    // Only the person answers: a job that ends while the question is up leaves
    // it up, so its result is seen unless they choose to quit.
    box.exec();
    return box.clickedButton() == quit;
}

bool AppDelegate::applicationShouldTerminate() {
    auto model = model_.lock();
    if (!model || !model->phase().isWorking()) return true;
    QString title = QString::fromStdString(model->phase().title());
    return quitAlert_ ? quitAlert_(title) : askToQuit(title);
}

void AppDelegate::watchPhase() {
    auto model = model_.lock();
    if (!model) return;
    bool working = model->phase().isWorking();

    // Re-armed after every change of the phase, progress included: the next
    // call reads the new phase on a later main-thread turn.
    QPointer<AppDelegate> self(this);
    phaseWatch_ = model->subscribe([self](AppModel::Property property) {
        if (property != AppModel::Property::phase || !self) return;
        self->phaseWatch_.cancel();
        mainQueue().post([self] {
            if (self) self->watchPhase();
        });
    });

    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() != QStringLiteral("main")) continue;
        if (auto* window = qobject_cast<MainWindow*>(widget)) window->setClosingAllowed(!working);
        return;
    }
}

} // namespace flintel
