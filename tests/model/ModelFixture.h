#pragma once
// Fakes and builders for the application model's tests: a main queue the test
// drains, a clock the test moves by hand, and small cards and release records.
// Gates and the sample catalog come from tests/support.
#include "model/AppModel.h"
#include "support/Gate.h"
#include "support/SampleCatalog.h"
#include "support/TestMainQueue.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace flintel::test {

using namespace std::chrono_literals;

/// The process's main queue for model tests. It is never destroyed, so a worker
/// that posts after a test ended never posts into a dead queue.
inline TestMainQueue& modelQueue() {
    static TestMainQueue* queue = new TestMainQueue();
    return *queue;
}

/// Waits (without draining) until something is posted to the main queue.
inline bool waitForPost(std::chrono::milliseconds timeout = 5s) {
    return waitUntil([] { return modelQueue().pending() > 0; }, timeout);
}

/// A monotonic clock that moves only when the test says so.
class FakeClock {
public:
    using TimePoint = AppServices::Clock::time_point;

    TimePoint now() const {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void sleepUntil(TimePoint deadline, std::stop_token stop) {
        std::unique_lock lock(mutex_);
        ++sleeping_;
        changed_.notify_all();
        changed_.wait(lock, stop, [&] { return now_ >= deadline; });
        --sleeping_;
        ++woken_;
        changed_.notify_all();
    }
    void advance(AppServices::Clock::duration by) {
        std::lock_guard lock(mutex_);
        now_ += by;
        changed_.notify_all();
    }
    /// Waits until exactly `count` sleepers are asleep.
    bool waitForSleepers(int count, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return sleeping_ == count; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    TimePoint now_{};
    int sleeping_ = 0;
    int woken_ = 0;
};

/// Records which observed properties changed, in order.
struct ChangeLog {
    std::vector<AppModel::Property> changes;
    AppModel::Subscription subscription;

    void attach(AppModel& model) {
        subscription = model.subscribe([this](AppModel::Property p) { changes.push_back(p); });
    }
    int count(AppModel::Property p) const {
        return static_cast<int>(std::count(changes.begin(), changes.end(), p));
    }
    void clear() { changes.clear(); }
};

// ---- Builders -------------------------------------------------------------------

inline Card card(std::string id, std::optional<uint64_t> registryID, std::string volume = "CARD") {
    Card c;
    c.disk.identifier = id;
    c.disk.isWholeDisk = true;
    c.disk.isWritable = true;
    c.disk.mediaName = "SD Card Reader";
    c.disk.parentWholeDisk = id;
    Partition p;
    p.identifier = id + "s1";
    p.volumeName = std::move(volume);
    p.format = "FAT32";
    c.partitions = {p};
    c.registryID = registryID;
    return c;
}

inline ReleaseAsset asset(std::string tag, std::string name, std::optional<std::string> digest = "sha256:aa",
                          std::optional<ReleaseDate> published = std::nullopt) {
    ReleaseAsset a;
    a.tag = std::move(tag);
    a.name = std::move(name);
    a.url = "https://example.invalid/" + a.name;
    a.size = 1000;
    a.digest = std::move(digest);
    a.published = published;
    return a;
}

/// A date `days` after a fixed day, for release records.
inline ReleaseDate day(int days) {
    return ReleaseDate(std::chrono::sys_days(std::chrono::year(2026) / 1 / 1)) + std::chrono::days(days);
}

/// The fixture: a drained main queue, a fake clock and services that fail until
/// a test gives them something to do.
class ModelTest : public ::testing::Test {
protected:
    ModelTest() {
        modelQueue().drain();
        services.now = [this] { return clock.now(); };
        services.sleepUntil = [this](FakeClock::TimePoint deadline, std::stop_token stop) {
            clock.sleepUntil(deadline, stop);
        };
        services.listCards = [this](DiskImages diskImages) {
            listCalls++;
            EXPECT_EQ(diskImages, DiskImages::refused);
            return std::vector<Card>{};
        };
        services.fetchCatalog = [](int64_t, std::stop_token) { return std::optional<Catalog>(); };
        services.latestRelease = [](const std::string& repo, const std::string&, std::stop_token) -> ReleaseAsset {
            throw DownloadError::noRelease(repo);
        };
        services.fetchReleases = [](const std::string& repo, const std::string&, std::stop_token) -> std::string {
            throw DownloadError::noRelease(repo);
        };
    }
    // The work a test started ends before the fixture goes. TearDown runs before
    // any destructor, so the fakes of a derived fixture (counters, answers) are
    // still there for workers that reach them late; every task counts, also those
    // the model keeps no handle of (a listing, a catalog fetch, a clean).
    void TearDown() override {
        EXPECT_TRUE(settle()) << "a task the test started still runs";
    }
    ~ModelTest() override { settle(); }

    /// Wakes every sleeper and runs the main queue until no task runs and nothing
    /// is posted: a drained block may start more work, which is waited for in turn.
    bool settle() {
        return modelQueue().settle([this] { clock.advance(std::chrono::hours(24)); });
    }

    /// Creates the model from `catalog` with the store (null: no store).
    AppModel& make(const Catalog& catalog = sampleCatalog(), bool withStore = true) {
        model = AppModel::create(catalog, withStore ? store : nullptr, services);
        return *model;
    }

    /// Drains until no release lookup runs.
    void settleRelease() {
        ASSERT_TRUE(queue().runUntil([&] { return !model->isCheckingRelease(); }));
        model->releaseTask().waitFor(5000);
        queue().drain();
    }

    TestMainQueue& queue() { return modelQueue(); }

    FakeClock clock;
    AppServices services;
    std::shared_ptr<MemorySettingsStore> store = std::make_shared<MemorySettingsStore>();
    std::shared_ptr<AppModel> model;
    std::atomic<int> listCalls{0};
};

} // namespace flintel::test
