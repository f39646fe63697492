#include "app/Alert.h"

#include <QKeyEvent>
#include <QPushButton>

namespace flintel {

Alert::Alert(QWidget* parent) : QMessageBox(parent) {}

QPushButton* Alert::addDestructiveButton(const QString& title, ButtonRole role) {
    QPushButton* button = addButton(title, role);
    // A focused button of a dialog takes Return for itself and becomes the
    // default while it holds the focus; this one leaves Return to the default.
    button->setAutoDefault(false);
    return button;
}

void Alert::keyPressEvent(QKeyEvent* event) {
    // A key that types a character, with no Alt, Ctrl or Meta held, answers
    // nothing: only Alt and a letter reaches a button by its mark (through its
    // shortcut, not through here). Escape, Return and Ctrl+C go on as usual.
    constexpr auto commandKeys = Qt::AltModifier | Qt::ControlModifier | Qt::MetaModifier;
    const QString typed = event->text();
    if (!(event->modifiers() & commandKeys) && !typed.isEmpty() && typed.front().isPrint()) {
        event->accept();
        return;
    }
    QMessageBox::keyPressEvent(event);
}

} // namespace flintel
