/*
 * Runs one tool with its stdout on a pipe and sees that its exit is collected. start() hands the
 * reading end and the pid to the object; the owner reads the output and then calls wait(), or
 * gives up early through terminate(), which the destructor and move assignment also run. Both set
 * reaped_, after which neither uses the pid again, since the system may have given it to another
 * process.
 */
#include "writing/ChildProcess.h"

#include "base/Error.h"
#include "platform/Spawn.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace flintel {
namespace {

// An exit with code 9 and a death by SIGKILL both give 9.
int exitCode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return WTERMSIG(status);
    return status;
}

} // namespace

ChildProcess ChildProcess::start(const std::string& tool, const std::vector<std::string>& arguments) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw SystemError::fromErrno("pipe", errno);
    Fd readEnd(fds[0]);
    // The parent's copy closes when start() returns; left open, it would keep the reader from ever
    // seeing end of file.
    Fd writeEnd(fds[1]);

    // The tool reads its archive from the path it is given, so stdin is left as it is.
    const pid_t pid = platform::spawnTool(tool, arguments,
                                          {platform::ChildStream::inherited(),
                                           platform::ChildStream::descriptor(writeEnd.get()),
                                           platform::ChildStream::nullDevice()});
    return ChildProcess(pid, std::move(readEnd));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), output_(std::move(other.output_)), reaped_(other.reaped_), status_(other.status_) {
    // With no pid, the moved-from object's destructor signals and waits for nothing.
    other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        terminate();
        pid_ = other.pid_;
        output_ = std::move(other.output_);
        reaped_ = other.reaped_;
        status_ = other.status_;
        other.pid_ = -1;
    }
    return *this;
}

ChildProcess::~ChildProcess() { terminate(); }

// Read the output to its end first: a tool blocked on a full pipe never exits.
int ChildProcess::wait() {
    if (pid_ < 0 || reaped_) return status_;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    reaped_ = true;
    status_ = r == pid_ ? exitCode(status) : -1;
    return status_;
}

void ChildProcess::terminate() {
    output_.reset();
    if (pid_ < 0 || reaped_) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        status_ = exitCode(status);
        return;
    }
    ::kill(pid_, SIGTERM);
    // Collect the exit in the background so the caller is never held and no
    // zombie is left behind.
    std::thread([pid = pid_] {
        int s = 0;
        while (::waitpid(pid, &s, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    // Set while the thread may still be waiting, so a later wait() returns -1 at once instead of
    // competing for the exit.
    reaped_ = true;
    status_ = -1;
}

} // namespace flintel
