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
#include <string_view>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace flintel::test {

namespace mount_namespace_detail {

// Only async-signal-safe calls from here to the end of the namespace: they run in a child
// forked from the threaded test program, where another thread may have held any lock.

inline bool writeProcFile(const char* path, std::string_view text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

// The maps of this process's user and group ids onto themselves, made before any fork.
struct IdentityMaps {
    std::string uid = std::to_string(::getuid()) + " " + std::to_string(::getuid()) + " 1";
    std::string gid = std::to_string(::getgid()) + " " + std::to_string(::getgid()) + " 1";
};

inline bool enter(const IdentityMaps& maps) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    writeProcFile("/proc/self/setgroups", "deny");
    if (!writeProcFile("/proc/self/uid_map", maps.uid)) return false;
    if (!writeProcFile("/proc/self/gid_map", maps.gid)) return false;
    return ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

} // namespace mount_namespace_detail

/// Moves this process into a user and mount namespace of its own, keeping its user and
/// group ids, with its mounts private to it. The process must be single-threaded (a fresh
/// death-test child is). False when the kernel or the sandbox doesn't allow it.
inline bool enterOwnMountNamespace() { return mount_namespace_detail::enter({}); }

/// Mounts `folder` a second time at `at` (a folder that exists). Only in a namespace of
/// this process's own (enterOwnMountNamespace()).
inline bool bindMount(const std::filesystem::path& folder, const std::filesystem::path& at) {
    return ::mount(folder.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

/// Whether this machine lets a child enter its own namespace and bind-mount a folder there;
/// the tests that need it are skipped where it doesn't. Everything the child needs is made
/// before the fork.
inline bool canBindMountInOwnNamespace() {
    const mount_namespace_detail::IdentityMaps maps;
    const std::string temporary = std::filesystem::temp_directory_path().string();
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        const bool ok = mount_namespace_detail::enter(maps) &&
                        ::mount(temporary.c_str(), temporary.c_str(), nullptr, MS_BIND, nullptr) == 0;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace flintel::test
