// Job progress: reports arrive from any thread and are carried to the main
// thread without making the reporter wait; there they move the working phase
// forward, never backwards, and never touch a finished result.
#include "model/AppModel.h"

#include "base/ByteCount.h"
#include "base/MainQueue.h"

#include <cmath>

namespace flintel {

void AppModel::reportProgress(double fraction, std::string message) {
    // Each report is its own block: nothing coalesces or reorders them.
    mainQueue().post([self = shared_from_this(), fraction, message = std::move(message)]() mutable {
        self->applyProgress(fraction, std::move(message));
    });
}

void AppModel::applyProgress(double fraction, std::string message) {
    assertMainThread();
    if (!phase_.isWorking()) return;
    const FormatProgress& current = phase_.progress();
    // Written so that a fraction that is not a number never passes.
    if (!(fraction >= current.fraction)) return;
    // The title is kept: an untitled report changes whichever job is working.
    setPhase(Phase::working(phase_.title(), FormatProgress{fraction, std::move(message)}));
}

void AppModel::reportProgress(std::string title, double fraction, std::string message) {
    mainQueue().post(
        [self = shared_from_this(), title = std::move(title), fraction, message = std::move(message)]() mutable {
            self->applyProgress(title, fraction, std::move(message));
        });
}

void AppModel::applyProgress(const std::string& title, double fraction, std::string message) {
    assertMainThread();
    // A late report of an ended backup must not move a later job's progress.
    if (!phase_.isWorking() || phase_.title() != title) return;
    applyProgress(fraction, std::move(message));
}

std::string AppModel::downloadProgressMessage(double fraction, int64_t size) {
    double percent = std::trunc(fraction * 100);
    long long whole = std::fabs(percent) < 1e15 ? static_cast<long long>(percent) : 0;
    return std::to_string(whole) + "% of " + formatByteCount(size, ByteCountStyle::decimal);
}

void AppModel::reportDownloadProgress(const ReleaseAsset& asset, double fraction) {
    reportProgress(fraction, downloadProgressMessage(fraction, asset.size));
}

} // namespace flintel
