// The descriptor calls every reader and writer shares: the EINTR retry, reads that stop
// short only at the end, whole writes, and errors that name the call and the file.
#include "base/Fd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace flintel {
namespace FLINTEL_TEST_FILE {

// Scripted answers replace real system calls, so each interruption comes at a known call. The
// answers left over after a final one show that no further call is made.
TEST(Fd, RetryOnEintrRepeatsOnlyInterruptedCalls) {
    struct Case {
        const char* what;
        std::vector<std::pair<int, int>> answers; // result, errno of each call in turn
        int result;
        int calls;
        int error;
    };
    const Case cases[] = {
        {"success at once", {{5, 0}}, 5, 1, 0},
        {"end of file at once", {{0, 0}}, 0, 1, 0},
        {"interrupted twice, then data", {{-1, EINTR}, {-1, EINTR}, {7, 0}}, 7, 3, 0},
        {"interrupted, then a real failure", {{-1, EINTR}, {-1, EIO}, {3, 0}}, -1, 2, EIO},
        {"a failure that is not an interruption", {{-1, EAGAIN}, {3, 0}}, -1, 1, EAGAIN},
    };
    for (const Case& c : cases) {
        int calls = 0;
        const int result = retryOnEintr([&] {
            // If the retry went on past the script, at() would throw and not read beyond the end.
            const auto [value, error] = c.answers.at(static_cast<size_t>(calls++));
            errno = error;
            return value;
        });
        // Taken at once, because the checks below may change errno themselves.
        const int error = errno;
        EXPECT_EQ(result, c.result) << c.what;
        EXPECT_EQ(calls, c.calls) << c.what;
        // errno means something only after a failure, so it is not compared on success.
        if (c.result < 0) {
            EXPECT_EQ(error, c.error) << c.what;
        }
    }
}

// A packet socket hands out one packet per read, so every read is a short one.
TEST(Fd, ReadFullyGathersShortReadsAndStopsOnlyAtTheEnd) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    Fd reader(pair[0]), writer(pair[1]);
    // Each writeAll sends one packet, so the reader gets 2, 2, 2 and 1 bytes from separate reads.
    for (std::string_view packet : {"ab", "cd", "ef", "g"}) writeAll(writer.get(), packet.data(), packet.size());
    // With the writer closed, a read past the last packet returns 0. Left open, it would make the
    // final reads wait forever.
    writer.reset();

    char buffer[16] = {};
    // A single read returns just the first packet, although the buffer has room for more.
    EXPECT_EQ(readSome(reader.get(), buffer, sizeof buffer), 2u);
    // Four bytes take two reads, "cd" and then "ef", with the second placed right after the first.
    EXPECT_EQ(readFully(reader.get(), buffer, 4), 4u);
    EXPECT_EQ(std::string_view(buffer, 4), "cdef");
    EXPECT_EQ(readFully(reader.get(), buffer, sizeof buffer), 1u) << "the end comes before the count";
    EXPECT_EQ(buffer[0], 'g');
    EXPECT_EQ(readFully(reader.get(), buffer, sizeof buffer), 0u);
}

