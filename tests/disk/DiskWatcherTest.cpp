// The disk watcher: every event of the bay reaches onChange on the main queue, nothing
// reaches it after release, and creation fails cleanly without a bay to watch.
#include "disk/DiskWatcher.h"

#include "base/Fd.h"
#include "base/Thread.h"
#include "base/Thread_p.h"
#include "support/BayFixture.h"
#include "support/TestMainQueue.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

using namespace flintel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace FLINTEL_TEST_FILE {

void append(const fs::path& file, const std::string& text) {
    Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// Counts the calls and checks each one runs on the main thread.
struct Counter {
    int calls = 0;
    bool offMain = false;
    std::function<void()> callback() {
        return [this] {
            ++calls;
            if (!mainQueue().isMainThread()) offMain = true;
        };
    }
};

// Waits (without draining) until the watcher has posted `count` blocks.
bool waitForPosts(const test::TestMainQueue& queue, size_t count) {
    return test::waitUntil([&] { return queue.pending() >= count; }, 5s, 2ms);
}

// Appends a whole event line and runs the main queue until `counter` has reached
// `calls`, the count owed to everything written so far with this line. The reader
// reports in the order things were written, so a call owed to an earlier write
// that should have given none comes before this line's and shows as one too many.
void appendMarker(const fs::path& events, test::TestMainQueue& queue, const Counter& counter, int calls) {
    append(events, "changed disk9\n");
    EXPECT_TRUE(queue.runUntil([&] { return counter.calls >= calls; }, 5s));
    EXPECT_EQ(counter.calls, calls);
}

class DiskWatcherFolder : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("FLINTEL_BAY", dir.path().c_str(), 1); }
    void TearDown() override { ::unsetenv("FLINTEL_BAY"); }
    TempDir dir;
    fs::path events = dir.path() / "events";
};

TEST_F(DiskWatcherFolder, EachEventLineCallsOnChangeOnTheMainQueue) {
    test::TestMainQueue queue;
    append(events, "appeared disk2\n"); // before the watcher: not reported
    Counter counter;
    auto watcher = DiskWatcher::create(counter.callback());
    ASSERT_TRUE(watcher);

    append(events, "appeared disk4\nchanged disk4\n");
    append(events, "disappeared disk4\n");
    ASSERT_TRUE(waitForPosts(queue, 3));
    EXPECT_EQ(counter.calls, 0); // nothing runs until the main queue does
    queue.drain();
    EXPECT_EQ(counter.calls, 3);
    EXPECT_FALSE(counter.offMain);

    // Other files in the bay don't count.
    writeFile(dir.path() / "state.json", "{}");
    appendMarker(events, queue, counter, 4);
    // A half-written line counts once, when its end arrives.
    append(events, "changed di");
    std::this_thread::sleep_for(50ms); // time for a look at the half line on its own; the marker checks the count
    append(events, "sk4\n");
    appendMarker(events, queue, counter, 6);
}

TEST_F(DiskWatcherFolder, FollowsAnEventsFileThatIsCreatedOrReplaced) {
    test::TestMainQueue queue;
    Counter counter;
    auto watcher = DiskWatcher::create(counter.callback());
    ASSERT_TRUE(watcher);
    append(events, "appeared disk4\n");
    EXPECT_TRUE(queue.runUntil([&] { return counter.calls == 1; }, 5s));

    writeFile(dir.path() / "events.new", "appeared disk5\n");
    fs::rename(dir.path() / "events.new", events);
    EXPECT_TRUE(queue.runUntil([&] { return counter.calls == 2; }, 5s));
    append(events, "changed disk5\n");
    EXPECT_TRUE(queue.runUntil([&] { return counter.calls == 3; }, 5s));
}

TEST_F(DiskWatcherFolder, NothingIsCalledAfterRelease) {
    test::TestMainQueue queue;
    Counter counter;
    auto watcher = DiskWatcher::create(counter.callback());
    ASSERT_TRUE(watcher);
    append(events, "appeared disk4\nchanged disk4\n");
    ASSERT_TRUE(waitForPosts(queue, 2)); // on their way, not yet run
    watcher.reset();
    // A watcher made after the release hears the next line: once its call has run,
    // the line was there to be reported, and the released one stayed silent.
    Counter later;
    auto marker = DiskWatcher::create(later.callback());
    ASSERT_TRUE(marker);
    append(events, "disappeared disk4\n");
    EXPECT_TRUE(queue.runUntil([&] { return later.calls == 1; }, 5s));
    EXPECT_EQ(counter.calls, 0);
}

TEST_F(DiskWatcherFolder, CreationFailsWhenItsThreadCantStart) {
    refuseThreadStartForTesting(1);
    EXPECT_FALSE(DiskWatcher::create([] {}));
    refuseThreadStartForTesting(0);
    EXPECT_TRUE(DiskWatcher::create([] {})) << "nothing left behind blocks the next one";
}

TEST(DiskWatcher, CreationFailsWithoutABayToWatch) {
    TempDir dir;
    ::setenv("FLINTEL_BAY", (dir.path() / "missing").c_str(), 1);
    EXPECT_FALSE(DiskWatcher::create([] {}));
    writeFile(dir.path() / "file", "");
    ::setenv("FLINTEL_BAY", (dir.path() / "file").c_str(), 1);
    EXPECT_FALSE(DiskWatcher::create([] {}));
    ::unsetenv("FLINTEL_BAY");
}

TEST(DiskWatcher, ReportsWhatHappensInTheBay) {
    test::BayFixture bay;
    test::TestMainQueue queue;
    Counter counter;
    auto watcher = DiskWatcher::create(counter.callback());
    ASSERT_TRUE(watcher);

    // Each step must bring at least one more call.
    auto step = [&](const char* what, const std::function<void()>& action) {
        int before = counter.calls;
        action();
        EXPECT_TRUE(queue.runUntil([&] { return counter.calls > before; }, 5s)) << what;
    };
    std::string disk;
    step("insert", [&] { disk = bay.insert(); });
    step("unmount", [&] { EXPECT_EQ(test::BayFixture::run("diskutil", {"unmount", disk + "s1"}).status, 0); });
    step("mount", [&] { EXPECT_EQ(test::BayFixture::run("diskutil", {"mount", disk + "s1"}).status, 0); });
    step("remove", [&] { bay.remove(disk); });
    EXPECT_FALSE(counter.offMain);

    watcher.reset();
    queue.drain();
    int calls = counter.calls;
    Counter later;
    auto marker = DiskWatcher::create(later.callback());
    ASSERT_TRUE(marker);
    bay.insert();
    EXPECT_TRUE(queue.runUntil([&] { return later.calls > 0; }, 5s));
    EXPECT_EQ(counter.calls, calls);
}

} // namespace FLINTEL_TEST_FILE
