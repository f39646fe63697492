#pragma once
// The window's alerts: a message box that answers only what the person meant.
// A bare letter typed while it is up does nothing (a message box of its own
// presses the button whose marked letter it is, which could erase a card on a
// stray key); a button that erases or stops a job answers only a click, Space
// while it has the focus, or Alt and its marked letter, and never Return.
#include <QMessageBox>

class QPushButton;

namespace flintel {

class Alert : public QMessageBox {
    Q_OBJECT
public:
    explicit Alert(QWidget* parent = nullptr);

    /// Adds a button that erases a card or ends a job: Return never presses it,
    /// not even while it has the focus; Return stays with the default button.
    QPushButton* addDestructiveButton(const QString& title, ButtonRole role);

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

} // namespace flintel
