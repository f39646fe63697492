#pragma once
// The file locks this process holds, as the kernel lists them for its descriptors
// (/proc/self/fdinfo), with the way each descriptor was opened: an exclusive flock on a
// network file system needs a descriptor open for writing, and a local one doesn't
// tell, so tests look at the descriptors themselves.
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace flintel::test {

struct HeldLock {
    int fd = -1;
    std::string target;    ///< what the descriptor leads to
    bool writable = false; ///< opened for writing (or reading and writing)
};

/// Every descriptor of this process that holds a flock lock.
inline std::vector<HeldLock> heldFileLocks() {
    std::vector<HeldLock> locks;
    DIR* dir = ::opendir("/proc/self/fdinfo");
    if (!dir) return locks;
    std::vector<int> fds;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') fds.push_back(std::stoi(entry->d_name));
    ::closedir(dir);
    for (int fd : fds) {
        std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
        HeldLock held{fd, {}, false};
        bool locked = false;
        for (std::string line; std::getline(info, line);) {
            if (line.starts_with("flags:")) held.writable = (std::stoul(line.substr(6), nullptr, 8) & O_ACCMODE) != O_RDONLY;
            if (line.starts_with("lock:") && line.find("FLOCK") != std::string::npos) locked = true;
        }
        if (!locked) continue;
        char target[4096] = {};
        const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
        if (n > 0) held.target.assign(target, static_cast<size_t>(n));
        locks.push_back(held);
    }
    return locks;
}

} // namespace flintel::test
