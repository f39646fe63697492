#include "disk/ProcessRunner.h"

#include "base/Fd.h"
#include "base/Log.h"
#include "base/Text.h"
#include "base/Thread.h"
#include "platform/ChildProcess.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <variant>

namespace flintel {

namespace {

// Trims what counts as white space or a line break around a message: tab, the
// space separators, and every line and paragraph separator.
bool isSpaceOrNewline(char32_t c) {
    return isBlank(c) || c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' ||
           c == U'\u0085' || c == U'\u2028' || c == U'\u2029';
}

std::string trimWhitespaceAndNewlines(const std::string& text) {
    std::u32string chars = toUTF32(text);
    size_t begin = 0, end = chars.size();
    while (begin < end && isSpaceOrNewline(chars[begin])) ++begin;
    while (end > begin && isSpaceOrNewline(chars[end - 1])) --end;
    return toUTF8(std::u32string_view(chars).substr(begin, end - begin));
}

std::string lastPathComponent(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    auto slash = trimmed.rfind('/');
    if (slash == std::string::npos || trimmed.size() == 1) return trimmed;
    return trimmed.substr(slash + 1);
}

// One stream's bytes, and the unfinished line when lines are handed over.
struct OutputBuffer {
    std::mutex lock;
    std::string data;
    std::string pending;
    LineHandler onLine;

    // Held while the handler runs. Once the caller has given up on the run (its
    // time limit passed) no handler is called any more: whatever the handler
    // refers to may be gone by then.
    std::mutex delivering;
    bool abandoned = false;

    void deliver(const std::vector<std::string>& lines) {
        std::lock_guard guard(delivering);
        for (const std::string& line : lines) {
            if (abandoned) return;
            // A line handler that throws must not take the reader thread (and with
            // it the whole program) down; the line is simply lost to it.
            try {
                onLine(line);
            } catch (...) {
                log::caught("disk", "handing a line of a tool's output to its reader");
            }
        }
    }

    // Stops the handler; returns once no call of it is running.
    void abandon() {
        std::lock_guard guard(delivering);
        abandoned = true;
    }

    void append(const char* bytes, size_t count) {
        std::vector<std::string> lines;
        {
            std::lock_guard guard(lock);
            data.append(bytes, count);
            if (!onLine) return;
            pending.append(bytes, count);
            size_t start = 0;
            for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
                lines.push_back(repairUTF8(std::string_view(pending).substr(start, nl - start)));
            pending.erase(0, start);
        }
        deliver(lines);
    }

    void finish() {
        std::string rest;
        {
            std::lock_guard guard(lock);
            rest.swap(pending);
        }
        if (!rest.empty() && onLine) deliver({repairUTF8(rest)});
    }

    std::string bytes() {
        std::lock_guard guard(lock);
        return data;
    }
};

// The outcome of one run before its stdout is decoded: runPlist parses the raw
// bytes, so a binary property list survives.
struct RawResult {
    int32_t status = 0;
    std::string stdoutBytes;
    std::string stderrBytes;
};

// The run ended by its time limit. Only the marker is shared: the caller raises its
// own CommandTimeout, so no exception object is owned by the threads that outlive it.
struct TimedOut {};

using Outcome = std::variant<RawResult, TimedOut>;

// Everything one run shares between the caller, the two readers, the process
// waiter and the time-out follow-up. It lives until the last of them is done,
// which may be after the caller already has its CommandTimeout.
struct RunState {
    // The single hand-over of the outcome: the first one wins.
    std::mutex resumeLock;
    std::condition_variable resumed;
    std::optional<Outcome> outcome;

    // The child. Signals are sent only under this lock, and the child is reaped only
    // under it, so a reused process id is never signalled.
    std::mutex processLock;
    platform::ChildProcess child;
    int32_t status = 0;

    OutputBuffer out;
    OutputBuffer err;
    std::atomic<int> remaining{0};

    bool resume(Outcome value) {
        {
            std::lock_guard guard(resumeLock);
            if (outcome) return false;
            outcome = std::move(value);
        }
        resumed.notify_all();
        return true;
    }

    void signalIfRunning(int signal) {
        std::lock_guard guard(processLock);
        child.signal(signal);
    }

