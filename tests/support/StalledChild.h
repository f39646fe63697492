#pragma once
// A job run in a child process that stops (without ending) where the test says, until
// it is killed as a crash, a forced quit or a power cut would end it: what the job
// leaves behind then is what a later job finds.
#include "base/Fd.h"

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace flintel::test {

class StalledChild {
public:
    /// Forks a child that runs `job`, handing it `stall`: called in the child, it tells the
    /// test and waits for the kill. Returns once the child stalled, or ended, or after a minute.
    explicit StalledChild(const std::function<void(const std::function<void()>& stall)>& job) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        Fd read(ends[0]), write(ends[1]);
        pid_ = ::fork();
        if (pid_ == 0) {
            read.reset();
            const int told = write.get();
            try {
                job([told] {
                    (void)!::write(told, "!", 1);
                    for (;;) ::pause();
                });
            } catch (...) {
            }
            ::_exit(1);
        }
        write.reset();
        pollfd wait{read.get(), POLLIN, 0};
        char byte = 0;
        stalled_ = ::poll(&wait, 1, 60000) == 1 && ::read(read.get(), &byte, 1) == 1;
    }
    ~StalledChild() { kill(); }
    StalledChild(const StalledChild&) = delete;
    StalledChild& operator=(const StalledChild&) = delete;

    /// True once the child reached its stall.
    bool stalled() const { return stalled_; }
    /// Kills the child as a power cut would, and reaps it.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    bool stalled_ = false;
};

} // namespace flintel::test
