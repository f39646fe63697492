// A system out of threads (a container's limit on processes) refuses the worker a
// job, a listing, an inspection or a lookup starts on the main thread: each tells the
// reason where its own failures show, and leaves nothing behind that blocks the next.
#include "JobFixture.h"

#include "base/Thread.h"
#include "base/Thread_p.h"

namespace flintel::test {
namespace FLINTEL_TEST_FILE {

using Phase = AppModel::Phase;

constexpr const char* kRefused = "Couldn't start a thread: Resource temporarily unavailable";

// Refuses the next thread the test's own thread starts, for one call of `start`.
void refusingOneThread(const std::function<void()>& start) {
    refuseThreadStartForTesting(1);
    start();
    refuseThreadStartForTesting(0);
}

class RefusedThread : public JobTest {};

TEST_F(RefusedThread, AJobWhoseWorkerCantStartFailsWithTheReason) {
    const struct {
        const char* name;
        std::function<void(AppModel&)> start;
        Phase result;
    } cases[] = {
        {"format",
         [](AppModel& m) {
             m.requestStart();
             m.confirm(BackUpFirst::no);
         },
         Phase::failed("Format failed", kRefused)},
        {"backup", [](AppModel& m) { m.backUp(BackupScope::everything); }, Phase::failed("Backup failed", kRefused)},
        {"clean", [](AppModel& m) { m.clean(); }, Phase::failed("Clean failed", kRefused)},
        {"eject", [](AppModel& m) { m.eject(); }, Phase::failed("Couldn't eject", kRefused)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& m = withCard(mountedCard("disk4", 7));
        const int running = Task::runningCount();
        refusingOneThread([&] { c.start(m); });
        EXPECT_EQ(m.phase(), c.result);
        EXPECT_FALSE(m.jobTask());
        EXPECT_FALSE(m.isStoppable());
        EXPECT_FALSE(m.pendingJob());
        EXPECT_EQ(Task::runningCount(), running);
        // Nothing is left busy: the next job may start.
        EXPECT_TRUE(m.canClean());
    }
}

TEST_F(RefusedThread, AListingLookupOrInspectionThatCantStartShowsTheReasonInItsOwnLine) {
    auto& m = withCard(mountedCard("disk4", 7));
    refusingOneThread([&] { m.refresh(); });
    EXPECT_EQ(m.listError(), kRefused);
    EXPECT_TRUE(m.hasLoaded());

    refusingOneThread([&] { m.useFirmwareFile("/tmp/fw.img"); });
    EXPECT_EQ(m.firmwareError(), kRefused);
    EXPECT_FALSE(m.isInspectingFirmware());
}

} // namespace FLINTEL_TEST_FILE
} // namespace flintel::test
