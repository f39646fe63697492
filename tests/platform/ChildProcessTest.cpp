// A child from start to reaping: its exit code or signal, a wait that leaves it
// unreaped, and a terminate that neither holds the caller nor leaves a zombie.
#include "platform/ChildProcess.h"

#include "base/Thread.h"
#include "base/Thread_p.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <thread>

namespace flintel::platform {
namespace FLINTEL_TEST_FILE {

using namespace std::chrono;

ChildProcess shell(const std::string& script, ChildStream output = ChildStream::nullDevice()) {
    return ChildProcess::start("/bin/sh", {"-c", script}, {ChildStream::nullDevice(), output, ChildStream::nullDevice()});
}

// The state letter of a process in /proc ('Z' for a zombie); ' ' once it is gone.
char processState(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return ' ';
    const size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

TEST(ChildProcess, WaitGivesTheExitCodeOrTheEndingSignalOnce) {
    struct Case {
        const char* script;
        int status;
    };
    const Case cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -9 $$", SIGKILL}, {"kill -TERM $$", SIGTERM}};
    for (const Case& c : cases) {
        ChildProcess child = shell(c.script);
        EXPECT_EQ(child.wait(), c.status) << c.script;
        EXPECT_EQ(child.wait(), c.status) << c.script << ", asked again";
    }
    EXPECT_EQ(ChildProcess().wait(), -1);
}

TEST(ChildProcess, APipeCarriesTheOutputAndEndsWithTheChild) {
    Pipe pipe = Pipe::open();
    EXPECT_NE(::fcntl(pipe.read.get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(::fcntl(pipe.write.get(), F_GETFD) & FD_CLOEXEC, 0);
    ChildProcess child = shell("printf hello", ChildStream::descriptor(pipe.write.get()));
    pipe.write.reset();
    char buffer[16];
    EXPECT_EQ(readFully(pipe.read.get(), buffer, sizeof buffer), 5u);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    EXPECT_EQ(child.wait(), 0);
}

TEST(ChildProcess, AwaitingTheExitLeavesTheChildToBeReaped) {
    ChildProcess child = shell("exit 4");
    child.awaitExit();
    EXPECT_EQ(processState(child.pid()), 'Z') << "ended, but its process id is still its own";
    EXPECT_EQ(child.wait(), 4);
    EXPECT_EQ(processState(child.pid()), ' ');
}

TEST(ChildProcess, TerminateEndsARunningChildWithoutWaitingAndLeavesNoZombie) {
    ChildProcess child = shell("exec sleep 30");
    const pid_t pid = child.pid();
    const auto start = steady_clock::now();
    child.terminate();
    EXPECT_EQ(child.wait(), -1) << "its end is collected elsewhere";
    while (processState(pid) != ' ' && steady_clock::now() - start < seconds(20))
        std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(processState(pid), ' ') << "ended and reaped";
}

TEST(ChildProcess, TerminateKeepsTheStatusOfAChildThatHadEnded) {
    ChildProcess child = shell("exit 5");
    child.awaitExit();
    child.terminate();
    EXPECT_EQ(child.wait(), 5);
}

// A system out of threads refuses the thread that would reap the stopped child: the
// child is still stopped, and stays a zombie rather than holding the caller.
TEST(ChildProcess, TerminateWithoutAThreadToReapStillStopsTheChild) {
    ChildProcess child = shell("exec sleep 30");
    const pid_t pid = child.pid();
    refuseThreadStartForTesting(1);
    EXPECT_NO_THROW(child.terminate());
    refuseThreadStartForTesting(0);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0) << "left to be reaped here";
    EXPECT_EQ(info.si_status, SIGTERM);
    EXPECT_EQ(processState(pid), 'Z');
    ::waitpid(pid, nullptr, 0);
}

} // namespace FLINTEL_TEST_FILE
} // namespace flintel::platform
