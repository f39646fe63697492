#pragma once
// The application's one window (identifier "main", title "Flintel"). Its size
// follows its content; it cannot be resized by the user, and while its close
// button is disabled (a job runs) it refuses to close.
#include <QMainWindow>

namespace flintel {

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
    /// Enables or disables the window's close button.
    void setCloseButtonEnabled(bool enabled);
    bool isCloseButtonEnabled() const { return windowFlags().testFlag(Qt::WindowCloseButtonHint); }

protected:
    void closeEvent(QCloseEvent* event) override;
};

} // namespace flintel
