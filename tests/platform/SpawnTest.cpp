// Starting a child: where its streams lead, the environment it gets, the signal state it
// starts with whatever this program set, and the launcher's error.
#include "platform/Spawn.h"
#include "platform/Spawn_p.h"

#include "base/Error.h"
#include "base/Fd.h"
#include "platform/ChildProcess.h"
#include "support/Thrown.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

namespace flintel::platform {
namespace FLINTEL_TEST_FILE {

std::string readAll(int fd) {
    std::string text;
    char chunk[4096];
    while (const size_t n = readSome(fd, chunk, sizeof chunk)) text.append(chunk, n);
    return text;
}

int exitStatus(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `tool` with its stdout on a pipe (stdin and stderr as given) and returns what it printed.
std::string output(const std::string& tool, const std::vector<std::string>& arguments, ChildStream input,
                   ChildStream error, ChildEnvironment environment = ChildEnvironment::tool) {
    Pipe out = Pipe::open();
    const pid_t pid = spawnTool(tool, arguments, {input, ChildStream::descriptor(out.write.get()), error}, environment);
    out.write.reset();
    std::string text = readAll(out.read.get());
    EXPECT_EQ(exitStatus(pid), 0) << tool;
    return text;
}

TEST(Spawn, StreamsLeadToTheNullDeviceOrTheGivenDescriptor) {
    const std::vector<std::string> script{"-c", "cat; echo to-stderr >&2"};

    // stdin and stderr on the null device: nothing comes in, the error line goes nowhere.
    EXPECT_EQ(output("/bin/sh", script, ChildStream::nullDevice(), ChildStream::nullDevice()), "");

    // stdin and stderr on descriptors: the child reads the one and writes the other.
    Pipe in = Pipe::open(), err = Pipe::open();
    ASSERT_EQ(::write(in.write.get(), "fed\n", 4), 4);
    in.write.reset();
    EXPECT_EQ(output("/bin/sh", script, ChildStream::descriptor(in.read.get()), ChildStream::descriptor(err.write.get())),
              "fed\n");
    err.write.reset();
    EXPECT_EQ(readAll(err.read.get()), "to-stderr\n");
}

TEST(Spawn, ArgumentsReachTheToolOneByOne) {
    EXPECT_EQ(output("/usr/bin/printf", {"%s|", "a b", "$HOME", ";echo x", "*", ""}, ChildStream::nullDevice(),
                     ChildStream::nullDevice()),
              "a b|$HOME|;echo x|*||");
}

TEST(Spawn, ToolEnvironmentSetsLC_ALLOnceAndInheritedLeavesItAlone) {
    ::setenv("FLINTEL_SPAWN_PROBE", "kept", 1);
    const std::vector<std::string> script{"-c", "printf '%s %s ' \"${LC_ALL-unset}\" \"$FLINTEL_SPAWN_PROBE\"; "
                                                "env | grep -c '^LC_ALL=' || true"};
    struct Case {
        const char* lcAll; // this program's LC_ALL; null: none
        ChildEnvironment environment;
        std::string expected;
    };
    for (const Case& c : {Case{"C", ChildEnvironment::tool, "en_US.UTF-8 kept 1\n"},
                          Case{nullptr, ChildEnvironment::tool, "en_US.UTF-8 kept 1\n"},
                          Case{"C", ChildEnvironment::inherited, "C kept 1\n"},
                          Case{nullptr, ChildEnvironment::inherited, "unset kept 0\n"}}) {
        if (c.lcAll)
            ::setenv("LC_ALL", c.lcAll, 1);
        else
            ::unsetenv("LC_ALL");
        EXPECT_EQ(output("/bin/sh", script, ChildStream::nullDevice(), ChildStream::nullDevice(), c.environment),
                  c.expected)
            << (c.lcAll ? c.lcAll : "no LC_ALL");
    }
    ::unsetenv("LC_ALL");
    ::unsetenv("FLINTEL_SPAWN_PROBE");
}

TEST(Spawn, TheChildStartsWithDefaultSignalsAndNothingBlocked) {
    struct sigaction ignore {}, previousPipe {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previousPipe);
    sigset_t blocked, previousMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, &previousMask);

    const std::string status = output("/usr/bin/grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"},
                                      ChildStream::nullDevice(), ChildStream::nullDevice());

    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    ::sigaction(SIGPIPE, &previousPipe, nullptr);
    // The kernel's masks, one bit a signal. Only the classic signals 1 to 31 count: the C
    // library keeps the first real-time ones for itself and no spawn resets them.
    unsigned long long blockedMask = ~0ULL, ignoredMask = ~0ULL;
    ASSERT_EQ(std::sscanf(status.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blockedMask, &ignoredMask), 2) << status;
    const unsigned long long classic = (1ULL << 31) - 1;
    EXPECT_EQ(blockedMask & classic, 0u) << status;
    EXPECT_EQ(ignoredMask & classic, 0u) << status;
}

TEST(Spawn, AToolThatCantStartRaisesTheLaunchersError) {
    TempDir dir;
    const std::string missing = (dir.path() / "missing").string();
    if (auto error = test::thrownBy<SystemError>([&] { spawnTool(missing, {}, {}); })) {
        EXPECT_EQ(error->code(), ENOENT);
        EXPECT_EQ(error->message(), missing + ": No such file or directory");
    }
}

// A tool given a folder to work in runs there or not at all: a step before it that fails
// (one the system refuses, or a working folder that is no folder) fails the start with
// the step's error, and the tool never runs, least of all in this program's own folder.
TEST(Spawn, AStepThatFailsBeforeTheToolStopsTheStart) {
    namespace fs = std::filesystem;
    TempDir program, card;
    struct WorkIn {
        fs::path previous = fs::current_path();
        explicit WorkIn(const fs::path& folder) { fs::current_path(folder); }
        ~WorkIn() { fs::current_path(previous); }
    } inProgramFolder(program.path());
    const Fd folder(::open(card.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const Fd plainFile(::open((program.path() / "plain").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_GE(folder.get(), 0);
    ASSERT_GE(plainFile.get(), 0);
    auto start = [&](int workingFolder) {
        return spawnTool("/bin/sh", {"-c", ": > ran"},
                         {ChildStream::nullDevice(), ChildStream::nullDevice(), ChildStream::nullDevice(), workingFolder});
    };

    struct Case {
        const char* what;
        std::optional<SpawnStep> failing;
        int workingFolder;
        int error;
    };
    for (const Case& c : {Case{"stdin", SpawnStep::input, folder.get(), EMFILE},
                          Case{"stdout", SpawnStep::output, folder.get(), ENFILE},
                          Case{"stderr", SpawnStep::error, folder.get(), EBADF},
                          Case{"working folder", SpawnStep::workingFolder, folder.get(), ENOMEM},
                          Case{"signals", SpawnStep::signals, folder.get(), EINVAL},
                          Case{"ending with the program", SpawnStep::endsWithProgram, folder.get(), EPERM},
                          Case{"the tool itself", SpawnStep::exec, folder.get(), EACCES},
                          Case{"a file as working folder", std::nullopt, plainFile.get(), ENOTDIR}}) {
        failSpawnStepForTesting(c.failing, c.error);
        const auto error = test::thrownBy<SystemError>([&] { start(c.workingFolder); });
        failSpawnStepForTesting(std::nullopt);
        if (error) {
            EXPECT_EQ(error->message(), "/bin/sh: " + std::string(std::strerror(c.error))) << c.what;
        }
        EXPECT_FALSE(fs::exists(program.path() / "ran")) << c.what;
        EXPECT_FALSE(fs::exists(card.path() / "ran")) << c.what;
    }

    // With nothing failing, the tool works in the folder it was given.
    EXPECT_EQ(exitStatus(start(folder.get())), 0);
    EXPECT_TRUE(fs::exists(card.path() / "ran"));
    EXPECT_FALSE(fs::exists(program.path() / "ran"));
}

} // namespace FLINTEL_TEST_FILE
} // namespace flintel::platform
