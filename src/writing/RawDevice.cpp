#include "writing/RawDevice.h"

#include "base/Error.h"
#include "platform/DeviceNode.h"
#include "platform/Paths.h"
#include "platform/Spawn.h"
#include "writing/ImageWriter.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace flintel {
namespace {

const char* const kPromptFailed = "The password prompt was canceled or failed.";

// Writes the external form to the tool's stdin. A tool that already exited must not
// take this process down with SIGPIPE, so the signal is held back on this thread for
// the write and a pending one is consumed before it is let through again.
void sendExternalForm(int fd, const platform::AuthorizationExternalForm& form) {
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    size_t done = 0;
    while (done < form.size()) {
        const ssize_t n = ::write(fd, form.data() + done, form.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break; // the tool will fail on its own; its status decides
        done += static_cast<size_t>(n);
    }
    const timespec immediately{0, 0};
    while (sigtimedwait(&pipeSignal, nullptr, &immediately) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// Starts the privileged open tool with its stdout on `output` and its stdin on `input`,
// in this program's own environment. Returns the process id, or throws FlashError::io
// with the launcher's message.
pid_t startTool(const std::string& tool, const std::vector<std::string>& arguments, int output, int input) {
    try {
        return platform::spawnTool(tool, arguments,
                                   {platform::ChildStream::descriptor(input), platform::ChildStream::descriptor(output),
                                    platform::ChildStream::nullDevice()},
                                   platform::ChildEnvironment::inherited);
    } catch (const SystemError& error) {
        throw FlashError::io("authopen: " + error.message());
    }
}

// The tool's exit status; -1 when it didn't exit normally.
int waitForExit(pid_t pid) {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

} // namespace

std::string writeRightName(const std::string& path) { return "sys.openfile.readwrite." + path; }

Fd openDevice(const std::string& path) {
    Fd fd(platform::openDeviceNode(path, O_RDWR));
    if (fd) return fd;
    const int error = errno;
    if (error == EACCES || error == EPERM) return openWithAuthopen(path);
    throw FlashError::io("open " + path + ": " + std::strerror(error));
}

platform::Authorization requestWriteRight(const std::string& path) {
    std::optional<platform::Authorization> authorization = platform::Authorization::create();
    if (!authorization) throw FlashError::accessDenied("Couldn't ask for your password.");
    if (authorization->copyRight(writeRightName(path), kWriteRightPrompt) != platform::AuthorizationStatus::granted)
        throw FlashError::accessDenied(kPromptFailed); // the authorization is freed on the way out
    return std::move(*authorization);
}

Fd openWithAuthopen(const std::string& path) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        throw FlashError::io(std::string("socketpair: ") + std::strerror(errno));
    Fd parentEnd(pair[0]);
    Fd childEnd(pair[1]);

    // A user who may already read and write the device needs no password; the tool is
    // then told nothing about an authorization.
    std::optional<platform::Authorization> authorization;
    if (platform::accessDeviceNode(path, R_OK | W_OK) != 0) authorization = requestWriteRight(path);

    std::vector<std::string> arguments{"-stdoutpipe"};
    if (authorization) arguments.emplace_back("-extauth");
    arguments.insert(arguments.end(), {"-o", std::to_string(O_RDWR), path});

    int stdinPipe[2];
    if (::pipe2(stdinPipe, O_CLOEXEC) != 0)
        throw FlashError::io("authopen: " + SystemError::fromErrno("pipe", errno).message());
    Fd stdinRead(stdinPipe[0]);
    Fd stdinWrite(stdinPipe[1]);

    const pid_t pid = startTool(platform::toolPath(platform::Tool::authopen), arguments, childEnd.get(), stdinRead.get());
    // Only the tool holds the child end now, so the parent end reads end-of-file as soon
    // as the tool exits without sending anything.
    childEnd.reset();
    stdinRead.reset();

    if (authorization)
        if (std::optional<platform::AuthorizationExternalForm> form = authorization->makeExternalForm())
            sendExternalForm(stdinWrite.get(), *form);
    stdinWrite.reset();

    Fd received = receiveDescriptor(parentEnd.get());
    const int status = waitForExit(pid);
    if (received && status == 0) return received;
    throw FlashError::accessDenied(kPromptFailed); // the received descriptor closes with it
}

Fd receiveDescriptor(int socket) {
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;

    ssize_t n;
    // Close-on-exec from the start, so no tool started meanwhile by another thread
    // inherits the device and keeps the card busy.
    do {
        n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n <= 0 || message.msg_controllen < CMSG_LEN(sizeof(int))) return Fd();
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (!header || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS ||
        header->cmsg_len < CMSG_LEN(sizeof(int)))
        return Fd();
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return Fd(fd);
}

std::optional<uint32_t> deviceBlockSize(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::nullopt;
    if (S_ISBLK(info.st_mode)) {
        int size = 0;
        if (::ioctl(fd, BLKSSZGET, &size) != 0 || size <= 0) return std::nullopt;
        return static_cast<uint32_t>(size);
    }
    if (S_ISREG(info.st_mode)) return static_cast<uint32_t>(kFlashSectorSize);
    return std::nullopt;
}

std::optional<uint64_t> deviceBlockCount(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::nullopt;
    if (S_ISBLK(info.st_mode)) {
        uint64_t bytes = 0;
        const std::optional<uint32_t> size = deviceBlockSize(fd);
        if (!size || ::ioctl(fd, BLKGETSIZE64, &bytes) != 0) return std::nullopt;
        return bytes / *size;
    }
    if (S_ISREG(info.st_mode)) {
        // A file standing in for a device holds whole sectors; a ragged end is no device.
        if (info.st_size < 0 || info.st_size % static_cast<off_t>(kFlashSectorSize) != 0) return std::nullopt;
        return static_cast<uint64_t>(info.st_size) / kFlashSectorSize;
    }
    return std::nullopt;
}

std::optional<int64_t> deviceCapacity(int fd) {
    const std::optional<uint32_t> size = deviceBlockSize(fd);
    const std::optional<uint64_t> count = deviceBlockCount(fd);
    if (!size || !count) return std::nullopt;
    if (*count > static_cast<uint64_t>(INT64_MAX) / *size) return std::nullopt;
    return static_cast<int64_t>(*count * *size);
}

} // namespace flintel
