#pragma once
// Runs the command-line tools the system drives (the disk tool, the archive tool,
// dot_clean): no shell, arguments passed one by one, LC_ALL=en_US.UTF-8, both
// output streams collected and optionally handed over line by line, an optional
// time limit. A non-zero exit status is a normal result; each caller decides
// what it means.
#include "base/Error.h"
#include "disk/PropertyList.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace flintel {

/// The outcome of a tool that ran to its end.
struct CommandResult {
    /// The exit code; for a tool ended by a signal, the signal's number.
    int32_t status = 0;
    /// Everything written to stdout, UTF-8 with invalid sequences repaired; "" when discarded.
    std::string stdoutText;
    /// Everything written to stderr, decoded the same way.
    std::string stderrText;

    friend bool operator==(const CommandResult&, const CommandResult&) = default;
};

/// A tool that exited with a status its caller treats as a failure.
class CommandError : public Error {
public:
    CommandError(std::string command, CommandResult result)
        : command_(std::move(command)), result_(std::move(result)) {}

    /// What the caller names the command: the tool's file name, then the arguments.
    const std::string& command() const { return command_; }
    const CommandResult& result() const { return result_; }

    /// The trimmed stderr; else the trimmed stdout; else "<command> failed (exit <status>).".
    /// A tool's output is cut to its first kToolOutputInMessage bytes (ending in "…").
    std::string message() const override;

    /// Room for a few lines of a tool's complaint; a tool may print megabytes (a
    /// listing, a property list), which no message shows whole.
    static constexpr size_t kToolOutputInMessage = 600;

private:
    std::string command_;
    CommandResult result_;
};

/// The tool did not finish within its time limit.
class CommandTimeout : public Error {
public:
    /// `command` is the tool's file name ("diskutil").
    explicit CommandTimeout(std::string command) : command_(std::move(command)) {}
    const std::string& command() const { return command_; }
    /// "<command> didn't answer in time."
    std::string message() const override;

private:
    std::string command_;
};

/// Receives one output line (without its line break, nothing trimmed).
using LineHandler = std::function<void(const std::string& line)>;

/// How run() treats a tool's output and how long it waits for the tool.
struct RunOptions {
    /// Stdout goes to the null device; the result's stdout is "".
    bool discardOutput = false;
    /// The time limit; none waits for the tool's end however long it takes.
    std::optional<std::chrono::duration<double>> timeout{};
    /// Called for each stdout line on that stream's own reader thread.
    LineHandler onLine{};
    /// Called for each stderr line on that stream's own reader thread.
    LineHandler onErrorLine{};
    /// An open descriptor of the folder the tool starts in; -1: this program's own.
    int workingFolder = -1;
};

/// Starts `tool` (an absolute path) with `arguments` and blocks until it has ended
/// and both its streams are closed, or until `options.timeout` has passed.
/// The two line handlers may run at the same time, outside any lock; a last line
/// without a line break is delivered at the end. Every line has been delivered
/// before the result is returned.
/// Throws SystemError when the tool cannot be started, CommandTimeout when the
/// limit passes first (the tool then gets SIGTERM, and SIGKILL 2 s later, without
/// holding the caller; no line handler is called after that). Never throws
/// CommandError. Stdin is the null device.
CommandResult run(const std::string& tool, const std::vector<std::string>& arguments, RunOptions options = {});

/// The command text every caller puts into CommandError: the tool's file name,
/// then each argument, joined by single spaces.
std::string commandText(const std::string& tool, const std::vector<std::string>& arguments);

/// Runs a tool whose stdout is a property list (15 s limit) and returns the
/// top-level dictionary. Throws what `run` throws; CommandError for a non-zero
/// status or a top-level object that is not a dictionary; PropertyListError when
/// stdout is no property list.
PlistDictionary runPlist(const std::string& tool, const std::vector<std::string>& arguments);

} // namespace flintel
