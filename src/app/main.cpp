// Flintel: makes SD cards ready for handheld game consoles.
#include "app/FlintelApp.h"
#include "app/QtMainQueue.h"
#include "app/Style.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Quarvo"));
    QApplication::setOrganizationDomain(QStringLiteral("quarvo.com"));
    flintel::Style::applyAppearance(app);

    flintel::QtMainQueue queue;
    flintel::FlintelApp scene;
    scene.show();
    int status = app.exec();

    // Quitting during a job stops nothing: its worker threads, like the release
    // lookup or the disk watcher, are not unwound; the process simply ends once
    // the user's settings are written.
    scene.syncSettings();
    std::fflush(nullptr);
    std::_Exit(status);
}
