#pragma once
// Small owners of POSIX resources (a file descriptor, a temporary folder) and the
// few calls every reader and writer of a descriptor needs: each retries after
// EINTR here, so no caller repeats that, and each failure names the call and the
// file it was made for.
#include "base/Error.h"

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace flintel {

/// Owns one file descriptor; closes it on destruction. Move-only.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);
    /// Closes the descriptor now. Returns 0, or the error number close(2) reported
    /// (a write's failure may show only here). EINTR is no failure: the descriptor is
    /// released either way on this system, so it is never closed twice.
    int close();

private:
    int fd_ = -1;
};

/// A fresh folder under the system's temporary folder, removed with its contents on destruction.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "flintel");
    ~TempDir();
    TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

/// Runs `call` (a system call that returns a negative value and sets errno when it
/// fails) again for as long as it fails with EINTR. Returns its last result, with errno
/// as that call left it.
template <typename Call>
auto retryOnEintr(Call&& call) -> decltype(call()) {
    for (;;) {
        auto result = call();
        if (result >= 0 || errno != EINTR) return result;
    }
}

/// The error of a failed call: "<call> <file>: <reason>", or "<call>: <reason>" when
/// `file` is empty; its code is `err`.
SystemError callFailed(std::string_view call, const std::filesystem::path& file, int err);

/// One read(2) of up to `count` bytes from `fd` into `buffer`; 0 only at the end (or
/// for a `count` of 0). Throws callFailed(call, file, errno).
size_t readSome(int fd, void* buffer, size_t count, std::string_view call = "read",
                const std::filesystem::path& file = {});

/// Reads until `count` bytes or the end; fewer than `count` only at the end. Throws as
/// readSome() does.
size_t readFully(int fd, void* buffer, size_t count, std::string_view call = "read",
                 const std::filesystem::path& file = {});

/// Writes all `count` bytes, going on after short writes. Throws callFailed(call, file,
/// errno), and callFailed(call, file, EIO) for a write that takes nothing and reports
/// no error (which would otherwise go on forever).
void writeAll(int fd, const void* data, size_t count, std::string_view call = "write",
              const std::filesystem::path& file = {});

/// Opens the null device onto each of descriptors 0, 1 and 2 that is closed, so
/// that nothing the program opens later takes one of their numbers and receives
/// what is meant for standard input, output or error (the diagnostic log, say).
/// Call first thing at start, before any thread or file is opened. Never throws;
/// a descriptor it can't fill stays closed.
void fillClosedStandardDescriptors() noexcept;

/// True when two stat records describe one file: the same inode of the same device.
/// Paths and descriptors that lead to one file compare equal this way, however reached.
inline bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

/// Reads a whole file; throws SystemError when it can't.
std::string readFile(const std::filesystem::path& path);
/// Writes a whole file (created or truncated); throws SystemError when it can't.
void writeFile(const std::filesystem::path& path, std::string_view contents);

} // namespace flintel
