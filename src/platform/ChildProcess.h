#pragma once
// A child process from its start to its reaping, and the pipes that lead to it: the one
// place where the system waits for a child's exit. Started through spawnTool, so every
// child gets the same streams, signals and environment rules.
#include "base/Fd.h"
#include "platform/Spawn.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace flintel::platform {

/// A pipe whose two ends are owned, so every way out closes both. Both ends close on
/// exec; a child gets an end only as one of its streams (ChildStream::descriptor).
struct Pipe {
    Fd read;
    Fd write;

    /// A new pipe. Throws SystemError "pipe: <reason>".
    static Pipe open();
};

/// A started child, owned until it has been reaped. Move-only. One thread calls it at a
/// time; a child shared between threads is called under its sharer's lock, except
/// awaitExit().
class ChildProcess {
public:
    /// Starts `tool` as spawnTool() does and throws what it throws.
    static ChildProcess start(const std::string& tool, const std::vector<std::string>& arguments,
                              const ChildStreams& streams, ChildEnvironment environment = ChildEnvironment::tool);

    /// No child.
    ChildProcess() = default;
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    /// Runs terminate().
    ~ChildProcess();

    pid_t pid() const { return pid_; }

    /// Blocks until the child has ended, without reaping it: its process id stays its
    /// own, so signal() stays safe until wait() runs. May run on another thread than the
    /// owner's while no wait() runs.
    void awaitExit() const;

    /// Blocks until the child has ended and reaps it. Returns its exit code, the number
    /// of the signal that ended it, or -1 when neither can be known (no child, or it was
    /// reaped elsewhere). Later calls return the same at once.
    int wait();

    /// Sends `signal` to the child unless it has been reaped, so a process id the system
    /// gave to another process since is never signalled.
    void signal(int signal);

    /// Sends SIGTERM to a child that still runs and collects its exit in the background,
    /// so the caller is never held and no zombie stays. Harmless when repeated; does
    /// nothing to a child already waited for.
    void terminate();

private:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}

    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
};

} // namespace flintel::platform
