/*
 * Closes, reads and writes POSIX descriptors, turning a failed read or write into a SystemError
 * that carries its errno. readFile() and readFully() loop over readSome(), and writeFile() goes
 * through writeAll(), so short transfers are absorbed in those loops. Fd::close() hands its error
 * number back, while Fd::reset() and the destructors drop theirs.
 */
#include "base/Fd.h"

#include "base/Error.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace flintel {

void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

int Fd::close() {
    // Ownership is given up before the call, so the destructor finds -1 and can't close a number
    // that may by then belong to another file.
    const int fd = release();
    if (fd < 0 || ::close(fd) == 0 || errno == EINTR) return 0;
    return errno;
}

TempDir::TempDir(const std::string& prefix) {
    // mkdtemp() replaces the six X in place, so it needs a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw SystemError::fromErrno("Couldn't create a temporary folder", errno);
    path_ = pattern;
}

TempDir::~TempDir() {
    // Empty after a move, which hands the folder on.
    if (path_.empty()) return;
    std::error_code ec;
    // Folders made read-only by a test must not keep their contents around.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // is_directory() and permissions() follow links, so without the link check a folder
        // outside the tree could have its mode changed. The bits are added before increment()
        // tries to enter the folder.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
}

void fillClosedStandardDescriptors() noexcept {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free number: this one, since those below it are open.
        int null = retryOnEintr([] { return ::open("/dev/null", O_RDWR); });
        // When open() returned fd itself the slot is already filled, and closing null would empty
        // it again.
        if (null >= 0 && null != fd) {
            (void)::dup2(null, fd);
            ::close(null);
        }
    }
}

SystemError callFailed(std::string_view call, const std::filesystem::path& file, int err) {
    std::string what(call);
    if (!file.empty()) {
        what += ' ';
        what += file.string();
    }
    return SystemError::fromErrno(what, err);
}

size_t readSome(int fd, void* buffer, size_t count, std::string_view call, const std::filesystem::path& file) {
    const ssize_t n = retryOnEintr([&] { return ::read(fd, buffer, count); });
    if (n < 0) throw callFailed(call, file, errno);
    return static_cast<size_t>(n);
}

size_t readFully(int fd, void* buffer, size_t count, std::string_view call, const std::filesystem::path& file) {
    auto* bytes = static_cast<char*>(buffer);
    size_t total = 0;
    // With a count of 10 and reads of 4, 4 and 0 bytes, the loop stops at the end and returns 8.
    while (total < count) {
        const size_t n = readSome(fd, bytes + total, count - total, call, file);
        if (n == 0) break;
        total += n;
    }
    return total;
}

void writeAll(int fd, const void* data, size_t count, std::string_view call, const std::filesystem::path& file) {
    const auto* bytes = static_cast<const char*>(data);
    size_t done = 0;
    while (done < count) {
        const ssize_t n = retryOnEintr([&] { return ::write(fd, bytes + done, count - done); });
        if (n < 0) throw callFailed(call, file, errno);
        if (n == 0) throw callFailed(call, file, EIO);
        done += static_cast<size_t>(n);
    }
}

std::string readFile(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw callFailed("Couldn't read", path, errno);
    std::string out;
    char buffer[65536];
    while (const size_t n = readSome(fd.get(), buffer, sizeof buffer, "Couldn't read", path))
        out.append(buffer, n);
    return out;
}

void writeFile(const std::filesystem::path& path, std::string_view contents) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) throw callFailed("Couldn't write", path, errno);
    writeAll(fd.get(), contents.data(), contents.size(), "Couldn't write", path);
}

} // namespace flintel
