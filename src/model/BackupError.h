#pragma once
// Why a backup or a restore job refused to copy; each case has one fixed
// message. `AppModel::BackupError` names it inside the model.
#include "base/Error.h"

#include <functional>
#include <string>

namespace flintel {

class BackupError : public Error {
public:
    enum class Case { cardChanged, cardChangedBeforeRestore, notABackup, backupsOnCard };

    explicit BackupError(Case c) : case_(c) {}
    /// "The card changed, so nothing was backed up."
    static BackupError cardChanged() { return BackupError(Case::cardChanged); }
    /// "The card changed, so nothing was restored."
    static BackupError cardChangedBeforeRestore() { return BackupError(Case::cardChangedBeforeRestore); }
    /// "Choose one of the folders inside Flintel Backups."
    static BackupError notABackup() { return BackupError(Case::notABackup); }
    /// "Documents › Flintel Backups is on this card, so nothing was backed up.": the
    /// backups folder lies on one of the card's own volumes (Documents reached through a
    /// link into it, say), where a backup would not outlive an erase of the card.
    static BackupError backupsOnCard() { return BackupError(Case::backupsOnCard); }

    Case kind() const { return case_; }
    std::string message() const override;
    bool operator==(const BackupError& other) const { return case_ == other.case_; }

private:
    Case case_;
};

} // namespace flintel

/// Equal backup errors hash alike: one value per case.
template <>
struct std::hash<flintel::BackupError> {
    size_t operator()(const flintel::BackupError& error) const noexcept {
        return std::hash<int>()(static_cast<int>(error.kind()));
    }
};
