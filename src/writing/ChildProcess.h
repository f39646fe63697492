#pragma once
// A tool started directly, with a pipe on its stdout that the caller reads in
// pieces. No shell: the arguments reach the tool one by one. The environment is
// the inherited one with LC_ALL=en_US.UTF-8, as for every tool the system runs.
#include "base/Fd.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace flintel {

class ChildProcess {
public:
    /// Starts `tool` (an absolute path) with `arguments`: stdout into a new pipe,
    /// stderr to the null device, stdin inherited. Throws SystemError when the
    /// pipe can't be made or the tool can't be started.
    static ChildProcess start(const std::string& tool, const std::vector<std::string>& arguments);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    /// Runs terminate().
    ~ChildProcess();

    /// The reading end of the pipe on the tool's stdout.
    int output() const { return output_.get(); }

    /// Blocks until the tool has exited; its exit code, or the signal's number
    /// when a signal ended it. Later calls return the same value at once.
    int wait();

    /// Closes the pipe and, if the tool still runs, sends it SIGTERM without
    /// waiting for it (a background reaper collects it). Harmless when repeated
    /// and does nothing to a tool that has already been waited for.
    void terminate();

    pid_t pid() const { return pid_; }

private:
    ChildProcess(pid_t pid, Fd output) : pid_(pid), output_(std::move(output)) {}

    pid_t pid_ = -1;
    Fd output_;
    bool reaped_ = false;
    int status_ = 0;
};

} // namespace flintel
