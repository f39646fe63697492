#include "app/MainWindow.h"

#include <QCloseEvent>
#include <QLayout>

namespace flintel {

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    setObjectName(QStringLiteral("main"));
    setWindowTitle(QStringLiteral("Flintel"));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    // The window takes its size from its content and grows and shrinks with it.
    layout()->setSizeConstraint(QLayout::SetFixedSize);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // The one window closed, the application quits; during a job that is the
    // quit guard's question, asked here rather than turning the close down
    // without a word.
    if (!closingAllowed_ && !(quitGuard_ && quitGuard_())) {
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}

} // namespace flintel
