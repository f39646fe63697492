#include "base/Log.h"

#include "base/Error.h"
#include "base/Fd.h"
#include "base/Text.h"

#include <limits.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>

namespace flintel::log {

namespace {

// Lines up to PIPE_BUF bytes reach a pipe in one piece; a longer message (a tool's
// whole output) is cut there rather than mixed with another thread's line.
constexpr size_t kLineLimit = PIPE_BUF;

// Taken while a line is written: between the check for room and the write no
// other thread of the program fills what the check found.
std::mutex writing;

void writeLine(const char* data, size_t size) noexcept {
    // A pipe or terminal that nobody reads fills up and then holds its writer,
    // which may be the window's thread: a line goes out only when it fits at
    // once, and is dropped otherwise. A line of up to PIPE_BUF bytes fits in a
    // pipe that reports room. A line that can't be written is gone: there is
    // nowhere left to say so.
    try {
        std::lock_guard lock(writing);
        pollfd out{.fd = STDERR_FILENO, .events = POLLOUT, .revents = 0};
        if (retryOnEintr([&] { return ::poll(&out, 1, 0); }) != 1 || !(out.revents & POLLOUT)) return;
        (void)retryOnEintr([&] { return ::write(STDERR_FILENO, data, size); });
    } catch (...) {
        // Only the lock can fail; the line is dropped like any other.
    }
}

std::string prefix(std::string_view category) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    ::gmtime_r(&now.tv_sec, &utc);
    char head[64];
    std::snprintf(head, sizeof head, "flintel[%ld] %02d:%02d:%02d.%03ld ", static_cast<long>(::getpid()), utc.tm_hour,
                  utc.tm_min, utc.tm_sec, now.tv_nsec / 1000000);
    std::string line = head;
    line += category;
    line += ": ";
    return line;
}

// One line of valid UTF-8 with no control characters, at most kLineLimit bytes
// with its newline.
std::string finish(std::string line) {
    line = repairUTF8(line);
    for (char& c : line) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) c = ' ';
    }
    line.resize(wholeCharactersPrefix(line, kLineLimit - 1).size());
    line += '\n';
    return line;
}

void emit(std::string_view category, std::initializer_list<std::string_view> parts,
          const std::string* description) noexcept {
    try {
        std::string line = prefix(category);
        for (std::string_view part : parts) line += part;
        if (description) {
            line += ": ";
            line += *description;
        }
        line = finish(std::move(line));
        writeLine(line.data(), line.size());
    } catch (...) {
        // Only memory can run out above; say that a line went missing, from the stack.
        char fallback[160];
        int n = std::snprintf(fallback, sizeof fallback, "flintel[%ld] %.*s: a log line was lost\n",
                              static_cast<long>(::getpid()), static_cast<int>(std::min<size_t>(category.size(), 64)),
                              category.data());
        if (n > 0) writeLine(fallback, std::min(static_cast<size_t>(n), sizeof fallback - 1));
    }
}

std::string currentException() {
    try {
        throw;
    } catch (const Error& error) {
        try {
            return error.message();
        } catch (...) {
            return "unknown error (its message couldn't be made)";
        }
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown error";
    }
}

} // namespace

bool enabled() noexcept {
    const char* value = std::getenv(kSetting);
    return value && *value && std::string_view(value) != "0";
}

void write(std::string_view category, std::initializer_list<std::string_view> message) noexcept {
    if (enabled()) emit(category, message, nullptr);
}

void writeCaught(std::string_view category, std::initializer_list<std::string_view> doing) noexcept {
    if (!enabled()) return;
    if (!std::current_exception()) {
        emit(category, doing, nullptr);
        return;
    }
    try {
        std::string description = currentException();
        emit(category, doing, &description);
    } catch (...) {
        emit(category, doing, nullptr);
    }
}

} // namespace flintel::log
