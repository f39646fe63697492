// The process runner against small shell commands: output collection, line
// hand-over, the time limit and its follow-up kill, launch failures, and the
// property-list query built on top of it.
#include "disk/ProcessRunner.h"

#include "base/Fd.h"
#include "base/Thread.h"
#include "base/Thread_p.h"
#include "support/StalledChild.h"
#include "support/Thrown.h"
#include "support/Wait.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using namespace flintel;
using namespace std::chrono;
using flintel::test::thrownBy;
using ::testing::ElementsAre;
namespace fs = std::filesystem;

namespace FLINTEL_TEST_FILE {

const std::string kSh = "/bin/sh";

CommandResult sh(const std::string& script, RunOptions options = {}) { return run(kSh, {"-c", script}, std::move(options)); }

// Collects lines from a reader thread.
struct Lines {
    std::mutex lock;
    std::vector<std::string> lines;
    LineHandler handler() {
        return [this](const std::string& line) {
            std::lock_guard guard(lock);
            lines.push_back(line);
        };
    }
    std::vector<std::string> get() {
        std::lock_guard guard(lock);
        return lines;
    }
};

bool processExists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Still running: there, and not a zombie waiting to be reaped.
bool processRuns(pid_t pid) {
    std::string stat;
    try {
        stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    } catch (const SystemError&) {
        return false; // no such process any more
    }
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// Waits until `pid` has gone, at most `limit`.
bool waitUntilGone(pid_t pid, milliseconds limit) {
    return flintel::test::waitUntil([pid] { return !processExists(pid); }, limit, milliseconds(20));
}

TEST(ProcessRunner, CollectsBothStreamsAndTheExitStatus) {
    CommandResult result = sh("printf 'out\\n'; printf 'err' >&2; exit 3");
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.stdoutText, "out\n");
    EXPECT_EQ(result.stderrText, "err");
}

TEST(ProcessRunner, ReportsTheSignalThatEndedTheTool) {
    EXPECT_EQ(sh("kill -9 $$").status, 9);
    EXPECT_EQ(sh("kill -TERM $$").status, SIGTERM);
}

TEST(ProcessRunner, SplitsLinesAtLineFeedsOnlyAndDeliversTheLastUnfinishedLine) {
    Lines out, err;
    CommandResult result = sh("printf 'a\\r\\n\\nb'; printf 'e1\\ne2' >&2",
                              {.onLine = out.handler(), .onErrorLine = err.handler()});
    EXPECT_THAT(out.get(), ElementsAre("a\r", "", "b"));
    EXPECT_THAT(err.get(), ElementsAre("e1", "e2"));
    EXPECT_EQ(result.stdoutText, "a\r\n\nb");
    EXPECT_EQ(result.stderrText, "e1\ne2");
}

TEST(ProcessRunner, RepairsInvalidUTF8AndKeepsCharactersSplitAcrossReads) {
    Lines out;
    // The two bytes of "é" arrive in separate reads; 0xFF is never valid.
    CommandResult result = sh("printf '\\303'; sleep 0.2; printf '\\251\\n\\377x\\n'",
                              {.onLine = out.handler()});
    EXPECT_THAT(out.get(), ElementsAre("\u00E9", "\uFFFDx"));
    EXPECT_EQ(result.stdoutText, "\u00E9\n\uFFFDx\n");
}

TEST(ProcessRunner, DeliversEveryLineBeforeReturning) {
    Lines out;
    CommandResult result = run("/usr/bin/seq", {"1", "20000"}, {.onLine = out.handler()});
    std::vector<std::string> lines = out.get();
    ASSERT_EQ(lines.size(), 20000u);
    EXPECT_EQ(lines.front(), "1");
    EXPECT_EQ(lines.back(), "20000");
    EXPECT_EQ(result.stdoutText.size(), result.stdoutText.find("20000\n") + 6);
}

TEST(ProcessRunner, DiscardedOutputIsNeitherReadNorHandedOver) {
    std::atomic<int> calls{0};
    CommandResult result = sh("echo hidden; echo shown >&2",
                              {.discardOutput = true, .onLine = [&](const std::string&) { ++calls; }});
    EXPECT_EQ(result.stdoutText, "");
    EXPECT_EQ(result.stderrText, "shown\n");
    EXPECT_EQ(calls.load(), 0);
    EXPECT_EQ(result.status, 0);
}

TEST(ProcessRunner, PassesArgumentsUnchangedWithoutAShell) {
    CommandResult result =
        run("/usr/bin/printf", {"%s|", "a b", "$HOME", ";echo x", "'q'", "*"});
    EXPECT_EQ(result.stdoutText, "a b|$HOME|;echo x|'q'|*|");
}

TEST(ProcessRunner, SetsLC_ALLAndKeepsTheRestOfTheEnvironment) {
    ::setenv("LC_ALL", "C", 1);
    ::setenv("FLINTEL_RUNNER_PROBE", "kept", 1);
    CommandResult result = sh("printf '%s %s' \"$LC_ALL\" \"$FLINTEL_RUNNER_PROBE\"; env | grep -c '^LC_ALL='");
    EXPECT_EQ(result.stdoutText, "en_US.UTF-8 kept1\n");
    ::unsetenv("LC_ALL");
    EXPECT_EQ(sh("printf %s \"$LC_ALL\"").stdoutText, "en_US.UTF-8");
}

TEST(ProcessRunner, StdinIsTheNullDevice) {
    EXPECT_EQ(run("/bin/cat", {}).stdoutText, "");
}

TEST(ProcessRunner, AMissingToolRaisesTheLaunchError) {
    TempDir dir;
    for (const std::string& tool : {(dir.path() / "missing").string(), dir.path().string()}) {
        SCOPED_TRACE(tool + " should not start");
        if (auto error = thrownBy<SystemError>([&] { run(tool, {"x"}); })) {
            EXPECT_NE(error->code(), 0);
            EXPECT_NE(error->message().find(tool), std::string::npos) << error->message();
        }
    }
}

TEST(ProcessRunner, WaitsForAChildThatStillHoldsTheOutput) {
    auto start = steady_clock::now();
    CommandResult result = sh("(sleep 0.4; echo late) & echo early");
    EXPECT_EQ(result.stdoutText, "early\nlate\n");
    EXPECT_GE(steady_clock::now() - start, milliseconds(350));
}

TEST(ProcessRunner, ATimeLimitEndsTheWaitEvenWhileAChildHoldsTheOutput) {
    // The child holds the output until the test writes to the pipe it waits on, so
    // the caller's return before that can't be a slow machine's accident.
    TempDir dir;
    const fs::path release = dir.path() / "release";
    ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
    EXPECT_THROW(sh("(read x < '" + release.string() + "'; echo late) & echo early", {.timeout = 300ms}),
                 CommandTimeout);
    Fd writer(::open(release.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(writer);
    ASSERT_EQ(::write(writer.get(), "x\n", 2), 2);
}

TEST(ProcessRunner, ATimeLimitThatIsNotReachedGivesTheResult) {
    CommandResult result = sh("echo done", {.timeout = 5s});
    EXPECT_EQ(result.stdoutText, "done\n");
}

TEST(ProcessRunner, AToolIgnoringSIGTERMTimesOutAtTheLimitAndIsKilledTwoSecondsLater) {
    TempDir dir;
    std::string pidFile = (dir.path() / "pid").string();
    auto start = steady_clock::now();
    if (auto timeout = thrownBy<CommandTimeout>(
            [&] { sh("trap '' TERM; echo $$ > '" + pidFile + "'; while :; do sleep 0.05; done", {.timeout = 500ms}); })) {
        EXPECT_EQ(timeout->command(), "sh");
        EXPECT_EQ(timeout->message(), "sh didn't answer in time.");
    }
    EXPECT_GE(steady_clock::now() - start, milliseconds(450));

    // SIGTERM was sent before the caller heard of the time-out, and ignored: the
    // tool still runs, so the caller did not wait for the kill...
    pid_t pid = std::stoi(readFile(pidFile));
    EXPECT_TRUE(processRuns(pid)) << "the caller must not wait for the kill";
    // ...which follows 2 s after the limit.
    EXPECT_TRUE(waitUntilGone(pid, seconds(30)));
    EXPECT_GE(steady_clock::now() - start, milliseconds(2400));
}

// A system out of threads refuses one of the run's own threads (the two stream
// readers, then the process waiter): the run fails with the reason.
TEST(ProcessRunner, AThreadThatCantStartFailsTheRunWithTheReason) {
    for (const int refused : {1, 2, 3}) {
        refuseThreadStartForTesting(refused);
        const auto error = thrownBy<SystemError>([&] { sh("exec sleep 30"); });
        refuseThreadStartForTesting(0);
        if (error) {
            EXPECT_EQ(error->message(), "Couldn't start a thread: Resource temporarily unavailable") << refused;
        }
    }
}

// Without a thread to wait out the grace period (the fourth the run starts), a tool
// that ignores SIGTERM is killed at the limit; the caller still hears of the time-out.
TEST(ProcessRunner, WithoutAThreadForTheGracePeriodATimedOutToolIsKilledAtOnce) {
    TempDir dir;
    const std::string pidFile = (dir.path() / "pid").string();
    refuseThreadStartForTesting(4);
    thrownBy<CommandTimeout>(
        [&] { sh("trap '' TERM; echo $$ > '" + pidFile + "'; while :; do sleep 0.05; done", {.timeout = 500ms}); });
    refuseThreadStartForTesting(0);
    const pid_t pid = std::stoi(readFile(pidFile));
    EXPECT_TRUE(waitUntilGone(pid, milliseconds(1500))) << "not left for the kill 2 s later";
}

TEST(ProcessRunner, AToolThatHonoursSIGTERMEndsAtTheLimit) {
    TempDir dir;
    std::string pidFile = (dir.path() / "pid").string();
    EXPECT_THROW(run("/bin/sh", {"-c", "echo $$ > '" + pidFile + "'; exec sleep 30"}, {.timeout = 300ms}),
                 CommandTimeout);
    pid_t pid = std::stoi(readFile(pidFile));
    // Well before the SIGKILL that would follow 2 s after the limit.
    auto limit = steady_clock::now();
    EXPECT_TRUE(waitUntilGone(pid, seconds(30)));
    EXPECT_LT(steady_clock::now() - limit, milliseconds(1500));
}

TEST(ProcessRunner, NoLineIsHandedOverOnceTheCallerHasTimedOut) {
    auto seen = std::make_shared<std::atomic<int>>(0);
    EXPECT_THROW(sh("trap '' TERM; echo a; sleep 0.6; echo b",
                    {.timeout = 300ms, .onLine = [seen](const std::string&) { ++*seen; }}),
                 CommandTimeout);
    EXPECT_THROW(sh("trap '' TERM; echo a >&2; sleep 0.6; echo b >&2",
                    {.timeout = 300ms, .onErrorLine = [seen](const std::string&) { ++*seen; }}),
                 CommandTimeout);
    // The handlers are let go with the last of the runs' readers and waiters, once
    // the tools have written "b" and ended: every chance to hand a line over is past.
    ASSERT_TRUE(flintel::test::waitUntil([&] { return seen.use_count() == 1; }, seconds(30), milliseconds(20)))
        << "the runs still hold their handlers";
    EXPECT_EQ(seen->load(), 2) << "only the two lines written before the limits";
}

TEST(ProcessRunner, AToolEndingJustAtItsLimitGivesExactlyOneOutcome) {
    // Either outcome is whole: a result is the tool's full run, with every line
    // handed over; a time-out is the time-out, never a result cut short by it.
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        Lines out;
        try {
            CommandResult result = sh("sleep 0.05; echo done", {.timeout = 50ms, .onLine = out.handler()});
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(result.stdoutText, "done\n");
            EXPECT_THAT(out.get(), ElementsAre("done"));
        } catch (const CommandTimeout& timeout) {
            EXPECT_EQ(timeout.message(), "sh didn't answer in time.");
        }
    }
}

// A program killed while its tool runs (a crash, a forced quit) leaves no tool behind to
// go on writing to a card: the tool ends with it.
TEST(ProcessRunner, AToolEndsWithTheProgramThatStartedIt) {
    TempDir dir;
    const fs::path told = dir.path() / "tool";
    test::StalledChild program([&](const std::function<void()>& stall) {
        // The tool tells its process id and waits; the program stalls once it has it.
        run(kSh, {"-c", "echo $$ >&2; exec sleep 600"}, {.onErrorLine = [&](const std::string& line) {
                std::ofstream(told) << line;
                stall();
            }});
    });
    ASSERT_TRUE(program.stalled());
    pid_t pid = 0;
    std::ifstream(told) >> pid;
    ASSERT_GT(pid, 0);
    const Fd tool(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    ASSERT_TRUE(tool) << std::strerror(errno);

    program.kill();
    pollfd ended{tool.get(), POLLIN, 0};
    const bool gone = ::poll(&ended, 1, 10'000) == 1;
    EXPECT_TRUE(gone) << "the tool outlived the program";
    if (!gone) ::syscall(SYS_pidfd_send_signal, tool.get(), SIGKILL, nullptr, 0);
}

TEST(ProcessRunner, ALineHandlerThatThrowsDoesNotStopTheRun) {
    std::atomic<int> calls{0};
    CommandResult result = sh("printf 'a\\nb\\n'", {.onLine = [&](const std::string&) {
        ++calls;
        throw std::runtime_error("handler failed");
    }});
    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(result.stdoutText, "a\nb\n");
}

TEST(CommandError, MessageIsTrimmedStderrElseTrimmedStdoutElseTheExitLine) {
    struct Case {
        std::string out, err;
        int32_t status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"word\n", " \t\n", 1, "word"},
        {"ignored", "  Unmount of disk4 failed \r\n", 1, "Unmount of disk4 failed"},
        {"\u00A0\u2028", "\n", 1, "diskutil eject /dev/disk4 failed (exit 1)."},
        {"", "", -3, "diskutil eject /dev/disk4 failed (exit -3)."},
        {"\u3000inner  space\u3000", "", 2, "inner  space"},
        // Output of megabytes is cut between whole characters.
        {"", std::string(599, 'e') + "\u00e9" + std::string(1'000'000, 'e'), 1, std::string(597, 'e') + "\u2026"},
        {std::string(596, 'o') + "\u00e9" + std::string(1'000'000, 'o'), "", 1, std::string(596, 'o') + "\u2026"},
    };
    for (const Case& c : cases) {
        CommandError error("diskutil eject /dev/disk4", CommandResult{c.status, c.out, c.err});
        EXPECT_EQ(error.message(), c.message) << c.out << "|" << c.err;
    }
}

TEST(CommandError, CommandTextIsTheToolNameAndItsArguments) {
    EXPECT_EQ(commandText("/usr/sbin/diskutil", {"unmountDisk", "force", "/dev/disk4"}),
              "diskutil unmountDisk force /dev/disk4");
    EXPECT_EQ(commandText("/usr/bin/bsdtar", {}), "bsdtar");
}

class RunPlist : public ::testing::Test {
protected:
    TempDir dir;
    std::string file(const std::string& name, const std::string& contents) {
        std::string path = (dir.path() / name).string();
        writeFile(path, contents);
        return path;
    }
};

TEST_F(RunPlist, ReturnsTheTopLevelDictionaryOfAnXMLPropertyList) {
    PlistDictionary expected{{"DeviceIdentifier", "disk4"}, {"Size", int64_t{31914983424}},
                             {"WholeDisk", true}};
    std::string path = file("info.plist", toXMLPropertyList(expected));
    EXPECT_EQ(runPlist("/bin/cat", {path}), expected);
}

TEST_F(RunPlist, ReadsABinaryPropertyList) {
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "MountPoint", plist_new_string("/Volumes/CARD"));
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(dict, &bytes, &length);
    std::string binary(bytes, length);
    plist_to_bin_free(bytes);
    plist_free(dict);
    ASSERT_EQ(binary.substr(0, 6), "bplist");

    PlistDictionary result = runPlist("/bin/cat", {file("bin.plist", binary)});
    ASSERT_NE(result.text("MountPoint"), nullptr);
    EXPECT_EQ(*result.text("MountPoint"), "/Volumes/CARD");
}

TEST_F(RunPlist, ANonZeroStatusRaisesCommandErrorNamingTheCommand) {
    if (auto error = thrownBy<CommandError>([&] { runPlist(kSh, {"-c", "echo 'Could not find disk: disk9' >&2; exit 1"}); })) {
        EXPECT_EQ(error->command(), "sh -c echo 'Could not find disk: disk9' >&2; exit 1");
        EXPECT_EQ(error->result().status, 1);
        EXPECT_EQ(error->message(), "Could not find disk: disk9");
    }
}

TEST_F(RunPlist, ATopLevelArrayRaisesCommandErrorWithTheToolsOutput) {
    std::string xml = toXMLPropertyList(PlistValue(PlistArray{"a", "b"}));
    if (auto error = thrownBy<CommandError>([&] { runPlist("/bin/cat", {file("array.plist", xml)}); })) {
        EXPECT_EQ(error->result().status, 0);
        EXPECT_NE(error->message().find("<array>"), std::string::npos);
        EXPECT_EQ(error->message().front(), '<');
        EXPECT_EQ(error->message().back(), '>');
    }
}

TEST_F(RunPlist, OutputThatIsNoPropertyListRaisesTheParserError) {
    EXPECT_THROW(runPlist("/bin/true", {}), PropertyListError);
    EXPECT_THROW(runPlist("/bin/echo", {"this is not a property list <"}), PropertyListError);
    EXPECT_THROW(runPlist("/bin/cat", {file("cut.plist", "<?xml version=\"1.0\"?><plist><dict><key>A")}),
                 PropertyListError);
}

TEST_F(RunPlist, LaunchErrorsPassThrough) {
    EXPECT_THROW(runPlist((dir.path() / "nothing").string(), {}), SystemError);
}

} // namespace FLINTEL_TEST_FILE
