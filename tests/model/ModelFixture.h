#pragma once
// Fakes and builders for the application model's tests: a main queue the test
// drains, a clock the test moves by hand, gates that hold a fake service until
// the test lets it go, and small catalogs and cards.
#include "model/AppModel.h"
#include "support/TestMainQueue.h"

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
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (modelQueue().pending() == 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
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

/// Holds a fake service until opened; a stop request doesn't open it, so the
/// service behaves like one that ignores cancellation.
class Gate {
public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void pass() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    bool waitForArrival(std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return waiting_ > 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int waiting_ = 0;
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

inline CatalogFirmware firmwareEntry(std::string id, std::string name, std::string repo,
                                     CatalogFirmware::Kind kind = CatalogFirmware::Kind::files) {
    CatalogFirmware f;
    f.id = std::move(id);
    f.name = std::move(name);
    f.repo = std::move(repo);
    f.asset = "^" + f.id + "-.*\\.zip$";
    f.kind = kind;
    return f;
}

inline DevicePreset::FirmwareRef firmwareRef(std::string id) {
    DevicePreset::FirmwareRef r;
    r.id = std::move(id);
    return r;
}

inline DevicePreset devicePreset(std::string id, std::string make, std::string model, std::string volumeName,
                                 std::optional<std::vector<DevicePreset::FirmwareRef>> firmware = std::nullopt,
                                 DevicePreset::Filesystem filesystem = DevicePreset::Filesystem::fat32) {
    DevicePreset d;
    d.id = std::move(id);
    d.make = std::move(make);
    d.model = std::move(model);
    d.volumeName = std::move(volumeName);
    d.firmware = std::move(firmware);
    d.filesystem = filesystem;
    return d;
}

/// A catalog of three makes: the generic device; Acme with two models taking
/// "alpha" (files) and "nova" (image); Bolt with one model taking a firmware
/// offered only through a download page.
inline Catalog sampleCatalog(int64_t version = 2026010100) {
    Catalog c;
    c.version = version;
    auto alpha = firmwareEntry("alpha", "Alpha OS", "alpha/alpha-fw");
    alpha.digests = std::map<std::string, std::string>{};
    auto nova = firmwareEntry("nova", "Nova", "nova/nova", CatalogFirmware::Kind::image);
    auto paged = firmwareEntry("paged", "Paged FW", "paged/paged");
    paged.page = "https://example.invalid/download";
    c.firmware = {alpha, nova, paged};
    c.devices = {
        devicePreset("generic", "Any Device", "Any Device", "FLINTEL"),
        devicePreset("acme-one", "Acme", "Pocket One", "POCKET", std::vector{firmwareRef("alpha"), firmwareRef("nova")}),
        devicePreset("acme-two", "Acme", "Pocket Two", "POCKET2", std::vector{firmwareRef("nova")}),
        devicePreset("bolt-mini", "Bolt", "Mini", "BOLT", std::vector{firmwareRef("paged")}),
    };
    return c;
}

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
        services.listCards = [this](bool allowDiskImages) {
            listCalls++;
            EXPECT_FALSE(allowDiskImages);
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
    // still there for workers that reach them late.
    void TearDown() override { settle(); }
    ~ModelTest() override { settle(); }

    /// Wakes every sleeper and waits for the model's tasks, draining the main queue
    /// in between, until no task runs and nothing is posted: a drained block may
    /// start more work (a listing, a lookup), which is waited for in turn.
    void settle() {
        for (int round = 0; round < 20; ++round) {
            clock.advance(std::chrono::hours(24));
            bool stuck = false;
            if (model) {
                for (const Task* task : {&model->releaseTask(), &model->refreshTask(), &model->inspectTask()})
                    stuck = (task->valid() && !task->waitFor(5000)) || stuck;
            }
            if (modelQueue().pending() == 0) return;
            modelQueue().drain();
            if (stuck) return; // a task a failed test left held: don't wait for it again
        }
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
