// The two short jobs that work on a card without erasing it: removing what macOS
// leaves on its volumes, and ejecting it. Neither can be stopped.
#include "model/AppModel.h"

#include "base/Error.h"
#include "base/Log.h"
#include "base/MainQueue.h"
#include "base/Text.h"
#include "disk/CardChecks.h"

namespace flintel {

namespace {

std::string cleanedDetail(int64_t removed, const std::vector<std::string>& warnings) {
    // A problem is told even when nothing was removed: a card whose every deletion failed
    // removes nothing and is anything but clean.
    std::string detail = removed < 1 ? std::string("Already clean.")
                                     : "Removed " + (removed == 1 ? std::string("1 macOS item")
                                                                  : std::to_string(removed) + " macOS items") +
                                           ". Eject before unplugging.";
    if (!warnings.empty()) detail += "\n\n" + join(warnings, "\n");
    return detail;
}

} // namespace

bool AppModel::canClean() const {
    auto card = selectedCard();
    return card && !jobBusy() && !card->mountPoints().empty() && card->disk.isWritable;
}

void AppModel::clean() {
    assertMainThread();
    if (!canClean()) return;
    auto card = selectedCard();
    setResultOutlivesCard(false);
    setPhase(Phase::working("Cleaning " + card->displayName(), {0.3, "Removing macOS files"}));
    // Not kept in jobTask: there is nothing for Stop to stop.
    startTask([self = shared_from_this(), card = *card](std::stop_token) { self->runClean(card); },
              [&](const std::string& reason) { setPhase(Phase::failed("Clean failed", reason)); });
}

void AppModel::runClean(const Card& card) {
    bool changed = false;
    Card reread;
    try {
        reread = services_.readCard(card.disk.identifier);
    } catch (...) {
        log::caught("disk", "reading ", card.disk.identifier, " again before cleaning it");
        changed = true;
    }
    // Without registry IDs nothing proves this is the card the user chose.
    if (!changed) changed = !card.registryID || !reread.registryID || *card.registryID != *reread.registryID;

    int64_t removed = 0;
    std::vector<std::string> warnings;
    // Whether something may have been removed from the card before it changed.
    bool begun = false;
    // One volume after another, never at once. Each is cleaned through a descriptor of its
    // folder once proved the card's, and the card is proved again after the tool and after
    // the sweep: another card swapped in under the same path is never touched, and what was
    // counted before it was found out is not told as this card's.
    for (const auto& volume : changed ? std::vector<std::string>{} : reread.mountPoints()) {
        try {
            CleaningResult cleaned = services_.cleanCard(reread, volume);
            removed += cleaned.removed;
            warnings.insert(warnings.end(), cleaned.warnings.begin(), cleaned.warnings.end());
            begun = true;
        } catch (const FormatError& error) {
            if (error.kind() == FormatError::Kind::deviceChanged ||
                error.kind() == FormatError::Kind::changedWhileCleaning) {
                changed = true;
                begun = begun || error.kind() == FormatError::Kind::changedWhileCleaning;
                break;
            }
            warnings.push_back(error.message());
        } catch (...) {
            warnings.push_back(describe(std::current_exception()));
        }
    }
    const std::string detail = !changed ? cleanedDetail(removed, warnings)
                               : begun  ? std::string("The card changed during the cleaning, so it may be only "
                                                      "partly cleaned.")
                                        : std::string("The card changed, so nothing was cleaned.");

    runOnMain([&] { setPhase(Phase::succeeded("Card cleaned", detail, card.id(), false)); });
    awaitRefresh();
}

void AppModel::eject(std::optional<Card> card) {
    assertMainThread();
    if (!card) card = selectedCard();
    if (!card || jobBusy()) return;
    // A card without mounted volumes can still be ejected; a locked one too.
    setPhase(Phase::working("Ejecting " + card->displayName(), {0.5, "Ejecting"}));
    runEject(std::move(*card));
}

void AppModel::runEject(Card card) {
    assertMainThread();
    startTask([self = shared_from_this(), card = std::move(card)](std::stop_token) { self->runEjectJob(card); },
              [&](const std::string& reason) { setPhase(Phase::failed("Couldn't eject", reason)); });
}

void AppModel::runEjectJob(const Card& card) {
    std::optional<Phase> result;
    try {
        services_.eject(card);
        result = Phase::idle();
    } catch (...) {
        result = Phase::failed("Couldn't eject", describe(std::current_exception()));
    }
    runOnMain([&] { setPhase(*result); });
    awaitRefresh();
}

bool AppModel::canEject() const { return selectedCard().has_value() && !jobBusy(); }

void AppModel::ejectResult() {
    assertMainThread();
    if (jobBusy()) return;
    if (auto card = resultCard()) eject(std::move(*card));
}

void AppModel::clearResult() {
    assertMainThread();
    if (phase_.isWorking()) return;
    setResultOutlivesCard(false);
    setPhase(Phase::idle());
}

} // namespace flintel
