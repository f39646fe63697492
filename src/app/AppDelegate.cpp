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

bool AppDelegate::askToQuit(const QString& title, const std::shared_ptr<AppModel>& model) {
    Alert box(QApplication::activeWindow());
    box.setObjectName(QStringLiteral("quitAlert"));
    box.setWindowTitle(QStringLiteral("Flintel"));
    // Alt+K (or Alt+D) and Alt+Q answer from the keyboard; a bare Q or Return
    // never quits.
    QPushButton* stay = box.addButton(QString(), QMessageBox::RejectRole);
    QPushButton* quit = box.addDestructiveButton(QStringLiteral("&Quit"), QMessageBox::DestructiveRole);
    box.setEscapeButton(stay);
    box.setDefaultButton(stay);

    // The question says what is true while it is up: a job that ends meanwhile
    // is finished, and quitting then stops nothing; a job that follows is told
    // by its own title.
    QString shownJob = title;
    auto tell = [&](const AppModel::Phase* phase) {
        if (!phase || phase->isWorking()) {
            if (phase) shownJob = QString::fromStdString(phase->title());
            box.setIcon(QMessageBox::Warning);
            Style::setAlertTitle(box, shownJob + QStringLiteral(" isn’t finished"));
            box.setInformativeText(QStringLiteral("Quitting now stops it partway."));
            stay->setText(QStringLiteral("&Keep Going"));
        } else {
            box.setIcon(QMessageBox::Information);
            Style::setAlertTitle(box, shownJob + QStringLiteral(" is finished"));
            QString result = Style::bounded(QString::fromStdString(phase->title()));
            box.setInformativeText((result.isEmpty() ? QString() : result + QStringLiteral(". ")) +
                                   QStringLiteral("Quitting now stops nothing."));
            stay->setText(QStringLiteral("&Don’t Quit"));
        }
    };
    tell(nullptr);
    AppModel::Subscription watch;
    if (model) {
        tell(&model->phase());
        watch = model->subscribe([&](AppModel::Property property) {
            if (property == AppModel::Property::phase) tell(&model->phase());
        });
    }

    // Only the person answers: a job that ends while the question is up leaves
    // it up, so its result is seen unless they choose to quit.
    box.exec();
    watch.cancel();
    return box.clickedButton() == quit;
}

bool AppDelegate::applicationShouldTerminate() {
    auto model = model_.lock();
    if (!model || !model->phase().isWorking()) return true;
    QString title = QString::fromStdString(model->phase().title());
    return quitAlert_ ? quitAlert_(title) : askToQuit(title, model);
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
