#pragma once
// A second mount of a folder, for the tests of "is this file on the card": a bind mount
// reaches the same files under another path, as a second mount of a card's file system
// would. Unprivileged processes may make one only in a user and mount namespace of their
// own, so the test runs it in a child (a death test) that enters such a namespace first.
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace flintel::test {

namespace mount_namespace_detail {

inline bool writeProcFile(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

} // namespace mount_namespace_detail

/// Moves this process into a user and mount namespace of its own, keeping its user and
/// group ids, with its mounts private to it. The process must be single-threaded (a fresh
/// death-test child is). False when the kernel or the sandbox doesn't allow it.
inline bool enterOwnMountNamespace() {
    using mount_namespace_detail::writeProcFile;
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    writeProcFile("/proc/self/setgroups", "deny");
    if (!writeProcFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1")) return false;
    if (!writeProcFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) return false;
    return ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

/// Mounts `folder` a second time at `at` (a folder that exists). Only in a namespace of
/// this process's own (enterOwnMountNamespace()).
inline bool bindMount(const std::filesystem::path& folder, const std::filesystem::path& at) {
    return ::mount(folder.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

/// Whether this machine lets a child enter its own namespace and bind-mount a folder there;
/// the tests that need it are skipped where it doesn't.
inline bool canBindMountInOwnNamespace() {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        const std::filesystem::path temporary = std::filesystem::temp_directory_path();
        const bool ok = enterOwnMountNamespace() && bindMount(temporary, temporary);
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace flintel::test