TEST(Fd, FailuresNameTheCallAndTheFile) {
    TempDir dir;
    const std::filesystem::path file = dir.path() / "image.bin";
    writeFile(file, "data");
    // Each descriptor is opened for the wrong direction on purpose: reading from a write-only one,
    // or writing to a read-only one, fails with EBADF.
    Fd readOnly(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    Fd writeOnly(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(readOnly && writeOnly);
    char byte = 0;

    // Gives the message and code of the SystemError thrown. A call that succeeds gives a text that
    // matches none of the expected messages, so it fails the comparison.
    auto errorOf = [](auto&& call) -> std::pair<std::string, int> {
        try {
            call();
        } catch (const SystemError& error) {
            return {error.message(), error.code()};
        }
        return {"nothing thrown", 0};
    };
    const std::string reason = std::strerror(EBADF);
    EXPECT_EQ(errorOf([&] { readSome(writeOnly.get(), &byte, 1, "read", file); }),
              std::make_pair("read " + file.string() + ": " + reason, EBADF));
    EXPECT_EQ(errorOf([&] { readFully(writeOnly.get(), &byte, 1, "Couldn't read", file); }),
              std::make_pair("Couldn't read " + file.string() + ": " + reason, EBADF));
    // Called without a label or a path, writeAll names just the call, with no file in the message.
    EXPECT_EQ(errorOf([&] { writeAll(readOnly.get(), "x", 1); }), std::make_pair("write: " + reason, EBADF));
    EXPECT_EQ(errorOf([&] { readFile(dir.path() / "missing"); }),
              std::make_pair("Couldn't read " + (dir.path() / "missing").string() + ": " + std::strerror(ENOENT),
                             ENOENT));
}

TEST(Fd, CloseReportsTheFailureAndReleasesTheDescriptor) {
    // A duplicate, so closing it leaves the process's real standard error open.
    Fd fd(::dup(STDERR_FILENO));
    ASSERT_TRUE(fd);
    EXPECT_EQ(Fd(::dup(STDERR_FILENO)).close(), 0);
    ::close(fd.get()); // gone behind its owner's back
    // The owner must forget the number even when close fails. If it kept it, its destructor would
    // close that number again, which by then could belong to another file.
    EXPECT_EQ(fd.close(), EBADF);
    EXPECT_FALSE(fd.valid());
    EXPECT_EQ(fd.close(), 0) << "nothing left to close";
}

TEST(Fd, WholeFilesRoundTrip) {
    TempDir dir;
    std::string contents(300'000, '\0');
    // Since 7 is odd, each run of 256 bytes takes every byte value once, zero and line breaks
    // included, so text handling or a stop at a zero byte would show.
    for (size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>(i * 7);
    writeFile(dir.path() / "big", contents);
    EXPECT_EQ(readFile(dir.path() / "big"), contents);
    // Writing nothing over 300,000 bytes checks that the old contents are cut off and not left
    // behind.
    writeFile(dir.path() / "big", "");
    EXPECT_EQ(readFile(dir.path() / "big"), "");
}

TEST(Fd, SameFileNeedsTheSameInodeOfTheSameDevice) {
    TempDir dir;
    writeFile(dir.path() / "a", "same");
    writeFile(dir.path() / "b", "same");
    ASSERT_EQ(::link((dir.path() / "a").c_str(), (dir.path() / "linked").c_str()), 0);
    struct stat a {}, b {}, linked {}, opened {};
    ASSERT_EQ(::stat((dir.path() / "a").c_str(), &a), 0);
    ASSERT_EQ(::stat((dir.path() / "b").c_str(), &b), 0);
    ASSERT_EQ(::stat((dir.path() / "linked").c_str(), &linked), 0);
    Fd fd(::open((dir.path() / "a").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::fstat(fd.get(), &opened), 0);
    // A changed copy of the record is enough for this case, so no second file system is needed.
    struct stat elsewhere = a; // the same inode number on another device
    elsewhere.st_dev = a.st_dev + 1;

    struct Case {
        const char* what;
        const struct stat& other;
        bool same;
    };
    const Case cases[] = {
        {"the file opened", opened, true},
        {"another name of it", linked, true},
        {"a file with the same contents", b, false},
        {"its inode number on another device", elsewhere, false},
    };
    // The first record came from stat on the path and the opened one from fstat on the descriptor,
    // which is how a path can be checked against a file already open.
    for (const Case& c : cases) EXPECT_EQ(sameFile(a, c.other), c.same) << c.what;
}

TEST(Fd, ClosedStandardDescriptorsGetTheNullDevice) {
    // In a child, so this process keeps its own descriptors: 0 and 2 closed as a
    // launcher may leave them, 1 left open.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit status, with a number for each check, because a failed
    // expectation here would be recorded only in the child's copy of the test. _exit also skips
    // the parent's exit handlers and buffered output.
    if (child == 0) {
        ::close(STDIN_FILENO);
        ::close(STDERR_FILENO);
        // Records what descriptor 1 refers to, so the check after the fill can show that an open
        // one was left alone.
        struct stat before{};
        if (::fstat(STDOUT_FILENO, &before) != 0) ::_exit(10);
        fillClosedStandardDescriptors();
        struct stat null{}, in{}, out{}, err{};
        if (::stat("/dev/null", &null) != 0) ::_exit(11);
        // st_rdev identifies the device behind a node, so it is compared with that of /dev/null,
        // and the mode must be a character device's.
        if (::fstat(STDIN_FILENO, &in) != 0 || in.st_rdev != null.st_rdev || !S_ISCHR(in.st_mode)) ::_exit(12);
        if (::fstat(STDERR_FILENO, &err) != 0 || err.st_rdev != null.st_rdev || !S_ISCHR(err.st_mode)) ::_exit(13);
        if (::fstat(STDOUT_FILENO, &out) != 0 || !sameFile(out, before)) ::_exit(14);
        // Standard error takes writes; a file opened now never lands on 0 to 2.
        if (::write(STDERR_FILENO, "x", 1) != 1) ::_exit(15);
        // open takes the lowest free number, so a result above 2 proves that all three standard
        // descriptors are in use.
        int next = ::open("/dev/null", O_RDONLY);
        ::_exit(next > STDERR_FILENO ? 0 : 16);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit status is meaningful only if the child ended by itself and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace FLINTEL_TEST_FILE
} // namespace flintel
