// Flintel: makes SD cards ready for handheld game consoles.
#include "app/FlintelApp.h"
#include "app/QtMainQueue.h"
#include "app/Style.h"
#include "base/Fd.h"
#include "base/Log.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// What Qt said while it looked for a way to show windows, kept until it found
// one. Qt ends the program with an abort when it finds none; the user gets one
// line saying what failed and what to do instead.
std::vector<std::pair<QtMsgType, std::string>> startupMessages;
QtMessageHandler qtHandler = nullptr;

void startupHandler(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type != QtFatalMsg) {
        startupMessages.emplace_back(type, message.toStdString());
        return;
    }
    std::string reason = "no display platform could start";
    for (const auto& [kind, text] : startupMessages) {
        (void)kind;
        if (text.find("could not connect to display") != std::string::npos) reason = "no display to connect to";
    }
    std::fprintf(stderr,
                 "Flintel can't open its window (%s). Run it in a desktop session (DISPLAY or WAYLAND_DISPLAY set), "
                 "or start it with scripts/run, which shows the window over VNC on 127.0.0.1.\n",
                 reason.c_str());
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
}

// Once the window can be shown, Qt's messages go where the program's own
// diagnostics go: to standard error when FLINTEL_LOG is set, nowhere otherwise.
// A fatal one still ends the program the way Qt's own handler does.
void logHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtFatalMsg) {
        if (qtHandler) qtHandler(type, context, message);
        return;
    }
    if (!flintel::log::enabled()) return;
    const char* kind = "critical";
    if (type == QtDebugMsg) kind = "debug";
    if (type == QtInfoMsg) kind = "info";
    if (type == QtWarningMsg) kind = "warning";
    const QByteArray text = message.toUtf8();
    flintel::log::warning("qt", kind, ": ", std::string_view(text.constData(), static_cast<size_t>(text.size())));
}

} // namespace

int main(int argc, char** argv) {
    // Started with standard error closed (2>&-), the next file opened would take
    // its number: the X server's socket, into which the diagnostic log would then
    // write. The null device takes any of the three that is closed first.
    flintel::fillClosedStandardDescriptors();
    qtHandler = qInstallMessageHandler(startupHandler);
    QApplication app(argc, argv);
    // A window can be shown: Qt's messages, those of the start included, go to
    // the diagnostic log.
    qInstallMessageHandler(logHandler);
    for (const auto& [type, text] : startupMessages) {
        QMessageLogContext context;
        logHandler(type, context, QString::fromStdString(text));
    }
    startupMessages.clear();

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
