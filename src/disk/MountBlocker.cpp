#include "disk/MountBlocker.h"

#include "platform/MountApproval.h"
#include "platform/Paths.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace flintel {

namespace fs = std::filesystem;

namespace {

// The identifier becomes a file name in the bay, so it must be one plain name.
bool isPlainDiskName(const std::string& name) {
    return !name.empty() && name.front() != '.' && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

fs::path refusalFile(const std::string& wholeDisk) {
    return platform::mountBlocksFolder(platform::bayRoot()) / wholeDisk;
}

// Writes our pid into the refusal file through a temporary file and a rename, so a
// mount that asks at the same moment sees either no refusal or a whole one.
bool writeRefusal(const std::string& wholeDisk) {
    std::error_code ec;
    fs::path folder = platform::mountBlocksFolder(platform::bayRoot());
    fs::create_directories(folder, ec);
    if (ec) return false;
    std::string pid = std::to_string(::getpid());
    fs::path temporary = folder / ("." + wholeDisk + "." + pid + ".tmp");
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::string text = pid + "\n";
    bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    written = (::close(fd) == 0) && written;
    if (!written || ::rename(temporary.c_str(), (folder / wholeDisk).c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace

std::shared_ptr<MountBlocker> MountBlocker::create(const std::string& wholeDisk) {
    if (!isPlainDiskName(wholeDisk)) return nullptr;
    std::shared_ptr<MountBlocker> blocker(new MountBlocker(wholeDisk));
    if (!writeRefusal(wholeDisk)) return nullptr;
    blocker->refusalInPlace_ = true;
    return blocker;
}

MountBlocker::MountBlocker(std::string wholeDisk) : wholeDisk_(std::move(wholeDisk)) {}

MountBlocker::~MountBlocker() {
    std::lock_guard lock(mutex_);
    liftRefusal();
}

void MountBlocker::allowMounts() {
    std::lock_guard lock(mutex_);
    allowing_ = true;
    liftRefusal();
}

std::optional<std::string> MountBlocker::approveMount(const std::string& bsdName) const {
    std::lock_guard lock(mutex_);
    if (allowing_ || !refusalInPlace_) return std::nullopt;
    if (!platform::refusesMount(wholeDisk_, bsdName)) return std::nullopt;
    return std::string(platform::kMountRefusalText);
}

// Removes the refusal file, but only while it is still ours: another process may have
// taken over the disk after a refusal of ours was lifted. Called with mutex_ held.
void MountBlocker::liftRefusal() {
    if (!refusalInPlace_) return;
    refusalInPlace_ = false;
    fs::path file = refusalFile(wholeDisk_);
    auto pid = platform::readBlockerPid(file);
    if (pid && *pid == ::getpid()) ::unlink(file.c_str());
}

} // namespace flintel
