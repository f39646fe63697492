#include "platform/Spawn.h"
#include "platform/Spawn_p.h"

#include "base/Error.h"
#include "base/Fd.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace flintel::platform {

namespace {

// The step that tests make fail in every child, and with what; -1: none. Read in the
// child, where only lock-free atomics may be read.
std::atomic<int> failingStep{-1};
std::atomic<int> failingError{0};

// What a child that couldn't become the tool reports on its way out.
struct ChildFailure {
    int step;
    int error;
};

// Everything below up to execve runs in the forked child of a program that may have
// many threads: only async-signal-safe calls, no allocation, no locks.

[[noreturn]] void giveUp(int report, SpawnStep step, int error) {
    const ChildFailure failure{static_cast<int>(step), error};
    (void)!::write(report, &failure, sizeof failure);
    ::_exit(127);
}

void refuseIfFailing(int report, SpawnStep step) {
    if (failingStep.load(std::memory_order_relaxed) == static_cast<int>(step))
        giveUp(report, step, failingError.load(std::memory_order_relaxed));
}

void leadStream(int report, SpawnStep step, const ChildStream& stream, int target, int nullFlags) {
    refuseIfFailing(report, step);
    switch (stream.kind) {
    case ChildStream::Kind::inherited:
        return;
    case ChildStream::Kind::nullDevice: {
        const int fd = ::open("/dev/null", nullFlags);
        if (fd < 0) giveUp(report, step, errno);
        if (fd == target) return;
        if (::dup2(fd, target) < 0) giveUp(report, step, errno);
        ::close(fd);
        return;
    }
    case ChildStream::Kind::descriptor:
        // A duplicate onto itself keeps close-on-exec: clear it, as the stream is the child's.
        if (stream.fd == target) {
            const int flags = ::fcntl(target, F_GETFD);
            if (flags < 0 || ::fcntl(target, F_SETFD, flags & ~FD_CLOEXEC) < 0) giveUp(report, step, errno);
        } else if (::dup2(stream.fd, target) < 0) {
            giveUp(report, step, errno);
        }
        return;
    }
}

[[noreturn]] void becomeTool(int report, pid_t program, const char* tool, char* const* argv, char* const* envp,
                             const ChildStreams& streams) {
    leadStream(report, SpawnStep::input, streams.input, STDIN_FILENO, O_RDONLY);
    leadStream(report, SpawnStep::output, streams.output, STDOUT_FILENO, O_WRONLY);
    leadStream(report, SpawnStep::error, streams.error, STDERR_FILENO, O_WRONLY);

    // A tool that works on a card works in the folder that was proved, or not at all:
    // never in this program's own folder.
    refuseIfFailing(report, SpawnStep::workingFolder);
    if (streams.workingFolder >= 0 && ::fchdir(streams.workingFolder) != 0)
        giveUp(report, SpawnStep::workingFolder, errno);

    // Default handling for every signal, whatever this program ignores (SIGPIPE); the
    // ones it catches are reset by the exec anyway. The C library keeps a few signals
    // for itself and refuses them (EINVAL).
    refuseIfFailing(report, SpawnStep::signals);
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal == SIGKILL || signal == SIGSTOP) continue;
        if (::sigaction(signal, &byDefault, nullptr) != 0 && errno != EINVAL)
            giveUp(report, SpawnStep::signals, errno);
    }

    // The tool ends with this program: killed when the thread that started it ends, and
    // with it the program, however it ends (a crash or a kill included). A program gone
    // before this took hold has made the child an orphan already: it ends here.
    refuseIfFailing(report, SpawnStep::endsWithProgram);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) giveUp(report, SpawnStep::endsWithProgram, errno);
    if (::getppid() != program) ::_exit(127);

    refuseIfFailing(report, SpawnStep::exec);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(tool, argv, envp);
    giveUp(report, SpawnStep::exec, errno);
}

// Pointers into `entries` for argv and envp, ended by a null pointer.
std::vector<char*> pointers(std::vector<std::string>& entries) {
    std::vector<char*> result;
    result.reserve(entries.size() + 1);
    for (std::string& entry : entries) result.push_back(entry.data());
    result.push_back(nullptr);
    return result;
}

// Blocks every signal on the calling thread while it lives, so that no handler of this
// program runs in the child before the child has reset them.
class AllSignalsBlocked {
public:
    AllSignalsBlocked() {
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &previous_);
    }
    ~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    AllSignalsBlocked(const AllSignalsBlocked&) = delete;
    AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

private:
    sigset_t previous_;
};

} // namespace

void failSpawnStepForTesting(std::optional<SpawnStep> step, int error) {
    failingError.store(error, std::memory_order_relaxed);
    failingStep.store(step ? static_cast<int>(*step) : -1, std::memory_order_relaxed);
}

std::vector<std::string> toolEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        if (std::strncmp(*e, "LC_ALL=", 7) == 0) continue;
        env.emplace_back(*e);
    }
    env.emplace_back("LC_ALL=en_US.UTF-8");
    return env;
}

pid_t spawnTool(const std::string& tool, const std::vector<std::string>& arguments, const ChildStreams& streams,
                ChildEnvironment environment) {
    std::vector<std::string> argStorage;
    argStorage.reserve(arguments.size() + 1);
    argStorage.push_back(tool);
    argStorage.insert(argStorage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv = pointers(argStorage);

    std::vector<std::string> envStorage;
    std::vector<char*> envp;
    if (environment == ChildEnvironment::tool) {
        envStorage = toolEnvironment();
        envp = pointers(envStorage);
    }
    char* const* childEnvironment = environment == ChildEnvironment::tool ? envp.data() : environ;

    // The child tells why it couldn't become the tool on this pipe; its end closes on the
    // exec, so a read that finds nothing means the tool runs. Kept clear of the three
    // standard streams, which the child leads elsewhere.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw SystemError::fromErrno(tool, errno);
    Fd reportRead(ends[0]), reportWrite(ends[1]);
    if (reportWrite.get() <= STDERR_FILENO) {
        const int moved = ::fcntl(reportWrite.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved < 0) throw SystemError::fromErrno(tool, errno);
        reportWrite = Fd(moved);
    }

    const pid_t program = ::getpid();
    pid_t pid;
    int forkError = 0;
    {
        AllSignalsBlocked blocked;
        pid = ::fork();
        if (pid == 0)
            becomeTool(reportWrite.get(), program, tool.c_str(), argv.data(), childEnvironment, streams);
        forkError = errno;
    }
    if (pid < 0) throw SystemError::fromErrno(tool, forkError);
    reportWrite.reset();

    ChildFailure failure{};
    const ssize_t got = retryOnEintr([&] { return ::read(reportRead.get(), &failure, sizeof failure); });
    if (got == 0) return pid;
    retryOnEintr([&] { return ::waitpid(pid, nullptr, 0); });
    throw SystemError::fromErrno(tool, got == static_cast<ssize_t>(sizeof failure) ? failure.error : EIO);
}

} // namespace flintel::platform
