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
    if (!closingAllowed_) {
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}

} // namespace flintel
