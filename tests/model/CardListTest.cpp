// The card list: start-up, the debounce of disk events, listings judged by their
// generation, the selection, the shown result and the pending job; and newer
// catalogs arriving while the application runs.
#include "ModelFixture.h"

#include <deque>

namespace flintel::test {
namespace FLINTEL_TEST_FILE {

using Phase = AppModel::Phase;
using Choice = AppModel::FirmwareChoice;

// Lets a test decide what each listing finds, when it ends and when a disk event comes. Listings
// run off the main thread, and several may be under way at once. A listing takes the first queued
// answer, or `listed` when the queue is empty. `diskEvent` is the callback the model gave to its
// watcher.
class CardList : public ModelTest {
protected:
    CardList() {
        services.listCards = [this](DiskImages) {
            // Counted before the answer runs, so a listing that fails or hangs counts too.
            listCalls++;
            std::function<std::vector<Card>()> next;
            {
                std::lock_guard lock(mutex);
                if (!answers.empty()) {
                    // The answer is taken out under the lock but called after it. An answer
                    // waiting at a gate would otherwise block the next listing, and the tests of
                    // overtaken listings could not run.
                    next = answers.front();
                    answers.pop_front();
                }
            }
            return next ? next() : std::vector<Card>(listed);
        };
        services.makeDiskWatcher = [this](std::function<void()> onChange) {
            diskEvent = std::move(onChange);
            // No real watcher is made, so the disks of the machine running the test cannot start a
            // listing.
            return std::unique_ptr<DiskWatcher>();
        };
        services.latestRelease = [](const std::string&, const std::string&, std::stop_token) {
            return asset("v1.0", "fw.zip");
        };
    }

    /// Queues the answer of one listing, before the standing `listed` answer.
    void answerNext(std::function<std::vector<Card>()> answer) {
        // Answers are used in the order they were queued, one for each listing. A later listing
        // without one falls back to `listed`.
        std::lock_guard lock(mutex);
        answers.push_back(std::move(answer));
    }

    /// Lists now and waits until the listing was applied or dropped.
    void refreshNow() {
        bool done = false;
        // The callback also comes when the listing failed or was dropped, so this helper does not
        // tell whether the cards changed.
        model->refresh([&] { done = true; });
        ASSERT_TRUE(queue().runUntil([&] { return done; }));
    }

