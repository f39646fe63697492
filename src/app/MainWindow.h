#pragma once
// The application's one window (identifier "main", title "Flintel"). Its size
// follows its content; it cannot be resized by the user. Closing it is quitting
// the application, so while a job runs closing it asks the quit guard first.
#include <QMainWindow>

#include <functional>

namespace flintel {

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    /// Whether the application may quit now; may ask the person first.
    using QuitGuard = std::function<bool()>;

    explicit MainWindow(QWidget* parent = nullptr);
    /// Allows closing the window at once, or makes closing ask the quit guard.
    /// The close button stays where it is: a window manager can't grey it out
    /// without unmapping and remapping the window, which would flicker, lose the
    /// focus and move the window on some desktops. While closing isn't allowed,
    /// the button's request asks the quit guard, and "Keep Going" keeps the
    /// window open.
    void setClosingAllowed(bool allowed) { closingAllowed_ = allowed; }
    bool closingAllowed() const { return closingAllowed_; }
    /// The question asked when the window is closed while closing isn't
    /// allowed; without one, such a close is turned down.
    void setQuitGuard(QuitGuard guard) { quitGuard_ = std::move(guard); }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    bool closingAllowed_ = true;
    QuitGuard quitGuard_;
};

} // namespace flintel
