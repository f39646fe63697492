/*
 * Builds each non-idle phase from a default one and sets only the fields its case uses, so the
 * rest keep their defaults and the memberwise comparison never sees leftovers of an earlier phase.
 */
#include "model/JobPhase.h"

namespace flintel {

JobPhase JobPhase::working(std::string title, FormatProgress progress) {
    JobPhase phase;
    phase.case_ = Case::working;
    phase.title_ = std::move(title);
    phase.progress_ = std::move(progress);
    return phase;
}

JobPhase JobPhase::succeeded(std::string title, std::string detail, std::string cardID, bool ejectNext) {
    JobPhase phase;
    phase.case_ = Case::succeeded;
    phase.title_ = std::move(title);
    phase.detail_ = std::move(detail);
    phase.cardID_ = std::move(cardID);
    phase.ejectNext_ = ejectNext;
    return phase;
}

// The card ID stays empty and the eject offer false, so a failed phase names no card.
JobPhase JobPhase::failed(std::string title, std::string detail) {
    JobPhase phase;
    phase.case_ = Case::failed;
    phase.title_ = std::move(title);
    phase.detail_ = std::move(detail);
    return phase;
}

} // namespace flintel