    std::mutex mutex;
    std::deque<std::function<std::vector<Card>()>> answers;
    std::vector<Card> listed;
    std::function<void()> diskEvent;
};

TEST_F(CardList, StartListsOnceAndFetchesTheCatalogOnce) {
    // The fetch runs on a task nobody keeps, so its counter is shared with it
    // rather than left on this test's stack.
    auto fetches = std::make_shared<std::atomic<int>>(0);
    auto versions = std::make_shared<std::atomic<int64_t>>(0);
    services.fetchCatalog = [fetches, versions](int64_t version, std::stop_token) {
        *versions = version;
        ++*fetches;
        // An empty result means there is no newer catalog, so the model keeps the one it has.
        return std::optional<Catalog>();
    };
    listed = {card("disk4", 1)};
    auto& m = make();
    m.start();
    EXPECT_EQ(listCalls, 0); // the listing starts on a later turn of the main thread
    ASSERT_TRUE(queue().runUntil([&] { return m.hasLoaded(); }));
    ASSERT_TRUE(queue().runUntil([&] { return *fetches > 0; }));
    EXPECT_EQ(m.selectedCardID(), "disk4");
    // A second start must begin neither another listing nor another fetch. The wait and the drain
    // give a wrong one the chance to show in the counters.
    m.start();
    m.refreshTask().waitFor(5000);
    queue().drain();
    EXPECT_EQ(listCalls, 1);
    EXPECT_EQ(*fetches, 1);
    // The fetch is told the version the model already holds, which is that of the sample catalog.
    EXPECT_EQ(*versions, 2026010100);
    EXPECT_TRUE(diskEvent);
}

// A disk event lists after 400 ms, and a new event starts that time afresh. The clock is the
// test's own, so the steps 200 + 200 + 199 + 1 reach exactly 600 ms, when the second event is due.
TEST_F(CardList, TwoDiskEventsApartLessThanTheDelayGiveOneListing) {
    auto& m = make();
    m.start();
    ASSERT_TRUE(queue().runUntil([&] { return m.hasLoaded(); }));
    m.refreshTask().waitFor(5000);
    listCalls = 0;

    diskEvent(); // at 0: due at 0.4
    // The second event puts a new task in the model, so the first is kept here to see it end.
    Task first = m.refreshTask();
    // The task must be asleep before the clock moves. If it went to sleep after the advance, its
    // 400 ms would count from the wrong moment.
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(200ms);
    diskEvent(); // at 0.2: replaces the first, due at 0.6
    // The clock stands at 200 ms, before the first was due, so it ended because it was cancelled
    // and not because its time was up.
    ASSERT_TRUE(first.waitFor(5000));
    ASSERT_TRUE(clock.waitForSleepers(1));

    clock.advance(200ms); // 0.4: the first would have listed now
    clock.advance(199ms);
    ASSERT_TRUE(clock.waitForSleepers(1)); // the second still sleeps at 0.599
    // Runs anything already posted, so that a listing begun too early would be counted.
    queue().drain();
    EXPECT_EQ(listCalls, 0);

    clock.advance(1ms);
    ASSERT_TRUE(queue().runUntil([&] { return listCalls == 1; }));
    m.refreshTask().waitFor(5000);
    queue().drain();
    EXPECT_EQ(listCalls, 1);
}

// A refresh during a job still calls back, so its caller does not wait for ever. It takes no
// number from the refresh count and does not mark the list as loaded.
TEST_F(CardList, NoListingWhileAJobWorks) {
    auto& m = make();
    m.setPhase(Phase::working("Formatting CARD", {0.3, "Erasing"}));
    bool done = false;
    m.refresh([&] { done = true; });
    EXPECT_TRUE(done);
    queue().drain();
    EXPECT_EQ(listCalls, 0);
    EXPECT_FALSE(m.hasLoaded());
    EXPECT_EQ(m.refreshCount(), 0);
}

TEST_F(CardList, FirstListingFails) {
    answerNext([]() -> std::vector<Card> { throw DownloadError::http(500); });
    auto& m = make();
    refreshNow();
    // Loaded means that a first listing has ended, even badly. The user then sees the error
    // instead of waiting on.
    EXPECT_TRUE(m.hasLoaded());
    EXPECT_EQ(m.listError(), "GitHub returned HTTP 500. Try again in a minute.");
    EXPECT_TRUE(m.cards().empty());
    EXPECT_FALSE(m.selectedCardID());

    listed = {card("disk4", 1)};
    refreshNow(); // the next success clears the error
    EXPECT_FALSE(m.listError());
    EXPECT_EQ(m.selectedCardID(), "disk4");
}

TEST_F(CardList, FailureKeepsTheLastGoodList) {
    listed = {card("disk4", 1), card("disk5", 2)};
    auto& m = make();
    refreshNow();
    m.setSelectedCardID("disk5");
    // Throws an int, which carries no message, so the general text is shown. The cards and the
    // selection stay, since a failed listing says nothing about which cards are there.
    answerNext([]() -> std::vector<Card> { throw 1; });
    refreshNow();
    EXPECT_EQ(m.listError(), "An unknown error occurred.");
    EXPECT_EQ(m.cards().size(), 2u);
    EXPECT_EQ(m.selectedCardID(), "disk5");
}

// The first listing waits at the gate while a second one starts and ends. Whatever the first
// brings later, cards or an error, is older than what is shown and must change nothing.
TEST_F(CardList, ListingOvertakenByANewerOneIsDroppedFailuresToo) {
    for (bool oldFails : {false, true}) {
        Gate gate;
        answerNext([&, oldFails]() -> std::vector<Card> {
            gate.pass();
            if (oldFails) throw std::runtime_error("stale failure");
            return {card("disk9", 9)};
        });
        listed = {card("disk4", 1)};
        auto& m = make();
        // Takes number 1. The refresh below takes number 2, which makes this one out of date.
        m.refresh();
        ASSERT_TRUE(gate.waitForArrival());
        refreshNow();
        EXPECT_EQ(m.refreshCount(), 2);
        ASSERT_EQ(m.cards().size(), 1u);

        ChangeLog log;
        log.attach(m);
        gate.open();
        // Waits until the late listing has posted its result. Without this the queue might be
        // drained too soon, and the checks would pass before the result was ever judged.
        ASSERT_TRUE(waitForPost());
        queue().drain();
        EXPECT_TRUE(log.changes.empty()) << oldFails;
        EXPECT_EQ(m.cards()[0].id(), "disk4");
        EXPECT_FALSE(m.listError());
    }
}

// A newer listing does not queue behind one that never returns, such as one stuck on a bad disk.
TEST_F(CardList, HungListingDoesNotHoldBackANewerOne) {
    Gate gate;
    answerNext([&]() -> std::vector<Card> {
        gate.pass();
        return {};
    });
    listed = {card("disk4", 1)};
    auto& m = make();
    m.refresh();
    ASSERT_TRUE(gate.waitForArrival());
    refreshNow();
    EXPECT_TRUE(m.hasLoaded());
    EXPECT_EQ(m.cards().size(), 1u);
    // The held answer refers to the gate on this stack, so it is let go and its post awaited
    // before the test ends.
    gate.open();
    ASSERT_TRUE(waitForPost());
    queue().drain();
}

TEST_F(CardList, SelectionMovesToTheFirstCardWhenItsCardLeaves) {
    listed = {card("disk4", 1), card("disk5", 2)};
    auto& m = make();
    refreshNow();
    m.setSelectedCardID("disk5");
    // The selection is the second card, so staying there is told apart from falling back to the
    // first.
    refreshNow();
    EXPECT_EQ(m.selectedCardID(), "disk5"); // still listed: stays

    listed = {card("disk4", 1)};
    refreshNow();
    EXPECT_EQ(m.selectedCardID(), "disk4");
    listed = {};
    refreshNow();
    EXPECT_FALSE(m.selectedCardID());
}

// A success names its card and goes back to idle when that card is no longer listed. The exception
// is a result marked to outlive its card.
TEST_F(CardList, ShownResultFollowsItsCard) {
    listed = {card("disk4", 1)};
    auto& m = make();
    refreshNow();
    m.setPhase(Phase::succeeded("Card ready", "D", "disk4", false));
    refreshNow();
    EXPECT_EQ(m.phase().kind(), Phase::Case::succeeded);

    listed = {};
    refreshNow();
    EXPECT_EQ(m.phase(), Phase::idle());

    m.setPhase(Phase::succeeded("Image flashed", "D", "disk4", false));
    // Set after the phase, with no card attached, so the next listing would otherwise clear the
    // result.
    m.setResultOutlivesCard(true);
    refreshNow();
    EXPECT_EQ(m.phase().title(), "Image flashed");

    m.setPhase(Phase::failed("Format failed", "E"));
    refreshNow();
    EXPECT_EQ(m.phase().title(), "Format failed");
}

// The device name is used again when a card is plugged in, so the registry ID has to tell whether
// it is the same medium. Keeping the job would aim it at a card the user never chose.
TEST_F(CardList, PendingJobDroppedWhenItsCardCameBackAsAnotherMedium) {
    listed = {card("disk4", 1)};
    auto& m = make();
    refreshNow();
    AppModel::PendingJob job;
    job.card = card("disk4", 1);
    m.setPendingJob(job);
    refreshNow();
    EXPECT_TRUE(m.pendingJob());

    // The same disk4, but the registry ID has gone from 1 to 2.
    listed = {card("disk4", 2)}; // unplugged and plugged in again
    refreshNow();
    EXPECT_FALSE(m.pendingJob());

    // Two absent registry IDs count as the same.
    job.card = card("disk6", std::nullopt);
    listed = {card("disk6", std::nullopt)};
    m.setPendingJob(job);
    refreshNow();
    EXPECT_TRUE(m.pendingJob());
}

TEST_F(CardList, DiskEventsAfterTheModelIsGoneDoNothing) {
    make();
    model->start();
    ASSERT_TRUE(queue().runUntil([&] { return model->hasLoaded(); }));
    // Lets the first listing end before the model goes, so the counter stands at 1.
    model->refreshTask().waitFor(5000);
    model.reset();
    // The callback is held by the test and outlives the model, so calling it must not reach into
    // the destroyed object.
    diskEvent();
    queue().drain();
    EXPECT_EQ(listCalls, 1);
}

// ---- Catalog updates ------------------------------------------------------------

class CatalogUpdate : public CardList {};

TEST_F(CatalogUpdate, NewerCatalogArrivesThroughStart) {
    // The later version number is what makes the model take this catalog. The changed name shows
    // that the devices came along with it.
    auto newer = sampleCatalog(2026010200);
    newer.devices[1].model = "Pocket One Plus";
    services.fetchCatalog = [newer](int64_t, std::stop_token) { return std::optional<Catalog>(newer); };
    auto& m = make();
    m.start();
    ASSERT_TRUE(queue().runUntil([&] { return m.catalogVersion() == 2026010200; }));
    EXPECT_EQ(m.devices()[1].model, "Pocket One Plus");
}

TEST_F(CatalogUpdate, HeldBackWhileAJobWaitsOrWorks) {
    auto& m = make();
    AppModel::PendingJob job;
    job.card = card("disk4", 1);
    // A waiting job was set up from the current catalog, so a new one may not replace it
    // underneath.
    m.setPendingJob(job);
    m.applyCatalog(sampleCatalog(2026010200));
    EXPECT_EQ(m.catalogVersion(), 2026010100);

    m.setPendingJob(std::nullopt);
    m.setPhase(Phase::working("Formatting CARD", {0, "Starting"}));
    m.applyCatalog(sampleCatalog(2026010200));
    EXPECT_EQ(m.catalogVersion(), 2026010100);

    // The versions offered earlier were not kept for later. The catalog has to be applied again
    // once the model is idle.
    m.setPhase(Phase::idle());
    m.applyCatalog(sampleCatalog(2026010100)); // not newer
    EXPECT_EQ(m.catalogVersion(), 2026010100);
    m.applyCatalog(sampleCatalog(2026010200));
    EXPECT_EQ(m.catalogVersion(), 2026010200);
}

// A device that the new catalog lacks gives way to the first one listed. The firmware choice, the
// saved device and the remembered models follow.
TEST_F(CatalogUpdate, DroppedDeviceSelectsTheFirstDevice) {
    auto& m = make();
    m.setDeviceID("bolt-mini");
    // Moving to another make leaves an entry in lastModel, which must be empty after the update.
    m.setSelectedMake("Acme");
    EXPECT_FALSE(m.lastModel().empty());
    auto newer = sampleCatalog(2026010200);
    newer.devices.pop_back(); // bolt-mini gone
    // Puts acme-one first and generic last, so the test tells the first device apart from a fixed
    // fallback to generic.
    std::rotate(newer.devices.begin(), newer.devices.begin() + 1, newer.devices.end());
    m.setDeviceID("bolt-mini"); // chosen again before the update lands
    m.applyCatalog(newer);
    EXPECT_EQ(m.deviceID(), "acme-one");
    EXPECT_EQ(m.firmwareChoice(), Choice::latest("alpha"));
    EXPECT_EQ(store->string("lastDevice"), "acme-one");
    EXPECT_TRUE(m.lastModel().empty());
    settleRelease();

    // With no devices at all there is no first one to take, and the device falls back to generic.
    Catalog bare;
    bare.version = 2026010300;
    auto& other = make();
    other.applyCatalog(bare);
    EXPECT_EQ(other.deviceID(), "generic");
    EXPECT_TRUE(other.makes().empty());
}

TEST_F(CatalogUpdate, DroppedFirmwareSwitchesToTheFirstOption) {
    auto& m = make();
    m.setDeviceID("acme-one");
    // The second firmware is chosen on purpose. The first would still be offered after the update
    // and prove nothing.
    m.setFirmwareChoice(Choice::latest("nova"));
    settleRelease();
    auto newer = sampleCatalog(2026010200);
    newer.devices[1].firmware = std::vector{firmwareRef("alpha")};
    m.applyCatalog(newer);
    EXPECT_EQ(m.firmwareChoice(), Choice::latest("alpha"));
    settleRelease();

    newer = sampleCatalog(2026010300);
    // An empty list, not an absent one: the device offers no firmware, and the choice becomes
    // none.
    newer.devices[1].firmware = std::vector<DevicePreset::FirmwareRef>{};
    m.applyCatalog(newer);
    EXPECT_EQ(m.firmwareChoice(), Choice::none());
}

// The chosen firmware stays the same, but its asset pattern has changed. The release found with
// the old pattern may be the wrong file, so a second lookup must follow.
TEST_F(CatalogUpdate, KeptChoiceLooksTheReleaseUpAgain) {
    std::atomic<int> lookups{0};
    services.latestRelease = [&](const std::string&, const std::string& pattern, std::stop_token) {
        lookups++;
        return asset("v1.0", "fw.zip");
    };
    auto& m = make();
    m.setDeviceID("acme-one");
    settleRelease();
    EXPECT_EQ(lookups, 1);
    auto newer = sampleCatalog(2026010200);
    newer.firmware[0].asset = "^alpha-new-.*\\.zip$";
    m.applyCatalog(newer);
    // Checked before the queue runs, so applyCatalog itself must have started the lookup.
    EXPECT_TRUE(m.isCheckingRelease());
    settleRelease();
    EXPECT_EQ(lookups, 2);
    EXPECT_EQ(m.selectedFirmware()->assetPattern, "^alpha-new-.*\\.zip$");
}

TEST_F(CatalogUpdate, FetchThatThrowsChangesNothing) {
    // Throws an int, to show that something other than a standard exception is caught too. The
    // card list still loads, and the catalog keeps its version.
    services.fetchCatalog = [](int64_t, std::stop_token) -> std::optional<Catalog> { throw 3; };
    auto& m = make();
    m.start();
    ASSERT_TRUE(queue().runUntil([&] { return m.hasLoaded(); }));
    EXPECT_EQ(m.catalogVersion(), 2026010100);
}

} // namespace FLINTEL_TEST_FILE
} // namespace flintel::test
