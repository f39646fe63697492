#pragma once
// The alert that confirms every erasing job. It is up exactly while the model
// holds a job awaiting confirmation: its destructive button starts the job, "Back
// Up, Then Erase" starts it after a full backup, and Cancel or Escape drops it.
#include "model/AppModel.h"

#include <QMessageBox>
#include <QObject>
#include <QPointer>

#include <memory>

namespace flintel {

class ConfirmationAlert : public QObject {
    Q_OBJECT
public:
    /// An alert over `window` for `model`'s pending jobs.
    ConfirmationAlert(std::shared_ptr<AppModel> model, QWidget* window);
    ~ConfirmationAlert() override;

    /// Presents the alert when a job awaits confirmation, and takes it down when
    /// none does.
    void refresh();
    /// The alert on screen, if any.
    QMessageBox* box() const { return box_; }

    /// "Erase “<card>”?" for the pending job; empty without one.
    static QString confirmationTitle(const AppModel& model);
    /// confirmationTitle as the alert shows it: a card name too long for the
    /// alert shortened in the middle.
    static QString shownTitle(const AppModel& model);
    /// "Erase", "Erase and Install" or "Erase and Flash".
    static QString eraseTitle(AppModel::Action action);
    /// eraseTitle with its mnemonic marked: "&Erase", "Erase and &Install",
    /// "Erase and &Flash".
    static QString eraseButtonTitle(AppModel::Action action);
    /// What will happen to which card, one paragraph per part.
    static QString confirmationMessage(const AppModel::PendingJob& job);
    /// The message as the alert shows it: rich text with one paragraph per part,
    /// every text escaped, and a card line that breaks only between its parts.
    static QString messageMarkup(const AppModel::PendingJob& job);
    /// The parts of the card line: name, size, bus (unless it repeats the name
    /// or is empty) and device path.
    static std::vector<std::string> cardLine(const Card& card);

private:
    void present(const AppModel::PendingJob& job);
    void answered(QAbstractButton* button);

    std::shared_ptr<AppModel> model_;
    QPointer<QWidget> window_;
    QPointer<QMessageBox> box_;
    QAbstractButton* cancel_ = nullptr;
    QAbstractButton* erase_ = nullptr;
    QAbstractButton* backUp_ = nullptr;
    bool answering_ = false;
};

} // namespace flintel
