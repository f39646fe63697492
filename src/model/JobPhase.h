#pragma once
// The job state the window shows: a job is working, ended well, ended badly, or
// none is shown. `AppModel::Phase` names it inside the model.
#include "base/FormatProgress.h"

#include <string>

namespace flintel {

class JobPhase {
public:
    enum class Case { working, succeeded, failed, idle };

    /// The idle phase.
    JobPhase() = default;
    /// A job runs: its title and its latest progress.
    static JobPhase working(std::string title, FormatProgress progress);
    /// A job ended well on card `cardID`; `ejectNext` offers "Eject" for it.
    static JobPhase succeeded(std::string title, std::string detail, std::string cardID, bool ejectNext);
    /// A job ended with an error or was stopped.
    static JobPhase failed(std::string title, std::string detail);
    static JobPhase idle() { return {}; }

    Case kind() const { return case_; }
    /// True exactly for the working case: the one busy test of the system.
    bool isWorking() const { return case_ == Case::working; }
    /// The title of a working, succeeded or failed phase; empty when idle.
    const std::string& title() const { return title_; }
    /// The progress of a working phase.
    const FormatProgress& progress() const { return progress_; }
    /// The detail of a succeeded or failed phase.
    const std::string& detail() const { return detail_; }
    /// The card of a succeeded phase.
    const std::string& cardID() const { return cardID_; }
    /// Whether a succeeded phase offers "Eject".
    bool ejectNext() const { return ejectNext_; }

    /// Same case and every payload field equal (the fraction as a double).
    bool operator==(const JobPhase&) const = default;

private:
    Case case_ = Case::idle;
    std::string title_;
    FormatProgress progress_;
    std::string detail_;
    std::string cardID_;
    bool ejectNext_ = false;
};

} // namespace flintel
