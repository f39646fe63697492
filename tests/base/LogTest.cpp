#include "base/Error.h"
#include "base/Log.h"
#include "base/Text.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>
#include <optional>
#include <stdexcept>
#include <string>

using namespace flintel;

namespace FLINTEL_TEST_FILE {

// Sets FLINTEL_LOG (or unsets it) for one test and restores what was there.
class LogSetting {
public:
    explicit LogSetting(const char* value) {
        if (const char* was = ::getenv(log::kSetting)) was_ = was;
        if (value) ::setenv(log::kSetting, value, 1);
        else ::unsetenv(log::kSetting);
    }
    ~LogSetting() {
        if (was_) ::setenv(log::kSetting, was_->c_str(), 1);
        else ::unsetenv(log::kSetting);
    }

private:
    std::optional<std::string> was_;
};

std::string stderrOf(const std::function<void()>& body) {
    testing::internal::CaptureStderr();
    body();
    return testing::internal::GetCapturedStderr();
}

// What follows the line's "flintel[pid] hh:mm:ss.mmm " head.
std::string afterHead(const std::string& line) {
    size_t end = line.find(' ', line.find(' ') + 1);
    return end == std::string::npos ? line : line.substr(end + 1);
}

class MessageThatThrows : public Error {
public:
    std::string message() const override { throw std::runtime_error("no message"); }
};

TEST(Log, IsQuietUnlessTheSettingTurnsItOn) {
    struct Case { const char* value; bool logs; };
    const Case cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"all", true}};
    for (const auto& c : cases) {
        LogSetting setting(c.value);
        std::string out = stderrOf([] { log::warning("releases", "beta lookup for ", std::string("owner/repo"), " gave up"); });
        if (!c.logs) {
            EXPECT_EQ(out, "") << (c.value ? c.value : "(unset)");
            continue;
        }
        EXPECT_TRUE(testing::internal::RE::FullMatch(
            out, testing::internal::RE("flintel\\[[0-9]+\\] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]\\.[0-9][0-9][0-9] "
                                       "releases: beta lookup for owner/repo gave up\n")))
            << out;
    }
}

TEST(Log, WritesEveryMessageAsOneLineOfUTF8) {
    LogSetting setting("1");
    EXPECT_EQ(afterHead(stderrOf([] { log::warning("disk", "name \xff\xfe", "\nsecond\tline"); })),
              "disk: name \uFFFD\uFFFD second line\n");

    // A long message is cut to what a pipe takes in one piece, between characters:
    // one of three paddings puts a three-byte character across the limit.
    for (size_t pad = 0; pad < 3; ++pad) {
        std::string longMessage(pad, 'x');
        while (longMessage.size() < 2 * PIPE_BUF) longMessage += "\u20AC";
        std::string out = stderrOf([&] { log::warning("disk", longMessage); });
        EXPECT_LE(out.size(), size_t{PIPE_BUF}) << pad;
        EXPECT_EQ(out.find('\n'), out.size() - 1) << pad;
        EXPECT_EQ(repairUTF8(out), out) << pad;
    }
}

TEST(Log, CaughtDescribesTheExceptionBeingHandled) {
    LogSetting setting("1");
    struct Case { const char* what; std::function<void()> raise; std::string line; };
    const Case cases[] = {
        {"ours", [] { throw DescribedError("The card is busy."); }, "disk: unmounting disk4: The card is busy.\n"},
        {"standard", [] { throw std::runtime_error("stoll"); }, "disk: unmounting disk4: stoll\n"},
        {"anything else", [] { throw 42; }, "disk: unmounting disk4: unknown error\n"},
        {"a message that throws", [] { throw MessageThatThrows(); },
         "disk: unmounting disk4: unknown error (its message couldn't be made)\n"},
    };
    for (const auto& c : cases) {
        std::string out = stderrOf([&] {
            try {
                c.raise();
            } catch (...) {
                log::caught("disk", "unmounting ", std::string("disk4"));
            }
        });
        EXPECT_EQ(afterHead(out), c.line) << c.what;
    }
    // Outside a catch block there is nothing to describe, and no rethrow to end the program.
    EXPECT_EQ(afterHead(stderrOf([] { log::caught("disk", "nothing caught"); })), "disk: nothing caught\n");
}

TEST(Log, ALineNeverWaitsForAFullPipe) {
    // Standard error is a pipe nobody reads, already full: a line is dropped at
    // once instead of blocking its writer (which may be the window's thread).
    // In a child, so a blocked write can be ended from here.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ends[0]);
        if (::dup2(ends[1], STDERR_FILENO) < 0) ::_exit(10);
        ::fcntl(STDERR_FILENO, F_SETFL, O_NONBLOCK);
        char block[4096] = {};
        while (::write(STDERR_FILENO, block, sizeof block) > 0) {
        }
        // Blocking again, as a pipe handed over by a launcher is.
        ::fcntl(STDERR_FILENO, F_SETFL, 0);
        ::setenv(log::kSetting, "1", 1);
        for (int i = 0; i < 3; ++i) log::warning("test", "a line nobody reads");
        ::_exit(0);
    }
    ::close(ends[1]);
    int status = 0;
    pid_t ended = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (ended == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    ::close(ends[0]);
    EXPECT_EQ(ended, child) << "the writer was still waiting for the pipe";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace FLINTEL_TEST_FILE
