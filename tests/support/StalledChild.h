#pragma once
// A job run in a child process that stops (without ending) where the test says, until
// it is killed as a crash, a forced quit or a power cut would end it: what the job
// leaves behind then is what a later job finds.
#include "base/Fd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace flintel::test {

class StalledChild {
public:
    /// Forks a child that runs `job`, handing it `stall`: called in the child, it tells the
    /// test and waits for the kill. Returns once the child stalled, or ended, or after a minute.
    /// Other threads of the test still running after `quietWithin` fail the test with that
    /// reason, and nothing is forked.
    explicit StalledChild(const std::function<void(const std::function<void()>& stall)>& job,
                          std::chrono::milliseconds quietWithin = std::chrono::seconds(10)) {
        if (const std::optional<std::string> busy = awaitNoOtherThreads(quietWithin)) {
            ADD_FAILURE() << *busy;
            return;
        }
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
    // Threads in this process now, the sanitizer's own included.
    static int threadCount() {
        int count = 0;
        std::error_code error;
        for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
             it.increment(error))
            ++count;
        return count;
    }

    // Earlier work can leave threads that are still ending (a tool's readers, a task's
    // last steps). A child forked beside them keeps whatever locks they held, and one
    // forked under ThreadSanitizer may start no thread of its own: so the fork waits
    // until they are gone (ThreadSanitizer keeps a thread of its own once any started).
    // Why no child can be forked, when they stay.
    static std::optional<std::string> awaitNoOtherThreads(std::chrono::milliseconds within) {
#if defined(__SANITIZE_THREAD__)
        constexpr int quiet = 2;
#else
        constexpr int quiet = 1;
#endif
        const auto deadline = std::chrono::steady_clock::now() + within;
        for (;;) {
            const int count = threadCount();
            if (count <= quiet) return std::nullopt;
            if (std::chrono::steady_clock::now() >= deadline)
                return std::to_string(count - quiet) + " other thread(s) of the test still ran after " +
                       std::to_string(within.count()) + " ms; a child forked beside them would keep the locks " +
                       "they hold, so the stalled job wasn't started";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    pid_t pid_ = -1;
    bool stalled_ = false;
};

} // namespace flintel::test
