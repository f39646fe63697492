/*
 * Shows the folder dialog without blocking and turns its signals into one answer for the caller.
 * open() remembers the dialog so that close() can reject it later, and the dialog deletes itself
 * once closed.
 */
#include "app/FolderChooser.h"

#include <QApplication>
#include <QFileDialog>
#include <QPointer>

namespace flintel::FolderChooser {

namespace {

// The QPointer becomes null when the dialog deletes itself, so a later close() does nothing.
QPointer<QFileDialog>& openChooser() {
    static QPointer<QFileDialog> chooser;
    return chooser;
}

// Relies on MainWindow naming itself "main"; with no such widget the dialog gets no parent.
QWidget* mainWindow() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == QStringLiteral("main")) return widget;
    }
    return nullptr;
}

} // namespace

void open(const AppServices::FolderRequest& request, std::function<void(std::optional<std::filesystem::path>)> done) {
    auto* dialog = new QFileDialog(mainWindow());
    dialog->setObjectName(QStringLiteral("folderChooser"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    if (request.directory) dialog->setDirectory(QString::fromStdString(request.directory->string()));
    dialog->setWindowTitle(QString::fromStdString(request.message));
    dialog->setLabelText(QFileDialog::Accept, QString::fromStdString(request.prompt));
    // Accepting emits fileSelected before finished; the flag, shared by both handlers, keeps
    // finished from answering again with nothing.
    auto answered = std::make_shared<bool>(false);
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [done, answered](const QString& folder) {
        *answered = true;
        done(std::filesystem::path(folder.toStdString()));
    });
    QObject::connect(dialog, &QFileDialog::finished, dialog, [done, answered] {
        if (!*answered) done(std::nullopt);
    });
    openChooser() = dialog;
    dialog->open();
}

void close() {
    if (QFileDialog* dialog = openChooser()) dialog->reject();
}

} // namespace flintel::FolderChooser
