// The model's stored state: the write rule, observation and the job phase.
#include "ModelFixture.h"

namespace flintel::test {
namespace FLINTEL_TEST_FILE {

using Property = AppModel::Property;
using Phase = AppModel::Phase;

// Adds nothing to ModelTest but the suite name. These tests attach a ChangeLog to a fresh model
// and count what it hears, since a write that changes nothing must stay silent.
class AppModelState : public ModelTest {};

TEST_F(AppModelState, EqualWriteIsSilentDifferentWriteNotifiesOnce) {
    auto& m = make(sampleCatalog(), false);
    ChangeLog log;
    log.attach(m);

    // The same title, fraction and detail make an equal phase, so the second write below adds
    // nothing to the count.
    m.setPhase(Phase::working("Formatting CARD", {0.6, "Erasing"}));
    EXPECT_EQ(log.count(Property::phase), 1);
    m.setPhase(Phase::working("Formatting CARD", {0.6, "Erasing"}));
    EXPECT_EQ(log.count(Property::phase), 1);

    // Each of these two writes differs from the value before it, which takes the count from 1 to
    // 3.
    m.setPhase(Phase::succeeded("Card ready", "D", "disk4", false));
    m.setPhase(Phase::succeeded("Card ready", "D", "disk4", true)); // only ejectNext differs
    EXPECT_EQ(log.count(Property::phase), 3);

    // These are the values the model already has, so the three writes are silent. The check counts
    // changes of any property, not of the phase alone.
    m.setVerifyAfterFlash(true);
    m.setHasLoaded(false);
    m.setSelectedCardID(std::nullopt);
    EXPECT_EQ(log.changes.size(), 3u);
}

// The card stays equal throughout. If the note were left out of the comparison, a job with a new
// note would never reach the observers.
TEST_F(AppModelState, PendingJobsDifferingInNoteAreDifferent) {
    auto& m = make(sampleCatalog(), false);
    ChangeLog log;
    log.attach(m);
    AppModel::PendingJob job;
    job.card = card("disk4", 7);
    job.note = "A";
    m.setPendingJob(job);
    m.setPendingJob(job);
    EXPECT_EQ(log.count(Property::pendingJob), 1);
    job.note = "B";
    m.setPendingJob(job);
    EXPECT_EQ(log.count(Property::pendingJob), 2);
}

// Both tasks have the same empty body, yet they are two values. The notifications come from first,
// second and nullopt, while the repeated first is silent: 3 in all.
TEST_F(AppModelState, TaskHandlesCompareByIdentity) {
    auto& m = make(sampleCatalog(), false);
    ChangeLog log;
    log.attach(m);
    Task first = Task::run([](std::stop_token) {});
    Task second = Task::run([](std::stop_token) {});
    m.setJobTask(first);
    m.setJobTask(first);
    EXPECT_EQ(log.count(Property::jobTask), 1);
    m.setJobTask(second);
    m.setJobTask(std::nullopt);
    EXPECT_EQ(log.count(Property::jobTask), 3);
    // Setting the model's handle to nullopt does not wait for a task, so the test waits for both
    // itself.
    first.wait();
    second.wait();
}

// Comparison follows the floating point rule that NaN differs from NaN, so a phase holding one is
// told again at each write, even with the same title and detail.
TEST_F(AppModelState, NaNFractionNeverEqualsItself) {
    auto& m = make(sampleCatalog(), false);
    ChangeLog log;
    log.attach(m);
    double nan = std::numeric_limits<double>::quiet_NaN();
    m.setPhase(Phase::working("T", {nan, "x"}));
    m.setPhase(Phase::working("T", {nan, "x"}));
    EXPECT_EQ(log.count(Property::phase), 2);
}

TEST_F(AppModelState, EqualDeviceWriteStillRunsItsEffect) {
    auto& m = make();
    ChangeLog log;
    log.attach(m);
    ASSERT_EQ(m.deviceID(), "generic");
    // With the saved value removed first, finding it again below proves that the equal write
    // stored it.
    store->remove("lastDevice");
    m.setDeviceID("generic");
    EXPECT_EQ(log.count(Property::deviceID), 0);
    EXPECT_EQ(store->string("lastDevice"), "generic"); // saved by the effect
}

TEST_F(AppModelState, ObserverHearsAfterTheEffectAndSubscriptionsEnd) {
    auto& m = make(sampleCatalog(), false);
    std::vector<std::string> seen;
    // Reads the model from inside the notification, which shows how far the change has come at
    // that moment. A check after setDeviceID returned could not tell the order.
    auto subscription = m.subscribe([&](Property p) {
        // By the time the device change is told, the firmware choice has followed it.
        if (p == Property::deviceID) seen.push_back(m.firmwareChoice().firmwareID());
    });
    m.setDeviceID("acme-two");
    EXPECT_EQ(seen, std::vector<std::string>{"nova"});
    // After the cancel, the next device change must leave the list at its one entry.
    subscription.cancel();
    m.setDeviceID("acme-one");
    EXPECT_EQ(seen.size(), 1u);
    settleRelease();
}

TEST_F(AppModelState, SubscriptionMayOutliveTheModel) {
    // The subscription keeps neither the model nor its observer alive.
    auto observerCaptures = std::make_shared<int>(0);
    // make returns a reference into the fixture's shared pointer, so resetting `model` below
    // destroys the model while the subscription is still held.
    AppModel::Subscription subscription = make(sampleCatalog(), false).subscribe([observerCaptures](Property) {});
    std::weak_ptr<AppModel> gone = model;
    model.reset();
    EXPECT_TRUE(gone.expired());
    // The one reference left is the test's own, so the observer and its capture went with the
    // model.
    EXPECT_EQ(observerCaptures.use_count(), 1);

    // Cancelling it afterwards touches nothing of the next model, though the new
    // subscription there may carry the same number.
    auto& next = make(sampleCatalog(), false);
    int heard = 0;
    auto kept = next.subscribe([&](Property) { ++heard; });
    // Cancels the old model's subscription. If it were matched by number alone, it could end
    // `kept`, and the write below would not be heard.
    subscription.cancel();
    next.setVolumeName("NEXT");
    EXPECT_EQ(heard, 1);
}

TEST_F(AppModelState, ReleasePrefersThePickedBetaOnlyWhenPresent) {
    auto& m = make(sampleCatalog(), false);
    auto latest = asset("v1.0", "alpha-1.0.zip");
    auto beta = asset("v1.1-rc1", "alpha-1.1.zip");
    m.setLatestRelease(latest);

    // The wish for a beta may be set before a beta is known. release() works out its answer from
    // the current values, so the order of these writes does not matter.
    m.setUsesBeta(true);
    EXPECT_EQ(m.release(), latest); // no beta: the latest release
    m.setBetaRelease(beta);
    EXPECT_EQ(m.release(), beta);
    m.setUsesBeta(false);
    EXPECT_EQ(m.release(), latest);
}

TEST_F(AppModelState, WritesOffTheMainThreadAreCaughtInDebugBuilds) {
#ifdef NDEBUG
    GTEST_SKIP() << "main-thread checks are compiled into debug builds only";
#else
    // The threadsafe style runs the test again in a fresh process instead of going on after a bare
    // fork, which is unreliable once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto& m = make(sampleCatalog(), false);
    // The empty pattern accepts any output, so the test asks for the death and not for its
    // wording.
    EXPECT_DEATH(std::thread([&] { m.setVolumeName("OFFMAIN"); }).join(), "");
#endif
}

TEST_F(AppModelState, PhaseCasesCarryTheirPayloads) {
    Phase working = Phase::working("Flashing CARD", {0.25, "Writing"});
    EXPECT_TRUE(working.isWorking());
    EXPECT_EQ(working.progress().fraction, 0.25);
    Phase done = Phase::succeeded("Image flashed", "ok", "disk5", true);
    EXPECT_FALSE(done.isWorking());
    EXPECT_EQ(done.cardID(), "disk5");
    EXPECT_TRUE(done.ejectNext());
    // A default phase is idle, so a model starts without a result to show.
    EXPECT_EQ(Phase(), Phase::idle());
    // Title and detail are the same here, so the case itself must be part of the comparison.
    EXPECT_NE(Phase::failed("T", "D"), Phase::succeeded("T", "D", "", false));
}

} // namespace FLINTEL_TEST_FILE
} // namespace flintel::test