    // One member of the group (a reader or the process) is done; the last one
    // completes the run.
    void leave() {
        if (remaining.fetch_sub(1) != 1) return;
        int32_t finalStatus;
        {
            std::lock_guard guard(processLock);
            finalStatus = status;
        }
        RawResult result{finalStatus, out.bytes(), err.bytes()};
        resume(std::move(result));
    }
};

void readStream(std::shared_ptr<RunState> state, OutputBuffer* buffer, Fd fd) {
    char chunk[65536];
    for (;;) {
        const ssize_t n = retryOnEintr([&] { return ::read(fd.get(), chunk, sizeof chunk); });
        if (n <= 0) break;
        buffer->append(chunk, static_cast<size_t>(n));
    }
    fd.reset();
    buffer->finish();
    state->leave();
}

void awaitProcess(std::shared_ptr<RunState> state) {
    // The end is awaited without reaping, so that the process id stays the child's
    // until it is reaped under the lock.
    state->child.awaitExit();
    {
        std::lock_guard guard(state->processLock);
        state->status = state->child.wait();
    }
    state->leave();
}

RawResult runRaw(const std::string& tool, const std::vector<std::string>& arguments, RunOptions options) {
    auto state = std::make_shared<RunState>();
    state->out.onLine = std::move(options.onLine);
    state->err.onLine = std::move(options.onErrorLine);

    platform::Pipe outPipe;
    if (!options.discardOutput) outPipe = platform::Pipe::open();
    platform::Pipe errPipe = platform::Pipe::open();

    using platform::ChildStream;
    const platform::ChildStreams streams{
        ChildStream::nullDevice(),
        options.discardOutput ? ChildStream::nullDevice() : ChildStream::descriptor(outPipe.write.get()),
        ChildStream::descriptor(errPipe.write.get()),
        options.workingFolder,
    };
    try {
        state->child = platform::ChildProcess::start(tool, arguments, streams);
    } catch (const SystemError& error) {
        throw SystemError::fromErrno("Couldn't start " + tool, error.code());
    }

    // The parent keeps no write end, so each reader sees the end of its stream
    // once the tool (and anything it started) has closed it.
    outPipe.write.reset();
    errPipe.write.reset();

    state->remaining = options.discardOutput ? 2 : 3;
    try {
        if (!options.discardOutput)
            startThread([state, read = std::make_shared<Fd>(std::move(outPipe.read))] {
                readStream(state, &state->out, std::move(*read));
            }).detach();
        startThread([state, read = std::make_shared<Fd>(std::move(errPipe.read))] {
            readStream(state, &state->err, std::move(*read));
        }).detach();
        startThread([state] { awaitProcess(state); }).detach();
    } catch (...) {
        // No thread for the rest: stop the tool rather than leave it unobserved.
        state->signalIfRunning(SIGKILL);
        throw;
    }

    std::unique_lock lock(state->resumeLock);
    if (const auto& timeout = options.timeout) {
        auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(timeout->count() > 0 ? std::min(timeout->count(), 1e9) : 0.0));
        auto deadline = std::chrono::steady_clock::now() + limit;
        if (!state->resumed.wait_until(lock, deadline, [&] { return state->outcome.has_value(); })) {
            state->outcome = TimedOut{};
            lock.unlock();
            state->out.abandon();
            state->err.abandon();
            state->signalIfRunning(SIGTERM);
            try {
                startThread([state] {
                    std::this_thread::sleep_for(std::chrono::seconds(2));
                    state->signalIfRunning(SIGKILL);
                }).detach();
            } catch (const SystemError&) {
                // No thread to give the tool its grace period: stop it now. The
                // caller still learns that it didn't answer in time.
                state->signalIfRunning(SIGKILL);
            }
            lock.lock();
        }
    } else {
        state->resumed.wait(lock, [&] { return state->outcome.has_value(); });
    }
    Outcome outcome = *state->outcome;
    lock.unlock();

    if (std::holds_alternative<TimedOut>(outcome)) throw CommandTimeout(lastPathComponent(tool));
    return std::get<RawResult>(std::move(outcome));
}

} // namespace

std::string CommandError::message() const {
    std::string text = trimWhitespaceAndNewlines(result_.stderrText);
    if (!text.empty()) return shortened(text, kToolOutputInMessage);
    text = trimWhitespaceAndNewlines(result_.stdoutText);
    if (!text.empty()) return shortened(text, kToolOutputInMessage);
    return command_ + " failed (exit " + std::to_string(result_.status) + ").";
}

std::string CommandTimeout::message() const { return command_ + " didn't answer in time."; }

std::string commandText(const std::string& tool, const std::vector<std::string>& arguments) {
    std::string text = lastPathComponent(tool);
    for (const std::string& argument : arguments) {
        text += ' ';
        text += argument;
    }
    return text;
}

CommandResult run(const std::string& tool, const std::vector<std::string>& arguments, RunOptions options) {
    RawResult raw = runRaw(tool, arguments, std::move(options));
    return CommandResult{raw.status, repairUTF8(raw.stdoutBytes), repairUTF8(raw.stderrBytes)};
}

PlistDictionary runPlist(const std::string& tool, const std::vector<std::string>& arguments) {
    using namespace std::chrono_literals;
    RawResult raw = runRaw(tool, arguments, {.timeout = 15s});
    CommandResult result{raw.status, repairUTF8(raw.stdoutBytes), repairUTF8(raw.stderrBytes)};
    if (result.status != 0) throw CommandError(commandText(tool, arguments), std::move(result));
    PlistValue top = parsePropertyList(raw.stdoutBytes);
    if (const PlistDictionary* dictionary = top.asDictionary()) return *dictionary;
    throw CommandError(commandText(tool, arguments), std::move(result));
}

} // namespace flintel
