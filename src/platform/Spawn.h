#pragma once
// Starting a tool as a child process, the one way every process starter of the system
// does it: no shell (the arguments reach the tool one by one), default signal handling
// with nothing blocked whatever this program set for itself, each standard stream led
// where the caller says, the environment the caller chooses, and a tool that ends with
// the program that started it.
#include <string>
#include <sys/types.h>
#include <vector>

namespace flintel::platform {

/// Where one standard stream of a child leads.
struct ChildStream {
    enum class Kind { inherited, nullDevice, descriptor };

    Kind kind = Kind::inherited;
    int fd = -1; ///< for Kind::descriptor only

    /// The stream this program has; the child simply inherits it.
    static ChildStream inherited() { return {}; }
    /// The null device, opened read-only for stdin and write-only for stdout and stderr.
    static ChildStream nullDevice() { return {Kind::nullDevice, -1}; }
    /// This program's open descriptor `fd`, duplicated onto the stream. Close-on-exec on
    /// `fd` itself doesn't matter: the duplicate is the child's.
    static ChildStream descriptor(int fd) { return {Kind::descriptor, fd}; }
};

/// Where a child's stdin, stdout and stderr lead, and the folder it starts in.
struct ChildStreams {
    ChildStream input;
    ChildStream output;
    ChildStream error;
    /// An open descriptor of the folder the child starts in (its working directory), so a
    /// tool works on the folder that was checked, whatever its path leads to by then;
    /// -1 starts it in this program's working directory.
    int workingFolder = -1;
};

/// The environment a child starts with.
enum class ChildEnvironment {
    /// This program's environment with LC_ALL=en_US.UTF-8 (added, or replacing the value
    /// there), so every tool answers in the English texts the system reads.
    tool,
    /// This program's environment unchanged.
    inherited,
};

/// This program's environment as "NAME=value" entries, with LC_ALL=en_US.UTF-8 last in
/// place of any LC_ALL entry it had.
std::vector<std::string> toolEnvironment();

/// Starts `tool` (an absolute path; PATH is not searched) with `tool` as argv[0] followed
/// by `arguments`, its streams led as `streams` says (stdin first, then stdout, then
/// stderr), in `streams.workingFolder`, with the environment `environment`. Returns the
/// child's process id once the tool runs; the caller waits for it. Throws SystemError
/// "<tool>: <reason>", whose code is the error number, when the tool can't be started or
/// any step before it fails (a stream that can't be led, a working folder that can't be
/// entered): the tool then never runs.
/// The tool is killed (SIGKILL) when the thread that called this ends, and so when this
/// program ends, however it ends: start a tool only on a thread that outlives it (every
/// caller waits for its tool, or stops it, before it returns).
pid_t spawnTool(const std::string& tool, const std::vector<std::string>& arguments, const ChildStreams& streams,
                ChildEnvironment environment = ChildEnvironment::tool);

} // namespace flintel::platform
