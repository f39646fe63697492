#include "platform/ChildProcess.h"

#include "base/Log.h"
#include "base/Thread.h"

#include <csignal>
#include <fcntl.h>
#include <optional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace flintel::platform {
namespace {

// Reaps `pid` once it has ended: its exit code or the number of the signal that ended
// it, -1 when it can't be reaped here. With `WNOHANG` in `options`, nothing while it
// still runs.
std::optional<int> reap(pid_t pid, int options) {
    int status = 0;
    const pid_t got = retryOnEintr([&] { return ::waitpid(pid, &status, options); });
    if (got == 0) return std::nullopt;
    if (got != pid) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return WTERMSIG(status);
    return -1;
}

} // namespace

Pipe Pipe::open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw callFailed("pipe", {}, errno);
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

ChildProcess ChildProcess::start(const std::string& tool, const std::vector<std::string>& arguments,
                                 const ChildStreams& streams, ChildEnvironment environment) {
    return ChildProcess(spawnTool(tool, arguments, streams, environment));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), reaped_(other.reaped_), status_(other.status_) {
    other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        terminate();
        pid_ = other.pid_;
        reaped_ = other.reaped_;
        status_ = other.status_;
        other.pid_ = -1;
    }
    return *this;
}

ChildProcess::~ChildProcess() { terminate(); }

void ChildProcess::awaitExit() const {
    if (pid_ < 0 || reaped_) return;
    siginfo_t info{};
    retryOnEintr([&] { return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT); });
}

int ChildProcess::wait() {
    if (pid_ < 0 || reaped_) return status_;
    status_ = *reap(pid_, 0);
    reaped_ = true;
    return status_;
}

void ChildProcess::signal(int signal) {
    if (pid_ > 0 && !reaped_) ::kill(pid_, signal);
}

void ChildProcess::terminate() {
    if (pid_ < 0 || reaped_) return;
    if (std::optional<int> status = reap(pid_, WNOHANG)) {
        status_ = *status;
        reaped_ = true;
        return;
    }
    ::kill(pid_, SIGTERM);
    reaped_ = true;
    try {
        startThread([pid = pid_] { reap(pid, 0); }).detach();
    } catch (...) {
        // No thread to collect it: the child stays a zombie until this program ends,
        // which is better than holding the caller.
        log::caught("platform", "starting the thread that reaps a stopped child");
    }
}

} // namespace flintel::platform
