#pragma once
// The last section of the window while a job runs or its result is shown: the
// progress with "Stop" where the job can be stopped, then the result with
// "Eject" or "Clear".
#include "app/Controls.h"
#include "model/AppModel.h"

#include <QProgressBar>
#include <QPushButton>

#include <memory>

namespace flintel {

class StatusSection : public QWidget {
    Q_OBJECT
public:
    explicit StatusSection(std::shared_ptr<AppModel> model, QWidget* parent = nullptr);
    /// Shows the model's phase; the section hides itself while the phase is idle.
    void refresh();
    /// Shows a new progress of the same working job: the bar and the message
    /// only, which lays nothing out again.
    void refreshProgress();

    /// "Stop", shown while the job can be stopped.
    QPushButton* stopButton() const { return stop_; }
    /// "Eject" or "Clear" beside a result.
    QPushButton* resultButton() const { return resultButton_; }

private:
    std::shared_ptr<AppModel> model_;
    QWidget* progressRow_;
    QLabel* progressTitle_;
    QProgressBar* progressBar_;
    ElidedLabel* progressMessage_;
    QPushButton* stop_;
    QWidget* resultRow_;
    StatusSymbol* symbol_;
    QLabel* resultTitle_;
    QLabel* resultDetail_;
    QPushButton* resultButton_;
};

} // namespace flintel
