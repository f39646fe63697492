#pragma once
// The application's one window (identifier "main", title "Flintel"). Its size
// follows its content; it cannot be resized by the user, and while a job runs
// it refuses to close.
#include <QMainWindow>

namespace flintel {

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
    /// Allows or refuses closing the window. The close button stays where it is:
    /// a window manager can't grey it out without unmapping and remapping the
    /// window, which would flicker, lose the focus and move the window on some
    /// desktops. While closing is refused, the button's request is turned down.
    void setClosingAllowed(bool allowed) { closingAllowed_ = allowed; }
    bool closingAllowed() const { return closingAllowed_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    bool closingAllowed_ = true;
};

} // namespace flintel
